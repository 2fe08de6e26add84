// SIGKILL at fixed points of starting a chat, of sending, and of a group commit: just
// before and just after the invitation, the message or the commit leaves, and between a
// commit's claim and its save. Started again, neither side lacks the chat or the message,
// nothing arrives twice, and no commit goes out unclaimed.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/encoding.h"
#include "engine_fixture.h"

extern char** environ;

using namespace mavo::test;

namespace kill_point {

std::string env_of(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Dies by SIGKILL when a blob is enqueued to a mailbox whose name holds `part`: before
// the relay has it, or right after; with no `part`, once an epoch's claim is answered.
class Dying : public Forwarding {
 public:
  Dying(std::unique_ptr<RelayTransport> inner, std::string part, bool after)
      : Forwarding(std::move(inner)), part_(std::move(part)), after_(after) {}
  Task<CoreResult<void>> enqueue(std::string mailbox, base::Bytes payload) const override {
    const bool hit = !part_.empty() && mailbox.find(part_) != std::string::npos;
    if (hit && !after_) raise(SIGKILL);
    auto r = co_await inner_->enqueue(std::move(mailbox), std::move(payload));
    if (hit) raise(SIGKILL);
    co_return r;
  }
  Task<CoreResult<EpochClaim>> claim_epoch(std::string name, std::string digest) const override {
    auto r = co_await inner_->claim_epoch(std::move(name), std::move(digest));
    if (part_.empty()) raise(SIGKILL);
    co_return r;
  }

 private:
  std::string part_;
  bool after_;
};

// What a restarted client asks of the relay, in order, passed on to it.
class Recording : public Forwarding {
 public:
  using Forwarding::Forwarding;
  mutable std::vector<std::string> calls;
  Task<CoreResult<void>> enqueue(std::string mailbox, base::Bytes payload) const override {
    calls.push_back("enqueue " + mailbox);
    co_return co_await inner_->enqueue(std::move(mailbox), std::move(payload));
  }
  Task<CoreResult<EpochClaim>> claim_epoch(std::string name, std::string digest) const override {
    calls.push_back("claim " + name + " " + digest);
    co_return co_await inner_->claim_epoch(std::move(name), std::move(digest));
  }
  Task<CoreResult<void>> release_epoch(std::string name, std::string digest) const override {
    calls.push_back("release " + name + " " + digest);
    co_return co_await inner_->release_epoch(std::move(name), std::move(digest));
  }
};

// The child: loads the account, then starts the chat or sends into it until it dies.
[[noreturn]] void child_main() {
  const std::string what = env_of("MAVO_KP_WHAT"), chat_id = env_of("MAVO_KP_CHAT"), peer = env_of("MAVO_KP_PEER");
  auto key = account_key(static_cast<uint8_t>(std::stoi(env_of("MAVO_KP_SEED"))));
  auto st = Store::open(env_of("MAVO_KP_DB"), "test-key");
  if (!st) _exit(3);
  const bool start = what.starts_with("start"), remove = what.starts_with("remove"), add = what.starts_with("add");
  std::string part = "::" + peer;
  if (start) part = "-welcome";
  if (remove) part = what.ends_with("claim") ? "" : chat_id + "::";
  if (add) part = what == "add-welcome" ? "-welcome" : chat_id + "::";
  auto t = std::make_unique<Dying>(transport_for(env_of("MAVO_KP_URL"), key), part, what.ends_with("after"));
  auto c = Client::load({std::move(*st), std::move(t), key});
  if (!c) _exit(4);
  Client& client = **c;
  if (start) {
    auto kp = run(client.transport->fetch_key_package(peer));
    if (!kp || !*kp) _exit(5);
    (void)run(client.start_direct_chat(chat_id, peer, std::move(**kp)));
  } else if (remove) {
    auto* chat = client.find_open(chat_id);
    if (!chat) _exit(6);
    (void)run(client.remove_member(*chat, peer));
  } else if (add) {
    auto* chat = client.find_open(chat_id);
    if (!chat) _exit(6);
    (void)run(client.add_member(*chat, peer));
  } else {
    auto* chat = client.find_open(chat_id);
    if (!chat) _exit(6);
    (void)run(client.send_text_with_id(*chat, "killed-send", "sent as it died", {}, false));
  }
  _exit(0);  // not reached: the transport kills the process
}

const bool kChild = [] {
  if (env_of("MAVO_KP_CHILD") == "1") child_main();
  return false;
}();

int run_child(const std::vector<std::string>& vars) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.insert(envs.end(), vars.begin(), vars.end());
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<char*> argv = {self.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

}  // namespace kill_point

using namespace kill_point;

class KillPoint : public RelayTest {};

TEST_F(KillPoint, StartingAChatOrSendingLosesNothing) {
  (void)kChild;
  struct Case {
    const char* what;
  };
  const Case cases[] = {{"start-before"}, {"start-after"}, {"send-before"}, {"send-after"}};
  uint8_t seed = 90;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string what = k.what;
    auto& alice = account(seed++);
    auto& bob = account(seed++);
    const std::string chat_id = direct_chat_id(alice.id(), bob.id());
    if (what.starts_with("send")) start_direct_chat(alice, bob);
    const std::string alice_id = alice.id(), bob_id = bob.id();
    alice.drop();
    int status = run_child({"MAVO_KP_CHILD=1", "MAVO_KP_WHAT=" + what, "MAVO_KP_CHAT=" + chat_id,
                            "MAVO_KP_PEER=" + bob_id, "MAVO_KP_SEED=" + std::to_string(seed - 2),
                            "MAVO_KP_DB=" + alice.db.string(), "MAVO_KP_URL=" + relay_->http_url()});
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

    alice.load();
    ASSERT_TRUE(alice.pass());
    ASSERT_TRUE(bob.pass());
    ASSERT_TRUE(alice.pass());
    ASSERT_NE(alice.c().find_open(chat_id), nullptr) << "the starter lost the chat";
    ASSERT_NE(bob.c().find_open(chat_id), nullptr) << "the peer never joined";
    EXPECT_EQ(alice.c().find_open(chat_id)->group.group_id(), bob.c().find_open(chat_id)->group.group_id());
    if (what.starts_with("send")) {
      for (Account* a : {&alice, &bob}) {
        SCOPED_TRACE(a == &alice ? "sender" : "receiver");
        size_t n = 0;
        for (const auto& m : a->texts(chat_id)) n += m.msg_id == "killed-send";
        EXPECT_EQ(n, 1u);
      }
    }
    // Both ways still work.
    ASSERT_TRUE(run(alice.c().send_text(*alice.c().find_open(chat_id), "after", {}, false)));
    ASSERT_TRUE(run(bob.c().send_text(*bob.c().find_open(chat_id), "back", {}, false)));
    ASSERT_TRUE(bob.pass());
    ASSERT_TRUE(alice.pass());
    EXPECT_EQ(bob.texts(chat_id).back().body == "back" || bob.texts(chat_id).back().body == "after", true);
    bool heard = false;
    for (const auto& m : alice.texts(chat_id)) heard = heard || (m.sender == bob_id && m.body == "back");
    EXPECT_TRUE(heard);
    (void)alice_id;
  }
}

namespace {

// The name a group's present epoch is claimed under, as its members work it out.
std::string epoch_name(Account& a, const std::string& chat) {
  auto secret = a.c().find_open(chat)->group.export_secret("mavo/epoch-claim/v1", {}, 32);
  EXPECT_TRUE(secret.has_value());
  return secret ? base::hex_encode(*secret) : "";
}

// The blobs in a member's mailbox of the chat after the relay's id `after`, left where
// they are (what its reader applied may still be there, unacknowledged).
std::vector<wire::QueuedBlob> waiting(Account& a, const std::string& chat, uint64_t after = 0) {
  auto batch = run(a.c().transport->dequeue_acked(mailbox_name(chat, a.id()), 0, 256));
  EXPECT_TRUE(batch.has_value());
  std::vector<wire::QueuedBlob> out;
  if (batch)
    for (auto& b : *batch)
      if (b.id > after) out.push_back(std::move(b));
  return out;
}
uint64_t last_id(const std::vector<wire::QueuedBlob>& blobs) { return blobs.empty() ? 0 : blobs.back().id; }

}  // namespace

// A removal killed after its claim, before its save: nothing of it was kept, nothing left,
// and the next start gives its epoch up, so that it can be made again at once. Killed after
// the save, before or after its first copy: the next start claims the epoch again with the
// same token before it sends the copies still owed, and every member applies it once.
TEST_F(KillPoint, ACommitKilledAroundItsClaimGoesOutOnceAndClaimed) {
  (void)kChild;
  struct Case {
    const char* what;
    size_t sent_before;  // copies that left before the kill
  };
  const Case cases[] = {{"remove-claim", 0}, {"remove-before", 0}, {"remove-after", 1}};
  uint8_t seed = 120;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const bool saved = std::string_view(k.what) != "remove-claim";
    auto& owner = account(seed++);
    auto& bob = account(seed++);
    auto& carol = account(seed++);
    const std::string g = new_group_chat_id();
    auto& chat = start_group(owner.c(), g, "Team");
    for (Account* m : {&bob, &carol}) {
      ASSERT_TRUE(run(owner.c().add_member(*owner.c().find_open(g), m->id())));
      bob.pass();
      carol.pass();
    }
    (void)chat;
    const uint64_t epoch = owner.c().find_open(g)->group.epoch();
    const std::string name = epoch_name(bob, g);
    ASSERT_EQ(name, epoch_name(owner, g));
    const uint64_t bob_read = last_id(waiting(bob, g)), carol_read = last_id(waiting(carol, g));
    owner.drop();
    int status = run_child({"MAVO_KP_CHILD=1", "MAVO_KP_WHAT=" + std::string(k.what), "MAVO_KP_CHAT=" + g,
                            "MAVO_KP_PEER=" + carol.id(), "MAVO_KP_SEED=" + std::to_string(seed - 3),
                            "MAVO_KP_DB=" + owner.db.string(), "MAVO_KP_URL=" + relay_->http_url()});
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    EXPECT_EQ(waiting(bob, g, bob_read).size() + waiting(carol, g, carol_read).size(), k.sent_before);

    owner.load();
    EXPECT_EQ(owner.c().find_open(g)->group.epoch(), saved ? epoch + 1 : epoch);
    auto& seen = interpose<Recording>(owner);
    ASSERT_TRUE(owner.pass());
    std::vector<std::string> about;  // what concerns the removal
    for (const auto& c : seen.calls)
      if (c.find(name) != std::string::npos || c.find(g + "::") != std::string::npos) about.push_back(c);
    auto bob_has = waiting(bob, g, bob_read), carol_has = waiting(carol, g, carol_read);
    std::string token;  // the one the commit the members got holds its epoch with
    if (!saved) {
      ASSERT_EQ(about.size(), 1u);
      EXPECT_TRUE(about[0].starts_with("release " + name + " ")) << about[0];
      EXPECT_TRUE(bob_has.empty() && carol_has.empty());
      // The epoch is free: the removal, made again, goes through at once.
      seen.calls.clear();
      ASSERT_TRUE(run(owner.c().remove_member(*owner.c().find_open(g), carol.id())));
      bob_has = waiting(bob, g, bob_read);
      carol_has = waiting(carol, g, carol_read);
      for (const auto& c : seen.calls)
        if (c.starts_with("claim " + name + " ")) token = c.substr(c.rfind(' ') + 1);
    } else {
      // One claim again, with the token of the claim made before the kill (the relay holds
      // the epoch under it, so any other would be refused), then its copies.
      ASSERT_EQ(about.size(), 3u);
      ASSERT_FALSE(carol_has.empty());
      ASSERT_TRUE(about[0].starts_with("claim " + name + " ")) << about[0];
      token = about[0].substr(about[0].rfind(' ') + 1);
      for (size_t i = 1; i < about.size(); ++i) EXPECT_TRUE(about[i].starts_with("enqueue ")) << about[i];
    }
    // Each member holds the commit once; a copy that landed just before the kill goes
    // again (its drop never reached the disk), and its member ignores the second.
    ASSERT_EQ(bob_has.size(), 1 + k.sent_before);
    ASSERT_EQ(carol_has.size(), 1u);
    for (const auto& b : bob_has) EXPECT_EQ(b.data, carol_has[0].data);
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(run(owner.c().transport->claim_epoch(name, std::string(64, '0'))),
              CoreResult<RelayTransport::EpochClaim>(RelayTransport::EpochClaim::Taken));
    EXPECT_EQ(run(owner.c().transport->claim_epoch(name, token)),
              CoreResult<RelayTransport::EpochClaim>(RelayTransport::EpochClaim::Granted));
    ASSERT_TRUE(owner.pass());
    bob.pass();
    carol.pass();
    EXPECT_EQ(bob.c().find_open(g)->group.epoch(), epoch + 1);
    EXPECT_EQ(owner.c().find_open(g)->group.epoch(), epoch + 1);
    EXPECT_EQ(carol.c().find_open(g), nullptr) << "the removed member heard of its removal";
    EXPECT_TRUE(bob.c().find_open(g)->buffered.empty());
    ASSERT_TRUE(run(bob.c().send_text(*bob.c().find_open(g), "still here", {}, false)));
    owner.pass();
    EXPECT_EQ(owner.texts(g).back().body, "still here");
  }
}

