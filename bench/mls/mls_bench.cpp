// Costs of the group operations: application messages, adding a member, joining.
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "mls/group.h"
#include "mls/key_package_builder.h"
#include "mls/tree_kem.h"

namespace {

using base::Bytes;
using namespace mls;

const CipherSuite& suite() { return **cipher_suite(kX25519Aes128GcmSha256Ed25519); }

struct Client {
  explicit Client(int n)
      : signer(suite().generate_signature_key()),
        credential(Credential::basic(base::to_bytes("client-" + std::to_string(n)))) {}
  StorageProvider storage;
  SignaturePrivateKey signer;
  Credential credential;
  std::optional<Group> group;

  KeyPackage key_package() {
    KeyPackageOptions o;
    o.capabilities = default_capabilities(suite().id());
    o.lifetime = lifetime_from_now(3600, 86400);
    return *build_key_package(suite(), storage, signer, credential, o);
  }
};

// A group of n members made by one commit of client 0; client 1 has joined too.
struct BigGroup {
  std::vector<std::unique_ptr<Client>> clients;

  explicit BigGroup(int n) {
    for (int i = 0; i < n; ++i) clients.push_back(std::make_unique<Client>(i));
    Client& a = *clients[0];
    CreateGroupOptions o;
    o.capabilities = default_capabilities(suite().id());
    o.lifetime = lifetime_from_now(3600, 86400);
    a.group.emplace(*Group::create(a.storage, suite(), a.signer, a.credential, o));
    if (n == 1) return;
    std::vector<KeyPackage> kps;
    for (int i = 1; i < n; ++i) kps.push_back(clients[i]->key_package());
    auto out = a.group->add_members(a.signer, kps);
    (void)a.group->merge_pending_commit();
    Client& b = *clients[1];
    b.group.emplace(*Group::join(b.storage, std::get<Welcome>(out->welcome->body), {}));
  }
  Client& a() { return *clients[0]; }
  Client& b() { return *clients[1]; }
};

void BM_Ed25519Sign(benchmark::State& state) {
  auto key = suite().generate_signature_key();
  Bytes msg(1024, 1);
  for (auto _ : state) benchmark::DoNotOptimize(suite().sign(key, msg));
}
BENCHMARK(BM_Ed25519Sign);

void BM_Ed25519Verify(benchmark::State& state) {
  auto key = suite().generate_signature_key();
  Bytes msg(1024, 1);
  Bytes sig = *suite().sign(key, msg);
  for (auto _ : state) benchmark::DoNotOptimize(suite().verify(key.public_key(), msg, sig));
}
BENCHMARK(BM_Ed25519Verify);
// The same on several threads at once: how far verification spreads over cores.
BENCHMARK(BM_Ed25519Verify)->Threads(4)->UseRealTime();

// One path secret sealed to one member, as a commit does for every member of a copath
// resolution; on several threads, how far a commit's encryptions spread over cores.
void BM_SealPathSecret(benchmark::State& state) {
  auto key = suite().generate_hpke_key();
  Bytes context(160, 3);
  Bytes secret(32, 9);
  for (auto _ : state) {
    benchmark::DoNotOptimize(suite().encrypt_with_label(key.public_key(), "UpdatePathNode", context, secret));
  }
}
BENCHMARK(BM_SealPathSecret)->ThreadRange(1, 8)->UseRealTime();

void BM_OpenPathSecret(benchmark::State& state) {
  auto key = suite().generate_hpke_key();
  Bytes context(160, 3);
  auto sealed = *suite().encrypt_with_label(key.public_key(), "UpdatePathNode", context, Bytes(32, 9));
  for (auto _ : state) benchmark::DoNotOptimize(suite().decrypt_with_label(key, "UpdatePathNode", context, sealed));
}
BENCHMARK(BM_OpenPathSecret);

void BM_EncryptApplication1KiB(benchmark::State& state) {
  BigGroup g(2);
  Bytes msg(1024, 7);
  for (auto _ : state) benchmark::DoNotOptimize(encode(*g.a().group->encrypt_application(g.a().signer, msg)));
}
BENCHMARK(BM_EncryptApplication1KiB);

void BM_DecryptApplication1KiB(benchmark::State& state) {
  BigGroup g(2);
  Bytes msg(1024, 7);
  for (auto _ : state) {
    state.PauseTiming();
    Bytes wire = encode(*g.a().group->encrypt_application(g.a().signer, msg));
    state.ResumeTiming();
    auto decoded = decode_mls_message_prefix(wire);
    benchmark::DoNotOptimize(g.b().group->process_message(*decoded));
  }
}
BENCHMARK(BM_DecryptApplication1KiB);

// Commit and Welcome adding one member to a group of n; the commit is dropped afterwards
// so that every round starts from the same group.
void BM_CommitAddOne(benchmark::State& state) {
  BigGroup g(static_cast<int>(state.range(0)));
  Client joiner(-1);
  KeyPackage kp = joiner.key_package();
  for (auto _ : state) {
    auto out = g.a().group->add_members(g.a().signer, std::span(&kp, 1));
    benchmark::DoNotOptimize(encode(out->commit));
    benchmark::DoNotOptimize(encode(*out->welcome));
    state.PauseTiming();
    g.a().group->clear_pending_commit();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CommitAddOne)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// Removing one member of a group of 1000 made by one commit: the path secrets go to nearly
// every member, spread over the given number of threads (1: none), their ephemeral keys
// made on the spot (stocked 0) or ahead, while timing is paused: the keys alone (1), or
// the whole key encapsulation for each recipient (2).
void BM_CommitRemoveOneOf1000(benchmark::State& state) {
  static BigGroup g(1000);
  const auto threads = static_cast<size_t>(state.range(0));
  const int64_t stocked = state.range(1);
  auto stock = std::make_shared<HpkeKeyStock>();
  g.a().group->set_ephemeral_keys(stocked > 0 ? stock : nullptr);
  g.a().group->set_parallel_for([threads](size_t n, const std::function<void(size_t)>& body) {
    std::vector<std::thread> helpers;
    for (size_t t = 1; t < threads; ++t)
      helpers.emplace_back([&, t] {
        for (size_t i = t; i < n; i += threads) body(i);
      });
    for (size_t i = 0; i < n; i += threads) body(i);
    for (auto& h : helpers) h.join();
  });
  const LeafIndex last = g.a().group->members().back().index;
  for (auto _ : state) {
    if (stocked > 0) {
      state.PauseTiming();
      stock->top_up(1000);
      if (stocked == 2) {
        const auto& group = *g.a().group;
        stock->ask_for(mls::path_recipient_keys(group.tree(), group.own_leaf_index()));
        stock->prepare();
      }
      state.ResumeTiming();
    }
    auto out = g.a().group->remove_members(g.a().signer, std::span(&last, 1));
    benchmark::DoNotOptimize(encode(out->commit));
    state.PauseTiming();
    g.a().group->clear_pending_commit();
    state.ResumeTiming();
  }
  g.a().group->set_ephemeral_keys(nullptr);
}
BENCHMARK(BM_CommitRemoveOneOf1000)
    ->ArgNames({"threads", "stocked"})
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same commit processed by another member (staged, not merged).
void BM_ProcessAddOne(benchmark::State& state) {
  BigGroup g(static_cast<int>(state.range(0)));
  Client joiner(-1);
  KeyPackage kp = joiner.key_package();
  for (auto _ : state) {
    state.PauseTiming();
    auto out = g.a().group->add_members(g.a().signer, std::span(&kp, 1));
    Bytes wire = encode(out->commit);
    g.a().group->clear_pending_commit();
    state.ResumeTiming();
    auto msg = decode_mls_message_prefix(wire);
    auto processed = g.b().group->process_message(*msg);
    if (!processed) state.SkipWithError(processed.error().text.c_str());
    benchmark::DoNotOptimize(processed);
  }
}
BENCHMARK(BM_ProcessAddOne)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_JoinFromWelcome100(benchmark::State& state) {
  BigGroup g(100);
  Client joiner(-1);
  for (auto _ : state) {
    state.PauseTiming();
    KeyPackage kp = joiner.key_package();
    auto out = g.a().group->add_members(g.a().signer, std::span(&kp, 1));
    Bytes wire = encode(*out->welcome);
    g.a().group->clear_pending_commit();
    state.ResumeTiming();
    auto msg = decode_mls_message_prefix(wire);
    auto joined = Group::join(joiner.storage, std::get<Welcome>(msg->body), {});
    if (!joined) state.SkipWithError(joined.error().text.c_str());
    state.PauseTiming();
    Group::erase(joiner.storage, joined->group_id());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_JoinFromWelcome100)->Unit(benchmark::kMillisecond);

// A commit with a path by client 0, processed (and merged, with the argument's second
// value 1) by client 1: what every other member pays for each commit. Client 0 merges its
// own outside the timing.
void BM_ProcessAndMergeCommit(benchmark::State& state) {
  BigGroup g(static_cast<int>(state.range(0)));
  const bool merge = state.range(1) == 1;
  for (auto _ : state) {
    state.PauseTiming();
    auto out = g.a().group->commit(g.a().signer, {}, true);
    Bytes wire = encode(out->commit);
    (void)g.a().group->merge_pending_commit();
    state.ResumeTiming();
    auto msg = decode_mls_message_prefix(wire);
    auto processed = g.b().group->process_message(*msg);
    if (!processed) {
      state.SkipWithError(processed.error().text.c_str());
      break;
    }
    if (!merge) state.PauseTiming();
    auto merged = g.b().group->merge_staged_commit(std::move(*processed->staged_commit));
    if (!merged) state.SkipWithError(merged.error().text.c_str());
    if (!merge) state.ResumeTiming();
  }
}
BENCHMARK(BM_ProcessAndMergeCommit)
    ->Args({10, 1})
    ->Args({100, 1})
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Unit(benchmark::kMillisecond);

// A commit of client 0 adding one member, processed and merged by client 1. The group
// grows by one a round, so the rounds are few.
void BM_ProcessAndMergeAddOne(benchmark::State& state) {
  BigGroup g(static_cast<int>(state.range(0)));
  int next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Client joiner(-2 - next++);
    KeyPackage kp = joiner.key_package();
    auto out = g.a().group->add_members(g.a().signer, std::span(&kp, 1));
    Bytes wire = encode(out->commit);
    (void)g.a().group->merge_pending_commit();
    state.ResumeTiming();
    auto msg = decode_mls_message_prefix(wire);
    auto processed = g.b().group->process_message(*msg);
    if (!processed) {
      state.SkipWithError(processed.error().text.c_str());
      break;
    }
    auto merged = g.b().group->merge_staged_commit(std::move(*processed->staged_commit));
    if (!merged) state.SkipWithError(merged.error().text.c_str());
  }
}
BENCHMARK(BM_ProcessAndMergeAddOne)->Arg(1000)->Iterations(30)->Unit(benchmark::kMillisecond);

// Runs the body over [0, n) on `threads` threads, striped.
ParallelFor striped(unsigned threads) {
  return [threads](size_t n, const std::function<void(size_t)>& body) {
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads; ++t) {
      pool.emplace_back([&, t] {
        for (size_t i = t; i < n; i += threads) body(i);
      });
    }
    for (size_t i = 0; i < n; i += threads) body(i);
    for (auto& th : pool) th.join();
  };
}

// Joining a group of 1000 from a Welcome; the argument is the number of threads that
// check the tree's leaves (1: all on the calling thread).
void BM_JoinFromWelcome1000(benchmark::State& state) {
  static BigGroup g(1000);
  Client joiner(-1);
  JoinOptions options;
  if (state.range(0) > 1) options.parallel_for = striped(static_cast<unsigned>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    KeyPackage kp = joiner.key_package();
    auto out = g.a().group->add_members(g.a().signer, std::span(&kp, 1));
    Bytes wire = encode(*out->welcome);
    g.a().group->clear_pending_commit();
    state.ResumeTiming();
    auto msg = decode_mls_message_prefix(wire);
    auto joined = Group::join(joiner.storage, std::get<Welcome>(msg->body), options);
    if (!joined) {
      state.SkipWithError(joined.error().text.c_str());
      break;
    }
    state.PauseTiming();
    Group::erase(joiner.storage, joined->group_id());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_JoinFromWelcome1000)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// A group of 1,000 loaded from storage, as at a start, and the tree hash its first commit
// needs.
void BM_LoadGroupOf1000(benchmark::State& state) {
  static BigGroup g(1000);
  const Bytes gid = g.a().group->group_id();
  const bool hash = state.range(0) == 1;
  for (auto _ : state) {
    auto loaded = Group::load(g.a().storage, gid);
    if (hash) benchmark::DoNotOptimize(loaded->tree().tree_hash());
    benchmark::DoNotOptimize(loaded);
  }
}
BENCHMARK(BM_LoadGroupOf1000)->ArgName("hash")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
