// MPEG program streams (.mpg, .mpeg, .vob), MPEG-1 and MPEG-2 systems: a
// walk by pack and PES lengths over a head window, the first video and
// audio stream's parameters (DVD private stream 1 included: AC-3, DTS,
// LPCM), and the duration from the timestamps of the head and the tail.
#include <string.h>

#include "meta_io.h"

namespace {

enum : int {
    PS_CHUNK = 32768,   // bytes per read
    PS_HEAD = 131072,   // head window: about 64 DVD packs
    PS_TAIL = 65536,    // tail window: the last timestamps
    PS_VBUF = 16384,    // first video payload searched for the sequence header
    PS_ABUF = 2048,     // first audio payload: a few frames
    PS_VPARSE = 4096,   // video payload collected before it is parsed
    PS_PES_MIN = 16,    // PES seen before the head may stop: B-frames precede their I-frame
};
static_assert(PS_HEAD + PS_TAIL + META_WINDOW <= META_MAX_READ, "head and tail fit the budget");

enum : int { A_NONE = 0, A_MPA, A_AC3, A_DTS, A_LPCM };

struct ps_grab {
    int key;        // stream id (private streams: 0xBD00 | sub-stream id), 0 when none yet
    bool done;
    size_t n;
};

struct ps_state {
    bool tail;
    bool packs;          // a pack header was parsed
    clk_span scr;
    clk_span pts;
    clk_span vend;       // the tail's last video and audio times
    clk_span aend;
    uint32_t mux;        // program_mux_rate, units of 50 bytes per second
    int akind;
    int pes_seen;
    ps_grab v;
    ps_grab a;
    unsigned char vbuf[PS_VBUF];
    unsigned char abuf[PS_ABUF];
};

// A pack header at p[0..n): its length, or 0 when it is not whole or its
// marker bits are wrong.
size_t pack(ps_state *t, const unsigned char *p, size_t n) {
    if (n >= 14 && (p[4] & 0xC4) == 0x44 && (p[6] & 4) && (p[8] & 4) && (p[9] & 1) && (p[12] & 3) == 3) {
        uint64_t scr = ((uint64_t)((p[4] >> 3) & 7) << 30) | ((uint64_t)(p[4] & 3) << 28) |
                       ((uint64_t)p[5] << 20) | ((uint64_t)((p[6] >> 3) & 0x1F) << 15) |
                       ((uint64_t)(p[6] & 3) << 13) | ((uint64_t)p[7] << 5) | (p[8] >> 3);
        size_t len = 14 + (p[13] & 7);
        if (t->tail) {
            span_last(&t->scr, scr);
        } else {
            span_first(&t->scr, scr);
            t->mux = t->mux != 0 ? t->mux : ((uint32_t)p[10] << 14) | ((uint32_t)p[11] << 6) | (p[12] >> 2);
        }
        return len <= n ? len : 0;
    }
    uint64_t scr = 0;
    if (n >= 12 && (p[4] & 0xF0) == 0x20 && pts_decode(p + 4, &scr) && (p[9] & 0x80) && (p[11] & 1)) {
        if (t->tail) {
            span_last(&t->scr, scr);
        } else {
            span_first(&t->scr, scr);
            t->mux = t->mux != 0 ? t->mux : ((uint32_t)(p[9] & 0x7F) << 15) | ((uint32_t)p[10] << 7) | (p[11] >> 1);
        }
        return 12;
    }
    return 0;
}

// DVD LPCM header byte: rate, channels and sample size.
void lpcm(meta_info *mi, unsigned char b) {
    static constexpr uint32_t RATE[4] = {48000, 96000, 44100, 32000};
    static constexpr uint8_t BITS[4] = {16, 20, 24, 0};
    mi->acodec = AC_PCM;
    mi->sample_rate = RATE[(b >> 4) & 3];
    mi->channels = (uint8_t)((b & 7) + 1);
    mi->bits_per_sample = BITS[b >> 6];
}

// The stream key and audio kind of a PES payload; 0 when not wanted.
int stream_key(int sid, const unsigned char *q, size_t n, int *akind) {
    *akind = A_NONE;
    if (sid >= 0xC0 && sid <= 0xDF) {
        *akind = A_MPA;
        return sid;
    }
    if (sid != 0xBD || n < 1) {
        return 0;
    }
    int sub = q[0];
    *akind = sub >= 0x80 && sub <= 0x87 ? A_AC3 : sub >= 0x88 && sub <= 0x8F ? A_DTS
             : sub >= 0xA0 && sub <= 0xA7 ? A_LPCM : A_NONE;
    return *akind == A_NONE ? 0 : 0xBD00 | sub;
}

void audio_parse(ps_state *t, meta_info *mi) {
    const unsigned char *b = t->abuf;
    size_t n = t->a.n;
    if (t->akind == A_MPA) {
        t->a.done = es_audio(mi, ES_MPA, b, n) == 0;
    } else if (t->akind == A_AC3) {
        t->a.done = n > 4 && es_audio(mi, ES_AC3, b + 4, n - 4) == 0;
    } else if (t->akind == A_LPCM && n >= 6) {
        lpcm(mi, b[5]);
        t->a.done = true;
    } else if (t->akind == A_DTS) {
        mi->acodec = AC_OTHER;
        t->a.done = true;
    }
    t->a.n = 0;
}

void video_parse(ps_state *t, meta_info *mi) {
    t->v.done = mpv_seq(mi, t->vbuf, t->v.n) == 0 || avc_annexb(mi, t->vbuf, t->v.n) == 0;
    if (mi->vcodec == VC_AVC && mi->width == 0) {
        t->v.done = false;
    }
    t->v.n = 0;
}

void grab_add(ps_grab *g, unsigned char *buf, size_t cap, const unsigned char *p, size_t n) {
    size_t k = cap - g->n < n ? cap - g->n : n;
    memcpy(buf + g->n, p, k);
    g->n += k;
}

// A PES packet whose bytes p[0..n) may be cut short of its length.
void pes(ps_state *t, meta_info *mi, const unsigned char *p, size_t n) {
    pes_hdr h;
    if (pes_parse(p, n, &h) != 0 || h.payload > n) {
        return;
    }
    const unsigned char *q = p + h.payload;
    size_t qn = n - h.payload;
    int akind = A_NONE;
    int key = h.sid >= 0xE0 && h.sid <= 0xEF ? h.sid : stream_key(h.sid, q, qn, &akind);
    bool video = key != 0 && akind == A_NONE;
    if (key == 0) {
        return;
    }
    ps_grab *g = video ? &t->v : &t->a;
    if (g->key == 0 && !t->tail) {
        g->key = key;
        t->akind = video ? t->akind : akind;
    }
    if (g->key != key) {
        return;
    }
    if (h.has_pts) {
        if (t->tail) {
            span_last(video ? &t->vend : &t->aend, h.pts);
        } else {
            span_first(&t->pts, h.pts);
            t->pes_seen++;
        }
    }
    if (t->tail || g->done) {
        return;
    }
    if (video) {
        grab_add(g, t->vbuf, sizeof t->vbuf, q, qn);
        // The sequence extension follows its header closely: 4 KiB hold both.
        if (g->n >= PS_VPARSE) {
            video_parse(t, mi);
        }
    } else {
        grab_add(g, t->abuf, sizeof t->abuf, q, qn);
        audio_parse(t, mi);
    }
}

// The next pack start code in p[from..n), or n.
size_t find_pack(const unsigned char *p, size_t n, size_t from) {
    for (size_t i = from; i + 4 <= n; i++) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] == 0xBA) {
            return i;
        }
    }
    return n;
}

