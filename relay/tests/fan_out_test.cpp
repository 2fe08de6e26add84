// One payload posted for many mailboxes: each mailbox gets it and its own status, the
// bytes are kept once, and the last reader to take them takes the copy along.
#include <sqlite3.h>

#include <tuple>

#include "mavo/wire/account_auth.h"
#include "relay_fixture.h"

namespace mavo::relay::test {
namespace {

std::string fan_out(const std::vector<std::string>& mailboxes, std::string_view payload) {
  return base::to_string(wire::encode_fan_out(mailboxes, base::as_bytes(payload)));
}

void exec(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  sqlite3_busy_timeout(h, 5000);
  EXPECT_EQ(sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  sqlite3_close(h);
}

// Rows of `table` in the relay's store, read beside the running relay.
int64_t rows(const std::filesystem::path& db, const char* table) {
  sqlite3* h = nullptr;
  EXPECT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  const std::string sql = std::string("SELECT count(*) FROM ") + table;
  EXPECT_EQ(sqlite3_prepare_v2(h, sql.c_str(), -1, &q, nullptr), SQLITE_OK);
  EXPECT_EQ(sqlite3_step(q), SQLITE_ROW);
  const int64_t n = sqlite3_column_int64(q, 0);
  sqlite3_finalize(q);
  sqlite3_close(h);
  return n;
}

// A taken blob's row goes once its reply is out, a moment after the client has it.
void await_rows(const std::filesystem::path& db, const char* table, int64_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (rows(db, table) != n && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(rows(db, table), n) << table;
}

// A body and the status the relay answers it with.
struct BodyCase {
  const char* name;
  std::string body;
  unsigned status;
};

// "link:x0", "link:x1" and on: `n` mailboxes anyone may write into.
std::vector<std::string> numbered(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back("link:x" + std::to_string(i));
  return out;
}

// A mailbox that only a signed enqueue may write into.
std::string one_to_one_mailbox() {
  auto alice = Account::make();
  auto bob = Account::make();
  return alice.id + "__" + bob.id + "::" + bob.id;
}

// A mailbox at its bound, filled while the relay is stopped.
void fill(const std::filesystem::path& db, const std::string& box) {
  auto store = Store::open(db);
  ASSERT_TRUE(store.has_value());
  for (size_t i = 0; i < kMaxMailboxBlobs; ++i) ASSERT_EQ((*store)->enqueue(box, base::to_bytes("x")), Put::Stored);
}

TEST_F(RelayTest, AFanOutReachesEveryMailboxAndIsKeptOnce) {
  const auto db = dir.path / "relay.db";
  auto bob = Account::make();
  const std::string group = "grp-1::" + bob.id;
  post("/v1/queue/link:a", "before");
  auto r = post("/v1/queue", fan_out({"link:a", "link:b", group, "link:c"}, "commit"));
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "200\n200\n200\n200\n");
  EXPECT_EQ(rows(db, "shared_bodies"), 1);
  // Each mailbox keeps its order; a restart loses nothing.
  EXPECT_EQ(get("/v1/queue/link:a").body, "before");
  EXPECT_EQ(get("/v1/queue/link:a").body, "commit");
  restart();
  EXPECT_EQ(get("/v1/queue/link:b").body, "commit");
  auto auth = bob.sign_dequeue_acked(group, 0, 8, 0, now());
  auto batch = get("/v1/queue/" + group + "?ack=0&max=8", deq_headers(auth));
  ASSERT_EQ(batch.status, 200u);
  auto blobs = wire::decode_batch(base::as_bytes(batch.body));
  ASSERT_TRUE(blobs && blobs->size() == 1);
  EXPECT_EQ(base::to_string((*blobs)[0].data), "commit");
  EXPECT_EQ(rows(db, "shared_bodies"), 1);
  // The copy goes with the last row that names it, however that row goes.
  auto ack = bob.sign_dequeue_acked(group, (*blobs)[0].id, 8, 0, now() + 1);
  EXPECT_EQ(get("/v1/queue/" + group + "?ack=" + std::to_string((*blobs)[0].id) + "&max=8", deq_headers(ack)).status,
            204u);
  EXPECT_EQ(rows(db, "shared_bodies"), 1);
  EXPECT_EQ(get("/v1/queue/link:c").body, "commit");
  await_rows(db, "blobs", 0);
  EXPECT_EQ(rows(db, "shared_bodies"), 0);
}

// Each mailbox is judged as its own enqueue would be; a list the relay cannot read, or
// that names a mailbox twice, is refused whole and nothing is stored.
TEST_F(RelayTest, AFanOutAnswersEachMailboxAndRefusesBadLists) {
  const std::string one_to_one = one_to_one_mailbox();
  server.reset();
  fill(dir.path / "relay.db", "link:full");
  start();
  auto r = post("/v1/queue", fan_out({"link:a", one_to_one, "link:full", "", "link:b"}, "p"));
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "200\n401\n429\n400\n200\n");
  EXPECT_EQ(get("/v1/queue/link:a").body, "p");
  EXPECT_EQ(get("/v1/queue/link:b").body, "p");

  base::Bytes cut = wire::encode_fan_out({"link:a"}, {});
  cut[5] = 0x40;  // a name longer than the body
  const auto too_many = numbered(wire::kMaxFanOutMailboxes + 1);
  const BodyCase cases[] = {
      {"empty", "", 400},
      {"no mailbox", fan_out({}, "p"), 400},
      {"a name cut short", base::to_string(cut), 400},
      {"a mailbox twice", fan_out({"link:a", "link:b", "link:a"}, "p"), 400},
      {"over the bound", fan_out(too_many, "p"), 400},
      {"over a blob", fan_out({"link:a", "link:b"}, std::string(kMaxBlobBytes, 'x')), 413},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(post("/v1/queue", c.body).status, c.status) << c.name;
  }
  EXPECT_EQ(get("/v1/queue/link:a").status, 204u);
  EXPECT_EQ(get("/v1/queue/link:b").status, 204u);
  EXPECT_EQ(get("/v1/queue").status, 405u);
}

std::string parts(const std::vector<std::tuple<bool, std::vector<std::string>, std::string>>& list) {
  std::vector<wire::FanOutPartRef> refs;
  for (const auto& [after, boxes, payload] : list) refs.push_back({after, &boxes, base::as_bytes(payload)});
  return base::to_string(wire::encode_fan_out_parts(refs));
}

// A commit's copies for `boxes`, then a part that follows it naming a staged payload.
std::string with_staged(const std::vector<std::string>& boxes, const std::vector<std::string>& welcomes,
                        std::string_view handle) {
  std::vector<wire::FanOutPartRef> refs{{false, &boxes, base::as_bytes(std::string_view("commit"))},
                                        {true, &welcomes, base::as_bytes(handle), true}};
  return base::to_string(wire::encode_fan_out_parts(refs));
}

// Parts go in order, each mailbox answered as its own enqueue would be; a part marked to
// follow one is stored only when a mailbox of the part before took its payload, and is
// answered 412 otherwise. A body the relay cannot read, or a part that names a mailbox
// twice, stores nothing.
TEST_F(RelayTest, FanOutPartsGoInOrderAndAFollowerWaitsForThePartBefore) {
  const std::string one_to_one = one_to_one_mailbox();
  server.reset();
  fill(dir.path / "relay.db", "link:full");
  start();
  auto r = post("/v1/fan-outs", parts({{false, {"link:a", "link:b"}, "commit"}, {true, {"link:w"}, "welcome"}}));
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "200\n200\n200\n");
  EXPECT_EQ(get("/v1/queue/link:a").body, "commit");
  EXPECT_EQ(get("/v1/queue/link:b").body, "commit");
  EXPECT_EQ(get("/v1/queue/link:w").body, "welcome");

