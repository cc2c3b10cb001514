// Server benchmark over loopback, each figure against a floor measured in
// the same run: (1) streaming a 1 GiB file from the page cache with 1 and 4
// concurrent transfers, throughput and the server's CPU seconds per GiB,
// against two bare loops: 64 KiB pread and send, and 64 KiB sendfile;
// (2) Browse of 100 of a 1000-child container over keep-alive with 1 and 16
// clients, once over empty files and once over real media made by ffmpeg
// (tags, cover art, mixed kinds, metadata read), and GET /description.xml
// with 16 clients, each against a bare keep-alive responder with as many
// threads returning a fixed body of the same size. Each figure is run in
// several rounds, server and floor back to back; the ratio of each round
// is taken within it, and the median and range of the ratios are printed.
//
// Usage: bench_server [dir] [all|stream|browse]
//   (dir defaults to /tmp; streaming needs 1.1 GiB free there)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ormex.h"
#include "bench_dir.h"
#include "bench_media.h"
#include "bench_net.h"
#include "ormex_internal.h"

namespace {

using clk = std::chrono::steady_clock;

constexpr size_t FILE_SIZE = (size_t)1 << 30;
constexpr int STREAM_ROUNDS = 11;  // loopback figures swing with the load of the machine
constexpr int BROWSE_SECONDS = 2;
constexpr int LOAD_ROUNDS = 3;
constexpr int WORKERS = 16;
constexpr int CHILDREN = 1000;

double secs_since(clk::time_point t) {
    return std::chrono::duration<double>(clk::now() - t).count();
}

int listen_any(int *port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(s, 64) != 0) {
        close(s);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return s;
}

// Reads one response with a Content-Length into buf (kept across calls for
// pipelined leftovers); the body length, or -1.
long read_response(int s, std::string &buf, bool keep_body) {
    char tmp[262144];
    size_t he;
    while ((he = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t r = recv(s, tmp, sizeof tmp, 0);
        if (r <= 0) {
            return -1;
        }
        buf.append(tmp, (size_t)r);
    }
    size_t cl = buf.find("Content-Length: ");
    if (cl == std::string::npos || cl > he) {
        return -1;
    }
    long len = strtol(buf.c_str() + cl + 16, nullptr, 10);
    size_t have = buf.size() - he - 4;
    while (have < (size_t)len) {
        ssize_t r = recv(s, tmp, sizeof tmp, 0);
        if (r <= 0) {
            return -1;
        }
        if (keep_body) {
            buf.append(tmp, (size_t)r);
        }
        have += (size_t)r;
    }
    buf.erase(0, keep_body ? he + 4 + (size_t)len : buf.size());
    return len;
}

// ---- streaming ----
//
// Every streaming server runs in a child process of its own, so its CPU
// time (utime + stime of that whole process) leaves out the clients, which
// run in this one. The children of a figure are forked while this process
// runs no other thread.
//
// Where the machine has the CPUs, the server and both floors of a figure
// with n transfers run on the same n CPUs and each client on one of n
// others: a copy between two CPUs costs what their places in the machine
// make it cost, and unpinned, one kind landing on a near pair and another
// on a far one moved the ratios by a third between runs.

struct placement {
    std::vector<int> srv;  // the children's CPUs
    std::vector<int> cli;  // client i runs on cli[i]
};

placement place(int n) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int c = 0; c < CPU_SETSIZE; c++) {
            if (CPU_ISSET(c, &set)) {
                cpus.push_back(c);
            }
        }
    }
    placement p;
    if ((int)cpus.size() >= 2 * n) {
        p.srv.assign(cpus.begin(), cpus.begin() + n);
        p.cli.assign(cpus.begin() + n, cpus.begin() + 2 * n);
    }
    return p;
}

// Pins the calling thread (and the threads it starts later) to cpus; none
// leaves it where it is.
void pin_self(const std::vector<int> &cpus) {
    if (cpus.empty()) {
        return;
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) {
        CPU_SET(c, &set);
    }
    sched_setaffinity(0, sizeof set, &set);
}

bool make_file(const std::string &path) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) {
        return false;
    }
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); i++) {
        block[i] = (char)(i * 7 % 251);
    }
    bool ok = true;
    for (size_t done = 0; done < FILE_SIZE && ok; done += block.size()) {
        ok = write(fd, block.data(), block.size()) == (ssize_t)block.size();
    }
    close(fd);
    return ok;
}

