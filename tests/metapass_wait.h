// A bounded wait for the background metadata pass: the tests that read
// what it found wait for it the same way.
#ifndef METAPASS_WAIT_H
#define METAPASS_WAIT_H

#include "ormex_internal.h"

// True once the pass has nothing left, false after about 10 s.
inline bool metapass_settled() {
    for (int i = 0; i < 1000 && metapass_busy(); i++) {
        plat_sleep_ms(10);
    }
    return !metapass_busy();
}

#endif  // METAPASS_WAIT_H
