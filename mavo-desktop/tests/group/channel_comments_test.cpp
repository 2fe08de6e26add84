// Channels end to end through the relay stand-in: who posts, who writes, edits and
// deletes comments, and what every reader refuses whatever the writer or the relay sent.
#include "channel_fixture.h"
#include "mavo/core/group/perms.h"

namespace mavo::desktop {
namespace {

TEST_F(ChannelTest, OnlyTheOwnerAndAdminsPostAndEveryReceiverHoldsToIt) {
  auto& owner = account(40);
  auto& ann = account(41);
  auto& bo = account(42);
  const std::string ch = make_channel(owner, {&ann, &bo}, {&ann});
  EXPECT_EQ(core::check_may_post(bo.c(), ch),
            std::unexpected(std::string("not allowed: only the channel's admins can post")));
  EXPECT_TRUE(core::check_may_post(ann.c(), ch).has_value());

  // Bo's program skips its own check; nobody else stores his post. Ann's reaches all.
  event(bo, ch, core::ChatEvent::Text{core::new_random_id(), "from a subscriber", {}, false, std::nullopt});
  event(ann, ch, core::ChatEvent::Text{core::new_random_id(), "from an admin", {}, false, std::nullopt});
  everyone_pass({&owner, &ann, &bo});
  for (Account* reader : {&owner, &ann}) {
    for (const auto& m : reader->texts(ch)) EXPECT_NE(m.sender, bo.id());
  }
  for (Account* reader : {&owner, &bo}) {
    auto texts = reader->texts(ch);
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [&](const auto& m) { return m.sender == ann.id(); }), 1);
  }
}

TEST_F(ChannelTest, CommentsAreWrittenEditedAndDeletedByTheirAuthorsAndRemovedByAdmins) {
  auto& owner = account(43);
  auto& ann = account(44);
  auto& bo = account(45);
  auto& cy = account(46);
  const std::string ch = make_channel(owner, {&ann, &bo, &cy}, {&ann});
  const std::string post = core::new_random_id();

  const std::string c1 = comment(bo, ch, post, "first");
  const std::string c2 = comment(cy, ch, post, "a reply", c1);
  auto seen = comments(owner, ch, post);
  ASSERT_EQ(seen["total"], 2);
  ASSERT_EQ(seen["comments"].size(), 2u);
  const json& first = seen["comments"][0];
  EXPECT_EQ(first["id"], c1);
  EXPECT_EQ(first["sender"], bo.id());
  EXPECT_EQ(first["body"], "first");
  EXPECT_EQ(first["parent"], "");
  EXPECT_EQ(first["likes"], 0);
  EXPECT_EQ(first["liked"], false);
  const json& reply = seen["comments"][1];
  EXPECT_EQ(reply["parent"], c1);
  EXPECT_EQ(reply["parent_from"], cy.id());
  EXPECT_EQ(reply["parent_text"], "quoted");
  EXPECT_EQ(comments(bo, ch, post), seen);  // every reader folds alike

  // Only the author edits: the admin's and another member's edits are sent but refused.
  ASSERT_TRUE(run(channel_comment_edit(bo.core, net(), ch, c1, post, "first, edited")));
  ASSERT_TRUE(run(channel_comment_edit(ann.core, net(), ch, c1, post, "words put in bo's mouth")));
  ASSERT_TRUE(run(channel_comment_edit(cy.core, net(), ch, c1, post, "cy was here")));
  EXPECT_EQ(bodies(owner, ch, post), (std::vector<std::string>{"first, edited", "a reply"}));

  // A member cannot delete another's comment; an admin can; an author can delete their own.
  ASSERT_TRUE(run(channel_comment_delete(cy.core, net(), ch, c1, post)));
  EXPECT_EQ(bodies(ann, ch, post).size(), 2u);
  ASSERT_TRUE(run(channel_comment_delete(ann.core, net(), ch, c1, post)));
  EXPECT_EQ(bodies(cy, ch, post), std::vector<std::string>{"a reply"});
  ASSERT_TRUE(run(channel_comment_delete(cy.core, net(), ch, c2, post)));
  // An edit after a deletion leaves it hidden.
  ASSERT_TRUE(run(channel_comment_edit(cy.core, net(), ch, c2, post, "back again")));
  EXPECT_EQ(comments(owner, ch, post), json({{"comments", json::array()}, {"total", 0}}));

  // The limit keeps the newest; total counts what is visible.
  for (const char* t : {"one", "two", "three"}) comment(owner, ch, post, t);
  auto limited = comments(ann, ch, post, 2);
  EXPECT_EQ(limited["total"], 3);
  ASSERT_EQ(limited["comments"].size(), 2u);
  EXPECT_EQ(limited["comments"][0]["body"], "two");
  EXPECT_EQ(limited["comments"][1]["body"], "three");
  EXPECT_EQ(comments(ann, ch, post, 0)["comments"].size(), 3u);
  EXPECT_EQ(comments(ann, ch, post, -5)["comments"].size(), 3u);
  EXPECT_EQ(comments(ann, ch, post, 50)["comments"].size(), 3u);
}

