#pragma once
// The crash log: one line per fatal error, written before anything else is tried.
#include <filesystem>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace mavo::desktop {

// "mavo-crash.log" in the portable data folder, else in the per-user data folder.
std::optional<std::filesystem::path> crash_log_path();

// "[{seconds}] panic at {location}: {message}\n", appended; failures are ignored.
void write_crash_log(std::string_view location, std::string_view message);

// Uncaught exceptions and fatal signals reach the crash log; the previous handlers
// run afterwards, so the default report still follows.
void install_crash_hook();

// A fault the program cannot go on from: crash log, log, standard error, exit 101.
[[noreturn]] void panic(std::string message, std::source_location where = std::source_location::current());

}  // namespace mavo::desktop
