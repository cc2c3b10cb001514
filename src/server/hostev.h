// What the server tells the host about its clients: the peer of the
// request a worker serves (for the stream and subscription events), and
// the "client" event for the first request from each address since the
// start.
#ifndef ORMEX_SERVER_HOSTEV_H
#define ORMEX_SERVER_HOSTEV_H

#include <stddef.h>
#include <stdint.h>

// Bytes of a User-Agent kept for an event, with its NUL.
constexpr size_t HOST_UA_MAX = 160;

// The peer address (network order) of the request the calling worker is
// serving; set before each request is handled.
extern __thread uint32_t t_peer;

// Forgets the clients seen; at every start.
void hostev_reset(void);
// Tells the host of the first request from peer since the start, with its
// User-Agent (NULL: none). Does nothing while no handler is set.
void hostev_client(uint32_t peer, const char *ua);

#endif  // ORMEX_SERVER_HOSTEV_H
