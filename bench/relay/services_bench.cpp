// The relay services on loopback: one signed request end to end (sign, send, the relay's
// check of the signature and its single use, the answer) against the same request
// unsigned, and its two halves of signing and checking alone; and the presence of 1,000
// contacts in one read.
#include <benchmark/benchmark.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "mavo/core/transport/http_client.h"
#include "mavo/core/transport/relay_request.h"
#include "mavo/crypto/ed25519.h"
#include "mavo/tools/relay_process.h"
#include "mavo/wire/services_auth.h"

namespace fs = std::filesystem;
using namespace mavo;

namespace {

struct ServicesRelay {
  fs::path dir;
  std::unique_ptr<tools::RelayProcess> process;
  std::shared_ptr<core::HttpClient> client;
  ServicesRelay() {
    std::string tmpl = (fs::temp_directory_path() / "mavo-services-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    if (auto p = tools::RelayProcess::start(dir)) process = std::move(*p);
    if (auto c = core::HttpClient::build(core::HttpClientSettings{})) client = std::move(*c);
  }
  ~ServicesRelay() {
    process.reset();
    fs::remove_all(dir);
  }
};

ServicesRelay& relay() {
  static ServicesRelay r;
  return r;
}

crypto::SigningKey key_of(uint32_t n) {
  std::array<uint8_t, 32> seed{};
  for (int i = 0; i < 4; ++i) seed[static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
  seed[31] = 0x5a;
  return crypto::ed25519_signing_key(seed);
}

std::string id_of(const crypto::SigningKey& k) { return base::hex_encode(k.public_key()); }

// The presence beat: the smallest signed write, its answer an empty 200. Each names its
// own typing target: two equal requests signed in the same millisecond are one
// signature, and the second is refused as a replay.
core::HttpRequest beat(const std::string& base, const std::string& id, const crypto::SigningKey* key,
                       const std::string& to) {
  auto req = core::http_post(base + "/v1/presence/" + id, {});
  core::set_json_body(req, nlohmann::json{{"typingTo", to}}.dump());
  req.read_body = false;
  if (key) {
    const std::string_view fields[] = {id, to};
    core::add_signature_headers(req, core::sign_request(*key, wire::kPresenceBeatLabel, fields),
                                wire::kHeaderServiceTs, wire::kHeaderServiceSig);
  }
  return req;
}

bool ready(benchmark::State& state) {
  if (relay().process && relay().client) return true;
  state.SkipWithError("relay program not available");
  return false;
}

void BM_SignedRequest(benchmark::State& state) {
  if (!ready(state)) return;
  const bool signed_ = state.range(0) != 0;
  const auto key = key_of(1);
  const std::string id = id_of(key), base = relay().process->http_url();
  const long want = signed_ ? 200 : 401;
  int64_t wrong = 0, n = 0;
  for (auto _ : state) {
    auto resp = relay().client->perform(beat(base, id, signed_ ? &key : nullptr, std::to_string(++n)));
    if (!resp || resp->status != want) ++wrong;
  }
  state.counters["wrong answers"] = static_cast<double>(wrong);
}

// The client's half: the signed bytes and their Ed25519 signature.
void BM_SignOnly(benchmark::State& state) {
  const auto key = key_of(2);
  const std::string id = id_of(key);
  const std::string_view fields[] = {id, ""};
  for (auto _ : state) benchmark::DoNotOptimize(core::sign_request(key, wire::kPresenceBeatLabel, fields));
}

// The relay's half, without its single-use filing: the strict verification.
void BM_VerifyOnly(benchmark::State& state) {
  const auto key = key_of(3);
  const std::string id = id_of(key);
  const auto bytes = wire::signed_message(wire::kPresenceBeatLabel, {id, ""}, 1'700'000'000'000);
  const auto sig = crypto::sign_ed25519(key, bytes);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::verify_ed25519(key.public_key(), bytes, sig));
}

// An observer asks for 1,000 contacts at once, each of whom has beaten.
void BM_PresenceOfContacts(benchmark::State& state) {
  if (!ready(state)) return;
  const auto count = static_cast<uint32_t>(state.range(0));
  const std::string base = relay().process->http_url();
  nlohmann::json watch = nlohmann::json::array();
  for (uint32_t i = 0; i < count; ++i) {
    const auto k = key_of(1000 + i);
    const std::string id = id_of(k);
    watch.push_back(id);
    auto resp = relay().client->perform(beat(base, id, &k, ""));
    if (!resp || resp->status != 200) {
      state.SkipWithError("a contact's beat was refused");
      return;
    }
  }
  // Each watch by an observer of its own: the relay answers one key 30 watches a minute.
  const std::string watched = watch.dump();
  uint32_t observers = 0;
  int64_t wrong = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    const auto observer = key_of(1'000'000 + observers++);
    const std::string observer_id = id_of(observer);
    const std::string body = R"({"observer":")" + observer_id + R"(","wait":0,"watch":)" + watched + "}";
    auto req = core::http_post(base + "/v1/presence-watch", {});
    core::set_json_body(req, body);
    const std::string_view fields[] = {observer_id, body};
    core::add_signature_headers(req, core::sign_request(observer, wire::kObserverLabel, fields),
                                wire::kHeaderServiceTs, wire::kHeaderServiceSig);
    req.max_body = 4 << 20;
    auto resp = relay().client->perform(req);
    if (!resp || resp->status != 200) {
      ++wrong;
      continue;
    }
    bytes = resp->body.size();
  }
  state.counters["wrong answers"] = static_cast<double>(wrong);
  state.counters["reply bytes"] = static_cast<double>(bytes);
}

}  // namespace

BENCHMARK(BM_SignedRequest)->ArgNames({"signed"})->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SignOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_VerifyOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PresenceOfContacts)->ArgNames({"contacts"})->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);
