/*
 * Runs a shell inside dbus-run-session and learns the bus address from the first line it prints.
 * The shell then turns into a cat that blocks on a pipe held by this object, which keeps the bus
 * alive. Closing that pipe ends cat, then the session, and stop() reaps the child.
 */
#include "mavo/desktop/testing/keyring_session.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace mavo::desktop::testing {

namespace {
// The name is pasted into a shell command unquoted, so pass plain literals only.
bool have(const char* program) {
  std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}
}  // namespace

bool KeyringSession::available() { return have("dbus-run-session") && have("gnome-keyring-daemon"); }

// The session lives while our end of its standard input stays open.
bool KeyringSession::start(const std::filesystem::path& home, const std::filesystem::path& runtime_dir) {
  // The eval takes over the variables the daemon prints, and its output is discarded so that the
  // address is the first line run() reads.
  return run(home, runtime_dir,
             "eval $(printf 'test-keyring-password' | gnome-keyring-daemon --unlock --components=secrets) "
             ">/dev/null 2>&1; echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat >/dev/null");
}

// The daemon starts on the first call over the bus, with its collections locked.
bool KeyringSession::start_locked(const std::filesystem::path& home) {
  return run(home, home, "echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat >/dev/null");
}

bool KeyringSession::run(const std::filesystem::path& home, const std::filesystem::path& runtime_dir,
                         const char* script) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    ::execlp("dbus-run-session", "dbus-run-session", "--", "sh", "-c", script, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  stdin_ = in[1];
  FILE* f = ::fdopen(out[0], "r");
  char line[512] = {};
  // Blocks until the shell prints a line or the pipe closes; if the program cannot be executed,
  // the child exits with 127 and the read ends empty.
  const bool got = f && std::fgets(line, sizeof line, f) != nullptr;
  if (f) std::fclose(f);
  address_ = got ? std::string(line) : "";
  while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
  return !address_.empty();
}

void KeyringSession::stop() {
  // Close before waiting: cat ends only at end of input, so the opposite order would block
  // forever. The resets make a second call harmless.
  if (stdin_ >= 0) ::close(stdin_);
  stdin_ = -1;
  if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace mavo::desktop::testing
