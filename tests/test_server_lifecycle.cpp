// Server start and stop over real sockets on 127.0.0.1: argument checks and
// their messages, the chosen port and the URLs, a second start, a port in
// use, stopping, the 503 of a full connection queue, a start without any
// worker, and the lifecycle lock.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "content_tree.h"
#include "ormex_internal.h"
#include "server_client.h"

using namespace srvtest;

namespace {

static_assert(std::is_same<decltype(g_running), std::atomic<int>>::value, "g_running is atomic");
static_assert(std::is_same<decltype(g_stop), std::atomic<int>>::value, "g_stop is atomic");
static_assert(std::is_same<decltype(g_moderation_ms), std::atomic<int>>::value,
              "g_moderation_ms is atomic");

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        ormex_config("ssdp_disable", "1");
        ormex_config("http_workers", nullptr);
        tree.file("clip.mp4", 1000);
    }
    void TearDown() override {
        ormex_stop();
        ormex_config("http_workers", nullptr);
    }
    tmp_tree tree;
};

// A port that nothing listens on right now.
int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

TEST_F(Lifecycle, StartArgumentsAreChecked) {
    const char *one[] = {"x"};
    struct row {
        const char *bind;
        int port;
        const char *const *roots;
        int nroots;
        const char *msg;
    } rows[] = {
        {nullptr, 0, nullptr, 0, "bind_ip must be an IPv4 literal of one interface"},
        {"10.0.0.1000", 0, nullptr, 0, "bind_ip must be an IPv4 literal of one interface"},
        {"localhost", 0, nullptr, 0, "bind_ip must be an IPv4 literal of one interface"},
        {"0.0.0.0", 0, nullptr, 0, "refusing to bind 0.0.0.0: pick one interface address (D1)"},
        {"255.255.255.255", 0, nullptr, 0,
         "refusing to bind 255.255.255.255: pick one interface address (D1)"},
        {"239.255.255.250", 0, nullptr, 0,
         "refusing to bind 239.255.255.250: pick one interface address (D1)"},
        {"224.0.0.1", 0, nullptr, 0, "refusing to bind 224.0.0.1: pick one interface address (D1)"},
        {"127.0.0.1", -1, nullptr, 0, "http_port must be 0..65535"},
        {"127.0.0.1", 65536, nullptr, 0, "http_port must be 0..65535"},
        {"127.0.0.1", 0, nullptr, 2, "roots/nroots mismatch"},
        {"127.0.0.1", 0, one, -1, "roots/nroots mismatch"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.msg);
        EXPECT_EQ(-1, ormex_start(r.bind, r.port, "n", r.roots, r.nroots));
        EXPECT_STREQ(r.msg, ormex_last_error());
        EXPECT_EQ(0, ormex_last_code());
        EXPECT_EQ(0, ormex_is_running());
    }
}

TEST_F(Lifecycle, PortZeroSecondStartAndStop) {
    const char *roots[] = {tree.root.c_str()};
    ASSERT_EQ(0, ormex_start("127.0.0.1", 0, "Lc", roots, 1)) << ormex_last_error();
    int port = ormex_http_port();
    ASSERT_GT(port, 0);
    EXPECT_EQ(1, ormex_is_running());
    EXPECT_EQ("http://127.0.0.1:" + std::to_string(port) + "/description.xml",
              std::string(ormex_description_url()));
    {
        client c(port);
        EXPECT_EQ(200, c.ask(get_req("/")).status);
    }

    EXPECT_EQ(-2, ormex_start("127.0.0.1", 0, "Other", nullptr, 0));
    EXPECT_STREQ("already running", ormex_last_error());
    EXPECT_EQ(port, ormex_http_port());
    EXPECT_EQ(1, ormex_root_count());

    ormex_stop();
    EXPECT_EQ(0, ormex_is_running());
    EXPECT_EQ(0, ormex_http_port());
    EXPECT_STREQ("", ormex_description_url());
    EXPECT_EQ(0, ormex_root_count());
    EXPECT_EQ(-1, tcp_connect(port));
}

