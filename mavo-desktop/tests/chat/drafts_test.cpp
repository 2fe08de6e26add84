// Drafts sealed under the draft key and kept on the relay: between two devices of one
// account through the relay stand-in, the wire format against a fake relay, and the
// devices that hold no draft key.
#include <nlohmann/json.hpp>

#include "../../../mavo-core/tests/net/fakes.h"
#include "../account/account_test_util.h"
#include "mavo/core/transport/http_client.h"
#include "mavo/crypto/blake3.h"
#include "mavo/crypto/secretbox.h"
#include "mavo/desktop/account/account_keys.h"
#include "mavo/desktop/commands/account/session.h"
#include "mavo/desktop/commands/chat/chat_local.h"
#include "mavo/tools/relay_process.h"
#include "mavo/wire/relay_auth.h"

namespace mavo::desktop {
namespace {

using nlohmann::json;
using test::CannedResponse;
using test::FakeHttpServer;
using test::run;
using test::SeenRequest;
using testing::EnvVar;
using testing::kPhrase;
using testing::TempDir;

// Splits on any run of whitespace, so double spaces never yield an empty word.
std::vector<std::string> words(std::string_view phrase) {
  std::vector<std::string> out;
  std::istringstream in{std::string(phrase)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// One device: its keyring, folders and session.
struct Device {
  AccountServices services;
  core::CoreState core;
  UnlockState unlock;

  // Keys, app data and keyring are separate for each device, so two devices built from the same
  // phrase can learn of each other's drafts only through the relay.
  Device(const std::filesystem::path& dir) {
    services.keyring = std::make_unique<MemoryKeyring>();
    services.device_keys = file_device_key_store(dir / "keys");
    services.folders = DataFolders::fixed(dir / "app");
    services.slot.set("");
  }
  // Puts a secret into the keyring without creating an account. The device then has something to
  // derive a key from, or not, while its core holds no identity.
  void keep_secret(std::string_view text) {
    ASSERT_TRUE(services.keyring->write(credential_entry(""), base::as_bytes(text)));
  }
};

// Starts a real relay for each test and offers the two draft commands with a choice of relay, so a
// test can aim the same device at the real one or at a fake.
class Drafts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip covers the whole fixture, including the tests that talk only to a fake relay.
    if (!tools::RelayProcess::available()) GTEST_SKIP() << "relay program not built";
    auto started = tools::RelayProcess::start(dir.path() / "relay");
    ASSERT_TRUE(started) << started.error();
    relay_process = std::move(*started);
    relay.set(relay_process->http_url());
  }
  // The account follows from the phrase, so two calls with the default phrase give two devices of
  // one account. The name is also the folder under the test directory and must differ within a
  // test.
  std::unique_ptr<Device> device_with_account(const std::string& name, std::string_view phrase = kPhrase) {
    auto d = std::make_unique<Device>(dir.path() / name);
    auto r = run(create_account(d->services, d->core, {relay, proxy, transport}, words(phrase), name, "", std::nullopt,
                                true));
    EXPECT_TRUE(r) << r.error();
    return d;
  }
  CommandResult push(Device& d, const core::RelayState& at, std::string chat, std::string text, int64_t ts) {
    return run(draft_push(d.services, d.core, {at, proxy}, d.unlock, std::move(chat), std::move(text), ts));
  }
  CommandResult pull(Device& d, const core::RelayState& at) {
    return run(draft_pull(d.services, d.core, {at, proxy}, d.unlock));
  }
  // Needs a loaded account and a free lock; it must not be called while a command still holds the
  // state.
  std::string account_id(Device& d) { return d.core.try_lock().value()->identity; }

  // Declared before the relay process and so destroyed after it: the relay has its files in here
  // and has to stop first.
  TempDir dir;
  std::unique_ptr<tools::RelayProcess> relay_process;
  core::RelayState relay;
  core::ProxyState proxy;
  core::TransportState transport;
};

TEST_F(Drafts, FollowTheAccountToItsOtherDevice) {
  auto laptop = device_with_account("laptop");
  auto desktop = device_with_account("desktop");
  // Without this, an empty or missing draft below could simply mean that the devices hold
  // different accounts.
  ASSERT_EQ(account_id(*laptop), account_id(*desktop));
  EXPECT_EQ(*pull(*desktop, relay), json::array());
  EXPECT_EQ(*push(*laptop, relay, "chat-1", "half a thought", 42), nullptr);
  // An empty text is sent and comes back as a record like any other, so clearing a draft on one
  // device reaches the other.
  EXPECT_EQ(*push(*laptop, relay, "chat-2", "", 7), nullptr);
  auto got = pull(*desktop, relay);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, json::parse(R"([{"chatId":"chat-1","text":"half a thought","ts":42},
                                  {"chatId":"chat-2","text":"","ts":7}])"));
  // The other way round, and a newer draft replaces the older one.
  EXPECT_EQ(*push(*desktop, relay, "chat-1", "the whole thought", 43), nullptr);
  auto back = pull(*laptop, relay);
  ASSERT_TRUE(back) << back.error();
  // The replaced draft is still the first entry, and there is one entry for it, not two.
  EXPECT_EQ((*back)[0], json::parse(R"({"chatId":"chat-1","text":"the whole thought","ts":43})"));
  // Another account sees none of them.
  auto other = device_with_account("other", "abandon abandon abandon abandon abandon abandon abandon abandon "
                                            "abandon abandon abandon about");
  EXPECT_EQ(*pull(*other, relay), json::array());
}

TEST_F(Drafts, NobodyElseCanWriteAnAccountsDrafts) {
  auto laptop = device_with_account("laptop");
  ASSERT_EQ(*push(*laptop, relay, "chat-1", "mine", 1), nullptr);
  const std::string id = account_id(*laptop);
  // A bare HTTP client is used because the push command would always sign with the account's own
  // key.
  auto http = core::HttpClient::build({});
  ASSERT_TRUE(http);
  // The body has the right shape and a later timestamp than the stored draft, so it would replace
  // that draft if the signature were not checked.
  const std::string body = R"({"chatId":"chat-1","blob":[1,2,3],"ts":99})";
  // A request that fails in transport gives 0, which can't be mistaken for the expected 401.
  auto put = [&](std::vector<std::pair<std::string, std::string>> headers) {
    core::HttpRequest req;
    req.method = "PUT";
    req.url = relay_process->http_url() + "/v1/drafts/" + id;
    req.body = base::to_bytes(body);
    req.headers = std::move(headers);
    auto r = (*http)->perform(req);
    return r ? r->status : 0L;
  };
  // Unsigned; signed by a stranger who names the account.
  EXPECT_EQ(put({}), 401);
  auto stranger = crypto::ed25519_signing_key(base::random_array<32>());
  // The current time is used so that the refusal can't be put down to an old timestamp.
  const int64_t ts = core::now_ms();
  // The signature is correct for the stranger's key and covers the account id, the hash of this
  // very body and the time. Only the key does not belong to the named account.
  auto sig = crypto::sign_ed25519(
      stranger, wire::drafts_signed_bytes(id, id, crypto::blake3_hash(base::as_bytes(body)), static_cast<uint64_t>(ts)));
  EXPECT_EQ(put({{"x-deq-sender", id}, {"x-deq-ts", std::to_string(ts)}, {"x-deq-sig", base::base64_encode(sig)}}), 401);
  // The stored draft can still be opened and is unchanged after both attempts.
  auto got = pull(*laptop, relay);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, json::parse(R"([{"chatId":"chat-1","text":"mine","ts":1}])"));
}

