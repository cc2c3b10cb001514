// Platform threads, recursive mutexes and condition variables with
// millisecond time-outs: thin wrappers over POSIX threads.
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include "ormex_internal.h"

namespace {
constexpr size_t THREAD_STACK = 1048576;  // every library thread gets 1 MiB
}  // namespace

int plat_thread_start(plat_thread *t, void *(*fn)(void *), void *arg) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return -1;
    }
    int rc = pthread_attr_setstacksize(&attr, THREAD_STACK);
    if (rc == 0) {
        rc = pthread_create(t, &attr, fn, arg);
    }
    pthread_attr_destroy(&attr);
    return rc == 0 ? 0 : -1;
}

// The system's once-primitive rather than std::call_once, whose run time
// would make the shared object depend on the dynamic loader for its TLS.
void plat_once(plat_once_t *flag, void (*fn)(void)) {
    pthread_once(flag, fn);
}

void plat_thread_join(plat_thread t) {
    pthread_join(t, nullptr);
}

// Recursive: the content lock is re-entered by functions that call others
// taking it again.
void plat_mutex_init(plat_mutex *m) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
}

void plat_mutex_destroy(plat_mutex *m) {
    pthread_mutex_destroy(m);
}

void plat_lock(plat_mutex *m) {
    pthread_mutex_lock(m);
}

void plat_unlock(plat_mutex *m) {
    pthread_mutex_unlock(m);
}

// Default attributes: timed waits are measured against the real-time clock.
void plat_cond_init(plat_cond *c) {
    pthread_cond_init(c, nullptr);
}

void plat_cond_destroy(plat_cond *c) {
    pthread_cond_destroy(c);
}

void plat_cond_broadcast(plat_cond *c) {
    pthread_cond_broadcast(c);
}

// Returns after a wake-up, a time-out or a spurious wake-up alike; callers
// re-examine their own state. A negative time waits not at all.
void plat_cond_wait_ms(plat_cond *c, plat_mutex *m, int ms) {
    if (ms < 0) {
        ms = 0;
    }
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    ts.tv_sec += ms / 1000;
    ts.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(c, m, &ts);
}

void plat_yield(void) {
    sched_yield();
}
