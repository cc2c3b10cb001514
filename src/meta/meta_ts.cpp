// MPEG transport streams in 188-, 192- (BDAV, with a 4-byte arrival
// stamp) and 204-byte packets: the packet size and sync found in the first
// window (a cut file may start mid-packet), PAT and PMT, the first video
// and audio stream's parameters from their first PES payloads, and the
// duration from the timestamps of a head window and a tail window.
#include <string.h>

#include "meta_io.h"

namespace {

enum : int {
    TS_CHUNK = 32768,    // bytes per read
    TS_HEAD = 131072,    // bytes of the head window: PSI repeats every ~100 ms, SPS at each IDR
    TS_TAIL = 65536,     // bytes of the tail window: the last timestamps
    TS_SECTION = 1024,   // PAT/PMT section_length is at most 1021
    TS_VBUF = 16384,     // bytes of the first video PES payload searched for an SPS
    TS_ABUF = 2048,      // bytes of the first audio PES payload: a few frames
    TS_ES = 8,           // elementary streams of the program remembered
    TS_HITS = 5,         // consecutive sync bytes that prove a packet size
    TS_SANE = 4,         // factor between the timestamp span and the size at the head's rate
    TS_PES_MIN = 16,     // PES seen before the head may stop: B-frames come before their I-frame
};
static_assert(3 * TS_CHUNK + TS_HEAD + META_WINDOW <= META_MAX_READ, "head and tail fit the budget");

// Stream kinds; K_VES is video known only by its PES stream id.
enum : uint8_t { K_NONE = 0, K_AVC, K_MPV, K_HEVC, K_MP4V, K_MPA, K_ADTS, K_AC3, K_LATM, K_VES };

struct ts_es {
    uint16_t pid;
    uint8_t kind;
};

// Where a PES payload of one stream is being collected.
struct ts_grab {
    int es;             // index into es, -1 when the stream is absent
    bool started;
    bool done;
    size_t n;
};

struct ts_state {
    int psize;
    bool tail;                  // the tail window: timestamps only
    bool have_pat;
    bool have_pmt;
    uint16_t pmt_pid;
    uint16_t pcr_pid;
    ts_es es[TS_ES];
    int nes;
    uint16_t sec_pid;           // section being reassembled, 0x1FFF for none
    size_t sec_n;
    size_t sec_want;
    unsigned char sec[TS_SECTION];
    ts_grab v;
    ts_grab a;
    unsigned char vbuf[TS_VBUF];
    unsigned char abuf[TS_ABUF];
    clk_span pts;               // presentation times of the chosen streams
    clk_span vend;              // the tail's last video and audio times
    clk_span aend;
    int pes_seen;               // PES of those streams in the head window
    clk_span pcr;               // program clock base
    uint64_t pcr0;              // first PCR (27 MHz) and its file offset
    long long pcr0_off;
    bool have_pcr0;
    uint64_t rate;              // bytes per second between two PCRs, 0 when unknown
};

uint32_t crc32_mpeg(const unsigned char *p, size_t n) {
    uint32_t c = 0xFFFFFFFFU;
    for (size_t i = 0; i < n; i++) {
        c ^= (uint32_t)p[i] << 24;
        for (int k = 0; k < 8; k++) {
            c = (c & 0x80000000U) ? (c << 1) ^ 0x04C11DB7U : c << 1;
        }
    }
    return c;
}

// The stream kind of a PMT entry: its stream_type, for private data its
// descriptors.
uint8_t es_kind(uint8_t type, const unsigned char *d, size_t n) {
    switch (type) {
        case 0x01: case 0x02: return K_MPV;
        case 0x1B: return K_AVC;
        case 0x24: return K_HEVC;
        case 0x10: return K_MP4V;
        case 0x03: case 0x04: return K_MPA;
        case 0x0F: return K_ADTS;
        case 0x11: return K_LATM;
        case 0x81: case 0x87: return K_AC3;
        default: break;
    }
    if (type != 0x06) {
        return K_NONE;
    }
    for (size_t at = 0; at + 2 <= n && at + 2 + d[at + 1] <= n; at += 2 + d[at + 1]) {
        const unsigned char *v = d + at + 2;
        if (d[at] == 0x6A || d[at] == 0x7A ||
            (d[at] == 0x05 && d[at + 1] >= 4 && (memcmp(v, "AC-3", 4) == 0 || memcmp(v, "EAC3", 4) == 0))) {
            return K_AC3;
        }
    }
    return K_NONE;
}

bool is_video(uint8_t k) { return k == K_AVC || k == K_MPV || k == K_HEVC || k == K_MP4V || k == K_VES; }

bool is_audio(uint8_t k) { return k >= K_MPA && k <= K_LATM; }

// An entry of the stream table, chosen as the video or audio stream when
// it is the first of its kind.
void es_add(ts_state *t, uint16_t pid, uint8_t k) {
    ts_es *e = &t->es[t->nes];
    e->pid = pid;
    e->kind = k;
    if (is_video(k) && t->v.es < 0) {
        t->v.es = t->nes;
    } else if (is_audio(k) && t->a.es < 0) {
        t->a.es = t->nes;
    }
    t->nes++;
}

void pmt_parse(ts_state *t, const unsigned char *s, size_t n) {
    t->pcr_pid = (uint16_t)(be16(s + 8) & 0x1FFF);
    size_t at = 12 + (be16(s + 10) & 0x0FFF);
    // The program replaces the streams guessed before it.
    t->nes = 0;
    memset(&t->v, 0, sizeof t->v);
    memset(&t->a, 0, sizeof t->a);
    t->v.es = -1;
    t->a.es = -1;
    while (at + 5 <= n && t->nes < TS_ES) {
        size_t il = be16(s + at + 3) & 0x0FFF;
        if (at + 5 + il > n) {
            break;
        }
        es_add(t, (uint16_t)(be16(s + at + 1) & 0x1FFF), es_kind(s[at], s + at + 5, il));
        at += 5 + il;
    }
    t->have_pmt = true;
}

// A whole PSI section of sec_want bytes in t->sec.
void section_done(ts_state *t) {
    const unsigned char *s = t->sec;
    size_t n = t->sec_want;
    t->sec_pid = 0x1FFF;
    if (n < 16 || crc32_mpeg(s, n) != 0) {
        return;
    }
    n -= 4;
    if (s[0] == 0x00 && !t->have_pat) {
        for (size_t at = 8; at + 4 <= n; at += 4) {
            if (be16(s + at) != 0) {
                t->pmt_pid = (uint16_t)(be16(s + at + 2) & 0x1FFF);
                t->have_pat = true;
                return;
            }
        }
    } else if (s[0] == 0x02 && !t->have_pmt && n >= 12) {
        pmt_parse(t, s, n);
    }
}

void psi(ts_state *t, uint16_t pid, bool pusi, const unsigned char *p, size_t n) {
    if (pusi) {
        size_t start = 1 + (size_t)p[0];
        if (start + 3 > n) {
            return;
        }
        t->sec_pid = pid;
        t->sec_want = 3 + (be16(p + start + 1) & 0x0FFF);
        t->sec_n = 0;
        p += start;
        n -= start;
    } else if (pid != t->sec_pid) {
        return;
    }
    if (t->sec_want > sizeof t->sec) {
        t->sec_pid = 0x1FFF;
        return;
    }
    size_t k = t->sec_want - t->sec_n < n ? t->sec_want - t->sec_n : n;
    memcpy(t->sec + t->sec_n, p, k);
    t->sec_n += k;
    if (t->sec_n == t->sec_want) {
        section_done(t);
    }
}

// Parses what a grab collected; it is done when the parameters were found,
// else it starts over at the next PES.
void grab_try(ts_state *t, ts_grab *g, meta_info *mi) {
    if (!g->started || g->done) {
        return;
    }
    uint8_t k = t->es[g->es].kind;
    const unsigned char *b = g == &t->v ? t->vbuf : t->abuf;
    int rc = -1;
    if (k == K_VES) {
        rc = mpv_seq(mi, b, g->n);
        if (rc != 0 && avc_annexb(mi, b, g->n) == 0) {
            mi->vcodec = VC_AVC;
            rc = 0;
        } else if (rc != 0 && hevc_annexb(mi, b, g->n) == 0) {
            mi->vcodec = VC_HEVC;
            rc = 0;
        }
    } else if (k == K_AVC) {
        rc = avc_annexb(mi, b, g->n);
    } else if (k == K_HEVC) {
        rc = hevc_annexb(mi, b, g->n);
    } else if (k == K_MPV) {
        rc = mpv_seq(mi, b, g->n);
    } else if (k >= K_MPA && k <= K_LATM) {
        static constexpr int ES[] = {ES_MPA, ES_ADTS, ES_AC3, ES_LATM};
        rc = es_audio(mi, ES[k - K_MPA], b, g->n);
    }
    g->done = rc == 0;
    g->started = false;
    g->n = 0;
}

// A PES of stream e begins: what its grab holds is parsed, and unless
// that found the parameters this PES is collected instead.
void grab_start(ts_state *t, ts_grab *g, int e, meta_info *mi) {
    if (g->es == e && !g->done) {
        grab_try(t, g, mi);
        g->started = !g->done;
    }
}

void grab_add(ts_grab *g, unsigned char *buf, size_t cap, const unsigned char *p, size_t n) {
    size_t k = cap - g->n < n ? cap - g->n : n;
    memcpy(buf + g->n, p, k);
    g->n += k;
}

// Payload of an elementary stream's packet.
void es_payload(ts_state *t, meta_info *mi, int e, bool pusi, const unsigned char *p, size_t n) {
    bool timed = e == t->v.es || e == t->a.es;
    pes_hdr h;
    if (pusi && pes_parse(p, n, &h) == 0) {
        if (timed && h.has_pts) {
            if (t->tail) {
                span_last(e == t->v.es ? &t->vend : &t->aend, h.pts);
            } else {
                span_first(&t->pts, h.pts);
            }
        }
        if (t->tail) {
            return;
        }
        t->pes_seen += timed ? 1 : 0;
        grab_start(t, &t->v, e, mi);
        grab_start(t, &t->a, e, mi);
        p += h.payload;
        n -= h.payload;
    }
    if (t->tail) {
        return;
    }
    if (t->v.es == e && t->v.started) {
        grab_add(&t->v, t->vbuf, sizeof t->vbuf, p, n);
    }
    if (t->a.es == e && t->a.started) {
        grab_add(&t->a, t->abuf, sizeof t->abuf, p, n);
    }
}

void pcr_seen(ts_state *t, const unsigned char *f, long long off) {
    uint64_t base = ((uint64_t)f[0] << 25) | ((uint64_t)f[1] << 17) | ((uint64_t)f[2] << 9) |
                    ((uint64_t)f[3] << 1) | (f[4] >> 7);
    uint64_t full = base * 300 + (((uint64_t)(f[4] & 1) << 8) | f[5]);
    if (t->tail) {
        span_last(&t->pcr, base);
        return;
    }
    span_first(&t->pcr, base);
    if (!t->have_pcr0) {
        t->pcr0 = full;
        t->pcr0_off = off;
        t->have_pcr0 = true;
    } else if (full > t->pcr0 + 27000000ULL / 25 && off > t->pcr0_off) {
        // The first and the latest PCR of the head, at least 40 ms apart,
        // give the multiplex rate.
        t->rate = (uint64_t)(off - t->pcr0_off) * 27000000ULL / (full - t->pcr0);
    }
}

// One 188-byte packet at p (sync byte first), at file offset off.
void packet(ts_state *t, meta_info *mi, const unsigned char *p, long long off) {
    uint16_t pid = (uint16_t)(be16(p + 1) & 0x1FFF);
    int afc = (p[3] >> 4) & 3;
    if ((p[1] & 0x80) || afc == 0) {
        return;
    }
    size_t at = 4;
    if (afc & 2) {
        size_t al = p[4];
        if (5 + al > 188) {
            return;
        }
        if (al >= 7 && (p[5] & 0x10) && t->have_pmt && pid == t->pcr_pid) {
            pcr_seen(t, p + 6, off);
        }
        at = 5 + al;
    }
    if (!(afc & 1) || at >= 188 || (p[3] & 0xC0) != 0) {
        return;
    }
    bool pusi = (p[1] & 0x40) != 0;
    if (pid == 0 || (t->have_pat && pid == t->pmt_pid)) {
        if (!t->tail) {
            psi(t, pid, pusi, p + at, 188 - at);
        }
        return;
    }
    for (int e = 0; e < t->nes; e++) {
        if (t->es[e].pid == pid) {
            es_payload(t, mi, e, pusi, p + at, 188 - at);
            return;
        }
    }
    // No program yet (a cut file that lost its PSI): a PES start on a new
    // PID is taken by its stream id until the PMT comes.
    const unsigned char *q = p + at;
    if (pusi && !t->have_pmt && !t->tail && t->nes < TS_ES && 188 - at >= 4 && q[0] == 0 && q[1] == 0 &&
        q[2] == 1) {
        int sid = q[3];
        uint8_t k = sid >= 0xE0 && sid <= 0xEF ? K_VES : sid >= 0xC0 && sid <= 0xDF ? K_MPA
                    : sid == 0xBD ? K_AC3 : K_NONE;
        if (k != K_NONE) {
            es_add(t, pid, k);
            es_payload(t, mi, t->nes - 1, pusi, q, 188 - at);
        }
    }
}

// Consecutive sync bytes at s, s + P, ... in p[0..n), up to max.
int hits(const unsigned char *p, size_t n, size_t s, int psize, int max) {
    int k = 0;
    while (k < max && s + (size_t)k * psize < n && p[s + (size_t)k * psize] == 0x47) {
        k++;
    }
    return k;
}

// Enough hits to trust a grid: TS_HITS, or every packet a short buffer holds.
bool grid_ok(size_t n, size_t s, int psize, int k) {
    size_t fit = s < n ? (n - s + (size_t)psize - 1) / (size_t)psize : 0;
    return k >= TS_HITS || (k >= 2 && (size_t)k >= fit);
}

// The packet size and first sync offset in p[0..n); false when none holds.
bool detect_grid(const unsigned char *p, size_t n, int *psize, size_t *sync) {
    static constexpr int SIZES[3] = {188, 192, 204};
    int best = 0;
    for (int ps : SIZES) {
        for (size_t s = 0; s < (size_t)ps && s < n; s++) {
            int k = hits(p, n, s, ps, 4 * TS_HITS);
            if (k > best && grid_ok(n, s, ps, k)) {
                best = k;
                *psize = ps;
                *sync = s;
            }
        }
    }
    return best > 0;
}

// The first sync of a known packet size in p[from..n), or n.
size_t resync(const unsigned char *p, size_t n, size_t from, int psize) {
    for (size_t s = from; s < n; s++) {
        if (p[s] == 0x47 && grid_ok(n, s, psize, hits(p, n, s, psize, TS_HITS))) {
            return s;
        }
    }
    return n;
}

// Packets of buf[0..n), which starts at file offset base, from offset
// *at on; *at ends where the next packet begins.
void run(ts_state *t, meta_info *mi, const unsigned char *buf, size_t n, long long base, size_t *at) {
    while (*at + 188 <= n) {
        if (buf[*at] != 0x47) {
            *at = resync(buf, n, *at + 1, t->psize);
            continue;
        }
        packet(t, mi, buf + *at, base + (long long)*at);
        *at += (size_t)t->psize;
    }
}

bool head_done(const ts_state *t) {
    return t->have_pmt && (t->v.es < 0 || t->v.done) && (t->a.es < 0 || t->a.done) &&
           t->pes_seen >= TS_PES_MIN && (t->rate > 0 || t->pcr_pid == 0x1FFF);
}

// The head window from the grid found at sync in the first chunk buf.
void head(msrc *s, ts_state *t, meta_info *mi, unsigned char *buf, size_t n, size_t sync) {
    long long base = 0;
    size_t at = sync;
    long long read = (long long)n;
    for (;;) {
        run(t, mi, buf, n, base, &at);
        long long next = base + (long long)at;
        if (head_done(t) || read >= TS_HEAD || next >= s->size) {
            break;
        }
        size_t want = (size_t)(TS_CHUNK / t->psize * t->psize);
        if ((long long)want > TS_HEAD - read) {
            want = (size_t)(TS_HEAD - read);
        }
        long long got = msrc_read_some(s, next, buf, want);
        if (got < 188) {
            break;
        }
        read += got;
        base = next;
        n = (size_t)got;
        at = 0;
        if (buf[0] != 0x47) {
            at = resync(buf, n, 0, t->psize);
        }
    }
    grab_try(t, &t->v, mi);
    grab_try(t, &t->a, mi);
}

// The tail window: the last timestamps, one more chunk before it when the
// last one holds none.
void tail(msrc *s, ts_state *t, meta_info *mi, unsigned char *buf) {
    t->tail = true;
    long long end = s->size;
    for (long long done = 0; done < TS_TAIL + TS_CHUNK && end > 0; done += TS_CHUNK) {
        long long off = end > TS_CHUNK ? end - TS_CHUNK : 0;
        long long got = msrc_read_some(s, off, buf, (size_t)(end - off));
        if (got <= 0) {
            return;
        }
        size_t at = resync(buf, (size_t)got, 0, t->psize);
        run(t, mi, buf, (size_t)got, off, &at);
        // Chunks go backwards: the later one already gave the last values.
        if (done + TS_CHUNK >= TS_TAIL && (t->vend.have_last || t->aend.have_last || t->pcr.have_last)) {
            return;
        }
        end = off;
    }
}

// Timestamps of the two windows to a duration, dropped when the span
// disagrees with the size at the head's multiplex rate by more than
// TS_SANE times (a timestamp reset or a spliced recording: such spans are
// far off, while a variable rate moves an honest one by less). A file the
// two windows cover is not checked: its head rate is mostly the first
// I-frame's burst.
void duration(const msrc *s, ts_state *t, meta_info *mi, size_t sync) {
    span_ends(&t->pts, &t->vend, &t->aend, mi);
    uint32_t ms = span_ms(&t->pts);
    if (ms == 0) {
        ms = span_ms(&t->pcr);
    }
    if (ms > 0 && t->rate > 0 && s->size > TS_HEAD + TS_TAIL) {
        uint64_t est = (uint64_t)(s->size - (long long)sync) * 1000 / t->rate;
        if ((uint64_t)ms * TS_SANE < est || (uint64_t)ms > est * TS_SANE) {
            ms = 0;
        }
    }
    mi->duration_ms = ms;
    mi->bitrate = bps_of((uint64_t)s->size, ms);
}

void codecs(const ts_state *t, meta_info *mi) {
    static constexpr uint8_t VC[] = {VC_NONE, VC_AVC, VC_MPEG2, VC_HEVC, VC_MPEG4};
    if (t->v.es >= 0 && mi->vcodec == VC_NONE) {
        uint8_t k = t->es[t->v.es].kind;
        mi->vcodec = k < sizeof VC ? VC[k] : (uint8_t)VC_OTHER;
    }
    if (t->a.es >= 0 && mi->acodec == AC_NONE) {
        uint8_t k = t->es[t->a.es].kind;
        mi->acodec = k == K_ADTS || k == K_LATM ? AC_AAC : k == K_AC3 ? AC_AC3 : AC_MP2;
    }
}

}  // namespace

bool ts_sync(msrc *s) {
    unsigned char b[META_WINDOW];
    long long n = msrc_read_some(s, 0, b, sizeof b);
    int psize = 0;
    size_t sync = 0;
    return n >= 188 * TS_HITS && detect_grid(b, (size_t)n, &psize, &sync);
}

int meta_ts(msrc *s, meta_info *mi) {
    unsigned char buf[TS_CHUNK];
    long long n = msrc_read_some(s, 0, buf, sizeof buf);
    ts_state t;
    memset(&t, 0, sizeof t);
    size_t sync = 0;
    if (n < 188 || !detect_grid(buf, (size_t)n, &t.psize, &sync)) {
        return -1;
    }
    t.sec_pid = 0x1FFF;
    t.pcr_pid = 0x1FFF;
    t.v.es = -1;
    t.a.es = -1;
    head(s, &t, mi, buf, (size_t)n, sync);
    if (!t.have_pat && !t.pts.have_first && !t.pcr.have_first) {
        return -1;
    }
    tail(s, &t, mi, buf);
    mi->family = MF_TS;
    mi->ts_packet = (uint16_t)t.psize;
    codecs(&t, mi);
    duration(s, &t, mi, sync);
    return 0;
}
