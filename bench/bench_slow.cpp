// Slow and hostile clients against a well-behaved one, over loopback with
// the default 16 workers. For 16, 64, 256 and 1000 connections that are
// idle (send nothing), kept alive after one request, dripping (one byte of
// a request head every 200 ms) or non-reading (ask for a large file and
// never read), opened from two other addresses of this host (two
// misbehaving devices, then crowds of 1, 4, 16 and 200 addresses with
// 1000 connections), it measures what a well-behaved client on
// 127.0.0.1 then sees: how long until its first Browse is answered (it
// starts trying half a second after they connected), how many 503s and
// time-outs it gets meanwhile, the median and p99 of 100 Browses once it
// is served, the throughput of a 4 MiB stream, and how long ormex_stop
// takes while the hostile connections are still open. The floor is the
// same client with no hostile connection, measured in the same run.
//
// Also trickled bodies, expectations without a body, bad requests kept
// open, and 1, 4 or 16 clients searching without a pause (from as many
// addresses), where the Browse p99 is the figure to watch.
//
// Usage: bench_slow [window seconds (default 40)] [kinds: any of i k d n b e x s]
// The window bounds how long the client keeps trying in each case.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ormex.h"
#include "../tests/server_client.h"
#include "bench_dir.h"

namespace {

long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// ---- the well-behaved client ------------------------------------------------

enum outcome { OK, BUSY, TIMEOUT, BROKEN };

// One request on a fresh connection; the status and the body length, or
// why there is none. Waits at most until deadline.
outcome request(int port, const std::string &req, long long deadline, long long *body_n) {
    int s = srvtest::tcp_connect(port, 0);
    if (s < 0) {
        return BROKEN;
    }
    size_t off = 0;
    while (off < req.size()) {
        ssize_t k = send(s, req.data() + off, req.size() - off, MSG_NOSIGNAL);
        if (k <= 0) {
            close(s);
            return BROKEN;
        }
        off += (size_t)k;
    }
    std::string head;
    long long clen = -1;
    long long got = 0;
    int status = 0;
    char buf[65536];
    for (;;) {
        long long left = deadline - now_ms();
        pollfd p = {s, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, (int)left) <= 0) {
            close(s);
            return TIMEOUT;
        }
        ssize_t k = recv(s, buf, sizeof buf, 0);
        if (k <= 0) {
            break;
        }
        if (clen < 0) {
            head.append(buf, (size_t)k);
            size_t e = head.find("\r\n\r\n");
            if (e == std::string::npos) {
                continue;
            }
            status = (int)strtol(head.c_str() + 9, nullptr, 10);
            size_t cl = head.find("Content-Length: ");
            clen = cl != std::string::npos ? strtoll(head.c_str() + cl + 16, nullptr, 10) : 0;
            got = (long long)(head.size() - e - 4);
        } else {
            got += k;
        }
        if (got >= clen) {
            break;
        }
    }
    close(s);
    *body_n = got;
    if (status == 503) {
        return BUSY;
    }
    return status == 200 && got == clen ? OK : BROKEN;
}

