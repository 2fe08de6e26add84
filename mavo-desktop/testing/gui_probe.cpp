// mavo-gui-probe OUTDIR: opens the program's windows in this process, waits for the
// page to call the back end through invoke(), reads what the page shows, and saves a
// screenshot of the window and of the whole screen into OUTDIR. Prints one JSON line.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "mavo/desktop/context.h"
#include "mavo/desktop/platform/gtk_shell.h"
#include "mavo/desktop/states.h"

using namespace mavo::desktop;

namespace {

// Travels as the user data through poll, on_read and on_snapshot. It lives on main's stack, which
// works because the GTK loop that runs those callbacks runs inside main.
struct Probe {
  std::filesystem::path out;
  WebKitWebView* view = nullptr;
  int polls = 0;
  // Set once kKick has been sent, so that its fetch and invoke run a single time.
  bool kicked = false;
  nlohmann::json result;
};

// Returns a JSON string so that the whole page state crosses in one value. A missing element or
// variable becomes null, and for csp and acl null means that the answer to kKick is not in yet.
const char* kReadPage = R"JS(JSON.stringify({
  ready: document.body ? document.body.dataset.ready || null : null,
  answer: document.getElementById("answer")?.textContent ?? null,
  inline: document.getElementById("inline")?.textContent ?? null,
  csp: window.__probe_csp ?? null,
  acl: window.__probe_acl ?? null,
  origin: location.origin,
  label: window.__MAVO__ ? window.__MAVO__.label ?? null : null,
  query_label: new URLSearchParams(location.search).get("window"),
  heading: document.querySelector("h1") ? getComputedStyle(document.querySelector("h1")).color : null,
  rules: document.styleSheets.length ? document.styleSheets[0].cssRules.length : 0
}))JS";

// Starts two asynchronous checks whose results land in window variables for later reads by
// kReadPage. A missing header is stored as an empty string, not null, so the wait ends in that
// case too; a rejected invoke stores its error text.
const char* kKick = R"JS(
fetch("/index.html").then(r => { window.__probe_csp = r.headers.get("content-security-policy") || ""; });
window.__MAVO__.invoke("plugin:window|maximize").then(() => { window.__probe_acl = "allowed"; },
                                                      e => { window.__probe_acl = String(e); });
true)JS";

void finish(Probe* p) {
  std::cout << p->result.dump() << std::endl;
  gtk_main_quit();
}

void save_screen(Probe* p) {
  GdkWindow* root = gdk_get_default_root_window();
  int w = gdk_window_get_width(root), h = gdk_window_get_height(root);
  // Without a picture the "screen" key is left out of the result.
  if (GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, w, h)) {
    gdk_pixbuf_save(shot, (p->out / "screen.png").c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
    p->result["screen"] = (p->out / "screen.png").string();
  }
}

// Takes the window picture first, then the screen, then prints the JSON line: finish also quits
// the loop, so it has to come last.
void on_snapshot(GObject* src, GAsyncResult* res, gpointer data) {
  auto* p = static_cast<Probe*>(data);
  GError* err = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &err);
  if (surface) {
    auto file = p->out / "main-window.png";
    cairo_surface_write_to_png(surface, file.c_str());
    cairo_surface_destroy(surface);
    p->result["window"] = file.string();
  } else if (err) {
    p->result["snapshot_error"] = err->message;
    g_error_free(err);
  }
  save_screen(p);
  finish(p);
}

void on_read(GObject* src, GAsyncResult* res, gpointer data);

// One round is a 100 ms wait plus one read, so 600 rounds take at least a minute before "timeout"
// is reported. The source removes itself each time and on_read sets the next one, which keeps two
// reads from overlapping.
gboolean poll(gpointer data) {
  auto* p = static_cast<Probe*>(data);
  if (++p->polls > 600) {
    p->result["error"] = "timeout";
    save_screen(p);
    finish(p);
    return G_SOURCE_REMOVE;
  }
  webkit_web_view_evaluate_javascript(p->view, kReadPage, -1, nullptr, nullptr, nullptr, on_read, p);
  return G_SOURCE_REMOVE;
}

void on_read(GObject* src, GAsyncResult* res, gpointer data) {
  auto* p = static_cast<Probe*>(data);
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
  if (v) {
    char* s = jsc_value_to_string(v);
    // With exceptions off, bad JSON gives a discarded value, which fails is_object and so leads to
    // another poll.
    auto page = nlohmann::json::parse(s, nullptr, false);
    g_free(s);
    g_object_unref(v);
    if (page.is_object() && page["ready"] == "1") {
      // The first ready read starts the checks; later reads wait until both have answered, and
      // only then is the page kept as the result.
      if (!p->kicked) {
        p->kicked = true;
        webkit_web_view_evaluate_javascript(p->view, kKick, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
      } else if (!page["csp"].is_null() && !page["acl"].is_null()) {
        p->result = page;
        // Let the window paint once more before the pictures are taken.
        g_timeout_add(500, [](gpointer d) -> gboolean {
          auto* pr = static_cast<Probe*>(d);
          webkit_web_view_get_snapshot(pr->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                       on_snapshot, pr);
          return G_SOURCE_REMOVE;
        }, p);
        return;
      }
    }
  }
  g_timeout_add(100, poll, p);
}

}  // namespace

// Exits with 2 for wrong arguments and 1 without a display. After the loop the status is 0, even
// for a timeout, which shows only in the "error" field of the JSON line.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mavo-gui-probe OUTDIR\n");
    return 2;
  }
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cout << R"({"error":"no display"})" << std::endl;
    return 1;
  }
  Probe probe;
  probe.out = argv[1];
  std::filesystem::create_directories(probe.out);
  App app(nullptr, nullptr, 2);
  register_managed_states(app.states());
  auto context = std::make_shared<const AppContext>(generate_context(AssetProvider(embedded_asset_tables())));
  app.set_context(context);
  auto shell = std::make_shared<GtkShell>(app, context);
  app.set_shell(shell);
  app.set_sink(shell);
  shell->set_exit_handler([](int) { gtk_main_quit(); });
  shell->create_context_windows();
  app.start_runtime();
  probe.view = WEBKIT_WEB_VIEW(shell->web_view("main"));
  // The main window shows the front end; the probe reads the embedded test page.
  // The address also names a window, as older pages expect: the bridge's label wins.
  webkit_web_view_load_uri(probe.view, "mavo-app://localhost/testpage.html?window=notif");
  g_timeout_add(100, poll, &probe);
  gtk_main();
  shell->closing();
  std::fflush(stdout);
  // _Exit skips destructors and stdio flushing, hence the fflush before it.
  std::_Exit(0);
}
