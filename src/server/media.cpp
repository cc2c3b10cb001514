// Media streaming: the "/m/", "/s/" and "/a/" URL grammar, the
// resolution of a URL to a file that still lies inside its shared root, and
// the answer to GET and HEAD with the whole file or one byte range and the
// DLNA transfer headers; plus the offline resolution of a URL to its file.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../content/content.h"
#include "../limits.h"
#include "../plat/plat.h"
#include "http.h"
#include "hostev.h"
#include "media.h"
#include "runtime.h"
#include "sock.h"
#include "../util/ids.h"
#include "../testhooks.h"
#include "../util/events.h"
#include "../util/mem.h"
#include "../util/mime.h"
#include "../util/text.h"

std::atomic<int> g_media_no_sendfile{0};

namespace {

constexpr size_t ID_LEN = ID_TEXT - 1;  // the hexadecimal digits of an identifier
constexpr size_t CAPURL_MAX = 160;
// The fourth protocolInfo field with a profile name: the longest name and
// the class's text fit.
constexpr size_t FEATURES_MAX = 160;

// One media request between its resolution and its end. While r is pinned
// its objects and texts stay valid without the content lock.
struct media_req {
    sroot *r;
    const mime_ent *m;
    int subn;
    char capurl[CAPURL_MAX];
    char features[FEATURES_MAX];  // contentFeatures.dlna.org
    int fd;
    long long base;  // file offset of the served bytes' first one: 0, or a picture's
    long long size;  // bytes served: the file's, or the picture's
    uint32_t gen;    // content_roots_gen when the root was pinned or last seen live
    // For the host's stream events, taken only while a handler is set: the
    // item's identifier and title (owned; NULL without a handler).
    char oid[ID_TEXT];
    char *title;
};

// The subtitle numbers that stand for the item's own stream ("/m/") and for
// its embedded picture ("/a/").
constexpr int SUB_ITEM = -1;
constexpr int SUB_ART = -2;

int is_ext_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

int is_digit(char c) {
    return c >= '0' && c <= '9';
}

// An optional "." with a run of lower-case letters and digits, then "?"
// (anything after it is ignored) or the end.
int tail_ok(const char *p) {
    if (*p == '.') {
        p++;
        while (is_ext_char(*p)) {
            p++;
        }
    }
    return *p == 0 || *p == '?';
}

// The identifier (17 bytes) and subtitle number (SUB_ITEM for the item,
// SUB_ART for its embedded picture) of a media URL; -1 when the URL does
// not match the grammar.
int parse_media_url(const char *url, char *id, int *sub_n) {
    *sub_n = strncmp(url, "/a/", 3) == 0 ? SUB_ART : SUB_ITEM;
    int sub = strncmp(url, "/s/", 3) == 0;
    if (!sub && *sub_n != SUB_ART && strncmp(url, "/m/", 3) != 0) {
        return -1;
    }
    const char *p = url + 3;
    if (strnlen(p, ID_LEN) < ID_LEN) {
        return -1;
    }
    memcpy(id, p, ID_LEN);
    id[ID_LEN] = 0;
    if (!id_valid(id)) {
        return -1;
    }
    p += ID_LEN;
    if (sub) {
        if (p[0] != '/' || !is_digit(p[1]) || is_digit(p[2])) {
            return -1;
        }
        *sub_n = p[1] - '0';
        p += 2;
    }
    return tail_ok(p) ? 0 : -1;
}

// Resolves url to a copy of its file's path (the caller frees it), the root
// holding it, the media-table row and the subtitle number. The caller holds
// the content lock.
int route_media(const char *url, char **path, sroot **root, const mime_ent **m, int *sub_n,
                dobj **op) {
    char id[ID_LEN + 1];
    if (parse_media_url(url, id, sub_n) != 0) {
        return -1;
    }
    sroot *r = nullptr;
    int is_root0 = 0;
    dobj *o = content_find(id, &r, &is_root0);
    if (o == nullptr || o->container) {
        return -1;
    }
    const char *src = o->path;
    const mime_ent *row = o->mime;
    if (*sub_n == SUB_ART) {
        long long off = 0;
        long long len = 0;
        int png = 0;
        if (content_item_art(o, &off, &len, &png) != 0) {
            return -1;
        }
        row = mime_lookup(png ? "a.png" : "a.jpg");
    } else if (*sub_n >= 0) {
        if (*sub_n >= o->nsubs) {
            return -1;
        }
        src = o->subs[*sub_n];
        row = o->submime[*sub_n];
    }
    *path = mem_strdup(src);
    if (*path == nullptr) {
        return -1;
    }
    *root = r;
    *m = row;
    if (op != nullptr) {
        *op = o;
    }
    return 0;
}

void unpin(sroot *r) {
    content_guard g;
    content_unref(r);
}

// Resolves and pins the request's file and opens it; -1 (nothing held)
// when there is no file to serve.
int media_open(const http_req *rq, media_req *mr) {
    char *path = nullptr;
    dobj *o = nullptr;
    {
        content_guard g;
        if (route_media(rq->path, &path, &mr->r, &mr->m, &mr->subn, &o) != 0) {
            return -1;
        }
        mr->capurl[0] = 0;
        // Only the item's own stream names its captions, never its picture.
        if (mr->subn == SUB_ITEM && o->nsubs > 0 && req_hdr(rq, "getCaptionInfo.sec") != nullptr) {
            snprintf(mr->capurl, sizeof mr->capurl, "%s/s/%s/0.%s", content_base_url(), o->id,
                     o->submime[0]->ext);
        }
        mr->base = 0;
        mr->size = -1;
        if (mr->subn == SUB_ART) {
            int png = 0;
            content_item_art(o, &mr->base, &mr->size, &png);
            snprintf(mr->features, sizeof mr->features, "%s%s",
                     content_item_art_tn(o) ? "DLNA.ORG_PN=JPEG_TN;" : "", dlna_4th(MC_IMAGE));
        } else if (mr->subn < 0) {
            content_item_features(o, mr->features, sizeof mr->features);
        } else {
            snprintf(mr->features, sizeof mr->features, "%s", dlna_4th(MC_SUB));
        }
        content_ref(mr->r);
        mr->gen = content_roots_gen();
        mr->title = nullptr;
        if (mr->subn == SUB_ITEM && ev_on()) {
            memcpy(mr->oid, o->id, sizeof mr->oid);
            mr->title = mem_strdup(item_title(o));
        }
    }
    long long window = mr->size;
    mr->fd = content_open_inside(path, mr->r->allow, &mr->size);
    free(path);
    // A picture is served from its place in the file, which must still hold it.
    if (mr->fd >= 0 && mr->subn == SUB_ART) {
        if (mr->base > mr->size || window > mr->size - mr->base) {
            plat_fd_close(mr->fd);
            mr->fd = -1;
        }
        mr->size = window;
    }
    if (mr->fd < 0) {
        free(mr->title);
        unpin(mr->r);
        return -1;
    }
    return 0;
}

void media_close(media_req *mr) {
    plat_fd_close(mr->fd);
    free(mr->title);
    mr->title = nullptr;
    unpin(mr->r);
}

// The client's own spelling of a known transfer mode, else the class's.
const char *transfer_mode(const http_req *rq, int mclass) {
    const char *v = req_hdr(rq, "transferMode.dlna.org");
    if (v != nullptr &&
        (str_ieq(v, "Streaming") || str_ieq(v, "Interactive") || str_ieq(v, "Background"))) {
        return v;
    }
    return mclass == MC_IMAGE ? "Interactive" : "Streaming";
}

void media_head(sbuf *h, const http_req *rq, const media_req *mr, long long a, long long b,
                int status, int keep) {
    char date[40];
    http_date(plat_wall_s(), date);
    long long len = mr->size > 0 ? b - a + 1 : 0;
    sb_printf(h,
              "HTTP/1.1 %d %s\r\nSERVER: %s\r\nDATE: %s\r\nContent-Type: %s\r\n"
              "Content-Length: %lld\r\nAccept-Ranges: bytes\r\n",
              status, http_reason(status), g_server_hdr, date,
              mr->m->mime, len);
    if (status == 206) {
        sb_printf(h, "Content-Range: bytes %lld-%lld/%lld\r\n", a, b, mr->size);
    }
    sb_printf(h, "transferMode.dlna.org: %s\r\ncontentFeatures.dlna.org: %s\r\n",
              transfer_mode(rq, mr->m->mclass), mr->features);
    if (mr->capurl[0] != 0) {
        sb_printf(h, "CaptionInfo.sec: %s\r\n", mr->capurl);
    }
    sb_puts(h, keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n");
}

}  // namespace

// A transfer between its head and its last byte. While mr.r is pinned its
// objects and texts stay valid without the content lock. buf (the copying
// loop's chunk) is freed once the kernel has sent a first chunk, so a
// parked kernel transfer costs only this record.
struct media_xfer {
    media_req mr;
    long long a;     // first byte of the range
    long long off;   // next byte to send
    long long b;     // last byte of the range
    int kernel;      // the kernel sends the file (else the copying loop)
    int coalesce;    // TCP_NODELAY is off for the body and comes back at its end
    int keep;        // the connection stays open after the transfer
    char *buf;
    size_t pend_off;  // copying loop: bytes read into buf and not yet sent
    size_t pend_n;
    // The host was told of its start and is owed its end; why it stopped
    // early (XE_*), and who asked for it.
    int told;
    int why;
    uint32_t peer;
    char ua[HOST_UA_MAX];
};

namespace {

// Why a transfer ended before its last byte.
enum : int { XE_CLOSED, XE_STOPPED, XE_UNSHARED, XE_FAILED, XE_PAUSED, XE_DONE };
constexpr const char *XE_WORDS[] = {"closed", "stopped", "unshared", "failed", "paused", "done"};
static_assert(sizeof XE_WORDS / sizeof XE_WORDS[0] == XE_DONE + 1, "one word per end");

// One stream event of x: its start, or its end with the bytes sent and why.
void post_stream(const media_xfer *x, int end) {
    sbuf b;
    sb_init(&b);
    char peer[16];
    ipv4_text(x->peer, peer, sizeof peer);
    char range[80];
    snprintf(range, sizeof range, "%lld-%lld/%lld", x->a, x->b, x->mr.size);
    evb_begin(&b, end ? "stream_end" : "stream_start");
    evb_str(&b, "peer", peer);
    evb_str(&b, "user_agent", x->ua);
    evb_str(&b, "object_id", x->mr.oid);
    evb_str(&b, "title", x->mr.title);
    evb_str(&b, "range", range);
    if (end) {
        evb_int(&b, "bytes", x->off - x->a - (long long)x->pend_n);
        evb_str(&b, "reason", XE_WORDS[x->why]);
    }
    ev_post(&b, end ? ORMEX_EV_STREAM_END : ORMEX_EV_STREAM_START);
}

// The end the host is owed, once.
void report_end(media_xfer *x, int why) {
    if (x->told) {
        x->told = 0;
        x->why = why;
        post_stream(x, 1);
    }
}

// 1 while the transfer may go on: the server runs and the root is still
// shared. The root is looked up (under the content lock) only when the set
// of roots changed since it was last seen live.
int may_go_on(media_xfer *x) {
    if (g_stop.load() != 0) {
        x->why = XE_STOPPED;
        return 0;
    }
    uint32_t gen = content_roots_gen();
    if (gen == x->mr.gen) {
        return 1;
    }
    if (!content_root_live(x->mr.r)) {
        x->why = XE_UNSHARED;
        return 0;
    }
    x->mr.gen = gen;
    return 1;
}

// One round handed to the kernel from the file offset of off (a picture's
// bytes start at base): the bytes sent, 0 when the file has none there,
// PLAT_SF_AGAIN when the socket takes nothing now, PLAT_SF_UNSUPPORTED when
// the file and socket cannot be sent this way, -1 when the send failed.
long long kernel_chunk(sock_t s, const media_xfer *x, size_t want) {
    if (g_media_no_sendfile.load() != 0) {
        return PLAT_SF_UNSUPPORTED;
    }
    return plat_sendfile(s, x->mr.fd, x->mr.base + x->off, want);
}

// Sends what the copying loop read and the socket has not taken yet: 0
// when all is out, PLAT_AGAIN when the socket is full, -1 on failure.
int send_pending(sock_t s, media_xfer *x) {
    while (x->pend_n > 0) {
        long long r = plat_send(s, x->buf + x->pend_off, x->pend_n);
        if (r < 0) {
            return r == PLAT_AGAIN ? PLAT_AGAIN : -1;
        }
        x->pend_off += (size_t)r;
        x->pend_n -= (size_t)r;
    }
    return 0;
}

// One round of the copying loop: reads up to want bytes of the range at off
// (the file offset base + off) into buf;
// 0, or -1 when nothing could be read (the file shrank or failed).
int copy_chunk(media_xfer *x, size_t want) {
    long long got = plat_fd_read_at(x->mr.fd, x->mr.base + x->off, x->buf, want);
    if (got <= 0) {
        return -1;
    }
    x->off += got;
    x->pend_off = 0;
    x->pend_n = (size_t)got;
    return 0;
}

// The socket is full: 1 when the peer made room within STREAM_GRACE_MS,
// else 0 (the transfer is parked; a stopping server ends the wait too, and
// the next round's check then ends the transfer).
int drained_soon(sock_t s) {
    return sock_wait(s, PLAT_WRITE, plat_now_ms() + STREAM_GRACE_MS) > 0;
}

// Sends the range in rounds (MEDIA_ROUND bytes handed to the kernel, or
// MEDIA_CHUNK read and sent) without any lock until it is done (0), failed
// or must stop (-1), or the socket stays full past STREAM_GRACE_MS
// (HTTP_PARKED: the caller parks the transfer and resumes it here once the
// socket is writable). Each round first checks that the transfer may go on;
// a short round continues from where it ended. The kernel sends the file
// where it can; a file and socket it cannot pair take the copying loop for
// the whole transfer, decided at the first byte, so a failure after that is
// the transfer's end, never a switch.
int xfer_run(sock_t s, media_xfer *x) {
    for (;;) {
        int p = send_pending(s, x);
        if (p == PLAT_AGAIN && drained_soon(s)) {
            continue;
        }
        if (p != 0) {
            x->why = XE_CLOSED;
            return p == PLAT_AGAIN ? HTTP_PARKED : -1;
        }
        if (x->off > x->b) {
            return 0;
        }
        if (!may_go_on(x)) {
            return -1;
        }
        long long left = x->b - x->off + 1;
        long long round = x->kernel ? MEDIA_ROUND : MEDIA_CHUNK;
        size_t want = (size_t)(left < round ? left : round);
        if (!x->kernel) {
            if (copy_chunk(x, want) != 0) {
                x->why = XE_FAILED;
                return -1;
            }
            continue;
        }
        long long got = kernel_chunk(s, x, want);
        if (got == PLAT_SF_AGAIN) {
            if (drained_soon(s)) {
                continue;
            }
            return HTTP_PARKED;
        }
        if (got == PLAT_SF_UNSUPPORTED && x->off == x->a) {
            x->kernel = 0;
            continue;
        }
        if (got <= 0) {
            // Nothing to send from the file's place is a file that shrank.
            x->why = got == 0 ? XE_FAILED : XE_CLOSED;
            return -1;
        }
        x->off += got;
        free(x->buf);
        x->buf = nullptr;
    }
}

// A body of more than one chunk is a bulk stream: while it goes out the
// connection coalesces (no TCP_NODELAY), so the last short segment of each
// chunk joins the next chunk instead of leaving as a packet of its own.
// Turning TCP_NODELAY back on sends what is held at once; a connection that
// cannot have it back is closed rather than kept with delayed answers.
int xfer_finish(sock_t s, media_xfer *x, int rc) {
    report_end(x, rc == 0 ? XE_DONE : x->why);
    if (rc == 0 && x->coalesce) {
        rc = plat_tcp_nodelay(s, 1);
    }
    return rc;
}

// A head that a body follows is marked so, and shares its packet with the
// first chunk; whatever the socket does not take at once goes out the usual
// way, with its waits and limits.
int send_head(sock_t s, const sbuf *h, int body) {
    long long k = body ? plat_send_more(s, h->p, h->n) : 0;
    if (k < 0) {
        return -1;
    }
    return send_all(s, h->p + k, h->n - (size_t)k);
}

// The transfer record and its chunk buffer are taken before the head goes
// out, so a head never promises bytes that could not follow, even when the
// kernel turns out to be unable to send the file and the copying loop
// needs the buffer. On HTTP_PARKED *park owns the transfer (and the pin and
// descriptor of mr); otherwise mr is left to the caller.
int media_send(sock_t s, const http_req *rq, media_req *mr, long long a, long long b,
               int status, int head, int keep, media_xfer **park) {
    int body = !head && mr->size > 0;
    media_xfer *x = nullptr;
    if (body) {
        x = static_cast<media_xfer *>(mem_calloc(1, sizeof(media_xfer)));
        char *buf = static_cast<char *>(mem_malloc(MEDIA_CHUNK));
        if (x == nullptr || buf == nullptr) {
            free(x);
            free(buf);
            return respond_oom(s);
        }
        x->buf = buf;
    }
    sbuf h;
    sb_init(&h);
    media_head(&h, rq, mr, a, b, status, keep);
    int rc = h.oom ? respond_oom(s) : send_head(s, &h, body);
    sb_free(&h);
    if (rc != 0 || !body) {
        if (x != nullptr) {
            free(x->buf);
            free(x);
        }
        return rc;
    }
    x->mr = *mr;
    x->a = a;
    x->off = a;
    x->b = b;
    x->kernel = 1;
    x->keep = keep;
    x->coalesce = b - a + 1 > MEDIA_CHUNK && plat_tcp_nodelay(s, 0) == 0;
    if (mr->title != nullptr && ev_on()) {
        x->told = 1;
        x->peer = t_peer;
        const char *ua = req_hdr(rq, "User-Agent");
        snprintf(x->ua, sizeof x->ua, "%s", ua != nullptr ? ua : "");
        post_stream(x, 0);
    }
    rc = xfer_run(s, x);
    if (rc == HTTP_PARKED) {
        *park = x;
        return rc;
    }
    rc = xfer_finish(s, x, rc);
    free(x->buf);
    free(x);
    return rc;
}

}  // namespace

int serve_media(sock_t s, const http_req *rq, int keep, media_xfer **park) {
    int head = strcmp(rq->method, "HEAD") == 0;
    media_req mr;
    if (media_open(rq, &mr) != 0) {
        return respond(s, 404, "text/plain", "not found\n", nullptr, head, keep);
    }
    if (req_hdr(rq, "TimeSeekRange.dlna.org") != nullptr) {
        media_close(&mr);
        return respond(s, 406, "text/plain", "time seek not supported\n", nullptr, head, keep);
    }
    long long a = 0;
    long long b = mr.size - 1;
    const char *range = req_hdr(rq, "Range");
    int rr = range != nullptr ? range_parse(range, mr.size, &a, &b) : -1;
    if (rr == 416) {
        char ex[96];
        snprintf(ex, sizeof ex, "Content-Range: bytes */%lld\r\nAccept-Ranges: bytes\r\n", mr.size);
        media_close(&mr);
        return respond(s, 416, "text/plain", "", ex, head, keep);
    }
    if (rr != 0) {
        a = 0;
        b = mr.size - 1;
    }
    int rc = media_send(s, rq, &mr, a, b, rr == 0 ? 206 : 200, head, keep, park);
    if (rc != HTTP_PARKED) {
        media_close(&mr);
    }
    return rc;
}

int media_resume(sock_t s, media_xfer *x) {
    int rc = xfer_run(s, x);
    return rc == HTTP_PARKED ? rc : xfer_finish(s, x, rc);
}

int media_xfer_keep(const media_xfer *x) {
    return x->keep;
}

// A transfer freed while parked was ended by the loop: the server stops,
// or the peer took nothing for too long (or its connection made room).
void media_xfer_free(media_xfer *x) {
    report_end(x, g_stop.load() != 0 ? XE_STOPPED : XE_PAUSED);
    media_close(&x->mr);
    free(x->buf);
    free(x);
}

// Unlike serving, this keeps the content lock while it canonicalises and
// neither opens the file nor checks its type.
int media_resolve(const char *url_path, sbuf *out) {
    content_guard g;
    char *path = nullptr;
    sroot *r = nullptr;
    const mime_ent *m = nullptr;
    int subn = -1;
    if (route_media(url_path, &path, &r, &m, &subn, nullptr) != 0) {
        return -1;
    }
    char *canon = plat_realpath(path);
    if (canon != nullptr && plat_path_under(canon, r->allow)) {
        sb_puts(out, canon);
    }
    free(canon);
    free(path);
    return out->n == 0 || out->oom ? -1 : 0;
}
