// The I/O loop over real sockets on 127.0.0.1: waiting connections hold no
// worker, a host that restores SIGPIPE's default survives peers that vanish
// mid-transfer, and running out of descriptors neither spins nor stops the
// server for good.
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <dirent.h>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "content_tree.h"
#include "ormex_internal.h"
#include "../server/loop.h"
#include "server_client.h"

using namespace srvtest;

namespace {

class Loop : public ::testing::Test {
protected:
    void TearDown() override {
        ormex_stop();
        g_media_no_sendfile.store(0);
    }
    tmp_tree tree;
};

// With two workers, dozens of connections that wait (new and silent,
// kept alive after an answer, halfway through a head) leave both free: a
// new client is answered at once, and a stop is still prompt.
TEST_F(Loop, WaitingConnectionsHoldNoWorker) {
    int port = start_server(nullptr, 0, "2");
    ASSERT_GT(port, 0) << ormex_last_error();
    std::vector<std::unique_ptr<client>> held;
    for (int i = 0; i < 32; i++) {
        int from = 10 + i / 8;  // within each address's share
        held.emplace_back(new client(port, 0, from));
        ASSERT_EQ(200, held.back()->ask(get_req("/")).status);
        held.emplace_back(new client(port, 0, from));
        held.emplace_back(new client(port, 0, from));
        // Enough of a head at once to be given the whole head deadline.
        ASSERT_TRUE(held.back()->send("GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(300, 'p') + "\r\n"));
    }
    for (int k = 0; k < 3; k++) {
        client c(port);
        long long t0 = now_ms();
        EXPECT_EQ(200, c.ask(get_req("/description.xml")).status);
        EXPECT_LT(now_ms() - t0, 500);
    }
    // The half heads are completed and answered; the kept-alive ones ask again.
    for (size_t i = 0; i < held.size(); i += 3) {
        EXPECT_EQ(200, held[i]->ask(get_req("/")).status);
        ASSERT_TRUE(held[i + 2]->send("\r\n"));
        EXPECT_EQ(200, held[i + 2]->read().status);
    }
    long long t0 = now_ms();
    ormex_stop();
    EXPECT_LT(now_ms() - t0, 250);
}

// Bodies are read by the loop and error answers drain there: with two
// workers, connections that trickle a body, wait for 100 Continue and
// never send the body, or got a 505 and stay open hold neither worker.
TEST_F(Loop, BodiesAndErrorAnswersHoldNoWorker) {
    int port = start_server(nullptr, 0, "2");
    ASSERT_GT(port, 0) << ormex_last_error();
    std::vector<std::unique_ptr<client>> trickle, expect, bad;
    const std::string post = "POST /ctl/none HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n";
    for (int i = 0; i < 8; i++) {
        trickle.emplace_back(new client(port, 0, 10 + i));
        ASSERT_TRUE(trickle.back()->send(post + "\r\nab"));
        expect.emplace_back(new client(port, 0, 10 + i));
        ASSERT_TRUE(expect.back()->send(post + "Expect: 100-continue\r\n\r\n"));
        bad.emplace_back(new client(port, 0, 10 + i));
        ASSERT_TRUE(bad.back()->send("GET / HTTP/9.9\r\nHost: x\r\n\r\n"));
    }
    for (size_t i = 0; i < expect.size(); i++) {
        EXPECT_EQ(100, expect[i]->read(2000).status);
        EXPECT_EQ(505, bad[i]->read(2000).status);
    }
    for (int k = 0; k < 3; k++) {
        client c(port);
        long long t0 = now_ms();
        EXPECT_EQ(200, c.ask(get_req("/description.xml")).status);
        EXPECT_LT(now_ms() - t0, 500);
    }
    // The bodies, completed, are answered.
    for (auto &t : trickle) {
        ASSERT_TRUE(t->send(std::string(98, 'x')));
    }
    for (auto &t : trickle) {
        EXPECT_EQ(404, t->read(2000).status);
    }
}

// A peer whose whole share is paused streams gets room for a new transfer
// by losing its oldest pause, and no worker is held meanwhile; a request
// that is no transfer gets 503 and every pause stays.
TEST_F(Loop, OldestPausedTransferMakesRoom) {
    tree.file("huge.mp4", (size_t)1 << 30);
    const char *roots[] = {tree.root.c_str()};
    int port = start_server(roots, 1, "2");
    ASSERT_GT(port, 0) << ormex_last_error();
    std::string req = get_req("/m/" + std::string(ormex_object_id_for_path(("D:" + tree.root + "|huge.mp4").c_str())));
    std::vector<int> paused;
    for (int i = 0; i < MAX_CONNS_PER_PEER; i++) {
        paused.push_back(connect_from(port, 2, 4096));
        ASSERT_GE(paused.back(), 0);
        ASSERT_EQ((ssize_t)req.size(), send(paused.back(), req.data(), req.size(), 0));
        usleep(2000);
    }
    // Every transfer has begun (its first bytes wait unread), then fills its
    // socket and parks; an emulated or loaded machine may take a while.
    for (int s : paused) {
        pollfd w{s, POLLIN, 0};
        ASSERT_EQ(1, poll(&w, 1, 20000));
    }
    usleep(500 * 1000);
    {
        client page(port, 0, 2);
        EXPECT_EQ(503, page.ask(get_req("/")).status);
    }
    int fresh = connect_from(port, 2, 0);
    ASSERT_GE(fresh, 0);
    ASSERT_EQ((ssize_t)req.size(), send(fresh, req.data(), req.size(), 0));
    pollfd p{fresh, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 3000));
    char head[16] = {0};
    ASSERT_GT(recv(fresh, head, 15, 0), 12);
    EXPECT_EQ(0, strncmp(head, "HTTP/1.1 200", 12)) << head;
    usleep(100 * 1000);
    // The first two parked at about the same moment (two workers): one of
    // them, the one that waited longest, made the room.
    EXPECT_TRUE(closed_by_peer(paused[0]) || closed_by_peer(paused[1]));
    int open = 0;
    for (int s : paused) {
        open += !closed_by_peer(s);
    }
    EXPECT_EQ(MAX_CONNS_PER_PEER - 1, open);
    close(fresh);
    for (int s : paused) {
        close(s);
    }
}

// Reads n bytes (or until the peer ends), then half-closes and resets the
// connection while the server is still sending.
void vanish_after(int port, const std::string &url, size_t n) {
    client c(port);
    ASSERT_TRUE(c.send(get_req(url)));
    while (c.buf.size() < n && !c.closed) {
        if (c.fill(2000) == 0) {
            break;
        }
    }
    shutdown(c.fd, SHUT_WR);
    usleep(2000);
    linger lg{1, 0};
    setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    c.shut();
}

// The host sets SIGPIPE back to its default after the start (the library
// changes no disposition); peers that send their FIN and then an RST in
// the middle of large transfers make the server's sends fail with EPIPE,
// which must not raise the signal in the host. Kernel and copying sends.
TEST_F(Loop, PeersVanishingMidTransferRaiseNoSigpipe) {
    struct sigaction before;
    sigaction(SIGPIPE, nullptr, &before);
    tree.file("big.mp4", (size_t)256 << 20);
    const char *roots[] = {tree.root.c_str()};
    int port = start_server(roots, 1, "4");
    ASSERT_GT(port, 0) << ormex_last_error();
    signal(SIGPIPE, SIG_DFL);
    std::string url = "/m/" + std::string(ormex_object_id_for_path(("D:" + tree.root + "|big.mp4").c_str()));
    for (int copy = 0; copy < 2; copy++) {
        g_media_no_sendfile.store(copy);
        for (int i = 0; i < 12; i++) {
            vanish_after(port, url, (size_t)(i + 1) << 18);
        }
    }
    usleep(300 * 1000);  // the server meets the resets
    client c(port);
    EXPECT_EQ(200, c.ask(get_req("/")).status);
    sigaction(SIGPIPE, &before, nullptr);
}

// Leaves exactly room free descriptors: the limit is lowered to just above
// the highest open one, the holes below it are filled, and room of the
// fillers are closed again.
bool leave_room(int room) {
    int top = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) {
        return false;
    }
    while (dirent *e = readdir(d)) {
        int fd = atoi(e->d_name);
        top = fd > top ? fd : top;
    }
    closedir(d);
    rlimit rl{};
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = (rlim_t)(top + 1);
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) {
        return false;
    }
    std::vector<int> fillers;
    for (int fd = dup(0); fd >= 0; fd = dup(0)) {
        fillers.push_back(fd);
    }
    for (int i = 0; i < room && !fillers.empty(); i++) {
        close(fillers.back());
        fillers.pop_back();
    }
    return true;
}

