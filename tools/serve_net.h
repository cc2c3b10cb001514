// ormex-serve's view of this machine's network: which interface a TV can
// reach, whether an address is this machine's, and why a port cannot be
// bound, in words with a hint.
#ifndef ORMEX_SERVE_NET_H
#define ORMEX_SERVE_NET_H

#include <stddef.h>

// The first IPv4 address of an interface that is up, not loopback and
// multicast-capable, into addr (and its interface into ifname). 0, or -1
// when there is none.
int serve_net_pick(char *addr, size_t addrn, char *ifname, size_t ifn);

// The interface holding IPv4 address addr, into ifname. 1 when the address
// is this machine's and its interface is up, else 0.
int serve_net_has(const char *addr, char *ifname, size_t ifn);

// Every IPv4 address of the interfaces that are up, ", "-separated.
void serve_net_addresses(char *out, size_t outn);

// Why addr:port cannot be served on, found by binding a TCP socket there
// as the server does: the reason in words with a hint for the user, into
// out. 0 when the bind works (the failure lies elsewhere).
int serve_net_why(const char *addr, int port, char *out, size_t outn);

#endif
