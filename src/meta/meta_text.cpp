// Tag texts: conversion of the encodings found in tags to UTF-8 cut to
// META_TEXT bytes, track numbers, dates, ID3v1 genre names, the Vorbis
// comment block shared by FLAC and Ogg, and the choice of the embedded
// picture that ID3 and FLAC share.
#include <string.h>

#include "meta_io.h"

namespace {

// The position in the table is the genre number, because genre_name indexes it directly, so an
// entry must not be inserted, removed or reordered. A missing comma would join two names into one
// and shift those after it; the count check below stops that at compile time.
constexpr const char *GENRES[] = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop",
    "Jazz", "Metal", "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock",
    "Techno", "Industrial", "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack",
    "Euro-Techno", "Ambient", "Trip-Hop", "Vocal", "Jazz+Funk", "Fusion", "Trance",
    "Classical", "Instrumental", "Acid", "House", "Game", "Sound Clip", "Gospel", "Noise",
    "AlternRock", "Bass", "Soul", "Punk", "Space", "Meditative", "Instrumental Pop",
    "Instrumental Rock", "Ethnic", "Gothic", "Darkwave", "Techno-Industrial", "Electronic",
    "Pop-Folk", "Eurodance", "Dream", "Southern Rock", "Comedy", "Cult", "Gangsta",
    "Top 40", "Christian Rap", "Pop/Funk", "Jungle", "Native American", "Cabaret",
    "New Wave", "Psychadelic", "Rave", "Showtunes", "Trailer", "Lo-Fi", "Tribal",
    "Acid Punk", "Acid Jazz", "Polka", "Retro", "Musical", "Rock & Roll", "Hard Rock",
    // Added by later players (80-147, then 148-191).
    "Folk", "Folk-Rock", "National Folk", "Swing", "Fast Fusion", "Bebob", "Latin", "Revival",
    "Celtic", "Bluegrass", "Avantgarde", "Gothic Rock", "Progressive Rock", "Psychedelic Rock",
    "Symphonic Rock", "Slow Rock", "Big Band", "Chorus", "Easy Listening", "Acoustic", "Humour",
    "Speech", "Chanson", "Opera", "Chamber Music", "Sonata", "Symphony", "Booty Bass", "Primus",
    "Porn Groove", "Satire", "Slow Jam", "Club", "Tango", "Samba", "Folklore", "Ballad",
    "Power Ballad", "Rhythmic Soul", "Freestyle", "Duet", "Punk Rock", "Drum Solo", "A capella",
    "Euro-House", "Dance Hall", "Goa", "Drum & Bass", "Club-House", "Hardcore", "Terror", "Indie",
    "BritPop", "Afro-Punk", "Polsk Punk", "Beat", "Christian Gangsta Rap", "Heavy Metal",
    "Black Metal", "Crossover", "Contemporary Christian", "Christian Rock", "Merengue", "Salsa",
    "Thrash Metal", "Anime", "JPop", "Synthpop", "Abstract", "Art Rock", "Baroque", "Bhangra",
    "Big Beat", "Breakbeat", "Chillout", "Downtempo", "Dub", "EBM", "Eclectic", "Electro",
    "Electroclash", "Emo", "Experimental", "Garage", "Global", "IDM", "Illbient", "Industro-Goth",
    "Jam Band", "Krautrock", "Leftfield", "Lounge", "Math Rock", "New Romantic", "Nu-Breakz",
    "Post-Punk", "Post-Rock", "Psytrance", "Shoegaze", "Space Rock", "Trop Rock", "World Music",
    "Neoclassical", "Audiobook", "Audio Theatre", "Neue Deutsche Welle", "Podcast", "Indie Rock",
    "G-Funk", "Dubstep", "Garage Rock", "Psybient",
};
static_assert(sizeof GENRES / sizeof GENRES[0] == 192, "the ID3v1 genre list with its later additions, 0-191");

// Appends code point c as UTF-8 if it fits with the NUL; false when full.
bool put_cp(char *dst, size_t *k, uint32_t c) {
    unsigned char b[4];
    size_t n;
    if (c < 0x80) {
        b[0] = (unsigned char)c;
        n = 1;
    } else if (c < 0x800) {
        b[0] = (unsigned char)(0xC0 | (c >> 6));
        b[1] = (unsigned char)(0x80 | (c & 0x3F));
        n = 2;
    } else if (c < 0x10000) {
        b[0] = (unsigned char)(0xE0 | (c >> 12));
        b[1] = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
        b[2] = (unsigned char)(0x80 | (c & 0x3F));
        n = 3;
    } else {
        b[0] = (unsigned char)(0xF0 | (c >> 18));
        b[1] = (unsigned char)(0x80 | ((c >> 12) & 0x3F));
        b[2] = (unsigned char)(0x80 | ((c >> 6) & 0x3F));
        b[3] = (unsigned char)(0x80 | (c & 0x3F));
        n = 4;
    }
    // The >= keeps one byte free for the NUL. A code point goes in whole or not at all, so the cut
    // at META_TEXT can't split a sequence.
    if (*k + n >= (size_t)META_TEXT) {
        return false;
    }
    memcpy(dst + *k, b, n);
    *k += n;
    return true;
}