enum stream_kind { SK_SERVER, SK_PREAD, SK_SENDFILE, SK_COUNT };
const char *const KIND_NAMES[] = {"server", "floor pread+send", "floor sendfile"};
static_assert(sizeof KIND_NAMES / sizeof KIND_NAMES[0] == SK_COUNT, "one name per kind");

double cpu_seconds() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (double)ru.ru_utime.tv_sec + (double)ru.ru_utime.tv_usec / 1e6 +
           (double)ru.ru_stime.tv_sec + (double)ru.ru_stime.tv_usec / 1e6;
}

// A floor: read one request, send a head and the file, in 64 KiB rounds of
// pread + send or of sendfile.
void floor_serve(int s, std::string path, bool kernel) {
    std::string req;
    char tmp[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t r = recv(s, tmp, sizeof tmp, 0);
        if (r <= 0) {
            close(s);
            return;
        }
        req.append(tmp, (size_t)r);
    }
    int fd = open(path.c_str(), O_RDONLY);
    bench_send(s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(FILE_SIZE) + "\r\n\r\n");
    off_t off = 0;
    if (kernel) {
        while (sendfile(s, fd, &off, 65536) > 0) {
        }
    } else {
        std::vector<char> buf(65536);
        for (;;) {
            ssize_t n = pread(fd, buf.data(), buf.size(), off);
            if (n <= 0 || !bench_send(s, buf.data(), (size_t)n)) {
                break;
            }
            off += n;
        }
    }
    close(fd);
    close(s);
}

// The child: starts its server, reports the port, then answers each "r"
// on cmd with its CPU seconds until anything else comes or cmd closes.
// (Later children hold copies of earlier children's pipes, so a close alone
// would not end them.)
[[noreturn]] void child_main(stream_kind k, const std::string &dir, const std::string &path,
                             const placement &pl, int cmd, int ans) {
    pin_self(pl.srv);
    int port = 0;
    if (k == SK_SERVER) {
        ormex_config("ssdp_disable", "1");
        const char *roots[] = {dir.c_str()};
        if (ormex_start("127.0.0.1", 0, "Bench", roots, 1) == 0) {
            port = ormex_http_port();
        }
    } else {
        int ls = listen_any(&port);
        std::thread([ls, path, k] {
            for (;;) {
                int s = accept(ls, nullptr, nullptr);
                if (s < 0) {
                    return;
                }
                std::thread(floor_serve, s, path, k == SK_SENDFILE).detach();
            }
        }).detach();
    }
    if (write(ans, &port, sizeof port) == (ssize_t)sizeof port) {
        char c;
        while (read(cmd, &c, 1) == 1 && c == 'r') {
            double cpu = cpu_seconds();
            if (write(ans, &cpu, sizeof cpu) != (ssize_t)sizeof cpu) {
                break;
            }
        }
    }
    if (k == SK_SERVER) {
        ormex_stop();
    }
    _exit(0);
}

struct child_srv {
    pid_t pid = -1;
    int cmd = -1;  // written here, read by the child
    int ans = -1;  // written by the child
    int port = 0;
};

bool spawn(child_srv *c, stream_kind k, const std::string &dir, const std::string &path,
           const placement &pl) {
    int to[2];
    int from[2];
    if (pipe(to) != 0 || pipe(from) != 0) {
        return false;
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(to[1]);
        close(from[0]);
        child_main(k, dir, path, pl, to[0], from[1]);
    }
    close(to[0]);
    close(from[1]);
    c->pid = pid;
    c->cmd = to[1];
    c->ans = from[0];
    return pid > 0 && read(c->ans, &c->port, sizeof c->port) == (ssize_t)sizeof c->port &&
           c->port > 0;
}

double child_cpu(const child_srv &c) {
    double cpu = -1;
    if (write(c.cmd, "r", 1) != 1 || read(c.ans, &cpu, sizeof cpu) != (ssize_t)sizeof cpu) {
        return -1;
    }
    return cpu;
}

void reap(child_srv *c) {
    if (c->cmd >= 0) {
        if (write(c->cmd, "q", 1) != 1) {
            kill(c->pid, SIGTERM);
        }
        close(c->cmd);
    }
    if (c->pid > 0) {
        waitpid(c->pid, nullptr, 0);
    }
    if (c->ans >= 0) {
        close(c->ans);
    }
}

