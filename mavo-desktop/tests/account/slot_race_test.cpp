// Commands bound to the slot they started in: a switch (or a lock) that comes while one
// runs never lets it write into another slot or put its session in place.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <thread>

#include "session_fixture.h"
#include "mavo/desktop/account/account_slots.h"
#include "mavo/desktop/commands/applock.h"
#include "mavo/desktop/commands/link.h"
#include "mavo/desktop/commands/session.h"

namespace mavo::desktop {
namespace {

using testing::Device;
using testing::kPhrase;
using testing::run;
using testing::words;
namespace fs = std::filesystem;

constexpr std::string_view kSecondPhrase =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

// A command started on an io_context of its own and run only when the test says so, so
// that a switch can be placed exactly between its start and its end.
class Paused {
 public:
  explicit Paused(boost::asio::awaitable<CommandResult> task) {
    boost::asio::co_spawn(io_, std::move(task), [this](std::exception_ptr e, CommandResult r) {
      result_ = e ? CommandResult(std::unexpected(std::string("threw"))) : std::move(r);
    });
    io_.poll();  // up to its first wait: the slot is bound by then
  }
  CommandResult finish() {
    io_.restart();
    io_.run();
    return result_.value_or(std::unexpected(std::string("never answered")));
  }

 private:
  boost::asio::io_context io_;
  std::optional<CommandResult> result_;
};

// What one slot holds on the device.
struct SlotContents {
  bool secret = false, store = false, line = false;
  bool operator==(const SlotContents&) const = default;
};
std::ostream& operator<<(std::ostream& o, const SlotContents& c) {
  return o << "{secret " << c.secret << ", store " << c.store << ", line " << c.line << "}";
}

class SlotRace : public testing::RelaySession {
 protected:
  SlotContents contents(std::string_view slot) {
    SlotContents c;
    c.secret = x.keyring().contains(credential_entry(slot));
    auto path = store_path(x.services.folders, slot);
    c.store = path && fs::exists(*path);
    auto registry = load_account_registry(x.services.folders);
    for (const auto& s : registry ? registry->slots : std::vector<AccountSlot>{}) {
      if (s.id == slot && s.mavo_id) c.line = true;
    }
    return c;
  }
  void make_account(Device& d, std::string_view phrase) {
    auto made = run(create_account(d.services, d.core, net(), words(phrase), "Ann", "", std::nullopt, true));
    ASSERT_TRUE(made) << made.error();
  }
  bool loaded(Device& d) {
    auto guard = d.core.try_lock();
    return guard && *guard;
  }

  Device x{dir.path() / "x"};
  Device holder{dir.path() / "holder"};
  UnlockState unlock;
};

struct RaceCase {
  const char* name;
  bool x_has_account;  // and its session closed, as after a restart
  std::function<boost::asio::awaitable<CommandResult>(SlotRace&, Device&, UnlockState&, RelaySettings)> start;
  bool links = false;  // the account holder answers the link after the switch
};

TEST_F(SlotRace, EachOperationStaysInTheSlotItStartedIn) {
  make_account(holder, kSecondPhrase);
  const RaceCase cases[] = {
      {"create_account", false,
       [](SlotRace&, Device& d, UnlockState&, RelaySettings n) {
         return create_account(d.services, d.core, n, words(kPhrase), "Ann", "", std::nullopt, true);
       }},
      {"current_account", true,
       [](SlotRace&, Device& d, UnlockState& u, RelaySettings n) { return current_account(d.services, d.core, n, u); }},
      {"logout", true, [](SlotRace&, Device& d, UnlockState& u, RelaySettings) { return logout(d.services, d.core, &u); }},
      {"link_poll", false,
       [](SlotRace&, Device& d, UnlockState&, RelaySettings n) { return link_poll(d.services, d.core, d.link, n, 10); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    x.services.slot.set("");
    ASSERT_TRUE(run(logout(x.services, x.core)));
    (void)run(logout(x.services, x.core));
    if (c.x_has_account) {
      make_account(x, kPhrase);
      x.core.try_lock()->slot().reset();
    }
    const SlotContents x_before = contents("");
    std::string uri;
    if (c.links) uri = link_start(x.link)->get<std::string>();
    // The command is parked on the session lock (or its first wait) once it has bound
    // its slot; the switch comes then.
    auto guard = x.core.try_lock();
    ASSERT_TRUE(guard);
    Paused op(c.start(*this, x, unlock, net()));
    x.services.slot.set("y");
    guard->slot().reset();
    unlock.clear_unlocked();
    guard.reset();
    if (c.links) {
      ASSERT_TRUE(run(link_respond(holder.core, net(), uri, false)));
    }
    auto answer = op.finish();
    ASSERT_FALSE(answer) << answer->dump();
    EXPECT_EQ(answer.error(), kSlotSwitched);
    EXPECT_EQ(contents(""), x_before);
    EXPECT_EQ(contents("y"), SlotContents{});
    EXPECT_FALSE(loaded(x));
  }
}

// "applock_lock" while the account loads: the load answers "locked" and leaves nothing
// loaded behind the lock screen.
TEST_F(SlotRace, LockDuringLoadKeepsTheSessionOut) {
  make_account(x, kPhrase);
  x.core.try_lock()->slot().reset();
  auto guard = x.core.try_lock();
  ASSERT_TRUE(guard);
  Paused load(current_account(x.services, x.core, net(), unlock));
  unlock.clear_unlocked();
  x.services.slot.bump_session();  // what the lock does before it drops the session
  guard.reset();
  auto answer = load.finish();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "locked");
  EXPECT_FALSE(loaded(x));
  // Opened again afterwards, it loads.
  EXPECT_TRUE(run(current_account(x.services, x.core, net(), unlock)));
  EXPECT_TRUE(loaded(x));
}

}  // namespace
}  // namespace mavo::desktop
