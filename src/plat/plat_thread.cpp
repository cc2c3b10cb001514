// Platform threads, recursive mutexes and condition variables with
// millisecond time-outs: thin wrappers over POSIX threads.
#include <assert.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <time.h>

#include "plat.h"

namespace {
constexpr size_t THREAD_STACK = 1048576;  // every library thread gets 1 MiB

// A number for the calling thread that is never 0: the address of a
// per-thread variable.
unsigned long self_id(void) {
    static __thread char mark;
    return (unsigned long)(uintptr_t)&mark;
}

void note_enter(plat_mutex *m) {
    __atomic_store_n(&m->owner, self_id(), __ATOMIC_RELAXED);
    m->depth++;
}

// Rounds a thread spins on a held lock before it sleeps: the locks are held
// for a few microseconds (a Browse page under the content lock), and a
// thread that sleeps pays two context switches for a wait shorter than
// either. The spin only reads the owner, so it does not take the lock's
// cache line from its holder.
constexpr int LOCK_SPINS = 200;

inline void cpu_relax(void) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield");
#endif
}

// 1 when the lock was taken while spinning.
int spin_take(plat_mutex *m) {
    for (int i = 0; i < LOCK_SPINS; i++) {
        if (__atomic_load_n(&m->owner, __ATOMIC_RELAXED) == 0 && pthread_mutex_trylock(&m->m) == 0) {
            return 1;
        }
        cpu_relax();
    }
    return 0;
}
}  // namespace

// A new thread inherits its creator's signal mask: SIGPIPE is blocked for
// the moment of the creation and the caller's own mask is restored.
int plat_thread_start(plat_thread *t, void *(*fn)(void *), void *arg) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        return -1;
    }
    sigset_t pipe_only;
    sigset_t old;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    int masked = pthread_sigmask(SIG_BLOCK, &pipe_only, &old) == 0;
    int rc = pthread_attr_setstacksize(&attr, THREAD_STACK);
    if (rc == 0) {
        rc = pthread_create(t, &attr, fn, arg);
    }
    if (masked) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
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
    pthread_mutex_init(&m->m, &attr);
    pthread_mutexattr_destroy(&attr);
    m->owner = 0;
    m->depth = 0;
}

void plat_lock(plat_mutex *m) {
    if (plat_mutex_held(m) || !spin_take(m)) {
        pthread_mutex_lock(&m->m);
    }
    note_enter(m);
}

void plat_unlock(plat_mutex *m) {
    m->depth--;
    if (m->depth == 0) {
        __atomic_store_n(&m->owner, 0UL, __ATOMIC_RELAXED);
    }
    pthread_mutex_unlock(&m->m);
}

// Another thread may store its own number at any time, but never the
// caller's: only the caller writes that.
int plat_mutex_held(const plat_mutex *m) {
    return __atomic_load_n(&m->owner, __ATOMIC_RELAXED) == self_id() ? 1 : 0;
}

// Timed waits measure against the monotonic clock, which every supported
// system lets a condition choose.
void plat_cond_init(plat_cond *c) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(c, &attr);
    pthread_condattr_destroy(&attr);
}

void plat_cond_broadcast(plat_cond *c) {
    pthread_cond_broadcast(c);
}

void plat_cond_signal(plat_cond *c) {
    pthread_cond_signal(c);
}

// Returns after a wake-up, a time-out or a spurious wake-up alike; callers
// re-examine their own state. A negative time waits without a time-out.
// The wait releases one level of the recursive mutex, as POSIX does, not
// the whole depth: a caller holding it twice would keep it from every
// other thread through the wait, so it must hold it exactly once.
void plat_cond_wait_ms(plat_cond *c, plat_mutex *m, int ms) {
    assert(plat_mutex_held(m) && m->depth == 1);
    struct timespec ts = {};
    if (ms >= 0) {
        clock_gettime(CLOCK_MONOTONIC, &ts);
        ts.tv_sec += ms / 1000;
        ts.tv_nsec += (long)(ms % 1000) * 1000000L;
        if (ts.tv_nsec >= 1000000000L) {
            ts.tv_sec += 1;
            ts.tv_nsec -= 1000000000L;
        }
    }
    m->depth = 0;
    __atomic_store_n(&m->owner, 0UL, __ATOMIC_RELAXED);
    if (ms < 0) {
        pthread_cond_wait(c, &m->m);
    } else {
        pthread_cond_timedwait(c, &m->m, &ts);
    }
    __atomic_store_n(&m->owner, self_id(), __ATOMIC_RELAXED);
    m->depth = 1;
}

int plat_key_create(plat_key *k, void (*destructor)(void *)) {
    return pthread_key_create(k, destructor) == 0 ? 0 : -1;
}

int plat_key_set(plat_key k, const void *v) {
    return pthread_setspecific(k, v) == 0 ? 0 : -1;
}

void plat_yield(void) {
    sched_yield();
}

void plat_thread_detach(plat_thread t) {
    pthread_detach(t);
}