TEST_F(Lifecycle, PortInUseFailsAndKeepsPaths) {
    int busy = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(busy, reinterpret_cast<sockaddr *>(&a), sizeof a));
    ASSERT_EQ(0, listen(busy, 4));
    socklen_t len = sizeof a;
    getsockname(busy, reinterpret_cast<sockaddr *>(&a), &len);
    int port = ntohs(a.sin_port);

    const char *roots[] = {tree.root.c_str()};
    EXPECT_EQ(-3, ormex_start("127.0.0.1", port, "Lc", roots, 1));
    std::string want = "bind 127.0.0.1:" + std::to_string(port) + ": address already in use";
    EXPECT_EQ(want, ormex_last_error());
    EXPECT_EQ(0, ormex_is_running());
    EXPECT_EQ(1, ormex_root_count());
    close(busy);

    // Stopping a stopped server unshares every path and does nothing else.
    ormex_stop();
    EXPECT_EQ(0, ormex_root_count());
    EXPECT_EQ(0, ormex_is_running());
}

TEST_F(Lifecycle, FriendlyNameDefaultsToVeldrix) {
    for (const char *name : {(const char *)nullptr, ""}) {
        ASSERT_EQ(0, ormex_start("127.0.0.1", 0, name, nullptr, 0)) << ormex_last_error();
        client c(ormex_http_port());
        response r = c.ask(get_req("/description.xml"));
        EXPECT_NE(std::string::npos, r.body.find("<friendlyName>VELDRIX</friendlyName>"));
        ormex_stop();
    }
}

// Clients read "001" as octal: the URLs carry the canonical address.
TEST_F(Lifecycle, LeadingZeroBindAddressIsWrittenCanonically) {
    std::string file = tree.p("clip.mp4");
    const char *roots[] = {file.c_str()};
    ASSERT_EQ(0, ormex_start("127.000.000.001", 0, "Lc", roots, 1)) << ormex_last_error();
    std::string base = "http://127.0.0.1:" + std::to_string(ormex_http_port());
    EXPECT_EQ(base + "/description.xml", std::string(ormex_description_url()));
    std::string didl = ormex_didl_for("0", 0, 10);
    EXPECT_NE(std::string::npos, didl.find(">" + base + "/m/")) << didl;
    EXPECT_EQ(std::string::npos, didl.find("127.000")) << didl;
}

// Reads until the peer closes or 3 s pass; what arrived.
std::string drain(int s) {
    std::string got;
    long long end = now_ms() + 3000;
    while (now_ms() < end) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        char buf[4096];
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        got.append(buf, (size_t)n);
    }
    return got;
}

// Capacity: a peer holds at most its share; past it, its own oldest idle
// connection is closed to make room, and when none of its connections is
// idle (each has begun a head) its slowest head. Peers are told apart by
// address.
TEST_F(Lifecycle, FullLoopEvictsIdleThenAnswers503) {
    ormex_config("http_workers", "2");
    ASSERT_EQ(0, ormex_start("127.0.0.1", 0, "Lc", nullptr, 0)) << ormex_last_error();
    int port = ormex_http_port();
    std::vector<int> held;
    for (int i = 0; i < MAX_CONNS_PER_PEER; i++) {
        held.push_back(connect_from(port, 2, 0));
        ASSERT_GE(held.back(), 0);
        usleep(200);  // the loop takes them in this order
    }
    usleep(300 * 1000);
    // The share is full of idle connections: the oldest makes room.
    client fresh(port);
    int extra = connect_from(port, 2, 0);
    ASSERT_GE(extra, 0);
    const std::string req = "GET / HTTP/1.1\r\n\r\n";
    ASSERT_EQ((ssize_t)req.size(), send(extra, req.data(), req.size(), 0));
    pollfd p{extra, POLLIN, 0};
    EXPECT_EQ(1, poll(&p, 1, 3000));
    usleep(100 * 1000);
    EXPECT_TRUE(closed_by_peer(held[0]));
    EXPECT_FALSE(closed_by_peer(held[1]));
    EXPECT_EQ(200, fresh.ask(get_req("/")).status);  // another peer is untouched
    close(extra);
    for (int h : held) {
        close(h);
    }
    held.clear();
    // A second peer whose every connection of the share has begun a head:
    // the one that has sent the least for the longest makes room. (A peer
    // of its own, so that no connection of the first part, closed but
    // perhaps not yet seen closed, could make room.)
    for (int i = 0; i < MAX_CONNS_PER_PEER; i++) {
        held.push_back(connect_from(port, 3, 0));
        ASSERT_GE(held.back(), 0);
        const char *part = i == 0 ? "G" : "GET / HTTP/1.1\r\n";
        ASSERT_EQ((ssize_t)strlen(part), send(held.back(), part, strlen(part), 0));
    }
    // Time for the loop to read every first byte on a loaded machine.
    usleep(1000 * 1000);
    int busy = connect_from(port, 3, 0);
    ASSERT_EQ((ssize_t)req.size(), send(busy, req.data(), req.size(), 0));
    std::string r = drain(busy);
    EXPECT_EQ(0u, r.find("HTTP/1.1 400 ")) << r << " (a head without Host, answered)";
    EXPECT_TRUE(closed_by_peer(held[0])) << "the slowest head";
    EXPECT_FALSE(closed_by_peer(held[1]));
    close(busy);
    EXPECT_EQ(200, fresh.ask(get_req("/")).status);
    for (int s : held) {
        close(s);
    }
    long long t0 = now_ms();
    ormex_stop();
    EXPECT_LT(now_ms() - t0, 250);
}

