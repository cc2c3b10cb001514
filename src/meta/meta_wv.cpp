// WavPack: the first block's header and metadata sub-blocks (rate,
// channels, total samples), the last block's end when the total is not
// stated, and the APEv2 tag at the end of the file with its front cover.
#include <string.h>

#include "meta_io.h"

namespace {

constexpr uint32_t RATES[15] = {6000, 8000, 9600, 11025, 12000, 16000, 22050, 24000,
                                32000, 44100, 48000, 64000, 88200, 96000, 192000};

enum : int {
    MAX_SUBBLOCKS = 64,     // sub-blocks walked in the first block
    MAX_ITEMS = 1000,       // APEv2 items walked
    KEY_MAX = 256,          // bytes of an APEv2 key with its NUL
    BLOCK_MAX = 1 << 20,    // bytes of a WavPack block
    TAIL = 65536,           // bytes searched at the end for the last block
};

enum : uint32_t {
    WV_MONO = 0x4, WV_HYBRID = 0x8, WV_FLOAT = 0x80, WV_DSD = 0x80000000U,
};

struct wv_block {
    uint32_t size;      // ckSize + 8
    uint16_t version;
    uint64_t total;     // samples per channel, ~0 when unknown
    uint64_t index;
    uint32_t samples;
    uint32_t flags;
};

bool block_parse(const unsigned char *p, wv_block *b) {
    if (memcmp(p, "wvpk", 4) != 0) {
        return false;
    }
    b->size = le32(p + 4) + 8;
    b->version = le16(p + 8);
    uint32_t t = le32(p + 12);
    b->total = t == 0xFFFFFFFFU ? ~0ULL : (uint64_t)t + ((uint64_t)p[11] << 32) - p[11];
    b->index = le32(p + 16) + ((uint64_t)p[10] << 32);
    b->samples = le32(p + 20);
    b->flags = le32(p + 24);
    return b->version >= 0x402 && b->version <= 0x410 && b->size >= 32 && b->size <= BLOCK_MAX;
}

// Bits per sample of the original WAV header that ID_RIFF_HEADER keeps:
// the valid bits of an extensible format, else the container's; 0 when the
// header holds no fmt chunk.
int riff_bits(const unsigned char *p, size_t n) {
    for (size_t i = 0; i + 24 <= n; i++) {
        if (memcmp(p + i, "fmt ", 4) != 0) {
            continue;
        }
        const unsigned char *f = p + i + 8;
        size_t flen = le32(p + i + 4);
        bool ext = le16(f) == 0xFFFE && flen >= 20 && i + 8 + 20 <= n && le16(f + 18) != 0;
        return ext ? le16(f + 18) : le16(f + 14);
    }
    return 0;
}

// The sub-blocks of the first block: channel count, a custom rate and the
// original header's bits per sample (into *bits).
void subblocks(msrc *s, meta_info *mi, long long off, long long end, int *bits) {
    for (int i = 0; i < MAX_SUBBLOCKS && end - off >= 2; i++) {
        unsigned char h[4];
        if (msrc_read(s, off, h, 2) != 0) {
            return;
        }
        int id = h[0];
        long long words = h[1];
        int head = 2;
        if (id & 0x80) {
            if (end - off < 4 || msrc_read(s, off, h, 4) != 0) {
                return;
            }
            words = h[1] | (h[2] << 8) | ((long long)h[3] << 16);
            head = 4;
        }
        long long len = words * 2 - ((id & 0x40) ? 1 : 0);
        long long body = off + head;
        if (len < 0 || len > end - body) {
            return;
        }
        unsigned char v[4];
        int fn = id & 0x3F;
        if (fn == 0x0D && len >= 1 && msrc_read(s, body, v, 1) == 0) {
            mi->channels = v[0];
        } else if (fn == 0x27 && len >= 3 && msrc_read(s, body, v, 3) == 0) {
            mi->sample_rate = (uint32_t)v[0] | ((uint32_t)v[1] << 8) | ((uint32_t)v[2] << 16);
        } else if (fn == 0x21 && len >= 24) {
            unsigned char r[64];
            size_t k = len < (long long)sizeof r ? (size_t)len : sizeof r;
            if (msrc_read(s, body, r, k) == 0) {
                *bits = riff_bits(r, k);
            }
        }
        off = body + words * 2;
    }
}

// The end sample of the last block in the file's tail, 0 when none is found.
uint64_t last_block_end(msrc *s) {
    unsigned char t[TAIL];
    long long from = s->size > TAIL ? s->size - TAIL : 0;
    long long n = msrc_read_some(s, from, t, (size_t)(s->size - from));
    for (long long i = n - 32; i >= 0; i--) {
        wv_block b;
        if (t[i] == 'w' && block_parse(t + i, &b) && b.samples > 0 && b.size <= s->size - (from + i)) {
            return b.index + b.samples;
        }
    }
    return 0;
}

}  // namespace

int meta_wv(msrc *s, meta_info *mi) {
    unsigned char h[32];
    wv_block b;
    if (msrc_read(s, 0, h, 32) != 0 || !block_parse(h, &b)) {
        return -1;
    }
    mi->family = MF_WV;
    mi->acodec = AC_WAVPACK;
    uint32_t ri = (b.flags >> 23) & 0xF;
    mi->sample_rate = ri < 15 ? RATES[ri] : 0;
    long long end = b.size < s->size ? (long long)b.size : s->size;
    int bits = 0;
    subblocks(s, mi, 32, end, &bits);
    if (mi->channels == 0) {
        mi->channels = (b.flags & WV_MONO) ? 1 : 2;
    }
    if (b.flags & WV_DSD) {
        // The rate convention of DSD blocks is not settled: leave it out.
        mi->sample_rate = 0;
    } else if ((b.flags & WV_HYBRID) == 0) {
        int width = (b.flags & WV_FLOAT) ? 32 : (int)((b.flags & 3) + 1) * 8;
        mi->bits_per_sample = (uint8_t)(bits > 0 && bits <= width ? bits : width);
    }
    uint64_t total = b.total != ~0ULL ? b.total : last_block_end(s);
    mi->duration_ms = ms_of(total, mi->sample_rate);
    end_tags_read(s, mi);
    mi->bitrate = bps_of((uint64_t)s->size, mi->duration_ms);
    return 0;
}