// One UTF-8 sequence at p[0..n): its code point and length, U+FFFD and 1
// for an invalid, overlong or surrogate sequence.
uint32_t utf8_next(const unsigned char *p, size_t n, size_t *len) {
    *len = 1;
    unsigned char c = p[0];
    if (c < 0x80) {
        return c;
    }
    int extra = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : -1;
    // A sequence needs extra + 1 bytes. One cut off by the end of the input is refused here,
    // before the loop below could read past it.
    if (extra < 0 || (size_t)extra >= n) {
        return 0xFFFD;
    }
    // The shift leaves only the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or
    // three continuation bytes. E2 82 AC starts as 0x2, becomes 0x82 and ends as 0x20AC.
    uint32_t v = c & (0x3F >> extra);
    for (int i = 1; i <= extra; i++) {
        if ((p[i] & 0xC0) != 0x80) {
            return 0xFFFD;
        }
        v = (v << 6) | (p[i] & 0x3F);
    }
    static const uint32_t MIN[] = {0, 0x80, 0x800, 0x10000};
    // MIN holds the smallest value that needs each length, so E0 80 AF, which decodes to 0x2F, is
    // refused as overlong. On refusal *len is still 1, and the caller tries again at the very next
    // byte.
    if (v < MIN[extra] || v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) {
        return 0xFFFD;
    }
    *len = (size_t)extra + 1;
    return v;
}

// Drops trailing spaces and control characters.
void trim_end(char *dst, size_t k) {
    // The cast matters: where char is signed, bytes from 0x80 up would compare below the space,
    // and the end of a multi-byte character would be trimmed away.
    while (k > 0 && (unsigned char)dst[k - 1] <= ' ') {
        k--;
    }
    // put_cp writes no NUL, so this line is what terminates the text. It relies on k being below
    // META_TEXT, which put_cp ensures.
    dst[k] = 0;
}

// UTF-16 text; big says the byte order; returns the bytes used.
size_t utf16_put(char *dst, size_t *k, const unsigned char *p, size_t n, bool big) {
    size_t i = 0;
    // Once a character doesn't fit, nothing more is written, since a shorter one further on could
    // still fit and leave a gap in the text. The walk itself goes on to find the terminator.
    bool full = false;
    while (i + 1 < n) {
        uint32_t u = big ? be16(p + i) : le16(p + i);
        i += 2;
        if (u == 0) {
            // The count includes the two terminator bytes, so the next string starts right behind
            // them.
            return i;
        }
        if (u >= 0xD800 && u < 0xDC00 && i + 1 < n) {
            uint32_t lo = big ? be16(p + i) : le16(p + i);
            if (lo >= 0xDC00 && lo < 0xE000) {
                i += 2;
                // A pair carries ten bits in each half above 0x10000: D83D DE00 gives 0x10000 +
                // 0xF400 + 0x200 = 0x1F600.
                u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            } else {
                // The unit after a lone high surrogate is not consumed; the next round reads it as
                // a character of its own.
                u = 0xFFFD;
            }
        } else if (u >= 0xD800 && u < 0xE000) {
            u = 0xFFFD;
        }
        if (!full && u >= 0x20 && u != 0xFEFF) {
            full = !put_cp(dst, k, u);
        }
    }
    // Without a terminator all the input counts as used, an odd last byte included.
    return n;
}

}  // namespace

// Empty text passes, and a sequence cut off by the end of the input fails.
bool text_is_utf8(const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n;) {
        size_t len;
        // An invalid sequence is the only U+FFFD that takes one byte.
        if (utf8_next(p + i, n - i, &len) == 0xFFFD && len == 1) {
            return false;
        }
        i += len;
    }
    return true;
}

