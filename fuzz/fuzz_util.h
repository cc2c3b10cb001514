// Shared by the fuzz targets: a check that stops the run with a message when
// a parser breaks its contract, and the splitting of one input into the
// texts a target needs.
#ifndef FUZZ_UTIL_H
#define FUZZ_UTIL_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// A broken contract is a crash for the fuzzer, with the reason on stderr.
#define FUZZ_CHECK(cond)                                                          \
    do {                                                                          \
        if (!(cond)) {                                                            \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                              \
        }                                                                         \
    } while (0)

// The bytes of [p, p + n) up to the first sep (or all of them) as a new
// NUL-terminated text; *used is how many bytes were taken, sep included.
inline char *fuzz_take(const unsigned char *p, size_t n, char sep, size_t *used) {
    const unsigned char *e = (const unsigned char *)memchr(p, sep, n);
    size_t k = e != nullptr ? (size_t)(e - p) : n;
    char *s = (char *)malloc(k + 1);
    memcpy(s, p, k);
    s[k] = 0;
    *used = e != nullptr ? k + 1 : k;
    return s;
}

// A copy of [p, p + n) in a block of exactly n bytes (one when n is 0), for
// parsers that must not read past their length.
inline char *fuzz_exact(const unsigned char *p, size_t n) {
    char *s = (char *)malloc(n ? n : 1);
    if (n > 0) {
        memcpy(s, p, n);
    } else {
        s[0] = 0;
    }
    return s;
}

#endif  // FUZZ_UTIL_H
