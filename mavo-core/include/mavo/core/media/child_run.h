#pragma once
// Runs an outside program to its end under a time limit and, when asked, a bound on its
// address space: standard input is the null device, both output streams are captured, and
// a child that overruns the time is killed with its whole process group and reaped. It
// inherits no descriptor but the three streams.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace mavo::core::media {

struct ChildOutcome {
  bool timed_out = false;
  int exit_code = -1;     // when it exited; -1 after a signal
  int signal = 0;         // the signal that ended it, 0 when it exited
  std::string out, err;   // the tails of its output streams
};

struct ChildLimits {
  std::chrono::milliseconds time;
  // Bytes of address space, set in the child before it starts the program: an allocation
  // past it fails there, and the program reports it as it reports any failure. 0: none.
  uint64_t memory = 0;
  // Each captured stream keeps its last this many bytes.
  size_t capture = 1 << 20;
};

// `program` without a "/" is looked up on PATH. The error is the errno of a start or
// wait that failed.
std::expected<ChildOutcome, int> run_child(const std::string& program, const std::vector<std::string>& args,
                                           const ChildLimits& limits);
inline std::expected<ChildOutcome, int> run_child(const std::string& program, const std::vector<std::string>& args,
                                                  std::chrono::milliseconds time_limit, size_t max_capture = 1 << 20) {
  return run_child(program, args, ChildLimits{time_limit, 0, max_capture});
}

// "No such file or directory (os error 2)".
std::string os_error_text(int err);

}  // namespace mavo::core::media
