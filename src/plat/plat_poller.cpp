// Platform readiness of many descriptors at once, and wake-up descriptors;
// also the one-shot waits on a few sockets (plat_poll_many, plat_poll_stop).
// The poller is epoll where the system has it, with a poll() table as the
// portable fallback (also selectable, so both are tested); a wake-up
// descriptor is an eventfd, or a pipe where there is none. Both decide
// nothing: the I/O loop, the SSDP thread and the socket waits build on them.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/epoll.h>
#include <sys/eventfd.h>
#define PLAT_HAVE_EPOLL 1
#endif

#include "../util/mem.h"
#include "plat.h"

// One registered descriptor of the poll() table. A disarmed entry keeps its
// place with pfd.fd at -1, which poll() skips (it would otherwise report
// errors and hang-ups of a descriptor nobody asked about).
struct poll_entry {
    int fd;
    int want;
    void *tag;
};

struct plat_poller {
    int ep;  // the epoll descriptor, or -1 for the poll() table
    int cap;
    int n;
    poll_entry *ent;      // poll() table only
    struct pollfd *pfd;   // poll() table only, parallel to ent
};

namespace {

constexpr int WAIT_BATCH = 64;  // events taken from the system per wait

short poll_events(int want) {
    short ev = 0;
    if (want & PLAT_READ) {
        ev |= POLLIN;
    }
    if (want & PLAT_WRITE) {
        ev |= POLLOUT;
    }
    return ev;
}

int find_entry(const plat_poller *p, int fd) {
    for (int i = 0; i < p->n; i++) {
        if (p->ent[i].fd == fd) {
            return i;
        }
    }
    return -1;
}

void poll_arm(plat_poller *p, int i) {
    const poll_entry &e = p->ent[i];
    p->pfd[i].fd = (e.want & (PLAT_READ | PLAT_WRITE)) != 0 ? e.fd : -1;
    p->pfd[i].events = poll_events(e.want);
    p->pfd[i].revents = 0;
}

// The readiness both back ends report: an error or hang-up counts as
// readable and writable alike (epoll reports it whatever was asked for, so
// the poll() table does the same), and the owner's next call reports it.
int ready_bits(int in, int out, int err) {
    if (err) {
        return PLAT_READ | PLAT_WRITE;
    }
    return (in ? PLAT_READ : 0) | (out ? PLAT_WRITE : 0);
}

int poll_wait(plat_poller *p, plat_event *ev, int max, int timeout_ms) {
    int rc = poll(p->pfd, (nfds_t)p->n, timeout_ms);
    if (rc < 0) {
        return errno == EINTR ? 0 : -1;
    }
    int k = 0;
    for (int i = 0; i < p->n && k < max && rc > 0; i++) {
        short re = p->pfd[i].revents;
        if (p->pfd[i].fd < 0 || re == 0) {
            continue;
        }
        poll_entry &e = p->ent[i];
        ev[k].tag = e.tag;
        ev[k].ready = ready_bits(re & POLLIN, re & POLLOUT, re & (POLLERR | POLLHUP | POLLNVAL));
        k++;
        if (e.want & PLAT_ONESHOT) {
            e.want = 0;
        }
        poll_arm(p, i);
    }
    return k;
}

#if PLAT_HAVE_EPOLL
uint32_t epoll_bits(int want) {
    uint32_t ev = 0;
    if (want & PLAT_READ) {
        ev |= EPOLLIN;
    }
    if (want & PLAT_WRITE) {
        ev |= EPOLLOUT;
    }
    if (want & PLAT_ONESHOT) {
        ev |= EPOLLONESHOT;
    }
    return ev;
}

int epoll_set(plat_poller *p, int op, int fd, int want, void *tag) {
    struct epoll_event e;
    memset(&e, 0, sizeof e);
    e.events = epoll_bits(want);
    e.data.ptr = tag;
    return epoll_ctl(p->ep, op, fd, &e) == 0 ? 0 : -1;
}

int epoll_take(plat_poller *p, plat_event *ev, int max, int timeout_ms) {
    struct epoll_event got[WAIT_BATCH];
    int rc = epoll_wait(p->ep, got, max < WAIT_BATCH ? max : WAIT_BATCH, timeout_ms);
    if (rc < 0) {
        return errno == EINTR ? 0 : -1;
    }
    for (int i = 0; i < rc; i++) {
        uint32_t re = got[i].events;
        ev[i].tag = got[i].data.ptr;
        ev[i].ready = ready_bits(re & EPOLLIN, re & EPOLLOUT, re & (EPOLLERR | EPOLLHUP));
    }
    return rc;
}
#endif

}  // namespace

