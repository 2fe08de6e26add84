/*
 * Shows the program's pages in GTK windows, one WebKit view in each, and carries commands, answers
 * and events between the pages and App. A call from a page travels as a window message to the
 * bridge world, from there to on_script_message and on to handle_invoke; its answer returns
 * through post and run_js. Impl holds the shared state: the web context, the token and the map of
 * window records. GTK work belongs to the thread that built the shell, and other threads reach it
 * through on_main, which waits for a result, or post, which does not. setup_context has to run
 * before the first make_window, because a window needs both the context and the token.
 */
#include "mavo/desktop/platform/gtk_shell.h"

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include "base/encoding.h"
#include "base/secure.h"
#include "mavo/desktop/ipc_message.h"
#include "mavo/desktop/log.h"
#include "mavo/desktop/paths.h"
#include "mavo/desktop/window_events.h"
#include "mavo/desktop/window_policy.h"
#include "mavo/desktop/startup.h"

namespace mavo::desktop {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kLocalPrefix = kOurPagePrefix;

std::string js_json(const nlohmann::json& v) { return v.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace); }

// The bridge lives in a script world of its own: it holds the token and the message
// handler, and answers and events are evaluated there only, so no script of a page can
// read the token, post to the handler or stand in for the answer function. Only our own
// top-level page gets it. The page's `window.__MAVO__` talks to it with window messages
// that only this window itself can send (a frame's messages name the frame as source).
constexpr const char* kBridgeWorld = "mavo-bridge";

// The token is pasted between quotes without escaping, so it must hold no quote, backslash or line
// break; the hex text from setup_context meets that. Each call is rebuilt field by field, so
// nothing else a page puts in its message reaches the handler, and a call without args gets an
// empty object.
std::string bridge_world_script(const std::string& token) {
  return R"JS((() => {
  if (location.protocol !== "mavo-app:" || location.host !== "localhost") return;
  const token = ")JS" + token + R"JS(";
  const origin = location.origin;
  const handler = window.webkit.messageHandlers.mavo;
  const toPage = (m) => window.postMessage(m, origin);
  window.addEventListener("message", (e) => {
    if (e.source !== window || e.origin !== origin) return;
    const d = e.data;
    if (!d || d.mavo !== "call" || typeof d.text !== "string") return;
    let m;
    try { m = JSON.parse(d.text); } catch (_) { return; }
    if (!m || typeof m !== "object") return;
    handler.postMessage(JSON.stringify({ token, id: m.id, cmd: String(m.cmd), args: m.args === undefined ? {} : m.args }));
  });
  Object.defineProperty(window, "__MAVO_IPC__", { value: Object.freeze({
    answer(id, ok, value) { toPage({ mavo: "answer", id, ok, value }); },
    event(name, payload) { toPage({ mavo: "event", name, payload }); },
  }) });
})();)JS";
}

// The page's side, in its own world before its scripts run. The label tells the page
// which window shows it.
std::string bridge_page_script(const std::string& label) {
  // Ids count from 1 anew with each page load. An answer removes its entry from pending, so a
  // second answer with the same id does nothing, and a call that is never answered leaves its
  // promise open. Arguments that cannot be turned into JSON reject at once, before anything is
  // stored. Listeners are copied before they are called, so a callback may remove itself, and one
  // that throws does not stop the others.
  return R"JS((() => {
  if (location.protocol !== "mavo-app:" || location.host !== "localhost") return;
  const origin = location.origin;
  const post = window.postMessage.bind(window);
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  window.addEventListener("message", (e) => {
    if (e.source !== window || e.origin !== origin) return;
    const d = e.data;
    if (!d || typeof d !== "object") return;
    if (d.mavo === "answer") {
      const p = pending.get(d.id);
      if (!p) return;
      pending.delete(d.id);
      (d.ok ? p.resolve : p.reject)(d.value);
    } else if (d.mavo === "event") {
      for (const cb of [...(listeners.get(d.name) || [])]) {
        try { cb(d.payload); } catch (err) { console.error(err); }
      }
    }
  });
  const api = Object.freeze({
    label: )JS" + js_json(label) + R"JS(,
    invoke(cmd, args) {
      return new Promise((resolve, reject) => {
        const id = next++;
        let text;
        try { text = JSON.stringify({ id, cmd: String(cmd), args: args === undefined ? {} : args }); }
        catch (err) { reject(String(err)); return; }
        pending.set(id, { resolve, reject });
        post({ mavo: "call", text }, origin);
      });
    },
    listen(name, callback) {
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(callback);
      return () => listeners.get(name)?.delete(callback);
    },
  });
  Object.defineProperty(window, "__MAVO__", { value: api });
})();)JS";
}

// Sizes and positions reach GTK as ints; callers have checked them, this keeps a
// value that slipped through from being undefined behaviour.
int to_pixels(double v) {
  // NaN would pass through clamp unchanged, so it has to be caught before the cast. The cast drops
  // the fraction: 99.9 becomes 99.
  if (!std::isfinite(v)) return 0;
  return static_cast<int>(std::clamp(v, -kMaxWindowCoordinate, kMaxWindowCoordinate));
}

// rgba must hold size * size * 4 bytes, rows without padding: for size 64 that is 256 bytes a row
// and 16384 in all. g_bytes_new copies them, so the pixbuf does not depend on the vector
// afterwards. The caller owns the returned reference.
GdkPixbuf* pixbuf_of(const std::vector<uint8_t>& rgba, int size) {
  GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4);
  g_bytes_unref(bytes);
  return pb;
}

