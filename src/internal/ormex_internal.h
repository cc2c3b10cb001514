// The one internal header: every type and function that crosses a module
// boundary is declared here, grouped by module. Nothing here is exported;
// the exported ormex_ functions are in include/ormex.h.
#ifndef ORMEX_INTERNAL_H
#define ORMEX_INTERNAL_H

#include <pthread.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "ormex.h"

// ---------------------------------------------------------------------------
// Limits. Fixed, never configurable; each with its reason.
// ---------------------------------------------------------------------------
enum : int {
    MAX_ROOTS = 64,             // shared roots: a phone shares a handful of folders
    MAX_OBJECTS = 200000,       // objects per root: bounds memory of one scan
    MAX_DEPTH = 32,             // folder levels below a root: bounds recursion
    MAX_SUBS_PER_VIDEO = 8,     // subtitles attached to one video
    MAX_PENDING = 256,          // pending container updates between two events
    MAX_BROWSE = 5000,          // elements in one Browse page
    MAX_QUEUE = 64,             // accepted connections waiting for a worker
    MAX_SUBSCRIBERS = 64,       // event subscriptions, both services together
    MAX_HEADERS = 64,           // headers kept per HTTP request
    MAX_HEAD = 16384,           // bytes of one HTTP request head
    MAX_BODY = 65536,           // bytes of one request body (SOAP envelopes)
    MAX_SOAP_ARGS = 32,         // arguments of one SOAP action
    MAX_SOAP_ARG_TEXT = 8192,   // raw bytes of one SOAP argument
    MAX_WORKERS = 64,           // HTTP worker threads (http_workers is 1..64)
    MAX_METHOD = 15,            // characters of an HTTP method
    MAX_TARGET = 1023,          // characters of an HTTP request target
    MAX_REQUESTS = 1000,        // requests served on one kept-alive connection
    MAX_SEND = 1048576,         // bytes handed to the system per send call
    MEDIA_CHUNK = 65536,        // bytes read and sent per round of a media transfer
};

// Time limits of the HTTP server (milliseconds). A worker never waits longer
// than WAIT_SLICE_MS at once, so it sees a stop within that time.
enum : int {
    WAIT_SLICE_MS = 250,        // one wait of a worker on its connection
    HEAD_DEADLINE_MS = 30000,   // a request head, from the first wait for it
    BODY_IDLE_MS = 10000,       // a request body without any progress
    BODY_DEADLINE_MS = 60000,   // a request body in all
    SEND_IDLE_MS = 30000,       // a send that the peer does not drain
};

// ---------------------------------------------------------------------------
// plat: the only code that touches the operating system for threads, locks,
// clocks, randomness, host identity and the file system.
// ---------------------------------------------------------------------------
typedef int sock_t;
typedef pthread_t plat_thread;
typedef pthread_mutex_t plat_mutex;  // always recursive
typedef pthread_cond_t plat_cond;

struct plat_stat_t {
    int is_dir;
    int is_file;
    int is_link;
    int hidden;  // always 0 here: callers treat a leading "." as hidden
    long long size;
    int64_t mtime;
    uint64_t dev;
    uint64_t ino;
};

struct plat_dir;
struct plat_file;

int plat_net_init(void);
void plat_sock_close(sock_t s);
int plat_sock_errno(void);

int plat_thread_start(plat_thread *t, void *(*fn)(void *), void *arg);
void plat_thread_join(plat_thread t);
// Runs fn exactly once per flag, even when several threads arrive together;
// the others wait until it has returned. The flag starts as PLAT_ONCE_INIT.
typedef pthread_once_t plat_once_t;
#define PLAT_ONCE_INIT PTHREAD_ONCE_INIT
void plat_once(plat_once_t *flag, void (*fn)(void));
void plat_mutex_init(plat_mutex *m);
void plat_mutex_destroy(plat_mutex *m);
void plat_lock(plat_mutex *m);
void plat_unlock(plat_mutex *m);
void plat_cond_init(plat_cond *c);
void plat_cond_destroy(plat_cond *c);
void plat_cond_broadcast(plat_cond *c);
void plat_cond_wait_ms(plat_cond *c, plat_mutex *m, int ms);

