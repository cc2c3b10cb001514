// Platform layer: the once-only random device, path containment, file
// status of links and special files, listing, positional reads, polling,
// signals during waits, recursive locks and threads.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ormex_internal.h"
#include "tmp_tree.h"

namespace {

// Counts this process's open descriptors by reading the links in /proc/self/fd, so it needs Linux
// procfs. The target must be spelled as the kernel reports it, with links resolved. Returns -1 if
// the directory can't be opened, which no caller can mistake for a count.
int count_fds_to(const char *target) {
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr) {
        return -1;
    }
    for (;;) {
        struct dirent *e = readdir(d);
        if (e == nullptr) {
            break;
        }
        std::string p = std::string("/proc/self/fd/") + e->d_name;
        char buf[256];
        // readlink writes no terminator, so one byte is kept back for it. A target longer than 255
        // bytes can therefore never match.
        ssize_t k = readlink(p.c_str(), buf, sizeof buf - 1);
        // Entries that are not links, such as "." and "..", make readlink fail and are skipped.
        if (k > 0) {
            buf[k] = 0;
            if (strcmp(buf, target) == 0) {
                n++;
            }
        }
    }
    closedir(d);
    return n;
}

// Must be the first test of this program to touch plat_random32: the racing
// first calls are what it checks.
TEST(PlatRandom, RacingFirstCallsOpenTheDeviceOnce) {
    // If the device were already open there would be no first call left to race.
    ASSERT_EQ(count_fds_to("/dev/urandom"), 0) << "device already opened before the race";
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    const int N = 16;
    std::vector<uint32_t> vals(N);
    for (int i = 0; i < N; i++) {
        ts.emplace_back([&, i] {
            // Each thread reports in and then spins on go, so that all 16 leave the loop at nearly
            // the same moment and their first calls overlap.
            ready++;
            while (!go.load()) {
            }
            // Each thread writes only its own element, so the vector needs no lock; the joins
            // below make the values visible here.
            vals[i] = plat_random32();
        });
    }
    while (ready.load() < N) {
    }
    go = true;
    for (auto &t : ts) {
        t.join();
    }
    // The descriptor outlives the threads that caused it to be opened. 0 would mean it was closed
    // again, and 2 or more that the race opened it repeatedly.
    EXPECT_EQ(count_fds_to("/dev/urandom"), 1);
    std::set<uint32_t> distinct(vals.begin(), vals.end());
    // Random values may repeat by chance, so more than 8 distinct ones out of 16 are enough; a
    // constant result would give 1.
    EXPECT_GT(distinct.size(), (size_t)N / 2);
    for (int i = 0; i < 100; i++) {
        plat_random32();
    }
    EXPECT_EQ(count_fds_to("/dev/urandom"), 1);
}

// The root must match as a prefix that ends at a component boundary, which is why "/data/media2"
// is not under "/data/media". The comparison is textual: with the root "/a/", "/a/b" fails and
// "/a//b" passes. Give roots without a trailing slash, except "/" itself.
TEST(PlatPathUnder, Table) {
    struct {
        const char *path;
        const char *root;
        int r;
    } cases[] = {
        {"/data/media", "/data/media", 1},
        {"/data/media/a/b", "/data/media", 1},
        {"/data/media2", "/data/media", 0},
        {"/dat", "/data/media", 0},
        {"/data", "/data/media", 0},
        {"/Data/media", "/data/media", 0},
        {"/anything/at/all", "/", 1},
        {"/", "/", 1},
        {"/a/b", "/a/", 0},
        {"/a//b", "/a/", 1},
        {"/a/", "/a/", 1},
    };
    for (auto &c : cases) {
        EXPECT_EQ(plat_path_under(c.path, c.root), c.r) << c.path << " under " << c.root;
    }
}

