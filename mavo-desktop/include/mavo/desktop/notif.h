#pragma once
// The notification pop-up's content and placement.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "mavo/desktop/shell.h"

namespace mavo::desktop {

struct NotifPayload {
  std::string title;
  std::string body;
  std::optional<std::string> avatar;
  std::string color;
  std::string kind;
  bool mentioned = false;
  std::string chat_id;
  std::string position;
  uint32_t count = 0;

  static std::expected<NotifPayload, std::string> read(const nlohmann::json& v);
  nlohmann::json to_json() const;
};

// Top-left corner, in logical pixels, of a w x h pop-up 12 pixels in from the corner
// named by c's first ("b": bottom) and last ("r": right) characters.
std::pair<double, double> notif_position(const MonitorInfo& m, double w, double h, const std::string& corner);

}  // namespace mavo::desktop
