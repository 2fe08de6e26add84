/*
 * Builds the two error texts for secure storage failures and keeps secrets in an in-memory map
 * keyed by each entry's target. The map methods take the same mutex first; read, write and remove
 * then return a preset failure, if one is set, before touching the map.
 */
#include "mavo/desktop/platform/keyring.h"

namespace mavo::desktop {

std::string keyring_failure(std::string_view detail) {
  return "Platform secure storage failure: " + std::string(detail);
}

std::string keyring_unreachable(std::string_view detail) {
  return "Couldn't access platform secure storage: " + std::string(detail);
}

std::expected<std::optional<base::SecretBytes>, std::string> MemoryKeyring::read(const KeyringEntry& entry) {
  std::lock_guard lock(mu_);
  if (fail_read) return std::unexpected(*fail_read);
  auto it = entries_.find(entry.target());
  // A missing entry is a success holding an empty optional, so callers can tell it from a failed
  // read.
  if (it == entries_.end()) return std::optional<base::SecretBytes>{};
  return std::optional<base::SecretBytes>{it->second};
}

std::expected<void, std::string> MemoryKeyring::write(const KeyringEntry& entry, base::BytesView text) {
  std::lock_guard lock(mu_);
  if (fail_write) return std::unexpected(*fail_write);
  entries_[entry.target()] = base::SecretBytes(text);
  return {};
}

std::expected<void, std::string> MemoryKeyring::remove(const KeyringEntry& entry) {
  std::lock_guard lock(mu_);
  if (fail_remove) return std::unexpected(*fail_remove);
  // Erasing an absent target changes nothing and still succeeds.
  entries_.erase(entry.target());
  return {};
}

size_t MemoryKeyring::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool MemoryKeyring::contains(const KeyringEntry& entry) const {
  std::lock_guard lock(mu_);
  return entries_.contains(entry.target());
}

}  // namespace mavo::desktop
