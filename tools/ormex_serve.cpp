// ormex-serve: shares folders and media files with the TVs and players on the
// network, from a terminal. It is an ordinary host of the library: it uses
// only the public header and links the shared object like any application.
#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include "ormex.h"
#include "serve_list.h"
#include "serve_watch.h"

#include <sys/stat.h>

// The sample folder: beside an installed binary (bin/../share/ormex/samples),
// else the source tree's own, for a binary run from its build folder.
#ifndef ORMEX_SAMPLE_SOURCE
#define ORMEX_SAMPLE_SOURCE "samples"
#endif

namespace {

struct options {
    const char *bind = "127.0.0.1";
    int port = 8200;
    const char *name = nullptr;
    const char *uuid = nullptr;
    const char *workers = nullptr;
    const char *max_age = nullptr;
    const char *ssdp_port = nullptr;
    bool no_ssdp = false;
    bool watch = false;
    bool list = false;
    char auto_bind[INET_ADDRSTRLEN] = "";
};

const char USAGE[] =
    "Usage: ormex-serve [OPTION]... [PATH]...\n"
    "Share folders and media files with DLNA/UPnP TVs and players.\n"
    "With no PATH, the sample folder that comes with ormex is shared.\n"
    "\n"
    "  --bind ADDR      IPv4 address of the interface to serve on\n"
    "                   (default 127.0.0.1, this machine only; 'auto' picks the\n"
    "                   first interface that is up, not loopback, multicast-capable)\n"
    "  --port N         HTTP port (default 8200; 0 lets the system choose)\n"
    "  --name NAME      friendly name shown on the TV\n"
    "  --uuid U         fixed device UUID (default: derived from host and name)\n"
    "  --workers N      HTTP worker threads (default 16)\n"
    "  --max-age S      SSDP announcement lifetime in seconds (default 1800)\n"
    "  --no-ssdp        do not announce the server on the network\n"
    "  --ssdp-port N    SSDP port (default 1900)\n"
    "  --watch          rescan when files change (after a second of quiet)\n"
    "  --list           print the shared tree as a TV sees it, then exit\n"
    "  -h, --help       show this help\n"
    "\n"
    "Ctrl-C or SIGTERM stops the server; SIGHUP rescans the shared folders.\n";

int g_sigpipe[2] = {-1, -1};

void on_signal(int sig) {
    unsigned char c = (unsigned char)sig;
    int saved = errno;
    ssize_t w = write(g_sigpipe[1], &c, 1);
    (void)w;
    errno = saved;
}

int parse_int(const char *s, int lo, int hi, int *out) {
    char *end = nullptr;
    errno = 0;
    long v = strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi)
        return -1;
    *out = (int)v;
    return 0;
}

// Picks the first IPv4 address of an interface that is up, not loopback and
// multicast-capable: the one a TV on the same network can reach.
int pick_auto_bind(char *out, size_t n, char *ifname, size_t ifn) {
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return -1;
    int found = -1;
    for (struct ifaddrs *i = list; i && found != 0; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
            continue;
        unsigned f = i->ifa_flags;
        if (!(f & IFF_UP) || (f & IFF_LOOPBACK) || !(f & IFF_MULTICAST))
            continue;
        const struct sockaddr_in *sa = (const struct sockaddr_in *)i->ifa_addr;
        if (inet_ntop(AF_INET, &sa->sin_addr, out, (socklen_t)n) == nullptr)
            continue;
        snprintf(ifname, ifn, "%s", i->ifa_name);
        found = 0;
    }
    freeifaddrs(list);
    return found;
}

int config_or_fail(const char *key, const char *value) {
    if (value == nullptr)
        return 0;
    if (ormex_config(key, value) < 0) {
        fprintf(stderr, "ormex-serve: %s\n", ormex_last_error());
        return -1;
    }
    return 0;
}

int apply_config(const options &o) {
    if (config_or_fail("uuid", o.uuid) < 0 || config_or_fail("http_workers", o.workers) < 0 ||
        config_or_fail("max_age", o.max_age) < 0 || config_or_fail("ssdp_port", o.ssdp_port) < 0)
        return -1;
    return config_or_fail("ssdp_disable", o.no_ssdp ? "1" : nullptr);
}

