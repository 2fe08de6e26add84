#pragma once
// How the process's allocator treats memory it is given back.

namespace base {

// Keeps freed memory for the next allocation instead of handing it back to the system
// at once. A membership change in a large group makes and drops buffers of half a
// megabyte several times over; each one taken fresh from the system costs a page fault a
// page (some 10 µs each on a virtual machine), more than the work done on its bytes.
// Call once, early in main, before threads start.
void keep_freed_memory();

}  // namespace base
