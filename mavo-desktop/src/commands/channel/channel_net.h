#pragma once
// What the channel commands share: ids put into a route as one path segment each, and
// the rule that an upload the relay does not take (any answer outside 200-299) fails.
#include <expected>
#include <string>
#include <string_view>

#include "mavo/core/transport/relay_request.h"
#include "mavo/core/transport/url.h"
#include "mavo/desktop/commands/channel/channel.h"

namespace mavo::desktop::channel {

inline std::string seg(std::string_view id) { return core::encode_path_segment(id); }

// Sends `request` without reading its reply's body; "сервер вернул {code} {reason}" when
// the relay refuses it.
inline SessionTask<std::expected<void, std::string>> send_upload(ServiceNet net, core::HttpRequest request) {
  request.read_body = false;
  auto resp = co_await core::relay_fetch(*core::build_http_client(net.proxy), std::move(request));
  if (!resp) co_return std::unexpected(resp.error());
  if (!core::is_success(resp->status)) co_return std::unexpected(core::server_returned(resp->status));
  co_return std::expected<void, std::string>{};
}

}  // namespace mavo::desktop::channel
