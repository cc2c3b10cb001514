// A small HTTP client over loopback for the server tests and benchmarks:
// connects to 127.0.0.1, sends raw bytes and reads whole responses, or a
// head and then its body piece by piece, every wait bounded. Also starts a
// test server with SSDP off and writes media fixtures.
#ifndef SERVER_CLIENT_H
#define SERVER_CLIENT_H

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

#include "ormex.h"

namespace srvtest {

inline long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A connection to 127.0.0.1:port from 127.0.0.<host> (all of 127/8 is
// this machine; host 0 lets the system choose). rcvbuf > 0 shrinks the
// receive buffer before connecting, so a client that stops reading holds
// back the server quickly.
inline int connect_from(int port, int host, int rcvbuf) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) {
        return -1;
    }
    if (rcvbuf > 0) {
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    }
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(0x7f000000u | (uint32_t)host);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if ((host != 0 && bind(s, reinterpret_cast<sockaddr *>(&src), sizeof src) != 0) ||
        connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

inline int tcp_connect(int port, int rcvbuf = 0) { return connect_from(port, 0, rcvbuf); }

// True when the peer's FIN or reset has arrived on s, even behind unread
// data; nothing is read.
inline bool closed_by_peer(int s) {
    pollfd p{s, (short)(POLLIN | POLLRDHUP), 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

struct response {
    int status = 0;
    std::string head;  // status line and headers, with the final CR LF CR LF
    std::string body;
    std::map<std::string, std::string> h;  // lower-case names, first occurrence
    bool ok = false;                       // a whole response was read
    bool has(const std::string &n) const { return h.count(n) != 0; }
    std::string get(const std::string &n) const {
        auto it = h.find(n);
        return it == h.end() ? std::string() : it->second;
    }
};

class client {
public:
    explicit client(int port, int rcvbuf = 0) : fd(tcp_connect(port, rcvbuf)) {}
    // From 127.0.0.<from>.
    client(int port, int rcvbuf, int from) : fd(connect_from(port, from, rcvbuf)) {}
    ~client() { shut(); }
    client(const client &) = delete;
    client &operator=(const client &) = delete;

    // reset: end with a reset instead of a FIN.
    void shut(bool reset = false) {
        if (fd >= 0) {
            if (reset) {
                linger l = {1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            }
            close(fd);
        }
        fd = -1;
    }
    // Sends all of s; with timeout_ms >= 0, fails once the socket has taken
    // nothing for that long instead of blocking.
    bool send(const std::string &s, int timeout_ms = -1) {
        size_t off = 0;
        int flags = MSG_NOSIGNAL | (timeout_ms >= 0 ? MSG_DONTWAIT : 0);
        while (off < s.size()) {
            ssize_t r = ::send(fd, s.data() + off, s.size() - off, flags);
            if (r > 0) {
                off += (size_t)r;
                continue;
            }
            pollfd p{fd, POLLOUT, 0};
            if (r == 0 || timeout_ms < 0 || (errno != EAGAIN && errno != EWOULDBLOCK) ||
                poll(&p, 1, timeout_ms) <= 0) {
                return false;
            }
        }
        return true;
    }
    // Receives more into buf; 1 data, 0 time-out, -1 closed or reset.
    int fill(int timeout_ms) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, timeout_ms);
        if (r <= 0) {
            return 0;
        }
        char tmp[65536];
        ssize_t n = recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) {
            closed = true;
            return -1;
        }
        buf.append(tmp, (size_t)n);
        return 1;
    }
    // Reads one response head into r (status 0: not an HTTP/1.1 status
    // line); the body stays in buf. False when the peer closed or time ran
    // out first.
    bool read_head(response *r, int timeout_ms) {
        long long end = now_ms() + timeout_ms;
        size_t he;
        while ((he = buf.find("\r\n\r\n")) == std::string::npos) {
            if (closed || now_ms() >= end) {
                return false;
            }
            fill(50);
        }
        r->head = buf.substr(0, he + 4);
        buf.erase(0, he + 4);
        parse_head(r);
        return true;
    }
    // Hands the next n body bytes to sink(bytes, k, offset) as they come;
    // false when the peer closed first or sent nothing for idle_ms (*got
    // tells how many came).
    template <typename F>
    bool read_body(long long n, int idle_ms, long long *got, F sink) {
        *got = 0;
        long long end = now_ms() + idle_ms;
        while (*got < n) {
            if (buf.empty()) {
                int r = closed || now_ms() >= end ? -1 : fill(50);
                if (r < 0) {
                    return false;
                }
                if (r > 0) {
                    end = now_ms() + idle_ms;
                }
                continue;
            }
            size_t k = buf.size() < (size_t)(n - *got) ? buf.size() : (size_t)(n - *got);
            sink(buf.data(), k, *got);
            buf.erase(0, k);
            *got += (long long)k;
        }
        return true;
    }
    // Reads one response; a HEAD answer (head_only) has no body whatever
    // Content-Length says.
    response read(int timeout_ms = 5000, bool head_only = false) {
        response r;
        long long end = now_ms() + timeout_ms;
        if (!read_head(&r, timeout_ms)) {
            return r;
        }
        size_t want = head_only ? 0 : (size_t)std::stoll(r.has("content-length") ? r.get("content-length") : "0");
        while (buf.size() < want) {
            if (now_ms() >= end) {
                return r;
            }
            if (fill(50) < 0) {
                break;
            }
        }
        size_t take = buf.size() < want ? buf.size() : want;
        r.body = buf.substr(0, take);
        buf.erase(0, take);
        r.ok = take == want;
        return r;
    }
    // True once the peer has closed (EOF or reset) within timeout_ms; what
    // arrives meanwhile is kept in buf.
    bool wait_closed(int timeout_ms) {
        long long end = now_ms() + timeout_ms;
        while (!closed && now_ms() < end) {
            fill(50);
        }
        return closed;
    }
    // One request and its response.
    response ask(const std::string &req, int timeout_ms = 5000, bool head_only = false) {
        if (!send(req)) {
            return response();
        }
        return read(timeout_ms, head_only);
    }

    int fd;
    std::string buf;
    bool closed = false;

private:
    static std::string lower(std::string s) {
        for (char &c : s) {
            c = (char)tolower((unsigned char)c);
        }
        return s;
    }
    static void parse_head(response *r) {
        size_t eol = r->head.find("\r\n");
        std::string line = r->head.substr(0, eol);
        if (line.size() >= 12 && line.compare(0, 9, "HTTP/1.1 ") == 0) {
            r->status = std::stoi(line.substr(9, 3));
        }
        size_t p = eol + 2;
        while (p < r->head.size()) {
            size_t e = r->head.find("\r\n", p);
            if (e == std::string::npos || e == p) {
                break;
            }
            std::string l = r->head.substr(p, e - p);
            size_t c = l.find(':');
            if (c != std::string::npos) {
                std::string v = l.substr(c + 1);
                size_t b = v.find_first_not_of(' ');
                v = b == std::string::npos ? "" : v.substr(b);
                r->h.emplace(lower(l.substr(0, c)), v);
            }
            p = e + 2;
        }
    }
};

inline std::string get_req(const std::string &path, const std::string &extra = "",
                           const std::string &method = "GET") {
    return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

// Starts the server on 127.0.0.1 with a system-chosen port and SSDP off;
// the port, or -1 with the message printed by the caller's assertion.
inline int start_server(const char *const *roots, int nroots, const char *workers = "16") {
    ormex_config("ssdp_disable", "1");
    ormex_config("http_workers", workers);
    if (ormex_start("127.0.0.1", 0, "Test Server", roots, nroots) != 0) {
        return -1;
    }
    return ormex_http_port();
}

// A file whose bytes are a known pattern (byte i is (i * 7 + seed) % 251),
// so any wrong offset shows.
inline std::string pattern(size_t n, int seed = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        s[i] = (char)((i * 7 + (size_t)seed) % 251);
    }
    return s;
}

inline bool write_file(const std::string &path, const std::string &data) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) {
        return false;
    }
    bool ok = ::write(fd, data.data(), data.size()) == (ssize_t)data.size();
    close(fd);
    return ok;
}

}  // namespace srvtest

#endif  // SERVER_CLIENT_H
