// A post's 1,000 comments read and folded: the whole "channel_comments" against the relay
// program on loopback, the fold alone, and the signature checks that bound it.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "base/encoding.h"
#include "mavo/core/channel/comments.h"
#include "mavo/core/engine/client.h"
#include "mavo/core/engine/core_state.h"
#include "mavo/core/engine/loops.h"
#include "mavo/core/transport/http_transport.h"
#include "mavo/core/transport/relay_request.h"
#include "mavo/core/testing/run.h"
#include "mavo/core/transport/http_transport.h"
#include "mavo/core/transport/relay_request.h"
#include "mavo/crypto/credential.h"
#include "mavo/desktop/commands/channel/channel.h"
#include "mavo/tools/relay_process.h"

namespace fs = std::filesystem;
using namespace mavo;
using namespace mavo::core;
using mavo::core::testing::run;

namespace {

constexpr int kComments = 1000;
constexpr int kWriters = 10;  // the owner and nine subscribers take turns

fs::path fresh_dir() {
  std::string tmpl = (fs::temp_directory_path() / "mavo-channel-bench-XXXXXX").string();
  return mkdtemp(tmpl.data());
}

struct World {
  fs::path dir = fresh_dir();
  std::unique_ptr<tools::RelayProcess> relay;
  std::vector<std::unique_ptr<CoreState>> people;
  RelayState relay_state;
  ProxyState proxy;
  std::string chat_id = new_group_chat_id();
  std::string post = new_random_id();
  std::vector<std::string> blobs;  // the log as the relay hands it out

