// Socket helpers shared by HTTP, media and GENA: every wait on a socket is
// bounded and ends when the server stops, and a send of a whole buffer
// ends when the peer stops taking bytes for SEND_IDLE_MS.
#include "../limits.h"
#include "../plat/plat.h"
#include "runtime.h"
#include "sock.h"

// Tries the send first and waits only when the system takes nothing, so a
// stop never cuts a send that can proceed; the SEND_IDLE_MS limit restarts
// with every byte the peer takes.
int send_all(sock_t s, const void *p, size_t n) {
    const char *q = static_cast<const char *>(p);
    uint64_t idle = plat_now_ms() + SEND_IDLE_MS;
    while (n > 0) {
        size_t k = n < (size_t)MAX_SEND ? n : (size_t)MAX_SEND;
        long long r = plat_send(s, q, k);
        if (r > 0) {
            q += r;
            n -= (size_t)r;
            idle = plat_now_ms() + SEND_IDLE_MS;
            continue;
        }
        if (r != PLAT_AGAIN) {
            return -1;
        }
        if (sock_wait(s, PLAT_WRITE, idle) <= 0) {
            return -1;
        }
    }
    return 0;
}

// Without a stop descriptor (none could be made) it waits in slices and
// looks at the stop flag between them.
int sock_wait(sock_t s, int want, uint64_t deadline) {
    int stop_fd = g_stop_wake.rfd;
    for (;;) {
        if (g_stop.load() != 0) {
            return -1;
        }
        uint64_t now = plat_now_ms();
        if (now >= deadline) {
            return 0;
        }
        uint64_t left = deadline - now;
        uint64_t cap = stop_fd >= 0 ? left : (uint64_t)WAIT_SLICE_MS;
        int ms = (int)(left < cap ? left : cap);
        int r = plat_poll_stop(s, want, stop_fd, ms);
        if (r < 0 || (r & PLAT_STOPPED) != 0) {
            return -1;
        }
        if (r > 0) {
            return g_stop.load() != 0 ? -1 : 1;
        }
    }
}
