// Ogg Vorbis, Opus and FLAC-in-Ogg: the identification packet of the first
// stream, its comment packet (reassembled across pages up to a bound) and
// the duration from the granule of the last page, found in the file's tail.
#include <string.h>

#include "meta_io.h"

namespace {

enum : int {
    COMMENT_BUF = 16384,  // bytes of a comment packet kept: tags come before any picture
    MAX_PAGES = 64,       // pages walked to reassemble the comment packet
};

enum codec : int { OGG_VORBIS = 1, OGG_OPUS, OGG_FLAC };

struct page {
    long long off;
    long long body;     // offset of the first body byte
    uint32_t serial;
    int nseg;
    unsigned char seg[255];
    int64_t granule;
    unsigned char type;
};

int page_at(msrc *s, long long off, page *pg) {
    unsigned char h[27];
    if (msrc_read(s, off, h, 27) != 0 || memcmp(h, "OggS", 4) != 0 || h[4] != 0) {
        return -1;
    }
    pg->off = off;
    pg->type = h[5];
    pg->granule = (int64_t)le64(h + 6);
    pg->serial = le32(h + 14);
    pg->nseg = h[26];
    if (msrc_read(s, off + 27, pg->seg, (size_t)pg->nseg) != 0) {
        return -1;
    }
    pg->body = off + 27 + pg->nseg;
    return 0;
}

long long body_len(const page *pg) {
    long long n = 0;
    for (int i = 0; i < pg->nseg; i++) {
        n += pg->seg[i];
    }
    return n;
}

// The identification packet: codec, rate, channels; pre-skip for Opus.
int ident(meta_info *mi, const unsigned char *p, size_t n, int *pre_skip) {
    if (n >= 30 && p[0] == 1 && memcmp(p + 1, "vorbis", 6) == 0) {
        mi->acodec = AC_VORBIS;
        mi->channels = p[11];
        mi->sample_rate = le32(p + 12);
        return OGG_VORBIS;
    }
    if (n >= 19 && memcmp(p, "OpusHead", 8) == 0 && (p[8] & 0xF0) == 0) {
        mi->acodec = AC_OPUS;
        mi->channels = p[9];
        *pre_skip = le16(p + 10);
        mi->sample_rate = 48000;  // the decoder's output rate, which granules count
        return OGG_OPUS;
    }
    if (n >= 51 && p[0] == 0x7F && memcmp(p + 1, "FLAC", 4) == 0 && memcmp(p + 9, "fLaC", 4) == 0) {
        mi->acodec = AC_FLAC;
        flac_streaminfo(mi, p + 17);  // the duration comes from the last granule
        return OGG_FLAC;
    }
    return 0;
}

// The second packet of the stream serial, starting on the page after the
// first one, into buf; the bytes kept.
size_t second_packet(msrc *s, long long off, uint32_t serial, unsigned char *buf, size_t cap) {
    size_t k = 0;
    for (int i = 0; i < MAX_PAGES; i++) {
        page pg;
        if (page_at(s, off, &pg) != 0) {
            return k;
        }
        long long at = pg.body;
        if (pg.serial == serial) {
            for (int j = 0; j < pg.nseg; j++) {
                size_t take = pg.seg[j];
                if (k + take > cap) {
                    take = cap - k;
                }
                if (take > 0 && msrc_read(s, at, buf + k, take) != 0) {
                    return k;
                }
                k += take;
                at += pg.seg[j];
                if (pg.seg[j] < 255 || k >= cap) {
                    return k;
                }
            }
        }
        off = pg.body + body_len(&pg);
    }
    return k;
}

void comments(msrc *s, meta_info *mi, long long off, uint32_t serial, int codec) {
    unsigned char buf[COMMENT_BUF];
    size_t n = second_packet(s, off, serial, buf, sizeof buf);
    if (codec == OGG_VORBIS && n > 7 && buf[0] == 3 && memcmp(buf + 1, "vorbis", 6) == 0) {
        vorbis_comments(mi, buf + 7, n - 7);
    } else if (codec == OGG_OPUS && n > 8 && memcmp(buf, "OpusTags", 8) == 0) {
        vorbis_comments(mi, buf + 8, n - 8);
    } else if (codec == OGG_FLAC && n > 4 && (buf[0] & 0x7F) == 4) {
        vorbis_comments(mi, buf + 4, n - 4);
    }
}

// The granule of the last page of serial in the file's tail; -1 when none.
int64_t last_granule(msrc *s, uint32_t serial) {
    unsigned char t[META_OGG_TAIL];
    long long from = s->size > META_OGG_TAIL ? s->size - META_OGG_TAIL : 0;
    long long n = msrc_read_some(s, from, t, (size_t)(s->size - from));
    for (long long i = n - 27; i >= 0; i--) {
        if (t[i] != 'O' || memcmp(t + i, "OggS", 4) != 0 || t[i + 4] != 0) {
            continue;
        }
        int64_t g = (int64_t)le64(t + i + 6);
        if (le32(t + i + 14) == serial && g != -1) {
            return g;
        }
    }
    return -1;
}

}  // namespace

int meta_ogg(msrc *s, meta_info *mi) {
    page pg;
    if (page_at(s, 0, &pg) != 0 || pg.nseg == 0) {
        return -1;
    }
    unsigned char p[64];
    size_t n = pg.seg[0] < sizeof p ? pg.seg[0] : sizeof p;
    if (msrc_read(s, pg.body, p, n) != 0) {
        return -1;
    }
    int pre_skip = 0;
    int codec = ident(mi, p, n, &pre_skip);
    if (codec == 0) {
        return -1;
    }
    mi->family = MF_OGG;
    comments(s, mi, pg.body + body_len(&pg), pg.serial, codec);
    int64_t g = last_granule(s, pg.serial);
    if (g > 0) {
        uint64_t samples = codec == OGG_OPUS ? (g > pre_skip ? (uint64_t)(g - pre_skip) : 0) : (uint64_t)g;
        mi->duration_ms = ms_of(samples, mi->sample_rate);
    }
    mi->bitrate = bps_of((uint64_t)s->size, mi->duration_ms);
    return 0;
}
