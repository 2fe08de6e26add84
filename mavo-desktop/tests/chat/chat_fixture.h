#pragma once
// Accounts made by "create_account" in this process (in-memory keyring, folders of the
// test's own) against the relay stand-in, run as a child process; the chat commands are
// called as the dispatcher calls their bodies.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "mavo/core/engine/client.h"
#include "mavo/core/engine/loops.h"
#include "mavo/core/group/perms.h"
#include "mavo/desktop/commands/account/session.h"
#include "mavo/desktop/commands/chat/chat_send.h"
#include "mavo/desktop/platform/keyring.h"
#include "mavo/desktop/testing/run.h"
#include "mavo/tools/relay_process.h"

namespace mavo::desktop::test {

namespace fs = std::filesystem;
using nlohmann::json;

using testing::run;

// Valid recovery phrases, one per account of a test.
inline const char* const kPhrases[] = {
    "legal winner thank year wave sausage worth useful legal winner thank yellow",
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about",
    "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong",
    "letter advice cage absurd amount doctor acoustic avoid letter advice cage above",
};

inline std::vector<std::string> words(std::string_view phrase) {
  std::vector<std::string> out;
  std::istringstream in{std::string(phrase)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

inline fs::path fresh_dir(const char* what) {
  std::string tmpl = (fs::temp_directory_path() / (std::string("mavo-chat-") + what + "-XXXXXX")).string();
  return ::mkdtemp(tmpl.data());
}

struct ChatAccount {
  AccountServices services;
  core::CoreState core;
  core::TransportState transport;
  core::ProxyState proxy;
  core::RecordingEventSink sink;
  std::string id;

  core::Client& c() {
    auto g = core.try_lock();
    EXPECT_TRUE(g.has_value()) << "the lock is held";
    return *g->client();
  }
  bool pass() { return run(core::receive_pass(core, sink)); }

  // One text column of the chat's row (none when NULL or no row).
  std::optional<std::string> chat_column(std::string_view chat, std::string_view column) {
    std::string sql = "SELECT " + std::string(column) + " FROM chats WHERE chat_id = ?1";
    core::SqlValue p[] = {chat};
    auto r = c().store->connection().query_row<std::optional<std::string>>(
        sql, p, [](const core::SqlRow& row) { return core::row_get_opt_string(row, 0); });
    EXPECT_TRUE(r.has_value());
    return r && *r ? **r : std::nullopt;
  }

  // Rows of a chat, oldest first, without the system's own lines.
  std::vector<core::MessageRow> messages(std::string_view chat) {
    std::string sql = "SELECT " + std::string(core::kMessageColumns) +
                      " FROM messages WHERE chat_id = ?1 AND sender <> ?2 ORDER BY id";
    core::SqlValue p[] = {chat, core::kSystemSender};
    auto rows = c().store->query_messages(sql, p);
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<core::MessageRow>{};
  }
};

class ChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tools::RelayProcess::available()) GTEST_SKIP() << "relay program not built: " << tools::RelayProcess::program();
    core::reset_slow_mode_for_tests();
    dir_ = fresh_dir("test");
    auto r = tools::RelayProcess::start(dir_ / "relay");
    ASSERT_TRUE(r.has_value()) << r.error();
    relay_process_ = std::move(*r);
    relay_.set(relay_process_->http_url());
  }
  void TearDown() override {
    accounts_.clear();
    relay_process_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // A new account with its key packages published.
  ChatAccount& account(size_t n) {
    auto a = std::make_unique<ChatAccount>();
    fs::path home = dir_ / ("acct-" + std::to_string(n));
    a->services.keyring = std::make_unique<MemoryKeyring>();
    a->services.device_keys = file_device_key_store(home / "keys");
    a->services.folders = DataFolders::fixed(home / "app");
    a->services.slot.set("");
    RelaySettings net{relay_, a->proxy, a->transport};
    auto profile = run(create_account(a->services, a->core, net, words(kPhrases[n]), "User", std::to_string(n),
                                      std::nullopt, true));
    EXPECT_TRUE(profile) << profile.error();
    if (profile) a->id = (*profile)["mavoId"].get<std::string>();
    auto reg = run(chat_register(a->core));
    EXPECT_TRUE(reg) << reg.error();
    accounts_.push_back(std::move(a));
    return *accounts_.back();
  }

  // `a` starts the one-to-one chat, `b` accepts it; gives the chat id.
  std::string connect(ChatAccount& a, ChatAccount& b) {
    std::string chat_id = core::direct_chat_id(a.id, b.id);
    auto started = run(chat_start(a.core, chat_id, b.id));
    EXPECT_TRUE(started) << started.error();
    auto accepted = run(chat_accept(b.core, chat_id, a.id));
    EXPECT_TRUE(accepted) << accepted.error();
    if (accepted) {
      EXPECT_EQ(*accepted, true);
    }
    return chat_id;
  }

  fs::path dir_;
  core::RelayState relay_;
  std::unique_ptr<tools::RelayProcess> relay_process_;
  std::vector<std::unique_ptr<ChatAccount>> accounts_;
};

// The text of an answer that should have failed.
inline std::string error_of(const CommandResult& r) { return r ? "(success: " + r->dump() + ")" : r.error(); }

}  // namespace mavo::desktop::test
