// The chunked transfer coding of request bodies, decoded incrementally from
// whatever bytes have arrived. Strict about framing (CR LF line ends, hex
// sizes, bounded size lines and trailers), so the end of a body is the same
// for every reader; the decoded body is bounded by its caller's limit.
#include <string.h>

#include "../limits.h"
#include "http.h"

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// A byte a chunk extension or a trailer line may hold: visible text,
// blanks and obs-text; no control byte.
bool line_byte_ok(unsigned char c) {
    return c == '\t' || (c >= 0x20 && c != 0x7f);
}

// One byte of the chunk-size line: hex digits, then optional blanks, then
// CR LF or ";" and the extensions. Blanks end the size: a digit after
// them ("7c 2") is refused, not read as part of another size. 0 to go on,
// else the status.
int size_byte(chunk_dec *d, char c) {
    int h = hex_value(c);
    if (d->st == CK_SIZE && h >= 0) {
        d->ndig++;
        if (d->size > (size_t)MAX_BODY) {
            return 413;
        }
        d->size = d->size * 16 + (size_t)h;
        return 0;
    }
    if (d->ndig == 0) {
        return 400;
    }
    if (c == '\r') {
        d->st = CK_SIZE_LF;
        return 0;
    }
    if (d->st != CK_EXT && (c == ' ' || c == '\t')) {
        d->st = CK_SIZE_BWS;
        return 0;
    }
    if (d->st != CK_EXT && c == ';') {
        d->st = CK_EXT;
        return 0;
    }
    if (d->st == CK_EXT && line_byte_ok((unsigned char)c)) {
        return 0;
    }
    return 400;
}

// The CR LF that ends the size line starts the chunk's data, or the
// trailers after the last chunk.
int size_end(chunk_dec *d, size_t limit) {
    if (d->size > limit - d->out) {
        return 413;
    }
    d->st = d->size == 0 ? CK_TRAILER : CK_DATA;
    return 0;
}

// One byte of the trailer section: lines until an empty one, all ignored.
int trailer_byte(chunk_dec *d, char c) {
    if (d->st == CK_TRAILER_LF) {
        if (c != '\n') {
            return 400;
        }
        d->st = d->line == 0 ? CK_DONE : CK_TRAILER;
        d->line = 0;
        return 0;
    }
    if (c == '\r') {
        d->st = CK_TRAILER_LF;
        return 0;
    }
    d->line++;
    d->trailer++;
    if (!line_byte_ok((unsigned char)c) || d->trailer > (size_t)CHUNK_TRAILER_MAX) {
        return 400;
    }
    return 0;
}

}  // namespace

void chunk_init(chunk_dec *d) {
    memset(d, 0, sizeof *d);
    d->st = CK_SIZE;
}

// Data bytes are copied in runs; every other byte goes through the state
// of its line. A size line longer than CHUNK_LINE_MAX is refused, so a
// peer cannot make the reader keep a line forever.
int chunk_feed(chunk_dec *d, const char *p, size_t n, char *out, size_t limit, size_t *used) {
    size_t i = 0;
    int rc = 0;
    while (i < n && rc == 0 && d->st != CK_DONE) {
        char c = p[i];
        if (d->st == CK_DATA) {
            size_t k = n - i < d->size ? n - i : d->size;
            memcpy(out + d->out, p + i, k);
            d->out += k;
            d->size -= k;
            i += k;
            if (d->size == 0) {
                d->st = CK_DATA_CR;
            }
            continue;
        }
        i++;
        if (d->st == CK_SIZE || d->st == CK_SIZE_BWS || d->st == CK_EXT) {
            d->line++;
            rc = d->line > (size_t)CHUNK_LINE_MAX ? 400 : size_byte(d, c);
        } else if (d->st == CK_SIZE_LF) {
            rc = c != '\n' ? 400 : size_end(d, limit);
            d->line = 0;
        } else if (d->st == CK_DATA_CR) {
            rc = c != '\r' ? 400 : 0;
            d->st = CK_DATA_LF;
        } else if (d->st == CK_DATA_LF) {
            rc = c != '\n' ? 400 : 0;
            d->st = CK_SIZE;
            d->ndig = 0;
        } else {
            rc = trailer_byte(d, c);
        }
    }
    *used = i;
    if (rc != 0) {
        return rc;
    }
    return d->st == CK_DONE ? 1 : 0;
}
