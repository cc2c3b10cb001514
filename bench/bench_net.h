// Loopback client helpers shared by the benchmarks that talk to a server
// over TCP: a connection with Nagle off, as control points and players
// open theirs, and a send of a whole buffer.
#ifndef ORMEX_BENCH_NET_H
#define ORMEX_BENCH_NET_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

// A connection to 127.0.0.1:port, or -1.
inline int bench_connect(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

// Sends all n bytes at p; false when the peer stopped taking them.
inline bool bench_send(int s, const char *p, size_t n) {
    size_t off = 0;
    while (off < n) {
        ssize_t r = send(s, p + off, n - off, MSG_NOSIGNAL);
        if (r <= 0) {
            return false;
        }
        off += (size_t)r;
    }
    return true;
}

inline bool bench_send(int s, const std::string &t) {
    return bench_send(s, t.data(), t.size());
}

#endif  // ORMEX_BENCH_NET_H
