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
    // Many small windows rather than a few large ones: finer stretches
    // follow a stream whose character changes (a quiet intro, a loud end).
    // 40 of 4 KiB kept five files that change abruptly within 0.4 % of
    // their Xing frame counts, where 12 of 8 KiB were up to 3.6 % off.
    VBR_WIN = 4096,    // bytes per window: a late sync and two frames of 320 kbit/s
    VBR_PROBES = 40,   // windows spread over the stream after the first, at most
    VBR_MIN_PROBES = 6,
    VBR_KEEP = 8,      // windows' worth of calls and bytes left for the cover's size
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
// junk; false when the budget ran out first.
bool walk_all(msrc *s, long long a, long long b, const mpa_hdr &ref, tally *t) {
    unsigned char buf[VBR_WIN];
    long long off = a;
    while (b - off >= 4) {
        long long n = window(s, off, b, buf);
        if (n < 0) {
            return false;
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
    return true;
}

// As many windows as the budget allows after keeping VBR_KEEP, so that a
// long tag read before leaves fewer but evenly spread ones.
int probes_left(const msrc *s) {
    long long by_calls = s->calls - VBR_KEEP;
    long long by_bytes = s->left / VBR_WIN - VBR_KEEP;
    long long n = by_calls < by_bytes ? by_calls : by_bytes;
    return n < VBR_PROBES ? (int)n : VBR_PROBES;
}

// The frames of [a, b): the first window walked exactly, then one window in
// the middle of each stretch of the rest standing for that stretch. false
// when the budget is too small or most windows find no clean audio.
bool sampled_frames(msrc *s, long long a, long long b, const mpa_hdr &first, tally *t, double *frames) {
    unsigned char buf[VBR_WIN];
    long long n = window(s, a, b, buf);
    int probes = probes_left(s);
    if (n < 0 || probes < VBR_MIN_PROBES) {
        return false;
    }
    long long head = walk(buf, n, 0, first, t, META_STEPS);
    long long rest = b - a - head;
    int ok = 0;
    double per_byte = 0;
    for (int i = 0; i < probes; i++) {
        long long at = a + head + (long long)((double)rest * (2 * i + 1) / (2 * probes));
        long long k = window(s, at, b, buf);
        long long l = k < 0 ? -1 : lock_at(buf, k, first);
        tally w;
        memset(&w, 0, sizeof w);
        if (l < 0 || walk(buf, k, l, first, &w, META_STEPS) == l || w.bytes == 0) {
            continue;
        }
        t->mixed = t->mixed || w.mixed || w.bitrate != t->bitrate;
        per_byte += (double)w.frames / (double)w.bytes;
        ok++;
    }
    if (ok * 2 < probes || t->frames == 0) {
        return false;
    }
    *frames = (double)t->frames + (double)rest * per_byte / ok;
    return true;
}

}  // namespace

uint32_t mpa_sampled(msrc *s, long long a, long long b, const mpa_hdr &first, uint32_t *bitrate) {
    *bitrate = 0;
    if (b - a < 4) {
        return 0;
    }
    tally t;
    memset(&t, 0, sizeof t);
    double frames = 0;
    if (b - a <= (long long)VBR_WIN * VBR_PROBES && walk_all(s, a, b, first, &t)) {
        frames = (double)t.frames;
    } else {
        memset(&t, 0, sizeof t);  // a walk the budget cut short counts nothing
        if (!sampled_frames(s, a, b, first, &t, &frames)) {
            return 0;  // not clean MPEG audio: the caller assumes a constant rate
        }
    }
    if (t.frames == 0) {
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