  // The part before reached nobody (full, signed only, no name): its follower is left out,
  // and so is the follower's follower; a part that follows nothing goes.
  r = post("/v1/fan-outs", parts({{false, {"link:full", one_to_one, ""}, "commit"},
                                  {true, {"link:w"}, "welcome"},
                                  {true, {"link:v"}, "more"},
                                  {false, {"link:u"}, "own"}}));
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "429\n401\n400\n412\n412\n200\n");
  EXPECT_EQ(get("/v1/queue/link:w").status, 204u);
  EXPECT_EQ(get("/v1/queue/link:v").status, 204u);
  EXPECT_EQ(get("/v1/queue/link:u").body, "own");
  // A first part that follows nothing before it is left out.
  r = post("/v1/fan-outs", parts({{true, {"link:w"}, "welcome"}}));
  EXPECT_EQ(r.body, "412\n");

  auto body = [](std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); };
  const std::string good = parts({{false, {"link:a"}, "p"}});
  const auto half = numbered(wire::kMaxFanOutMailboxes / 2 + 1);
  std::vector<std::tuple<bool, std::vector<std::string>, std::string>> nine(9, {false, {"link:a"}, "p"});
  const BodyCase cases[] = {
      {"empty", "", 400},
      {"no part", body({0}), 400},
      {"more parts than the bound", parts(nine), 400},
      {"a part without mailboxes", parts({{false, {}, "p"}}), 400},
      {"an unknown flag", body({1, 4, 0, 0, 0, 1, 0, 6, 'l', 'i', 'n', 'k', ':', 'a', 0, 0, 0, 1, 'p'}), 400},
      {"a payload cut short", good.substr(0, good.size() - 1), 400},
      {"a byte left over", good + "x", 400},
      {"a mailbox twice in a part", parts({{false, {"link:a"}, "p"}, {false, {"link:b", "link:b"}, "q"}}), 400},
      {"more mailboxes in all than a fan-out", parts({{false, half, "p"}, {false, half, "q"}}), 400},
  };
  for (const auto& c : cases) EXPECT_EQ(post("/v1/fan-outs", c.body).status, c.status) << c.name;
  EXPECT_EQ(get("/v1/queue/link:a").status, 204u);
  EXPECT_EQ(get("/v1/queue/link:b").status, 204u);
  // The same mailbox in two parts is two enqueues, in order.
  r = post("/v1/fan-outs", parts({{false, {"link:a"}, "one"}, {true, {"link:a"}, "two"}}));
  EXPECT_EQ(r.body, "200\n200\n");
  EXPECT_EQ(get("/v1/queue/link:a").body, "one");
  EXPECT_EQ(get("/v1/queue/link:a").body, "two");
}

