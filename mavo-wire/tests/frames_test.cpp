#include "mavo/wire/frames.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

using namespace mavo::wire;

namespace {

base::Bytes hex(std::string_view h) { return *base::hex_decode(h); }

}  // namespace

TEST(Frames, RequestLayouts) {
  struct Case {
    RelayRequest req;
    const char* hex;
  };
  const Case cases[] = {
      {Dequeue{"a", {}}, "04" "00000001" "61" "00000000" "0000000000000000" "00000000"},
      {FetchKeyPackage{""}, "0200000000"},
      // The wait sits between the mailbox and the sender.
      {DequeueWait{"a", 7, {"s", 0x0102, {0xAA}}},
       "05" "00000001" "61" "0000000000000007" "00000001" "73" "0000000000000102" "00000001" "aa"},
      {Enqueue{"m", {1, 2}, {}}, "03" "00000001" "6d" "00000002" "0102" "00000000" "0000000000000000" "00000000"},
      {PublishKeyPackage{"id", {9}}, "01" "00000002" "6964" "00000001" "09"},
      {KeyPackageDevices{"id"}, "11" "00000002" "6964"},
      // An epoch's claim and its release: the name, then the digest.
      {ClaimEpoch{"ab", "c"}, "12" "00000002" "6162" "00000001" "63"},
      {ReleaseEpoch{"ab", ""}, "13" "00000002" "6162" "00000000"},
  };
  for (const auto& c : cases) {
    auto bytes = encode_request(c.req);
    EXPECT_EQ(base::hex_encode(bytes), c.hex);
    auto back = decode_request(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.req);
  }
}

TEST(Frames, DecodeReplyCases) {
  struct Case {
    const char* hex;
    std::optional<RelayReply> reply;
    const char* error;
  };
  const Case cases[] = {
      {"", std::nullopt, "frame ended unexpectedly"},
      {"0200000003" "4142", std::nullopt, "frame ended unexpectedly"},
      {"02000000", std::nullopt, "frame ended unexpectedly"},
      {"0200000001" "4142", ReplyBlob{{0x41}}, nullptr},
      {"0200000000", ReplyBlob{{}}, nullptr},
      {"01ff", ReplyAck{}, nullptr},
      {"03", ReplyEmpty{}, nullptr},
      {"04", ReplyNack{}, nullptr},
      {"00", std::nullopt, "unknown frame tag 0"},
      {"05", std::nullopt, "unknown frame tag 5"},
      {"ff", std::nullopt, "unknown frame tag 255"},
      // A batch: the count, then each blob's 8-byte id and its bytes.
      {"10" "00000002" "0000000000000007" "00000001" "41" "0000000000000009" "00000000",
       ReplyBatch{{{7, {0x41}}, {9, {}}}}, nullptr},
      {"10" "00000000", ReplyBatch{}, nullptr},
      {"10" "000000", std::nullopt, "frame ended unexpectedly"},
      {"10" "00000002" "0000000000000007" "00000001" "41", std::nullopt, "frame ended unexpectedly"},
      // A count far beyond what the bytes hold is refused before anything is made of it.
      {"10" "ffffffff" "0000000000000007", std::nullopt, "frame ended unexpectedly"},
      // A device list: the count, then each name with its length.
      {"13" "00000002" "00000001" "61" "00000002" "6263", ReplyNames{{"a", "bc"}}, nullptr},
      {"13" "00000000", ReplyNames{}, nullptr},
      {"13" "00000002" "00000001" "61", std::nullopt, "frame ended unexpectedly"},
      {"13" "00000001" "00000005" "61", std::nullopt, "frame ended unexpectedly"},
      {"13" "ffffffff" "00000000", std::nullopt, "frame ended unexpectedly"},
      {"13" "0000", std::nullopt, "frame ended unexpectedly"},
      // Another commit holds the epoch; nothing may follow the tag.
      {"14", ReplyTaken{}, nullptr},
      {"14" "00", std::nullopt, "frame ended unexpectedly"},
      {"15", std::nullopt, "unknown frame tag 21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto r = decode_reply(hex(c.hex));
    if (c.reply) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.reply);
      EXPECT_EQ(decode_reply(encode_reply(*r)), r);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(Frames, RequestDecoderRefusesPartialOrPaddedFrames) {
  auto good = encode_request(Enqueue{"mb", {1, 2, 3}, {"me", 5, base::Bytes(64, 7)}});
  for (size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_FALSE(decode_request(base::BytesView(good).first(cut)).has_value()) << cut;
  }
  auto padded = good;
  padded.push_back(0);
  EXPECT_FALSE(decode_request(padded).has_value());
  EXPECT_EQ(decode_request(hex("06")).error().message(), "unknown frame tag 6");
  EXPECT_FALSE(decode_request(hex("11" "00000002" "69")).has_value());
  EXPECT_FALSE(decode_request(hex("11" "00000001" "6964")).has_value());
  // The acknowledged dequeue: mailbox, ack, max and wait before the authorisation.
  DequeueAcked acked{"mb", 7, 64, 0, {"me", 5, base::Bytes(64, 7)}};
  auto frame = encode_request(acked);
  EXPECT_EQ(base::hex_encode(base::BytesView(frame).first(31)),
            "10" "000000026d62" "0000000000000007" "0000000000000040" "0000000000000000");
  EXPECT_EQ(decode_request(frame), RelayRequest{acked});
  for (size_t cut = 0; cut < frame.size(); ++cut) {
    EXPECT_FALSE(decode_request(base::BytesView(frame).first(cut)).has_value()) << cut;
  }
}

// Both epoch frames hold exactly a name and a digest: cut anywhere, padded, or with a
// length beyond the bytes that follow, they are refused before anything is made of them.
TEST(Frames, EpochFramesAreReadStrictly) {
  const std::string name(64, 'a'), digest(64, '1');
  for (const RelayRequest& req : {RelayRequest{ClaimEpoch{name, digest}}, RelayRequest{ReleaseEpoch{name, digest}}}) {
    auto frame = encode_request(req);
    ASSERT_EQ(frame.size(), 1 + 4 + 64 + 4 + 64u);
    EXPECT_EQ(decode_request(frame), req);
    for (size_t cut = 0; cut < frame.size(); ++cut)
      EXPECT_FALSE(decode_request(base::BytesView(frame).first(cut)).has_value()) << cut;
    auto padded = frame;
    padded.push_back(0);
    EXPECT_FALSE(decode_request(padded).has_value());
  }
  for (const char* huge : {"12" "ffffffff" "61", "12" "00000001" "61" "ffffffff" "62", "13" "80000000"}) {
    SCOPED_TRACE(huge);
    EXPECT_EQ(decode_request(hex(huge)).error().message(), "frame ended unexpectedly");
  }
  // The two tags are not each other's.
  EXPECT_TRUE(std::holds_alternative<ReleaseEpoch>(*decode_request(hex("13" "00000001" "61" "00000001" "62"))));
}

TEST(Frames, ReplyDebugForm) {
  EXPECT_EQ(reply_debug(ReplyBlob{{1, 2}}), "Blob([1, 2])");
  EXPECT_EQ(reply_debug(ReplyBlob{{}}), "Blob([])");
  EXPECT_EQ(reply_debug(ReplyEmpty{}), "Empty");
  EXPECT_EQ(reply_debug(ReplyBatch{{{1, {2}}}}), "Batch(1)");
  EXPECT_EQ(reply_debug(ReplyNames{{"a", "b"}}), "Names(2)");
  EXPECT_EQ(reply_debug(ReplyTaken{}), "Taken");
}
