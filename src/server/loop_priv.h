// What the loop's own files (loop.cpp, loop_body.cpp) share; only the loop
// thread calls these, on connections the loop holds.
#ifndef ORMEX_SERVER_LOOP_PRIV_H
#define ORMEX_SERVER_LOOP_PRIV_H

#include <stdint.h>

#include "loop.h"

// Closes c without a word and forgets it.
void loop_conn_close(conn *c);
// Arms c's descriptor once for want (PLAT_READ, PLAT_WRITE); closes c when
// the poller refuses.
void loop_rearm(conn *c, int want);
// Queues c for a worker.
void loop_queue_work(conn *c);
// A complete head (or one to refuse) at the front of c's buffer: to a
// worker at once when it has no body, else the body is read first.
void loop_head_complete(conn *c, uint64_t now);
// c's body may have more bytes: reads them.
void loop_body_read(conn *c, uint64_t now);

#endif  // ORMEX_SERVER_LOOP_PRIV_H
