// Identity: FNV-1a object identifiers, SHA-1, and name-based (v5) and
// random (v4) UUIDs. Nothing here keeps state or can fail.
#include <stdlib.h>
#include <string.h>

#include "ids.h"
#include "mem.h"
#include "../plat/plat.h"

namespace {
const char hx[17] = "0123456789abcdef";

// RFC 4122 URL namespace, 6ba7b811-9dad-11d1-80b4-00c04fd430c8.
const unsigned char ns[16] = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                              0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

constexpr size_t UUID_TEXT = 36;

uint32_t rol(uint32_t v, int k) {
    return (v << k) | (v >> (32 - k));
}

uint32_t be32(const unsigned char *p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
}

void put_be32(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

// The SHA-1 compression function over one 64-byte block.
void sha1_block(uint32_t h[5], const unsigned char *p) {
    uint32_t w[80];
    for (int i = 0; i < 16; i++) {
        w[i] = be32(p + 4 * i);
    }
    for (int i = 16; i < 80; i++) {
        w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    }
    uint32_t a = h[0];
    uint32_t b = h[1];
    uint32_t c = h[2];
    uint32_t d = h[3];
    uint32_t e = h[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f;
        uint32_t k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999u;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1u;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDCu;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6u;
        }
        uint32_t t = rol(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rol(b, 30);
        b = a;
        a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

// 8-4-4-4-12 lowercase groups, no "uuid:" prefix; out holds 37 bytes.
inline void uuid_fmt(const unsigned char *u, char *out) {
    size_t j = 0;
    for (int i = 0; i < 16; i++) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            out[j++] = '-';
        }
        out[j++] = hx[u[i] >> 4];
        out[j++] = hx[u[i] & 15];
    }
    out[UUID_TEXT] = 0;
}
}  // namespace

// Chains: hashing pieces one after another, each result seeding the next,
// equals hashing them laid end to end.
uint64_t fnv1a64(const void *s, size_t n, uint64_t h) {
    const unsigned char *p = (const unsigned char *)s;
    for (size_t i = 0; i < n; i++) {
        h ^= p[i];
        h *= FNV_PRIME;
    }
    return h;
}

void id_hex(uint64_t v, char *out) {
    for (int i = 0; i < 16; i++) {
        out[i] = hx[(v >> (60 - 4 * i)) & 15];
    }
    out[16] = 0;
}

// Exactly 16 lowercase hexadecimal digits; the root identifier "0" is not
// of this form and is recognised by the caller first.
int id_valid(const char *s) {
    if (s == nullptr) {
        return 0;
    }
    for (int i = 0; i < 16; i++) {
        char c = s[i];
        bool digit = c >= '0' && c <= '9';
        bool lower = c >= 'a' && c <= 'f';
        if (!digit && !lower) {
            return 0;
        }
    }
    return s[16] == 0 ? 1 : 0;
}

// One-shot SHA-1; the padded tail is built on the stack.
void sha1(const void *data, size_t n, unsigned char *out) {
    uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    const unsigned char *p = (const unsigned char *)data;
    size_t full = n / 64;
    for (size_t i = 0; i < full; i++) {
        sha1_block(h, p + 64 * i);
    }
    size_t rest = n % 64;
    unsigned char blk[64];
    memset(blk, 0, sizeof blk);
    if (rest > 0) {
        memcpy(blk, p + 64 * full, rest);
    }
    blk[rest] = 0x80;
    if (rest >= 56) {
        sha1_block(h, blk);
        memset(blk, 0, sizeof blk);
    }
    uint64_t bits = (uint64_t)n * 8u;
    put_be32(blk + 56, (uint32_t)(bits >> 32));
    put_be32(blk + 60, (uint32_t)bits);
    sha1_block(h, blk);
    for (int i = 0; i < 5; i++) {
        put_be32(out + 4 * i, h[i]);
    }
}

// RFC 4122 version 5 in the URL namespace. Without memory for the hashed
// text it writes the nil-bodied 00000000-0000-5000-8000-000000000000.
void uuid_v5_url(const char *name, char *out) {
    size_t n = strlen(name);
    unsigned char u[16];
    memset(u, 0, sizeof u);
    unsigned char *buf = (unsigned char *)mem_malloc(n + 16);
    if (buf != nullptr) {
        memcpy(buf, ns, 16);
        memcpy(buf + 16, name, n);
        unsigned char h[20];
        sha1(buf, n + 16, h);
        free(buf);
        memcpy(u, h, 16);
    }
    u[6] = (unsigned char)((u[6] & 0x0F) | 0x50);
    u[8] = (unsigned char)((u[8] & 0x3F) | 0x80);
    uuid_fmt(u, out);
}

void uuid_v4(char *out) {
    unsigned char u[16];
    for (int i = 0; i < 4; i++) {
        uint32_t r = plat_random32();
        memcpy(u + 4 * i, &r, 4);
    }
    u[6] = (unsigned char)((u[6] & 0x0F) | 0x40);
    u[8] = (unsigned char)((u[8] & 0x3F) | 0x80);
    uuid_fmt(u, out);
}
