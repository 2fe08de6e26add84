#pragma once
// `Mavo --headless` as a child process for end-to-end tests: calls go in as JSON lines,
// answers are matched by id, events are kept in order.
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace mavo::desktop::testing {

class HeadlessProcess {
 public:
  // Unless `env` says otherwise, the instance's relay is a loopback port where nothing
  // listens (MAVO_RELAY_URL) and it has no bootstrap hosts, so no run leaves the machine.
  struct Options {
    std::filesystem::path data_home;  // XDG_DATA_HOME of the instance (and its HOME)
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> args;
    std::filesystem::path program;  // empty: the Mavo of this build
    // Its own session bus with an unlocked Secret Service keyring under data_home, as
    // accounts need (dbus-run-session and gnome-keyring-daemon).
    bool keyring = false;
  };

  // The relay address an instance gets unless told: refused at once.
  static constexpr const char* kNowhereRelay = "http://127.0.0.1:1";
  // Whether `keyring` can be had on this machine.
  static bool keyring_available();

  static std::filesystem::path default_program();
  static std::expected<std::unique_ptr<HeadlessProcess>, std::string> start(Options options);
  ~HeadlessProcess();
  HeadlessProcess(const HeadlessProcess&) = delete;
  HeadlessProcess& operator=(const HeadlessProcess&) = delete;

  int64_t send(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
               const std::optional<std::string>& window = std::nullopt);
  void send_raw(const std::string& line);
  // The answer line {"id", "ok"} or {"id", "error"}; none after the time-out.
  std::optional<nlohmann::json> wait_answer(int64_t id, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // send + wait_answer.
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object(),
                      const std::optional<std::string>& window = std::nullopt);
  std::optional<nlohmann::json> wait_event(const std::string& name,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::vector<nlohmann::json> events() const;
  std::vector<nlohmann::json> lines() const;  // every line, in order of arrival
  int pid() const { return pid_; }  // the child started (dbus-run-session with `keyring`)

  // Closes standard input and waits for the exit status (-1 after the time-out, and
  // the process is killed).
  int finish(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  HeadlessProcess() = default;
  void read_loop();

  int pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int64_t next_id_ = 1;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, nlohmann::json> answers_;
  std::vector<nlohmann::json> events_;
  std::vector<nlohmann::json> lines_;
  bool eof_ = false;
  std::optional<int> status_;
};

}  // namespace mavo::desktop::testing
