// The switches and probes that let tests drive paths the system rarely
// takes (a failed allocation, a refused thread, a file system without
// sendfile) and wait on background work. They live in one header, apart
// from the module headers, so production code sees only production
// interfaces and a reader finds every seam in one place; only the file that
// defines or reads a seam includes it. Each switch is off at 0 and read
// with relaxed cost on its path.
#ifndef ORMEX_TESTHOOKS_H
#define ORMEX_TESTHOOKS_H

#include <stdint.h>

#include <atomic>

// ---- util/mem ----

// When set to k > 0, the k-th allocation from now fails (1: the next one)
// and the countdown stops; 0 (the default) never fails.
extern std::atomic<int> g_mem_fail_after;
// Leaves the calling thread out of that countdown, for a background thread
// that runs whenever the roots change: an injected failure is meant for the
// code a test drives, and must not be spent by that thread at random.
void mem_no_injection(void);

// ---- util/events ----

// Events dropped since load (the queue was full, or no memory).
extern std::atomic<uint64_t> g_ev_dropped_total;

// ---- plat ----

// When g_opendir_fail_after is set to k > 0, the k-th plat_opendir from now
// fails with g_opendir_fail_errno (1: the next one) and the countdown stops;
// 0 (the default) never fails.
extern std::atomic<int> g_opendir_fail_after;
extern std::atomic<int> g_opendir_fail_errno;

// ---- content/metapass ----

// 1 while the background metadata pass has unread items to go through.
int metapass_busy(void);

// ---- server ----

// The most Searches that ran at once since the server started.
int search_peak(void);
// How long a Search waits for its place before its 503 (SEARCH_WAIT_MS).
extern std::atomic<int> g_search_wait_ms;

// While above 0, each worker thread that server_start tries to start is
// refused as the system would refuse it, and the count goes down.
extern std::atomic<int> g_worker_start_fail;
// The pause limit of parked media transfers (PAUSE_MS by default).
extern std::atomic<int> g_pause_ms;
// While set, media transfers find sendfile unsupported, as on a file system
// without it, and take the positional-read loop.
extern std::atomic<int> g_media_no_sendfile;

#endif  // ORMEX_TESTHOOKS_H