// A pool without a single worker could never answer: the start fails with
// -5 and leaves nothing running, even though the loop thread could start.
// A pool that got some of its workers runs with them.
TEST_F(Lifecycle, NoWorkerThreadFailsTheStart) {
    ormex_config("http_workers", "4");
    int port = free_port();
    g_worker_start_fail.store(4);
    EXPECT_EQ(-5, ormex_start("127.0.0.1", port, "Lc", nullptr, 0));
    EXPECT_STREQ("thread start failed", ormex_last_error());
    EXPECT_EQ(0, ormex_is_running());
    EXPECT_EQ(-1, tcp_connect(port));

    g_worker_start_fail.store(3);
    ASSERT_EQ(0, ormex_start("127.0.0.1", port, "Lc", nullptr, 0)) << ormex_last_error();
    EXPECT_EQ(0, g_worker_start_fail.load());
    client a(port);
    client b(port);
    EXPECT_EQ(200, a.ask(get_req("/", "Connection: close\r\n")).status);
    EXPECT_EQ(200, b.ask(get_req("/")).status);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The same when the system refuses every thread: nothing is left running
// and a later start works. Thread stacks are made impossible by an
// address-space limit, in a child process of its own (reused stacks of
// earlier threads would otherwise let creation succeed).
void start_without_threads(int port) {
    ormex_config("ssdp_disable", "1");
    ormex_config("http_workers", "4");
    std::string probe = ormex_udn();  // everything start allocates is warm
    (void)probe;
    long pages = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f == nullptr || fscanf(f, "%ld", &pages) != 1) {
        _exit(10);
    }
    fclose(f);
    rlimit old;
    getrlimit(RLIMIT_AS, &old);
    rlimit tight = old;
    tight.rlim_cur = (rlim_t)pages * (rlim_t)sysconf(_SC_PAGESIZE) + 256 * 1024;
    setrlimit(RLIMIT_AS, &tight);
    int rc = ormex_start("127.0.0.1", port, "Lc", nullptr, 0);
    setrlimit(RLIMIT_AS, &old);
    if (rc != -5 || strcmp(ormex_last_error(), "thread start failed") != 0) {
        _exit(11);
    }
    if (ormex_is_running() != 0 || ormex_http_port() != 0) {
        _exit(12);
    }
    int s = tcp_connect(port);
    if (s >= 0) {
        _exit(13);  // the listening socket was left open
    }
    if (ormex_start("127.0.0.1", port, "Lc", nullptr, 0) != 0) {
        _exit(14);  // something of the failed start was left behind
    }
    client c(port);
    if (c.ask(get_req("/")).status != 200) {
        _exit(15);
    }
    ormex_stop();
    _exit(0);
}
#endif

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// "" when a soft RLIMIT_AS set here reads back, else why not: an emulator
// such as qemu-user accepts the limit and leaves it unapplied, since it
// would bind the emulator itself.
std::string address_limit_unapplied() {
    rlimit old;
    if (getrlimit(RLIMIT_AS, &old) != 0) {
        return std::string("getrlimit(RLIMIT_AS): ") + strerror(errno);
    }
    rlim_t page = (rlim_t)sysconf(_SC_PAGESIZE);
    rlimit probe = old;
    probe.rlim_cur = (old.rlim_cur == RLIM_INFINITY ? old.rlim_max : old.rlim_cur) - page;
    if (setrlimit(RLIMIT_AS, &probe) != 0) {
        return std::string("setrlimit(RLIMIT_AS): ") + strerror(errno);
    }
    rlimit now;
    int got = getrlimit(RLIMIT_AS, &now);
    setrlimit(RLIMIT_AS, &old);
    if (got != 0 || now.rlim_cur != probe.rlim_cur) {
        return "the system accepts RLIMIT_AS without applying it (as an emulator does)";
    }
    return "";
}

