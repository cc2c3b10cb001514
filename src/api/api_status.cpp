// Exported status and version: the version text and the calling thread's
// last code and message. None of them runs the initialisation.
#include "frame.h"
#include "../version.h"

ORMEX_EXPORT const char *ormex_version(void) {
    return ORMEX_VERSION_TEXT;
}

ORMEX_EXPORT int ormex_last_code(void) {
    return t_code;
}

ORMEX_EXPORT const char *ormex_last_error(void) {
    return t_err;
}
