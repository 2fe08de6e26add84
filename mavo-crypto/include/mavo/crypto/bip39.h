#pragma once
// BIP-39 recovery phrases over the English word list: encoding entropy, parsing and
// checking a phrase, and its seed.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/secure.h"

namespace mavo::crypto::bip39 {

// The English list, in list order.
const std::array<std::string_view, 2048>& english_words();
// The word's place in the list; the comparison is exact (case-sensitive).
std::optional<uint16_t> word_index(std::string_view word);

// A checked phrase: its list words joined by single blanks.
struct Mnemonic {
  base::SecretBytes phrase;
  size_t word_count = 0;
  std::vector<std::string> words() const;
};

// 16, 20, 24, 28 or 32 bytes of entropy; anything else is refused.
std::optional<Mnemonic> from_entropy(base::BytesView entropy);
// Words are separated by any white space. The failure is the text the user sees:
// the word count, then the first unknown word (counted from 0), then the checksum.
std::expected<Mnemonic, std::string> parse(std::string_view text);
inline bool is_valid(std::string_view text) { return parse(text).has_value(); }

// PBKDF2-HMAC-SHA512 over the phrase, salt "mnemonic" and the passphrase, 2048 rounds.
base::SecretBytes to_seed(const Mnemonic& mnemonic, std::string_view passphrase = {});

}  // namespace mavo::crypto::bip39
