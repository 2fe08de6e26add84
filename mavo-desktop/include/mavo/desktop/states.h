#pragma once
// The managed states: one value per type for the life of the process, found by type.
// Commands name the states they take; the dispatcher hands them over.
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <utility>

#include "mavo/core/transport/relay_state.h"
#include "mavo/core/transport/transport_config.h"
#include "mavo/desktop/states/core_state.h"
#include "mavo/desktop/states/gif_state.h"
#include "mavo/desktop/states/link_state.h"
#include "mavo/desktop/states/pending_login.h"
#include "mavo/desktop/states/screen_share.h"
#include "mavo/desktop/states/tunnel_state.h"
#include "mavo/desktop/states/unlock_state.h"

namespace mavo::desktop {

using core::ManualProxyState;
using core::ProxyState;
using core::RelayState;
using core::TransportState;

// The type's full name, as the start-up's failure texts write it.
std::string type_name(const std::type_info& type);

class StateRegistry {
 public:
  // A second value for one type is a fault of the start-up: it panics.
  template <typename T, typename... A>
  T& manage(A&&... args) {
    auto value = std::make_shared<T>(std::forward<A>(args)...);
    T& ref = *value;
    put(typeid(T), std::move(value));
    return ref;
  }

  template <typename T>
  std::shared_ptr<T> find() const {
    return std::static_pointer_cast<T>(get(typeid(T)));
  }

  size_t size() const;

 private:
  void put(const std::type_info& type, std::shared_ptr<void> value);
  std::shared_ptr<void> get(const std::type_info& type) const;

  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

// Registers the ten states with their start values, in the order the program relies on.
// MAVO_RELAY_URL, when set, replaces the built-in relay address (read as "set_relay" reads
// its argument).
void register_managed_states(StateRegistry& states);

}  // namespace mavo::desktop