TEST_F(ChannelTest, LikesCountOncePerTokenAndViewsOncePerStoreButNeverTheOwn) {
  auto& owner = account(47);
  auto& ann = account(48);
  auto& bo = account(49);
  const std::string ch = make_channel(owner, {&ann, &bo});
  const std::string post = core::new_random_id();
  const std::string c1 = comment(bo, ch, post, "like me");
  auto like = [&](Account& a, bool add) { ASSERT_TRUE(run(channel_comment_like(a.core, net(), ch, c1, add))); };
  auto first = [&](Account& a) { return comments(a, ch, post)["comments"][0]; };

  like(ann, true);
  like(ann, true);
  EXPECT_EQ(first(ann)["likes"], 1);
  EXPECT_EQ(first(ann)["liked"], true);
  EXPECT_EQ(first(bo)["liked"], false);
  like(bo, true);
  EXPECT_EQ(first(owner)["likes"], 2);
  like(ann, false);
  like(ann, false);  // unliking again sends again and changes nothing
  EXPECT_EQ(first(owner)["likes"], 1);
  EXPECT_EQ(first(ann)["liked"], false);
  EXPECT_EQ(*ann.c().liked_comments(), std::vector<std::string>{});
  EXPECT_EQ(*bo.c().liked_comments(), std::vector<std::string>{c1});

  // Comment counters count the post's records; posts nobody commented on count 0.
  auto counts = run(channel_counts(net(), "commentcounts", ch, {post, "quiet"}));
  ASSERT_TRUE(counts) << counts.error();
  EXPECT_EQ(*counts, json({{post, 1}, {"quiet", 0}}));
  EXPECT_EQ(*run(channel_counts(net(), "commentcounts", ch, {})), json::object());

  // The owner's post: the subscribers' views count once each, the owner's own never.
  auto sent = run(owner.c().send_text(*owner.c().find_open(ch), "news", {}, false));
  ASSERT_TRUE(sent) << sent.error().message();
  const std::string m1 = *sent;
  everyone_pass({&ann, &bo});
  for (Account* a : {&ann, &ann, &bo, &owner}) {
    auto r = run(channel_view(a->core, net(), ch, {m1, m1}));
    ASSERT_TRUE(r) << r.error();
  }
  auto views = run(channel_counts(net(), "viewcounts", ch, {m1}));
  ASSERT_TRUE(views) << views.error();
  EXPECT_EQ(*views, json({{m1, 2}}));

  // Tokens name nothing but the store and the item.
  auto secret = *ann.c().view_secret();
  EXPECT_NE(core::like_token(secret, ch, m1), core::view_token(secret, ch, m1));
  EXPECT_NE(core::like_token(secret, ch, m1), core::like_token(*bo.c().view_secret(), ch, m1));
  EXPECT_EQ(core::like_token(secret, ch, m1).size(), 64u);
}

