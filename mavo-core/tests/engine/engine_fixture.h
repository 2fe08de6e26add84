#pragma once
// Accounts against the relay stand-in run as a child process, and the chats they start.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "../net/fakes.h"
#include "mavo/core/engine/client.h"
#include "mavo/core/engine/core_state.h"
#include "mavo/core/engine/loops.h"
#include "mavo/core/transport/http_transport.h"
#include "mavo/crypto/credential.h"
#include "mavo/tools/relay_process.h"

namespace mavo::test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace mavo::core;
namespace wire = mavo::wire;

// In memory where the system offers it: a store's many commits need no disk there.
inline fs::path fresh_dir(const char* what) {
  fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  std::string tmpl = (base / (std::string("mavo-engine-") + what + "-XXXXXX")).string();
  return mkdtemp(tmpl.data());
}

inline crypto::SigningKey account_key(uint8_t seed_byte) {
  std::array<uint8_t, 32> seed;
  seed.fill(seed_byte);
  return crypto::ed25519_signing_key(seed);
}

inline std::unique_ptr<RelayTransport> transport_for(const std::string& url, const crypto::SigningKey& key) {
  auto t = HttpTransport::create(url, std::nullopt);
  EXPECT_TRUE(t.has_value());
  (*t)->set_signer(crypto::Signer(crypto::account_id(key.public_key()), key));
  return std::move(*t);
}

// Passes every operation to a real transport; tests override what they make misbehave.
class Forwarding : public RelayTransport {
 public:
  explicit Forwarding(std::unique_ptr<RelayTransport> inner) : inner_(std::move(inner)) {}

  Task<CoreResult<void>> publish_key_package(std::string id, base::Bytes kp) const override {
    co_return co_await inner_->publish_key_package(std::move(id), std::move(kp));
  }
  Task<CoreResult<Blob>> fetch_key_package(std::string id) const override {
    co_return co_await inner_->fetch_key_package(std::move(id));
  }
  Task<std::optional<uint64_t>> key_package_count(std::string id) const override {
    co_return co_await inner_->key_package_count(std::move(id));
  }
  Task<CoreResult<std::vector<std::string>>> key_package_devices(std::string id) const override {
    co_return co_await inner_->key_package_devices(std::move(id));
  }
  Task<CoreResult<void>> enqueue(std::string mailbox, base::Bytes payload) const override {
    co_return co_await inner_->enqueue(std::move(mailbox), std::move(payload));
  }
  Task<CoreResult<Blob>> dequeue(std::string mailbox) const override {
    co_return co_await inner_->dequeue(std::move(mailbox));
  }
  Task<CoreResult<EpochClaim>> claim_epoch(std::string name, std::string digest) const override {
    co_return co_await inner_->claim_epoch(std::move(name), std::move(digest));
  }
  Task<CoreResult<void>> release_epoch(std::string name, std::string digest) const override {
    co_return co_await inner_->release_epoch(std::move(name), std::move(digest));
  }
  Task<CoreResult<Blob>> dequeue_wait(std::string mailbox, uint64_t secs) const override {
    co_return co_await inner_->dequeue_wait(std::move(mailbox), secs);
  }
  Task<CoreResult<std::vector<wire::QueuedBlob>>> dequeue_acked(std::string mailbox, uint64_t ack,
                                                          uint64_t max) const override {
    co_return co_await inner_->dequeue_acked(std::move(mailbox), ack, max);
  }

 protected:
  std::unique_ptr<RelayTransport> inner_;
};

// Puts a transport of type T in front of the account's own and gives it.
template <typename T, typename Account>
T& interpose(Account& a) {
  auto t = std::make_unique<T>(std::move(a.c().transport));
  auto* raw = t.get();
  a.c().transport = std::move(t);
  return *raw;
}

// One account: its store file, its CoreState with the Client.
struct Account {
  fs::path db;
  crypto::SigningKey key;
  std::string url;
  CoreState core;
  RecordingEventSink sink;

  Account(fs::path dir, uint8_t seed, std::string relay_url) : db(dir / "mavo.db"), key(account_key(seed)), url(std::move(relay_url)) {}

