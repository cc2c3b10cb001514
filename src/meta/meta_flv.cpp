// FLV: the AMF0 onMetaData script tag (duration, size, rates, tags), the
// first audio and video tags (AAC and AVC sequence headers, the MP3 frame
// header, the Sorenson H.263 picture header) and the last tag's timestamp
// found from the file's end.
#include <math.h>
#include <string.h>

#include "meta_io.h"

namespace {

enum : int {
    FLV_HEAD = 65536,   // bytes read at the start: header, onMetaData, first tags
    FLV_TAIL = 4096,    // bytes read at the end: the last PreviousTagSize and tag header
    FLV_SCAN = 65536,   // tail window searched backwards when the trailer is not valid
    FLV_TAGS = 32,      // tag headers walked in the head
    AMF_DEPTH = 8,      // nesting of AMF0 values: onMetaData uses 2 or 3
};
static_assert(FLV_SCAN <= FLV_HEAD, "the tail window reuses the head's buffer");
static_assert(FLV_HEAD + FLV_TAIL + FLV_SCAN + META_WINDOW <= META_MAX_READ, "reads fit the budget");

// onMetaData values read; a negative number is absent.
struct flv_meta {
    double duration;
    double width;
    double height;
    double framerate;
    double rate;
    int stereo;
};

struct amf {
    const unsigned char *p;
    size_t n;
    size_t at;
    bool bad;
};

bool amf_need(amf *a, size_t k) {
    if (a->bad || a->at > a->n || k > a->n - a->at) {
        a->bad = true;
        return false;
    }
    return true;
}

double amf_double(const unsigned char *p) {
    uint64_t u = be64(p);
    double d;
    memcpy(&d, &u, sizeof d);
    return d;
}

bool name_is(const unsigned char *n, size_t len, const char *s) {
    return len == strlen(s) && memcmp(n, s, len) == 0;
}

void meta_number(flv_meta *m, const unsigned char *n, size_t len, double v) {
    if (!isfinite(v) || v <= 0) {
        return;
    }
    if (name_is(n, len, "duration")) {
        m->duration = v;
    } else if (name_is(n, len, "width")) {
        m->width = v;
    } else if (name_is(n, len, "height")) {
        m->height = v;
    } else if (name_is(n, len, "framerate")) {
        m->framerate = v;
    } else if (name_is(n, len, "audiosamplerate")) {
        m->rate = v;
    }
}

void meta_string(meta_info *mi, const unsigned char *n, size_t len, const unsigned char *v, size_t vn) {
    static constexpr struct {
        const char *name;
        int tag;
    } NAMES[] = {{"title", MT_TITLE}, {"artist", MT_ARTIST}, {"album", MT_ALBUM},
                 {"genre", MT_GENRE}, {"date", MT_DATE}};
    for (const auto &r : NAMES) {
        if (name_is(n, len, r.name)) {
            tag_set(mi, r.tag, v, vn, TE_UTF8);
        }
    }
}

void amf_props(amf *a, int depth, flv_meta *m, meta_info *mi);

// One AMF0 value named n[0..len) (len 0 inside arrays); the names of the
// onMetaData object itself (depth 1) are the ones used.
void amf_value(amf *a, int depth, const unsigned char *n, size_t len, flv_meta *m, meta_info *mi) {
    if (depth > AMF_DEPTH || !amf_need(a, 1)) {
        a->bad = true;
        return;
    }
    int marker = a->p[a->at++];
    const unsigned char *v = a->p + a->at;
    bool top = depth == 1;
    switch (marker) {
        case 0x00:
            if (amf_need(a, 8)) {
                if (top) {
                    meta_number(m, n, len, amf_double(v));
                }
                a->at += 8;
            }
            break;
        case 0x01:
            if (amf_need(a, 1)) {
                if (top && name_is(n, len, "stereo")) {
                    m->stereo = v[0] != 0;
                }
                a->at += 1;
            }
            break;
        case 0x02:
            if (amf_need(a, 2) && (a->at += 2, amf_need(a, be16(v)))) {
                if (top) {
                    meta_string(mi, n, len, v + 2, be16(v));
                }
                a->at += be16(v);
            }
            break;
        case 0x03:
            amf_props(a, depth + 1, m, mi);
            break;
        case 0x05: case 0x06:
            break;
        case 0x07:
            if (amf_need(a, 2)) {
                a->at += 2;
            }
            break;
        case 0x08:
            if (amf_need(a, 4)) {
                a->at += 4;
                amf_props(a, depth + 1, m, mi);
            }
            break;
        case 0x0A:
            if (amf_need(a, 4)) {
                uint32_t count = be32(v);
                a->at += 4;
                for (uint32_t i = 0; i < count && !a->bad; i++) {
                    amf_value(a, depth + 1, nullptr, 0, m, mi);
                }
            }
            break;
        case 0x0B:
            if (amf_need(a, 10)) {
                a->at += 10;
            }
            break;
        case 0x0C: case 0x0F:
            if (amf_need(a, 4) && (a->at += 4, amf_need(a, be32(v)))) {
                a->at += be32(v);
            }
            break;
        case 0x10:
            if (amf_need(a, 2) && (a->at += 2, amf_need(a, be16(v)))) {
                a->at += be16(v);
                amf_props(a, depth + 1, m, mi);
            }
            break;
        default:
            a->bad = true;
            break;
    }
}

// Properties up to the object end marker (00 00 09), each value at depth.
void amf_props(amf *a, int depth, flv_meta *m, meta_info *mi) {
    while (amf_need(a, 3)) {
        size_t len = be16(a->p + a->at);
        if (len == 0 && a->p[a->at + 2] == 0x09) {
            a->at += 3;
            return;
        }
        a->at += 2;
        if (!amf_need(a, len)) {
            return;
        }
        const unsigned char *n = a->p + a->at;
        a->at += len;
        amf_value(a, depth, n, len, m, mi);
    }
}

// A script tag's data: "onMetaData" then its array of properties.
void script(const unsigned char *d, size_t n, flv_meta *m, meta_info *mi) {
    if (n < 13 || d[0] != 0x02 || be16(d + 1) != 10 || memcmp(d + 3, "onMetaData", 10) != 0) {
        return;
    }
    amf a = {d, n, 13, false};
    if (n >= 18 && d[13] == 0x08) {
        a.at = 18;
        amf_props(&a, 1, m, mi);
    } else if (n > 13 && d[13] == 0x03) {
        a.at = 14;
        amf_props(&a, 1, m, mi);
    }
}

void audio_tag(const unsigned char *d, size_t n, meta_info *mi) {
    static constexpr uint8_t CODEC[16] = {AC_PCM, AC_OTHER, AC_MP3, AC_PCM, AC_OTHER, AC_OTHER, AC_OTHER, AC_OTHER,
                                          AC_OTHER, AC_OTHER, AC_AAC, AC_OTHER, AC_OTHER, AC_OTHER, AC_MP3, AC_OTHER};
    int fmt = d[0] >> 4;
    mi->acodec = CODEC[fmt];
    if (fmt == 10) {
        if (n > 2 && d[1] == 0) {
            aac_asc(mi, d + 2, n - 2);
        }
        return;
    }
    if ((fmt == 2 || fmt == 14) && es_audio(mi, ES_MPA, d + 1, n - 1) == 0) {
        return;
    }
    mi->sample_rate = fmt == 5 || fmt == 14 ? 8000 : fmt == 4 ? 16000 : (44100U << ((d[0] >> 2) & 3)) >> 3;
    mi->channels = (uint8_t)((d[0] & 1) + 1);
}

// k bits (k <= 16) at bit pos of d[0..n), MSB first; false past the end.
bool bits_at(const unsigned char *d, size_t n, size_t pos, int k, uint32_t *v) {
    if ((pos + (size_t)k + 7) / 8 > n) {
        return false;
    }
    *v = 0;
    for (int i = 0; i < k; i++, pos++) {
        *v = (*v << 1) | ((d[pos / 8] >> (7 - pos % 8)) & 1);
    }
    return true;
}

// Sorenson H.263 picture header after the video tag's first byte: 17-bit
// start code, 5-bit version, 8-bit temporal reference, 3-bit size code
// (0 and 1: custom sizes of 8 or 16 bits follow).
void h263(const unsigned char *d, size_t n, meta_info *mi) {
    static constexpr uint16_t SIZES[8][2] = {{0, 0}, {0, 0}, {352, 288}, {176, 144},
                                             {128, 96}, {320, 240}, {160, 120}, {0, 0}};
    uint32_t sc = 0;
    uint32_t code = 0;
    if (!bits_at(d, n, 0, 16, &sc) || sc != 0 || !bits_at(d, n, 16, 1, &sc) || sc != 1 ||
        !bits_at(d, n, 30, 3, &code)) {
        return;
    }
    uint32_t w = SIZES[code][0];
    uint32_t h = SIZES[code][1];
    if (code <= 1) {
        int k = code == 0 ? 8 : 16;
        if (!bits_at(d, n, 33, k, &w) || !bits_at(d, n, 33 + (size_t)k, k, &h)) {
            return;
        }
    }
    if (w > 0 && h > 0) {
        mi->width = clamp16(w);
        mi->height = clamp16(h);
    }
}

void video_tag(const unsigned char *d, size_t n, meta_info *mi) {
    int codec = d[0] & 0x0F;
    if (d[0] & 0x80) {
        mi->vcodec = VC_OTHER;
        return;
    }
    mi->vcodec = codec == 7 ? VC_AVC : codec == 12 ? VC_HEVC : VC_OTHER;
    if (codec == 2) {
        h263(d + 1, n - 1, mi);
    } else if (codec == 7 && n > 13 && d[1] == 0 && (d[10] & 0x1F) > 0) {
        // AVCDecoderConfigurationRecord at d + 5: its first SPS.
        size_t len = be16(d + 11);
        if (13 + len <= n) {
            avc_sps(mi, d + 13, len);
        }
    }
}

bool tag_ok(const unsigned char *h, uint32_t expect) {
    int type = h[0] & 0x1F;
    return (type == 8 || type == 9 || type == 18) && be24(h + 8) == 0 &&
           (expect == 0 || be24(h + 1) + 11 == expect);
}

int32_t tag_ts(const unsigned char *h) {
    return (int32_t)(be24(h + 4) | ((uint32_t)h[7] << 24));
}

// The head: tags from the header's DataOffset, within the buffer.
void head(const unsigned char *b, size_t n, flv_meta *m, meta_info *mi, int32_t *first_ts) {
    // Bounded before the sums below, which would wrap a 32-bit size_t.
    uint32_t data = be32(b + 5);
    if (data > n) {
        return;
    }
    size_t at = (data < 9 ? 9 : (size_t)data) + 4;
    bool audio = false;
    bool video = false;
    bool meta = false;
    for (int i = 0; i < FLV_TAGS && at + 11 <= n; i++) {
        const unsigned char *h = b + at;
        size_t size = be24(h + 1);
        const unsigned char *d = h + 11;
        size_t dn = size < n - at - 11 ? size : n - at - 11;
        int type = h[0] & 0x1F;
        if (!tag_ok(h, 0)) {
            break;
        }
        bool clear = (h[0] & 0x20) == 0 && dn > 0;
        if (type == 18 && !meta && clear) {
            meta = true;
            script(d, dn, m, mi);
        } else if (type == 8 || type == 9) {
            if (*first_ts < 0 && tag_ts(h) >= 0) {
                *first_ts = tag_ts(h);
            }
            if (type == 8 && !audio && clear) {
                audio = true;
                audio_tag(d, dn, mi);
            } else if (type == 9 && !video && clear) {
                video = true;
                video_tag(d, dn, mi);
            }
        }
        at += 11 + size + 4;
    }
}

// The last audio or video tag's timestamp: from the trailing
// PreviousTagSize, else by a backward search of the tail window read into
// w (FLV_SCAN bytes); -1.
int32_t last_ts(msrc *s, unsigned char *w) {
    unsigned char b[FLV_TAIL];
    long long off = s->size > FLV_TAIL ? s->size - FLV_TAIL : 0;
    long long n = msrc_read_some(s, off, b, (size_t)(s->size - off));
    if (n < 15) {
        return -1;
    }
    uint32_t prev = be32(b + n - 4);
    long long hoff = s->size - 4 - (long long)prev;
    unsigned char h[11];
    if (prev >= 11 && hoff >= 13 && msrc_read(s, hoff, h, 11) == 0 && tag_ok(h, prev)) {
        return tag_ts(h);
    }
    // Cut or with junk at the end: the last header whose size is confirmed
    // by the PreviousTagSize after it.
    off = s->size > FLV_SCAN ? s->size - FLV_SCAN : 0;
    n = msrc_read_some(s, off, w, (size_t)(s->size - off));
    for (long long p = n - 15; p >= 0; p--) {
        const unsigned char *q = w + p;
        uint32_t size = be24(q + 1);
        if (tag_ok(q, 0) && (long long)size + 15 <= n - p && be32(q + 11 + size) == size + 11) {
            return tag_ts(q);
        }
    }
    return -1;
}

}  // namespace