namespace {

// Which tag an APEv2 key fills: MT_*, -2 track, -3 disc, -1 none.
int ape_tag(const char *k) {
    struct row {
        const char *key;
        int tag;
    };
    static const row ROWS[] = {
        {"title", MT_TITLE}, {"artist", MT_ARTIST}, {"album", MT_ALBUM}, {"genre", MT_GENRE},
        {"year", MT_DATE}, {"date", MT_DATE}, {"track", -2}, {"disc", -3},
        {"album artist", MT_ALBUM_ARTIST}, {"albumartist", MT_ALBUM_ARTIST},
    };
    for (const row &r : ROWS) {
        size_t i = 0;
        while (r.key[i] != 0 && (k[i] | 0x20) == r.key[i]) {
            i++;
        }
        if (r.key[i] == 0 && k[i] == 0) {
            return r.tag;
        }
    }
    return -1;
}

struct ape {
    msrc *s;
    meta_info *mi;
    bool front;
};

// A binary "Cover Art (...)" value: a file name, a NUL, the image bytes.
void ape_cover(ape *a, long long val, uint32_t vlen, bool front) {
    unsigned char p[KEY_MAX];
    size_t k = vlen < sizeof p ? vlen : sizeof p;
    if (a->front || msrc_read(a->s, val, p, k) != 0) {
        return;
    }
    const unsigned char *nul = (const unsigned char *)memchr(p, 0, k);
    if (nul == nullptr) {
        return;
    }
    uint32_t skip = (uint32_t)(nul - p) + 1;
    unsigned char m[4];
    if (vlen - skip < 4 || msrc_read(a->s, val + skip, m, 4) != 0) {
        return;
    }
    art_offer(a->mi, m, val + skip, vlen - skip, front ? 3 : 0, &a->front);
}

void ape_item(ape *a, const char *key, uint32_t flags, long long val, uint32_t vlen) {
    int kind = (flags >> 1) & 3;
    if (kind == 1 && strncmp(key, "Cover Art (", 11) == 0) {
        ape_cover(a, val, vlen, strcmp(key, "Cover Art (Front)") == 0);
        return;
    }
    int t = ape_tag(key);
    unsigned char v[META_TEXT * 2];
    size_t k = vlen < sizeof v ? vlen : sizeof v;
    if (kind != 0 || t == -1 || k == 0 || msrc_read(a->s, val, v, k) != 0) {
        return;
    }
    if (t == -2) {
        if (a->mi->track == 0) {
            a->mi->track = track_of((const char *)v, k);
        }
    } else if (t == -3) {
        if (a->mi->disc == 0) {
            a->mi->disc = track_of((const char *)v, k);
        }
    } else {
        tag_set(a->mi, t, v, k, TE_UTF8);
    }
}

}  // namespace

namespace {

// The items of the APEv2 tag whose footer f lies at foot; the bytes of the tag.
long long apev2_items(msrc *s, meta_info *mi, long long foot, const unsigned char *f) {
    uint32_t tsize = le32(f + 12);
    uint32_t count = le32(f + 16);
    bool header = (le32(f + 20) & 0x80000000U) != 0;
    if (tsize < 32 || tsize - 32 > foot || count > MAX_ITEMS) {
        return 0;
    }
    long long at = foot - (tsize - 32);
    long long whole = (long long)tsize + (header && at >= 32 ? 32 : 0);
    ape a;
    memset(&a, 0, sizeof a);
    a.s = s;
    a.mi = mi;
    for (uint32_t i = 0; i < count && foot - at >= 10; i++) {
        unsigned char h[8 + KEY_MAX];
        long long n = foot - at < (long long)sizeof h ? foot - at : (long long)sizeof h;
        if (msrc_read(s, at, h, (size_t)n) != 0) {
            break;
        }
        uint32_t vlen = le32(h);
        const unsigned char *nul = (const unsigned char *)memchr(h + 8, 0, (size_t)n - 8);
        if (nul == nullptr) {
            break;
        }
        long long val = at + (nul - h) + 1;
        if (vlen > foot - val) {
            break;
        }
        ape_item(&a, (const char *)h + 8, le32(h + 4), val, vlen);
        at = val + vlen;
    }
    return whole;
}

}  // namespace

long long end_tags_read(msrc *s, meta_info *mi) {
    unsigned char f[32];
    long long foot = -1;
    bool v1 = false;
    if (s->size >= 32 && msrc_read(s, s->size - 32, f, 32) == 0 && memcmp(f, "APETAGEX", 8) == 0) {
        foot = s->size - 32;
    } else if (s->size >= 128 && msrc_read(s, s->size - 128, f, 3) == 0 && memcmp(f, "TAG", 3) == 0) {
        v1 = true;
        if (s->size >= 160 && msrc_read(s, s->size - 160, f, 32) == 0 && memcmp(f, "APETAGEX", 8) == 0) {
            foot = s->size - 160;
        }
    }
    // APEv2's texts are the fuller ones: they go first.
    long long n = foot < 0 ? 0 : apev2_items(s, mi, foot, f);
    if (v1 && id3v1_read(s, mi)) {
        n += 128;
    }
    return n;
}
