// Link previews and GIFs: no account, no lock across a network wait, the proxy setting
// of the moment, and every address through the guarded fetch.
#include "base/encoding.h"
#include "mavo/desktop/commands/media/media_web.h"

namespace mavo::desktop {

SessionTask<CommandResult> link_preview_cmd(const core::ProxyState& proxy, std::string url) {
  // Named values: g++ 12 may destroy a temporary of a co_await expression twice.
  std::optional<core::ProxyConfig> via = proxy.get();
  auto card = co_await core::link_preview(std::move(url), std::move(via));
  if (!card) co_return nullptr;
  co_return std::move(*card);
}

SessionTask<CommandResult> gif_search_cmd(const GifState& gif, const core::ProxyState& proxy, std::string query) {
  core::GifService service = gif.get();
  std::optional<core::ProxyConfig> via = proxy.get();
  co_return co_await core::gif_search(std::move(service), std::move(query), std::move(via));
}

SessionTask<CommandResult> gif_fetch_cmd(const core::ProxyState& proxy, std::string url) {
  std::optional<core::ProxyConfig> via = proxy.get();
  auto got = co_await core::preview_get_bytes(std::move(url), std::move(via), core::kGifFetchCap);
  if (!got) co_return std::unexpected(std::string("gif fetch failed"));
  co_return base::base64_encode(got->bytes);
}

}  // namespace mavo::desktop
