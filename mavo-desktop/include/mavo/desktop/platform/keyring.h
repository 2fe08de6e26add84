#pragma once
// The desktop keyring that holds each account slot's secret: one entry per service and
// user name. The Secret Service (through libsecret) in the program; a map in tests.
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/secure.h"

namespace mavo::desktop {

struct KeyringEntry {
  std::string service;
  std::string user;
  // "{user}.{service}": the name the entry is known by.
  std::string target() const { return user + "." + service; }
};

class Keyring {
 public:
  virtual ~Keyring() = default;
  // Nothing when the entry does not exist. Failures are the texts the user sees.
  virtual std::expected<std::optional<base::SecretBytes>, std::string> read(const KeyringEntry& entry) = 0;
  // Replaces what the entry held.
  virtual std::expected<void, std::string> write(const KeyringEntry& entry, base::BytesView text) = 0;
  // An entry that does not exist counts as removed.
  virtual std::expected<void, std::string> remove(const KeyringEntry& entry) = 0;
};

// Texts of keyring failures.
std::string keyring_failure(std::string_view detail);       // "Platform secure storage failure: {}"
std::string keyring_unreachable(std::string_view detail);   // "Couldn't access platform secure storage: {}"
inline constexpr std::string_view kKeyringNotUtf8 = "Data is not UTF-8 encoded";

// The session's Secret Service; every call blocks on D-Bus.
std::unique_ptr<Keyring> secret_service_keyring();

// In memory, with failures that a test switches on.
class MemoryKeyring final : public Keyring {
 public:
  std::expected<std::optional<base::SecretBytes>, std::string> read(const KeyringEntry& entry) override;
  std::expected<void, std::string> write(const KeyringEntry& entry, base::BytesView text) override;
  std::expected<void, std::string> remove(const KeyringEntry& entry) override;

  // When set, the next calls of that kind fail with the text.
  std::optional<std::string> fail_read, fail_write, fail_remove;
  size_t size() const;
  bool contains(const KeyringEntry& entry) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, base::SecretBytes, std::less<>> entries_;
};

}  // namespace mavo::desktop
