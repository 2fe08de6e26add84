// One whole group's life through three real `Mavo --headless` programs and the relay
// stand-in, driven only by the commands the page calls: made, a member promoted, posts,
// a refusal by rank, a ban with its removal, an unban and re-add, and a leave.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "mavo/desktop/testing/folder.h"
#include "mavo/desktop/testing/headless_process.h"
#include "mavo/tools/relay_process.h"

namespace mavo::desktop {
namespace {

using nlohmann::json;
using testing::Folder;
using testing::HeadlessProcess;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kRelayWait = 90s;  // a round through the relay and the receive loops, under the sanitizers

struct Account {
  std::unique_ptr<HeadlessProcess> p;
  std::string id;

  json call(const std::string& cmd, const json& args = json::object()) { return p->call(cmd, args, std::nullopt); }
  json ok(const std::string& cmd, const json& args = json::object()) {
    json a = call(cmd, args);
    EXPECT_TRUE(a.contains("ok")) << id.substr(0, 12) << " " << cmd << ": " << a.dump();
    return a.value("ok", json());
  }
  std::string error(const std::string& cmd, const json& args) {
    json a = call(cmd, args);
    EXPECT_TRUE(a.contains("error")) << cmd << " was allowed: " << a.dump();
    return a.value("error", "");
  }
};

// Polls until `check` holds; the last value seen is in `seen` for the failure message.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = kRelayWait) {
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    if (check()) return true;
    std::this_thread::sleep_for(200ms);
  } while (std::chrono::steady_clock::now() < end);
  return check();
}

bool has_event(Account& a, const std::string& name, const std::function<bool(const json&)>& match) {
  for (const auto& e : a.p->events()) {
    if (e.value("event", "") == name && match(e["payload"])) return true;
  }
  return false;
}

bool heard_text(Account& a, const std::string& chat, const std::string& text) {
  return has_event(a, "chat:event", [&](const json& p) { return p.value("chat_id", "") == chat && p["event"].value("text", "") == text; });
}

json listed(Account& a, const std::string& chat) {
  json list = a.call("chat_list").value("ok", json::array());
  for (const auto& c : list) {
    if (c.value("chatId", "") == chat) return c;
  }
  return nullptr;
}

bool is_member(Account& a, const std::string& chat, const std::string& who) {
  json m = a.call("chat_members", {{"chatId", chat}}).value("ok", json::array());
  return std::find(m.begin(), m.end(), json(who)) != m.end();
}

json send_text(const std::string& chat, const std::string& text) {
  return {{"chatId", chat}, {"text", text}, {"mentions", json::array()}, {"silent", false}};
}

