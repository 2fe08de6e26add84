/*
 * Reads a mailbox in batches and remembers how far it got. AckCursor holds the position and the
 * relay's epoch; each request carries the position, which acknowledges what was applied before.
 * drain_acked loads a cursor, hands the new blobs to the caller, and saves the caller's work and
 * the position in one transaction before asking again. EarlyBatch sends the first request ahead of
 * time, and its answer is used only if the cursor still stands where that request was made.
 */
#include "mavo/core/engine/drain.h"

#include <algorithm>
#include <utility>

#include "base/endian.h"

namespace mavo::core {

namespace {

// The legacy key, without an address, is what a transport that names none keeps using.
std::string cursor_key(std::string_view mailbox, std::string_view address) {
  std::string key = "inbox-ack:" + std::string(mailbox);
  if (!address.empty()) key += "@" + std::string(address);
  return key;
}

}  // namespace

CoreResult<AckCursor> AckCursor::load(Client& c, std::string_view mailbox, EarlyBatch* early) {
  std::string key = cursor_key(mailbox, c.transport->address());
  auto v = c.store->kv_get(key);
  if (!v) return std::unexpected(v.error());
  uint64_t ack = 0, epoch = 0;
  // Eight bytes hold a position alone, with the epoch left at 0; sixteen hold position and epoch.
  // Any other size counts as no position.
  if (*v && ((*v)->size() == 8 || (*v)->size() == 16)) {
    base::Reader r(**v);
    ack = *r.u64_be();
    if ((*v)->size() == 16) epoch = *r.u64_be();
  }
  AckCursor cursor(std::move(key), std::string(mailbox), ack, epoch);
  if (early && early->fits(cursor)) cursor.early_ = early;
  return cursor;
}

// Goes back to the start under the given epoch. restarted_ also keeps next from restarting again
// over low ids.
void AckCursor::restart(uint64_t epoch) {
  ack_ = 0;
  epoch_ = epoch;
  moved_ = true;
  restarted_ = true;
}

Task<CoreResult<std::vector<wire::QueuedBlob>>> AckCursor::next(Client& c, uint64_t max) {
  CoreResult<MarkedBatch> marked;
  // Cleared at once, so the early answer serves the first request only, and only if it asked for
  // the same max.
  EarlyBatch* early = std::exchange(early_, nullptr);
  if (early && early->max_ == max) {
    marked = co_await early->take();
  } else {
    marked = co_await c.transport->dequeue_marked(mailbox_, ack_, max);
  }
  if (!marked) co_return std::unexpected(std::move(marked.error()));
  // An epoch of 0 means unknown and is not compared: 7 held and 9 answered restarts, while 0 held
  // and 9 answered just adopts 9.
  if (marked->refused_after || (marked->epoch != 0 && epoch_ != 0 && marked->epoch != epoch_)) {
    // Nothing was acknowledged that this reader has not applied: ask again from the start.
    restart(marked->epoch);
    if (marked->refused_after) {
      marked = co_await c.transport->dequeue_marked(mailbox_, 0, max);
      if (!marked) co_return std::unexpected(std::move(marked.error()));
      if (marked->refused_after) co_return transport_fail("relay refused the acknowledgement");
    }
  } else if (marked->epoch != 0 && epoch_ == 0) {
    epoch_ = marked->epoch;
    moved_ = true;
  }
  // Ids at or below the position were never handed out by the store it counts in. Once
  // per drain: a relay that hands out the same blobs again and again is not believed.
  if (!restarted_ && ack_ != 0 && std::any_of(marked->blobs.begin(), marked->blobs.end(),
                               [this](const wire::QueuedBlob& b) { return b.id != 0 && b.id <= ack_; })) {
    restart(marked->epoch != 0 ? marked->epoch : epoch_);
  }
  co_return std::move(marked->blobs);
}

void AckCursor::applied(const wire::QueuedBlob& b) {
  // The position only moves forward: at 7, ids 0 and 5 change nothing and 9 moves it to 9.
  if (b.id == 0 || b.id <= ack_) return;
  ack_ = b.id;
  moved_ = true;
}

CoreResult<void> AckCursor::save(Client& c) {
  if (!moved_) return {};
  base::Writer w;
  w.u64_be(ack_);
  w.u64_be(epoch_);
  return c.store->kv_set(key_, w.take());
}

Task<CoreResult<EarlyBatch>> EarlyBatch::start(Client& c, std::string mailbox, uint64_t max) {
  auto from = AckCursor::load(c, mailbox);
  if (!from) co_return std::unexpected(std::move(from.error()));
  EarlyBatch early(std::move(*from), max);
  early.request_ = co_await Started<MarkedBatch>::start(
      c.transport->dequeue_marked(early.from_.mailbox_, early.from_.ack_, max));
  co_return early;
}

Task<void> EarlyBatch::land() {
  // A second call finds no request and leaves the stored answer alone.
  if (!request_) co_return;
  answer_ = co_await request_->result();
  request_.reset();
}

bool EarlyBatch::fits(const AckCursor& c) const {
  // The position may have been saved anew since the request went out, and the answer would then
  // belong to an older one.
  return !taken_ && c.key_ == from_.key_ && c.ack_ == from_.ack_ && c.epoch_ == from_.epoch_;
}

Task<CoreResult<MarkedBatch>> EarlyBatch::take() {
  co_await land();
  taken_ = true;
  co_return std::move(*answer_);
}

Task<CoreResult<void>> drain_acked(Client& c, std::string box, uint64_t max,
                                   const std::function<Task<Taken>(wire::QueuedBlob&)>& take,
                                   const std::function<CoreResult<void>()>& keep, size_t max_batches,
                                   bool* more, EarlyBatch* early) {
  auto cursor = AckCursor::load(c, box, early);
  if (!cursor) co_return std::unexpected(std::move(cursor.error()));
  for (size_t taken = 0;; ++taken) {
    if (taken == max_batches) {
      // Not set after a restart, so a relay that keeps handing out old blobs does not bring on
      // pass after pass.
      if (more && !cursor->restarted()) *more = true;
      co_return cursor->save(c);
    }
    auto batch = co_await cursor->next(c, max);
    if (!batch) co_return std::unexpected(std::move(batch.error()));
    if (batch->empty()) co_return cursor->save(c);
    const uint64_t before = cursor->ack();
    bool stop = false;
    for (auto& b : *batch) {
      if (!cursor->is_new(b)) continue;
      Taken t = co_await take(b);
      // Left keeps the position before this blob, so it is read again later; Last counts the blob
      // and then stops.
      if (t == Taken::Left) {
        stop = true;
        break;
      }
      cursor->applied(b);
      if (t == Taken::Last) {
        stop = true;
        break;
      }
    }
    // Together, so a crash cannot store the position without the work it stands for.
    auto kept = c.store->transaction([&]() -> CoreResult<void> {
      if (auto r = keep(); !r) return r;
      return cursor->save(c);
    });
    if (!kept || stop) co_return kept;
    cursor->settle();
    // The blobs of a relay that cannot acknowledge (id 0) were deleted when handed out.
    if (cursor->ack() == before && std::all_of(batch->begin(), batch->end(), [](const auto& b) { return b.id != 0; }))
      co_return CoreResult<void>{};
  }
}

}  // namespace mavo::core
