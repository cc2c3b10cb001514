// Benchmark of the content directory on a synthetic tree of 100000 media
// files: scan time against a plain walk, heap per object, an unchanged
// rescan, one 5000-element DIDL-Lite page; the scan of one folder of
// 100000 entries, 50000 videos each with its subtitle, against the walk of
// that folder; the background metadata pass over all files against a plain
// read of their headers, and the first Browse of a 100-item page of unread
// files. The files are small real media files (made once with ffmpeg when
// it is there; empty files otherwise). Floors are measured in the same run;
// figures are medians.
//
// Usage: bench_content [base folder, default /tmp]
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ormex.h"
#include "bench_dir.h"
#include "ormex_internal.h"

namespace {

constexpr int TOP = 10;       // level 1 folders
constexpr int MID = 10;       // level 2 folders in each
constexpr int LEAF = 20;      // level 3 folders in each
constexpr int PER_LEAF = 50;  // media files in each level 3 folder
constexpr int FLAT = 5000;    // files of the folder browsed as one page
constexpr int WIDE = 50000;   // videos of the one big folder, each with a subtitle
constexpr int RUNS = 5;

const char *const EXTS[] = {"mkv", "mp3", "jpg", "mp4", "flac", "png", "avi", "m4a", "webp", "ts"};
constexpr int KINDS = (int)(sizeof EXTS / sizeof EXTS[0]);
// Which of EXTS are videos (they get subtitles beside them).
constexpr bool VIDEO[KINDS] = {true, false, false, true, false, false, true, false, false, true};

double now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Bytes the allocator handed out, chunk overhead included: the arenas and
// the blocks it mapped on their own.
size_t heap_in_use() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The bytes of one small real file per extension of EXTS ("" when ffmpeg
// could not make it: the file is then empty).
std::string g_tmpl[KINDS];

void touch(const std::string &p) {
    int fd = open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) {
        return;
    }
    const char *dot = strrchr(p.c_str(), '.');
    for (int e = 0; dot != nullptr && e < KINDS; e++) {
        if (strcmp(dot + 1, EXTS[e]) == 0 && !g_tmpl[e].empty()) {
            if (write(fd, g_tmpl[e].data(), g_tmpl[e].size()) < 0) {
                perror("write");
            }
        }
    }
    close(fd);
}

std::string slurp(const std::string &p) {
    std::string out;
    FILE *f = fopen(p.c_str(), "rb");
    if (f == nullptr) {
        return out;
    }
    char buf[4096];
    size_t k;
    while ((k = fread(buf, 1, sizeof buf, f)) > 0) {
        out.append(buf, k);
    }
    fclose(f);
    return out;
}

// Tiny files of each kind, as a phone's library holds them but short.
void make_templates(const std::string &dir) {
    const char *ff = "ffmpeg -nostdin -y -v error ";
    const char *a = "-f lavfi -i sine=sample_rate=8000:duration=0.2 ";
    const char *v = "-f lavfi -i testsrc=size=32x24:rate=10:duration=0.2 ";
    const char *tags = "-metadata title=Tune -metadata artist=Band -metadata album=Record -metadata track=3 ";
    const std::string args[KINDS] = {
        std::string(v) + a + "-c:v libx264 -preset ultrafast -c:a aac -b:a 8k -shortest -f matroska",
        std::string(a) + tags + "-c:a libmp3lame -b:a 8k -f mp3",
        "-f lavfi -i testsrc=size=16x16 -frames:v 1 -f image2 -c:v mjpeg",
        std::string(v) + a + "-c:v libx264 -preset ultrafast -c:a aac -b:a 8k -shortest -f mp4",
        std::string(a) + tags + "-c:a flac -f flac",
        "-f lavfi -i testsrc=size=16x16 -frames:v 1 -f image2 -c:v png",
        std::string(v) + a + "-c:v mpeg4 -c:a libmp3lame -b:a 8k -shortest -f avi",
        std::string(a) + tags + "-c:a aac -b:a 8k -f ipod",
        "-f lavfi -i testsrc=size=16x16 -frames:v 1 -c:v libwebp -f webp",
        std::string(v) + a + "-c:v libx264 -preset ultrafast -c:a aac -b:a 8k -shortest -f mpegts",
    };
    for (int e = 0; e < KINDS; e++) {
        if (args[e].empty()) {
            continue;
        }
        std::string out = dir + "/tmpl." + EXTS[e];
        std::string cmd = ff + args[e] + " " + out + " 2>/dev/null";
        if (system(cmd.c_str()) == 0) {
            g_tmpl[e] = slurp(out);
        }
    }
}

// One leaf folder: 50 media files of mixed kinds, a subtitle beside every
// third video.
void make_leaf(const std::string &dir, int seq) {
    mkdir(dir.c_str(), 0755);
    for (int i = 0; i < PER_LEAF; i++) {
        int e = (seq + i) % KINDS;
        char name[64];
        snprintf(name, sizeof name, "clip_%04d_hd", i);
        std::string base = dir + "/" + name;
        touch(base + "." + EXTS[e]);
        bool video = VIDEO[e];
        if (video && i % 3 == 0) {
            touch(base + ".srt");
        }
        if (video && i % 9 == 0) {
            touch(base + ".en.ass");
        }
    }
}

void make_tree(const std::string &root) {
    mkdir(root.c_str(), 0755);
    int seq = 0;
    for (int a = 0; a < TOP; a++) {
        char l1[32];
        snprintf(l1, sizeof l1, "/lib%02d", a);
        mkdir((root + l1).c_str(), 0755);
        for (int b = 0; b < MID; b++) {
            char l2[32];
            snprintf(l2, sizeof l2, "/set%02d", b);
            mkdir((root + l1 + l2).c_str(), 0755);
            for (int c = 0; c < LEAF; c++) {
                char l3[32];
                snprintf(l3, sizeof l3, "/box%02d", c);
                make_leaf(root + l1 + l2 + l3, seq++);
            }
        }
    }
}

void make_flat(const std::string &dir) {
    mkdir(dir.c_str(), 0755);
    for (int i = 0; i < FLAT; i++) {
        char name[64];
        snprintf(name, sizeof name, "/Episode %d.%s", i, EXTS[i % KINDS]);
        touch(dir + name);
        if (i % 10 == 0) {
            snprintf(name, sizeof name, "/Episode %d.srt", i);
            touch(dir + name);
        }
    }
}

// One folder of 2 * WIDE entries: videos of three kinds, each beside the
// subtitle of the same stem.
void make_wide(const std::string &dir) {
    mkdir(dir.c_str(), 0755);
    const char *const kinds[] = {"mkv", "mp4", "avi"};
    for (int i = 0; i < WIDE; i++) {
        char name[64];
        snprintf(name, sizeof name, "/Show S%02dE%03d", i / 1000, i % 1000);
        touch(dir + name + "." + kinds[i % 3]);
        touch(dir + name + ".srt");
    }
}

// The floor: what any scanner must do. List each folder, lstat and stat
// every entry, sort the folder's names, copy every path, recurse.
void plain_walk(const std::string &dir, std::vector<char *> *keep) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        return;
    }
    std::vector<char *> names;
    struct dirent *e = nullptr;
    while ((e = readdir(d)) != nullptr) {
        if (e->d_name[0] != '.') {
            names.push_back(strdup(e->d_name));
        }
    }
    closedir(d);
    std::sort(names.begin(), names.end(), [](const char *a, const char *b) { return strcmp(a, b) < 0; });
    for (char *n : names) {
        std::string full = dir + "/" + n;
        struct stat l;
        struct stat s;
        if (lstat(full.c_str(), &l) == 0 && stat(full.c_str(), &s) == 0) {
            keep->push_back(strdup(full.c_str()));
            if (S_ISDIR(s.st_mode)) {
                plain_walk(full, keep);
            }
        }
        free(n);
    }
}

