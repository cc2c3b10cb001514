// ormex-serve: shares folders and media files with the TVs and players on the
// network, from a terminal. It is an ordinary host of the library: it uses
// only the public header and links the shared object like any application.
//
// The server starts first, with nothing shared, so that a failure to serve
// is the first thing said; each folder is then shared as its scan ends (the
// TV gets the update), while the main thread draws the scan's progress and
// answers signals, which are handled from before the first scan on.
#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "ormex.h"
#include "serve_feed.h"
#include "serve_list.h"
#include "serve_net.h"
#include "serve_opts.h"
#include "serve_say.h"
#include "serve_watch.h"

// The source tree's sample folder, for a binary run from its build folder.
#ifndef ORMEX_SAMPLE_SOURCE
#define ORMEX_SAMPLE_SOURCE "samples"
#endif

namespace {

constexpr int NET_CHECK_MS = 2000;  // how often the interface list is read
constexpr int PROGRESS_MS = 250;    // how often the scan's line is redrawn

int g_sigpipe[2] = {-1, -1};

// Only writes the signal's number to the pipe the main loop polls.
void on_signal(int sig) {
    unsigned char c = (unsigned char)sig;
    int saved = errno;
    ssize_t w = write(g_sigpipe[1], &c, 1);
    (void)w;
    errno = saved;
}

long long now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Prints an error of the setting or path at `line` of the configuration file
// `file` as "file:line: message"; with file nullptr, the message alone.
void report(const char *file, int line, const char *msg) {
    if (file != nullptr && line > 0) {
        say_error("%s:%d: %s", file, line, msg);
    } else {
        say_error("%s", msg);
    }
}

// Hands the library keys of one source to ormex_config; `file` names the
// configuration file they came from (nullptr: the command line).
int apply_libkeys(const serve_opts *o, const char *file) {
    for (int i = 0; i < SERVE_LIBKEYS; i++) {
        const serve_libkey *k = &o->lib[i];
        if (k->value == nullptr || ormex_config(k->key, k->value) >= 0) {
            continue;
        }
        report(file, k->line, ormex_last_error());
        return -1;
    }
    if (o->no_ssdp == 1 && ormex_config("ssdp_disable", "1") < 0) {
        say_error("%s", ormex_last_error());
        return -1;
    }
    return 0;
}

// Every path must exist before anything starts, so that a mistyped folder is
// the one thing said, not an error after "serving".
int check_paths(const serve_path *paths, int n, const char *file) {
    for (int i = 0; i < n; i++) {
        struct stat st;
        if (stat(paths[i].path, &st) != 0) {
            char msg[PATH_MAX + 64];
            if (errno == ENOENT) {
                snprintf(msg, sizeof msg, "no such file or folder: %s", paths[i].path);
            } else {
                snprintf(msg, sizeof msg, "%s: %s", paths[i].path, strerror(errno));
            }
            report(file, paths[i].line, msg);
            return -1;
        }
    }
    return 0;
}

// Shares every path, offline (for --list); a scan's warning is printed.
int share_offline(const serve_path *paths, int n, const char *file) {
    for (int i = 0; i < n; i++) {
        if (ormex_add_path(paths[i].path) < 0) {
            report(file, paths[i].line, ormex_last_error());
            return -1;
        }
        const char *msg = ormex_last_error();
        if (msg[0] != '\0') {
            say("warning: %s", msg);
        }
    }
    return 0;
}

// The initial scans, run on a thread of their own so that the main thread
// stays free for signals and the progress line.
struct scan_job {
    const serve_path *paths;
    int npaths;
    const char *file;
    std::atomic<int> at{0};     // index of the path being scanned
    std::atomic<bool> done{false};
    std::atomic<int> failed{0};
};

void *scan_main(void *arg) {
    scan_job *j = (scan_job *)arg;
    for (int i = 0; i < j->npaths; i++) {
        j->at.store(i);
        if (ormex_add_path(j->paths[i].path) < 0) {
            report(j->file, j->paths[i].line, ormex_last_error());
            j->failed.fetch_add(1);
        } else {
            serve_feed_wait_scans(i + 1 - j->failed.load(), 2000);
        }
    }
    j->done.store(true);
    unsigned char wake = 0;
    ssize_t w = write(g_sigpipe[1], &wake, 1);
    (void)w;
    return nullptr;
}

void do_rescan(const char *why) {
    int changes = ormex_rescan();
    say("%s: rescanned, %d %s", why, changes, changes == 1 ? "change" : "changes");
}

// Takes one byte from the pipe: 1 for a stop signal, 0 for anything else
// (SIGHUP rescans; a 0 byte is the scan thread's wake-up).
int take_signal(bool scanning) {
    unsigned char sig = 0;
    if (read(g_sigpipe[0], &sig, 1) != 1 || sig == 0) {
        return 0;
    }
    if (sig == SIGHUP) {
        if (!scanning) {
            do_rescan("SIGHUP");
        }
        return 0;
    }
    return 1;
}

// Handlers for the stop and rescan signals, installed before the first
// scan. A signal that was ignored when the program started (as `&` in a
// script does to SIGINT) is handled all the same, and one the parent left
// blocked is unblocked: a stop request must never be lost.
int install_signals(void) {
    if (pipe(g_sigpipe) != 0) {
        return -1;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigset_t unblock;
    sigemptyset(&unblock);
    static const int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
    for (int sig : SIGNALS) {
        sigaction(sig, &sa, nullptr);
        sigaddset(&unblock, sig);
    }
    return pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr) == 0 ? 0 : -1;
}

// Where the server is bound and whether it follows the network.
struct net_state {
    bool follow;                 // --bind auto
    bool gone;                   // the address has left the machine
    char addr[INET_ADDRSTRLEN];
    char ifname[IF_NAMESIZE + 1];
};

// "auto" becomes the address of the interface serve_net_pick finds.
int resolve_bind(const char *bind, net_state *n) {
    n->follow = strcmp(bind, "auto") == 0;
    n->gone = false;
    n->ifname[0] = '\0';
    if (!n->follow) {
        snprintf(n->addr, sizeof n->addr, "%s", bind);
        serve_net_has(n->addr, n->ifname, sizeof n->ifname);
        return 0;
    }
    if (serve_net_pick(n->addr, sizeof n->addr, n->ifname, sizeof n->ifname) != 0) {
        say_error("--bind auto found no interface that is up, not loopback and "
                  "multicast-capable");
        return -1;
    }
    return 0;
}

// With --bind auto, moves to the interface the network now offers when the
// bound address has gone; with a fixed address, says when it goes and
// comes back (and rebinds then, so discovery works again).
void check_network(net_state *n) {
    char ifname[IF_NAMESIZE + 1];
    if (serve_net_has(n->addr, ifname, sizeof ifname)) {
        if (n->gone && ormex_set_address(n->addr) == 0) {
            say("%s is back on %s; serving again", n->addr, ifname);
            n->gone = false;
        }
        return;
    }
    char addr[INET_ADDRSTRLEN];
    if (n->follow && serve_net_pick(addr, sizeof addr, ifname, sizeof ifname) == 0) {
        if (ormex_set_address(addr) == 0) {
            snprintf(n->addr, sizeof n->addr, "%s", addr);
            snprintf(n->ifname, sizeof n->ifname, "%s", ifname);
            n->gone = false;
            say("moved to %s (%s)", ifname, addr);
            return;
        }
        say_error("cannot move to %s (%s): %s", ifname, addr, ormex_last_error());
    }
    if (!n->gone) {
        say("warning: %s is no longer an address of this machine; waiting for %s", n->addr,
            n->follow ? "a network" : "it to come back");
        n->gone = true;
    }
}

// The line that says who can see the server now.
void say_who_sees(const net_state *n, const char *name, bool ssdp) {
    if (strncmp(n->addr, "127.", 4) == 0) {
        say("only this machine can see it; use --bind auto to share with the TV");
    } else if (!ssdp) {
        say("TVs on %s (%s) can reach it at %s; discovery is off", n->ifname, n->addr,
            ormex_description_url());
    } else {
        say("TVs on %s (%s) can now find \"%s\"", n->ifname[0] ? n->ifname : "the network",
            n->addr, name);
    }
}

// Runs until SIGINT or SIGTERM: draws the scan's progress while `job`
// runs, then serves; SIGHUP rescans, and with --watch so do file changes
// once they have settled. 1 when stopped during the initial scans.
int run_loop(scan_job *job, net_state *net, const serve_opts *o, const char *name) {
    serve_watch w;
    w.fd = -1;
    w.due_ms = 0;
    long long began = now_ms();
    long long next_net = began + NET_CHECK_MS;
    bool scanning = true;
    for (;;) {
        if (scanning && job->done.load()) {
            scanning = false;
            say_progress("%s", "");
            serve_feed_scans_done(ormex_root_count());
            say_who_sees(net, name, o->no_ssdp != 1);
            say("serving; press Ctrl-C to stop");
            serve_watch_init(&w, o->watch == 1);
        }
        int wait = scanning ? PROGRESS_MS : (int)(next_net - now_ms());
        int due = serve_watch_timeout_ms(&w);
        if (due >= 0 && due < wait) {
            wait = due;
        }
        struct pollfd fds[2] = {{g_sigpipe[0], POLLIN, 0}, {w.fd, POLLIN, 0}};
        int r = poll(fds, w.fd >= 0 ? 2 : 1, wait < 0 ? 0 : wait);
        if (r < 0 && errno != EINTR) {
            break;
        }
        if (r > 0 && (fds[0].revents & POLLIN) && take_signal(scanning)) {
            serve_watch_close(&w);
            return scanning ? 1 : 0;
        }
        if (scanning) {
            int at = job->at.load();
            say_progress("scanning %s... %.0f s", job->paths[at].path, (now_ms() - began) / 1000.0);
            continue;
        }
        if (w.fd >= 0 && r > 0 && (fds[1].revents & POLLIN)) {
            serve_watch_drain(&w);
        }
        if (serve_watch_due(&w)) {
            do_rescan("files changed");
            serve_watch_rearm(&w);
        }
        if (now_ms() >= next_net) {
            check_network(net);
            next_net = now_ms() + NET_CHECK_MS;
        }
    }
    serve_watch_close(&w);
    return 0;
}

// The sample folder: bin/../share/ormex/samples beside the running binary
// when it is there (an installed copy), else the source tree's own.
const char *sample_dir(void) {
    static char dir[PATH_MAX];
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) {
        return ORMEX_SAMPLE_SOURCE;
    }
    exe[n] = '\0';
    char *slash = strrchr(exe, '/');
    if (slash == nullptr) {
        return ORMEX_SAMPLE_SOURCE;
    }
    *slash = '\0';
    struct stat st;
    int len = snprintf(dir, sizeof dir, "%s/../share/ormex/samples", exe);
    if (len < (int)sizeof dir && stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) {
        return dir;
    }
    return ORMEX_SAMPLE_SOURCE;
}