int meta_flv(msrc *s, meta_info *mi) {
    unsigned char b[FLV_HEAD];
    long long n = msrc_read_some(s, 0, b, sizeof b);
    if (n < 13 || memcmp(b, "FLV\x01", 4) != 0) {
        return -1;
    }
    flv_meta m = {0, 0, 0, 0, 0, -1};
    int32_t first = -1;
    head(b, (size_t)n, &m, mi, &first);
    mi->family = MF_FLV;
    if (mi->width == 0 && m.width >= 1 && m.height >= 1 && m.width < 65536 && m.height < 65536) {
        mi->width = clamp16((uint64_t)m.width);
        mi->height = clamp16((uint64_t)m.height);
    }
    if (m.framerate > 0 && m.framerate < 1000) {
        mi->fps_x100 = clamp16((uint64_t)(m.framerate * 100 + 0.5));
    }
    if (mi->acodec != AC_NONE && mi->sample_rate == 0 && m.rate > 0 && m.rate < 1e6) {
        mi->sample_rate = (uint32_t)m.rate;
        mi->channels = m.stereo < 0 ? 0 : (uint8_t)(m.stereo + 1);
    }
    uint32_t meta_ms = m.duration > 0 && m.duration < 4e6 ? (uint32_t)(m.duration * 1000 + 0.5) : 0;
    int32_t last = last_ts(s, b);
    uint32_t tag_ms = first >= 0 && last > first ? (uint32_t)(last - first) : 0;
    // A stale metadata duration (the file was cut or edited) loses to the
    // last tag's time when they differ by more than 10 % and by more than
    // a second (the last tag's time lacks that frame's own length).
    uint32_t diff = tag_ms > meta_ms ? tag_ms - meta_ms : meta_ms - tag_ms;
    bool stale = meta_ms > 0 && tag_ms > 0 && diff * 10ULL > meta_ms && diff > 1000;
    mi->duration_ms = meta_ms > 0 && !stale ? meta_ms : tag_ms;
    mi->bitrate = bps_of((uint64_t)s->size, mi->duration_ms);
    return 0;
}
