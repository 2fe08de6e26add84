// Round trips of 1 KiB blobs (enqueue, then dequeue) over each transport against the
// relay program on loopback, from one client and from 50 at once; and the load of the
// receive loop: enqueue, acknowledged dequeue, acknowledgement; and one payload into
// 1,000 mailboxes, fanned out or one enqueue after another.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "mavo/core/transport/http_transport.h"
#include "mavo/core/transport/quic_transport.h"
#include "mavo/core/transport/tunnel_transport.h"
#include "mavo/tools/relay_process.h"
#include "mavo/tools/socks5_proxy.h"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace mavo::core;

namespace {

// Starts one relay process in a temporary directory on first use and sends blobs through it from
// coroutines run on the calling thread. A benchmark first checks that the process started, because
// make() dereferences it, then builds its transports and, in each iteration, spawns the coroutines
// and runs the context until they are done. Kind travels as a benchmark argument and picks the
// transport. A failed exchange does not stop a run but adds to the failures counter, so the
// timings stand for complete exchanges only where that reads 0.
enum Kind { kHttp, kQuic, kTunnel };

struct Relay {
  fs::path dir;
  std::unique_ptr<mavo::tools::RelayProcess> process;
  Relay() {
    std::string tmpl = (fs::temp_directory_path() / "mavo-relay-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    auto p = mavo::tools::RelayProcess::start(dir);
    if (p) process = std::move(*p);
  }
  ~Relay() {
    // Members outlive the destructor's body, so without this reset the process object would still
    // exist while its directory is being deleted.
    process.reset();
    fs::remove_all(dir);
  }
};

Relay& relay() {
  static Relay r;
  return r;
}

// Spawns the task, runs io until it is out of work and hands back the value the wrapper coroutine
// stored in out. The references to locals hold because run() returns before they go out of scope.
// The task has to end by returning a value, as out is read without a check, and io must not be
// running already.
template <typename T>
T run_on(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  // An earlier run() that ended for lack of work leaves the context stopped, and another one would
  // return at once without touching the new coroutine.
  io.restart();
  io.run();
  return std::move(*out);
}

mavo::tools::Socks5Proxy& socks() {
  static mavo::tools::Socks5Proxy p;
  return p;
}

// One client: its own transport, as an account session would hold it.
std::unique_ptr<RelayTransport> make(Kind kind, asio::io_context& io) {
  auto& r = *relay().process;
  if (kind == kHttp) {
    auto t = HttpTransport::create(r.http_url(), std::nullopt);
    return t ? std::move(*t) : nullptr;
  }
  if (kind == kQuic) {
    std::ifstream in(r.cert_der(), std::ios::binary);
    // The extra parentheses keep this from being parsed as the declaration of a function named
    // der.
    base::Bytes der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    asio::ip::udp::endpoint ep(asio::ip::make_address("127.0.0.1"), r.quic_port());
    auto t = run_on(io, QuicTransport::connect(ep, std::move(der), std::nullopt));
    return t ? std::move(*t) : nullptr;
  }
  return std::make_unique<TunnelTransport>("127.0.0.1:" + std::to_string(r.frames_port()), std::nullopt,
                                           asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), socks().port()));
}

asio::awaitable<bool> round_trip(const RelayTransport& t, std::string mailbox, const base::Bytes& blob) {
  auto e = co_await t.enqueue(mailbox, blob);
  if (!e) co_return false;
  auto d = co_await t.dequeue(mailbox);
  co_return d && d->has_value() && (*d)->size() == blob.size();
}

