// The dispatcher's cost per synchronous call, asset look-up and decoding, and the
// start-up of `Mavo --headless` to its first answer.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "mavo/desktop/assets.h"
#include "mavo/desktop/dispatcher.h"
#include "mavo/desktop/startup.h"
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

}  // namespace
}  // namespace mavo::desktop
