// MPEG audio (MP3): the first frame confirmed by a second one, duration
// from a Xing/Info or VBRI header, otherwise from frame headers sampled
// over the audio bytes; tags from ID3v2 (read before) and ID3v1.
#include <string.h>

#include "meta_io.h"

namespace {

// Identifies an MPEG audio stream and works out its duration from headers alone. meta_mp3 notes
// what ID3v2 already left in mi, find_frame locates a frame with mpa_decode, and vbr_header looks
// inside it for a frame count. With a count, duration comes from samples; without one, from
// bitrate and byte count. The table is in kbit/s, with 0 for free format and -1 for an invalid
// index.
constexpr int BITRATES[5][16] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, -1},  // 1 L1
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, -1},     // 1 L2
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, -1},      // 1 L3
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, -1},     // 2 L1
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, -1},          // 2 L2/L3
};
constexpr int RATES[3][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}, {11025, 12000, 8000}};

// Bitrate and channel mode are not compared, as they may change between frames of one stream.
bool same_stream(const mpa_hdr &a, const mpa_hdr &b) {
    return a.version == b.version && a.layer == b.layer && a.rate == b.rate;
}

// Finds the first frame at or after off that a second frame confirms.
long long find_frame(msrc *s, long long off, mpa_hdr *h) {
    unsigned char buf[1024];
    long long end = off + META_SYNC_SCAN;
    if (end > s->size) {
        end = s->size;
    }
    while (off + 4 <= end) {
        long long got = msrc_read_some(s, off, buf, sizeof buf);
        if (got < 4) {
            return -1;
        }
        for (long long i = 0; i + 4 <= got; i++) {
            if (buf[i] != 0xFF || (buf[i + 1] & 0xE0) != 0xE0 || mpa_decode(buf + i, h) != 0 ||
                h->length == 0) {
                continue;
            }
            unsigned char nx[4];
            mpa_hdr h2;
            long long at = off + i + h->length;
            if (at + 4 > s->size) {
                return off + i;  // a file of one frame
            }
            if (msrc_read(s, at, nx, 4) == 0 && mpa_decode(nx, &h2) == 0 && same_stream(*h, h2)) {
                return off + i;
            }
        }
        // Keeps the last 3 bytes for the next read, since a 4-byte header may straddle two
        // buffers. With got at least 4, off still advances.
        off += got - 3;
    }
    return -1;
}

// Xing/Info or VBRI in the first frame: its frame and byte counts; *cbr
// says the encoder marked the stream constant ("Info").
bool vbr_header(msrc *s, long long at, const mpa_hdr &h, uint32_t *frames, uint32_t *bytes, bool *cbr) {
    unsigned char f[200];
    long long n = msrc_read_some(s, at, f, sizeof f);
    if (n < 0) {
        return false;
    }
    bool mono = h.mode == 3;
    // The tag follows the 4-byte header and the side information, which is 32 bytes for MPEG-1
    // stereo, 17 for MPEG-1 mono or MPEG-2 stereo, and 9 for MPEG-2 mono.
    int xo = h.version == 1 ? (mono ? 21 : 36) : (mono ? 13 : 21);
    if (h.crc) {
        xo += 2;
    }
    if (xo + 16 <= n && (memcmp(f + xo, "Xing", 4) == 0 || memcmp(f + xo, "Info", 4) == 0)) {
        *cbr = memcmp(f + xo, "Info", 4) == 0;
        uint32_t fl = be32(f + xo + 4);
        int k = xo + 8;
        *frames = 0;
        *bytes = 0;
        if (fl & 1) {
            *frames = be32(f + k);
            k += 4;
        }
        if ((fl & 2) && k + 4 <= n) {
            *bytes = be32(f + k);
        }
        return *frames != 0;
    }
    // VBRI sits at offset 36 whatever the version or mode.
    if (36 + 18 <= n && memcmp(f + 36, "VBRI", 4) == 0) {
        *bytes = be32(f + 36 + 10);
        *frames = be32(f + 36 + 14);
        return *frames != 0;
    }
    return false;
}

// The bitrate of the frame after the one at at, 0 when it is not there.
uint32_t next_bitrate(msrc *s, long long at, const mpa_hdr &h) {
    unsigned char p[4];
    mpa_hdr n;
    if (h.length == 0 || msrc_read(s, at + h.length, p, 4) != 0 || mpa_decode(p, &n) != 0 ||
        !same_stream(h, n)) {
        return 0;
    }
    return n.bitrate > 0 ? (uint32_t)n.bitrate : 0;
}

