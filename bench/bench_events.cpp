// What the host's event handler costs the server: a Browse of 100 out of a
// 1000-child folder over a kept-alive HTTP connection, and a 32 MiB media
// transfer, each measured without a handler (the floor) and with one that
// counts what it is given, in alternating rounds of the same run. The
// ratios are the figures: with no handler the event path is one relaxed
// load per event site, so the floor is the server as it was.
//
// Usage: bench_events [dir]   (dir defaults to /tmp)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "bench_dir.h"
#include "bench_net.h"
#include "ormex.h"
#include "ormex_internal.h"

namespace {

using clk = std::chrono::steady_clock;

constexpr int CHILDREN = 1000;
constexpr int ROUNDS = 15;          // per setting, alternating
constexpr int BROWSES = 300;        // per round
constexpr int STREAMS = 6;          // per round
constexpr long long MEDIA = 32LL << 20;

std::atomic<long> g_events{0};

void count_event(void *, int, const char *) {
    g_events++;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Reads one response with a Content-Length body; its body size, or -1.
long long read_response(int s, std::string *buf) {
    size_t he;
    char tmp[1 << 16];
    while ((he = buf->find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = recv(s, tmp, sizeof tmp, 0);
        if (n <= 0) {
            return -1;
        }
        buf->append(tmp, (size_t)n);
    }
    size_t cl = buf->find("Content-Length: ");
    long long want = cl < he ? atoll(buf->c_str() + cl + 16) : 0;
    long long have = (long long)(buf->size() - (he + 4));
    while (have < want) {
        ssize_t n = recv(s, tmp, sizeof tmp, 0);
        if (n <= 0) {
            return -1;
        }
        have += n;
    }
    buf->clear();
    return want;
}

std::string browse_request(const std::string &id) {
    std::string body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<s:Body><u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>" +
        id +
        "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
        "<StartingIndex>0</StartingIndex><RequestedCount>100</RequestedCount><SortCriteria>"
        "</SortCriteria></u:Browse></s:Body></s:Envelope>";
    return "POST /ctl/cds HTTP/1.1\r\nHost: x\r\nUser-Agent: bench\r\nSOAPACTION: "
           "\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Microseconds per Browse over one connection; -1 on failure.
double browse_round(int port, const std::string &req) {
    int s = bench_connect(port);
    if (s < 0) {
        return -1;
    }
    std::string buf;
    auto t = clk::now();
    for (int i = 0; i < BROWSES; i++) {
        if (!bench_send(s, req) || read_response(s, &buf) <= 0) {
            close(s);
            return -1;
        }
    }
    double us = std::chrono::duration<double, std::micro>(clk::now() - t).count() / BROWSES;
    close(s);
    return us;
}

// MiB/s of STREAMS whole transfers, each on a new connection (so each
// brings its client, stream_start and stream_end events); -1 on failure.
double stream_round(int port, const std::string &get) {
    auto t = clk::now();
    for (int i = 0; i < STREAMS; i++) {
        int s = bench_connect(port);
        std::string buf;
        if (s < 0 || !bench_send(s, get) || read_response(s, &buf) != MEDIA) {
            if (s >= 0) {
                close(s);
            }
            return -1;
        }
        close(s);
    }
    double sec = std::chrono::duration<double>(clk::now() - t).count();
    return (double)(MEDIA * STREAMS) / (1 << 20) / sec;
}

bool make_tree(const std::string &dir) {
    mkdir((dir + "/many").c_str(), 0755);
    for (int i = 0; i < CHILDREN; i++) {
        std::string p = dir + "/many/track " + std::to_string(i) + ".mp3";
        int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd < 0) {
            return false;
        }
        close(fd);
    }
    int fd = open((dir + "/movie.mp4").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    bool ok = fd >= 0 && ftruncate(fd, MEDIA) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

// The medians of each setting, and the median of the paired ratios (each
// round with a handler against the round without one just before it),
// which the machine's drift affects least.
void report(const char *what, const char *unit, const std::vector<double> &off,
            const std::vector<double> &on, bool higher_is_better) {
    std::vector<double> ratios;
    for (size_t i = 0; i < off.size() && i < on.size(); i++) {
        ratios.push_back(higher_is_better ? off[i] / on[i] : on[i] / off[i]);
    }
    printf("%-28s no handler (floor) %9.1f %s   handler %9.1f %s   paired cost ratio %.3f"
           " (1.000 = none)\n",
           what, median(off), unit, median(on), unit, median(ratios));
}

}  // namespace

int main(int argc, char **argv) {
    std::string base = argc > 1 ? argv[1] : "/tmp";
    std::string dir = bench_scratch_dir(base, "ormex_bench_events_");
    if (dir.empty() || !make_tree(dir)) {
        fprintf(stderr, "cannot make the scratch tree under %s\n", base.c_str());
        return 1;
    }
    ormex_config("ssdp_disable", "1");
    const char *roots[] = {dir.c_str()};
    if (ormex_start("127.0.0.1", 0, "Bench", roots, 1) != 0) {
        fprintf(stderr, "start: %s\n", ormex_last_error());
        return 1;
    }
    int port = ormex_http_port();
    std::string many = ormex_object_id_for_path(("D:" + dir + "|many").c_str());
    std::string movie = ormex_object_id_for_path(("D:" + dir + "|movie.mp4").c_str());
    std::string breq = browse_request(many);
    std::string get = "GET /m/" + movie + ".mp4 HTTP/1.1\r\nHost: x\r\nUser-Agent: bench\r\n\r\n";
    browse_round(port, breq);  // warm: metadata pass, caches
    stream_round(port, get);
    std::vector<double> b_off, b_on, s_off, s_on;
    bool ok = true;
    for (int r = 0; r < ROUNDS && ok; r++) {
        for (int with = 0; with < 2 && ok; with++) {
            ormex_set_event_handler(with ? count_event : nullptr, nullptr);
            double b = browse_round(port, breq);
            double s = stream_round(port, get);
            ok = b > 0 && s > 0;
            (with ? b_on : b_off).push_back(b);
            (with ? s_on : s_off).push_back(s);
        }
    }
    ormex_set_event_handler(nullptr, nullptr);
    ormex_stop();
    bench_scratch_remove(dir);
    if (!ok) {
        fprintf(stderr, "a request failed\n");
        return 1;
    }
    printf("medians of %d alternating rounds; %ld events delivered with the handler\n", ROUNDS,
           g_events.load());
    report("Browse 100 of 1000 (HTTP)", "us", b_off, b_on, false);
    report("stream 32 MiB (HTTP)", "MiB/s", s_off, s_on, true);
    return 0;
}
