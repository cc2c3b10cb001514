// HTTP request heads: finding where a head ends and parsing it in place into
// an http_req. Works on memory alone (no socket), so any buffer can feed it;
// every scan is bounded by the given length, never by a terminating NUL.
// The parser is strict about everything that decides where a request ends
// (the framing headers, line ends, header syntax), so no front end can read
// a body of ours as a second request; a line ends with LF, CR LF or not.
#include <string.h>

#include "../limits.h"
#include "http.h"
#include "../util/text.h"

namespace {

constexpr char HTTP_PREFIX[] = "HTTP/";
constexpr size_t HTTP_PREFIX_LEN = sizeof HTTP_PREFIX - 1;
constexpr size_t VERSION_LEN = HTTP_PREFIX_LEN + 3;  // "HTTP/" DIGIT "." DIGIT

// The token characters of method and header names.
constexpr char TCHAR_MARKS[] = "!#$%&'*+-.^_`|~";
constexpr bool tchar_of(unsigned c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        return true;
    }
    for (char m : TCHAR_MARKS) {
        if (m != 0 && (unsigned)m == c) {
            return true;
        }
    }
    return false;
}
struct tchar_table {
    bool t[256];
    constexpr tchar_table() : t() {
        for (unsigned c = 0; c < 256; c++) {
            t[c] = c < 128 && tchar_of(c);
        }
    }
};
constexpr tchar_table TCHAR;
static_assert(TCHAR.t[0x41] && TCHAR.t[0x2D] && !TCHAR.t[0x20] && !TCHAR.t[0x3A] && !TCHAR.t[0],
              "token characters: A and - are, space, colon and NUL are not");

int is_ws(char c) {
    return c == ' ' || c == '\t';
}

int is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool all_tchar(const char *p, size_t n) {
    for (size_t i = 0; i < n; i++) {
        if (!TCHAR.t[(unsigned char)p[i]]) {
            return false;
        }
    }
    return n > 0;
}

// The line starting at p within [p, end): *eol is where its text ends (the
// CR of a CR LF, else the LF) and the result is just past the LF; NULL when
// no LF is left.
char *next_line(char *p, const char *end, char **eol) {
    char *lf = static_cast<char *>(memchr(p, '\n', (size_t)(end - p)));
    if (lf == nullptr) {
        return nullptr;
    }
    *eol = (lf > p && lf[-1] == '\r') ? lf - 1 : lf;
    return lf + 1;
}

// 1 when [p, e) holds a byte that no line may carry: a CR that does not end
// the line (read as a line end by some, as data by others) or a NUL.
bool has_stray_byte(const char *p, const char *e) {
    return memchr(p, '\r', (size_t)(e - p)) != nullptr || memchr(p, 0, (size_t)(e - p)) != nullptr;
}

// "HTTP/" DIGIT "." DIGIT: 0 with minor set for major 1 (a later 1.x is
// served as 1.1), 505 for another major, 400 for anything else.
int parse_version(const char *v, size_t n, http_req *r) {
    if (n != VERSION_LEN || memcmp(v, HTTP_PREFIX, HTTP_PREFIX_LEN) != 0) {
        return 400;
    }
    const char *d = v + HTTP_PREFIX_LEN;
    if (!is_digit(d[0]) || d[1] != '.' || !is_digit(d[2])) {
        return 400;
    }
    if (d[0] != '1') {
        return 505;
    }
    r->minor = d[2] == '0' ? 0 : 1;
    return 0;
}

// Stores the target [t, t + n): an absolute-form "http://authority/path" is
// reduced to its path, and the query is cut off, so routing sees the path
// alone. Over MAX_TARGET characters: 414.
int store_target(const char *t, size_t n, http_req *r) {
    if (n > MAX_TARGET) {
        return 414;
    }
    const char *end = t + n;
    if (n >= 7 && str_nieq(t, "http://", 7)) {
        const char *a = t + 7;
        while (a < end && *a != '/' && *a != '?') {
            a++;
        }
        t = a;
    }
    const char *q = static_cast<const char *>(memchr(t, '?', (size_t)(end - t)));
    size_t pl = (size_t)((q != nullptr ? q : end) - t);
    if (pl == 0) {
        r->path[0] = '/';
        r->path[1] = 0;
        return 0;
    }
    memcpy(r->path, t, pl);
    r->path[pl] = 0;
    return 0;
}

