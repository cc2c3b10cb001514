// HEIF and AVIF still images: the size of the primary item from its ispe
// property (pitm names the item, ipma its properties, ipco holds them in
// order), turned for display by an irot of a quarter or three quarters;
// the date taken from the Exif item (iinf names it, iloc places it).
// Entries are read one by one and only the ones sought are kept, so a
// grid of hundreds of tiles costs no memory.
#include <string.h>

#include "meta_io.h"

namespace {

enum : int {
    PROPS = 64,        // ipco properties looked at: real files have a few dozen
    IPMA_ITEMS = 4096, // ipma entries looked through for the primary item
};

// The properties of ipco that matter, by their 1-based index.
struct props {
    uint32_t w[PROPS + 1];
    uint32_t h[PROPS + 1];
    uint8_t is_size[PROPS + 1];
    uint8_t turn[PROPS + 1];  // irot angle + 1, 0 when not an irot
};

void ipco(msrc *s, long long off, long long end, props *p) {
    long long body = 0;
    long long bend = 0;
    uint32_t type = 0;
    for (int i = 1; i <= PROPS && iso_box(s, off, end, &type, &body, &bend) == 0; i++, off = bend) {
        unsigned char b[12];
        if (type == fourcc("ispe") && bend - body >= 12 && msrc_read(s, body, b, 12) == 0) {
            p->w[i] = be32(b + 4);
            p->h[i] = be32(b + 8);
            p->is_size[i] = 1;
        } else if (type == fourcc("irot") && bend - body >= 1 && msrc_read(s, body, b, 1) == 0) {
            p->turn[i] = (uint8_t)((b[0] & 3) + 1);
        }
    }
}

// The ipma associations of item: its size and the quarter turns applied.
bool ipma(msrc *s, long long body, long long end, uint32_t item, const props *p, uint32_t *w, uint32_t *h,
          int *turn) {
    unsigned char b[8];
    if (end - body < 8 || msrc_read(s, body, b, 8) != 0) {
        return false;
    }
    int ver = b[0];
    bool wide = (b[3] & 1) != 0;
    uint32_t count = be32(b + 4);
    long long at = body + 8;
    for (uint32_t e = 0; e < count && e < (uint32_t)IPMA_ITEMS; e++) {
        int idl = ver == 0 ? 2 : 4;
        if (end - at < idl + 1 || msrc_read(s, at, b, (size_t)idl + 1) != 0) {
            return false;
        }
        uint32_t id = ver == 0 ? be16(b) : be32(b);
        int n = b[idl];
        at += idl + 1;
        long long len = (long long)n * (wide ? 2 : 1);
        if (len > end - at) {
            return false;
        }
        if (id != item) {
            at += len;
            continue;
        }
        bool found = false;
        for (int k = 0; k < n; k++, at += wide ? 2 : 1) {
            if (msrc_read(s, at, b, wide ? 2 : 1) != 0) {
                return false;
            }
            uint32_t ix = wide ? (be16(b) & 0x7FFF) : (b[0] & 0x7Fu);
            if (ix == 0 || ix > PROPS) {
                continue;
            }
            if (p->is_size[ix] && !found) {
                *w = p->w[ix];
                *h = p->h[ix];
                found = true;
            } else if (p->turn[ix]) {
                *turn = p->turn[ix] - 1;
            }
        }
        return found;
    }
    return false;
}

// The ID of the first Exif item of iinf (payload [body, end)); 0 when none.
uint32_t exif_item(msrc *s, long long body, long long end) {
    unsigned char b[16];
    if (end - body < 6 || msrc_read(s, body, b, 1) != 0) {
        return 0;
    }
    long long off = body + (b[0] == 0 ? 6 : 8);
    long long cb = 0;
    long long ce = 0;
    uint32_t type = 0;
    for (int i = 0; i < IPMA_ITEMS && iso_box(s, off, end, &type, &cb, &ce) == 0; i++, off = ce) {
        long long n = ce - cb < 14 ? ce - cb : 14;
        if (type != fourcc("infe") || n < 12 || msrc_read(s, cb, b, (size_t)n) != 0) {
            continue;
        }
        if (b[0] == 2 && be32(b + 8) == fourcc("Exif")) {
            return be16(b + 4);
        }
        if (b[0] == 3 && n >= 14 && be32(b + 10) == fourcc("Exif")) {
            return be32(b + 4);
        }
    }
    return 0;
}

// A big-endian number of n bytes (0, 4 or 8) at at; false when unreadable.
bool num_at(msrc *s, long long at, int n, uint64_t *v) {
    unsigned char b[8];
    *v = 0;
    if (n == 0) {
        return true;
    }
    if ((n != 4 && n != 8) || msrc_read(s, at, b, (size_t)n) != 0) {
        return false;
    }
    *v = n == 4 ? be32(b) : be64(b);
    return true;
}

// The file range of item id's first extent from iloc (payload [body,
// end)); only items stored at file offsets (construction method 0).
bool item_range(msrc *s, long long body, long long end, uint32_t id, long long *off, long long *len) {
    unsigned char b[8];
    if (end - body < 8 || msrc_read(s, body, b, 8) != 0) {
        return false;
    }
    int ver = b[0];
    int osz = b[4] >> 4;
    int lsz = b[4] & 15;
    int bsz = b[5] >> 4;
    int isz = ver >= 1 ? (b[5] & 15) : 0;
    uint32_t count = ver < 2 ? be16(b + 6) : 0;
    long long at = body + 8;
    if (ver == 2) {
        uint64_t c = 0;
        if (!num_at(s, body + 6, 4, &c)) {
            return false;
        }
        count = (uint32_t)c;
        at = body + 10;
    }
    int idl = ver < 2 ? 2 : 4;
    for (uint32_t e = 0; e < count && e < (uint32_t)IPMA_ITEMS; e++) {
        uint64_t item = 0;
        uint64_t method = 0;
        uint64_t base = 0;
        uint64_t extents = 0;
        long long m = at + idl;
        if ((idl == 2 ? msrc_read(s, at, b, 2) != 0 : !num_at(s, at, 4, &item)) ||
            (ver >= 1 && msrc_read(s, m, b + 2, 2) != 0)) {
            return false;
        }
        if (idl == 2) {
            item = be16(b);
        }
        method = ver >= 1 ? (be16(b + 2) & 15) : 0;
        m += (ver >= 1 ? 2 : 0) + 2;
        if (!num_at(s, m, bsz, &base) || msrc_read(s, m + bsz, b, 2) != 0) {
            return false;
        }
        extents = be16(b);
        long long ext = m + bsz + 2;
        long long one = isz + osz + lsz;
        if ((long long)extents * one > end - ext) {
            return false;
        }
        if (item == id) {
            uint64_t eo = 0;
            uint64_t el = 0;
            if (method != 0 || extents == 0 || !num_at(s, ext + isz, osz, &eo) ||
                !num_at(s, ext + isz + osz, lsz, &el) || base + eo >= (uint64_t)s->size) {
                return false;
            }
            *off = (long long)(base + eo);
            *len = (long long)el;
            return *len > 0 && *len <= s->size - *off;
        }
        at = ext + (long long)extents * one;
    }
    return false;
}

// The Exif item at [off, off + len): a u32 offset to its TIFF header, then
// the TIFF structure: the date taken and orientation.
void exif_item_read(msrc *s, long long off, long long len, meta_info *mi) {
    unsigned char e[META_EXIF];
    size_t n = len < (long long)sizeof e ? (size_t)len : sizeof e;
    if (n < 12 || msrc_read(s, off, e, n) != 0) {
        return;
    }
    uint32_t skip = be32(e);
    if (skip > n - 4 - 8) {
        return;
    }
    exif_parse(mi, e + 4 + skip, n - 4 - skip, off + 4 + skip);
}

// A payload range; at is 0 when the box was not found (no payload of a
// box inside meta can start at offset 0).
struct range {
    long long at;
    long long end;
};

// What the children of meta say: a picture's handler, the primary item, the
// Exif item, and where iloc, ipco and ipma lie.
struct heif_boxes {
    bool pict;
    uint32_t item;
    uint32_t exif;
    range iloc;
    range ipco;
    range ipma;
};

void keep(range *r, long long at, long long end) {
    if (r->at == 0) {
        r->at = at;
        r->end = end;
    }
}

void gather(msrc *s, long long off, long long end, heif_boxes *hb) {
    long long cb = 0;
    long long ce = 0;
    uint32_t type = 0;
    for (int i = 0; i < 64 && iso_box(s, off, end, &type, &cb, &ce) == 0; i++, off = ce) {
        unsigned char b[12];
        long long n = ce - cb;
        if (type == fourcc("hdlr") && n >= 12 && msrc_read(s, cb, b, 12) == 0) {
            hb->pict = be32(b + 8) == fourcc("pict");
        } else if (type == fourcc("pitm") && n >= 6 && msrc_read(s, cb, b, n >= 8 ? 8 : 6) == 0) {
            hb->item = b[0] == 0 ? be16(b + 4) : (n >= 8 ? be32(b + 4) : 0);
        } else if (type == fourcc("iinf") && hb->exif == 0) {
            hb->exif = exif_item(s, cb, ce);
        } else if (type == fourcc("iloc")) {
            keep(&hb->iloc, cb, ce);
        } else if (type == fourcc("iprp")) {
            long long pb = 0;
            long long pe = 0;
            for (int k = 0; k < 8 && iso_box(s, cb, ce, &type, &pb, &pe) == 0; k++, cb = pe) {
                if (type == fourcc("ipco")) {
                    keep(&hb->ipco, pb, pe);
                } else if (type == fourcc("ipma")) {
                    keep(&hb->ipma, pb, pe);
                }
            }
        }
    }
}

}  // namespace

