// Crash safety: a client killed with SIGKILL at random moments while it sends and
// receives, started again each time. What it reported sent arrives exactly once; every
// message sent to it is stored exactly once; its peer never meets a message it cannot
// read (as a reused sending generation would be).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "engine_fixture.h"

extern char** environ;

using namespace mavo::test;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Tells the parent of each step over the pipe it inherited: 'r' once the account is
// loaded, 's' once a send is logged.
void notify(int fd, char what) {
  if (write(fd, &what, 1) != 1) _exit(7);
}

// The child: loads the account, then sends numbered messages and receives, logging each
// message id only once its send has returned success. After MAVO_CRASH_HOLD logged sends
// in this run it stops and waits to be killed, so a kill always finds it alive however
// fast the machine runs.
[[noreturn]] void child_main() {
  const std::string db = env("MAVO_CRASH_DB"), url = env("MAVO_CRASH_URL"), chat_id = env("MAVO_CRASH_CHAT");
  const std::string log_path = env("MAVO_CRASH_LOG");
  const int total = std::stoi(env("MAVO_CRASH_TOTAL"));
  const int hold = env("MAVO_CRASH_HOLD").empty() ? total : std::stoi(env("MAVO_CRASH_HOLD"));
  const int notify_fd = std::stoi(env("MAVO_CRASH_NOTIFY_FD"));
  const uint8_t seed = static_cast<uint8_t>(std::stoi(env("MAVO_CRASH_SEED")));
  auto key = account_key(seed);
  auto st = Store::open(db, "test-key");
  if (!st) _exit(3);
  auto c = Client::load({std::move(*st), transport_for(url, key), key});
  if (!c) _exit(4);
  CoreState core;
  core.try_lock()->slot() = std::move(*c);
  NullEventSink sink;
  int sent = 0;
  {
    std::ifstream in(log_path);
    std::string line;
    while (std::getline(in, line)) ++sent;
  }
  int fd = open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0600);
  // Loaded: the parent may kill from now on.
  notify(notify_fd, 'r');
  int sent_here = 0;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (sent < total) {
          if (sent_here >= hold) {
            for (;;) pause();
          }
          {
            auto g = co_await core.lock();
            auto* chat = g->find_open(chat_id);
            if (!chat) _exit(5);
            std::string id = new_random_id(), text = "m" + std::to_string(sent);
            std::vector<std::string> none;
            auto r = co_await g->send_text_with_id(*chat, id, std::move(text), std::move(none), false);
            if (r) {
              std::string line = id + "\n";
              if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(6);
              fsync(fd);
              ++sent;
              ++sent_here;
              notify(notify_fd, 's');
            }
          }
          if (sent % 3 == 0) co_await receive_pass(core, sink);
        }
        co_await receive_pass(core, sink);
      },
      asio::detached);
  io.run();
  _exit(0);
}

// Runs before main in the re-executed test program.
const bool kChild = [] {
  if (env("MAVO_CRASH_CHILD") == "1") child_main();
  return false;
}();

// Runs this program again as the child, with the write end of the pipe as its fd 3.
pid_t spawn_child(const std::vector<std::string>& vars, int notify_fd) {
  // dup2 onto itself would keep close-on-exec.
  const int moved = notify_fd == 3 ? fcntl(3, F_DUPFD_CLOEXEC, 4) : -1;
  if (moved >= 0) notify_fd = moved;
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.insert(envs.end(), vars.begin(), vars.end());
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<char*> argv = {self.data(), nullptr};
  pid_t pid = -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, notify_fd, 3);
  int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (moved >= 0) close(moved);
  return rc == 0 ? pid : -1;
}

// The parent's end of the pipe: counts what the child reported, waiting with a deadline.
class ChildNotes {
 public:
  explicit ChildNotes(int fd) : fd_(fd) {}
  ~ChildNotes() { close(fd_); }
  ChildNotes(const ChildNotes&) = delete;
  ChildNotes& operator=(const ChildNotes&) = delete;

  // Until the child has reported `what` `n` times in all.
  bool wait_for(char what, int n, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (seen_[static_cast<unsigned char>(what)] < n)
      if (!read_one(deadline)) return false;
    return true;
  }
  // Until the child has closed its end (it exited).
  bool wait_closed(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (read_one(deadline)) {
    }
    return closed_;
  }

 private:
  bool read_one(std::chrono::steady_clock::time_point deadline) {
    if (closed_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char c = 0;
    const ssize_t got = read(fd_, &c, 1);
    if (got <= 0) {
      closed_ = true;
      return false;
    }
    ++seen_[static_cast<unsigned char>(c)];
    return true;
  }
  int fd_;
  bool closed_ = false;
  std::array<int, 256> seen_{};
};

std::vector<std::string> read_lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(line);
  return out;
}

}  // namespace

