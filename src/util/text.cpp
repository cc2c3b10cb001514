// Small allocation-free text helpers shared by the protocol code: ASCII
// case-insensitive comparisons, natural order, the Range header, dates and
// dotted-quad IPv4 literals.
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "text.h"

namespace {

// parse_ll's bound: one past the largest long long.
constexpr uint64_t LL_CAP = 9223372036854775808ULL;

}  // namespace

uint64_t dec_read(const char *s, uint64_t cap, const char **end) {
    uint64_t v = 0;
    const char *p = s;
    while (*p >= '0' && *p <= '9') {
        uint64_t d = (uint64_t)(*p - '0');
        v = d > cap || v > (cap - d) / 10 ? cap : v * 10 + d;
        p++;
    }
    *end = p;
    return v;
}

const char *skip_blanks_sign(const char *s, int *neg) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) {
        s++;
    }
    *neg = *s == '-';
    if (*s == '+' || *s == '-') {
        s++;
    }
    return s;
}

int put_err(char *err, size_t errn, int code, const char *fmt, ...) {
    if (errn > 0) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(err, errn, fmt, ap);
        va_end(ap);
    }
    return code;
}

void ipv4_text(uint32_t addr_be, char *out, size_t n) {
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&addr_be);
    snprintf(out, n, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

namespace {
const char *const wd[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const mo[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

inline bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

inline const char *skip_ws(const char *p) {
    while (*p == ' ' || *p == '\t') {
        p++;
    }
    return p;
}

// Unsigned decimal at *pp, at most 2^63 - 1; 0 and the position moved past
// the digits, or -1 with nothing changed.
int parse_ll(const char **pp, long long *out) {
    const char *end = *pp;
    uint64_t v = dec_read(*pp, LL_CAP, &end);
    if (end == *pp || v >= LL_CAP) {
        return -1;
    }
    *out = (long long)v;
    *pp = end;
    return 0;
}

// Compares the digit runs at *pp and *pq as numbers of any length; advances
// both past their runs when equal.
int natcmp_digits(const unsigned char **pp, const unsigned char **pq) {
    const unsigned char *p = *pp;
    const unsigned char *q = *pq;
    while (p[0] == '0' && is_digit(p[1])) {
        p++;
    }
    while (q[0] == '0' && is_digit(q[1])) {
        q++;
    }
    size_t lp = 0;
    while (is_digit(p[lp])) {
        lp++;
    }
    size_t lq = 0;
    while (is_digit(q[lq])) {
        lq++;
    }
    if (lp != lq) {
        return lp < lq ? -1 : 1;
    }
    for (size_t i = 0; i < lp; i++) {
        if (p[i] != q[i]) {
            return p[i] < q[i] ? -1 : 1;
        }
    }
    *pp = p + lp;
    *pq = q + lq;
    return 0;
}

// The suffix form "-N" after "bytes=": the last N bytes.
int range_suffix(const char *p, long long size, long long *a, long long *b) {
    if (!is_digit((unsigned char)*p)) {
        return -1;
    }
    long long n = 0;
    if (parse_ll(&p, &n) != 0) {
        return -1;
    }
    p = skip_ws(p);
    if (*p != 0) {
        return -1;
    }
    if (size == 0 || n == 0) {
        return 416;
    }
    *a = size - (n < size ? n : size);
    *b = size - 1;
    return 0;
}

// The last-byte number of a range at *pp (a digit): a value too large for
// a long long still names a byte past any end, so it reads as LLONG_MAX
// and the range runs to the end. Moves *pp past the digits.
long long parse_last(const char **pp) {
    const char *end = *pp;
    uint64_t v = dec_read(*pp, LL_CAP, &end);
    *pp = end;
    return v >= LL_CAP ? LLONG_MAX : (long long)v;
}

// One part of a dotted quad: 1 to 3 digits, at most 255.
int ipv4_part(const char **pp, unsigned *out) {
    const char *end = *pp;
    uint64_t v = dec_read(*pp, 1000, &end);
    size_t k = (size_t)(end - *pp);
    if (k == 0 || k > 3 || v > 255) {
        return -1;
    }
    *out = (unsigned)v;
    *pp = end;
    return 0;
}

// UTC calendar fields: year in full, mon 0-11, mday 1-31, wday 0 = Sunday.
struct utc_tm {
    int64_t year;
    int mon;
    int mday;
    int hour;
    int min;
    int sec;
    int wday;
};

// Proleptic Gregorian date of a day count from 1970-01-01, for every day
// count that an int64_t of seconds can produce: counted in 400-year eras
// of 146097 days from 0000-03-01, so that the leap day ends each year.
void civil_from_days(int64_t days, utc_tm *tm) {
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;                                      // 0..146096
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // 0..399
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);               // 0..365
    int64_t mp = (5 * doy + 2) / 153;                                    // 0..11, March first
    tm->mday = (int)(doy - (153 * mp + 2) / 5 + 1);
    tm->mon = (int)(mp < 10 ? mp + 2 : mp - 10);
    tm->year = yoe + era * 400 + (tm->mon <= 1 ? 1 : 0);
    int64_t w = (days + 4) % 7;  // 1970-01-01 was a Thursday
    tm->wday = (int)(w < 0 ? w + 7 : w);
}

// Calendar fields of t when they can be shown with a four-digit year and
// the name tables can be indexed; otherwise the fields of time 0. Pure
// arithmetic: no system call and no lock of the C library's time zone.
// The floor division never negates t, so INT64_MIN is safe.
void utc_fields(int64_t t, utc_tm *tm) {
    int64_t days = t / 86400;
    int64_t secs = t % 86400;
    if (secs < 0) {
        days--;
        secs += 86400;
    }
    civil_from_days(days, tm);
    tm->hour = (int)(secs / 3600);
    tm->min = (int)(secs / 60 % 60);
    tm->sec = (int)(secs % 60);
    bool ok = tm->year >= 0 && tm->year <= 9999 && tm->mon >= 0 && tm->mon < 12 &&
              tm->wday >= 0 && tm->wday < 7;
    if (!ok) {
        *tm = utc_tm{1970, 0, 1, 0, 0, 0, 4};
    }
}

// Writes v (0..99) as two digits; returns the position after them.
inline char *put2(char *p, int v) {
    p[0] = (char)('0' + v / 10);
    p[1] = (char)('0' + v % 10);
    return p + 2;
}

// Writes v (0..9999) as four digits.
inline char *put4(char *p, int v) {
    return put2(put2(p, v / 100), v % 100);
}

inline char *put3(char *p, const char *name) {
    memcpy(p, name, 3);
    return p + 3;
}

// hh:mm:ss
inline char *put_clock(char *p, const utc_tm *tm) {
    p = put2(p, tm->hour);
    *p++ = ':';
    p = put2(p, tm->min);
    *p++ = ':';
    return put2(p, tm->sec);
}
}  // namespace

int str_ieq(const char *a, const char *b) {
    const unsigned char *p = (const unsigned char *)a;
    const unsigned char *q = (const unsigned char *)b;
    while (*p != 0 && fold_ascii(*p) == fold_ascii(*q)) {
        p++;
        q++;
    }
    return (*p == 0 && *q == 0) ? 1 : 0;
}

int str_nieq(const char *a, const char *b, size_t n) {
    const unsigned char *p = (const unsigned char *)a;
    const unsigned char *q = (const unsigned char *)b;
    for (size_t i = 0; i < n; i++) {
        if (fold_ascii(p[i]) != fold_ascii(q[i])) {
            return 0;
        }
        if (p[i] == 0) {
            return 1;
        }
    }
    return 1;
}

const char *str_iprefix(const char *s, const char *prefix) {
    if (s == nullptr) {
        return nullptr;
    }
    const unsigned char *p = (const unsigned char *)s;
    const unsigned char *q = (const unsigned char *)prefix;
    while (*q != 0) {
        if (*p == 0 || fold_ascii(*p) != fold_ascii(*q)) {
            return nullptr;
        }
        p++;
        q++;
    }
    return (const char *)p;
}

// Digit runs compare as numbers (file2 < file10), letters without case;
// texts equal in that order are ordered byte-wise, so the result is a total
// order: File before file, file01 before file1.
int natcmp(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) {
        if (a == b) {
            return 0;
        }
        return a == nullptr ? -1 : 1;
    }
    const unsigned char *p = (const unsigned char *)a;
    const unsigned char *q = (const unsigned char *)b;
    for (;;) {
        if (*p == 0) {
            if (*q != 0) {
                return -1;
            }
            break;
        }
        if (*q == 0) {
            return 1;
        }
        if (is_digit(*p) && is_digit(*q)) {
            int c = natcmp_digits(&p, &q);
            if (c != 0) {
                return c;
            }
            continue;
        }
        unsigned char x = fold_ascii(*p);
        unsigned char y = fold_ascii(*q);
        if (x != y) {
            return x < y ? -1 : 1;
        }
        p++;
        q++;
    }
    int c = strcmp(a, b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// A key is the text with A-Z folded and each digit run written as '0', the
// run's length without its leading zeros (two bytes, high first: texts are
// names and tags, far shorter than 65536 bytes) and those digits. Runs meet
// runs at the same offsets and compare by length, then digits; and natcmp
// compares a digit with a non-digit as the digit's byte, which falls on the
// same side of any non-digit as '0' does.
size_t nat_key(const char *s, unsigned char *out) {
    const unsigned char *p = (const unsigned char *)s;
    size_t k = 0;
    while (*p != 0) {
        if (!is_digit(*p)) {
            out[k++] = fold_ascii(*p);
            p++;
            continue;
        }
        while (p[0] == '0' && is_digit(p[1])) {
            p++;
        }
        size_t len = 0;
        while (is_digit(p[len])) {
            len++;
        }
        out[k++] = '0';
        out[k++] = (unsigned char)(len >> 8);
        out[k++] = (unsigned char)len;
        memcpy(out + k, p, len);
        k += len;
        p += len;
    }
    return k;
}

// One range of "bytes" only. The syntax is judged whole before
// satisfiability: a reversed range is malformed (-1), not 416.
int range_parse(const char *hdr, long long size, long long *a, long long *b) {
    if (hdr == nullptr || size < 0) {
        return -1;
    }
    const char *p = str_iprefix(skip_ws(hdr), "bytes");
    if (p == nullptr) {
        return -1;
    }
    p = skip_ws(p);
    if (*p != '=') {
        return -1;
    }
    p = skip_ws(p + 1);
    if (*p == '-') {
        return range_suffix(p + 1, size, a, b);
    }
    long long first = 0;
    if (parse_ll(&p, &first) != 0) {
        return -1;
    }
    p = skip_ws(p);
    if (*p != '-') {
        return -1;
    }
    p = skip_ws(p + 1);
    long long last = -1;
    if (is_digit((unsigned char)*p)) {
        last = parse_last(&p);
        if (last < first) {
            return -1;
        }
    }
    p = skip_ws(p);
    if (*p != 0) {
        return -1;
    }
    if (first >= size) {
        return 416;
    }
    *a = first;
    *b = (last >= 0 && last < size) ? last : size - 1;
    return 0;
}

// A time that cannot be shown with a four-digit year is written as time 0.
// Always 19 characters: "YYYY-MM-DDThh:mm:ss".
void iso8601(int64_t t, char *out) {
    utc_tm tm;
    utc_fields(t, &tm);
    char *p = put4(out, (int)tm.year);
    *p++ = '-';
    p = put2(p, tm.mon + 1);
    *p++ = '-';
    p = put2(p, tm.mday);
    *p++ = 'T';
    p = put_clock(p, &tm);
    *p = 0;
}

// Always 29 characters: "Www, DD Mon YYYY hh:mm:ss GMT".
void http_date(int64_t t, char *out) {
    utc_tm tm;
    utc_fields(t, &tm);
    char *p = put3(out, wd[tm.wday]);
    *p++ = ',';
    *p++ = ' ';
    p = put2(p, tm.mday);
    *p++ = ' ';
    p = put3(p, mo[tm.mon]);
    *p++ = ' ';
    p = put4(p, (int)tm.year);
    *p++ = ' ';
    p = put_clock(p, &tm);
    memcpy(p, " GMT", 5);
}

// Strict dotted quad; the result is in network byte order (first part in
// the lowest-addressed byte). *out is left alone on failure.
int parse_ipv4(const char *s, uint32_t *out) {
    if (s == nullptr) {
        return -1;
    }
    unsigned char bytes[4];
    const char *p = s;
    for (int i = 0; i < 4; i++) {
        if (i > 0) {
            if (*p != '.') {
                return -1;
            }
            p++;
        }
        unsigned v = 0;
        if (ipv4_part(&p, &v) != 0) {
            return -1;
        }
        bytes[i] = (unsigned char)v;
    }
    if (*p != 0) {
        return -1;
    }
    memcpy(out, bytes, 4);
    return 0;
}
