#pragma once
// Work spread over a few threads, for loops whose every step stands alone.
#include <cstddef>
#include <functional>

namespace mavo::core {

// Runs body(i) once for every i below `count`, on up to `most` threads (no more than the
// machine has, this one included) once there are at least `at_least` steps; returns when
// all are done. The threads wait in a pool of their own between calls; a call made while
// another one has the pool gets threads of its own.
void spread(size_t count, const std::function<void(size_t)>& body, size_t at_least = 64, size_t most = 4);

}  // namespace mavo::core