// How a run of the child is killed again and again.
struct KillPlan {
  fs::path db;
  std::string chat_id;
  fs::path log;
  int total, killed_runs, most_before_kill, stop_after;
  int seed;
};

class CrashSafety : public RelayTest {
 protected:
  // Runs the child plan.killed_runs times, each killed after a random number of its
  // logged sends and a random moment more (so the kill lands inside a send or a
  // receive); each would stop of itself a few sends later, and the runs together cannot
  // reach the total, so every one is killed on any machine. A last run finishes.
  // `meanwhile` runs while each child lives, `after_kill` after each kill.
  void kill_rounds(const KillPlan& plan, const std::function<void()>& meanwhile,
                   const std::function<void()>& after_kill, int& kills) {
    ASSERT_LT(plan.killed_runs * (plan.most_before_kill + plan.stop_after), plan.total);
    std::mt19937 rng(std::random_device{}());
    for (int round = 0; round <= plan.killed_runs; ++round) {
      const bool last = round == plan.killed_runs;  // the last run may finish
      const int kill_after = std::uniform_int_distribution<int>(0, plan.most_before_kill)(rng);
      int notify[2];
      ASSERT_EQ(pipe2(notify, O_CLOEXEC), 0);
      ChildNotes notes(notify[0]);
      std::vector<std::string> vars = {"MAVO_CRASH_CHILD=1", "MAVO_CRASH_DB=" + plan.db.string(),
                                       "MAVO_CRASH_URL=" + relay_->http_url(), "MAVO_CRASH_CHAT=" + plan.chat_id,
                                       "MAVO_CRASH_LOG=" + plan.log.string(),
                                       "MAVO_CRASH_TOTAL=" + std::to_string(plan.total),
                                       "MAVO_CRASH_SEED=" + std::to_string(plan.seed), "MAVO_CRASH_NOTIFY_FD=3"};
      if (!last) vars.push_back("MAVO_CRASH_HOLD=" + std::to_string(kill_after + plan.stop_after));
      pid_t pid = spawn_child(vars, notify[1]);
      close(notify[1]);
      ASSERT_GT(pid, 0);
      meanwhile();
      if (HasFatalFailure()) return;
      int status = 0;
      if (last) {
        // The last run sends what is left and exits, closing its end of the pipe.
        ASSERT_TRUE(notes.wait_closed(std::chrono::minutes(3))) << "the last run did not finish";
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed: " << status;
        return;
      }
      // Once the child has loaded its account (opening the store takes long in this build)
      // and logged its sends, it dies at a random moment of what it does next.
      ASSERT_TRUE(notes.wait_for('r', 1, std::chrono::seconds(60))) << "the child did not load, round " << round;
      ASSERT_TRUE(notes.wait_for('s', kill_after, std::chrono::seconds(60)))
          << "the child did not send, round " << round;
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 150)(rng)));
      ASSERT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the child ended before its kill: " << status;
      kill(pid, SIGKILL);
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      ++kills;
      after_kill();
      if (HasFatalFailure()) return;
    }
  }
};

