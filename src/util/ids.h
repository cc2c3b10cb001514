// Identity: FNV-1a object identifiers, SHA-1, and name-based (v5) and
// random (v4) UUIDs. Nothing here keeps state or can fail.
#ifndef ORMEX_UTIL_IDS_H
#define ORMEX_UTIL_IDS_H

#include <stddef.h>
#include <stdint.h>

constexpr uint64_t FNV_BASIS = 0xcbf29ce484222325ULL;
constexpr uint64_t FNV_PRIME = 0x100000001b3ULL;
constexpr size_t ID_TEXT = 17;  // an object identifier: 16 hex digits and the NUL

uint64_t fnv1a64(const void *s, size_t n, uint64_t h);
void id_hex(uint64_t v, char *out);  // out: at least ID_TEXT bytes
int id_valid(const char *s);
void sha1(const void *data, size_t n, unsigned char *out);  // out: 20 bytes
void uuid_v5_url(const char *name, char *out);  // out: at least 37 bytes
void uuid_v4(char *out);                        // out: at least 37 bytes

#endif  // ORMEX_UTIL_IDS_H
