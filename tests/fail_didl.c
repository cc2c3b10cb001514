/* A stand-in for a library with one listing that fails, for tests that run
 * ormex-serve as a process: preloaded, it answers the call of
 * ormex_didl_for numbered ORMEX_TEST_DIDL_FAIL (from 1) with "", as the
 * library does for an object that has gone, and lets every other through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>

typedef const char *(*didl_fn)(const char *, int, int);

const char *ormex_didl_for(const char *id, int start, int count) {
    static didl_fn real;
    static int calls;
    if (real == NULL)
        real = (didl_fn)dlsym(RTLD_NEXT, "ormex_didl_for");
    const char *fail = getenv("ORMEX_TEST_DIDL_FAIL");
    if (fail != NULL && ++calls == atoi(fail))
        return "";
    return real(id, start, count);
}
