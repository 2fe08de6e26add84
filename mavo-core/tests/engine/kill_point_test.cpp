// SIGKILL at fixed points of starting a chat and of sending: just before and just after
// the invitation or the message leaves. Started again, neither side lacks the chat or
// the message, and nothing arrives twice.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine_fixture.h"

extern char** environ;

using namespace mavo::test;

namespace kill_point {

std::string env_of(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Dies by SIGKILL when a blob is enqueued to a mailbox ending in `suffix`: before the
// relay has it, or right after.
class Dying : public Forwarding {
 public:
  Dying(std::unique_ptr<RelayTransport> inner, std::string suffix, bool after)
      : Forwarding(std::move(inner)), suffix_(std::move(suffix)), after_(after) {}
  Task<CoreResult<void>> enqueue(std::string mailbox, base::Bytes payload) const override {
    const bool hit = mailbox.ends_with(suffix_);
    if (hit && !after_) raise(SIGKILL);
    auto r = co_await inner_->enqueue(std::move(mailbox), std::move(payload));
    if (hit) raise(SIGKILL);
    co_return r;
  }

 private:
  std::string suffix_;
  bool after_;
};

// The child: loads the account, then starts the chat or sends into it until it dies.
[[noreturn]] void child_main() {
  const std::string what = env_of("MAVO_KP_WHAT"), chat_id = env_of("MAVO_KP_CHAT"), peer = env_of("MAVO_KP_PEER");
  auto key = account_key(static_cast<uint8_t>(std::stoi(env_of("MAVO_KP_SEED"))));
  auto st = Store::open(env_of("MAVO_KP_DB"), "test-key");
  if (!st) _exit(3);
  const bool start = what.starts_with("start");
  auto t = std::make_unique<Dying>(transport_for(env_of("MAVO_KP_URL"), key), start ? "-welcome" : "::" + peer,
                                   what.ends_with("after"));
  auto c = Client::load({std::move(*st), std::move(t), key});
  if (!c) _exit(4);
  Client& client = **c;
  if (start) {
    auto kp = run(client.transport->fetch_key_package(peer));
    if (!kp || !*kp) _exit(5);
    (void)run(client.start_direct_chat(chat_id, peer, std::move(**kp)));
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
