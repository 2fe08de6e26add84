/*
 * Runs the program in headless mode as a child process and talks to it in JSON lines over two
 * pipes. start builds the environment and forks; send writes numbered requests, while a reader
 * thread files output lines as events or answers and wakes the waiters. mu_ guards those
 * collections and cv_ signals changes to them. finish closes the child's input and collects its
 * status, and the destructor calls it if that has not happened yet.
 */
#include "mavo/desktop/testing/headless_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace mavo::desktop::testing {

std::filesystem::path HeadlessProcess::default_program() { return MAVO_PROGRAM; }

namespace {

bool on_path(const char* program) {
  std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Starts the keyring daemon on the new bus, then becomes the program ("$0" and its
// arguments); the daemon's own output stays off the answer lines.
constexpr const char* kKeyringScript =
    "eval $(printf 'headless-test-keyring' | gnome-keyring-daemon --unlock --components=secrets) "
    ">/dev/null 2>&1; exec \"$0\" \"$@\"";

}  // namespace

bool HeadlessProcess::keyring_available() { return on_path("dbus-run-session") && on_path("gnome-keyring-daemon"); }

std::expected<std::unique_ptr<HeadlessProcess>, std::string> HeadlessProcess::start(Options o) {
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the program, which gets only the copies that
  // dup2 makes as 0 and 1. If it held the write end of its own input, it would never read end of
  // file there.
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
  std::string program = o.program.empty() ? default_program().string() : o.program.string();

  std::vector<std::string> env_strings;
  // Names set below or by the caller are not inherited, so the user's own data folders do not
  // reach the child. XDG_RUNTIME_DIR is dropped in every case and comes back only for a keyring
  // run or from the caller.
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    auto key = s.substr(0, s.find('='));
    bool overridden = key == "XDG_DATA_HOME" || key == "HOME" || key == "MAVO_PORTABLE" || key == "XDG_CONFIG_HOME" ||
                      key == "XDG_RUNTIME_DIR";
    for (auto& [k, v] : o.env) overridden |= k == key;
    if (!overridden) env_strings.push_back(s);
  }
  env_strings.push_back("XDG_DATA_HOME=" + o.data_home.string());
  env_strings.push_back("XDG_CONFIG_HOME=" + (o.data_home / "config").string());
  env_strings.push_back("HOME=" + o.data_home.string());
  env_strings.push_back("MAVO_PORTABLE=0");
  auto told = [&](std::string_view key) {
    return std::any_of(o.env.begin(), o.env.end(), [&](const auto& kv) { return kv.first == key; });
  };
  if (!told("MAVO_RELAY_URL")) env_strings.push_back(std::string("MAVO_RELAY_URL=") + kNowhereRelay);
  if (!told("MAVO_BOOTSTRAP_HOSTS")) env_strings.push_back("MAVO_BOOTSTRAP_HOSTS=");
  if (o.keyring) {
    std::filesystem::create_directories(o.data_home / "run");
    std::filesystem::permissions(o.data_home / "run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    env_strings.push_back("XDG_RUNTIME_DIR=" + (o.data_home / "run").string());
  }
  for (auto& [k, v] : o.env) env_strings.push_back(k + "=" + v);
  std::vector<std::string> arg_strings;
  // execve does no PATH search, so env finds dbus-run-session. The program path follows the script
  // and so becomes "$0"; the arguments after it become "$@".
  if (o.keyring) arg_strings = {"/usr/bin/env", "dbus-run-session", "--", "sh", "-c", kKeyringScript};
  arg_strings.push_back(program);
  arg_strings.push_back("--headless");
  arg_strings.insert(arg_strings.end(), o.args.begin(), o.args.end());

  // These arrays point into the strings above, which must not change from here on. They are built
  // before the fork because the child of a threaded process may make only async-signal-safe calls,
  // and allocating is not one.
  std::vector<char*> argv, envp;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) return std::unexpected(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(in_pipe[0]);
  // If the parent kept this write end, read_loop would never see end of file.
  close(out_pipe[1]);
  std::unique_ptr<HeadlessProcess> p(new HeadlessProcess());
  p->pid_ = pid;
  p->in_fd_ = in_pipe[1];
  p->out_fd_ = out_pipe[0];
  p->reader_ = std::thread([raw = p.get()] { raw->read_loop(); });
  return p;
}

// Order matters: the reader stops at end of file, which follows the child's end, and only after
// the join is the descriptor it reads from closed.
HeadlessProcess::~HeadlessProcess() {
  if (pid_ > 0 && !status_) finish(std::chrono::seconds(10));
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) close(out_fd_);
}

void HeadlessProcess::read_loop() {
  std::string buf;
  char chunk[65536];
  while (true) {
    ssize_t n = read(out_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t nl;
    // One read can hold several lines or end inside one: "A\nB" handles A and leaves B in buf
    // until its newline arrives.
    while ((nl = buf.find('\n')) != std::string::npos) {
      auto line = nlohmann::json::parse(buf.substr(0, nl), nullptr, false);
      buf.erase(0, nl + 1);
      std::lock_guard lock(mu_);
      lines_.push_back(line);
      if (line.is_object() && line.contains("event")) {
        events_.push_back(line);
      } else if (line.is_object() && line.contains("id") && line["id"].is_number_integer()) {
        answers_[line["id"].get<int64_t>()] = line;
      }
      cv_.notify_all();
    }
  }
  // Waiters are woken at the end as well, or they would sit out their full timeout for a reply
  // that cannot come.
  std::lock_guard lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

void HeadlessProcess::send_raw(const std::string& line) {
  std::string l = line + "\n";
  size_t off = 0;
  while (off < l.size()) {
    ssize_t n = write(in_fd_, l.data() + off, l.size() - off);
    // A pipe may take only part of a long line, so the loop resumes at off; after an error the
    // rest is dropped without a report to the caller.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

int64_t HeadlessProcess::send(const std::string& cmd, const nlohmann::json& args,
                              const std::optional<std::string>& window) {
  int64_t id;
  {
    std::lock_guard lock(mu_);
    id = next_id_++;
  }
  nlohmann::json req = {{"id", id}, {"cmd", cmd}, {"args", args}};
  if (window) req["window"] = *window;
  send_raw(req.dump());
  return id;
}

std::optional<nlohmann::json> HeadlessProcess::wait_answer(int64_t id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, timeout, [&] { return answers_.count(id) > 0 || eof_; })) return std::nullopt;
  // The end of output also ends the wait, so the answer is looked up again: one that arrived
  // before the end still counts, otherwise nothing is returned.
  auto it = answers_.find(id);
  if (it == answers_.end()) return std::nullopt;
  return it->second;
}

nlohmann::json HeadlessProcess::call(const std::string& cmd, const nlohmann::json& args,
                                     const std::optional<std::string>& window) {
  auto a = wait_answer(send(cmd, args, window));
  return a ? *a : nlohmann::json{{"error", "no answer"}};
}

// Scans from the first event received, so one that came before the call matches at once, and a
// second call for the same name finds the same event again.
std::optional<nlohmann::json> HeadlessProcess::wait_event(const std::string& name, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<nlohmann::json> found;
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_) {
      if (e["event"] == name) {
        found = e;
        return true;
      }
    }
    return eof_;
  });
  return found;
}

std::vector<nlohmann::json> HeadlessProcess::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<nlohmann::json> HeadlessProcess::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

// The status is stored because a child can be reaped only once; later calls return the stored
// value. A child still running past the deadline is killed and reported as -1.
int HeadlessProcess::finish(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  if (in_fd_ >= 0) {
    close(in_fd_);
    in_fd_ = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int st = 0;
  while (true) {
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      status_ = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A normal exit gives its own code, a signal 128 plus its number: SIGTERM, 15, gives 143.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return *status_;
}

}  // namespace mavo::desktop::testing
