// AVI (RIFF 'AVI ') with the OpenDML extensions: the main header, the
// header and format of the first video and audio stream, the total frame
// count of files over the first RIFF's 1 GiB, and the LIST 'INFO' tags,
// before or after the media data. The media data and the later RIFF
// 'AVIX' parts are never walked.
#include <string.h>

#include "meta_io.h"

namespace {

enum : int {
    AVI_HEAD = 65536,   // bytes read at the start: hdrl is usually far smaller
    AVI_INFO = 4096,    // bytes of a LIST 'INFO' after the media data
    AVI_WALK = 16,      // top-level chunk headers read past the first buffer
    AVI_DEPTH = 4,      // RIFF > hdrl > strl > chunk
};
static_assert(AVI_HEAD + 2 * AVI_WALK * META_WINDOW + META_WINDOW <= META_MAX_READ, "reads fit the budget");

struct avi_strm {
    bool have;
    uint32_t scale;
    uint32_t rate;
    uint32_t length;
    uint32_t handler;   // fccHandler
    uint16_t rw;        // rcFrame size
    uint16_t rh;
};

struct avi_state {
    uint32_t us_frame;   // avih
    uint32_t frames;
    uint32_t aw;
    uint32_t ah;
    bool odml;
    uint32_t total;      // dmlh dwTotalFrames
    uint32_t cur;        // fccType of the strl being read
    avi_strm v;
    avi_strm a;
    uint32_t compression;
    uint32_t bw;
    uint32_t bh;
    uint16_t tag;        // wFormatTag
    uint8_t channels;
    uint8_t bits;
    uint32_t srate;
};

uint32_t upper4(uint32_t c) {
    uint32_t u = 0;
    for (int i = 24; i >= 0; i -= 8) {
        uint32_t b = (c >> i) & 0xFF;
        u |= (b >= 'a' && b <= 'z' ? b - 32 : b) << i;
    }
    return u;
}

uint8_t vcodec_of(uint32_t cc) {
    static constexpr struct {
        const char *cc;
        uint8_t vc;
    } MAP[] = {{"H264", VC_AVC}, {"X264", VC_AVC}, {"AVC1", VC_AVC}, {"DAVC", VC_AVC},
               {"HEVC", VC_HEVC}, {"H265", VC_HEVC}, {"HVC1", VC_HEVC}, {"XVID", VC_MPEG4},
               {"DIVX", VC_MPEG4}, {"DX50", VC_MPEG4}, {"FMP4", VC_MPEG4}, {"MP4V", VC_MPEG4},
               {"MPG1", VC_MPEG1}, {"MPG2", VC_MPEG2}};
    uint32_t u = upper4(cc);
    for (const auto &r : MAP) {
        if (fourcc(r.cc) == u) {
            return r.vc;
        }
    }
    return VC_OTHER;
}

uint8_t acodec_of(uint16_t tag) {
    switch (tag) {
        case 0x0001: case 0x0003: return AC_PCM;
        case 0x0050: return AC_MP2;
        case 0x0055: return AC_MP3;
        case 0x00FF: case 0x1600: case 0x1610: return AC_AAC;
        case 0x2000: return AC_AC3;
        default: return AC_OTHER;
    }
}

// LIST 'INFO' sub-chunks p[0..n) (after the list type). The charset is
// not stated: UTF-8 when the text is valid UTF-8, else Latin-1.
void info(meta_info *mi, const unsigned char *p, size_t n) {
    size_t at = 0;
    while (at + 8 <= n) {
        uint32_t id = be32(p + at);
        size_t len = le32(p + at + 4);
        const unsigned char *v = p + at + 8;
        size_t vn = len < n - at - 8 ? len : n - at - 8;
        int t = id == fourcc("INAM") ? MT_TITLE : id == fourcc("IART") ? MT_ARTIST
                : id == fourcc("IPRD") ? MT_ALBUM : id == fourcc("IGNR") ? MT_GENRE
                : id == fourcc("ICRD") ? MT_DATE : -1;
        if (t >= 0) {
            // The value ends at its NUL; the pad after it says nothing of the charset.
            size_t k = strnlen((const char *)v, vn);
            tag_set(mi, t, v, k, text_is_utf8(v, k) ? TE_UTF8 : TE_LATIN1);
        } else if ((id == fourcc("ITRK") || id == fourcc("IPRT")) && mi->track == 0) {
            mi->track = track_of((const char *)v, vn);
        }
        if (len > n - at - 8) {
            return;
        }
        at += 8 + len + (len & 1);
    }
}

void strh(avi_state *t, const unsigned char *p, size_t n) {
    if (n < 48) {
        return;
    }
    t->cur = be32(p);
    avi_strm *s = t->cur == fourcc("vids") ? &t->v : t->cur == fourcc("auds") ? &t->a : nullptr;
    if (s == nullptr || s->have) {
        t->cur = 0;
        return;
    }
    s->have = true;
    s->handler = be32(p + 4);
    s->scale = le32(p + 20);
    s->rate = le32(p + 24);
    s->length = le32(p + 32);
    if (n >= 56) {
        int32_t w = (int16_t)le16(p + 52) - (int16_t)le16(p + 48);
        int32_t h = (int16_t)le16(p + 54) - (int16_t)le16(p + 50);
        s->rw = w > 0 ? (uint16_t)w : 0;
        s->rh = h > 0 ? (uint16_t)h : 0;
    }
}

void strf(avi_state *t, const unsigned char *p, size_t n) {
    if (t->cur == fourcc("vids") && n >= 20) {
        int32_t h = (int32_t)le32(p + 8);
        t->bw = le32(p + 4) < 65536 ? le32(p + 4) : 0;
        t->bh = h < 0 ? (uint32_t)(-(int64_t)h) : (uint32_t)h;
        t->compression = be32(p + 16);
    } else if (t->cur == fourcc("auds") && n >= 16) {
        t->tag = le16(p);
        t->channels = (uint8_t)le16(p + 2);
        t->srate = le32(p + 4);
        t->bits = (uint8_t)le16(p + 14);
        if (t->tag == 0xFFFE && n >= 26) {
            t->tag = le16(p + 24);  // the SubFormat GUID's first two bytes
        }
    }
    t->cur = 0;
}

bool printable(const unsigned char *p) {
    for (int k = 0; k < 4; k++) {
        if (p[k] < 0x20 || p[k] > 0x7E) {
            return false;
        }
    }
    return true;
}

// The offset after a chunk of len data bytes at body; an odd chunk written
// without its pad byte is accepted when only the unpadded position holds
// a chunk ID.
size_t next_in(const unsigned char *b, size_t end, size_t body, size_t len) {
    size_t next = body + len + (len & 1);
    if ((len & 1) && next + 4 <= end && !printable(b + next) && printable(b + next - 1)) {
        next--;
    }
    return next;
}

// The chunks of b[at..end), all inside the first buffer.
void chunks(avi_state *t, meta_info *mi, const unsigned char *b, size_t at, size_t end, int depth) {
    for (int i = 0; i < META_STEPS && at + 8 <= end; i++) {
        uint32_t id = be32(b + at);
        size_t len = le32(b + at + 4);
        size_t body = at + 8;
        size_t n = len < end - body ? len : end - body;
        if (id == fourcc("LIST") && n >= 4 && depth < AVI_DEPTH) {
            uint32_t type = be32(b + body);
            if (type == fourcc("hdrl") || type == fourcc("strl") || type == fourcc("odml")) {
                chunks(t, mi, b, body + 4, body + n, depth + 1);
            } else if (type == fourcc("INFO")) {
                info(mi, b + body + 4, n - 4);
            }
        } else if (id == fourcc("avih") && n >= 40) {
            t->us_frame = le32(b + body);
            t->frames = le32(b + body + 16);
            t->aw = le32(b + body + 32);
            t->ah = le32(b + body + 36);
        } else if (id == fourcc("strh")) {
            strh(t, b + body, n);
        } else if (id == fourcc("strf")) {
            strf(t, b + body, n);
        } else if (id == fourcc("dmlh") && n >= 4) {
            t->odml = true;
            t->total = le32(b + body);
        }
        if (len > end - body) {
            return;
        }
        at = next_in(b, end, body, len);
    }
}

// Top-level chunks past the first buffer, one header read each: a late
// LIST 'INFO' is read, everything else skipped by its size, up to the
// first RIFF 'AVIX'.
void walk_on(msrc *s, meta_info *mi, long long off, bool odd) {
    for (int i = 0; i < AVI_WALK && off + 12 <= s->size; i++) {
        unsigned char h[12];
        if (msrc_read(s, off, h, 12) != 0) {
            return;
        }
        if (!printable(h) && odd && msrc_read(s, off - 1, h, 12) == 0 && printable(h)) {
            off--;
        }
        uint32_t id = be32(h);
        uint64_t len = le32(h + 4);
        if (id == fourcc("RIFF") || !printable(h)) {
            return;
        }
        if (id == fourcc("LIST") && be32(h + 8) == fourcc("INFO") && len >= 4) {
            unsigned char b[AVI_INFO];
            size_t n = len - 4 < sizeof b ? (size_t)(len - 4) : sizeof b;
            long long got = msrc_read_some(s, off + 12, b, n);
            if (got > 0) {
                info(mi, b, (size_t)got);
            }
        }
        odd = (len & 1) != 0;
        off += 8 + (long long)len + (long long)(len & 1);
    }
}

uint32_t stream_ms(const avi_strm *s, uint32_t frames) {
    return s->have && s->scale > 0 && s->rate > 0 ? ms_of((uint64_t)frames * s->scale, s->rate) : 0;
}

void results(const avi_state *t, meta_info *mi, long long size) {
    if (t->v.have) {
        uint32_t c = t->compression != 0 ? t->compression : t->v.handler;
        mi->vcodec = c == 0 ? (uint8_t)VC_OTHER : vcodec_of(c);
        mi->width = clamp16(t->bw != 0 ? t->bw : t->aw != 0 ? t->aw : t->v.rw);
        mi->height = clamp16(t->bh != 0 ? t->bh : t->ah != 0 ? t->ah : t->v.rh);
        if (t->v.scale > 0 && t->v.rate > 0) {
            mi->fps_x100 = clamp16((uint64_t)t->v.rate * 100 / t->v.scale);
        }
    }
    if (t->a.have && t->tag != 0) {
        mi->acodec = acodec_of(t->tag);
        mi->channels = t->channels;
        mi->sample_rate = t->srate;
        mi->bits_per_sample = mi->acodec == AC_PCM ? t->bits : 0;
    }
    // Some writers leave the video length at the first RIFF's count.
    uint32_t frames = t->odml && t->total > t->v.length ? t->total : t->v.length;
    uint32_t ms = stream_ms(&t->v, frames);
    if (ms == 0) {
        ms = stream_ms(&t->a, t->a.length);
    }
    if (ms == 0 && !t->odml && !t->v.have) {
        ms = (uint32_t)((uint64_t)t->frames * t->us_frame / 1000);
    }
    mi->duration_ms = ms;
    mi->bitrate = bps_of((uint64_t)size, ms);
}

}  // namespace

