// Moves a WAL database's log back into its file on a thread of its own, so that a request
// that commits never waits for a checkpoint. A fan-out to a thousand mailboxes dirties
// about as many index pages; checkpointed inside the commit, the next request waited for
// megabytes to be copied and synced.
#pragma once

#include <sqlite3.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace mavo::relay {

class WalCheckpointer {
 public:
  // Takes over `db`'s checkpoints (its own automatic ones stop). When no second connection
  // can be opened, `db` keeps checkpointing by itself as before.
  WalCheckpointer(sqlite3* db, const std::filesystem::path& file);
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

 private:
  static int on_commit(void* self, sqlite3* db, const char* schema, int frames);
  void loop();

  sqlite3* own_ = nullptr;  // the thread's connection
  std::mutex mu_;
  std::condition_variable wake_;
  bool due_ = false, stop_ = false;
  std::thread thread_;
};

}  // namespace mavo::relay
