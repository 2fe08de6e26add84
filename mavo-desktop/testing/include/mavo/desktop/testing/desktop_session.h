#pragma once
// What a desktop program needs around it in a test: an X server of its own, and a
// session bus with an unlocked Secret Service keyring of its own. Both end with the
// object.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace mavo::desktop::testing {

// Xvfb on a display it picks; display() is empty when it could not start.
class Xvfb {
 public:
  explicit Xvfb(const char* screen = "1280x800x24") {
    if (!std::filesystem::exists("/usr/bin/Xvfb")) return;
    int p[2];
    if (::pipe(p) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(p[0]);
      int devnull = ::open("/dev/null", O_WRONLY);
      ::dup2(devnull, 2);
      std::string fd = std::to_string(p[1]);
      ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(p[1]);
    std::string num;
    char c;
    while (::read(p[0], &c, 1) == 1 && c != '\n') num.push_back(c);
    ::close(p[0]);
    if (!num.empty()) display_ = ":" + num;
  }
  ~Xvfb() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// dbus-run-session with an unlocked keyring inside, its files under `home`; it lives
// while our end of its standard input stays open.
class KeyringSession {
 public:
  bool start(const std::filesystem::path& home, const std::filesystem::path& runtime_dir) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::setenv("HOME", home.c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
      const char* script =
          "eval $(printf 'test-keyring-password' | gnome-keyring-daemon --unlock --components=secrets) "
          ">/dev/null 2>&1; echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat >/dev/null";
      ::execlp("dbus-run-session", "dbus-run-session", "--", "sh", "-c", script, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    FILE* f = ::fdopen(out[0], "r");
    char line[512] = {};
    const bool got = f && std::fgets(line, sizeof line, f) != nullptr;
    if (f) std::fclose(f);
    address_ = got ? std::string(line) : "";
    while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
    return !address_.empty();
  }
  bool start(const std::filesystem::path& home) { return start(home, home); }
  void stop() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  ~KeyringSession() { stop(); }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string address_;
};

}  // namespace mavo::desktop::testing
