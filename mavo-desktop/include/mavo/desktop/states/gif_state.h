#pragma once
#include <mutex>

#include "mavo/core/fetch/link_preview.h"

namespace mavo::desktop {

// The GIF service's settings; the key's default is empty, which turns the search off.
struct GifState {
  mutable std::mutex mu;
  core::GifService service{"https://api.giphy.com", ""};
  core::GifService get() const {
    std::lock_guard lock(mu);
    return service;
  }
  void set(core::GifService s) {
    std::lock_guard lock(mu);
    service = std::move(s);
  }
};

}  // namespace mavo::desktop