// GoogleTest builds a new fixture for each test, so each starts with its own tree. The tree must
// be declared before dir, which is initialised from it.
struct PlatFsTest : ::testing::Test {
    tmp_tree tree;
    std::string dir = tree.root;
    void SetUp() override { ASSERT_FALSE(dir.empty()); }
    // Runs even when an assertion ends a test early, so a forced allocation failure can't leak
    // into the next test.
    void TearDown() override { g_mem_fail_after = 0; }
    std::string at(const char *name) const { return dir + "/" + name; }
    // Inside fixture tests this name hides the POSIX write. A failed assertion here leaves only
    // this helper, and the test itself goes on.
    void write(const char *name, const std::string &data) const {
        FILE *f = fopen(at(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
    }
};

TEST_F(PlatFsTest, StatOfFileDirLinkAndSpecialFiles) {
    write("f.mp4", "12345");
    ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
    ASSERT_EQ(symlink("d", at("ld").c_str()), 0);
    ASSERT_EQ(symlink("missing", at("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0644), 0);

    plat_stat_t st;
    // The last argument chooses whether links are followed: 1 describes the target, 0 the link
    // itself.
    ASSERT_EQ(plat_stat(at("f.mp4").c_str(), &st, 1), 0);
    EXPECT_EQ(st.is_file, 1);
    EXPECT_EQ(st.is_dir, 0);
    EXPECT_EQ(st.is_link, 0);
    EXPECT_EQ(st.size, 5);
    EXPECT_GT(st.mtime, 0);

    plat_stat_t sd;
    plat_stat_t sl;
    ASSERT_EQ(plat_stat(at("d").c_str(), &sd, 1), 0);
    ASSERT_EQ(plat_stat(at("ld").c_str(), &sl, 1), 0);
    // is_link is set even when the link is followed, while the other fields describe the target.
    // Device and inode then equal those of the directory reached directly.
    EXPECT_EQ(sl.is_link, 1);
    EXPECT_EQ(sl.is_dir, 1);
    EXPECT_EQ(sl.dev, sd.dev);
    EXPECT_EQ(sl.ino, sd.ino);
    ASSERT_EQ(plat_stat(at("ld").c_str(), &sl, 0), 0);
    EXPECT_EQ(sl.is_link, 1);
    EXPECT_EQ(sl.is_dir, 0);

    // Following a link without a target fails, but the link itself can still be examined.
    EXPECT_EQ(plat_stat(at("dangling").c_str(), &st, 1), -1);
    ASSERT_EQ(plat_stat(at("dangling").c_str(), &st, 0), 0);
    EXPECT_EQ(st.is_link, 1);
    EXPECT_EQ(st.is_dir, 0);
    EXPECT_EQ(st.is_file, 0);

    ASSERT_EQ(plat_stat(at("fifo").c_str(), &st, 1), 0);
    EXPECT_EQ(st.is_dir, 0);
    EXPECT_EQ(st.is_file, 0);
    ASSERT_EQ(plat_stat("/dev/null", &st, 1), 0);
    EXPECT_EQ(st.is_dir, 0);
    EXPECT_EQ(st.is_file, 0);

    EXPECT_EQ(plat_stat(at("nope").c_str(), &st, 1), -1);
}

TEST_F(PlatFsTest, RealpathResolvesLinksAndDots) {
    ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
    ASSERT_EQ(symlink("d", at("ld").c_str()), 0);
    // The tree's own path may run through a link, so the expected text is built from its resolved
    // form.
    char *canon_dir = plat_realpath(dir.c_str());
    ASSERT_NE(canon_dir, nullptr);
    // Goes through the link to d, back up, and through the link again; the result names d and has
    // no trailing slash. The caller frees the string.
    char *p = plat_realpath((dir + "/ld/../ld/").c_str());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p), std::string(canon_dir) + "/d");
    free(p);
    free(canon_dir);
    EXPECT_EQ(plat_realpath(at("missing").c_str()), nullptr);
    char *root = plat_realpath("/");
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root, "/");
    free(root);
    g_mem_fail_after = 1;
    EXPECT_EQ(plat_realpath(dir.c_str()), nullptr);
}

TEST_F(PlatFsTest, ListingSkipsDotEntries) {
    plat_dir *d = plat_opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    // Even an empty directory holds "." and "..", so an immediate null shows that both are
    // skipped. Other names that begin with a dot, such as ".hid" below, are still returned.
    EXPECT_EQ(plat_readdir(d), nullptr);
    plat_closedir(d);

    write("b", "");
    write(".hid", "");
    d = plat_opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    std::set<std::string> names;
    // The limit keeps a listing that never ends from hanging the test. Names go into a set because
    // readdir promises no order.
    for (int i = 0; i < 10; i++) {
        const char *n = plat_readdir(d);
        if (n == nullptr) {
            break;
        }
        names.insert(n);
    }
    // Asking again after the end must give null again.
    EXPECT_EQ(plat_readdir(d), nullptr);
    plat_closedir(d);
    EXPECT_EQ(names, (std::set<std::string>{"b", ".hid"}));
    plat_closedir(nullptr);
    EXPECT_EQ(plat_opendir(at("missing").c_str()), nullptr);
    EXPECT_EQ(plat_opendir(at("b").c_str()), nullptr);
}

TEST_F(PlatFsTest, PositionalReads) {
    write("f", "0123456789");
    int f = plat_fd_open_ro(at("f").c_str());
    ASSERT_GE(f, 0);
    char buf[16];
    // Only 3 of the 10 bytes lie at or after offset 7, so a request for 16 returns 3. The next
    // read goes back to offset 2, so a read doesn't depend on where the last one ended.
    EXPECT_EQ(plat_fd_read_at(f, 7, buf, sizeof buf), 3);
    EXPECT_EQ(memcmp(buf, "789", 3), 0);
    EXPECT_EQ(plat_fd_read_at(f, 2, buf, 4), 4);
    EXPECT_EQ(memcmp(buf, "2345", 4), 0);
    // An offset at or past the end gives 0, as at end of file, while a negative one is an error.
    EXPECT_EQ(plat_fd_read_at(f, 10, buf, 4), 0);
    EXPECT_EQ(plat_fd_read_at(f, 1000, buf, 4), 0);
    EXPECT_EQ(plat_fd_read_at(f, -1, buf, 4), -1);
    plat_fd_close(f);
    plat_fd_close(-1);
    EXPECT_EQ(plat_fd_open_ro(at("missing").c_str()), -1);
}

// A handle that cannot be allocated must not leave its descriptor or stream
// open behind it.
TEST_F(PlatFsTest, HandleAllocationFailureReleasesTheSystemResource) {
    // The links in /proc show resolved paths, so the count needs this form. It must be obtained
    // before the failure is armed, because plat_realpath allocates too.
    char *canon = plat_realpath(dir.c_str());
    ASSERT_NE(canon, nullptr);
    int dirs_before = count_fds_to(canon);
    g_mem_fail_after = 1;
    EXPECT_EQ(plat_opendir(dir.c_str()), nullptr);
    EXPECT_EQ(count_fds_to(canon), dirs_before);
    free(canon);
}

TEST(PlatPoll, ReadinessBits) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The arguments are the socket, the wanted bits (1 readable, 2 writable), the stop descriptor
    // or -1 for none, and the time-out in milliseconds. 0 means nothing became ready.
    EXPECT_EQ(plat_poll_stop(sv[0], 1, -1, 0), 0);
    EXPECT_EQ(plat_poll_stop(sv[0], 2, -1, 0), 2);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    // The byte is never read, so the socket stays readable through the following calls.
    EXPECT_EQ(plat_poll_stop(sv[0], 3, -1, 100), 3);
    EXPECT_EQ(plat_poll_stop(sv[0], 1, -1, 100), 1);
    EXPECT_EQ(plat_poll_stop(sv[0], 1 | 4 | 8, -1, 100), 1);  // unknown bits ignored
    plat_sock_close(sv[1]);
    // A gone peer counts as readable even when only writability is asked.
    EXPECT_EQ(plat_poll_stop(sv[0], 2, -1, 100) & 1, 1);
    plat_sock_close(sv[0]);
    plat_sock_close(-1);
    // A closed descriptor alone is no readiness.
    EXPECT_EQ(plat_poll_stop(sv[0], 1, -1, 0), 0);
}

// Both back ends of the poller behave alike: a one-shot descriptor is
// reported once and then stays quiet until armed again, a level one while
// it is ready, a removed one never; a wake-up descriptor ends a wait
// without a time-out and is quiet again once drained.
class PlatPoller : public ::testing::TestWithParam<int> {};

TEST_P(PlatPoller, OneShotLevelRemovalAndWakeUps) {
    // The second argument picks the back end: 0 for the native one, 1 for poll.
    plat_poller *p = plat_poller_new(8, GetParam());
    ASSERT_NE(p, nullptr);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // Only the address matters: the poller hands it back in the event to tell which descriptor
    // fired.
    char tag = 0;
    plat_event ev[4];
    ASSERT_EQ(plat_poller_add(p, sv[0], 1 | PLAT_ONESHOT, &tag), 0);
    EXPECT_EQ(plat_poller_wait(p, ev, 4, 0), 0);
    ASSERT_EQ(write(sv[1], "x", 1), 1);
    ASSERT_EQ(plat_poller_wait(p, ev, 4, 1000), 1);
    EXPECT_EQ(ev[0].tag, &tag);
    EXPECT_EQ(ev[0].ready, 1);
    EXPECT_EQ(plat_poller_wait(p, ev, 4, 50), 0);  // still readable, but disarmed
    ASSERT_EQ(plat_poller_mod(p, sv[0], 1 | PLAT_ONESHOT, &tag), 0);
    EXPECT_EQ(plat_poller_wait(p, ev, 4, 1000), 1);
    // Replaces both the wanted bit and the one-shot mode. The unread byte no longer counts, and
    // writability is reported on each wait.
    ASSERT_EQ(plat_poller_mod(p, sv[0], 2, &tag), 0);  // level: writable, again and again
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(plat_poller_wait(p, ev, 4, 1000), 1);
        EXPECT_EQ(ev[0].ready & 2, 2);
    }
    ASSERT_EQ(plat_poller_del(p, sv[0]), 0);
    // The socket is still writable, so silence here can come only from the removal.
    EXPECT_EQ(plat_poller_wait(p, ev, 4, 0), 0);

