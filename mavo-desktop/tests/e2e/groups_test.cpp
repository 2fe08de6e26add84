// Groups and channels through the window: making a group with two headless peers, giving
// one of them a role, then a channel whose post the peers see, view and comment on, and
// the window answering a comment with a reply and a like.
#include <gtest/gtest.h>

#include "messenger_fixture.h"

namespace mavo::desktop::e2e {
namespace {

nlohmann::json json_null() { return nullptr; }

// A member's row in the group's page, found by the full account id its id line carries.
std::string member_row(const std::string& id) {
  return "//li[contains(@class,'member-row')][.//span[@title='" + id + "']]";
}

// The chat row of `chat` in a peer's own list, once `match` accepts it.
Result<nlohmann::json> wait_listed(Peer& peer, const std::string& chat, const std::function<bool(const nlohmann::json&)>& match,
                                   std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  std::string last;
  while (std::chrono::steady_clock::now() < end) {
    auto list = peer.call("chat_list");
    if (!list) last = list.error();
    for (const auto& c : list.value_or(nlohmann::json::array())) {
      if (c.value("chatId", "") == chat && match(c)) return c;
    }
    std::this_thread::sleep_for(300ms);
  }
  return std::unexpected("the peer's list never showed " + chat + " as wanted " + last);
}

// Makes a group or channel through the list's menu; answers the new chat's id as the
// peers receive it.
Result<std::string> create_through_menu(WebDriver& p, Peer& first_peer, bool channel, const std::string& name,
                                        const std::vector<std::string>& members, const std::function<Result<void>()>& before_create) {
  if (auto r = p.click(css("[aria-label='New group or channel']")); !r) return std::unexpected(r.error());
  if (auto r = p.click(xpath(std::string("//div[@role='menu']//button[normalize-space(.)='") + (channel ? "New channel" : "New group") + "']")); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = p.type(field(channel ? "Channel name" : "Group name"), name); !r) return std::unexpected(r.error());
  std::string ids;
  // Typed text carries no line breaks through the driver; the field also takes commas.
  for (const auto& m : members) ids += (ids.empty() ? "" : ", ") + m;
  if (auto r = p.type(field(channel ? "Subscribers" : "Members"), ids); !r) return std::unexpected(r.error());
  if (auto r = before_create(); !r) return std::unexpected(r.error());
  if (auto r = p.click(button(channel ? "Create channel" : "Create group"), kNetwork); !r) return std::unexpected(r.error());
  // The chat itself, by its label: the driver counts a title cut with an ellipsis as hidden.
  if (auto r = p.wait_for(css("section[aria-label='Chat with " + name + "']"), kNetwork); !r) {
    return std::unexpected(r.error());
  }
  auto opened = first_peer.wait_event("chat:opened", name, kNetwork);
  if (!opened) return std::unexpected(opened.error());
  return opened->value("chat_id", "");
}

TEST_F(Messenger, GroupAndChannel) {
  auto& p = page();
  Peer bob, cleo;
  STEP(bob.start(dir_.path() / "bob", relay_->http_url(), "Bob"));
  // Steps that need a command the program does not have yet are skipped, never faked.
  for (const char* cmd : {"group_create", "chat_members", "group_set_role", "channel_comment", "channel_comments",
                          "channel_comment_like", "channel_view", "channel_view_counts", "channel_comment_counts"}) {
    if (!bob.has(cmd)) GTEST_SKIP() << "the program has no command " << cmd << " yet";
  }
  STEP(cleo.start(dir_.path() / "cleo", relay_->http_url(), "Cleo"));
  // Their names come from their public profiles.
  for (Peer* peer : {&bob, &cleo}) {
    STEP(peer->call("chat_register"));
    STEP(peer->call("profile_publish"));
  }

  ASSERT_TRUE(create_account("Ann", "Lee"));
  auto own = own_id();
  ASSERT_TRUE(own) << own.error();

  // A group of three, made in one dialog; both peers are let in.
  auto group = create_through_menu(p, bob, false, "Weekend hikers", {bob.id(), cleo.id()}, [&] { return shot("group-create"); });
  ASSERT_TRUE(group) << group.error();
  ASSERT_TRUE(group->starts_with("grp-")) << *group;
  STEP(cleo.wait_event("chat:opened", *group, kNetwork));
  const std::string hello = "Saturday at eight, north car park";
  STEP(p.type(css("[aria-label='Message']"), hello + keys::kEnter));
  STEP(bob.wait_chat_event(*group, hello, kNetwork));
  STEP(cleo.wait_chat_event(*group, hello, kNetwork));

  // Bob becomes an admin from the members list; his own device's record says so.
  STEP(p.click(css("[aria-label='Group info']")));
  STEP(p.wait_for(xpath(member_row(bob.id())), kNetwork));
  STEP(p.wait_for(xpath(member_row(cleo.id()))));
  STEP(p.click(xpath(member_row(bob.id()) + "//select/option[@value='admin']")));
  STEP(wait_listed(bob, *group, [&](const nlohmann::json& c) { return c["roles"].value(bob.id(), "") == "admin"; }, kNetwork));
  auto chosen = p.read("[...document.querySelectorAll('.member-row')].find((r) => r.querySelector('[title=\"" + bob.id() +
                       "\"]'))?.querySelector('select')?.value ?? ''");
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(*chosen, "admin");
  STEP(shot("group-members"));

  // Cleo is banned from her row, after the row asks once more.
  STEP(p.click(xpath(member_row(cleo.id()) + "//button[normalize-space(.)='Ban']")));
  STEP(p.click(xpath(member_row(cleo.id()) + "//*[@role='group']//button[normalize-space(.)='Ban']")));
  STEP(wait_listed(bob, *group, [&](const nlohmann::json& c) { return c["banned"] == nlohmann::json{cleo.id()}; }, kNetwork));
  STEP(p.wait_gone(xpath(member_row(cleo.id())), kNetwork));
  STEP(p.click(xpath("//button[@role='tab'][contains(., 'Banned (1)')]")));
  STEP(p.wait_for(xpath("//ul[@aria-label='Banned']//button[normalize-space(.)='Unban']")));

  // The group's settings: a description, a public username and slow mode reach Bob's record.
  STEP(p.click(xpath("//button[@role='tab'][normalize-space(.)='Settings']")));
  STEP(p.type(field("Description"), "Saturday walks around the lakes"));
  STEP(p.click(xpath("//section[@aria-label='Name, description and picture']//button[normalize-space(.)='Save']")));
  STEP(p.type(field("Username"), "weekend_hikers"));
  STEP(p.click(button("Set username")));
  STEP(p.click(xpath("//label[span[normalize-space(.)='Slow mode']]//select/option[normalize-space(.)='30 seconds']")));
  STEP(p.click(button("Save permissions")));
  STEP(wait_listed(bob, *group, [&](const nlohmann::json& c) {
    auto perms = nlohmann::json::parse(c["perms"].is_string() ? c["perms"].get<std::string>() : "{}", nullptr, false);
    return c.value("descr", json_null()) == "Saturday walks around the lakes" && c.value("username", json_null()) == "weekend_hikers" &&
           perms.is_object() && perms.value("slow", 0) == 30;
  }, kNetwork));
  STEP(shot("group-settings"));
  STEP(p.press({keys::kEscape}));
  STEP(p.wait_gone(css(".modal")));

  // A channel with Bob: the window posts, Bob reads, views and comments.
  auto channel = create_through_menu(p, bob, true, "Trail news", {bob.id()}, [] { return Result<void>{}; });
  ASSERT_TRUE(channel) << channel.error();
  const std::string post_text = "The ridge trail is open again after the storm";
  STEP(p.type(css("[aria-label='Message']"), post_text + keys::kEnter));
  auto heard = bob.wait_chat_event(*channel, post_text, kNetwork);
  ASSERT_TRUE(heard) << heard.error();
  const std::string post = (*heard)["event"].value("id", "");
  ASSERT_FALSE(post.empty()) << heard->dump();
  // A subscriber cannot post; the window's own post shows no composer refusal.
  auto refused = bob.call("chat_send", {{"chatId", *channel}, {"text", "me too"}, {"mentions", nlohmann::json::array()}, {"silent", false}});
  EXPECT_FALSE(refused) << "a subscriber posted in the channel";
  STEP(bob.call("channel_view", {{"chatId", *channel}, {"posts", {post}}}));
  const std::string remark = "Went up yesterday, the upper part is still muddy";
  auto comment = bob.call("channel_comment", {{"chatId", *channel}, {"post", post}, {"text", remark}});
  ASSERT_TRUE(comment && comment->is_string()) << (comment ? comment->dump() : comment.error());

  // The post shows Bob's view and his comment.
  const std::string mine = "//div[@role='article' and contains(@class,'mine')][contains(., '" + post_text + "')]";
  STEP(p.wait_for(xpath(mine + "//*[@aria-label='1 view']"), kNetwork));
  STEP(p.wait_for(xpath(mine + "//button[contains(., '1 comment')]"), kNetwork));
  STEP(shot("channel-post"));

  // The comments: a reply to Bob's and a like on it, both reaching Bob.
  STEP(p.click(xpath(mine + "//button[contains(., '1 comment')]")));
  const std::string his = "//li[contains(@class,'comment')][contains(., '" + remark + "')]";
  STEP(p.wait_for(xpath(his), kNetwork));
  STEP(p.click(xpath(his + "//button[normalize-space(.)='Reply']")));
  STEP(p.wait_for(xpath("//form[contains(@class,'comment-composer')]//*[contains(., 'Reply to')]")));
  const std::string answer = "Thanks, boots it is";
  STEP(p.type(css("[aria-label='Comment']"), answer + keys::kEnter));
  STEP(p.wait_for(xpath("//li[contains(@class,'comment') and contains(@class,'mine')][.//button[contains(@class,'reply-ref')]][contains(., '" + answer + "')]"), kNetwork));
  STEP(p.click(xpath(his + "//button[contains(@class,'like')]")));
  STEP(p.wait_for(xpath(his + "//button[contains(@class,'like') and @aria-pressed='true']")));
  STEP(p.wait_for(xpath(his + "//button[@aria-label='Like, 1 like']"), kNetwork));
  STEP(shot("channel-comments"));

  nlohmann::json seen;
  STEP(p.wait_until("Bob reads the reply and the like", [&] {
    auto got = bob.call("channel_comments", {{"chatId", *channel}, {"post", post}, {"limit", 0}});
    if (!got) return false;
    seen = *got;
    bool reply = false, liked = false;
    for (const auto& c : (*got)["comments"]) {
      if (c.value("body", "") == answer && c.value("parent", "") == comment->get<std::string>() && c.value("sender", "") == *own) reply = true;
      if (c.value("id", "") == comment->get<std::string>() && c.value("likes", 0) == 1) liked = true;
    }
    return reply && liked;
  }, kNetwork));
  EXPECT_EQ(seen.value("total", 0), 2) << seen.dump();
  STEP(p.press({keys::kEscape}));
  STEP(p.wait_gone(css(".modal")));

  // Bob's public group, found by its username and joined from the window: his device lets
  // the request in and the group appears in the list.
  auto mill = bob.call("group_create", {{"name", "Mill walkers"}, {"members", nlohmann::json::array()}, {"isChannel", false}});
  ASSERT_TRUE(mill) << mill.error();
  const std::string mill_id = mill->value("chatId", "");
  auto claimed = bob.call("group_set_username", {{"chatId", mill_id}, {"name", "mill_walkers"}});
  ASSERT_TRUE(claimed) << claimed.error();
  ASSERT_EQ(*claimed, true);
  STEP(p.click(css("[aria-label='New group or channel']")));
  STEP(p.click(xpath("//div[@role='menu']//button[normalize-space(.)='Join by username']")));
  STEP(p.type(css("[aria-label='Group username']"), std::string("@mill_walkers") + keys::kEnter));
  STEP(p.wait_for(xpath("//div[contains(@class,'found-group')][contains(., 'Mill walkers')]"), kNetwork));
  STEP(p.click(button("Ask to join")));
  STEP(p.wait_for(xpath("//*[@role='status'][contains(., 'Request sent')]"), kNetwork));
  STEP(shot("group-join"));
  STEP(p.click(xpath("//div[@role='dialog']//button[normalize-space(.)='Done']")));
  STEP(p.wait_for(xpath("//button[contains(@class,'chat-row')][contains(@aria-label, 'Mill walkers')]"), kNetwork));

  // Leaving the first group from its menu: gone here, and gone from Bob's member list.
  STEP(p.click(xpath("//button[contains(@class,'chat-row')][contains(@aria-label, 'Weekend hikers')]")));
  STEP(p.wait_for(css("section[aria-label='Chat with Weekend hikers']")));
  STEP(p.click(css("[aria-label='More']")));
  STEP(p.click(xpath("//div[@role='menu']//button[contains(., 'Leave group')]")));
  STEP(p.click(xpath("//div[@role='dialog']//button[normalize-space(.)='Leave']")));
  STEP(p.wait_gone(xpath("//button[contains(@class,'chat-row')][contains(@aria-label, 'Weekend hikers')]"), kNetwork));
  STEP(p.wait_until("Bob's device removes the window's account", [&] {
    auto m = bob.call("chat_members", {{"chatId", *group}});
    return m && std::find(m->begin(), m->end(), nlohmann::json(*own)) == m->end();
  }, kNetwork));
}

}  // namespace
}  // namespace mavo::desktop::e2e
