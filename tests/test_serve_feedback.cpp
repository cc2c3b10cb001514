// What ormex-serve tells its user, run as a process: the errors of a start
// that cannot serve (in words, with a hint, before anything else), the
// warnings of what cannot be read, the line that says who can see the
// server, the usage errors, and a stop during a slow scan.
#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ormex.h"

#include "serve_child.h"

namespace {

using namespace serve_test;

// A scratch folder every user may enter, removed at the end.
struct scratch {
    std::string dir;
    scratch() {
        char tmpl[] = "/tmp/ormex-feedback-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) {
            dir = tmpl;
            chmod(tmpl, 0755);
        }
    }
    ~scratch() {
        std::string cmd = "chmod -R u+rwx '" + dir + "' && rm -rf '" + dir + "'";
        if (!dir.empty() && system(cmd.c_str()) != 0)
            ADD_FAILURE() << cmd;
    }
    void file(const std::string &rel, mode_t mode) {
        std::string p = dir + "/" + rel;
        int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd >= 0) {
            ssize_t w = write(fd, "x", 1);
            (void)w;
            close(fd);
        }
        chmod(p.c_str(), mode);
    }
    void folder(const std::string &rel, mode_t mode) {
        std::string p = dir + "/" + rel;
        mkdir(p.c_str(), 0755);
        file(rel + "/inside.mp3", 0644);
        chmod(p.c_str(), mode);
    }
};

