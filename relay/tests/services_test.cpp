// The directory and presence routes against a client that does not play fair: a
// signature dated ahead, names that pass for the system's own, searches that walk the
// directory, watches and reports without end, an unblock in the other spelling, fresh
// keys that beat once, and an account that was deleted.
#include <nlohmann/json.hpp>

#include "mavo/wire/account_auth.h"
#include "mavo/wire/services_auth.h"
#include "relay_fixture.h"

namespace mavo::relay::test {
namespace {

using nlohmann::json;

Headers signed_headers(const Account& a, std::string_view ts_header, std::string_view sig_header,
                       std::string_view label, std::initializer_list<std::string_view> fields, int64_t ts) {
  auto sig = crypto::sign_ed25519(a.key, wire::signed_message(label, fields, static_cast<uint64_t>(ts)));
  return {{std::string(ts_header), std::to_string(ts)}, {std::string(sig_header), base::base64_encode(sig)}};
}

class RelayServices : public RelayTest {
 protected:
  // Each request signs at its own time, so no two signatures are alike.
  int64_t tick() { return now() + ++ticks_; }

  HttpResult put(const std::string& target, const std::string& body, const Headers& h) {
    return http_call(http_port(), http::verb::put, target, body, h);
  }
  HttpResult del(const std::string& target, const Headers& h) {
    return http_call(http_port(), http::verb::delete_, target, {}, h);
  }
  Headers service_headers(const Account& a, std::string_view label, std::initializer_list<std::string_view> fields) {
    return signed_headers(a, wire::kHeaderServiceTs, wire::kHeaderServiceSig, label, fields, tick());
  }

