#include "wal_checkpointer.h"

#include <chrono>
#include <system_error>

namespace mavo::relay {

namespace {

// SQLite's own default: checkpoint once the log holds this many pages.
constexpr int kDueFrames = 1000;
// Past this, the committing connection checkpoints itself after all, so the log cannot
// grow without bound while the thread falls behind (or cannot write).
constexpr int kInlineFrames = 64 * kDueFrames;
constexpr std::chrono::milliseconds kRest{100};

}  // namespace

WalCheckpointer::WalCheckpointer(sqlite3* db, const std::filesystem::path& file) {
  auto give_up = [this] {
    sqlite3_close(own_);
    own_ = nullptr;
  };
  if (sqlite3_open_v2(file.c_str(), &own_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    give_up();
    return;
  }
  sqlite3_busy_timeout(own_, 100);
  // A connection knows the file is in WAL mode only once it has read it; before that its
  // checkpoints do nothing.
  if (sqlite3_exec(own_, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) != SQLITE_OK) {
    give_up();
    return;
  }
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error&) {
    give_up();
    return;
  }
  // The hook replaces the automatic checkpoints of `db`.
  sqlite3_wal_hook(db, &WalCheckpointer::on_commit, this);
}

WalCheckpointer::~WalCheckpointer() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  sqlite3_close(own_);
}

int WalCheckpointer::on_commit(void* self, sqlite3* db, const char* schema, int frames) {
  auto* c = static_cast<WalCheckpointer*>(self);
  if (frames >= kInlineFrames) {
    sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (frames >= kDueFrames) {
    {
      std::lock_guard lock(c->mu_);
      c->due_ = true;
    }
    c->wake_.notify_one();
  }
  return SQLITE_OK;
}

void WalCheckpointer::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return due_ || stop_; });
    if (stop_) return;
    due_ = false;
    lock.unlock();
    // Passive: it copies what no reader still needs and never blocks the writer; the log
    // starts over at the first commit after a complete pass.
    sqlite3_wal_checkpoint_v2(own_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    lock.lock();
    // While commits keep coming, one pass a while moves them all: a pass per commit would
    // sync the file after every small write.
    wake_.wait_for(lock, kRest, [this] { return stop_; });
  }
}

}  // namespace mavo::relay