// What the shell knows of one window. Signal handlers get the address of this record as their
// data, so it lives on the heap and must not move while they are connected.
struct WindowRec {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  // Both flags are written by on_window_state from what the window system reports, not by the
  // methods that ask for a change.
  bool minimized = false;
  bool maximized = false;
  GtkShell::Impl* impl = nullptr;
};

}  // namespace

// The state behind GtkShell. Handlers and posted functions keep a plain pointer to it, so it has
// to outlive the main loop.
struct GtkShell::Impl {
  Impl(GtkShell& s, App& a, std::shared_ptr<const AppContext> c, GtkShellOptions o)
      : self(s), app(a), ctx(std::move(c)), opt(std::move(o)), main_thread(std::this_thread::get_id()) {}

  GtkShell& self;
  App& app;
  std::shared_ptr<const AppContext> ctx;
  GtkShellOptions opt;
  // Taken from the thread that runs the constructor; on_main treats that one as the GTK thread, so
  // the shell must be built where gtk_main will run.
  std::thread::id main_thread;
  // Atomic because other threads read it in on_main while the main thread sets it.
  std::atomic<bool> closing{false};
  WebKitWebContext* web_context = nullptr;
  // Keyed by label. The transparent comparison lets find look up a string_view without building a
  // string.
  std::map<std::string, std::unique_ptr<WindowRec>, std::less<>> windows;
  // Made once in setup_context and shared by the windows of this shell; on_script_message drops a
  // message that does not carry it.
  std::string token;
  // Set only at the end of a successful create_tray, so a non-null value means the menu is in
  // place too.
  AppIndicator* tray = nullptr;
  std::atomic<bool> tray_shown{false};  // a tray host has taken the icon
  std::string tray_icon_dir;  // the indicator keeps reading it

  // Null for an unknown label. The pointer is good only until the record is erased, so look it up
  // again in each task instead of keeping it. Main thread only, as the map has no lock.
  WindowRec* find(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second.get();
  }

  // Carries f to the main thread and waits; none when the loop has gone.
  template <typename F>
  std::optional<std::invoke_result_t<F&>> on_main(F f) {
    using R = std::invoke_result_t<F&>;
    // On the main thread f runs directly, and this comes before the closing check, so calls from
    // there still work while the program ends.
    if (std::this_thread::get_id() == main_thread) return f();
    if (closing) return std::nullopt;
    // std::function needs something it can copy and a packaged_task can only be moved, so the task
    // is shared through a pointer.
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto future = task->get_future();
    post([task] { (*task)(); });
    // Running out of time does not cancel the task: f may still run after the caller was given
    // none. An exception thrown by f comes out of get() in the waiting thread.
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  // Runs f on the main thread later, from any thread.
  static void post(std::function<void()> f) {
    // The C callback takes one pointer, so the function moves to the heap, and the destroy notify
    // deletes it after the run. If the calling thread already owns the default main context, f
    // runs before this returns; while the main loop owns it, a call from another thread is queued.
    auto* holder = new std::function<void()>(std::move(f));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
          (*static_cast<std::function<void()>*>(d))();
          // Once only: any other answer would have GLib call f again.
          return G_SOURCE_REMOVE;
        },
        holder, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
  }

  // Into the bridge's world, and only while the view shows one of our pages.
  void run_js(std::string_view label, const std::string& js);

  // Called once, by the constructor.
  void setup_context();
  WindowRec* make_window(const WindowSpec& spec);
  WebKitWebView* automation_view();
};

