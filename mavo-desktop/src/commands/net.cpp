// The relay address and the proxy of every relay request.
#include "commands/groups.h"
#include "mavo/core/net/relay_state.h"

namespace mavo::desktop {
namespace {

// Offers the relay address and the proxy settings as commands, with the work done in core. Setters
// change the shared states and answer with a JSON null, which means success without a value. The
// proxy test is the one asynchronous command.
CommandResult set_relay_cmd(RelayState& relay, const std::string& url) {
  core::set_relay(relay, url);
  return nullptr;
}

// Both states go into a single core call, so the proxy in use and the manual one are updated
// together.
CommandResult set_proxy_cmd(ProxyState& proxy, ManualProxyState& manual, bool enabled, const std::string& host,
                            uint16_t port, std::string user, std::string password) {
  core::set_proxy(proxy, manual, enabled, host, port, std::move(user), std::move(password));
  return nullptr;
}

// Gives the URL as a string, or null when there is none; null is not an error here.
CommandResult updater_proxy_cmd(ProxyState& proxy) {
  auto url = core::updater_proxy(proxy);
  if (!url) return nullptr;
  return *url;
}

// Receives neither proxy state: the values to test come wholly from the caller.
Task<CommandResult> test_proxy_cmd(std::string host, uint16_t port, std::string user, std::string password) {
  co_return co_await core::test_proxy(std::move(host), port, std::move(user), std::move(password));
}

}  // namespace

std::vector<CommandEntry> net_commands() {
  return {
      sync_command("set_relay", &set_relay_cmd, State<RelayState>{"relay"}, Arg<std::string>{"url"}),
      sync_command("set_proxy", &set_proxy_cmd, State<ProxyState>{"proxy"}, State<ManualProxyState>{"manual"},
                   Arg<bool>{"enabled"}, Arg<std::string>{"host"}, Arg<uint16_t>{"port"}, Arg<std::string>{"user"},
                   Arg<std::string>{"password"}),
      sync_command("updater_proxy", &updater_proxy_cmd, State<ProxyState>{"proxy"}),
      async_command("test_proxy", &test_proxy_cmd, Arg<std::string>{"host"}, Arg<uint16_t>{"port"},
                    Arg<std::string>{"user"}, Arg<std::string>{"password"}),
  };
}

}  // namespace mavo::desktop