// Walks buf[0..n) from *at by start codes and lengths. In the head it
// stops at a unit that continues past n (a read from *at holds more of it).
void walk(ps_state *t, meta_info *mi, const unsigned char *buf, size_t n, size_t *at) {
    while (*at + 4 <= n) {
        const unsigned char *p = buf + *at;
        if (p[0] != 0 || p[1] != 0 || p[2] != 1) {
            *at = find_pack(buf, n, *at + 1);
            continue;
        }
        size_t left = n - *at;
        if (p[3] == 0xBA) {
            size_t len = pack(t, p, left);
            if (len == 0 && left < 24 && *at > 0) {
                return;
            }
            t->packs = t->packs || len > 0;
            *at = len > 0 ? *at + len : find_pack(buf, n, *at + 1);
        } else if (p[3] == 0xB9) {
            *at += 4;
        } else if (p[3] >= 0xBB) {
            size_t unit = left >= 6 ? 6 + (size_t)be16(p + 4) : 0;
            if (((unit == 0 || unit > left) && *at > 0 && !t->tail) || unit == 0) {
                return;
            }
            pes(t, mi, p, unit < left ? unit : left);
            *at += unit;
        } else {
            *at = find_pack(buf, n, *at + 1);
        }
    }
}

bool head_done(const ps_state *t) {
    return t->v.key != 0 && t->v.done && t->a.key != 0 && t->a.done && t->pes_seen >= PS_PES_MIN;
}