// Converts one string into dst, which must have room for META_TEXT bytes. Returns the input bytes
// consumed, with byte-order mark and terminator, even when the text was cut, so that a caller can
// step to a string that follows. An encoding other than UTF-8 or UTF-16 is read as one code point
// per byte: E9 becomes C3 A9.
size_t text_put(char *dst, const unsigned char *p, size_t n, int enc) {
    size_t k = 0;
    size_t used = 0;
    dst[0] = 0;
    if (enc == TE_UTF16 || enc == TE_UTF16BE) {
        // A byte-order mark decides; without one, UTF-16 is taken as LE.
        bool big = enc == TE_UTF16BE;
        if (enc == TE_UTF16 && n >= 2 && ((p[0] == 0xFE && p[1] == 0xFF) || (p[0] == 0xFF && p[1] == 0xFE))) {
            big = p[0] == 0xFE;
            used = 2;
        }
        used += utf16_put(dst, &k, p + used, n - used, big);
    } else {
        bool full = false;
        size_t i = 0;
        while (i < n && p[i] != 0) {
            size_t len = 1;
            uint32_t c = enc == TE_UTF8 ? utf8_next(p + i, n - i, &len) : p[i];
            i += len;
            if (!full && c >= 0x20) {
                full = !put_cp(dst, &k, c);
            }
        }
        // The loop stops short of n only at a NUL, which counts as consumed.
        used = i < n ? i + 1 : n;
    }
    trim_end(dst, k);
    // Leading spaces carry nothing either.
    size_t lead = 0;
    // This runs after trim_end, so a text of spaces alone is already empty and the scan ends at
    // its NUL.
    while (dst[lead] == ' ') {
        lead++;
    }
    if (lead > 0) {
        memmove(dst, dst + lead, strlen(dst + lead) + 1);
    }
    return used;
}

// Records where a picture lies, not its bytes; m must hold at least its first four. The first JPEG
// or PNG is kept until one of type 3, the front cover, replaces it. *front is written only when
// the offer is accepted.
bool art_offer(meta_info *mi, const unsigned char *m, long long off, uint32_t len, uint32_t type, bool *front) {
    uint8_t kind = m[0] == 0xFF && m[1] == 0xD8 ? ART_JPEG : memcmp(m, "\x89PNG", 4) == 0 ? ART_PNG : ART_NONE;
    if (kind == ART_NONE || (mi->art_len != 0 && type != 3)) {
        return false;
    }
    mi->art_off = off;
    mi->art_len = len;
    mi->art_kind = kind;
    *front = type == 3;
    return true;
}

// The first value that converts to non-empty text wins; an empty one leaves the slot open for a
// later source.
void tag_set(meta_info *mi, int t, const unsigned char *p, size_t n, int enc) {
    if (t < 0 || t >= MT_COUNT || mi->tags[t][0] != 0) {
        return;
    }
    if (t == MT_DATE) {
        char tmp[META_TEXT];
        // The date is converted to plain UTF-8 first, because date_set compares single characters.
        text_put(tmp, p, n, enc);
        date_set(mi, tmp, strlen(tmp));
        return;
    }
    text_put(mi->tags[t], p, n, enc);
}

// Reads the leading number only, so "3/12" gives 3. No digits and "0" both give 0, which
// vorbis_comments treats as not set.
uint16_t track_of(const char *s, size_t n) {
    size_t i = 0;
    while (i < n && s[i] == ' ') {
        i++;
    }
    uint32_t v = 0;
    size_t digits = 0;
    // Six digits keep v at 999999 or less, so it can't overflow before clamp16 narrows it.
    while (i < n && s[i] >= '0' && s[i] <= '9' && digits < 6) {
        v = v * 10 + (uint32_t)(s[i] - '0');
        i++;
        digits++;
    }
    return digits == 0 ? 0 : clamp16(v);
}

// Returns null for numbers from 192 up, such as 255, so the result needs a check before use.
const char *genre_name(unsigned g) {
    return g < sizeof GENRES / sizeof GENRES[0] ? GENRES[g] : nullptr;
}

namespace {

// Reads n characters without knowing where the text ends; the caller checks the length first.
bool digits(const char *s, int n) {
    for (int i = 0; i < n; i++) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
    }
    return true;
}

// Meaningful only after digits has accepted both characters, hence the order of the conditions in
// date_set.
int two(const char *s) { return (s[0] - '0') * 10 + (s[1] - '0'); }

}  // namespace

