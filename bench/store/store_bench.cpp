// The store's workloads on a generated history of 1,000,000 messages across 1,000 chats,
// each with and without SQLCipher's encryption, so the figures give its cost as a ratio.
// MAVO_BENCH_MESSAGES sets another number of messages for a quick run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mavo/core/store/store.h"

namespace mavo::core {
namespace {

// Builds one Dataset per mode, keyed or plain, when a benchmark first asks for it, and shares it
// between the benchmarks of that mode until the process ends. Each benchmark takes its mode from
// its argument and fetches the dataset before its loop, so generation is not timed. The insert
// benchmarks add to the shared store for good, which makes the registration order at the end
// matter. Errors while generating abort the process; later ones mark the run as failed.
constexpr std::string_view kKey = "8d5f2c1a9e7b3d6f0a4c8e2b6d1f5a9c3e7b0d4f8a2c6e1b5d9f3a7c0e4b8d2f";
constexpr int kChats = 1000;
// One message in 100,000 holds the rare term; one in 20 the common one.
constexpr std::string_view kRare = "zanzibar";
// Generated words have at most five letters, so neither term can turn up among them by chance and
// both occur only where next() appends them.
constexpr std::string_view kCommon = "weather";

constexpr std::string_view kNewestPage =
    "SELECT chat_id, msg_id, sender, body, ts, edited, deleted, reactions, fwd, attachment, "
    "reply, expires_at, poll, file, album, mentions, view_once FROM messages\n"
    "WHERE chat_id = ?1 ORDER BY ts DESC, id DESC LIMIT 50";

// atoll gives 0 for text that is no number, so an unset, unreadable, zero or negative value falls
// back to the default.
int64_t message_count() {
  const char* env = std::getenv("MAVO_BENCH_MESSAGES");
  long long n = env ? std::atoll(env) : 0;
  return n > 0 ? n : 1'000'000;
}

std::string chat_id(int i) { return "chat-" + std::to_string(i); }

// Bodies of 6 to 20 words from a vocabulary whose use falls off with rank, as in real text.
class Bodies {
 public:
  Bodies() {
    for (int i = 0; i < 20000; ++i) {
      std::string w;
      // Writes i + 1 in base 23 with the lowest digit first, which makes every word different: i =
      // 0 gives bo, i = 25 gives dbo.
      for (int n = i + 1; n > 0; n /= 23) w += static_cast<char>('a' + n % 23);
      words_.push_back(w + "o");
    }
  }
  std::string next(std::mt19937_64& rng, int64_t index) {
    std::uniform_int_distribution<int> len(6, 20);
    std::string body;
    int n = len(rng);
    for (int i = 0; i < n; ++i) {
      if (i) body += ' ';
      // The distribution has no upper bound, so the remainder keeps the index inside the
      // vocabulary; low ranks come most often.
      body += words_[static_cast<size_t>(zipf_(rng)) % words_.size()];
    }
    if (index % 20 == 7) body += " " + std::string(kCommon);
    // The first index to match is 4,242, so a history of fewer than 4,243 messages has no rare
    // term to find; the default size has ten.
    if (index % 100'000 == 4242) body += " " + std::string(kRare);
    return body;
  }

 private:
  std::vector<std::string> words_;
  std::geometric_distribution<int> zipf_{0.002};
};

std::string msg_id(std::mt19937_64& rng) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(32, '0');
  for (auto& c : id) c = kHex[rng() & 15];
  return id;
}

CoreResult<std::unique_ptr<Store>> open_store(const std::string& path, bool keyed) {
  return keyed ? Store::open(path, kKey) : Store::open_without_key(path);
}

// The generated store of one mode, built once per process and removed at its end.
struct Dataset {
  std::filesystem::path dir;
  std::string path;
  std::unique_ptr<Store> store;
  std::mt19937_64 rng{7};
  Bodies bodies;
  int64_t inserted = 0;

