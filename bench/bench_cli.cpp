// ormex-serve as a user runs it, on one folder of 20000 small files: how
// long --list takes to print the tree against how long the server takes
// from its start to the line that says the scan is done and it serves (the
// floor: the same scan, without the listing; the target is 1.5 times it),
// and to the line that says the files' headers are read (the same work as
// the listing, which shows durations). Medians of five runs each.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench_dir.h"

namespace {

using clk = std::chrono::steady_clock;

double since(clk::time_point t0) {
    return std::chrono::duration<double>(clk::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Seconds for `ormex-serve --list dir`, output thrown away; -1 when it failed.
double time_list(const std::string &dir) {
    auto t0 = clk::now();
    std::string cmd = "'" ORMEX_SERVE_BIN "' --list '" + dir + "' > /dev/null";
    if (system(cmd.c_str()) != 0) {
        fprintf(stderr, "bench_cli: --list failed\n");
        return -1;
    }
    return since(t0);
}

// Seconds from starting the server until it prints `line`: that it serves
// (the scan is done), or that the files' headers have been read; -1 when
// it could not be started or ended without saying it.
double time_serve(const std::string &dir, const char *line) {
    int p[2];
    if (pipe(p) != 0)
        return -1;
    auto t0 = clk::now();
    pid_t pid = fork();
    if (pid < 0) {
        // Never reaches the kill below: kill(-1) would signal every process.
        close(p[0]);
        close(p[1]);
        return -1;
    }
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        execl(ORMEX_SERVE_BIN, ORMEX_SERVE_BIN, "--no-ssdp", "--port", "0", dir.c_str(), (char *)nullptr);
        _exit(127);
    }
    close(p[1]);
    std::string out;
    char buf[4096];
    while (out.find(line) == std::string::npos) {
        ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0)
            break;
        out.append(buf, (size_t)n);
    }
    double s = since(t0);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(p[0]);
    if (out.find(line) == std::string::npos) {
        fprintf(stderr, "bench_cli: ormex-serve ended without \"%s\":\n%s\n", line, out.c_str());
        return -1;
    }
    return s;
}

}  // namespace

int main() {
    const int files = 20000;
    bench_scratch scratch("/tmp", "ormex-bench-cli", "bench_cli");
    if (scratch.dir.empty()) {
        return 1;
    }
    const std::string &dir = scratch.dir;
    bench_tracks(dir, files);
    std::vector<double> list, serve, read;
    for (int r = 0; r < 5; r++) {
        serve.push_back(time_serve(dir, "serving;"));
        read.push_back(time_serve(dir, "durations and tags read"));
        list.push_back(time_list(dir));
        if (serve.back() < 0 || read.back() < 0 || list.back() < 0) {
            return 1;
        }
    }
    double l = median(list), s = median(serve), m = median(read);
    printf("one folder of %d files, medians of 5 runs\n", files);
    printf("  serve until scanned (floor):        %.3f s\n", s);
    printf("  serve until headers read:           %.3f s\n", m);
    printf("  --list (scans and reads headers):   %.3f s = %.2fx the floor (target <= 1.50x),"
           " %.2fx serving with headers read\n", l, l / s, l / m);
    return 0;
}
