// Platform sockets: IPv4 TCP and UDP sockets, their options, and the
// non-blocking receive, send and datagram calls, each reporting a named
// result (PLAT_AGAIN) where the system says "not now". Sends carry
// MSG_NOSIGNAL and the library's threads block SIGPIPE, so the host's signal
// dispositions stay its own and no set-up call is needed.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "plat.h"

namespace {

// The address arrives in network byte order and is stored as it is; the port arrives in host order
// and is swapped here. The cast keeps 16 bits, so 65536 would become port 0.
void sin_fill(struct sockaddr_in *sa, uint32_t addr_be, int port) {
    memset(sa, 0, sizeof *sa);
    sa->sin_family = AF_INET;
    sa->sin_addr.s_addr = addr_be;
    sa->sin_port = htons((uint16_t)port);
}

int would_block(int e) {
    return e == EAGAIN || e == EWOULDBLOCK;
}

int set_int(sock_t s, int level, int name, int v) {
    return setsockopt(s, level, name, &v, sizeof v) == 0 ? 0 : -1;
}

}  // namespace

void plat_sock_close(sock_t s) {
    if (s >= 0) {
        close(s);
    }
}

// Lingering switched on with a time of 0 makes close() drop unsent data and reset a TCP connection
// instead of ending it in order. The option must be set before the close to have this effect.
void plat_sock_abort(sock_t s) {
    if (s < 0) {
        return;
    }
    struct linger lg;
    lg.l_onoff = 1;
    lg.l_linger = 0;
    setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(s);
}

sock_t plat_tcp_socket(void) {
    return socket(AF_INET, SOCK_STREAM, 0);
}

sock_t plat_udp_socket(void) {
    return socket(AF_INET, SOCK_DGRAM, 0);
}

int plat_sock_reuse_addr(sock_t s) {
    return set_int(s, SOL_SOCKET, SO_REUSEADDR, 1);
}

int plat_sock_reuse_port(sock_t s) {
#ifdef SO_REUSEPORT
    return set_int(s, SOL_SOCKET, SO_REUSEPORT, 1);
#else
    (void)s;
    return -1;
#endif
}

int plat_sock_bind(sock_t s, uint32_t addr_be, int port) {
    struct sockaddr_in sa;
    sin_fill(&sa, addr_be, port);
    return bind(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0 ? 0 : -1;
}

int plat_sock_listen(sock_t s, int backlog) {
    return listen(s, backlog) == 0 ? 0 : -1;
}

// Gives the port in host order. After a bind to port 0 this is how to learn the one the system
// picked.
int plat_sock_port(sock_t s) {
    struct sockaddr_in sa;
    socklen_t len = sizeof sa;
    memset(&sa, 0, sizeof sa);
    if (getsockname(s, reinterpret_cast<struct sockaddr *>(&sa), &len) != 0) {
        return -1;
    }
    return ntohs(sa.sin_port);
}

// Carries no don't-wait flag of its own: on a blocking listener it waits, so PLAT_AGAIN for an
// empty queue needs plat_sock_nonblock first. The peer address is written only on success.
sock_t plat_accept(sock_t ls, uint32_t *peer_be) {
    struct sockaddr_in sa;
    socklen_t len = sizeof sa;
    memset(&sa, 0, sizeof sa);
    sock_t s = accept(ls, reinterpret_cast<struct sockaddr *>(&sa), &len);
    if (s >= 0) {
        *peer_be = sa.sin_addr.s_addr;
        return s;
    }
    int e = errno;
    // ECONNABORTED concerns one connection that died in the queue; the listener itself still
    // works, so it counts as "try again".
    if (would_block(e) || e == EINTR || e == ECONNABORTED) {
        return PLAT_AGAIN;
    }
    // Shortage of descriptors or memory has its own result, because the listener is still good and
    // accepting can succeed once some are freed.
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        return PLAT_NOFD;
    }
    return -1;
}

// PLAT_AGAIN means the handshake is under way on a non-blocking socket. Once the socket turns
// writable, plat_sock_error tells how it ended.
int plat_connect(sock_t s, uint32_t addr_be, int port) {
    struct sockaddr_in sa;
    sin_fill(&sa, addr_be, port);
    if (connect(s, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0) {
        return 0;
    }
    return errno == EINPROGRESS ? PLAT_AGAIN : -1;
}

// 0 means no pending error, a positive value is the errno, and -1 says the query itself failed.
// Reading clears the pending error, so a second call may return 0.
int plat_sock_error(sock_t s) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        return -1;
    }
    return err;
}

