// ormex-serve: shares folders and media files with the TVs and players on the
// network, from a terminal. It is an ordinary host of the library: it uses
// only the public header and links the shared object like any application.
#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ormex.h"
#include "serve_list.h"
#include "serve_opts.h"
#include "serve_watch.h"

// The source tree's sample folder, for a binary run from its build folder.
#ifndef ORMEX_SAMPLE_SOURCE
#define ORMEX_SAMPLE_SOURCE "samples"
#endif

namespace {

int g_sigpipe[2] = {-1, -1};

// Only writes the signal's number to the pipe the main loop polls.
void on_signal(int sig) {
    unsigned char c = (unsigned char)sig;
    int saved = errno;
    ssize_t w = write(g_sigpipe[1], &c, 1);
    (void)w;
    errno = saved;
}

// Picks the first IPv4 address of an interface that is up, not loopback and
// multicast-capable: the one a TV on the same network can reach.
int pick_auto_bind(char *out, size_t n, char *ifname, size_t ifn) {
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        return -1;
    }
    int found = -1;
    for (struct ifaddrs *i = list; i != nullptr && found != 0; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        unsigned f = i->ifa_flags;
        if (!(f & IFF_UP) || (f & IFF_LOOPBACK) || !(f & IFF_MULTICAST)) {
            continue;
        }
        const struct sockaddr_in *sa = (const struct sockaddr_in *)i->ifa_addr;
        if (inet_ntop(AF_INET, &sa->sin_addr, out, (socklen_t)n) == nullptr) {
            continue;
        }
        snprintf(ifname, ifn, "%s", i->ifa_name);
        found = 0;
    }
    freeifaddrs(list);
    return found;
}

// Prints an error of the setting or path at `line` of the configuration file
// `file` as "file:line: message"; with file nullptr, the message alone.
void report(const char *file, int line, const char *msg) {
    if (file != nullptr) {
        fprintf(stderr, "ormex-serve: %s:%d: %s\n", file, line, msg);
    } else {
        fprintf(stderr, "ormex-serve: %s\n", msg);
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
        fprintf(stderr, "ormex-serve: %s\n", ormex_last_error());
        return -1;
    }
    return 0;
}

// Shares every path before the server starts, so that a scan's warning (a
// truncated tree) reaches the user; the start then finds them shared.
int share_paths(const serve_path *paths, int n, const char *file) {
    for (int i = 0; i < n; i++) {
        int r = ormex_add_path(paths[i].path);
        const char *msg = ormex_last_error();
        if (r < 0) {
            report(paths[i].line > 0 ? file : nullptr, paths[i].line, msg);
            return -1;
        }
        // A success leaves this path's own warning or nothing.
        if (msg[0] != '\0') {
            printf("warning: %s\n", msg);
        }
    }
    return 0;
}

void print_roots(void) {
    int n = ormex_root_count();
    for (int i = 0; i < n; i++) {
        char path[PATH_MAX];
        char kind[16];
        long entries = 0;
        if (serve_root_summary(ormex_root_json(i), path, sizeof path, kind, sizeof kind,
                               &entries) == 0) {
            printf("sharing %s (%s, %ld %s)\n", path, kind, entries,
                   entries == 1 ? "entry" : "entries");
        }
    }
}

void do_rescan(const char *why) {
    int changes = ormex_rescan();
    printf("%s: rescanned, %d %s\n", why, changes, changes == 1 ? "change" : "changes");
}

// Takes one signal from the pipe; 1 when it asks the server to stop.
int take_signal(void) {
    unsigned char sig = 0;
    if (read(g_sigpipe[0], &sig, 1) != 1) {
        return 0;
    }
    if (sig == SIGHUP) {
        do_rescan("SIGHUP");
        return 0;
    }
    return 1;
}

// Runs until SIGINT or SIGTERM; SIGHUP rescans, and with --watch so do file
// changes once they have settled for about a second.
void run_loop(bool watch) {
    serve_watch w;
    serve_watch_init(&w, watch);
    for (;;) {
        struct pollfd fds[2] = {{g_sigpipe[0], POLLIN, 0}, {w.fd, POLLIN, 0}};
        int r = poll(fds, w.fd >= 0 ? 2 : 1, serve_watch_timeout_ms(&w));
        if (r < 0 && errno != EINTR) {
            break;
        }
        if (r > 0 && (fds[0].revents & POLLIN) && take_signal()) {
            break;
        }
        if (w.fd >= 0 && r > 0 && (fds[1].revents & POLLIN)) {
            serve_watch_drain(&w);
        }
        if (serve_watch_due(&w)) {
            do_rescan("files changed");
            serve_watch_rearm(&w);
        }
        fflush(stdout);
    }
    serve_watch_close(&w);
}

int install_signals(void) {
    if (pipe(g_sigpipe) != 0) {
        return -1;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    return 0;
}

// "auto" becomes the address of the interface pick_auto_bind finds, written
// to `buf`; any other address is kept.
int resolve_bind(const char **bind, char *buf, size_t bufn) {
    if (strcmp(*bind, "auto") != 0) {
        return 0;
    }
    char ifname[IF_NAMESIZE + 1] = "";
    if (pick_auto_bind(buf, bufn, ifname, sizeof ifname) != 0) {
        fprintf(stderr, "ormex-serve: --bind auto found no interface that is up, "
                        "not loopback and multicast-capable\n");
        return -1;
    }
    *bind = buf;
    printf("bind auto: picked %s (%s)\n", buf, ifname);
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

// Starts the server over the shared paths and serves until a stop signal.
int serve(const serve_opts *o, const char *bind, int port) {
    if (install_signals() < 0) {
        return 1;
    }
    print_roots();
    if (ormex_start(bind, port, o->name, nullptr, 0) < 0) {
        fprintf(stderr, "ormex-serve: %s\n", ormex_last_error());
        ormex_stop();
        return 1;
    }
    printf("description: %s\n", ormex_description_url());
    printf("serving; press Ctrl-C to stop\n");
    run_loop(o->watch == 1);
    ormex_stop();
    printf("stopped\n");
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
    char err[1024];
    if (cl->config != nullptr && serve_config_read(cl->config, file, err, sizeof err) < 0) {
        fprintf(stderr, "ormex-serve: %s\n", err);
        return 1;
    }
    // A TV opens with the media views unless told otherwise; a listing
    // shows the folders themselves unless asked for the views.
    if (ormex_config("views", cl->list ? "folders" : "media") < 0) {
        fprintf(stderr, "ormex-serve: %s\n", ormex_last_error());
        return 1;
    }
    // The file's library keys first, so that the command line's replace them.
    if (apply_libkeys(file, cl->config) < 0 || apply_libkeys(cl, nullptr) < 0) {
        return 1;
    }
    serve_opts_merge(cl, file);
    serve_path sample = {sample_dir(), 0};
    const serve_path *paths = cl->npaths > 0 ? cl->paths : &sample;
    int npaths = cl->npaths > 0 ? cl->npaths : 1;
    if (share_paths(paths, npaths, cl->config) < 0) {
        return 1;
    }
    const char *bind = cl->bind != nullptr ? cl->bind : "127.0.0.1";
    int port = cl->port >= 0 ? cl->port : 8200;
    char auto_bind[INET_ADDRSTRLEN] = "";
    if (resolve_bind(&bind, auto_bind, sizeof auto_bind) < 0) {
        return 1;
    }
    if (cl->list) {
        char base[96];
        snprintf(base, sizeof base, "http://%s:%d", bind, port);
        return serve_list_tree(base) < 0 ? 1 : 0;
    }
    return serve(cl, bind, port);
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
