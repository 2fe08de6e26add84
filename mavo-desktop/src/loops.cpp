#include "mavo/core/client/loops.h"

#include "mavo/desktop/startup.h"

namespace mavo::desktop {
namespace {

// The loops emit through the application, so that back-end listeners hear them too.
class AppEventSink final : public core::EventSink {
 public:
  explicit AppEventSink(App& app) : app_(app) {}
  void emit(std::string_view name, nlohmann::json payload, std::optional<std::string> window) override {
    app_.emit(name, std::move(payload), std::move(window));
  }

 private:
  App& app_;
};

Task<void> receive_loop(std::shared_ptr<core::EventSink> sink, std::shared_ptr<CoreState> core,
                        std::shared_ptr<RelayState> relay, std::shared_ptr<ProxyState> proxy) {
  co_await core::run_chat_receive_loop(*core, *sink, *relay, *proxy);
}

Task<void> scheduled_loop(std::shared_ptr<core::EventSink> sink, std::shared_ptr<CoreState> core) {
  co_await core::run_scheduled_send_loop(*core, *sink);
}

}  // namespace

// The receive loop, the scheduled-send loop and (once connectivity brings it) the
// autoconnect loop, in that order, each detached on the runtime until the process ends.
void start_background_loops(App& app) {
  auto sink = std::make_shared<AppEventSink>(app);
  auto core = app.state<CoreState>();
  auto relay = app.state<RelayState>();
  auto proxy = app.state<ProxyState>();
  if (!core || !relay || !proxy) return;
  auto ignore = [](std::exception_ptr) {};
  boost::asio::co_spawn(app.runtime(), receive_loop(sink, core, relay, proxy), ignore);
  boost::asio::co_spawn(app.runtime(), scheduled_loop(sink, core), ignore);
}

}  // namespace mavo::desktop