TEST(HeadlessGroup, CreatePromotePostBanUnbanAndLeave) {
  if (!tools::RelayProcess::available()) GTEST_SKIP() << "relay stand-in not built";
  if (!HeadlessProcess::keyring_available()) GTEST_SKIP() << "no dbus-run-session or gnome-keyring-daemon";
  Folder dir("mavo-group-flow");
  auto relay = tools::RelayProcess::start(dir.path / "relay");
  ASSERT_TRUE(relay) << relay.error();

  Account owner, bob, cleo;
  Account* all[] = {&owner, &bob, &cleo};
  const char* names[] = {"Olga", "Bob", "Cleo"};
  for (int i = 0; i < 3; ++i) {
    HeadlessProcess::Options o;
    o.data_home = dir.path / names[i];
    o.keyring = true;
    auto started = HeadlessProcess::start(o);
    ASSERT_TRUE(started) << started.error();
    all[i]->p = std::move(*started);
    if (i == 0) {
      // Steps that need a command the program does not have yet are skipped, never faked.
      for (const char* cmd : {"group_create", "chat_members", "group_add_member", "group_remove_member", "group_ban_member",
                              "group_unban_member", "group_banned", "group_set_role", "group_leave"}) {
        if (all[i]->call(cmd).value("error", "") == std::string("Command ") + cmd + " not found") {
          GTEST_SKIP() << "the program has no command " << cmd << " yet";
        }
      }
    }
    EXPECT_EQ(all[i]->ok("set_relay", {{"url", (*relay)->http_url()}}), nullptr);
    json words = all[i]->ok("generate_mnemonic", {{"words", 12}});
    json profile = all[i]->ok("create_account", {{"mnemonic", words}, {"firstName", names[i]}, {"lastName", ""},
                                                 {"avatar", nullptr}, {"fresh", true}});
    ASSERT_TRUE(profile.is_object()) << profile.dump();
    all[i]->id = profile.value("mavoId", "");
    EXPECT_EQ(all[i]->ok("chat_register"), nullptr);
  }

  // Made with both members in one go; everybody lists it with the owner and three members.
  json made = owner.ok("group_create", {{"name", "Weekend hikers"}, {"members", {bob.id, cleo.id}}, {"isChannel", false}});
  ASSERT_TRUE(made.is_object()) << made.dump();
  const std::string chat = made.value("chatId", "");
  EXPECT_TRUE(chat.starts_with("grp-")) << chat;
  EXPECT_EQ(made["skipped"], json::array());
  for (Account* a : all) {
    ASSERT_TRUE(eventually([&] {
      json c = listed(*a, chat);
      return c.is_object() && c.value("owner", json()) == json(owner.id) && c["members"].size() == 3;
    })) << a->id << " lists " << listed(*a, chat).dump();
  }
  EXPECT_EQ(listed(bob, chat).value("name", ""), "Weekend hikers");
  EXPECT_TRUE(listed(bob, chat).value("isGroup", false));

  // A plain member manages nobody.
  EXPECT_EQ(cleo.error("group_set_role", {{"chatId", chat}, {"member", bob.id}, {"role", "moderator"}}),
            "not allowed: you can only manage roles below your own");
  EXPECT_EQ(cleo.error("group_remove_member", {{"chatId", chat}, {"member", bob.id}}),
            "not allowed: you can only remove members below your own rank");

  // Bob becomes an admin on every device, and may now post and manage Cleo.
  EXPECT_EQ(owner.ok("group_set_role", {{"chatId", chat}, {"member", bob.id}, {"role", "admin"}}), nullptr);
  for (Account* a : all) {
    EXPECT_TRUE(eventually([&] { return listed(*a, chat)["roles"].value(bob.id, "") == "admin"; })) << listed(*a, chat).dump();
  }
  EXPECT_EQ(bob.error("group_ban_member", {{"chatId", chat}, {"member", owner.id}}),
            "not allowed: you can only ban members below your own rank");
  // The admin closes posting: every device lists the permissions as he wrote them, and
  // Cleo may not post until he opens it again.
  for (const std::string perms : {"{ \"send\": false }", "{}"}) {
    EXPECT_EQ(bob.ok("group_set_perms", {{"chatId", chat}, {"json", perms}}), nullptr);
    for (Account* a : all) {
      EXPECT_TRUE(eventually([&] { return listed(*a, chat).value("perms", json()) == json(perms); }))
          << listed(*a, chat).dump();
    }
    if (perms != "{}") {
      EXPECT_EQ(cleo.error("chat_send", send_text(chat, "Can I still post?")),
                "not allowed: only admins can post in this group");
    }
  }
  json post = bob.ok("chat_send", send_text(chat, "Saturday at eight, north car park"));
  ASSERT_TRUE(post.is_string()) << post.dump();
  EXPECT_TRUE(eventually([&] { return heard_text(owner, chat, "Saturday at eight, north car park"); }));
  EXPECT_TRUE(eventually([&] { return heard_text(cleo, chat, "Saturday at eight, north car park"); }));
  EXPECT_NE(cleo.ok("chat_send", send_text(chat, "I will bring the thermos")), json());
  EXPECT_TRUE(eventually([&] { return heard_text(bob, chat, "I will bring the thermos"); }));

  // The admin bans Cleo: she is out of the group on every remaining device and on the list.
  EXPECT_EQ(bob.ok("group_ban_member", {{"chatId", chat}, {"member", cleo.id}}), nullptr);
  for (Account* a : {&owner, &bob}) {
    EXPECT_TRUE(eventually([&] { return !is_member(*a, chat, cleo.id); })) << "Cleo is still a member for " << a->id;
    EXPECT_TRUE(eventually([&] { return a->call("group_banned", {{"chatId", chat}}).value("ok", json()) == json{cleo.id}; }));
  }
  EXPECT_EQ(owner.error("group_add_member", {{"chatId", chat}, {"member", cleo.id}}), "member is banned from this group");
  EXPECT_NE(owner.ok("chat_send", send_text(chat, "Only the two of us now")), json());
  EXPECT_TRUE(eventually([&] { return heard_text(bob, chat, "Only the two of us now"); }));
  EXPECT_FALSE(heard_text(cleo, chat, "Only the two of us now")) << "a banned member still reads the group";

  // Unbanned and added again, Cleo is back in.
  EXPECT_EQ(owner.ok("group_unban_member", {{"chatId", chat}, {"member", cleo.id}}), nullptr);
  EXPECT_TRUE(eventually([&] { return owner.call("group_banned", {{"chatId", chat}}).value("ok", json()) == json::array(); }));
  EXPECT_EQ(owner.ok("group_add_member", {{"chatId", chat}, {"member", cleo.id}}), nullptr);
  EXPECT_TRUE(eventually([&] { return is_member(cleo, chat, cleo.id) && is_member(bob, chat, cleo.id); }));
  EXPECT_NE(owner.ok("chat_send", send_text(chat, "Welcome back")), json());
  EXPECT_TRUE(eventually([&] { return heard_text(cleo, chat, "Welcome back"); }));

  // Bob leaves: gone from his own list at once, and from the others' member lists soon after.
  EXPECT_EQ(bob.ok("group_leave", {{"chatId", chat}}), nullptr);
  EXPECT_TRUE(listed(bob, chat).is_null()) << listed(bob, chat).dump();
  for (Account* a : {&owner, &cleo}) {
    EXPECT_TRUE(eventually([&] { return !is_member(*a, chat, bob.id); })) << "Bob is still a member for " << a->id;
  }
  EXPECT_NE(cleo.ok("chat_send", send_text(chat, "See you Saturday")), json());
  EXPECT_TRUE(eventually([&] { return heard_text(owner, chat, "See you Saturday"); }));
  EXPECT_EQ(listed(owner, chat).value("owner", json()), json(owner.id));

  for (Account* a : all) EXPECT_EQ(a->p->finish(), 0);
}

}  // namespace
}  // namespace mavo::desktop
