// Shared by the readers of the meta module only: the budgeted source, byte
// order helpers, tag-text conversion, and the family readers with the
// sub-readers that several families share (ID3v2, Vorbis comments, Exif,
// the AAC configuration, MPEG audio frame headers).
#ifndef ORMEX_META_IO_H
#define ORMEX_META_IO_H

#include <stddef.h>
#include <stdint.h>

#include "meta.h"

// The file behind the callback, with what is left of the reading budget and
// one window of cached bytes so that small fields cost no extra call.
struct msrc {
    meta_read_fn fn;
    void *ctx;
    long long size;
    long long left;     // bytes the budget still allows
    int calls;          // callback calls still allowed
    long long win_off;  // file offset of win[0]; -1 when empty
    int win_n;
    unsigned char win[META_WINDOW];
};

void msrc_init(msrc *s, meta_read_fn fn, void *ctx, long long size);
// Exactly n bytes at off into buf: 0, or -1 when they lie outside the file,
// the budget is spent or the callback fails. Partial contents are undefined.
int msrc_read(msrc *s, long long off, void *buf, size_t n);
// Up to n bytes at off (fewer at the end of the file): the count, or -1.
long long msrc_read_some(msrc *s, long long off, void *buf, size_t n);

inline uint16_t be16(const unsigned char *p) { return (uint16_t)((p[0] << 8) | p[1]); }
inline uint32_t be24(const unsigned char *p) {
    return ((uint32_t)p[0] << 16) | ((uint32_t)p[1] << 8) | p[2];
}
inline uint32_t be32(const unsigned char *p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
inline uint64_t be64(const unsigned char *p) { return ((uint64_t)be32(p) << 32) | be32(p + 4); }
inline uint16_t le16(const unsigned char *p) { return (uint16_t)(p[0] | (p[1] << 8)); }
inline uint32_t le32(const unsigned char *p) {
    return p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
inline uint64_t le64(const unsigned char *p) { return ((uint64_t)le32(p + 4) << 32) | le32(p); }

// A four-character code as the big-endian word it is stored as.
constexpr uint32_t fourcc(const char *s) {
    return ((uint32_t)(unsigned char)s[0] << 24) | ((uint32_t)(unsigned char)s[1] << 16) |
           ((uint32_t)(unsigned char)s[2] << 8) | (uint32_t)(unsigned char)s[3];
}

// Clamps a size to the 16 bits the record keeps.
inline uint16_t clamp16(uint64_t v) { return v > 65535 ? (uint16_t)65535 : (uint16_t)v; }
// Clamps to 32 bits.
inline uint32_t clamp32(uint64_t v) { return v > 0xffffffffULL ? 0xffffffffU : (uint32_t)v; }
// Milliseconds of units ticks at scale ticks per second, 0 when unknown;
// no overflow for any 64-bit input.
uint32_t ms_of(uint64_t units, uint64_t scale);
// Bytes per second of a stream of bytes lasting ms milliseconds, 0 when unknown.
uint32_t bps_of(uint64_t bytes, uint32_t ms);

// Text encodings of tag frames.
// Any other value reads as ISO-8859-1.
enum : int { TE_LATIN1 = 0, TE_UTF16 = 1, TE_UTF16BE = 2, TE_UTF8 = 3 };
// Writes the text of p[0..n) in encoding enc as UTF-8 into dst (META_TEXT
// bytes), stopping at its terminator, replacing invalid sequences by U+FFFD,
// cutting at a character boundary, trimming trailing spaces. Returns the
// bytes the text used in p including its terminator (n when none).
size_t text_put(char *dst, const unsigned char *p, size_t n, int enc);
// True when p[0..n) is well-formed UTF-8, for texts that name no charset.
bool text_is_utf8(const unsigned char *p, size_t n);
// Sets tag t of mi from p[0..n) when it is still empty.
void tag_set(meta_info *mi, int t, const unsigned char *p, size_t n, int enc);
// Parses a decimal track number ("7", "07/12"); 0 when there is none.
uint16_t track_of(const char *s, size_t n);
// The ID3v1 genre name of index g, NULL when unknown.
const char *genre_name(unsigned g);
// Copies an ISO-like date text ("2019", "2019-05-04...", "2019:05:04 ...")
// into tag MT_DATE as "YYYY", "YYYY-MM", "YYYY-MM-DD" or
// "YYYY-MM-DDTHH:MM:SS", as far as it states them, when it begins with a
// plausible year.
void date_set(meta_info *mi, const char *s, size_t n);

// An embedded picture (ID3 APIC, FLAC PICTURE) of picture type type at file
// offset off, len bytes, whose first 4 bytes are m: taken, with *front set to
// whether it is the front cover (type 3), when it is a JPEG or PNG and no art
// is known yet or it is the front cover. True when taken.
bool art_offer(meta_info *mi, const unsigned char *m, long long off, uint32_t len, uint32_t type, bool *front);
// FLAC STREAMINFO (34 bytes at p, also inside Ogg's FLAC mapping): rate,
// channels and bits per sample into mi; returns the total samples.
uint64_t flac_streaminfo(meta_info *mi, const unsigned char *p);

// Vorbis comment block (FLAC, Ogg): the little-endian lengths and NAME=value
// entries of p[0..n). Fills the tags that are still empty.
void vorbis_comments(meta_info *mi, const unsigned char *p, size_t n);
// ID3v2 tag at off: fills empty tags and the front cover's location. Returns
// the tag's full length (header, body, footer) or 0 when none is there.
long long id3v2_read(msrc *s, long long off, meta_info *mi);
// ID3v1 tag in the last 128 bytes: fills the tags still empty; 1 when found.
int id3v1_read(msrc *s, meta_info *mi);
// TIFF/Exif block of n bytes at p, whose first byte lies at file offset
// base: orientation, date taken and the thumbnail's location.
void exif_parse(meta_info *mi, const unsigned char *p, size_t n, long long base);
// AAC AudioSpecificConfig p[0..n): object type, output rate and channels.
void aac_asc(meta_info *mi, const unsigned char *p, size_t n);
// Size of a JPEG held in the file at off (its first SOF), for art and thumbnails.
int jpeg_size_at(msrc *s, long long off, long long end, uint16_t *w, uint16_t *h);

// MPEG audio frame header.
struct mpa_hdr {
    int version;     // 1, 2 or 25
    int layer;       // 1..3
    int bitrate;     // bits per second; 0 for free format
    int rate;        // Hz
    int channels;
    int samples;     // samples per frame
    int length;      // bytes of the frame, 0 for free format
    int crc;         // 1 when a 16-bit CRC follows the header
    int mode;        // channel mode bits
};
// Decodes 4 header bytes; 0, or -1 for no valid header.
int mpa_decode(const unsigned char *p, mpa_hdr *h);
// Duration in ms of the stream of first in [a, b) without a Xing/VBRI
// header, from frame headers sampled within the budget, with its average
// bytes per second in *bitrate; 0 when the samples are not clean audio.
uint32_t mpa_sampled(msrc *s, long long a, long long b, const mpa_hdr &first, uint32_t *bitrate);

// An ISO BMFF box header at off inside [.., end): its type, payload start
// and end; -1 when no valid box fits.
int iso_box(msrc *s, long long off, long long end, uint32_t *type, long long *body, long long *bend);
// A top-level HEIF/AVIF meta box (payload [body, end)): the primary
// image's display size and its Exif date into mi; 0, or -1 when it is not
// a picture's (mi is then untouched).
int heif_meta(msrc *s, long long body, long long end, meta_info *mi);

// A track of a fragmented MP4, as moov describes it: its ID, mdhd
// timescale, the duration of its samples in moov itself and the trex
// default sample duration; and what the fragments read showed of it: the
// samples counted and the ticks they last.
struct mp4_frag_track {
    uint32_t id;
    uint32_t timescale;
    uint64_t moov_dur;
    uint32_t trex_dur;
    uint64_t samples;
    uint64_t sample_ticks;
};
enum : int { MP4_FRAG_TRACKS = 4 };  // tracks timed: video, audio and a few more
// Duration in ms of the longest of the nt tracks t over the top-level
// boxes from offset from (just after moov) to the end; 0 when unknown.
// Fills the samples and their ticks of each track from the fragments read.
uint32_t mp4_frag_ms(msrc *s, long long from, mp4_frag_track *t, int nt);

// The family readers, called by meta_read after detection. Each returns 0
// when it parsed the header, -1 otherwise.
int meta_mp4(msrc *s, meta_info *mi);
int meta_mkv(msrc *s, meta_info *mi);
int meta_mp3(msrc *s, meta_info *mi, long long start);
int meta_flac(msrc *s, meta_info *mi, long long start);
int meta_ogg(msrc *s, meta_info *mi);
int meta_wav(msrc *s, meta_info *mi);
int meta_aac(msrc *s, meta_info *mi, long long start);
int meta_jpeg(msrc *s, meta_info *mi);
int meta_png(msrc *s, meta_info *mi);
int meta_gif(msrc *s, meta_info *mi);
int meta_bmp(msrc *s, meta_info *mi);
int meta_webp(msrc *s, meta_info *mi);
int meta_asf(msrc *s, meta_info *mi);
int meta_aiff(msrc *s, meta_info *mi);
int meta_ac3(msrc *s, meta_info *mi, long long start);
int meta_dsf(msrc *s, meta_info *mi);
int meta_dff(msrc *s, meta_info *mi);
int meta_wv(msrc *s, meta_info *mi);
int meta_tiff(msrc *s, meta_info *mi);
// The tags at the end of a file: APEv2 (fills empty tags and the front
// cover's range) and an ID3v1 tag after it, which is looked for only where
// an APEv2 footer does not end the file (its "TAG" may lie inside APEv2's
// header). Returns the bytes they take, 0 when there are none.
long long end_tags_read(msrc *s, meta_info *mi);

// Video containers (AVI, MPEG-TS, MPEG-PS, FLV) and the elementary-stream
// parsers they share.
int meta_avi(msrc *s, meta_info *mi);
int meta_ts(msrc *s, meta_info *mi);
int meta_ps(msrc *s, meta_info *mi);
int meta_flv(msrc *s, meta_info *mi);
// True when the first window of the file holds a transport stream's sync
// bytes at a packet size's spacing (one window: no extra read).
bool ts_sync(msrc *s);
// An H.264 SPS NAL unit p[0..n), header byte first and emulation-prevention
// bytes still in: picture size, profile, level and the VUI frame rate into
// mi. 0, or -1 when it is cut or malformed (mi is then left as it was).
int avc_sps(meta_info *mi, const unsigned char *p, size_t n);
// The first SPS among the Annex B NAL units of p[0..n), parsed; 0 when found.
int avc_annexb(meta_info *mi, const unsigned char *p, size_t n);
// An HEVC SPS NAL unit p[0..n) (2-byte header first): picture size after
// the conformance window, general profile and level; 0 or -1.
int hevc_sps(meta_info *mi, const unsigned char *p, size_t n);
// The first HEVC SPS among the Annex B NAL units of p[0..n); 0 when found.
int hevc_annexb(meta_info *mi, const unsigned char *p, size_t n);
// An MPEG-1/2 video sequence header in p[0..n) and its extension: size,
// frame rate, VC_MPEG1 or VC_MPEG2, profile and level; 0 when found.
int mpv_seq(meta_info *mi, const unsigned char *p, size_t n);
// Kinds of audio elementary streams whose first frame es_audio reads.
enum : int { ES_MPA = 1, ES_ADTS, ES_AC3, ES_LATM };
// The first valid frame header of kind in p[0..n): codec, rate, channels
// (and the MPEG version or AAC object type) into mi; 0 when found.
int es_audio(meta_info *mi, int kind, const unsigned char *p, size_t n);
// A PES packet header at p[0..n), which starts with 00 00 01 and the
// stream id, in MPEG-2 or MPEG-1 syntax.
struct pes_hdr {
    int sid;           // stream_id
    uint32_t len;      // PES_packet_length: bytes after the length field, 0 unbounded
    size_t payload;    // offset of the payload in p
    bool has_pts;
    uint64_t pts;      // 90 kHz, 33 bits
};
// 0 when the header is whole and valid in p[0..n), else -1.
int pes_parse(const unsigned char *p, size_t n, pes_hdr *h);
// A 33-bit timestamp coded as in a PES header (5 bytes, marker bits set);
// false when a marker bit is wrong.
bool pts_decode(const unsigned char *p, uint64_t *v);
// The earliest and the latest of a 33-bit 90 kHz clock seen, each compared
// modulo 2^33 so that one wrap between them is harmless.
struct clk_span {
    bool have_first;
    bool have_last;
    bool have_prev;
    uint64_t first;
    uint64_t last;
    uint64_t prev;     // the latest value before last: one frame earlier in a steady stream
};
void span_first(clk_span *c, uint64_t v);
void span_last(clk_span *c, uint64_t v);
// Milliseconds from first to last (mod 2^33), 0 when either is missing.
uint32_t span_ms(const clk_span *c);
// The 90 kHz ticks one frame of mi's video (video true) or audio lasts, 0
// when unknown: what a stream's last timestamp is short of its end.
uint32_t frame_ticks(const meta_info *mi, bool video);
// Folds the ends of the video and audio streams (their last timestamps
// plus one frame each) into c->last.
void span_ends(clk_span *c, const clk_span *v, const clk_span *a, const meta_info *mi);

// MSB-first bit reader over p[0..n) for codec headers; reading past the
// end yields zeros and sets bad, so a caller checks once at the end.
struct mbits {
    const unsigned char *p;
    size_t n;
    size_t pos;
    bool bad;
};

inline uint32_t mbits_get(mbits *b, int k) {
    uint32_t v = 0;
    for (int i = 0; i < k; i++) {
        size_t byte = b->pos >> 3;
        uint32_t bit = 0;
        if (byte < b->n) {
            bit = (b->p[byte] >> (7 - (b->pos & 7))) & 1;
        } else {
            b->bad = true;
        }
        v = (v << 1) | bit;
        b->pos++;
    }
    return v;
}

#endif  // ORMEX_META_IO_H
