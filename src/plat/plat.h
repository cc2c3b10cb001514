// The platform layer: the only code that touches the operating system for
// threads, locks, clocks, randomness, host identity, the file system and
// sockets. Each function wraps one system primitive and decides nothing;
// feature tests and Linux-only calls stay inside src/plat.
#ifndef ORMEX_PLAT_H
#define ORMEX_PLAT_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>


typedef int sock_t;
typedef pthread_t plat_thread;
typedef pthread_cond_t plat_cond;

// A recursive mutex that knows whether the calling thread holds it, so
// functions that require a lock can assert it. owner and depth are written
// only by the holder.
struct plat_mutex {
    pthread_mutex_t m;
    unsigned long owner;  // plat_self of the holder; 0 while free
    int depth;            // how often the holder has entered it
};

// The calling thread's system error number, read right after a failed
// platform call (for the file system, see plat_readdir too).
int plat_errno(void);
// The words for a system error number, in lower case for a message
// ("address already in use"); a constant text, never NULL.
const char *plat_strerror(int e);

// ---- threads, locks, once ----

// The new thread starts with SIGPIPE blocked, so a peer that vanishes under
// a send (sendfile has no MSG_NOSIGNAL) never raises it in the host,
// whatever disposition the host chose.
int plat_thread_start(plat_thread *t, void *(*fn)(void *), void *arg);
void plat_thread_join(plat_thread t);
// Lets a started thread end on its own: nobody joins it.
void plat_thread_detach(plat_thread t);
// Runs fn exactly once per flag, even when several threads arrive together;
// the others wait until it has returned. The flag starts as PLAT_ONCE_INIT.
typedef pthread_once_t plat_once_t;
#define PLAT_ONCE_INIT PTHREAD_ONCE_INIT
void plat_once(plat_once_t *flag, void (*fn)(void));
void plat_mutex_init(plat_mutex *m);
void plat_lock(plat_mutex *m);
void plat_unlock(plat_mutex *m);
void plat_cond_init(plat_cond *c);
void plat_cond_broadcast(plat_cond *c);
void plat_cond_signal(plat_cond *c);  // wakes one waiter
// Timed waits measure against the monotonic clock, so a step of the
// calendar clock neither stretches nor cuts them; a negative ms waits
// without a time-out. The caller holds m exactly once (asserted): the wait
// releases a single level of the recursive mutex.
void plat_cond_wait_ms(plat_cond *c, plat_mutex *m, int ms);
// 1 when the calling thread holds m.
int plat_mutex_held(const plat_mutex *m);
// A per-thread slot whose destructor runs with the slot's value when a
// thread that set it ends. 0, or -1 when the system has no key left.
typedef pthread_key_t plat_key;
int plat_key_create(plat_key *k, void (*destructor)(void *));
int plat_key_set(plat_key k, const void *v);

// Holds a plat_mutex for the rest of a scope.
struct plat_guard {
    plat_mutex *m;
    explicit plat_guard(plat_mutex *mu) : m(mu) { plat_lock(m); }
    ~plat_guard() { plat_unlock(m); }
    plat_guard(const plat_guard &) = delete;
    plat_guard &operator=(const plat_guard &) = delete;
};

// ---- clocks, randomness, host ----

uint64_t plat_now_ms(void);  // monotonic milliseconds
int64_t plat_wall_s(void);   // calendar seconds
void plat_sleep_ms(int ms);
// Gives the processor to another ready thread, if any.
void plat_yield(void);
uint32_t plat_random32(void);
int plat_hostname(char *buf, size_t n);
const char *plat_os_name(void);

// ---- file system ----

struct plat_stat_t {
    int is_dir;
    int is_file;
    int is_link;
    long long size;
    int64_t mtime;
    uint64_t dev;
    uint64_t ino;
    int all_read;  // the mode lets every user read it
};

struct plat_dir;

