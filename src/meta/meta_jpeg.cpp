// JPEG: segments walked by their lengths up to the first SOF (never a byte
// scan, which would find the Exif thumbnail's SOF first), with the Exif
// block of APP1: orientation, date taken and the thumbnail's location.
#include <string.h>

#include "meta_io.h"

namespace {

bool is_sof(unsigned char m) {
    return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// TIFF reader over the Exif block in the byte order of its header.
struct tiff {
    const unsigned char *p;
    size_t n;
    bool le;
};

uint16_t t16(const tiff *t, size_t at) { return t->le ? le16(t->p + at) : be16(t->p + at); }
uint32_t t32(const tiff *t, size_t at) { return t->le ? le32(t->p + at) : be32(t->p + at); }

struct ifd_out {
    uint32_t exif_ifd;
    uint32_t next;
    uint32_t thumb_off;
    uint32_t thumb_len;
    uint16_t compression;
};

// The entries of the IFD at off that matter here; false when it does not fit.
bool ifd(meta_info *mi, const tiff *t, uint32_t off, ifd_out *o) {
    if (off < 8 || off > t->n || t->n - off < 2) {
        return false;
    }
    uint16_t cnt = t16(t, off);
    if ((size_t)cnt * 12 > t->n - off - 2) {
        return false;
    }
    for (uint16_t i = 0; i < cnt; i++) {
        size_t e = off + 2 + (size_t)i * 12;
        uint16_t tag = t16(t, e);
        uint16_t type = t16(t, e + 2);
        uint32_t count = t32(t, e + 4);
        uint32_t val = type == 3 ? t16(t, e + 8) : t32(t, e + 8);
        switch (tag) {
            case 0x0112:
                if (type == 3 && val >= 1 && val <= 8) {
                    mi->orientation = (uint8_t)val;
                }
                break;
            case 0x8769: o->exif_ifd = val; break;
            case 0x0103: o->compression = (uint16_t)val; break;
            case 0x0201: o->thumb_off = val; break;
            case 0x0202: o->thumb_len = val; break;
            case 0x9003:
            case 0x0132:
                // The date taken wins over the file's change date.
                if (type == 2 && count >= 10 && count <= 64 && count <= t->n && val <= t->n - count &&
                    (tag == 0x9003 || mi->tags[MT_DATE][0] == 0)) {
                    if (tag == 0x9003) {
                        mi->tags[MT_DATE][0] = 0;
                    }
                    date_set(mi, (const char *)t->p + val, count);
                }
                break;
            default: break;
        }
    }
    size_t nx = off + 2 + (size_t)cnt * 12;
    o->next = t->n - nx >= 4 ? t32(t, nx) : 0;
    return true;
}

}  // namespace

void exif_parse(meta_info *mi, const unsigned char *p, size_t n, long long base) {
    if (n < 8) {
        return;
    }
    tiff t = {p, n, p[0] == 'I'};
    if (!((p[0] == 'I' && p[1] == 'I') || (p[0] == 'M' && p[1] == 'M')) || t16(&t, 2) != 42) {
        return;
    }
    ifd_out i0;
    memset(&i0, 0, sizeof i0);
    if (!ifd(mi, &t, t32(&t, 4), &i0)) {
        return;
    }
    ifd_out ex;
    memset(&ex, 0, sizeof ex);
    if (i0.exif_ifd != 0 && i0.exif_ifd != t32(&t, 4)) {
        ifd(mi, &t, i0.exif_ifd, &ex);
    }
    ifd_out i1;
    memset(&i1, 0, sizeof i1);
    if (i0.next != 0 && i0.next != t32(&t, 4) && ifd(mi, &t, i0.next, &i1) && i1.thumb_len >= 4 &&
        i1.thumb_off <= n && i1.thumb_len <= n - i1.thumb_off && p[i1.thumb_off] == 0xFF &&
        p[i1.thumb_off + 1] == 0xD8) {
        mi->thumb_off = base + i1.thumb_off;
        mi->thumb_len = i1.thumb_len;
    }
}

namespace {

// Walks the segments from at (just past the SOI) to the first SOF before
// end: its marker with the first 6 bytes of its body in f, or -1. With mi
// (the file itself) a second SOI is an error and the APP1 Exif block is
// parsed on the way; without (art and thumbnails) an SOI is skipped.
int sof_walk(msrc *s, long long at, long long end, meta_info *mi, unsigned char *f) {
    for (int i = 0; i < META_STEPS && at + 4 <= end; i++) {
        unsigned char b[4];
        if (msrc_read(s, at, b, 4) != 0 || b[0] != 0xFF) {
            return -1;
        }
        if (b[1] == 0xFF) {
            at++;  // fill byte
            continue;
        }
        if ((b[1] == 0xD8 && mi == nullptr) || b[1] == 0x01 || (b[1] >= 0xD0 && b[1] <= 0xD7)) {
            at += 2;
            continue;
        }
        if (b[1] == 0xDA || b[1] == 0xD9 || b[1] == 0xD8) {
            return -1;
        }
        uint16_t len = be16(b + 2);
        if (len < 2) {
            return -1;
        }
        if (is_sof(b[1])) {
            if (len < 8 || at + 4 + 6 > end || msrc_read(s, at + 4, f, 6) != 0 || be16(f + 1) == 0 ||
                be16(f + 3) == 0) {
                return -1;
            }
            return b[1];
        }
        if (mi != nullptr && b[1] == 0xE1 && len >= 16 && mi->thumb_len == 0 && mi->orientation == 0) {
            unsigned char e[META_EXIF];
            size_t n = (size_t)len - 2;
            if (msrc_read(s, at + 4, e, n) == 0 && memcmp(e, "Exif\0\0", 6) == 0) {
                exif_parse(mi, e + 6, n - 6, at + 10);
            }
        }
        at += 2 + len;
    }
    return -1;
}

}  // namespace

int jpeg_size_at(msrc *s, long long off, long long end, uint16_t *w, uint16_t *h) {
    unsigned char b[2];
    if (end > s->size) {
        end = s->size;
    }
    if (end - off < 4 || msrc_read(s, off, b, 2) != 0 || b[0] != 0xFF || b[1] != 0xD8) {
        return -1;
    }
    unsigned char f[6];
    int sof = sof_walk(s, off + 2, end, nullptr, f);
    if (sof >= 0) {
        *h = be16(f + 1);
        *w = be16(f + 3);
    }
    return sof;
}

int meta_jpeg(msrc *s, meta_info *mi) {
    unsigned char f[6];
    int sof = sof_walk(s, 2, s->size, mi, f);
    if (sof < 0) {
        return -1;
    }
    mi->family = MF_JPEG;
    mi->height = be16(f + 1);
    mi->width = be16(f + 3);
    mi->jpeg_sof = (uint8_t)(sof & 0x0F);
    mi->jpeg_comps = f[5];
    return 0;
}
