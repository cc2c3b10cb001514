// HTTP request heads, fed from memory exactly as the worker feeds them: the
// end of the head is the first empty line after any empty lines that come
// before the request line, and parsing the head in place
// answers 0 or one of the reader's statuses. After a 0 every field fits its
// limit, every header points into the head with its value trimmed, and the
// body length is within the body limit.
#include "fuzz_util.h"
#include "ormex_internal.h"

namespace {

bool inside(const char *p, const char *buf, size_t n) {
    return p >= buf && p < buf + n;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Length of the empty line (LF LF or LF CR LF, counted from the first LF)
// that starts at buf[i], or 0.
size_t empty_line_at(const char *buf, size_t n, size_t i) {
    if (buf[i] != '\n' || i + 1 >= n) {
        return 0;
    }
    if (buf[i + 1] == '\n') {
        return 2;
    }
    return i + 2 < n && buf[i + 1] == '\r' && buf[i + 2] == '\n' ? 3 : 0;
}

// Bytes of the empty lines (LF or CR LF) before the request line: they
// belong to no head.
size_t blank_lines(const char *buf, size_t n) {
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

void check_head_end(const char *buf, size_t n, const char *end) {
    size_t first = n;
    size_t len = 0;
    for (size_t i = blank_lines(buf, n); i < n && first == n; i++) {
        len = empty_line_at(buf, n, i);
        if (len != 0) {
            first = i;
        }
    }
    if (end == nullptr) {
        FUZZ_CHECK(first == n);
        return;
    }
    FUZZ_CHECK(first < n && end == buf + first + len);
}

void check_parsed(const http_req *r, const char *head, size_t n, bool raw_nul) {
    FUZZ_CHECK(strlen(r->method) <= MAX_METHOD);
    FUZZ_CHECK(strlen(r->path) <= MAX_TARGET);
    FUZZ_CHECK(r->minor == 0 || r->minor == 1);
    FUZZ_CHECK(r->nh >= 0 && r->nh <= MAX_HEADERS);
    FUZZ_CHECK(r->body == nullptr && r->body_n <= (size_t)MAX_BODY);
    for (int i = 0; i < r->nh; i++) {
        const char *name = r->hdr_names[i];
        const char *val = r->hdr_vals[i];
        FUZZ_CHECK(inside(name, head, n) && inside(val, head, n));
        FUZZ_CHECK(memchr(name, 0, (size_t)(head + n - name)) != nullptr);
        size_t vl = strnlen(val, (size_t)(head + n - val));
        FUZZ_CHECK(vl < (size_t)(head + n - val));
        // A NUL the client sent inside a value ends its text early, perhaps
        // after a blank; without one the value is trimmed at both ends.
        if (vl > 0 && !raw_nul) {
            FUZZ_CHECK(!is_blank(val[0]) && !is_blank(val[vl - 1]));
        }
        const char *first = req_hdr(r, name);
        FUZZ_CHECK(first != nullptr);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t n) {
    char *buf = fuzz_exact(data, n);
    const char *end = http_head_end(buf, n);
    check_head_end(buf, n, end);
    if (end == nullptr) {
        free(buf);
        return 0;
    }
    size_t hn = (size_t)(end - buf);
    char *head = fuzz_exact(data, hn);
    http_req r;
    memset(&r, 0, sizeof r);
    int st = http_parse_head(head, hn, &r);
    FUZZ_CHECK(st == 0 || st == 400 || st == 411 || st == 413 || st == 414 || st == 417 ||
               st == 431 || st == 501 || st == 505);
    if (st == 0) {
        check_parsed(&r, head, hn, memchr(data, 0, hn) != nullptr);
    }
    free(head);
    free(buf);
    return 0;
}
