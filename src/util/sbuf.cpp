// Growable NUL-terminated text buffer with a sticky out-of-memory flag, and
// the XML escaping of every value placed into XML text or attributes.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ormex_internal.h"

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

// The piece that stands for the ASCII byte c, or NULL when the byte is kept
// as it is; control bytes other than tab, line feed and carriage return
// are dropped ("" is returned).
const char *xml_ascii(unsigned char c) {
    switch (c) {
    case '&':
        return "&amp;";
    case '<':
        return "&lt;";
    case '>':
        return "&gt;";
    case '"':
        return "&quot;";
    case '\'':
        return "&apos;";
    case '\t':
    case '\n':
    case '\r':
        return nullptr;
    default:
        return c < 0x20 ? "" : nullptr;
    }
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
    sb_putn(b, s, strlen(s));
}

void sb_putc(sbuf *b, char c) {
    sb_putn(b, &c, 1);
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
        sb_putn(b, local, (size_t)len);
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

// Escapes the five XML specials, drops control bytes that XML cannot carry,
// and writes each byte sequence that is not well-formed UTF-8 (or is U+FFFE
// or U+FFFF) as U+FFFD, so the document stays well-formed whatever bytes a
// file name holds. Bytes that pass unchanged are appended a run at a time
// (a Browse page is mostly such runs); every entity is appended whole or not
// at all.
void sb_xml(sbuf *b, const char *s) {
    if (s == nullptr) {
        return;
    }
    const unsigned char *p = (const unsigned char *)s;
    const unsigned char *run = p;
    while (*p != 0) {
        const char *piece = nullptr;
        size_t skip = 1;
        if (*p < 0x80) {
            piece = xml_ascii(*p);
        } else {
            size_t valid = 1;
            size_t len = utf8_seq(p, &valid);
            if (len == 0) {
                piece = REPLACEMENT;
                skip = valid;
            } else {
                skip = len;
            }
        }
        if (piece == nullptr) {
            p += skip;
            continue;
        }
        if (p > run) {
            sb_putn(b, (const char *)run, (size_t)(p - run));
        }
        sb_puts(b, piece);
        p += skip;
        run = p;
    }
    if (p > run) {
        sb_putn(b, (const char *)run, (size_t)(p - run));
    }
}

const char *sb_str(const sbuf *b) {
    return b->p != nullptr ? b->p : "";
}
