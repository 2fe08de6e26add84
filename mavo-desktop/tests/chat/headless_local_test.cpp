// The local chat commands end to end through `Mavo --headless`, with the relay stand-in
// and a real Secret Service (gnome-keyring under its own session bus).
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <thread>

#include <sys/stat.h>

#include "mavo/core/transport/relay_transport.h"
#include "mavo/desktop/testing/folder.h"
#include "mavo/desktop/testing/headless_process.h"
#include "mavo/tools/relay_process.h"

namespace mavo::desktop {
namespace {

using nlohmann::json;
using testing::HeadlessProcess;
using testing::Folder;
namespace fs = std::filesystem;

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs the program inside a session bus of its own with an unlocked keyring.
fs::path keyring_wrapper(const fs::path& dir) {
  fs::path script = dir / "with-keyring.sh";
  std::ofstream(script) << "#!/bin/sh\n"
                           "mkdir -p \"$HOME/.cache\" \"$XDG_DATA_HOME/keyrings\"\n"
                           "exec dbus-run-session -- sh -c '"
                           "eval $(printf chat-e2e-password | gnome-keyring-daemon --unlock --components=secrets) "
                           ">/dev/null 2>&1; exec \"$0\" \"$@\"' "
                        << HeadlessProcess::default_program().string() << " \"$@\"\n";
  ::chmod(script.c_str(), 0755);
  return script;
}

TEST(HeadlessLocal, SavedScheduledSearchAndDraftsThroughTheProgram) {
  if (!tools::RelayProcess::available()) GTEST_SKIP() << "relay stand-in not built";
  if (!have("dbus-run-session") || !have("gnome-keyring-daemon")) GTEST_SKIP() << "no Secret Service here";
  Folder dir("mavo-chat-e2e");
  auto relay = tools::RelayProcess::start(dir.path / "relay");
  ASSERT_TRUE(relay) << relay.error();
  HeadlessProcess::Options o;
  o.data_home = dir.path / "home";
  o.program = keyring_wrapper(dir.path);
  o.env = {{"MAVO_BOOTSTRAP_HOSTS", ""}};
  auto started = HeadlessProcess::start(o);
  ASSERT_TRUE(started) << started.error();
  auto& m = **started;

  EXPECT_EQ(m.call("saved_send", {{"text", "x"}})["error"], "no account");
  ASSERT_EQ(m.call("set_relay", {{"url", (*relay)->http_url()}})["ok"], nullptr);
  json phrase = json::array();
  for (const char* w : {"legal", "winner", "thank", "year", "wave", "sausage", "worth", "useful", "legal", "winner",
                        "thank", "yellow"})
    phrase.push_back(w);
  auto created = m.call("create_account",
                        {{"mnemonic", phrase}, {"firstName", "Ann"}, {"lastName", ""}, {"avatar", nullptr}, {"fresh", true}});
  ASSERT_TRUE(created.contains("ok")) << created.dump();

  auto note = m.call("saved_send", {{"text", "remember the milk"}});
  ASSERT_TRUE(note["ok"].is_string()) << note.dump();
  EXPECT_EQ(m.call("saved_pin", {{"target", note["ok"]}})["ok"], nullptr);
  EXPECT_EQ(m.call("chat_pinned", {{"chatId", "saved"}})["ok"], note["ok"]);
  auto hits = m.call("search_messages", {{"query", "mil"}, {"limit", nullptr}});
  ASSERT_EQ(hits["ok"].size(), 1u) << hits.dump();
  EXPECT_EQ(hits["ok"][0]["msgId"], note["ok"]);
  EXPECT_TRUE(m.call("search_messages", {{"query", "milk"}, {"limit", -1}}).contains("error"));
  EXPECT_TRUE(m.call("search_messages", {{"query", "milk"}, {"limit", 2.5}}).contains("error"));

  // A scheduled note is appended by the program's own scheduled-send loop.
  auto entry = m.call("schedule_send", {{"chatId", "saved"}, {"text", "later note"}, {"fireAt", core::now_ms() + 500}});
  ASSERT_TRUE(entry["ok"].is_string()) << entry.dump();
  EXPECT_EQ(m.call("scheduled_list", {{"chatId", "saved"}})["ok"].size(), 1u);
  auto fired = m.wait_event("chat:event", std::chrono::seconds(40));
  ASSERT_TRUE(fired);
  EXPECT_EQ((*fired)["payload"]["chat_id"], "saved");
  EXPECT_EQ((*fired)["payload"]["event"]["id"], entry["ok"]);
  auto history = m.call("chat_history", {{"chatId", "saved"}});
  ASSERT_EQ(history["ok"].size(), 2u) << history.dump();
  EXPECT_EQ(history["ok"][1]["body"], "later note");
  EXPECT_EQ(m.call("scheduled_list", {{"chatId", "saved"}})["ok"], json::array());

  // Drafts through the relay under the phrase's draft key, read from the keyring.
  EXPECT_EQ(m.call("draft_push", {{"chatId", "chat-1"}, {"text", "unfinished"}, {"ts", 11}})["ok"], nullptr);
  EXPECT_EQ(m.call("draft_pull")["ok"], json::parse(R"([{"chatId":"chat-1","text":"unfinished","ts":11}])"));

  EXPECT_EQ(m.call("chat_forget", {{"chatId", "saved"}})["ok"], nullptr);
  EXPECT_EQ(m.call("chat_history", {{"chatId", "saved"}})["ok"], json::array());
  // The program does not yet wait for blocking work still running when it exits (the
  // receive loop's long poll): with no account and no relay, none is left running.
  EXPECT_EQ(m.call("logout")["ok"], nullptr);
  (*relay)->stop();
  EXPECT_EQ(m.finish(), 0);
}

}  // namespace
}  // namespace mavo::desktop
