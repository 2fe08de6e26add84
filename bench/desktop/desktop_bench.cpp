// The dispatcher's cost per synchronous call, asset look-up and decoding, the start-up
// of `Mavo --headless` to its first answer, and the windowed start.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <thread>

#include "mavo/desktop/assets.h"
#include "mavo/desktop/dispatcher.h"
#include "mavo/desktop/startup.h"
#include "mavo/desktop/testing/desktop_session.h"
#include "mavo/desktop/testing/headless_process.h"
#include "mavo/desktop/testing/keyring_session.h"
#include "mavo/tools/relay_process.h"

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

// The windowed start as a person sees it, on an account with a loopback relay stand-in:
// from starting `Mavo` under a display to its main window being viewable (the time), to
// the page's first drawn frame (painted_ms), and to the back end answering the page's
// first "chat_list" (chat_list_ms), after which the list shows. Cold: the account's data
// copied into a new home with no caches (the web engine's and the GL shaders'); warm: the
// same home again.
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

namespace fs = std::filesystem;

fs::path app_folder(const fs::path& home) { return home / "data" / "app.mavo.desktop"; }

// The program's log lines as they come, each with the time it was first seen: with
// MAVO_BENCH_TIMELINE set, each start's lines are printed, to see where the time goes.
struct LogWatch {
  fs::path file;
  std::vector<std::pair<double, std::string>> lines;
  size_t read = 0;
  bool poll(double now_ms, std::string_view needle) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t end; read < text.size() && (end = text.find('\n', read)) != std::string::npos; read = end + 1)
      lines.emplace_back(now_ms, text.substr(read, end - read));
    return text.find(needle) != std::string::npos;
  }
  void print(std::string_view what) const {
    if (!std::getenv("MAVO_BENCH_TIMELINE")) return;
    std::fprintf(stderr, "-- %.*s\n", static_cast<int>(what.size()), what.data());
    for (const auto& [ms, line] : lines) std::fprintf(stderr, "%7.0f ms  %s\n", ms, line.c_str());
  }
};

// An account made through `Mavo --headless` on the relay stand-in, with its key in the
// session's keyring, and the debug log on so that the window's answers can be seen.
std::string make_account(const fs::path& home, const std::string& bus, const std::string& relay_url) {
  testing::HeadlessProcess::Options options;
  options.data_home = home / "data";
  options.env = {{"DBUS_SESSION_BUS_ADDRESS", bus}, {"MAVO_RELAY_URL", relay_url}};
  auto p = testing::HeadlessProcess::start(std::move(options));
  if (!p) return p.error();
  auto phrase = (*p)->call("generate_mnemonic", {{"words", 12}});
  if (!phrase.contains("ok")) return "generate_mnemonic: " + phrase.dump();
  auto made = (*p)->call("create_account",
                         {{"mnemonic", phrase["ok"]}, {"firstName", "Ann"}, {"lastName", ""}, {"fresh", true}});
  if (!made.contains("ok")) return "create_account: " + made.dump();
  (*p)->finish();
  fs::create_directories(app_folder(home) / "logs");
  std::ofstream(app_folder(home) / "logs" / "debug.on") << '1';
  return {};
}

void windowed_start(benchmark::State& state, bool warm) {
  if (!fs::exists("/usr/bin/xwininfo") || !fs::exists("/usr/bin/xwd"))
    return state.SkipWithError("needs xwininfo and xwd");
  if (!testing::KeyringSession::available()) return state.SkipWithError("needs dbus-run-session and gnome-keyring");
  if (!tools::RelayProcess::available()) return state.SkipWithError("needs the relay stand-in");
  testing::Xvfb x;
  if (x.display().empty()) return state.SkipWithError("needs Xvfb");
  std::random_device rd;
  const auto base = fs::temp_directory_path() / ("mavo-bench-window-" + std::to_string(rd()));
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{base};
  auto relay = tools::RelayProcess::start(base / "relay");
  if (!relay) return state.SkipWithError(relay.error().c_str());
  testing::KeyringSession keyring;
  fs::create_directories(base / "keyring");
  if (!keyring.start(base / "keyring")) return state.SkipWithError("the keyring did not start");
  const fs::path made = base / "account";
  if (auto e = make_account(made, keyring.address(), (*relay)->http_url()); !e.empty())
    return state.SkipWithError(e.c_str());
  int run = 0;
  double painted_ms = 0, list_ms = 0;
  int painted = 0, listed = 0;
  for (auto _ : state) {
    const fs::path home = warm ? base / "warm" : base / std::to_string(run);
    if (!warm || run == 0) fs::copy(made, home, fs::copy_options::recursive);
    ++run;
    fs::remove(app_folder(home) / "logs" / "log");
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = ::fork();
    if (pid == 0) {
      for (auto [k, v] : {std::pair<const char*, fs::path>{"HOME", home}, {"XDG_RUNTIME_DIR", home / "run"},
                          {"XDG_DATA_HOME", home / "data"}, {"XDG_CONFIG_HOME", home / "config"},
                          {"XDG_CACHE_HOME", home / "cache"}}) {
        ::setenv(k, v.c_str(), 1);
      }
      ::setenv("DISPLAY", x.display().c_str(), 1);
      ::setenv("DBUS_SESSION_BUS_ADDRESS", keyring.address().c_str(), 1);
      ::setenv("MAVO_RELAY_URL", (*relay)->http_url().c_str(), 1);
      ::setenv("MAVO_BOOTSTRAP_HOSTS", "", 1);
      ::setenv("MAVO_PORTABLE", "0", 1);
      ::freopen("/dev/null", "w", stderr);
      ::freopen("/dev/null", "w", stdout);
      ::execl(MAVO_PROGRAM_PATH, "Mavo", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    auto since_start = [&] {
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    };
    LogWatch log{app_folder(home) / "logs" / "log", {}, 0};
    std::string window;
    auto limit = start + std::chrono::seconds(30);
    while (window.empty() && std::chrono::steady_clock::now() < limit) {
      window = viewable_main_window(x.display());
      (void)log.poll(since_start(), {});
      if (window.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const bool shown = !window.empty();
    auto elapsed = std::chrono::steady_clock::now() - start;
    log.lines.emplace_back(since_start(), "(bench) main window viewable");
    // Then the page's first drawn frame, and the answer to its first chat list, whichever
    // comes first.
    bool drawn = false, listed_now = false;
    while (shown && !(drawn && listed_now) && std::chrono::steady_clock::now() < limit) {
      if (!listed_now && log.poll(since_start(), "chat list answered")) {
        listed_now = true;
        list_ms += since_start();
        ++listed;
      }
      if (!drawn && page_painted(x.display(), window)) {
        drawn = true;
        painted_ms += since_start();
        ++painted;
        log.lines.emplace_back(since_start(), "(bench) page painted");
      }
      if (!(drawn && listed_now)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    log.print(std::string(warm ? "warm" : "cold") + " start " + std::to_string(run));
    if (!shown || !drawn || !listed_now) {
      state.SkipWithError(!shown ? "the main window never became viewable"
                          : !drawn ? "the page never drew"
                                   : "the chat list was never answered");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
  state.counters["painted_ms"] = benchmark::Counter(painted ? painted_ms / painted : 0);
  state.counters["chat_list_ms"] = benchmark::Counter(listed ? list_ms / listed : 0);
}
void BM_WindowedStartCold(benchmark::State& state) { windowed_start(state, false); }
void BM_WindowedStartWarm(benchmark::State& state) { windowed_start(state, true); }
BENCHMARK(BM_WindowedStartCold)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_WindowedStartWarm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace mavo::desktop
