// The buffers each worker keeps between requests. A worker builds every
// answer in the same two blocks, so once they have reached their working
// size a request allocates nothing the size of a response, and no pages
// are faulted in or handed back to the system per request.
#include <stdlib.h>

#include "../limits.h"
#include "http.h"

namespace {
// The calling worker's buffers (WB_COUNT of them), or NULL on other threads.
__thread sbuf *t_work;
}  // namespace

void work_bufs_begin(sbuf *bufs) {
    for (int i = 0; i < WB_COUNT; i++) {
        sb_init(&bufs[i]);
    }
    t_work = bufs;
}

void work_bufs_end(void) {
    if (t_work != nullptr) {
        for (int i = 0; i < WB_COUNT; i++) {
            sb_free(&t_work[i]);
        }
    }
    t_work = nullptr;
}

sbuf *work_buf(int which, sbuf *local) {
    if (t_work == nullptr) {
        sb_init(local);
        return local;
    }
    sbuf *b = &t_work[which];
    sb_reset(b);
    return b;
}

void work_buf_done(sbuf *b, sbuf *local) {
    if (b == local || b->cap > (size_t)WORK_BUF_KEEP) {
        sb_free(b);
    }
}
