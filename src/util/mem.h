// The one allocation seam of the library: every allocation goes through
// here, so that tests can make one fail and exercise the paths that absorb
// it. Release with free.
#ifndef ORMEX_UTIL_MEM_H
#define ORMEX_UTIL_MEM_H

#include <stddef.h>

#include <atomic>

void *mem_malloc(size_t n);
void *mem_calloc(size_t n, size_t size);
void *mem_realloc(void *p, size_t n);
char *mem_strdup(const char *s);
char *mem_strndup(const char *s, size_t n);
// Test seam: when set to k > 0, the k-th allocation from now fails (1: the
// next one) and the countdown stops; 0 (the default) never fails.
extern std::atomic<int> g_mem_fail_after;
// Leaves the calling thread out of that countdown, for a background thread
// that runs whenever the roots change: an injected failure is meant for the
// code a test drives, and must not be spent by that thread at random.
void mem_no_injection(void);

#endif  // ORMEX_UTIL_MEM_H