TEST_F(ChannelTest, TamperedReplayedAndMisplacedRecordsAreRefusedByEveryReader) {
  auto& owner = account(50);
  auto& bo = account(51);
  auto& cy = account(52);
  const std::string ch = make_channel(owner, {&bo, &cy});
  const std::string post = core::new_random_id();

  // An older edit put back into the log later does not undo a newer one.
  const std::string c1 = comment(bo, ch, post, "v0");
  ASSERT_TRUE(run(channel_comment_edit(bo.core, net(), ch, c1, post, "v1")));
  ASSERT_TRUE(run(channel_comment_edit(bo.core, net(), ch, c1, post, "v2")));
  auto records = log_blobs(ch, post);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(put_blob(ch, post, records[1]), 200);
  EXPECT_EQ(bodies(owner, ch, post), std::vector<std::string>{"v2"});

  // A genuine create copied under another post shows nowhere but its own.
  const std::string elsewhere = core::new_random_id();
  EXPECT_EQ(put_blob(ch, elsewhere, records[0]), 200);
  EXPECT_EQ(comments(cy, ch, elsewhere)["total"], 0);

  // A record changed on its way is refused; the same record unchanged is taken.
  const std::string post2 = core::new_random_id();
  base::Bytes genuine = blob_of(bo, ch, create_payload(core::new_random_id(), post2, "hello"));
  base::Bytes tampered = genuine;
  tampered.back() ^= 1;
  EXPECT_EQ(put_blob(ch, post2, tampered), 200);
  EXPECT_EQ(comments(owner, ch, post2)["total"], 0);
  EXPECT_EQ(put_blob(ch, post2, genuine), 200);
  EXPECT_EQ(put_blob(ch, post2, genuine), 200);  // the same bytes again count once
  EXPECT_EQ(bodies(owner, ch, post2), std::vector<std::string>{"hello"});

  // A banned author's comments drop out of every fold, though the ban removed nobody yet.
  event(owner, ch, core::ChatEvent::SetBan{bo.id(), true});
  everyone_pass({&bo, &cy});
  EXPECT_EQ(comments(cy, ch, post)["total"], 0);
  EXPECT_EQ(comments(owner, ch, post2)["total"], 0);

  // So do those of a member who has left, though the credential in their records holds.
  const std::string post3 = core::new_random_id();
  comment(cy, ch, post3, "still here");
  EXPECT_EQ(comments(owner, ch, post3)["total"], 1);
  auto removed = run(owner.c().remove_member(*owner.c().find_open(ch), cy.id()));
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(comments(owner, ch, post3)["total"], 0);
}