TEST_F(Drafts, TheWireFormatAndWhatComesBack) {
  auto laptop = device_with_account("laptop");
  // Derived from the same phrase as the device's own key, so the test can seal records that the
  // device is able to open.
  auto key = derive_draft_key_from(kPhrase);
  ASSERT_TRUE(key);
  // The sealed bytes become a JSON array of numbers, the form in which a blob travels.
  auto sealed = [&](std::string_view text) { return json(crypto::seal_secret_box(key->view().first<32>(), base::as_bytes(text))); };
  CannedResponse answer{200, ""};
  // The handler reads the answer through a reference, so each later assignment decides what the
  // next request gets.
  FakeHttpServer fake([&](const SeenRequest&) { return answer; });
  core::RelayState at(fake.url());

  // An empty text and a negative timestamp are both passed on as they are, and an empty body with
  // status 200 is enough for success.
  ASSERT_EQ(*push(*laptop, at, "chat-1", "", -5), nullptr);
  ASSERT_EQ(fake.seen().size(), 1u);
  const SeenRequest put = fake.seen()[0];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, "/v1/drafts/" + account_id(*laptop));
  EXPECT_EQ(put.headers.at("content-type"), "application/json");
  EXPECT_EQ(put.headers.at("x-deq-sender"), account_id(*laptop));
  EXPECT_TRUE(put.headers.contains("x-deq-sig"));
  auto record = json::parse(put.body);
  EXPECT_EQ(record["chatId"], "chat-1");
  EXPECT_EQ(record["ts"], -5);
  EXPECT_EQ(record["blob"].size(), 28u);  // nonce and tag around nothing

  // Any status outside 200-299 is a push that did not happen.
  for (int status : {500, 401, 404, 302}) {
    answer = {status, "no"};
    auto r = push(*laptop, at, "chat-1", "x", 1);
    ASSERT_FALSE(r) << status;
    EXPECT_EQ(r.error(), core::status_text(status)) << status;
  }

  const auto other_key = base::random_array<32>();
  // Sealed with the right key, so it opens; what fails is only that the content is not valid
  // UTF-8.
  const auto not_utf8 = crypto::seal_secret_box(key->view().first<32>(), base::Bytes{0xff, 0xfe});
  // A record that can't be opened or read is dropped alone and the others are still returned. Of
  // these six, two survive: the good one, and the one without a timestamp, which gets 0 and whose
  // unknown field is ignored.
  json records = json::array({
      {{"chatId", "good"}, {"blob", sealed("hello")}, {"ts", 3}},
      {{"chatId", "short"}, {"blob", {1, 2, 3}}, {"ts", 4}},
      {{"chatId", "foreign"}, {"blob", crypto::seal_secret_box(other_key, base::as_bytes(std::string_view("x")))}},
      {{"chatId", "bytes"}, {"blob", not_utf8}},
      {{"chatId", "no-ts"}, {"blob", sealed("undated")}, {"extra", true}},
      {{"chatId", "no-blob"}},
  });
  answer = {200, records.dump()};
  auto got = pull(*laptop, at);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, json::parse(R"([{"chatId":"good","text":"hello","ts":3},{"chatId":"no-ts","text":"undated","ts":0}])"));
  EXPECT_EQ(fake.seen().back().method, "GET");
  EXPECT_TRUE(fake.seen().back().headers.contains("x-deq-sig"));

  // Here the reply itself has the wrong shape, and the whole pull fails instead of dropping one
  // record: a missing or doubled chat id, a timestamp that is text or a fraction, a byte of 256,
  // an entry that is no object, or text after the end.
  const std::string bad_bodies[] = {
      "not json", "{}", R"([{"blob":[1]}])", R"([{"chatId":"a","chatId":"b"}])", R"([{"chatId":"a","ts":"1"}])",
      R"([{"chatId":"a","blob":[256]}])", R"([{"chatId":"a","ts":1.5}])", "[1]", "[] []",
  };
  for (const auto& body : bad_bodies) {
    answer = {200, body};
    EXPECT_EQ(pull(*laptop, at).error(), "error decoding response body") << body;
  }
  answer = {200, "[]"};
  EXPECT_EQ(*pull(*laptop, at), json::array());
  // The body is a valid empty list, so the error shows that the status is looked at first.
  answer = {401, "[]"};
  EXPECT_EQ(pull(*laptop, at).error(), core::status_text(401));
}

