// Finding a route to the relay: the channel list, the sidecar, bring-up and the user's
// own proxy link.
#include "commands/table.h"
#include "mavo/core/connect/connect_commands.h"
#include "mavo/desktop/paths.h"

namespace mavo::desktop {
namespace {

// Bring-up's events take the application's road to the front end.
class AppEvents final : public core::EventSink {
 public:
  // Keeps a reference, not a copy, so the App must outlive the sink.
  explicit AppEvents(App& app) : app_(app) {}
  void emit(std::string_view name, nlohmann::json payload, std::optional<std::string> window) override {
    app_.emit(name, std::move(payload), std::move(window));
  }

 private:
  App& app_;
};

// The handle stores a bare pointer to the sink and does not own it, so the sink must live as long
// as the handle is in use. The folder is given as a function, which means data_dir() is asked when
// core needs the path and not when the handle is made.
core::ConnectHandle connect_handle(core::EventSink& events) {
  core::ConnectHandle h;
  h.events = &events;
  h.data_folder = [] { return data_dir(); };
  return h;
}

Task<CommandResult> transport_channels_cmd(App& app, RelayState& relay, ProxyState& proxy) {
  // The sink is a local of this coroutine, so it lives in the coroutine frame across suspensions.
  // Awaiting the core call here, instead of handing its task back, is what keeps the handle's
  // pointer valid until the work is done.
  AppEvents events(app);
  co_return co_await core::transport_channels(relay, proxy, connect_handle(events));
}

// The wrapper takes the proxy before the tunnel, while core::tunnel_start wants the tunnel first.
// The two states have different types, so a mix-up would not compile.
Task<CommandResult> tunnel_start_cmd(ProxyState& proxy, TunnelState& tunnel, std::string config_json,
                                     uint16_t socks_port, std::string binary) {
  co_return co_await core::tunnel_start(tunnel, proxy, std::move(config_json), socks_port, std::move(binary));
}

// Stopping needs the proxy state as well as the tunnel, just as starting does.
CommandResult tunnel_stop_cmd(TunnelState& tunnel, ProxyState& proxy) { return core::tunnel_stop(tunnel, proxy); }

CommandResult tunnel_running_cmd(TunnelState& tunnel) { return core::tunnel_running(tunnel); }

Task<CommandResult> auto_connect_cmd(App& app, RelayState& relay, ProxyState& proxy, TunnelState& tunnel) {
  // Same lifetime rule as in transport_channels_cmd: the sink must stay in this frame until
  // auto_connect has finished.
  AppEvents events(app);
  co_return co_await core::auto_connect(relay, proxy, tunnel, connect_handle(events));
}

// A missing fingerprint is passed on as an empty optional, while link, mux and pin are required
// arguments.
Task<CommandResult> set_user_proxy_link_cmd(ProxyState& proxy, TunnelState& tunnel, ManualProxyState& manual,
                                            std::string link, std::optional<std::string> fingerprint, bool mux,
                                            bool pin) {
  co_return co_await core::set_user_proxy_link(tunnel, proxy, manual, std::move(link), std::move(fingerprint), mux,
                                               pin);
}

Task<CommandResult> import_subscription_cmd(ProxyState& proxy, std::string url) {
  co_return co_await core::import_subscription(proxy, std::move(url));
}

}  // namespace

// AppParam hands a handler the App itself and takes the place of its first parameter; it is used
// just for the two commands that send events.
std::vector<CommandEntry> connect_commands() {
  return {
      async_command("transport_channels", &transport_channels_cmd, AppParam{}, State<RelayState>{"relay"},
                    State<ProxyState>{"proxy"}),
      async_command("tunnel_start", &tunnel_start_cmd, State<ProxyState>{"proxy"}, State<TunnelState>{"tunnel"},
                    Arg<std::string>{"configJson"}, Arg<uint16_t>{"socksPort"}, Arg<std::string>{"binary"}),
      sync_command("tunnel_stop", &tunnel_stop_cmd, State<TunnelState>{"tunnel"}, State<ProxyState>{"proxy"}),
      sync_command("tunnel_running", &tunnel_running_cmd, State<TunnelState>{"tunnel"}),
      async_command("auto_connect", &auto_connect_cmd, AppParam{}, State<RelayState>{"relay"},
                    State<ProxyState>{"proxy"}, State<TunnelState>{"tunnel"}),
      async_command("set_user_proxy_link", &set_user_proxy_link_cmd, State<ProxyState>{"proxy"},
                    State<TunnelState>{"tunnel"}, State<ManualProxyState>{"manual"}, Arg<std::string>{"link"},
                    Opt<std::string>{"fingerprint"}, Arg<bool>{"mux"}, Arg<bool>{"pin"}),
      async_command("import_subscription", &import_subscription_cmd, State<ProxyState>{"proxy"},
                    Arg<std::string>{"url"}),
  };
}

}  // namespace mavo::desktop
