// Calls between two accounts through the chat, and media tokens from the relay stand-in:
// asked as the own identity, signed, and refused unsigned, forged or replayed.
#include <regex>

#include "../../../mavo-core/tests/net/fakes.h"
#include "../chat/chat_fixture.h"
#include "base/encoding.h"
#include "mavo/core/transport/http_client.h"
#include "mavo/core/transport/relay_request.h"
#include "mavo/crypto/ed25519.h"
#include "mavo/desktop/commands/media/media_web.h"
#include "mavo/wire/services_auth.h"

namespace mavo::desktop::test {
namespace {

// The call events the receive loop handed on, in order.
std::vector<json> call_events(ChatAccount& a) {
  // The whole payload is kept, not just the event, so that tests can check the sender and the chat
  // as well. An event without a kind is passed over.
  std::vector<json> out;
  for (const auto& e : a.sink.named("chat:event")) {
    const std::string kind = e.payload["event"].value("kind", "");
    if (kind.starts_with("call_")) out.push_back(e.payload);
  }
  return out;
}

class Calls : public ChatTest {};

TEST_F(Calls, InviteAcceptDeclineEndTravelAndAreNeverStored) {
  ChatAccount& alice = account(0);
  ChatAccount& bob = account(1);
  const std::string chat = connect(alice, bob);
  // Bob takes in whatever connecting left waiting before the messages are counted; otherwise a
  // late one would look like a stored call event.
  ASSERT_TRUE(bob.pass());
  const auto alice_before = alice.messages(chat).size();
  const auto bob_before = bob.messages(chat).size();

  auto first = run(call_invite(alice.core, chat, "video"));
  ASSERT_TRUE(first) << error_of(first);
  // An empty media is carried as it is, not replaced by a default.
  auto second = run(call_invite(alice.core, chat, ""));
  ASSERT_TRUE(second) << error_of(second);
  const std::string id = (*first)["call_id"];
  // 32 hex digits are 16 bytes for the id, and the key's 64 are 32 bytes. The room is derived from
  // the id, while the key is made anew for each invite, even in the same chat.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(std::regex_match((*first)["key"].get<std::string>(), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ((*first)["room"], "call-" + id);
  EXPECT_EQ((*first)["media"], "video");
  EXPECT_EQ((*second)["media"], "");
  EXPECT_NE((*second)["call_id"], (*first)["call_id"]);
  EXPECT_NE((*second)["key"], (*first)["key"]);
  // Just call_id, key, room and media.
  EXPECT_EQ(first->size(), 4u);

  ASSERT_TRUE(bob.pass());
  auto got = call_events(bob);
  // One pass brings both invites in the order they were sent, so the first is at index 0.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["from"], alice.id);
  EXPECT_EQ(got[0]["chat_id"], chat);
  EXPECT_EQ(got[0]["event"]["kind"], "call_invite");
  EXPECT_EQ(got[0]["event"]["call_id"], id);
  EXPECT_EQ(got[0]["event"]["key"], (*first)["key"]);
  EXPECT_EQ(got[0]["event"]["room"], (*first)["room"]);

  // Answers and an end, one for a call nobody offered: the back end carries them all.
  EXPECT_EQ(*run(call_accept(bob.core, chat, id)), nullptr);
  EXPECT_EQ(*run(call_decline(bob.core, chat, (*second)["call_id"], "")), nullptr);
  EXPECT_EQ(*run(call_end(bob.core, chat, "never-offered")), nullptr);
  ASSERT_TRUE(alice.pass());
  got = call_events(alice);
  ASSERT_EQ(got.size(), 3u);
  // Comparing the whole object also shows that nothing else travels: an accept holds its kind and
  // call id. A decline keeps its reason even when that is empty.
  EXPECT_EQ(got[0]["event"], json::parse(R"({"kind":"call_accept","call_id":")" + id + "\"}"));
  EXPECT_EQ(got[1]["event"]["kind"], "call_decline");
  EXPECT_EQ(got[1]["event"]["reason"], "");
  EXPECT_EQ(got[2]["event"], json::parse(R"({"kind":"call_end","call_id":"never-offered"})"));