// Method, target and version of the request line [p, eol), separated by
// single spaces. A method that is no token, an empty target or one with a
// control byte: 400.
int parse_request_line(const char *p, const char *eol, http_req *r) {
    const char *sp1 = static_cast<const char *>(memchr(p, ' ', (size_t)(eol - p)));
    if (sp1 == nullptr) {
        return 400;
    }
    const char *t = sp1 + 1;
    const char *sp2 = static_cast<const char *>(memchr(t, ' ', (size_t)(eol - t)));
    if (sp2 == nullptr) {
        return 400;
    }
    size_t ml = (size_t)(sp1 - p);
    size_t tl = (size_t)(sp2 - t);
    if (ml > MAX_METHOD || !all_tchar(p, ml) || tl == 0) {
        return 400;
    }
    for (size_t i = 0; i < tl; i++) {
        unsigned char c = (unsigned char)t[i];
        if (c <= 0x20 || c == 0x7f) {
            return 400;
        }
    }
    int st = parse_version(sp2 + 1, (size_t)(eol - sp2 - 1), r);
    if (st != 0) {
        return st;
    }
    memcpy(r->method, p, ml);
    r->method[ml] = 0;
    return store_target(t, tl, r);
}

// 1 when the header value [p, e) holds a control byte other than HTAB
// (a stray CR and NUL among them) or DEL; obs-text passes.
bool has_control_byte(const char *p, const char *e) {
    for (; p < e; p++) {
        unsigned char c = (unsigned char)*p;
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            return true;
        }
    }
    return false;
}

// Stores the header line [p, eol): a token name, the colon right after it,
// the value trimmed of spaces and tabs. A line without a colon, with a
// blank or other non-token byte in the name (an obs-fold line starts with
// one), or with a control byte in the value: 400. Past MAX_HEADERS: 431.
int store_header(char *p, char *eol, http_req *r) {
    char *colon = static_cast<char *>(memchr(p, ':', (size_t)(eol - p)));
    if (colon == nullptr || !all_tchar(p, (size_t)(colon - p)) || has_control_byte(colon + 1, eol)) {
        return 400;
    }
    if (r->nh >= MAX_HEADERS) {
        return 431;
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
    return 0;
}

// How many headers are called name.
int hdr_count(const http_req *r, const char *name) {
    int k = 0;
    for (int i = 0; i < r->nh; i++) {
        if (str_ieq(r->hdr_names[i], name)) {
            k++;
        }
    }
    return k;
}

// Content-Length as 1*DIGIT: 0 with *v, 413 past MAX_BODY (however many
// digits), 400 for anything that is not digits alone.
int parse_content_length(const char *s, size_t *v) {
    const char *p = s;
    uint64_t x = dec_read(s, (uint64_t)MAX_BODY + 1, &p);
    if (p == s || *p != 0) {
        return 400;
    }
    if (x > (uint64_t)MAX_BODY) {
        return 413;
    }
    *v = (size_t)x;
    return 0;
}

// The framing of the body: exactly one Content-Length, or exactly one
// Transfer-Encoding of exactly "chunked" in HTTP/1.1, or neither (no body).
// Anything that two readers could frame differently is 400; a coding this
// server does not decode is 501.
int parse_framing(http_req *r) {
    r->body_n = 0;
    int ncl = hdr_count(r, "Content-Length");
    int nte = hdr_count(r, "Transfer-Encoding");
    if (ncl > 1 || nte > 1 || (ncl > 0 && nte > 0) || (nte > 0 && r->minor == 0)) {
        return 400;
    }
    if (nte == 1) {
        if (!str_ieq(req_hdr(r, "Transfer-Encoding"), "chunked")) {
            return 501;
        }
        r->chunked = 1;
        return 0;
    }
    if (ncl == 0) {
        return 0;
    }
    return parse_content_length(req_hdr(r, "Content-Length"), &r->body_n);
}

// The only expectation is 100-continue, and only HTTP/1.1 clients wait for
// it; another one is 417.
int parse_expect(http_req *r) {
    if (r->minor == 0) {
        return 0;
    }
    for (int i = 0; i < r->nh; i++) {
        if (!str_ieq(r->hdr_names[i], "Expect")) {
            continue;
        }
        if (!str_ieq(r->hdr_vals[i], "100-continue")) {
            return 417;
        }
        r->expect_continue = 1;
    }
    return 0;
}

// HTTP/1.1 names exactly one Host; no request may name two.
int check_host(const http_req *r) {
    int n = hdr_count(r, "Host");
    if (n > 1 || (n == 0 && r->minor == 1)) {
        return 400;
    }
    return 0;
}

}  // namespace