namespace {

// Answers a request for a page or one of its files from the assets held in the context. Each path
// through it must finish the request, with a response or an error, or the load would hang.
void on_scheme_request(WebKitURISchemeRequest* req, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  std::string uri = webkit_uri_scheme_request_get_uri(req);
  auto fail = [&](const char* why) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
    webkit_uri_scheme_request_finish_error(req, e);
    g_error_free(e);
  };
  // Checks the whole address, while the lookup below uses only its path. The query that
  // make_window may add therefore has no effect on which asset is served.
  if (!uri.starts_with(kLocalPrefix)) return fail("not found");
  const char* raw_path = webkit_uri_scheme_request_get_path(req);
  // "/a%20b.js" becomes "/a b.js". The result is null for a broken escape or an encoded zero byte,
  // and such a request ends as not found.
  char* decoded = g_uri_unescape_string(raw_path ? raw_path : "/", nullptr);
  if (!decoded) return fail("not found");
  std::string path = decoded;
  g_free(decoded);
  // The bare root stands for the start page, and the rewritten path also decides the type and the
  // policy below.
  if (path.empty() || path == "/") path = "/index.html";
  auto body = impl->ctx->assets.get(path);
  if (!body) return fail("not found");
  // Copies the asset, so the stream can still be read after this function has returned.
  GBytes* bytes = g_bytes_new(body->data(), body->size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  std::string mime(mime_type_of(path));
  webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The headers replace the response's own, the type included.
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  // The policy is worked out for this one page from its path and the assets. Scripts, styles and
  // images go out without it, since the document's policy governs them.
  if (path.ends_with(".html")) {
    soup_message_headers_append(headers, "Content-Security-Policy", csp_header(impl->ctx->assets, path).c_str());
  }
  // With this the web view holds to the declared type, so a script whose extension mime_type_of
  // does not map to a script type would not run.
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // The response takes over the headers, which is why they are not freed with the other objects
  // below.
  webkit_uri_scheme_response_set_http_headers(resp, headers);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Judged by the address the view has at this moment, so ask again after any wait. A null view, or
// one that has loaded nothing yet, counts as not ours.
bool is_local_view(WebKitWebView* view) {
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  return uri && is_our_page(uri);
}

// Turns one message from the bridge into a Call. A message that fails a check is dropped without
// an answer, so the promise in the page stays open.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  GtkShell::Impl* impl = rec->impl;
  if (!is_local_view(rec->view)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  auto parsed = parse_ipc_message(text);
  g_free(text);
  if (!parsed || !parsed->is_object()) return;
  nlohmann::json& msg = *parsed;
  auto token = msg.find("token");
  // The type is tested before get, which would throw on a token that is not a string.
  if (token == msg.end() || !token->is_string() || token->get<std::string>() != impl->token) return;
  auto id = msg.find("id");
  auto cmd = msg.find("cmd");
  // Only whole numbers pass as id: 7 is taken, while 7.5 or "7" is not. The answer is matched to
  // its promise by this number.
  if (id == msg.end() || !id->is_number_integer() || cmd == msg.end() || !cmd->is_string()) return;
  Call call;
  call.name = cmd->get<std::string>();
  if (auto a = msg.find("args"); a != msg.end()) call.payload = std::move(*a);
  // The label comes from the record and not from the message, so a page cannot pass itself off as
  // another window.
  call.window = rec->label;
  int64_t call_id = id->get<int64_t>();
  std::string label = rec->label;
  // Holds the label and not the record, since the window may be gone when the answer is ready;
  // run_js then finds nothing and drops it. For id 7 and the result true the script ends in
  // answer(7,true,true), and an error sends false with the error value. The && guard makes it a
  // no-op where the bridge object is not defined.
  call.respond = [impl, label, call_id](CommandResult r) {
    std::string js = "window.__MAVO_IPC__&&window.__MAVO_IPC__.answer(" + std::to_string(call_id) + "," +
                     (r ? "true," + js_json(*r) : "false," + js_json(r.error())) + ")";
    GtkShell::Impl::post([impl, label, js] { impl->run_js(label, js); });
  };
  const char* uri = webkit_web_view_get_uri(rec->view);
  Origin origin{is_local_view(rec->view), uri ? uri : ""};
  handle_invoke(impl->app, std::move(call), origin, handle_plugin_command);
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* req, gpointer) {
  // Camera and microphone for the program's own pages only; the rest stays with WebKit.
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(req) || !is_local_view(view)) return FALSE;
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(req);
  // Tested ahead of the audio and video checks, so a request to capture the screen is not granted
  // here even if it also counts as video.
  if (webkit_user_media_permission_is_for_display_device(media)) return FALSE;
  if (!webkit_user_media_permission_is_for_audio_device(media) && !webkit_user_media_permission_is_for_video_device(media)) {
    return FALSE;
  }
  webkit_permission_request_allow(req);
  // TRUE tells WebKit the request was dealt with; the FALSE returns above leave it to WebKit's own
  // default.
  return TRUE;
}

// The window never leaves our pages: every other address is refused here, whatever
// asked for it (a link, a script, a form, a drop, the context menu). A web link the
// person clicked goes to the system browser instead; a file our page made is saved.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  // The cast below is valid for these two types only. Decisions about a response keep WebKit's
  // default handling.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* impl = static_cast<GtkShell::Impl*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  const char* raw = request ? webkit_uri_request_get_uri(request) : nullptr;
  std::string uri = raw ? raw : "";
  // Both parts are needed: a script that navigates during a click has the gesture but is not a
  // followed link.
  bool clicked = action && webkit_navigation_action_is_user_gesture(action) &&
                 webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  Navigation verdict = decide_navigation(uri, clicked);
  // Pages never open windows of their own.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && verdict != Navigation::OpenOutside) {
    // Allow and Download both turn into a refusal here. A clicked web link that asks for a new
    // window keeps OpenOutside and still reaches the system browser.
    verdict = Navigation::Refuse;
  }
  // Each case settles the decision exactly once, with use, download or ignore, as the TRUE below
  // promises WebKit.
  switch (verdict) {
    case Navigation::Allow: webkit_policy_decision_use(decision); break;
    case Navigation::Download: webkit_policy_decision_download(decision); break;
    case Navigation::OpenOutside:
      webkit_policy_decision_ignore(decision);
      (void)open_web_link(impl->self, uri);
      break;
    case Navigation::Refuse:
      webkit_policy_decision_ignore(decision);
      // Without the address, which may be a peer's: that one was refused is what counts.
      log_line(Level::Info, "window", "navigation refused");
      break;
  }
  return TRUE;
}

}  // namespace

// Works by a list of what may stay, so an action not named here is removed, including ones WebKit
// may add later. Separators have no stock action and fall under default: Back, separator, Copy
// leaves just Copy.
void keep_copy_and_paste(WebKitContextMenu* menu) {
  // Walks a copy, because removing an item changes the list that the menu itself holds. The copy
  // shares the items, so only its links are freed at the end.
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* l = items; l; l = l->next) {
    auto* item = static_cast<WebKitContextMenuItem*>(l->data);
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_COPY:
      case WEBKIT_CONTEXT_MENU_ACTION_CUT:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
      case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
      case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
      case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
      case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
      case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
        break;
      default:
        webkit_context_menu_remove(menu, item);
    }
  }
  g_list_free(items);
}