// The readers' rules for a record's bytes, one case a row, on records made by a member.
TEST_F(ChannelTest, ARecordIsReadStrictlyWhereItMattersAndLenientlyWhereItDoesNot) {
  auto& owner = account(53);
  auto& bo = account(54);
  const std::string ch = make_channel(owner, {&bo});
  const std::string post = core::new_random_id();
  base::Bytes made = blob_of(bo, ch, create_payload(core::new_random_id(), post, "x"));
  const uint32_t h = uint32_t(made[0]) << 24 | uint32_t(made[1]) << 16 | uint32_t(made[2]) << 8 | made[3];
  const json header = json::parse(std::string(made.begin() + 4, made.begin() + 4 + h));
  const base::Bytes sealed(made.begin() + 4 + h, made.end());
  auto with_header = [&](const std::string& text) {
    base::Bytes out;
    for (int shift : {24, 16, 8, 0}) out.push_back(uint8_t(text.size() >> shift));
    out.insert(out.end(), text.begin(), text.end());
    out.insert(out.end(), sealed.begin(), sealed.end());
    return out;
  };
  auto upper = [](std::string s) {
    for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  json no_cred = header, upper_hex = header, empty_cred = header;
  no_cred.erase("cred");
  upper_hex["sig"] = upper(header["sig"]);
  upper_hex["leaf"] = upper(header["leaf"]);
  upper_hex["cred"] = upper(header["cred"]);
  empty_cred["cred"] = "";
  const std::string sig = header["sig"];
  struct Case {
    const char* what;
    base::Bytes blob;
    bool taken;
  } cases[] = {
      {"as written", made, true},
      {"shorter than its length", base::Bytes(made.begin(), made.begin() + 3), false},
      {"header past the end", base::Bytes{0, 0, 0x10, 0, '{', '}'}, false},
      {"header not JSON", with_header("{\"author\":"), false},
      {"no author", with_header(R"({"sig":")" + sig + R"("})"), false},
      {"author twice", with_header(R"({"author":"a","author":")" + std::string(header["author"]) + R"(","sig":")" +
                                   sig + R"("})"),
       false},
      {"without a credential: the author's leaf in the group", with_header(no_cred.dump()), true},
      {"upper-case hex", with_header(upper_hex.dump()), true},
      {"an empty credential beside a leaf", with_header(empty_cred.dump()), false},
  };
  for (const auto& c : cases) {
    const std::string b64 = base::base64_encode(c.blob);
    auto folded = core::fold_comment_log(owner.c(), *owner.c().find_open(ch), post, std::span(&b64, 1));
    ASSERT_TRUE(folded) << c.what;
    EXPECT_EQ(folded->size(), c.taken ? 1u : 0u) << c.what;
  }
  // A long log is opened on several threads and folds in the log's order all the same.
  std::vector<std::string> many;
  for (int i = 0; i < 150; ++i) {
    base::Bytes b = blob_of(i % 2 ? bo : owner, ch, create_payload(std::to_string(i), post, "n"));
    many.push_back(base::base64_encode(b));
    b.back() ^= 1;
    if (i % 7 == 0) many.push_back(base::base64_encode(b));
  }
  auto folded = core::fold_comment_log(owner.c(), *owner.c().find_open(ch), post, many);
  ASSERT_TRUE(folded);
  ASSERT_EQ(folded->size(), 150u);
  for (size_t i = 0; i < folded->size(); ++i) {
    EXPECT_EQ((*folded)[i].id, std::to_string(i));
    EXPECT_EQ((*folded)[i].sender, i % 2 ? bo.id() : owner.id());
  }

  // The header must have its author's signature over exactly the sealed bytes.
  EXPECT_EQ(core::open_comment_blob(base::base64_encode(made), *owner.c().find_open(ch), owner.c())->author, bo.id());
  base::Bytes flipped = made;
  flipped[4 + h] ^= 0x80;
  EXPECT_EQ(core::open_comment_blob(base::base64_encode(flipped), *owner.c().find_open(ch), owner.c()).error(),
            core::CoreError(core::CoreError::CommentRejected));
  EXPECT_EQ(core::open_comment_blob(base::base64_encode(made) + "=", *owner.c().find_open(ch), owner.c()).error(),
            core::CoreError(core::CoreError::CommentRejected));

  // Payload members: missing text reads as empty, a missing ts or a repeated id refuses.
  EXPECT_EQ(core::read_comment_payload(R"({"id":"a","post":"p","kind":"create","ts":5})")->text, "");
  EXPECT_FALSE(core::read_comment_payload(R"({"id":"a","post":"p","kind":"create"})"));
  EXPECT_FALSE(core::read_comment_payload(R"({"id":"a","id":"b","post":"p","kind":"create","ts":5})"));
  core::CommentPayload p = create_payload("i", "p", "t\"ü");
  EXPECT_EQ(core::read_comment_payload(core::comment_payload_json(p)), p);
  EXPECT_EQ(core::comment_payload_json(create_payload("i", "p", "t")).substr(0, 30), R"({"id":"i","post":"p","kind":"c)");
}

TEST_F(ChannelTest, WithoutAKeyOrAnAccountNothingIsWrittenAndReadersSeeNothing) {
  auto& owner = account(55);
  auto& bo = account(56);
  const std::string group = core::new_group_chat_id();
  auto& chat = test::start_group(owner.c(), group, "Plain group");
  ASSERT_TRUE(run(owner.c().add_member(chat, bo.id())));
  bo.pass();
  auto r = run(channel_comment(bo.core, net(), group, "p", "hi", std::nullopt, std::nullopt, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no comment key for this channel");
  EXPECT_EQ(comments(owner, group, "p"), json({{"comments", json::array()}, {"total", 0}}));
  auto closed = run(channel_comment(bo.core, net(), "grp-none", "p", "hi", std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(closed.error(), "chat not open");

  core::CoreState empty;
  for (auto res : {run(channel_comment(empty, net(), group, "p", "t", std::nullopt, std::nullopt, std::nullopt)),
                   run(channel_comment_edit(empty, net(), group, "c", "p", "t")),
                   run(channel_comment_delete(empty, net(), group, "c", "p")),
                   run(channel_comments(empty, net(), group, "p", 0)),
                   run(channel_comment_like(empty, net(), group, "c", true)),
                   run(channel_view(empty, net(), group, {"p"}))}) {
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), "no account");
  }
}

}  // namespace
}  // namespace mavo::desktop
