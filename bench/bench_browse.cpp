// Browse cost without sockets: a BrowseDirectChildren of 100 out of a
// 1000-child folder through the SOAP dispatcher, and the DIDL rendering
// alone (the part that runs under the content lock), each against a floor
// of copying a text of the same size, measured in the same run; once over
// empty files and once over real media made by ffmpeg (tags, cover art,
// mixed kinds, metadata read). The rendering time bounds what any number of
// workers can serve per second.
//
// Usage: bench_browse [dir]   (dir defaults to /tmp)
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "ormex.h"
#include "bench_dir.h"
#include "bench_media.h"
#include "ormex_internal.h"

namespace {

using clk = std::chrono::steady_clock;

constexpr int CHILDREN = 1000;
constexpr int ROUNDS = 7;
constexpr int CALLS = 2000;

std::string browse_body(const std::string &id) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
           "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:Browse "
           "xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>" +
           id +
           "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
           "<StartingIndex>0</StartingIndex><RequestedCount>100</RequestedCount>"
           "<SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>";
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Median over ROUNDS of the microseconds one call of f takes.
template <class F>
double per_call_us(F f) {
    std::vector<double> r;
    for (int i = 0; i < ROUNDS; i++) {
        auto t = clk::now();
        for (int j = 0; j < CALLS; j++) {
            f();
        }
        r.push_back(std::chrono::duration<double, std::micro>(clk::now() - t).count() / CALLS);
    }
    return median(r);
}

// The floor: copying n bytes into a buffer that is reused, as the result
// buffers are.
double copy_us(size_t n) {
    std::vector<char> src(n, 'x');
    std::vector<char> dst(n + 1);
    volatile char sink = 0;
    double us = per_call_us([&] {
        memcpy(dst.data(), src.data(), n);
        sink = sink + dst[n / 2];
    });
    return us;
}

// Adds dir, waits for its metadata, and prints the figures of its Browse.
bool measure(const std::string &dir, const char *what) {
    if (ormex_add_path(dir.c_str()) < 0) {
        fprintf(stderr, "bench_browse: add_path failed: %s\n", ormex_last_error());
        return false;
    }
    // The metadata pass reads the new files in the background; the
    // figures are those of a settled tree (bounded wait).
    for (int i = 0; i < 60000 && metapass_busy(); i++) {
        plat_sleep_ms(1);
    }
    std::string id = ormex_object_id_for_path(("D:" + dir + "|").c_str());
    std::string body = browse_body(id);
    size_t soap_len = strlen(ormex_soap_invoke("cds", nullptr, body.c_str()));
    size_t didl_len = strlen(ormex_didl_for(id.c_str(), 0, 100));
    double soap = per_call_us([&] { ormex_soap_invoke("cds", nullptr, body.c_str()); });
    double didl = per_call_us([&] { ormex_didl_for(id.c_str(), 0, 100); });
    double soap_floor = copy_us(soap_len);
    double didl_floor = copy_us(didl_len);
    printf("%s: browse (100 of 1000, Filter *): %.1f us, %zu bytes; floor (memcpy) %.2f us; "
           "%.0f x floor\n",
           what, soap, soap_len, soap_floor, soap / soap_floor);
    printf("%s: rendering under the content lock: %.1f us, %zu bytes; floor (memcpy) %.2f us; "
           "%.0f x floor; at most %.0f Browse/s whatever the workers\n",
           what, didl, didl_len, didl_floor, didl / didl_floor, 1e6 / didl);
    ormex_remove_path(dir.c_str());
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    bench_scratch scratch(argc > 1 ? argv[1] : "/tmp", "ormex_bench_browse_", "bench_browse");
    const std::string &top = scratch.dir;
    if (top.empty()) {
        return 1;
    }
    std::string dir = top + "/empty";
    std::string media = top + "/media";
    std::string tmpl = top + "/templates";
    mkdir(dir.c_str(), 0755);
    mkdir(media.c_str(), 0755);
    mkdir(tmpl.c_str(), 0755);
    bench_tracks(dir, CHILDREN);
    int rc = measure(dir, "empty files") ? 0 : 1;
    if (bench_media_templates(tmpl) && bench_real_media(tmpl, media, CHILDREN)) {
        rc |= measure(media, "real media") ? 0 : 1;
    } else {
        fprintf(stderr, "bench_browse: ffmpeg could not make the media folder\n");
        rc = 1;
    }
    return rc;
}