// Where the audio ends: before an ID3v1 tag and an APEv2 tag in front of it.
long long audio_end(msrc *s, bool v1) {
    long long end = s->size - (v1 ? 128 : 0);
    unsigned char f[32];
    if (end < 32 || msrc_read(s, end - 32, f, 32) != 0 || memcmp(f, "APETAGEX", 8) != 0) {
        return end;
    }
    long long len = (long long)le32(f + 12) + ((le32(f + 20) & 0x80000000U) ? 32 : 0);
    return len <= end ? end - len : end;
}

}  // namespace

int mpa_decode(const unsigned char *p, mpa_hdr *h) {
    if (p[0] != 0xFF || (p[1] & 0xE0) != 0xE0) {
        return -1;
    }
    int vb = (p[1] >> 3) & 3;
    int lb = (p[1] >> 1) & 3;
    int bi = p[2] >> 4;
    int si = (p[2] >> 2) & 3;
    if (vb == 1 || lb == 0 || bi == 15 || si == 3) {
        return -1;
    }
    // 25 stands for MPEG 2.5. The layer bits run backwards, so 4 - lb turns 1 into layer 3.
    h->version = vb == 3 ? 1 : vb == 2 ? 2 : 25;
    h->layer = 4 - lb;
    int row = h->version == 1 ? h->layer - 1 : (h->layer == 1 ? 3 : 4);
    h->bitrate = BITRATES[row][bi] * 1000;
    h->rate = RATES[h->version == 1 ? 0 : h->version == 2 ? 1 : 2][si];
    h->crc = (p[1] & 1) == 0;
    h->mode = p[3] >> 6;
    h->channels = h->mode == 3 ? 1 : 2;
    int pad = (p[2] >> 1) & 1;
    if (h->layer == 1) {
        h->samples = 384;
        // Layer 1 counts in 4-byte slots, so the padding is added before the multiplication.
        h->length = (12 * h->bitrate / h->rate + pad) * 4;
    } else if (h->layer == 2 || h->version == 1) {
        h->samples = 1152;
        // 144 is 1152 samples over 8 bits: 144 * 128000 / 44100 gives 417, or 418 with padding.
        h->length = 144 * h->bitrate / h->rate + pad;
    } else {
        h->samples = 576;
        h->length = 72 * h->bitrate / h->rate + pad;
    }
    return 0;
}

int meta_mp3(msrc *s, meta_info *mi, long long start) {
    bool tags = mi->tags[MT_TITLE][0] != 0 || mi->tags[MT_ARTIST][0] != 0 || mi->art_len != 0;
    mpa_hdr h;
    long long first = find_frame(s, start, &h);
    int v1 = id3v1_read(s, mi);
    if (first < 0) {
        if (!tags && v1 == 0) {
            return -1;
        }
        mi->family = MF_MP3;
        return 0;
    }
    mi->family = MF_MP3;
    mi->acodec = h.layer == 3 ? AC_MP3 : AC_MP2;
    mi->aprofile = (uint8_t)h.version;
    mi->sample_rate = (uint32_t)h.rate;
    mi->channels = (uint8_t)h.channels;
    long long end = audio_end(s, v1 != 0);
    long long audio = end > first ? end - first : 0;
    uint32_t frames = 0;
    uint32_t bytes = 0;
    bool cbr = false;
    if (vbr_header(s, first, h, &frames, &bytes, &cbr)) {
        mi->duration_ms = ms_of((uint64_t)frames * (uint64_t)h.samples, (uint64_t)h.rate);
        // The header frame's own bitrate is only what its tag needed room
        // for: a constant stream's rate is the next frame's.
        uint32_t next = cbr ? next_bitrate(s, first, h) : 0;
        mi->bitrate = next > 0 ? next / 8 : bps_of(bytes != 0 ? bytes : (uint64_t)audio, mi->duration_ms);
        return 0;
    }
    if (h.length > 0) {
        uint32_t br = 0;
        mi->duration_ms = mpa_sampled(s, first, end, h, &br);
        mi->bitrate = br;
    }
    if (mi->duration_ms == 0 && h.bitrate > 0) {
        mi->duration_ms = ms_of((uint64_t)audio * 8, (uint64_t)h.bitrate);
        mi->bitrate = (uint32_t)h.bitrate / 8;
    }
    return 0;
}
