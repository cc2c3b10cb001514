// Socket helpers shared by HTTP, media and GENA: a bounded wait for
// readiness that ends at once when the server stops, and a send of a whole
// buffer under the idle limit.
#ifndef ORMEX_SERVER_SOCK_H
#define ORMEX_SERVER_SOCK_H

#include <stddef.h>
#include <stdint.h>

#include "../plat/plat.h"

// Sends all n bytes: 0, or -1 when the peer failed, took no data for
// SEND_IDLE_MS, or the server is stopping.
int send_all(sock_t s, const void *p, size_t n);
// 1 when s is ready for want (PLAT_READ or PLAT_WRITE), 0 when deadline (plat_now_ms)
// passed first, -1 when the wait failed or the server is stopping. Waits on
// the stop descriptor too, so a stop ends it at once.
int sock_wait(sock_t s, int want, uint64_t deadline);

#endif  // ORMEX_SERVER_SOCK_H
