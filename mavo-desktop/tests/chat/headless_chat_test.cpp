// Two real `Mavo --headless` programs, each with its own keyring and data folder, and one
// relay stand-in: accounts, a chat started and accepted, messages both ways.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include "mavo/desktop/testing/folder.h"
#include "mavo/desktop/testing/headless_process.h"
#include "mavo/desktop/testing/keyring_session.h"
#include "mavo/tools/relay_process.h"

namespace mavo::desktop {
namespace {

using nlohmann::json;
using testing::HeadlessProcess;
using testing::KeyringSession;
using testing::Folder;
namespace fs = std::filesystem;

// Runs two headless programs against one relay and takes both from an empty folder to a two-way
// conversation. Each pass of the setup loop starts a keyring, hands its bus address to a program,
// sets the relay, creates an account and registers it for chat. The chat id is built afterwards,
// since it needs both account ids. Commands that should succeed go through `ok`, which records a
// failure and carries on, while incoming messages are polled for with `wait_text`.
struct Instance {
  // Declared before `program` because members are destroyed in reverse order: the process handle
  // goes first, and the keyring its program talks to goes last.
  KeyringSession keyring;
  std::unique_ptr<HeadlessProcess> program;
  std::string id;
};

// A failed call yields null, and so does a command that succeeds with null. Only the recorded
// expectation tells the two apart, so a caller comparing with nullptr relies on it.
json ok(HeadlessProcess& p, const std::string& cmd, const json& args = json::object()) {
  json answer = p.call(cmd, args);
  EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << answer.dump();
  return answer.contains("ok") ? answer["ok"] : json();
}

// The history of a chat as the program's own store holds it is not reachable from here;
// what the other side received arrives as "chat:event".
std::optional<json> wait_text(HeadlessProcess& p, const std::string& text) {
  // A steady clock keeps the 60 second limit unaffected by changes to the system time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    for (const auto& e : p.events()) {
      // The name is tested first so that the payload is indexed only for chat events. `value`
      // supplies "" for a missing key, which passes over events that carry no text.
      if (e.value("event", "") == "chat:event" && e["payload"]["event"].value("text", "") == text) return e["payload"];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return std::nullopt;
}

TEST(HeadlessChat, StartAcceptAndTalk) {
  if (!tools::RelayProcess::available()) GTEST_SKIP() << "relay stand-in not built";
  if (!KeyringSession::available()) GTEST_SKIP() << "no dbus-run-session or gnome-keyring-daemon";
  Folder dir("mavo-chat-e2e");
  auto relay = tools::RelayProcess::start(dir.path / "relay");
  ASSERT_TRUE(relay) << relay.error();

  const char* phrases[] = {"legal winner thank year wave sausage worth useful legal winner thank yellow",
                           "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong"};
  Instance inst[2];
  for (int i = 0; i < 2; ++i) {
    fs::path home = dir.path / ("home-" + std::to_string(i));
    fs::create_directories(home);
    ASSERT_TRUE(inst[i].keyring.start(home / "keyring")) << "no Secret Service";
    HeadlessProcess::Options o;
    o.data_home = home;
    o.env = {{"DBUS_SESSION_BUS_ADDRESS", inst[i].keyring.address()}};
    auto started = HeadlessProcess::start(o);
    ASSERT_TRUE(started) << started.error();
    // Ownership moves into `inst`, so the process outlives this pass of the loop.
    inst[i].program = std::move(*started);
    auto& p = *inst[i].program;
    EXPECT_EQ(ok(p, "set_relay", {{"url", (*relay)->http_url()}}), nullptr);
    json words = json::array();
    std::istringstream in(phrases[i]);
    for (std::string w; in >> w;) words.push_back(w);
    json profile = ok(p, "create_account",
                      {{"mnemonic", words}, {"firstName", "User"}, {"lastName", std::to_string(i)}, {"fresh", true}});
    ASSERT_TRUE(profile.is_object()) << profile.dump();
    inst[i].id = profile["mavoId"].get<std::string>();
    EXPECT_EQ(ok(p, "chat_register"), nullptr);
  }
  auto& a = *inst[0].program;
  auto& b = *inst[1].program;
  const std::string& ida = inst[0].id;
  const std::string& idb = inst[1].id;
  // The smaller id comes first, so both sides arrive at one name: ids "A" and "B" give "A__B"
  // whichever side builds it.
  const std::string chat = ida < idb ? ida + "__" + idb : idb + "__" + ida;

  // Arguments are checked before any body runs.
  EXPECT_EQ(b.call("chat_send", {{"chatId", chat}, {"text", "x"}, {"mentions", json::array()}})["error"],
            "invalid args `silent` for command `chat_send`: command chat_send missing required key silent");
  EXPECT_EQ(b.call("chat_send_file", {{"chatId", chat}, {"name", "n"}, {"mime", ""}, {"bytes", {1, 300}}})["error"],
            "invalid args `bytes` for command `chat_send_file`: invalid value: integer `300`, expected u8");
  // The page's form: Base64 text.
  EXPECT_EQ(b.call("chat_send_file", {{"chatId", chat}, {"name", "n"}, {"mime", ""}, {"bytes", "AQ="}})["error"],
            "invalid args `bytes` for command `chat_send_file`: invalid value: string, expected Base64 bytes");
  // "AQI=" is well-formed Base64 for the bytes 1 and 2, so the call gets past the argument check
  // and fails on the chat instead.
  EXPECT_EQ(b.call("chat_send_file", {{"chatId", chat}, {"name", "n"}, {"mime", ""}, {"bytes", "AQI="}})["error"],
            "chat not open");
  EXPECT_EQ(b.call("chat_send", {{"chatId", chat}, {"text", "x"}, {"mentions", json::array()}, {"silent", false}})["error"],
            "chat not open");

  EXPECT_EQ(ok(a, "chat_start", {{"chatId", chat}, {"peer", idb}}), nullptr);
  // Bob's receive loop may join the invitation first; either way the chat is open.
  EXPECT_EQ(ok(b, "chat_accept", {{"chatId", chat}, {"peer", ida}}), true);

  json sent = ok(a, "chat_send", {{"chatId", chat}, {"text", "hello from a"}, {"mentions", json::array()}, {"silent", false}});
  ASSERT_TRUE(sent.is_string());
  auto heard = wait_text(b, "hello from a");
  ASSERT_TRUE(heard) << "b never received the message";
  EXPECT_EQ((*heard)["chat_id"], chat);
  EXPECT_EQ((*heard)["from"], ida);
  // The id answered to the sender is the one the receiver sees, which lets either side refer to
  // the message later, as the reaction below does.
  EXPECT_EQ((*heard)["event"]["id"], sent);

  json reply = ok(b, "chat_send", {{"chatId", chat}, {"text", "hello from b"}, {"mentions", {ida}}, {"silent", true}});
  ASSERT_TRUE(reply.is_string());
  auto back = wait_text(a, "hello from b");
  ASSERT_TRUE(back) << "a never received the answer";
  EXPECT_EQ((*back)["from"], idb);
  // `json{ida}` is an array with one element, not a bare string.
  EXPECT_EQ((*back)["event"]["mentions"], json{ida});
  EXPECT_EQ((*back)["event"]["silent"], true);

  EXPECT_EQ(ok(a, "chat_react", {{"chatId", chat}, {"target", reply}, {"emoji", "👍"}, {"add", true}}), nullptr);
  EXPECT_EQ(a.finish(), 0);
  EXPECT_EQ(b.finish(), 0);
}

}  // namespace
}  // namespace mavo::desktop
