/*
 * Finds a working path to the relay and then keeps watch over it. A search probes the direct route
 * first, then starts a tunnel for one channel after another until a probe gets an answer. The loop
 * searches once at start, then sleeps, probes and searches again after three failed probes in a
 * row; while the manual flag is set it neither probes nor searches. The relay, proxy and tunnel
 * states are shared by these steps, so a probe tests the path that the proxy state holds at that
 * moment.
 */
#include "mavo/core/connect/autoconnect.h"

#include <algorithm>

#include "base/secure.h"
#include "mavo/core/connect/channels.h"
#include "mavo/core/connect/proxy_link.h"
#include "mavo/core/log.h"
#include "mavo/core/transport/http_transport.h"

namespace mavo::core {
namespace {

namespace asio = boost::asio;

void emit_progress(const ConnectHandle& app, const std::string& what) {
  if (app.events) app.events->emit(kAutoconnectProgress, what);
}

// Below `bound`, uniformly enough for spreading out checks.
uint64_t random_below(uint64_t bound) {
  // The modulo below would divide by zero.
  if (bound == 0) return 0;
  auto r = base::random_array<8>();
  uint64_t v = 0;
  for (uint8_t b : r) v = v << 8 | b;
  return v % bound;
}

// After failures a random extra is added, below jitter_unit doubled once per failure and capped at
// jitter_cap. With a unit of 1000 ms and two failures the bound is 4000, so 0 to 3999 ms are added
// unless the cap is lower.
std::chrono::milliseconds next_wait(const AutoconnectTimings& t, uint8_t fails) {
  if (fails == 0) return t.check_every;
  uint64_t grown = static_cast<uint64_t>(t.jitter_unit.count()) << std::min<uint8_t>(fails, 16);
  uint64_t bound = std::min<uint64_t>(grown, static_cast<uint64_t>(t.jitter_cap.count()));
  return t.check_every + std::chrono::milliseconds(random_below(bound));
}

}  // namespace

nlohmann::ordered_json AutoConnectResult::to_json() const {
  nlohmann::ordered_json j;
  j["connected"] = connected;
  j["label"] = label ? nlohmann::ordered_json(*label) : nlohmann::ordered_json(nullptr);
  j["kind"] = kind ? nlohmann::ordered_json(*kind) : nlohmann::ordered_json(nullptr);
  j["tried"] = tried;
  return j;
}

asio::awaitable<bool> probe_relay(const RelayState& relay, const ProxyState& proxy) {
  std::string base = relay_base_url(relay);
  auto transport = HttpTransport::create(base, proxy.get());
  if (!transport) co_return false;
  HttpRequest req = http_get((*transport)->base());
  req.timeout = std::chrono::seconds(6);
  req.read_body = false;
  auto resp = co_await (*transport)->client()->send(std::move(req));
  // A response of whatever status counts as reachable, even a 500, because the status is not
  // looked at.
  co_return resp.has_value();
}

asio::awaitable<AutoConnectResult> run_autoconnect(RelayState& relay, ProxyState& proxy, TunnelState& tunnel,
                                                   const ConnectHandle& app) {
  // The direct route must be probed without a tunnel left over from an earlier search.
  stop_tunnel(tunnel, proxy);
  AutoConnectResult result;
  result.tried.push_back("direct");
  emit_progress(app, "direct");
  if (co_await probe_relay(relay, proxy)) {
    log_line(LogLevel::Info, "autoconnect", "connected via http");
    result.connected = true;
    result.label = "direct";
    result.kind = "http";
    co_return result;
  }
  std::optional<std::string> accepted;
  if (auto fetched = co_await fetch_channel_bundle(relay, proxy, app)) {
    if (accept_channel_bundle(app, fetched->body)) accepted = std::move(fetched->body);
  }
  for (const Channel& c : channel_candidates(app, accepted)) {
    // Skipped channels are not added to `tried`, so the count in the log covers real attempts plus
    // "direct".
    if (c.kind != "socks" || c.singbox.is_null() || !c.socks_port) continue;
    result.tried.push_back(c.id);
    std::string label = c.label.value_or(c.id);
    emit_progress(app, label);
    auto started = co_await start_tunnel(tunnel, proxy, compact_json(c.singbox), *c.socks_port);
    if (!started) {
      stop_tunnel(tunnel, proxy);
      continue;
    }
    if (co_await probe_relay(relay, proxy)) {
      log_line(LogLevel::Info, "autoconnect", "connected via socks");
      save_last_channel(app, c.id);
      result.connected = true;
      result.label = label;
      result.kind = "socks";
      co_return result;
    }
    // The next channel starts with the tunnel stopped, and after the last failure none is left
    // running.
    stop_tunnel(tunnel, proxy);
  }
  log_line(LogLevel::Warn, "autoconnect", "no channel reachable (" + std::to_string(result.tried.size()) + " tried)");
  co_return result;
}

asio::awaitable<void> ensure_key_packages(const ConnectHandle& app) {
  if (!app.top_up_key_packages) co_return;
  auto outcome = co_await app.top_up_key_packages();
  if (!outcome) co_return;  // no account loaded
  if (*outcome) {
    log_line(LogLevel::Debug, "autoconnect", "key packages ensured");
  } else {
    log_line(LogLevel::Warn, "autoconnect", "key-package publish failed: " + outcome->error());
  }
}

asio::awaitable<void> autoconnect_loop(ConnectStates s, ConnectHandle app) {
  if (!s.manual.on) co_await run_autoconnect(s.relay, s.proxy, s.tunnel, app);
  co_await ensure_key_packages(app);
  uint8_t fails = 0;
  uint32_t oks = 0;
  for (;;) {
    co_await pause_for(app.timings.pause, next_wait(app.timings, fails));
    if (s.manual.on) {
      fails = 0;
      continue;
    }
    if (!co_await probe_relay(s.relay, s.proxy)) {
      // Failures one and two only lengthen the next wait; the third falls through and starts a new
      // search.
      if (++fails <= 2) continue;
      fails = 0;
      log_line(LogLevel::Warn, "autoconnect", "active channel blocked — re-picking");
      co_await run_autoconnect(s.relay, s.proxy, s.tunnel, app);
      co_await ensure_key_packages(app);
      continue;
    }
    if (fails > 0) {
      log_line(LogLevel::Info, "autoconnect", "relay reachable again");
      co_await ensure_key_packages(app);
      fails = 0;
      // Key packages were ensured just now, so this probe counts as the first good one and five
      // more trigger the next top-up. From zero it takes six.
      oks = 1;
      continue;
    }
    log_line(LogLevel::Debug, "autoconnect", "relay heartbeat ok");
    if (++oks > 5) {
      oks = 0;
      co_await ensure_key_packages(app);
    }
  }
}

}  // namespace mavo::core