  // No call event is kept on either side.
  EXPECT_EQ(alice.messages(chat).size(), alice_before);
  EXPECT_EQ(bob.messages(chat).size(), bob_before);
}

TEST_F(Calls, AChatNotOpenOrNoAccountSendsNothing) {
  ChatAccount& alice = account(0);
  // All four calls have finished before the first result is checked.
  for (auto r : {run(call_invite(alice.core, "no-such-chat", "audio")), run(call_accept(alice.core, "no-such-chat", "x")),
                 run(call_decline(alice.core, "no-such-chat", "x", "busy")), run(call_end(alice.core, "no-such-chat", "x"))}) {
    EXPECT_EQ(error_of(r), "chat not open");
  }
  // A state in which no account was opened. The chat is not open here either, yet the error is "no
  // account", so the account is checked first.
  core::CoreState empty;
  EXPECT_EQ(error_of(run(call_invite(empty, "anything", ""))), "no account");
  EXPECT_EQ(error_of(run(call_end(empty, "anything", "x"))), "no account");
}

TEST_F(Calls, TheTokenComesFromTheRelayForTheOwnIdentityOrItsScreen) {
  ChatAccount& alice = account(0);
  core::ProxyState proxy;
  // The command takes its relay address from here, while the account signs the request.
  ServiceNet net{relay_, proxy};
  auto token = run(call_token(alice.core, net, "call-room", std::nullopt, std::nullopt));
  ASSERT_TRUE(token) << error_of(token);
  EXPECT_TRUE(std::regex_match((*token)["token"].get<std::string>(), std::regex("[0-9a-f]{64}")));
  EXPECT_EQ((*token)["url"], "ws://127.0.0.1:7880");
  // The last argument asks for the screen's token: the identity sent is then the account's id with
  // "-screen" added.
  auto screen = run(call_token(alice.core, net, "call-room", std::string("Alice"), true));
  ASSERT_TRUE(screen) << error_of(screen);
  EXPECT_NE((*screen)["token"], (*token)["token"]);
  // An empty name and an explicit false are taken just as leaving both out is.
  EXPECT_TRUE(run(call_token(alice.core, net, "call-room", std::string(""), false)));

  core::CoreState empty;
  EXPECT_EQ(error_of(run(call_token(empty, net, "call-room", std::nullopt, std::nullopt))), "no account");
}

TEST_F(Calls, TokenRequestsUnsignedForgedOrReplayedAreRefused) {
  ChatAccount& alice = account(0);
  ChatAccount& bob = account(1);
  // A plain client is used because the command signs correctly by itself and could not send these
  // requests.
  auto http = core::HttpClient::build({});
  ASSERT_TRUE(http);
  const std::string url = relay_process_->http_url() + "/v1/call/token";
  auto post = [&](const std::string& identity, const std::string& room,
                  const std::optional<core::RequestSignature>& sig) {
    // The name is empty here and in the signed fields below; the two must agree, or even the good
    // request would be refused.
    json body = {{"identity", identity}, {"name", ""}, {"room", room}};
    auto req = core::http_post(url, {});
    core::set_json_body(req, body.dump());
    core::add_signature_headers(req, sig, wire::kHeaderServiceTs, wire::kHeaderServiceSig);
    auto r = (*http)->perform(req);
    // No reply gives -1, which matches none of the expected statuses.
    return r ? r->status : -1L;
  };
  auto sign = [&](ChatAccount& who, const std::string& identity, const std::string& room) {
    // The guard must live until the signature is made, as the account key is reached through it.
    // It is released on return, before the request is sent.
    auto g = who.core.try_lock();
    // The order is part of what is signed: identity, name, room.
    const std::string_view fields[] = {identity, "", room};
    return core::sign_request(*g.value()->account_key, wire::kCallTokenLabel, fields);
  };
  // Kept in a variable so that the very same signature can be sent twice: accepted once, then
  // refused.
  const auto good = sign(alice, alice.id, "call-1");
  EXPECT_EQ(post(alice.id, "call-1", good), 200);
  EXPECT_EQ(post(alice.id, "call-1", good), 401);                       // the same signature again
  EXPECT_EQ(post(alice.id, "call-2", std::nullopt), 401);               // unsigned
  EXPECT_EQ(post(alice.id, "call-2", sign(bob, alice.id, "call-2")), 401);  // Bob asking as Alice
  // The screen identity belongs to the account in front of the suffix: Bob's key is refused for
  // Alice's screen, and Alice's own key is accepted two lines down.
  EXPECT_EQ(post(alice.id + "-screen", "call-2", sign(bob, alice.id + "-screen", "call-2")), 401);
  EXPECT_EQ(post(alice.id, "call-other", sign(alice, alice.id, "call-2")), 401);  // a room it never signed
  EXPECT_EQ(post(alice.id + "-screen", "call-3", sign(alice, alice.id + "-screen", "call-3")), 200);
  // A broken body: nothing issued.
  auto req = core::http_post(url, base::to_bytes("{\"identity\":1}"));
  // The request has no signature either, yet gets 400 and not 401, so the body is judged before
  // the signature.
  EXPECT_EQ((*http)->perform(req)->status, 400);
}

// The relay's answers as the command reads them: what the body holds and what the status says.
TEST_F(Calls, TokenAnswersAreReadStrictly) {
  ChatAccount& alice = account(0);
  // Served one per request, in this order: a good answer, a refusal that still holds a token,
  // three unreadable bodies (no url, a url that is a number, text after the object) and a status
  // without a name.
  std::vector<mavo::test::CannedResponse> answers = {
      {201, R"({"url":"wss://m","extra":1,"token":"t"})"},
      {403, R"({"token":"t","url":"u"})"},
      {200, R"({"token":"t"})"},
      {200, R"({"token":"t","url":7})"},
      {200, R"({"token":"t","url":"u"} x)"},
      {599, ""},
  };
  size_t next = 0;
  // `next` is declared first because the server refers to it. The calls below use up all six
  // answers; a seventh would make at() throw.
  mavo::test::FakeHttpServer fake([&](const mavo::test::SeenRequest&) { return answers.at(next++); });
  core::RelayState fake_relay(fake.url());
  core::ProxyState proxy;
  ServiceNet net{fake_relay, proxy};
  auto token = [&](std::optional<bool> screen) { return run(call_token(alice.core, net, "call-x", std::nullopt, screen)); };
  auto first = token(true);
  ASSERT_TRUE(first) << error_of(first);
  // 201 counts as success, the extra field is dropped, and the keys come out sorted although the
  // relay sent the url first.
  EXPECT_EQ(first->dump(), R"({"token":"t","url":"wss://m"})");
  const auto seen = fake.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/call/token");
  // A missing name is sent as an empty string, not left out, in keeping with the three signed
  // fields.
  EXPECT_EQ(seen[0].body, json({{"identity", alice.id + "-screen"}, {"name", ""}, {"room", "call-x"}}).dump());
  EXPECT_EQ(json::parse(seen[0].body).begin().key(), "identity");
  EXPECT_TRUE(seen[0].headers.count("x-account-sig"));
  // The body holds a usable token and url, but the status is looked at first.
  EXPECT_EQ(error_of(token(false)), "relay returned 403 Forbidden");
  // One round for each of the three unreadable bodies, all with status 200.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(error_of(token(false)), "error decoding response body");
  // 599 has no standard reason phrase, so the message carries a fixed text in its place.
  EXPECT_EQ(error_of(token(false)), "relay returned 599 <unknown status code>");
}

}  // namespace
}  // namespace mavo::desktop::test