// Empty lines before a request line are not part of any request (a client
// may send a CR LF after a body): they are skipped, within the head limit
// the caller keeps, since they stay in its buffer until the head is done.
size_t http_blank_prefix(const char *buf, size_t n) {
    size_t i = 0;
    for (;;) {
        if (i < n && buf[i] == '\n') {
            i++;
        } else if (i + 1 < n && buf[i] == '\r' && buf[i + 1] == '\n') {
            i += 2;
        } else {
            return i;
        }
    }
}

const char *http_head_end(const char *buf, size_t n) {
    size_t skip = http_blank_prefix(buf, n);
    return http_head_scan(buf + skip, n - skip);
}

// The first empty line ends the head: LF LF, LF CR LF, and CR LF CR LF.
const char *http_head_scan(const char *buf, size_t n) {
    const char *end = buf + n;
    const char *p = buf;
    while (p < end) {
        const char *lf = static_cast<const char *>(memchr(p, '\n', (size_t)(end - p)));
        if (lf == nullptr || end - lf < 2) {
            return nullptr;
        }
        if (lf[1] == '\n') {
            return lf + 2;
        }
        if (lf[1] == '\r' && end - lf >= 3 && lf[2] == '\n') {
            return lf + 3;
        }
        p = lf + 1;
    }
    return nullptr;
}

// head[0..n) ends with its empty line (http_head_end). Checked in this
// order: the request line, each header line, Host, the body framing, the
// expectation.
int http_parse_head(char *head, size_t n, http_req *r) {
    const char *end = head + n;
    head += http_blank_prefix(head, n);
    char *eol = nullptr;
    char *p = next_line(head, end, &eol);
    if (p == nullptr || has_stray_byte(head, eol)) {
        return 400;
    }
    int st = parse_request_line(head, eol, r);
    if (st != 0) {
        return st;
    }
    for (;;) {
        char *line = p;
        p = next_line(line, end, &eol);
        if (p == nullptr || eol == line) {
            break;
        }
        st = store_header(line, eol, r);
        if (st != 0) {
            return st;
        }
    }
    st = check_host(r);
    if (st == 0) {
        st = parse_framing(r);
    }
    return st != 0 ? st : parse_expect(r);
}

int http_framing(const char *buf, size_t hl, char *scratch, http_req *r) {
    memcpy(scratch, buf, hl);
    scratch[hl] = 0;
    memset(r, 0, sizeof *r);
    return http_parse_head(scratch, hl, r);
}

const char *req_hdr(const http_req *r, const char *name) {
    for (int i = 0; i < r->nh; i++) {
        if (str_ieq(r->hdr_names[i], name)) {
            return r->hdr_vals[i];
        }
    }
    return nullptr;
}

// Each header called name is a comma-separated list; blanks around the
// elements do not count and letters match in any case.
int req_hdr_has_token(const http_req *r, const char *name, const char *token) {
    size_t tl = strlen(token);
    for (int i = 0; i < r->nh; i++) {
        if (!str_ieq(r->hdr_names[i], name)) {
            continue;
        }
        const char *v = r->hdr_vals[i];
        while (*v != 0) {
            while (is_ws(*v) || *v == ',') {
                v++;
            }
            const char *e = v;
            while (*e != 0 && *e != ',') {
                e++;
            }
            const char *z = e;
            while (z > v && is_ws(z[-1])) {
                z--;
            }
            if (z > v && (size_t)(z - v) == tl && str_nieq(v, token, tl)) {
                return 1;
            }
            v = e;
        }
    }
    return 0;
}
