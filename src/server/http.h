// The HTTP server: one parsed request, the head parser (memory only, so it
// is fuzzed directly), the router, the writer of complete responses and the
// worker that serves the requests of one connection after another.
#ifndef ORMEX_SERVER_HTTP_H
#define ORMEX_SERVER_HTTP_H

#include <stddef.h>
#include <stdint.h>

#include "../limits.h"
#include "../plat/plat.h"
#include "../util/sbuf.h"

// Header pointers point into the connection's buffer and stay valid until
// the request has been answered.
struct http_req {
    char method[MAX_METHOD + 1];
    char path[MAX_TARGET + 1];  // the target's path, undecoded: no query, no scheme or authority
    int minor;                  // 1 for HTTP/1.1, 0 for HTTP/1.0
    char *hdr_names[MAX_HEADERS];
    char *hdr_vals[MAX_HEADERS];  // trimmed of spaces and tabs
    int nh;
    char *body;     // NUL-terminated; owned by the reader until answered
    size_t body_n;  // the Content-Length (decoded length when chunked), 0 without one
    int chunked;    // 1 when the body comes in the chunked coding
    int expect_continue;  // 1 when an HTTP/1.1 client waits for 100 Continue
    uint32_t peer;  // the requesting address (network order), set by the connection's reader
};

// The bytes of empty lines (LF or CR LF) at the start of buf[0..n).
size_t http_blank_prefix(const char *buf, size_t n);
// Just past the first empty line of buf[0..n), where no empty line comes
// first (a resumed search starts inside a head), or NULL while incomplete.
const char *http_head_scan(const char *buf, size_t n);
// Just past the first empty line after the request line of buf[0..n) (lines end with LF or CR LF),
// or NULL while incomplete.
const char *http_head_end(const char *buf, size_t n);
// Parses a complete head (buf[0..n), ending with its empty line) in place:
// lines are cut with NULs and the header pointers point into it. 0, or the
// status to answer (400, 413, 414, 417, 431, 501, 505); body_n, chunked
// and expect_continue are set, body left NULL.
int http_parse_head(char *head, size_t n, http_req *r);
// http_parse_head over a copy of the complete head buf[0..hl) made in
// scratch (MAX_HEAD + 1 bytes), so buf stays as it is: the framing
// (body_n, chunked, expect_continue) without touching the request.
int http_framing(const char *buf, size_t hl, char *scratch, http_req *r);
// The first header called name (ASCII case folded), or NULL.
const char *req_hdr(const http_req *r, const char *name);
// 1 when token (ASCII case folded) is an element of the comma-separated
// list of any header called name, else 0.
int req_hdr_has_token(const http_req *r, const char *name, const char *token);

// Incremental decoder of a chunked request body. Size lines and trailer
// lines end with CR LF; extensions and trailers are checked and dropped.
enum : int {
    CK_SIZE, CK_SIZE_BWS, CK_EXT, CK_SIZE_LF, CK_DATA, CK_DATA_CR, CK_DATA_LF, CK_TRAILER, CK_TRAILER_LF,
    CK_DONE,
};
struct chunk_dec {
    int st;          // CK_ state
    size_t size;     // bytes of the current chunk still to come (its size while read)
    size_t ndig;     // hex digits of the size read so far
    size_t line;     // bytes of the current size or trailer line
    size_t trailer;  // bytes of all trailer lines
    size_t out;      // decoded bytes written to out
};
void chunk_init(chunk_dec *d);
// Decodes from p[0..n) into out (room for limit bytes in all, d->out of
// them written); *used is the count of input bytes taken. 1 when the body
// ended (bytes after it are not taken), 0 when more input is needed, 400
// for a malformed coding, 413 when the body would pass limit.
int chunk_feed(chunk_dec *d, const char *p, size_t n, char *out, size_t limit, size_t *used);

// The reason phrase of every status the server sends ("Unknown" for others).
const char *http_reason(int code);

// One whole response: status, optional type and body (NULL: none, length
// 0), extra header lines (each ending in CR LF) or NULL, whether only the
// head goes out (HEAD keeps the body's Content-Length), and whether the
// connection stays open.
struct http_resp {
    int code;
    const char *ctype;
    const char *body;
    const char *extra;
    int head_only;
    int keep;
};
// Builds and sends r; 0 when it was sent, else -1. A response that cannot
// be built is replaced by respond_oom.
int respond_simple(sock_t s, const http_resp *r);
// respond_simple with the fields of an http_resp as arguments.
int respond(sock_t s, int code, const char *ctype, const char *body, const char *extra, int head,
            int keep);
// Appends the whole response r to b (judge b->oom once afterwards).
void respond_build(sbuf *b, const http_resp *r);
// Sends the bare 500 that stands in for a response that could not be built
// (no head ever promises bytes that would not follow); always -1: close.
int respond_oom(sock_t s);
// The same bare 500, offered to the socket once without waiting: for the
// I/O loop, which never waits on a peer.
void respond_oom_once(sock_t s);
struct media_xfer;
// handle's result when the answer is a transfer that waits for the peer to
// drain the socket: *park holds it and the worker hands the connection
// back to the loop.
enum : int { HTTP_PARKED = 1 };
// Routes one request and writes its answer; 0 when the connection may
// continue, -1 when it must close, HTTP_PARKED with *park set.
int handle(sock_t s, const http_req *rq, int keep, media_xfer **park);
// A worker: serves the connections the loop hands it until the server stops.
void *worker_main(void *arg);

// The buffers a worker keeps from one request to the next: the document
// an answer is built in (a SOAP envelope, a description) and the response
// that carries it. On a worker, work_buf hands out its buffer of that kind,
// emptied; on any other thread it hands out local, initialised. After the
// answer, work_buf_done frees local, and a worker's buffer that grew past
// WORK_BUF_KEEP.
enum : int { WB_DOC = 0, WB_RESP = 1, WB_COUNT = 2 };
sbuf *work_buf(int which, sbuf *local);
void work_buf_done(sbuf *b, sbuf *local);
// Worker threads: the buffers are this thread's from work_bufs_begin until
// work_bufs_end, which frees them.
void work_bufs_begin(sbuf *bufs);
void work_bufs_end(void);

#endif  // ORMEX_SERVER_HTTP_H
