// XML escaping into a text buffer: the five specials as entities, CR (and
// in attribute values TAB and LF) as character references, control bytes
// XML cannot carry dropped, and every byte sequence that is not well-formed
// UTF-8 (or is U+FFFE or U+FFFF) written as U+FFFD, so the document stays
// well-formed and reads back as written whatever bytes a file name holds.
// The same walk, with every piece escaped once more, serves the buffer's
// escaped mode, where a DIDL document is written straight into the SOAP
// Result that carries it.
#include <stdint.h>
#include <string.h>

#include "sbuf.h"
#include "sbuf_xml.h"

namespace {

const char REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD
constexpr size_t REPLACEMENT_N = sizeof REPLACEMENT - 1;

// Length of the well-formed UTF-8 sequence at s (avail bytes readable), or
// 0 when s does not start one. *valid receives the length of the longest
// prefix that could still begin a well-formed sequence (at least 1), so
// that one replacement character stands for it and the walk resumes right
// after it. Rejects overlong forms, surrogates, code points above
// U+10FFFF, and U+FFFE and U+FFFF, which XML does not allow as characters.
size_t utf8_seq(const unsigned char *s, size_t avail, size_t *valid) {
    unsigned char c = s[0];
    size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        lo = c == 0xE0 ? 0xA0 : 0x80;
        hi = c == 0xED ? 0x9F : 0xBF;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        lo = c == 0xF0 ? 0x90 : 0x80;
        hi = c == 0xF4 ? 0x8F : 0xBF;
    }
    *valid = 1;
    if (len == 0 || avail < 2 || s[1] < lo || s[1] > hi) {
        return 0;
    }
    for (size_t i = 2; i < len; i++) {
        *valid = i;
        if (i >= avail || s[i] < 0x80 || s[i] > 0xBF) {
            return 0;
        }
    }
    *valid = len;
    if (c == 0xEF && s[1] == 0xBF && (s[2] == 0xBE || s[2] == 0xBF)) {
        return 0;
    }
    return len;
}

// What the walk does with one byte: keep it in the current run, check the
// UTF-8 sequence it starts, or write the piece of its class instead (the
// empty piece drops a control byte that XML cannot carry). A raw CR would
// reach a reader as LF (XML normalises line ends), so it is always written
// as a character reference; in attribute values TAB and LF are too, since a
// reader turns raw ones into spaces.
enum : unsigned char {
    XC_KEEP, XC_UTF8, XC_AMP, XC_LT, XC_GT, XC_QUOT, XC_APOS, XC_DROP, XC_CR, XC_TAB, XC_LF,
    XC_COUNT,
};

struct xml_classes {
    unsigned char c[256];
};

constexpr xml_classes xml_classes_make(bool attr) {
    xml_classes t{};
    for (int i = 0; i < 256; i++) {
        unsigned char k = XC_KEEP;
        if (i >= 0x80) {
            k = XC_UTF8;
        } else if (i == '&') {
            k = XC_AMP;
        } else if (i == '<') {
            k = XC_LT;
        } else if (i == '>') {
            k = XC_GT;
        } else if (i == '"') {
            k = XC_QUOT;
        } else if (i == '\'') {
            k = XC_APOS;
        } else if (i == '\r') {
            k = XC_CR;
        } else if (i == '\t') {
            k = attr ? XC_TAB : XC_KEEP;
        } else if (i == '\n') {
            k = attr ? XC_LF : XC_KEEP;
        } else if (i < 0x20) {
            k = XC_DROP;  // NUL included: the walks stop before it anyway
        }
        t.c[i] = k;
    }
    return t;
}

constexpr xml_classes XML_TEXT = xml_classes_make(false);
constexpr xml_classes XML_ATTR = xml_classes_make(true);

// A piece padded to a fixed size, so writing it where there is room is one
// fixed-size store.
constexpr size_t PIECE_PAD = 16;
struct xml_piece {
    char s[PIECE_PAD];
    size_t n;
};

struct xml_pieces {
    xml_piece p[XC_COUNT];
};

constexpr const char *PIECE_TEXT[XC_COUNT] = {
    "", "", "&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "", "&#13;", "&#9;", "&#10;",
};

