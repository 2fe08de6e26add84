// Commands bound to the slot they started in: a switch (or a lock) that comes while one
// runs never lets it write into another slot or put its session in place.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "session_fixture.h"
#include "mavo/desktop/account/account_slots.h"
#include "mavo/desktop/commands/account/accounts.h"
#include "mavo/desktop/commands/account/applock.h"
#include "mavo/desktop/commands/account/link.h"
#include "mavo/desktop/commands/account/session.h"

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

// A relay stand-in on loopback that takes one request and answers it only when the
// test lets it: the window in which a switch lands while a deletion waits.
class HeldRelay {
 public:
  HeldRelay() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~HeldRelay() {
    release();
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request's first line, once it came.
  std::optional<std::string> wait_request(std::chrono::seconds limit) {
    std::unique_lock l(mu_);
    cv_.wait_for(l, limit, [&] { return request_.has_value(); });
    return request_;
  }
  void release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void serve() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 60'000) != 1) return;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    std::string in;
    char buf[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 30'000) != 1) break;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    {
      std::unique_lock l(mu_);
      request_ = in.substr(0, in.find("\r\n"));
      cv_.notify_all();
      cv_.wait_for(l, std::chrono::seconds(60), [&] { return released_; });
    }
    constexpr std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> request_;
  bool released_ = false;
};

// "account_delete" answered by the relay only after a switch to another slot that holds
// an account of its own, loaded by then: the deletion's local clean-up belongs to the
// slot it started in, which is no longer active, so it stops without writing. The other
// slot keeps its secret, store, line and session.
TEST_F(SlotRace, AccountDeleteAnsweredAfterASwitchLeavesTheOtherSlot) {
  constexpr std::string_view kThirdPhrase =
      "legal winner thank year wave sausage worth useful legal winner thank yellow";
  auto mavo_id = [&](std::string_view slot) {
    auto registry = load_account_registry(x.services.folders);
    for (const auto& s : registry ? registry->slots : std::vector<AccountSlot>{}) {
      if (s.id == slot && s.mavo_id) return *s.mavo_id;
    }
    return std::string();
  };
  x.services.slot.set("y");
  make_account(x, kThirdPhrase);
  x.core.try_lock()->slot().reset();
  x.services.slot.set("");
  make_account(x, kPhrase);  // loaded, with its account key: it may delete
  const std::string x_id = mavo_id(""), y_id = mavo_id("y");
  ASSERT_FALSE(x_id.empty());
  ASSERT_FALSE(y_id.empty());
  const SlotContents full{true, true, true};
  ASSERT_EQ(contents(""), full);
  ASSERT_EQ(contents("y"), full);

  HeldRelay held;
  core::RelayState held_relay{held.url()};
  std::optional<CommandResult> answer;
  std::thread deletion(
      [&] { answer = run(account_delete(x.services, x.core, held_relay, proxy, &unlock)); });
  struct Join {
    HeldRelay& relay;
    std::thread& t;
    ~Join() {
      relay.release();
      if (t.joinable()) t.join();
    }
  } join{held, deletion};

  auto request = held.wait_request(std::chrono::seconds(60));
  ASSERT_TRUE(request);
  EXPECT_EQ(*request, "DELETE /v1/accounts/" + x_id + " HTTP/1.1");

  // The switch while the relay holds the answer, and the other account loaded.
  {
    auto guard = x.core.try_lock();
    ASSERT_TRUE(guard);
    guard->slot().reset();
  }
  auto switched = accounts_switch(x.services.folders, x.services.slot, unlock, {}, "y");
  ASSERT_TRUE(switched) << switched.error();
  auto opened = run(current_account(x.services, x.core, net(), unlock));
  ASSERT_TRUE(opened) << opened.error();

  held.release();
  deletion.join();
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer) << (*answer)->dump();
  EXPECT_EQ(answer->error(), kSlotSwitched);
  EXPECT_EQ(contents("y"), full);
  EXPECT_EQ(contents(""), full);
  auto guard = x.core.try_lock();
  ASSERT_TRUE(guard && *guard);
  EXPECT_EQ((*guard)->identity, y_id);
  EXPECT_EQ(x.services.slot.get(), "y");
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