  Client& c() {
    auto g = core.try_lock();
    EXPECT_TRUE(g.has_value());
    return *g->client();
  }
  const std::string& id() { return c().identity; }

  void create(std::string name) {
    std::string identity = crypto::account_id(key.public_key());
    auto member = crypto::Member::create(identity, key);
    ASSERT_TRUE(member.has_value());
    auto st = Store::open(db.string(), "test-key");
    ASSERT_TRUE(st.has_value()) << st.error().message();
    auto c = Client::create({std::move(*st), transport_for(url, key), key}, std::move(*member), std::move(name));
    ASSERT_TRUE(c.has_value()) << c.error().message();
    put(std::move(*c));
    auto kp = run(top_up_key_packages(core));
    ASSERT_TRUE(kp.has_value()) << kp.error().message();
  }
  void load() {
    auto st = Store::open(db.string(), "test-key");
    ASSERT_TRUE(st.has_value()) << st.error().message();
    auto c = Client::load({std::move(*st), transport_for(url, key), key});
    ASSERT_TRUE(c.has_value()) << c.error().message();
    put(std::move(*c));
  }
  void drop() {
    auto g = core.try_lock();
    g->slot().reset();
  }
  void put(std::unique_ptr<Client> c) {
    auto g = core.try_lock();
    g->slot() = std::move(c);
  }
  // Passes until no mailbox is left with more to read.
  bool pass() {
    bool more = true, loaded = true;
    while (loaded && more) loaded = run(receive_pass(core, sink, &more));
    return loaded;
  }

  static std::vector<MessageRow> messages_of(Client& c, std::string_view chat) {
    std::string sql = "SELECT " + std::string(kMessageColumns) + " FROM messages WHERE chat_id = ?1 ORDER BY id";
    SqlValue p[] = {chat};
    auto rows = c.store->query_messages(sql, p);
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<MessageRow>{};
  }
  std::vector<MessageRow> messages(std::string_view chat) { return messages_of(c(), chat); }
  // While a loop may hold the lock: none when it does.
  std::optional<size_t> text_count_if_free(std::string_view chat) {
    auto g = core.try_lock();
    if (!g) return std::nullopt;
    size_t n = 0;
    for (auto& m : messages_of(*g->client(), chat)) n += m.sender != kSystemSender;
    return n;
  }
  std::vector<MessageRow> texts(std::string_view chat) {
    std::vector<MessageRow> out;
    for (auto& m : messages(chat))
      if (m.sender != kSystemSender) out.push_back(m);
    return out;
  }
};

// Another device of an existing account: its own MLS key, certified by the account key,
// signing its relay requests itself; it holds no account key.
inline void create_linked(Account& d, std::string name) {
  std::string identity = crypto::account_id(d.key.public_key());
  auto member = crypto::Member::create(identity, d.key);
  ASSERT_TRUE(member.has_value());
  auto mc = crypto::decode_basic_credential(member->credential);
  ASSERT_TRUE(mc.has_value());
  auto t = HttpTransport::create(d.url, std::nullopt);
  ASSERT_TRUE(t.has_value());
  (*t)->set_signer(crypto::Signer(identity, crypto::ed25519_signing_key(member->key_pair.private_bytes().first<32>()),
                                  mc->device_certificate));
  auto st = Store::open(d.db.string(), "test-key");
  ASSERT_TRUE(st.has_value()) << st.error().message();
  auto c = Client::create({std::move(*st), std::move(*t), std::nullopt}, std::move(*member), std::move(name));
  ASSERT_TRUE(c.has_value()) << c.error().message();
  d.put(std::move(*c));
  auto kp = run(top_up_key_packages(d.core));
  ASSERT_TRUE(kp.has_value()) << kp.error().message();
}

// The store's files as a process killed at this moment leaves them (written, not
// necessarily synced), copied to `to`/mavo.db.
inline void copy_store(const fs::path& db, const fs::path& to) {
  fs::create_directories(to);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path from = fs::path(db).concat(suffix);
    if (fs::exists(from)) fs::copy_file(from, fs::path(to / "mavo.db").concat(suffix), fs::copy_options::overwrite_existing);
  }
}