// A staged payload is read only once a fan-out names it, and by one fan-out only: the
// handle is answered Lapsed after that, after the part naming it was left out, after a
// restart (which also drops its bytes), and when it was never given.
TEST_F(RelayTest, AStagedPayloadIsReadOnlyOnceOneFanOutNamesIt) {
  const auto db = dir.path / "relay.db";
  auto stage = [&](const std::string& payload) {
    auto r = post("/v1/staged", payload);
    EXPECT_EQ(r.status, 200u);
    EXPECT_TRUE(r.body.ends_with('\n'));
    const std::string handle = r.body.substr(0, r.body.size() - 1);
    EXPECT_TRUE(wire::is_staged_handle(handle)) << handle;
    return handle;
  };
  const std::string first = stage("welcome");
  EXPECT_EQ(rows(db, "shared_bodies"), 1);
  auto r = post("/v1/fan-outs", with_staged({"link:a"}, {"link:w", "link:v"}, first));
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "200\n200\n200\n");
  EXPECT_EQ(get("/v1/queue/link:w").body, "welcome");
  EXPECT_EQ(get("/v1/queue/link:v").body, "welcome");
  EXPECT_EQ(get("/v1/queue/link:a").body, "commit");
  // Named once already; never given.
  EXPECT_EQ(post("/v1/fan-outs", with_staged({"link:a"}, {"link:w"}, first)).body, "200\n424\n");
  EXPECT_EQ(post("/v1/fan-outs", with_staged({"link:a"}, {"link:w"}, std::string(32, '0'))).body, "200\n424\n");
  EXPECT_EQ(get("/v1/queue/link:w").status, 204u);
  // A part left out lets its staged payload go.
  const std::string second = stage("another");
  EXPECT_EQ(post("/v1/fan-outs", with_staged({""}, {"link:w"}, second)).body, "400\n412\n");
  EXPECT_EQ(post("/v1/fan-outs", with_staged({"link:b"}, {"link:w"}, second)).body, "200\n424\n");
  // Read by its readers, the payload goes with its last row.
  EXPECT_EQ(get("/v1/queue/link:a").body, "commit");
  EXPECT_EQ(get("/v1/queue/link:a").body, "commit");
  EXPECT_EQ(get("/v1/queue/link:b").body, "commit");
  await_rows(db, "blobs", 0);
  EXPECT_EQ(rows(db, "shared_bodies"), 0);

  // One staged and never named is gone after a restart, bytes and handle.
  const std::string third = stage("left behind");
  EXPECT_EQ(rows(db, "shared_bodies"), 1);
  server.reset();
  start();
  EXPECT_EQ(rows(db, "shared_bodies"), 0);
  EXPECT_EQ(post("/v1/fan-outs", with_staged({"link:a"}, {"link:w"}, third)).body, "200\n424\n");

  // What no relay would take: a payload past a blob, a handle not of its form.
  EXPECT_EQ(post("/v1/staged", std::string(kMaxBlobBytes + 1, 'x')).status, 413u);
  EXPECT_EQ(post("/v1/fan-outs", with_staged({"link:a"}, {"link:w"}, "not-a-handle")).status, 400u);
  EXPECT_EQ(post("/v1/fan-outs", with_staged({"link:a"}, {"link:w"}, std::string(32, 'A'))).status, 400u);
}