// The pieces, or (twice) the pieces as sb_xml writes them: every entity
// begins with "&", the only byte of any piece that escaping changes.
constexpr xml_pieces xml_pieces_make(bool twice) {
    xml_pieces t{};
    for (int k = 0; k < XC_COUNT; k++) {
        size_t n = 0;
        for (const char *s = PIECE_TEXT[k]; *s != 0; s++) {
            const char *e = twice && *s == '&' ? "&amp;" : nullptr;
            if (e == nullptr) {
                t.p[k].s[n++] = *s;
                continue;
            }
            for (; *e != 0; e++) {
                t.p[k].s[n++] = *e;
            }
        }
        t.p[k].n = n;
    }
    return t;
}

constexpr xml_pieces PIECES_ONCE = xml_pieces_make(false);
constexpr xml_pieces PIECES_TWICE = xml_pieces_make(true);

// One escaping: the classes, their pieces and the most bytes written for
// one input byte.
struct xml_map {
    const unsigned char *cls;
    const xml_piece *pieces;
    size_t grow;
};

constexpr size_t piece_max(const xml_pieces &t) {
    size_t m = REPLACEMENT_N;
    for (const xml_piece &p : t.p) {
        m = p.n > m ? p.n : m;
    }
    return m;
}
static_assert(piece_max(PIECES_ONCE) == XML_ESC_MAX, "the bound the header promises");
static_assert(piece_max(PIECES_TWICE) < PIECE_PAD, "a padded piece holds every piece");

const xml_map MAP_TEXT = {XML_TEXT.c, PIECES_ONCE.p, piece_max(PIECES_ONCE)};
const xml_map MAP_ATTR = {XML_ATTR.c, PIECES_ONCE.p, piece_max(PIECES_ONCE)};
const xml_map MAP_TEXT2 = {XML_TEXT.c, PIECES_TWICE.p, piece_max(PIECES_TWICE)};
const xml_map MAP_ATTR2 = {XML_ATTR.c, PIECES_TWICE.p, piece_max(PIECES_TWICE)};

// Bytes every map copies: printable ASCII other than the five specials.
constexpr bool plain_byte(unsigned c) {
    return c >= 0x20 && c < 0x80 && c != '&' && c != '<' && c != '>' && c != '"' && c != '\'';
}

typedef unsigned char v16 __attribute__((vector_size(16)));

// How many of the first left bytes at p are plain, found sixteen at a time
// where the run is long: a Browse result changes from runs to entities
// every dozen bytes, and a branch per byte costs more than a vector test.
inline size_t plain_run(const unsigned char *p, size_t left) {
    size_t i = 0;
    while (i + 16 <= left) {
        v16 x;
        memcpy(&x, p + i, 16);
        // Below 0x20 or from 0x80 on; '"'; '&' or '\''; '<' or '>'.
        v16 m = (v16)((v16)(x - 0x20) >= 0x60) | (v16)(x == 0x22) | (v16)((x | 1) == 0x27) |
                (v16)((x | 2) == 0x3E);
        uint64_t w[2];
        memcpy(w, &m, 16);
        if ((w[0] | w[1]) == 0) {
            i += 16;
            continue;
        }
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        return i + (w[0] != 0 ? (size_t)__builtin_ctzll(w[0]) / 8
                              : 8 + (size_t)__builtin_ctzll(w[1]) / 8);
#else
        break;
#endif
    }
    while (i < left && plain_byte(p[i])) {
        i++;
    }
    return i;
}

// Writes the escaping of [p, stop) at d, reading no further than end (a
// UTF-8 sequence begun before stop may run past it); returns the end of
// what it wrote and in *next where the walk goes on. With pad, pieces are
// written as padded stores, so d needs PIECE_PAD bytes of slack.
template <bool PAD>
char *esc_span(char *d, const xml_map *m, const unsigned char *p, const unsigned char *stop,
               const unsigned char *end, const unsigned char **next) {
    while (p < stop) {
        size_t left = (size_t)(stop - p);
        size_t i = plain_run(p, left);
        while (i < left && m->cls[p[i]] == XC_KEEP) {  // TAB and LF in text
            i++;
            i += plain_run(p + i, left - i);
        }
        memcpy(d, p, i);
        d += i;
        p += i;
        if (p == stop) {
            break;
        }
        unsigned char k = m->cls[*p];
        if (k == XC_UTF8) {
            size_t skip = 1;
            size_t len = utf8_seq(p, (size_t)(end - p), &skip);
            if (len != 0) {
                memcpy(d, p, len);
                d += len;
                skip = len;
            } else {
                memcpy(d, REPLACEMENT, REPLACEMENT_N);
                d += REPLACEMENT_N;
            }
            p += skip;
            continue;
        }
        memcpy(d, m->pieces[k].s, PAD ? PIECE_PAD : m->pieces[k].n);
        d += m->pieces[k].n;
        p++;
    }
    *next = p;
    return d;
}

