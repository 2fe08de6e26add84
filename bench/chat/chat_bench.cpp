// The local chat commands on a generated history of 1,000,000 messages across 1,000
// chats, through the command bodies as the dispatcher runs them, with and without
// SQLCipher's encryption so the figures give its cost as a ratio. Each store is built
// once per process, in one transaction. MAVO_BENCH_MESSAGES sets another size;
// MAVO_BENCH_KEEP names a folder where the stores are kept and reused by later runs;
// MAVO_BENCH_SQL holds statements run on each store after its opening (settings to try).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "mavo/core/engine/client.h"
#include "mavo/core/transport/http_transport.h"
#include "mavo/core/testing/run.h"
#include "mavo/core/transport/http_transport.h"
#include "mavo/crypto/credential.h"
#include "mavo/desktop/commands/chat/chat_local.h"

namespace mavo::desktop {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

constexpr std::string_view kKey = "5c0e8b2d7a4f1e9c3b6d0a8f2e5c9b1d4a7f0e3c6b9d2a5f8e1c4b7d0a3f6e9c";
constexpr int kChats = 1000;
// One message in 100,000 holds the rare term (10 in a million); one in 20 the common one.
constexpr std::string_view kRare = "zanzibar";
constexpr std::string_view kCommon = "weather";

using mavo::core::testing::run;

int64_t message_count() {
  const char* env = std::getenv("MAVO_BENCH_MESSAGES");
  long long n = env ? std::atoll(env) : 0;
  return n > 0 ? n : 1'000'000;
}

std::string chat_id(int i) { return "chat-" + std::to_string(i); }

// Bodies of 6 to 20 words from a vocabulary whose use falls off with rank.
std::string body_of(std::mt19937_64& rng, const std::vector<std::string>& words, int64_t index) {
  static std::geometric_distribution<int> zipf(0.002);
  std::uniform_int_distribution<int> len(6, 20);
  std::string body;
  for (int i = 0, n = len(rng); i < n; ++i) {
    if (i) body += ' ';
    body += words[static_cast<size_t>(zipf(rng)) % words.size()];
  }
  if (index % 20 == 7) body += " " + std::string(kCommon);
  if (index % 100'000 == 4242) body += " " + std::string(kRare);
  return body;
}

struct Dataset {
  fs::path dir;
  core::CoreState core;

  bool kept = false;

  explicit Dataset(bool keyed) {
    const char* keep = std::getenv("MAVO_BENCH_KEEP");
    kept = keep && *keep;
    std::string name = std::string(keyed ? "keyed-" : "plain-") + std::to_string(message_count());
    dir = kept ? fs::path(keep) / ("chat-" + name)
               : fs::temp_directory_path() / ("mavo-chat-bench-" + std::to_string(::getpid()) + "-" + name);
    // A kept store counts only once it was filled completely.
    const bool reuse = kept && fs::exists(dir / "filled");
    if (!reuse) {
      fs::remove_all(dir);
      fs::create_directories(dir);
    }
    auto path = (dir / "mavo.db").string();
    auto store = keyed ? core::Store::open(path, kKey) : core::Store::open_without_key(path);
    if (!store) std::abort();
    if (!reuse) fill(**store);
    if (const char* sql = std::getenv("MAVO_BENCH_SQL"); sql && !(*store)->connection().batch(sql)) std::abort();
    if (kept && !reuse) std::ofstream(dir / "filled") << "1\n";
    std::array<uint8_t, 32> seed{};
    seed.fill(9);
    auto key = crypto::ed25519_signing_key(seed);
    std::string identity = crypto::account_id(key.public_key());
    auto member = crypto::Member::create(identity, key);
    // No relay: the commands measured here never reach it.
    auto transport = core::HttpTransport::create("http://127.0.0.1:1", std::nullopt);
    if (!member || !transport) std::abort();
    auto client = core::Client::create({std::move(*store), std::move(*transport), key}, std::move(*member), "Bench");
    if (!client) std::abort();
    core.try_lock()->slot() = std::move(*client);
  }
  ~Dataset() {
    core.try_lock()->slot().reset();
    if (!kept) fs::remove_all(dir);
  }

  static void fill(core::Store& store) {
    std::vector<std::string> words;
    for (int i = 0; i < 20000; ++i) {
      std::string w;
      for (int n = i + 1; n > 0; n /= 23) w += static_cast<char>('a' + n % 23);
      words.push_back(w + "o");
    }
    std::mt19937_64 rng(11);
    const int64_t total = message_count();
    auto filled = store.transaction([&]() -> core::CoreResult<void> {
      for (int64_t i = 0; i < total; ++i) {
        char id[33];
        std::snprintf(id, sizeof id, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                      static_cast<unsigned long long>(i));
        auto r = store.insert_text_message(chat_id(static_cast<int>(i % kChats)), id, i % 2 ? "MAVO-A" : "MAVO-B",
                                           body_of(rng, words, i), 1'700'000'000'000 + i, "");
        if (!r) return std::unexpected(r.error());
      }
      return {};
    });
    if (!filled) std::abort();
  }
};

Dataset& dataset(bool keyed) {
  static std::unique_ptr<Dataset> sets[2];
  auto& d = sets[keyed ? 1 : 0];
  if (!d) d = std::make_unique<Dataset>(keyed);
  return *d;
}

bool keyed(const benchmark::State& s) { return s.range(0) != 0; }

void search(benchmark::State& state, std::string_view term) {
  Dataset& d = dataset(keyed(state));
  // A running program has searched before: the figures are those of a warm page cache,
  // not of the first search after opening, which reads and decrypts every page it needs.
  (void)run(search_messages(d.core, std::string(term), std::nullopt));
  size_t hits = 0;
  for (auto _ : state) {
    auto r = run(search_messages(d.core, std::string(term), std::nullopt));
    if (!r || r->empty()) state.SkipWithError("nothing found");
    hits = r ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["hits"] = static_cast<double>(hits);
  state.SetLabel(keyed(state) ? "keyed" : "unkeyed");
}

void BM_SearchRareTerm(benchmark::State& state) { search(state, kRare); }
void BM_SearchCommonTerm(benchmark::State& state) { search(state, kCommon); }
// The first letter typed into the search field: a prefix that matches about 42% of all
// messages.
void BM_SearchOneLetter(benchmark::State& state) { search(state, "a"); }

// A chat of 1,000 messages: its newest page, and its whole history as the command
// answers without a limit.
void history(benchmark::State& state, std::optional<uint32_t> limit) {
  Dataset& d = dataset(keyed(state));
  // Pages of every chat read once, as in a program where each chat has been opened.
  if (limit)
    for (int i = 0; i < kChats; ++i) (void)run(chat_history(d.core, chat_id(i), limit));
  std::mt19937 rng(3);
  size_t rows = 0;
  for (auto _ : state) {
    auto r = run(chat_history(d.core, chat_id(static_cast<int>(rng() % kChats)), limit));
    if (!r || r->empty()) state.SkipWithError("no history");
    rows = r ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetLabel(keyed(state) ? "keyed" : "unkeyed");
}

// The first read after the 100 messages of a chat ran out: the sweep tombstones them
// before the page is read. Each round sets them to run out again, untimed.
void BM_ChatHistoryAfterExpiry(benchmark::State& state) {
  Dataset& d = dataset(keyed(state));
  core::Store& store = *d.core.try_lock()->client()->store;
  auto count = store.connection().query_row<int64_t>(
      "SELECT count(*) FROM messages WHERE chat_id = 'expiry'", {},
      +[](const core::SqlRow& r) { return core::row_get_i64(r, 0); });
  if (!count || !*count) std::abort();  // count(*) always answers a row
  for (int64_t i = **count; i < 100; ++i) {
    if (!store.insert_text_message("expiry", "expiry-" + std::to_string(i), "MAVO-A", "note", 1, "")) std::abort();
  }
  for (auto _ : state) {
    state.PauseTiming();
    if (!store.connection().sql_execute(
            "UPDATE messages SET deleted = 0, body = 'note', expires_at = 1 WHERE chat_id = 'expiry'"))
      std::abort();
    state.ResumeTiming();
    auto r = run(chat_history(d.core, "expiry", 50));
    if (!r || r->size() != 50 || !(*r)[0]["deleted"].get<bool>()) state.SkipWithError("not swept");
  }
  state.SetLabel(keyed(state) ? "keyed" : "unkeyed");
}

void BM_ChatHistoryNewestPage(benchmark::State& state) { history(state, 50); }
void BM_ChatHistoryWhole(benchmark::State& state) { history(state, std::nullopt); }

BENCHMARK(BM_SearchRareTerm)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchCommonTerm)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchOneLetter)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatHistoryNewestPage)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChatHistoryWhole)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChatHistoryAfterExpiry)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mavo::desktop
