// One message into a group of ten accounts on loopback: with one device each, and with
// three devices each (the sender's own two others included), so every send fans out to
// three times the mailboxes. Wall time and the sender process's CPU time.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "mavo/core/engine/client.h"
#include "mavo/core/engine/core_state.h"
#include "mavo/core/engine/loops.h"
#include "mavo/core/transport/http_transport.h"
#include "mavo/core/testing/run.h"
#include "mavo/core/transport/http_transport.h"
#include "mavo/crypto/credential.h"
#include "mavo/tools/relay_process.h"

namespace fs = std::filesystem;
using namespace mavo;
using namespace mavo::core;
using mavo::core::testing::run;

namespace {

constexpr int kAccounts = 10;

struct Fleet {
  fs::path dir;
  std::unique_ptr<tools::RelayProcess> relay;
  std::vector<std::unique_ptr<CoreState>> devices;  // account-major: account i's devices together
  std::string chat_id = new_group_chat_id();

  explicit Fleet(int per_account) {
    std::string tmpl = (fs::temp_directory_path() / "mavo-devices-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    auto r = tools::RelayProcess::start(dir / "relay");
    if (!r) throw std::runtime_error(r.error());
    relay = std::move(*r);
    for (int a = 0; a < kAccounts; ++a) {
      std::array<uint8_t, 32> seed;
      seed.fill(static_cast<uint8_t>(a + 1));
      auto key = crypto::ed25519_signing_key(seed);
      const std::string id = crypto::account_id(key.public_key());
      for (int d = 0; d < per_account; ++d) {
        auto m = crypto::Member::create(id, key);
        auto mc = crypto::decode_basic_credential(m->credential);
        auto t = HttpTransport::create(relay->http_url(), std::nullopt);
        std::optional<crypto::SigningKey> account_key;
        if (d == 0) {
          (*t)->set_signer(crypto::Signer(id, key));
          account_key = key;
        } else {
          (*t)->set_signer(crypto::Signer(id, crypto::ed25519_signing_key(m->key_pair.private_bytes().first<32>()),
                                          mc->device_certificate));
        }
        auto st = Store::open((dir / (std::to_string(a) + "-" + std::to_string(d) + ".db")).string(), "bench-key");
        auto c = Client::create({std::move(*st), std::move(*t), account_key}, std::move(*m), "d");
        devices.push_back(std::make_unique<CoreState>());
        devices.back()->try_lock()->slot() = std::move(*c);
        (void)run(top_up_key_packages(*devices.back()));
      }
    }
    Client& s = sender();
    auto g = s.member.create_group();
    (void)s.save_mls_snapshot();
    (void)s.store->upsert_chat(chat_id, g->group_id(), mailbox_name(chat_id, s.identity));
    (void)s.store->set_chat_name(chat_id, "Bench", true);
    (void)s.store->set_chat_owner(chat_id, s.identity);
    OpenChat chat(std::move(*g));
    chat.chat_id = chat_id;
    auto& open = s.chats.insert_or_assign(chat_id, std::move(chat)).first->second;
    for (int a = 0; a < kAccounts; ++a) {
      auto& first = *devices[static_cast<size_t>(a * per_account)]->try_lock()->client();
      auto added = run(s.add_member(open, first.identity));
      if (!added) throw std::runtime_error(added.error().message());
    }
    leaves = open.group.members().size();
  }
  ~Fleet() {
    for (auto& d : devices) d->try_lock()->slot().reset();
    relay.reset();
    fs::remove_all(dir);
  }
  Client& sender() { return *devices.front()->try_lock()->client(); }
  size_t leaves = 0;
};

void BM_SendToTenAccounts(benchmark::State& state) {
  Fleet fleet(static_cast<int>(state.range(0)));
  Client& s = fleet.sender();
  OpenChat& chat = *s.find_open(fleet.chat_id);
  for (auto _ : state) {
    auto r = run(s.send_text(chat, "a message of ordinary length, say forty", {}, false));
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.counters["leaves"] = static_cast<double>(fleet.leaves);
}
BENCHMARK(BM_SendToTenAccounts)
    ->ArgName("devices")
    ->Arg(1)
    ->Arg(3)
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

}  // namespace
