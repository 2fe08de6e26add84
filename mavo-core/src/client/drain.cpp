/*
 * Works through a mailbox batch by batch, passing each new blob to take and moving a stored cursor
 * past those it took. The keep callback and the cursor write share one transaction, and only after
 * it commits does the next dequeue carry the new cursor. If it fails, the old cursor stands.
 */
#include "mavo/core/client/drain.h"

#include <algorithm>

namespace mavo::core {

Task<CoreResult<void>> drain_acked(Client& c, std::string box, uint64_t max,
                                   const std::function<Task<Taken>(QueuedBlob&)>& take,
                                   const std::function<CoreResult<void>()>& keep, size_t max_batches,
                                   bool* more) {
  auto cursor = read_ack_cursor(*c.store, box);
  uint64_t ack = cursor ? *cursor : 0;
  for (size_t taken = 0;; ++taken) {
    if (taken == max_batches) {
      // Set to true here and never to false, so the caller must clear it first.
      if (more) *more = true;
      co_return CoreResult<void>{};
    }
    std::string mailbox = box;
    auto batch = co_await c.transport->dequeue_acked(std::move(mailbox), ack, max);
    if (!batch) co_return std::unexpected(std::move(batch.error()));
    if (batch->empty()) co_return CoreResult<void>{};
    uint64_t last = ack;
    bool stop = false;
    for (auto& b : *batch) {
      // A relay that hands out again what was acknowledged is not believed.
      if (b.id != 0 && b.id <= last) continue;
      Taken t = co_await take(b);
      // With the cursor at 7 and blobs 8, 9 and 10, Left on 10 stores 9, while Last on 10 stores
      // 10.
      if (t == Taken::Left) {
        stop = true;
        break;
      }
      if (b.id != 0) last = b.id;
      if (t == Taken::Last) {
        stop = true;
        break;
      }
    }
    auto kept = c.store->transaction([&]() -> CoreResult<void> {
      if (auto r = keep(); !r) return r;
      return last == ack ? CoreResult<void>{} : write_ack_cursor(*c.store, box, last);
    });
    if (!kept || stop) co_return kept;
    // The blobs of a relay that cannot acknowledge (id 0) were deleted when handed out.
    if (last == ack && std::all_of(batch->begin(), batch->end(), [](const auto& b) { return b.id != 0; }))
      co_return CoreResult<void>{};
    ack = last;
  }
}

}  // namespace mavo::core
