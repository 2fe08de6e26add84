// The MLS state on disk: a large group's tree is kept in pieces, a commit rewrites only
// the pieces it changed, a store of the one-entry layout still loads, a save that was
// rolled back is written again, and a damaged piece is refused.
#include <random>
#include <set>

#include "engine/mls_state.h"

#include "engine_fixture.h"

using namespace mavo::test;

namespace mls_state {

namespace crypto = mavo::crypto;

constexpr std::string_view kPiecePrefix = "mls_piece:";

// Key packages of `n` other accounts, made once for all tests.
const std::vector<std::pair<std::string, base::Bytes>>& others(size_t n) {
  static std::vector<std::pair<std::string, base::Bytes>> made;
  for (uint32_t i = static_cast<uint32_t>(made.size()); i < n; ++i) {
    std::array<uint8_t, 32> seed{};
    for (int b = 0; b < 4; ++b) seed[static_cast<size_t>(b)] = static_cast<uint8_t>(i >> (8 * b));
    seed[31] = 0x77;
    auto key = crypto::ed25519_signing_key(seed);
    auto m = crypto::Member::create(crypto::account_id(key.public_key()), key);
    auto kp = m->build_key_package();
    made.emplace_back(m->identity, std::move(*kp));
  }
  return made;
}

class MlsState : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fresh_dir("mls-state"); }
  void TearDown() override {
    client_.reset();
    fs::remove_all(dir_);
  }

  std::unique_ptr<Client> open(bool fresh) {
    auto st = Store::open((dir_ / "mavo.db").string(), "test-key");
    EXPECT_TRUE(st.has_value());
    auto key = account_key(9);
    auto t = transport_for("http://127.0.0.1:9", key);
    if (fresh) {
      auto m = crypto::Member::create(crypto::account_id(key.public_key()), key);
      auto c = Client::create({std::move(*st), std::move(t), key}, std::move(*m), "owner");
      EXPECT_TRUE(c.has_value()) << c.error().message();
      return c ? std::move(*c) : nullptr;
    }
    auto c = Client::load({std::move(*st), std::move(t), key});
    if (!c) load_error_ = c.error();
    return c ? std::move(*c) : nullptr;
  }
  void reload() {
    client_.reset();
    client_ = open(false);
    ASSERT_TRUE(client_) << load_error_->message();
  }
  // A group of the owner and `n` others, made by one commit and saved.
  void make_group(size_t n) {
    client_ = open(true);
    ASSERT_TRUE(client_);
    auto g = client_->member.create_group();
    ASSERT_TRUE(g.has_value());
    std::vector<mls::KeyPackage> checked;
    for (size_t i = 0; i < n; ++i) {
      auto kp = client_->member.check_key_package(others(n)[i].first, others(n)[i].second);
      ASSERT_TRUE(kp.has_value());
      checked.push_back(std::move(*kp));
    }
    ASSERT_TRUE(client_->member.add_peers(*g, checked));
    group_id_ = g->group_id();
    ASSERT_TRUE(client_->save_mls_snapshot());
  }
  // One more member added by a commit of the owner, as loaded from storage now.
  void add_one(size_t index) {
    auto g = client_->member.load_group(group_id_);
    ASSERT_TRUE(g.has_value());
    auto kp = client_->member.check_key_package(others(index + 1)[index].first, others(index + 1)[index].second);
    ASSERT_TRUE(kp.has_value());
    ASSERT_TRUE(client_->member.add_peers(*g, std::span(&*kp, 1)));
  }
  std::set<std::string> pieces() {
    auto rows = client_->store->kv_scan_prefix(kPiecePrefix);
    EXPECT_TRUE(rows.has_value());
    std::set<std::string> out;
    for (const auto& r : *rows) out.insert(r.key);
    return out;
  }
  base::Bytes state() { return *client_->member.snapshot(); }
  uint64_t epoch() { return client_->member.load_group(group_id_)->epoch(); }

  fs::path dir_;
  std::unique_ptr<Client> client_;
  base::Bytes group_id_;
  std::optional<CoreError> load_error_;
};