// The words that run ormex-serve as the unprivileged user "nobody", or
// empty when this process cannot (not root, or no setpriv).
std::vector<std::string> as_nobody() {
    if (geteuid() != 0 || system("command -v setpriv >/dev/null 2>&1") != 0)
        return {};
    return {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
}

bool can_bind_low_ports_unprivileged() {
    FILE *f = fopen("/proc/sys/net/ipv4/ip_unprivileged_port_start", "r");
    int start = 1024;
    if (f != nullptr) {
        if (fscanf(f, "%d", &start) != 1)
            start = 1024;
        fclose(f);
    }
    return start <= 80;
}

// A listening socket on 127.0.0.1 that holds a port; its number.
int hold_port(int *fd) {
    *fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (*fd < 0 || bind(*fd, (sockaddr *)&a, sizeof a) != 0 || listen(*fd, 1) != 0 ||
        getsockname(*fd, (sockaddr *)&a, &n) != 0)
        return -1;
    return ntohs(a.sin_port);
}

std::string samples() {
    const char *src = getenv("ORMEX_SRC_DIR");
    return std::string(src != nullptr ? src : ".") + "/samples";
}

struct usage_case {
    const char *what;
    std::vector<std::string> args;
    int code;
    std::vector<std::string> want;
    std::vector<std::string> absent;
};

// Options and folders that are wrong before anything is served: the exit
// status tells a usage error (2) from a failure to start (1), and no line
// pretends that sharing began.
TEST(ServeFeedback, UsageAndStartErrorsInWords) {
    int held = -1;
    int port = hold_port(&held);
    ASSERT_GT(port, 0);
    scratch s;
    const std::string busy = std::to_string(port);
    const std::vector<usage_case> cases = {
        {"--version", {"--version"}, 0, {"ormex-serve 1.0.0"}, {"serving"}},
        {"a value forgotten before the next option", {"--name", "--watch", samples()}, 2,
         {"--name needs a value (got the option '--watch')"}, {"serving", "shared"}},
        {"a folder given as the name", {"--no-ssdp", "--name", s.dir}, 2,
         {"--name needs a value: '" + s.dir + "' is a folder"}, {"serving", "shared"}},
        {"a missing folder", {"--no-ssdp", "--port", "0", "/nonexistent/ormex-feedback"}, 1,
         {"no such file or folder: /nonexistent/ormex-feedback"}, {"serving", "shared", "description:"}},
        {"the port is in use", {"--no-ssdp", "--port", busy, samples()}, 1,
         {"port " + busy + " on 127.0.0.1 is already in use; try --port " + std::to_string(port + 1)},
         {"serving", "shared", "description:"}},
        {"an address that is not this machine's", {"--no-ssdp", "--bind", "192.0.2.1", "--port", "0", samples()}, 1,
         {"192.0.2.1 is not an address of this machine; its addresses: ", "127.0.0.1"},
         {"serving", "shared", "description:"}},
    };
    for (const usage_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        EXPECT_EQ(run(c.args, &out), c.code) << out;
        for (const std::string &w : c.want)
            EXPECT_NE(out.find(w), std::string::npos) << w << "\n" << out;
        for (const std::string &a : c.absent)
            EXPECT_EQ(out.find(a), std::string::npos) << a << "\n" << out;
    }
    close(held);
}

TEST(ServeFeedback, LowPortWithoutTheRightIsExplained) {
    std::vector<std::string> before = as_nobody();
    if (before.empty() && geteuid() == 0)
        GTEST_SKIP() << "root without setpriv cannot run ormex-serve unprivileged";
    if (can_bind_low_ports_unprivileged())
        GTEST_SKIP() << "this system lets every user bind port 80";
    std::string out;
    EXPECT_EQ(run({"--no-ssdp", "--port", "80", samples()}, &out, before), 1) << out;
    EXPECT_NE(out.find("ports below 1024 need root or CAP_NET_BIND_SERVICE"), std::string::npos) << out;
    EXPECT_EQ(out.find("serving"), std::string::npos) << out;
}

// Serves until the "serving" line, then stops it with SIGTERM; the output.
std::string serve_and_stop(const std::vector<std::string> &args,
                           const std::vector<std::string> &before = {}) {
    child c = spawn(args, before);
    EXPECT_TRUE(read_until(c, "press Ctrl-C", 10000)) << c.text;
    EXPECT_EQ(stop(c), 0) << c.text;
    return c.text;
}

TEST(ServeFeedback, NoFolderSaysItSharesTheSamplesAndWhoSeesIt) {
    std::string out = serve_and_stop({"--no-ssdp", "--port", "0"});
    EXPECT_NE(out.find("no folder given: sharing the samples in "), std::string::npos) << out;
    EXPECT_NE(out.find("to share your own: ormex-serve --bind auto"), std::string::npos) << out;
    EXPECT_NE(out.find("shared \"samples\": 1 song, 1 video, 1 picture in "), std::string::npos) << out;
    EXPECT_NE(out.find("only this machine can see it; use --bind auto to share with the TV"),
              std::string::npos) << out;
    // The summary comes before the line that says who can see it.
    EXPECT_LT(out.find("shared \""), out.find("only this machine"));
    EXPECT_NE(out.find("stopped"), std::string::npos) << out;
}

TEST(ServeFeedback, UnreadableFolderAndFileAreNamedOnceAndCounted) {
    std::vector<std::string> before = as_nobody();
    if (before.empty() && geteuid() == 0)
        GTEST_SKIP() << "root reads every file; without setpriv the test cannot drop the right";
    scratch s;
    s.file("song.mp3", 0644);
    s.file("locked.mp3", 0000);
    s.folder("closed", 0000);
    std::string out = serve_and_stop({"--no-ssdp", "--port", "0", s.dir}, before);
    EXPECT_NE(out.find("warning: " + s.dir + "/closed: permission denied"), std::string::npos) << out;
    EXPECT_NE(out.find("warning: " + s.dir + "/locked.mp3: permission denied"), std::string::npos) << out;
    EXPECT_NE(out.find("1 song in "), std::string::npos) << out;
    EXPECT_NE(out.find("; 2 could not be read"), std::string::npos) << out;
}

// A port that was free a moment ago, for a run that does not print its own.
int free_port() {
    int fd = -1;
    int port = hold_port(&fd);
    close(fd);
    return port;
}

// Also with --watch, whose line comes once the scans are done.
TEST(ServeFeedback, QuietPrintsNothingButErrors) {
    for (bool watch : {false, true}) {
        SCOPED_TRACE(watch ? "--watch" : "no --watch");
        int port = free_port();
        ASSERT_GT(port, 0);
        std::vector<std::string> args = {"-q", "--no-ssdp", "--port", std::to_string(port), samples()};
        if (watch) {
            args.insert(args.begin(), "--watch");
        }
        child c = spawn(args);
        std::string desc;
        auto end = clk::now() + std::chrono::seconds(10);
        while (desc.find("200 OK") == std::string::npos && clk::now() < end) {
            usleep(50000);
            desc = http(port, "GET /description.xml HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        }
        EXPECT_NE(desc.find("200 OK"), std::string::npos) << "the quiet server never answered";
        if (watch) {
            EXPECT_FALSE(read_until(c, "watching", 1500)) << c.text;
        }
        EXPECT_EQ(stop(c), 0) << c.text;
        EXPECT_EQ(c.text, "");
    }
}

// Started from a script with `&`, a program inherits SIGINT ignored; Ctrl-C
// (or kill -INT) must still stop the server.
TEST(ServeFeedback, InterruptIgnoredAtStartStillStops) {
    child c = spawn({"--no-ssdp", "--port", "0", samples()},
                    {"sh", "-c", "trap '' INT; exec \"$0\" \"$@\""});
    ASSERT_TRUE(read_until(c, "press Ctrl-C", 10000)) << c.text;
    kill(c.pid, SIGINT);
    EXPECT_EQ(wait_exit(c, 5000), 0) << c.text;
    EXPECT_NE(c.text.find("stopped"), std::string::npos) << c.text;
    close(c.out);
}

// With -v every stream is told, with its title and why it ended.
TEST(ServeFeedback, VerboseTellsClientsAndStreams) {
    child c = spawn({"-v", "--no-ssdp", "--port", "0", samples()});
    ASSERT_TRUE(read_until(c, "press Ctrl-C", 10000)) << c.text;
    int port = served_port(c);
    ASSERT_GT(port, 0) << c.text;
    char canon[PATH_MAX];
    ASSERT_NE(realpath(samples().c_str(), canon), nullptr);
    std::string key = "D:" + std::string(canon) + "|Music/Tone 440 Hz.wav";
    std::string id = ormex_object_id_for_path(key.c_str());
    std::string got = http(port, "GET /m/" + id + ".wav HTTP/1.1\r\nHost: x\r\nUser-Agent: FeedbackTV/1\r\n"
                                 "Connection: close\r\n\r\n");
    EXPECT_NE(got.find("200 OK"), std::string::npos) << got.substr(0, 200);
    EXPECT_TRUE(read_until(c, "ended: done", 5000)) << c.text;
    EXPECT_NE(c.text.find("client 127.0.0.1: FeedbackTV/1"), std::string::npos) << c.text;
    EXPECT_NE(c.text.find("streaming \"Tone 440 Hz\" to 127.0.0.1"), std::string::npos) << c.text;
    EXPECT_EQ(stop(c), 0) << c.text;
}

// --list whose listing of a subfolder fails: the error is said and the
// exit status is 1, and the folder is not listed a second time.
TEST(ServeFeedback, ListFailingInASubfolderExitsWithAnError) {
#ifndef ORMEX_FAIL_DIDL_SO
    GTEST_SKIP() << "no failing-listing stand-in in this build (it preloads into a native process)";
#else
    scratch s;
    s.file("a.mp3", 0644);
    s.folder("Sub", 0755);
    s.file("z.mp3", 0644);
    // The listings of "0" and of the shared folder go through; Sub's fails.
    std::string out;
    int code = run({"--list", s.dir}, &out,
                   {"env", "LD_PRELOAD=" ORMEX_FAIL_DIDL_SO, "ORMEX_TEST_DIDL_FAIL=3",
                    "ASAN_OPTIONS=verify_asan_link_order=0"});
    EXPECT_EQ(code, 1) << out;
    size_t sub = out.find("Sub/");
    ASSERT_NE(sub, std::string::npos) << out;
    EXPECT_EQ(out.find("Sub/", sub + 1), std::string::npos) << out;
#endif
}

// Ctrl-C while a slow disk is still being scanned: the server stops at
// once (the scan is abandoned), says so and exits with status 0.
TEST(ServeFeedback, InterruptDuringASlowScanStopsWithinASecond) {
#ifndef ORMEX_SLOW_READDIR_SO
    GTEST_SKIP() << "no slow-listing stand-in in this build (it preloads into a native process)";
#else
    scratch s;
    for (int i = 0; i < 200; i++)
        s.file("clip" + std::to_string(i) + ".mp3", 0644);
    child c = spawn({"--no-ssdp", "--port", "0", s.dir},
                    {"env", "LD_PRELOAD=" ORMEX_SLOW_READDIR_SO, "ORMEX_TEST_READDIR_US=20000",
                     "ASAN_OPTIONS=verify_asan_link_order=0"});
    ASSERT_TRUE(read_until(c, "description: ", 10000)) << c.text;
    usleep(300000);
    auto t0 = clk::now();
    kill(c.pid, SIGINT);
    EXPECT_EQ(wait_exit(c, 5000), 0) << c.text;
    long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t0).count();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Instrumented, the stop itself runs several times slower: this build
    // checks only that it stops, and the plain build holds it to a second.
    const long bound = 5000;
#else
    const long bound = 1000;
#endif
    EXPECT_LT(ms, bound) << c.text;
    EXPECT_NE(c.text.find("stopped"), std::string::npos) << c.text;
    EXPECT_EQ(c.text.find("serving"), std::string::npos) << "the scan had not ended: " << c.text;
    close(c.out);
#endif
}

}  // namespace