int iso_box(msrc *s, long long off, long long end, uint32_t *type, long long *body, long long *bend) {
    unsigned char h[16];
    if (end - off < 8 || msrc_read(s, off, h, 8) != 0) {
        return -1;
    }
    uint64_t sz = be32(h);
    *type = be32(h + 4);
    long long hdr = 8;
    if (sz == 1) {
        if (end - off < 16 || msrc_read(s, off + 8, h + 8, 8) != 0) {
            return -1;
        }
        sz = be64(h + 8);
        hdr = 16;
    } else if (sz == 0) {
        sz = (uint64_t)(end - off);
    }
    if (sz < (uint64_t)hdr || sz > (uint64_t)(end - off)) {
        return -1;
    }
    *body = off + hdr;
    *bend = off + (long long)sz;
    return 0;
}

int heif_meta(msrc *s, long long body, long long end, meta_info *mi) {
    heif_boxes hb;
    memset(&hb, 0, sizeof hb);
    gather(s, body + 4, end, &hb);  // meta is a FullBox
    if (!hb.pict || hb.item == 0 || hb.ipco.at == 0 || hb.ipma.at == 0) {
        return -1;
    }
    props p;
    memset(&p, 0, sizeof p);
    ipco(s, hb.ipco.at, hb.ipco.end, &p);
    uint32_t w = 0;
    uint32_t h = 0;
    int turn = 0;
    if (!ipma(s, hb.ipma.at, hb.ipma.end, hb.item, &p, &w, &h, &turn)) {
        return -1;
    }
    bool swap = turn == 1 || turn == 3;
    mi->width = clamp16(swap ? h : w);
    mi->height = clamp16(swap ? w : h);
    long long at = 0;
    long long len = 0;
    if (hb.exif != 0 && hb.iloc.at != 0 && item_range(s, hb.iloc.at, hb.iloc.end, hb.exif, &at, &len)) {
        exif_item_read(s, at, len, mi);
    }
    return 0;
}
