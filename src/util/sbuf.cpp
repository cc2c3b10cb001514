// Growable NUL-terminated text buffer with a sticky out-of-memory flag. The
// XML escaping, and the escaped mode's appends, are in sbuf_xml.cpp.
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "mem.h"
#include "sbuf.h"
#include "sbuf_xml.h"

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

}  // namespace

void sb_init(sbuf *b) {
    b->p = nullptr;
    b->n = 0;
    b->cap = 0;
    b->oom = 0;
    b->esc = 0;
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
    b->esc = 0;
}

void sb_set_escaped(sbuf *b, int on) {
    b->esc = on != 0;
}

void sb_putn(sbuf *b, const char *s, size_t n) {
    if (b->oom) {
        return;
    }
    if (b->esc) {
        xml_escape_plain(b, s, n);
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
    if (b->esc) {
        // Formatted aside, then escaped like any other append.
        char *t = (char *)mem_malloc((size_t)len + 1);
        if (t == nullptr) {
            b->oom = 1;
            return;
        }
        va_start(ap, fmt);
        vsnprintf(t, (size_t)len + 1, fmt, ap);
        va_end(ap);
        xml_escape_plain(b, t, (size_t)len);
        free(t);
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

const char *sb_str(const sbuf *b) {
    return b->p != nullptr ? b->p : "";
}
