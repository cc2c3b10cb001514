// Search cost without sockets: `upnp:class derivedfrom "object.item.audioItem"`
// over 100000 shared files (30000 of them audio), RequestedCount 100,
// through the SOAP dispatcher, at 1 and at 16 clients; and a Browse of 100
// out of a 1000-child folder alone and while 16 clients search beside it;
// and the same search sorted by title, once.
// The floor, measured in the same run, is a bare pass over the same
// objects that reads each one's class, plus one Browse of the same page
// size: the least any search of the whole tree must do.
//
// Usage: bench_search [dir]   (dir defaults to /dev/shm, else /tmp)
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ormex_internal.h"
#include "bench_dir.h"

namespace {

using clk = std::chrono::steady_clock;

constexpr int FOLDERS_AUDIO = 30;
constexpr int FOLDERS_VIDEO = 40;
constexpr int FOLDERS_IMAGE = 30;
constexpr int PER_FOLDER = 1000;
constexpr int CLIENTS = 16;
constexpr int SEARCHES_ONE = 60;       // requests of the single client
constexpr int SEARCHES_EACH = 20;      // requests of each of the 16 clients
constexpr int BROWSES = 2000;          // Browse requests timed alone and beside the searches

const char *ENV_HEAD =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
    "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
const char *ENV_TAIL = "</s:Body></s:Envelope>";

std::string search_body(const char *sort = "") {
    return std::string(ENV_HEAD) +
           "<u:Search xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
           "<ContainerID>0</ContainerID><SearchCriteria>upnp:class derivedfrom "
           "&quot;object.item.audioItem&quot;</SearchCriteria><Filter>*</Filter>"
           "<StartingIndex>0</StartingIndex><RequestedCount>100</RequestedCount>"
           "<SortCriteria>" + sort + "</SortCriteria></u:Search>" +
           ENV_TAIL;
}

std::string browse_body(const std::string &id) {
    return std::string(ENV_HEAD) +
           "<u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>" +
           id +
           "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
           "<StartingIndex>0</StartingIndex><RequestedCount>100</RequestedCount>"
           "<SortCriteria></SortCriteria></u:Browse>" +
           ENV_TAIL;
}

// One SOAP request through the dispatcher with a buffer of the caller's
// own (ormex_soap_invoke's result buffer is shared by all threads).
double request_ms(const std::string &body, sbuf *o) {
    auto t = clk::now();
    int code = 0;
    char err[256] = "";
    soap_dispatch(0, nullptr, body.data(), body.size(), o, &code, err, sizeof err);
    double ms = std::chrono::duration<double, std::milli>(clk::now() - t).count();
    if (code != 0) {
        fprintf(stderr, "bench_search: request failed with %d: %s\n", code, err);
        exit(1);
    }
    return ms;
}

double pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[(size_t)(p * (double)(v.size() - 1))];
}

// The floor's pass: every object of every root read for its class, the
// least a search of the whole tree must do.
double bare_pass_ms(int *audio) {
    auto t = clk::now();
    int n = 0;
    {
        content_guard g;
        for (int i = 0; i < g_content.nroots; i++) {
            const sroot *r = g_content.roots[i];
            for (int k = 0; k < r->nobj; k++) {
                n += r->objs[k].mclass == MC_AUDIO;
            }
        }
    }
    *audio = n;
    return std::chrono::duration<double, std::milli>(clk::now() - t).count();
}

void make_files(const std::string &dir, const char *folder, const char *ext, int folders) {
    for (int f = 0; f < folders; f++) {
        char sub[64];
        snprintf(sub, sizeof sub, "/%s %02d", folder, f);
        std::string d = dir + sub;
        mkdir(d.c_str(), 0755);
        for (int i = 0; i < PER_FOLDER; i++) {
            char name[64];
            snprintf(name, sizeof name, "/file %04d.%s", i, ext);
            int fd = open((d + name).c_str(), O_CREAT | O_WRONLY, 0644);
            if (fd >= 0) {
                close(fd);
            }
        }
    }
}

// Each of n clients sends k requests of body; the latencies of all of them.
std::vector<double> clients(int n, int k, const std::string &body) {
    std::vector<std::vector<double>> per(n);
    std::vector<std::thread> th;
    for (int c = 0; c < n; c++) {
        th.emplace_back([&, c] {
            sbuf o = {};
            for (int i = 0; i < k; i++) {
                per[c].push_back(request_ms(body, &o));
            }
            sb_free(&o);
        });
    }
    for (std::thread &t : th) {
        t.join();
    }
    std::vector<double> all;
    for (const auto &v : per) {
        all.insert(all.end(), v.begin(), v.end());
    }
    return all;
}

