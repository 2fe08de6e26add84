#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "mavo/crypto/bip39.h"

namespace bip39 = mavo::crypto::bip39;

namespace {

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  EXPECT_TRUE(f) << path << " cannot be read: the shared vectors are missing (MAVO_SHARED_DIR)";
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(Bip39, WordListMatchesTheFile) {
  std::istringstream words(read_file(std::string(MAVO_SHARED_DIR) + "/vectors/bip39-english.txt"));
  std::string w;
  size_t i = 0;
  while (words >> w) {
    ASSERT_LT(i, 2048u);
    EXPECT_EQ(bip39::english_words()[i], w);
    EXPECT_EQ(bip39::word_index(w), i);
    ++i;
  }
  EXPECT_EQ(i, 2048u);
}

// Each vector: entropy, phrase, seed with the passphrase "TREZOR".
TEST(Bip39, EnglishVectors) {
  auto doc = nlohmann::json::parse(read_file(std::string(MAVO_SHARED_DIR) + "/vectors/bip39-vectors.json"));
  const auto& cases = doc.at("english");
  ASSERT_GE(cases.size(), 24u);
  for (const auto& c : cases) {
    const std::string entropy_hex = c[0], phrase = c[1], seed_hex = c[2];
    SCOPED_TRACE(phrase);
    auto entropy = base::hex_decode(entropy_hex);
    ASSERT_TRUE(entropy);
    auto made = bip39::from_entropy(*entropy);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->phrase.text(), phrase);
    auto parsed = bip39::parse(phrase);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(base::hex_encode(bip39::to_seed(*parsed, "TREZOR")), seed_hex);
  }
}

TEST(Bip39, ParseFailuresInOrder) {
  const std::string ok = "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
  struct Case {
    std::string text, error;
  } cases[] = {
      {"abandon abandon", "mnemonic has an invalid word count: 2. Word count must be 12, 15, 18, 21, or 24"},
      {"", "mnemonic has an invalid word count: 0. Word count must be 12, 15, 18, 21, or 24"},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon",
       "mnemonic has an invalid word count: 13. Word count must be 12, 15, 18, 21, or 24"},
      {"abandon abandon Abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
       "mnemonic contains an unknown word (word 2)"},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon",
       "the mnemonic has an invalid checksum"},
  };
  for (const auto& c : cases) {
    auto r = bip39::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
  // White space between words does not matter; the parsed phrase has single blanks.
  auto spaced = bip39::parse("  abandon\tabandon abandon  abandon abandon abandon abandon abandon abandon abandon abandon\nabout ");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->phrase.text(), ok);
  EXPECT_FALSE(bip39::from_entropy(base::Bytes(15)));
  EXPECT_FALSE(bip39::from_entropy(base::Bytes(36)));
}

}  // namespace