// The first accepted date stays. Text that doesn't begin with four digits, or whose year starts
// with 0, such as "0000", is ignored.
void date_set(meta_info *mi, const char *s, size_t n) {
    if (mi->tags[MT_DATE][0] != 0 || n < 4 || !digits(s, 4) || s[0] == '0') {
        return;
    }
    // "YYYY", then "-MM" (or Exif's ":MM"), "-DD", then "THH:MM:SS" (or
    // " HH:MM:SS"); as much as is stated is kept, nothing is made up.
    char out[20];
    // out is terminated again after each part, so a check that fails further in leaves a valid
    // shorter date: "2004-13-01" is stored as "2004".
    memcpy(out, s, 4);
    out[4] = 0;
    // A zero separator for short input fails the next test before s + 5 is read.
    char sep = n >= 7 ? s[4] : 0;
    if ((sep == '-' || sep == ':') && digits(s + 5, 2) && two(s + 5) >= 1 && two(s + 5) <= 12) {
        out[4] = '-';
        memcpy(out + 5, s + 5, 2);
        out[7] = 0;
        if (n >= 10 && s[7] == sep && digits(s + 8, 2) && two(s + 8) >= 1 && two(s + 8) <= 31) {
            out[7] = '-';
            memcpy(out + 8, s + 8, 2);
            out[10] = 0;
            // "2021:07:15 10:20:30" is stored as "2021-07-15T10:20:30", which fills out exactly
            // with its NUL. Seconds may be 60 for a leap second; what follows the 19 characters,
            // such as a zone, is dropped.
            if (n >= 19 && (s[10] == 'T' || s[10] == ' ') && digits(s + 11, 2) && s[13] == ':' &&
                digits(s + 14, 2) && s[16] == ':' && digits(s + 17, 2) && two(s + 11) < 24 &&
                two(s + 14) < 60 && two(s + 17) < 61) {
                out[10] = 'T';
                memcpy(out + 11, s + 11, 8);
                out[19] = 0;
            }
        }
    }
    memcpy(mi->tags[MT_DATE], out, strlen(out) + 1);
}

namespace {

unsigned char upper(unsigned char c) { return c >= 'a' && c <= 'z' ? (unsigned char)(c - 32) : c; }

// Which tag a Vorbis comment name fills, -1 for none; TRACKNUMBER is -2,
// DISCNUMBER -3.
int vorbis_tag(const unsigned char *name, size_t n) {
    struct row {
        const char *name;
        int tag;
    };
    static const row ROWS[] = {
        {"TITLE", MT_TITLE}, {"ARTIST", MT_ARTIST}, {"ALBUM", MT_ALBUM},
        {"GENRE", MT_GENRE}, {"DATE", MT_DATE}, {"TRACKNUMBER", -2},
        {"ALBUMARTIST", MT_ALBUM_ARTIST}, {"ALBUM ARTIST", MT_ALBUM_ARTIST}, {"DISCNUMBER", -3},
    };
    for (const row &r : ROWS) {
        size_t k = strlen(r.name);
        if (k != n) {
            continue;
        }
        size_t i = 0;
        // Only the file's name is folded to upper case, so the names in ROWS must be written in
        // capitals.
        while (i < n && upper(name[i]) == (unsigned char)r.name[i]) {
            i++;
        }
        if (i == n) {
            return r.tag;
        }
    }
    return -1;
}

}  // namespace

// Walks a block of little-endian lengths: the vendor text, a count, then that many "NAME=value"
// entries. Values stored before a malformed entry remain.
void vorbis_comments(meta_info *mi, const unsigned char *p, size_t n) {
    if (n < 8) {
        return;
    }
    uint32_t vlen = le32(p);
    // The 8 bytes set aside are the vendor length and the count, so the count read below stays
    // inside the block.
    if (vlen > n - 8) {
        return;
    }
    size_t at = 4 + (size_t)vlen;
    uint32_t count = le32(p + at);
    at += 4;
    // The count comes from the file, so META_STEPS bounds the loop as well.
    for (uint32_t i = 0; i < count && i < (uint32_t)META_STEPS; i++) {
        if (n - at < 4) {
            return;
        }
        uint32_t len = le32(p + at);
        at += 4;
        // at never exceeds n, so the subtraction can't wrap. A length that is too large ends the
        // walk, because the place of the next entry is then unknown.
        if (len > n - at) {
            return;
        }
        const unsigned char *c = p + at;
        at += len;
        // Only the first '=' separates: "TITLE=a=b" has len 9 and klen 5, which leaves the 3 bytes
        // "a=b" as value.
        const unsigned char *eq = (const unsigned char *)memchr(c, '=', len);
        if (eq == nullptr) {
            continue;
        }
        size_t klen = (size_t)(eq - c);
        int t = vorbis_tag(c, klen);
        const unsigned char *v = eq + 1;
        size_t vl = len - klen - 1;
        if (t == -2) {
            if (mi->track == 0) {
                mi->track = track_of((const char *)v, vl);
            }
        } else if (t == -3) {
            if (mi->disc == 0) {
                mi->disc = track_of((const char *)v, vl);
            }
        } else if (t >= 0) {
            tag_set(mi, t, v, vl, TE_UTF8);
        }
    }
}
