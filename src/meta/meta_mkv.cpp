// Matroska and WebM: the EBML header, then the Segment's top-level elements
// by their sizes (Info, Tracks, Tags, Attachments), following the SeekHead to
// the ones written at the end; Clusters are skipped, and one of unknown size
// ends the linear walk.
#include <string.h>

#include "meta_io.h"

namespace {

// IDs are written with their length marker bits still in, the form vint returns with keep_marker,
// so they compare directly with el.id. The top byte gives the length: 0x1A is 0001 1010, whose
// three leading zeros mean a 4-byte ID.
enum : uint32_t {
    E_EBML = 0x1A45DFA3, E_DOCTYPE = 0x4282, E_SEGMENT = 0x18538067,
    E_SEEKHEAD = 0x114D9B74, E_SEEK = 0x4DBB, E_SEEKID = 0x53AB, E_SEEKPOS = 0x53AC,
    E_INFO = 0x1549A966, E_SCALE = 0x2AD7B1, E_DURATION = 0x4489, E_TITLE = 0x7BA9,
    E_TRACKS = 0x1654AE6B, E_ENTRY = 0xAE, E_TYPE = 0x83, E_CODEC = 0x86, E_PRIVATE = 0x63A2,
    E_DEFDUR = 0x23E383, E_VIDEO = 0xE0, E_PIXW = 0xB0, E_PIXH = 0xBA, E_AUDIO = 0xE1,
    E_RATE = 0xB5, E_OUTRATE = 0x78B5, E_CHANNELS = 0x9F, E_DEPTH = 0x6264,
    E_TAGS = 0x1254C367, E_TAG = 0x7373, E_TARGETS = 0x63C0, E_TTV = 0x68CA, E_TTRACK = 0x63C5,
    E_SIMPLE = 0x67C8, E_TNAME = 0x45A3, E_TSTRING = 0x4487,
    E_ATTACH = 0x1941A469, E_FILE = 0x61A7, E_FNAME = 0x466E, E_FMIME = 0x4660, E_FDATA = 0x465C,
    E_CLUSTER = 0x1F43B675,
};

// One element header: body and end are absolute file offsets, with end one past the last data
// byte. When unknown is set, end is only the parent's end, not a size the file states.
struct el {
    uint32_t id;
    long long body;
    long long end;
    bool unknown;
};

// State of one parse. steps counts el_at calls over the whole file, so every nesting level and the
// SeekHead pass draw on the same META_STEPS. seek and done share one index order, which seekhead
// and top must both keep.
struct mk {
    msrc *s;
    meta_info *mi;
    int steps;
    uint64_t scale;
    double duration;
    long long seg;  // first byte of the Segment's data
    long long seek[4];  // Info, Tracks, Tags, Attachments positions; -1 when unknown
    bool done[4];
};

// A variable-size integer at p[0..n): its value (marker kept for IDs) and
// length; 0 when invalid. *all_ones says every data bit was set.
int vint(const unsigned char *p, size_t n, bool keep_marker, uint64_t *v, bool *all_ones) {
    // A zero first byte has no marker bit in its eight, and the loop below relies on finding one
    // to stop.
    if (n == 0 || p[0] == 0) {
        return 0;
    }
    // The length is one more than the count of leading zero bits: 0x42 is 0100 0010, so 2 bytes.
    int len = 1;
    while ((p[0] & (0x80 >> (len - 1))) == 0) {
        len++;
    }
    if ((size_t)len > n) {
        return 0;
    }
    // Dropping the marker leaves 7 data bits per byte of length: 40 02 has length 2, the masked
    // first byte is 0, and the value becomes 2.
    uint64_t x = keep_marker ? p[0] : (uint64_t)(p[0] & (0xFF >> len));
    // A one-byte size of 0xFF masks to 0x7F and equals 0xFF >> 1, the reserved "unknown" pattern.
    // With the marker kept the two can't be equal, so an ID never reports all ones.
    bool ones = x == (uint64_t)(0xFF >> len);
    for (int i = 1; i < len; i++) {
        x = (x << 8) | p[i];
        ones = ones && p[i] == 0xFF;
    }
    *v = x;
    *all_ones = ones;
    return len;
}

// The element at off inside [.., end); an unknown size runs to end.
int el_at(mk *m, long long off, long long end, el *e) {
    // The smallest element is one ID byte plus one size byte. Running out of steps returns the
    // same -1 as a malformed element, which ends the calling loop quietly with whatever was
    // gathered so far.
    if (end - off < 2 || ++m->steps > META_STEPS) {
        return -1;
    }
    // Room for the longest header accepted: a 4-byte ID and an 8-byte size.
    unsigned char h[12];
    long long n = msrc_read_some(m->s, off, h, end - off < 12 ? (size_t)(end - off) : sizeof h);
    if (n < 2) {
        return -1;
    }
    uint64_t id = 0;
    uint64_t sz = 0;
    bool ones = false;
    int il = vint(h, (size_t)n, true, &id, &ones);
    // The limit of 4 bytes is also what lets the ID be narrowed to 32 bits without loss.
    if (il == 0 || il > 4) {
        return -1;
    }
    int sl = vint(h + il, (size_t)n - (size_t)il, false, &sz, &ones);
    if (sl == 0) {
        return -1;
    }
    // ones now belongs to the size, since the second vint call overwrote what the ID left there.
    e->id = (uint32_t)id;
    e->body = off + il + sl;
    e->unknown = ones;
    if (ones) {
        e->end = end;
    } else {
        // The header was read from within [off, end), so end - body is not negative and the
        // unsigned comparison holds. It also keeps a huge 64-bit size from overflowing the sum
        // below. On success end lies between body and the parent's end, and at least 2 bytes past
        // off, so loops that continue at e.end always advance.
        if (sz > (uint64_t)(end - e->body)) {
            // A cut file still has its headers; any other element must fit.
            if (id != E_SEGMENT) {
                return -1;
            }
            sz = (uint64_t)(end - e->body);
        }
        e->end = e->body + (long long)sz;
    }
    return 0;
}

// Big-endian integer of 1 to 8 bytes: 0F 42 40 gives 1000000. An empty, oversized or unreadable
// element gives 0, which callers can't tell from a stored 0.
uint64_t el_uint(mk *m, const el *e) {
    unsigned char b[8];
    long long n = e->end - e->body;
    if (n <= 0 || n > 8 || msrc_read(m->s, e->body, b, (size_t)n) != 0) {
        return 0;
    }
    uint64_t v = 0;
    for (long long i = 0; i < n; i++) {
        v = (v << 8) | b[i];
    }
    return v;
}

// Only the 4-byte and 8-byte forms are read; other lengths and failed reads give 0. The bits are
// copied with memcpy because reading them through a cast pointer would break the aliasing rules.
double el_float(mk *m, const el *e) {
    unsigned char b[8];
    long long n = e->end - e->body;
    if ((n != 4 && n != 8) || msrc_read(m->s, e->body, b, (size_t)n) != 0) {
        return 0;
    }
    if (n == 4) {
        uint32_t u = be32(b);
        float f;
        memcpy(&f, &u, 4);
        return f;
    }
    uint64_t u = be64(b);
    double d;
    memcpy(&d, &u, 8);
    return d;
}

// Up to cap - 1 bytes of a string element, NUL-terminated; the length.
size_t el_str(mk *m, const el *e, char *out, size_t cap) {
    long long n = e->end - e->body;
    if (n <= 0) {
        out[0] = 0;
        return 0;
    }
    // One byte stays free for the terminator: with cap 32, a 40-byte string is cut to 31.
    size_t k = n < (long long)cap ? (size_t)n : cap - 1;
    if (msrc_read(m->s, e->body, out, k) != 0) {
        k = 0;
    }
    out[k] = 0;
    // Strings may be padded with NULs, so the length is counted up to the first one rather than
    // taken from the element's size.
    return strlen(out);
}

// A clamped sample rate from a float element.
uint32_t rate_of(double f) { return f > 0 && f < 1e7 ? (uint32_t)(f + 0.5) : 0; }

// Scale and duration are only stored here and multiplied in meta_mkv, because either may come
// first. The title fills an empty tag and can still be replaced by a track-level TITLE in
// simple_tag.
void info(mk *m, long long off, long long end) {
    el e;
    while (off < end && el_at(m, off, end, &e) == 0) {
        if (e.id == E_SCALE) {
            m->scale = el_uint(m, &e);
        } else if (e.id == E_DURATION) {
            m->duration = el_float(m, &e);
        } else if (e.id == E_TITLE) {
            char t[META_TEXT];
            size_t n = el_str(m, &e, t, sizeof t);
            tag_set(m->mi, MT_TITLE, (const unsigned char *)t, n, TE_UTF8);
        }
        off = e.end;
    }
}

// Values of one track entry, held until all its children are read, because the type that decides
// their use may come after them.
struct trk {
    uint64_t type;
    char codec[32];
    unsigned char priv[64];
    size_t npriv;
    uint64_t pw, ph, defdur, channels, depth;
    double rate, outrate;
};

// Serves both the video and the audio master: their child IDs differ, so one switch covers the
// two.
void track_sub(mk *m, long long off, long long end, trk *t) {
    el e;
    while (off < end && el_at(m, off, end, &e) == 0) {
        switch (e.id) {
            case E_PIXW: t->pw = el_uint(m, &e); break;
            case E_PIXH: t->ph = el_uint(m, &e); break;
            case E_RATE: t->rate = el_float(m, &e); break;
            case E_OUTRATE: t->outrate = el_float(m, &e); break;
            case E_CHANNELS: t->channels = el_uint(m, &e); break;
            case E_DEPTH: t->depth = el_uint(m, &e); break;
            default: break;
        }
        off = e.end;
    }
}

// An unrecognised codec gives VC_OTHER instead of VC_NONE, so the track still counts as the video
// track found.
uint8_t v_codec(const char *c) {
    if (strcmp(c, "V_MPEG4/ISO/AVC") == 0) return VC_AVC;
    if (strcmp(c, "V_MPEGH/ISO/HEVC") == 0) return VC_HEVC;
    if (strcmp(c, "V_AV1") == 0) return VC_AV1;
    if (strcmp(c, "V_VP8") == 0) return VC_VP8;
    if (strcmp(c, "V_VP9") == 0) return VC_VP9;
    if (strcmp(c, "V_MPEG4/ISO/ASP") == 0) return VC_MPEG4;
    return VC_OTHER;
}

// AAC and PCM are matched by prefix because their IDs carry suffixes, such as A_AAC/MPEG4/LC or
// A_PCM/INT/LIT; the others must match in full.
uint8_t a_codec(const char *c) {
    if (strncmp(c, "A_AAC", 5) == 0) return AC_AAC;
    if (strcmp(c, "A_MPEG/L3") == 0) return AC_MP3;
    if (strcmp(c, "A_MPEG/L2") == 0) return AC_MP2;
    if (strcmp(c, "A_AC3") == 0) return AC_AC3;
    if (strcmp(c, "A_EAC3") == 0) return AC_EAC3;
    if (strcmp(c, "A_OPUS") == 0) return AC_OPUS;
    if (strcmp(c, "A_VORBIS") == 0) return AC_VORBIS;
    if (strcmp(c, "A_FLAC") == 0) return AC_FLAC;
    if (strncmp(c, "A_PCM", 5) == 0) return AC_PCM;
    return AC_OTHER;
}

void track_entry(mk *m, long long off, long long end) {
    trk t;
    memset(&t, 0, sizeof t);
    // Matroska's default when the channels element is absent is mono.
    t.channels = 1;
    el e;
    while (off < end && el_at(m, off, end, &e) == 0) {
        switch (e.id) {
            case E_TYPE: t.type = el_uint(m, &e); break;
            case E_CODEC: el_str(m, &e, t.codec, sizeof t.codec); break;
            case E_DEFDUR: t.defdur = el_uint(m, &e); break;
            case E_VIDEO: case E_AUDIO: track_sub(m, e.body, e.end, &t); break;
            case E_PRIVATE: {
                long long n = e.end - e.body;
                // Only the leading bytes are kept; a longer private block is cut to 64, not
                // rejected.
                t.npriv = n < (long long)sizeof t.priv ? (size_t)n : sizeof t.priv;
                if (msrc_read(m->s, e.body, t.priv, t.npriv) != 0) {
                    t.npriv = 0;
                }
                break;
            }
            default: break;
        }
        off = e.end;
    }
    meta_info *mi = m->mi;
    // The first video track and the first audio track fill the record; later ones of the same type
    // are ignored.
    if (t.type == 1 && mi->vcodec == VC_NONE) {
        mi->vcodec = v_codec(t.codec);
        mi->width = clamp16(t.pw);
        mi->height = clamp16(t.ph);
        // The private data is an avcC record: version, profile, compatibility flags, level. That
        // is why 4 bytes are required.
        if (mi->vcodec == VC_AVC && t.npriv >= 4) {
            mi->vprofile = t.priv[1];
            mi->vlevel = t.priv[3];
        }
        // defdur is nanoseconds per frame, and 1e11 divided by it is frames per second times 100:
        // 41708333 gives 2397. Zero means unknown and must not reach the division.
        if (t.defdur > 0) {
            mi->fps_x100 = clamp16(100000000000ULL / t.defdur);
        }
    } else if (t.type == 2 && mi->acodec == AC_NONE) {
        mi->acodec = a_codec(t.codec);
        // The output rate comes first because with SBR audio the coded rate is lower than what is
        // played. 8000 Hz is the format's default when neither is given.
        mi->sample_rate = rate_of(t.outrate > 0 ? t.outrate : t.rate > 0 ? t.rate : 8000);
        mi->channels = (uint8_t)(t.channels > 255 ? 255 : t.channels);
        // Runs after the container's rate and channels are set, so that what the codec's own
        // configuration says is applied last.
        if (mi->acodec == AC_AAC && t.npriv >= 2) {
            aac_asc(mi, t.priv, t.npriv);
        }
        // Bit depth is recorded for these codecs only; a value too large for the field is stored
        // as 0, not clamped.
        if (mi->acodec == AC_FLAC || mi->acodec == AC_PCM) {
            mi->bits_per_sample = (uint8_t)(t.depth > 255 ? 0 : t.depth);
        }
    }
}

// Name and value may come in either order, so the value's element is remembered and read after the
// loop, once the name is known.
void simple_tag(mk *m, long long off, long long end, uint64_t level) {
    char name[32] = "";
    el val;
    bool have = false;
    el e;
    while (off < end && el_at(m, off, end, &e) == 0) {
        if (e.id == E_TNAME) {
            el_str(m, &e, name, sizeof name);
        } else if (e.id == E_TSTRING) {
            val = e;
            have = true;
        }
        off = e.end;
    }
    if (!have) {
        return;
    }
    char v[META_TEXT];
    size_t n = el_str(m, &val, v, sizeof v);
    const unsigned char *u = (const unsigned char *)v;
    meta_info *mi = m->mi;
    if (strcmp(name, "TITLE") == 0) {
        // Level 30 is a track and lower levels are its parts, so their title is more specific than
        // the Info title or an album's. tag_set fills only empty tags, hence the clearing first.
        if (level <= 30) {
            mi->tags[MT_TITLE][0] = 0;
        }
        tag_set(mi, MT_TITLE, u, n, TE_UTF8);
    } else if (strcmp(name, "ARTIST") == 0) {
        tag_set(mi, MT_ARTIST, u, n, TE_UTF8);
    } else if (strcmp(name, "ALBUM") == 0) {
        tag_set(mi, MT_ALBUM, u, n, TE_UTF8);
    } else if (strcmp(name, "ALBUM_ARTIST") == 0) {
        tag_set(mi, MT_ALBUM_ARTIST, u, n, TE_UTF8);
    } else if (strcmp(name, "DISC") == 0 && mi->disc == 0) {
        mi->disc = track_of(v, n);
    } else if (strcmp(name, "GENRE") == 0) {
        tag_set(mi, MT_GENRE, u, n, TE_UTF8);
    } else if (strcmp(name, "DATE_RELEASED") == 0 || strcmp(name, "DATE_RECORDED") == 0 ||
               strcmp(name, "DATE") == 0) {
        tag_set(mi, MT_DATE, u, n, TE_UTF8);
    } else if (strcmp(name, "PART_NUMBER") == 0 && level == 30 && mi->track == 0) {
        mi->track = track_of(v, n);
    }
}

void tag(mk *m, long long off, long long end) {
    // 50 is the format's default level, that of an album or film, when Targets names none.
    uint64_t level = 50;
    el e;
    long long start = off;
    // Targets first: they decide the level and whether the Tag is per track.
    while (off < end && el_at(m, off, end, &e) == 0) {
        if (e.id == E_TARGETS) {
            long long o = e.body;
            el t;
            while (o < e.end && el_at(m, o, e.end, &t) == 0) {
                if (t.id == E_TTV) {
                    level = el_uint(m, &t);
                } else if (t.id == E_TTRACK && el_uint(m, &t) != 0) {
                    return;
                }
                o = t.end;
            }
        }
        off = e.end;
    }
    // A second pass from the start, because a SimpleTag may precede the Targets it depends on.
    off = start;
    while (off < end && el_at(m, off, end, &e) == 0) {
        if (e.id == E_SIMPLE) {
            simple_tag(m, e.body, e.end, level);
        }
        off = e.end;
    }
}

// Only the picture's range in the file is recorded; its bytes are not read here.
void attached(mk *m, long long off, long long end) {
    char mime[32] = "";
    char name[64] = "";
    el data;
    bool have = false;
    el e;
    while (off < end && el_at(m, off, end, &e) == 0) {
        if (e.id == E_FMIME) {
            el_str(m, &e, mime, sizeof mime);
        } else if (e.id == E_FNAME) {
            el_str(m, &e, name, sizeof name);
        } else if (e.id == E_FDATA) {
            data = e;
            have = true;
        }
        off = e.end;
    }
    meta_info *mi = m->mi;
    uint8_t kind = strcmp(mime, "image/jpeg") == 0 ? ART_JPEG : strcmp(mime, "image/png") == 0 ? ART_PNG : ART_NONE;
    if (!have || kind == ART_NONE || data.end - data.body < 4) {
        return;
    }
    // The guidelines' normal cover beats any other picture.
    bool cover = strncmp(name, "cover.", 6) == 0;
    // The first usable picture is taken, and later only a cover replaces it. The dot in the prefix
    // matters: "cover.jpg" matches, while "cover_land.jpg" and "small_cover.png" do not.
    if (mi->art_len != 0 && !cover) {
        return;
    }
    mi->art_off = data.body;
    mi->art_len = clamp32((uint64_t)(data.end - data.body));
    mi->art_kind = kind;
}

// Walks the children of a master element, calling one of the readers.
void children(mk *m, long long off, long long end, uint32_t want, void (*fn)(mk *, long long, long long)) {
    el e;
    while (off < end && el_at(m, off, end, &e) == 0) {
        if (e.id == want) {
            fn(m, e.body, e.end);
        }
        off = e.end;
    }
}

void seekhead(mk *m, long long off, long long end) {
    el e;
    while (off < end && el_at(m, off, end, &e) == 0) {
        if (e.id == E_SEEK) {
            uint64_t id = 0;
            uint64_t pos = 0;
            bool have = false;
            long long o = e.body;
            el c;
            while (o < e.end && el_at(m, o, e.end, &c) == 0) {
                if (c.id == E_SEEKID) {
                    // The SeekID payload is the target's ID with its marker bits, so read as an
                    // integer it equals the constants above.
                    id = el_uint(m, &c);
                } else if (c.id == E_SEEKPOS) {
                    pos = el_uint(m, &c);
                    have = true;
                }
                o = c.end;
            }
            int k = id == E_INFO ? 0 : id == E_TRACKS ? 1 : id == E_TAGS ? 2 : id == E_ATTACH ? 3 : -1;
            // SeekHead positions count from the Segment's first data byte: with seg 52, a position
            // of 4096 is file offset 4148. The bound keeps the result inside the file and the
            // signed sum from overflowing.
            if (k >= 0 && have && pos < (uint64_t)(m->s->size - m->seg)) {
                m->seek[k] = m->seg + (long long)pos;
            }
        }
        off = e.end;
    }
}

// Dispatches on the ID actually found, so a SeekHead entry pointing at some other element does not
// get it parsed as the wrong kind. done is set even if a reader stopped early, which keeps the
// SeekHead pass from reading that kind again.
void top(mk *m, const el *e) {
    switch (e->id) {
        case E_SEEKHEAD: seekhead(m, e->body, e->end); break;
        case E_INFO: info(m, e->body, e->end); m->done[0] = true; break;
        case E_TRACKS: children(m, e->body, e->end, E_ENTRY, track_entry); m->done[1] = true; break;
        case E_TAGS: children(m, e->body, e->end, E_TAG, tag); m->done[2] = true; break;
        case E_ATTACH: children(m, e->body, e->end, E_FILE, attached); m->done[3] = true; break;
        default: break;
    }
}

// The first DocType decides, and a header without one is refused. Names over 15 characters are
// cut, but still can't equal either accepted name.
bool doc_ok(mk *m, long long off, long long end) {
    el e;
    while (off < end && el_at(m, off, end, &e) == 0) {
        if (e.id == E_DOCTYPE) {
            char t[16];
            el_str(m, &e, t, sizeof t);
            return strcmp(t, "matroska") == 0 || strcmp(t, "webm") == 0;
        }
        off = e.end;
    }
    return false;
}

}  // namespace