// "<host name> (ormex)": a TV that lists two computers tells them apart.
const char *default_name(char *buf, size_t n) {
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
        snprintf(buf, n, "%s", "ormex");
    } else {
        snprintf(buf, n, "%s (ormex)", host);
    }
    return buf;
}

// Starts the server, shares the paths as their scans end, and serves
// until a stop signal. The exit status.
int serve(const serve_opts *o, const serve_path *paths, int npaths, const char *bind, int port) {
    net_state net;
    if (install_signals() < 0 || resolve_bind(bind, &net) < 0) {
        return 1;
    }
    char name_buf[300];
    const char *name = o->name != nullptr ? o->name : default_name(name_buf, sizeof name_buf);
    if (serve_feed_start() < 0) {
        say_error("%s", ormex_last_error());
        return 1;
    }
    if (ormex_start(net.addr, port, name, nullptr, 0) < 0) {
        char why[768];
        const char *lib = ormex_last_error();
        say_error("%s", serve_net_why(net.addr, port, why, sizeof why) < 0 ? why : lib);
        ormex_stop();
        return 1;
    }
    say("description: %s", ormex_description_url());
    scan_job job;
    job.paths = paths;
    job.npaths = npaths;
    job.file = o->config;
    pthread_t scanner;
    if (pthread_create(&scanner, nullptr, scan_main, &job) != 0) {
        say_error("cannot start the scan: %s", strerror(errno));
        ormex_stop();
        return 1;
    }
    if (run_loop(&job, &net, o, name) == 1) {
        // Stopped during a scan: the server goes (the TVs are told), and the
        // scan is abandoned with the process rather than waited for (the
        // thread is let go, not joined).
        pthread_detach(scanner);
        ormex_stop();
        say("stopped");
        fflush(stdout);
        _exit(0);
    }
    pthread_join(scanner, nullptr);
    ormex_stop();
    serve_feed_stop();
    say("stopped");
    return job.failed.load() > 0 && ormex_root_count() == 0 ? 1 : 0;
}