// Staged payloads lapse unnamed after their time, and the relay holds a bounded number
// and size of them: past either it takes no more until some lapse or are named. One that
// no mailbox could take goes at once.
TEST(RelayStore, StagedPayloadsLapseAndAreBoundedInNumberAndBytes) {
  TempDir dir;
  const auto file = dir.path / "relay.db";
  auto store = Store::open(file);
  ASSERT_TRUE(store.has_value()) << store.error().message;
  auto& s = **store;
  const std::vector<std::string_view> boxes{"link:w"};
  int64_t now = 1'000'000;
  auto handle = s.stage(base::as_bytes(std::string_view("w")), now);
  ASSERT_TRUE(handle && *handle);
  auto lapsed = s.enqueue_staged(boxes, **handle, now + wire::kStagedKeepMs);
  ASSERT_TRUE(lapsed.has_value());
  EXPECT_FALSE(*lapsed);
  EXPECT_EQ(rows(file, "shared_bodies"), 0);

  for (size_t i = 0; i < kMaxStaged; ++i) ASSERT_TRUE(*s.stage(base::as_bytes(std::string_view("p")), now)) << i;
  EXPECT_FALSE(*s.stage(base::as_bytes(std::string_view("p")), now));
  EXPECT_EQ(s.staged_count(), kMaxStaged);
  now += wire::kStagedKeepMs;
  const base::Bytes large(kMaxBlobBytes, 7);
  for (size_t i = 0; i < kMaxStagedBytes / kMaxBlobBytes; ++i) ASSERT_TRUE(*s.stage(large, now)) << i;
  EXPECT_EQ(rows(file, "shared_bodies"), static_cast<int64_t>(kMaxStagedBytes / kMaxBlobBytes));
  EXPECT_FALSE(*s.stage(base::as_bytes(std::string_view("p")), now));
  now += wire::kStagedKeepMs;
  handle = s.stage(base::as_bytes(std::string_view("w")), now);
  ASSERT_TRUE(handle && *handle);
  EXPECT_EQ(rows(file, "shared_bodies"), 1);

  // A mailbox at its bound takes nothing, and the payload goes.
  for (size_t i = 0; i < kMaxMailboxBlobs; ++i) ASSERT_EQ(s.enqueue("link:full", base::to_bytes("x")), Put::Stored);
  const std::vector<std::string_view> full{"link:full"};
  auto put = s.enqueue_staged(full, **handle, now);
  ASSERT_TRUE(put && *put);
  EXPECT_EQ(**put, std::vector<Put>{Put::Full});
  EXPECT_EQ(rows(file, "shared_bodies"), 0);
}

