#pragma once
// What connectivity needs of the application besides the managed states: where events
// go, where the data folder is, the key that vouches for channel lists, and the
// key-package top-up that bring-up triggers.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "mavo/core/event_sink.h"
#include "mavo/core/runtime/pause.h"
#include "mavo/wire/asio.h"

namespace mavo::core {

// The build's channel-list verification key (Ed25519, 32 bytes).
std::array<uint8_t, 32> default_channels_key();

// Tops up the account's published key packages. Gives none when no account is loaded,
// else success or the display text of the failure.
using KeyPackageTopUp =
    std::function<boost::asio::awaitable<std::optional<std::expected<void, std::string>>>()>;

// The pauses of the watch loop; tests shorten them.
struct AutoconnectTimings {
  std::chrono::milliseconds check_every{20'000};
  std::chrono::milliseconds jitter_cap{8'000};
  std::chrono::milliseconds jitter_unit{1'000};  // times 2^fails
  Pause pause;  // none: the timer
};

struct ConnectHandle {
  EventSink* events = nullptr;  // none: events are dropped
  // The data folder; none when it cannot be determined.
  std::function<std::optional<std::filesystem::path>()> data_folder;
  std::array<uint8_t, 32> channels_key = default_channels_key();
  KeyPackageTopUp top_up_key_packages;  // none: nothing to top up
  AutoconnectTimings timings;
};

}  // namespace mavo::core
