// ASF (WMV, WMA): the children of the Header Object, walked by their sizes
// and never the Data Object. File Properties give the duration (less the
// preroll that every presentation time carries), Stream Properties the
// codecs and stream parameters, the two content descriptions and the
// Header Extension's metadata records the tags and the WM/Picture cover,
// Extended Stream Properties the frame rate and the bitrate objects the
// per-stream rates that the profiles need.
#include <string.h>

#include "meta_io.h"

namespace {

constexpr unsigned char G_HEADER[16] = {0x30, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr unsigned char G_FILE_PROPS[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11, 0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr unsigned char G_STREAM_PROPS[16] = {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11, 0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr unsigned char G_HEADER_EXT[16] = {0xB5, 0x03, 0xBF, 0x5F, 0x2E, 0xA9, 0xCF, 0x11, 0x8E, 0xE3, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
constexpr unsigned char G_CONTENT_DESC[16] = {0x33, 0x26, 0xB2, 0x75, 0x8E, 0x66, 0xCF, 0x11, 0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C};
constexpr unsigned char G_EXT_CONTENT[16] = {0x40, 0xA4, 0xD0, 0xD2, 0x07, 0xE3, 0xD2, 0x11, 0x97, 0xF0, 0x00, 0xA0, 0xC9, 0x5E, 0xA8, 0x50};
constexpr unsigned char G_BITRATE_PROPS[16] = {0xCE, 0x75, 0xF8, 0x7B, 0x8D, 0x46, 0xD1, 0x11, 0x8D, 0x82, 0x00, 0x60, 0x97, 0xC9, 0xA2, 0xB2};
constexpr unsigned char G_METADATA[16] = {0xEA, 0xCB, 0xF8, 0xC5, 0xAF, 0x5B, 0x77, 0x48, 0x84, 0x67, 0xAA, 0x8C, 0x44, 0xFA, 0x4C, 0xCA};
constexpr unsigned char G_METADATA_LIB[16] = {0x94, 0x1C, 0x23, 0x44, 0x98, 0x94, 0xD1, 0x49, 0xA1, 0x41, 0x1D, 0x13, 0x4E, 0x45, 0x70, 0x54};
constexpr unsigned char G_EXT_STREAM[16] = {0xCB, 0xA5, 0xE6, 0x14, 0x72, 0xC6, 0x32, 0x43, 0x83, 0x99, 0xA9, 0x69, 0x52, 0x06, 0x5B, 0x5A};
constexpr unsigned char G_AUDIO[16] = {0x40, 0x9E, 0x69, 0xF8, 0x4D, 0x5B, 0xCF, 0x11, 0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};
constexpr unsigned char G_VIDEO[16] = {0xC0, 0xEF, 0x19, 0xBC, 0x4D, 0x5B, 0xCF, 0x11, 0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B};

enum : int {
    MAX_RECORDS = 512,  // descriptors and metadata records visited: real files have dozens
    NAME_MAX = 64,      // UTF-16 units of a descriptor name compared; longer names matter to nobody
    VALUE_HEAD = 512,   // bytes of a value read: a tag text or a picture's head
    NSTREAMS = 128,     // stream numbers are 7 bits
};

// Value types of descriptors and metadata records.
enum : int { VT_STRING = 0, VT_BYTES = 1, VT_BOOL = 2, VT_DWORD = 3, VT_QWORD = 4, VT_WORD = 5 };

struct asf {
    msrc *s;
    meta_info *mi;
    int pass;            // 0: stream facts, 1: tags
    int records;
    bool have_fp;
    bool broadcast;
    uint64_t play;       // 100-ns units
    uint64_t preroll;    // ms
    int astream;         // stream number of the audio stream described, 0 when none
    int vstream;
    uint32_t stream_br[NSTREAMS];      // bit/s from the bitrate objects
    uint64_t frame_time[NSTREAMS];     // 100-ns units per frame
    bool front;
    int track1;                        // WM/TrackNumber, 1-based
    int track0;                        // WM/Track + 1
};

bool guid_is(const unsigned char *p, const unsigned char *g) { return memcmp(p, g, 16) == 0; }

// A descriptor name in UTF-16LE as ASCII, "" when it is not plain ASCII or too long.
void name_of(const unsigned char *p, size_t n, char *out) {
    size_t k = 0;
    out[0] = 0;
    for (size_t i = 0; i + 1 < n; i += 2) {
        uint16_t u = le16(p + i);
        if (u == 0) {
            break;
        }
        if (u >= 0x80 || k + 1 >= (size_t)NAME_MAX) {
            out[0] = 0;
            return;
        }
        out[k++] = (char)u;
    }
    out[k] = 0;
}

// The number of a DWORD, WORD or QWORD value, or of a decimal string.
uint32_t number_of(const unsigned char *v, size_t n, int type) {
    if (type == VT_DWORD && n >= 4) {
        return le32(v);
    }
    if (type == VT_WORD && n >= 2) {
        return le16(v);
    }
    if (type == VT_QWORD && n >= 8) {
        return clamp32(le64(v));
    }
    if (type == VT_STRING) {
        char t[META_TEXT];
        text_put(t, v, n, TE_UTF16);
        return track_of(t, strlen(t));
    }
    return 0;
}

// WM/Picture: picture type, data length, MIME type and description (both
// NUL-terminated UTF-16LE), then the image bytes, all inside the value at
// file offset off of vlen bytes.
void picture(asf *a, const unsigned char *v, size_t k, long long off, uint64_t vlen) {
    if (a->front || k < 9) {
        return;
    }
    uint32_t type = v[0];
    uint32_t dlen = le32(v + 1);
    size_t at = 5;
    for (int strings = 0; strings < 2; strings++) {
        while (at + 1 < k && (v[at] != 0 || v[at + 1] != 0)) {
            at += 2;
        }
        if (at + 1 >= k) {
            return;  // a MIME type or description longer than the head: no picture there
        }
        at += 2;
    }
    if (dlen < 4 || dlen > vlen || at > vlen - dlen) {
        return;
    }
    unsigned char m[4];
    if (msrc_read(a->s, off + (long long)at, m, 4) == 0) {
        art_offer(a->mi, m, off + (long long)at, dlen, type, &a->front);
    }
}

// The descriptor and record names whose values are read, and the tag each fills.
struct named {
    const char *name;
    int tag;  // MT_*, or -1 for the values handled by name
};

constexpr named NAMES[] = {
    {"WM/AlbumTitle", MT_ALBUM}, {"WM/Genre", MT_GENRE}, {"WM/Year", MT_DATE},
    {"WM/AlbumArtist", MT_ALBUM_ARTIST},
    {"Title", MT_TITLE}, {"Author", MT_ARTIST},
    {"date", MT_DATE},  // as some muxers name a full date
    {"WM/PartOfSet", -1}, {"WM/TrackNumber", -1}, {"WM/Track", -1}, {"WM/Picture", -1},
};

// One named value, wherever it was stored; off is the file offset of the
// value of vlen bytes, which is read only when the name is one of NAMES.
void named_value(asf *a, const char *name, int type, long long off, uint64_t vlen) {
    const named *row = nullptr;
    for (const named &r : NAMES) {
        if (strcmp(name, r.name) == 0) {
            row = &r;
        }
    }
    unsigned char v[VALUE_HEAD];
    size_t k = vlen < VALUE_HEAD ? (size_t)vlen : sizeof v;
    if (row == nullptr || k == 0 || msrc_read(a->s, off, v, k) != 0) {
        return;
    }
    meta_info *mi = a->mi;
    if (row->tag >= 0) {
        if (type == VT_STRING) {
            tag_set(mi, row->tag, v, k, TE_UTF16);
        }
        return;
    }
    if (strcmp(name, "WM/PartOfSet") == 0) {
        if (mi->disc == 0) {
            mi->disc = clamp16(number_of(v, k, type));
        }
    } else if (strcmp(name, "WM/TrackNumber") == 0) {
        a->track1 = (int)number_of(v, k, type);
    } else if (strcmp(name, "WM/Track") == 0 && type != VT_STRING) {
        a->track0 = (int)number_of(v, k, type) + 1;
    } else if (strcmp(name, "WM/Picture") == 0 && type == VT_BYTES) {
        picture(a, v, k, off, vlen);
    }
}

// Extended Content Description: count u16, then per descriptor name
// length, name, value type, value length (u16 each) and the value.
void ext_content(asf *a, long long off, long long end) {
    unsigned char h[2];
    if (msrc_read(a->s, off + 24, h, 2) != 0) {
        return;
    }
    int count = le16(h);
    long long at = off + 26;
    for (int i = 0; i < count && a->records++ < MAX_RECORDS && end - at >= 6; i++) {
        if (msrc_read(a->s, at, h, 2) != 0) {
            return;
        }
        long long nlen = le16(h);
        unsigned char nb[NAME_MAX * 2];
        unsigned char tv[4];
        if (nlen > end - at - 6 || msrc_read(a->s, at + 2 + nlen, tv, 4) != 0) {
            return;
        }
        long long vlen = le16(tv + 2);
        long long val = at + 6 + nlen;
        if (vlen > end - val) {
            return;
        }
        char name[NAME_MAX];
        name[0] = 0;
        if (nlen <= (long long)sizeof nb && msrc_read(a->s, at + 2, nb, (size_t)nlen) == 0) {
            name_of(nb, (size_t)nlen, name);
        }
        named_value(a, name, le16(tv), val, (uint64_t)vlen);
        at = val + vlen;
    }
}

// Metadata and Metadata Library records: reserved or language u16, stream
// number u16, name length u16, type u16, data length u32, name, data.
void metadata(asf *a, long long off, long long end) {
    unsigned char h[12];
    if (msrc_read(a->s, off + 24, h, 2) != 0) {
        return;
    }
    int count = le16(h);
    long long at = off + 26;
    for (int i = 0; i < count && a->records++ < MAX_RECORDS && end - at >= 12; i++) {
        if (msrc_read(a->s, at, h, 12) != 0) {
            return;
        }
        long long nlen = le16(h + 4);
        long long dlen = le32(h + 8);
        long long name_at = at + 12;
        if (nlen > end - name_at || dlen > end - name_at - nlen) {
            return;
        }
        char name[NAME_MAX];
        unsigned char nb[NAME_MAX * 2];
        name[0] = 0;
        if (nlen <= (long long)sizeof nb && msrc_read(a->s, name_at, nb, (size_t)nlen) == 0) {
            name_of(nb, (size_t)nlen, name);
        }
        named_value(a, name, le16(h + 6), name_at + nlen, (uint64_t)dlen);
        at = name_at + nlen + dlen;
    }
}

// Content Description: five byte lengths, then title, author, ... in UTF-16LE.
void content_desc(asf *a, long long off, long long end) {
    unsigned char h[10];
    if (end - off < 34 || msrc_read(a->s, off + 24, h, 10) != 0) {
        return;
    }
    long long at = off + 34;
    const int tags[2] = {MT_TITLE, MT_ARTIST};
    for (int i = 0; i < 2; i++) {
        long long n = le16(h + 2 * i);
        if (n > end - at) {
            return;
        }
        unsigned char v[VALUE_HEAD];
        size_t k = n < VALUE_HEAD ? (size_t)n : sizeof v;
        if (k > 0 && msrc_read(a->s, at, v, k) == 0) {
            tag_set(a->mi, tags[i], v, k & ~(size_t)1, TE_UTF16);
        }
        at += n;
    }
}

uint8_t audio_codec(uint16_t tag) {
    switch (tag) {
        case 0x0160:
        case 0x0161: return AC_WMA;
        case 0x0162: return AC_WMAPRO;
        case 0x0163: return AC_WMALOSSLESS;
        case 0x0055: return AC_MP3;
        case 0x0050: return AC_MP2;
        case 0x0001: return AC_PCM;
        case 0x2000: return AC_AC3;
        default: return AC_OTHER;
    }
}

uint8_t video_codec(const unsigned char *cc) {
    if (memcmp(cc, "WMV1", 4) == 0 || memcmp(cc, "WMV2", 4) == 0) return VC_WMV;
    if (memcmp(cc, "WMV3", 4) == 0) return VC_WMV9;
    if (memcmp(cc, "WVC1", 4) == 0 || memcmp(cc, "WMVA", 4) == 0) return VC_VC1;
    if (memcmp(cc, "MP4S", 4) == 0 || memcmp(cc, "M4S2", 4) == 0) return VC_MPEG4;
    if (memcmp(cc, "H264", 4) == 0) return VC_AVC;
    return VC_OTHER;
}

// Stream Properties: the first audio and the first video stream.
void stream_props(asf *a, long long off, long long end) {
    unsigned char p[136];
    long long n = end - off < (long long)sizeof p ? end - off : (long long)sizeof p;
    if (n < 78 || msrc_read(a->s, off, p, (size_t)n) != 0) {
        return;
    }
    int num = le16(p + 72) & 0x7F;
    meta_info *mi = a->mi;
    if (guid_is(p + 24, G_AUDIO) && a->astream == 0 && n >= 94) {
        a->astream = num == 0 ? -1 : num;
        mi->asf_wfmt = le16(p + 78);
        mi->acodec = audio_codec(mi->asf_wfmt);
        mi->channels = (uint8_t)(le16(p + 80) > 255 ? 255 : le16(p + 80));
        mi->sample_rate = le32(p + 82);
        mi->abitrate = clamp32((uint64_t)le32(p + 86) * 8);
        if (mi->acodec == AC_PCM || mi->acodec == AC_WMALOSSLESS) {
            mi->bits_per_sample = (uint8_t)le16(p + 92);
        }
    } else if (guid_is(p + 24, G_VIDEO) && a->vstream == 0 && n >= 109) {
        a->vstream = num == 0 ? -1 : num;
        mi->width = clamp16(le32(p + 78));
        mi->height = clamp16(le32(p + 82));
        mi->vcodec = video_codec(p + 105);
        // WMV9's codec data after the 40-byte bitmap header: profile in the top 2 bits.
        if (mi->vcodec == VC_WMV9 && le16(p + 87) >= 44 && n >= 130) {
            int prof = p[129] >> 6;
            mi->wmv_profile = prof == 0 ? 1 : prof == 1 ? 2 : 0;
        }
    }
}

void bitrate_props(asf *a, long long off, long long end) {
    unsigned char p[6];
    if (msrc_read(a->s, off + 24, p, 2) != 0) {
        return;
    }
    int count = le16(p);
    long long at = off + 26;
    for (int i = 0; i < count && i < NSTREAMS && end - at >= 6; i++, at += 6) {
        if (msrc_read(a->s, at, p, 6) != 0) {
            return;
        }
        a->stream_br[le16(p) & 0x7F] = le32(p + 2);
    }
}

// The Stream Properties object that may end an Extended Stream
// Properties object, after its stream names and payload extension systems.
void embedded_stream(asf *a, long long at, long long end, int names, int systems) {
    unsigned char h[24];
    for (int i = 0; i < names && end - at >= 4; i++) {
        if (msrc_read(a->s, at, h, 4) != 0) {
            return;
        }
        at += 4 + le16(h + 2);
    }
    for (int i = 0; i < systems && end - at >= 22; i++) {
        if (msrc_read(a->s, at, h, 22) != 0) {
            return;
        }
        at += 22 + (long long)le32(h + 18);
    }
    if (end - at < 24 || msrc_read(a->s, at, h, 24) != 0 || !guid_is(h, G_STREAM_PROPS)) {
        return;
    }
    uint64_t size = le64(h + 16);
    if (size >= 24 && size <= (uint64_t)(end - at)) {
        stream_props(a, at, at + (long long)size);
    }
}

void ext_stream(asf *a, long long off, long long end) {
    unsigned char p[88];
    if (end - off < 88 || msrc_read(a->s, off, p, 88) != 0) {
        return;
    }
    int num = le16(p + 72) & 0x7F;
    a->frame_time[num] = le64(p + 76);
    if (a->stream_br[num] == 0) {
        a->stream_br[num] = le32(p + 40);
    }
    embedded_stream(a, off + 88, end, le16(p + 84), le16(p + 86));
}

void file_props(asf *a, long long off, long long end) {
    unsigned char p[104];
    if (end - off < 104 || msrc_read(a->s, off, p, 104) != 0) {
        return;
    }
    a->have_fp = true;
    a->play = le64(p + 64);
    a->preroll = le64(p + 80);
    a->broadcast = (le32(p + 88) & 1) != 0;
}

void child(asf *a, const unsigned char *g, long long off, long long end, int depth);

// The children of [from, end), each a GUID and a u64 size.
void walk(asf *a, long long from, long long end, int depth) {
    long long at = from;
    for (int i = 0; i < META_STEPS && end - at >= 24; i++) {
        unsigned char h[24];
        if (msrc_read(a->s, at, h, 24) != 0) {
            return;
        }
        uint64_t size = le64(h + 16);
        if (size < 24 || size > (uint64_t)(end - at)) {
            return;
        }
        child(a, h, at, at + (long long)size, depth);
        at += (long long)size;
    }
}

// The first pass takes the stream facts, the second the tags, so that
// large tag lists cannot spend the budget that the streams need.
void child(asf *a, const unsigned char *g, long long off, long long end, int depth) {
    bool tags = a->pass == 1;
    if (guid_is(g, G_FILE_PROPS) && !tags) {
        file_props(a, off, end);
    } else if (guid_is(g, G_STREAM_PROPS) && !tags) {
        stream_props(a, off, end);
    } else if (guid_is(g, G_BITRATE_PROPS) && !tags) {
        bitrate_props(a, off, end);
    } else if (guid_is(g, G_EXT_STREAM) && !tags) {
        ext_stream(a, off, end);
    } else if (guid_is(g, G_CONTENT_DESC) && tags) {
        content_desc(a, off, end);
    } else if (guid_is(g, G_EXT_CONTENT) && tags) {
        ext_content(a, off, end);
    } else if ((guid_is(g, G_METADATA) || guid_is(g, G_METADATA_LIB)) && tags) {
        metadata(a, off, end);
    } else if (guid_is(g, G_HEADER_EXT) && depth == 0 && end - off >= 46) {
        walk(a, off + 46, end, depth + 1);
    }
}

void finish(asf *a) {
    meta_info *mi = a->mi;
    if (a->have_fp && !a->broadcast) {
        uint64_t ms = a->play / 10000;
        mi->duration_ms = clamp32(ms > a->preroll ? ms - a->preroll : 0);
    }
    mi->bitrate = bps_of((uint64_t)a->s->size, mi->duration_ms);
    if (a->vstream > 0) {
        mi->vbitrate = a->stream_br[a->vstream];
        uint64_t ft = a->frame_time[a->vstream];
        if (ft > 0) {
            mi->fps_x100 = clamp16(1000000000ULL / ft);
        }
    }
    if (a->astream > 0 && a->stream_br[a->astream] != 0) {
        mi->abitrate = a->stream_br[a->astream];
    }
    if (mi->track == 0) {
        mi->track = clamp16(a->track1 > 0 ? (uint64_t)a->track1 : a->track0 > 0 ? (uint64_t)a->track0 : 0);
    }
}

}  // namespace

int meta_asf(msrc *s, meta_info *mi) {
    unsigned char h[30];
    if (msrc_read(s, 0, h, 30) != 0 || !guid_is(h, G_HEADER)) {
        return -1;
    }
    uint64_t hsize = le64(h + 16);
    if (hsize < 30) {
        return -1;
    }
    long long end = hsize > (uint64_t)s->size ? s->size : (long long)hsize;
    asf a;
    memset(&a, 0, sizeof a);
    a.s = s;
    a.mi = mi;
    walk(&a, 30, end, 0);
    a.pass = 1;
    walk(&a, 30, end, 0);
    if (!a.have_fp && a.astream == 0 && a.vstream == 0) {
        return -1;
    }
    mi->family = MF_ASF;
    finish(&a);
    return 0;
}