double time_walk(const std::string &root) {
    std::vector<char *> keep;
    keep.reserve(200000);
    double t0 = now_ms();
    plain_walk(root, &keep);
    double t = now_ms() - t0;
    for (char *p : keep) {
        free(p);
    }
    return t;
}

// The floor of the metadata pass: open each media file, read its first
// 4 KiB, close it, one after the other.
double time_read_all(const sroot *r) {
    double t0 = now_ms();
    char buf[4096];
    for (int k = 0; k < r->nobj; k++) {
        if (r->objs[k].container) {
            continue;
        }
        int fd = open(r->objs[k].path, O_RDONLY);
        if (fd >= 0) {
            if (pread(fd, buf, sizeof buf, 0) < 0) {
                perror("pread");
            }
            close(fd);
        }
    }
    return now_ms() - t0;
}

// Makes every item of root r unread again, as right after a scan.
void forget(sroot *r, int from, int n) {
    content_guard g;
    for (int k = from; k < r->nobj && k < from + n; k++) {
        dobj *o = &r->objs[k];
        if (!o->container) {
            free(o->meta);
            o->meta = nullptr;
            o->mstate = MS_UNREAD;
        }
    }
}

bool wait_pass(double limit_ms) {
    double end = now_ms() + limit_ms;
    while (metapass_busy()) {
        if (now_ms() > end) {
            return false;
        }
        plat_sleep_ms(1);
    }
    return true;
}

