// The entry of the meta module: the budgeted source over the caller's
// callback and the detection of a file's family from its first bytes.
#include <string.h>

#include "meta_io.h"

// The read budget set here is shared by all parsing done through this source and is not refilled
// later. A win_off of -1 marks the window as empty.
void msrc_init(msrc *s, meta_read_fn fn, void *ctx, long long size) {
    s->fn = fn;
    s->ctx = ctx;
    s->size = size;
    s->left = META_MAX_READ;
    s->calls = META_MAX_READS;
    s->win_off = -1;
    s->win_n = 0;
}

namespace {

// One call of the callback, charged to the budget; the count read or -1.
long long raw_read(msrc *s, long long off, void *buf, size_t n) {
    if (s->calls <= 0 || s->left <= 0) {
        return -1;
    }
    // A request beyond the remaining bytes is shortened rather than refused; msrc_read then
    // reports the short count as a failure.
    if ((long long)n > s->left) {
        n = (size_t)s->left;
    }
    // Charged before the call and by the size asked for, so failed and short reads use up budget
    // too and repeated failures come to an end.
    s->calls--;
    s->left -= (long long)n;
    long long r = s->fn(s->ctx, off, buf, n);
    // A count above n cannot be true, and the callers use the count as a copy length, so it is
    // treated as an error.
    if (r < 0 || r > (long long)n) {
        return -1;
    }
    return r;
}

}  // namespace

// Reads up to n bytes through the window. The count may be short near the end of the file, when
// the budget runs low or when the callback gives less; reading exactly at the end gives 0 and
// beyond it -1.
long long msrc_read_some(msrc *s, long long off, void *buf, size_t n) {
    if (off < 0 || off >= s->size || n == 0) {
        return off == s->size || n == 0 ? 0 : -1;
    }
    if ((long long)n > s->size - off) {
        n = (size_t)(s->size - off);
    }
    // Only a range that lies wholly in the window is served from it; a partial overlap is read
    // again from off.
    if (s->win_off >= 0 && off >= s->win_off && off - s->win_off + (long long)n <= s->win_n) {
        memcpy(buf, s->win + (off - s->win_off), n);
        return (long long)n;
    }
    // Too big for the window: read straight into the caller's buffer, leaving the window contents
    // valid.
    if (n > (size_t)META_WINDOW) {
        return raw_read(s, off, buf, n);
    }
    // Reads ahead a full window from off, so that the small header reads that usually follow cost
    // no further call.
    size_t want = META_WINDOW;
    if ((long long)want > s->size - off) {
        want = (size_t)(s->size - off);
    }
    long long r = raw_read(s, off, s->win, want);
    if (r < 0) {
        // The callback may have overwritten part of the window before failing, so the old contents
        // can no longer be used.
        s->win_off = -1;
        return -1;
    }
    s->win_off = off;
    s->win_n = (int)r;
    size_t k = (size_t)r < n ? (size_t)r : n;
    memcpy(buf, s->win, k);
    return (long long)k;
}

// All or nothing: 0 only when all n bytes arrived. On -1 buf may be partly written and must not be
// used.
int msrc_read(msrc *s, long long off, void *buf, size_t n) {
    if (off < 0 || off > s->size || (long long)n > s->size - off) {
        return -1;
    }
    return msrc_read_some(s, off, buf, n) == (long long)n ? 0 : -1;
}

// Whole seconds and remainder are scaled separately so that units * 1000 cannot overflow. 100000
// units at 44100 are 2 s and 11800 left over, which makes 267 ms, together 2267.
uint32_t ms_of(uint64_t units, uint64_t scale) {
    if (scale == 0 || units == 0) {
        return 0;
    }
    uint64_t sec = units / scale;
    uint64_t rem = units % scale;
    // 4294967 s plus a fraction of up to 999 ms could pass the 32-bit limit, so the result
    // saturates from here on.
    if (sec >= 4294967ULL) {
        return 0xffffffffU;
    }
    // rem < scale, so rem * 1000 overflows only for scales above 2^54.
    uint64_t frac = scale < (1ULL << 53) ? rem * 1000 / scale : rem / (scale / 1000);
    return (uint32_t)(sec * 1000 + frac);
}

// Bytes per second, not bits: 4000000 bytes over 250000 ms give 16000. The size limit keeps bytes
// * 1000 within 64 bits; 0 means unknown.
uint32_t bps_of(uint64_t bytes, uint32_t ms) {
    if (ms == 0 || bytes == 0 || bytes > (1ULL << 52)) {
        return 0;
    }
    return clamp32(bytes * 1000 / ms);
}

