/*
 * Gives tests two ways to the same relay: the channel commands, run as a chosen account, and plain
 * HTTP requests beside them. A test first calls make_channel, which leaves the channel open and
 * its comment key made, and then writes and reads with comment, comments and bodies. raw, put_blob
 * and log_blobs skip the commands, so a test can store bytes no command would write. Both ways
 * take the address from the shared relay state, so pointing it elsewhere moves them together.
 */
#pragma once
// A channel of several accounts against the relay stand-in, driven through the channel
// commands, with raw access to the relay for what a hostile writer or relay would do.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "../../../mavo-core/tests/engine/engine_fixture.h"
#include "base/encoding.h"
#include "mavo/core/channel/comments.h"
#include "mavo/core/transport/relay_state.h"
#include "mavo/desktop/commands/channel/channel.h"

namespace mavo::desktop {

using nlohmann::json;
using test::Account;
using test::run;

class ChannelTest : public test::RelayTest {
 protected:
  void SetUp() override {
    RelayTest::SetUp();
    // A skip in the base set-up returns only from that function, so it is asked for here before
    // relay_ is used.
    if (IsSkipped()) return;
    relay.set(relay_->http_url());
  }
  ServiceNet net() { return {relay, proxy}; }

  // The owner makes the channel with its comment key and adds the others; admins are
  // promoted and every device has heard of it.
  std::string make_channel(Account& owner, std::vector<Account*> members, std::vector<Account*> admins = {}) {
    std::string chat_id = core::new_group_chat_id();
    auto& chat = test::start_group(owner.c(), chat_id, "News", true);
    EXPECT_TRUE(core::ensure_comment_key(owner.c(), chat_id).has_value());
    for (auto* m : members) {
      // The chat must stay valid through the loop, since each addition works on the same one. The
      // error is read only when the expectation fails.
      auto r = run(owner.c().add_member(chat, m->id()));
      EXPECT_TRUE(r.has_value()) << r.error().message();
      // Despite the name, the whole list passes after each addition, not just those already in.
      // With members b and c, both pass after b is added and again after c.
      for (auto* earlier : members) earlier->pass();
    }
    // Roles are set once everyone is a member. The pass that follows delivers them to the members;
    // the owner made the changes and is left out.
    for (auto* a : admins) event(owner, chat_id, core::ChatEvent::SetRole{a->id(), "admin"});
    everyone_pass(members);
    return chat_id;
  }
  // The chat must be open for `a`, as the lookup is dereferenced. A failed ASSERT leaves this
  // helper only, and the test goes on with the failure recorded.
  void event(Account& a, const std::string& chat_id, core::ChatEvent e) {
    auto r = run(a.c().send_event(*a.c().find_open(chat_id), std::move(e)));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  static void everyone_pass(const std::vector<Account*>& who) {
    for (auto* a : who) a->pass();
  }

  // Returns the new comment's id, which likes and replies take, or an empty string on failure. A
  // reply names `a` as the author of its parent and "quoted" as the quoted text, whoever wrote the
  // parent.
  std::string comment(Account& a, const std::string& chat, const std::string& post, const std::string& text,
                      std::optional<std::string> parent = std::nullopt) {
    auto r = run(channel_comment(a.core, net(), chat, post, text, parent, parent ? std::optional(a.id()) : std::nullopt,
                                 parent ? std::optional<std::string>("quoted") : std::nullopt));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? r->get<std::string>() : std::string();
  }
  json comments(Account& a, const std::string& chat, const std::string& post, int64_t limit = 0) {
    auto r = run(channel_comments(a.core, net(), chat, post, limit));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : json();
  }
  // Keeps the order of the command's answer, so a test can compare the whole list, order and
  // duplicates included.
  std::vector<std::string> bodies(Account& a, const std::string& chat, const std::string& post) {
    std::vector<std::string> out;
    const json seen = comments(a, chat, post);
    for (const auto& c : seen["comments"]) out.push_back(c["body"].get<std::string>());
    return out;
  }

  // Straight to the relay, as anyone may.
  core::HttpResponse raw(std::string method, const std::string& path, std::string body = {}) {
    // Any verb goes out this way, as the method and body of a GET are replaced. The path is
    // appended as it stands, so the caller escapes it. A refusal such as 409 is still an answer;
    // only a request without a reply fails the expectation.
    core::HttpRequest req = core::http_get(core::relay_base_url(relay) + path);
    req.method = std::move(method);
    req.body = base::to_bytes(body);
    auto r = core::build_http_client(proxy)->perform(req);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : core::HttpResponse{};
  }
  long put_blob(const std::string& chat, const std::string& post, base::BytesView blob) {
    // A new id each time, so the same blob put twice makes two records instead of a repeat of one.
    return raw("PUT", "/v1/comments/" + chat + "/" + post + "/" + core::new_random_id(), base::to_string(blob)).status;
  }
  std::vector<base::Bytes> log_blobs(const std::string& chat, const std::string& post) {
    auto r = raw("POST", "/v1/commentlog/" + chat + "/" + post, R"({"limit":1000})");
    auto blobs = core::read_comment_log(base::to_string(r.body));
    EXPECT_TRUE(blobs.has_value());
    std::vector<base::Bytes> out;
    for (const auto& b : blobs.value_or(std::vector<std::string>{})) out.push_back(*base::base64_decode(b));
    return out;
  }
  // A record signed by `a` that was never sent.
  base::Bytes blob_of(Account& a, const std::string& chat, core::CommentPayload p) {
    // The outer result says whether the lookup worked, the inner one whether the channel has a
    // key, hence the double dereference below.
    auto key = a.c().comment_key(chat);
    EXPECT_TRUE(key.has_value() && key->has_value());
    auto b = core::build_comment_blob(p, **key, a.c());
    EXPECT_TRUE(b.has_value());
    return *b;
  }

  core::RelayState relay;
  core::ProxyState proxy;
};

// The other fields keep their defaults. A test may change the payload before blob_of signs it.
inline core::CommentPayload create_payload(std::string id, std::string post, std::string text) {
  core::CommentPayload p;
  p.id = std::move(id);
  p.post = std::move(post);
  p.kind = "create";
  p.text = std::move(text);
  p.ts = core::now_ms();
  return p;
}

}  // namespace mavo::desktop
