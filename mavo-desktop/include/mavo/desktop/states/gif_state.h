#pragma once
#include <mutex>

#include "mavo/core/fetch/link_preview.h"

namespace mavo::desktop {

// The GIF service's settings; the key's default is empty, which turns the search off. The
// page sets the account's key at each start of a session; the run's key (MAVO_GIF_KEY)
// stands in while the account has none. Keys are never logged or answered back.
struct GifState {
  mutable std::mutex mu;
  core::GifService service{"https://api.giphy.com", ""};
  std::string run_key;
  core::GifService get() const {
    std::lock_guard lock(mu);
    return service;
  }
  void set(core::GifService s) {
    std::lock_guard lock(mu);
    service = std::move(s);
  }
  void set_run_key(std::string key) {
    std::lock_guard lock(mu);
    run_key = key;
    service.api_key = std::move(key);
  }
  // The account's key; an empty one leaves the run's.
  void set_key(std::string key) {
    std::lock_guard lock(mu);
    service.api_key = key.empty() ? run_key : std::move(key);
  }
  bool has_key() const {
    std::lock_guard lock(mu);
    return !service.api_key.empty();
  }
};

}  // namespace mavo::desktop
