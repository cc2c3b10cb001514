// AIFF and AIFF-C: the chunks of the FORM walked by their sizes up to the
// end of the file (writers get the FORM size wrong), COMM with its 80-bit
// sample rate, the size of SSND's sound data, the NAME/AUTH texts and an
// embedded ID3 tag.
#include <string.h>

#include "meta_io.h"

namespace {

enum : int { MAX_CHUNKS = 64 };  // chunks walked: real files have fewer than 10

// The 80-bit extended rate as whole Hz, rounded half up; 0 when it is not
// a positive value below 2^32.
uint32_t ext80_rate(const unsigned char *b) {
    int exp = ((b[0] & 0x7F) << 8) | b[1];
    uint64_t mant = be64(b + 2);
    if ((b[0] & 0x80) != 0 || exp == 0 || exp == 0x7FFF || mant == 0) {
        return 0;
    }
    int e = exp - 16383;
    if (e < 0 || e > 31) {
        return 0;
    }
    uint64_t rate = mant >> (63 - e);
    uint64_t frac = mant << (e + 1);
    if (frac >= (1ULL << 63)) {
        rate++;
    }
    return clamp32(rate);
}

// Compression types whose samples are stored as plain integers or floats.
bool pcm_type(const unsigned char *t) {
    static const char *const PCM[] = {"NONE", "twos", "sowt", "in24", "in32", "raw ",
                                      "fl32", "FL32", "fl64", "FL64"};
    for (const char *p : PCM) {
        if (memcmp(t, p, 4) == 0) {
            return true;
        }
    }
    return false;
}

// Text chunks carry no charset: UTF-8 when the bytes are valid as such.
void text_chunk(msrc *s, meta_info *mi, int tag, long long body, uint64_t len) {
    unsigned char t[META_TEXT * 2];
    size_t n = len < sizeof t ? (size_t)len : sizeof t;
    if (n > 0 && msrc_read(s, body, t, n) == 0) {
        tag_set(mi, tag, t, n, text_is_utf8(t, n) ? TE_UTF8 : TE_LATIN1);
    }
}

struct comm {
    bool have;
    int channels;
    uint32_t frames;
    int bits;
    bool pcm;
};

void comm_chunk(msrc *s, meta_info *mi, long long body, uint64_t len, bool aifc, comm *c) {
    unsigned char p[22];
    if (len < 18 || msrc_read(s, body, p, len >= 22 ? 22 : 18) != 0) {
        return;
    }
    c->have = true;
    c->channels = (int16_t)be16(p);
    c->frames = be32(p + 2);
    c->bits = (int16_t)be16(p + 6);
    mi->sample_rate = ext80_rate(p + 8);
    c->pcm = !aifc || (len >= 22 && pcm_type(p + 18));
}

// Walks the chunks after the FORM header: COMM into *c, the bytes of
// SSND's sound data into *sound, texts and ID3 into mi.
void chunks(msrc *s, meta_info *mi, bool aifc, comm *c, long long *sound) {
    long long off = 12;
    for (int i = 0; i < MAX_CHUNKS && s->size - off >= 8; i++) {
        unsigned char ck[8];
        if (msrc_read(s, off, ck, 8) != 0) {
            return;
        }
        uint64_t len = be32(ck + 4);
        long long body = off + 8;
        uint64_t avail = (uint64_t)(s->size - body);
        if (memcmp(ck, "COMM", 4) == 0) {
            comm_chunk(s, mi, body, len, aifc, c);
        } else if (memcmp(ck, "SSND", 4) == 0) {
            unsigned char o[4];
            uint64_t n = len == 0 || len > avail ? avail : len;
            if (n >= 8 && msrc_read(s, body, o, 4) == 0 && be32(o) <= n - 8) {
                *sound = (long long)(n - 8 - be32(o));
            }
        } else if (memcmp(ck, "NAME", 4) == 0) {
            text_chunk(s, mi, MT_TITLE, body, len);
        } else if (memcmp(ck, "AUTH", 4) == 0) {
            text_chunk(s, mi, MT_ARTIST, body, len);
        } else if (memcmp(ck, "ID3 ", 4) == 0 || memcmp(ck, "id3 ", 4) == 0) {
            id3v2_read(s, body, mi);
        }
        if (len > avail) {
            return;
        }
        off = body + (long long)len + (long long)(len & 1);
    }
}

}  // namespace

int meta_aiff(msrc *s, meta_info *mi) {
    unsigned char h[12];
    if (msrc_read(s, 0, h, 12) != 0) {
        return -1;
    }
    comm c;
    memset(&c, 0, sizeof c);
    long long sound = -1;
    chunks(s, mi, memcmp(h + 8, "AIFC", 4) == 0, &c, &sound);
    if (!c.have || mi->sample_rate == 0 || c.channels <= 0) {
        return -1;
    }
    mi->family = MF_AIFF;
    mi->channels = (uint8_t)(c.channels > 255 ? 255 : c.channels);
    mi->acodec = c.pcm ? AC_PCM : AC_OTHER;
    bool bits_ok = c.bits > 0 && c.bits <= 64;
    uint64_t frame_bytes = bits_ok ? (uint64_t)c.channels * (uint64_t)((c.bits + 7) / 8) : 0;
    uint64_t frames = c.frames;
    if (frames == 0 && c.pcm && sound > 0 && frame_bytes > 0) {
        frames = (uint64_t)sound / frame_bytes;
    }
    mi->duration_ms = ms_of(frames, mi->sample_rate);
    if (c.pcm && bits_ok) {
        mi->bits_per_sample = (uint8_t)c.bits;
        mi->bitrate = clamp32((uint64_t)mi->sample_rate * frame_bytes);
    } else if (sound > 0) {
        mi->bitrate = bps_of((uint64_t)sound, mi->duration_ms);
    }
    return 0;
}