// What a mailbox's name says is kept from one fan-out to the next; whether its owner still
// exists is not: once the account is deleted, its mailbox answers Gone and takes nothing.
TEST_F(RelayTest, AFanOutAfterAnAccountIsDeletedFindsItsMailboxGone) {
  auto alice = Account::make(), bob = Account::make();
  const std::vector<std::string> boxes{"grp-1::" + alice.id, "grp-1::" + bob.id};
  EXPECT_EQ(post("/v1/queue", fan_out(boxes, "before")).body, "200\n200\n");
  const int64_t ts = now();
  const auto sig = crypto::sign_ed25519(alice.key, wire::account_delete_signed_bytes(alice.id, static_cast<uint64_t>(ts)));
  const Headers deletion{{std::string(wire::kHeaderAccountTs), std::to_string(ts)},
                         {std::string(wire::kHeaderAccountSig), base::base64_encode(sig)}};
  ASSERT_EQ(http_call(http_port(), http::verb::delete_, "/v1/accounts/" + alice.id, {}, deletion).status, 200u);
  EXPECT_EQ(post("/v1/queue", fan_out(boxes, "after")).body, "410\n200\n");
  auto auth = bob.sign_dequeue_acked(boxes[1], 0, 8, 0, now());
  auto batch = wire::decode_batch(base::as_bytes(get("/v1/queue/" + boxes[1] + "?ack=0&max=8", deq_headers(auth)).body));
  ASSERT_TRUE(batch && batch->size() == 2);
  EXPECT_EQ(base::to_string((*batch)[1].data), "after");
}

// A fan-out is stored whole or not at all: a write that fails part-way leaves no
// mailbox with the blob and no copy behind, and the same fan-out later lands once.
TEST_F(RelayTest, AFanOutThatCannotBeStoredWholeStoresNothing) {
  const auto db = dir.path / "relay.db";
  exec(db, "CREATE TRIGGER full_disk BEFORE INSERT ON blobs "
           "WHEN NEW.box = (SELECT id FROM mailboxes WHERE name = 'link:z') "
           "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
  const std::string body = fan_out({"link:a", "link:b", "link:z"}, "p");
  auto r = post("/v1/queue", body);
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "500\n500\n500\n");
  EXPECT_EQ(rows(db, "blobs"), 0);
  EXPECT_EQ(rows(db, "shared_bodies"), 0);
  EXPECT_EQ(rows(db, "mailboxes"), 0);  // the numbers given meanwhile went with the rest
  exec(db, "DROP TRIGGER full_disk");
  EXPECT_EQ(post("/v1/queue", body).body, "200\n200\n200\n");
  for (const char* m : {"/v1/queue/link:a", "/v1/queue/link:b", "/v1/queue/link:z"}) {
    EXPECT_EQ(get(m).body, "p") << m;
    EXPECT_EQ(get(m).status, 204u) << m;
  }
  await_rows(db, "blobs", 0);
  EXPECT_EQ(rows(db, "shared_bodies"), 0);
}

