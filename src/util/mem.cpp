// The one allocation seam of the library. Release with free. A test can
// make the k-th allocation from now fail through g_mem_fail_after.
#include <stdlib.h>
#include <string.h>

#include "mem.h"
#include "../testhooks.h"

std::atomic<int> g_mem_fail_after{0};

namespace {
thread_local bool t_no_injection = false;

// Counts one allocation down; true for the one that is to fail. The
// countdown stops at 0, so later allocations succeed again.
bool mem_fail_now(void) {
    int k = g_mem_fail_after.load(std::memory_order_relaxed);
    if (k <= 0 || t_no_injection) {
        return false;
    }
    while (k > 0) {
        if (g_mem_fail_after.compare_exchange_weak(k, k - 1, std::memory_order_relaxed)) {
            return k == 1;
        }
    }
    return false;
}
}  // namespace

void mem_no_injection(void) {
    t_no_injection = true;
}

void *mem_malloc(size_t n) {
    if (mem_fail_now()) {
        return nullptr;
    }
    return malloc(n);
}

void *mem_calloc(size_t n, size_t size) {
    if (mem_fail_now()) {
        return nullptr;
    }
    return calloc(n, size);
}

// On failure the old block stays valid and owned by the caller.
void *mem_realloc(void *p, size_t n) {
    if (mem_fail_now()) {
        return nullptr;
    }
    return realloc(p, n);
}

char *mem_strdup(const char *s) {
    if (s == nullptr) {
        return nullptr;
    }
    return mem_strndup(s, strlen(s));
}

// Copies at most n bytes, stopping early at a NUL, and terminates the copy.
char *mem_strndup(const char *s, size_t n) {
    if (s == nullptr) {
        return nullptr;
    }
    size_t len = 0;
    while (len < n && s[len] != 0) {
        len++;
    }
    char *p = (char *)mem_malloc(len + 1);
    if (p == nullptr) {
        return nullptr;
    }
    memcpy(p, s, len);
    p[len] = 0;
    return p;
}
