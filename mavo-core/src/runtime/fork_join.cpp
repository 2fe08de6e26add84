#include "mavo/core/runtime/fork_join.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace mavo::core {
namespace {

size_t machine_threads() { return std::max<size_t>(std::thread::hardware_concurrency(), 1); }

// Each thread takes the next step left, so that a thread that starts late or is slowed
// down does less and nobody waits for it.
void take_steps(std::atomic<size_t>& next, size_t count, const std::function<void(size_t)>& body) {
  for (size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
       i = next.fetch_add(1, std::memory_order_relaxed))
    body(i);
}

// Threads started once and kept: starting seven threads for every commit cost more than
// a tenth of a millisecond, and the last ones started late.
class Pool {
 public:
  static Pool& get() {
    static Pool pool;
    return pool;
  }

  // False when another call has the pool.
  bool run(size_t count, const std::function<void(size_t)>& body, size_t helpers) {
    // (A flag, not a mutex: a step may itself spread, on the thread that has the pool.)
    if (threads_.empty() || taken_.exchange(true, std::memory_order_acquire)) return false;
    std::atomic<size_t> next{0};
    {
      std::lock_guard lock(mu_);
      job_ = Job{&body, &next, count, std::min(helpers, threads_.size())};
      ++round_;
    }
    wake_.notify_all();
    take_steps(next, count, body);
    std::unique_lock lock(mu_);
    // No helper joins from here on; those that did are waited for.
    job_.helpers = 0;
    done_.wait(lock, [&] { return busy_ == 0; });
    taken_.store(false, std::memory_order_release);
    return true;
  }

 private:
  struct Job {
    const std::function<void(size_t)>* body = nullptr;
    std::atomic<size_t>* next = nullptr;
    size_t count = 0;
    size_t helpers = 0;  // how many more may join
  };

  Pool() {
    for (size_t t = 1; t < std::min<size_t>(machine_threads(), 16); ++t) {
      try {
        threads_.emplace_back([this] { loop(); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  ~Pool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  void loop() {
    uint64_t seen = 0;
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || (round_ != seen && job_.helpers > 0); });
      if (stop_) return;
      seen = round_;
      --job_.helpers;
      ++busy_;
      Job job = job_;
      lock.unlock();
      take_steps(*job.next, job.count, *job.body);
      lock.lock();
      if (--busy_ == 0) done_.notify_all();
    }
  }

  std::atomic<bool> taken_{false};  // set by the call that has the pool
  std::mutex mu_;
  std::condition_variable wake_, done_;
  Job job_;
  uint64_t round_ = 0;
  size_t busy_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

void spread(size_t count, const std::function<void(size_t)>& body, size_t at_least, size_t most) {
  const size_t threads = count < at_least ? 1 : std::clamp<size_t>(machine_threads(), 1, std::max<size_t>(most, 1));
  if (threads == 1) {
    for (size_t i = 0; i < count; ++i) body(i);
    return;
  }
  if (Pool::get().run(count, body, threads - 1)) return;
  std::atomic<size_t> next{0};
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back([&] { take_steps(next, count, body); });
    } catch (const std::system_error&) {
      break;
    }
  }
  take_steps(next, count, body);
  for (auto& h : helpers) h.join();
}

}  // namespace mavo::core