// A store made before fan-outs keeps its blobs and takes fan-outs beside them.
TEST(RelayStore, AStoreMadeBeforeSharedCopiesReadsOnAndTakesThem) {
  TempDir dir;
  const auto file = dir.path / "relay.db";
  exec(file, "CREATE TABLE blobs (id INTEGER PRIMARY KEY AUTOINCREMENT, mailbox TEXT NOT NULL, data BLOB NOT NULL);"
             "INSERT INTO blobs (mailbox, data) VALUES ('m', x'6f6c64');");
  auto store = Store::open(file);
  ASSERT_TRUE(store.has_value()) << store.error().message;
  auto put = (*store)->enqueue_shared({"m", "n"}, base::as_bytes(std::string_view("new")));
  ASSERT_TRUE(put.has_value());
  EXPECT_EQ(*put, (std::vector<Put>{Put::Stored, Put::Stored}));
  for (auto [mailbox, want] : {std::pair{"m", "old"}, std::pair{"m", "new"}, std::pair{"n", "new"}}) {
    auto taken = (*store)->take_blob(mailbox);
    ASSERT_TRUE(taken && *taken) << mailbox;
    EXPECT_EQ(base::to_string((*taken)->data), want);
    ASSERT_TRUE((*store)->remove(**taken));
  }
  EXPECT_EQ(rows(file, "shared_bodies"), 0);
}

