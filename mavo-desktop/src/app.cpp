/*
 * Joins the shell, the event sink, a pool of runtime threads and a count of running calls. An
 * emitted event goes first to the listeners registered under its name and then to the sink, on the
 * emitting thread.
 */
#include "mavo/desktop/app.h"

namespace mavo::desktop {

App::App(std::shared_ptr<Shell> shell, std::shared_ptr<core::EventSink> sink, unsigned runtime_threads)
    : thread_count_(runtime_threads ? runtime_threads : 1), shell_(std::move(shell)), sink_(std::move(sink)) {
  if (!shell_) shell_ = std::make_shared<NullShell>();
  if (!sink_) sink_ = std::make_shared<core::NullEventSink>();
}

App::~App() { stop_runtime(); }

void App::start_runtime() {
  if (!threads_.empty()) return;
  // Without this work guard, run() would return as soon as nothing was queued and the threads
  // would end.
  work_.emplace(runtime_.get_executor());
  for (unsigned i = 0; i < thread_count_; ++i) threads_.emplace_back([this] { runtime_.run(); });
}

void App::stop_runtime() {
  work_.reset();
  runtime_.stop();
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  threads_.clear();
}

void App::set_sink(std::shared_ptr<core::EventSink> sink) {
  std::lock_guard lock(sink_mu_);
  sink_ = std::move(sink);
}

core::EventSink& App::sink() {
  std::lock_guard lock(sink_mu_);
  return *sink_;
}

void App::emit(std::string_view name, nlohmann::json payload, std::optional<std::string> window) {
  // Listeners run from a copy, outside the lock, so one may call listen() or emit(). A listener
  // added meanwhile waits for the next event.
  std::vector<std::function<void(const nlohmann::json&)>> targets;
  {
    std::lock_guard lock(listeners_mu_);
    if (auto it = listeners_.find(std::string(name)); it != listeners_.end()) targets = it->second;
  }
  for (auto& listener : targets) listener(payload);
  std::shared_ptr<core::EventSink> sink;
  {
    std::lock_guard lock(sink_mu_);
    // The shared copy keeps the sink alive if set_sink replaces it during the call.
    sink = sink_;
  }
  sink->emit(name, std::move(payload), std::move(window));
}

void App::listen(std::string name, std::function<void(const nlohmann::json&)> listener) {
  std::lock_guard lock(listeners_mu_);
  listeners_[std::move(name)].push_back(std::move(listener));
}

void App::call_started() {
  std::lock_guard lock(calls_mu_);
  ++calls_;
}

void App::call_finished() {
  std::lock_guard lock(calls_mu_);
  // A finish without a matching start is ignored, so the count cannot wrap below zero.
  if (calls_ > 0 && --calls_ == 0) calls_cv_.notify_all();
}

void App::wait_for_calls() {
  std::unique_lock lock(calls_mu_);
  calls_cv_.wait(lock, [this] { return calls_ == 0; });
}

}  // namespace mavo::desktop
