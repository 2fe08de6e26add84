#pragma once
// The IPC dispatcher: one table from command name to (mode, parameters, body).
//
// Adding a command is one table entry and one function. Each command group keeps its
// entries in its own file under src/commands/ and exposes them as a function returning
// std::vector<CommandEntry> (declared in src/commands/table.h); the table in
// src/commands/table.cpp concatenates the groups, so a group file never touches
// another's entries. An entry names its parameters in the order the body takes them:
//
//   sync_command("set_relay", &set_relay_cmd, State<RelayState>{"relay"}, Arg<std::string>{"url"})
//   async_command("test_proxy", &test_proxy_cmd, Arg<std::string>{"host"}, Arg<uint16_t>{"port"}, ...)
//
// Sync bodies return CommandResult and run on the thread that delivered the call; async
// bodies return Task<CommandResult> and run as a task of their own on the runtime.
// Arguments are read by their camelCase key; the first one that fails answers the
// call and the body does not run.
#include <cmath>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "mavo/desktop/app.h"
#include "mavo/desktop/command_result.h"
#include "mavo/wire/asio.h"

namespace mavo::desktop {

template <typename T>
using Task = boost::asio::awaitable<T>;

// One call from the front end: the answer goes to `respond`, exactly once.
struct Call {
  std::string name;
  nlohmann::json payload = nlohmann::json::object();
  std::string window = "main";
  std::function<void(CommandResult)> respond;
};

enum class Mode { Sync, Async };

// One argument the page passes, as the table describes it to the front end's build.
struct ArgSpec {
  std::string_view key;
  bool required = true;
  std::string type;  // "string", "bool", "u32", "f64", "bytes", "string[]", "json", or a record's name
};

struct CommandEntry {
  std::string_view name;
  Mode mode = Mode::Sync;
  std::vector<ArgSpec> args;  // in the order the body takes them; states and the app are not arguments
  std::function<CommandResult(App&, const Call&)> run_sync;
  // Takes the call over: its arguments (megabytes of bytes, perhaps) are not copied.
  std::function<Task<CommandResult>(App&, Call&&)> run_async;
};

// Parameter kinds.
template <typename T>
struct Arg {  // required argument
  std::string_view key;
  using value_type = T;
};
template <typename T>
struct Opt {  // optional argument: absent and null are both none
  std::string_view key;
  using value_type = std::optional<T>;
};
template <typename T>
struct State {  // a managed state, by type; the key names it in the error text
  std::string_view key;
  using value_type = std::shared_ptr<T>;
};
struct AppParam {
  using value_type = App*;
};
struct WindowParam {  // the calling window's label
  using value_type = std::string;
};

// Texts of the argument errors.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
std::string missing_key(std::string_view command, std::string_view key);
std::string state_not_managed(std::string_view key, std::string_view command);
std::string json_kind(const nlohmann::json& value);
// The kind alone, without the value ("string"), for values too long to quote.
std::string json_kind_short(const nlohmann::json& value);
// Standard Base64 with padding.
std::optional<std::vector<uint8_t>> base64_bytes(std::string_view text);

// Reads one JSON value as T; the error is the reader's description of the mismatch.
template <typename T>
std::expected<T, std::string> read_json_value(const nlohmann::json& v) {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return v;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return std::unexpected("invalid type: " + json_kind(v) + ", expected a boolean");
    return v.get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return std::unexpected("invalid type: " + json_kind(v) + ", expected a string");
    return v.get<std::string>();
  } else if constexpr (std::is_integral_v<T>) {
    constexpr bool is_signed = std::is_signed_v<T>;
    std::string expected = std::string(is_signed ? "i" : "u") + std::to_string(sizeof(T) * 8);
    if (v.is_number_unsigned()) {
      uint64_t x = v.get<uint64_t>();
      if (x > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected("invalid value: integer `" + std::to_string(x) + "`, expected " + expected);
      }
      return static_cast<T>(x);
    }
    if (v.is_number_integer()) {
      int64_t x = v.get<int64_t>();
      if (x < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (x > 0 && static_cast<uint64_t>(x) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
        return std::unexpected("invalid value: integer `" + std::to_string(x) + "`, expected " + expected);
      }
      return static_cast<T>(x);
    }
    return std::unexpected("invalid type: " + json_kind(v) + ", expected " + expected);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return std::unexpected("invalid type: " + json_kind(v) + ", expected f64");
    // An overflowing literal reads as infinity; no command takes one.
    if (!std::isfinite(v.get<double>())) return std::unexpected("invalid value: " + json_kind(v) + ", expected a finite f64");
    return v.get<T>();
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    // The page sends bytes as Base64 text (a third more than the bytes); an array of byte
    // values (four times the bytes as text, sixteen as parsed JSON) is still read.
    if (v.is_string()) {
      auto bytes = base64_bytes(v.get_ref<const std::string&>());
      if (!bytes) return std::unexpected("invalid value: " + json_kind_short(v) + ", expected Base64 bytes");
      return std::move(*bytes);
    }
    if (!v.is_array()) return std::unexpected("invalid type: " + json_kind(v) + ", expected a sequence");
    std::vector<uint8_t> out;
    out.reserve(v.size());
    for (const auto& e : v) {
      auto b = read_json_value<uint8_t>(e);
      if (!b) return std::unexpected(b.error());
      out.push_back(*b);
    }
    return out;
  } else if constexpr (requires { { T::read(v) } -> std::same_as<std::expected<T, std::string>>; }) {
    // Records with a reader of their own (strict, with serde-like texts).
    return T::read(v);
  } else {
    // Records read through their from_json; nlohmann's own text names the mismatch.
    try {
      return v.get<T>();
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }
}

namespace detail {

// A record's own name, without its namespaces.
template <typename T>
constexpr std::string_view record_name() {
  std::string_view f = __PRETTY_FUNCTION__;  // "... [with T = ns::Name; ...]" (gcc), "... [T = ns::Name]" (clang)
  auto at = f.find("T = ");
  if (at == std::string_view::npos) return "record";
  f.remove_prefix(at + 4);
  f = f.substr(0, f.find_first_of(";]"));
  if (auto colon = f.rfind("::"); colon != std::string_view::npos) f.remove_prefix(colon + 2);
  return f;
}

template <typename V>
struct is_vector : std::false_type {};
template <typename T>
struct is_vector<std::vector<T>> : std::true_type {};

}  // namespace detail

// The name the table gives T: the kinds read_json_value reads.
template <typename T>
std::string json_type_name() {
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return "json";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) {
    return "f" + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    return "bytes";
  } else if constexpr (detail::is_vector<T>::value) {
    return json_type_name<typename T::value_type>() + "[]";
  } else {
    return std::string(detail::record_name<T>());
  }
}

// Overwrites every text in `v` (members, elements) with zeros.
void wipe_json_strings(nlohmann::json& v);

namespace detail {

inline const nlohmann::json* find_key(const nlohmann::json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

template <typename T>
std::expected<T, std::string> read_param(App&, const Call& call, const Arg<T>& p) {
  const nlohmann::json* v = find_key(call.payload, p.key);
  if (!v) return std::unexpected(invalid_args(p.key, call.name, missing_key(call.name, p.key)));
  auto r = read_json_value<T>(*v);
  if (!r) return std::unexpected(invalid_args(p.key, call.name, r.error()));
  return r;
}

template <typename T>
std::expected<std::optional<T>, std::string> read_param(App&, const Call& call, const Opt<T>& p) {
  const nlohmann::json* v = find_key(call.payload, p.key);
  if (!v || v->is_null()) return std::optional<T>();
  auto r = read_json_value<T>(*v);
  if (!r) return std::unexpected(invalid_args(p.key, call.name, r.error()));
  return std::optional<T>(std::move(*r));
}

template <typename T>
std::expected<std::shared_ptr<T>, std::string> read_param(App& app, const Call& call, const State<T>& p) {
  auto s = app.state<T>();
  if (!s) return std::unexpected(state_not_managed(p.key, call.name));
  return s;
}

inline std::expected<App*, std::string> read_param(App& app, const Call&, const AppParam&) { return &app; }
inline std::expected<std::string, std::string> read_param(App&, const Call& call, const WindowParam&) {
  return call.window;
}

// What a parameter shows of itself to the page: only arguments have a key.
template <typename T>
void describe_param(std::vector<ArgSpec>& out, const Arg<T>& p) {
  out.push_back({p.key, true, json_type_name<T>()});
}
template <typename T>
void describe_param(std::vector<ArgSpec>& out, const Opt<T>& p) {
  out.push_back({p.key, false, json_type_name<T>()});
}
template <typename P>
void describe_param(std::vector<ArgSpec>&, const P&) {}

template <typename... P>
std::vector<ArgSpec> describe_params(const P&... params) {
  std::vector<ArgSpec> out;
  (describe_param(out, params), ...);
  return out;
}

// Reads the parameters in their declared order; the first failure wins.
template <size_t I = 0, typename... P>
std::expected<void, std::string> read_all(App& app, const Call& call, const std::tuple<P...>& params,
                                          std::tuple<typename P::value_type...>& out) {
  if constexpr (I == sizeof...(P)) {
    return {};
  } else {
    auto v = read_param(app, call, std::get<I>(params));
    if (!v) return std::unexpected(v.error());
    std::get<I>(out) = std::move(*v);
    return read_all<I + 1>(app, call, params, out);
  }
}

template <typename V>
struct is_shared_ptr : std::false_type {};
template <typename T>
struct is_shared_ptr<std::shared_ptr<T>> : std::true_type {};

// What the body receives: states and the app by reference, the rest by value.
template <typename V>
decltype(auto) unwrap(V& v) {
  if constexpr (std::is_same_v<V, App*>) {
    return *v;
  } else if constexpr (is_shared_ptr<V>::value) {
    return *v;
  } else {
    return std::move(v);
  }
}

template <typename F, typename Tuple>
decltype(auto) apply_unwrapped(F& f, Tuple& values) {
  return std::apply([&](auto&... v) -> decltype(auto) { return f(unwrap(v)...); }, values);
}

template <typename F, typename... P>
Task<CommandResult> run_async_body(App& app, Call call, F fn, std::tuple<P...> params) {
  std::tuple<typename P::value_type...> values;
  auto ok = read_all(app, call, params, values);
  // Read once, the call's texts are wiped and the payload goes before the body runs: a
  // passcode or a phrase then lives on only in the command's own copy, which it wipes.
  wipe_json_strings(call.payload);
  call.payload = nlohmann::json();
  if (!ok) co_return std::unexpected(ok.error());
  co_return co_await apply_unwrapped(fn, values);
}

}  // namespace detail

template <typename F, typename... P>
CommandEntry sync_command(std::string_view name, F fn, P... params) {
  CommandEntry e;
  e.name = name;
  e.mode = Mode::Sync;
  e.args = detail::describe_params(params...);
  e.run_sync = [fn, params = std::tuple<P...>(params...)](App& app, const Call& call) mutable -> CommandResult {
    std::tuple<typename P::value_type...> values;
    if (auto ok = detail::read_all(app, call, params, values); !ok) return std::unexpected(ok.error());
    return detail::apply_unwrapped(fn, values);
  };
  return e;
}

template <typename F, typename... P>
CommandEntry async_command(std::string_view name, F fn, P... params) {
  CommandEntry e;
  e.name = name;
  e.mode = Mode::Async;
  e.args = detail::describe_params(params...);
  e.run_async = [fn, params = std::tuple<P...>(params...)](App& app, Call&& call) {
    return detail::run_async_body(app, std::move(call), fn, params);
  };
  return e;
}

// The whole table, built once and sorted by name.
std::span<const CommandEntry> command_table();
const CommandEntry* find_command(std::string_view name);
// The table as the front end's build reads it: by name, each with its mode and arguments.
nlohmann::ordered_json describe_command_table();

// Handles one of the program's own commands: true when the name is in the table (the
// call is then answered, now or later), false without answering otherwise.
bool dispatch_command(App& app, Call call);

// Where a call came from.
struct Origin {
  bool local = true;      // the program's own embedded content
  std::string url;        // the page's address when it is not
};

// The shell's side of a call: the permission check, then the built-in commands
// ("plugin:..." names, answered by `plugins` when given) or the dispatcher; a name
// nobody handles is refused with "Command {} not found".
using PluginHandler = std::function<bool(App&, Call&)>;
void handle_invoke(App& app, Call call, const Origin& origin, const PluginHandler& plugins = {});

}  // namespace mavo::desktop
