#pragma once
// The market web site's deep links ("mavo://market-login/…", "mavo://market-transfer/…"),
// the origins they may name, and the two signatures the market asks of the account.
#include <optional>
#include <string>
#include <string_view>

#include "mavo/core/engine/core_state.h"
#include "mavo/core/transport/relay_state.h"
#include "mavo/desktop/app.h"
#include "mavo/desktop/command_result.h"
#include "mavo/desktop/commands/account/session.h"
#include "mavo/desktop/states/pending_login.h"

namespace mavo::desktop {

// An origin as the market's links carry it: a scheme, a host and maybe a port, and
// nothing else (no user-info, no path, not even "/", no query or fragment).
struct MarketOrigin {
  std::string scheme, host;
  std::optional<uint16_t> port;
};
std::optional<MarketOrigin> parse_market_origin(std::string_view origin);

// The market's own https origin, exactly as it is written; "http://localhost:{port}" too
// when `allow_localhost` (development builds only).
bool is_known_market_origin(std::string_view origin, std::string_view own_origin, bool allow_localhost);
// With the program's own setting and build.
bool is_known_market_origin(std::string_view origin);
// The setting, chosen when the program is built.
std::string market_own_origin();

// Holds a market link, brings the main window forward and tells the front end; any other
// link is left alone.
void handle_market_deep_link(App& app, PendingLogin& pending, const std::string& link);

CommandResult market_take(PendingLogin& pending, std::string_view prefix);
CommandResult market_login_parse(std::string_view uri);
CommandResult market_transfer_parse(std::string_view uri);

SessionTask<CommandResult> market_login_approve(core::CoreState& core, const core::ProxyState& proxy,
                                                std::string session_id, std::string nonce, std::string origin);
SessionTask<CommandResult> market_transfer_sign(core::CoreState& core, const core::ProxyState& proxy, std::string role,
                                                std::string lot, std::string name, std::string from, std::string to,
                                                std::string origin);

}  // namespace mavo::desktop