std::string browse_req(const std::string &id) {
    std::string body = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                       "<s:Body><u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>" +
                       id + "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
                       "<StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount><SortCriteria></SortCriteria>"
                       "</u:Browse></s:Body></s:Envelope>";
    return "POST /ctl/cds HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
           "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

struct figures {
    long long first_ok_ms = -1;  // from the client's first try to its first Browse answered
    int busy = 0;                // 503 answers before that
    int timeouts = 0;
    int broken = 0;
    long long browse_med = -1;   // median of the Browses once one was answered
    long long browse_p99 = -1;   // and their 99th percentile
    long long stream_ms = -1;    // one whole 4 MiB stream after them
    long long stop_ms = -1;
    int evicted = 0;             // hostile connections closed or refused by the server
};

// Tries Browse until one is answered or the window closes, then measures.
void good_client(int port, const std::string &url, long long t0, long long window_end, figures *f) {
    long long n = 0;
    std::string browse = browse_req("0");
    while (now_ms() < window_end) {
        outcome o = request(port, browse, window_end, &n);
        if (o == OK) {
            f->first_ok_ms = now_ms() - t0;
            break;
        }
        f->busy += o == BUSY;
        f->timeouts += o == TIMEOUT;
        f->broken += o == BROKEN;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (f->first_ok_ms < 0) {
        return;
    }
    std::vector<long long> lat;
    for (int i = 0; i < 100; i++) {
        long long a = now_ms();
        if (request(port, browse, a + 40000, &n) == OK) {
            lat.push_back(now_ms() - a);
        }
    }
    if (!lat.empty()) {
        std::sort(lat.begin(), lat.end());
        f->browse_med = lat[lat.size() / 2];
        f->browse_p99 = lat[(lat.size() * 99) / 100 < lat.size() ? (lat.size() * 99) / 100 : lat.size() - 1];
    }
    long long a = now_ms();
    if (request(port, "GET " + url + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", a + 40000, &n) == OK &&
        n == (4 << 20)) {
        f->stream_ms = now_ms() - a;
    }
}

// ---- hostile connections ----------------------------------------------------------

enum kind { NONE, IDLE, KEPT, DRIP, NONREAD, BODY, EXPECT, BAD, SEARCH };
constexpr const char *KIND_NAMES[] = {"none",         "idle",   "kept-alive", "dripping", "non-reading",
                                      "body-trickle", "expect", "bad-open",   "searching"};
// What the hostile kinds that send a request at once send.
const char BODY_HEAD[] = "POST /ctl/cds HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n";
const char EXPECT_HEAD[] =
    "POST /ctl/cds HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1000\r\n\r\n";
const char BAD_REQ[] = "GET / HTTP/9.9\r\nHost: x\r\n\r\n";
constexpr int MAX_SEARCHERS = 16;  // threads that search at once, each from an address of its own

std::string search_req() {
    std::string body = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                       "<s:Body><u:Search xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
                       "<ContainerID>0</ContainerID><SearchCriteria>*</SearchCriteria><Filter>*</Filter>"
                       "<StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount><SortCriteria></SortCriteria>"
                       "</u:Search></s:Body></s:Envelope>";
    return "POST /ctl/cds HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Search\"\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}
// The addresses the hostile connections come from, 127.0.0.2 on: two
// misbehaving devices in the first cases, then crowds of 1, 4, 16 and 200.
int g_addrs = 2;

// Sends one request and reads its whole answer (bounded by 5 s).
void one_request(int s) {
    const char req[] = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    send(s, req, sizeof req - 1, MSG_NOSIGNAL);
    std::string got;
    long long end = now_ms() + 5000;
    char buf[4096];
    while (now_ms() < end) {
        pollfd p = {s, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        ssize_t k = recv(s, buf, sizeof buf, 0);
        if (k <= 0) {
            return;
        }
        got.append(buf, (size_t)k);
        size_t e = got.find("\r\n\r\n");
        size_t cl = got.find("Content-Length: ");
        if (e != std::string::npos && cl != std::string::npos &&
            got.size() >= e + 4 + (size_t)strtoll(got.c_str() + cl + 16, nullptr, 10)) {
            return;
        }
    }
}

struct hostile {
    std::vector<int> fds;
    std::atomic<int> stop{0};
    std::thread dripper;
    std::vector<std::thread> searchers;
};

// Searches one after another on one kept-alive connection from addr, each
// answer read whole, until told to stop.
void search_loop(hostile *h, int port, int addr) {
    std::string req = search_req();
    for (int i = 0; i < 100000 && h->stop.load() == 0; i++) {
        srvtest::client c(port, 0, addr);
        for (int k = 0; k < 50 && h->stop.load() == 0; k++) {
            if (c.ask(req, 10000).status == 0) {
                break;
            }
        }
    }
}

// Opens n connections of kind k; drippers send one head byte every 200 ms.
void open_hostile(hostile *h, kind k, int n, int port, const std::string &huge) {
    if (k == SEARCH) {
        for (int i = 0; i < n && i < MAX_SEARCHERS; i++) {
            h->searchers.emplace_back(search_loop, h, port, 2 + i % g_addrs);
        }
        return;
    }
    for (int i = 0; i < n; i++) {
        int s = srvtest::connect_from(port, 2 + i % g_addrs, k == NONREAD ? 4096 : 0);
        if (s < 0) {
            continue;
        }
        if (k == KEPT) {
            one_request(s);
        }
        if (k == NONREAD) {
            std::string req = "GET " + huge + " HTTP/1.1\r\nHost: x\r\n\r\n";
            send(s, req.data(), req.size(), MSG_NOSIGNAL);
        }
        const char *first = k == BODY ? BODY_HEAD : k == EXPECT ? EXPECT_HEAD : k == BAD ? BAD_REQ : nullptr;
        if (first != nullptr) {
            send(s, first, strlen(first), MSG_NOSIGNAL);
        }
        fcntl(s, F_SETFL, O_NONBLOCK);
        h->fds.push_back(s);
    }
    if (k == DRIP || k == BODY) {
        h->dripper = std::thread([h, k] {
            const char head[] = "GET / HTTP/1.1\r\nX-Drip: ";
            size_t pos = 0;
            while (h->stop.load() == 0) {
                char c = k == BODY ? 'b' : pos < sizeof head - 1 ? head[pos] : 'd';
                pos++;
                for (int s : h->fds) {
                    send(s, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
    }
}

// Hostile connections the server has closed or refused by now (its FIN or
// reset arrived, even behind unread data).
int closed_by_server(const hostile *h) {
    int n = 0;
    for (int s : h->fds) {
        n += srvtest::closed_by_peer(s);
    }
    return n;
}

void close_hostile(hostile *h) {
    h->stop = 1;
    if (h->dripper.joinable()) {
        h->dripper.join();
    }
    for (std::thread &t : h->searchers) {
        t.join();
    }
    h->searchers.clear();
    for (int s : h->fds) {
        close(s);
    }
    h->fds.clear();
}

// ---- the tree and the cases ----------------------------------------------------------

bool make_file(const std::string &path, long long size) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) {
        return false;
    }
    bool ok = ftruncate(fd, (off_t)size) == 0;
    close(fd);
    return ok;
}

std::string media_url(const std::string &root, const char *name) {
    std::string key = "D:" + root + "|" + name;
    return std::string("/m/") + ormex_object_id_for_path(key.c_str()) + ".mp4";
}

figures run_case(const std::string &root, kind k, int n, long long window_ms) {
    const char *roots[] = {root.c_str()};
    figures f;
    if (ormex_start("127.0.0.1", 0, "Slow", roots, 1) != 0) {
        fprintf(stderr, "start failed: %s\n", ormex_last_error());
        return f;
    }
    int port = ormex_http_port();
    std::string big = media_url(root, "big.mp4");
    std::string huge = media_url(root, "huge.mp4");
    hostile h;
    open_hostile(&h, k, n, port, huge);
    // Long enough for the server to take them in and the workers to serve
    // the first ones; the client's clock starts after this.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long long t0 = now_ms();
    good_client(port, big, t0, t0 + window_ms, &f);
    f.evicted = closed_by_server(&h);
    long long a = now_ms();
    ormex_stop();
    f.stop_ms = now_ms() - a;
    close_hostile(&h);
    return f;
}

std::string ms(long long v) {
    return v < 0 ? std::string("-") : std::to_string(v) + " ms";
}

}  // namespace

int main(int argc, char **argv) {
    long long window_ms = (argc > 1 ? strtoll(argv[1], nullptr, 10) : 40) * 1000;
    std::string kinds = argc > 2 ? argv[2] : "ikdnbexs";
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 4096) {
        rl.rlim_cur = std::min<rlim_t>(4096, rl.rlim_max);
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    std::string root = bench_scratch_dir("/tmp", "ormex_slow_");
    if (root.empty()) {
        return 2;
    }
    bool ok = make_file(root + "/big.mp4", 4 << 20) && make_file(root + "/huge.mp4", 256LL << 20);
    for (int i = 0; ok && i < 50; i++) {
        ok = make_file(root + "/clip" + std::to_string(i) + ".mp4", 1000 + i);
    }
    // Something for the searchers to walk.
    ok = ok && mkdir((root + "/many").c_str(), 0755) == 0;
    for (int i = 0; ok && i < 5000; i++) {
        ok = make_file(root + "/many/song" + std::to_string(i) + ".mp3", 100);
    }
    if (!ok) {
        fprintf(stderr, "cannot make the tree\n");
        return 2;
    }
    ormex_config("ssdp_disable", "1");
    printf("16 workers, window %lld s per case; the floor is the first row\n", window_ms / 1000);
    printf("%-12s %4s %5s  %-18s %5s %8s %7s  %-8s %-8s %-13s %-10s %s\n", "hostile", "n", "addrs", "first Browse after",
           "503s", "timeouts", "broken", "Browse50", "Browse99", "4 MiB stream", "ormex_stop", "hostile closed");
    struct spec {
        kind k;
        int n;
        int addrs;
    };
    std::vector<spec> cases = {{NONE, 0, 2}};
    const char KIND_KEYS[] = " ikdnbexs";  // by kind
    for (char c : kinds) {
        const char *at = strchr(KIND_KEYS + 1, c);
        if (at == nullptr) {
            continue;
        }
        kind k = (kind)(at - KIND_KEYS);
        if (k == SEARCH) {
            // Searchers, one thread each, from as many addresses.
            for (int a : {1, 4, 16}) {
                cases.push_back({k, a, a});
            }
            continue;
        }
        for (int n : {16, 64, 256, 1000}) {
            cases.push_back({k, n, 2});
        }
        // Crowds: 1000 connections from ever more addresses.
        for (int a : {1, 4, 16, 200}) {
            cases.push_back({k, 1000, a});
        }
    }
    for (const spec &c : cases) {
        g_addrs = c.addrs;
        figures f = run_case(root, c.k, c.n, window_ms);
        char mbs[32] = "-";
        if (f.stream_ms >= 0) {
            snprintf(mbs, sizeof mbs, "%.0f MB/s", 4.194304 * 1000.0 / (double)(f.stream_ms > 0 ? f.stream_ms : 1));
        }
        printf("%-12s %4d %5d  %-18s %5d %8d %7d  %-8s %-8s %-13s %-10s %d\n", KIND_NAMES[c.k], c.n, c.addrs,
               ms(f.first_ok_ms).c_str(), f.busy, f.timeouts, f.broken, ms(f.browse_med).c_str(),
               ms(f.browse_p99).c_str(), mbs, ms(f.stop_ms).c_str(), f.evicted);
        fflush(stdout);
    }
    bench_scratch_remove(root);
    return 0;
}
