// WAV, RF64 and BW64: the fmt chunk, the audio size of the data chunk (or
// ds64), the LIST/INFO texts and an embedded ID3 chunk; chunks are walked by
// their headers.
#include <string.h>

#include "meta_io.h"

namespace {

enum : int { INFO_BUF = 4096 };  // bytes of a LIST/INFO chunk parsed

// p begins with the list type "INFO", which is why the entries start at 4. n may be less than the
// chunk's size, since only INFO_BUF bytes are kept.
void info_list(meta_info *mi, const unsigned char *p, size_t n) {
    size_t at = 4;
    while (at + 8 <= n) {
        uint32_t len = le32(p + at + 4);
        const unsigned char *id = p + at;
        const unsigned char *v = p + at + 8;
        // A value running past the buffer is cut to what is there and still used; the check at the
        // end of the loop then stops the walk.
        size_t vn = len < n - at - 8 ? len : n - at - 8;
        int t = memcmp(id, "INAM", 4) == 0   ? MT_TITLE
                : memcmp(id, "IART", 4) == 0 ? MT_ARTIST
                : memcmp(id, "IPRD", 4) == 0 ? MT_ALBUM
                : memcmp(id, "IGNR", 4) == 0 ? MT_GENRE
                : memcmp(id, "ICRD", 4) == 0 ? MT_DATE : -1;
        if (t >= 0) {
            tag_set(mi, t, v, vn, TE_UTF8);
        } else if (memcmp(id, "ITRK", 4) == 0 && mi->track == 0) {
            mi->track = track_of((const char *)v, vn);
        }
        if (len > n - at - 8) {
            return;
        }
        // Entries are padded to an even length: one with 5 bytes of text takes 14.
        at += 8 + len + (len & 1);
    }
}

}  // namespace

int meta_wav(msrc *s, meta_info *mi) {
    unsigned char h[12];
    if (msrc_read(s, 0, h, 12) != 0) {
        return -1;
    }
    bool rf64 = memcmp(h, "RIFF", 4) != 0;
    uint64_t ds64_data = 0;
    long long off = 12;
    long long data_size = -1;
    uint16_t fmt = 0;
    uint16_t align = 0;
    uint32_t avg = 0;
    for (int i = 0; i < META_STEPS && off + 8 <= s->size; i++) {
        unsigned char c[8];
        if (msrc_read(s, off, c, 8) != 0) {
            break;
        }
        // Chunk IDs are printable: anything else is junk after the last chunk.
        bool id_ok = true;
        for (int k = 0; k < 4; k++) {
            id_ok = id_ok && c[k] >= 0x20 && c[k] <= 0x7E;
        }
        if (!id_ok) {
            break;
        }
        // Held in 64 bits because a data size from ds64 may exceed the 32-bit field.
        uint64_t len = le32(c + 4);
        long long body = off + 8;
        if (memcmp(c, "ds64", 4) == 0) {
            unsigned char d[16];
            if (msrc_read(s, body, d, 16) == 0) {
                // The data size is the second 64-bit value of ds64. It helps only when this chunk
                // comes before the data chunk.
                ds64_data = le64(d + 8);
            }
        } else if (memcmp(c, "fmt ", 4) == 0 && len >= 16) {
            unsigned char f[16];
            if (msrc_read(s, body, f, 16) != 0) {
                return -1;
            }
            fmt = le16(f);
            mi->channels = (uint8_t)le16(f + 2);
            mi->sample_rate = le32(f + 4);
            avg = le32(f + 8);
            align = le16(f + 12);
            mi->bits_per_sample = (uint8_t)le16(f + 14);
        } else if (memcmp(c, "data", 4) == 0) {
            // All ones in the 32-bit field refers to ds64. Without a ds64 chunk the value is 0,
            // which the next test handles.
            if (rf64 && len == 0xffffffffULL) {
                len = ds64_data;
            }
            // An unset size, or one beyond the file, is taken to mean that the audio runs to the
            // end of the file.
            if (len == 0 || len == 0xffffffffULL || len > (uint64_t)(s->size - body)) {
                len = (uint64_t)(s->size - body);
            }
            data_size = (long long)len;
        } else if (memcmp(c, "LIST", 4) == 0 && len >= 4) {
            unsigned char l[INFO_BUF];
            size_t n = len < INFO_BUF ? (size_t)len : sizeof l;
            if ((long long)n <= s->size - body && msrc_read(s, body, l, n) == 0 && memcmp(l, "INFO", 4) == 0) {
                info_list(mi, l, n);
            }
        } else if (memcmp(c, "id3 ", 4) == 0 || memcmp(c, "ID3 ", 4) == 0) {
            id3v2_read(s, body, mi);
        }
        // Checked before moving on, so the conversion to a signed offset below cannot overflow and
        // off only grows.
        if (len > (uint64_t)(s->size - body)) {
            break;
        }
        // An odd chunk is followed by a pad byte that its length does not count.
        off = body + (long long)len + (long long)(len & 1);
    }
    // Covers a file without a usable fmt chunk; the duration could not be computed without the
    // rate.
    if (fmt == 0 || mi->sample_rate == 0) {
        return -1;
    }
    mi->family = MF_WAV;
    mi->acodec = fmt == 1 || fmt == 3 || fmt == 0xFFFE ? AC_PCM : fmt == 0x55 ? AC_MP3 : AC_OTHER;
    // Sample depth is reported for PCM alone.
    if (mi->acodec != AC_PCM) {
        mi->bits_per_sample = 0;
    }
    if (data_size > 0) {
        // PCM is counted in frames: 1764000 bytes with an align of 4 are 441000 frames, at 44100
        // Hz 10000 ms. Other codecs use the average byte rate as the scale instead, so 160000
        // bytes at 16000 also make 10000 ms.
        if (mi->acodec == AC_PCM && align > 0) {
            mi->duration_ms = ms_of((uint64_t)data_size / align, mi->sample_rate);
        } else if (avg > 0) {
            mi->duration_ms = ms_of((uint64_t)data_size, avg);
        }
    }
    // The header's average is already in bytes per second, the unit bps_of produces.
    mi->bitrate = avg;
    return 0;
}
