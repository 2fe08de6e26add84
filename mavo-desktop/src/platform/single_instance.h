#pragma once
// One running instance per user: the first start listens on a Unix socket in the
// user's runtime folder; a later start sends it its arguments and working folder.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mavo::desktop {

struct InstanceMessage {
  std::vector<std::string> args;
  std::string cwd;
};

// $XDG_RUNTIME_DIR/app.mavo.desktop/instance.sock, or a folder of ours under /tmp; the
// folder is made 0700 and must belong to us.
std::expected<std::filesystem::path, std::string> instance_socket_path();

class SingleInstance {
 public:
  enum class Role { Primary, Handed };
  // Handed: another instance took the message. Primary: we listen now.
  static std::expected<std::pair<Role, std::unique_ptr<SingleInstance>>, std::string> acquire(
      const std::filesystem::path& socket, const InstanceMessage& message);
  // Only sends: true when a running instance took the message.
  static bool hand_over(const std::filesystem::path& socket, const InstanceMessage& message);
  ~SingleInstance();

  int fd() const { return fd_; }
  // Accepts one connection and reads its message (at most 1 MiB, 5 seconds).
  std::optional<InstanceMessage> accept_one();
  // Gives the name up, so that a restarted program can take it.
  void release();

 private:
  SingleInstance(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::filesystem::path path_;
};

// The lock that makes one program the owner of a data folder: a file there, held with
// flock for as long as the process lives. The folder is the user's own, so no other user
// can take the lock away or keep it from us.
class InstanceLock {
 public:
  // None (without an error) when another process holds the lock.
  static std::expected<std::unique_ptr<InstanceLock>, std::string> acquire(const std::filesystem::path& file);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

std::string encode_instance_message(const InstanceMessage& m);
std::optional<InstanceMessage> decode_instance_message(const std::string& text);

}  // namespace mavo::desktop