// One whole GET of the file; false when it came short.
bool fetch_whole(int port, const std::string &target) {
    int s = bench_connect(port);
    if (s < 0) {
        return false;
    }
    bench_send(s, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string buf;
    long n = read_response(s, buf, false);
    close(s);
    return n == (long)FILE_SIZE;
}

struct stream_fig {
    double mib_s;    // all transfers together
    double cpu_gib;  // server CPU seconds per GiB sent
};

// n concurrent GETs of the file from child c.
stream_fig run_stream(const child_srv &c, const std::string &target, int n, const placement &pl) {
    double cpu0 = child_cpu(c);
    std::atomic<int> whole{0};
    auto t = clk::now();
    std::vector<std::thread> ts;
    for (int i = 0; i < n; i++) {
        ts.emplace_back([&, i] {
            if (!pl.cli.empty()) {
                pin_self({pl.cli[(size_t)i % pl.cli.size()]});
            }
            whole += fetch_whole(c.port, target) ? 1 : 0;
        });
    }
    for (std::thread &th : ts) {
        th.join();
    }
    double dt = secs_since(t);
    double cpu = child_cpu(c) - cpu0;
    if (whole.load() != n || cpu0 < 0) {
        return {0, 0};
    }
    double bytes = (double)n * (double)FILE_SIZE;
    return {bytes / dt / (1 << 20), cpu / (bytes / (double)(1 << 30))};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The figures of every round, and the server's ratios to each floor taken
// within the round, so that a change of load between rounds moves the
// server and its floors alike.
struct stream_stats {
    std::vector<double> rate[SK_COUNT];
    std::vector<double> cpu[SK_COUNT];
    std::vector<double> rate_ratio[SK_COUNT];
    std::vector<double> cpu_ratio[SK_COUNT];

    void add(const stream_fig *f) {
        for (int k = 0; k < SK_COUNT; k++) {
            rate[k].push_back(f[k].mib_s);
            cpu[k].push_back(f[k].cpu_gib);
            rate_ratio[k].push_back(f[k].mib_s > 0 ? f[SK_SERVER].mib_s / f[k].mib_s : 0);
            cpu_ratio[k].push_back(f[k].cpu_gib > 0 ? f[SK_SERVER].cpu_gib / f[k].cpu_gib : 0);
        }
    }
};

void print_stream(int n, const stream_stats &st, const placement &pl) {
    printf("stream 1 GiB x %d transfer%s (medians of %d rounds, %s):", n, n == 1 ? "" : "s",
           STREAM_ROUNDS, pl.srv.empty() ? "unpinned" : "servers and clients on CPUs of their own");
    for (int k = 0; k < SK_COUNT; k++) {
        printf("%s %s %.0f MiB/s %.3f CPU s/GiB", k == 0 ? "" : ";", KIND_NAMES[k],
               median(st.rate[k]), median(st.cpu[k]));
    }
    printf("\n  vs sendfile floor: throughput %.2f (target >= 0.95), CPU/GiB %.2f (target <= 1.05);"
           " vs pread+send floor: throughput %.2f (target >= 0.90), CPU/GiB %.2f\n",
           median(st.rate_ratio[SK_SENDFILE]), median(st.cpu_ratio[SK_SENDFILE]),
           median(st.rate_ratio[SK_PREAD]), median(st.cpu_ratio[SK_PREAD]));
}

void bench_stream(const std::string &dir, const std::string &path) {
    std::string targets[SK_COUNT];
    targets[SK_SERVER] =
        "/m/" + std::string(ormex_object_id_for_path(("D:" + dir + "|big.mp4").c_str())) + ".mp4";
    targets[SK_PREAD] = "/";
    targets[SK_SENDFILE] = "/";
    for (int n : {1, 4}) {
        placement pl = place(n);
        child_srv kids[SK_COUNT];
        bool up = true;
        for (int k = 0; k < SK_COUNT; k++) {
            up = spawn(&kids[k], (stream_kind)k, dir, path, pl) && up;
        }
        if (!up) {
            fprintf(stderr, "bench_server: a streaming server did not start\n");
        }
        for (int k = 0; k < SK_COUNT && up; k++) {
            fetch_whole(kids[k].port, targets[k]);  // warms the page cache and the child
        }
        stream_stats st;
        for (int i = 0; i < STREAM_ROUNDS && up; i++) {
            stream_fig f[SK_COUNT];
            for (int j = 0; j < SK_COUNT; j++) {
                int k = (i + j) % SK_COUNT;  // no kind always runs first
                f[k] = run_stream(kids[k], targets[k], n, pl);
            }
            st.add(f);
        }
        print_stream(n, st, pl);
        for (child_srv &k : kids) {
            reap(&k);
        }
    }
}

// ---- Browse ----

std::string browse_request(const std::string &id) {
    const std::string cds = "urn:schemas-upnp-org:service:ContentDirectory:1";
    std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
        "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:Browse xmlns:u=\"" +
        cds + "\"><ObjectID>" + id +
        "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
        "<StartingIndex>0</StartingIndex><RequestedCount>100</RequestedCount>"
        "<SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>";
    return "POST /ctl/cds HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
           "SOAPACTION: \"" + cds + "#Browse\"\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// The floor: WORKERS threads, each serving one keep-alive connection at a
// time with a fixed body.
struct bare_responder {
    int ls = -1;
    int port = 0;
    std::string answer;
    std::atomic<int> stop{0};
    std::vector<std::thread> ts;

    void serve_one(int s) {
        std::string buf;
        char tmp[65536];
        for (;;) {
            size_t he;
            while ((he = buf.find("\r\n\r\n")) == std::string::npos) {
                ssize_t r = recv(s, tmp, sizeof tmp, 0);
                if (r <= 0) {
                    return;
                }
                buf.append(tmp, (size_t)r);
            }
            size_t cl = buf.find("Content-Length: ");
            size_t len = cl < he ? strtoul(buf.c_str() + cl + 16, nullptr, 10) : 0;
            while (buf.size() < he + 4 + len) {
                ssize_t r = recv(s, tmp, sizeof tmp, 0);
                if (r <= 0) {
                    return;
                }
                buf.append(tmp, (size_t)r);
            }
            buf.erase(0, he + 4 + len);
            if (!bench_send(s, answer)) {
                return;
            }
        }
    }
    void start(size_t body_len) {
        ls = listen_any(&port);
        answer = "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: " +
                 std::to_string(body_len) + "\r\nConnection: keep-alive\r\n\r\n" +
                 std::string(body_len, 'x');
        for (int i = 0; i < WORKERS; i++) {
            ts.emplace_back([this] {
                while (stop.load() == 0) {
                    int s = accept(ls, nullptr, nullptr);
                    if (s < 0) {
                        return;
                    }
                    int one = 1;
                    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    serve_one(s);
                    close(s);
                }
            });
        }
    }
    void finish() {
        stop.store(1);
        shutdown(ls, SHUT_RDWR);
        close(ls);
        for (std::thread &t : ts) {
            t.join();
        }
    }
};

struct load_result {
    double rps;
    double p50_ms;
    double p99_ms;
    long body;
    double switches;  // context switches of this whole process per request
};

long process_switches() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_nvcsw + ru.ru_nivcsw;
}

load_result run_load(int port, const std::string &req, int clients) {
    std::vector<std::vector<double>> lat(clients);
    std::atomic<int> go{0};
    std::atomic<long> body{0};
    std::vector<std::thread> ts;
    auto end = clk::now() + std::chrono::seconds(BROWSE_SECONDS);
    for (int c = 0; c < clients; c++) {
        ts.emplace_back([&, c] {
            int s = bench_connect(port);
            std::string buf;
            while (go.load() == 0) {
                std::this_thread::yield();
            }
            // The server ends a kept-alive connection after its 1000th
            // request; the client then connects again, as a control point
            // does, and goes on until the end. A new connection that fails
            // at once ends the client.
            bool fresh = true;
            while (s >= 0 && clk::now() < end) {
                auto t = clk::now();
                long n = bench_send(s, req) ? read_response(s, buf, false) : -1;
                if (n < 0) {
                    close(s);
                    buf.clear();
                    s = fresh ? -1 : bench_connect(port);
                    fresh = true;
                    continue;
                }
                fresh = false;
                body.store(n);
                lat[c].push_back(secs_since(t) * 1000.0);
            }
            if (s >= 0) {
                close(s);
            }
        });
    }
    long sw0 = process_switches();
    auto t0 = clk::now();
    go.store(1);
    for (std::thread &t : ts) {
        t.join();
    }
    double dt = secs_since(t0);
    std::vector<double> all;
    for (auto &v : lat) {
        all.insert(all.end(), v.begin(), v.end());
    }
    std::sort(all.begin(), all.end());
    long sw = process_switches() - sw0;
    load_result r{0, 0, 0, body.load(), 0};
    if (!all.empty()) {
        r.rps = (double)all.size() / dt;
        r.switches = (double)sw / (double)all.size();
        r.p50_ms = all[all.size() / 2];
        r.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
    return r;
}

std::string get_request(const std::string &path) {
    return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

// The server's and the floor's figures of LOAD_ROUNDS rounds of req with
// clients, each round's ratio taken within it; prints the medians and the
// range of the ratio, with the target.
void compare_load(int port, const std::string &req, int clients, const char *what,
                  const char *target) {
    load_result probe = run_load(port, req, 1);
    bare_responder bare;
    bare.start((size_t)probe.body);
    std::vector<double> srv, flo, ratio, p99, fp99, sw, fsw;
    for (int i = 0; i < LOAD_ROUNDS; i++) {
        load_result o{}, f{};
        if (i % 2 == 0) {
            o = run_load(port, req, clients);
            f = run_load(bare.port, req, clients);
        } else {
            f = run_load(bare.port, req, clients);
            o = run_load(port, req, clients);
        }
        srv.push_back(o.rps);
        flo.push_back(f.rps);
        ratio.push_back(f.rps > 0 ? o.rps / f.rps : 0);
        p99.push_back(o.p99_ms);
        fp99.push_back(f.p99_ms);
        sw.push_back(o.switches);
        fsw.push_back(f.switches);
    }
    bare.finish();
    auto lo = *std::min_element(ratio.begin(), ratio.end());
    auto hi = *std::max_element(ratio.begin(), ratio.end());
    printf("%s, %2d client(s), body %ld bytes: server %.0f req/s p99 %.2f ms; floor (fixed body, "
           "%d threads) %.0f req/s p99 %.2f ms; ratio %.2f (range %.2f-%.2f, %d rounds)%s\n"
           "  context switches per request, clients included: server %.2f, floor %.2f\n",
           what, clients, probe.body, median(srv), median(p99), WORKERS, median(flo), median(fp99),
           median(ratio), lo, hi, LOAD_ROUNDS, target, median(sw), median(fsw));
}

void bench_browse(int port, const std::string &dir, const char *folder, const char *what) {
    std::string id = ormex_object_id_for_path(("D:" + dir + "|" + folder).c_str());
    std::string req = browse_request(id);
    compare_load(port, req, 1, what, " (target >= 0.60, p99 < 20 ms)");
    compare_load(port, req, 16, what, " (target >= 0.40, p99 < 20 ms)");
}

void bench_small(int port) {
    compare_load(port, get_request("/description.xml"), 16, "GET /description.xml",
                 " (target >= 0.50)");
}

// The two Browse folders under dir: empty files, and real media.
bool make_browse_folders(const std::string &dir) {
    std::string bdir = dir + "/browse";
    std::string mdir = dir + "/media";
    std::string tdir = dir + "/templates";
    mkdir(bdir.c_str(), 0755);
    mkdir(mdir.c_str(), 0755);
    mkdir(tdir.c_str(), 0755);
    bench_tracks(bdir, CHILDREN);
    if (!bench_media_templates(tdir) || !bench_real_media(tdir, mdir, CHILDREN)) {
        fprintf(stderr, "bench_server: ffmpeg could not make the media folder\n");
        return false;
    }
    return true;
}

void run_browse(const std::string &dir) {
    if (!make_browse_folders(dir)) {
        return;
    }
    ormex_config("ssdp_disable", "1");
    const char *roots[] = {dir.c_str()};
    if (ormex_start("127.0.0.1", 0, "Bench", roots, 1) != 0) {
        fprintf(stderr, "bench_server: start failed: %s\n", ormex_last_error());
        return;
    }
    // The metadata pass reads the new files in the background; the
    // figures are those of a settled tree (bounded wait).
    for (int i = 0; i < 60000 && metapass_busy(); i++) {
        plat_sleep_ms(1);
    }
    int port = ormex_http_port();
    bench_browse(port, dir, "browse", "browse empty files");
    bench_browse(port, dir, "media", "browse real media");
    bench_small(port);
    ormex_stop();
}

}  // namespace

int main(int argc, char **argv) {
    std::string base = argc > 1 ? argv[1] : "/tmp";
    std::string what = argc > 2 ? argv[2] : "all";
    bool stream = what == "all" || what == "stream";
    struct statvfs vfs;
    if (stream && (statvfs(base.c_str(), &vfs) != 0 ||
                   (unsigned long long)vfs.f_bavail * vfs.f_frsize < FILE_SIZE + (FILE_SIZE >> 3))) {
        fprintf(stderr, "bench_server: %s needs 1.1 GiB free\n", base.c_str());
        return 1;
    }
    bench_scratch scratch(base, "ormex_bench_", "bench_server");
    const std::string &dir = scratch.dir;
    if (dir.empty()) {
        return 1;
    }
    int rc = 0;
    if (stream) {
        std::string big = dir + "/big.mp4";
        if (make_file(big)) {
            bench_stream(dir, big);
        } else {
            rc = 1;
        }
        unlink(big.c_str());
    }
    if (what == "all" || what == "browse") {
        run_browse(dir);
    }
    return rc;
}