    plat_wake w;
    ASSERT_EQ(plat_wake_open(&w), 0);
    char wtag = 0;
    ASSERT_EQ(plat_poller_add(p, w.rfd, 1, &wtag), 0);
    std::thread waker([&] {
        plat_sleep_ms(50);
        plat_wake_signal(&w);
        // Two signals before one drain: the drain below must clear both, or the wait after it
        // would still report the descriptor.
        plat_wake_signal(&w);
    });
    uint64_t t0 = plat_now_ms();
    // No time-out, so only the wake-up can end this wait; sv[0] is no longer watched.
    ASSERT_EQ(plat_poller_wait(p, ev, 4, -1), 1);
    EXPECT_EQ(ev[0].tag, &wtag);
    EXPECT_LT(plat_now_ms() - t0, 3000u);
    waker.join();
    plat_wake_drain(&w);
    EXPECT_EQ(plat_poller_wait(p, ev, 4, 0), 0);

    // A peer that is gone is reported as readable on a one-shot descriptor.
    ASSERT_EQ(plat_poller_add(p, sv[0], 1 | PLAT_ONESHOT, &tag), 0);
    plat_sock_close(sv[1]);
    char sink[8];
    // Takes out the byte sent at the start, so that what is reported next comes from the hang-up
    // alone.
    ASSERT_EQ(read(sv[0], sink, sizeof sink), 1);
    ASSERT_EQ(plat_poller_wait(p, ev, 4, 1000), 1);
    EXPECT_EQ(ev[0].ready & 1, 1);
    // Its hang-up reads the same on both back ends: readable and writable.
    EXPECT_EQ(ev[0].ready, PLAT_READ | PLAT_WRITE);
    // The poller goes first, while the descriptors it watches are still open.
    plat_poller_free(p);
    plat_wake_close(&w);
    plat_sock_close(sv[0]);
}