namespace {

// Copy and paste only: every item that would load, save, show or inspect something is
// dropped, and with it the separators around it.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  keep_copy_and_paste(menu);
  // TRUE keeps the menu from opening, so no empty box appears; FALSE shows what is left.
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

// A saved file goes to the Downloads folder under a cleaned name of its own; nothing
// from the page or the peer decides the folder.
gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer) {
  const char* home = g_get_home_dir();
  // Null when the desktop has no download folder configured; downloads_folder is then given only
  // the home folder to go by.
  const char* xdg = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  fs::path folder = downloads_folder(xdg ? std::optional<fs::path>(xdg) : std::nullopt, home ? home : "/nonexistent");
  std::error_code ec;
  // The error code only keeps this from throwing. Whether the download goes on is decided by the
  // reservation below.
  fs::create_directories(folder, ec);
  // The name is reserved by creating the file, so two downloads with the same suggested name do
  // not end up on one path. A missing suggestion is passed on as an empty name.
  auto at = reserve_unique_file(folder, clean_file_name(suggested ? suggested : ""));
  if (!at) {
    webkit_download_cancel(download);
    // Handled, although cancelled: FALSE would let WebKit choose a destination itself.
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, TRUE);  // the empty file we made for it
  webkit_download_set_destination(download, at->c_str());
  return TRUE;
}

// Takes the execute bits off a saved file, so that opening it cannot run it as a program: mode
// 0755 & 0666 gives 0644. A file that is not there, as after a cancelled download, fails lstat and
// is left alone.
void on_download_finished(WebKitDownload* download, gpointer) {
  const char* dest = webkit_download_get_destination(download);
  if (!dest) return;
  std::string path = dest;
  if (path.starts_with("file://")) {
    char* local = g_filename_from_uri(dest, nullptr, nullptr);
    if (!local) return;
    path = local;
    g_free(local);
  }
  struct stat st;
  // lstat does not follow a symbolic link, so a link fails the regular file test and the mode of
  // its target stays as it was.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) {
    ::chmod(path.c_str(), st.st_mode & 0666);
  }
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  // Only our own page offers files; anything else that starts a download is stopped.
  WebKitWebView* view = webkit_download_get_web_view(download);
  // A download that belongs to no view has no page to judge it by and is stopped as well.
  if (!view || !is_local_view(view)) {
    webkit_download_cancel(download);
    return;
  }
  // Connected now because WebKit asks for the destination after this signal; a later connection
  // would miss the question.
  g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), data);
  g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), data);
}

// The window's close button ends here. TRUE keeps the window open, and FALSE lets GTK destroy it,
// which leads to on_destroy.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  return on_close_requested(rec->impl->app, rec->label) ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  GtkShell::Impl* impl = rec->impl;
  std::string label = rec->label;
  // The record goes later: GTK still holds this callback's data.
  GtkShell::Impl::post([impl, label] { impl->windows.erase(label); });
  rec->view = nullptr;
}

// The event carries the complete new state, so both flags are set afresh each time. FALSE lets
// GTK's own handling continue.
gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
  auto* rec = static_cast<WindowRec*>(data);
  rec->minimized = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  rec->maximized = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
  return FALSE;
}

// Ends the attention mark that request_attention set, once the person has come to the window.
gboolean on_focus_in(GtkWidget* w, GdkEvent*, gpointer) {
  gtk_window_set_urgency_hint(GTK_WINDOW(w), FALSE);
  return FALSE;
}

// The session gets the main window's view instead of a new one, or null when the context describes
// no main window.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
  return static_cast<GtkShell::Impl*>(data)->automation_view();
}

// Runs when a driver connects. The session is first known here, so its request for a view can only
// be hooked up at this point.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Mavo");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

}  // namespace

