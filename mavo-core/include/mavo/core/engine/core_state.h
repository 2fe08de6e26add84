#pragma once
// CoreState: the loaded account's Client behind an asynchronous mutex. Commands, the
// receive loop, the scheduled-send loop and connection bring-up hold it for a whole
// sequence (read, change, write back; commit, send, save), never across an unbounded wait.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "mavo/wire/asio.h"

namespace mavo::core {

class Client;

// A first-come, first-served mutex for coroutines. Waiters resume on their own executor.
class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<void> lock();
  bool try_lock();
  void unlock();

 private:
  std::mutex mu_;
  bool locked_ = false;
  std::deque<std::function<void()>> waiters_;
};

class CoreState {
 public:
  // Holds the lock while it lives; moves, never copies.
  class Guard {
   public:
    Guard(Guard&& o) noexcept : state_(std::exchange(o.state_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (state_) state_->mu_.unlock();
    }
    // The slot: empty while no account is loaded. Assign to load, reset to drop.
    std::unique_ptr<Client>& slot() { return state_->client_; }
    Client* client() { return state_->client_.get(); }
    Client* operator->() { return state_->client_.get(); }
    explicit operator bool() const { return state_->client_ != nullptr; }

   private:
    friend class CoreState;
    explicit Guard(CoreState* s) : state_(s) {}
    CoreState* state_;
  };

  CoreState();
  ~CoreState();
  CoreState(const CoreState&) = delete;
  CoreState& operator=(const CoreState&) = delete;

  boost::asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  AsyncMutex mu_;
  std::unique_ptr<Client> client_;
};

}  // namespace mavo::core
