// The relay address and the proxy of every relay request.
#include "commands/table.h"
#include "mavo/core/engine/client.h"
#include "mavo/core/transport/relay_state.h"
#include "mavo/core/transport/transport_config.h"
#include "mavo/core/transport/url.h"
#include "mavo/desktop/commands/net/relay_address.h"

namespace mavo::desktop {

// Only an http(s) address with a host can carry the relay's routes; anything else
// (ftp://…, a bare word) would leave every request failing.
bool is_relay_address(std::string_view url) {
  std::string u = core::trim_trailing_slashes(core::trim_unicode(url));
  std::string lower;
  for (char ch : u) lower.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
  size_t head = lower.starts_with("https://") ? 8 : lower.starts_with("http://") ? 7 : 0;
  if (!head) return false;
  std::string_view rest = std::string_view(u).substr(head);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty() || host.front() == ':' || host.front() == '@') return false;
  for (unsigned char ch : u) {
    if (ch <= 0x20 || ch == 0x7f || ch == '\\') return false;
  }
  return true;
}

namespace {

CommandResult set_relay_cmd(RelayState& relay, const std::string& url) {
  // An empty text keeps the address, as it always did.
  if (!core::trim_trailing_slashes(core::trim_unicode(url)).empty() && !is_relay_address(url)) {
    return std::unexpected(std::string(kNotRelayAddress));
  }
  core::set_relay(relay, url);
  return nullptr;
}

// The loaded account's requests go to the relay address in force from now on: its
// transport is built again from the settings and replaces the old one under the lock.
Task<CommandResult> relay_switch_cmd(core::CoreState& core, RelayState& relay, ProxyState& proxy,
                                     core::TransportState& tcfg) {
  auto guard = co_await core.lock();
  if (!guard) co_return nullptr;
  core::Client& c = *guard.client();
  auto signer = c.transport ? c.transport->signer() : std::nullopt;
  auto transport = co_await core::connect_transport(std::move(signer), relay, proxy, tcfg);
  if (!transport) co_return std::unexpected(transport.error());
  c.transport = std::move(*transport);
  co_return nullptr;
}

CommandResult set_proxy_cmd(ProxyState& proxy, ManualProxyState& manual, bool enabled, const std::string& host,
                            uint16_t port, std::string user, std::string password) {
  core::set_proxy(proxy, manual, enabled, host, port, std::move(user), std::move(password));
  return nullptr;
}

CommandResult updater_proxy_cmd(ProxyState& proxy) {
  auto url = core::updater_proxy(proxy);
  if (!url) return nullptr;
  return *url;
}

Task<CommandResult> test_proxy_cmd(std::string host, uint16_t port, std::string user, std::string password) {
  co_return co_await core::test_proxy(std::move(host), port, std::move(user), std::move(password));
}

}  // namespace

std::vector<CommandEntry> net_commands() {
  return {
      sync_command("set_relay", &set_relay_cmd, State<RelayState>{"relay"}, Arg<std::string>{"url"}),
      async_command("relay_switch", &relay_switch_cmd, State<core::CoreState>{"state"}, State<RelayState>{"relay"},
                    State<ProxyState>{"proxy"}, State<core::TransportState>{"transport"}),
      sync_command("set_proxy", &set_proxy_cmd, State<ProxyState>{"proxy"}, State<ManualProxyState>{"manual"},
                   Arg<bool>{"enabled"}, Arg<std::string>{"host"}, Arg<uint16_t>{"port"}, Arg<std::string>{"user"},
                   Arg<std::string>{"password"}),
      sync_command("updater_proxy", &updater_proxy_cmd, State<ProxyState>{"proxy"}),
      async_command("test_proxy", &test_proxy_cmd, Arg<std::string>{"host"}, Arg<uint16_t>{"port"},
                    Arg<std::string>{"user"}, Arg<std::string>{"password"}),
  };
}

}  // namespace mavo::desktop