// A value of --name that is the folder to share means the name was left
// out ("--name ~/Videos"), which would share the samples under that name.
int check_name(const serve_opts *o) {
    struct stat st;
    if (o->npaths == 0 && o->name != nullptr && strchr(o->name, '/') != nullptr &&
        stat(o->name, &st) == 0 && S_ISDIR(st.st_mode)) {
        say_error("--name needs a value: '%s' is a folder; for example: "
                  "ormex-serve --name \"My videos\" '%s'", o->name, o->name);
        return -1;
    }
    return 0;
}

// Everything but the release of the two records: the command line `cl`
// and the configuration file's settings `file`. The exit status.
int run(int argc, char **argv, serve_opts *cl, serve_opts *file) {
    if (serve_opts_parse(argc, argv, cl) < 0) {
        return 2;
    }
    if (cl->help) {
        fputs(SERVE_USAGE, stdout);
        return 0;
    }
    if (cl->version) {
        printf("ormex-serve %s\n", ormex_version());
        return 0;
    }
    say_init(cl->level);
    char err[1024];
    if (cl->config != nullptr && serve_config_read(cl->config, file, err, sizeof err) < 0) {
        say_error("%s", err);
        return 1;
    }
    // The file's library keys first, so that the command line's replace them.
    if (apply_libkeys(file, cl->config) < 0 || apply_libkeys(cl, nullptr) < 0) {
        return 1;
    }
    serve_opts_merge(cl, file);
    if (check_name(cl) < 0) {
        return 2;
    }
    serve_path sample = {sample_dir(), 0};
    const serve_path *paths = cl->npaths > 0 ? cl->paths : &sample;
    int npaths = cl->npaths > 0 ? cl->npaths : 1;
    if (cl->npaths == 0 && !cl->list) {
        say("no folder given: sharing the samples in %s", sample.path);
        say("to share your own: ormex-serve --bind auto ~/Videos");
    }
    if (check_paths(paths, npaths, cl->config) < 0) {
        return 1;
    }
    const char *bind = cl->bind != nullptr ? cl->bind : "127.0.0.1";
    int port = cl->port >= 0 ? cl->port : 8200;
    if (cl->list) {
        net_state net;
        if (share_offline(paths, npaths, cl->config) < 0 || resolve_bind(bind, &net) < 0) {
            return 1;
        }
        char base[96];
        snprintf(base, sizeof base, "http://%s:%d", net.addr, port);
        return serve_list_tree(base) < 0 ? 1 : 0;
    }
    return serve(cl, paths, npaths, bind, port);
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    serve_opts cl;
    serve_opts file;
    serve_opts_init(&cl);
    serve_opts_init(&file);
    int rc = run(argc, argv, &cl, &file);
    serve_opts_free(&cl);
    serve_opts_free(&file);
    return rc;
}
