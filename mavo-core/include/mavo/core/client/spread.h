#pragma once
// Work spread over a few threads, for loops whose every step stands alone.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

namespace mavo::core {

// Runs body(i) for every i below `count`, on up to `most` threads (no more than the
// machine has) once there are at least `at_least` steps, each thread taking every n-th;
// a share that no thread can be had for is done here.
inline void spread(size_t count, const std::function<void(size_t)>& body, size_t at_least = 64, size_t most = 4) {
  const size_t threads =
      count < at_least ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, std::max<size_t>(most, 1));
  auto work = [&](size_t first) {
    for (size_t i = first; i < count; i += threads) body(i);
  };
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work, t);
    } catch (const std::system_error&) {
      work(t);
    }
  }
  work(0);
  for (auto& h : helpers) h.join();
}

}  // namespace mavo::core
