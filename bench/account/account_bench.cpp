// Account creation and loading, end to end against the relay stand-in on loopback, and
// their parts: the phrase's seed (PBKDF2), Argon2id, the store's key derivation.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <sstream>

#include "mavo/core/store/store.h"
#include "mavo/core/testing/run.h"
#include "mavo/crypto/bip39.h"
#include "mavo/desktop/account/account_keys.h"
#include "mavo/desktop/commands/account/session.h"
#include "mavo/tools/relay_process.h"

namespace {

namespace fs = std::filesystem;
using namespace mavo;

constexpr std::string_view kPhrase = "legal winner thank year wave sausage worth useful legal winner thank yellow";

using mavo::core::testing::run;

fs::path temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "mavo-account-bench-XXXXXX").string();
  return ::mkdtemp(tmpl.data());
}

void BM_PhraseSeed(benchmark::State& state) {
  for (auto _ : state) {
    auto m = crypto::bip39::parse(kPhrase);
    benchmark::DoNotOptimize(crypto::bip39::to_seed(*m));
  }
}
BENCHMARK(BM_PhraseSeed)->Unit(benchmark::kMillisecond);

void BM_StoreKeyFromPhrase(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(desktop::derive_store_key(kPhrase));
}
BENCHMARK(BM_StoreKeyFromPhrase)->Unit(benchmark::kMillisecond);

void BM_Argon2idWrap(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(desktop::wrap_with_passcode(kPhrase, "passcode"));
}
BENCHMARK(BM_Argon2idWrap)->Unit(benchmark::kMillisecond)->Iterations(5);

// Opening an existing store: SQLCipher's own key derivation dominates.
void BM_StoreOpen(benchmark::State& state) {
  const fs::path dir = temp_dir();
  const auto key = desktop::derive_store_key(kPhrase);
  const std::string path = (dir / "mavo.db").string();
  (void)core::Store::open(path, key.text());
  for (auto _ : state) benchmark::DoNotOptimize(core::Store::open(path, key.text()));
  fs::remove_all(dir);
}
BENCHMARK(BM_StoreOpen)->Unit(benchmark::kMillisecond);

struct Installation {
  fs::path dir = temp_dir();
  std::unique_ptr<tools::RelayProcess> relay_process;
  core::RelayState relay;
  core::ProxyState proxy;
  core::TransportState transport;
  desktop::AccountServices services;
  desktop::UnlockState unlock;

  Installation() {
    relay_process = std::move(*tools::RelayProcess::start(dir / "relay"));
    relay.set(relay_process->http_url());
    services.keyring = std::make_unique<desktop::MemoryKeyring>();
    services.device_keys = desktop::file_device_key_store(dir / "keys");
    services.folders = desktop::DataFolders::fixed(dir / "app");
    services.slot.set("");
  }
  ~Installation() {
    relay_process.reset();
    fs::remove_all(dir);
  }
  desktop::RelaySettings net() { return {relay, proxy, transport}; }
  std::vector<std::string> words() {
    std::vector<std::string> out;
    std::istringstream in{std::string(kPhrase)};
    for (std::string w; in >> w;) out.push_back(w);
    return out;
  }
};

void BM_CreateAccount(benchmark::State& state) {
  Installation inst;
  for (auto _ : state) {
    core::CoreState core;
    auto r = run(desktop::create_account(inst.services, core, inst.net(), inst.words(), "Ann", "", std::nullopt, true));
    if (!r) state.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_CreateAccount)->Unit(benchmark::kMillisecond)->Iterations(5);

// Keyring read, key derivation, relay connection, store opening and the engine's load.
void BM_LoadAccount(benchmark::State& state) {
  Installation inst;
  {
    core::CoreState core;
    auto r = run(desktop::create_account(inst.services, core, inst.net(), inst.words(), "Ann", "", std::nullopt, true));
    if (!r) state.SkipWithError(r.error().c_str());
  }
  for (auto _ : state) {
    core::CoreState core;
    auto r = run(desktop::current_account(inst.services, core, inst.net(), inst.unlock));
    if (!r) state.SkipWithError(r.error().c_str());
  }
}
BENCHMARK(BM_LoadAccount)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
