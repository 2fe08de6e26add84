// The messaging engine against the relay program on loopback: a backlog of 5,000
// messages drained by the receive loop's pass, and a one-to-one send. The parts of a
// message's cost (MLS, SQLCipher, the transport) are measured on their own beside them.
#include <benchmark/benchmark.h>

#include <ctime>
#include <filesystem>

#include "mavo/core/engine/client.h"
#include "mavo/core/engine/core_state.h"
#include "mavo/core/engine/loops.h"
#include "mavo/core/transport/http_transport.h"
#include "mavo/core/testing/run.h"
#include "mavo/core/transport/http_transport.h"
#include "mavo/crypto/credential.h"
#include "mavo/tools/relay_process.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace mavo;
using namespace mavo::core;

namespace {

constexpr int kBacklog = 5000;

using mavo::core::testing::run;

fs::path fresh_dir(const char* what) {
  std::string tmpl = (fs::temp_directory_path() / (std::string("mavo-engine-bench-") + what + "-XXXXXX")).string();
  return mkdtemp(tmpl.data());
}

crypto::SigningKey key_of(uint8_t b) {
  std::array<uint8_t, 32> seed;
  seed.fill(b);
  return crypto::ed25519_signing_key(seed);
}

std::unique_ptr<RelayTransport> transport(const std::string& url, const crypto::SigningKey& key) {
  auto t = HttpTransport::create(url, std::nullopt);
  (*t)->set_signer(crypto::Signer(crypto::account_id(key.public_key()), key));
  return std::move(*t);
}

struct World {
  fs::path dir = fresh_dir("world");
  std::unique_ptr<tools::RelayProcess> relay;
  CoreState alice, bob;
  std::string chat_id;

  World() {
    auto r = tools::RelayProcess::start(dir / "relay");
    if (!r) throw std::runtime_error(r.error());
    relay = std::move(*r);
    make(alice, 1, "alice");
    make(bob, 2, "bob");
    Client& a = *alice.try_lock()->client();
    Client& b = *bob.try_lock()->client();
    chat_id = direct_chat_id(a.identity, b.identity);
    auto g = a.member.create_group();
    (void)a.save_mls_snapshot();
    (void)a.store->upsert_chat(chat_id, g->group_id(), mailbox_name(chat_id, b.identity));
    OpenChat chat(std::move(*g));
    chat.chat_id = chat_id;
    chat.peer = b.identity;
    auto& open = a.chats.insert_or_assign(chat_id, std::move(chat)).first->second;
    (void)run(a.add_member(open, b.identity));
    NullEventSink sink;
    (void)run(receive_pass(bob, sink));
    (void)run(receive_pass(alice, sink));
  }
  ~World() {
    alice.try_lock()->slot().reset();
    bob.try_lock()->slot().reset();
    relay.reset();
    fs::remove_all(dir);
  }
  void make(CoreState& core, uint8_t seed, const char* name) {
    auto key = key_of(seed);
    auto m = crypto::Member::create(crypto::account_id(key.public_key()), key);
    auto st = Store::open((dir / (std::string(name) + ".db")).string(), "bench-key");
    auto c = Client::create({std::move(*st), transport(relay->http_url(), key), key}, std::move(*m), name);
    core.try_lock()->slot() = std::move(*c);
    (void)run(top_up_key_packages(core));
  }
  Client& a() { return *alice.try_lock()->client(); }
  Client& b() { return *bob.try_lock()->client(); }
};

World& world() {
  static World w;
  return w;
}

// Alice queues the backlog (not timed), then Bob's receive pass takes it all in.
void BM_ReceiveBacklog(benchmark::State& state) {
  auto& w = world();
  NullEventSink sink;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kBacklog; ++i) {
      (void)run(w.a().send_text(*w.a().find_open(w.chat_id), "backlog message " + std::to_string(i), {}, false));
    }
    state.ResumeTiming();
    // A pass takes a bounded batch per mailbox; the loop starts the next one at once.
    for (bool more = true; more;) run(receive_pass(w.bob, sink, &more));
  }
  state.SetItemsProcessed(state.iterations() * kBacklog);
}
BENCHMARK(BM_ReceiveBacklog)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// One message: encrypt, save the state, enqueue over loopback, apply locally.
void BM_SendOneToOne(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto r = run(w.a().send_text(*w.a().find_open(w.chat_id), "a message of ordinary length, say forty", {}, false));
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_SendOneToOne)->Iterations(500)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