  explicit Dataset(bool keyed) {
    dir = std::filesystem::temp_directory_path() /
          ("mavo-store-bench-" + std::to_string(::getpid()) + (keyed ? "-keyed" : "-plain"));
    // Clears what an earlier process with the same id may have left, as the build must start from
    // an empty store.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    path = (dir / "mavo.db").string();
    auto s = open_store(path, keyed);
    if (!s) std::abort();
    store = std::move(*s);
    const int64_t total = message_count();
    constexpr int64_t kPerTx = 10'000;
    for (int64_t start = 0; start < total; start += kPerTx) {
      auto r = store->transaction([&]() -> CoreResult<void> {
        for (int64_t i = start; i < std::min(total, start + kPerTx); ++i) {
          std::string body = bodies.next(rng, i);
          std::string id = msg_id(rng);
          // Spreads the messages evenly over the chats, one millisecond apart overall: message
          // 2,005 goes to chat-5, two seconds after that chat's first. At the default size each
          // chat gets 1,000, well beyond a page of 50.
          auto ins = store->insert_text_message(chat_id(static_cast<int>(i % kChats)), id,
                                                i % 2 ? "alice" : "bob", body, 1'700'000'000'000 + i, "");
          if (!ins) return std::unexpected(ins.error());
        }
        return {};
      });
      if (!r) std::abort();
    }
    inserted = total;
  }
  ~Dataset() {
    store.reset();
    std::filesystem::remove_all(dir);
  }
};

Dataset& dataset(bool keyed) {
  static std::unique_ptr<Dataset> sets[2];
  auto& d = sets[keyed ? 1 : 0];
  if (!d) d = std::make_unique<Dataset>(keyed);
  return *d;
}

bool keyed(const benchmark::State& state) { return state.range(0) != 0; }
void label(benchmark::State& state) { state.SetLabel(keyed(state) ? "keyed" : "unkeyed"); }

void insert_messages(benchmark::State& state, int per_tx) {
  Dataset& d = dataset(keyed(state));
  for (auto _ : state) {
    auto r = d.store->transaction([&]() -> CoreResult<void> {
      for (int i = 0; i < per_tx; ++i) {
        std::string id = msg_id(d.rng);
        // Index 1 matches neither marker rule in next(), so inserted bodies never hold a search
        // term and the matches stay as generated.
        std::string body = d.bodies.next(d.rng, 1);
        auto ins = d.store->insert_text_message("bench-inserts", id, "carol", body, d.inserted++, "");
        if (!ins) return std::unexpected(ins.error());
      }
      return {};
    });
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.SetItemsProcessed(state.iterations() * per_tx);
  label(state);
}

void BM_InsertOnePerTransaction(benchmark::State& state) { insert_messages(state, 1); }
void BM_Insert1000PerTransaction(benchmark::State& state) { insert_messages(state, 1000); }

void BM_NewestHistoryPage(benchmark::State& state) {
  Dataset& d = dataset(keyed(state));
  // The fixed seed makes both modes visit the same chats in the same order.
  std::mt19937 rng(3);
  for (auto _ : state) {
    std::string chat = chat_id(static_cast<int>(rng() % kChats));
    const std::array<SqlValue, 1> p{std::string_view(chat)};
    auto rows = d.store->query_messages(kNewestPage, p);
    // A history of fewer than 1,000 messages leaves some chats empty, and drawing one of those
    // ends here: with 500, chat-500 and up hold nothing.
    if (!rows || rows->empty()) state.SkipWithError("no history page");
    benchmark::DoNotOptimize(rows);
  }
  label(state);
}

void search(benchmark::State& state, std::string_view term) {
  Dataset& d = dataset(keyed(state));
  size_t found = 0;
  for (auto _ : state) {
    auto hits = d.store->search_messages(term, 50);
    if (!hits || hits->empty()) state.SkipWithError("nothing found");
    found = hits ? hits->size() : 0;
    benchmark::DoNotOptimize(hits);
  }
  state.counters["hits"] = static_cast<double>(found);
  label(state);
}

void BM_SearchRareTerm(benchmark::State& state) { search(state, kRare); }
void BM_SearchCommonTerm(benchmark::State& state) { search(state, kCommon); }

void BM_OpenStore(benchmark::State& state) {
  Dataset& d = dataset(keyed(state));
  for (auto _ : state) {
    // s is destroyed at the end of each round, inside the timing, so the figure covers opening and
    // closing, while the dataset's own store stays open on the same path.
    auto s = open_store(d.path, keyed(state));
    if (!s) state.SkipWithError(s.error().message().c_str());
    benchmark::DoNotOptimize(s);
  }
  label(state);
}

// Reads first, then the writes, so every read sees the generated history as it was made.
BENCHMARK(BM_NewestHistoryPage)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchRareTerm)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SearchCommonTerm)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenStore)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InsertOnePerTransaction)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Insert1000PerTransaction)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mavo::core
