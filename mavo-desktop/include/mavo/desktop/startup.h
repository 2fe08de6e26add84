#pragma once
// Start-up, the setup step and the two ways to run: with windows, or headless over
// JSON lines on standard input and output.
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "mavo/desktop/app.h"
#include "mavo/desktop/dispatcher.h"

namespace mavo::desktop {

// What the desktop adds to the setup step; headless runs have none of it.
class PlatformSetup {
 public:
  virtual ~PlatformSetup() = default;
  virtual Status create_tray() = 0;
  virtual Status register_shortcut() = 0;
  virtual void ensure_launcher_entry() = 0;
  virtual void prepare_main_window() = 0;
  virtual void register_url_schemes() = 0;
  // The deep links of this start.
  virtual std::vector<std::string> start_deep_links() = 0;
};

// The session record's slot: 1 when "log_start0" exists and "log_start1" is missing or
// older, else 0.
int session_slot(const std::filesystem::path& folder);
std::string session_record(std::string_view time, bool portable);

// The setup step; an error ends the program with "Failed to setup app: {}".
Status app_setup(App& app, PlatformSetup* platform);

// Starts the receive, scheduled-send and autoconnect loops on the runtime.
void start_background_loops(App& app);

// The built-in commands every mode answers ("plugin:app|...", "plugin:process|...",
// "plugin:window|..." over the shell, ...).
bool handle_plugin_command(App& app, Call& call);

// Reads {"id","cmd","args","window"} lines until the input ends, answers each with
// {"id","ok"} or {"id","error"}, writes events as {"event","payload","window"}, waits
// for running calls and returns 0.
int run_headless(App& app, std::istream& in, std::ostream& out);

// `--headless --print-commands`: writes the command table as JSON and returns 0.
int print_commands(std::ostream& out);

// The whole program; argv as main got it.
int run_mavo(int argc, char** argv);

// Runs `fn` on a thread with an 8 MiB stack and waits for it.
void run_on_big_stack(const std::function<void()>& fn);

}  // namespace mavo::desktop
