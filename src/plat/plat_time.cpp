// Platform clocks and sleeping.
#include <errno.h>
#include <time.h>

#include "plat.h"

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
