/* Loads the shared object named by its argument the way a host app does
 * (dlopen, then dlsym), and prints what ormex_version() answers. It also
 * checks the per-thread status through the object: a message and a code set
 * by two calls must both read back, which fails where the thread-local
 * variables are misplaced (a wrong TLS offset crashes or lets one overwrite
 * the other). Built for the target, so a cross build runs it under the
 * emulator. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

typedef const char *(*text_fn)(void);
typedef const char *(*text1_fn)(const char *);
typedef int (*int_fn)(void);
typedef int (*int1_fn)(const char *);

static void *sym(void *h, const char *name) {
    void *p = dlsym(h, name);
    if (p == NULL) {
        fprintf(stderr, "dlsym %s: %s\n", name, dlerror());
    }
    return p;
}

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
    text_fn version = (text_fn)sym(h, "ormex_version");
    int1_fn add_path = (int1_fn)sym(h, "ormex_add_path");
    text1_fn scpd = (text1_fn)sym(h, "ormex_scpd_xml");
    int_fn last_code = (int_fn)sym(h, "ormex_last_code");
    text_fn last_error = (text_fn)sym(h, "ormex_last_error");
    if (!version || !add_path || !scpd || !last_code || !last_error) {
        return 1;
    }
    /* The first sets the message and clears the code; the second sets the
     * code and leaves the message. */
    int rc = add_path("");
    const char *xml = scpd("neither");
    int code = last_code();
    const char *msg = last_error();
    if (rc != -1 || xml[0] != 0 || code != -1 || strcmp(msg, "path is empty") != 0) {
        fprintf(stderr, "per-thread status wrong: add_path %d, code %d, message '%s'\n", rc, code, msg);
        return 1;
    }
    printf("%s\n", version());
    return 0;
}