int plat_sock_nonblock(sock_t s, int on) {
    int fl = fcntl(s, F_GETFL, 0);
    if (fl < 0) {
        return -1;
    }
    // Starts from the current flags so that the others survive the change.
    fl = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    return fcntl(s, F_SETFL, fl) < 0 ? -1 : 0;
}

int plat_tcp_nodelay(sock_t s, int on) {
    return set_int(s, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
}

// The peer reads end of stream after the data already sent, while this side can still receive.
int plat_shutdown_wr(sock_t s) {
    return shutdown(s, SHUT_WR) == 0 ? 0 : -1;
}

// An interrupted receive reports PLAT_AGAIN like an empty one: the caller
// waits and tries again either way.
long long plat_recv(sock_t s, void *p, size_t n) {
    // On TCP, 0 for a non-zero n is the peer's orderly end, distinct from PLAT_AGAIN.
    ssize_t r = recv(s, p, n, MSG_DONTWAIT);
    if (r >= 0) {
        return (long long)r;
    }
    return would_block(errno) || errno == EINTR ? PLAT_AGAIN : -1;
}

// May take only part of the data: with 1000 bytes offered and 600 returned, the caller still has
// 400 to send.
long long plat_send(sock_t s, const void *p, size_t n) {
    for (;;) {
        ssize_t r = send(s, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            return (long long)r;
        }
        // A zero count goes with an empty request and is reported as failure, so n must be above
        // 0.
        if (r == 0) {
            return -1;
        }
        if (errno == EINTR) {
            continue;
        }
        return would_block(errno) ? PLAT_AGAIN : -1;
    }
}

long long plat_sendto(sock_t s, const void *p, size_t n, uint32_t addr_be, int port) {
    struct sockaddr_in sa;
    sin_fill(&sa, addr_be, port);
    ssize_t r = sendto(s, p, n, 0, reinterpret_cast<const struct sockaddr *>(&sa), sizeof sa);
    return r >= 0 ? (long long)r : -1;
}

// 0 is a valid empty datagram, not an end. One longer than n is cut and its remainder lost. The
// sender's address and port are set only when a datagram was received.
long long plat_recvfrom(sock_t s, void *p, size_t n, uint32_t *addr_be, int *port) {
    struct sockaddr_in from;
    socklen_t len = sizeof from;
    memset(&from, 0, sizeof from);
    ssize_t r = recvfrom(s, p, n, MSG_DONTWAIT, reinterpret_cast<struct sockaddr *>(&from), &len);
    if (r < 0) {
        return would_block(errno) || errno == EINTR ? PLAT_AGAIN : -1;
    }
    *addr_be = from.sin_addr.s_addr;
    *port = ntohs(from.sin_port);
    return (long long)r;
}

// An if_be of 0 leaves the choice of interface to the system.
int plat_mcast_join(sock_t s, uint32_t group_be, uint32_t if_be) {
    struct ip_mreq mr;
    memset(&mr, 0, sizeof mr);
    mr.imr_multiaddr.s_addr = group_be;
    mr.imr_interface.s_addr = if_be;
    return setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr) == 0 ? 0 : -1;
}

// Selects the interface for outgoing multicast only; receiving depends on the joins.
int plat_mcast_if(sock_t s, uint32_t if_be) {
    struct in_addr a;
    a.s_addr = if_be;
    return setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &a, sizeof a) == 0 ? 0 : -1;
}

int plat_mcast_ttl(sock_t s, int ttl) {
    // The option takes a single byte, so only 0 to 255 pass unchanged: 256 would become 0.
    unsigned char v = (unsigned char)ttl;
    return setsockopt(s, IPPROTO_IP, IP_MULTICAST_TTL, &v, sizeof v) == 0 ? 0 : -1;
}

int plat_mcast_loop(sock_t s, int loop) {
    unsigned char v = loop ? 1 : 0;
    return setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &v, sizeof v) == 0 ? 0 : -1;
}

