/*
 * Turns the relay's answer about revoked devices into a list of fingerprints the account itself
 * has signed for. The key to check against comes out of the account id, so the relay's word alone
 * adds nothing to the list. Entries are read in order, and one that is malformed, names another
 * key or fails its signature discards the whole answer.
 */
#include "mavo/core/devices/revocations.h"

#include <algorithm>

#include "base/encoding.h"
#include "mavo/core/transport/relay_request.h"
#include "mavo/crypto/ed25519.h"
#include "mavo/wire/account_auth.h"
#include "mavo/wire/relay_auth.h"

namespace mavo::core {

namespace {

// Capitals are refused, so 32 bytes have a single spelling and can be compared as text.
bool is_fingerprint(std::string_view f) {
  return f.size() == 64 &&
         std::all_of(f.begin(), f.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::optional<std::string> revocation_owner(std::string_view member_id) {
  auto key = wire::identity_public_key(member_id);
  if (!key) return std::nullopt;
  return base::hex_encode(*key);
}

// An empty entries array gives an empty list; nullopt means the answer could not be checked.
std::optional<std::vector<std::string>> verified_revocations(std::string_view account_id, base::BytesView body) {
  auto key = wire::identity_public_key(account_id);
  if (!key) return std::nullopt;
  // The relay's record is read strictly: a member repeated or of another type spoils it.
  auto doc = parse_json_body(base::to_string(body));
  if (!doc) return std::nullopt;
  auto record = RecordReader::of(*doc);
  if (!record) return std::nullopt;
  const JsonValue* entries = record->value("entries");
  if (!entries || entries->type != JsonValue::Type::Array) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : entries->items) {
    auto entry = RecordReader::of(e);
    if (!entry) return std::nullopt;
    auto fpr = entry->string("device_fpr");
    auto signed_as = entry->string("account");
    auto ts = entry->uint64("ts");
    auto sig_text = entry->string("sig");
    if (!fpr || !signed_as || !ts || !sig_text || !is_fingerprint(*fpr)) return std::nullopt;
    // Signed as this very account, in whichever spelling it was signed.
    if (wire::identity_public_key(*signed_as) != key) return std::nullopt;
    auto sig = base::base64_decode(*sig_text);
    // The signed bytes are rebuilt with signed_as, since account_id may spell the same key
    // differently.
    if (!sig || !crypto::verify_ed25519(*key, wire::device_revoke_signed_bytes(*signed_as, *fpr, *ts), *sig)) {
      return std::nullopt;
    }
    out.push_back(std::move(*fpr));
  }
  return out;
}

}  // namespace mavo::core
