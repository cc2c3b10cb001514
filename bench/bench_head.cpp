// Head reader benchmark: a 16 KiB request head that arrives one byte at a
// time, fed to the loop's head reader (conn_head_took) as the loop feeds
// it. Figures: bytes the head-end search reads per head byte, counted at
// the search itself, and the time per head byte; the floor is one search
// over the whole head at once, from the same run (1 byte read per byte).
//
// Usage: bench_head
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "ormex_internal.h"
#include "../server/loop.h"

// The link wraps the head-end search (see bench/CMakeLists.txt), so every
// byte handed to it is counted here on its way to the real one.
namespace {
unsigned long long g_scanned = 0;
}  // namespace

#define HEAD_END_REAL_(sym) __real_##sym
#define HEAD_END_WRAP_(sym) __wrap_##sym
#define HEAD_END_REAL(sym) HEAD_END_REAL_(sym)
#define HEAD_END_WRAP(sym) HEAD_END_WRAP_(sym)

extern "C" const char *HEAD_END_REAL(HEAD_END_SYMBOL)(const char *buf, size_t n);
extern "C" const char *HEAD_END_WRAP(HEAD_END_SYMBOL)(const char *buf, size_t n) {
    g_scanned += n;
    return HEAD_END_REAL(HEAD_END_SYMBOL)(buf, n);
}

namespace {

using clk = std::chrono::steady_clock;
constexpr int ROUNDS = 9;

// A head of exactly MAX_HEAD bytes: a request line, 60-byte header lines,
// and the empty line at its very end.
std::string big_head() {
    std::string h = "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    while (h.size() + 62 + 70 <= (size_t)MAX_HEAD) {
        h += "X-Pad: " + std::string(53, 'p') + "\r\n";
    }
    h += "X: " + std::string((size_t)MAX_HEAD - h.size() - 7, 'q') + "\r\n\r\n";
    return h;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// One byte a time through the head reader; the seconds it took, and the
// bytes searched in *scanned.
double drip(const std::string &h, std::vector<char> &buf, unsigned long long *scanned) {
    conn c = {};
    c.buf = buf.data();
    g_scanned = 0;
    clk::time_point t0 = clk::now();
    int done = 0;
    for (size_t i = 0; i < h.size() && !done; i++) {
        c.buf[c.n] = h[i];
        done = conn_head_took(&c, 1);
    }
    double s = std::chrono::duration<double>(clk::now() - t0).count();
    *scanned = g_scanned;
    if (!done || c.bad != 0 || c.n != h.size()) {
        fprintf(stderr, "bench_head: the head was not taken whole (bad %d)\n", c.bad);
        return -1;
    }
    return s;
}

// The floor: the whole head searched once.
double once(const std::string &h, unsigned long long *scanned) {
    g_scanned = 0;
    clk::time_point t0 = clk::now();
    const char *end = http_head_end(h.data(), h.size());
    double s = std::chrono::duration<double>(clk::now() - t0).count();
    *scanned = g_scanned;
    return end == h.data() + h.size() ? s : -1;
}

}  // namespace

int main() {
    std::string h = big_head();
    std::vector<char> buf((size_t)MAX_HEAD + 1);
    std::vector<double> t_drip;
    std::vector<double> t_once;
    unsigned long long s_drip = 0;
    unsigned long long s_once = 0;
    for (int r = 0; r < ROUNDS; r++) {
        double a = drip(h, buf, &s_drip);
        double b = once(h, &s_once);
        if (a < 0 || b < 0) {
            return 1;
        }
        t_drip.push_back(a);
        t_once.push_back(b);
    }
    double n = (double)h.size();
    double per_drip = (double)s_drip / n;
    double per_once = (double)s_once / n;
    printf("head %zu bytes sent 1 byte at a time (medians of %d rounds): %.2f bytes scanned per "
           "head byte, %.1f ns per head byte; floor one scan of the whole head %.2f bytes scanned "
           "per head byte, %.2f ns per head byte\n",
           h.size(), ROUNDS, per_drip, median(t_drip) * 1e9 / n, per_once,
           median(t_once) * 1e9 / n);
    printf("  vs floor: bytes scanned %.2f (target <= 4, linear)\n", per_drip / per_once);
    return per_drip / per_once <= 4 ? 0 : 1;
}
