/*
 * Finds a command by name, runs it and hands its result to the caller's respond function. Calls
 * enter through handle_invoke(), which checks permission first and then sends them to the plugin
 * handler or to dispatch_command(). The command table is built once, on first use, then sorted and
 * checked, and lookups rely on that order. Synchronous commands answer before dispatch returns;
 * asynchronous ones run on the app's runtime and answer later. The text helpers give argument
 * errors one wording.
 */
#include "mavo/desktop/dispatcher.h"

#include <algorithm>
#include <exception>

#include "base/secure.h"
#include "base/encoding.h"
#include "commands/table.h"
#include "mavo/desktop/crash.h"
#include "mavo/desktop/permissions.h"

namespace mavo::desktop {
namespace {

// Accepts 6 to 23 characters, lowercase letters and underscores only. Digits and colons are
// refused, so a table name can never look like a "plugin:" name.
bool valid_command_name(std::string_view name) {
  if (name.size() < 6 || name.size() > 23) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

std::vector<CommandEntry> build_table() {
  std::vector<CommandEntry> table = all_command_groups();
  // Sorting serves two purposes: find_command() searches by halves, and equal names end up side by
  // side, so comparing neighbours is enough to find duplicates.
  std::sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  for (size_t i = 0; i < table.size(); ++i) {
    if (!valid_command_name(table[i].name)) panic("invalid command name " + std::string(table[i].name));
    if (i > 0 && table[i].name == table[i - 1].name) panic("command " + std::string(table[i].name) + " twice");
  }
  return table;
}

const std::vector<CommandEntry>& table() {
  // Built on the first call, with the language making concurrent first calls wait. A bad name
  // therefore panics at the first lookup or listing, not at program load. The table does not
  // change afterwards, so pointers from find_command() stay valid.
  static const std::vector<CommandEntry> t = build_table();
  return t;
}

}  // namespace

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::string missing_key(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string state_not_managed(std::string_view key, std::string_view command) {
  return "state not managed for field `" + std::string(key) + "` on command `" + std::string(command) +
         "`. You must call `.manage()` before using this command";
}

// Names a value's type for an error message, with the value itself for scalars: 5 gives "integer
// `5`" and true gives "boolean `true`". The library keeps signed and unsigned integers apart, so
// both need a case to print their full range.
std::string json_kind(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case nlohmann::json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string: return "string " + v.dump();
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

std::string json_kind_short(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    // Only strings differ from json_kind(): their content is left out here. Numbers, booleans and
    // null keep the longer form.
    default: return json_kind(v);
  }
}

std::optional<std::vector<uint8_t>> base64_bytes(std::string_view text) { return base::base64_decode(text); }

std::span<const CommandEntry> command_table() { return table(); }

const CommandEntry* find_command(std::string_view name) {
  const auto& t = table();
  // Gives the first entry not less than the name, which may be the next larger one or the end,
  // hence the equality check below.
  auto it = std::lower_bound(t.begin(), t.end(), name, [](const CommandEntry& e, std::string_view n) { return e.name < n; });
  if (it == t.end() || it->name != name) return nullptr;
  return &*it;
}

nlohmann::ordered_json describe_command_table() {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& e : table()) {
    nlohmann::ordered_json args = nlohmann::ordered_json::array();
    for (const auto& a : e.args) args.push_back({{"key", a.key}, {"type", a.type}, {"required", a.required}});
    out.push_back({{"name", e.name}, {"mode", e.mode == Mode::Sync ? "sync" : "async"}, {"args", std::move(args)}});
  }
  return out;
}

// False means only that the name is not in the table, and nothing has been answered then. A
// command that fails still returns true, with its error passed to respond.
bool dispatch_command(App& app, Call call) {
  const CommandEntry* entry = find_command(call.name);
  if (!entry) return false;
  if (entry->mode == Mode::Sync) {
    CommandResult r = entry->run_sync(app, call);
    if (call.respond) call.respond(std::move(r));
    return true;
  }
  // The task owns the call; nothing waits for it here.
  app.call_started();
  // respond must be taken out before the call is moved into the task on the next line, because the
  // completion handler needs it.
  auto respond = std::move(call.respond);
  boost::asio::co_spawn(app.runtime(), entry->run_async(app, std::move(call)),
                        [&app, respond = std::move(respond)](std::exception_ptr e, CommandResult r) {
                          // An exception that escapes the task reaches the caller as this fixed
                          // text, without its own message. call_finished() runs in either case and
                          // balances call_started(), which must come before the spawn so that a
                          // waiting shutdown counts this call.
                          if (e) r = std::unexpected(std::string("internal error"));
                          if (respond) respond(std::move(r));
                          app.call_finished();
                        });
  return true;
}

void handle_invoke(App& app, Call call, const Origin& origin, const PluginHandler& plugins) {
  // Permission is checked before the lookup, so a refused name gets the permission error whether
  // or not such a command exists.
  if (auto ok = check_permission(call.name, call.window, origin.local); !ok) {
    if (call.respond) call.respond(std::unexpected(ok.error()));
    return;
  }
  // Copies, because dispatch_command() takes the call over, and both are needed afterwards for the
  // "not found" answer.
  std::string name = call.name;
  auto respond = call.respond;
  bool handled = name.starts_with("plugin:") ? (plugins && plugins(app, call)) : dispatch_command(app, std::move(call));
  if (!handled && respond) respond(std::unexpected("Command " + name + " not found"));
}

// Goes down through nested arrays and objects and wipes string values in place. Object keys are
// left as they are.
void wipe_json_strings(nlohmann::json& v) {
  if (v.is_string()) {
    base::secure_wipe(v.get_ref<std::string&>());
  } else if (v.is_structured()) {
    for (auto& e : v) wipe_json_strings(e);
  }
}

}  // namespace mavo::desktop