  World() {
    auto r = tools::RelayProcess::start(dir / "relay");
    if (!r) throw std::runtime_error(r.error());
    relay = std::move(*r);
    relay_state.set(relay->http_url());
    for (int i = 0; i < kWriters; ++i) make(static_cast<uint8_t>(20 + i));
    Client& owner = c(0);
    auto g = owner.member.create_group();
    (void)owner.save_mls_snapshot();
    (void)owner.store->upsert_chat(chat_id, g->group_id(), mailbox_name(chat_id, owner.identity));
    (void)owner.store->set_chat_name(chat_id, "News", true);
    (void)owner.store->set_chat_owner(chat_id, owner.identity);
    (void)owner.store->set_chat_channel(chat_id);
    (void)ensure_comment_key(owner, chat_id);
    OpenChat chat(std::move(*g));
    chat.chat_id = chat_id;
    auto& open = owner.chats.insert_or_assign(chat_id, std::move(chat)).first->second;
    NullEventSink sink;
    for (int i = 1; i < kWriters; ++i) {
      (void)run(owner.add_member(open, c(i).identity));
      (void)run(receive_pass(*people[i], sink));
    }
    // The comments go up as the command would send them, one record each.
    auto client = build_http_client(proxy);
    for (int n = 0; n < kComments; ++n) {
      Client& w = c(n % kWriters);
      CommentPayload p{new_random_id(), post, "create", "comment number " + std::to_string(n) + " on the post", "",
                       "", "", now_ms()};
      auto blob = build_comment_blob(p, **w.comment_key(chat_id), w);
      if (!blob) throw std::runtime_error("no blob");
      HttpRequest req = http_get(relay->http_url() + "/v1/comments/" + chat_id + "/" + post + "/" + p.id);
      req.method = "PUT";
      req.body = *blob;
      auto resp = client->perform(req);
      if (!resp || resp->status != 200) throw std::runtime_error("upload refused");
    }
    HttpRequest req = http_post(relay->http_url() + "/v1/commentlog/" + chat_id + "/" + post, {});
    set_json_body(req, R"({"limit":1000})");
    blobs = *read_comment_log(base::to_string(client->perform(req)->body));
  }
  ~World() {
    for (auto& p : people) p->try_lock()->slot().reset();
    relay.reset();
    fs::remove_all(dir);
  }
  void make(uint8_t seed) {
    std::array<uint8_t, 32> s;
    s.fill(seed);
    auto key = crypto::ed25519_signing_key(s);
    auto m = crypto::Member::create(crypto::account_id(key.public_key()), key);
    auto st = Store::open((dir / ("p" + std::to_string(seed) + ".db")).string(), "bench-key");
    auto t = HttpTransport::create(relay->http_url(), std::nullopt);
    (*t)->set_signer(crypto::Signer(crypto::account_id(key.public_key()), key));
    auto cl = Client::create({std::move(*st), std::move(*t), key}, std::move(*m), "writer");
    people.push_back(std::make_unique<CoreState>());
    people.back()->try_lock()->slot() = std::move(*cl);
    (void)run(top_up_key_packages(*people.back()));
  }
  Client& c(int i) { return *people[static_cast<size_t>(i)]->try_lock()->client(); }
};

World& world() {
  static World w;
  return w;
}

// The command as the page calls it, on a post read before: the log over loopback, the
// fold under the lock, the like counts, the liked list.
void BM_ReadAndFoldComments(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    auto r = run(desktop::channel_comments(*w.people[0], {w.relay_state, w.proxy}, w.chat_id, w.post, 0));
    if (!r || (*r)["total"] != kComments) state.SkipWithError("wrong answer");
  }
  state.SetItemsProcessed(state.iterations() * kComments);
}
BENCHMARK(BM_ReadAndFoldComments)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// The same the first time the post is read: every record's signature is checked.
void BM_ReadAndFoldCommentsFirstTime(benchmark::State& state) {
  auto& w = world();
  for (auto _ : state) {
    forget_opened_comments();
    auto r = run(desktop::channel_comments(*w.people[0], {w.relay_state, w.proxy}, w.chat_id, w.post, 0));
    if (!r || (*r)["total"] != kComments) state.SkipWithError("wrong answer");
  }
  state.SetItemsProcessed(state.iterations() * kComments);
}
BENCHMARK(BM_ReadAndFoldCommentsFirstTime)
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// The fold alone, over the log already fetched, read for the first time.
void BM_FoldComments(benchmark::State& state) {
  auto& w = world();
  Client& owner = w.c(0);
  const OpenChat& chat = *owner.find_open(w.chat_id);
  for (auto _ : state) {
    forget_opened_comments();
    auto f = fold_comment_log(owner, chat, w.post, w.blobs);
    if (!f || f->size() != kComments) state.SkipWithError("wrong fold");
    benchmark::DoNotOptimize(f);
  }
  state.SetItemsProcessed(state.iterations() * kComments);
}
BENCHMARK(BM_FoldComments)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// The floor of the fold: one signature check per record.
void BM_VerifyThousandSignatures(benchmark::State& state) {
  std::array<uint8_t, 32> s;
  s.fill(7);
  auto key = crypto::ed25519_signing_key(s);
  base::Bytes msg(200, 1);
  auto sig = crypto::sign_ed25519(key, msg);
  for (auto _ : state) {
    for (int i = 0; i < kComments; ++i) benchmark::DoNotOptimize(crypto::verify_ed25519(key.public_key(), msg, sig));
  }
}
BENCHMARK(BM_VerifyThousandSignatures)->Iterations(20)->Unit(benchmark::kMillisecond);

// One log request of 1,000 records over loopback, read but not folded.
void BM_FetchLog(benchmark::State& state) {
  auto& w = world();
  auto client = build_http_client(w.proxy);
  for (auto _ : state) {
    HttpRequest req = http_post(w.relay->http_url() + "/v1/commentlog/" + w.chat_id + "/" + w.post, {});
    set_json_body(req, R"({"limit":1000})");
    auto resp = run(relay_fetch(*client, std::move(req), ReplyLimits{24 * 1024 * 1024, std::chrono::seconds(20)}));
    auto blobs = resp ? read_comment_log(base::to_string(resp->body)) : std::nullopt;
    if (!blobs || blobs->size() != kComments) state.SkipWithError("wrong log");
  }
}
BENCHMARK(BM_FetchLog)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
