/*
 * Checks key derivation from a recovery phrase against fixed values, and what happens to secrets
 * that are not valid phrases. Those yield no account keys and no draft key, but still serve as
 * their own store key.
 */
#include <gtest/gtest.h>

#include "account_test_util.h"
#include "base/encoding.h"
#include "mavo/desktop/account/account_keys.h"

namespace mavo::desktop {
namespace {

using testing::kPhrase;

// Values computed independently of this code base (Python's hashlib and cryptography).
constexpr std::string_view kAccountId =
    "MAVO-C6F2-AC55-9897-0C79-6337-14D3-EB5C-34D7-BFC3-E92D-A58C-7354-B379-96D9-A4AF-3AB2";
constexpr std::string_view kStoreKey = "3f7ad1b85db3ece9b80f1130d82ef43d6094b81a4a389e7ac5e0be28da41c019";
constexpr std::string_view kDraftKey = "5f377ba02bf3f8544ab800b955e51fbff09828f682052a20faa6addbbddfb096";

TEST(AccountKeys, KnownPhraseGivesKnownKeys) {
  // The second text has the same words with stray spaces, a tab and a newline, so whitespace must
  // not affect any key.
  for (std::string_view text : {kPhrase, std::string_view(" legal  winner thank year wave sausage worth useful legal winner\tthank yellow\n")}) {
    auto keys = derive_account_keys(text);
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->account_id, kAccountId);
    // "MAVO" plus 16 groups of a dash and four digits: 4 + 16 * 5 = 84.
    EXPECT_EQ(keys->account_id.size(), 84u);
    EXPECT_EQ(derive_store_key(text).text(), kStoreKey);
    auto draft = derive_draft_key_from(text);
    ASSERT_TRUE(draft);
    EXPECT_EQ(base::hex_encode(*draft), kDraftKey);
  }
}

TEST(AccountKeys, DeviceSecretIsItsOwnStoreKey) {
  const std::string device_secret(64, 'a');
  // The valid phrase with its last word changed from "yellow" to "thank".
  const std::string bad_checksum = "legal winner thank year wave sausage worth useful legal winner thank thank";
  for (const auto& s : {device_secret, bad_checksum}) {
    EXPECT_FALSE(derive_account_keys(s));
    EXPECT_EQ(derive_store_key(s).text(), s);
    EXPECT_FALSE(derive_draft_key_from(s));
  }
}

}  // namespace
}  // namespace mavo::desktop
