// TIFF and BigTIFF pictures: the first image's size and orientation from
// IFD0 and the date taken from the Exif IFD (the file's change date when
// there is none). A TIFF's IFDs lie anywhere in the file, often after the
// strips, so they are read where they are with offsets from the file's
// start, never by loading the file.
#include <string.h>

#include "meta_io.h"

namespace {

enum : int {
    MAX_ENTRIES = 1024,   // entries of one IFD taken: real IFDs have a few dozen
    IFD_BUF = 20480,      // bytes of one IFD's entries read at once
};
static_assert(MAX_ENTRIES * 20 <= IFD_BUF, "one IFD's entries fit the buffer");

struct tif {
    msrc *s;
    meta_info *mi;
    bool le;
    bool big;           // BigTIFF: 8-byte counts and offsets, 20-byte entries
    uint64_t exif;      // Exif IFD offset, 0 when none
    uint64_t date_off;  // IFD0's DateTime value
    uint64_t date_len;
};

uint16_t g16(const tif *t, const unsigned char *p) { return t->le ? le16(p) : be16(p); }
uint32_t g32(const tif *t, const unsigned char *p) { return t->le ? le32(p) : be32(p); }
uint64_t g64(const tif *t, const unsigned char *p) { return t->le ? le64(p) : be64(p); }

// The single number of an entry of the type SHORT, LONG, LONG8 or IFD(8).
uint64_t number(const tif *t, uint16_t type, const unsigned char *v) {
    switch (type) {
        case 3: return g16(t, v);
        case 4:
        case 13: return g32(t, v);
        case 16:
        case 18: return t->big ? g64(t, v) : 0;
        default: return 0;
    }
}

// One entry: tag, type, count, and its value field (4 or 8 bytes).
void entry(tif *t, bool exif_ifd, uint16_t tag, uint16_t type, uint64_t count, const unsigned char *v) {
    meta_info *mi = t->mi;
    uint64_t num = count == 1 ? number(t, type, v) : 0;
    uint64_t off = t->big ? g64(t, v) : g32(t, v);
    if (exif_ifd) {
        if (tag == 0x9003 && type == 2 && count >= 10 && count <= 64) {
            char d[64];
            if (msrc_read(t->s, (long long)off, d, (size_t)count) == 0) {
                date_set(mi, d, (size_t)count);
            }
        }
        return;
    }
    switch (tag) {
        case 0x0100: mi->width = clamp16(num); break;
        case 0x0101: mi->height = clamp16(num); break;
        case 0x0112:
            if (num >= 1 && num <= 8) {
                mi->orientation = (uint8_t)num;
            }
            break;
        case 0x0132:
            if (type == 2 && count >= 10 && count <= 64) {
                t->date_off = off;
                t->date_len = count;
            }
            break;
        case 0x8769: t->exif = num; break;
        default: break;
    }
}

// The IFD at off; false when it does not lie in the file.
bool ifd(tif *t, uint64_t off, bool exif_ifd) {
    unsigned char c[8];
    int cl = t->big ? 8 : 2;
    if (off < 8 || off >= (uint64_t)t->s->size || msrc_read(t->s, (long long)off, c, (size_t)cl) != 0) {
        return false;
    }
    uint64_t count = t->big ? g64(t, c) : g16(t, c);
    int es = t->big ? 20 : 12;
    if (count > MAX_ENTRIES) {
        count = MAX_ENTRIES;
    }
    uint64_t room = (uint64_t)t->s->size - off - (uint64_t)cl;
    if (count * (uint64_t)es > room) {
        count = room / (uint64_t)es;  // a cut file keeps the entries it still has
    }
    unsigned char buf[IFD_BUF];
    size_t n = (size_t)count * (size_t)es;
    if (n == 0 || msrc_read(t->s, (long long)off + cl, buf, n) != 0) {
        return false;
    }
    for (uint64_t i = 0; i < count; i++) {
        const unsigned char *e = buf + i * (uint64_t)es;
        uint64_t cnt = t->big ? g64(t, e + 4) : g32(t, e + 4);
        entry(t, exif_ifd, g16(t, e), g16(t, e + 2), cnt, e + (t->big ? 12 : 8));
    }
    return true;
}

}  // namespace

int meta_tiff(msrc *s, meta_info *mi) {
    unsigned char h[16];
    if (msrc_read(s, 0, h, 8) != 0) {
        return -1;
    }
    tif t;
    memset(&t, 0, sizeof t);
    t.s = s;
    t.mi = mi;
    t.le = h[0] == 'I';
    uint16_t magic = g16(&t, h + 2);
    uint64_t ifd0;
    if (magic == 42) {
        ifd0 = g32(&t, h + 4);
    } else if (magic == 43 && msrc_read(s, 0, h, 16) == 0 && g16(&t, h + 4) == 8 && g16(&t, h + 6) == 0) {
        t.big = true;
        ifd0 = g64(&t, h + 8);
    } else {
        return -1;
    }
    if (!ifd(&t, ifd0, false) || mi->width == 0 || mi->height == 0) {
        mi->width = 0;
        mi->height = 0;
        return -1;
    }
    mi->family = MF_TIFF;
    if (t.exif != 0 && t.exif != ifd0) {
        ifd(&t, t.exif, true);
    }
    if (mi->tags[MT_DATE][0] == 0 && t.date_len > 0) {
        char d[64];
        if (msrc_read(s, (long long)t.date_off, d, (size_t)t.date_len) == 0) {
            date_set(mi, d, (size_t)t.date_len);
        }
    }
    return 0;
}
