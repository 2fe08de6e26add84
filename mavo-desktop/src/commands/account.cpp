/*
 * Answers the account questions that need no open session: whether the active slot has a store
 * file, what a new recovery phrase is, and whether a typed phrase is valid. Nothing here writes to
 * disk.
 */
#include "mavo/desktop/commands/account.h"

#include "base/secure.h"
#include "mavo/crypto/bip39.h"

namespace mavo::desktop {

using nlohmann::json;

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\r\v\f";
  auto b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

}  // namespace

CommandResult has_account(const DataFolders& folders, const ActiveSlot& slot) {
  auto path = store_path(folders, slot.get());
  if (!path) return false;
  std::error_code ec;
  return std::filesystem::exists(*path, ec);
}

CommandResult generate_mnemonic(uint64_t words) {
  // In BIP-39, 16 bytes make 12 words and 32 bytes make 24, so a request for 18 words yields 12.
  base::SecretBytes entropy(base::random_bytes(words < 24 ? 16 : 32));
  auto mnemonic = crypto::bip39::from_entropy(entropy);
  return json(mnemonic->words());
}

CommandResult validate_mnemonic(const json& mnemonic) {
  if (!mnemonic.is_array()) return std::unexpected(std::string("invalid args: mnemonic must be an array of strings"));
  json bad = json::array();
  std::string joined;
  for (size_t i = 0; i < mnemonic.size(); ++i) {
    if (!mnemonic[i].is_string()) return std::unexpected(std::string("invalid args: mnemonic must be an array of strings"));
    const auto& word = mnemonic[i].get_ref<const std::string&>();
    auto t = trim(word);
    // badWords holds zero-based positions; an empty word is not listed, so a half-filled form
    // marks only real misspellings.
    if (!t.empty() && !crypto::bip39::word_index(t)) bad.push_back(i);
    if (i) joined.push_back(' ');
    joined += word;
  }
  json out = json::object();
  out["valid"] = bad.empty() && crypto::bip39::is_valid(trim(joined));
  out["badWords"] = std::move(bad);
  // The joined phrase is a secret, so its buffer is wiped before it is freed.
  base::secure_wipe(joined);
  return out;
}

}  // namespace mavo::desktop