// Entries past PLAT_POLL_MAX are never polled (got stays 0); an
// interrupting signal counts as a time-out.
int plat_poll_many(plat_pollent *e, int n, int timeout_ms) {
    struct pollfd p[PLAT_POLL_MAX];
    int k = n < PLAT_POLL_MAX ? n : PLAT_POLL_MAX;
    for (int i = 0; i < n; i++) {
        e[i].got = 0;
    }
    for (int i = 0; i < k; i++) {
        p[i].fd = e[i].s;
        p[i].events = poll_events(e[i].want);
        p[i].revents = 0;
    }
    int rc = poll(p, (nfds_t)k, timeout_ms);
    if (rc <= 0) {
        return rc < 0 && errno != EINTR ? -1 : 0;
    }
    for (int i = 0; i < k; i++) {
        int r = (p[i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) ? PLAT_READ : 0;
        e[i].got = r | ((p[i].revents & POLLOUT) ? PLAT_WRITE : 0);
    }
    return rc;
}

// One descriptor and the stop descriptor. Unlike plat_poll_many, a closed
// descriptor is no readiness here: only its hang-up or error is.
int plat_poll_stop(sock_t s, int want, int stop_fd, int timeout_ms) {
    struct pollfd p[2];
    p[0].fd = s;
    p[0].events = poll_events(want);
    p[0].revents = 0;
    p[1].fd = stop_fd;
    p[1].events = POLLIN;
    p[1].revents = 0;
    int rc = poll(p, 2, timeout_ms < 0 ? -1 : timeout_ms);
    if (rc < 0) {
        return errno == EINTR ? 0 : -1;
    }
    int r = 0;
    if (p[0].revents & (POLLIN | POLLERR | POLLHUP)) {
        r |= PLAT_READ;
    }
    if (p[0].revents & POLLOUT) {
        r |= PLAT_WRITE;
    }
    if (stop_fd >= 0 && (p[1].revents & POLLIN)) {
        r |= PLAT_STOPPED;
    }
    return r;
}

plat_poller *plat_poller_new(int cap, int portable) {
    plat_poller *p = static_cast<plat_poller *>(mem_calloc(1, sizeof(plat_poller)));
    if (p == nullptr) {
        return nullptr;
    }
    p->ep = -1;
    p->cap = cap;
#if PLAT_HAVE_EPOLL
    if (!portable) {
        p->ep = epoll_create1(EPOLL_CLOEXEC);
        if (p->ep >= 0) {
            return p;
        }
    }
#else
    (void)portable;
#endif
    p->ent = static_cast<poll_entry *>(mem_calloc((size_t)cap, sizeof(poll_entry)));
    p->pfd = static_cast<struct pollfd *>(mem_calloc((size_t)cap, sizeof(struct pollfd)));
    if (p->ent == nullptr || p->pfd == nullptr) {
        plat_poller_free(p);
        return nullptr;
    }
    return p;
}

void plat_poller_free(plat_poller *p) {
    if (p == nullptr) {
        return;
    }
    if (p->ep >= 0) {
        close(p->ep);
    }
    free(p->ent);
    free(p->pfd);
    free(p);
}

int plat_poller_add(plat_poller *p, int fd, int want, void *tag) {
#if PLAT_HAVE_EPOLL
    if (p->ep >= 0) {
        return epoll_set(p, EPOLL_CTL_ADD, fd, want, tag);
    }
#endif
    if (p->n >= p->cap || find_entry(p, fd) >= 0) {
        return -1;
    }
    p->ent[p->n].fd = fd;
    p->ent[p->n].want = want;
    p->ent[p->n].tag = tag;
    poll_arm(p, p->n);
    p->n++;
    return 0;
}

int plat_poller_mod(plat_poller *p, int fd, int want, void *tag) {
#if PLAT_HAVE_EPOLL
    if (p->ep >= 0) {
        return epoll_set(p, EPOLL_CTL_MOD, fd, want, tag);
    }
#endif
    int i = find_entry(p, fd);
    if (i < 0) {
        return -1;
    }
    p->ent[i].want = want;
    p->ent[i].tag = tag;
    poll_arm(p, i);
    return 0;
}

int plat_poller_del(plat_poller *p, int fd) {
#if PLAT_HAVE_EPOLL
    if (p->ep >= 0) {
        struct epoll_event e;
        memset(&e, 0, sizeof e);
        return epoll_ctl(p->ep, EPOLL_CTL_DEL, fd, &e) == 0 ? 0 : -1;
    }
#endif
    int i = find_entry(p, fd);
    if (i < 0) {
        return -1;
    }
    p->n--;
    p->ent[i] = p->ent[p->n];
    p->pfd[i] = p->pfd[p->n];
    return 0;
}

int plat_poller_wait(plat_poller *p, plat_event *ev, int max, int timeout_ms) {
    if (timeout_ms < 0) {
        timeout_ms = -1;
    }
#if PLAT_HAVE_EPOLL
    if (p->ep >= 0) {
        return epoll_take(p, ev, max, timeout_ms);
    }
#endif
    return poll_wait(p, ev, max, timeout_ms);
}

// Both ends non-blocking and closed on exec; an eventfd is its own reading
// and writing end.
int plat_wake_open(plat_wake *w) {
    w->rfd = -1;
    w->wfd = -1;
#if PLAT_HAVE_EPOLL
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd >= 0) {
        w->rfd = fd;
        w->wfd = fd;
        return 0;
    }
#endif
    int pp[2];
    if (pipe(pp) != 0) {
        return -1;
    }
    for (int fd : pp) {
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    w->rfd = pp[0];
    w->wfd = pp[1];
    return 0;
}

// A full pipe or a saturated counter is already readable: the wake-up is
// not lost when the write fails.
void plat_wake_signal(plat_wake *w) {
    if (w->wfd < 0) {
        return;
    }
    uint64_t one = 1;
    ssize_t r = write(w->wfd, &one, w->rfd == w->wfd ? sizeof one : 1);
    (void)r;
}

void plat_wake_drain(plat_wake *w) {
    if (w->rfd < 0) {
        return;
    }
    char sink[64];
    for (int i = 0; i < 64; i++) {
        if (read(w->rfd, sink, sizeof sink) <= 0) {
            return;
        }
    }
}

void plat_wake_close(plat_wake *w) {
    if (w->rfd >= 0) {
        close(w->rfd);
    }
    if (w->wfd >= 0 && w->wfd != w->rfd) {
        close(w->wfd);
    }
    w->rfd = -1;
    w->wfd = -1;
}