// The account started again from such a copy: its key, the copy's store.
inline void restart_from(Account& a, const fs::path& image) {
  a.drop();
  a.db = image / "mavo.db";
  a.load();
}

// From now on the store refuses, as a full disk would, the inserts `on` names ("messages",
// or "kv WHEN NEW.key LIKE 'x:%'"), until the trigger `name` is dropped.
inline void refuse_inserts(Client& c, const std::string& name, const std::string& on) {
  ASSERT_TRUE(c.store->connection().batch("CREATE TEMP TRIGGER " + name + " BEFORE INSERT ON " + on +
                                          " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;"));
}

// A chat this account starts: its group with nobody else in it yet.
inline OpenChat& start_chat(Client& c, const std::string& chat_id, bool started_here = true) {
  auto g = c.member.create_group();
  EXPECT_TRUE(g.has_value());
  EXPECT_TRUE(c.save_mls_snapshot());
  std::string peer = direct_peer_of(chat_id, c.identity);
  EXPECT_TRUE(c.store->upsert_chat(chat_id, g->group_id(), mailbox_name(chat_id, peer)));
  OpenChat chat(std::move(*g));
  chat.chat_id = chat_id;
  chat.peer = peer;
  chat.peer_inbox = mailbox_name(chat_id, peer);
  chat.started_here = started_here;
  chat.started_at = now_ms();
  return c.chats.insert_or_assign(chat_id, std::move(chat)).first->second;
}

// Alice starts a one-to-one chat with Bob; Bob's pass joins it and Alice's hears his
// mailbox announcement.
inline std::string start_direct_chat(Account& alice, Account& bob) {
  std::string chat_id = direct_chat_id(alice.id(), bob.id());
  auto& chat = start_chat(alice.c(), chat_id);
  auto added = run(alice.c().add_member(chat, bob.id()));
  EXPECT_TRUE(added.has_value()) << added.error().message();
  EXPECT_TRUE(bob.pass());
  EXPECT_TRUE(alice.pass());
  return chat_id;
}

// A group owned by `c`, named, with these members added.
inline OpenChat& start_group(Client& c, const std::string& chat_id, const std::string& name, bool channel = false) {
  auto& chat = start_chat(c, chat_id);
  EXPECT_TRUE(c.store->set_chat_name(chat_id, name, true));
  EXPECT_TRUE(c.store->set_chat_owner(chat_id, c.identity));
  if (channel) {
    EXPECT_TRUE(c.store->set_chat_channel(chat_id));
  }
  return chat;
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tools::RelayProcess::available()) GTEST_SKIP() << "relay program not built: " << tools::RelayProcess::program();
    dir_ = fresh_dir("test");
    start_relay();
  }
  void TearDown() override {
    accounts_.clear();
    relay_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void start_relay() {
    auto r = tools::RelayProcess::start(dir_ / "relay");
    ASSERT_TRUE(r.has_value()) << r.error();
    relay_ = std::move(*r);
  }
  // Another device of `of`, linked to its account.
  Account& linked_device(Account& of, const std::string& tag) {
    fs::path d = dir_ / ("dev-" + tag);
    fs::create_directories(d);
    accounts_.push_back(std::make_unique<Account>(d, 0, relay_->http_url()));
    Account& dev = *accounts_.back();
    dev.key = of.key;
    create_linked(dev, "second");
    return dev;
  }
  Account& account(uint8_t seed, std::string name = "") {
    fs::path d = dir_ / ("acct-" + std::to_string(seed));
    fs::create_directories(d);
    accounts_.push_back(std::make_unique<Account>(d, seed, relay_->http_url()));
    accounts_.back()->create(std::move(name));
    return *accounts_.back();
  }

  fs::path dir_;
  std::unique_ptr<tools::RelayProcess> relay_;
  std::vector<std::unique_ptr<Account>> accounts_;
};

}  // namespace mavo::test
