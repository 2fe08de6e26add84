#pragma once
// Threads for idle-time work, made ahead of need: at the lowest priority, so that
// anything else goes first; started by the first wake and kept until they go.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace mavo::core {

class IdleThreads {
 public:
  // `work` runs once on each thread after every wake; it is given the flag that is set
  // when the threads are to stop, and should return soon after.
  explicit IdleThreads(std::function<void(const std::atomic<bool>* stop)> work);
  // Stops the work and waits for the threads.
  ~IdleThreads();
  IdleThreads(const IdleThreads&) = delete;
  IdleThreads& operator=(const IdleThreads&) = delete;

  // Starts threads up to `most` and has every thread run the work once more; returns at
  // once. Where no thread can be started the work is not done.
  void wake(size_t most);

 private:
  void run();

  std::function<void(const std::atomic<bool>*)> work_;
  std::mutex mu_;
  std::condition_variable wake_;
  uint64_t round_ = 0;  // one more for every wake
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace mavo::core
