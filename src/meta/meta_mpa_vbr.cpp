// MPEG audio without a Xing/VBRI header: the duration from frame headers
// sampled across the audio. A short stream is walked whole; a long one is
// walked exactly over its first window and estimated over the rest from
// evenly spaced windows, each of which stands for its own stretch of the
// file, so that a quiet start (low-bitrate frames) cannot set the pace of
// the whole. A header counts only when the next one follows at its length.
#include <string.h>

#include "meta_io.h"

namespace {

enum : int {
    // 24 windows of 4 KiB rather than 12 of 8: the same bytes, but finer
    // stretches follow a stream whose character changes (a quiet intro).
    VBR_WIN = 4096,    // bytes per window: a late sync and two frames of 320 kbit/s
    VBR_PROBES = 24,   // windows spread over the stream after the first, at most
    VBR_MIN_PROBES = 6,
};

// What a walk over whole frames found.
struct tally {
    uint64_t bytes;
    uint64_t frames;
    int bitrate;   // the first frame's, bits per second
    bool mixed;    // frames of more than one bitrate were seen
};

// A frame header at p of buf[0..n) that belongs to the stream of ref.
bool hdr_at(const unsigned char *buf, long long n, long long p, const mpa_hdr &ref, mpa_hdr *h) {
    return p >= 0 && p + 4 <= n && mpa_decode(buf + p, h) == 0 && h->length > 0 &&
           (buf[p + 3] & 3) != 2 && h->version == ref.version && h->layer == ref.layer &&
           h->rate == ref.rate;
}

// The first offset of buf whose header is followed by a second at its
// length, and by a third when that fits; -1 when there is none.
long long lock_at(const unsigned char *buf, long long n, const mpa_hdr &ref) {
    for (long long p = 0; p + 4 <= n; p++) {
        mpa_hdr a;
        mpa_hdr b;
        mpa_hdr c;
        if (buf[p] != 0xFF || !hdr_at(buf, n, p, ref, &a) || !hdr_at(buf, n, p + a.length, ref, &b)) {
            continue;
        }
        long long q = p + a.length + b.length;
        if (q + 4 <= n && !hdr_at(buf, n, q, ref, &c)) {
            continue;
        }
        return p;
    }
    return -1;
}

// Adds the whole frames from p on (at most max) to t; where they end.
long long walk(const unsigned char *buf, long long n, long long p, const mpa_hdr &ref, tally *t, int max) {
    mpa_hdr h;
    for (int k = 0; k < max && hdr_at(buf, n, p, ref, &h) && p + h.length <= n; k++) {
        if (t->frames == 0) {
            t->bitrate = h.bitrate;
        } else if (h.bitrate != t->bitrate) {
            t->mixed = true;
        }
        t->frames++;
        t->bytes += (uint64_t)h.length;
        p += h.length;
    }
    return p;
}

// One window of up to VBR_WIN bytes at off, not past end: its length, or -1.
long long window(msrc *s, long long off, long long end, unsigned char *buf) {
    long long want = end - off < (long long)VBR_WIN ? end - off : (long long)VBR_WIN;
    if (want < 4 || s->calls < 1 || s->left < want) {
        return -1;
    }
    return msrc_read(s, off, buf, (size_t)want) == 0 ? want : -1;
}

// Walks [a, b) frame by frame, a window at a time, resynchronising after
// junk; 0 when every byte was covered, -1 when the budget ran out first.
int walk_all(msrc *s, long long a, long long b, const mpa_hdr &ref, tally *t, long long *covered) {
    unsigned char buf[VBR_WIN];
    long long off = a;
    while (b - off >= 4) {
        long long n = window(s, off, b, buf);
        if (n < 0) {
            return -1;
        }
        long long p = walk(buf, n, 0, ref, t, META_STEPS);
        if (p == 0) {
            long long l = lock_at(buf, n, ref);
            p = l < 0 ? n - 3 : walk(buf, n, l, ref, t, META_STEPS);
            if (p <= 0) {
                p = n - 3;
            }
        }
        off += p;
    }
    *covered = b - a;
    return 0;
}

}  // namespace

uint32_t mpa_sampled(msrc *s, long long a, long long b, const mpa_hdr &first, uint32_t *bitrate) {
    *bitrate = 0;
    if (b - a < 4) {
        return 0;
    }
    tally t;
    memset(&t, 0, sizeof t);
    long long covered = 0;
    double frames = 0;
    if (b - a <= (long long)VBR_WIN * VBR_PROBES && walk_all(s, a, b, first, &t, &covered) == 0) {
        frames = (double)t.frames;
    } else {
        // The first window exactly, then one window per stretch of the rest.
        unsigned char buf[VBR_WIN];
        long long n = window(s, a, b, buf);
        if (n < 0) {
            return 0;
        }
        long long head = walk(buf, n, 0, first, &t, META_STEPS);
        frames = (double)t.frames;
        long long rest = b - a - head;
        // As many windows as the budget still allows, so that a long tag
        // read before leaves fewer but evenly spread ones.
        int probes = s->calls - 1 < VBR_PROBES ? s->calls - 1 : VBR_PROBES;
        if (s->left / VBR_WIN - 1 < probes) {
            probes = (int)(s->left / VBR_WIN) - 1;
        }
        if (probes < VBR_MIN_PROBES) {
            return 0;
        }
        int ok = 0;
        double per_byte = 0;
        for (int i = 0; i < probes; i++) {
            long long at = a + head + (long long)((double)rest * (2 * i + 1) / (2 * probes));
            long long k = window(s, at, b, buf);
            long long l = k < 0 ? -1 : lock_at(buf, k, first);
            if (l < 0) {
                continue;
            }
            tally w;
            memset(&w, 0, sizeof w);
            walk(buf, k, l, first, &w, META_STEPS);
            t.mixed = t.mixed || w.mixed || (w.frames > 0 && w.bitrate != t.bitrate);
            per_byte += (double)w.frames / (double)w.bytes;
            ok++;
        }
        if (ok * 2 < probes || t.frames == 0) {
            return 0;  // not clean MPEG audio: the caller assumes a constant rate
        }
        frames += (double)rest * per_byte / ok;
        covered = b - a;
    }
    if (t.frames == 0 || covered <= 0) {
        return 0;
    }
    if (!t.mixed && t.bitrate > 0) {
        *bitrate = (uint32_t)t.bitrate / 8;
        return ms_of((uint64_t)(b - a) * 8, (uint64_t)t.bitrate);
    }
    uint32_t ms = ms_of((uint64_t)(frames * first.samples + 0.5), (uint64_t)first.rate);
    *bitrate = bps_of((uint64_t)(b - a), ms);
    return ms;
}
