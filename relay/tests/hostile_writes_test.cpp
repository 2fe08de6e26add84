// What a hostile client sends the group and comment routes: a "group" named after an
// account writes nothing of that account; a group's record follows its owner alone, and
// a signed write is taken once; an id that is not text is refused, so that no answer
// about a post or a search comes back unwritable, and what was kept before is answered.
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "mavo/wire/services_auth.h"
#include "relay_fixture.h"

namespace mavo::relay::test {
namespace {

using nlohmann::json;
using namespace std::string_literals;

Headers signed_headers(const Account& a, std::string_view ts_header, std::string_view sig_header,
                       std::string_view label, std::initializer_list<std::string_view> fields, int64_t ts) {
  auto sig = crypto::sign_ed25519(a.key, wire::signed_message(label, fields, static_cast<uint64_t>(ts)));
  return {{std::string(ts_header), std::to_string(ts)}, {std::string(sig_header), base::base64_encode(sig)}};
}

// A signed PUT as it goes out, to be sent again as it is.
struct Write {
  std::string target, body;
  Headers headers;
};

class HostileWrites : public RelayTest {
 protected:
  HttpResult put(const std::string& target, const std::string& body, const Headers& h = {}) {
    return http_call(http_port(), http::verb::put, target, body, h);
  }
  unsigned send(const Write& w) { return put(w.target, w.body, w.headers).status; }
  // Each request signs at its own time, so no two signatures are alike.
  int64_t tick() { return now() + ++ticks_; }

  Write profile_write(const Account& owner, const std::string& chat, const std::string& display) {
    return {"/v1/groups/" + encode_every_byte(chat) + "/profile",
            json{{"owner", owner.id}, {"display", display}, {"avatar", "pic"}, {"kind", "group"}}.dump(),
            signed_headers(owner, wire::kHeaderServiceTs, wire::kHeaderServiceSig, wire::kGroupProfileLabel,
                           {chat, owner.id, display, "pic", "group"}, tick())};
  }
  Write username_write(const Account& owner, const std::string& chat, const std::string& name) {
    return {"/v1/groups/" + encode_every_byte(chat) + "/username/" + name,
            json{{"owner", owner.id}, {"display", "d"}}.dump(),
            signed_headers(owner, wire::kHeaderServiceTs, wire::kHeaderServiceSig, wire::kGroupUsernameLabel,
                           {chat, name, owner.id}, tick())};
  }
  Write owner_write(const Account& owner, const std::string& chat, const std::string& next) {
    return {"/v1/groups/" + encode_every_byte(chat) + "/owner", json{{"owner", owner.id}, {"next", next}}.dump(),
            signed_headers(owner, wire::kHeaderServiceTs, wire::kHeaderServiceSig, wire::kGroupHandoverLabel,
                           {chat, owner.id, next}, tick())};
  }
  unsigned group_profile(const Account& owner, const std::string& chat, const std::string& display) {
    return send(profile_write(owner, chat, display));
  }
  unsigned group_username(const Account& owner, const std::string& chat, const std::string& name) {
    return send(username_write(owner, chat, name));
  }
  unsigned group_owner(const Account& owner, const std::string& chat, const std::string& next) {
    return send(owner_write(owner, chat, next));
  }

  void exec_in(const char* file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path / file).c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

