#pragma once
// What the receiving files share.
#include <string>
#include <string_view>

namespace mavo::core {

// An event given up for good, in the log.
void log_drop(std::string_view chat_id, unsigned tries, const std::string& why);

}  // namespace mavo::core