void head(msrc *s, ps_state *t, meta_info *mi, unsigned char *buf) {
    long long base = 0;
    for (long long read = 0; read < PS_HEAD && base < s->size && !head_done(t);) {
        long long got = msrc_read_some(s, base, buf, PS_CHUNK);
        if (got <= 0) {
            return;
        }
        read += got;
        size_t at = 0;
        walk(t, mi, buf, (size_t)got, &at);
        // at may lie past the buffer: the unit there was longer and is skipped.
        if (at == 0) {
            return;
        }
        base += (long long)at;
    }
    if (!t->v.done && t->v.n > 0) {
        video_parse(t, mi);
    }
}

void tail(msrc *s, ps_state *t, meta_info *mi, unsigned char *buf) {
    t->tail = true;
    long long end = s->size;
    for (long long done = 0; done < PS_TAIL && end > 0; done += PS_CHUNK) {
        long long off = end > PS_CHUNK ? end - PS_CHUNK : 0;
        long long got = msrc_read_some(s, off, buf, (size_t)(end - off));
        if (got <= 0) {
            return;
        }
        size_t at = find_pack(buf, (size_t)got, 0);
        walk(t, mi, buf, (size_t)got, &at);
        if (t->vend.have_last || t->aend.have_last || t->scr.have_last) {
            return;
        }
        end = off;
    }
}

}  // namespace

int meta_ps(msrc *s, meta_info *mi) {
    unsigned char buf[PS_CHUNK];
    ps_state t;
    memset(&t, 0, sizeof t);
    head(s, &t, mi, buf);
    if (!t.packs) {
        return -1;
    }
    tail(s, &t, mi, buf);
    mi->family = MF_PS;
    mi->mux_rate = t.mux * 50;
    if (t.v.key != 0 && mi->vcodec == VC_NONE) {
        mi->vcodec = VC_OTHER;
    }
    if (t.a.key != 0 && mi->acodec == AC_NONE) {
        mi->acodec = t.akind == A_AC3 ? AC_AC3 : t.akind == A_MPA ? AC_MP2 : AC_OTHER;
    }
    span_ends(&t.pts, &t.vend, &t.aend, mi);
    uint32_t ms = span_ms(&t.pts);
    ms = ms != 0 ? ms : span_ms(&t.scr);
    // The multiplex rate is a maximum: a span shorter than half the time
    // the file takes at that rate comes from a timestamp reset.
    uint64_t floor_ms = mi->mux_rate > 0 ? (uint64_t)s->size * 1000 / mi->mux_rate : 0;
    mi->duration_ms = (uint64_t)ms * 2 < floor_ms ? 0 : ms;
    mi->bitrate = bps_of((uint64_t)s->size, mi->duration_ms);
    return 0;
}
