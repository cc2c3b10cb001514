// meta: bounded readers of media-file headers. Each family's reader is a
// pure function over a pread-like callback that fills one meta_info record:
// duration, picture size, stream parameters, tags and where embedded art
// lies in the file. The readers allocate nothing, read at most META_MAX_READ
// bytes in at most META_MAX_READS calls, and trust no size from the file.
// This is a leaf module: the content module calls it, never the reverse.
#ifndef ORMEX_META_H
#define ORMEX_META_H

#include <stddef.h>
#include <stdint.h>

#include "../limits.h"

// The file as the readers see it: n bytes at offset off into buf; the bytes
// read (fewer at the end of the file) or -1. Must not keep buf.
typedef long long (*meta_read_fn)(void *ctx, long long off, void *buf, size_t n);

enum meta_family : uint8_t {
    MF_NONE = 0, MF_MP4, MF_MKV, MF_MP3, MF_FLAC, MF_OGG, MF_WAV, MF_AAC,
    MF_JPEG, MF_PNG, MF_GIF, MF_BMP, MF_WEBP,
    MF_AVI, MF_TS, MF_PS, MF_FLV,
    MF_ASF, MF_AIFF, MF_AC3, MF_DSF, MF_DFF, MF_WV, MF_TIFF,
};

enum meta_vcodec : uint8_t {
    VC_NONE = 0, VC_AVC, VC_HEVC, VC_MPEG4, VC_AV1, VC_VP8, VC_VP9, VC_OTHER,
    VC_MPEG1, VC_MPEG2,
    VC_WMV, VC_WMV9, VC_VC1, VC_THEORA,
};

enum meta_acodec : uint8_t {
    AC_NONE = 0, AC_AAC, AC_MP3, AC_MP2, AC_AC3, AC_EAC3, AC_OPUS, AC_VORBIS,
    AC_FLAC, AC_PCM, AC_ALAC, AC_OTHER,
    AC_WMA, AC_WMAPRO, AC_WMALOSSLESS, AC_DSD, AC_WAVPACK,
};

enum meta_art : uint8_t { ART_NONE = 0, ART_JPEG, ART_PNG };

// Tag texts, each UTF-8, NUL-terminated, cut at a character boundary.
enum meta_tag : int {
    MT_TITLE = 0, MT_ARTIST, MT_ALBUM, MT_GENRE, MT_DATE,
    MT_ALBUM_ARTIST,
    MT_COUNT
};

// What one reader found. Zero means unknown for every number; an empty text
// means no such tag. Sizes above 65535 are stored as 65535.
struct meta_info {
    uint8_t family;           // meta_family of the parsed header
    uint8_t vcodec;           // meta_vcodec of the first video track
    uint8_t acodec;           // meta_acodec of the first audio track
    uint8_t vprofile;         // H.264 profile_idc (66, 77, 100, ...)
    uint8_t vlevel;           // H.264 level_idc (30 = 3.0)
    uint8_t aprofile;         // AAC object type; MPEG audio: 1 (MPEG-1), 2, 25 (2.5)
    uint8_t channels;
    uint8_t bits_per_sample;  // lossless audio only
    uint8_t orientation;      // Exif 1..8
    uint8_t jpeg_sof;         // JPEG: SOF marker low nibble (0 baseline, 2 progressive)
    uint8_t jpeg_comps;       // JPEG: components
    uint8_t art_kind;         // meta_art of art_off/art_len
    uint8_t thumb_ok;         // 1 when thumb_off/thumb_len hold a JPEG of at most 160x160
    uint16_t width;
    uint16_t height;
    uint16_t fps_x100;        // video frame rate in hundredths, when stated
    uint16_t track;           // track number without "/total"
    uint16_t disc;            // disc number without "/total"
    uint16_t art_w;           // embedded art size, when stated
    uint16_t art_h;
    uint32_t duration_ms;
    uint32_t bitrate;         // bytes per second, of the whole file
    uint32_t sample_rate;     // Hz
    uint32_t art_len;         // embedded picture: bytes, 0 when none
    uint32_t thumb_len;       // Exif thumbnail: bytes, 0 when none
    long long art_off;        // file offset of the embedded picture's first byte
    long long thumb_off;      // file offset of the Exif thumbnail's SOI
    char tags[MT_COUNT][META_TEXT];
    // Video containers (AVI, MPEG-TS, MPEG-PS, FLV): what their profiles
    // are decided on besides the fields above.
    uint8_t mpeg_pli;         // MPEG-2 video profile_and_level_indication, 0 when none
    uint16_t ts_packet;       // MPEG-TS bytes per packet (188, 192, 204)
    uint32_t mux_rate;        // MPEG-PS declared program_mux_rate, bytes per second
    // Stream facts that the ASF profiles need: the audio format tag, the
    // streams' own average bitrates (bits per second, 0 when not stated)
    // and the WMV9 profile of the video's codec data (1 simple, 2 main).
    uint16_t asf_wfmt;
    uint8_t wmv_profile;
    uint32_t abitrate;
    uint32_t vbitrate;
};

// Reads the header of a file of size bytes through fn, detecting its family
// from its first bytes, and fills *out (zeroed first). 0 when a family was
// recognised and its header parsed, -1 when nothing usable was found (out
// then stays all zero). Never reads past size, nor more than the limits.
int meta_read(meta_read_fn fn, void *ctx, long long size, meta_info *out);


// DLNA profile names that a file can certainly claim: a row is chosen only
// when all its conditions hold. META_PN_NONE means none applies.
enum : int { META_PN_NONE = -1 };
// The index into the profile table for a file of MIME type mime whose
// header gave *mi, or META_PN_NONE.
int meta_profile(const meta_info *mi, const char *mime);
// The profile name of an index from meta_profile ("MP3", "JPEG_SM", ...),
// or NULL for META_PN_NONE and out-of-range values.
const char *meta_profile_name(int pn);

#endif  // ORMEX_META_H
