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

#include "mavo/desktop/testing/keyring_session.h"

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


}  // namespace mavo::desktop::testing
