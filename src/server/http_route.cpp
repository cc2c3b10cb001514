// Routing of one HTTP request to its answer (the descriptions, the
// presentation page, SOAP control, the media branch) and the writer of
// complete responses. Every response is HTTP/1.1 and ends its head with an
// explicit Connection line; none is ever sent cut short.
#include <stdio.h>
#include <string.h>

#include "../control/desc.h"
#include "../control/dispatch.h"
#include "../limits.h"
#include "../plat/plat.h"
#include "gena.h"
#include "http.h"
#include "identity.h"
#include "media.h"
#include "runtime.h"
#include "sock.h"
#include "../util/sbuf.h"
#include "../util/text.h"

namespace {

constexpr char XML_TYPE[] = "text/xml; charset=\"utf-8\"";
constexpr char HTML_TYPE[] = "text/html; charset=utf-8";
constexpr char ALLOW_LINE[] = "Allow: GET, HEAD, POST, SUBSCRIBE, UNSUBSCRIBE\r\n";
// Room for the head's fixed text, two numbers of up to 20 digits and the
// date; the texts passed in are counted on top.
constexpr size_t HEAD_ROOM = 192;
// A body of this many bytes or more is sent from where it was built
// rather than copied behind its head: one more send call costs less than
// copying it.
constexpr size_t RESP_SPLIT_MIN = 16384;
constexpr char OOM_ANSWER[] =
    "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Every status the server sends, with its reason phrase.
struct status_text {
    int code;
    const char *reason;
};
constexpr status_text STATUS_TEXTS[] = {
    {200, "OK"},
    {206, "Partial Content"},
    {400, "Bad Request"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {431, "Request Header Fields Too Large"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {503, "Service Unavailable"},
    {505, "HTTP Version Not Supported"},
};
static_assert(sizeof STATUS_TEXTS / sizeof STATUS_TEXTS[0] == 16, "one row per status sent");

int not_found_text(sock_t s, int head, int keep) {
    return respond(s, 404, "text/plain", "not found\n", nullptr, head, keep);
}

int not_found_bare(sock_t s, int keep) {
    return respond(s, 404, nullptr, nullptr, nullptr, 0, keep);
}

// Answers 200 with a document built in doc; a document whose buffer ran out
// of memory is incomplete and is never sent.
int respond_doc(sock_t s, const sbuf *doc, const char *ctype, int head, int keep) {
    if (doc->oom) {
        return respond_oom(s);
    }
    return respond(s, 200, ctype, sb_str(doc), nullptr, head, keep);
}

void presentation_page(sbuf *b) {
    sb_puts(b, "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>");
    sb_xml(b, g_friendly);
    sb_puts(b, "</title></head><body><h1>");
    sb_xml(b, g_friendly);
    sb_puts(b,
            "</h1><p>VELDRIX ZENTH DLNA media server. Browse it from a TV or player.</p>"
            "</body></html>\n");
}

// Builds the device description or the page into a buffer of its own.
int respond_built(sock_t s, int page, int head, int keep) {
    sbuf local;
    sbuf *b = work_buf(WB_DOC, &local);
    if (page) {
        presentation_page(b);
    } else {
        desc_xml(b, g_friendly, g_udn);
    }
    int rc = respond_doc(s, b, page ? HTML_TYPE : XML_TYPE, head, keep);
    work_buf_done(b, &local);
    return rc;
}

int route_get(sock_t s, const http_req *rq, int head, int keep, media_xfer **park) {
    const char *p = rq->path;
    if (strcmp(p, "/description.xml") == 0) {
        return respond_built(s, 0, head, keep);
    }
    if (strcmp(p, "/cds.xml") == 0) {
        return respond(s, 200, XML_TYPE, scpd_cds(), nullptr, head, keep);
    }
    if (strcmp(p, "/cms.xml") == 0) {
        return respond(s, 200, XML_TYPE, scpd_cms(), nullptr, head, keep);
    }
    if (strcmp(p, "/") == 0) {
        return respond_built(s, 1, head, keep);
    }
    if (strncmp(p, "/m/", 3) == 0 || strncmp(p, "/s/", 3) == 0 || strncmp(p, "/a/", 3) == 0) {
        return serve_media(s, rq, keep, park);
    }
    return not_found_text(s, head, keep);
}

int route_soap(sock_t s, const http_req *rq, int service, int keep) {
    sbuf local;
    sbuf *o = work_buf(WB_DOC, &local);
    int upnp_code = 0;
    char err[ERR_MAX];
    int st = soap_dispatch(service, req_hdr(rq, "SOAPACTION"), rq->body, rq->body_n, o,
                           &upnp_code, err, sizeof err);
    int rc;
    if (o->oom) {
        rc = respond_oom(s);
    } else {
        const char *ctype = st == 400 ? "text/plain" : XML_TYPE;
        rc = respond(s, st, ctype, sb_str(o), "EXT:\r\n", 0, keep);
    }
    work_buf_done(o, &local);
    return rc;
}

int route_post(sock_t s, const http_req *rq, int keep) {
    if (strcmp(rq->path, "/ctl/cds") == 0) {
        return route_soap(s, rq, 0, keep);
    }
    if (strcmp(rq->path, "/ctl/cms") == 0) {
        return route_soap(s, rq, 1, keep);
    }
    return not_found_bare(s, keep);
}

int route_subscribe(sock_t s, const http_req *rq, int keep) {
    if (strcmp(rq->path, "/evt/cds") == 0) {
        return handle_subscribe(s, rq, 0, keep);
    }
    if (strcmp(rq->path, "/evt/cms") == 0) {
        return handle_subscribe(s, rq, 1, keep);
    }
    return not_found_bare(s, keep);
}

}  // namespace

// Methods and paths are compared byte for byte: case counts. The path
// carries no query (the reader cut it off).
int handle(sock_t s, const http_req *rq, int keep, media_xfer **park) {
    const char *m = rq->method;
    if (strcmp(m, "SUBSCRIBE") == 0 || strcmp(m, "UNSUBSCRIBE") == 0) {
        return route_subscribe(s, rq, keep);
    }
    if (strcmp(m, "POST") == 0) {
        return route_post(s, rq, keep);
    }
    int head = strcmp(m, "HEAD") == 0;
    if (head || strcmp(m, "GET") == 0) {
        return route_get(s, rq, head, keep, park);
    }
    return respond(s, 405, nullptr, nullptr, ALLOW_LINE, 0, keep);
}

const char *http_reason(int code) {
    for (const status_text &e : STATUS_TEXTS) {
        if (e.code == code) {
            return e.reason;
        }
    }
    return "Unknown";
}

namespace {

// respond_build with the body's length known (blen).
void build_with(sbuf *b, const http_resp *r, size_t blen) {
    const char *reason = http_reason(r->code);
    const char *ctype = r->ctype;
    const char *body = r->body;
    const char *extra = r->extra;
    int head_only = r->head_only;
    char date[40];
    http_date(plat_wall_s(), date);
    size_t room = HEAD_ROOM + strlen(reason) + strlen(g_server_hdr);
    room += ctype != nullptr ? strlen(ctype) : 0;
    room += extra != nullptr ? strlen(extra) : 0;
    sb_reserve(b, room + (head_only ? 0 : blen));
    sb_printf(b, "HTTP/1.1 %d %s\r\nSERVER: %s\r\nDATE: %s\r\nContent-Length: %zu\r\n", r->code,
              reason, g_server_hdr, date, blen);
    if (ctype != nullptr) {
        sb_printf(b, "Content-Type: %s\r\n", ctype);
    }
    sb_puts(b, extra);
    sb_puts(b, r->keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n");
    if (!head_only) {
        sb_putn(b, body, blen);
    }
}

}  // namespace

// A HEAD answer keeps the Content-Length of the body it leaves out. The
// buffer is sized once for head and body, so a large body is copied once
// and never moved by growth.
void respond_build(sbuf *b, const http_resp *r) {
    build_with(b, r, r->body != nullptr ? strlen(r->body) : 0);
}

// A head that cannot be built whole is replaced by the bare 500. A large
// body (a Browse page) is not copied behind its head: the head goes out
// marked as followed by more, and the body from where it was built.
int respond_simple(sock_t s, const http_resp *r) {
    sbuf local;
    sbuf *b = work_buf(WB_RESP, &local);
    size_t blen = r->body != nullptr ? strlen(r->body) : 0;
    bool split = !r->head_only && blen >= RESP_SPLIT_MIN;
    http_resp h = *r;
    h.head_only = split ? 1 : r->head_only;
    build_with(b, &h, blen);
    int rc;
    if (b->oom) {
        rc = respond_oom(s);
    } else if (split) {
        long long k = plat_send_more(s, b->p, b->n);
        rc = k < 0 ? -1 : send_all(s, b->p + k, b->n - (size_t)k);
        rc = rc == 0 ? send_all(s, r->body, blen) : rc;
    } else {
        rc = send_all(s, b->p, b->n);
    }
    work_buf_done(b, &local);
    return rc;
}

int respond(sock_t s, int code, const char *ctype, const char *body, const char *extra, int head,
            int keep) {
    http_resp r = {code, ctype, body, extra, head, keep};
    return respond_simple(s, &r);
}

void respond_oom_once(sock_t s) {
    plat_send(s, OOM_ANSWER, sizeof OOM_ANSWER - 1);
}

int respond_oom(sock_t s) {
    send_all(s, OOM_ANSWER, sizeof OOM_ANSWER - 1);
    return -1;
}
