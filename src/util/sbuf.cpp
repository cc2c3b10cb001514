// Growable NUL-terminated text buffer with a sticky out-of-memory flag, and
// the XML escaping of every value placed into XML text or attributes.
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "mem.h"
#include "sbuf.h"

namespace {
constexpr size_t SB_FIRST = 256;  // first block; capacity doubles from here
constexpr size_t SB_LOCAL = 512;  // sb_printf's one-pass stack buffer

// 0 when the block can take add more bytes plus the NUL. On failure sets
// oom and leaves block, text and capacity as they were.
int sb_grow(sbuf *b, size_t add) {
    if (add > SIZE_MAX - b->n - 1) {
        b->oom = 1;
        return -1;
    }
    size_t need = b->n + add + 1;
    if (need <= b->cap) {
        return 0;
    }
    size_t nc = b->cap != 0 ? b->cap : SB_FIRST;
    while (nc < need) {
        if (nc > SIZE_MAX / 2) {
            b->oom = 1;
            return -1;
        }
        nc *= 2;
    }
    char *p = (char *)mem_realloc(b->p, nc);
    if (p == nullptr) {
        b->oom = 1;
        return -1;
    }
    b->p = p;
    b->cap = nc;
    return 0;
}

const char REPLACEMENT[] = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at s, or 0 when s does not start
// one. *valid receives the length of the longest prefix that could still
// begin a well-formed sequence (at least 1), so that one replacement
// character stands for it and the walk resumes right after it. Rejects
// overlong forms, surrogates, code points above U+10FFFF, and U+FFFE and
// U+FFFF, which XML does not allow as characters.
size_t utf8_seq(const unsigned char *s, size_t *valid) {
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
    if (len == 0) {
        return 0;
    }
    if (s[1] < lo || s[1] > hi) {
        return 0;
    }
    for (size_t i = 2; i < len; i++) {
        *valid = i;
        if (s[i] < 0x80 || s[i] > 0xBF) {
            return 0;
        }
    }
    *valid = len;
    if (c == 0xEF && s[1] == 0xBF && (s[2] == 0xBE || s[2] == 0xBF)) {
        return 0;
    }
    return len;
}

// What sb_xml does with one byte: keep it in the current run, stop at the
// terminating NUL, check the UTF-8 sequence it starts, or write the piece of
// its class instead (the empty piece drops a control byte that XML cannot
// carry). A raw CR would reach a reader as LF (XML normalises line ends),
// so it is always written as a character reference; in attribute values
// TAB and LF are too, since a reader turns raw ones into spaces.
enum : unsigned char {
    XC_KEEP, XC_END, XC_UTF8, XC_AMP, XC_LT, XC_GT, XC_QUOT, XC_APOS, XC_DROP,
    XC_CR, XC_TAB, XC_LF,
};

struct xml_piece {
    const char *s;
    size_t n;
};

constexpr xml_piece XML_PIECES[] = {
    {nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {"&amp;", 5}, {"&lt;", 4},
    {"&gt;", 4},  {"&quot;", 6}, {"&apos;", 6}, {"", 0}, {"&#13;", 5}, {"&#9;", 4}, {"&#10;", 5},
};
static_assert(sizeof XML_PIECES / sizeof XML_PIECES[0] == XC_LF + 1, "one piece per class");

struct xml_classes {
    unsigned char c[256];
};

constexpr xml_classes xml_classes_make(bool attr) {
    xml_classes t{};
    for (int i = 0; i < 256; i++) {
        unsigned char k = XC_KEEP;
        if (i == 0) {
            k = XC_END;
        } else if (i >= 0x80) {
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
            k = XC_DROP;
        }
        t.c[i] = k;
    }
    return t;
}

constexpr xml_classes XML_TEXT = xml_classes_make(false);
constexpr xml_classes XML_ATTR = xml_classes_make(true);

// An escaping round writes straight into the block, without a growth check
// per piece, over as much input as the free room holds at its worst: each
// byte written as at most six ("&quot;"), a UTF-8 sequence begun at the last
// byte, the eight bytes of the last entity's store, and the NUL. Rounds
// start only when the room holds XML_ROUND_MIN bytes of input.
constexpr size_t XML_ROUND_MIN = 64;
constexpr size_t XML_SLACK = 6 * 3 + 8 + 1;

inline size_t xml_round_len(size_t room) {
    return room < 6 * XML_ROUND_MIN + XML_SLACK ? 0 : (room - XML_SLACK) / 6;
}

// The entities padded to eight bytes, so each is one fixed-size store.
constexpr char XML_PIECE8[][8] = {
    {0}, {0}, {0}, {'&', 'a', 'm', 'p', ';'}, {'&', 'l', 't', ';'},
    {'&', 'g', 't', ';'}, {'&', 'q', 'u', 'o', 't', ';'}, {'&', 'a', 'p', 'o', 's', ';'}, {0},
    {'&', '#', '1', '3', ';'}, {'&', '#', '9', ';'}, {'&', '#', '1', '0', ';'},
};
static_assert(sizeof XML_PIECE8 / sizeof XML_PIECE8[0] == XC_LF + 1, "one piece per class");

// True when none of the eight bytes at p needs more than a copy.
inline bool xml_keep8(const unsigned char *c, const unsigned char *p) {
    return (c[p[0]] | c[p[1]] | c[p[2]] | c[p[3]] | c[p[4]] | c[p[5]] | c[p[6]] | c[p[7]]) ==
           XC_KEEP;
}

// One round of sb_xml over at most max bytes of [p, end), the block having
// room for them at their worst: the same bytes the piecewise walk appends.
// Each run of kept bytes is found first, eight bytes at a time while the
// round lasts, and copied at once; a branch per byte costs more, as the
// escaped DIDL of a Browse result changes from runs to entities every
// dozen bytes. Returns where the walk goes on.
const unsigned char *xml_round(sbuf *b, const unsigned char *c, const unsigned char *p,
                               const unsigned char *end, size_t max) {
    char *d = b->p + b->n;
    size_t left = (size_t)(end - p) < max ? (size_t)(end - p) : max;
    while (left > 0) {
        size_t i = 0;
        while (i + 8 <= left && xml_keep8(c, p + i)) {
            i += 8;
        }
        while (i < left && c[p[i]] == XC_KEEP) {
            i++;
        }
        memcpy(d, p, i);
        d += i;
        p += i;
        left -= i;
        if (left == 0) {
            break;
        }
        unsigned char k = c[*p];
        size_t skip = 1;
        if (k == XC_UTF8) {
            size_t len = utf8_seq(p, &skip);
            if (len != 0) {
                memcpy(d, p, len);
                d += len;
                skip = len;
            } else {
                memcpy(d, REPLACEMENT, sizeof REPLACEMENT - 1);
                d += sizeof REPLACEMENT - 1;
            }
        } else {
            memcpy(d, XML_PIECE8[k], 8);
            d += XML_PIECES[k].n;
        }
        p += skip;
        left = skip < left ? left - skip : 0;
    }
    b->n = (size_t)(d - b->p);
    b->p[b->n] = 0;
    return p;
}

// The piecewise walk at p up to and including the first piece that replaces
// a byte, or to the end: the run before it is appended as one piece, the
// entity (or replacement character) as another, each whole or not at all.
const unsigned char *xml_step(sbuf *b, const unsigned char *c, const unsigned char *p) {
    const unsigned char *run = p;
    for (;;) {
        while (c[*p] == XC_KEEP) {
            p++;
        }
        unsigned char k = c[*p];
        if (k == XC_END) {
            break;
        }
        const char *piece = REPLACEMENT;
        size_t pn = sizeof REPLACEMENT - 1;
        size_t skip = 1;
        if (k == XC_UTF8) {
            size_t len = utf8_seq(p, &skip);
            if (len != 0) {
                p += len;
                continue;
            }
        } else {
            piece = XML_PIECES[k].s;
            pn = XML_PIECES[k].n;
        }
        if (p > run) {
            sb_add(b, (const char *)run, (size_t)(p - run));
        }
        sb_add(b, piece, pn);
        return p + skip;
    }
    if (p > run) {
        sb_add(b, (const char *)run, (size_t)(p - run));
    }
    return p;
}
}  // namespace

void sb_init(sbuf *b) {
    b->p = nullptr;
    b->n = 0;
    b->cap = 0;
    b->oom = 0;
}

void sb_free(sbuf *b) {
    free(b->p);
    sb_init(b);
}

// Keeps the block, so a reused buffer stops allocating at its working size.
void sb_reset(sbuf *b) {
    b->n = 0;
    if (b->p != nullptr) {
        b->p[0] = 0;
    }
    b->oom = 0;
}

void sb_putn(sbuf *b, const char *s, size_t n) {
    if (b->oom) {
        return;
    }
    if (sb_grow(b, n) != 0) {
        return;
    }
    if (n > 0) {
        memcpy(b->p + b->n, s, n);
    }
    b->n += n;
    b->p[b->n] = 0;
}

void sb_puts(sbuf *b, const char *s) {
    if (s == nullptr) {
        return;
    }
    sb_add(b, s, strlen(s));
}

void sb_putc(sbuf *b, char c) {
    sb_add(b, &c, 1);
}

void sb_reserve(sbuf *b, size_t add) {
    if (b->oom) {
        return;
    }
    sb_grow(b, add);
}

char *sb_claim(sbuf *b, size_t add) {
    if (b->oom || sb_grow(b, add) != 0) {
        return nullptr;
    }
    return b->p + b->n;
}

void sb_commit(sbuf *b, const char *end) {
    b->n = (size_t)(end - b->p);
    b->p[b->n] = 0;
}

// Short texts are formatted once on the stack and copied; longer ones are
// formatted a second time straight into the block.
void sb_printf(sbuf *b, const char *fmt, ...) {
    char local[SB_LOCAL];
    va_list ap;
    va_start(ap, fmt);
    int len = vsnprintf(local, sizeof local, fmt, ap);
    va_end(ap);
    if (len < 0) {
        return;
    }
    if ((size_t)len < sizeof local) {
        sb_add(b, local, (size_t)len);
        return;
    }
    if (b->oom) {
        return;
    }
    if (sb_grow(b, (size_t)len) != 0) {
        return;
    }
    va_start(ap, fmt);
    vsnprintf(b->p + b->n, (size_t)len + 1, fmt, ap);
    va_end(ap);
    b->n += (size_t)len;
}

namespace {

// Escapes the five XML specials, writes CR as a character reference (and,
// with the attribute classes, TAB and LF), drops control bytes that XML
// cannot carry, and writes each byte sequence that is not well-formed UTF-8
// (or is U+FFFE or U+FFFF) as U+FFFD, so the document stays well-formed
// and reads back as written whatever bytes a file name holds. Where the
// block has room for the worst case, rounds of input are written straight
// into it (the escaped DIDL of a Browse result is such a long text);
// elsewhere the walk appends piece by piece, and an entity is appended
// whole or not at all. Once oom is set, nothing more can be appended, so
// the walk stops.
void xml_escape(sbuf *b, const unsigned char *c, const char *s) {
    if (s == nullptr) {
        return;
    }
    const unsigned char *p = (const unsigned char *)s;
    const unsigned char *end = p + strlen(s);
    while (p < end && b->oom == 0) {
        size_t max = xml_round_len(b->cap - b->n);
        if (max > 0) {
            p = xml_round(b, c, p, end, max);
        } else {
            p = xml_step(b, c, p);
        }
    }
}
}  // namespace

void sb_xml(sbuf *b, const char *s) {
    xml_escape(b, XML_TEXT.c, s);
}

void sb_xml_attr(sbuf *b, const char *s) {
    xml_escape(b, XML_ATTR.c, s);
}

const char *sb_str(const sbuf *b) {
    return b->p != nullptr ? b->p : "";
}