// Runs the test once per back end; the generator puts "native" or "poll" in the test name in place
// of an index.
INSTANTIATE_TEST_SUITE_P(Backends, PlatPoller, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int> &i) {
                             return std::string(i.param ? "poll" : "native");
                         });

// A wait on a socket ends at once when the stop descriptor becomes
// readable, and reports it.
TEST(PlatPoll, StopDescriptorEndsTheWait) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    plat_wake w;
    ASSERT_EQ(plat_wake_open(&w), 0);
    EXPECT_EQ(plat_poll_stop(sv[0], 1, w.rfd, 0), 0);
    std::thread t([&] {
        plat_sleep_ms(50);
        plat_wake_signal(&w);
    });
    uint64_t t0 = plat_now_ms();
    // The socket has no data and there is no time-out, so only the stop descriptor can end the
    // wait. The result is PLAT_STOPPED and not a readiness bit.
    EXPECT_EQ(plat_poll_stop(sv[0], 1, w.rfd, -1), PLAT_STOPPED);
    EXPECT_LT(plat_now_ms() - t0, 3000u);
    t.join();
    // The wake-up was never drained, so w.rfd is still readable; passing -1 keeps it out of this
    // wait.
    EXPECT_EQ(plat_poll_stop(sv[0], 2, -1, 0), 2);  // no stop descriptor: the socket alone
    plat_wake_close(&w);
    close(sv[0]);
    close(sv[1]);
}