// Browse latencies, BROWSES of them, while `searchers` clients search
// without pause (0: alone).
std::vector<double> browse_beside(const std::string &browse, const std::string &search,
                                  int searchers) {
    std::atomic<int> stop{0};
    std::atomic<long> searched{0};
    std::vector<std::thread> th;
    for (int c = 0; c < searchers; c++) {
        th.emplace_back([&] {
            sbuf o = {};
            while (stop.load() == 0) {
                request_ms(search, &o);
                searched++;
            }
            sb_free(&o);
        });
    }
    std::vector<double> v;
    sbuf o = {};
    for (int i = 0; i < BROWSES; i++) {
        v.push_back(request_ms(browse, &o));
    }
    sb_free(&o);
    stop = 1;
    for (std::thread &t : th) {
        t.join();
    }
    if (searchers > 0) {
        printf("  (%ld searches ran meanwhile)\n", searched.load());
    }
    return v;
}

}  // namespace

int main(int argc, char **argv) {
    std::string base = argc > 1 ? argv[1] : (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    bench_scratch scratch(base, "ormex_bench_search_", "bench_search");
    const std::string &dir = scratch.dir;
    if (dir.empty()) {
        return 1;
    }
    make_files(dir, "Music", "mp3", FOLDERS_AUDIO);
    make_files(dir, "Videos", "mp4", FOLDERS_VIDEO);
    make_files(dir, "Pictures", "jpg", FOLDERS_IMAGE);
    int rc = 1;
    if (ormex_add_path(dir.c_str()) >= 0) {
        std::string search = search_body();
        std::string folder = ormex_object_id_for_path(("D:" + dir + "|Music 00").c_str());
        std::string browse = browse_body(folder);
        sbuf o = {};
        request_ms(search, &o);
        const char *tm = strstr(sb_str(&o), "<TotalMatches>");
        printf("search over %d files: TotalMatches %d, page of 100\n",
               (FOLDERS_AUDIO + FOLDERS_VIDEO + FOLDERS_IMAGE) * PER_FOLDER,
               tm != nullptr ? (int)strtol(tm + 14, nullptr, 10) : -1);

        std::vector<double> floor_v;
        int audio = 0;
        for (int i = 0; i < SEARCHES_ONE; i++) {
            floor_v.push_back(bare_pass_ms(&audio) + request_ms(browse, &o));
        }
        sb_free(&o);
        double floor_ms = pct(floor_v, 0.5);
        std::vector<double> one = clients(1, SEARCHES_ONE, search);
        printf("1 client:   median %.2f ms, p90 %.2f ms (target < 20 ms); floor (bare pass "
               "over the objects + one Browse page) %.2f ms; %.1f x floor\n",
               pct(one, 0.5), pct(one, 0.9), floor_ms, pct(one, 0.5) / floor_ms);
        std::vector<double> sorted = clients(1, SEARCHES_ONE / 4, search_body("-dc:title"));
        printf("1 client, sorted by -dc:title (30000 matches listed and sorted): median %.2f ms\n",
               pct(sorted, 0.5));
        auto t0 = clk::now();
        std::vector<double> many = clients(CLIENTS, SEARCHES_EACH, search);
        double wall = std::chrono::duration<double>(clk::now() - t0).count();
        printf("%d clients: median %.2f ms, p90 %.2f ms per request; %.0f searches/s in all\n",
               CLIENTS, pct(many, 0.5), pct(many, 0.9), (double)many.size() / wall);

        std::vector<double> alone = browse_beside(browse, search, 0);
        printf("browse (100 of 1000) alone: median %.3f ms, p90 %.3f ms\n", pct(alone, 0.5),
               pct(alone, 0.9));
        std::vector<double> beside = browse_beside(browse, search, CLIENTS);
        printf("browse beside %d searching clients: median %.3f ms, p90 %.3f ms; %.1f x alone\n",
               CLIENTS, pct(beside, 0.5), pct(beside, 0.9), pct(beside, 0.5) / pct(alone, 0.5));
        ormex_remove_path(dir.c_str());
        rc = 0;
    } else {
        fprintf(stderr, "bench_search: add_path failed: %s\n", ormex_last_error());
    }
    return rc;
}
