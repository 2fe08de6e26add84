#pragma once
// The bytes an account key signs for the relay's service routes and the market, shared
// by the client that signs and the relay that checks: the label, each field as its
// u32 big-endian length and bytes, then the request time as u64 big-endian milliseconds.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "base/bytes.h"

namespace mavo::wire {

inline constexpr std::string_view kUsernameClaimLabel = "mavo/username-claim/v1";  // name, identity
inline constexpr std::string_view kProfileWriteLabel = "mavo/profile-write/v1";    // identity, display, avatar, ""
inline constexpr std::string_view kBotsListLabel = "mavo/bots-list/v1";            // identity
inline constexpr std::string_view kBotCreateLabel = "mavo/bot-create/v1";          // owner, bot id, username, display
inline constexpr std::string_view kBlocksLabel = "mavo/blocks/v1";                 // identity, action, blocked id
inline constexpr std::string_view kPrivacyLabel = "mavo/privacy/v1";               // identity, body
inline constexpr std::string_view kContactsLabel = "mavo/contacts/v1";             // identity, body
inline constexpr std::string_view kPresenceBeatLabel = "mavo/presence-beat/v1";    // identity, typing target
inline constexpr std::string_view kObserverLabel = "mavo/observer/v1";             // observer, read id or body
inline constexpr std::string_view kReportLabel = "mavo/report/v1";
inline constexpr std::string_view kGroupUsernameLabel = "mavo/group-username/v1";  // chat, name, owner
inline constexpr std::string_view kGroupProfileLabel = "mavo/group-profile/v1";    // chat, owner, display, avatar, kind
inline constexpr std::string_view kGroupHandoverLabel = "mavo/group-handover/v1";  // chat, old owner, new owner
inline constexpr std::string_view kCallTokenLabel = "mavo/call-token/v1";         // participant, name, room
// The market: the login of a web session, and the two sides of a username's escrow.
inline constexpr std::string_view kMarketWebauthLabel = "mavo/market-webauth/v1";  // origin, session id, nonce
// name, seller, buyer, origin, lot: bound to the market and the lot they were made for.
inline constexpr std::string_view kTransferClaimLabel = "mavo/username-transfer-claim/v1";
inline constexpr std::string_view kTransferReleaseLabel = "mavo/username-transfer-release/v1";

// Header pairs that carry the signature (standard Base64) and the signed time (decimal).
inline constexpr std::string_view kHeaderClaimSig = "x-claim-sig";
inline constexpr std::string_view kHeaderClaimTs = "x-claim-ts";
inline constexpr std::string_view kHeaderProfileSig = "x-profile-sig";
inline constexpr std::string_view kHeaderProfileTs = "x-profile-ts";
inline constexpr std::string_view kHeaderServiceSig = "x-account-sig";
inline constexpr std::string_view kHeaderServiceTs = "x-account-ts";

base::Bytes signed_message(std::string_view label, std::span<const std::string_view> fields, uint64_t ts);
inline base::Bytes signed_message(std::string_view label, std::initializer_list<std::string_view> fields, uint64_t ts) {
  return signed_message(label, std::span<const std::string_view>(fields.begin(), fields.size()), ts);
}
// The message report's own layout: label, reporter, sender, chat, message bytes, the
// message's time stamp (two's complement), the report time.
base::Bytes report_message_signed_bytes(std::string_view reporter, std::string_view sender, std::string_view chat,
                                        base::BytesView message, int64_t message_ts, uint64_t ts);

}  // namespace mavo::wire