// A mailbox numbered inside a fan-out that is rolled back keeps no number, even when the
// list names it twice: the number may go to another mailbox next, whose blobs it must
// never be handed.
TEST(RelayStore, ANumberGivenInAFanOutThatFailedIsForgotten) {
  TempDir dir;
  const auto file = dir.path / "relay.db";
  auto store = Store::open(file);
  ASSERT_TRUE(store.has_value()) << store.error().message;
  exec(file, "CREATE TRIGGER full_disk BEFORE INSERT ON blobs "
             "WHEN NEW.box = (SELECT id FROM mailboxes WHERE name = 'z') "
             "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
  EXPECT_FALSE((*store)->enqueue_shared({"x", "x", "z"}, base::as_bytes(std::string_view("lost"))).has_value());
  exec(file, "DROP TRIGGER full_disk");
  ASSERT_TRUE((*store)->enqueue("y", base::as_bytes(std::string_view("for y"))));
  auto taken = (*store)->take_blob("x");
  ASSERT_TRUE(taken);
  EXPECT_FALSE(*taken);
  taken = (*store)->take_blob("y");
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ(base::to_string((*taken)->data), "for y");
}

// Dropping an account's mailboxes forgets what the store held of them in memory: a name
// used again is numbered anew, counts from nothing, and keeps what it takes across a
// restart.
TEST(RelayStore, AMailboxDroppedWithItsAccountIsNumberedAnew) {
  TempDir dir;
  const auto file = dir.path / "relay.db";
  {
    auto store = Store::open(file);
    ASSERT_TRUE(store.has_value()) << store.error().message;
    ASSERT_EQ((*store)->enqueue("grp::alice", base::to_bytes("old")), Put::Stored);
    ASSERT_TRUE((*store)->enqueue_shared({"grp::alice", "grp::bob"}, base::to_bytes("shared")).has_value());
    EXPECT_EQ((*store)->counted_mailboxes(), 2u);
    ASSERT_TRUE((*store)->drop_account("alice", [](std::string_view m) { return m == "grp::alice"; }));
    EXPECT_EQ((*store)->counted_mailboxes(), 1u);
    ASSERT_TRUE((*store)->enqueue_shared({"grp::alice", "grp::bob"}, base::to_bytes("new")).has_value());
    ASSERT_EQ((*store)->enqueue("grp::alice", base::to_bytes("newer")), Put::Stored);
  }
  auto store = Store::open(file);
  ASSERT_TRUE(store.has_value()) << store.error().message;
  for (auto [mailbox, want] : {std::pair{"grp::alice", "new"}, std::pair{"grp::alice", "newer"},
                               std::pair{"grp::bob", "shared"}, std::pair{"grp::bob", "new"}}) {
    auto taken = (*store)->take_blob(mailbox);
    ASSERT_TRUE(taken && *taken) << mailbox << " " << want;
    EXPECT_EQ(base::to_string((*taken)->data), want);
    ASSERT_TRUE((*store)->remove(**taken));
  }
  auto none = (*store)->take_blob("grp::alice");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// A store whose rows named their mailboxes in full numbers them on opening: every blob
// stays in its mailbox and order, a copy shared by many still goes with its last row,
// and no id handed out before is given again.
TEST(RelayStore, AStoreWithNamedMailboxesIsNumberedAndKeepsItsIds) {
  TempDir dir;
  const auto file = dir.path / "relay.db";
  exec(file,
       "CREATE TABLE blobs (id INTEGER PRIMARY KEY AUTOINCREMENT, mailbox TEXT NOT NULL, data BLOB NOT NULL, "
       "body INTEGER);"
       "CREATE INDEX blobs_by_mailbox ON blobs (mailbox, id);"
       "CREATE TABLE shared_bodies (id INTEGER PRIMARY KEY, data BLOB NOT NULL);"
       "CREATE INDEX blobs_by_body ON blobs (body) WHERE body IS NOT NULL;"
       "CREATE TRIGGER blobs_drop_body AFTER DELETE ON blobs WHEN old.body IS NOT NULL BEGIN "
       "DELETE FROM shared_bodies WHERE id = old.body AND NOT EXISTS (SELECT 1 FROM blobs WHERE body = old.body); END;"
       "INSERT INTO shared_bodies (id, data) VALUES (1, x'736861726564');"
       "INSERT INTO blobs (mailbox, data) VALUES ('m', x'6d31');"
       "INSERT INTO blobs (mailbox, data, body) VALUES ('m', x'', 1);"
       "INSERT INTO blobs (mailbox, data, body) VALUES ('n', x'', 1);"
       "INSERT INTO blobs (mailbox, data) VALUES ('n', x'6e32');"
       "INSERT INTO blobs (mailbox, data) VALUES ('gone', x'00');"
       "DELETE FROM blobs WHERE mailbox = 'gone';");  // its id, 5, was handed out once
  int64_t last = 0;
  for (int open = 0; open < 2; ++open) {
    SCOPED_TRACE(open);
    auto store = Store::open(file);
    ASSERT_TRUE(store.has_value()) << store.error().message;
    if (open == 0) {
      ASSERT_TRUE((*store)->enqueue("n", base::as_bytes(std::string_view("n3"))));
      for (auto [mailbox, want] : {std::pair{"m", "m1"}, std::pair{"m", "shared"}}) {
        auto taken = (*store)->take_blob(mailbox);
        ASSERT_TRUE(taken && *taken) << mailbox;
        EXPECT_EQ(base::to_string((*taken)->data), want);
        ASSERT_TRUE((*store)->remove(**taken));
      }
      EXPECT_EQ(rows(file, "shared_bodies"), 1);  // "n" still has it
      continue;
    }
    for (auto want : {"shared", "n2", "n3"}) {
      auto taken = (*store)->take_blob("n");
      ASSERT_TRUE(taken && *taken);
      EXPECT_EQ(base::to_string((*taken)->data), want);
      EXPECT_GT((*taken)->id, last);
      last = (*taken)->id;
      ASSERT_TRUE((*store)->remove(**taken));
    }
    EXPECT_GT(last, 5);
    EXPECT_EQ(rows(file, "shared_bodies"), 0);
    EXPECT_EQ(rows(file, "blobs"), 0);
    auto none = (*store)->take_blob("m");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
}

}  // namespace
}  // namespace mavo::relay::test
