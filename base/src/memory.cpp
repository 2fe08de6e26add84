#include "base/memory.h"

#include <cstddef>  // (defines __GLIBC__ where it applies)

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace base {

void keep_freed_memory() {
#if defined(__GLIBC__)
  // Blocks under this come from the heap and go back to it; larger ones (media) are
  // still mapped on their own and unmapped when freed.
  mallopt(M_MMAP_THRESHOLD, 8 << 20);
  // Free memory at the top of a heap is handed back only past this much.
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
#endif
}

}  // namespace base
