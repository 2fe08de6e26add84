#pragma once
// The program's one log: a level, a tag and an English message per line. The desktop
// program installs the writer once at start; until then, and in tests that install
// none, every line is dropped.
#include <functional>
#include <string_view>

namespace mavo::core {

enum class LogLevel { Error, Warn, Info, Debug };

using LogWriter = std::function<void(LogLevel level, std::string_view tag, std::string_view message)>;

// Replaces the writer (an empty one drops everything). Safe from any thread.
void set_log_writer(LogWriter writer);
void log_line(LogLevel level, std::string_view tag, std::string_view message);

}  // namespace mavo::core