// The same send taken apart: the process CPU time of each step, as a share of the whole
// (the relay runs in its own process and is not counted).
void BM_SendParts(benchmark::State& state) {
  auto& w = world();
  Client& a = w.a();
  OpenChat& chat = *a.find_open(w.chat_id);
  const std::string peer_box = mailbox_name(w.chat_id, w.b().identity);
  auto cpu_ns = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
  };
  double mls = 0, snapshot = 0, transport = 0, apply = 0;
  size_t snapshot_bytes = 0;
  for (auto _ : state) {
    double t0 = cpu_ns();
    ChatEvent event = ChatEvent::Text{new_random_id(), "a message of ordinary length, say forty", {}, false, std::nullopt};
    auto ct = a.member.encrypt_message(chat.group, serialize_stamped(event, unix_time_ms()));
    double t1 = cpu_ns();
    snapshot_bytes = a.member.snapshot()->size();
    double t1b = cpu_ns();
    auto saved = a.save_mls_snapshot();
    double t2 = cpu_ns();
    auto sent = run(a.transport->enqueue(peer_box, std::move(*ct)));
    double t3 = cpu_ns();
    auto applied = a.store->unsynced_transaction([&] { return a.apply_event(w.chat_id, a.identity, event, 1); });
    double t4 = cpu_ns();
    if (!saved || !sent || !applied) state.SkipWithError("a step failed");
    mls += t1 - t0;
    snapshot += t2 - t1b;
    transport += t3 - t2;
    apply += t4 - t3;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["mls_us"] = mls / n / 1e3;
  state.counters["snapshot_us"] = snapshot / n / 1e3;
  state.counters["transport_us"] = transport / n / 1e3;
  state.counters["apply_us"] = apply / n / 1e3;
  state.counters["snapshot_bytes"] = static_cast<double>(snapshot_bytes);
}
BENCHMARK(BM_SendParts)->Iterations(500)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

// ---- The parts on their own.

// MLS only: decrypting and verifying application messages between two members in memory.
void BM_PartMlsOpen(benchmark::State& state) {
  auto ka = key_of(3), kb = key_of(4);
  auto a = crypto::Member::create(crypto::account_id(ka.public_key()), ka);
  auto b = crypto::Member::create(crypto::account_id(kb.public_key()), kb);
  auto ga = a->create_group();
  auto kp = b->build_key_package();
  auto added = a->add_peer(*ga, crypto::account_id(kb.public_key()), *kp);
  auto gb = b->join_welcome(added->second);
  std::vector<base::Bytes> cts;
  for (int i = 0; i < kBacklog; ++i) {
    auto pt = serialize_stamped(ChatEvent::Text{new_random_id(), "backlog message", {}, false, std::nullopt}, 1);
    cts.push_back(*a->encrypt_message(*ga, pt));
  }
  for (auto _ : state) {
    for (const auto& ct : cts) benchmark::DoNotOptimize(b->process_message(*gb, ct));
  }
  state.SetItemsProcessed(state.iterations() * kBacklog);
}
BENCHMARK(BM_PartMlsOpen)->Iterations(1)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// SQLCipher only: applying received text events to a store.
void BM_PartStoreApply(benchmark::State& state) {
  auto& w = world();
  int n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBacklog; ++i) {
      auto r = w.b().apply_event(w.chat_id, w.a().identity,
                                 ChatEvent::Text{new_random_id(), "backlog message " + std::to_string(n++), {}, false, std::nullopt},
                                 1'700'000'000'000 + n);
      if (!r) state.SkipWithError(r.error().message().c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * kBacklog);
}
BENCHMARK(BM_PartStoreApply)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// A backlog of blobs of a message's size, queued without an account's signature.
void queue_blobs(World& w, const std::string& box) {
  auto anonymous = HttpTransport::create(w.relay->http_url(), std::nullopt);
  for (int i = 0; i < kBacklog; ++i) (void)run((*anonymous)->enqueue(box, base::Bytes(260, 7)));
}

