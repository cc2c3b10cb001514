// Small allocation-free text helpers shared by the protocol code: ASCII
// case-insensitive comparisons, natural order, decimal numbers, the Range
// header, dates and dotted-quad IPv4 literals.
#ifndef ORMEX_UTIL_TEXT_H
#define ORMEX_UTIL_TEXT_H

#include <stddef.h>
#include <stdint.h>

// The one ASCII case folding: only A-Z fold; bytes of 128 and above stand
// for themselves. Every case-insensitive comparison here uses it.
inline unsigned char fold_ascii(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? (unsigned char)(c | 0x20) : c;
}

int str_ieq(const char *a, const char *b);
int str_nieq(const char *a, const char *b, size_t n);
const char *str_iprefix(const char *s, const char *prefix);
int natcmp(const char *a, const char *b);
// A natural-order sort key of s into out (at most NAT_KEY_PER_BYTE bytes
// per byte of s); its length. Byte order of keys (memcmp, then the shorter
// first) is natcmp's order before its final byte-wise tie-break.
constexpr size_t NAT_KEY_PER_BYTE = 4;  // a one-digit run: marker, length, digit
size_t nat_key(const char *s, unsigned char *out);
// The one decimal reader: the run of ASCII digits at s (nothing else: no
// blank, no sign), its value saturating at cap so an overlong number can
// never wrap into range. *end points past the last digit; *end == s when
// there was none (the value is then 0).
uint64_t dec_read(const char *s, uint64_t cap, const char **end);
// What a C-library number reader takes before the digits: white space of
// the C locale and one sign. Returns where the digits may start; *neg is 1
// after a '-'.
const char *skip_blanks_sign(const char *s, int *neg);
int range_parse(const char *hdr, long long size, long long *a, long long *b);
void iso8601(int64_t t, char *out);    // out: at least 32 bytes
void http_date(int64_t t, char *out);  // out: at least 40 bytes
int parse_ipv4(const char *s, uint32_t *out);
// Writes the message into err (errn bytes; nothing when errn is 0) and
// returns code: the one way internal functions report a failure.
int put_err(char *err, size_t errn, int code, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// The canonical dotted-decimal text of addr (network byte order).
void ipv4_text(uint32_t addr_be, char *out, size_t n);

#endif  // ORMEX_UTIL_TEXT_H