// The library's threads start with SIGPIPE blocked, and starting one leaves
// the caller's own mask as it was.
TEST(PlatThread, StartsWithSigpipeBlocked) {
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    // With SIGPIPE already blocked here, the new thread could simply inherit the mask and the test
    // would prove nothing.
    ASSERT_EQ(sigismember(&before, SIGPIPE), 0);
    // Static, because a lambda that converts to a plain function pointer can't capture. It stays
    // -1 if the thread never runs.
    static std::atomic<int> blocked{-1};
    plat_thread t;
    ASSERT_EQ(plat_thread_start(&t, [](void *) -> void * {
        sigset_t m;
        pthread_sigmask(SIG_SETMASK, nullptr, &m);
        blocked = sigismember(&m, SIGPIPE);
        return nullptr;
    }, nullptr), 0);
    plat_thread_join(t);
    EXPECT_EQ(blocked.load(), 1);
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    EXPECT_EQ(sigismember(&after, SIGPIPE), 0);
}

// Empty, but needed: the default action of SIGUSR1 ends the process, whereas a handler merely
// interrupts the blocking call.
void on_usr1(int) {}

// Sends SIGUSR1 to the calling thread after a delay, from a helper thread.
struct Interrupter {
    // Evaluated in the thread that constructs the object, so that thread must also be the one that
    // waits.
    pthread_t target = pthread_self();
    std::thread t;
    explicit Interrupter(int ms) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_usr1;  // no SA_RESTART: the wait is interrupted
        sigaction(SIGUSR1, &sa, nullptr);
        pthread_t me = target;
        t = std::thread([me, ms] {
            usleep(ms * 1000);
            // Aims at the one waiting thread; a signal sent to the whole process could be
            // delivered to another.
            pthread_kill(me, SIGUSR1);
        });
    }
    // Joins at the end of the enclosing block, so the signal has been sent before the next step
    // begins.
    ~Interrupter() { t.join(); }
};

TEST(PlatSignals, InterruptedPollIsATimeoutAndSleepIsNotShortened) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    {
        Interrupter in(50);
        uint64_t t0 = plat_now_ms();
        // The signal arrives after about 50 ms and the wait returns 0, just as if time had run
        // out. Callers that need the full time must check the clock themselves.
        EXPECT_EQ(plat_poll_stop(sv[0], 1, -1, 5000), 0);
        EXPECT_LT(plat_now_ms() - t0, 4000u);
    }
    {
        Interrupter in(30);
        uint64_t t0 = plat_now_ms();
        plat_sleep_ms(200);
        // The signal comes after about 30 ms, so the sleep has to carry on for the remaining time.
        EXPECT_GE(plat_now_ms() - t0, 200u);
    }
    close(sv[0]);
    close(sv[1]);
}

TEST(PlatClock, MonotonicAndWall) {
    uint64_t a = plat_now_ms();
    plat_sleep_ms(20);
    uint64_t b = plat_now_ms();
    EXPECT_GE(b - a, 20u);
    int64_t w = plat_wall_s();
    // The two clocks are read one after the other and may fall in different seconds, hence the
    // tolerance.
    EXPECT_LE(llabs(w - (int64_t)time(nullptr)), 2);
    plat_sleep_ms(0);
    // Zero and negative times must return; a negative value taken as unsigned would sleep for a
    // very long time.
    plat_sleep_ms(-5);
}

