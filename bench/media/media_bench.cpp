// Peak heap memory of one 30 MiB binary argument on its way from the message text to the
// command that takes it: parsing, the call, the dispatcher, the command's own bytes. The
// counters give the peak above the start, the message text included, over the argument's
// size: as the page sends it (Base64 text) and as an array of byte values (still read).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <new>
#include <random>

#include "base/encoding.h"
#include "mavo/desktop/dispatcher.h"
#include "mavo/desktop/ipc_message.h"
#include "mavo/desktop/startup.h"

namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

void* counted(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const size_t now = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void uncounted(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return counted(n); }
void* operator new[](size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, size_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t) noexcept { uncounted(p); }

namespace mavo::desktop {
namespace {

constexpr size_t kSize = 30 * 1024 * 1024;

std::vector<uint8_t> picture_bytes() {
  std::vector<uint8_t> b(kSize);
  std::mt19937 rng(29);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

std::string message_with(const std::string& bytes_json) {
  return R"({"cmd":"chat_send_file","id":1,"args":{"chatId":"a__b","name":"n","mime":"image/jpeg","bytes":)" +
         bytes_json + "}}";
}

// What the shell does with one message: read it, free the text, hand the call on; then
// wait for the answer (no account here, so the command stops once it has its arguments).
void through_the_dispatcher(benchmark::State& state, const std::string& prepared) {
  App app(nullptr, nullptr, 1);
  register_managed_states(app.states());
  app.start_runtime();
  double ratio = 0;
  std::string answer;
  for (auto _ : state) {
    const size_t start = g_live.load();
    g_peak = start;
    {
      std::string text = prepared;  // the message as it arrives from the page
      auto msg = parse_ipc_message(text);
      std::string().swap(text);  // a move would keep the buffer
      if (!msg) {
        state.SkipWithError("the message did not parse");
        break;
      }
      Call call;
      call.name = msg->at("cmd").get<std::string>();
      call.payload = std::move(msg->at("args"));
      msg.reset();
      std::promise<CommandResult> done;
      call.respond = [&done](CommandResult r) { done.set_value(std::move(r)); };
      auto answered = done.get_future();
      handle_invoke(app, std::move(call), Origin{true, ""}, handle_plugin_command);
      CommandResult r = answered.get();
      answer = r ? std::string("ok") : r.error();
    }
    ratio = static_cast<double>(g_peak.load() - start) / kSize;
  }
  app.wait_for_calls();
  app.stop_runtime();
  if (answer.starts_with("invalid args")) state.SkipWithError(answer.c_str());
  state.counters["peak_over_size"] = ratio;
  state.SetLabel(answer);
}

// The dispatcher alone: a command that only takes the bytes.
void BM_Base64ArgumentDispatcherOnly(benchmark::State& state) {
  const std::string prepared = message_with("\"" + base::base64_encode(picture_bytes()) + "\"");
  App app(nullptr, nullptr, 1);
  app.start_runtime();
  const CommandEntry entry = async_command(
      "take_bytes",
      [](std::vector<uint8_t> bytes) -> Task<CommandResult> { co_return nlohmann::json(bytes.size()); },
      Arg<std::vector<uint8_t>>{"bytes"});
  double ratio = 0;
  size_t got = 0;
  for (auto _ : state) {
    const size_t start = g_live.load();
    g_peak = start;
    {
      std::string text = prepared;
      auto msg = parse_ipc_message(text);
      std::string().swap(text);
      Call call;
      call.payload = std::move(msg->at("args"));
      msg.reset();
      std::promise<CommandResult> done;
      auto answered = done.get_future();
      boost::asio::co_spawn(app.runtime(), entry.run_async(app, std::move(call)),
                            [&done](std::exception_ptr, CommandResult r) { done.set_value(std::move(r)); });
      CommandResult r = answered.get();
      got = r ? r->get<size_t>() : 0;
    }
    ratio = static_cast<double>(g_peak.load() - start) / kSize;
  }
  app.stop_runtime();
  if (got != kSize) state.SkipWithError("the command did not get the bytes");
  state.counters["peak_over_size"] = ratio;
}
BENCHMARK(BM_Base64ArgumentDispatcherOnly)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_Base64Argument(benchmark::State& state) {
  const std::string text = message_with("\"" + base::base64_encode(picture_bytes()) + "\"");
  through_the_dispatcher(state, text);
}
BENCHMARK(BM_Base64Argument)->Iterations(3)->Unit(benchmark::kMillisecond);

std::string byte_array_message() {
  std::string array = "[";
  for (uint8_t b : picture_bytes()) {
    array += std::to_string(b);
    array += ',';
  }
  array.back() = ']';
  return message_with(array);
}

void BM_ByteArrayArgument(benchmark::State& state) { through_the_dispatcher(state, byte_array_message()); }
BENCHMARK(BM_ByteArrayArgument)->Iterations(1)->Unit(benchmark::kMillisecond);

// The steps the array form went through before: nlohmann's parser over the whole message,
// the arguments copied into the call and once more into the command's task, then read.
void BM_ByteArrayAsBefore(benchmark::State& state) {
  const std::string prepared = byte_array_message();
  double ratio = 0;
  for (auto _ : state) {
    const size_t start = g_live.load();
    g_peak = start;
    {
      std::string text = prepared;
      nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
      std::string().swap(text);  // a move would keep the buffer
      nlohmann::json payload = msg.at("args");
      nlohmann::json in_task = payload;
      auto bytes = read_json_value<std::vector<uint8_t>>(in_task.at("bytes"));
      if (!bytes || bytes->size() != kSize) state.SkipWithError("the bytes did not read");
    }
    ratio = static_cast<double>(g_peak.load() - start) / kSize;
  }
  state.counters["peak_over_size"] = ratio;
}
BENCHMARK(BM_ByteArrayAsBefore)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mavo::desktop
