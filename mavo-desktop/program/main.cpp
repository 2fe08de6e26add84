/*
 * Process entry point: one memory setup call precedes everything run_mavo does.
 */
#include "base/memory.h"
#include "mavo/desktop/startup.h"

int main(int argc, char** argv) {
  base::keep_freed_memory();
  return mavo::desktop::run_mavo(argc, argv);
}
