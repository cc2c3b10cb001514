// Shared by the metadata fuzz targets: the input is a whole file served
// from memory through a callback that checks every read the readers make,
// and the record they fill is checked against its contract.
#ifndef FUZZ_META_H
#define FUZZ_META_H

#include <string.h>

#include "../src/meta/meta_io.h"
#include "fuzz_util.h"

struct fuzz_file {
    const unsigned char *p;
    size_t n;
    int calls;
    long long bytes;
};

// Reads must stay inside the file and within the budget.
inline long long fuzz_meta_read(void *ctx, long long off, void *buf, size_t n) {
    fuzz_file *f = (fuzz_file *)ctx;
    f->calls++;
    f->bytes += (long long)n;
    FUZZ_CHECK(off >= 0 && (size_t)off < f->n);
    FUZZ_CHECK(n <= f->n - (size_t)off);
    FUZZ_CHECK(f->calls <= META_MAX_READS && f->bytes <= META_MAX_READ);
    memcpy(buf, f->p + off, n);
    return (long long)n;
}

// Every text is NUL-terminated inside its field and valid UTF-8; every
// recorded range lies inside the file.
inline void fuzz_meta_check(const meta_info *mi, size_t size) {
    for (int t = 0; t < MT_COUNT; t++) {
        const unsigned char *s = (const unsigned char *)mi->tags[t];
        size_t n = strnlen(mi->tags[t], META_TEXT);
        FUZZ_CHECK(n < (size_t)META_TEXT);
        for (size_t i = 0; i < n;) {
            int extra = s[i] < 0x80 ? 0 : s[i] >= 0xF0 ? 3 : s[i] >= 0xE0 ? 2 : s[i] >= 0xC2 ? 1 : -1;
            FUZZ_CHECK(extra >= 0 && i + (size_t)extra < n);
            for (int k = 1; k <= extra; k++) {
                FUZZ_CHECK((s[i + k] & 0xC0) == 0x80);
            }
            i += (size_t)extra + 1;
        }
    }
    if (mi->art_len > 0) {
        FUZZ_CHECK(mi->art_off >= 0 && (unsigned long long)mi->art_off + mi->art_len <= size);
        FUZZ_CHECK(mi->art_kind == ART_JPEG || mi->art_kind == ART_PNG);
    }
    if (mi->thumb_len > 0) {
        FUZZ_CHECK(mi->thumb_off >= 0 && (unsigned long long)mi->thumb_off + mi->thumb_len <= size);
    }
    FUZZ_CHECK(mi->orientation <= 8);
}

// Any profile chosen for the record under one of the MIME types is a named one.
template <size_t N>
inline void fuzz_meta_profiles(const meta_info *mi, const char *const (&mimes)[N]) {
    for (const char *mime : mimes) {
        int pn = meta_profile(mi, mime);
        FUZZ_CHECK(pn == META_PN_NONE || meta_profile_name(pn) != nullptr);
    }
}

// Runs one family's reader directly, then the whole detection path.
inline int fuzz_meta_run(const unsigned char *data, size_t n, int (*reader)(msrc *, meta_info *)) {
    if (n == 0) {
        return 0;
    }
    fuzz_file f = {data, n, 0, 0};
    msrc s;
    msrc_init(&s, fuzz_meta_read, &f, (long long)n);
    meta_info mi;
    memset(&mi, 0, sizeof mi);
    reader(&s, &mi);
    fuzz_meta_check(&mi, n);
    fuzz_file g = {data, n, 0, 0};
    int rc = meta_read(fuzz_meta_read, &g, (long long)n, &mi);
    FUZZ_CHECK(rc == 0 || rc == -1);
    if (rc == 0) {
        FUZZ_CHECK(mi.family != MF_NONE);
    } else {
        FUZZ_CHECK(mi.family == MF_NONE && mi.duration_ms == 0);
    }
    fuzz_meta_check(&mi, n);
    static const char *const MIMES_PN[] = {"video/mp4", "audio/x-ms-wma", "video/x-ms-wmv",
                                           "audio/vnd.dolby.dd-raw"};
    fuzz_meta_profiles(&mi, MIMES_PN);
    return 0;
}

#endif  // FUZZ_META_H
