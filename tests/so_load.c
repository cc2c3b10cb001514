/* Loads the shared object named by its argument the way a host app does
 * (dlopen, then dlsym), and prints what ormex_version() answers. Built for
 * the target, so a cross build runs it under the emulator. */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: so_load LIB.so\n");
        return 2;
    }
    void *h = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (h == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    const char *(*version)(void) = (const char *(*)(void))dlsym(h, "ormex_version");
    if (version == NULL) {
        fprintf(stderr, "dlsym ormex_version: %s\n", dlerror());
        return 1;
    }
    printf("%s\n", version());
    return 0;
}
