// The two header readers of event subscriptions: any TIMEOUT value grants
// 60 to 3600 seconds; a CALLBACK value is refused or gives a plain dotted
// quad, a port from 1 to 65535 and a path from "/" that fits its room and
// holds no control byte or blank, so it cannot split a NOTIFY's request line.
//
// Input: the header value up to the first NUL, used as both.
#include "fuzz_util.h"
#include "ormex_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t n) {
    size_t used = 0;
    char *v = fuzz_take(data, n, 0, &used);
    int t = parse_timeout(v);
    FUZZ_CHECK(t >= TIMEOUT_MIN_S && t <= TIMEOUT_MAX_S);
    char host[32];
    char path[256];
    int port = -1;
    memset(host, 'h', sizeof host);
    memset(path, 'p', sizeof path);
    if (parse_callback(v, host, &port, path) == 0) {
        FUZZ_CHECK(memchr(host, 0, sizeof host) != nullptr);
        uint32_t a = 0;
        FUZZ_CHECK(parse_ipv4(host, &a) == 0);
        FUZZ_CHECK(port >= 1 && port <= 65535);
        size_t pl = strnlen(path, sizeof path);
        FUZZ_CHECK(pl < sizeof path && path[0] == '/');
        for (size_t i = 0; i < pl; i++) {
            unsigned char c = (unsigned char)path[i];
            FUZZ_CHECK(c > 0x20 && c != 0x7f);
        }
    }
    FUZZ_CHECK(parse_timeout(nullptr) == TIMEOUT_DEFAULT_S);
    free(v);
    return 0;
}
