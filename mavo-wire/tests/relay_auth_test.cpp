/*
 * Pins down how mailbox names are read, the exact bytes of the signed layouts and the accepted
 * identity spellings. The expected bytes are written out in hex, so a changed field order, width
 * or label fails here even if signer and verifier change together.
 */
#include "mavo/wire/relay_auth.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

using namespace mavo::wire;

TEST(RelayAuth, MailboxPeer) {
  struct Case {
    const char* mailbox;
    std::optional<std::string> peer;
  };
  // The edge cases are the empty parts, which count as peers with an empty name, and "A__B::B::C",
  // which splits at the first "::" and so has "B::C" as its recipient. A single colon, as in
  // "link:xyz", does not split at all.
  const Case cases[] = {
      {"A__B::B", "A"},          {"A__B::A", "B"},     {"A__A::A", std::nullopt},
      {"link:xyz", std::nullopt}, {"grp-1::A", "grp-1"}, {"__B::B", ""},
      {"A__B::B::C", "A"},       {"B__::B", ""},       {"A-welcome", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mailbox_peer(c.mailbox), c.peer) << c.mailbox;
}

TEST(RelayAuth, DequeueInbox) {
  EXPECT_EQ(dequeue_inbox("A-welcome"), "A");
  EXPECT_EQ(dequeue_inbox("-welcome"), "");
  EXPECT_EQ(dequeue_inbox("grp-1::A"), "A");
  EXPECT_EQ(dequeue_inbox("grp-1-joinreq"), std::nullopt);
  EXPECT_EQ(dequeue_inbox("link:abc"), std::nullopt);
}

TEST(RelayAuth, SignedLayouts) {
  // Every byte of the time differs, so a wrong byte order would show.
  auto deq = dequeue_signed_bytes("id", "m", 0x0102030405060708);
  EXPECT_EQ(base::hex_encode(deq), base::hex_encode(base::as_bytes("mavo/dequeue/v1")) +
                                       "00000002" "6964" "00000001" "6d" "0102030405060708");
  std::array<uint8_t, 32> h{};
  // The hash is ee followed by 31 zero bytes, which are the 62 zeros in the expected text.
  h[0] = 0xEE;
  auto enq = enqueue_signed_bytes("id", "m", h, 1);
  EXPECT_EQ(base::hex_encode(enq), base::hex_encode(base::as_bytes("mavo/enqueue/v1")) +
                                       "00000002" "6964" "00000001" "6d" "ee" + std::string(62, '0') +
                                       "0000000000000001");
  auto fr = franking_input("s", "r", "c", base::Bytes{7}, 2);
  EXPECT_EQ(base::hex_encode(fr), base::hex_encode(base::as_bytes("mavo/franking/v2")) +
                                      "00000001" "73" "00000001" "72" "00000001" "63" "00000001" "07"
                                      "0000000000000002");
}

TEST(RelayAuth, IdentityForms) {
  std::string hex(64, 'a');
  // Different first and last digits make a shifted or reversed decoding visible; the first byte
  // comes from "0a".
  hex[0] = '0';
  hex[63] = 'f';
  std::string id = "MAVO-";
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Cuts the 64 digits into 16 groups of 4, with a dash before each group but the first.
  for (size_t i = 0; i < 16; ++i) id += (i ? "-" : "") + upper.substr(i * 4, 4);
  auto k1 = identity_public_key(hex);
  auto k2 = identity_public_key(id);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(*k1, *k2);
  EXPECT_EQ((*k1)[0], 0x0A);
  // In turn: one digit short, one character short in the last group, no dashes, the first dash
  // turned into an underscore, and lower-case digits without dashes after the prefix.
  for (std::string bad : {hex.substr(1), id.substr(0, id.size() - 1), "MAVO-" + upper,
                          id.substr(0, 9) + "_" + id.substr(10), std::string("MAVO-") + hex}) {
    EXPECT_FALSE(identity_public_key(bad).has_value()) << bad;
  }
}
