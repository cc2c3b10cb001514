// Server lifecycle: server_start and server_stop with the listening socket,
// the I/O loop thread, the worker pool, the event and SSDP threads and the
// stop descriptor that ends every wait of theirs, plus the running-state
// queries. Start, stop and the configuration are serialised by g_life_lock.
#include <stdio.h>
#include <string.h>

#include "../content/content.h"
#include "../limits.h"
#include "ormex.h"
#include "../plat/plat.h"
#include "config.h"
#include "gena.h"
#include "hostev.h"
#include "http.h"
#include "identity.h"
#include "loop.h"
#include "runtime.h"
#include "sock.h"
#include "ssdp.h"
#include "../testhooks.h"
#include "../util/events.h"
#include "../util/text.h"
#include "../version.h"

// Read without a lock by the configuration, the identity builders and the
// server threads; atomic so that every read sees the latest store.
std::atomic<int> g_running{0};
std::atomic<int> g_stop{0};
char g_bind[32];
uint32_t g_bind_addr;
int g_port;
int64_t g_bootid;
char g_desc_url[128];
char g_server_hdr[160];
std::atomic<int> g_worker_start_fail{0};
plat_mutex q_lock;
plat_cond q_cond;
plat_mutex g_life_lock;
plat_wake g_stop_wake = {-1, -1};

