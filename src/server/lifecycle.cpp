// Server lifecycle: ormex_start and ormex_stop with the listening socket,
// the worker pool, the accept thread and the 64-slot connection queue that
// hands accepted sockets to the workers, plus the three running-state
// queries. Start, stop and the configuration are serialised by g_life_lock.
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "ormex_internal.h"

std::atomic<int> g_stop{0};
char g_bind[32];
uint32_t g_bind_addr;
int g_port;
int64_t g_bootid;
char g_desc_url[128];
char g_server_hdr[160];
std::atomic<int> g_worker_start_fail{0};

namespace {

sock_t g_listen = -1;
plat_thread th_accept;
int have_accept;
plat_thread th_workers[MAX_WORKERS];
int n_workers;
plat_thread th_event;
int have_event;  // the event thread was started and must be joined
plat_thread th_ssdp;
int have_ssdp;  // the SSDP thread was started and must be joined

// The connection queue: a ring of accepted sockets, guarded by q_lock.
sock_t q_items[MAX_QUEUE];
int q_head;
int q_len;

constexpr int ACCEPT_POLL_MS = 100;
constexpr int POP_WAIT_MS = 200;
constexpr int LISTEN_BACKLOG = 64;

// A full ring leaves the socket with the caller; 0 when it was stored.
int queue_push(sock_t s) {
    plat_guard g(&q_lock);
    if (q_len >= MAX_QUEUE) {
        return -1;
    }
    q_items[(q_head + q_len) % MAX_QUEUE] = s;
    q_len++;
    plat_cond_broadcast(&q_cond);
    return 0;
}

// Closes whatever is still queued, unanswered, oldest first.
void queue_drain(void) {
    plat_guard g(&q_lock);
    while (q_len > 0) {
        plat_sock_close(q_items[q_head]);
        q_head = (q_head + 1) % MAX_QUEUE;
        q_len--;
    }
    q_head = 0;
}

// The accept thread never blocks on a slow pool: a connection that finds
// the ring full is answered 503 within a short bound and closed.
void *accept_main(void *arg) {
    (void)arg;
    while (g_stop.load() == 0) {
        if (plat_poll1(g_listen, 1, ACCEPT_POLL_MS) <= 0) {
            continue;
        }
        sock_t s = accept(g_listen, nullptr, nullptr);
        if (s < 0) {
            continue;
        }
        // Non-blocking, so that no receive or send of a worker can wait
        // longer than its own bounded poll.
        if (sock_set_nonblock(s, 1) != 0) {
            plat_sock_close(s);
            continue;
        }
        if (queue_push(s) != 0) {
            http_refuse_busy(s);
            plat_sock_close(s);
        }
    }
    return nullptr;
}

// The bind address must name one interface: never all of them, the
// broadcast address or a multicast group.
int check_start_args(const char *bind_ip, int http_port, const char *const *roots, int nroots,
                     uint32_t *addr) {
    if (bind_ip == nullptr || parse_ipv4(bind_ip, addr) != 0) {
        return ret_err(-1, "bind_ip must be an IPv4 literal of one interface");
    }
    const unsigned char *b = reinterpret_cast<const unsigned char *>(addr);
    int any = *addr == 0;
    int bcast = *addr == 0xffffffffu;
    if (any || bcast || (b[0] >= 224 && b[0] <= 239)) {
        return ret_err(-1, "refusing to bind %s: pick one interface address (D1)", bind_ip);
    }
    if (http_port < 0 || http_port > 65535) {
        return ret_err(-1, "http_port must be 0..65535");
    }
    if (nroots < 0 || (roots == nullptr && nroots != 0)) {
        return ret_err(-1, "roots/nroots mismatch");
    }
    return 0;
}

// Clients read "010" as octal, so every URL carries the address rebuilt
// from its four bytes rather than the text the host wrote.
void ipv4_text(uint32_t addr, char *out, size_t n) {
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&addr);
    snprintf(out, n, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

// Registers the initial paths; a truncation warning is not passed on.
int share_roots(const char *const *roots, int nroots) {
    for (int i = 0; i < nroots; i++) {
        char err[512];
        int rc = content_add(roots[i], err, sizeof err);
        if (rc < 0) {
            return ret_err(rc, "%s", err);
        }
    }
    return 0;
}

// Opens g_listen on g_bind_addr and stores the bound port in g_port.
int open_listener(const char *bind_ip, int http_port) {
    sock_t s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        return ret_err(-3, "socket: %d", plat_sock_errno());
    }
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = g_bind_addr;
    sa.sin_port = htons((uint16_t)http_port);
    if (bind(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) != 0 ||
        listen(s, LISTEN_BACKLOG) != 0) {
        int e = plat_sock_errno();
        plat_sock_close(s);
        g_listen = -1;
        return ret_err(-3, "bind/listen %s:%d failed (errno %d)", bind_ip, http_port, e);
    }
    socklen_t len = sizeof sa;
    int port = http_port;
    if (getsockname(s, reinterpret_cast<struct sockaddr *>(&sa), &len) == 0) {
        port = ntohs(sa.sin_port);
    }
    // ormex_http_port reads g_port without a lock, possibly after it saw
    // the previous run's g_running; one atomic store keeps that read whole.
    __atomic_store_n(&g_port, port, __ATOMIC_RELAXED);
    g_listen = s;
    return 0;
}

// Wakes every waiting thread and joins all that were started, in the order
// accept, workers, event, SSDP (which sends its byebye first). The sockets
// and the queue are left to the caller.
void stop_threads(void) {
    g_stop.store(1);
    {
        plat_guard g(&q_lock);
        plat_cond_broadcast(&q_cond);
    }
    plat_cond_broadcast(&ev_cond);
    if (have_accept) {
        plat_thread_join(th_accept);
        have_accept = 0;
    }
    for (int i = 0; i < n_workers; i++) {
        plat_thread_join(th_workers[i]);
    }
    n_workers = 0;
    if (have_event) {
        plat_thread_join(th_event);
        have_event = 0;
    }
    if (have_ssdp) {
        plat_thread_join(th_ssdp);
        have_ssdp = 0;
    }
}

void close_listener(void) {
    plat_sock_close(g_listen);
    g_listen = -1;
}

// A pool without a single worker could never answer, so it fails the start
// like a missing accept thread does.
int start_threads(void) {
    g_running.store(1);
    n_workers = 0;
    int want = cfg.workers < MAX_WORKERS ? cfg.workers : MAX_WORKERS;
    for (int i = 0; i < want; i++) {
        if (g_worker_start_fail.load() > 0) {
            g_worker_start_fail--;
            continue;
        }
        if (plat_thread_start(&th_workers[n_workers], worker_main, nullptr) == 0) {
            n_workers++;
        }
    }
    int ok = n_workers > 0;
    if (ok) {
        ok = plat_thread_start(&th_event, event_main, nullptr) == 0;
        have_event = ok;
    }
    if (ok) {
        ok = plat_thread_start(&th_accept, accept_main, nullptr) == 0;
        have_accept = ok;
    }
    if (!ok) {
        stop_threads();
        ssdp_close();
        close_listener();
        g_running.store(0);
        return ret_err(-5, "thread start failed");
    }
    // Started last, so its first alive burst announces a server that answers.
    // Without it the server still runs, only undiscoverable.
    have_ssdp = 0;
    if (cfg.ssdp_disable == 0) {
        have_ssdp = plat_thread_start(&th_ssdp, ssdp_main, nullptr) == 0;
    }
    return 0;
}

}  // namespace