int plat_stat(const char *path, plat_stat_t *st, int follow);
char *plat_realpath(const char *path);
plat_dir *plat_opendir(const char *path);
// The next name other than "." and "..", or NULL at the end or on a failed
// read (plat_errno tells which).
const char *plat_readdir(plat_dir *d);
void plat_closedir(plat_dir *d);
// plat_errno is read right after a failed plat_stat, plat_realpath or
// plat_opendir, or after plat_readdir returned NULL: 0 there means the end
// of the listing, anything else a failed read.
int plat_path_under(const char *path, const char *root);
// Files by descriptor, for serving them: opened read-only without blocking,
// so a FIFO or device put in a file's place cannot hold the caller, and
// judged on the open descriptor, so the checked file is the served one.
int plat_fd_open_ro(const char *path);      // descriptor, or -1
int plat_fd_stat(int fd, plat_stat_t *st);  // 0, or -1; is_link is 0
// Canonical path of the open file (the caller frees it); NULL when unknown.
char *plat_fd_path(int fd);
long long plat_fd_read_at(int fd, long long off, void *buf, size_t n);
void plat_fd_close(int fd);  // a negative descriptor does nothing

// ---- sockets (IPv4; addresses and ports in network byte order where
// named _be, ports otherwise in host order) ----

// Named results of the non-blocking socket calls.
enum : int {
    PLAT_AGAIN = -2,        // nothing can move now: wait for readiness and retry
    PLAT_SF_UNSUPPORTED = -3,  // plat_sendfile only: this file and socket cannot be sent that way
    PLAT_NOFD = -4,         // plat_accept only: out of descriptors or buffers; a connection waits
};
enum : int { PLAT_SF_AGAIN = PLAT_AGAIN };

// plat_errno tells why a socket call failed, for messages.
void plat_sock_close(sock_t s);
// Closes s with a reset instead of a FIN: unsent bytes are dropped at once
// rather than kept by the system for a peer that does not read them.
void plat_sock_abort(sock_t s);

sock_t plat_tcp_socket(void);  // -1 on failure
sock_t plat_udp_socket(void);  // -1 on failure
int plat_sock_reuse_addr(sock_t s);
int plat_sock_reuse_port(sock_t s);
int plat_sock_bind(sock_t s, uint32_t addr_be, int port);
int plat_sock_listen(sock_t s, int backlog);
// The port s is bound to, or -1.
int plat_sock_port(sock_t s);
// An accepted connection with its peer's address, PLAT_AGAIN when none was
// waiting (or it vanished first), PLAT_NOFD when the process or system has
// no descriptor left, -1 on any other failure.
sock_t plat_accept(sock_t ls, uint32_t *peer_be);
// Starts connecting the non-blocking s: 0 connected, PLAT_AGAIN in
// progress (wait for writability, then plat_sock_error), -1 failed.
int plat_connect(sock_t s, uint32_t addr_be, int port);
// The pending error of s (SO_ERROR): 0 when none, -1 when it can't be read.
int plat_sock_error(sock_t s);
int plat_sock_nonblock(sock_t s, int on);
int plat_tcp_nodelay(sock_t s, int on);
int plat_shutdown_wr(sock_t s);
// Bytes received (> 0), 0 when the peer closed, PLAT_AGAIN when nothing is
// there now, -1 on failure. Never blocks.
long long plat_recv(sock_t s, void *p, size_t n);
// Bytes taken (> 0), PLAT_AGAIN when the socket takes nothing now, -1 on
// failure (a vanished peer included). Never blocks.
long long plat_send(sock_t s, const void *p, size_t n);
// The same, marked as followed by more bytes, so a head and the first bytes
// of a body leave together; 0 when it takes nothing now.
long long plat_send_more(sock_t s, const void *p, size_t n);
// Sends up to n bytes of the file fd from offset off to the non-blocking
// socket s inside the kernel: the bytes sent, 0 when the file has none at
// off, PLAT_SF_AGAIN when the socket takes nothing now, PLAT_SF_UNSUPPORTED
// when this file and socket cannot be sent this way, -1 on any other failure.
long long plat_sendfile(sock_t s, int fd, long long off, size_t n);
// One datagram to addr_be:port; the bytes sent or -1.
long long plat_sendto(sock_t s, const void *p, size_t n, uint32_t addr_be, int port);
// One datagram into p (cut to n) with its sender; its length, PLAT_AGAIN
// when none is waiting, -1 on failure.
long long plat_recvfrom(sock_t s, void *p, size_t n, uint32_t *addr_be, int *port);
// Joins group_be on the interface if_be.
int plat_mcast_join(sock_t s, uint32_t group_be, uint32_t if_be);
// Multicast sends of s leave through the interface if_be, with ttl, and
// loop back to this host when loop is set.
int plat_mcast_if(sock_t s, uint32_t if_be);
int plat_mcast_ttl(sock_t s, int ttl);
int plat_mcast_loop(sock_t s, int loop);
// Lets UDP socket s receive only the groups joined on s itself; -1 where the
// system has no such option.
int plat_mcast_own_groups(sock_t s);

