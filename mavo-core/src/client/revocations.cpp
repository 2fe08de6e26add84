/*
 * Checks an account's published list of revoked devices and returns their fingerprints. The
 * account id yields the public key, and each entry must name that same key and carry its signature
 * before its fingerprint is taken. One bad entry rejects the whole list, so nullopt means
 * unusable, while an empty vector means a valid list without entries.
 */
#include "mavo/core/client/revocations.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "mavo/core/net/account_auth.h"
#include "mavo/core/net/relay_auth.h"
#include "mavo/crypto/ed25519.h"

namespace mavo::core {

namespace {

bool is_fingerprint(std::string_view f) {
  return f.size() == 64 &&
         std::all_of(f.begin(), f.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Read without exceptions: a member of the wrong type or missing is no entry.
template <typename T>
std::optional<T> member(const nlohmann::json& o, const char* name) {
  auto it = o.find(name);
  if (it == o.end()) return std::nullopt;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return std::nullopt;
  } else {
    // Negative and fractional numbers are refused here, so `get` below never converts them.
    if (!it->is_number_unsigned()) return std::nullopt;
  }
  return it->template get<T>();
}

}  // namespace

// Goes by the key, not the id's text, so two spellings of one account give the same owner.
std::optional<std::string> revocation_owner(std::string_view member_id) {
  auto key = identity_public_key(member_id);
  if (!key) return std::nullopt;
  return base::hex_encode(*key);
}

std::optional<std::vector<std::string>> verified_revocations(std::string_view account_id, base::BytesView body) {
  auto key = identity_public_key(account_id);
  if (!key) return std::nullopt;
  // With exceptions off, broken JSON gives a discarded value, which the object test below turns
  // away.
  auto doc = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  auto entries = doc.find("entries");
  if (entries == doc.end() || !entries->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : *entries) {
    if (!e.is_object()) return std::nullopt;
    auto fpr = member<std::string>(e, "device_fpr");
    auto signed_as = member<std::string>(e, "account");
    auto ts = member<uint64_t>(e, "ts");
    auto sig_text = member<std::string>(e, "sig");
    if (!fpr || !signed_as || !ts || !sig_text || !is_fingerprint(*fpr)) return std::nullopt;
    // Signed as this very account, in whichever spelling it was signed.
    if (identity_public_key(*signed_as) != key) return std::nullopt;
    auto sig = base::base64_decode(*sig_text);
    // The signed bytes are rebuilt with the entry's own spelling; using `account_id` would fail a
    // good signature made under another one.
    if (!sig || !crypto::verify_ed25519(*key, device_revoke_signed_bytes(*signed_as, *fpr, *ts), *sig)) {
      return std::nullopt;
    }
    out.push_back(std::move(*fpr));
  }
  return out;
}

}  // namespace mavo::core
