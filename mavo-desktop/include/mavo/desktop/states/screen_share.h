#pragma once
// The screen-share program's child process; the screen-share commands fill it.
#include <mutex>

namespace mavo::desktop {

struct ScreenShare {
  std::mutex mu;
};

}  // namespace mavo::desktop
