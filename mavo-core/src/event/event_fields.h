#pragma once
// Fields that several kinds of event share.
#include <string>

#include "mavo/core/event/chat_event.h"

namespace mavo::core {

// The id of a kind that has one ("" for the others).
inline std::string event_message_id(const ChatEvent& e) {
  return std::visit(
      [](const auto& k) -> std::string {
        if constexpr (requires { k.id; }) {
          return k.id;
        } else {
          return {};
        }
      },
      e.kind);
}

}  // namespace mavo::core
