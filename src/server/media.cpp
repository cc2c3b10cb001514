// Media and subtitle streaming: the "/m/" and "/s/" URL grammar, the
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
#include "media.h"
#include "runtime.h"
#include "sock.h"
#include "../util/ids.h"
#include "../util/mem.h"
#include "../util/mime.h"
#include "../util/text.h"

std::atomic<int> g_media_no_sendfile{0};

namespace {

constexpr size_t ID_LEN = ID_TEXT - 1;  // the hexadecimal digits of an identifier
constexpr size_t CAPURL_MAX = 160;

// One media request between its resolution and its end. While r is pinned
// its objects and texts stay valid without the content lock.
struct media_req {
    sroot *r;
    const mime_ent *m;
    int subn;
    char capurl[CAPURL_MAX];
    int fd;
    long long size;
};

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

// The identifier (17 bytes) and subtitle number (-1 for the item) of a
// media URL; -1 when the URL does not match the grammar.
int parse_media_url(const char *url, char *id, int *sub_n) {
    *sub_n = -1;
    int sub = strncmp(url, "/s/", 3) == 0;
    if (!sub && strncmp(url, "/m/", 3) != 0) {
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
// g_lock.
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
    if (*sub_n >= 0) {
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

// Opens first and judges the open descriptor, so that a path swapped for a
// link, FIFO or device between any check and the open can neither serve a
// file outside allow nor block. The descriptor, or -1.
int open_inside(const char *path, const char *allow, long long *size) {
    int fd = plat_fd_open_ro(path);
    if (fd < 0) {
        return -1;
    }
    plat_stat_t st;
    int ok = plat_fd_stat(fd, &st) == 0 && st.is_file;
    if (ok) {
        char *real = plat_fd_path(fd);
        ok = real != nullptr && plat_path_under(real, allow);
        free(real);
    }
    if (!ok) {
        plat_fd_close(fd);
        return -1;
    }
    *size = st.size;
    return fd;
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
        if (mr->subn < 0 && o->nsubs > 0 && req_hdr(rq, "getCaptionInfo.sec") != nullptr) {
            snprintf(mr->capurl, sizeof mr->capurl, "%s/s/%s/0.%s", content_base_url(), o->id,
                     o->submime[0]->ext);
        }
        content_ref(mr->r);
    }
    mr->fd = open_inside(path, mr->r->allow, &mr->size);
    free(path);
    if (mr->fd < 0) {
        unpin(mr->r);
        return -1;
    }
    return 0;
}

void media_close(media_req *mr) {
    plat_fd_close(mr->fd);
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
              transfer_mode(rq, mr->m->mclass), dlna_4th(mr->m->mclass));
    if (mr->capurl[0] != 0) {
        sb_printf(h, "CaptionInfo.sec: %s\r\n", mr->capurl);
    }
    sb_puts(h, keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n");
}

// One round handed to the kernel: the bytes sent (up to want), 0 when the
// file has none at off, -1 when the send failed or the peer took nothing
// for SEND_IDLE_MS, PLAT_SF_UNSUPPORTED when the file and socket cannot be
// sent this way.
long long kernel_chunk(sock_t s, int fd, long long off, size_t want) {
    if (g_media_no_sendfile.load() != 0) {
        return PLAT_SF_UNSUPPORTED;
    }
    uint64_t idle = plat_now_ms() + SEND_IDLE_MS;
    for (;;) {
        long long r = plat_sendfile(s, fd, off, want);
        if (r != PLAT_SF_AGAIN) {
            return r;
        }
        if (sock_wait(s, 2, idle, WAIT_SLICE_MS) <= 0) {
            return -1;
        }
    }
}

// One round read into buf and sent from there: the bytes sent, 0 when the
// file has none at off, -1 when the read or the send failed.
long long copy_chunk(sock_t s, int fd, long long off, size_t want, char *buf) {
    long long got = plat_fd_read_at(fd, off, buf, want);
    if (got <= 0) {
        return got < 0 ? -1 : 0;
    }
    return send_all(s, buf, (size_t)got) == 0 ? got : -1;
}

// Sends bytes a..b in rounds of at most MEDIA_CHUNK without any lock; each
// round first checks that the transfer may go on, and a short round
// continues from where it ended. The kernel sends the file where it can; a
// file and socket it cannot pair take the copying loop for the whole
// transfer, decided before the first byte, so a failure after that is the
// transfer's end, never a switch.
int send_range(sock_t s, const media_req *mr, long long a, long long b, char *buf) {
    int kernel = 1;
    long long off = a;
    while (off <= b) {
        if (g_stop.load() != 0 || !content_root_live(mr->r)) {
            return -1;
        }
        long long left = b - off + 1;
        size_t want = left < MEDIA_CHUNK ? (size_t)left : (size_t)MEDIA_CHUNK;
        long long got = -1;
        if (kernel) {
            got = kernel_chunk(s, mr->fd, off, want);
            kernel = got != PLAT_SF_UNSUPPORTED || off != a;
        }
        if (!kernel) {
            got = copy_chunk(s, mr->fd, off, want, buf);
        }
        if (got <= 0) {
            return -1;
        }
        off += got;
    }
    return 0;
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

// A body of more than one chunk is a bulk stream: while it goes out the
// connection coalesces (no TCP_NODELAY), so the last short segment of each
// chunk joins the next chunk instead of leaving as a packet of its own.
// Turning TCP_NODELAY back on sends what is held at once; a connection that
// cannot have it back is closed rather than kept with delayed answers.
int send_body(sock_t s, const media_req *mr, long long a, long long b, char *buf) {
    int coalesce = 0;
    if (b - a + 1 > MEDIA_CHUNK) {
        coalesce = plat_tcp_nodelay(s, 0) == 0;
    }
    int rc = send_range(s, mr, a, b, buf);
    if (rc == 0 && coalesce) {
        rc = plat_tcp_nodelay(s, 1);
    }
    return rc;
}

// The chunk buffer is taken before the head goes out, so a head never
// promises bytes that could not follow, even when the kernel turns out to be
// unable to send the file and the copying loop needs it.
int media_send(sock_t s, const http_req *rq, const media_req *mr, long long a, long long b,
               int status, int head, int keep) {
    int body = !head && mr->size > 0;
    char *buf = nullptr;
    if (body) {
        buf = static_cast<char *>(mem_malloc(MEDIA_CHUNK));
        if (buf == nullptr) {
            return respond_oom(s);
        }
    }
    sbuf h;
    sb_init(&h);
    media_head(&h, rq, mr, a, b, status, keep);
    int rc = h.oom ? respond_oom(s) : send_head(s, &h, body);
    sb_free(&h);
    if (rc == 0 && body) {
        rc = send_body(s, mr, a, b, buf);
    }
    free(buf);
    return rc;
}

}  // namespace

int serve_media(sock_t s, const http_req *rq, int keep) {
    int head = strcmp(rq->method, "HEAD") == 0;
    media_req mr;
    if (media_open(rq, &mr) != 0) {
        http_resp r = {404, "text/plain", "not found\n", nullptr, head, keep};
        return respond_simple(s, &r);
    }
    if (req_hdr(rq, "TimeSeekRange.dlna.org") != nullptr) {
        media_close(&mr);
        http_resp r = {406, "text/plain", "time seek not supported\n", nullptr, head, keep};
        return respond_simple(s, &r);
    }
    long long a = 0;
    long long b = mr.size - 1;
    const char *range = req_hdr(rq, "Range");
    int rr = range != nullptr ? range_parse(range, mr.size, &a, &b) : -1;
    if (rr == 416) {
        char ex[96];
        snprintf(ex, sizeof ex, "Content-Range: bytes */%lld\r\nAccept-Ranges: bytes\r\n", mr.size);
        media_close(&mr);
        http_resp r = {416, "text/plain", "", ex, head, keep};
        return respond_simple(s, &r);
    }
    if (rr != 0) {
        a = 0;
        b = mr.size - 1;
    }
    int rc = media_send(s, rq, &mr, a, b, rr == 0 ? 206 : 200, head, keep);
    media_close(&mr);
    return rc;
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
