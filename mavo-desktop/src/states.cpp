/*
 * Holds one shared object per C++ type, keyed by the type itself, and fills the registry with the
 * states the program needs. One mutex guards the map. A second put for the same type panics and
 * leaves the first object in place.
 */
#include "mavo/desktop/states.h"

#include <cxxabi.h>

#include <cstdlib>

#include "base/utf8.h"
#include "mavo/desktop/crash.h"

namespace mavo::desktop {

std::string type_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  // Falls back to the raw name when demangling fails; the buffer comes from malloc, hence the
  // free, which accepts null.
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  return name;
}

void StateRegistry::put(const std::type_info& type, std::shared_ptr<void> value) {
  std::lock_guard lock(mu_);
  if (!values_.emplace(type, std::move(value)).second) {
    panic("state for type '" + type_name(type) + "' is already being managed");
  }
}

// Hands out shared ownership, so the object stays alive for the caller after the lock is released;
// an unregistered type gives null.
std::shared_ptr<void> StateRegistry::get(const std::type_info& type) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(type);
  return it == values_.end() ? nullptr : it->second;
}

size_t StateRegistry::size() const {
  std::lock_guard lock(mu_);
  return values_.size();
}

void register_managed_states(StateRegistry& states) {
  states.manage<CoreState>();
  RelayState& relay = states.manage<RelayState>();
  // Where a run begins instead of the built-in address: tests point it at a stand-in.
  if (const char* url = std::getenv("MAVO_RELAY_URL"); url && base::is_utf8(url)) core::set_relay(relay, url);
  states.manage<ProxyState>();
  states.manage<ManualProxyState>();
  states.manage<TransportState>();
  states.manage<TunnelState>();
  states.manage<ScreenShare>();
  states.manage<GifState>();
  states.manage<UnlockState>();
  states.manage<LinkState>();
  states.manage<PendingLogin>();
}

}  // namespace mavo::desktop
