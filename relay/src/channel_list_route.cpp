#include <utility>

#include "channel_list.h"

#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "base/secure.h"
#include "mavo/crypto/ed25519.h"

namespace mavo::relay {
namespace {

std::expected<std::string, RelayError> read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(RelayError{"cannot read " + path.string()});
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::expected<ChannelList, RelayError> load_channel_list(const std::filesystem::path& list,
                                                         const std::filesystem::path& key) {
  if (key.empty()) return std::unexpected(RelayError{"--channels needs --channels-key"});
  auto body = read_all(list);
  if (!body) return std::unexpected(body.error());
  auto key_text = read_all(key);
  if (!key_text) return std::unexpected(key_text.error());
  std::string_view hex = *key_text;
  while (!hex.empty() && std::isspace(static_cast<unsigned char>(hex.back()))) hex.remove_suffix(1);
  while (!hex.empty() && std::isspace(static_cast<unsigned char>(hex.front()))) hex.remove_prefix(1);
  auto seed = base::hex_decode(hex);
  base::secure_zero(key_text->data(), key_text->size());
  if (!seed || seed->size() != 32) {
    return std::unexpected(RelayError{"the channel key file must hold a 32-byte seed in hex"});
  }
  auto signing = crypto::ed25519_signing_key(std::span<const uint8_t, 32>(seed->data(), 32));
  base::secure_zero(*seed);
  ChannelList out;
  out.body = base::to_bytes(*body);
  out.signature = base::base64_encode(crypto::sign_ed25519(signing, out.body));
  return out;
}

RouteHandler channel_list_route(ChannelList list) {
  return [list = std::move(list)](RelayService&, RouteCall&) -> boost::asio::awaitable<HttpReply> {
    HttpReply reply{boost::beast::http::status::ok, list.body, {}, {}};
    reply.headers.emplace_back("x-channels-sig", list.signature);
    co_return reply;
  };
}

}  // namespace mavo::relay