// Main thread only. A script for a window that is gone, or whose view shows another address, is
// dropped silently, and with no callback given the outcome of the script is not reported either.
void GtkShell::Impl::run_js(std::string_view label, const std::string& js) {
  WindowRec* w = find(label);
  if (!w || !is_local_view(w->view)) return;
  // The world must be the one in which bridge_world_script defined __MAVO_IPC__; in the page's own
  // world that name does not exist.
  webkit_web_view_evaluate_javascript(w->view, js.c_str(), static_cast<gssize>(js.size()), kBridgeWorld, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkShell::Impl::setup_context() {
  WebKitWebsiteDataManager* data = nullptr;
  // With a folder given, data and cache both stay inside it; otherwise WebKit uses its default
  // places.
  if (opt.webview_data_dir) {
    std::string base = opt.webview_data_dir->string();
    std::string cache = (*opt.webview_data_dir / "cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory", cache.c_str(),
                                           nullptr);
  }
  web_context = data ? webkit_web_context_new_with_website_data_manager(data) : webkit_web_context_new();
  if (data) g_object_unref(data);
  // Has to be registered before a view loads one of our addresses, as WebKit knows no other source
  // for this scheme.
  webkit_web_context_register_uri_scheme(web_context, std::string(kAssetScheme).c_str(), on_scheme_request, this, nullptr);
  WebKitSecurityManager* sec = webkit_web_context_get_security_manager(web_context);
  // Counted as secure, the pages are not treated as insecure content; the line after it lets
  // requests that follow cross-origin rules, such as module scripts, use the scheme.
  webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(kAssetScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, std::string(kAssetScheme).c_str());
  // 16 random bytes give 32 hex characters. This must come before the first window, whose bridge
  // script has the token written into it.
  token = base::hex_encode(base::random_bytes(16));
  g_signal_connect(web_context, "download-started", G_CALLBACK(on_download_started), this);
  if (opt.automation) {
    webkit_web_context_set_automation_allowed(web_context, TRUE);
    g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
  }
}

// The session's browsing context is the main window; it is made now when the session
// comes before it or after it was closed.
WebKitWebView* GtkShell::Impl::automation_view() {
  WindowRec* w = find(kMainWindow);
  if (!w || !w->view) {
    // Looks for the description the window was configured with, so a window made again gets the
    // same size, page and flags.
    auto spec = std::find_if(ctx->windows.begin(), ctx->windows.end(), [](const WindowSpec& s) { return s.label == kMainWindow; });
    if (spec == ctx->windows.end()) return nullptr;
    windows.erase(std::string(kMainWindow));
    w = make_window(*spec);
  }
  // Shown even if its description says it starts hidden.
  gtk_widget_show(GTK_WIDGET(w->window));
  gtk_window_present(w->window);
  return w->view;
}

// Builds the window, its view and its record, connects the handlers and starts the load. The map
// owns the record and the caller only borrows the pointer. The label must not be in use, since
// storing the record would replace the earlier one.
WindowRec* GtkShell::Impl::make_window(const WindowSpec& spec) {
  auto rec = std::make_unique<WindowRec>();
  rec->label = spec.label;
  rec->impl = this;
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  rec->window = GTK_WINDOW(win);
  gtk_window_set_title(rec->window, spec.title.c_str());
  // GTK needs at least one pixel each way: a width of 0.4 is cut to 0 and then raised to 1.
  gtk_window_set_default_size(rec->window, std::max(1, to_pixels(spec.width)), std::max(1, to_pixels(spec.height)));
  gtk_window_set_resizable(rec->window, spec.resizable);
  gtk_window_set_decorated(rec->window, spec.decorations);
  gtk_window_set_keep_above(rec->window, spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(rec->window, spec.skip_taskbar);
  gtk_window_set_skip_pager_hint(rec->window, spec.skip_taskbar);
  gtk_window_set_focus_on_map(rec->window, spec.focus_on_show);
  gtk_window_set_accept_focus(rec->window, TRUE);
  if (spec.centered) gtk_window_set_position(rec->window, GTK_WIN_POS_CENTER);
  if (spec.min_size) {
    GdkGeometry g{};
    g.min_width = std::max(0, to_pixels(spec.min_size->first));
    g.min_height = std::max(0, to_pixels(spec.min_size->second));
    gtk_window_set_geometry_hints(rec->window, nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  // The visual must be chosen before the window is realized. Where the screen has no visual with
  // alpha, the window keeps the usual one. App-paintable keeps GTK from drawing the theme's
  // background, and the view's own background is cleared further down.
  if (spec.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(win);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(win, visual);
    gtk_widget_set_app_paintable(win, TRUE);
  }
  if (ctx && !ctx->default_icon.empty()) {
    GdkPixbuf* icon = pixbuf_of(ctx->default_icon, kIconSize);
    gtk_window_set_icon(rec->window, icon);
    g_object_unref(icon);
  }

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // Connected before the handler is registered, so no message can arrive unheard. The part after
  // the colons must equal the registered name.
  g_signal_connect(ucm, "script-message-received::mavo", G_CALLBACK(on_script_message), rec.get());
  // Registered for the bridge's world alone; page scripts do not see
  // window.webkit.messageHandlers.mavo.
  webkit_user_content_manager_register_script_message_handler_in_world(ucm, "mavo", kBridgeWorld);
  std::string world_js = bridge_world_script(token);
  // Top frame only, so embedded frames get no bridge, and at document start, so it is listening
  // before the page's own scripts can call invoke.
  WebKitUserScript* world_script =
      webkit_user_script_new_for_world(world_js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, world_script);
  webkit_user_script_unref(world_script);
  std::string page_js = bridge_page_script(spec.label);
  WebKitUserScript* page_script = webkit_user_script_new(page_js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, page_script);
  webkit_user_script_unref(page_script);
  // Only the main window is driven; the property cannot change after construction.
  gboolean driven = opt.automation && spec.label == kMainWindow;
  // The context and the content manager can only be given at construction too, hence g_object_new
  // with properties. The view keeps its own reference to ucm, so ours is dropped next.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                            ucm, "is-controlled-by-automation", driven, nullptr));
  g_object_unref(ucm);
  rec->view = WEBKIT_WEB_VIEW(view);
  WebKitSettings* settings = webkit_web_view_get_settings(rec->view);
  // Makes camera and microphone requests possible at all; on_permission_request then decides on
  // each one.
  webkit_settings_set_enable_media_stream(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (spec.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(rec->view, &clear);
  }
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  // Connected before the load below, so the first page passes through on_decide_policy as well,
  // and decide_navigation has to allow our own addresses.
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  // These handlers get the record's address, which stays the same when the unique_ptr moves into
  // the map.
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), rec.get());
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), rec.get());
  g_signal_connect(win, "window-state-event", G_CALLBACK(on_window_state), rec.get());
  g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_in), nullptr);
  gtk_container_add(GTK_CONTAINER(win), view);
  gtk_widget_show(view);

  std::string page = spec.page.empty() ? "index.html" : spec.page;
  // The query is appended as it stands and so brings its own question mark: page "a.html" with
  // query "?x=1" ends in "a.html?x=1".
  std::string uri = std::string(kLocalPrefix) + page + opt.query;
  webkit_web_view_load_uri(rec->view, uri.c_str());
  if (spec.visible) gtk_widget_show(win);
  WindowRec* raw = rec.get();
  windows[spec.label] = std::move(rec);
  return raw;
}

