/*
 * Starts three endless jobs on the application's runtime: receiving chat, sending scheduled
 * messages and keeping a connection. start_background_loops fetches the shared states from App,
 * and small wrapper coroutines hand them to the core loops by reference. Whatever the loops emit
 * goes through one shared AppEventSink to App::emit.
 */
#include "mavo/core/engine/loops.h"

#include "mavo/core/connect/autoconnect.h"
#include "mavo/core/engine/client.h"
#include "mavo/desktop/paths.h"
#include "mavo/desktop/startup.h"

namespace mavo::desktop {
namespace {

// The loops emit through the application, so that back-end listeners hear them too.
class AppEventSink final : public core::EventSink {
 public:
  // Holds a plain reference, so the App must outlive the loops that share this sink.
  explicit AppEventSink(App& app) : app_(app) {}
  void emit(std::string_view name, nlohmann::json payload, std::optional<std::string> window) override {
    app_.emit(name, std::move(payload), std::move(window));
  }

 private:
  App& app_;
};

// The pointers are taken by value so that the coroutine frame owns a share of each object while
// the core loop uses bare references; reference parameters would dangle once
// start_background_loops returns.
Task<void> receive_loop(std::shared_ptr<core::EventSink> sink, std::shared_ptr<CoreState> core,
                        std::shared_ptr<RelayState> relay, std::shared_ptr<ProxyState> proxy) {
  co_await core::run_chat_receive_loop(*core, *sink, *relay, *proxy);
}

Task<void> scheduled_loop(std::shared_ptr<core::EventSink> sink, std::shared_ptr<CoreState> core) {
  co_await core::run_scheduled_send_loop(*core, *sink);
}

// None without a loaded account, so that bring-up logs nothing then.
Task<std::optional<std::expected<void, std::string>>> top_up(std::shared_ptr<CoreState> core) {
  // The guard lives across the co_await below, so the core stays locked until the replenishing
  // ends.
  auto guard = co_await core->lock();
  if (!guard) co_return std::nullopt;
  auto done = co_await guard->replenish_key_packages();
  if (!done) co_return std::unexpected(done.error().message());
  co_return std::expected<void, std::string>{};
}

struct ConnectParts {
  std::shared_ptr<RelayState> relay;
  std::shared_ptr<ProxyState> proxy;
  std::shared_ptr<TunnelState> tunnel;
  std::shared_ptr<ManualProxyState> manual;
  std::shared_ptr<CoreState> core;
};

Task<void> autoconnect_loop(std::shared_ptr<core::EventSink> sink, ConnectParts s) {
  core::ConnectHandle handle;
  // A raw pointer is enough because the sink parameter lives in this frame as long as the loop
  // runs.
  handle.events = sink.get();
  handle.data_folder = [] { return data_dir(); };
  // The callback holds its own share of the core and passes a copy to top_up, so a running top-up
  // does not depend on the lambda.
  handle.top_up_key_packages = [core = s.core] { return top_up(core); };
  co_await core::autoconnect_loop(core::ConnectStates{*s.relay, *s.proxy, *s.tunnel, *s.manual}, std::move(handle));
}

}  // namespace

// The receive loop, the scheduled-send loop and the autoconnect loop, in that order, each
// detached on the runtime until the process ends.
void start_background_loops(App& app) {
  auto sink = std::make_shared<AppEventSink>(app);
  ConnectParts s{app.state<RelayState>(), app.state<ProxyState>(), app.state<TunnelState>(),
                 app.state<ManualProxyState>(), app.state<CoreState>()};
  // If one state is absent, none of the loops start.
  if (!s.relay || !s.proxy || !s.tunnel || !s.manual || !s.core) return;
  // An exception that escapes a loop ends up here and is dropped; that loop is over, while the
  // other two go on.
  auto ignore = [](std::exception_ptr) {};
  boost::asio::co_spawn(app.runtime(), receive_loop(sink, s.core, s.relay, s.proxy), ignore);
  boost::asio::co_spawn(app.runtime(), scheduled_loop(sink, s.core), ignore);
  // s is moved last because the two calls above still copy from it.
  boost::asio::co_spawn(app.runtime(), autoconnect_loop(sink, std::move(s)), ignore);
}

}  // namespace mavo::desktop