// Median scan of root against the median walk of it, alternating.
void time_scan(const std::string &root, double *walk, double *scan) {
    std::vector<double> walk_ms;
    std::vector<double> add_ms;
    for (int run = 0; run < RUNS; run++) {
        walk_ms.push_back(time_walk(root));
        double t0 = now_ms();
        int rc = ormex_add_path(root.c_str());
        add_ms.push_back(now_ms() - t0);
        if (rc < 0) {
            fprintf(stderr, "add failed: %d %s\n", rc, ormex_last_error());
        }
        ormex_remove_path(root.c_str());
    }
    *walk = median(walk_ms);
    *scan = median(add_ms);
}

void verdict(const char *what, double v, double target, const char *unit) {
    printf("  %-34s %10.2f %-4s target <= %.2f  %s\n", what, v, unit, target,
           v <= target ? "ok" : "MISSED");
}

// Every figure of the run, each a median where it was measured more than once.
struct figures {
    int nobj = 0;
    double walk = 0, add = 0;          // (1) scan against the plain walk
    long long heap = 0, heap_meta = 0;  // (2) heap after the scan, and with metadata
    double read = 0, pass = 0;         // the metadata pass against a plain read
    double walk2 = 0, rescan = 0;      // (3) rescan with nothing changed
    size_t page_len = 0;
    double copy = 0, page = 0;         // (4) a page of 5000 elements against a copy
    double wide_walk = 0, wide_scan = 0;  // (5) one folder of 100000 entries
    std::vector<double> first;         // (7) the first Browse of 100 unread files
};

// The scan's own heap: the records the pass added are not counted.
long long heap_without_meta(const sroot *r, long long heap_meta) {
    long long meta = 0;
    for (int k = 0; k < r->nobj; k++) {
        if (r->objs[k].meta != nullptr) {
            meta += (long long)malloc_usable_size(r->objs[k].meta);
        }
    }
    return heap_meta - meta;
}

// (1), (2) and the background pass, from the scan's end to its own; the
// tree stays shared after the last run.
bool measure_scan(const std::string &tree, figures *f) {
    std::vector<double> walk_ms, add_ms, pass_ms, read_ms;
    for (int run = 0; run < RUNS; run++) {
        walk_ms.push_back(time_walk(tree));
        size_t before = heap_in_use();
        double t0 = now_ms();
        int rc = ormex_add_path(tree.c_str());
        add_ms.push_back(now_ms() - t0);
        bool done = wait_pass(120000);
        pass_ms.push_back(now_ms() - t0 - add_ms.back());
        if (!done) {
            fprintf(stderr, "the metadata pass took more than 120 s\n");
        }
        f->heap_meta = (long long)(heap_in_use() - before);
        if (rc != 0) {
            fprintf(stderr, "add failed: %d %s\n", rc, ormex_last_error());
            return false;
        }
        {
            content_guard g;
            const sroot *r = g_content.roots[0];
            f->nobj = r->nobj;
            read_ms.push_back(time_read_all(r));
            f->heap = heap_without_meta(r, f->heap_meta);
        }
        if (run + 1 < RUNS) {
            ormex_remove_path(tree.c_str());
        }
    }
    f->walk = median(walk_ms);
    f->add = median(add_ms);
    f->pass = median(pass_ms);
    f->read = median(read_ms);
    return true;
}

// (3) rescan of the shared tree with nothing changed.
void measure_rescan(const std::string &tree, figures *f) {
    std::vector<double> rescan_ms, walk_ms;
    for (int run = 0; run < RUNS; run++) {
        walk_ms.push_back(time_walk(tree));
        double t0 = now_ms();
        int n = ormex_rescan();
        rescan_ms.push_back(now_ms() - t0);
        if (n != 0) {
            fprintf(stderr, "unchanged rescan reported %d changes\n", n);
        }
    }
    f->walk2 = median(walk_ms);
    f->rescan = median(rescan_ms);
}

// The registered root whose path is path, or NULL.
sroot *root_of(const std::string &path) {
    content_guard g;
    for (int i = 0; i < content_root_count(); i++) {
        if (strcmp(g_content.roots[i]->path, path.c_str()) == 0) {
            return g_content.roots[i];
        }
    }
    return nullptr;
}

// (7) the first Browse of 100 unread files of the shared flat folder: the
// page reads them itself, with the background pass stopped.
void measure_first_browse(const std::string &flat, figures *f) {
    content_meta_stop();
    sroot *r = root_of(flat);
    std::string fid = ormex_object_id_for_path(("D:" + flat + "|").c_str());
    for (int run = 0; run < 21 && r != nullptr; run++) {
        forget(r, 0, 200);
        double t0 = now_ms();
        ormex_didl_for(fid.c_str(), 0, 100);
        f->first.push_back(now_ms() - t0);
    }
}

