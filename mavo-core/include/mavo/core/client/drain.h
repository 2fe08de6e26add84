#pragma once
// Reading a mailbox with acknowledgements: the relay forgets a blob only once what it
// carried is kept on disk, so a reader killed at any moment loses none.
#include <cstdint>
#include <functional>
#include <string>

#include "mavo/core/client/client.h"

namespace mavo::core {

// What the reader did with one blob.
enum class Taken {
  Next,  // taken; the drain goes on
  Last,  // taken; the drain stops after it
  Left,  // not taken: it and those after it stay on the relay, and the drain stops
};

// Drains `box` from the saved position: `take` sees each blob not met before, then `keep`
// saves what was taken in the transaction that moves the position, and only the next
// request lets the relay forget those blobs. Ends when the mailbox is empty or `take`
// stops it, or after `max_batches` requests (`more` is then set); a relay failure or a
// failed save ends it with that error.
Task<CoreResult<void>> drain_acked(Client& c, std::string box, uint64_t max,
                                   const std::function<Task<Taken>(QueuedBlob&)>& take,
                                   const std::function<CoreResult<void>()>& keep,
                                   size_t max_batches = SIZE_MAX, bool* more = nullptr);

}  // namespace mavo::core