int parse_options(int argc, char **argv, options *o) {
    enum { O_BIND = 256, O_PORT, O_NAME, O_UUID, O_WORKERS, O_MAXAGE, O_NOSSDP, O_SSDPPORT,
           O_WATCH, O_LIST };
    static const struct option LONG[] = {
        {"bind", required_argument, nullptr, O_BIND},
        {"port", required_argument, nullptr, O_PORT},
        {"name", required_argument, nullptr, O_NAME},
        {"uuid", required_argument, nullptr, O_UUID},
        {"workers", required_argument, nullptr, O_WORKERS},
        {"max-age", required_argument, nullptr, O_MAXAGE},
        {"no-ssdp", no_argument, nullptr, O_NOSSDP},
        {"ssdp-port", required_argument, nullptr, O_SSDPPORT},
        {"watch", no_argument, nullptr, O_WATCH},
        {"list", no_argument, nullptr, O_LIST},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    int c;
    while ((c = getopt_long(argc, argv, "h", LONG, nullptr)) != -1) {
        switch (c) {
        case O_BIND: o->bind = optarg; break;
        case O_PORT:
            if (parse_int(optarg, 0, 65535, &o->port) < 0) {
                fprintf(stderr, "ormex-serve: --port must be 0..65535\n");
                return -1;
            }
            break;
        case O_NAME: o->name = optarg; break;
        case O_UUID: o->uuid = optarg; break;
        case O_WORKERS: o->workers = optarg; break;
        case O_MAXAGE: o->max_age = optarg; break;
        case O_NOSSDP: o->no_ssdp = true; break;
        case O_SSDPPORT: o->ssdp_port = optarg; break;
        case O_WATCH: o->watch = true; break;
        case O_LIST: o->list = true; break;
        case 'h': fputs(USAGE, stdout); exit(0);
        default:
            fprintf(stderr, "Try 'ormex-serve --help' for more information.\n");
            return -1;
        }
    }
    return 0;
}

// Shares every path before the server starts, so that a scan's warning (a
// truncated tree) reaches the user; the start then finds them shared.
int share_paths(char **paths, int n) {
    for (int i = 0; i < n; i++) {
        int r = ormex_add_path(paths[i]);
        if (r < 0) {
            fprintf(stderr, "ormex-serve: %s\n", ormex_last_error());
            return -1;
        }
        if (ormex_last_error()[0] != '\0')
            printf("warning: %s\n", ormex_last_error());
    }
    return 0;
}

void print_roots(void) {
    int n = ormex_root_count();
    for (int i = 0; i < n; i++) {
        char path[PATH_MAX];
        char kind[16];
        long entries = 0;
        if (serve_root_summary(ormex_root_json(i), path, sizeof path, kind, sizeof kind, &entries) == 0)
            printf("sharing %s (%s, %ld %s)\n", path, kind, entries, entries == 1 ? "entry" : "entries");
    }
}

void do_rescan(const char *why) {
    int changes = ormex_rescan();
    printf("%s: rescanned, %d %s\n", why, changes, changes == 1 ? "change" : "changes");
}

// Runs until SIGINT or SIGTERM; SIGHUP rescans, and with --watch so do file
// changes once they have settled for about a second.
void run_loop(bool watch) {
    serve_watch w;
    serve_watch_init(&w, watch);
    for (;;) {
        struct pollfd fds[2] = {{g_sigpipe[0], POLLIN, 0}, {w.fd, POLLIN, 0}};
        int r = poll(fds, w.fd >= 0 ? 2 : 1, serve_watch_timeout_ms(&w));
        if (r < 0 && errno != EINTR)
            break;
        if (r > 0 && (fds[0].revents & POLLIN)) {
            unsigned char sig = 0;
            if (read(g_sigpipe[0], &sig, 1) == 1) {
                if (sig == SIGHUP)
                    do_rescan("SIGHUP");
                else
                    break;
            }
        }
        if (w.fd >= 0 && r > 0 && (fds[1].revents & POLLIN))
            serve_watch_drain(&w);
        if (serve_watch_due(&w)) {
            do_rescan("files changed");
            serve_watch_rearm(&w);
        }
        fflush(stdout);
    }
    serve_watch_close(&w);
}

int install_signals(void) {
    if (pipe(g_sigpipe) != 0)
        return -1;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    return 0;
}

int resolve_bind(options *o) {
    if (strcmp(o->bind, "auto") != 0)
        return 0;
    char ifname[IF_NAMESIZE + 1] = "";
    if (pick_auto_bind(o->auto_bind, sizeof o->auto_bind, ifname, sizeof ifname) != 0) {
        fprintf(stderr, "ormex-serve: --bind auto found no interface that is up, "
                        "not loopback and multicast-capable\n");
        return -1;
    }
    o->bind = o->auto_bind;
    printf("bind auto: picked %s (%s)\n", o->bind, ifname);
    return 0;
}

const char *sample_dir(void) {
    static char dir[PATH_MAX];
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = '\0';
        char *slash = strrchr(exe, '/');
        if (slash != nullptr) {
            *slash = '\0';
            struct stat st;
            int len = snprintf(dir, sizeof dir, "%s/../share/ormex/samples", exe);
            if (len < (int)sizeof dir && stat(dir, &st) == 0 && S_ISDIR(st.st_mode))
                return dir;
        }
    }
    return ORMEX_SAMPLE_SOURCE;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    options o;
    if (parse_options(argc, argv, &o) < 0)
        return 2;
    char *sample[] = {(char *)sample_dir()};
    char **paths = optind < argc ? argv + optind : sample;
    int npaths = optind < argc ? argc - optind : 1;
    if (apply_config(o) < 0 || share_paths(paths, npaths) < 0)
        return 1;
    if (resolve_bind(&o) < 0)
        return 1;
    if (o.list) {
        char base[96];
        snprintf(base, sizeof base, "http://%s:%d", o.bind, o.port);
        return serve_list_tree(base) < 0 ? 1 : 0;
    }
    if (install_signals() < 0)
        return 1;
    print_roots();
    if (ormex_start(o.bind, o.port, o.name, nullptr, 0) < 0) {
        fprintf(stderr, "ormex-serve: %s\n", ormex_last_error());
        ormex_stop();
        return 1;
    }
    printf("description: %s\n", ormex_description_url());
    printf("serving; press Ctrl-C to stop\n");
    run_loop(o.watch);
    ormex_stop();
    printf("stopped\n");
    return 0;
}
