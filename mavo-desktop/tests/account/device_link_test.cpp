// A device linked through the link commands is brought into the chats its account is in
// by the device that authorised it, and chats there like the first one.
#include <gtest/gtest.h>

#include "mavo/core/engine/loops.h"
#include "mavo/core/link.h"
#include "mavo/desktop/commands/account/link.h"
#include "session_fixture.h"

namespace mavo::desktop {
namespace {

using testing::Device;
using testing::kPhrase;
using testing::run;
using testing::words;

class DeviceLink : public testing::RelaySession {};

size_t texts_with(core::Client& c, const std::string& chat, const std::string& body) {
  std::string sql = "SELECT " + std::string(core::kMessageColumns) + " FROM messages WHERE chat_id = ?1";
  core::SqlValue p[] = {std::string_view(chat)};
  auto rows = c.store->query_messages(sql, p);
  size_t n = 0;
  if (rows)
    for (const auto& m : *rows) n += m.body == body;
  return n;
}

// A group of the account's own, with nobody else in it.
void make_group(core::Client& c, const std::string& chat_id) {
  auto g = c.member.create_group();
  ASSERT_TRUE(g.has_value());
  ASSERT_TRUE(c.save_mls_snapshot());
  ASSERT_TRUE(c.store->upsert_chat(chat_id, g->group_id(), core::mailbox_name(chat_id, c.identity)));
  ASSERT_TRUE(c.store->set_chat_name(chat_id, "Notes", true));
  ASSERT_TRUE(c.store->set_chat_owner(chat_id, c.identity));
  core::OpenChat open(std::move(*g));
  open.chat_id = chat_id;
  c.chats.insert_or_assign(chat_id, std::move(open));
}

std::vector<std::string> bodies(core::Client& c, const std::string& chat) {
  std::string sql = "SELECT " + std::string(core::kMessageColumns) +
                    " FROM messages WHERE chat_id = ?1 AND msg_id <> '' ORDER BY ts ASC, id ASC";
  core::SqlValue p[] = {std::string_view(chat)};
  auto rows = c.store->query_messages(sql, p);
  std::vector<std::string> out;
  if (rows)
    for (const auto& m : *rows) out.push_back(m.body);
  return out;
}

// Connection bring-up puts the new device's key packages out; the first device's passes
// add it to the chats, and the new device's join them.
void bring_in(Device& first, Device& second) {
  ASSERT_TRUE(run(core::top_up_key_packages(second.core)));
  core::NullEventSink sink;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(run(core::receive_pass(first.core, sink)));
    ASSERT_TRUE(run(core::receive_pass(second.core, sink)));
  }
}

// What the chat stores after the payload left, before the new device is in it, is not in
// the payload's history and in no epoch the new device holds: it comes after, once.
TEST_F(DeviceLink, WhatWasSentWhileLinkingFollowsTheHistory) {
  Device first{dir.path() / "first"};
  ASSERT_TRUE(run(create_account(first.services, first.core, net(), words(kPhrase), "Ann", "", std::nullopt, true)));
  const std::string chat_id = core::new_group_chat_id();
  make_group(first.client(), chat_id);
  auto say = [&](const char* body) {
    core::Client& c = first.client();
    ASSERT_TRUE(run(c.send_text(*c.find_open(chat_id), body, {}, false)));
  };
  say("in the history");
  Device second{dir.path() / "second"};
  const std::string uri = link_start(second.link)->get<std::string>();
  ASSERT_TRUE(run(link_respond(first.core, net(), uri, true)));
  say("after the payload");
  auto linked = testing::accept_link(second, net(), 10);
  ASSERT_TRUE(linked) << linked.error();
  say("before the add");
  bring_in(first, second);
  core::NullEventSink sink;
  ASSERT_NE(second.client().find_open(chat_id), nullptr);
  say("after the add");
  ASSERT_TRUE(run(core::receive_pass(second.core, sink)));
  const std::vector<std::string> all = {"in the history", "after the payload", "before the add", "after the add"};
  EXPECT_EQ(bodies(second.client(), chat_id), all);
  EXPECT_EQ(bodies(first.client(), chat_id), all);
}

TEST_F(DeviceLink, TheAuthorisingDeviceAddsTheNewOneToEveryChat) {
  Device first{dir.path() / "first"};
  ASSERT_TRUE(run(create_account(first.services, first.core, net(), words(kPhrase), "Ann", "", std::nullopt, true)));
  // A group of the account's, made before the link.
  const std::string chat_id = core::new_group_chat_id();
  make_group(first.client(), chat_id);

  Device second{dir.path() / "second"};
  const std::string uri = link_start(second.link)->get<std::string>();
  ASSERT_TRUE(run(link_respond(first.core, net(), uri, true)));
  auto linked = testing::accept_link(second, net(), 10);
  ASSERT_TRUE(linked) << linked.error();
  bring_in(first, second);
  core::NullEventSink sink;
  ASSERT_NE(second.client().find_open(chat_id), nullptr);
  {
    core::Client& c = first.client();
    ASSERT_TRUE(run(c.send_text(*c.find_open(chat_id), "to my other device", {}, false)));
  }
  ASSERT_TRUE(run(core::receive_pass(second.core, sink)));
  EXPECT_EQ(texts_with(second.client(), chat_id, "to my other device"), 1u);
  {
    core::Client& c = second.client();
    ASSERT_TRUE(run(c.send_text(*c.find_open(chat_id), "and back", {}, false)));
  }
  ASSERT_TRUE(run(core::receive_pass(first.core, sink)));
  EXPECT_EQ(texts_with(first.client(), chat_id, "and back"), 1u);
}

}  // namespace
}  // namespace mavo::desktop