uint64_t plat_now_ms(void);
int64_t plat_wall_s(void);
void plat_sleep_ms(int ms);
int plat_poll1(sock_t s, int want, int timeout_ms);
// Network segment of a local IPv4 address (all values in network byte order):
// its interface's network and mask, or -1 when no interface carries it.
int plat_iface_segment(uint32_t addr_be, uint32_t *net_be, uint32_t *mask_be);
// 1 when peer_be is on local_be's segment; only local_be itself when no
// interface carries local_be.
int plat_same_segment(uint32_t local_be, uint32_t peer_be);
// Lets UDP socket s receive only the groups joined on s itself; -1 where the
// system has no such option.
int plat_mcast_own_groups(sock_t s);

uint32_t plat_random32(void);
int plat_hostname(char *buf, size_t n);
const char *plat_os_name(void);

int plat_stat(const char *path, plat_stat_t *st, int follow);
char *plat_realpath(const char *path);
plat_dir *plat_opendir(const char *path);
const char *plat_readdir(plat_dir *d, int *hidden);
void plat_closedir(plat_dir *d);
plat_file *plat_fopen_read(const char *path);
long long plat_fread_at(plat_file *f, long long off, void *buf, size_t n);
void plat_fclose(plat_file *f);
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
// Sends up to n bytes of the file fd from offset off to the non-blocking
// socket s inside the kernel: the bytes sent, 0 when the file has none at
// off, PLAT_SF_AGAIN when the socket takes nothing now, PLAT_SF_UNSUPPORTED
// when this file and socket cannot be sent this way, -1 on any other failure.
enum : int { PLAT_SF_AGAIN = -2, PLAT_SF_UNSUPPORTED = -3 };
long long plat_sendfile(sock_t s, int fd, long long off, size_t n);
// Sends up to n bytes to the non-blocking socket s, marked as followed by
// more: the bytes taken (0 when it takes none now), or -1.
long long plat_send_more(sock_t s, const void *p, size_t n);

// Holds a plat_mutex for the rest of a scope.
struct plat_guard {
    plat_mutex *m;
    explicit plat_guard(plat_mutex *mu) : m(mu) { plat_lock(m); }
    ~plat_guard() { plat_unlock(m); }
    plat_guard(const plat_guard &) = delete;
    plat_guard &operator=(const plat_guard &) = delete;
};

// ---------------------------------------------------------------------------
// util/mem: every allocation of the library goes through here, so that tests
// can make one fail and exercise the paths that absorb it. Release with free.
// ---------------------------------------------------------------------------
void *mem_malloc(size_t n);
void *mem_calloc(size_t n, size_t size);
void *mem_realloc(void *p, size_t n);
char *mem_strdup(const char *s);
char *mem_strndup(const char *s, size_t n);
// Test seam: when set to k > 0, the k-th allocation from now fails (1: the
// next one) and the countdown stops; 0 (the default) never fails.
extern std::atomic<int> g_mem_fail_after;

// ---------------------------------------------------------------------------
// util/sbuf: growable NUL-terminated text buffer with a sticky oom flag.
// A zeroed record is a valid empty buffer.
// ---------------------------------------------------------------------------
struct sbuf {
    char *p;
    size_t n;
    size_t cap;
    int oom;
};