namespace {

sock_t g_listen = -1;
plat_thread th_loop;
int have_loop;
plat_thread th_workers[MAX_WORKERS];
int n_workers;
plat_thread th_event;
int have_event;  // the event thread was started and must be joined
plat_thread th_ssdp;
int have_ssdp;  // the SSDP thread was started and must be joined

// The bind address must name one interface: never all of them, the
// broadcast address or a multicast group.
int check_bind(const char *bind_ip, uint32_t *addr, char *err, size_t errn) {
    if (bind_ip == nullptr || parse_ipv4(bind_ip, addr) != 0) {
        return put_err(err, errn, ORMEX_ERR_ARG, "bind_ip must be an IPv4 literal of one interface");
    }
    const unsigned char *b = reinterpret_cast<const unsigned char *>(addr);
    int any = *addr == 0;
    int bcast = *addr == 0xffffffffu;
    if (any || bcast || (b[0] >= 224 && b[0] <= 239)) {
        return put_err(err, errn, ORMEX_ERR_ARG,
                       "refusing to bind %s: pick one interface address (D1)", bind_ip);
    }
    return 0;
}

int check_start_args(const char *bind_ip, int http_port, const char *const *roots, int nroots,
                     uint32_t *addr, char *err, size_t errn) {
    int rc = check_bind(bind_ip, addr, err, errn);
    if (rc != 0) {
        return rc;
    }
    if (http_port < 0 || http_port > 65535) {
        return put_err(err, errn, ORMEX_ERR_ARG, "http_port must be 0..65535");
    }
    if (nroots < 0 || (roots == nullptr && nroots != 0)) {
        return put_err(err, errn, ORMEX_ERR_ARG, "roots/nroots mismatch");
    }
    return 0;
}

// Registers the initial paths; a truncation warning is not passed on.
int share_roots(const char *const *roots, int nroots, char *err, size_t errn) {
    for (int i = 0; i < nroots; i++) {
        int rc = content_add(roots[i], err, errn);
        if (rc < 0) {
            return rc;
        }
    }
    return 0;
}

// A listening socket on addr:port into *out; 0, or ORMEX_ERR_NET with the
// reason in words.
int listen_on(uint32_t addr, int port, sock_t *out, char *err, size_t errn) {
    char text[16];
    ipv4_text(addr, text, sizeof text);
    sock_t s = plat_tcp_socket();
    if (s < 0) {
        return put_err(err, errn, ORMEX_ERR_NET, "socket: %s", plat_strerror(plat_errno()));
    }
    plat_sock_reuse_addr(s);
    if (plat_sock_bind(s, addr, port) != 0) {
        int e = plat_errno();
        plat_sock_close(s);
        return put_err(err, errn, ORMEX_ERR_NET, "bind %s:%d: %s", text, port, plat_strerror(e));
    }
    if (plat_sock_listen(s, LISTEN_BACKLOG) != 0) {
        int e = plat_errno();
        plat_sock_close(s);
        return put_err(err, errn, ORMEX_ERR_NET, "listen %s:%d: %s", text, port, plat_strerror(e));
    }
    *out = s;
    return 0;
}

// Opens g_listen on g_bind_addr and stores the bound port in g_port.
int open_listener(int http_port, char *err, size_t errn) {
    sock_t s = -1;
    g_listen = -1;
    int rc = listen_on(g_bind_addr, http_port, &s, err, errn);
    if (rc != 0) {
        return rc;
    }
    int port = plat_sock_port(s);
    if (port < 0) {
        port = http_port;
    }
    // server_port reads g_port without a lock, possibly after it saw the
    // previous run's g_running; one atomic store keeps that read whole.
    __atomic_store_n(&g_port, port, __ATOMIC_RELAXED);
    g_listen = s;
    return 0;
}

// Wakes every waiting thread and joins all that were started, in the order
// loop, workers, event, SSDP (which sends its byebye first). The sockets
// and the loop's connections are left to the caller.
void stop_threads(void) {
    g_stop.store(1);
    plat_wake_signal(&g_stop_wake);
    {
        plat_guard g(&q_lock);
        plat_cond_broadcast(&q_cond);
    }
    server_signal_event();
    if (have_loop) {
        plat_thread_join(th_loop);
        have_loop = 0;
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

// The loop's connections first, then the listener it watched.
void close_listener(void) {
    loop_close();
    plat_sock_close(g_listen);
    g_listen = -1;
}

// Started last, so its first alive burst announces a server that answers.
// Without it the server still runs, only undiscoverable.
void start_ssdp(void) {
    have_ssdp = 0;
    if (cfg.ssdp_disable == 0) {
        ssdp_arm();
        have_ssdp = plat_thread_start(&th_ssdp, ssdp_main, nullptr) == 0;
    }
}

// A pool without a single worker could never answer, so it fails the start
// like a missing loop thread does.
int start_threads(char *err, size_t errn) {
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
        ok = plat_thread_start(&th_loop, loop_main, nullptr) == 0;
        have_loop = ok;
    }
    if (!ok) {
        stop_threads();
        ssdp_close();
        close_listener();
        g_running.store(0);
        return put_err(err, errn, ORMEX_ERR_THREAD, "thread start failed");
    }
    start_ssdp();
    return 0;
}

// The host part of every URL: the bind address, or loopback before any.
const char *url_host(void) {
    return g_bind[0] != 0 ? g_bind : "127.0.0.1";
}

}  // namespace

void server_texts(char *desc_url, size_t dn, char *server, size_t sn) {
    snprintf(desc_url, dn, "http://%s:%d/description.xml", url_host(), g_port);
    snprintf(server, sn, "%s UPnP/1.1 meravox-dms/" ORMEX_VERSION_TEXT, plat_os_name());
}

void make_urls(void) {
    char base[96];
    snprintf(base, sizeof base, "http://%s:%d", url_host(), g_port);
    content_set_base_url(base);
    server_texts(g_desc_url, sizeof g_desc_url, g_server_hdr, sizeof g_server_hdr);
}

// The stop descriptor lives as long as the process, like the locks; where
// none can be made the waits fall back to slices and the flag.
void server_init(void) {
    plat_mutex_init(&q_lock);
    plat_cond_init(&q_cond);
    plat_cond_init(&ev_cond);
    plat_mutex_init(&g_life_lock);
    plat_wake_open(&g_stop_wake);
    ssdp_init();
    content_on_change(server_signal_event);
}

int server_start(const char *bind_ip, int http_port, const char *friendly,
                 const char *const *roots, int nroots, char *err, size_t errn) {
    plat_guard life(&g_life_lock);
    if (g_running.load() != 0) {
        return put_err(err, errn, ORMEX_ERR_STATE, "already running");
    }
    uint32_t addr = 0;
    int rc = check_start_args(bind_ip, http_port, roots, nroots, &addr, err, errn);
    if (rc != 0) {
        return rc;
    }
    // Clients read "010" as octal, so every URL carries the address rebuilt
    // from its four bytes rather than the text the host wrote.
    ipv4_text(addr, g_bind, sizeof g_bind);
    g_bind_addr = addr;
    friendly_store(friendly);
    rc = share_roots(roots, nroots, err, errn);
    if (rc == 0) {
        rc = open_listener(http_port, err, errn);
    }
    if (rc != 0) {
        return rc;
    }
    compute_udn(g_friendly);
    g_bootid = plat_wall_s();
    {
        content_guard g;
        make_urls();
    }
    evsub_clear();
    hostev_reset();
    g_stop.store(0);
    plat_wake_drain(&g_stop_wake);
    if (loop_open(g_listen) != 0) {
        close_listener();
        return put_err(err, errn, ORMEX_ERR_NET, "I/O loop: out of resources");
    }
    int e = 0;
    if (cfg.ssdp_disable == 0 && ssdp_open(&e) != 0) {
        ssdp_close();
        close_listener();
        return put_err(err, errn, ORMEX_ERR_NET, "SSDP socket on %s for %s:%d: %s", g_bind,
                       cfg.ssdp_group, cfg.ssdp_port, plat_strerror(e));
    }
    return start_threads(err, errn);
}

void server_stop(void) {
    plat_guard life(&g_life_lock);
    content_meta_stop();
    if (g_running.load() == 0) {
        content_clear();
        return;
    }
    stop_threads();
    ssdp_close();
    close_listener();
    evsub_clear();
    content_clear();
    g_running.store(0);
}

namespace {

// The listener and SSDP sockets of addr, opened beside the ones in use;
// nothing of the running server changes unless both open.
int open_new_address(uint32_t addr, sock_t *ls, char *err, size_t errn) {
    int rc = listen_on(addr, __atomic_load_n(&g_port, __ATOMIC_RELAXED), ls, err, errn);
    if (rc != 0) {
        return rc;
    }
    int e = 0;
    if (cfg.ssdp_disable == 0 && ssdp_prepare(addr, &e) != 0) {
        char text[16];
        ipv4_text(addr, text, sizeof text);
        plat_sock_close(*ls);
        return put_err(err, errn, ORMEX_ERR_NET, "SSDP socket on %s for %s:%d: %s", text,
                       cfg.ssdp_group, cfg.ssdp_port, plat_strerror(e));
    }
    return 0;
}

void post_address(const char *now_bound, const char *previous, const char *reason) {
    sbuf b;
    if (!evb_open(&b, "address")) {
        return;
    }
    evb_str(&b, "address", now_bound);
    evb_str(&b, "previous", previous);
    evb_str(&b, "reason", reason);
    ev_post(&b, ORMEX_EV_ADDRESS);
}

// The running server's identity on its new address: the URLs, and a boot
// identifier that grows, so control points take the alive that follows
// for a device that came back rather than a repeat.
void adopt_address(uint32_t addr) {
    ipv4_text(addr, g_bind, sizeof g_bind);
    __atomic_store_n(&g_bind_addr, addr, __ATOMIC_RELAXED);
    int64_t now = plat_wall_s();
    g_bootid = now > g_bootid ? now : g_bootid + 1;
    content_guard g;
    make_urls();
}

}  // namespace

// The old address says byebye (where it still can) before the new one
// says alive; connections accepted on the old address go on while it works.
int server_set_address(const char *bind_ip, char *err, size_t errn) {
    plat_guard life(&g_life_lock);
    if (g_running.load() == 0) {
        return put_err(err, errn, ORMEX_ERR_STATE, "not running");
    }
    uint32_t addr = 0;
    int rc = check_bind(bind_ip, &addr, err, errn);
    if (rc != 0 || addr == g_bind_addr) {
        return rc;
    }
    sock_t ls = -1;
    rc = open_new_address(addr, &ls, err, errn);
    if (rc != 0) {
        return rc;
    }
    if (loop_swap_listener(ls) != 0) {
        plat_sock_close(ls);
        ssdp_discard();
        return put_err(err, errn, ORMEX_ERR_NET, "the I/O loop did not take the new listener");
    }
    g_listen = ls;
    if (have_ssdp) {
        ssdp_request_end();
        plat_thread_join(th_ssdp);
        have_ssdp = 0;
    }
    if (cfg.ssdp_disable == 0) {
        ssdp_commit();
    }
    char previous[32];
    snprintf(previous, sizeof previous, "%s", g_bind);
    adopt_address(addr);
    start_ssdp();
    post_address(g_bind, previous, "moved");
    return 0;
}

// Copied under the content lock, which every writer of the URL holds, so
// a move to another address never hands out half of each.
void server_desc_url_copy(char *out, size_t n) {
    content_guard g;
    snprintf(out, n, "%s", g_running.load() != 0 ? g_desc_url : "");
}

int server_port(void) {
    return g_running.load() != 0 ? __atomic_load_n(&g_port, __ATOMIC_RELAXED) : 0;
}
