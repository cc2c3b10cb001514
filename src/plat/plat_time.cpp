// Platform clocks, sleeping and the UTC calendar conversion.
#include <errno.h>
#include <time.h>

#include "ormex_internal.h"

// Monotonic: never goes backwards and has no relation to calendar time.
uint64_t plat_now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

int64_t plat_wall_s(void) {
    return (int64_t)time(nullptr);
}

// A signal does not shorten the sleep: nanosleep leaves the remainder in the
// same request and the sleep resumes; any other failure ends it.
void plat_sleep_ms(int ms) {
    if (ms <= 0) {
        return;
    }
    struct timespec req;
    req.tv_sec = ms / 1000;
    req.tv_nsec = (long)(ms % 1000) * 1000000L;
    while (nanosleep(&req, &req) != 0) {
        if (errno != EINTR) {
            return;
        }
    }
}

// Fails for times that time_t cannot hold (32-bit time_t) and for years that
// the system's calendar record cannot hold; the year itself is 64-bit.
int plat_gmtime(int64_t t, plat_tm *out) {
    time_t tt = (time_t)t;
    if ((int64_t)tt != t) {
        return -1;
    }
    struct tm tm;
    if (gmtime_r(&tt, &tm) == nullptr) {
        return -1;
    }
    out->year = (int64_t)tm.tm_year + 1900;
    out->mon = tm.tm_mon;
    out->mday = tm.tm_mday;
    out->hour = tm.tm_hour;
    out->min = tm.tm_min;
    out->sec = tm.tm_sec;
    out->wday = tm.tm_wday;
    return 0;
}
