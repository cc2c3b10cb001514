// ISO base media files (MP4, M4A, MOV, 3GP, and HEIF/AVIF pictures): the
// top-level boxes are walked by their headers only, so a moov after a large
// mdat costs a few reads; inside moov only the boxes that describe the
// tracks and the iTunes-style tags are read, and cover art is recorded as
// a byte range.
#include <string.h>

#include "meta_io.h"

namespace {

// One track while its trak box is walked.
struct track {
    uint32_t id;          // tkhd track_ID
    // Decides how stsd reads its entry and which fields track_done commits, so hdlr has to be met
    // before stsd; with 0 here stsd stores nothing.
    uint32_t handler;
    uint32_t timescale;
    uint64_t duration;
    // Sample count from stsz, which for video is the number of frames.
    uint32_t frames;
    uint8_t codec_v;
    uint8_t codec_a;
    uint8_t profile;
    uint8_t level;
    // AAC object type from esds; 2 is Low Complexity.
    uint8_t aot;
    uint8_t channels;
    uint8_t bits;
    uint16_t width;
    uint16_t height;
    uint32_t rate;
};

struct walk {
    msrc *s;
    meta_info *mi;
    int steps;
    uint32_t mv_scale;
    uint64_t mv_duration;
    uint64_t frag_duration;
    uint32_t max_track_ms;
    track t;
    int in_ilst_item;  // 0 outside ilst, 1 inside it, 2 inside an item (its 4cc in item)
    uint32_t item;
    // Fragmented files: mvex was seen; the tracks the fragments are timed
    // by and the trex defaults.
    bool fragmented;
    bool picture;  // a HEIF/AVIF still image gave the size
    int frag_video;  // index into frag of the first video track, -1 for none
    int nfrag;
    mp4_frag_track frag[MP4_FRAG_TRACKS];
    int ntrex;
    uint32_t trex_id[8];
    uint32_t trex_dur[8];
};

// A box header at off inside [.., end): its type, payload start and end.
// -1 when none fits, or when the walk has taken all its steps.
int box_at(walk *w, long long off, long long end, uint32_t *type, long long *body, long long *bend) {
    if (end - off < 8 || ++w->steps > META_STEPS) {
        return -1;
    }
    return iso_box(w->s, off, end, type, body, bend);
}

// Declared early because stsd, meta_box and one_box recurse through it.
void walk_children(walk *w, long long off, long long end, int depth);

// Reads up to n bytes of a box payload into buf; the count read.
size_t payload(walk *w, long long body, long long bend, unsigned char *buf, size_t n) {
    long long have = bend - body;
    if ((long long)n > have) {
        n = (size_t)have;
    }
    // An empty box and a failed read both give 0, which callers treat as too short for their
    // fields.
    if (n == 0 || msrc_read(w->s, body, buf, n) != 0) {
        return 0;
    }
    return n;
}

// A full-box time header (mvhd, mdhd): timescale and duration.
void time_header(const unsigned char *p, size_t n, uint32_t *scale, uint64_t *dur) {
    // Version 1 widens both dates and the duration to 64 bits, so the timescale sits at 4 + 8 + 8
    // = 20 instead of 4 + 4 + 4 = 12. A short payload or another version leaves the outputs as
    // they were.
    if (n >= 32 && p[0] == 1) {
        *scale = be32(p + 20);
        *dur = be64(p + 24);
    } else if (n >= 20 && p[0] == 0) {
        *scale = be32(p + 12);
        // All ones means the duration is unknown; 0 lets meta_mp4 turn to its next source.
        uint32_t d = be32(p + 16);
        *dur = d == 0xffffffffU ? 0 : d;
    }
    if (*dur == 0xffffffffffffffffULL) {
        *dur = 0;
    }
}

// Expandable descriptor size of esds: its value and the bytes it used.
size_t desc_len(const unsigned char *p, size_t n, uint32_t *len) {
    *len = 0;
    // Seven bits per byte, the top bit saying that more follow: 80 80 80 22 gives 34 and returns
    // 4. When no last byte turns up, the result is 0 and esds stops.
    for (size_t i = 0; i < 4 && i < n; i++) {
        *len = (*len << 7) | (p[i] & 0x7F);
        if ((p[i] & 0x80) == 0) {
            return i + 1;
        }
    }
    return 0;
}

// esds payload (after version and flags): object type, average bitrate, ASC.
void esds(walk *w, const unsigned char *p, size_t n) {
    // Descriptors nest, 0x03 holding 0x04 and that holding 0x05, so the loop steps over the fixed
    // fields of each one rather than its whole length and lands on the one inside.
    size_t at = 4;
    for (int guard = 0; guard < 8 && at + 2 <= n; guard++) {
        unsigned char tag = p[at];
        uint32_t len = 0;
        size_t k = desc_len(p + at + 1, n - at - 1, &len);
        if (k == 0) {
            return;
        }
        at += 1 + k;
        if (tag == 0x03) {
            if (n - at < 3) {
                return;
            }
            // After the 2-byte stream ID the flags announce optional fields: 0x80 a 2-byte
            // dependency, 0x40 a URL with a length byte, 0x20 a 2-byte clock reference. If at
            // passes n here, the loop condition ends the walk.
            unsigned char fl = p[at + 2];
            at += 3;
            if (fl & 0x80) {
                at += 2;
            }
            if ((fl & 0x40) && at < n) {
                at += 1 + p[at];
            }
            if (fl & 0x20) {
                at += 2;
            }
        } else if (tag == 0x04) {
            if (n - at < 13) {
                return;
            }
            // Corrects what stsd stored from the entry type, since mp4a can carry MP3 as well as
            // AAC. An unlisted value leaves that codec in place.
            unsigned char oti = p[at];
            if (oti == 0x6B || oti == 0x69) {
                w->t.codec_a = AC_MP3;
            } else if (oti == 0x40 || (oti >= 0x66 && oti <= 0x68)) {
                w->t.codec_a = AC_AAC;
                if (oti == 0x67) {
                    w->t.aot = 2;
                }
            }
            // Object type, stream type, buffer size and two bitrates: 1 + 1 + 3 + 4 + 4 bytes.
            at += 13;
        } else if (tag == 0x05) {
            if (len > n - at) {
                return;
            }
            // Parsed into a scratch object, so that a field the config leaves at 0 does not wipe
            // the value stsd took from the sample entry.
            meta_info tmp;
            memset(&tmp, 0, sizeof tmp);
            aac_asc(&tmp, p + at, len);
            if (tmp.aprofile != 0) {
                w->t.aot = tmp.aprofile;
            }
            if (tmp.sample_rate != 0) {
                w->t.rate = tmp.sample_rate;
            }
            if (tmp.channels != 0) {
                w->t.channels = tmp.channels;
            }
            return;
        } else {
            return;
        }
    }
}

uint8_t vcodec_of(uint32_t c) {
    switch (c) {
        case fourcc("avc1"): case fourcc("avc3"): return VC_AVC;
        case fourcc("hvc1"): case fourcc("hev1"): return VC_HEVC;
        case fourcc("mp4v"): return VC_MPEG4;
        case fourcc("av01"): return VC_AV1;
        case fourcc("vp09"): return VC_VP9;
        case fourcc("vp08"): return VC_VP8;
        default: return VC_OTHER;
    }
}

uint8_t acodec_of(uint32_t c) {
    switch (c) {
        case fourcc("mp4a"): return AC_AAC;
        case fourcc("ac-3"): return AC_AC3;
        case fourcc("ec-3"): return AC_EAC3;
        case fourcc("Opus"): return AC_OPUS;
        case fourcc("fLaC"): return AC_FLAC;
        case fourcc("alac"): return AC_ALAC;
        case fourcc(".mp3"): return AC_MP3;
        case fourcc("lpcm"): case fourcc("sowt"): case fourcc("twos"): return AC_PCM;
        default: return AC_OTHER;
    }
}

// The first sample entry of stsd, by the track's handler.
void stsd(walk *w, long long body, long long bend, int depth) {
    uint32_t type = 0;
    long long eb = 0;
    long long ee = 0;
    // The 8 bytes skipped are the version, the flags and the entry count.
    if (box_at(w, body + 8, bend, &type, &eb, &ee) != 0) {
        return;
    }
    // Steps back over the type and size, so the offsets below count those 8 bytes too.
    long long e0 = eb - 8;
    unsigned char p[72];
    size_t n = payload(w, e0, ee, p, sizeof p);
    if (w->t.handler == fourcc("vide") && n >= 36) {
        w->t.codec_v = vcodec_of(type);
        // The fixed part of a video entry ends at 86, where child boxes such as avcC begin.
        w->t.width = be16(p + 32);
        w->t.height = be16(p + 34);
        walk_children(w, e0 + 86, ee, depth + 1);
    } else if (w->t.handler == fourcc("soun") && n >= 36) {
        w->t.codec_a = acodec_of(type);
        w->t.channels = (uint8_t)be16(p + 24);
        w->t.bits = (uint8_t)be16(p + 26);
        // The rate is 16.16 fixed point and its upper half is whole hertz: AC 44 00 00 is 44100.
        w->t.rate = be16(p + 32);
        uint16_t ver = be16(p + 16);
        // QuickTime's version 1 adds 16 bytes and version 2 adds 36 before the child boxes. The
        // children are walked after the fields are stored, so that esds can override them.
        long long kids = ver == 1 ? 52 : ver == 2 ? 72 : 36;
        walk_children(w, e0 + kids, ee, depth + 1);
    }
}

// Commits the track just walked: the first video and the first audio track
// describe the file.
void track_done(walk *w) {
    track *t = &w->t;
    meta_info *mi = w->mi;
    uint32_t ms = ms_of(t->duration, t->timescale);
    if (ms > w->max_track_ms) {
        w->max_track_ms = ms;
    }
    if (t->id != 0 && w->nfrag < MP4_FRAG_TRACKS) {
        if (t->handler == fourcc("vide") && w->frag_video < 0) {
            w->frag_video = w->nfrag;
        }
        mp4_frag_track *f = &w->frag[w->nfrag++];
        f->id = t->id;
        f->timescale = t->timescale;
        f->moov_dur = t->duration;
    }
    if (t->handler == fourcc("vide") && mi->vcodec == VC_NONE && t->codec_v != VC_NONE) {
        mi->vcodec = t->codec_v;
        mi->vprofile = t->profile;
        mi->vlevel = t->level;
        if (!w->picture) {
            mi->width = t->width;
            mi->height = t->height;
        }
        if (t->frames > 0 && ms > 0) {
            mi->fps_x100 = clamp16((uint64_t)t->frames * 100000 / ms);
        }
    } else if (t->handler == fourcc("soun") && mi->acodec == AC_NONE && t->codec_a != AC_NONE) {
        mi->acodec = t->codec_a;
        mi->aprofile = t->aot;
        mi->sample_rate = t->rate;
        mi->channels = t->channels;
        if (t->codec_a == AC_PCM || t->codec_a == AC_FLAC || t->codec_a == AC_ALAC) {
            mi->bits_per_sample = t->bits;
        }
    }
}

// Text items and the tag each fills; their data is UTF-16BE when its type
// is 2, UTF-8 otherwise.
struct item_tag {
    uint32_t item;
    int tag;
};
constexpr item_tag TEXT_ITEMS[] = {
    {fourcc("\xA9nam"), MT_TITLE}, {fourcc("\xA9" "ART"), MT_ARTIST}, {fourcc("aART"), MT_ALBUM_ARTIST},
    {fourcc("\xA9" "alb"), MT_ALBUM}, {fourcc("\xA9gen"), MT_GENRE},
};

// One data box of an ilst item.
void ilst_data(walk *w, long long body, long long bend) {
    unsigned char p[8 + META_TEXT * 2];
    size_t n = payload(w, body, bend, p, sizeof p);
    if (n < 8) {
        return;
    }
    uint32_t kind = be32(p) & 0xFFFFFF;
    const unsigned char *v = p + 8;
    size_t vn = n - 8;
    meta_info *mi = w->mi;
    for (const item_tag &t : TEXT_ITEMS) {
        if (w->item == t.item) {
            tag_set(mi, t.tag, v, vn, kind == 2 ? TE_UTF16BE : TE_UTF8);
            return;
        }
    }
    switch (w->item) {
        case fourcc("\xA9" "day"): tag_set(mi, MT_DATE, v, vn, TE_UTF8); break;
        case fourcc("gnre"):
            if (vn >= 2 && mi->tags[MT_GENRE][0] == 0) {
                const char *g = genre_name((unsigned)be16(v) - 1);
                if (g != nullptr) {
                    tag_set(mi, MT_GENRE, (const unsigned char *)g, strlen(g), TE_LATIN1);
                }
            }
            break;
        case fourcc("trkn"):
            if (vn >= 4 && mi->track == 0) {
                mi->track = be16(v + 2);
            }
            break;
        case fourcc("disk"):
            if (vn >= 4 && mi->disc == 0) {
                mi->disc = be16(v + 2);
            }
            break;
        case fourcc("covr"):
            if (mi->art_len == 0 && (kind == 13 || kind == 14) && bend - body > 8) {
                mi->art_off = body + 8;
                mi->art_len = clamp32((uint64_t)(bend - body - 8));
                mi->art_kind = kind == 13 ? ART_JPEG : ART_PNG;
            }
            break;
        default: break;
    }
}

// meta box: a FullBox in ISO files, a plain box in QuickTime ones.
void meta_box(walk *w, long long body, long long bend, int depth) {
    unsigned char p[12];
    if (payload(w, body, bend, p, sizeof p) < 12) {
        return;
    }
    // If "hdlr" sits at bytes 4 to 7, it is the type of a first child that starts at body.
    // Otherwise 4 bytes of version and flags come before the children.
    long long kids = memcmp(p + 4, "hdlr", 4) == 0 ? body : body + 4;
    walk_children(w, kids, bend, depth + 1);
}

void one_box(walk *w, uint32_t type, long long body, long long bend, int depth) {
    unsigned char p[32];  // the largest payload read here is a time header's
    size_t n = 0;
    switch (type) {
        case fourcc("moov"): case fourcc("mdia"): case fourcc("minf"): case fourcc("stbl"):
        case fourcc("udta"): case fourcc("wave"):
            walk_children(w, body, bend, depth + 1);
            break;
        case fourcc("mvex"):
            w->fragmented = true;
            walk_children(w, body, bend, depth + 1);
            break;
        case fourcc("tkhd"):
            n = payload(w, body, bend, p, 24);
            if (n >= 24) {
                w->t.id = be32(p + (p[0] == 1 ? 20 : 12));
            }
            break;
        case fourcc("trex"):
            n = payload(w, body, bend, p, 16);
            if (n >= 16 && w->ntrex < 8) {
                w->trex_id[w->ntrex] = be32(p + 4);
                w->trex_dur[w->ntrex++] = be32(p + 12);
            }
            break;
        case fourcc("trak"):
            memset(&w->t, 0, sizeof w->t);
            walk_children(w, body, bend, depth + 1);
            track_done(w);
            break;
        case fourcc("mvhd"):
            n = payload(w, body, bend, p, 32);
            time_header(p, n, &w->mv_scale, &w->mv_duration);
            break;
        case fourcc("mehd"):
            n = payload(w, body, bend, p, 12);
            if (n >= 8) {
                w->frag_duration = p[0] == 1 && n >= 12 ? be64(p + 4) : be32(p + 4);
            }
            break;
        case fourcc("mdhd"):
            n = payload(w, body, bend, p, 32);
            time_header(p, n, &w->t.timescale, &w->t.duration);
            break;
        case fourcc("hdlr"):
            if (payload(w, body, bend, p, 12) == 12 && w->t.handler == 0) {
                w->t.handler = be32(p + 8);
            }
            break;
        case fourcc("stsd"):
            stsd(w, body, bend, depth);
            break;
        case fourcc("stsz"):
            if (payload(w, body, bend, p, 12) == 12) {
                w->t.frames = be32(p + 8);
            }
            break;
        case fourcc("avcC"):
            if (payload(w, body, bend, p, 4) == 4) {
                w->t.profile = p[1];
                w->t.level = p[3];
            }
            break;
        case fourcc("esds"): {
            unsigned char e[128];
            n = payload(w, body, bend, e, sizeof e);
            esds(w, e, n);
            break;
        }
        case fourcc("meta"):
            meta_box(w, body, bend, depth);
            break;
        case fourcc("ilst"):
            w->in_ilst_item = 1;
            walk_children(w, body, bend, depth + 1);
            w->in_ilst_item = 0;
            break;
        default:
            if (w->in_ilst_item == 1) {
                w->item = type;
                w->in_ilst_item = 2;
                walk_children(w, body, bend, depth + 1);
                w->in_ilst_item = 1;
            } else if (w->in_ilst_item == 2 && type == fourcc("data")) {
                ilst_data(w, body, bend);
            }
            break;
    }
}

void walk_children(walk *w, long long off, long long end, int depth) {
    // Bounds the recursion, and with it the stack, on deeply nested boxes.
    if (depth > META_DEPTH) {
        return;
    }
    while (off < end) {
        uint32_t type = 0;
        long long body = 0;
        long long bend = 0;
        if (box_at(w, off, end, &type, &body, &bend) != 0) {
            // Ends this level only; the parent goes on from the end of its own box.
            return;
        }
        one_box(w, type, body, bend, depth);
        off = bend;
    }
}

// A fragmented file's duration: mehd, else what the fragments after moov say.
uint32_t frag_ms(walk *w, long long moov_end) {
    uint32_t ms = ms_of(w->frag_duration, w->mv_scale);
    if (ms != 0) {
        return ms;
    }
    for (int i = 0; i < w->ntrex; i++) {
        for (int k = 0; k < w->nfrag; k++) {
            if (w->trex_id[i] == w->frag[k].id) {
                w->frag[k].trex_dur = w->trex_dur[i];
            }
        }
    }
    ms = mp4_frag_ms(w->s, moov_end, w->frag, w->nfrag);
    // The frame rate of the video from the samples its fragments showed.
    const mp4_frag_track *v = w->frag_video >= 0 ? &w->frag[w->frag_video] : nullptr;
    if (v != nullptr && w->mi->fps_x100 == 0 && v->samples > 0 && v->sample_ticks > 0) {
        w->mi->fps_x100 = clamp16(v->samples * 100 * v->timescale / v->sample_ticks);
    }
    return ms;
}

}  // namespace

