/* A stand-in for a slow disk, for tests that run ormex-serve as a process:
 * preloaded, it makes every directory read wait ORMEX_TEST_READDIR_US
 * microseconds before it reads. The library is not changed for it. */
/* Both names are defined here, so the header must not map one onto the
 * other as the build's large-file setting would. */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

static void wait_a_little(void) {
    const char *us = getenv("ORMEX_TEST_READDIR_US");
    if (us != NULL)
        usleep((useconds_t)atoi(us));
}

struct dirent *readdir(DIR *d) {
    static struct dirent *(*real)(DIR *);
    if (real == NULL)
        real = (struct dirent * (*)(DIR *)) dlsym(RTLD_NEXT, "readdir");
    wait_a_little();
    return real(d);
}

struct dirent64 *readdir64(DIR *d) {
    static struct dirent64 *(*real)(DIR *);
    if (real == NULL)
        real = (struct dirent64 * (*)(DIR *)) dlsym(RTLD_NEXT, "readdir64");
    wait_a_little();
    return real(d);
}
