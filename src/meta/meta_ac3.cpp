// AC-3 and E-AC-3 elementary streams: the first sync frame, confirmed by
// the next one, gives rate, channels and bitrate; the duration follows
// from the audio bytes (the file less its tags) and the bitrate, since the
// streams are of constant rate.
#include <string.h>

#include "meta_io.h"

namespace {

constexpr int KBPS[19] = {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 448, 512, 576, 640};
// Full-bandwidth channels by acmod (0 is two independent mono channels).
constexpr int NCH[8] = {2, 1, 2, 3, 3, 4, 4, 5};

enum : int { MAX_SLOT_FRAMES = 16 };  // frames of one E-AC-3 time slot followed

struct a52 {
    bool eac3;
    int rate;
    int channels;
    int bytes;     // this frame's length
    int samples;   // per frame
    int kbps;      // AC-3's nominal rate
    int strmtyp;   // E-AC-3: 0 independent, 1 dependent, 2 converted
    int substream;
};

// AC-3's syncinfo and the start of its bsi.
int ac3_parse(const unsigned char *p, a52 *h) {
    int fscod = p[4] >> 6;
    int code = p[4] & 0x3F;
    if (fscod == 3 || code > 37) {
        return -1;
    }
    h->kbps = KBPS[code >> 1];
    static const int RATES[3] = {48000, 44100, 32000};
    h->rate = RATES[fscod];
    int words = fscod == 0 ? 2 * h->kbps : fscod == 2 ? 3 * h->kbps : h->kbps * 320 / 147 + (code & 1);
    h->bytes = 2 * words;
    h->samples = 1536;
    int acmod = p[6] >> 5;
    int pos = 3;  // bits of the 16-bit word at p + 6 already read
    if ((acmod & 1) != 0 && acmod != 1) {
        pos += 2;  // cmixlev
    }
    if ((acmod & 4) != 0) {
        pos += 2;  // surmixlev
    }
    if (acmod == 2) {
        pos += 2;  // dsurmod
    }
    int lfe = (be16(p + 6) >> (15 - pos)) & 1;
    h->channels = NCH[acmod] + lfe;
    return 0;
}

// E-AC-3's syncinfo: stream type, substream, frame size, rate, blocks, channels.
int eac3_parse(const unsigned char *p, a52 *h) {
    h->eac3 = true;
    h->strmtyp = p[2] >> 6;
    h->substream = (p[2] >> 3) & 7;
    h->bytes = ((((p[2] & 7) << 8) | p[3]) + 1) * 2;
    int fscod = p[4] >> 6;
    int code2 = (p[4] >> 4) & 3;
    if (fscod == 3) {
        static const int HALF[3] = {24000, 22050, 16000};
        if (code2 == 3) {
            return -1;
        }
        h->rate = HALF[code2];
        h->samples = 6 * 256;
    } else {
        static const int RATES[3] = {48000, 44100, 32000};
        static const int BLOCKS[4] = {1, 2, 3, 6};
        h->rate = RATES[fscod];
        h->samples = BLOCKS[code2] * 256;
    }
    h->channels = NCH[(p[4] >> 1) & 7] + (p[4] & 1);
    return h->strmtyp == 3 ? -1 : 0;
}

// The header of the frame at p (at least 8 bytes); -1 when it is none. The
// bsid sits at the same place in both syntaxes and says which one it is.
int a52_parse(const unsigned char *p, a52 *h) {
    if (p[0] != 0x0B || p[1] != 0x77) {
        return -1;
    }
    int bsid = p[5] >> 3;
    memset(h, 0, sizeof *h);
    if (bsid <= 8) {
        return ac3_parse(p, h);
    }
    return bsid >= 11 && bsid <= 16 ? eac3_parse(p, h) : -1;
}

int header_at(msrc *s, long long off, a52 *h) {
    unsigned char p[8];
    return msrc_read(s, off, p, 8) == 0 ? a52_parse(p, h) : -1;
}

// Bytes of one E-AC-3 time slot: the frame at off and the dependent
// frames and further substreams up to the next independent substream 0.
long long slot_bytes(msrc *s, long long off, const a52 *first) {
    long long total = first->bytes;
    long long at = off + first->bytes;
    for (int i = 0; i < MAX_SLOT_FRAMES; i++) {
        a52 h;
        if (header_at(s, at, &h) != 0 || !h.eac3 || (h.strmtyp != 1 && h.substream == 0)) {
            break;
        }
        total += h.bytes;
        at += h.bytes;
    }
    return total;
}

}  // namespace

int meta_ac3(msrc *s, meta_info *mi, long long start) {
    a52 h;
    if (header_at(s, start, &h) != 0 || h.bytes <= 0) {
        return -1;
    }
    a52 next;
    long long second = start + h.bytes;
    if (second + 8 <= s->size && (header_at(s, second, &next) != 0 || next.eac3 != h.eac3)) {
        return -1;
    }
    mi->family = MF_AC3;
    mi->acodec = h.eac3 ? AC_EAC3 : AC_AC3;
    mi->sample_rate = (uint32_t)h.rate;
    mi->channels = (uint8_t)h.channels;
    long long tail = end_tags_read(s, mi);
    long long audio = s->size - start - tail;
    if (audio <= 0) {
        return 0;
    }
    if (h.eac3) {
        long long slot = slot_bytes(s, start, &h);
        mi->duration_ms = ms_of((uint64_t)audio * (uint64_t)h.samples, (uint64_t)slot * (uint64_t)h.rate);
        mi->bitrate = clamp32((uint64_t)slot * (uint64_t)h.rate / (uint64_t)h.samples);
    } else {
        // Sizes alternate by a word at 44.1 kHz: the nominal rate is exact
        // where the frame count is not.
        mi->duration_ms = h.rate == 44100 ? ms_of((uint64_t)audio * 8, (uint64_t)h.kbps * 1000)
                                          : ms_of((uint64_t)(audio / h.bytes) * 1536, (uint64_t)h.rate);
        mi->bitrate = (uint32_t)h.kbps * 1000 / 8;
    }
    return 0;
}
