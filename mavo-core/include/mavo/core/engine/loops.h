#pragma once
// The engine's background work, started once by the shell's setup step: the receive
// loop, the scheduled-send loop, and the key-package top-up that connection bring-up
// calls. Each is a plain coroutine on the runtime that takes the states and the sink.
#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/clock.h"
#include "mavo/core/engine/core_state.h"
#include "mavo/core/error.h"
#include "mavo/core/event_sink.h"
#include "mavo/core/runtime/pause.h"
#include "mavo/core/transport/relay_state.h"
#include "mavo/crypto/signer.h"

namespace mavo::core {

struct LoopOptions {
  // Set to end the loop after its current pass (the program never sets it).
  const std::atomic<bool>* stop = nullptr;
  std::chrono::milliseconds idle_wait{1000};       // no account loaded
  std::chrono::milliseconds scheduled_tick{10000};  // the scheduled-send loop's period
  uint64_t updates_wait_secs = 25;                  // the updates long-poll
  std::chrono::milliseconds updates_timeout{30000};
  Pause pause;  // every wait of the loop; none: the timer
};

// Never returns unless `options.stop` is set.
boost::asio::awaitable<void> run_chat_receive_loop(CoreState& core, EventSink& sink,
                                                   const RelayState& relay,
                                                   const ProxyState& proxy,
                                                   LoopOptions options = {});
boost::asio::awaitable<void> run_scheduled_send_loop(CoreState& core, EventSink& sink,
                                                     LoopOptions options = {});

// One pass of each loop without its waits: false when no account is loaded.
// `more`, when given, tells whether a mailbox was left with more to read. `clock` says
// what is due and what has expired.
boost::asio::awaitable<bool> receive_pass(CoreState& core, EventSink& sink, bool* more = nullptr);
boost::asio::awaitable<bool> scheduled_pass(CoreState& core, EventSink& sink,
                                            const base::Clock& clock = base::system_clock());

// The back-off before the next pass after `failures` failed long-polls (uniform below
// min(700 * 2^min(n, 16), 5000) ms).
std::chrono::milliseconds updates_backoff(uint32_t failures);
// The signed wake-up long-poll through the current relay address and proxy: true when
// the relay answered 2xx.
boost::asio::awaitable<bool> wait_for_updates(const RelayState& relay, const ProxyState& proxy,
                                              const crypto::Signer& signer, uint64_t wait_secs,
                                              std::chrono::milliseconds timeout);

// The hook of connection bring-up: tops up the key packages under the lock. Success
// without a loaded account.
boost::asio::awaitable<CoreResult<void>> top_up_key_packages(CoreState& core);

}  // namespace mavo::core
