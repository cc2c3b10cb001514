// AAC: the AudioSpecificConfig that MP4 and Matroska carry, and raw ADTS
// streams, whose duration comes from walking frame headers within the
// budget and extrapolating from their average length.
#include <string.h>

#include "meta_io.h"

namespace {

constexpr uint32_t RATES[16] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050,
                                16000, 12000, 11025, 8000, 7350, 0, 0, 0};

uint32_t aot_of(mbits *b) {
    uint32_t a = mbits_get(b, 5);
    return a == 31 ? 32 + mbits_get(b, 6) : a;
}

uint32_t rate_of(mbits *b) {
    uint32_t i = mbits_get(b, 4);
    return i == 15 ? mbits_get(b, 24) : RATES[i];
}

// One ADTS header at p (7 bytes): frame length, rate, channels, blocks.
bool adts(const unsigned char *p, uint32_t *len, uint32_t *rate, int *ch, int *aot, int *blocks) {
    if (p[0] != 0xFF || (p[1] & 0xF6) != 0xF0) {
        return false;
    }
    int sfi = (p[2] >> 2) & 0xF;
    if (sfi >= 13) {
        return false;
    }
    *aot = ((p[2] >> 6) & 3) + 1;
    *rate = RATES[sfi];
    *ch = ((p[2] & 1) << 2) | (p[3] >> 6);
    *len = ((uint32_t)(p[3] & 3) << 11) | ((uint32_t)p[4] << 3) | (p[5] >> 5);
    *blocks = (p[6] & 3) + 1;
    return *len >= 7;
}

}  // namespace

void aac_asc(meta_info *mi, const unsigned char *p, size_t n) {
    mbits b = {p, n, 0, false};
    uint32_t aot = aot_of(&b);
    uint32_t rate = rate_of(&b);
    uint32_t ch = mbits_get(&b, 4);
    if (aot == 5 || aot == 29) {
        uint32_t ext = rate_of(&b);
        uint32_t core = aot_of(&b);
        (void)core;
        if (ext != 0) {
            rate = ext;
        }
    }
    if (b.bad || aot == 0) {
        return;
    }
    mi->aprofile = (uint8_t)(aot > 255 ? 255 : aot);
    mi->sample_rate = rate;
    mi->channels = (uint8_t)(ch == 7 ? 8 : ch);
}

int meta_aac(msrc *s, meta_info *mi, long long start) {
    unsigned char h[7];
    // The first header must be followed by a second one where it says.
    long long off = start;
    uint32_t len = 0;
    uint32_t rate = 0;
    int ch = 0;
    int aot = 0;
    int blocks = 0;
    if (msrc_read(s, off, h, 7) != 0 || !adts(h, &len, &rate, &ch, &aot, &blocks)) {
        return -1;
    }
    mi->family = MF_AAC;
    mi->acodec = AC_AAC;
    mi->aprofile = (uint8_t)aot;
    mi->sample_rate = rate;
    mi->channels = (uint8_t)(ch == 7 ? 8 : ch);
    uint64_t frames = 0;
    uint64_t samples = 0;
    uint64_t bytes = 0;
    for (int i = 0; i < META_STEPS && off + 7 <= s->size; i++) {
        uint32_t l2 = 0;
        uint32_t r2 = 0;
        if (msrc_read(s, off, h, 7) != 0 || !adts(h, &l2, &r2, &ch, &aot, &blocks) || r2 != rate) {
            break;
        }
        frames++;
        samples += 1024 * (uint64_t)blocks;
        bytes += l2;
        off += l2;
    }
    // One frame alone counts only when it is the whole file.
    if (frames == 0 || (frames == 1 && off < s->size)) {
        return -1;
    }
    uint64_t audio = (uint64_t)(s->size - start);
    if (off >= s->size) {
        mi->duration_ms = ms_of(samples, rate);
    } else {
        // Extrapolated from the frames seen: the stream is rarely far from CBR.
        mi->duration_ms = ms_of(samples * audio / bytes, rate);
    }
    mi->bitrate = bps_of(audio, mi->duration_ms);
    return 0;
}