TEST_F(Drafts, WithoutADraftKeyNothingIsSent) {
  // Answers every request with success, so a request sent by mistake shows up in the list of seen
  // ones and not as an error.
  FakeHttpServer fake([](const SeenRequest&) { return CannedResponse{200, "[]"}; });
  core::RelayState at(fake.url());
  // A linked device's secret is no phrase; an account whose app lock is closed; no secret.
  Device linked(dir.path() / "linked");
  linked.keep_secret("a-random-device-secret");
  Device locked(dir.path() / "locked");
  // The phrase is present but wrapped under a code, so it yields no key until the device is
  // unlocked.
  locked.keep_secret(testing::make_blob(kPhrase, "1234"));
  Device empty(dir.path() / "empty");
  EnvVar lock("MAVO_APP_LOCK", "1");
  for (Device* d : {&linked, &locked, &empty}) {
    // A device without a key answers as if all went well, with null and an empty list, so the
    // caller has no error to show.
    EXPECT_EQ(*push(*d, at, "chat-1", "x", 1), nullptr);
    EXPECT_EQ(*pull(*d, at), json::array());
  }
  EXPECT_TRUE(fake.seen().empty());
  // With the key but no account loaded.
  Device unloaded(dir.path() / "unloaded");
  // The plain phrase gives a key, and now the missing account is reported. The three devices above
  // had no account either, so the key must be looked for before the account.
  unloaded.keep_secret(kPhrase);
  EXPECT_EQ(push(unloaded, at, "chat-1", "x", 1).error(), "no account");
  EXPECT_EQ(pull(unloaded, at).error(), "no account");
  // The unlocked secret opens the key again.
  locked.unlock.set_unlocked(base::SecretBytes::from_text(kPhrase));
  // The answer changes from null to this error, which shows that the key was found after the
  // unlock.
  EXPECT_EQ(push(locked, at, "chat-1", "x", 1).error(), "no account");
  EXPECT_TRUE(fake.seen().empty());
}

}  // namespace
}  // namespace mavo::desktop