 private:
  int64_t ticks_ = 0;
};

// The routes file a group's profile and username under the chat id as `account_key`
// reads it, and that turns an account's id into the account's own key: before the check
// anybody could sign for a "group" named after another account, overwrite its profile
// (name, picture, kind) and free its username for the taking.
TEST_F(HostileWrites, AGroupNamedAfterAnAccountWritesNothingOfThatAccount) {
  auto victim = Account::make();
  auto mallory = Account::make();
  const std::string name = "victim_name";
  ASSERT_EQ(put("/v1/usernames/" + name, json{{"mavo_id", victim.id}}.dump(),
                signed_headers(victim, wire::kHeaderClaimTs, wire::kHeaderClaimSig, wire::kUsernameClaimLabel,
                               {name, victim.id}, tick()))
                .status,
            200u);
  ASSERT_EQ(put("/v1/profiles/" + victim.id, json{{"display", "Victim"}, {"avatar", ""}, {"emoji_status", ""}}.dump(),
                signed_headers(victim, wire::kHeaderProfileTs, wire::kHeaderProfileSig, wire::kProfileWriteLabel,
                               {victim.id, "Victim", "", ""}, tick()))
                .status,
            200u);
  const std::string before = get("/v1/profiles/" + victim.id).body;
  ASSERT_EQ(json::parse(before)["display"], "Victim");

  std::string upper_hex = victim.hex;
  for (char& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& chat : {victim.id, victim.hex, upper_hex}) {
    SCOPED_TRACE(chat);
    EXPECT_EQ(group_profile(mallory, chat, "Hacked"), 400u);
    EXPECT_EQ(group_username(mallory, chat, "mallory_name"), 400u);
    EXPECT_EQ(group_owner(mallory, chat, mallory.id), 400u);
  }
  EXPECT_EQ(get("/v1/profiles/" + victim.id).body, before);
  EXPECT_EQ(json::parse(get("/v1/usernames/" + name).body)["mavo_id"], victim.id);
  EXPECT_EQ(get("/v1/usernames/mallory_name").status, 404u);

  // Nor is a chat id that is not plain printable text taken; a real one is.
  for (const std::string& chat : {"grp 1"s, "grp\0001"s, "grp\x01"s, "grp-\xff"s, "grp-\xc3\xa9"s, std::string(257, 'g')}) {
    SCOPED_TRACE(encode_every_byte(chat));
    EXPECT_EQ(group_profile(mallory, chat, "Odd"), 400u);
    EXPECT_EQ(group_username(mallory, chat, "odd_name"), 400u);
  }
  const std::string chat = "grp-0123456789abcdef0123456789abcdef";
  EXPECT_EQ(group_profile(mallory, chat, "Mallory's"), 200u);
  EXPECT_EQ(group_username(mallory, chat, "mallory_name"), 200u);
  EXPECT_EQ(json::parse(get("/v1/usernames/mallory_name").body)["mavo_id"], chat);
  EXPECT_EQ(json::parse(get("/v1/profiles/" + chat).body)["kind"], "group");
}

// The first signer holds a group's record until it hands it on; a stranger, the old
// owner after the hand-over (also with a write it signed before and held back) and every
// signed write sent a second time are refused.
TEST_F(HostileWrites, AGroupsRecordFollowsItsOwnerAndNoSignedWriteIsTakenTwice) {
  auto owner = Account::make();
  auto next = Account::make();
  auto stranger = Account::make();
  const std::string chat = "grp-00112233445566778899aabbccddeeff";
  const Write first = profile_write(owner, chat, "First");
  EXPECT_EQ(send(first), 200u);
  EXPECT_EQ(send(first), 401u);
  EXPECT_EQ(group_profile(stranger, chat, "Stranger's"), 403u);
  EXPECT_EQ(group_owner(stranger, chat, stranger.id), 403u);

  const Write held_back = profile_write(owner, chat, "Held back");
  const Write handed = owner_write(owner, chat, next.id);
  EXPECT_EQ(send(handed), 200u);
  struct Case {
    const char* what;
    Write write;
    unsigned status;
  } after[] = {
      {"the hand-over again", handed, 401u},
      {"the old owner's profile", profile_write(owner, chat, "Old"), 403u},
      {"the old owner's profile signed before", held_back, 403u},
      {"the old owner's name", username_write(owner, chat, "old_name"), 403u},
      {"the old owner's hand-over", owner_write(owner, chat, stranger.id), 403u},
      {"the new owner's profile", profile_write(next, chat, "Second"), 200u},
  };
  for (const auto& c : after) EXPECT_EQ(send(c.write), c.status) << c.what;
  EXPECT_EQ(json::parse(get("/v1/profiles/" + chat).body)["display"], "Second");

  // Given back, the first hand-over still does not take it away again.
  EXPECT_EQ(group_owner(next, chat, owner.id), 200u);
  EXPECT_EQ(send(handed), 401u);
  EXPECT_EQ(group_profile(owner, chat, "Third"), 200u);
}

// One unsigned PUT of a record named "%FF" used to make its post's comment log
// unanswerable for every reader: the relay dropped the connection instead.
TEST_F(HostileWrites, ACommentIdThatIsNotTextIsRefusedAndEveryLogStaysReadable) {
  const std::string token(64, 'a');
  for (const std::string& bad : {"\xff"s, "a\xc0\xafz"s, "\xed\xa0\x80"s, "nul\0byte"s, "line\nbreak"s, "del\x7f"s}) {
    SCOPED_TRACE(encode_every_byte(bad));
    const std::string seg = encode_every_byte(bad);
    EXPECT_EQ(put("/v1/comments/c/p/" + seg, "blob").status, 400u);
    EXPECT_EQ(put("/v1/comments/c/" + seg + "/r", "blob").status, 400u);
    EXPECT_EQ(put("/v1/comments/" + seg + "/p/r", "blob").status, 400u);
    EXPECT_EQ(put("/v1/commentlikes/c/" + seg, token).status, 400u);
    EXPECT_EQ(put("/v1/views/" + seg + "/p", token).status, 400u);
    EXPECT_EQ(post("/v1/commentlog/c/" + seg, R"({"limit":10})").status, 400u);
  }
  // Text of any script is an id all the same.
  const std::string word = "\xd0\xbf\xd0\xbe\xd1\x81\xd1\x82 \xf0\x9f\x98\x80";
  EXPECT_EQ(put("/v1/comments/c/p/" + encode_every_byte(word), "blob").status, 200u);
  auto answer = post("/v1/commentlog/c/p", R"({"limit":10})");
  ASSERT_EQ(answer.status, 200u);
  EXPECT_EQ(json::parse(answer.body)["records"][0]["id"], word);

  // Rows kept before the routes refused such ids are answered, with U+FFFD in their place.
  exec_in("relay-comments.db",
          "INSERT INTO comment_records (chat, post, record, ts, blob) VALUES ('c', 'p', CAST(X'FF' AS TEXT), 1, X'00')");
  answer = post("/v1/commentlog/c/p", R"({"limit":10})");
  ASSERT_EQ(answer.status, 200u);
  auto doc = json::parse(answer.body);
  ASSERT_EQ(doc["records"].size(), 2u);
  EXPECT_EQ(doc["records"][1]["id"], "\xef\xbf\xbd");
  exec_in("relay-services.db",
          "INSERT INTO usernames (name, mavo_id, key) VALUES ('aaaaa', CAST(X'FF' AS TEXT), CAST(X'FF' AS TEXT))");
  auto found = get("/v1/users?q=aaa");
  ASSERT_EQ(found.status, 200u);
  EXPECT_EQ(json::parse(found.body)[0]["mavo_id"], "\xef\xbf\xbd");
}

}  // namespace
}  // namespace mavo::relay::test
