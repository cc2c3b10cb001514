// HTTP request heads: finding where a head ends and parsing it in place into
// an http_req. Works on memory alone (no socket), so any buffer can feed it;
// every scan is bounded by the given length, never by a terminating NUL.
#include <stdint.h>
#include <string.h>

#include "../limits.h"
#include "http.h"
#include "../util/text.h"

namespace {

constexpr char V11[] = "HTTP/1.1";
constexpr char V10[] = "HTTP/1.0";
constexpr size_t VLEN = sizeof V11 - 1;
static_assert(sizeof V10 == sizeof V11, "both versions have one length");

int is_ws(char c) {
    return c == ' ' || c == '\t';
}

// The CR of the first CR LF in [p, end), or NULL.
char *find_crlf(char *p, const char *end) {
    while (end - p >= 2) {
        char *cr = static_cast<char *>(memchr(p, '\r', (size_t)(end - p - 1)));
        if (cr == nullptr) {
            return nullptr;
        }
        if (cr[1] == '\n') {
            return cr;
        }
        p = cr + 1;
    }
    return nullptr;
}

// Method, target and version of the request line [p, eol).
int parse_request_line(const char *p, const char *eol, http_req *r) {
    const char *sp1 = static_cast<const char *>(memchr(p, ' ', (size_t)(eol - p)));
    if (sp1 == nullptr) {
        return 400;
    }
    const char *sp2 = static_cast<const char *>(memchr(sp1 + 1, ' ', (size_t)(eol - sp1 - 1)));
    if (sp2 == nullptr) {
        return 400;
    }
    size_t ml = (size_t)(sp1 - p);
    size_t tl = (size_t)(sp2 - sp1 - 1);
    if (ml > MAX_METHOD || tl > MAX_TARGET) {
        return 400;
    }
    memcpy(r->method, p, ml);
    r->method[ml] = 0;
    memcpy(r->path, sp1 + 1, tl);
    r->path[tl] = 0;
    size_t vl = (size_t)(eol - sp2 - 1);
    if (vl == VLEN && memcmp(sp2 + 1, V11, VLEN) == 0) {
        r->minor = 1;
    } else if (vl == VLEN && memcmp(sp2 + 1, V10, VLEN) == 0) {
        r->minor = 0;
    } else {
        return 505;
    }
    return 0;
}

// Stores the header line [p, eol) when it has a colon and there is room:
// the name is cut at the colon as sent, the value trimmed of spaces and tabs.
void store_header(char *p, char *eol, http_req *r) {
    char *colon = static_cast<char *>(memchr(p, ':', (size_t)(eol - p)));
    if (colon == nullptr || r->nh >= MAX_HEADERS) {
        return;
    }
    char *v = colon + 1;
    char *e = eol;
    while (v < e && is_ws(*v)) {
        v++;
    }
    while (e > v && is_ws(e[-1])) {
        e--;
    }
    *colon = 0;
    *e = 0;
    r->hdr_names[r->nh] = p;
    r->hdr_vals[r->nh] = v;
    r->nh++;
}

// The body length from Transfer-Encoding and Content-Length: 0, or the
// status that refuses the request.
int parse_length(http_req *r) {
    r->body_n = 0;
    const char *te = req_hdr(r, "Transfer-Encoding");
    if (te != nullptr && !str_ieq(te, "identity")) {
        return 411;
    }
    const char *cl = req_hdr(r, "Content-Length");
    if (cl == nullptr) {
        return 0;
    }
    // Blanks and one sign before the digits, as a C-library reader takes them.
    const char *p = cl;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
        p++;
    }
    int neg = *p == '-';
    if (*p == '+' || *p == '-') {
        p++;
    }
    const char *end = p;
    uint64_t v = dec_read(p, (uint64_t)MAX_BODY + 1, &end);
    if (end == p || *end != 0 || (neg && v > 0)) {
        return 400;
    }
    if (v > (uint64_t)MAX_BODY) {
        return 413;
    }
    r->body_n = (size_t)v;
    return 0;
}

}  // namespace

const char *http_head_end(const char *buf, size_t n) {
    const char *p = buf;
    const char *end = buf + n;
    while (end - p >= 4) {
        const char *cr = static_cast<const char *>(memchr(p, '\r', (size_t)(end - p - 3)));
        if (cr == nullptr) {
            return nullptr;
        }
        if (cr[1] == '\n' && cr[2] == '\r' && cr[3] == '\n') {
            return cr + 4;
        }
        p = cr + 1;
    }
    return nullptr;
}

// Lines end with CR LF only; continuation lines are not recognised, and
// header lines beyond MAX_HEADERS are ignored.
int http_parse_head(char *head, size_t n, http_req *r) {
    const char *end = head + n;
    char *eol = find_crlf(head, end);
    if (eol == nullptr) {
        return 400;
    }
    int st = parse_request_line(head, eol, r);
    if (st != 0) {
        return st;
    }
    char *p = eol + 2;
    for (;;) {
        eol = find_crlf(p, end);
        if (eol == nullptr || eol == p) {
            break;
        }
        store_header(p, eol, r);
        p = eol + 2;
    }
    return parse_length(r);
}

const char *req_hdr(const http_req *r, const char *name) {
    for (int i = 0; i < r->nh; i++) {
        if (str_ieq(r->hdr_names[i], name)) {
            return r->hdr_vals[i];
        }
    }
    return nullptr;
}