// The transport only: dequeuing a backlog of blobs of a message's size over loopback.
void BM_PartTransportDequeue(benchmark::State& state) {
  auto& w = world();
  const std::string box = mailbox_name("grp-bench", w.b().identity);
  for (auto _ : state) {
    state.PauseTiming();
    queue_blobs(w, box);
    state.ResumeTiming();
    int got = 0;
    for (;;) {
      auto b = run(w.b().transport->dequeue(box));
      if (!b || !*b) break;
      ++got;
    }
    if (got != kBacklog) state.SkipWithError("short backlog");
  }
  state.SetItemsProcessed(state.iterations() * kBacklog);
}
BENCHMARK(BM_PartTransportDequeue)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// The receive loop's own shapes of the two parts above: blobs taken in acknowledged
// batches, and events applied in one transaction per batch together with the saved state.
constexpr uint64_t kReceiveBatch = 256;

void BM_PartTransportDequeueBatched(benchmark::State& state) {
  auto& w = world();
  const std::string box = mailbox_name("grp-bench-batched", w.b().identity);
  for (auto _ : state) {
    state.PauseTiming();
    queue_blobs(w, box);
    state.ResumeTiming();
    int got = 0;
    uint64_t ack = 0;
    for (;;) {
      auto batch = run(w.b().transport->dequeue_acked(box, ack, kReceiveBatch));
      if (!batch || batch->empty()) break;
      got += static_cast<int>(batch->size());
      ack = batch->back().id;
    }
    if (got != kBacklog) state.SkipWithError("short backlog");
  }
  state.SetItemsProcessed(state.iterations() * kBacklog);
}
BENCHMARK(BM_PartTransportDequeueBatched)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_PartStoreApplyBatched(benchmark::State& state) {
  auto& w = world();
  Client& b = w.b();
  int n = 0;
  for (auto _ : state) {
    for (int done = 0; done < kBacklog;) {
      auto r = b.store->transaction([&]() -> CoreResult<void> {
        for (uint64_t i = 0; i < kReceiveBatch && done < kBacklog; ++i, ++done) {
          ChatEvent e = ChatEvent::Text{new_random_id(), "backlog message " + std::to_string(n++), {}, false, std::nullopt};
          if (auto a = b.apply_event(w.chat_id, w.a().identity, e, 1'700'000'000'000 + n); !a) return a;
        }
        return b.save_mls_snapshot();
      });
      if (!r) state.SkipWithError(r.error().message().c_str());
    }
  }
  state.SetItemsProcessed(state.iterations() * kBacklog);
}
BENCHMARK(BM_PartStoreApplyBatched)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

namespace {

// The same with normal syncing (the store keeps a write-ahead log either way): what
// waiting for the disk at every commit costs per message.
void BM_PartStoreApplyWal(benchmark::State& state) {
  auto& w = world();
  fs::path dir = fresh_dir("wal");
  auto st = Store::open((dir / "wal.db").string(), "bench-key");
  (void)(*st)->connection().batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
  auto key = key_of(9);
  auto m = crypto::Member::create(crypto::account_id(key.public_key()), key);
  auto c = Client::create({std::move(*st), transport(w.relay->http_url(), key), key}, std::move(*m), "wal");
  int n = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBacklog; ++i) {
      auto r = (*c)->apply_event(w.chat_id, w.a().identity,
                                 ChatEvent::Text{new_random_id(), "backlog message " + std::to_string(n++), {}, false, std::nullopt},
                                 1'700'000'000'000 + n);
      if (!r) state.SkipWithError(r.error().message().c_str());
    }
  }
  c->reset();
  fs::remove_all(dir);
  state.SetItemsProcessed(state.iterations() * kBacklog);
}
BENCHMARK(BM_PartStoreApplyWal)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace
