#pragma once
// The application handle: the managed states, the asynchronous runtime, the desktop
// around the windows and the road of front-end events. Commands, the setup step and
// the background loops all reach the program through it.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "mavo/core/event_sink.h"
#include "mavo/desktop/shell.h"
#include "mavo/desktop/states.h"
#include "mavo/wire/asio.h"

namespace mavo::desktop {

struct AppContext;

class App {
 public:
  App(std::shared_ptr<Shell> shell, std::shared_ptr<core::EventSink> sink, unsigned runtime_threads = 4);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  StateRegistry& states() { return states_; }
  template <typename T>
  std::shared_ptr<T> state() const {
    return states_.find<T>();
  }

  boost::asio::io_context& runtime() { return runtime_; }
  void start_runtime();
  // Ends every task and loop that still runs; idempotent.
  void stop_runtime();

  Shell& shell() { return *shell_; }
  void set_shell(std::shared_ptr<Shell> shell) { shell_ = std::move(shell); }
  void set_sink(std::shared_ptr<core::EventSink> sink);
  core::EventSink& sink();

  // To the front end (one window or every window) and to every back-end listener.
  void emit(std::string_view name, nlohmann::json payload, std::optional<std::string> window = std::nullopt);
  void listen(std::string name, std::function<void(const nlohmann::json&)> listener);

  // Calls in flight: a headless run waits for them before it exits.
  void call_started();
  void call_finished();
  void wait_for_calls();

  const AppContext* context() const { return context_.get(); }
  void set_context(std::shared_ptr<const AppContext> context) { context_ = std::move(context); }

 private:
  StateRegistry states_;
  boost::asio::io_context runtime_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  unsigned thread_count_;
  std::shared_ptr<Shell> shell_;
  std::mutex sink_mu_;
  std::shared_ptr<core::EventSink> sink_;
  std::mutex listeners_mu_;
  std::unordered_map<std::string, std::vector<std::function<void(const nlohmann::json&)>>> listeners_;
  std::mutex calls_mu_;
  std::condition_variable calls_cv_;
  size_t calls_ = 0;
  std::shared_ptr<const AppContext> context_;
};

}  // namespace mavo::desktop
