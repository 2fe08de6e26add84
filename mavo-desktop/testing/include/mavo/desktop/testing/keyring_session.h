#pragma once
// A Secret Service of a test's own: dbus-run-session with an unlocked gnome-keyring
// inside, living while the object does. Programs reach it through its bus address.
#include <filesystem>
#include <string>

#include <sys/types.h>

namespace mavo::desktop::testing {

class KeyringSession {
 public:
  KeyringSession() = default;
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;
  ~KeyringSession() { stop(); }

  // Whether dbus-run-session and gnome-keyring-daemon are installed.
  static bool available();
  // The keyring files go under `home` (its HOME and XDG_DATA_HOME).
  bool start(const std::filesystem::path& home) { return start(home, home); }
  // With XDG_RUNTIME_DIR apart from HOME (a program's single-instance socket goes there).
  bool start(const std::filesystem::path& home, const std::filesystem::path& runtime_dir);
  // The keyring of an earlier session under `home`, left locked: nobody gives its password.
  bool start_locked(const std::filesystem::path& home);
  void stop();
  // DBUS_SESSION_BUS_ADDRESS of the session; empty until started.
  const std::string& address() const { return address_; }

 private:
  bool run(const std::filesystem::path& home, const std::filesystem::path& runtime_dir, const char* script);
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string address_;
};

}  // namespace mavo::desktop::testing
