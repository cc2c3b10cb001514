// FLAC: STREAMINFO, the Vorbis comment block and the front cover of the
// PICTURE blocks; every other metadata block is skipped by its length.
#include <string.h>

#include "meta_io.h"

namespace {

enum : int {
    COMMENT_BUF = 16384,  // bytes of a comment block parsed: tags sit at its start
    MAX_BLOCKS = 64,      // metadata blocks walked: real files have fewer than 10
};

// A PICTURE block body at off, len bytes: records the front cover's range.
void picture(msrc *s, meta_info *mi, long long off, long long len, bool *front) {
    unsigned char p[8];
    // The fixed fields take 32 bytes, so len - 32 below is the room left for MIME type,
    // description and image, and this test keeps it from going negative.
    if (*front || len < 32 || msrc_read(s, off, p, 8) != 0) {
        return;
    }
    uint32_t type = be32(p);
    uint32_t mlen = be32(p + 4);
    if (mlen > len - 32) {
        return;
    }
    long long at = off + 8 + mlen;
    if (msrc_read(s, at, p, 4) != 0) {
        return;
    }
    uint32_t dlen = be32(p);
    if (dlen > len - 32 - mlen) {
        return;
    }
    at += 4 + dlen;
    unsigned char q[20];
    if (msrc_read(s, at, q, 20) != 0) {
        return;
    }
    uint32_t size = be32(q + 16);
    long long data = at + 20;
    // The image must hold the 4 signature bytes read next and end inside this block, whatever
    // length it declares.
    if (size < 4 || size > off + len - data) {
        return;
    }
    unsigned char m[4];
    if (msrc_read(s, data, m, 4) != 0) {
        return;
    }
    // The dimensions are stored only when the picture is taken, so they describe the picture that
    // was recorded.
    if (art_offer(mi, m, data, size, type, front)) {
        mi->art_w = clamp16(be32(q));
        mi->art_h = clamp16(be32(q + 4));
    }
}

}  // namespace

// Rate, channels and depth are packed across byte borders, the last two stored minus one: 0A C4 42
// F0 at p[10] gives 44100 Hz, 2 channels and 16 bits.
uint64_t flac_streaminfo(meta_info *mi, const unsigned char *p) {
    mi->sample_rate = ((uint32_t)p[10] << 12) | ((uint32_t)p[11] << 4) | (p[12] >> 4);
    mi->channels = (uint8_t)(((p[12] >> 1) & 7) + 1);
    mi->bits_per_sample = (uint8_t)((((p[12] & 1) << 4) | (p[13] >> 4)) + 1);
    // The sample count has 36 bits, so its top four come from the low half of p[13].
    return ((uint64_t)(p[13] & 0x0F) << 32) | be32(p + 14);
}

int meta_flac(msrc *s, meta_info *mi, long long start) {
    unsigned char h[4];
    if (msrc_read(s, start, h, 4) != 0 || memcmp(h, "fLaC", 4) != 0) {
        return -1;
    }
    long long off = start + 4;
    bool info = false;
    bool front = false;
    for (int i = 0; i < MAX_BLOCKS; i++) {
        // A failed read or an overlong block only ends the walk: what was parsed is kept, and the
        // result depends on info.
        if (msrc_read(s, off, h, 4) != 0) {
            break;
        }
        int type = h[0] & 0x7F;
        long long len = be24(h + 1);
        long long body = off + 4;
        if (len > s->size - body) {
            break;
        }
        if (type == 0 && len >= 34) {
            unsigned char p[34];
            if (msrc_read(s, body, p, 34) == 0) {
                uint64_t total = flac_streaminfo(mi, p);
                mi->duration_ms = ms_of(total, mi->sample_rate);
                info = true;
            }
        } else if (type == 4) {
            unsigned char c[COMMENT_BUF];
            size_t n = len < COMMENT_BUF ? (size_t)len : sizeof c;
            if (msrc_read(s, body, c, n) == 0) {
                vorbis_comments(mi, c, n);
            }
        } else if (type == 6) {
            picture(s, mi, body, len, &front);
        }
        off = body + len;
        // The high bit marks the last metadata block. It is tested after off has moved, so off
        // then points at the first audio byte for the bitrate.
        if (h[0] & 0x80) {
            break;
        }
    }
    if (!info) {
        return -1;
    }
    mi->family = MF_FLAC;
    mi->acodec = AC_FLAC;
    mi->bitrate = bps_of((uint64_t)(s->size - off), mi->duration_ms);
    return 0;
}
