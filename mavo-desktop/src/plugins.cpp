// The built-in commands our shell answers itself. Everything else under "plugin:" that
// the grant lets through is refused as not found.
#include <unordered_map>

#include "mavo/desktop/context.h"
#include "mavo/desktop/paths.h"
#include "mavo/desktop/platform/desktop_files.h"
#include "mavo/desktop/startup.h"
#include "mavo/desktop/window_events.h"

namespace mavo::desktop {
namespace {

using Handler = CommandResult (*)(App&, const Call&);

// Turns a shell or autostart Status into the command's answer. Success has no value to give, so
// the caller receives JSON null; a failure passes its error text on unchanged.
CommandResult from_status(const Status& s) {
  if (!s) return std::unexpected(s.error());
  return nullptr;
}

// Like from_status, for queries that return something: the held value becomes the JSON answer, so
// an is_visible result of true is answered as true and an error keeps its text.
template <typename T>
CommandResult from_value(const std::expected<T, std::string>& v) {
  if (!v) return std::unexpected(v.error());
  return *v;
}

// Window commands act on the calling window unless "label" names another.
std::string target(const Call& call) {
  // The fallback is lenient. A payload that is not an object, has no "label", or has one that is
  // not a string, such as {"label": 5}, selects the calling window and raises no error.
  if (call.payload.is_object()) {
    auto it = call.payload.find("label");
    if (it != call.payload.end() && it->is_string()) return it->get<std::string>();
  }
  return call.window;
}

// The table from full command name to handler, built on the first call and then shared. The keys
// are views of string literals, which live as long as the program, and the lambdas capture
// nothing, which is what lets them convert to the plain Handler pointer.
const std::unordered_map<std::string_view, Handler>& handlers() {
  static const std::unordered_map<std::string_view, Handler> h = {
      {"plugin:app|name", [](App&, const Call&) -> CommandResult { return std::string(kProductName); }},
      {"plugin:app|version", [](App&, const Call&) -> CommandResult { return std::string(kProgramVersion); }},
      {"plugin:app|identifier", [](App&, const Call&) -> CommandResult { return std::string(kAppIdentifier); }},
      {"plugin:app|shell_version", [](App&, const Call&) -> CommandResult { return "1.0.0"; }},
      {"plugin:app|supports_multiple_windows", [](App&, const Call&) -> CommandResult { return true; }},
      {"plugin:process|exit",
       [](App& app, const Call& call) -> CommandResult {
         int code = 0;
         // The key is tested before it is read because operator[] on a const JSON object must not
         // be given a missing key. With no "code" the exit code stays 0; one that does not read as
         // an int32_t is answered as an argument error and the program is not asked to exit.
         if (call.payload.is_object() && call.payload.contains("code")) {
           auto c = read_json_value<int32_t>(call.payload["code"]);
           if (!c) return std::unexpected(invalid_args("code", call.name, c.error()));
           code = *c;
         }
         // handle_plugin_command sends the reply after the handler returns, so the page gets its
         // null only if this call comes back.
         app.shell().exit(code);
         return nullptr;
       }},
      {"plugin:process|restart",
       [](App& app, const Call&) -> CommandResult {
         app.shell().restart();
         return nullptr;
       }},
      {"plugin:deep-link|get_current",
       [](App&, const Call&) -> CommandResult {
         // The answer is null without a link and otherwise an array holding that single link, so
         // the page must handle both shapes.
         auto url = current_deep_link();
         if (!url) return nullptr;
         return nlohmann::json::array({*url});
       }},
      {"plugin:autostart|enable",
       [](App&, const Call&) -> CommandResult {
         // Autostart needs the program's own path; when that is unknown the command fails before
         // any autostart setting is touched.
         auto exe = executable_path();
         if (!exe) return std::unexpected("the program's path is unknown");
         return from_status(autostart_enable(*exe));
       }},
      {"plugin:autostart|disable", [](App&, const Call&) -> CommandResult { return from_status(autostart_disable()); }},
      {"plugin:autostart|is_enabled",
       [](App&, const Call&) -> CommandResult { return from_value(autostart_is_enabled()); }},
      {"plugin:window|show",
       [](App& app, const Call& c) -> CommandResult {
         return from_status(app.shell().show(target(c)));
       }},
      {"plugin:window|hide",
       [](App& app, const Call& c) -> CommandResult {
         return from_status(app.shell().hide(target(c)));
       }},
      {"plugin:window|close",
       [](App& app, const Call& c) -> CommandResult {
         // The label is worked out once so that the close hook and the shell act on the same
         // window. When the hook returns true the shell is not told to close the window, yet the
         // command still succeeds with null.
         auto label = target(c);
         if (on_close_requested(app, label)) return nullptr;
         return from_status(app.shell().close(label));
       }},
      {"plugin:window|minimize",
       [](App& app, const Call& c) -> CommandResult { return from_status(app.shell().minimize(target(c))); }},
      {"plugin:window|unminimize",
       [](App& app, const Call& c) -> CommandResult { return from_status(app.shell().unminimize(target(c))); }},
      {"plugin:window|set_focus",
       [](App& app, const Call& c) -> CommandResult { return from_status(app.shell().focus(target(c))); }},
      {"plugin:window|toggle_maximize",
       [](App& app, const Call& c) -> CommandResult { return from_status(app.shell().toggle_maximize(target(c))); }},
      {"plugin:window|start_dragging",
       [](App& app, const Call& c) -> CommandResult { return from_status(app.shell().start_dragging(target(c))); }},
      {"plugin:window|is_visible",
       [](App& app, const Call& c) -> CommandResult { return from_value(app.shell().is_visible(target(c))); }},
      {"plugin:window|is_focused",
       [](App& app, const Call& c) -> CommandResult { return from_value(app.shell().is_focused(target(c))); }},
      {"plugin:window|is_maximized",
       [](App& app, const Call& c) -> CommandResult { return from_value(app.shell().is_maximized(target(c))); }},
      {"plugin:window|is_minimized",
       [](App& app, const Call& c) -> CommandResult { return from_value(app.shell().is_minimized(target(c))); }},
  };
  return h;
}

}  // namespace

// Returns false for a name that is not in the table and leaves call.respond unused, so the caller
// can still answer. True means a handler ran, even if its result was an error.
bool handle_plugin_command(App& app, Call& call) {
  auto it = handlers().find(call.name);
  if (it == handlers().end()) return false;
  CommandResult r = it->second(app, call);
  // A call may carry no responder; the handler has still done its work and the result is dropped.
  if (call.respond) call.respond(std::move(r));
  return true;
}

}  // namespace mavo::desktop
