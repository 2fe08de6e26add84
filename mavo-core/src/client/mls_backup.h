#pragma once
// The member's whole MLS storage as it was before a step, to put back when the step's
// result never reaches the disk or never leaves this device.
#include "mavo/core/client/client.h"

namespace mavo::core {

struct MlsBackup {
  mls::StorageProvider::Map saved;

  explicit MlsBackup(const crypto::Member& m) {
    m.provider->read_all([&](const mls::StorageProvider::Map& map) { saved = map; });
  }
  // The storage only (no group object holds state of its own yet).
  void restore(crypto::Member& m) { m.provider->replace_all(std::move(saved)); }
  // The storage, and the chat's group loaded from it again.
  CoreResult<void> restore(crypto::Member& m, OpenChat& chat) {
    base::Bytes group_id = chat.group.group_id();
    restore(m);
    auto g = m.load_group(group_id);
    if (!g) return std::unexpected(CoreError(g.error()));
    chat.group = std::move(*g);
    return {};
  }
};

}  // namespace mavo::core