// A round writes straight into the block, without a growth check per
// piece, over as much input as the free room holds at its worst: every
// byte at the map's growth, a UTF-8 sequence begun at the last byte, one
// padded store and the NUL. Rounds start only when the room holds
// ROUND_MIN bytes of input.
constexpr size_t ROUND_MIN = 64;

inline size_t round_len(const xml_map *m, size_t room) {
    size_t slack = 3 * m->grow + PIECE_PAD + 1;
    return room < m->grow * ROUND_MIN + slack ? 0 : (room - slack) / m->grow;
}

void raw_add(sbuf *b, const void *s, size_t n) {
    char *d = sb_claim(b, n);
    if (d != nullptr) {
        memcpy(d, s, n);
        sb_commit(b, d + n);
    }
}

// Where the room is short: the walk up to and including the first piece
// that replaces a byte, or to the end. The run before it is appended as one
// piece, the entity (or replacement character) as another, each whole or
// not at all.
const unsigned char *esc_step(sbuf *b, const xml_map *m, const unsigned char *p,
                              const unsigned char *end) {
    const unsigned char *run = p;
    while (p < end) {
        unsigned char k = m->cls[*p];
        if (k == XC_KEEP) {
            p++;
            continue;
        }
        const char *piece = REPLACEMENT;
        size_t pn = REPLACEMENT_N;
        size_t skip = 1;
        if (k == XC_UTF8) {
            size_t len = utf8_seq(p, (size_t)(end - p), &skip);
            if (len != 0) {
                p += len;
                continue;
            }
        } else {
            piece = m->pieces[k].s;
            pn = m->pieces[k].n;
        }
        raw_add(b, run, (size_t)(p - run));
        raw_add(b, piece, pn);
        return p + skip;
    }
    raw_add(b, run, (size_t)(p - run));
    return p;
}

// Escapes [s, s + n) into b by m, rounds where the block has room for
// them and steps elsewhere; once oom is set nothing more can be appended,
// so the walk stops.
void esc_buf(sbuf *b, const xml_map *m, const char *s, size_t n) {
    const unsigned char *p = (const unsigned char *)s;
    const unsigned char *end = p + n;
    while (p < end && b->oom == 0) {
        size_t max = round_len(m, b->cap - b->n);
        if (max == 0) {
            p = esc_step(b, m, p, end);
            continue;
        }
        const unsigned char *stop = (size_t)(end - p) < max ? end : p + max;
        char *d = esc_span<true>(b->p + b->n, m, p, stop, end, &p);
        sb_commit(b, d);
    }
}

inline size_t text_len(const char *s, size_t n) {
    const void *z = memchr(s, 0, n);
    return z != nullptr ? (size_t)((const char *)z - s) : n;
}

}  // namespace

// The pieces an escaped-mode builder appends are mostly short texts with
// nothing to escape (numbers, links, MIME types): those are one copy.
void xml_escape_plain(sbuf *b, const char *s, size_t n) {
    size_t k = plain_run((const unsigned char *)s, n);
    if (k == n) {
        sb_put_final(b, s, n);
        return;
    }
    sb_put_final(b, s, k);
    esc_buf(b, &MAP_TEXT, s + k, text_len(s + k, n - k));
}

void sb_xml(sbuf *b, const char *s) {
    if (s != nullptr) {
        esc_buf(b, b->esc ? &MAP_TEXT2 : &MAP_TEXT, s, strlen(s));
    }
}

void sb_xml_attr(sbuf *b, const char *s) {
    if (s != nullptr) {
        esc_buf(b, b->esc ? &MAP_ATTR2 : &MAP_ATTR, s, strlen(s));
    }
}

char *xml_escape_to(char *d, const char *s, size_t n) {
    size_t k = plain_run((const unsigned char *)s, n);
    memcpy(d, s, k);
    if (k == n) {
        return d + k;
    }
    const unsigned char *p = (const unsigned char *)s + k;
    const unsigned char *end = p + text_len(s + k, n - k);
    return esc_span<false>(d + k, &MAP_TEXT, p, end, end, &p);
}
