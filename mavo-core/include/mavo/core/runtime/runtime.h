#pragma once
// Leaving the thread that drives the coroutines: which way for which work.
//
//   blocking.h     run_blocking(f): a call that blocks (libcurl, a picture re-encoded) on the
//                  blocking pool; the coroutine awaits it and resumes on its own
//                  executor. await_callback is what every other way is built on.
//   started.h      Started<V>: a task started now and awaited later, so that a relay's
//                  answer comes in while the caller works. No thread of its own.
//   kept_thread.h  run_aside(f): work beside the caller's on the one thread kept for
//                  it, whose memory is warm (sealing a Welcome, saving a large state);
//                  awaited with co_await on its result(), never blocked on.
//   fork_join.h    spread(n, body): a loop whose steps stand alone, over a few threads,
//                  returning when all are done. For CPU work inside one step (a
//                  commit's path secrets); it blocks its caller for that long.
//   idle_threads.h IdleThreads: low-priority threads that make things ahead of need
//                  (the key stock's encapsulations), woken when more is wanted.
//   pause.h        Pause: how the background loops wait, a seam a test can drive.
#include "mavo/core/runtime/blocking.h"
#include "mavo/core/runtime/fork_join.h"
#include "mavo/core/runtime/idle_threads.h"
#include "mavo/core/runtime/kept_thread.h"
#include "mavo/core/runtime/started.h"
