// DSD audio: DSF (a fixed little-endian header, its fmt chunk and an ID3v2
// tag at the metadata pointer) and DSDIFF (big-endian chunks with 64-bit
// sizes: PROP's rate, channels and compression, the DSD or DST sound data,
// the edited-master texts and an ID3 chunk). The rate is the one-bit
// sample rate (2822400 for DSD64); samples are one bit each.
#include <string.h>

#include "meta_io.h"

namespace {

enum : int { MAX_CHUNKS = 32 };  // chunks walked at one level

void dsd_rates(meta_info *mi, uint64_t samples) {
    mi->acodec = AC_DSD;
    mi->bits_per_sample = 1;
    mi->duration_ms = ms_of(samples, mi->sample_rate);
    mi->bitrate = clamp32((uint64_t)mi->sample_rate * mi->channels / 8);
}

}  // namespace

int meta_dsf(msrc *s, meta_info *mi) {
    unsigned char h[92];
    if (msrc_read(s, 0, h, sizeof h) != 0 || le64(h + 4) != 28 || memcmp(h + 28, "fmt ", 4) != 0 ||
        le64(h + 32) != 52 || memcmp(h + 80, "data", 4) != 0) {
        return -1;
    }
    uint32_t ch = le32(h + 52);
    uint32_t rate = le32(h + 56);
    if (ch == 0 || ch > 8 || rate == 0) {
        return -1;
    }
    mi->family = MF_DSF;
    mi->channels = (uint8_t)ch;
    mi->sample_rate = rate;
    dsd_rates(mi, le64(h + 64));
    uint64_t meta = le64(h + 20);
    uint64_t data_end = 80 + le64(h + 84);
    if (meta == 0 || meta >= (uint64_t)s->size) {
        meta = data_end;  // some writers append the tag without pointing at it
    }
    if (meta < (uint64_t)s->size) {
        id3v2_read(s, (long long)meta, mi);
    }
    return 0;
}

namespace {

struct dff {
    msrc *s;
    meta_info *mi;
    uint64_t dsd_bytes;
    uint32_t dst_frames;
    uint16_t dst_rate;
    bool dst;
};

// The chunks of [off, end): id, u64 size, data padded to even; fn sees each.
template <typename F>
void chunks(msrc *s, long long off, long long end, F fn) {
    for (int i = 0; i < MAX_CHUNKS && end - off >= 12; i++) {
        unsigned char h[12];
        if (msrc_read(s, off, h, 12) != 0) {
            return;
        }
        uint64_t len = be64(h + 4);
        long long body = off + 12;
        uint64_t avail = (uint64_t)(end - body);
        fn(h, body, len > avail ? (long long)avail : (long long)len);
        if (len > avail) {
            return;
        }
        off = body + (long long)len + (long long)(len & 1);
    }
}

void prop(dff *d, long long body, long long len) {
    unsigned char t[4];
    if (len < 4 || msrc_read(d->s, body, t, 4) != 0 || memcmp(t, "SND ", 4) != 0) {
        return;
    }
    meta_info *mi = d->mi;
    chunks(d->s, body + 4, body + len, [&](const unsigned char *h, long long b, long long n) {
        unsigned char v[4];
        if (memcmp(h, "FS  ", 4) == 0 && n >= 4 && msrc_read(d->s, b, v, 4) == 0) {
            mi->sample_rate = be32(v);
        } else if (memcmp(h, "CHNL", 4) == 0 && n >= 2 && msrc_read(d->s, b, v, 2) == 0) {
            mi->channels = (uint8_t)(be16(v) > 255 ? 255 : be16(v));
        } else if (memcmp(h, "CMPR", 4) == 0 && n >= 4 && msrc_read(d->s, b, v, 4) == 0) {
            d->dst = memcmp(v, "DST ", 4) == 0;
        }
    });
}

// DIIN's title and artist: a u32 count, then the text.
void diin(dff *d, long long body, long long len) {
    chunks(d->s, body, body + len, [&](const unsigned char *h, long long b, long long n) {
        int tag = memcmp(h, "DITI", 4) == 0 ? MT_TITLE : memcmp(h, "DIAR", 4) == 0 ? MT_ARTIST : -1;
        unsigned char t[4 + META_TEXT];
        if (tag < 0 || n < 4) {
            return;
        }
        size_t k = n < (long long)sizeof t ? (size_t)n : sizeof t;
        if (msrc_read(d->s, b, t, k) == 0) {
            uint32_t c = be32(t);
            size_t tl = c < k - 4 ? c : k - 4;
            tag_set(d->mi, tag, t + 4, tl, TE_LATIN1);
        }
    });
}

}  // namespace

int meta_dff(msrc *s, meta_info *mi) {
    unsigned char h[16];
    if (msrc_read(s, 0, h, 16) != 0) {
        return -1;
    }
    dff d;
    memset(&d, 0, sizeof d);
    d.s = s;
    d.mi = mi;
    uint64_t form = be64(h + 4);
    long long end = form + 12 > (uint64_t)s->size || form + 12 < form ? s->size : (long long)(form + 12);
    chunks(s, 16, end, [&](const unsigned char *c, long long b, long long n) {
        if (memcmp(c, "PROP", 4) == 0) {
            prop(&d, b, n);
        } else if (memcmp(c, "DSD ", 4) == 0) {
            d.dsd_bytes = (uint64_t)n;
        } else if (memcmp(c, "DST ", 4) == 0) {
            unsigned char f[18];
            if (n >= 18 && msrc_read(s, b, f, 18) == 0 && memcmp(f, "FRTE", 4) == 0) {
                d.dst_frames = be32(f + 12);
                d.dst_rate = be16(f + 16);
            }
        } else if (memcmp(c, "DIIN", 4) == 0) {
            diin(&d, b, n);
        } else if (memcmp(c, "ID3 ", 4) == 0) {
            id3v2_read(s, b, mi);
        }
    });
    if (mi->sample_rate == 0 || mi->channels == 0) {
        return -1;
    }
    mi->family = MF_DFF;
    dsd_rates(mi, d.dsd_bytes * 8 / mi->channels);
    if (d.dst) {
        mi->duration_ms = ms_of(d.dst_frames, d.dst_rate);
        mi->bitrate = bps_of((uint64_t)s->size, mi->duration_ms);
    }
    return 0;
}