int meta_mp4(msrc *s, meta_info *mi) {
    walk w;
    memset(&w, 0, sizeof w);
    w.s = s;
    w.mi = mi;
    w.frag_video = -1;
    long long off = 0;
    bool moov = false;
    long long moov_end = 0;
    bool picture = false;
    while (off < s->size && !moov) {
        uint32_t type = 0;
        long long body = 0;
        long long bend = 0;
        if (box_at(&w, off, s->size, &type, &body, &bend) != 0) {
            break;
        }
        if (type == fourcc("moov")) {
            walk_children(&w, body, bend, 1);
            moov = true;
            moov_end = bend;
        } else if (type == fourcc("meta") && !picture && !moov) {
            // A still image (HEIF, AVIF): its primary item's size stands
            // even when an image sequence's track follows.
            picture = heif_meta(s, body, bend, mi) == 0;
            w.picture = picture;
        }
        off = bend;
    }
    if (picture) {
        mi->family = MF_MP4;
        if (!moov) {
            return 0;
        }
    }
    if (!moov) {
        return -1;
    }
    mi->family = MF_MP4;
    // mvhd of a fragmented file covers only the samples in moov.
    uint32_t ms = w.fragmented ? frag_ms(&w, moov_end) : 0;
    if (ms == 0) {
        ms = ms_of(w.mv_duration, w.mv_scale);
    }
    if (ms == 0) {
        ms = w.max_track_ms;
    }
    mi->duration_ms = ms;
    mi->bitrate = bps_of((uint64_t)s->size, ms);
    return 0;
}