// Needs GTK to be initialised already, because the web context is created here.
GtkShell::GtkShell(App& app, std::shared_ptr<const AppContext> context, GtkShellOptions options)
    : impl_(std::make_unique<Impl>(*this, app, std::move(context), std::move(options))) {
  impl_->setup_context();
}

// Defined here, where Impl is a complete type, as unique_ptr needs that to delete it.
GtkShell::~GtkShell() = default;

// Goes straight to make_window without on_main, so it must be called on the main thread.
void GtkShell::create_context_windows() {
  for (const auto& spec : impl_->ctx->windows) {
    // A driven main window waits for the automation session that asks for it.
    if (impl_->opt.automation && spec.label == kMainWindow) continue;
    impl_->make_window(spec);
  }
}

// The caller casts the result to WebKitWebView. Main thread only: the lookup is made right here,
// on the calling thread.
void* GtkShell::web_view(std::string_view label) {
  WindowRec* w = impl_->find(label);
  return w ? w->view : nullptr;
}

// Asks WebKit itself and not the option, so it reports what is really in force.
bool GtkShell::automation_allowed() const {
  return impl_->web_context && webkit_web_context_is_automation_allowed(impl_->web_context);
}

// Call this before the loop is told to quit. From then on other threads get none from on_main at
// once, where they would otherwise wait ten seconds for a loop that no longer runs.
void GtkShell::closing() { impl_->closing = true; }

namespace {

constexpr const char* kNoWindow = "window not found";
constexpr const char* kNoLoop = "the event loop has ended";

}  // namespace

// Runs the given statements on the main thread with w set to the window's record, then returns
// from the calling method, so it has to be the last statement there. The outer optional is empty
// when the loop did not answer; the Status inside tells of a missing window or of an error the
// statements return. It is variadic because commas in the statements would otherwise split them.
#define MAVO_ON_WINDOW(label, ...)                                             \
  do {                                                                          \
    auto r = impl_->on_main([&, l = std::string(label)]() -> Status {           \
      WindowRec* w = impl_->find(l);                                            \
      if (!w) return std::unexpected(kNoWindow);                                \
      __VA_ARGS__;                                                              \
      return {};                                                                \
    });                                                                         \
    return r ? *r : Status(std::unexpected(kNoLoop));                           \
  } while (0)

// Also false when the loop gives no answer, so false does not prove that the window is gone.
bool GtkShell::has_window(std::string_view label) {
  auto r = impl_->on_main([&, l = std::string(label)] { return impl_->find(l) != nullptr; });
  return r && *r;
}

Status GtkShell::show(std::string_view label) { MAVO_ON_WINDOW(label, gtk_widget_show(GTK_WIDGET(w->window))); }
Status GtkShell::hide(std::string_view label) { MAVO_ON_WINDOW(label, gtk_widget_hide(GTK_WIDGET(w->window))); }
Status GtkShell::unminimize(std::string_view label) { MAVO_ON_WINDOW(label, gtk_window_deiconify(w->window)); }
Status GtkShell::minimize(std::string_view label) { MAVO_ON_WINDOW(label, gtk_window_iconify(w->window)); }
// Presenting also shows a hidden window and restores a minimized one.
Status GtkShell::focus(std::string_view label) {
  MAVO_ON_WINDOW(label, gtk_window_present_with_time(w->window, GDK_CURRENT_TIME));
}
// Destroys the window without a delete-event, so on_close_requested is not asked and cannot keep
// it open.
Status GtkShell::close(std::string_view label) { MAVO_ON_WINDOW(label, gtk_widget_destroy(GTK_WIDGET(w->window))); }
// The check comes first, on the calling thread, so a bad size is reported as such even when the
// window does not exist.
Status GtkShell::set_inner_size(std::string_view label, double width, double height) {
  if (!window_size_ok(width) || !window_size_ok(height)) return std::unexpected("invalid window size");
  MAVO_ON_WINDOW(label, gtk_window_resize(w->window, to_pixels(width), to_pixels(height)));
}
// Success means only that the move was requested: the window manager may place the window
// elsewhere, and under Wayland programs cannot position their own windows.
Status GtkShell::set_position(std::string_view label, double x, double y) {
  if (!window_position_ok(x) || !window_position_ok(y)) return std::unexpected("invalid window position");
  MAVO_ON_WINDOW(label, gtk_window_move(w->window, to_pixels(x), to_pixels(y)));
}
Status GtkShell::set_always_on_top(std::string_view label, bool on) {
  MAVO_ON_WINDOW(label, gtk_window_set_keep_above(w->window, on));
}
// The hint is read when the window is mapped, so it has to be cleared before the show. It stays
// off for later shows of this window.
Status GtkShell::show_inactive(std::string_view label) {
  MAVO_ON_WINDOW(label, {
    gtk_window_set_focus_on_map(w->window, FALSE);
    gtk_widget_show(GTK_WIDGET(w->window));
  });
}
// Decides by the flag that on_window_state keeps, which changes when the new state is reported and
// not when it is requested.
Status GtkShell::toggle_maximize(std::string_view label) {
  MAVO_ON_WINDOW(label, {
    if (w->maximized) gtk_window_unmaximize(w->window);
    else gtk_window_maximize(w->window);
  });
}
// Hands the move to the window manager as if button 1 had been pressed at the pointer's present
// place. The position is read from the device, in screen coordinates, because the press itself
// went to the web view and no event is at hand here.
Status GtkShell::start_dragging(std::string_view label) {
  MAVO_ON_WINDOW(label, {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::unexpected("no pointer");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(w->window, 1, x, y, GDK_CURRENT_TIME);
  });
}

