// Fragmented ISO media (moov with mvex, then moof/mdat pairs): the duration
// of the longest track from what follows moov, within the reading budget.
// The top-level sidx boxes give it at once; otherwise the fragments are walked from
// the first, their trun sample durations (or the tfhd/trex defaults)
// summed, and when the budget ends before the file does, the fragment
// random-access box at the end (mfra) leads to the last fragments, or else
// the time covered is extrapolated over the bytes left.
#include <string.h>

#include "meta_io.h"

namespace {

enum : int {
    FRAG_WALK = 40,        // top-level boxes walked forward from the first fragment
    FRAG_RESERVE = 8,      // callback calls kept back for the end of the file
    TRUN_BYTES = 32768,    // bytes of one trun's sample records read
    SIDX_REFS = 8192,      // references of one sidx summed
    TAIL_MOOFS = 3,        // fragments read from the last mfra entry on
};

// A box within [.., end): type, payload and end.
struct box {
    uint32_t type;
    long long body;
    long long end;
};

int box_at(msrc *s, long long off, long long end, box *b) {
    return iso_box(s, off, end, &b->type, &b->body, &b->end);
}

// The running time of one track over the fragments read.
struct frag_clock {
    mp4_frag_track *t;
    bool have_first;
    uint64_t first;   // decode time of the first fragment read
    uint64_t cursor;  // decode time after the last sample read
    uint64_t end;     // the largest cursor
};

// Sum of the sample durations of a trun with flags fl and count samples,
// its records from at to end; def for samples without their own.
uint64_t trun_sum(msrc *s, long long at, long long end, uint32_t fl, uint32_t count, uint32_t def) {
    if ((fl & 0x100) == 0) {
        return (uint64_t)count * def;
    }
    int rec = 4 * __builtin_popcount(fl & 0xF00);
    if ((uint64_t)count * (uint64_t)rec > (uint64_t)(end - at)) {
        return 0;  // the records would not fit the box
    }
    uint64_t sum = 0;
    uint32_t done = 0;
    unsigned char buf[1024];
    long long cap = at + TRUN_BYTES;
    while (done < count && at + rec <= end && at + rec <= cap) {
        uint32_t k = (uint32_t)(sizeof buf / (size_t)rec);
        if (k > count - done) {
            k = count - done;
        }
        if (at + (long long)k * rec > cap) {
            k = (uint32_t)((cap - at) / rec);
        }
        if (k == 0 || msrc_read(s, at, buf, (size_t)k * (size_t)rec) != 0) {
            break;
        }
        for (uint32_t i = 0; i < k; i++) {
            sum += be32(buf + (size_t)i * (size_t)rec);
        }
        done += k;
        at += (long long)k * rec;
    }
    // Past the cap the samples read set the pace of the rest.
    return done == count || done == 0 ? sum : sum / done * count;
}

// The clocks of the tracks timed.
struct clocks {
    frag_clock c[MP4_FRAG_TRACKS];
    int n;
};

// One traf: adds its duration to the clock of its track.
void traf(msrc *s, const box &tr, clocks *cs) {
    frag_clock *c = nullptr;
    uint32_t def = 0;
    bool empty = false;
    bool have_tfdt = false;
    uint64_t tfdt = 0;
    uint64_t dur = 0;
    long long off = tr.body;
    box b;
    for (int i = 0; i < META_STEPS / 64 && box_at(s, off, tr.end, &b) == 0; i++, off = b.end) {
        unsigned char p[24];
        size_t n = b.end - b.body < (long long)sizeof p ? (size_t)(b.end - b.body) : sizeof p;
        if (n < 8 || msrc_read(s, b.body, p, n) != 0) {
            continue;
        }
        uint32_t fl = be24(p + 1);
        if (b.type == fourcc("tfhd")) {
            for (int k = 0; k < cs->n && c == nullptr; k++) {
                c = cs->c[k].t->id == be32(p + 4) ? &cs->c[k] : nullptr;
            }
            if (c == nullptr) {
                return;
            }
            def = c->t->trex_dur;
            size_t at = 8 + ((fl & 0x01) ? 8 : 0) + ((fl & 0x02) ? 4 : 0);
            if ((fl & 0x08) && at + 4 <= n) {
                def = be32(p + at);
            }
            empty = (fl & 0x010000) != 0;
        } else if (b.type == fourcc("tfdt")) {
            have_tfdt = true;
            tfdt = p[0] == 1 && n >= 12 ? be64(p + 4) : be32(p + 4);
        } else if (b.type == fourcc("trun") && !empty && c != nullptr) {
            long long rec = b.body + 8 + ((fl & 0x01) ? 4 : 0) + ((fl & 0x04) ? 4 : 0);
            uint64_t d = trun_sum(s, rec, b.end, fl, be32(p + 4), def);
            dur += d;
            if (d > 0) {
                c->t->samples += be32(p + 4);
                c->t->sample_ticks += d;
            }
        }
    }
    if (c == nullptr) {
        return;
    }
    if (have_tfdt) {
        c->cursor = tfdt;
    }
    if (!c->have_first) {
        c->have_first = true;
        c->first = c->cursor;
    }
    c->cursor += dur;
    if (c->cursor > c->end) {
        c->end = c->cursor;
    }
}

void moof(msrc *s, const box &m, clocks *c) {
    long long off = m.body;
    box b;
    for (int i = 0; i < META_STEPS / 64 && box_at(s, off, m.end, &b) == 0; i++, off = b.end) {
        if (b.type == fourcc("traf")) {
            traf(s, b, c);
        }
    }
}

// Σ subsegment_duration of a sidx, in ms; 0 when unusable.
uint32_t sidx_ms(msrc *s, const box &b) {
    unsigned char p[32];
    if (b.end - b.body < 32 || msrc_read(s, b.body, p, 32) != 0) {
        return 0;
    }
    uint32_t scale = be32(p + 8);
    long long refs = b.body + (p[0] == 1 ? 32 : 24);
    uint32_t count = be16(p + (p[0] == 1 ? 30 : 22));
    if (count > SIDX_REFS || (long long)count * 12 > b.end - refs) {
        return 0;
    }
    uint64_t sum = 0;
    unsigned char r[12 * 64];
    for (uint32_t done = 0; done < count;) {
        uint32_t k = count - done < 64 ? count - done : 64;
        if (msrc_read(s, refs + (long long)done * 12, r, (size_t)k * 12) != 0) {
            return 0;
        }
        for (uint32_t i = 0; i < k; i++) {
            sum += be32(r + i * 12 + 4);
        }
        done += k;
    }
    return ms_of(sum, scale);
}

// The time and moof offset of the chosen track's last mfra entry; -1 when
// there is no usable mfra.
long long mfra_last(msrc *s, uint32_t id, uint64_t *time) {
    unsigned char f[16];
    if (s->size < 16 || msrc_read(s, s->size - 16, f, 16) != 0 || be32(f + 4) != fourcc("mfro")) {
        return -1;
    }
    long long at = s->size - (long long)be32(f + 12);
    box m;
    if (at < 0 || box_at(s, at, s->size, &m) != 0 || m.type != fourcc("mfra")) {
        return -1;
    }
    long long off = m.body;
    box b;
    for (int i = 0; i < 16 && box_at(s, off, m.end, &b) == 0; i++, off = b.end) {
        unsigned char p[16];
        if (b.type != fourcc("tfra") || b.end - b.body < 16 || msrc_read(s, b.body, p, 16) != 0 ||
            be32(p + 4) != id) {
            continue;
        }
        uint32_t sizes = be32(p + 8);
        uint32_t n = be32(p + 12);
        long long ent = (p[0] == 1 ? 16 : 8) + ((sizes >> 4) & 3) + ((sizes >> 2) & 3) + (sizes & 3) + 3;
        if (n == 0 || (uint64_t)n * (uint64_t)ent > (uint64_t)(b.end - b.body - 16)) {
            return -1;
        }
        unsigned char e[16];
        if (msrc_read(s, b.body + 16 + (long long)(n - 1) * ent, e, p[0] == 1 ? 16 : 8) != 0) {
            return -1;
        }
        *time = p[0] == 1 ? be64(e) : be32(e);
        uint64_t mo = p[0] == 1 ? be64(e + 8) : be32(e + 4);
        return mo < (uint64_t)s->size ? (long long)mo : -1;
    }
    return -1;
}

// Walks top-level boxes from off (at most max, keeping the reserve of
// calls); the offset where it stopped.
long long walk_top(msrc *s, long long off, int max, int reserve, clocks *c, long long *first_moof) {
    box b;
    for (int i = 0; i < max && off < s->size && s->calls > reserve; i++) {
        if (box_at(s, off, s->size, &b) != 0) {
            return s->size;  // nothing walkable follows
        }
        if (b.type == fourcc("moof")) {
            if (first_moof != nullptr && *first_moof < 0) {
                *first_moof = off;
            }
            moof(s, b, c);
        }
        off = b.end;
    }
    return off;
}

// The fragments past stop, where the forward walk ended: from the last
// mfra entries on when the file has them, else extrapolated from the time
// covered over the bytes walked.
void tail(msrc *s, long long stop, long long first_moof, clocks *cs) {
    long long from = -1;
    for (int i = 0; i < cs->n; i++) {
        uint64_t time = 0;
        long long last = mfra_last(s, cs->c[i].t->id, &time);
        if (last > stop) {
            cs->c[i].cursor = time;
            from = from < 0 || last < from ? last : from;
        }
    }
    if (from > 0) {
        walk_top(s, from, TAIL_MOOFS * 2, 0, cs, nullptr);
        return;
    }
    for (int i = 0; i < cs->n; i++) {
        frag_clock *c = &cs->c[i];
        if (c->have_first && stop > first_moof && first_moof >= 0 && c->end > c->first) {
            double per_byte = (double)(c->end - c->first) / (double)(stop - first_moof);
            c->end += (uint64_t)(per_byte * (double)(s->size - stop));
        }
    }
}

}  // namespace

