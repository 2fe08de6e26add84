// A group of 1,000 members against the relay program on loopback: making it (with the
// bytes it sends the relay), one message to it, and one member added and removed, on the
// sender and on a receiving member, that member fresh from storage or already loaded.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "mavo/core/devices/ephemeral_keys.h"
#include "mavo/core/engine/client.h"
#include "mavo/core/engine/core_state.h"
#include "mavo/core/engine/loops.h"
#include "mavo/core/group/groups.h"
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

// Length of World::ids, which leaves the owner out: the reader plus the accounts numbered 10 to
// 1008.
constexpr int kMembers = 1000;

// The same number gives the same key on each call, which reload_reader relies on to come back as
// the reader. Numbers in use are 1 (owner), 2 (reader), 3 (the uploader of key packages), 5 (the
// extra account) and 10 upwards, so a new role needs one outside these.
crypto::SigningKey key_of(uint32_t n) {
  std::array<uint8_t, 32> seed{};
  // Little-endian: 1000 is 0x3e8, so the seed starts e8 03 00 00.
  for (int i = 0; i < 4; ++i) seed[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  seed[31] = 0x5a;
  return crypto::ed25519_signing_key(seed);
}

// Counts what goes to the relay and what comes back; every call reaches the relay as it
// would without the count, epoch claims and device lists included.
class Counting : public RelayTransport {
 public:
  explicit Counting(std::unique_ptr<RelayTransport> inner) : inner_(std::move(inner)) {}
  // Mutable because the overridden calls are const, atomic so that calls on different threads can
  // add to them.
  mutable std::atomic<uint64_t> sent{0}, fetched{0}, requests{0};
  // Not counted, so key packages the owner uploads for itself stay out of the totals.
  Task<CoreResult<void>> publish_key_package(std::string id, base::Bytes kp) const override {
    co_return co_await inner_->publish_key_package(std::move(id), std::move(kp));
  }
  Task<CoreResult<Blob>> fetch_key_package(std::string id) const override {
    ++requests;
    auto r = co_await inner_->fetch_key_package(std::move(id));
    // The first test is for a failed call, the second for an answer with no key package. Either
    // one still counts as a request but adds no bytes.
    if (r && *r) fetched += (*r)->size();
    co_return r;
  }
  Task<std::optional<uint64_t>> key_package_count(std::string id) const override {
    co_return co_await inner_->key_package_count(std::move(id));
  }
  // Adds a request only; the ids that come back are not part of fetched.
  Task<CoreResult<std::vector<std::string>>> key_package_devices(std::string id) const override {
    ++requests;
    co_return co_await inner_->key_package_devices(std::move(id));
  }
  Task<CoreResult<void>> enqueue(std::string mailbox, base::Bytes payload) const override {
    ++requests;
    // Read before the payload is moved into the inner call. The mailbox name is not added here,
    // unlike in the fan-out calls below.
    sent += payload.size();
    co_return co_await inner_->enqueue(std::move(mailbox), std::move(payload));
  }
  // Counted as the one request it is, when the relay takes fan-outs.
  Task<std::vector<CoreResult<void>>> enqueue_many(std::vector<std::string> mailboxes,
                                                   base::Bytes payload) const override {
    ++requests;
    sent += payload.size();
    // The payload counts once however many mailboxes take it: 500 bytes to 3 mailboxes with names
    // of 40 characters make 500 + 3 * 42 = 626.
    for (const auto& m : mailboxes) sent += m.size() + 2;
    co_return co_await inner_->enqueue_many(std::move(mailboxes), std::move(payload));
  }
  Task<std::vector<std::vector<CoreResult<void>>>> enqueue_parts(std::vector<EnqueuePart> parts) const override {
    ++requests;
    for (const auto& p : parts) {
      // A staged part adds only the length of its staged string, since stage_payload has already
      // counted the payload itself. The payload pointer is read only when that string is empty.
      sent += p.staged.empty() ? p.payload->size() : p.staged.size();
      for (const auto& m : p.mailboxes) sent += m.size() + 2;
    }
    co_return co_await inner_->enqueue_parts(std::move(parts));
  }
  Task<std::optional<std::string>> stage_payload(std::shared_ptr<const base::Bytes> payload) const override {
    ++requests;
    sent += payload->size();
    co_return co_await inner_->stage_payload(std::move(payload));
  }
  // Neither this nor the other dequeue calls touch the counters, so fetched holds key package
  // bytes alone.
  Task<CoreResult<Blob>> dequeue(std::string mailbox) const override { co_return co_await inner_->dequeue(std::move(mailbox)); }
  Task<CoreResult<Blob>> dequeue_wait(std::string mailbox, uint64_t secs) const override {
    co_return co_await inner_->dequeue_wait(std::move(mailbox), secs);
  }
  Task<CoreResult<std::vector<wire::QueuedBlob>>> dequeue_acked(std::string mailbox, uint64_t ack, uint64_t max) const override {
    co_return co_await inner_->dequeue_acked(std::move(mailbox), ack, max);
  }
  Task<CoreResult<MarkedBatch>> dequeue_marked(std::string mailbox, uint64_t ack, uint64_t max) const override {
    co_return co_await inner_->dequeue_marked(std::move(mailbox), ack, max);
  }
  Task<CoreResult<void>> enqueue_franked(std::string mailbox, base::Bytes payload, FrankingData f) const override {
    ++requests;
    sent += payload.size();
    co_return co_await inner_->enqueue_franked(std::move(mailbox), std::move(payload), std::move(f));
  }
  Task<CoreResult<EpochClaim>> claim_epoch(std::string name, std::string digest) const override {
    ++requests;
    co_return co_await inner_->claim_epoch(std::move(name), std::move(digest));
  }
  Task<CoreResult<void>> release_epoch(std::string name, std::string digest) const override {
    ++requests;
    co_return co_await inner_->release_epoch(std::move(name), std::move(digest));
  }
  std::string address() const override { return inner_->address(); }

 private:
  std::unique_ptr<RelayTransport> inner_;
};

// The signer's account id is derived from the public key just as the ids given to Member::create
// are, so requests are signed under the identity the member carries.
std::unique_ptr<RelayTransport> transport(const std::string& url, const crypto::SigningKey& key) {
  auto t = HttpTransport::create(url, std::nullopt);
  (*t)->set_signer(crypto::Signer(crypto::account_id(key.public_key()), key));
  return std::move(*t);
}

// State shared by all the benchmarks here, which build on each other: the group made by the first
// is the one the rest send to and change. Each benchmark that adds the extra account also removes
// it again, so the next one starts with it outside the group.
struct World {
  fs::path dir;
  std::unique_ptr<tools::RelayProcess> relay;
  CoreState owner, reader;
  // Not owned: it points into the owner's client and is good until that client's slot is reset.
  Counting* counting = nullptr;
  std::vector<std::string> ids;  // the other members, the reader first
  // Set when BM_CreateGroupOf1000 succeeds. The other benchmarks find the group by it, so that one
  // has to run first.
  std::string chat_id;
  std::string extra;             // one more account, added and removed
  double create_secs = 0;

  World() {
    std::string tmpl = (fs::temp_directory_path() / "mavo-group-bench-XXXXXX").string();
    // mkdtemp writes the generated name over the X's in place, hence the writable string.
    dir = mkdtemp(tmpl.data());
    // Started before any client is made, because make() and the uploads below need its URL.
    auto r = tools::RelayProcess::start(dir / "relay");
    if (!r) throw std::runtime_error(r.error());
    relay = std::move(*r);
    make(owner, 1, "owner");
    make(reader, 2, "reader");
    ids.push_back(reader.try_lock()->client()->identity);
    // The others exist only as key packages at the relay.
    auto pub = transport(relay->http_url(), key_of(3));
    for (uint32_t n = 10; ids.size() < kMembers; ++n) {
      auto key = key_of(n);
      auto m = crypto::Member::create(crypto::account_id(key.public_key()), key);
      auto kp = m->build_key_package();
      (void)run(pub->publish_key_package(m->identity, *kp));
      (void)run(pub->publish_key_package(m->identity, *m->build_key_package()));
      ids.push_back(m->identity);
    }
    {
      // This member object is dropped at the end of the block; only its id and its uploads remain.
      // The iteration counts below add it 4 + 4 + 4 * 3 = 20 times, within the 40 key packages
      // uploaded, so raise both together.
      auto key = key_of(5);
      auto m = crypto::Member::create(crypto::account_id(key.public_key()), key);
      // One key package for every add the benchmarks make of it.
      for (int i = 0; i < 40; ++i) (void)run(pub->publish_key_package(m->identity, *m->build_key_package()));
      extra = m->identity;
    }
    // The owner's transport is wrapped last, so none of the setup traffic above passes through the
    // counter.
    Client& o = c(owner);
    auto counted = std::make_unique<Counting>(std::move(o.transport));
    counting = counted.get();
    o.transport = std::move(counted);
  }
  ~World() {
    // The clients go first, as they hold the open databases and the connections to the relay; then
    // the relay, and only then the directory all of them use.
    owner.try_lock()->slot().reset();
    reader.try_lock()->slot().reset();
    relay.reset();
    fs::remove_all(dir);
  }
  // The reference outlasts the temporary from try_lock and is good until the slot is reset, so
  // don't keep one to the reader across reload_reader.
  static Client& c(CoreState& s) { return *s.try_lock()->client(); }
  // The client must be in its slot before the key package top-up, which works on the core. For the
  // reader, the seed, file name and store key have to match those in reload_reader.
  void make(CoreState& core, uint32_t seed, const char* name) {
    auto key = key_of(seed);
    auto m = crypto::Member::create(crypto::account_id(key.public_key()), key);
    auto st = Store::open((dir / (std::string(name) + ".db")).string(), "bench-key");
    auto cl = Client::create({std::move(*st), transport(relay->http_url(), key), key}, std::move(*m), name);
    core.try_lock()->slot() = std::move(*cl);
    (void)run(top_up_key_packages(core));
  }
  void reader_pass() {
    NullEventSink sink;
    // Starts true so that at least one pass runs; after that receive_pass decides whether another
    // is needed.
    bool more = true;
    while (more) (void)run(receive_pass(reader, sink, &more));
  }
  void reload_reader() {
    auto key = key_of(2);
    // Drops the old client, and the store it owns, before the same database file is opened again.
    reader.try_lock()->slot().reset();
    auto st = Store::open((dir / "reader.db").string(), "bench-key");
    auto cl = Client::load({std::move(*st), transport(relay->http_url(), key), key});
    reader.try_lock()->slot() = std::move(*cl);
  }
};

World& world() {
  // Built on first use, which is ahead of the timing loop in each benchmark, so the setup is not
  // timed.
  static World w;
  return w;
}

// Waits for the owner's device to finish what it makes ahead in idle time after a commit
// (the next commit's key encapsulations), as it has between two things its user does.
void settle(Client& c) {
  // Gives up after 5000 sleeps of 1 ms, so about five seconds or a little more, and returns
  // without saying whether the work had finished.
  for (int i = 0; i < 5000 && !c.ephemeral_keys->settled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void BM_CreateGroupOf1000(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    // Cleared inside the loop, so the totals reported below belong to the last iteration alone.
    w.counting->sent = 0;
    w.counting->fetched = 0;
    w.counting->requests = 0;
    auto made = run(group_create(World::c(w.owner), "Big", w.ids, false));
    if (!made) state.SkipWithError(made.error().c_str());
    else w.chat_id = (*made)["chatId"];
  }
  state.counters["relay_bytes_sent"] = static_cast<double>(w.counting->sent.load());
  state.counters["relay_bytes_fetched"] = static_cast<double>(w.counting->fetched.load());
  state.counters["relay_requests"] = static_cast<double>(w.counting->requests.load());
  // Outside the timing: brings the reader up to date with the new group before later benchmarks
  // time its passes.
  w.reader_pass();
}
// One iteration, as each further one would make another group and replace chat_id. Wall time
// includes waiting for the relay; CPU time covers all threads of this process but not the relay's.
BENCHMARK(BM_CreateGroupOf1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_MessageTo1000Sender(benchmark::State& state) {
  auto& w = world();
  Client& o = World::c(w.owner);
  auto* chat = o.find_open(w.chat_id);
  if (!chat) return state.SkipWithError("no group");
  settle(o);
  int n = 0;
  for (auto _ : state) {
    // Ten digits for each n, so the strings differ but keep one length: n = 3 gives m1000000003
    // and then the zeros.
    ChatEvent e = ChatEvent::Text{"m" + std::to_string(1000000000 + n++) + "0000000000000000000000", "hello", {}, false,
                                  std::nullopt};
    auto r = run(o.send_event(*chat, std::move(e)));
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
}
BENCHMARK(BM_MessageTo1000Sender)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// The sender's side of one add, or of one remove (each commit goes to the 999 others);
// the other half of each round is not timed.
void add_or_remove_sender(benchmark::State& state, bool add) {
  auto& w = world();
  Client& o = World::c(w.owner);
  auto* chat = o.find_open(w.chat_id);
  if (!chat) return state.SkipWithError("no group");
  for (auto _ : state) {
    state.PauseTiming();
    // A remove needs the account in the group first, so this add is done with the clock stopped.
    if (!add) (void)run(o.add_member(*chat, w.extra));
    // Waits out work left by the add above or by the previous round, which would otherwise run
    // into the timed commit.
    settle(o);
    state.ResumeTiming();
    auto r = add ? run(o.add_member(*chat, w.extra)) : run(o.remove_member(*chat, w.extra));
    if (!r) state.SkipWithError(r.error().message().c_str());
    if (add) {
      state.PauseTiming();
      (void)run(o.remove_member(*chat, w.extra));
      state.ResumeTiming();
    }
  }
}
void BM_AddOneOf1000Sender(benchmark::State& state) { add_or_remove_sender(state, true); }
void BM_RemoveOneOf1000Sender(benchmark::State& state) { add_or_remove_sender(state, false); }
BENCHMARK(BM_AddOneOf1000Sender)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_RemoveOneOf1000Sender)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// A member's pass that takes one add (or remove) commit in: the group kept loaded since
// the last commit, or loaded from storage just now (its tree hashes computed afresh).
void receive_one(benchmark::State& state, bool fresh, bool add) {
  auto& w = world();
  Client& o = World::c(w.owner);
  auto* chat = o.find_open(w.chat_id);
  if (!chat) return state.SkipWithError("no group");
  // Clears what the reader has not taken in yet, so that each timed pass meets one commit. After
  // the sender benchmarks that is 5 messages and 16 commits.
  w.reader_pass();
  for (auto _ : state) {
    // Both halves run in each iteration, which leaves the extra account outside the group again;
    // only the half that matches add is timed.
    for (bool adding : {true, false}) {
      state.PauseTiming();
      (void)run(adding ? o.add_member(*chat, w.extra) : o.remove_member(*chat, w.extra));
      settle(o);
      if (fresh) w.reload_reader();
      // The clock restarts before the pass in the timed half and after it in the other, so it is
      // running at the end of both, as the next PauseTiming expects. With add true, the pass after
      // the add is timed and the one after the remove is not.
      if (adding == add) state.ResumeTiming();
      w.reader_pass();
      if (adding != add) state.ResumeTiming();
    }
  }
}
void BM_AddOneOf1000ReceiverLoaded(benchmark::State& state) { receive_one(state, false, true); }
void BM_AddOneOf1000ReceiverFromStorage(benchmark::State& state) { receive_one(state, true, true); }
void BM_RemoveOneOf1000ReceiverLoaded(benchmark::State& state) { receive_one(state, false, false); }
void BM_RemoveOneOf1000ReceiverFromStorage(benchmark::State& state) { receive_one(state, true, false); }
BENCHMARK(BM_AddOneOf1000ReceiverLoaded)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_AddOneOf1000ReceiverFromStorage)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_RemoveOneOf1000ReceiverLoaded)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_RemoveOneOf1000ReceiverFromStorage)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace
