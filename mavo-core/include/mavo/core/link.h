#pragma once
// The formats of device linking: the address the new device shows, the fingerprint that
// names a device, and the payload sealed to the new device.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "mavo/core/error.h"
#include "mavo/core/store/rows.h"
#include "mavo/crypto/ed25519.h"

namespace mavo::core {

inline constexpr std::string_view kLinkUriPrefix = "mavo://link/v1";

struct LinkUri {
  std::string session;
  std::array<uint8_t, 32> recipient_key{};  // the new device's X25519 key
  base::Bytes device_key;                   // its MLS signature key
};

// "mavo://link/v1?s={session}&k={hex}&d={hex}".
std::string format_link_uri(std::string_view session, std::span<const uint8_t, 32> recipient_key,
                            base::BytesView device_key);
CoreResult<LinkUri> parse_link_uri(std::string_view text);
// "link:{session}::{device key in hex}": the relay reads the owner from the name, so
// only the new device, signing with its device key, can take what is left there.
std::string link_mailbox(std::string_view session, base::BytesView device_key);

// The short code both screens show before the new device takes the account: six digits
// from the session, the account's key and the box's one-time key. A box made by anyone
// else gives another code, and the box's key is fresh for each seal, so a code cannot be
// aimed at in advance.
std::string link_code(std::string_view session, std::span<const uint8_t, 32> account_key, base::BytesView box);

struct LinkPayload {
  std::array<uint8_t, 32> account_key{};
  base::Bytes certificate;
  std::string display_name;
  std::vector<MessageRow> messages;
  std::optional<base::Bytes> extra;
  std::vector<KvEntry> settings;
};

base::Bytes encode_sync_payload(const LinkPayload& payload);
CoreResult<LinkPayload> decode_sync_payload(base::BytesView bytes);

// The messages a linked device missed between the payload and its joining a chat, sent
// to it in that chat by the device that linked it. The tag starts with a byte no chat
// event starts with, so neither reads as the other.
base::Bytes encode_history_top_up(const std::vector<MessageRow>& rows);
// Nothing for a text that is no top-up; an error for a top-up that does not decode.
CoreResult<std::optional<std::vector<MessageRow>>> decode_history_top_up(base::BytesView bytes);

// Parses the address, certifies its device key with the account key, writes the payload
// and seals it to the address's recipient key: (mailbox, box).
CoreResult<std::pair<std::string, base::Bytes>> seal_provisioning(std::string_view uri,
                                                                  const crypto::SigningKey& account_key,
                                                                  std::string_view display_name,
                                                                  const std::vector<MessageRow>& messages,
                                                                  const std::vector<KvEntry>& settings);

}  // namespace mavo::core