namespace {

// The family of a file from its first 16 bytes (fewer for a short file).
int detect(const unsigned char *p, long long n) {
    if (n >= 8 && (memcmp(p + 4, "ftyp", 4) == 0 || memcmp(p + 4, "moov", 4) == 0 ||
                   memcmp(p + 4, "mdat", 4) == 0 || memcmp(p + 4, "wide", 4) == 0 ||
                   memcmp(p + 4, "free", 4) == 0 || memcmp(p + 4, "skip", 4) == 0)) {
        return MF_MP4;
    }
    if (n >= 4 && be32(p) == 0x1A45DFA3U) {
        return MF_MKV;
    }
    if (n >= 4 && memcmp(p, "fLaC", 4) == 0) {
        return MF_FLAC;
    }
    if (n >= 4 && memcmp(p, "OggS", 4) == 0) {
        return MF_OGG;
    }
    if (n >= 12 && memcmp(p + 8, "WEBP", 4) == 0 && memcmp(p, "RIFF", 4) == 0) {
        return MF_WEBP;
    }
    if (n >= 12 && memcmp(p + 8, "WAVE", 4) == 0 &&
        (memcmp(p, "RIFF", 4) == 0 || memcmp(p, "RF64", 4) == 0 || memcmp(p, "BW64", 4) == 0)) {
        return MF_WAV;
    }
    if (n >= 3 && p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) {
        return MF_JPEG;
    }
    if (n >= 8 && memcmp(p, "\x89PNG\r\n\x1a\n", 8) == 0) {
        return MF_PNG;
    }
    if (n >= 6 && (memcmp(p, "GIF87a", 6) == 0 || memcmp(p, "GIF89a", 6) == 0)) {
        return MF_GIF;
    }
    if (n >= 2 && p[0] == 'B' && p[1] == 'M') {
        return MF_BMP;
    }
    // Video containers. A transport stream is only suspected here: its
    // packet size is proved by the sync bytes of the first window.
    if (n >= 12 && memcmp(p, "RIFF", 4) == 0 && memcmp(p + 8, "AVI ", 4) == 0) {
        return MF_AVI;
    }
    if (n >= 4 && memcmp(p, "FLV\x01", 4) == 0) {
        return MF_FLV;
    }
    if (n >= 5 && be32(p) == 0x000001BAU) {
        return MF_PS;
    }
    if (n >= 1 && p[0] == 0x47) {
        return MF_TS;
    }
    if (n >= 16 && memcmp(p, "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16) == 0) {
        return MF_ASF;
    }
    if (n >= 12 && memcmp(p, "FORM", 4) == 0 && (memcmp(p + 8, "AIFF", 4) == 0 || memcmp(p + 8, "AIFC", 4) == 0)) {
        return MF_AIFF;
    }
    if (n >= 2 && p[0] == 0x0B && p[1] == 0x77) {
        return MF_AC3;
    }
    if (n >= 4 && memcmp(p, "DSD ", 4) == 0) {
        return MF_DSF;
    }
    if (n >= 16 && memcmp(p, "FRM8", 4) == 0 && memcmp(p + 12, "DSD ", 4) == 0) {
        return MF_DFF;
    }
    if (n >= 4 && memcmp(p, "wvpk", 4) == 0) {
        return MF_WV;
    }
    if (n >= 4 && (memcmp(p, "II\x2A\x00", 4) == 0 || memcmp(p, "MM\x00\x2A", 4) == 0 ||
                   memcmp(p, "II\x2B\x00", 4) == 0 || memcmp(p, "MM\x00\x2B", 4) == 0)) {
        return MF_TIFF;
    }
    if (n >= 2 && p[0] == 0xFF && (p[1] & 0xF6) == 0xF0) {
        return MF_AAC;
    }
    if (n >= 2 && p[0] == 0xFF && (p[1] & 0xE0) == 0xE0) {
        return MF_MP3;
    }
    return MF_NONE;
}

// A file that begins with ID3v2 tags: MP3, ADTS or FLAC behind them.
int after_id3(msrc *s, meta_info *mi, long long start) {
    unsigned char p[4];
    if (msrc_read(s, start, p, 4) == 0) {
        if (memcmp(p, "fLaC", 4) == 0) {
            return meta_flac(s, mi, start);
        }
        if (p[0] == 0xFF && (p[1] & 0xF6) == 0xF0) {
            return meta_aac(s, mi, start);
        }
        if (p[0] == 0x0B && p[1] == 0x77) {
            return meta_ac3(s, mi, start);
        }
    }
    return meta_mp3(s, mi, start);
}

int dispatch(msrc *s, meta_info *mi, int fam) {
    switch (fam) {
        case MF_MP4: return meta_mp4(s, mi);
        case MF_MKV: return meta_mkv(s, mi);
        case MF_FLAC: return meta_flac(s, mi, 0);
        case MF_OGG: return meta_ogg(s, mi);
        case MF_WAV: return meta_wav(s, mi);
        case MF_WEBP: return meta_webp(s, mi);
        case MF_JPEG: return meta_jpeg(s, mi);
        case MF_PNG: return meta_png(s, mi);
        case MF_GIF: return meta_gif(s, mi);
        case MF_BMP: return meta_bmp(s, mi);
        case MF_AAC: return meta_aac(s, mi, 0);
        case MF_MP3: return meta_mp3(s, mi, 0);
        case MF_AVI: return meta_avi(s, mi);
        case MF_TS: return meta_ts(s, mi);
        case MF_PS: return meta_ps(s, mi);
        case MF_FLV: return meta_flv(s, mi);
        case MF_ASF: return meta_asf(s, mi);
        case MF_AIFF: return meta_aiff(s, mi);
        case MF_AC3: return meta_ac3(s, mi, 0);
        case MF_DSF: return meta_dsf(s, mi);
        case MF_DFF: return meta_dff(s, mi);
        case MF_WV: return meta_wv(s, mi);
        case MF_TIFF: return meta_tiff(s, mi);
        default: return -1;
    }
}

// Sizes of the embedded pictures: art publishes its profile only when its
// size is known, a thumbnail counts only when it is a JPEG_TN.
void pictures(msrc *s, meta_info *mi) {
    // A size already filled in by the parser is kept. The search is limited to the bytes of the
    // picture itself.
    if (mi->art_kind == ART_JPEG && mi->art_w == 0) {
        uint16_t w = 0;
        uint16_t h = 0;
        if (jpeg_size_at(s, mi->art_off, mi->art_off + mi->art_len, &w, &h) >= 0) {
            mi->art_w = w;
            mi->art_h = h;
        }
    }
    if (mi->thumb_len > 0) {
        uint16_t w = 0;
        uint16_t h = 0;
        int sof = jpeg_size_at(s, mi->thumb_off, mi->thumb_off + mi->thumb_len, &w, &h);
        mi->thumb_ok = sof >= 0 && w <= 160 && h <= 160 ? 1 : 0;
    }
}

}  // namespace

int meta_read(meta_read_fn fn, void *ctx, long long size, meta_info *out) {
    memset(out, 0, sizeof *out);
    if (fn == nullptr || size <= 0) {
        return -1;
    }
    msrc s;
    msrc_init(&s, fn, ctx, size);
    unsigned char head[16];
    long long n = msrc_read_some(&s, 0, head, sizeof head);
    if (n <= 0) {
        return -1;
    }
    int rc = -1;
    if (n >= 10 && memcmp(head, "ID3", 3) == 0) {
        long long start = 0;
        // Several tags may follow each other; each adds its own values.
        for (int i = 0; i < 4; i++) {
            long long len = id3v2_read(&s, start, out);
            if (len <= 0) {
                break;
            }
            start += len;
        }
        rc = after_id3(&s, out, start);
    } else {
        int fam = detect(head, n);
        // A transport stream cut mid-packet or with 4-byte packet prefixes
        // has no magic of its own, and its bytes may look like an MPEG
        // audio sync: the sync bytes of the first window decide.
        if ((fam == MF_NONE || fam == MF_MP3 || fam == MF_AAC) && ts_sync(&s)) {
            fam = MF_TS;
        }
        rc = dispatch(&s, out, fam);
    }
    if (rc != 0) {
        memset(out, 0, sizeof *out);
        return -1;
    }
    pictures(&s, out);
    // A file that names only its album artist shows it as its artist too.
    const char *aa = out->tags[MT_ALBUM_ARTIST];
    tag_set(out, MT_ARTIST, (const unsigned char *)aa, strlen(aa), TE_UTF8);
    return 0;
}