// "" when this program can start itself again, as the thread-safe death
// test does; an emulator without binfmt_misc cannot (exec: ENOEXEC).
std::string cannot_start_itself() {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        char self[] = "/proc/self/exe";
        char list[] = "--gtest_list_tests";
        char none[] = "--gtest_filter=-*";
        char *argv[] = {self, list, none, nullptr};
        execv(self, argv);
        _exit(errno == ENOEXEC ? 126 : 127);
    }
    int st = 0;
    if (pid < 0 || waitpid(pid, &st, 0) != pid) {
        return "fork failed";
    }
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) {
        return "";
    }
    if (WIFEXITED(st) && WEXITSTATUS(st) == 126) {
        return "the system cannot start this test program again (ENOEXEC: an emulator "
               "without binfmt_misc)";
    }
    return "this test program could not be started again";
}
#endif

TEST_F(Lifecycle, SystemRefusingThreadsFailsTheStart) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "sanitizer runtimes reserve address space beyond any tight limit";
#else
    std::string why = cannot_start_itself();
    if (why.empty()) {
        why = address_limit_unapplied();
    }
    if (!why.empty()) {
        GTEST_SKIP() << why;
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    int port = free_port();
    EXPECT_EXIT(start_without_threads(port), ::testing::ExitedWithCode(0), "");
#endif
}

// ormex_start, ormex_stop and ormex_config all wait for g_life_lock.
TEST_F(Lifecycle, StartStopAndConfigShareTheLifecycleLock) {
    init_once();
    struct call {
        const char *what;
        void (*fn)();
    } calls[] = {
        {"start", [] { ormex_start("127.0.0.1", 0, "Lc", nullptr, 0); }},
        {"stop", [] { ormex_stop(); }},
        {"config", [] { ormex_config("max_age", "120"); }},
    };
    for (const call &c : calls) {
        SCOPED_TRACE(c.what);
        std::atomic<int> done{0};
        plat_lock(&g_life_lock);
        std::thread t([&] {
            c.fn();
            done.store(1);
        });
        usleep(300 * 1000);
        EXPECT_EQ(0, done.load());
        plat_unlock(&g_life_lock);
        t.join();
        EXPECT_EQ(1, done.load());
    }
    ormex_config("max_age", nullptr);
}

// Host threads call the identity and configuration functions while another
// starts and stops the server; every answer fits one state or the other.
TEST_F(Lifecycle, HostCallsDuringStartAndStop) {
    std::atomic<int> stop{0};
    std::atomic<int> bad{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 3; i++) {
        ts.emplace_back([&] {
            for (int k = 0; k < 20000 && stop.load() == 0; k++) {
                int rc = ormex_config("max_age", "600");
                if (rc != 0 && rc != -2) {
                    bad++;
                }
                if (strncmp(ormex_udn(), "uuid:", 5) != 0) {
                    bad++;
                }
                ormex_is_running();
                ormex_http_port();
            }
        });
    }
    for (int i = 0; i < 10; i++) {
        ASSERT_EQ(0, ormex_start("127.0.0.1", 0, "Lc", nullptr, 0)) << ormex_last_error();
        ormex_stop();
    }
    stop.store(1);
    for (std::thread &t : ts) {
        t.join();
    }
    EXPECT_EQ(0, bad.load());
    ormex_config("max_age", nullptr);
}

}  // namespace
