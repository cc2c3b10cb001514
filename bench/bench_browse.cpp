// Browse cost without sockets: a BrowseDirectChildren of 100 out of a
// 1000-child folder through the SOAP dispatcher, and the DIDL rendering
// alone, each against a floor of copying a text of the same size, measured
// in the same run; once over empty files and once over real media made by
// ffmpeg (tags, cover art, mixed kinds, metadata read). Of the rendering,
// the part that holds the content lock bounds what any number of workers
// can serve per second. The media views add a page of 100 from 100000
// tracks in memory.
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
#include "view_library.h"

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
double per_call_us(F f, int calls = CALLS) {
    std::vector<double> r;
    for (int i = 0; i < ROUNDS; i++) {
        auto t = clk::now();
        for (int j = 0; j < calls; j++) {
            f();
        }
        r.push_back(std::chrono::duration<double, std::micro>(clk::now() - t).count() / calls);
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

// The microseconds a settled page of 100 holds the content lock, as
// content_browse holds it: the cached elements are copied after it.
double held_us(const std::string &id) {
    sbuf b = {};
    double held = 0;
    long n = 0;
    per_call_us([&] {
        sb_reset(&b);
        frag_defer d;
        int returned = 0;
        int total = 0;
        unsigned uid = 0;
        auto t = clk::now();
        {
            content_guard g;
            didl_defer_begin(&d, &b);
            didl_children(&b, id.c_str(), 0, 100, FF_ALL, &returned, &total, &uid);
        }
        held += std::chrono::duration<double, std::micro>(clk::now() - t).count();
        n++;
        didl_defer_end(&d);
    });
    sb_free(&b);
    return held / (double)n;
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
    double held = held_us(id);
    double soap_floor = copy_us(soap_len);
    double didl_floor = copy_us(didl_len);
    printf("%s: browse (100 of 1000, Filter *): %.1f us, %zu bytes; floor (memcpy) %.2f us; "
           "%.0f x floor\n",
           what, soap, soap_len, soap_floor, soap / soap_floor);
    printf("%s: rendering: %.1f us, %zu bytes; floor (memcpy) %.2f us; %.0f x floor\n", what,
           didl, didl_len, didl_floor, didl / didl_floor);
    printf("%s: of it under the content lock: %.2f us (mean); at most %.0f Browse/s whatever "
           "the workers\n", what, held, 1e6 / held);
    ormex_remove_path(dir.c_str());
    return true;
}

// The media views over a library of VIEW_TRACKS tagged tracks: a page of
// 100 from the middle of "All tracks" and of the largest artist list,
// against copying the same bytes, and the BrowseMetadata of a reference,
// which looks for it in the containers its identifier points to.
constexpr int VIEW_TRACKS = 100000;
constexpr double VIEW_PAGE_TARGET_US = 5000;

void view_pages() {
    viewlib::install(viewlib::make_root("/bench/library", VIEW_TRACKS));
    views_rebuild();
    char all[ID_TEXT];
    id_hex(view_fixed_id(VC_TRACKS), all);
    size_t len = strlen(ormex_didl_for(all, VIEW_TRACKS / 2, 100));
    double page = per_call_us([&] { ormex_didl_for(all, VIEW_TRACKS / 2, 100); }, 200);
    double floor = copy_us(len);
    printf("\nmedia views, %d tracks\n", VIEW_TRACKS);
    printf("  page of 100 of All tracks: %.1f us, %zu bytes; floor (memcpy) %.2f us; %.0f x floor;"
           " target < %.0f us\n", page, len, floor, page / floor, VIEW_PAGE_TARGET_US);
    char artists[ID_TEXT];
    id_hex(view_fixed_id(VC_ARTISTS), artists);
    len = strlen(ormex_didl_for(artists, 0, 100));
    double apage = per_call_us([&] { ormex_didl_for(artists, 0, 100); }, 200);
    printf("  page of 100 of Artists:    %.1f us, %zu bytes; floor (memcpy) %.2f us; %.0f x floor\n",
           apage, len, copy_us(len), apage / copy_us(len));
    std::string doc = ormex_didl_for(all, VIEW_TRACKS - 1, 1);
    size_t at = doc.find("<item id=\"");
    std::string ref = at != std::string::npos ? doc.substr(at + 10, 16) : "";
    double meta = per_call_us([&] { ormex_didl_metadata(ref.c_str()); }, 20);
    double item = per_call_us([&] { ormex_didl_metadata(all); }, 200);
    printf("  BrowseMetadata of the last reference of All tracks: %.1f us; of a view container"
           " (floor) %.1f us\n", meta, item);
    ormex_stop();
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
    view_pages();
    return rc;
}