// ---- readiness of many descriptors, and wake-up descriptors ----

// The interests a wait asks for and the readiness it reports, as bits.
enum : int {
    PLAT_READ = 1,
    PLAT_WRITE = 2,
    PLAT_STOPPED = 4,  // plat_poll_stop only: the stop descriptor is readable
    PLAT_ONESHOT = 8,  // poller only: report once, then stay disarmed
};

// Several sockets at once: each entry's got is set to PLAT_READ when
// readable, or on an error or hang-up (so the caller's next receive reports
// it), and PLAT_WRITE when writable; the number of ready entries, 0 on time-out, -1 when the wait
// failed (every got is then 0); a negative time-out waits without limit.
// At most PLAT_POLL_MAX entries; an entry whose s is -1 is skipped.
enum : int { PLAT_POLL_MAX = 64 };
struct plat_pollent {
    sock_t s;
    int want;  // PLAT_READ, PLAT_WRITE or both
    int got;
};
int plat_poll_many(plat_pollent *e, int n, int timeout_ms);
// Waits for s to be ready for want or for stop_fd (a wake-up descriptor, or
// -1 for none) to be readable: PLAT_READ readable, or an error or hang-up,
// PLAT_WRITE writable, PLAT_STOPPED the stop descriptor; 0 at the time-out
// (or an interrupting signal), -1 on failure; a negative time-out waits
// without limit.
int plat_poll_stop(sock_t s, int want, int stop_fd, int timeout_ms);

// One ready descriptor: its tag and PLAT_READ readable, PLAT_WRITE
// writable; an error or hang-up sets both on either back end, whatever was
// asked for, so the owner's next call on the descriptor reports it.
struct plat_event {
    void *tag;
    int ready;
};
// want is PLAT_READ and/or PLAT_WRITE, or 0 to keep the descriptor
// registered but disarmed; with PLAT_ONESHOT it is reported once, then
// disarmed until plat_poller_mod arms it again.
struct plat_poller;
// A poller for up to cap descriptors: epoll where there is one, a poll()
// table when portable is set or epoll is missing. NULL when out of memory.
plat_poller *plat_poller_new(int cap, int portable);
void plat_poller_free(plat_poller *p);
int plat_poller_add(plat_poller *p, int fd, int want, void *tag);
int plat_poller_mod(plat_poller *p, int fd, int want, void *tag);
int plat_poller_del(plat_poller *p, int fd);
// Up to max ready descriptors into ev; 0 at the time-out (or an
// interrupting signal), -1 on failure. A negative time-out waits for ever.
int plat_poller_wait(plat_poller *p, plat_event *ev, int max, int timeout_ms);
// A descriptor another thread makes readable: rfd is waited on, wfd is
// written. An eventfd where there is one (rfd == wfd), else a pipe.
struct plat_wake {
    int rfd;
    int wfd;
};
int plat_wake_open(plat_wake *w);  // 0, or -1 with both ends -1
void plat_wake_signal(plat_wake *w);
void plat_wake_drain(plat_wake *w);  // readable no more until the next signal
void plat_wake_close(plat_wake *w);
// Network segment of a local IPv4 address: its interface's network and
// mask, or -1 when no interface carries it.
int plat_iface_segment(uint32_t addr_be, uint32_t *net_be, uint32_t *mask_be);
// 1 when peer_be is on local_be's segment; only local_be itself when no
// interface carries local_be.
int plat_same_segment(uint32_t local_be, uint32_t peer_be);

#endif  // ORMEX_PLAT_H
