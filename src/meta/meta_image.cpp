// PNG, GIF, BMP and WebP: picture size from the fixed header fields; each
// needs at most a few dozen bytes from the start of the file.
#include <string.h>

#include "meta_io.h"

// The 33 bytes span the signature and the whole IHDR chunk, which must come first and have a
// 13-byte body.
int meta_png(msrc *s, meta_info *mi) {
    unsigned char h[33];
    if (msrc_read(s, 0, h, sizeof h) != 0 || memcmp(h + 12, "IHDR", 4) != 0 || be32(h + 8) != 13) {
        return -1;
    }
    uint32_t w = be32(h + 16);
    uint32_t ht = be32(h + 20);
    // PNG limits both dimensions to 31 bits; a valid width of 70000 still passes here and is
    // stored as 65535.
    if (w == 0 || ht == 0 || w > 0x7fffffffU || ht > 0x7fffffffU) {
        return -1;
    }
    mi->family = MF_PNG;
    mi->width = clamp16(w);
    mi->height = clamp16(ht);
    return 0;
}

int meta_gif(msrc *s, meta_info *mi) {
    unsigned char h[13];
    if (msrc_read(s, 0, h, sizeof h) != 0) {
        return -1;
    }
    if (le16(h + 6) == 0 || le16(h + 8) == 0) {
        return -1;
    }
    mi->family = MF_GIF;
    mi->width = le16(h + 6);
    mi->height = le16(h + 8);
    return 0;
}

int meta_bmp(msrc *s, meta_info *mi) {
    unsigned char h[26];
    // The first 18 bytes end with the DIB header size, which decides where the dimensions end and
    // how wide they are.
    if (msrc_read(s, 0, h, 18) != 0) {
        return -1;
    }
    uint32_t dib = le32(h + 14);
    long long w;
    long long ht;
    if (dib == 12) {
        if (msrc_read(s, 18, h + 18, 4) != 0) {
            return -1;
        }
        w = le16(h + 18);
        ht = le16(h + 20);
    } else if (dib >= 40 && dib <= 124) {
        if (msrc_read(s, 18, h + 18, 8) != 0) {
            return -1;
        }
        // These fields are signed: a stored height of 0xFFFFFE20 is -480 and becomes 480. In a
        // long long even the lowest 32-bit value can be negated; a negative width is refused
        // below.
        w = (int32_t)le32(h + 18);
        ht = (int32_t)le32(h + 22);
        if (ht < 0) {
            ht = -ht;  // top-down rows
        }
    } else {
        return -1;
    }
    if (w <= 0 || ht <= 0) {
        return -1;
    }
    mi->family = MF_BMP;
    mi->width = clamp16((uint64_t)w);
    mi->height = clamp16((uint64_t)ht);
    return 0;
}

int meta_webp(msrc *s, meta_info *mi) {
    unsigned char h[30];
    if (msrc_read(s, 0, h, sizeof h) != 0) {
        return -1;
    }
    uint32_t w = 0;
    uint32_t ht = 0;
    if (memcmp(h + 12, "VP8 ", 4) == 0) {
        if (h[23] != 0x9D || h[24] != 0x01 || h[25] != 0x2A) {
            return -1;
        }
        // The upper two bits of each field are a scaling hint, not part of the size.
        w = le16(h + 26) & 0x3FFF;
        ht = le16(h + 28) & 0x3FFF;
    } else if (memcmp(h + 12, "VP8L", 4) == 0) {
        if (h[20] != 0x2F) {
            return -1;
        }
        // Two 14-bit fields, each stored minus one: 0x0077C27F gives 640 by 480.
        uint32_t b = le32(h + 21);
        w = (b & 0x3FFF) + 1;
        ht = ((b >> 14) & 0x3FFF) + 1;
    } else if (memcmp(h + 12, "VP8X", 4) == 0) {
        // The canvas width and height are 24-bit little-endian values, each stored minus one.
        w = (h[24] | ((uint32_t)h[25] << 8) | ((uint32_t)h[26] << 16)) + 1;
        ht = (h[27] | ((uint32_t)h[28] << 8) | ((uint32_t)h[29] << 16)) + 1;
    } else {
        return -1;
    }
    // Only the VP8 branch can yield zero, since the other two add one.
    if (w == 0 || ht == 0) {
        return -1;
    }
    mi->family = MF_WEBP;
    mi->width = clamp16(w);
    mi->height = clamp16(ht);
    return 0;
}
