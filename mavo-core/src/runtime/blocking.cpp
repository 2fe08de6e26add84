#include "mavo/core/runtime/blocking.h"

#include "mavo/core/transport/http_client.h"

namespace mavo::core {

boost::asio::thread_pool& blocking_pool() {
  // Long-polls hold a thread each for their whole wait, so the pool is wider than the
  // number of cores.
  static boost::asio::thread_pool pool(16);
  return pool;
}

void abandon_blocking_work() {
  abandon_http_requests();
  blocking_pool().join();
}

}  // namespace mavo::core
