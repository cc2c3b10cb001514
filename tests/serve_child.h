// Runs ormex-serve as a child process for the CLI tests: its output (stdout
// and stderr together) is collected, every wait is bounded in time.
#ifndef ORMEX_TEST_SERVE_CHILD_H
#define ORMEX_TEST_SERVE_CHILD_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#ifndef ORMEX_SERVE_BIN
#define ORMEX_SERVE_BIN "ormex-serve"
#endif

namespace serve_test {

using clk = std::chrono::steady_clock;

struct child {
    pid_t pid = -1;
    int out = -1;  // stdout and stderr together
    std::string text;
};

inline child spawn(const std::vector<std::string> &args) {
    int p[2];
    child c;
    if (pipe(p) != 0)
        return c;
    c.pid = fork();
    if (c.pid == 0) {
        dup2(p[1], 1);
        dup2(p[1], 2);
        close(p[0]);
        close(p[1]);
        std::vector<char *> argv;
        argv.push_back((char *)ORMEX_SERVE_BIN);
        for (const auto &a : args)
            argv.push_back((char *)a.c_str());
        argv.push_back(nullptr);
        execv(ORMEX_SERVE_BIN, argv.data());
        _exit(127);
    }
    close(p[1]);
    c.out = p[0];
    return c;
}

// Reads the child's output until `want` appears or `ms` have passed.
inline bool read_until(child &c, const std::string &want, int ms) {
    auto end = clk::now() + std::chrono::milliseconds(ms);
    while (c.text.find(want) == std::string::npos) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - clk::now()).count();
        if (left <= 0)
            return false;
        struct pollfd pf = {c.out, POLLIN, 0};
        if (poll(&pf, 1, left) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(c.out, buf, sizeof buf);
        if (n <= 0)
            return c.text.find(want) != std::string::npos;
        c.text.append(buf, (size_t)n);
    }
    return true;
}

// Waits up to `ms` for the child to exit; its exit status, or -1.
inline int wait_exit(child &c, int ms) {
    auto end = clk::now() + std::chrono::milliseconds(ms);
    while (clk::now() < end) {
        int st = 0;
        if (waitpid(c.pid, &st, WNOHANG) == c.pid) {
            read_until(c, "\x01never", 50);
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        usleep(10000);
    }
    kill(c.pid, SIGKILL);
    waitpid(c.pid, nullptr, 0);
    return -1;
}

inline int run(const std::vector<std::string> &args, std::string *out) {
    child c = spawn(args);
    int code = wait_exit(c, 10000);
    *out = c.text;
    close(c.out);
    return code;
}

// One HTTP exchange on a fresh connection, read until the server closes.
inline std::string http(int port, const std::string &req) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string resp;
    if (connect(s, (struct sockaddr *)&a, sizeof a) == 0 &&
        send(s, req.data(), req.size(), MSG_NOSIGNAL) == (ssize_t)req.size()) {
        auto end = clk::now() + std::chrono::seconds(5);
        while (clk::now() < end) {
            struct pollfd pf = {s, POLLIN, 0};
            if (poll(&pf, 1, 200) <= 0)
                continue;
            char buf[8192];
            ssize_t n = recv(s, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            resp.append(buf, (size_t)n);
        }
    }
    close(s);
    return resp;
}

}  // namespace serve_test

#endif
