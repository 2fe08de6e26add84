#include "mavo/core/log.h"

#include <memory>
#include <mutex>

namespace mavo::core {
namespace {

std::mutex& writer_mutex() {
  static std::mutex m;
  return m;
}

// Shared, so that a line being written keeps its writer alive during a replacement.
std::shared_ptr<const LogWriter>& writer_slot() {
  static std::shared_ptr<const LogWriter> w;
  return w;
}

}  // namespace

void set_log_writer(LogWriter writer) {
  auto next = writer ? std::make_shared<const LogWriter>(std::move(writer)) : nullptr;
  std::lock_guard lock(writer_mutex());
  writer_slot() = std::move(next);
}

void log_line(LogLevel level, std::string_view tag, std::string_view message) {
  std::shared_ptr<const LogWriter> w;
  {
    std::lock_guard lock(writer_mutex());
    w = writer_slot();
  }
  if (w) (*w)(level, tag, message);
}

}  // namespace mavo::core
