#pragma once
// The screen-share program's child process; the screen-share commands fill it.
#include <sys/types.h>

#include <mutex>
#include <optional>

namespace mavo::desktop {

struct ScreenShare {
  struct Child {
    pid_t pid = -1;
    int input = -1;  // our end of the child's standard input
  };
  std::mutex mu;
  std::optional<Child> child;
  // The tracked child's process id, for tests and diagnostics.
  std::optional<pid_t> pid() {
    std::lock_guard lock(mu);
    return child ? std::optional<pid_t>(child->pid) : std::nullopt;
  }
};

}  // namespace mavo::desktop
