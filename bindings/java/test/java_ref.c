/* Prints what the C library returns for the inputs the Java test also gives
 * the binding, so the two can be compared byte for byte:
 *     java_ref id KEY            the object identifier of KEY
 *     java_ref didl FOLDER ID    FOLDER shared (offline), the DIDL-Lite of
 *                                ID's children
 * The text goes to standard output as it is, with no line end. */
#include <ormex.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    const char *out;
    if (argc == 3 && strcmp(argv[1], "id") == 0) {
        out = ormex_object_id_for_path(argv[2]);
    } else if (argc == 4 && strcmp(argv[1], "didl") == 0) {
        if (ormex_add_path(argv[2]) < 0) {
            fprintf(stderr, "java_ref: %s: %s\n", argv[2], ormex_last_error());
            return 1;
        }
        out = ormex_didl_for(argv[3], 0, 0);
    } else {
        fprintf(stderr, "usage: java_ref id KEY | java_ref didl FOLDER ID\n");
        return 2;
    }
    fwrite(out, 1, strlen(out), stdout);
    ormex_stop();
    return 0;
}
