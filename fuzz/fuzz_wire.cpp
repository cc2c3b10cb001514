// The whole HTTP server over loopback: each input is sent as the bytes of
// one connection (the sending side is then closed), so the reader, the
// pipelining, the router and every handler behind it (descriptions, SOAP,
// media, subscriptions) see it exactly as from a client. The server must
// answer with whole HTTP/1.x status lines or close, within the reader's
// limits, and never crash or leak; crashes in its threads stop the run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz_tree.h"
#include "fuzz_util.h"
#include "ormex_internal.h"

namespace {

constexpr int IO_MS = 3000;     // longest wait for the server at any point
constexpr size_t KEEP = 65536;  // bytes of the answer kept for the checks

int g_fuzz_port;

// Each connection comes from the next 127.x.y.z address, so the closed
// connections waiting out TIME_WAIT never use up the local ports.
int connect_server(void) {
    static uint32_t next = 0;
    for (int attempt = 0; attempt < 100; attempt++) {
        next++;
        int s = socket(AF_INET, SOCK_STREAM, 0);
        FUZZ_CHECK(s >= 0);
        struct sockaddr_in a;
        memset(&a, 0, sizeof a);
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7f000000u | (1u + next % 0xfffffeu));
        if (bind(s, (struct sockaddr *)&a, sizeof a) == 0) {
            a.sin_port = htons((uint16_t)g_fuzz_port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (connect(s, (struct sockaddr *)&a, sizeof a) == 0) {
                return s;
            }
        }
        close(s);
    }
    FUZZ_CHECK(!"no connection to the server");
    return -1;
}

// Sends what the server takes; reads whatever comes meanwhile so that a
// server answering a pipeline is never blocked by this side.
void exchange(int s, const unsigned char *p, size_t n, char *got, size_t *gotn) {
    size_t off = 0;
    bool shut = false;
    for (;;) {
        if (off == n && !shut) {
            shutdown(s, SHUT_WR);
            shut = true;
        }
        struct pollfd pf = {s, (short)(POLLIN | (shut ? 0 : POLLOUT)), 0};
        if (poll(&pf, 1, IO_MS) <= 0) {
            return;
        }
        if (pf.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buf[16384];
            ssize_t k = recv(s, buf, sizeof buf, 0);
            if (k <= 0) {
                return;
            }
            size_t room = KEEP - *gotn;
            size_t take = (size_t)k < room ? (size_t)k : room;
            memcpy(got + *gotn, buf, take);
            *gotn += take;
            continue;
        }
        if (!shut && (pf.revents & POLLOUT)) {
            ssize_t k = send(s, p + off, n - off, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (k < 0) {
                off = n;
            } else {
                off += (size_t)k;
            }
        }
    }
}

// The answer, when there is one, starts with a status line.
void check_answer(const char *got, size_t n) {
    if (n == 0) {
        return;
    }
    FUZZ_CHECK(n >= 12);
    FUZZ_CHECK(memcmp(got, "HTTP/1.1 ", 9) == 0 || memcmp(got, "HTTP/1.0 ", 9) == 0);
    for (int i = 9; i < 12; i++) {
        FUZZ_CHECK(got[i] >= '0' && got[i] <= '9');
    }
    FUZZ_CHECK(got[9] >= '1' && got[9] <= '5');
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    init_once();
    fuzz_tree_make();
    FUZZ_CHECK(ormex_config("ssdp_disable", "1") == 0);
    FUZZ_CHECK(ormex_config("http_workers", "4") == 0);
    FUZZ_CHECK(ormex_start("127.0.0.1", 0, "Fuzz", nullptr, 0) == 0);
    g_fuzz_port = ormex_http_port();
    FUZZ_CHECK(g_fuzz_port > 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t n) {
    static char got[KEEP];
    size_t gotn = 0;
    int s = connect_server();
    exchange(s, data, n, got, &gotn);
    close(s);
    check_answer(got, gotn);
    return 0;
}
