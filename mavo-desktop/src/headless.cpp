// Headless runs: the same start-up, states, loops and dispatcher, driven by JSON lines.
#include <iostream>
#include <mutex>

#include "base/secure.h"
#include "mavo/desktop/crash.h"
#include "mavo/desktop/dispatcher.h"
#include "mavo/desktop/ipc_message.h"
#include "mavo/desktop/startup.h"

namespace mavo::desktop {
namespace {

// Puts one JSON value on one line and flushes it, so a reader on the other end sees it at once.
// Answers and events can come from different threads; the mutex keeps their lines whole, and they
// must share one writer for that to hold.
class LineWriter {
 public:
  explicit LineWriter(std::ostream& out) : out_(out) {}
  void write(const nlohmann::json& line) {
    // Invalid UTF-8 is replaced instead of throwing. Indent -1 gives compact output, and newlines
    // inside strings are escaped, so the text never spans two lines. It is built before the lock
    // to keep the lock short.
    std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::lock_guard lock(mu_);
    out_ << text << '\n';
    out_.flush();
  }

 private:
  std::mutex mu_;
  std::ostream& out_;
};

class HeadlessSink final : public core::EventSink {
 public:
  explicit HeadlessSink(std::shared_ptr<LineWriter> w) : w_(std::move(w)) {}
  void emit(std::string_view name, nlohmann::json payload, std::optional<std::string> window) override {
    w_->write({{"event", name}, {"payload", std::move(payload)}, {"window", window ? nlohmann::json(*window) : nullptr}});
  }

 private:
  std::shared_ptr<LineWriter> w_;
};

// No windows; "plugin:process|exit" ends the run at once.
class HeadlessShell final : public NullShell {
 public:
  explicit HeadlessShell(std::ostream& out) : out_(out) {}
  void exit(int code) override {
    // _Exit does not promise to flush the stream, so it is done by hand. Calls still running are
    // not waited for.
    out_.flush();
    std::_Exit(code);
  }

 private:
  std::ostream& out_;
};

nlohmann::json answer_line(const nlohmann::json& id, const CommandResult& r) {
  if (r) return {{"id", id}, {"ok", *r}};
  return {{"id", id}, {"error", r.error()}};
}

}  // namespace

int print_commands(std::ostream& out) {
  out << describe_command_table().dump(2) << '\n';
  out.flush();
  // A stream that failed while writing gives exit code 1.
  return out ? 0 : 1;
}

// Reads one request per line until the input ends. The sink and shell are set before the runtime
// and app_setup(), so events sent during start-up already reach the output. A failed setup ends
// the process through panic().
int run_headless(App& app, std::istream& in, std::ostream& out) {
  auto writer = std::make_shared<LineWriter>(out);
  app.set_sink(std::make_shared<HeadlessSink>(writer));
  app.set_shell(std::make_shared<HeadlessShell>(out));
  app.start_runtime();
  if (auto ok = app_setup(app, nullptr); !ok) panic("Failed to setup app: " + ok.error());

  for (std::string line; std::getline(in, line);) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    // Text that does not parse becomes null and is caught by the object check below, so it gets an
    // answer line and the loop goes on.
    nlohmann::json req = parse_ipc_message(line).value_or(nlohmann::json());
    // A line that carried a picture lets its buffer go before the call runs.
    if (line.capacity() > (1u << 20)) {
      // Wiping comes before the swap, since the swap frees the memory. getline() reuses the
      // string, so without it one line over 1 MiB would hold its buffer for the rest of the run.
      base::secure_wipe(line);
      std::string().swap(line);
    }
    if (!req.is_object()) {
      writer->write(answer_line(nullptr, std::unexpected("invalid request: not a JSON object")));
      continue;
    }
    // Echoed back unchanged in the answer. A request without an id gets null.
    nlohmann::json id = req.contains("id") ? req["id"] : nlohmann::json();
    auto cmd = req.find("cmd");
    if (cmd == req.end() || !cmd->is_string()) {
      writer->write(answer_line(id, std::unexpected("invalid request: \"cmd\" must be a string")));
      continue;
    }
    auto win = req.find("window");
    // A null window counts as absent; another non-string value is refused.
    if (win != req.end() && !win->is_string() && !win->is_null()) {
      writer->write(answer_line(id, std::unexpected("invalid request: \"window\" must be a string")));
      continue;
    }
    Call call;
    call.name = cmd->get<std::string>();
    if (auto a = req.find("args"); a != req.end() && !a->is_null()) call.payload = std::move(*a);
    if (win != req.end() && win->is_string()) call.window = win->get<std::string>();
    // An asynchronous command may answer after the loop has moved on, so the closure owns a copy
    // of the id and a share of the writer. Answers can come out of order, and the id is what
    // matches them to requests.
    call.respond = [writer, id](CommandResult r) { writer->write(answer_line(id, r)); };
    handle_invoke(app, std::move(call), Origin{}, handle_plugin_command);
    // The request's own texts (a passcode, a phrase) are not kept past the dispatch.
    wipe_json_strings(req);
    base::secure_wipe(line);
  }
  // Commands still running at the end of input need the runtime to finish and write their answers,
  // so it is stopped only after this wait.
  app.wait_for_calls();
  app.stop_runtime();
  return 0;
}

}  // namespace mavo::desktop