#undef MAVO_ON_WINDOW

namespace {
// The counterpart of MAVO_ON_WINDOW for yes or no questions: f gets an existing record on the main
// thread. A missing window and a silent loop come back as different errors, never as false.
template <typename F>
std::expected<bool, std::string> ask(GtkShell::Impl& impl, std::string_view label, F f) {
  auto r = impl.on_main([&, l = std::string(label)]() -> std::expected<bool, std::string> {
    WindowRec* w = impl.find(l);
    if (!w) return std::unexpected(kNoWindow);
    return f(*w);
  });
  return r ? *r : std::unexpected(std::string(kNoLoop));
}
}  // namespace

// Tells whether the window is set to be shown; a minimized or covered window still counts as
// visible.
std::expected<bool, std::string> GtkShell::is_visible(std::string_view label) {
  return ask(*impl_, label, [](WindowRec& w) { return gtk_widget_get_visible(GTK_WIDGET(w.window)) != FALSE; });
}
std::expected<bool, std::string> GtkShell::is_focused(std::string_view label) {
  return ask(*impl_, label, [](WindowRec& w) { return gtk_window_is_active(w.window) != FALSE; });
}
std::expected<bool, std::string> GtkShell::is_maximized(std::string_view label) {
  return ask(*impl_, label, [](WindowRec& w) { return w.maximized; });
}
std::expected<bool, std::string> GtkShell::is_minimized(std::string_view label) {
  return ask(*impl_, label, [](WindowRec& w) { return w.minimized; });
}

// There are three outcomes: an error for a missing window or loop, an empty optional when no
// monitor can be named, and otherwise the monitor's values.
std::expected<std::optional<MonitorInfo>, std::string> GtkShell::current_monitor(std::string_view label) {
  using R = std::expected<std::optional<MonitorInfo>, std::string>;
  auto r = impl_->on_main([&, l = std::string(label)]() -> R {
    WindowRec* w = impl_->find(l);
    if (!w) return std::unexpected(kNoWindow);
    // A window that was never shown has no GdkWindow yet. Realizing it creates one without showing
    // it, so hidden windows can be asked about too.
    gtk_widget_realize(GTK_WIDGET(w->window));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* m = gw && display ? gdk_display_get_monitor_at_window(display, gw) : nullptr;
    if (!m) return std::optional<MonitorInfo>();
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    int s = gdk_monitor_get_scale_factor(m);
    // GDK measures in logical units, and multiplying by the scale gives device pixels: 1920 x 1080
    // at scale 2 becomes 3840 x 2160, and an x of 1920 becomes 3840.
    return std::optional<MonitorInfo>(MonitorInfo{static_cast<double>(s), g.x * s, g.y * s, g.width * s, g.height * s});
  });
  return r ? *r : R(std::unexpected(kNoLoop));
}

Status GtkShell::create_window(const WindowSpec& spec) {
  auto r = impl_->on_main([&]() -> Status {
    // Refused here because make_window would put the new record in place of the existing one.
    if (impl_->find(spec.label)) return std::unexpected("a window labelled " + spec.label + " already exists");
    WindowRec* w = impl_->make_window(spec);
    if (spec.visible) gtk_window_present(w->window);
    return {};
  });
  return r ? *r : Status(std::unexpected(kNoLoop));
}

// Without a badge the plain icon is set again, which is how an earlier badge is removed. An image
// that is not 64 x 64 RGBA, 16384 bytes, is ignored in the same way.
void GtkShell::set_badge(const std::optional<std::vector<uint8_t>>& rgba) {
  impl_->on_main([&]() -> bool {
    WindowRec* w = impl_->find(kMainWindow);
    if (!w || impl_->ctx->default_icon.empty()) return false;
    GdkPixbuf* base = pixbuf_of(impl_->ctx->default_icon, kIconSize);
    // Scaling makes a new pixbuf to draw on, so the next call starts again from an icon without a
    // badge.
    GdkPixbuf* icon = gdk_pixbuf_scale_simple(base, 64, 64, GDK_INTERP_BILINEAR);
    g_object_unref(base);
    if (rgba && rgba->size() == 64u * 64 * 4) {
      // The badge over the icon's lower right corner.
      GdkPixbuf* badge = pixbuf_of(*rgba, 64);
      // 64 pixels shrunk by 38/64 make 38, and starting at 26 they end at 64, exactly the icon's
      // edge. The offset equals the start, so the badge's own corner lands there.
      gdk_pixbuf_composite(badge, icon, 26, 26, 38, 38, 26, 26, 38.0 / 64, 38.0 / 64, GDK_INTERP_BILINEAR, 255);
      g_object_unref(badge);
    }
    gtk_window_set_icon(w->window, icon);
    g_object_unref(icon);
    return true;
  });
}

// The text goes in as the indicator's title. False means there is no tray icon or the loop did not
// answer.
bool GtkShell::set_tray_tooltip(std::string_view text) {
  auto r = impl_->on_main([&, t = std::string(text)] {
    if (!impl_->tray) return false;
    app_indicator_set_title(impl_->tray, t.c_str());
    return true;
  });
  return r && *r;
}

void GtkShell::request_attention(std::string_view label) {
  // Returns a value only because on_main wraps the result in std::optional, which cannot hold
  // void. An unknown label is passed over.
  impl_->on_main([&, l = std::string(label)] {
    if (WindowRec* w = impl_->find(l)) gtk_window_set_urgency_hint(w->window, TRUE);
    return true;
  });
}

