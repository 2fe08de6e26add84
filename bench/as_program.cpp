// Linked into the benchmarks that run what the programs run: the allocator is set up as
// the programs set it up, before anything else.
#include "base/memory.h"

namespace {
const bool kSetUp = (base::keep_freed_memory(), true);
}  // namespace