TEST_F(MlsState, LargeTreeComesBackWholeAndACommitRewritesFewOfItsPieces) {
  make_group(150);
  const auto before = pieces();
  ASSERT_GE(before.size(), 8u);
  const auto saved = state();
  reload();
  EXPECT_EQ(state(), saved);

  add_one(150);
  ASSERT_TRUE(client_->save_mls_snapshot());
  const auto after = pieces();
  size_t fresh = 0;
  for (const auto& p : after) fresh += !before.contains(p);
  EXPECT_GE(fresh, 1u);
  EXPECT_LE(fresh, before.size() / 2);
  // Pieces no entry names any more are gone with the save that stopped naming them; the
  // state grows by the epoch it left, which it keeps for a while, so count replacements.
  EXPECT_LT(after.size(), before.size() + fresh);

  const auto committed = state();
  reload();
  EXPECT_EQ(state(), committed);
  EXPECT_EQ(epoch(), 2u);
  EXPECT_EQ(client_->member.load_group(group_id_)->members().size(), 152u);
}

TEST_F(MlsState, StoreOfTheOneEntryLayoutLoadsAndMovesToPieces) {
  make_group(60);
  const auto saved = state();
  // As a store of before the pieces holds it: the whole snapshot in one entry.
  ASSERT_TRUE(client_->store->kv_set("mls_snapshot", saved));
  ASSERT_TRUE(client_->store->connection().batch("DELETE FROM kv WHERE key = 'mls_pieces' OR key LIKE 'mls_piece:%'"));
  reload();
  EXPECT_EQ(state(), saved);
  EXPECT_TRUE(pieces().empty());

  add_one(60);
  ASSERT_TRUE(client_->save_mls_snapshot());
  EXPECT_FALSE(pieces().empty());
  const auto committed = state();
  reload();
  EXPECT_EQ(state(), committed);
}

