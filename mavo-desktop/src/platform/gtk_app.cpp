#include <glib-unix.h>
#include <gtk/gtk.h>
#include <keybinder.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>

#include "mavo/desktop/context.h"
#include "mavo/desktop/crash.h"
#include "mavo/desktop/log.h"
#include "mavo/desktop/paths.h"
#include "mavo/desktop/platform/desktop.h"
#include "mavo/desktop/platform/desktop_files.h"
#include "mavo/desktop/platform/gtk_shell.h"
#include "mavo/desktop/startup.h"
#include "mavo/desktop/window_events.h"
#include "platform/single_instance.h"

// Last: Xlib defines names of its own (Status among them).
#include <gdk/gdkx.h>
#undef Status

extern char** environ;

namespace mavo::desktop {
namespace {

constexpr const char* kShortcut = "<Ctrl><Shift>K";

class GtkPlatformSetup final : public PlatformSetup {
 public:
  GtkPlatformSetup(App& app, GtkShell& shell, std::vector<std::string> args)
      : app_(app), shell_(shell), args_(std::move(args)) {}

  Status create_tray() override {
    // Without a session bus no desktop can host an indicator (and the indicator library
    // crashes trying): the program runs without one.
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
      log_line_owned(Level::Warn, "app", std::string("no tray icon: no session bus: ") + (err ? err->message : "unknown"));
      if (err) g_error_free(err);
      return {};
    }
    // Without an indicator host the library falls back to a status icon of its own,
    // which crashes a few seconds later; the program runs without a tray instead.
    GVariant* owned = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    g_object_unref(bus);
    gboolean host = FALSE;
    if (owned) {
      g_variant_get(owned, "(b)", &host);
      g_variant_unref(owned);
    }
    if (!host) {
      log_line(Level::Warn, "app", "no tray icon: no indicator host on the session bus");
      return {};
    }
    return shell_.create_tray();
  }

  Status register_shortcut() override {
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return std::unexpected("global shortcuts need an X11 session");
    keybinder_init();
    if (!keybinder_bind(kShortcut, [](const char*, void* d) { on_global_shortcut(*static_cast<App*>(d)); }, &app_)) {
      return std::unexpected(std::string(kShortcut) + " is held by another program");
    }
    return {};
  }

  void ensure_launcher_entry() override {
    if (auto exe = executable_path()) (void)desktop::ensure_launcher_entry(*exe);
  }

  // The web view's permission handler is part of every window; no border to clear here.
  void prepare_main_window() override {}

  void register_url_schemes() override {
    if (auto exe = executable_path()) (void)register_url_scheme(*exe, "mavo");
  }

  std::vector<std::string> start_deep_links() override {
    if (auto url = deep_link_of_args(args_)) return {*url};
    return {};
  }

 private:
  App& app_;
  GtkShell& shell_;
  std::vector<std::string> args_;
};

std::string working_folder() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  return ec ? std::string() : p.string();
}

}  // namespace

int run_desktop(App& app, const std::vector<std::string>& given) {
  // `--automation` lets WebDriver drive the main window (end-to-end tests); never on otherwise.
  std::vector<std::string> args = given;
  auto automation_flag = std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), "--automation");
  const bool automation = automation_flag != args.end();
  if (automation) args.erase(automation_flag);
  // The lock in the data folder decides who owns the windows; the socket only carries a
  // later start's arguments to the owner. Without the lock nothing opens: a second
  // owner would share the store.
  auto folder = data_dir();
  if (!folder || !make_private_folder(*folder)) {
    std::fputs("Mavo: the data folder cannot be made\n", stderr);
    return 1;
  }
  auto lock = InstanceLock::acquire(*folder / "instance.lock");
  if (!lock) {
    std::fprintf(stderr, "Mavo: %s\n", lock.error().c_str());
    return 1;
  }
  InstanceMessage message{args, working_folder()};
  auto sock = instance_socket_path();
  // The owner may be ending (a restart) or still starting: wait a little for either.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!*lock) {
    if (sock && SingleInstance::hand_over(*sock, message)) return 0;
    if (std::chrono::steady_clock::now() > give_up) {
      std::fputs("Mavo is already running and cannot be reached; this start ends\n", stderr);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    lock = InstanceLock::acquire(*folder / "instance.lock");
    if (!lock) {
      std::fprintf(stderr, "Mavo: %s\n", lock.error().c_str());
      return 1;
    }
  }
  std::unique_ptr<SingleInstance> instance;
  if (sock) {
    auto r = SingleInstance::acquire(*sock, message);
    // Another program's windows with a data folder of their own take the arguments.
    if (r && r->first == SingleInstance::Role::Handed) return 0;
    if (r) instance = std::move(r->second);
  }

  g_set_prgname(std::string(kAppIdentifier).c_str());
  g_set_application_name("Mavo");
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("Mavo: cannot open the display (use --headless without one)\n", stderr);
    return 1;
  }

  GtkShellOptions options;
  if (auto portable = app_data_dir()) {
    options.webview_data_dir = *portable / "webview";
  } else {
    // The web view's own cache folder (its data goes to the data folder).
    make_private_tree(std::filesystem::path(g_get_user_cache_dir()) / kAppIdentifier);
  }
  options.automation = automation;
  auto shell = std::make_shared<GtkShell>(app, std::shared_ptr<const AppContext>(app.context(), [](const AppContext*) {}),
                                          options);
  // The context outlives the shell: both live until the process ends.
  app.set_shell(shell);
  app.set_sink(shell);

  int exit_code = 0;
  bool restart = false;
  shell->set_exit_handler([&](int code) {
    exit_code = code;
    shell->closing();
    gtk_main_quit();
  });
  shell->set_restart_handler([&] {
    restart = true;
    shell->closing();
    gtk_main_quit();
  });

  shell->create_context_windows();
  app.start_runtime();

  if (instance) {
    g_unix_fd_add(
        instance->fd(), G_IO_IN,
        [](gint, GIOCondition, gpointer d) -> gboolean {
          auto* pair = static_cast<std::pair<App*, SingleInstance*>*>(d);
          if (auto m = pair->second->accept_one()) on_second_instance(*pair->first, m->args, m->cwd);
          return G_SOURCE_CONTINUE;
        },
        new std::pair<App*, SingleInstance*>(&app, instance.get()));
  }

  GtkPlatformSetup platform(app, *shell, args);
  struct SetupData {
    App* app;
    GtkPlatformSetup* platform;
    GtkShell* shell;
  } setup{&app, &platform, shell.get()};
  g_idle_add(
      [](gpointer d) -> gboolean {
        auto* s = static_cast<SetupData*>(d);
        if (auto ok = app_setup(*s->app, s->platform); !ok) panic("Failed to setup app: " + ok.error());
        // Read back from the web context, so a start can be shown not to be drivable.
        log_line(Level::Info, "app", s->shell->automation_allowed() ? "web automation: allowed" : "web automation: off");
        return G_SOURCE_REMOVE;
      },
      &setup);

  gtk_main();

  if (restart) {
    if (instance) instance->release();
    if (auto exe = executable_path()) {
      std::vector<std::string> argv_s = args;
      if (argv_s.empty()) argv_s.push_back(exe->string());
      std::vector<char*> argv;
      for (auto& a : argv_s) argv.push_back(a.data());
      argv.push_back(nullptr);
      pid_t pid;
      posix_spawn(&pid, exe->c_str(), nullptr, nullptr, argv.data(), environ);
    }
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Loops and requests still in flight end with the process.
  std::_Exit(exit_code);
}

}  // namespace mavo::desktop
