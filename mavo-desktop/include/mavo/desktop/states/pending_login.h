#pragma once
// The market's pending deep link; the relay-services commands fill it.
#include <mutex>
#include <optional>
#include <string>

namespace mavo::desktop {

struct PendingLogin {
  std::mutex mu;
  std::optional<std::string> url;
};

}  // namespace mavo::desktop
