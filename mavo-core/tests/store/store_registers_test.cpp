// Stories and their views, devices, revocations, authority registers, scheduled entries,
// member lists and mailbox names.
#include "store_fixture.h"

namespace mavo::core {
namespace {

using namespace mavo::core::testing;

using StoreRegisters = MemoryStoreTest;

TEST_F(StoreRegisters, StoriesKeepTheirFirstFormAndTheirSeenFlag) {
  Store& s = *store_;
  StoryRow first{"alice", "s1", "k", "image/png", 4294967295u, 2, "first", 7, -3, true};
  ASSERT_TRUE(s.upsert_story(first));
  auto all = [&] {
    auto r = s.connection().query_rows(
        "SELECT poster, story_id, key, mime, w, h, caption, secs, posted_at, seen FROM stories "
        "ORDER BY posted_at ASC",
        {}, read_story_row);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<StoryRow>{};
  };
  StoryRow stored = first;
  stored.seen = false;  // a new story starts unseen
  EXPECT_EQ(all(), std::vector<StoryRow>{stored});

  raw("UPDATE stories SET seen = 1");
  StoryRow second{"alice", "s1", "k2", "video/mp4", 10, 20, "second", 9, 99, false};
  ASSERT_TRUE(s.upsert_story(second));
  stored.caption = "second";
  stored.seen = true;
  EXPECT_EQ(all(), std::vector<StoryRow>{stored});

  // A width stored beyond 32 bits keeps its low 32 bits.
  raw("UPDATE stories SET w = 4294967296 + 5");
  EXPECT_EQ(all().at(0).w, 5u);

  ASSERT_TRUE(s.insert_story_view("s1", "bob", 100));
  ASSERT_TRUE(s.insert_story_view("s1", "bob", 200));
  ASSERT_TRUE(s.insert_story_view("s1", "carol", 150));
  auto views = s.connection().query_rows(
      "SELECT viewer, viewed_at FROM story_views WHERE story_id = 's1' ORDER BY viewed_at DESC",
      {}, read_story_view);
  ASSERT_TRUE(views);
  EXPECT_EQ(*views, (std::vector<StoryViewRow>{{"carol", 150}, {"bob", 100}}));
}

TEST_F(StoreRegisters, DevicesAndRevocations) {
  Store& s = *store_;
  EXPECT_TRUE(s.list_devices().value().empty());
  raw("INSERT INTO devices (id, name, platform, linked_at, last_seen, is_self, device_fpr) VALUES "
      "('self', 'this pc', 'windows', 1, 50, 1, 'f0'), "
      "('b', 'laptop', 'windows', 30, 40, 0, NULL), "
      "('c', 'phone', 'android', 20, 60, 0, 'f2')");
  raw("UPDATE devices SET revoked_at = 70 WHERE id = 'c'");
  std::vector<DeviceRow> expected{{"self", "this pc", "windows", 1, 50, true, "f0", 0},
                                  {"b", "laptop", "windows", 30, 40, false, "", 0},
                                  {"c", "phone", "android", 20, 60, false, "f2", 70}};
  EXPECT_EQ(s.list_devices().value(), expected);
  // Activity moves a device's last time forward only, and only that device's.
  for (auto [fpr, ts] : {std::pair{"f2", 90}, {"f2", 80}, {"f9", 100}, {"", 100}}) ASSERT_TRUE(s.note_device_seen(fpr, ts));
  expected[2].last_seen = 90;
  EXPECT_EQ(s.list_devices().value(), expected);

  EXPECT_TRUE(s.revoked_fingerprints().value().empty());
  raw("INSERT INTO revoked_devices VALUES ('f2', 70), ('f9', 80)");
  auto fprs = s.revoked_fingerprints().value();
  std::sort(fprs.begin(), fprs.end());
  EXPECT_EQ(fprs, (std::vector<std::string>{"f2", "f9"}));
  raw("INSERT INTO revoked_devices VALUES (x'00', 1)");
  EXPECT_FALSE(s.revoked_fingerprints());
}

TEST_F(StoreRegisters, AuthorityClaimsOnlyMoveForward) {
  Store& s = *store_;
  struct Step {
    int64_t ts;
    std::string sender;
    bool accepted;
  };
  const Step steps[] = {
      {100, "bob", true},      // empty register
      {100, "bob", false},     // the same claim again
      {100, "alice", false},   // same time, smaller sender
      {100, "carol", true},    // same time, greater sender
      {100, "carolx", true},   // a longer sender extending the stored one
      {99, "zed", false},      // older, whatever the sender
      {101, "aaron", true},    // newer, whatever the sender
      {-5, "\xFF", false},
      {101, "\xC3\xA9", true},  // bytes, not signed chars, decide
  };
  for (const auto& st : steps) {
    EXPECT_EQ(s.claim_authority("c", "owner", st.ts, st.sender).value(), st.accepted)
        << st.ts << " " << st.sender;
  }
  EXPECT_EQ(texts(s, "SELECT sender FROM authority_ts WHERE akey = 'owner'"),
            std::vector<std::string>{"\xC3\xA9"});
  // Registers are per chat and per key.
  EXPECT_TRUE(s.claim_authority("c", "perms", 1, "a").value());
  EXPECT_TRUE(s.claim_authority("d", "owner", 1, "a").value());
  EXPECT_EQ(integer(s, "SELECT count(*) FROM authority_ts"), 3);
}

TEST_F(StoreRegisters, ScheduledEntryReaders) {
  Store& s = *store_;
  raw("INSERT INTO scheduled (id, chat_id, body, fire_at) VALUES ('s2', 'c', 'later', 200), "
      "('s1', 'c', 'soon', 100), ('s3', 'd', 'other', 150)");
  auto of_chat = s.connection().query_rows(
      "SELECT id, body, fire_at FROM scheduled WHERE chat_id = 'c' ORDER BY fire_at ASC", {},
      read_scheduled_row);
  ASSERT_TRUE(of_chat);
  EXPECT_EQ(*of_chat, (std::vector<ScheduledRow>{{"s1", "soon", 100}, {"s2", "later", 200}}));
  auto due = s.connection().query_rows(
      "SELECT id, chat_id, body FROM scheduled WHERE fire_at <= 150 ORDER BY fire_at ASC", {},
      read_due_scheduled_row);
  ASSERT_TRUE(due);
  EXPECT_EQ(*due, (std::vector<DueScheduledRow>{{"s1", "c", "soon"}, {"s3", "d", "other"}}));
}

TEST(MemberLists, IdentitiesAndMailboxNames) {
  std::vector<base::Bytes> members{base::to_bytes("alice"), base::Bytes{0xC3, 0x28},
                                   base::to_bytes("\xE2\x82\xAC"), base::to_bytes("")};
  EXPECT_EQ(member_identities(members), (std::vector<std::string>{"alice", "\xE2\x82\xAC", ""}));
  EXPECT_EQ(mailbox_name("grp-1", "bob"), "grp-1::bob");
  EXPECT_EQ(mailbox_name("", "bob"), "::bob");
}

}  // namespace
}  // namespace mavo::core
