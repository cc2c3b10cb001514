// Idle cost: a started server (SSDP on where the system allows it, one
// shared folder) is left alone, and the whole process's wake-ups
// (voluntary plus involuntary context switches of every thread, from
// /proc/self/task/*/status) and CPU ticks are counted over the window.
// The floor is the same process over the same window before the start,
// with only the benchmark's own sleeping thread. Target: at most 1 wake-up
// per second and 0 CPU ticks above the floor.
//
// Usage: bench_idle [seconds (default 60)] [folder (default: a fresh one)]
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/times.h>
#include <unistd.h>

#include <string>

#include "ormex.h"
#include "bench_dir.h"

namespace {

struct sample {
    long long switches;  // voluntary and involuntary, all threads
    long long ticks;     // user and system CPU of the process
    int threads;
};

long long status_field(const std::string &path, const char *name) {
    FILE *f = fopen(path.c_str(), "r");
    if (f == nullptr) {
        return 0;
    }
    char line[256];
    long long v = 0;
    size_t n = strlen(name);
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, name, n) == 0) {
            v = strtoll(line + n, nullptr, 10);
        }
    }
    fclose(f);
    return v;
}

// Threads that ended during the window take their counts with them; the
// server's threads all live through it.
sample take(void) {
    sample s{0, 0, 0};
    DIR *d = opendir("/proc/self/task");
    if (d != nullptr) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.') {
                continue;
            }
            std::string p = std::string("/proc/self/task/") + e->d_name + "/status";
            s.switches += status_field(p, "voluntary_ctxt_switches:");
            s.switches += status_field(p, "nonvoluntary_ctxt_switches:");
            s.threads++;
        }
        closedir(d);
    }
    tms t;
    times(&t);
    s.ticks = (long long)(t.tms_utime + t.tms_stime);
    return s;
}

// Wake-ups and ticks over secs seconds of sleep; the measuring thread's
// own wake-up at the end counts once.
sample window(int secs) {
    sample a = take();
    sleep((unsigned)secs);
    sample b = take();
    return sample{b.switches - a.switches, b.ticks - a.ticks, b.threads};
}

}  // namespace

int main(int argc, char **argv) {
    int secs = argc > 1 ? atoi(argv[1]) : 60;
    std::string dir = argc > 2 ? argv[2] : "";
    // A folder of its own is made here and removed at the end; one given
    // on the command line is left as it is.
    std::string scratch;
    if (dir.empty()) {
        scratch = bench_scratch_dir("/tmp", "bench_idle.");
        if (scratch.empty()) {
            return 1;
        }
        dir = scratch;
        FILE *f = fopen((dir + "/clip.mp4").c_str(), "w");
        if (f != nullptr) {
            fputs("not really a film", f);
            fclose(f);
        }
    }
    printf("idle window: %d s, folder %s\n", secs, dir.c_str());
    sample floor = window(secs);
    const char *roots[] = {dir.c_str()};
    int ssdp = 1;
    if (ormex_start("127.0.0.1", 0, "Idle", roots, 1) != 0) {
        printf("start with SSDP failed (%s); SSDP off\n", ormex_last_error());
        ssdp = 0;
        ormex_config("ssdp_disable", "1");
        if (ormex_start("127.0.0.1", 0, "Idle", roots, 1) != 0) {
            printf("start failed: %s\n", ormex_last_error());
            if (!scratch.empty()) {
                bench_scratch_remove(scratch);
            }
            return 1;
        }
    }
    sleep(1);  // the two alive bursts of the start are not idle time
    sample srv = window(secs);
    ormex_stop();
    if (!scratch.empty()) {
        bench_scratch_remove(scratch);
    }
    double hz = (double)sysconf(_SC_CLK_TCK);
    printf("%-28s %10s %12s %10s %8s\n", "", "wake-ups", "wake-ups/s", "CPU ticks", "threads");
    printf("%-28s %10lld %12.2f %10lld %8d\n", "floor (no server)", floor.switches,
           (double)floor.switches / secs, floor.ticks, floor.threads);
    printf("%-28s %10lld %12.2f %10lld %8d\n", ssdp ? "server, SSDP on" : "server, SSDP off",
           srv.switches, (double)srv.switches / secs, srv.ticks, srv.threads);
    printf("above the floor: %.2f wake-ups/s (target <= 1), %lld ticks (target 0, %.0f per s)\n",
           (double)(srv.switches - floor.switches) / secs, srv.ticks - floor.ticks, hz);
    return 0;
}