  unsigned claim(const Account& a, const std::string& name, int64_t ts) {
    return put("/v1/usernames/" + name, json{{"mavo_id", a.hex}, {"display", "d"}}.dump(),
               signed_headers(a, wire::kHeaderClaimTs, wire::kHeaderClaimSig, wire::kUsernameClaimLabel,
                              {name, a.hex}, ts))
        .status;
  }
  unsigned claim(const Account& a, const std::string& name) { return claim(a, name, tick()); }
  unsigned publish(const Account& a, const std::string& display, const std::string& avatar = "pic") {
    return put("/v1/profiles/" + a.hex, json{{"display", display}, {"avatar", avatar}, {"emoji_status", ""}}.dump(),
               signed_headers(a, wire::kHeaderProfileTs, wire::kHeaderProfileSig, wire::kProfileWriteLabel,
                              {a.hex, display, avatar, ""}, tick()))
        .status;
  }
  unsigned beat(const Account& a, const json& typing_to = nullptr) {
    const std::string target = typing_to.is_string() ? typing_to.get<std::string>() : std::string();
    return post("/v1/presence/" + a.hex, json{{"typingTo", typing_to}}.dump(),
                service_headers(a, wire::kPresenceBeatLabel, {a.hex, target}))
        .status;
  }
  json presence(const Account& peer, const Account& observer) {
    auto r = get("/v1/presence/" + peer.hex + "?observer=" + observer.hex,
                 service_headers(observer, wire::kObserverLabel, {observer.hex, peer.hex}));
    EXPECT_EQ(r.status, 200u) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  HttpResult watch(const Account& observer, const json& ids) {
    const std::string body = json{{"observer", observer.hex}, {"wait", 0}, {"watch", ids}}.dump();
    return post("/v1/presence-watch", body, service_headers(observer, wire::kObserverLabel, {observer.hex, body}));
  }
  HttpResult search(const std::string& q) { return get("/v1/users?q=" + q + "&kind="); }
  unsigned change_block(const Account& owner, bool add, const std::string& id) {
    const std::string target = "/v1/blocks/" + owner.hex + "/" + id;
    Headers h = service_headers(owner, wire::kBlocksLabel, {owner.hex, add ? "add" : "remove", id});
    return (add ? put(target, "", h) : del(target, h)).status;
  }
  json blocks(const Account& owner) {
    auto r = get("/v1/blocks/" + owner.hex, service_headers(owner, wire::kBlocksLabel, {owner.hex, "list", ""}));
    EXPECT_EQ(r.status, 200u) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  unsigned report_profile(const Account& reporter, const Account& target, const std::string& reason) {
    const int64_t ts = tick();
    auto sig = crypto::sign_ed25519(
        reporter.key, wire::signed_message(wire::kReportLabel, {reporter.hex, target.hex, reason}, static_cast<uint64_t>(ts)));
    return post("/v1/reports/profiles/" + target.hex,
                json{{"reporter", reporter.hex}, {"reason", reason}, {"report_ts", ts}, {"sig", base::base64_encode(sig)}}
                    .dump())
        .status;
  }
  unsigned delete_account(const Account& a) {
    const int64_t ts = tick();
    auto sig = crypto::sign_ed25519(a.key, wire::account_delete_signed_bytes(a.id, static_cast<uint64_t>(ts)));
    return del("/v1/accounts/" + a.id,
               {{std::string(wire::kHeaderAccountTs), std::to_string(ts)},
                {std::string(wire::kHeaderAccountSig), base::base64_encode(sig)}})
        .status;
  }

 private:
  int64_t ticks_ = 0;
};

// A signing clock may run a little ahead; a signature dated minutes ahead stays good for
// that much longer than one made now, and is refused.
TEST_F(RelayServices, ASignatureDatedAheadIsTakenOnlyWithinHalfAMinute) {
  auto alice = Account::make();
  EXPECT_EQ(claim(alice, "alice_ahead", now() + 4 * 60'000), 401u);
  EXPECT_EQ(claim(alice, "alice_ahead", now() + 31'000), 401u);
  EXPECT_EQ(get("/v1/usernames/alice_ahead").status, 404u);
  EXPECT_EQ(claim(alice, "alice_ahead", now() + 20'000), 200u);
  // Behind is forgiven as before.
  EXPECT_EQ(claim(alice, "alice_behind", now() - 4 * 60'000), 200u);
}

// An unblock names the blocked account in whichever spelling; either lifts a block made
// in the other.
TEST_F(RelayServices, AnUnblockInEitherSpellingLiftsTheBlock) {
  auto alice = Account::make();
  auto bob = Account::make();
  ASSERT_EQ(beat(alice), 200u);
  struct Case {
    const char* what;
    std::string blocked_as, unblocked_as;
  };
  for (const Case& c : {Case{"hex, then MAVO-", bob.hex, bob.id}, Case{"MAVO-, then hex", bob.id, bob.hex},
                        Case{"the same spelling", bob.id, bob.id}}) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(change_block(alice, true, c.blocked_as), 200u);
    ASSERT_EQ(presence(alice, bob)["online"], false);
    EXPECT_EQ(change_block(alice, false, c.unblocked_as), 200u);
    EXPECT_EQ(blocks(alice), json::array());
    EXPECT_EQ(presence(alice, bob)["online"], true);
  }
}

// Names that pass for the system's own voice are given to nobody, a look-alike of one
// neither; names that merely contain such a word are free.
TEST_F(RelayServices, NamesThatPassForTheSystemsOwnAreNotGiven) {
  auto alice = Account::make();
  for (std::string name : {"admin", "support", "security", "moderator", "mavo_team", "administrator", "adm1n",
                           "_admin_", "supp0rt", "s3curity", "mavoteam", "mavo_support", "official"}) {
    EXPECT_EQ(claim(alice, name), 409u) << name;
    EXPECT_EQ(get("/v1/usernames/" + name).status, 404u) << name;
  }
  // A group's public name is judged alike.
  const std::string chat = "chat-reserved";
  const int64_t ts = tick();
  EXPECT_EQ(put("/v1/groups/" + chat + "/username/support", json{{"owner", alice.id}, {"display", "d"}}.dump(),
                signed_headers(alice, wire::kHeaderServiceTs, wire::kHeaderServiceSig, wire::kGroupUsernameLabel,
                               {chat, "support", alice.id}, ts))
                .status,
            409u);
  for (std::string name : {"admiral", "supporters", "security_bob", "alice_mod"}) {
    EXPECT_EQ(claim(alice, name), 200u) << name;
  }
}

// A search needs three characters, and one client gets only so many answers a minute:
// the directory cannot be listed one letter at a time.
TEST_F(RelayServices, TheDirectoryCannotBeListedOneLetterAtATime) {
  auto alice = Account::make();
  auto boris = Account::make();
  ASSERT_EQ(claim(alice, "alice_dir"), 200u);
  ASSERT_EQ(claim(boris, "борис_dir"), 200u);
  auto hits = [&](const std::string& q) {
    auto r = search(encode_every_byte(q));
    EXPECT_EQ(r.status, 200u) << q;
    return json::parse(r.body, nullptr, false).size();
  };
  for (std::string q : {"a", "b", "_", "al", "бо"}) EXPECT_EQ(hits(q), 0u) << q;
  EXPECT_EQ(hits("ali"), 1u);
  EXPECT_EQ(hits("бор"), 1u);
  unsigned answered = 0, refused = 0;
  for (int i = 0; i < 100 && refused == 0; ++i) {
    auto status = search("alice").status;
    (status == 200u ? answered : refused) += 1;
    if (status != 200u) {
      EXPECT_EQ(status, 429u);
    }
  }
  EXPECT_EQ(refused, 1u) << "answered " << answered;
  clock.advance(60'000);
  EXPECT_EQ(hits("alice"), 1u);
}

// A watch covers what one chat needs, of identities only, each once,
// and one key may not loop it without pause.
TEST_F(RelayServices, AWatchIsBoundedToIdentitiesAndPaced) {
  auto observer = Account::make();
  auto alice = Account::make();
  ASSERT_EQ(beat(alice), 200u);
  auto ids = [](size_t n) {
    json out = json::array();
    for (size_t i = 0; i < n; ++i) out.push_back(base::hex_encode(base::random_array<32>()));
    return out;
  };
  auto most = ids(1000);
  auto r = watch(observer, most);
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(json::parse(r.body).size(), 1000u);
  auto too_many = most;
  too_many.push_back(alice.hex);
  EXPECT_EQ(watch(observer, too_many).status, 400u);

  r = watch(observer, json{alice.hex, alice.hex, alice.hex});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(json::parse(r.body), json({{alice.hex, {{"online", true}, {"lastSeen", now()}, {"typing", false}}}}));
  // The other spelling of an identity is the same account, answered under the name it was asked by.
  r = watch(observer, json{alice.id, alice.hex});
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(json::parse(r.body).size(), 1u);
  for (const json& bad : {json("someone"), json(""), json(7), json(std::string(64, 'z'))}) {
    EXPECT_EQ(watch(observer, json{alice.hex, bad}).status, 400u) << bad.dump();
  }

  unsigned refused = 0;
  for (int i = 0; i < 100 && refused == 0; ++i) {
    auto status = watch(observer, json{alice.hex}).status;
    if (status != 200u) {
      EXPECT_EQ(status, 429u);
      ++refused;
    }
  }
  EXPECT_EQ(refused, 1u);
  // Another key is not held up by it, and the first is answered again a minute later.
  EXPECT_EQ(watch(alice, json{observer.hex}).status, 200u);
  clock.advance(60'000);
  EXPECT_EQ(watch(observer, json{alice.hex}).status, 200u);
}

// A beat is held only for the online window: a key that beat once and was never seen
// again leaves nothing behind, while an account in the directory keeps its last-seen
// time. Typing is shown to identities only.
TEST_F(RelayServices, ABeatIsHeldOnlyForTheOnlineWindow) {
  auto fresh = Account::make();
  auto listed = Account::make();
  auto observer = Account::make();
  ASSERT_EQ(publish(listed, "Listed"), 200u);
  ASSERT_EQ(beat(fresh), 200u);
  ASSERT_EQ(beat(listed), 200u);
  const int64_t at = now();
  EXPECT_EQ(presence(fresh, observer)["online"], true);
  clock.advance(61'000);
  EXPECT_EQ(presence(fresh, observer), json({{"online", false}, {"lastSeen", 0}, {"typing", false}}));
  EXPECT_EQ(presence(listed, observer), json({{"online", false}, {"lastSeen", at}, {"typing", false}}));
  // Beating again brings it back.
  ASSERT_EQ(beat(listed), 200u);
  EXPECT_EQ(presence(listed, observer)["lastSeen"], now());

  for (std::string target : {std::string("chat-1"), std::string("someone"), std::string(64, 'z')}) {
    EXPECT_EQ(beat(fresh, target), 400u) << target;
  }
  EXPECT_EQ(presence(fresh, observer)["online"], false);
  ASSERT_EQ(beat(fresh, observer.id), 200u);
  EXPECT_EQ(presence(fresh, observer)["typing"], true);
}

// A deleted account leaves the directory: its name is free, its profile and photo are
// gone from reads and searches, and its key writes nothing more.
TEST_F(RelayServices, ADeletedAccountLeavesTheDirectory) {
  auto alice = Account::make();
  auto bob = Account::make();
  ASSERT_EQ(claim(alice, "alice_gone"), 200u);
  ASSERT_EQ(publish(alice, "Alice Gone", "photo"), 200u);
  ASSERT_EQ(beat(alice), 200u);
  ASSERT_EQ(delete_account(alice), 200u);

  EXPECT_EQ(get("/v1/usernames/alice_gone").status, 404u);
  EXPECT_EQ(get("/v1/profiles/" + alice.hex).status, 404u);
  EXPECT_EQ(get("/v1/profiles/" + alice.id).status, 404u);
  EXPECT_EQ(json::parse(search("alice").body), json::array());
  EXPECT_EQ(presence(alice, bob), json({{"online", false}, {"lastSeen", 0}, {"typing", false}}));

  EXPECT_EQ(claim(alice, "alice_again"), 410u);
  EXPECT_EQ(publish(alice, "Back"), 410u);
  EXPECT_EQ(beat(alice), 410u);
  EXPECT_EQ(get("/v1/usernames/alice_again").status, 404u);
  EXPECT_EQ(get("/v1/profiles/" + alice.hex).status, 404u);
  EXPECT_EQ(presence(alice, bob)["online"], false);

  EXPECT_EQ(claim(bob, "alice_gone"), 200u);
  EXPECT_EQ(json::parse(get("/v1/usernames/alice_gone").body)["mavo_id"], bob.hex);
}

// One key files a bounded number of reports a day; others are not held up by it.
TEST_F(RelayServices, OneKeyFilesTwentyReportsADay) {
  auto reporter = Account::make();
  auto other = Account::make();
  auto target = Account::make();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(report_profile(reporter, target, "spam " + std::to_string(i)), 200u) << i;
  EXPECT_EQ(report_profile(reporter, target, "one more"), 429u);
  EXPECT_EQ(report_profile(other, target, "spam"), 200u);
  restart();
  EXPECT_EQ(report_profile(reporter, target, "after a restart"), 429u);
  clock.advance(24 * 3600 * 1000 + 1);
  EXPECT_EQ(report_profile(reporter, target, "the next day"), 200u);
}

}  // namespace
}  // namespace mavo::relay::test
