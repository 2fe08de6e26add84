#pragma once
// Reading a mailbox with acknowledgements: the relay forgets a blob only once what it
// carried is kept on disk, so a reader killed at any moment loses none.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "mavo/core/engine/client.h"
#include "mavo/core/runtime/started.h"

namespace mavo::core {

class EarlyBatch;

// A reader's position in one mailbox of one relay: the id of the last blob applied and
// saved, which the next acknowledged dequeue names, and the relay store's epoch it counts
// in. Kept per relay address, so that another relay's ids never acknowledge here.
class AckCursor {
 public:
  // With `early`, the first batch is its answer if it was asked from the position loaded
  // now; otherwise the request is made again.
  static CoreResult<AckCursor> load(Client& c, std::string_view mailbox, EarlyBatch* early = nullptr);

  // What the next request acknowledges.
  uint64_t ack() const { return ack_; }
  // The next batch after the position. A relay that refuses the acknowledgement (its
  // store is not the one the position counts in) or marks the batch with another epoch,
  // or whose ids go back to or below the position, is a store made anew: the position
  // starts again from 0, and nothing it has is skipped or deleted unread. It starts again
  // at most once per drain.
  Task<CoreResult<std::vector<wire::QueuedBlob>>> next(Client& c, uint64_t max);
  // Whether the reader should take a blob: not one the position covers already.
  bool is_new(const wire::QueuedBlob& b) const { return b.id == 0 || b.id > ack_; }
  // A blob that was applied (or refused for good) moves the position; one that was not
  // leaves it, so that a junk blob of any id acknowledges nothing.
  void applied(const wire::QueuedBlob& b);
  bool moved() const { return moved_; }
  // Whether the position started again in this drain. A relay that hands out what was
  // read before is then not asked again at once: the next pass comes at its usual time.
  bool restarted() const { return restarted_; }
  // Saves the position if it moved; call inside the transaction that keeps the blobs.
  CoreResult<void> save(Client& c);
  // After a saved batch: the position is what the next batch counts from.
  void settle() { moved_ = false; }

 private:
  AckCursor(std::string key, std::string mailbox, uint64_t ack, uint64_t epoch)
      : key_(std::move(key)), mailbox_(std::move(mailbox)), ack_(ack), epoch_(epoch) {}
  void restart(uint64_t epoch);
  std::string key_, mailbox_;
  uint64_t ack_ = 0;
  uint64_t epoch_ = 0;
  bool moved_ = false;
  bool restarted_ = false;  // in this drain already
  EarlyBatch* early_ = nullptr;
  friend class EarlyBatch;
};

// The first request of a drain, sent before the drain so that the relay's answer comes in
// while the caller works. It names the position saved when it starts, which is on disk,
// so it acknowledges no more than the drain's own first request would; its answer is then
// taken exactly as that request's would be. A drain that no longer starts from that
// position asks again, and what reaches the relay after it waits for the next request.
class EarlyBatch {
 public:
  static Task<CoreResult<EarlyBatch>> start(Client& c, std::string mailbox, uint64_t max);
  // Waits for the answer if it is still out. Call it on every path before the lock held at
  // the start is let go: the request uses the client's transport, which a command may
  // replace or drop once the lock is free.
  Task<void> land();

 private:
  friend class AckCursor;
  EarlyBatch(AckCursor from, uint64_t max) : from_(std::move(from)), max_(max) {}
  bool fits(const AckCursor& c) const;
  Task<CoreResult<MarkedBatch>> take();
  AckCursor from_;
  uint64_t max_;
  std::optional<Started<MarkedBatch>> request_;
  std::optional<CoreResult<MarkedBatch>> answer_;
  bool taken_ = false;
};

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
// failed save ends it with that error. `early` may stand for the first request.
Task<CoreResult<void>> drain_acked(Client& c, std::string box, uint64_t max,
                                   const std::function<Task<Taken>(wire::QueuedBlob&)>& take,
                                   const std::function<CoreResult<void>()>& keep,
                                   size_t max_batches = SIZE_MAX, bool* more = nullptr,
                                   EarlyBatch* early = nullptr);

// The first request drain_chat makes of the chat's mailbox, started now.
Task<CoreResult<EarlyBatch>> start_chat_read(Client& c, const OpenChat& chat);

}  // namespace mavo::core