// An add killed after its save, before any copy of its commit left or with the copies out
// and not its Welcome: the outbox kept what makes the Welcome, the next start makes it
// from the saved group, and the joiner comes in on the epoch every member is in.
TEST_F(KillPoint, AnAddKilledBeforeItsWelcomeLeftStillBringsTheJoinerIn) {
  (void)kChild;
  uint8_t seed = 150;
  for (const char* what : {"add-before", "add-welcome"}) {
    SCOPED_TRACE(what);
    auto& owner = account(seed++);
    auto& bob = account(seed++);
    auto& carol = account(seed++);
    const std::string g = new_group_chat_id();
    (void)start_group(owner.c(), g, "Team");
    ASSERT_TRUE(run(owner.c().add_member(*owner.c().find_open(g), bob.id())));
    ASSERT_TRUE(bob.pass());
    const uint64_t epoch = owner.c().find_open(g)->group.epoch();
    owner.drop();
    int status = run_child({"MAVO_KP_CHILD=1", "MAVO_KP_WHAT=" + std::string(what), "MAVO_KP_CHAT=" + g,
                            "MAVO_KP_PEER=" + carol.id(), "MAVO_KP_SEED=" + std::to_string(seed - 3),
                            "MAVO_KP_DB=" + owner.db.string(), "MAVO_KP_URL=" + relay_->http_url()});
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

    owner.load();
    ASSERT_EQ(owner.c().find_open(g)->group.epoch(), epoch + 1) << "the add was saved before anything left";
    ASSERT_TRUE(owner.pass());
    ASSERT_TRUE(bob.pass());
    ASSERT_TRUE(carol.pass());
    ASSERT_NE(carol.c().find_open(g), nullptr) << "the joiner never came in";
    for (Account* a : {&bob, &carol}) EXPECT_EQ(a->c().find_open(g)->group.epoch(), epoch + 1);
    ASSERT_TRUE(run(carol.c().send_text(*carol.c().find_open(g), "made it", {}, false)));
    ASSERT_TRUE(owner.pass());
    ASSERT_TRUE(bob.pass());
    EXPECT_EQ(owner.texts(g).back().body, "made it");
    EXPECT_EQ(bob.texts(g).back().body, "made it");
    // Nothing more is owed: a second start sends no Welcome again.
    owner.drop();
    owner.load();
    auto& seen = interpose<Recording>(owner);
    ASSERT_TRUE(owner.pass());
    for (const auto& c : seen.calls) EXPECT_EQ(c.find("-welcome"), std::string::npos) << c;
  }
}
