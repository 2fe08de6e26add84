// The chat list as the page reads it at start: chats from the store (not only those seen
// in this run), each with its last message and unread count, newest activity first.
#include <nlohmann/json.hpp>

#include "local_fixture.h"

namespace mavo::test {
namespace {

using nlohmann::json;

std::vector<std::string> ids_of(const json& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c["chatId"]);
  return out;
}

const json* find(const json& list, std::string_view id) {
  for (const auto& c : list)
    if (c["chatId"] == id) return &c;
  return nullptr;
}

TEST_F(ChatCommands, ChatListNeedsAnAccount) {
  CoreState none;
  EXPECT_EQ(error_of(call(dk::chat_list(none))), "no account");
}

TEST_F(ChatCommands, ChatListReadsTheStoreNewestFirstWithLastMessageAndUnread) {
  auto& a = account(1);
  Client& c = a.c();
  const base::Bytes gid = {1, 2, 3};
  for (const char* id : {"quiet", "older", "newer", "hidden", "self-group"}) ASSERT_TRUE(c.store->upsert_chat(id, gid, "inbox"));
  ASSERT_TRUE(c.store->connection().sql_execute("UPDATE chats SET hidden = 1 WHERE chat_id = 'hidden'"));
  ASSERT_TRUE(c.store->set_chat_admins("older", R"({"MAVO-X":"admin"})"));
  ASSERT_TRUE(c.store->set_chat_admins("newer", R"({"MAVO-X":1})"));  // not an object of texts
  ASSERT_TRUE(c.store->set_chat_perms("older", R"({"send":false})"));
  ASSERT_TRUE(c.store->set_chat_banned("older", "not json"));
  put_text(c, "older", "o1", "first", 100);
  put_text(c, "older", "o2", "second", 200);
  put_text(c, "older", "o3", "mine", 300, c.identity);
  put_text(c, "older", "o4", "after mine", 400);
  put_text(c, "newer", "n1", "one", 500);
  put_text(c, "newer", "n2", "two", 600);
  put_text(c, "newer", "n3", "three", 700);
  put_text(c, "hidden", "h1", "unseen", 900);

  auto list = call(dk::chat_list(a.core));
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(ids_of(*list), (std::vector<std::string>{"newer", "older", "quiet"}));
  const json& older = *find(*list, "older");
  EXPECT_EQ(older["last"]["id"], "o4");
  EXPECT_EQ(older["last"]["body"], "after mine");
  EXPECT_EQ(older["last"]["ts"], 400);
  // An own message reads everything before it.
  EXPECT_EQ(older["unread"], 1);
  EXPECT_EQ(older["roles"], (json{{"MAVO-X", "admin"}}));
  EXPECT_EQ(older["perms"], R"({"send":false})");
  EXPECT_EQ(older["banned"], json::array());
  EXPECT_EQ(older["isGroup"], false);
  EXPECT_EQ(older["members"], json::array());  // not open in this run
  const json& newer = *find(*list, "newer");
  EXPECT_EQ(newer["unread"], 3);
  EXPECT_EQ(newer["roles"], json::object());
  const json& quiet = *find(*list, "quiet");
  EXPECT_EQ(quiet["last"], nullptr);
  EXPECT_EQ(quiet["unread"], 0);

  // This device's read mark lowers the count, and never moves back.
  ASSERT_TRUE(dk::note_own_read(c, "newer", "n2"));
  ASSERT_TRUE(dk::note_own_read(c, "newer", "n1"));
  ASSERT_TRUE(dk::note_own_read(c, "newer", "no-such-message"));
  list = call(dk::chat_list(a.core));
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ((*find(*list, "newer"))["unread"], 1);

  // A new message in the older chat puts it first.
  put_text(c, "older", "o5", "latest", 800);
  list = call(dk::chat_list(a.core));
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(ids_of(*list), (std::vector<std::string>{"older", "newer", "quiet"}));
}

TEST_F(ChatCommands, ChatListKeepsPictureBytesOut) {
  auto& a = account(1);
  Client& c = a.c();
  ASSERT_TRUE(c.store->upsert_chat("pics", base::Bytes{9}, "inbox"));
  put_text(c, "pics", "p1", "caption", 100);
  ASSERT_TRUE(c.store->connection().sql_execute(
      "UPDATE messages SET attachment = 'data:image/jpeg;base64,AAAA' WHERE msg_id = 'p1'"));
  auto list = call(dk::chat_list(a.core));
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ((*list)[0]["last"]["attachment"], "");
}

}  // namespace
}  // namespace mavo::test
