// Range header parser: a satisfiable range lies inside the file with its
// first byte not after its last; 416 only for a well-formed range that the
// file cannot satisfy; anything else is -1 and leaves the outputs alone.
//
// Input: eight bytes of file size (little-endian, the sign bit dropped),
// then the header text up to the first NUL.
#include "fuzz_util.h"
#include "ormex_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t n) {
    if (n < 8) {
        return 0;
    }
    unsigned long long raw = 0;
    for (int i = 7; i >= 0; i--) {
        raw = (raw << 8) | data[i];
    }
    // Small sizes are the interesting ones; large ones test the arithmetic.
    long long size = (data[7] & 0x80) ? (long long)(raw & 0x7fffffffffffffffULL)
                                      : (long long)(raw & 0xffff);
    size_t used = 0;
    char *hdr = fuzz_take(data + 8, n - 8, 0, &used);
    const long long SENTINEL = -12345;
    long long a = SENTINEL;
    long long b = SENTINEL;
    int rc = range_parse(hdr, size, &a, &b);
    if (rc == 0) {
        FUZZ_CHECK(a >= 0 && a <= b && b < size);
    } else {
        FUZZ_CHECK(rc == -1 || rc == 416);
        FUZZ_CHECK(a == SENTINEL && b == SENTINEL);
    }
    // The answer does not depend on anything but the header and the size.
    long long a2 = SENTINEL;
    long long b2 = SENTINEL;
    FUZZ_CHECK(range_parse(hdr, size, &a2, &b2) == rc);
    FUZZ_CHECK(a2 == a && b2 == b);
    // A syntax error is one whatever the size; so is a valid range.
    int rc_big = range_parse(hdr, 0x7fffffffffffffffLL, &a2, &b2);
    FUZZ_CHECK((rc == -1) == (rc_big == -1));
    FUZZ_CHECK(range_parse(hdr, -1, &a2, &b2) == -1);
    free(hdr);
    return 0;
}
