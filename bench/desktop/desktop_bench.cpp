// The dispatcher's cost per synchronous call, asset look-up and decoding, and the
// start-up of `Mavo --headless` to its first answer.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "mavo/desktop/assets.h"
#include "mavo/desktop/dispatcher.h"
#include "mavo/desktop/startup.h"
#include "mavo/desktop/testing/desktop_session.h"
#include "mavo/desktop/testing/headless_process.h"

namespace mavo::desktop {
namespace {

void BM_DispatchSyncCommand(benchmark::State& state) {
  App app(nullptr, nullptr, 1);
  register_managed_states(app.states());
  size_t answers = 0;
  nlohmann::json payload = {{"url", "https://relay.example.org"}};
  for (auto _ : state) {
    Call call{"set_relay", payload, "main", [&](CommandResult r) { answers += r.has_value(); }};
    handle_invoke(app, std::move(call), Origin{}, handle_plugin_command);
  }
  if (answers != static_cast<size_t>(state.iterations())) state.SkipWithError("a call failed");
}
BENCHMARK(BM_DispatchSyncCommand);

void BM_DispatchAppInfo(benchmark::State& state) {
  App app(nullptr, nullptr, 1);
  register_managed_states(app.states());
  for (auto _ : state) {
    Call call{"app_info", nlohmann::json::object(), "main", [](CommandResult r) { benchmark::DoNotOptimize(r); }};
    handle_invoke(app, std::move(call), Origin{}, handle_plugin_command);
  }
}
BENCHMARK(BM_DispatchAppInfo);

const AssetEntry* largest(const AssetProvider& assets) {
  const AssetEntry* best = nullptr;
  for (const auto& e : assets.entries()) {
    if (!best || e.data.size() > best->data.size()) best = &e;
  }
  return best;
}

void BM_AssetLookup(benchmark::State& state) {
  AssetProvider assets(embedded_asset_tables());
  std::string path(largest(assets)->path);
  for (auto _ : state) benchmark::DoNotOptimize(assets.find(path));
}
BENCHMARK(BM_AssetLookup);

void BM_DecodeLargestAsset(benchmark::State& state) {
  AssetProvider assets(embedded_asset_tables());
  const AssetEntry* e = largest(assets);
  size_t out = 0;
  for (auto _ : state) {
    auto body = assets.get(e->path);
    out = body ? body->size() : 0;
    benchmark::DoNotOptimize(body);
  }
  state.SetLabel(std::string(e->path) + " " + std::to_string(e->data.size()) + " -> " + std::to_string(out) + " bytes");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out));
}
BENCHMARK(BM_DecodeLargestAsset);

void BM_HeadlessStartToFirstAnswer(benchmark::State& state) {
  std::random_device rd;
  auto home = std::filesystem::temp_directory_path() / ("mavo-bench-" + std::to_string(rd()));
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    testing::HeadlessProcess::Options options;
    options.data_home = home;
    auto p = testing::HeadlessProcess::start(std::move(options));
    if (!p) {
      state.SkipWithError(p.error().c_str());
      break;
    }
    auto answer = (*p)->call("app_info");
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (!answer.contains("ok")) state.SkipWithError("no answer");
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    (*p)->finish();
  }
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_HeadlessStartToFirstAnswer)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

// The windowed start as a person sees it: from starting `Mavo` under a display to its
// main window being viewable (the time), and to the page's first drawn frame (painted_ms).
// Cold: a new home each time; warm: the same home again.
std::string run_text(const std::string& command) {
  std::string out;
  if (FILE* f = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// The main window (not GTK's 10x10 leader) once it is mapped and viewable; empty before.
std::string viewable_main_window(const std::string& display) {
  std::string tree = run_text("DISPLAY=" + display + " xwininfo -root -tree 2>/dev/null");
  for (size_t at = tree.find("\"Mavo\""); at != std::string::npos; at = tree.find("\"Mavo\"", at + 1)) {
    size_t line = tree.rfind('\n', at) + 1;
    size_t end = tree.find('\n', at);
    std::string row = tree.substr(line, end - line);
    if (row.find(" 10x10+") != std::string::npos) continue;
    std::string id = row.substr(row.find_first_not_of(' '));
    id = id.substr(0, id.find(' '));
    bool viewable =
        run_text("DISPLAY=" + display + " xwininfo -id " + id + " 2>/dev/null").find("IsViewable") != std::string::npos;
    return viewable ? id : std::string();
  }
  return {};
}

// Whether the page has drawn into the window: an empty view is one or two colours, a
// page with text and its anti-aliasing many more.
bool page_painted(const std::string& display, const std::string& window) {
  std::string img = run_text("DISPLAY=" + display + " xwd -silent -id " + window + " 2>/dev/null");
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(img[at + i]);
    return v;
  };
  if (img.size() < 100) return false;
  const size_t data = size_t{be32(0)} + size_t{be32(76)} * 12;
  std::set<uint32_t> colours;
  for (size_t i = data; i + 4 <= img.size() && colours.size() <= 40; i += 4 * 7) {
    uint32_t px;
    std::memcpy(&px, img.data() + i, 4);
    colours.insert(px);
  }
  return colours.size() > 40;
}

void windowed_start(benchmark::State& state, bool warm) {
  if (!std::filesystem::exists("/usr/bin/xwininfo") || !std::filesystem::exists("/usr/bin/xwd"))
    return state.SkipWithError("needs xwininfo and xwd");
  testing::Xvfb x;
  if (x.display().empty()) return state.SkipWithError("needs Xvfb");
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path() / ("mavo-bench-window-" + std::to_string(rd()));
  int run = 0;
  double painted_ms = 0;
  for (auto _ : state) {
    auto home = warm ? base : base / std::to_string(run++);
    std::filesystem::create_directories(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      for (auto [k, v] : {std::pair<const char*, std::filesystem::path>{"HOME", home}, {"XDG_RUNTIME_DIR", home / "run"},
                          {"XDG_DATA_HOME", home / "data"}, {"XDG_CONFIG_HOME", home / "config"},
                          {"XDG_CACHE_HOME", home / "cache"}}) {
        ::setenv(k, v.c_str(), 1);
      }
      ::setenv("DISPLAY", x.display().c_str(), 1);
      ::setenv("MAVO_PORTABLE", "0", 1);
      ::freopen("/dev/null", "w", stderr);
      ::freopen("/dev/null", "w", stdout);
      ::execl(MAVO_PROGRAM_PATH, "Mavo", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::string window;
    auto limit = start + std::chrono::seconds(30);
    while (window.empty() && std::chrono::steady_clock::now() < limit) {
      window = viewable_main_window(x.display());
      if (window.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const bool shown = !window.empty();
    auto elapsed = std::chrono::steady_clock::now() - start;
    // Then the page's first drawn frame (on a new home, the first screen it shows).
    bool drawn = false;
    while (shown && !drawn && std::chrono::steady_clock::now() < limit) {
      drawn = page_painted(x.display(), window);
      if (!drawn) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (drawn) painted_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    if (!shown) {
      state.SkipWithError("the main window never became viewable");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
  state.counters["painted_ms"] = benchmark::Counter(painted_ms, benchmark::Counter::kAvgIterations);
  std::filesystem::remove_all(base);
}
void BM_WindowedStartCold(benchmark::State& state) { windowed_start(state, false); }
void BM_WindowedStartWarm(benchmark::State& state) { windowed_start(state, true); }
BENCHMARK(BM_WindowedStartCold)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WindowedStartWarm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace mavo::desktop