// (4) one page of 5000 elements; the floor copies the same bytes.
void measure_page(const std::string &flat, figures *f) {
    std::string fid = ormex_object_id_for_path(("D:" + flat + "|").c_str());
    std::vector<double> page_ms, copy_ms;
    for (int run = 0; run < 21; run++) {
        double t0 = now_ms();
        const char *doc = ormex_didl_for(fid.c_str(), 0, 5000);
        page_ms.push_back(now_ms() - t0);
        f->page_len = strlen(doc);
        std::string copy(doc, f->page_len);
        t0 = now_ms();
        sbuf b;
        sb_init(&b);
        for (size_t off = 0; off < f->page_len; off += 4096) {
            sb_putn(&b, copy.data() + off, std::min<size_t>(4096, f->page_len - off));
        }
        copy_ms.push_back(now_ms() - t0);
        sb_free(&b);
    }
    f->page = median(page_ms);
    f->copy = median(copy_ms);
}

void report(const figures &f) {
    printf("\ncontent directory, %d objects in the scanned root (%d media files)\n", f.nobj,
           TOP * MID * LEAF * PER_LEAF);
    printf("  plain walk (floor)                 %10.2f ms\n", f.walk);
    printf("  ormex_add_path                     %10.2f ms\n", f.add);
    verdict("(1) scan / walk", f.add / f.walk, 1.5, "x");
    printf("  heap after the scan                %10lld B\n", f.heap);
    verdict("(2) heap per object", (double)f.heap / f.nobj, 300, "B");
    verdict("(2b) heap per object with metadata", (double)f.heap_meta / f.nobj, 346, "B");
    printf("  plain read of every file (floor)   %10.2f ms\n", f.read);
    printf("  background pass over the files     %10.2f ms  (%.2fx the floor)\n", f.pass,
           f.pass / f.read);
    verdict("(6) pass over 100000 files", f.pass / 1000, 10.0, "s");
    printf("  plain walk (floor)                 %10.2f ms\n", f.walk2);
    printf("  ormex_rescan, nothing changed      %10.2f ms\n", f.rescan);
    verdict("(3) rescan / walk", f.rescan / f.walk2, 2.0, "x");
    printf("  copy of the page's %zu bytes (floor) %8.3f ms\n", f.page_len, f.copy);
    verdict("(4) ormex_didl_for, 5000 elements", f.page, 10.0, "ms");
    printf("\none folder of %d videos, each with its subtitle\n", WIDE);
    printf("  plain walk (floor)                 %10.2f ms\n", f.wide_walk);
    printf("  ormex_add_path                     %10.2f ms\n", f.wide_scan);
    verdict("(5) scan / walk", f.wide_scan / f.wide_walk, 1.5, "x");
    if (!f.first.empty()) {
        verdict("(7) first Browse, 100 unread files", median(f.first), 20.0, "ms");
    }
}

}  // namespace

int main(int argc, char **argv) {
    bench_scratch scratch(argc > 1 ? argv[1] : "/tmp", "ormex_bench_", "bench_content");
    const std::string &top = scratch.dir;
    if (top.empty()) {
        return 1;
    }
    std::string tree = top + "/t";
    std::string flat = top + "/flat";
    std::string wide = top + "/wide";
    make_templates(top);
    int real_kinds = 0;
    for (const std::string &t : g_tmpl) {
        real_kinds += t.empty() ? 0 : 1;
    }
    printf("%d of %d kinds are real media files%s\n", real_kinds, KINDS,
           real_kinds == 0 ? " (no ffmpeg: the metadata figures mean little)" : "");
    printf("building the synthetic tree in %s ...\n", top.c_str());
    make_tree(tree);
    make_flat(flat);
    make_wide(wide);
    time_walk(tree);  // warm the file-system caches

    figures f;
    if (!measure_scan(tree, &f)) {
        return 1;
    }
    measure_rescan(tree, &f);
    if (ormex_add_path(flat.c_str()) < 0) {
        fprintf(stderr, "add failed: %s\n", ormex_last_error());
        return 1;
    }
    wait_pass(60000);
    measure_first_browse(flat, &f);
    measure_page(flat, &f);
    time_walk(wide);
    time_scan(wide, &f.wide_walk, &f.wide_scan);
    report(f);

    ormex_remove_path(tree.c_str());
    ormex_remove_path(flat.c_str());
    return 0;
}
