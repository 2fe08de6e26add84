#include "mavo/crypto/bip39.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

#include "mavo/crypto/kdf.h"

namespace mavo::crypto::bip39 {

namespace {

constexpr std::array<std::string_view, 2048> kEnglish = {
#include "bip39_english.inc"
};

// The list is sorted, so a word is found by bisection.
static_assert(std::is_sorted(kEnglish.begin(), kEnglish.end()));

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

bool valid_count(size_t n) { return n >= 12 && n <= 24 && n % 3 == 0; }

// The 11-bit groups of entropy || checksum.
std::vector<uint16_t> indexes_of(base::BytesView entropy) {
  std::array<uint8_t, 32> hash;
  SHA256(entropy.data(), entropy.size(), hash.data());
  const size_t bits = entropy.size() * 8 + entropy.size() / 4;
  auto bit = [&](size_t i) {
    uint8_t byte = i / 8 < entropy.size() ? entropy[i / 8] : hash[i / 8 - entropy.size()];
    return (byte >> (7 - i % 8)) & 1;
  };
  std::vector<uint16_t> out;
  for (size_t w = 0; w < bits / 11; ++w) {
    uint16_t v = 0;
    for (size_t b = 0; b < 11; ++b) v = static_cast<uint16_t>((v << 1) | bit(w * 11 + b));
    out.push_back(v);
  }
  base::secure_zero(hash);
  return out;
}

Mnemonic join(const std::vector<uint16_t>& indexes) {
  std::string text;
  for (size_t i = 0; i < indexes.size(); ++i) {
    if (i) text.push_back(' ');
    text.append(kEnglish[indexes[i]]);
  }
  Mnemonic m{base::SecretBytes::from_text(text), indexes.size()};
  base::secure_wipe(text);
  return m;
}

}  // namespace

const std::array<std::string_view, 2048>& english_words() { return kEnglish; }

std::optional<uint16_t> word_index(std::string_view word) {
  auto it = std::lower_bound(kEnglish.begin(), kEnglish.end(), word);
  if (it == kEnglish.end() || *it != word) return std::nullopt;
  return static_cast<uint16_t>(it - kEnglish.begin());
}

std::vector<std::string> Mnemonic::words() const {
  std::vector<std::string> out;
  for (auto w : split_words(phrase.text())) out.emplace_back(w);
  return out;
}

std::optional<Mnemonic> from_entropy(base::BytesView entropy) {
  if (entropy.size() < 16 || entropy.size() > 32 || entropy.size() % 4 != 0) return std::nullopt;
  return join(indexes_of(entropy));
}

std::expected<Mnemonic, std::string> parse(std::string_view text) {
  const auto words = split_words(text);
  if (!valid_count(words.size())) {
    return std::unexpected("mnemonic has an invalid word count: " + std::to_string(words.size()) +
                           ". Word count must be 12, 15, 18, 21, or 24");
  }
  std::vector<uint16_t> indexes;
  for (size_t i = 0; i < words.size(); ++i) {
    auto idx = word_index(words[i]);
    if (!idx) return std::unexpected("mnemonic contains an unknown word (word " + std::to_string(i) + ")");
    indexes.push_back(*idx);
  }
  // 11 bits a word: the entropy, then one checksum bit per 32 bits of entropy.
  const size_t total_bits = words.size() * 11;
  const size_t entropy_len = total_bits * 32 / 33 / 8;
  base::SecretBytes entropy{base::Bytes(entropy_len)};
  for (size_t i = 0; i < entropy_len * 8; ++i) {
    const uint16_t v = indexes[i / 11];
    if ((v >> (10 - i % 11)) & 1) entropy.mut()[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  }
  auto checked = indexes_of(entropy);
  const bool ok = checked == indexes;
  base::secure_zero(checked.data(), checked.size() * sizeof(uint16_t));
  if (!ok) {
    base::secure_zero(indexes.data(), indexes.size() * sizeof(uint16_t));
    return std::unexpected(std::string("the mnemonic has an invalid checksum"));
  }
  Mnemonic m = join(indexes);
  base::secure_zero(indexes.data(), indexes.size() * sizeof(uint16_t));
  return m;
}

base::SecretBytes to_seed(const Mnemonic& mnemonic, std::string_view passphrase) {
  std::string salt = "mnemonic";
  salt.append(passphrase);
  auto seed = pbkdf2_hmac_sha512(mnemonic.phrase, base::as_bytes(salt), 2048, 64);
  base::secure_wipe(salt);
  return seed;
}

}  // namespace mavo::crypto::bip39
