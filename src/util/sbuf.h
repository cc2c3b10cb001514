// Growable NUL-terminated text buffer with a sticky oom flag: append many
// times, judge once at the end. A zeroed record is a valid empty buffer.
// Also the XML escaping of every value placed into XML text or attributes.
#ifndef ORMEX_UTIL_SBUF_H
#define ORMEX_UTIL_SBUF_H

#include <stddef.h>

struct sbuf {
    char *p;
    size_t n;
    size_t cap;
    int oom;
    // Escaped mode (sb_set_escaped): every append is written XML-escaped
    // once more, as sb_xml would later write the whole text.
    int esc;
};

void sb_init(sbuf *b);
void sb_free(sbuf *b);
void sb_reset(sbuf *b);
void sb_putn(sbuf *b, const char *s, size_t n);
void sb_puts(sbuf *b, const char *s);
void sb_putc(sbuf *b, char c);
void sb_printf(sbuf *b, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// XML escaping for element text; sb_xml_attr also writes TAB and LF as
// character references, for attribute values.
void sb_xml(sbuf *b, const char *s);
void sb_xml_attr(sbuf *b, const char *s);
const char *sb_str(const sbuf *b);
// Escaped mode on or off. While on, each append writes what sb_xml of the
// appended text would: sb_putn, sb_puts, sb_putc and sb_printf escape what
// they are given, and sb_xml and sb_xml_attr write their escaped text
// escaped once more. A document built so equals the same document built
// plainly and then escaped with sb_xml, without the plain copy. sb_claim
// room is the exception: the caller writes final bytes there itself. Off
// after sb_init, sb_free and sb_reset.
void sb_set_escaped(sbuf *b, int on);

// The most bytes sb_xml writes for one byte of its input.
constexpr size_t XML_ESC_MAX = 6;
// sb_xml's escaping of the n bytes at s (up to the first NUL among them)
// written at d, which has room for XML_ESC_MAX * n bytes; returns the end
// of what it wrote. For builders that write escaped text into claimed room.
char *xml_escape_to(char *d, const char *s, size_t n);
// Makes room for add more bytes by the growth rule, so a text of about that
// size is then built without reallocating; sets oom when that fails.
void sb_reserve(sbuf *b, size_t add);
// Writing in place: sb_claim makes room for add more bytes by the growth
// rule and returns where they go (NULL once oom is set, a failed growth
// included); the caller writes at most add bytes there, and sb_commit with
// the end of what it wrote makes them part of the text. The bytes are
// taken as written, in escaped mode too.
char *sb_claim(sbuf *b, size_t add);
void sb_commit(sbuf *b, const char *end);

// sb_putn with its common case, a plain block with room, inlined: for builders
// that append many short pieces. With a block, cap > n, so cap - n cannot
// wrap; without one (cap 0) the test fails and sb_putn makes the block.
inline void sb_add(sbuf *b, const char *s, size_t n) {
    if ((b->oom | b->esc) == 0 && n < b->cap - b->n) {
        __builtin_memcpy(b->p + b->n, s, n);
        b->n += n;
        b->p[b->n] = 0;
        return;
    }
    sb_putn(b, s, n);
}

// Appends n bytes as they are, in escaped mode too: for text that is
// already in its final form.
inline void sb_put_final(sbuf *b, const char *s, size_t n) {
    char *d = sb_claim(b, n);
    if (d != nullptr) {
        __builtin_memcpy(d, s, n);
        sb_commit(b, d + n);
    }
}

// A literal of printable ASCII together with its escaped form, both made at
// compile time, so a builder in escaped mode copies its fixed texts instead
// of escaping them on every request.
template <size_t N>
struct sb_lit_t {
    char plain[N];
    char esc[N * XML_ESC_MAX];
    size_t pn;
    size_t en;
};

template <size_t N>
constexpr sb_lit_t<N> sb_lit_make(const char (&s)[N]) {
    sb_lit_t<N> t{};
    for (size_t i = 0; i + 1 < N; i++) {
        char c = s[i];
        t.plain[t.pn++] = c;
        const char *e = c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;"
                      : c == '"' ? "&quot;" : c == '\'' ? "&apos;" : nullptr;
        if (e == nullptr) {
            t.esc[t.en++] = c;
            continue;
        }
        for (; *e != 0; e++) {
            t.esc[t.en++] = *e;
        }
    }
    return t;
}

template <size_t N>
inline void sb_put_lit(sbuf *b, const sb_lit_t<N> &l) {
    if (b->esc) {
        sb_put_final(b, l.esc, l.en);
    } else {
        sb_add(b, l.plain, l.pn);
    }
}

// Appends the literal s in the form b's mode asks for.
#define SB_LIT(b, s)                                              \
    do {                                                          \
        static constexpr auto sb_lit_ = sb_lit_make(s);           \
        sb_put_lit((b), sb_lit_);                                 \
    } while (0)

#endif  // ORMEX_UTIL_SBUF_H