// Starts the desktop's default program for the address and checks nothing about it, so what may be
// opened has to be decided before the call.
Status GtkShell::open_external(std::string_view uri) {
  auto r = impl_->on_main([u = std::string(uri)]() -> Status {
    GError* err = nullptr;
    if (!g_app_info_launch_default_for_uri(u.c_str(), nullptr, &err)) {
      std::string msg = err ? err->message : "cannot open";
      if (err) g_error_free(err);
      return std::unexpected(msg);
    }
    return {};
  });
  return r ? *r : Status(std::unexpected(kNoLoop));
}

// Does nothing until a handler is set. The handler runs on the calling thread, within this call.
void GtkShell::exit(int code) {
  if (exit_handler_) exit_handler_(code);
}

void GtkShell::restart() {
  if (restart_handler_) restart_handler_();
}

// True only when the desktop's banner switch exists and is off. Desktops without that setting, and
// a loop that does not answer, count as not suppressed.
bool GtkShell::notifications_suppressed() {
  auto r = impl_->on_main([] {
    GSettingsSchemaSource* src = g_settings_schema_source_get_default();
    // Looked up first because g_settings_new ends the whole process when the schema is not
    // installed, and reading a key the schema lacks does the same.
    GSettingsSchema* schema = src ? g_settings_schema_source_lookup(src, "org.gnome.desktop.notifications", TRUE) : nullptr;
    if (!schema) return false;
    bool has = g_settings_schema_has_key(schema, "show-banners");
    g_settings_schema_unref(schema);
    if (!has) return false;
    GSettings* s = g_settings_new("org.gnome.desktop.notifications");
    bool banners = g_settings_get_boolean(s, "show-banners");
    g_object_unref(s);
    return !banners;
  });
  return r && *r;
}

// Does not wait, and so cannot tell whether a page received the event. The text is built on the
// calling thread: name "tick" with payload 5 ends in event("tick",5). Without a window it goes to
// each one in the map, and run_js skips those not showing our page.
void GtkShell::emit(std::string_view name, nlohmann::json payload, std::optional<std::string> window) {
  std::string js = "window.__MAVO_IPC__&&window.__MAVO_IPC__.event(" + js_json(std::string(name)) + "," + js_json(payload) + ")";
  Impl* impl = impl_.get();
  Impl::post([impl, js = std::move(js), window = std::move(window)] {
    if (window) return impl->run_js(*window, js);
    for (auto& [label, rec] : impl->windows) impl->run_js(label, js);
  });
}

// Follows the tray host and not create_tray: an icon that was created but not yet taken up still
// gives false.
bool GtkShell::has_tray() { return impl_->tray_shown; }

// A second call succeeds without doing anything. The tray pointer is stored last, so after a
// failure the call can be made again.
Status GtkShell::create_tray() {
  auto r = impl_->on_main([this]() -> Status {
    if (impl_->tray) return {};
    auto dir = data_dir();
    if (!dir) return std::unexpected("no folder for the tray icon");
    std::filesystem::path icons = *dir / "icons";
    std::error_code ec;
    std::filesystem::create_directories(icons, ec);
    GdkPixbuf* icon = pixbuf_of(impl_->ctx->default_icon, kIconSize);
    GError* err = nullptr;
    // The indicator loads its icon by name from a folder and takes no image from memory, so the
    // icon is written out as a file. The name without ".png" must match the icon name given below.
    bool saved = gdk_pixbuf_save(icon, (icons / "mavo-tray.png").c_str(), "png", &err, nullptr);
    g_object_unref(icon);
    if (!saved) {
      std::string msg = err ? err->message : "cannot write the tray icon";
      if (err) g_error_free(err);
      return std::unexpected(msg);
    }
    impl_->tray_icon_dir = icons.string();
    AppIndicator* tray = app_indicator_new_with_path("mavo-tray", "mavo-tray", APP_INDICATOR_CATEGORY_COMMUNICATIONS,
                                                     impl_->tray_icon_dir.c_str());
    if (!tray) return std::unexpected("tray icon");
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* show_item = gtk_menu_item_new_with_label("Показать Mavo");
    GtkWidget* quit_item = gtk_menu_item_new_with_label("Выход");
    if (!menu || !show_item || !quit_item) return std::unexpected("tray menu");
    g_signal_connect(show_item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) {
                       reveal_main_window(static_cast<Impl*>(d)->app);
                     }),
                     impl_.get());
    // Goes through exit, so leaving from the tray takes the same path as any other exit, with code
    // 0.
    g_signal_connect(quit_item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer d) { static_cast<Impl*>(d)->self.exit(0); }),
                     impl_.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), show_item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit_item);
    // Menu items start hidden, and without this the menu would open empty.
    gtk_widget_show_all(menu);
    app_indicator_set_menu(tray, GTK_MENU(menu));
    app_indicator_set_title(tray, "Mavo");
    app_indicator_set_status(tray, APP_INDICATOR_STATUS_ACTIVE);
    // Keeps tray_shown in step with the host in both directions: it turns false again if the host
    // goes away while the program runs.
    g_signal_connect(tray, "connection-changed", G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer d) {
                       static_cast<Impl*>(d)->tray_shown = connected != FALSE;
                     }),
                     impl_.get());
    impl_->tray = tray;
    return {};
  });
  return r ? *r : Status(std::unexpected(kNoLoop));
}

}  // namespace mavo::desktop