uint32_t mp4_frag_ms(msrc *s, long long from, mp4_frag_track *t, int nt) {
    clocks cs;
    memset(&cs, 0, sizeof cs);
    for (int i = 0; i < nt && i < MP4_FRAG_TRACKS; i++) {
        if (t[i].id != 0 && t[i].timescale != 0) {
            cs.c[cs.n].t = &t[i];
            cs.c[cs.n++].cursor = t[i].moov_dur;
        }
    }
    // The sidx boxes ahead of the fragments (one per track) time them all;
    // the first fragment still shows the samples' pace.
    uint32_t best = 0;
    box b;
    for (int i = 0; i < MP4_FRAG_TRACKS && box_at(s, from, s->size, &b) == 0 && b.type == fourcc("sidx"); i++) {
        uint32_t ms = sidx_ms(s, b);
        best = ms > best ? ms : best;
        from = b.end;
    }
    if (best > 0) {
        walk_top(s, from, 1, FRAG_RESERVE, &cs, nullptr);
        return best;
    }
    long long first_moof = -1;
    long long stop = walk_top(s, from, FRAG_WALK, FRAG_RESERVE, &cs, &first_moof);
    if (stop < s->size) {
        tail(s, stop, first_moof, &cs);
    }
    for (int i = 0; i < cs.n; i++) {
        const frag_clock &c = cs.c[i];
        // An init segment alone has nothing to time.
        uint64_t start = c.first > c.t->moov_dur ? c.first - c.t->moov_dur : 0;
        uint32_t ms = c.have_first && c.end > start ? ms_of(c.end - start, c.t->timescale) : 0;
        best = ms > best ? ms : best;
    }
    return best;
}