void BM_RoundTrip(benchmark::State& state) {
  if (!relay().process) {
    state.SkipWithError("relay program not available");
    return;
  }
  auto kind = static_cast<Kind>(state.range(0));
  const int clients = static_cast<int>(state.range(1));
  asio::io_context io;
  std::vector<std::unique_ptr<RelayTransport>> transports;
  for (int c = 0; c < clients; ++c) {
    transports.push_back(make(kind, io));
    if (!transports.back()) {
      state.SkipWithError("transport could not be built");
      return;
    }
  }
  base::Bytes blob(1024, 0x33);
  int64_t failures = 0;
  int64_t seq = 0;
  for (auto _ : state) {
    // Every client makes one round trip at the same time, each into its own mailbox.
    for (int c = 0; c < clients; ++c) {
      // Within a call, seq gives every round new mailboxes, so a blob left behind by a failed
      // round is not taken for this one's: client 3 in round 7 over kQuic uses link:bench-1-3-7.
      std::string mb = "link:bench-" + std::to_string(kind) + "-" + std::to_string(c) + "-" + std::to_string(seq);
      const RelayTransport* t = transports[static_cast<size_t>(c)].get();
      // co_spawn keeps its own copy of the lambda, with t and mb in it, until the coroutine ends.
      // failures needs no lock, since these coroutines run inside io.run() on this thread.
      asio::co_spawn(io, [&failures, &blob, t, mb]() -> asio::awaitable<void> {
        if (!co_await round_trip(*t, mb, blob)) ++failures;
      }, asio::detached);
    }
    ++seq;
    io.restart();
    io.run();
  }
  state.counters["failures"] = static_cast<double>(failures);
  // The rate counts attempts, failed ones included: 200 iterations of 50 clients in 2 s show as
  // 5,000.
  state.counters["round_trips/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * clients), benchmark::Counter::kIsRate);
}

// Three answers each: the enqueue, the acknowledged dequeue that hands the blob out and
// the one that acknowledges it.
asio::awaitable<bool> acked_round_trip(const RelayTransport& t, std::string mailbox, const base::Bytes& blob) {
  if (!co_await t.enqueue(mailbox, blob)) co_return false;
  auto got = co_await t.dequeue_acked(mailbox, 0, 16);
  if (!got || got->size() != 1) co_return false;
  // Passing the blob's id acknowledges it. Nothing else was put into this mailbox, so an answer
  // that still holds a blob means the acknowledgement had no effect.
  auto rest = co_await t.dequeue_acked(mailbox, got->front().id, 16);
  co_return rest && rest->empty();
}

void BM_AckedLoad(benchmark::State& state) {
  if (!relay().process) {
    state.SkipWithError("relay program not available");
    return;
  }
  const int clients = static_cast<int>(state.range(0));
  asio::io_context io;
  std::vector<std::unique_ptr<RelayTransport>> transports;
  for (int c = 0; c < clients; ++c) transports.push_back(make(kHttp, io));
  base::Bytes blob(1024, 0x44);
  int64_t failures = 0;
  int64_t seq = 0;
  for (auto _ : state) {
    for (int c = 0; c < clients; ++c) {
      std::string mb = "link:acked-" + std::to_string(c) + "-" + std::to_string(seq);
      const RelayTransport* t = transports[static_cast<size_t>(c)].get();
      asio::co_spawn(io, [&failures, &blob, t, mb]() -> asio::awaitable<void> {
        if (!co_await acked_round_trip(*t, mb, blob)) ++failures;
      }, asio::detached);
    }
    ++seq;
    io.restart();
    io.run();
  }
  state.counters["failures"] = static_cast<double>(failures);
  state.counters["answers/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * clients * 3), benchmark::Counter::kIsRate);
}

// One 4 KiB payload (a commit's size) into 1,000 group mailboxes over HTTP: as one
// fan-out, or as one enqueue after another.
void BM_FanOutTo1000(benchmark::State& state) {
  if (!relay().process) {
    state.SkipWithError("relay program not available");
    return;
  }
  const bool shared = state.range(0) == 1;
  asio::io_context io;
  auto t = make(kHttp, io);
  base::Bytes blob(4096, 0x55);
  int64_t failures = 0, seq = 0;
  for (auto _ : state) {
    std::vector<std::string> boxes;
    for (int i = 0; i < 1000; ++i)
      boxes.push_back("grp-fan-" + std::to_string(shared) + "-" + std::to_string(seq) + "::member-" + std::to_string(i));
    ++seq;
    // The lambda is called right here, and its closure lives to the end of this statement, so the
    // coroutine can use boxes and blob through it until run_on returns.
    auto results = run_on(io, [&]() -> asio::awaitable<std::vector<CoreResult<void>>> {
      if (shared) co_return co_await t->enqueue_many(boxes, blob);
      std::vector<CoreResult<void>> out;
      for (const auto& b : boxes) out.push_back(co_await t->enqueue(b, blob));
      co_return out;
    }());
    for (const auto& r : results) failures += r ? 0 : 1;
  }
  state.counters["failures"] = static_cast<double>(failures);
}

}  // namespace

BENCHMARK(BM_FanOutTo1000)->ArgNames({"shared"})->Arg(0)->Arg(1)->Iterations(5)->UseRealTime()
    ->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_AckedLoad)->ArgNames({"clients"})->Arg(50)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_RoundTrip)
    ->ArgNames({"transport", "clients"})
    ->ArgsProduct({{kHttp, kQuic, kTunnel}, {1, 50}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