long long cpu_ticks(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        return -1;
    }
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char *p = strrchr(buf, ')');
    long long ut = 0;
    long long st = 0;
    // Fields after the name: state, then 10 more before utime and stime.
    if (p == nullptr || sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld", &ut,
                               &st) != 2) {
        return -1;
    }
    return ut + st;
}

// A server in a child process with exactly room descriptors to spare;
// it stops when done is written to.
struct fd_starved_server {
    explicit fd_starved_server(int room) {
        if (pipe(ready) != 0 || pipe(done) != 0) {
            return;
        }
        pid = fork();
        if (pid == 0) {
            int p = start_server(nullptr, 0, "2");
            int ok = p > 0 && leave_room(room);
            int msg = ok ? p : -1;
            ssize_t w = write(ready[1], &msg, sizeof msg);
            char c;
            ssize_t r = read(done[0], &c, 1);
            ormex_stop();
            _exit(w == (ssize_t)sizeof msg && r >= 0 ? 0 : 1);
        }
        if (pid > 0 && read(ready[0], &port, sizeof port) != (ssize_t)sizeof port) {
            port = -1;
        }
    }
    // True when the child stopped cleanly.
    bool finish() {
        if (pid <= 0 || write(done[1], "x", 1) != 1) {
            return false;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    ~fd_starved_server() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (int fd : {ready[0], ready[1], done[0], done[1]}) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    int ready[2] = {-1, -1};
    int done[2] = {-1, -1};
    pid_t pid = -1;
    int port = -1;
};

// A server process whose descriptors run out while clients keep coming
// (each has begun a head, so none is idle to close): it rests instead of
// spinning on the readable listener, and serves again once descriptors are
// free.
TEST_F(Loop, DescriptorExhaustionNeitherSpinsNorStops) {
    fd_starved_server srv(3);  // room for three connections
    ASSERT_GT(srv.port, 0);
    std::vector<std::unique_ptr<client>> held;
    for (int i = 0; i < 12; i++) {
        held.emplace_back(new client(srv.port));
        held.back()->send("G");
        usleep(50 * 1000);  // its byte is read before the next one comes
    }
    long long t0 = cpu_ticks(srv.pid);
    usleep(2000 * 1000);
    long long used = cpu_ticks(srv.pid) - t0;
    long hz = sysconf(_SC_CLK_TCK);
    EXPECT_LT(used, hz * 2 / 20) << "ticks in 2 s: " << used;  // under 5% of a core
    held.clear();
    client c(srv.port);
    EXPECT_EQ(200, c.ask(get_req("/"), 5000).status);
    EXPECT_TRUE(srv.finish());
}

// The connection that takes the last free descriptor is served: the system
// reports no descriptor for the next accept even when nobody else waits,
// and that must not cost the newcomer its place.
TEST_F(Loop, TheLastDescriptorServesItsConnection) {
    fd_starved_server srv(1);
    ASSERT_GT(srv.port, 0);
    for (int i = 0; i < 3; i++) {
        client c(srv.port);
        EXPECT_EQ(200, c.ask(get_req("/"), 5000).status) << "connection " << i;
    }
    EXPECT_TRUE(srv.finish());
}

}  // namespace

// The head reader finds the end of a head however the bytes arrive: every
// form of the empty line, cut into pieces of one, two and three bytes, is
// complete at its last byte and not one byte before; a NUL or a head
// without its end within MAX_HEAD is an error to answer.
TEST(HeadReader, FindsTheEndAcrossEveryCut) {
    const char *heads[] = {
        "GET / HTTP/1.1\nHost: a\n\n",
        "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
        "GET / HTTP/1.1\r\nHost: a\n\r\n",
        "GET / HTTP/1.1\r\nX: \r\r\nHost: a\r\n\r\n",
    };
    std::vector<char> buf(MAX_HEAD + 1);
    for (const char *h : heads) {
        size_t len = strlen(h);
        for (size_t piece = 1; piece <= 3; piece++) {
            conn c = {};
            c.buf = buf.data();
            size_t at = 0;
            int done = 0;
            while (at < len && !done) {
                size_t k = len - at < piece ? len - at : piece;
                memcpy(c.buf + c.n, h + at, k);
                at += k;
                done = conn_head_took(&c, k);
            }
            EXPECT_EQ(done, 1) << h << " in pieces of " << piece;
            EXPECT_EQ(at, len) << h << " in pieces of " << piece;
            EXPECT_EQ(c.bad, 0);
        }
    }
    conn c = {};
    c.buf = buf.data();
    memcpy(c.buf, "GET /\0", 6);
    EXPECT_EQ(conn_head_took(&c, 6), 1);
    EXPECT_EQ(c.bad, 400);
    c = conn{};
    c.buf = buf.data();
    int done = 0;
    for (int i = 0; i < MAX_HEAD && !done; i++) {
        c.buf[c.n] = i % 64 == 63 ? '\n' : 'x';
        done = conn_head_took(&c, 1);
    }
    EXPECT_EQ(done, 1);
    EXPECT_EQ(c.bad, 431);
    EXPECT_EQ(c.n, (size_t)MAX_HEAD);
}