void make_urls(void) {
    const char *host = g_bind[0] != 0 ? g_bind : "127.0.0.1";
    snprintf(g_content.base_url, sizeof g_content.base_url, "http://%s:%d", host, g_port);
    snprintf(g_desc_url, sizeof g_desc_url, "http://%s:%d/description.xml", host, g_port);
    snprintf(g_server_hdr, sizeof g_server_hdr, "%s UPnP/1.1 meravox-dms/1.0.0", plat_os_name());
}

// Waits in short rounds so that a stop is seen within POP_WAIT_MS; a
// stopping server ends the worker even with sockets still queued (the stop
// closes them).
sock_t conn_queue_pop(void) {
    plat_guard g(&q_lock);
    while (q_len == 0 && g_stop.load() == 0) {
        plat_cond_wait_ms(&q_cond, &q_lock, POP_WAIT_MS);
    }
    if (g_stop.load() != 0) {
        return -1;
    }
    sock_t s = q_items[q_head];
    q_head = (q_head + 1) % MAX_QUEUE;
    q_len--;
    return s;
}

ORMEX_EXPORT int ormex_start(const char *bind_ip, int http_port, const char *friendly_name,
                             const char *const *roots, int nroots) {
    init_once();
    t_code = 0;
    plat_guard life(&g_life_lock);
    if (g_running.load() != 0) {
        return ret_err(-2, "already running");
    }
    uint32_t addr = 0;
    int rc = check_start_args(bind_ip, http_port, roots, nroots, &addr);
    if (rc != 0) {
        return rc;
    }
    if (plat_net_init() != 0) {
        return ret_err(-3, "network init failed");
    }
    ipv4_text(addr, g_bind, sizeof g_bind);
    g_bind_addr = addr;
    friendly_store(friendly_name);
    rc = share_roots(roots, nroots);
    if (rc == 0) {
        rc = open_listener(bind_ip, http_port);
    }
    if (rc != 0) {
        return rc;
    }
    compute_udn(g_friendly);
    g_bootid = plat_wall_s();
    {
        plat_guard g(&g_lock);
        make_urls();
        subs_clear();
    }
    g_stop.store(0);
    queue_drain();
    if (cfg.ssdp_disable == 0 && ssdp_open() != 0) {
        int e = plat_sock_errno();
        ssdp_close();
        close_listener();
        return ret_err(-3, "SSDP socket on %s for %s:%d failed (errno %d)", bind_ip,
                       cfg.ssdp_group, cfg.ssdp_port, e);
    }
    return start_threads();
}

ORMEX_EXPORT void ormex_stop(void) {
    init_once();
    t_code = 0;
    plat_guard life(&g_life_lock);
    if (g_running.load() == 0) {
        content_clear();
        return;
    }
    stop_threads();
    ssdp_close();
    close_listener();
    queue_drain();
    subs_clear();
    content_clear();
    g_running.store(0);
}

ORMEX_EXPORT int ormex_is_running(void) {
    return g_running.load();
}

ORMEX_EXPORT const char *ormex_description_url(void) {
    return g_running.load() != 0 ? g_desc_url : "";
}

ORMEX_EXPORT int ormex_http_port(void) {
    return g_running.load() != 0 ? __atomic_load_n(&g_port, __ATOMIC_RELAXED) : 0;
}