int meta_avi(msrc *s, meta_info *mi) {
    unsigned char b[AVI_HEAD];
    long long n = msrc_read_some(s, 0, b, sizeof b);
    if (n < 12 || memcmp(b, "RIFF", 4) != 0 || memcmp(b + 8, "AVI ", 4) != 0) {
        return -1;
    }
    avi_state t;
    memset(&t, 0, sizeof t);
    // The RIFF size is not trusted (it wraps in files over 4 GiB written
    // without OpenDML): chunks are walked by their own sizes.
    size_t at = 12;
    for (int i = 0; i < META_STEPS && at + 8 <= (size_t)n; i++) {
        size_t len = le32(b + at + 4);
        if (be32(b + at) == fourcc("RIFF")) {
            break;
        }
        size_t end = len < (size_t)n - at - 8 ? at + 8 + len : (size_t)n;
        chunks(&t, mi, b, at, end, 0);
        if (len > (size_t)n - at - 8) {
            walk_on(s, mi, (long long)at + 8 + (long long)len + (long long)(len & 1), (len & 1) != 0);
            break;
        }
        at = next_in(b, (size_t)n, at + 8, len);
    }
    if (!t.v.have && !t.a.have) {
        return -1;
    }
    mi->family = MF_AVI;
    results(&t, mi, s->size);
    return 0;
}