TEST(PlatLocks, RecursiveMutexAndTimedWait) {
    plat_mutex m;
    plat_cond c;
    plat_mutex_init(&m);
    plat_cond_init(&c);
    plat_lock(&m);
    plat_lock(&m);
    std::atomic<int> other{-1};
    // Tried from another thread, since the owner of a recursive mutex would always succeed.
    std::thread([&] { other = pthread_mutex_trylock(&m.m); }).join();
    EXPECT_NE(other.load(), 0);
    plat_unlock(&m);
    {
        plat_guard g(&m);  // still held once: re-entering is fine
    }
    uint64_t t0 = plat_now_ms();
    // The mutex is held exactly once here: two locks, one unlock, and a guard that has already
    // released its own. That matters because a wait on a condition gives up a single level.
    plat_cond_wait_ms(&c, &m, 1500);
    uint64_t waited = plat_now_ms() - t0;
    EXPECT_GE(waited, 1400u);
    EXPECT_LT(waited, 5000u);
    plat_unlock(&m);
    // After the last unlock another thread can take the mutex. It has to release it itself, as
    // only the owner may unlock.
    std::thread([&] {
        other = pthread_mutex_trylock(&m.m);
        if (other == 0) {
            pthread_mutex_unlock(&m.m);
        }
    }).join();
    EXPECT_EQ(other.load(), 0);

    // A broadcast ends the wait early.
    std::atomic<bool> flag{false};
    plat_lock(&m);
    std::thread waker([&] {
        plat_sleep_ms(50);
        // The mutex is held here from before the waker starts, so the waker gets it only once the
        // wait below releases it. The broadcast therefore can't fall between the check of flag and
        // the wait.
        plat_guard g(&m);
        flag = true;
        plat_cond_broadcast(&c);
    });
    t0 = plat_now_ms();
    // Loops because a condition wait may wake without a broadcast. A missed broadcast would last
    // the full 4000 ms and break the 3000 ms limit below.
    while (!flag.load() && plat_now_ms() - t0 < 5000) {
        plat_cond_wait_ms(&c, &m, 4000);
    }
    plat_unlock(&m);
    waker.join();
    EXPECT_TRUE(flag.load());
    EXPECT_LT(plat_now_ms() - t0, 3000u);
    pthread_cond_destroy(&c);
    pthread_mutex_destroy(&m.m);
}

// Runs in the new thread and reports that thread's own stack size through arg. On failure the
// caller's 0 stays and fails the lower bound.
void *stack_probe(void *arg) {
    pthread_attr_t attr;
    size_t *out = (size_t *)arg;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, out);
        pthread_attr_destroy(&attr);
    }
    return nullptr;
}

TEST(PlatThread, StartsJoinableThreadWithOneMebibyteStack) {
    size_t size = 0;
    plat_thread t;
    ASSERT_EQ(plat_thread_start(&t, stack_probe, &size), 0);
    plat_thread_join(t);
    EXPECT_GE(size, 1048576u);
    // The upper bound catches a thread that was started with a larger default stack, commonly 8
    // MiB on Linux.
    EXPECT_LT(size, 2u * 1048576u);
}

TEST(PlatIdentity, HostAndOsNames) {
    char full[256];
    ASSERT_EQ(plat_hostname(full, sizeof full), 0);
    EXPECT_GT(strlen(full), 0u);
    size_t len = strlen(full);
    // small has room for three characters and the terminator, so only names of four or more
    // characters overflow it.
    if (len >= 4) {
        // The name does not fit: the system reports an error and the buffer
        // holds "localhost" cut to size.
        char small[4];
        EXPECT_EQ(plat_hostname(small, sizeof small), -1);
        EXPECT_STREQ(small, "loc");
    }
    const char *os = plat_os_name();
    ASSERT_NE(os, nullptr);
    EXPECT_NE(strchr(os, '/'), nullptr);
    EXPECT_LT(strlen(os), 96u);
    // Compares pointers: repeated calls must return the same stored string.
    EXPECT_EQ(plat_os_name(), os);
}

}  // namespace