// What a rolled-back transaction wrote is not taken for written: the next save writes it
// again, whether the whole transaction or only the savepoint around the save went.
TEST_F(MlsState, SaveRolledBackIsWrittenAgain) {
  for (bool nested : {false, true}) {
    SCOPED_TRACE(nested ? "savepoint rolled back" : "transaction rolled back");
    make_group(60);
    add_one(60);
    auto refuse = [&]() -> CoreResult<void> {
      if (auto r = client_->save_mls_snapshot(); !r) return r;
      return core_fail(CoreError::Storage, "refused after the save");
    };
    if (nested) {
      ASSERT_TRUE(client_->store->transaction([&]() -> CoreResult<void> {
        EXPECT_FALSE(client_->store->transaction(refuse));
        return {};
      }));
    } else {
      ASSERT_FALSE(client_->store->transaction(refuse));
    }
    ASSERT_TRUE(client_->save_mls_snapshot());
    const auto committed = state();
    reload();
    EXPECT_EQ(state(), committed);
    EXPECT_EQ(epoch(), 2u);
    client_.reset();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
}

// A store changed behind the program's back: loading fails as storage, never with a part
// of the tree missing or another one put in, and a size that no pieces could hold
// reserves nothing.
TEST_F(MlsState, DamagedPiecesAreRefused) {
  auto by_sql = [](const char* sql) { return [sql](Client& c) { ASSERT_TRUE(c.store->connection().batch(sql)); }; };
  struct Case {
    const char* what;
    std::function<void(Client&)> damage;
  } cases[] = {
      {"piece missing", by_sql("DELETE FROM kv WHERE key = (SELECT min(key) FROM kv WHERE key LIKE 'mls_piece:%')")},
      {"piece changed", by_sql("UPDATE kv SET value = zeroblob(length(value)) WHERE key = "
                               "(SELECT max(key) FROM kv WHERE key LIKE 'mls_piece:%')")},
      {"list cut short",
       by_sql("UPDATE kv SET value = substr(value, 1, length(value) - 7) WHERE key = 'mls_pieces'")},
      {"size past its pieces",
       [](Client& c) {
         auto list = c.store->kv_get("mls_pieces");
         ASSERT_TRUE(list && *list);
         base::Bytes v = **list;
         // version, entry count, key length, the key, then the entry's size
         const size_t key_len = (size_t{v[5]} << 24) | (size_t{v[6]} << 16) | (size_t{v[7]} << 8) | v[8];
         for (size_t i = 0; i < 8; ++i) v[9 + key_len + i] = i == 0 ? 0x7f : 0xff;
         ASSERT_TRUE(c.store->kv_set("mls_pieces", v));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    make_group(60);
    c.damage(*client_);
    client_.reset();
    auto loaded = open(false);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(load_error_->kind(), CoreError::Storage) << load_error_->message();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
}

// A save under a list it cannot read writes every piece again and leaves none of the
// old ones behind.
TEST_F(MlsState, SaveUnderAnUnreadableListStartsAfresh) {
  make_group(60);
  const auto before = pieces();
  ASSERT_TRUE(client_->store->kv_set("mls_piece:" + std::string(64, '0'), base::Bytes(10, 1)));
  ASSERT_TRUE(client_->store->connection().batch(
      "UPDATE kv SET value = substr(value, 1, length(value) - 7) WHERE key = 'mls_pieces'"));
  ASSERT_TRUE(client_->save_mls_snapshot());
  EXPECT_EQ(pieces(), before);
  const auto saved = state();
  reload();
  EXPECT_EQ(state(), saved);
}


// Cutting a value again from how it was cut before gives the pieces of cutting it whole,
// whatever the edit: in the middle, at either end, all over, growing, shrinking, a run of
// one byte (no cut but the longest piece), or nothing.
TEST(PieceCuts, ACutFromTheLastOneIsTheCutOfTheWhole) {
  using mavo::core::cut_pieces;
  std::mt19937_64 rng(7);
  auto random_bytes = [&](size_t n) {
    base::Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    return b;
  };
  const base::Bytes value = random_bytes(300 * 1024);
  auto edited = [&](size_t at, size_t drop, base::Bytes put) {
    base::Bytes v = value;
    v.erase(v.begin() + static_cast<std::ptrdiff_t>(at), v.begin() + static_cast<std::ptrdiff_t>(at + drop));
    v.insert(v.begin() + static_cast<std::ptrdiff_t>(at), put.begin(), put.end());
    return v;
  };
  // A commit's changes: a leaf's bytes in place and a few bytes more at each node above it.
  base::Bytes scattered = value;
  for (size_t at = 299 * 1024; at > 1000; at /= 2) {
    scattered[at] ^= 0x5a;
    scattered.insert(scattered.begin() + static_cast<std::ptrdiff_t>(at), {1, 2, 3, 4});
  }
  base::Bytes runs(200 * 1024, 0x41), runs_changed = runs;
  runs_changed[100 * 1024] = 0x42;
  struct Case {
    const char* name;
    base::Bytes before, after;
  } cases[] = {
      {"same", value, value},
      {"one byte in the middle", value, edited(150000, 1, {0x00})},
      {"bytes put in", value, edited(150000, 0, random_bytes(100))},
      {"bytes taken out", value, edited(150000, 700, {})},
      {"first byte", value, edited(0, 1, {0x01})},
      {"last byte", value, edited(value.size() - 1, 1, {0x02})},
      {"grown at the end", value, edited(value.size(), 0, random_bytes(5000))},
      {"shrunk at the end", value, edited(value.size() - 9000, 9000, {})},
      {"grown at the start", value, edited(0, 0, random_bytes(3000))},
      {"shrunk to under a piece", value, base::Bytes(value.begin(), value.begin() + 1000)},
      {"from nothing", {}, value},
      {"to nothing", value, {}},
      {"changes all over", value, scattered},
      {"a run of one byte", runs, runs_changed},
      {"one piece longer", runs, base::Bytes(runs.size() + 40 * 1024, 0x41)},
  };
  for (const auto& c : cases) {
    const auto whole = cut_pieces(c.after);
    const auto again = cut_pieces(c.after, c.before, cut_pieces(c.before));
    EXPECT_TRUE(again == whole) << c.name << ": " << again.size() << " pieces, cut whole "
                                << whole.size();
    std::vector<size_t> ends;
    for (const auto& p : whole) ends.push_back(p.end);
    EXPECT_EQ(ends, mavo::core::piece_ends(c.after)) << c.name;
  }

  // A long run of edits, each cut from the one before: nothing drifts.
  base::Bytes v = value;
  auto pieces = cut_pieces(v);
  for (int i = 0; i < 80; ++i) {
    base::Bytes next = v;
    const size_t at = rng() % (next.size() + 1);
    const size_t drop = std::min<size_t>(rng() % 3000, next.size() - at);
    next.erase(next.begin() + static_cast<std::ptrdiff_t>(at),
               next.begin() + static_cast<std::ptrdiff_t>(at + drop));
    auto put = random_bytes(rng() % 3000);
    next.insert(next.begin() + static_cast<std::ptrdiff_t>(at), put.begin(), put.end());
    pieces = cut_pieces(next, v, pieces);
    v = std::move(next);
    ASSERT_TRUE(pieces == cut_pieces(v)) << "edit " << i;
  }
}

}  // namespace mls_state
