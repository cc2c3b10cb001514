// ID3 tags: ID3v2.2 to 2.4 (frames read one by one, text converted to
// UTF-8, a whole-tag unsynchronisation undone in a bounded buffer, the front
// cover recorded as a byte range only where the stored bytes are the image)
// and ID3v1 in the last 128 bytes.
#include <string.h>

#include "meta_io.h"

namespace {

enum : int {
    UNSYNC_BUF = 32768,  // bytes of an unsynchronised tag that are decoded
    FRAME_HEAD = 512,    // bytes of one frame read: text frames and APIC heads
};

// The tag body: in the file at base, or decoded into mem.
struct view {
    msrc *s;
    long long base;
    const unsigned char *mem;
    long long n;
};

long long view_get(const view *v, long long off, unsigned char *buf, size_t n) {
    if (off < 0 || off >= v->n) {
        return 0;
    }
    if ((long long)n > v->n - off) {
        n = (size_t)(v->n - off);
    }
    if (v->mem != nullptr) {
        memcpy(buf, v->mem + off, n);
        return (long long)n;
    }
    return msrc_read(v->s, v->base + off, buf, n) == 0 ? (long long)n : -1;
}

uint32_t syncsafe(const unsigned char *p) {
    return ((uint32_t)(p[0] & 0x7F) << 21) | ((uint32_t)(p[1] & 0x7F) << 14) |
           ((uint32_t)(p[2] & 0x7F) << 7) | (p[3] & 0x7F);
}

// Drops each 0x00 that follows 0xFF, in place; the new length.
size_t unsync(unsigned char *p, size_t n) {
    size_t k = 0;
    for (size_t i = 0; i < n; i++) {
        p[k++] = p[i];
        if (p[i] == 0xFF && i + 1 < n && p[i + 1] == 0) {
            i++;
        }
    }
    return k;
}

bool id_char(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool valid_id(const unsigned char *p, int n) {
    for (int i = 0; i < n; i++) {
        if (!id_char(p[i])) {
            return false;
        }
    }
    return true;
}

// Frame IDs of interest in v2.3/2.4 spelling; v2.2 IDs are mapped to them.
uint32_t id_of(const unsigned char *p, int ver) {
    if (ver >= 3) {
        return be32(p);
    }
    struct pair {
        const char *v2;
        const char *v3;
    };
    static const pair MAP[] = {
        {"TT2", "TIT2"}, {"TP1", "TPE1"}, {"TP2", "TPE2"}, {"TAL", "TALB"}, {"TCO", "TCON"},
        {"TRK", "TRCK"}, {"TYE", "TYER"}, {"PIC", "APIC"}, {"TPA", "TPOS"},
    };
    for (const pair &m : MAP) {
        if (memcmp(p, m.v2, 3) == 0) {
            return be32((const unsigned char *)m.v3);
        }
    }
    return 0;
}

// TCON: "(nn)", "(nn)Text", "nn" or plain text.
void genre(meta_info *mi, const unsigned char *p, size_t n) {
    if (mi->tags[MT_GENRE][0] != 0 || n < 1) {
        return;
    }
    char t[META_TEXT];
    text_put(t, p + 1, n - 1, p[0]);
    const char *s = t;
    unsigned g = 0;
    bool num = false;
    if (s[0] == '(' && s[1] >= '0' && s[1] <= '9') {
        const char *q = s + 1;
        while (*q >= '0' && *q <= '9' && g < 1000) {
            g = g * 10 + (unsigned)(*q++ - '0');
        }
        if (*q == ')') {
            num = true;
            s = q + 1;
        }
    } else if (s[0] >= '0' && s[0] <= '9') {
        const char *q = s;
        while (*q >= '0' && *q <= '9' && g < 1000) {
            g = g * 10 + (unsigned)(*q++ - '0');
        }
        if (*q == 0) {
            num = true;
            s = q;
        }
    }
    if (*s == 0 && num) {
        s = genre_name(g);
    }
    if (s != nullptr && *s != 0) {
        tag_set(mi, MT_GENRE, (const unsigned char *)s, strlen(s), TE_UTF8);
    }
}

// APIC/PIC at file offset data (the frame's data, n bytes in all, of which
// the first k are in p): records the picture if it is the first front cover.
void picture(msrc *s, meta_info *mi, const unsigned char *p, size_t k, long long data, long long n,
             int ver, bool *have_front) {
    if (*have_front || k < 4) {
        return;
    }
    int enc = p[0];
    size_t at = 1;
    if (ver == 2) {
        at += 3;
    } else {
        while (at < k && p[at] != 0) {
            at++;
        }
        at++;
    }
    if (at >= k) {
        return;
    }
    int type = p[at++];
    bool wide = enc == TE_UTF16 || enc == TE_UTF16BE;
    while (at < k) {
        if (wide) {
            if (at + 1 < k && p[at] == 0 && p[at + 1] == 0) {
                at += 2;
                break;
            }
            at += 2;
        } else {
            if (p[at++] == 0) {
                break;
            }
        }
    }
    if (at >= k || (long long)at >= n) {
        return;
    }
    unsigned char m[4];
    if (msrc_read(s, data + (long long)at, m, 4) != 0) {
        return;
    }
    art_offer(mi, m, data + (long long)at, clamp32((uint64_t)(n - (long long)at)), (uint32_t)type, have_front);
}

struct frame_ctx {
    meta_info *mi;
    view v;
    int ver;
    bool have_front;
    char tdat[META_TEXT];  // v2.3 TDAT "DDMM", joined to TYER's year at the end
    char tdor[META_TEXT];  // the original release date: only when no other date is given
};

// One frame whose data is at offset d of the view, n bytes, with v2.3/2.4
// flags fl (0 for v2.2).
void frame(frame_ctx *c, uint32_t id, long long d, long long n, unsigned fl) {
    bool fr_unsync = false;
    if (c->ver == 3) {
        if (fl & 0xC0) {
            return;  // compressed or encrypted
        }
        if (fl & 0x20) {
            d++;
            n--;
        }
    } else if (c->ver == 4) {
        if (fl & 0x0C) {
            return;
        }
        int extra = ((fl & 0x40) ? 1 : 0) + ((fl & 0x01) ? 4 : 0);
        d += extra;
        n -= extra;
        fr_unsync = (fl & 0x02) != 0;
    }
    if (n <= 0) {
        return;
    }
    unsigned char p[FRAME_HEAD];
    long long k = view_get(&c->v, d, p, n < FRAME_HEAD ? (size_t)n : sizeof p);
    if (k <= 0) {
        return;
    }
    if (fr_unsync) {
        k = (long long)unsync(p, (size_t)k);
    }
    meta_info *mi = c->mi;
    switch (id) {
        case fourcc("TIT2"): tag_set(mi, MT_TITLE, p + 1, (size_t)k - 1, p[0]); break;
        case fourcc("TPE1"): tag_set(mi, MT_ARTIST, p + 1, (size_t)k - 1, p[0]); break;
        case fourcc("TPE2"): tag_set(mi, MT_ALBUM_ARTIST, p + 1, (size_t)k - 1, p[0]); break;
        case fourcc("TALB"): tag_set(mi, MT_ALBUM, p + 1, (size_t)k - 1, p[0]); break;
        case fourcc("TCON"): genre(mi, p, (size_t)k); break;
        case fourcc("TDRC"):
        case fourcc("TYER"): tag_set(mi, MT_DATE, p + 1, (size_t)k - 1, p[0]); break;
        case fourcc("TDOR"): text_put(c->tdor, p + 1, (size_t)k - 1, p[0]); break;
        case fourcc("TDAT"): text_put(c->tdat, p + 1, (size_t)k - 1, p[0]); break;
        case fourcc("TRCK"):
            if (mi->track == 0) {
                char t[META_TEXT];
                text_put(t, p + 1, (size_t)k - 1, p[0]);
                mi->track = track_of(t, strlen(t));
            }
            break;
        case fourcc("TPOS"):
            if (mi->disc == 0) {
                char t[META_TEXT];
                text_put(t, p + 1, (size_t)k - 1, p[0]);
                mi->disc = track_of(t, strlen(t));
            }
            break;
        case fourcc("APIC"):
            // A byte range of the file only when nothing was changed in storing it.
            if (c->v.mem == nullptr && !fr_unsync) {
                picture(c->v.s, mi, p, (size_t)k, c->v.base + d, n, c->ver, &c->have_front);
            }
            break;
        default: break;
    }
}

// Whether a v2.4 frame ending at at lands on the end of the view, on its
// padding or on the next frame's ID.
bool next_frame_at(const view *v, long long at) {
    unsigned char nx[4];
    return at >= v->n || (view_get(v, at, nx, 4) == 4 && (nx[0] == 0 || valid_id(nx, 4)));
}

// Walks the frames of the view from off.
void frames(frame_ctx *c, long long off) {
    int hl = c->ver == 2 ? 6 : 10;
    for (int i = 0; i < META_STEPS && off + hl <= c->v.n; i++) {
        unsigned char h[10];
        if (view_get(&c->v, off, h, (size_t)hl) != hl || h[0] == 0) {
            return;
        }
        if (!valid_id(h, c->ver == 2 ? 3 : 4)) {
            return;
        }
        long long size;
        if (c->ver == 2) {
            size = be24(h + 3);
        } else if (c->ver == 3) {
            size = be32(h + 4);
        } else {
            size = syncsafe(h + 4);
            // Some writers store plain sizes in v2.4; take the reading that
            // lands on the next frame or the end.
            long long plain = be32(h + 4);
            if (plain != size && off + hl + plain <= c->v.n) {
                bool ss_ok = next_frame_at(&c->v, off + hl + size);
                bool pl_ok = next_frame_at(&c->v, off + hl + plain);
                if (!ss_ok && pl_ok) {
                    size = plain;
                }
            }
        }
        if (size > c->v.n - off - hl) {
            return;
        }
        frame(c, id_of(h, c->ver), off + hl, size, c->ver == 2 ? 0 : h[9]);
        off += hl + size;
    }
}

// A bare year from TYER with a "DDMM" from TDAT becomes a full date.
void date_with_tdat(meta_info *mi, const char *tdat) {
    char *d = mi->tags[MT_DATE];
    if (strlen(tdat) != 4 || strlen(d) != 4) {
        return;
    }
    char full[11];
    memcpy(full, d, 4);
    full[4] = '-';
    full[5] = tdat[2];
    full[6] = tdat[3];
    full[7] = '-';
    full[8] = tdat[0];
    full[9] = tdat[1];
    full[10] = 0;
    d[0] = 0;
    date_set(mi, full, 10);
    if (d[0] == 0) {
        date_set(mi, full, 4);
    }
}

// ID3v1 has no stated charset: some writers store UTF-8, which Latin-1
// text almost never forms. Sets tag t from field p[0..n) as UTF-8 when it
// is valid UTF-8 with a non-ASCII character (a sequence cut by the field's
// end is dropped), else as ISO-8859-1.
void v1_field(meta_info *mi, int t, const unsigned char *p, size_t n) {
    size_t k = strnlen((const char *)p, n);
    size_t whole = k;
    if (k == n) {
        // The last lead byte within a sequence's length of the end.
        size_t back = 1;
        while (back < 4 && back <= k && (p[k - back] & 0xC0) == 0x80) {
            back++;
        }
        unsigned char c = back <= k ? p[k - back] : 0;
        size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        whole = need > back ? k - back : k;
    }
    bool wide = false;
    for (size_t i = 0; i < whole && !wide; i++) {
        wide = p[i] >= 0x80;
    }
    if (wide && text_is_utf8(p, whole)) {
        tag_set(mi, t, p, whole, TE_UTF8);
    } else {
        tag_set(mi, t, p, n, TE_LATIN1);
    }
}

}  // namespace

long long id3v2_read(msrc *s, long long off, meta_info *mi) {
    unsigned char h[10];
    if (msrc_read(s, off, h, 10) != 0 || memcmp(h, "ID3", 3) != 0) {
        return 0;
    }
    int ver = h[3];
    if (ver < 2 || ver > 4 || h[4] == 0xFF || (h[6] | h[7] | h[8] | h[9]) & 0x80) {
        return 0;
    }
    long long size = syncsafe(h + 6);
    long long total = 10 + size + ((ver == 4 && (h[5] & 0x10)) ? 10 : 0);
    if (size > s->size - off - 10) {
        return 0;
    }
    if (ver == 2 && (h[5] & 0x40)) {
        return total;  // v2.2 compression has no defined scheme
    }
    frame_ctx c;
    memset(&c, 0, sizeof c);
    c.mi = mi;
    c.ver = ver;
    c.v.s = s;
    c.v.base = off + 10;
    c.v.n = size;
    unsigned char buf[UNSYNC_BUF];
    bool tag_unsync = ver < 4 && (h[5] & 0x80) != 0;
    if (tag_unsync) {
        size_t n = size < UNSYNC_BUF ? (size_t)size : sizeof buf;
        if (msrc_read(s, off + 10, buf, n) != 0) {
            return total;
        }
        c.v.mem = buf;
        c.v.n = (long long)unsync(buf, n);
    }
    long long start = 0;
    if (ver >= 3 && (h[5] & 0x40)) {
        unsigned char e[4];
        if (view_get(&c.v, 0, e, 4) != 4) {
            return total;
        }
        start = ver == 3 ? 4 + (long long)be32(e) : (long long)syncsafe(e);
    }
    frames(&c, start);
    date_with_tdat(mi, c.tdat);
    date_set(mi, c.tdor, strlen(c.tdor));
    return total;
}

int id3v1_read(msrc *s, meta_info *mi) {
    if (s->size < 128) {
        return 0;
    }
    unsigned char t[128];
    if (msrc_read(s, s->size - 128, t, 128) != 0 || memcmp(t, "TAG", 3) != 0) {
        return 0;
    }
    v1_field(mi, MT_TITLE, t + 3, 30);
    v1_field(mi, MT_ARTIST, t + 33, 30);
    v1_field(mi, MT_ALBUM, t + 63, 30);
    tag_set(mi, MT_DATE, t + 93, 4, TE_LATIN1);
    if (t[125] == 0 && t[126] != 0 && mi->track == 0) {
        mi->track = t[126];
    }
    const char *g = genre_name(t[127]);
    if (g != nullptr) {
        tag_set(mi, MT_GENRE, (const unsigned char *)g, strlen(g), TE_LATIN1);
    }
    return 1;
}
