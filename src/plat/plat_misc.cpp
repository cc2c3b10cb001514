// Platform process, socket, randomness and host-identity services.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include "ormex_internal.h"

namespace {
// Descriptor of the random device: -2 until the one opening attempt, then
// the descriptor or -1. Stays open for the life of the process.
int g_urandom_fd = -2;
pthread_once_t g_urandom_once = PTHREAD_ONCE_INIT;

void urandom_open(void) {
    g_urandom_fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
}
}  // namespace

// Writing to a socket whose peer has gone must fail, not end the process.
int plat_net_init(void) {
    signal(SIGPIPE, SIG_IGN);
    return 0;
}

void plat_sock_close(sock_t s) {
    if (s >= 0) {
        close(s);
    }
}

int plat_sock_errno(void) {
    return errno;
}

// Result bit 0: readable, or an error or hang-up (so the caller's next
// receive reports it); bit 1: writable. An interrupting signal counts as a
// time-out.
int plat_poll1(sock_t s, int want, int timeout_ms) {
    struct pollfd p;
    p.fd = s;
    p.events = 0;
    if (want & 1) {
        p.events |= POLLIN;
    }
    if (want & 2) {
        p.events |= POLLOUT;
    }
    p.revents = 0;
    int rc = poll(&p, 1, timeout_ms);
    if (rc < 0) {
        return errno == EINTR ? 0 : -1;
    }
    if (rc == 0) {
        return 0;
    }
    int r = 0;
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
        r |= 1;
    }
    if (p.revents & POLLOUT) {
        r |= 2;
    }
    return r;
}

// Entries past PLAT_POLL_MAX are never polled (got stays 0).
int plat_poll_many(plat_pollent *e, int n, int timeout_ms) {
    struct pollfd p[PLAT_POLL_MAX];
    int k = n < PLAT_POLL_MAX ? n : PLAT_POLL_MAX;
    for (int i = 0; i < n; i++) {
        e[i].got = 0;
    }
    for (int i = 0; i < k; i++) {
        p[i].fd = e[i].s;
        p[i].events = (short)(((e[i].want & 1) ? POLLIN : 0) | ((e[i].want & 2) ? POLLOUT : 0));
        p[i].revents = 0;
    }
    int rc = poll(p, (nfds_t)k, timeout_ms);
    if (rc <= 0) {
        return rc < 0 && errno != EINTR ? -1 : 0;
    }
    for (int i = 0; i < k; i++) {
        int r = (p[i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) ? 1 : 0;
        e[i].got = r | ((p[i].revents & POLLOUT) ? 2 : 0);
    }
    return rc;
}

// The device is opened once even when the first calls race; without it (or
// on a short read) the value comes from the clock and the process id.
uint32_t plat_random32(void) {
    pthread_once(&g_urandom_once, urandom_open);
    int fd = g_urandom_fd;
    if (fd >= 0) {
        uint32_t v = 0;
        if (read(fd, &v, sizeof v) == (ssize_t)sizeof v) {
            return v;
        }
    }
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint32_t x = (uint32_t)ts.tv_nsec * 2654435761u;
    return x ^ (uint32_t)getpid();
}

// A name that fills the buffer is cut and terminated; on failure the buffer
// holds "localhost" (cut to fit).
int plat_hostname(char *buf, size_t n) {
    if (n == 0) {
        return -1;
    }
    if (gethostname(buf, n) == 0) {
        buf[n - 1] = 0;
        return 0;
    }
    snprintf(buf, n, "%s", "localhost");
    return -1;
}

// Computed on the first call and kept; the first call happens under the
// content lock, so the filling is never concurrent.
const char *plat_os_name(void) {
    static char s[96];
    if (s[0] == 0) {
        struct utsname u;
        if (uname(&u) == 0) {
            snprintf(s, sizeof s, "%.30s/%.40s", u.sysname, u.release);
        } else {
            snprintf(s, sizeof s, "%s", "POSIX/1");
        }
    }
    return s;
}