TEST_F(CrashSafety, KilledAtRandomTheClientLosesAndRepeatsNothing) {
  (void)kChild;
  auto& alice = account(70);
  auto& bob = account(71);
  std::string chat_id = direct_chat_id(alice.id(), bob.id());
  auto& chat = start_chat(alice.c(), chat_id);
  ASSERT_TRUE(run(alice.c().add_member(chat, bob.id())));
  bob.pass();
  alice.pass();
  const fs::path db = alice.db;
  const std::string alice_id = alice.id();
  alice.drop();  // the child owns Alice's store from here on

  const KillPlan plan{db, chat_id, dir_ / "sent.log", 150, 12, 6, 3, 70};
  const fs::path& log = plan.log;
  std::set<std::string> bob_sent;
  int kills = 0;
  auto bob_receive = [&] {
    bob.pass();
    // A blob Bob could not read (a reused key and nonce would be one) would wait here.
    ASSERT_TRUE(bob.c().find_open(chat_id)->buffered.empty());
  };
  auto bob_talks = [&] {
    // Bob talks back meanwhile, so the child has something to drain when it dies.
    for (int i = 0; i < 2; ++i) {
      auto id = run(bob.c().send_text(*bob.c().find_open(chat_id), "b", {}, false));
      ASSERT_TRUE(id);
      bob_sent.insert(*id);
    }
  };
  kill_rounds(plan, bob_talks, bob_receive, kills);
  if (HasFatalFailure()) return;
  ASSERT_EQ(read_lines(log).size(), static_cast<size_t>(plan.total)) << "the child never finished";
  EXPECT_EQ(kills, plan.killed_runs);
  bob_receive();

  // Every message the child reported sent is at Bob exactly once.
  std::map<std::string, int> at_bob;
  for (const auto& m : bob.texts(chat_id))
    if (m.sender == alice_id) ++at_bob[m.msg_id];
  for (const auto& id : read_lines(log)) EXPECT_EQ(at_bob[id], 1) << id;

  // Every message of Bob's is at the restarted client exactly once: a blob taken by a
  // process killed before it was saved stayed on the relay, and one applied but not yet
  // acknowledged is not applied again.
  alice.load();
  alice.pass();
  std::map<std::string, int> at_alice;
  for (const auto& m : alice.texts(chat_id))
    if (m.sender == bob.id()) ++at_alice[m.msg_id];
  for (const auto& id : bob_sent) EXPECT_EQ(at_alice[id], 1) << id << " after " << kills << " kills";
  for (const auto& [id, n] : at_alice) EXPECT_TRUE(bob_sent.contains(id)) << id;
  EXPECT_TRUE(alice.c().find_open(chat_id)->buffered.empty());
  std::printf("crash safety: %d kills, %zu received messages\n", kills, bob_sent.size());

  // The restarted client still talks both ways.
  alice.pass();
  ASSERT_TRUE(run(alice.c().send_text(*alice.c().find_open(chat_id), "done", {}, false)));
  bob_receive();
  EXPECT_EQ(bob.texts(chat_id).back().body, "done");
}

// The same with three devices of the killed account: its two others stay up and read
// everything the killed one sends, and everything the peer sends reaches all three.
TEST_F(CrashSafety, KilledAtRandomNoDeviceLosesAnything) {
  (void)kChild;
  auto& alice = account(72);
  auto& bob = account(73);
  auto& laptop = linked_device(alice, "laptop");
  auto& tablet = linked_device(alice, "tablet");
  std::string chat_id = direct_chat_id(alice.id(), bob.id());
  auto& chat = start_chat(alice.c(), chat_id);
  ASSERT_TRUE(run(alice.c().add_member(chat, bob.id())));
  for (Account* d : {&laptop, &tablet})
    ASSERT_TRUE(alice.c().note_linked_device(device_fingerprint(d->c().member.signature_key)));
  std::vector<Account*> others = {&bob, &laptop, &tablet};
  auto pass_others = [&] {
    for (int i = 0; i < 2; ++i)
      for (auto* o : others) o->pass();
  };
  alice.pass();
  pass_others();
  alice.pass();
  ASSERT_NE(laptop.c().find_open(chat_id), nullptr);
  ASSERT_NE(tablet.c().find_open(chat_id), nullptr);
  const fs::path db = alice.db;
  const std::string alice_id = alice.id();
  alice.drop();

  const KillPlan plan{db, chat_id, dir_ / "sent.log", 60, 6, 5, 3, 72};
  const fs::path& log = plan.log;
  std::set<std::string> bob_sent;
  int kills = 0;
  auto bob_talks = [&] {
    auto id = run(bob.c().send_text(*bob.c().find_open(chat_id), "b", {}, false));
    ASSERT_TRUE(id);
    bob_sent.insert(*id);
  };
  kill_rounds(plan, bob_talks, pass_others, kills);
  if (HasFatalFailure()) return;
  EXPECT_EQ(kills, plan.killed_runs);
  pass_others();
  const auto logged = read_lines(log);
  ASSERT_EQ(logged.size(), static_cast<size_t>(plan.total));
  auto count_from = [](Account& a, const std::string& in, const std::string& sender) {
    std::map<std::string, int> n;
    for (const auto& m : a.texts(in))
      if (m.sender == sender) ++n[m.msg_id];
    return n;
  };
  // Every message the killed device reported sent is at Bob and at its two others once.
  for (auto* o : others) {
    auto at = count_from(*o, chat_id, alice_id);
    for (const auto& id : logged) EXPECT_EQ(at[id], 1) << id;
    EXPECT_TRUE(o->c().find_open(chat_id)->buffered.empty());
  }
  // Every message of Bob's is at each of Alice's devices once, the restarted one too.
  alice.load();
  alice.pass();
  for (Account* d : {&alice, &laptop, &tablet}) {
    auto at = count_from(*d, chat_id, bob.id());
    for (const auto& id : bob_sent) EXPECT_EQ(at[id], 1) << id;
    EXPECT_EQ(at.size(), bob_sent.size());
  }
}