void sb_init(sbuf *b);
void sb_free(sbuf *b);
void sb_reset(sbuf *b);
void sb_putn(sbuf *b, const char *s, size_t n);
void sb_puts(sbuf *b, const char *s);
void sb_putc(sbuf *b, char c);
void sb_printf(sbuf *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void sb_xml(sbuf *b, const char *s);
const char *sb_str(const sbuf *b);
// Makes room for add more bytes by the growth rule, so a text of about that
// size is then built without reallocating; sets oom when that fails.
void sb_reserve(sbuf *b, size_t add);
// Writing in place: sb_claim makes room for add more bytes by the growth
// rule and returns where they go (NULL once oom is set, a failed growth
// included); the caller writes at most add bytes there, and sb_commit with
// the end of what it wrote makes them part of the text.
char *sb_claim(sbuf *b, size_t add);
void sb_commit(sbuf *b, const char *end);

// sb_putn with its common case, a block with room, inlined: for builders
// that append many short pieces. With a block, cap > n, so cap - n cannot
// wrap; without one (cap 0) the test fails and sb_putn makes the block.
inline void sb_add(sbuf *b, const char *s, size_t n) {
    if (b->oom == 0 && n < b->cap - b->n) {
        __builtin_memcpy(b->p + b->n, s, n);
        b->n += n;
        b->p[b->n] = 0;
        return;
    }
    sb_putn(b, s, n);
}

// ---------------------------------------------------------------------------
// util/ids: FNV-1a identifiers, SHA-1 and UUIDs.
// ---------------------------------------------------------------------------
constexpr uint64_t FNV_BASIS = 0xcbf29ce484222325ULL;
constexpr uint64_t FNV_PRIME = 0x100000001b3ULL;

uint64_t fnv1a64(const void *s, size_t n, uint64_t h);
void id_hex(uint64_t v, char *out);  // out: at least 17 bytes
int id_valid(const char *s);
void sha1(const void *data, size_t n, unsigned char *out);  // out: 20 bytes
void uuid_v5_url(const char *name, char *out);  // out: at least 37 bytes
void uuid_v4(char *out);                        // out: at least 37 bytes

// ---------------------------------------------------------------------------
// util/mime: the shared media types and their DLNA protocolInfo.
// ---------------------------------------------------------------------------
enum : int { MC_NONE = -1, MC_VIDEO = 0, MC_AUDIO = 1, MC_IMAGE = 2, MC_SUB = 3 };

struct mime_ent {
    const char *ext;   // without the dot, lower case
    const char *mime;
    int mclass;
};

const mime_ent *mime_lookup(const char *filename);
const char *mclass_upnp(int mc);
const char *dlna_4th(int mc);
void protocol_info(sbuf *b, const mime_ent *m);
void protocol_info_list(sbuf *b);
// The protocol_info text of a row of the table, which is also its XML-escaped
// form, with its length in *n; NULL when m is not a row of the table.
const char *protocol_info_xml(const mime_ent *m, size_t *n);

// ---------------------------------------------------------------------------
// util/text: comparisons, natural order, Range, dates, IPv4 literals.
// ---------------------------------------------------------------------------
int str_ieq(const char *a, const char *b);
int str_nieq(const char *a, const char *b, size_t n);
const char *str_iprefix(const char *s, const char *prefix);
int natcmp(const char *a, const char *b);
int range_parse(const char *hdr, long long size, long long *a, long long *b);
void iso8601(int64_t t, char *out);    // out: at least 32 bytes
void http_date(int64_t t, char *out);  // out: at least 40 bytes
int parse_ipv4(const char *s, uint32_t *out);

// ---------------------------------------------------------------------------
// server/api_frame: one-time initialisation, per-thread status, result
// buffers shared by the exported functions.
// ---------------------------------------------------------------------------
// __thread, not thread_local: both are plain data without a constructor, so
// readers in other files access them directly instead of through a TLS
// wrapper (GCC 12's null-pointer sanitizer misjudges that wrapper's result).
extern __thread char t_err[512];
extern __thread int t_code;

void set_err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes the message like set_err and returns code, for "return ret_err(...)".
int ret_err(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void init_once(void);

extern sbuf s_str;
extern sbuf s_didl;
extern sbuf s_json;
extern sbuf s_soap;
extern sbuf s_ssdp;
extern sbuf s_desc;

// Created by init_once and never destroyed.
extern plat_mutex q_lock;       // guards the connection queue; never held with g_lock
extern plat_cond q_cond;
extern plat_cond ev_cond;       // wakes the event thread
extern plat_mutex g_life_lock;  // serialises config, start, stop and the UDN/description builders

// Marks a function as one of the exported ormex_ entry points.
#define ORMEX_EXPORT extern "C" ORMEX_API

// ---- module sections below are filled in as the modules are built ----

// ---------------------------------------------------------------------------
// content: the registry of shared roots, their object trees, identifiers,
// update counters and the pending container-update list. g_lock (recursive)
// guards all of g_content and the refs/removed fields of every root.
// ---------------------------------------------------------------------------
struct dobj {
    char id[17];
    int parent;               // index in objs; -1 for the root object
    unsigned char container;  // 1 folder, 0 media file
    signed char mclass;       // MC_NONE for containers
    const mime_ent *mime;     // NULL for containers
    char *path;
    char *title;              // NULL only when memory ran out
    long long size;
    int64_t mtime;
    int *kids;
    int nkids;
    char **subs;              // MAX_SUBS_PER_VIDEO slots, allocated on first use
    const mime_ent **submime;
    int nsubs;
    uint32_t update_id;
    uint64_t sig;
};

struct sroot {
    char *path;   // canonical path; the registry's key
    char *allow;  // folder that every served file and followed link must lie in
    int kind;     // 0 folder root, 1 single-file root
    dobj *objs;   // objs[0] is the root object
    int nobj;
    int *byid;    // indexes of objs ordered by id (strcmp)
    int refs;     // 1 for the registry plus 1 per stream serving from it
    int removed;  // set when it leaves the registry; streams stop at the next chunk
};

struct pend_ent {
    char id[17];
    uint32_t uid;
};

typedef struct {
    sroot *roots[MAX_ROOTS];
    int nroots;
    uint32_t system_update_id;
    uint32_t root_update_id;
    pend_ent pend[MAX_PENDING];
    int npend;
    int dirty;
    char base_url[96];
} content_t;

extern content_t g_content;
extern plat_mutex g_lock;

void content_lock_init(void);
dobj *content_find(const char *id, sroot **root, int *is_root0);
void content_ref(sroot *r);
void content_unref(sroot *r);

// content section: further declarations of the content module go here.

// Why root_build failed: the path is not something that can be shared (the
// registry answers -7), or it could not be built (-4).
enum : int { BUILD_FAILED = 1, BUILD_REFUSED = 2 };

// Records that a container changed: advances the counter and lists it in the
// pending updates. Caller holds g_lock.
void content_bump(const char *container_id);
// Releases a root and everything it owns; NULL and partly built roots are fine.
void root_free(sroot *r);
// Binary search of one root's index; NULL when absent.
dobj *root_find(const sroot *r, const char *id);
// Writes o's identifier from the root's marker and path and its relative path.
void set_id(const sroot *r, dobj *o, const char *rel);
// Allocates and sorts byid and makes the identifiers of the root distinct;
// -1 when the index cannot be allocated.
int root_index(sroot *r);
// Scans canon (a plat_realpath result) into a new, unregistered root with
// refs 0. NULL on failure with the message in err and the reason in *why;
// on success err is untouched or holds the truncation warning.
sroot *root_build(const char *canon, char *err, size_t errn, int *why);

// The registry. Each returns a negative code with its message in err.
int content_add(const char *path, char *err, size_t errn);     // root index
int content_remove(const char *path, char *err, size_t errn);  // 0
void content_clear(void);
int content_rescan(void);  // number of published changes

// content/didl: DIDL-Lite documents of Browse results. Callers hold g_lock.
// Filter flags: each bit switches one optional part of the output on.
enum : int {
    FF_RES = 1,          // res elements of items (media, subtitles, caption)
    FF_SIZE = 2,         // size attribute of the media res
    FF_CAPTION = 4,      // sec:CaptionInfoEx of a video with subtitles (needs FF_RES)
    FF_CHILDCOUNT = 8,   // childCount attribute of containers
    FF_DATE = 16,        // dc:date of items
    FF_ALL = 255,
};
int filter_flags(const char *f);  // f: the Filter text, NULL when absent
// 0 with a whole document appended, or the UPnP error 402, 701 or 720 with
// nothing appended; out's oom flag tells whether the document is complete.
int didl_children(sbuf *out, const char *id, int start, int count, int flags,
                  int *returned, int *total, unsigned *update_id);
int didl_metadata(sbuf *out, const char *id, int flags, unsigned *update_id);

// content/json: JSON summary of root i appended to b; 0, or -1 with nothing
// appended (i out of range, out of memory, or a name that is not UTF-8).
// The caller holds g_lock.
int content_root_json(sbuf *b, int i);

// ---------------------------------------------------------------------------
// soap: strict, bounded, single-pass reader of SOAP request envelopes. It
// extracts the action element, the namespace bound to its prefix and the
// action's arguments; it resolves no other namespace and refuses DTDs.
// ---------------------------------------------------------------------------
struct soap_arg {
    char name[64];  // local name of the argument element, prefix dropped
    char *val;      // decoded text, heap, owned by the soap_req
};

struct soap_req {
    char action[64];  // local name of the action element
    char ns[128];     // URI bound to the action's prefix; empty when unbound
    soap_arg args[MAX_SOAP_ARGS];  // in document order
    int nargs;
    char err[128];  // the message after a failure; empty after success
};

// Reads exactly n bytes of body (NUL-terminated or not). Zeroes *r first, so
// the values of an earlier parse into r must have been released. 0 on
// success; -1 with the message in r->err and no value left to release.
int soap_parse(const char *body, size_t n, soap_req *r);
// Releases the argument values; harmless twice or after a failed parse.
void soap_free(soap_req *r);
// Value of the first argument named exactly name, or NULL; valid until soap_free.
const char *soap_arg_get(const soap_req *r, const char *name);

// control section: descriptions and SOAP dispatch go here.

// control/desc: the device description and the two service descriptions.
extern const char CDS_SCPD[];  // ContentDirectory:1, 5118 bytes
extern const char CMS_SCPD[];  // ConnectionManager:1, 3397 bytes
constexpr size_t CDS_SCPD_LEN = 5118;
constexpr size_t CMS_SCPD_LEN = 3397;
// Appends the device description for friendly and udn ("uuid:..."); returns
// sb_str(b). A buffer that ran out of memory holds the part built so far.
const char *desc_xml(sbuf *b, const char *friendly, const char *udn);
const char *scpd_cds(void);
const char *scpd_cms(void);

// control/dispatch: one SOAP control request of service 0 (ContentDirectory)
// or 1 (ConnectionManager). soapaction is the header value or NULL; body need
// not be NUL-terminated. o is replaced by the response envelope (200, code 0),
// a fault envelope (500, the UPnP code) or "bad request\n" (400, code 400).
// Failures leave their message in t_err. Takes g_lock itself; the caller
// must not hold q_lock.
int soap_dispatch(int service, const char *soapaction, const char *body, size_t n,
                  sbuf *o, int *upnp_code);

// server section: configuration, lifecycle, HTTP, streaming go here.

// server/config: set only while the server is stopped (ormex_config), read
// by the server without a lock.
typedef struct {
    char ssdp_group[32];  // canonical dotted-decimal multicast group
    int ssdp_port;
    int ssdp_disable;     // non-zero: no SSDP sockets, no SSDP thread
    int max_age;          // seconds of SSDP CACHE-CONTROL max-age
    int workers;          // HTTP worker threads to start
    char uuid[64];        // configured UUID without "uuid:"; empty: derive
} cfg_t;
extern cfg_t cfg;
// Milliseconds between two change events; may change while running.
extern std::atomic<int> g_moderation_ms;

// server/state: 1 from just before the server threads start until the end
// of ormex_stop. Written only by ormex_start and ormex_stop.
extern std::atomic<int> g_running;

// server/udn: the device identity. g_friendly and g_udn change only while the
// server is stopped, under g_life_lock; the server threads read them freely.
constexpr const char *DEFAULT_FRIENDLY = "VELDRIX";
constexpr size_t FRIENDLY_MAX = 255;  // bytes of g_friendly before its NUL
extern char g_friendly[256];
extern char g_udn[64];
// Stores name (DEFAULT_FRIENDLY when NULL or empty) in g_friendly, cut to
// FRIENDLY_MAX bytes without splitting a UTF-8 character.
void friendly_store(const char *name);
// Writes the UDN into g_udn: the configured uuid, or a name-based UUID of
// the friendly name (NULL: empty) and the host name.
void compute_udn(const char *friendly);
// The same UDN written into out (n bytes) instead of g_udn.
void udn_build(const char *friendly, char *out, size_t n);

// server/lifecycle: the running server. All but g_stop is written by
// ormex_start before its threads start, or while the server is stopped,
// always under g_life_lock; the server threads read it without a lock.
extern std::atomic<int> g_stop;  // 1: every server thread ends at its next poll
extern char g_bind[32];          // the bind address in canonical dotted decimal
extern uint32_t g_bind_addr;     // the same in network byte order
extern int g_port;               // TCP port bound (the system's pick for 0)
extern int64_t g_bootid;         // plat_wall_s at the last successful bind
extern char g_desc_url[128];     // URL of the device description
extern char g_server_hdr[160];   // value of every SERVER header
// Writes base_url of g_content, g_desc_url and g_server_hdr from g_bind
// ("127.0.0.1" when empty) and g_port. The caller holds g_lock.
void make_urls(void);
// The oldest queued connection; -1 once the server stops (the worker ends).
sock_t conn_queue_pop(void);
// Test seam: while above 0, each worker thread that ormex_start tries to
// start is refused as the system would refuse it, and the count goes down.
extern std::atomic<int> g_worker_start_fail;

// server/http: one parsed request. Header pointers point into the
// connection's buffer and stay valid until the request has been answered.
struct http_req {
    char method[MAX_METHOD + 1];
    char path[MAX_TARGET + 1];  // the target as sent: undecoded, query included
    int minor;                  // 1 for HTTP/1.1, 0 for HTTP/1.0
    char *hdr_names[MAX_HEADERS];
    char *hdr_vals[MAX_HEADERS];  // trimmed of spaces and tabs
    int nh;
    char *body;     // NUL-terminated; owned by the reader until answered
    size_t body_n;  // the Content-Length, 0 without one
};
// Just past the first CR LF CR LF of buf[0..n), or NULL while incomplete.
const char *http_head_end(const char *buf, size_t n);
// Parses a complete head (buf[0..n), ending with its empty line) in place:
// lines are cut with NULs and the header pointers point into it. 0, or the
// status to answer (400, 411, 413, 505); body_n is set, body left NULL.
int http_parse_head(char *head, size_t n, http_req *r);
// The first header called name (ASCII case folded), or NULL.
const char *req_hdr(const http_req *r, const char *name);
// Builds and sends one whole response; 0 when it was sent, else -1. A
// response that cannot be built is replaced by respond_oom.
int respond_simple(sock_t s, int code, const char *reason, const char *ctype,
                   const char *body, const char *extra, int head_only, int keep);
// Sends the bare 500 that stands in for a response that could not be built
// (no head ever promises bytes that would not follow); always -1: close.
int respond_oom(sock_t s);
// Sends all n bytes: 0, or -1 when the peer failed, took no data for
// SEND_IDLE_MS, or the server is stopping.
int send_all(sock_t s, const void *p, size_t n);
// 1 when s is ready for want (1 read, 2 write), 0 when deadline (plat_now_ms)
// passed first, -1 when the wait failed or the server is stopping; waits in
// slices of at most slice_ms, so a stop is seen within one slice.
int sock_wait(sock_t s, int want, uint64_t deadline, int slice_ms);
// Switches O_NONBLOCK of s on or off; 0, or -1 when fcntl fails.
int sock_set_nonblock(sock_t s, int on);
// Routes one request and writes its answer; 0 when the connection may
// continue, -1 when it must close.
int handle(sock_t s, const http_req *rq, int keep);
void *worker_main(void *arg);

// server/media: answers a GET or HEAD of a "/m/" or "/s/" target; 0 when the
// connection may continue, -1 when it must close.
int serve_media(sock_t s, const http_req *rq, int keep);
// Test seam: while set, media transfers find sendfile unsupported, as on a
// file system without it, and take the positional-read loop.
extern std::atomic<int> g_media_no_sendfile;

// ssdp section: SSDP discovery goes here.

// server/ssdp: discovery. The two sockets live from ssdp_open in ormex_start
// to ssdp_close in ormex_stop; meanwhile only the SSDP thread uses them.
enum : int {
    MAX_SSDP_REPLIES = 64,  // scheduled M-SEARCH replies: bounds what a burst of searches costs
};
// Opens the receiving and sending sockets from cfg and g_bind_addr; 0, or -1
// with the failing call's error for plat_sock_errno (ssdp_close cleans up).
int ssdp_open(void);
// Closes whichever socket is open; safe at any time.
void ssdp_close(void);
// The SSDP thread: alive bursts, M-SEARCH replies, byebye bursts once g_stop.
void *ssdp_main(void *arg);
// Checks the M-SEARCH in pkt[0..n) (nothing past n is read) and fills sts
// (room for five) with the targets it asks of the device udn: -1 invalid,
// 0 nothing matches, else the count (1 or 5). *mx (1..5) only when valid.
int msearch_targets(const char *pkt, size_t n, const char *udn, const char **sts, int *mx);
// Value of header name in msg[0..n), trimmed, cut to outn - 1 bytes; 0, or -1
// when absent. The first line is skipped; matching ignores ASCII case.
int msg_header(const char *msg, size_t n, const char *name, char *out, size_t outn);

// gena section: GENA eventing goes here.

// server/gena: the event subscriptions of both services and the event
// thread. g_subs and g_last_notify are read and written only under g_lock.
enum : int {
    EVENT_WAIT_MS = 50,         // longest sleep of the event thread between two looks
    GENA_CONNECT_MS = 2000,     // connecting to a subscriber's callback
    GENA_ANSWER_MS = 2000,      // a subscriber's whole answer line, however it trickles
    GENA_ANSWER_MAX = 63,       // bytes of the answer read; only the status matters
    TIMEOUT_DEFAULT_S = 1800,   // granted when none or an infinite one is asked for
    TIMEOUT_MIN_S = 60,
    TIMEOUT_MAX_S = 3600,
};

struct sub_t {
    int used;             // 1 while the slot holds a subscription
    int service;          // 0 ContentDirectory, 1 ConnectionManager
    char sid[48];         // "uuid:" and a random UUID (41 characters)
    char host[32];        // callback address, rewritten in plain dotted decimal
    int port;             // 1..65535
    char path[256];       // callback path, from "/"; no control bytes or blanks
    uint64_t expires;     // plat_now_ms at which the subscription ends
    uint32_t seq;         // SEQ of the last event prepared; 0 until the first change event
    int fails;            // change events in a row that were not delivered
    int initial_pending;  // 1 while the initial event waits for the event thread
    int held;             // 1 until the initial event went out: change passes skip the slot
};
extern sub_t g_subs[MAX_SUBSCRIBERS];
extern uint64_t g_last_notify;  // plat_now_ms of the last change pass; 0 at load

// Granted TIMEOUT in seconds for the header value v (NULL when absent).
int parse_timeout(const char *v);
// Takes the first bracketed URL of a CALLBACK value: host (room for 32, a
// dotted quad rewritten in plain decimal), port and path (room for 256). 0,
// or -1 when the URL is refused; the outputs are then undefined.
int parse_callback(const char *v, char *host, int *port, char *path);
// 1 when a callback at host_be may be notified by a server bound to bind_be:
// on the bind address's interface segment (127.0.0.0/8 for a loopback
// bind; bind_be alone when no interface carries it).
int callback_on_segment(uint32_t bind_be, uint32_t host_be);
// Answers one SUBSCRIBE or UNSUBSCRIBE of service 0 or 1 itself; the result
// of respond_simple for its answer. Takes g_lock, never while sending.
int handle_subscribe(sock_t s, const http_req *rq, int service, int keep);
// Zeroes the subscription table (takes g_lock); at every start and stop.
void subs_clear(void);
// The event thread: initial events and moderated change events until g_stop.
void *event_main(void *arg);
// Sends one NOTIFY with the property elements props to the subscriber sb
// (a copy); 0 when it answered with a 2xx status, else -1.
int gena_send(const sub_t *sb, const char *props);
// Wakes the event thread to look at subscriptions and changes now.
void server_signal_event(void);


#endif  // ORMEX_INTERNAL_H