int meta_mkv(msrc *s, meta_info *mi) {
    mk m;
    memset(&m, 0, sizeof m);
    m.s = s;
    m.mi = mi;
    // Default tick length in nanoseconds, one millisecond, used when Info has no scale.
    m.scale = 1000000;
    // The memset left zeros, which would pass for valid file offsets.
    for (long long &p : m.seek) {
        p = -1;
    }
    el e;
    if (el_at(&m, 0, s->size, &e) != 0 || e.id != E_EBML || !doc_ok(&m, e.body, e.end)) {
        return -1;
    }
    long long off = e.end;
    if (el_at(&m, off, s->size, &e) != 0 || e.id != E_SEGMENT) {
        return -1;
    }
    long long end = e.end;
    m.seg = e.body;
    off = e.body;
    while (off < end && el_at(&m, off, end, &e) == 0) {
        // Nothing behind a Cluster of unknown size can be reached by sizes; only the SeekHead
        // positions below can lead there.
        if (e.id == E_CLUSTER && e.unknown) {
            break;
        }
        top(&m, &e);
        off = e.end;
    }
    // Fetches what the walk did not reach. Kinds already read are left out, so their values are
    // not applied twice.
    for (int k = 0; k < 4; k++) {
        if (!m.done[k] && m.seek[k] >= 0 && el_at(&m, m.seek[k], end, &e) == 0) {
            top(&m, &e);
        }
    }
    // Either Info or Tracks is enough to accept the file; tags or attachments alone are not.
    if (!m.done[0] && !m.done[1]) {
        return -1;
    }
    mi->family = MF_MKV;
    // Ticks times nanoseconds per tick, divided by 1e6, gives milliseconds: 90000 ticks at 1000000
    // ns are 90000 ms. The range test keeps the value within 32 bits and also turns a NaN into 0,
    // since its comparisons are false.
    double ms = m.duration * (double)m.scale / 1e6;
    mi->duration_ms = ms > 0 && ms < 4e9 ? (uint32_t)(ms + 0.5) : 0;
    // Averaged over the whole file, so it covers all tracks and the container's overhead.
    mi->bitrate = bps_of((uint64_t)s->size, mi->duration_ms);
    return 0;
}
