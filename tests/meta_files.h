// Test helpers for the metadata readers: reading a file or a byte string
// through meta_read, making small media files with ffmpeg in a suite's
// scratch folder and asking ffprobe what it sees in them.
#ifndef META_FILES_H
#define META_FILES_H

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "../src/meta/meta.h"
#include "tmp_tree.h"

namespace metatest {

inline long long fd_read(void *ctx, long long off, void *buf, size_t n) {
    return (long long)pread(*(int *)ctx, buf, n, (off_t)off);
}

struct mem_file {
    const std::string *bytes;
    int calls;
    long long read;
};

inline long long mem_read(void *ctx, long long off, void *buf, size_t n) {
    mem_file *m = (mem_file *)ctx;
    m->calls++;
    long long size = (long long)m->bytes->size();
    if (off < 0 || off > size) {
        return -1;
    }
    size_t k = (size_t)(size - off) < n ? (size_t)(size - off) : n;
    memcpy(buf, m->bytes->data() + off, k);
    m->read += (long long)k;
    return (long long)k;
}

// meta_read over a file; -2 when it cannot be opened.
inline int read_file(const std::string &path, meta_info *mi) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return -2;
    }
    struct stat st;
    fstat(fd, &st);
    int rc = meta_read(fd_read, &fd, (long long)st.st_size, mi);
    close(fd);
    return rc;
}

inline int read_bytes(const std::string &b, meta_info *mi, mem_file *mf = nullptr) {
    mem_file local = {&b, 0, 0};
    if (mf == nullptr) {
        mf = &local;
    }
    mf->bytes = &b;
    return meta_read(mem_read, mf, (long long)b.size(), mi);
}

inline bool have_ffmpeg() {
    return system("ffmpeg -version >/dev/null 2>&1") == 0 && system("ffprobe -version >/dev/null 2>&1") == 0;
}

inline std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[512];
    size_t k;
    while ((k = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, k);
    }
    pclose(p);
    return out;
}

// What ffprobe reports: "duration" (s, of the container), and for the first
// video and audio streams "width", "height", "sample_rate", "channels".
inline std::map<std::string, std::string> probe(const std::string &path) {
    std::map<std::string, std::string> kv;
    std::string out = run("ffprobe -v error -show_entries format=duration:stream=codec_type,width,height,"
                          "sample_rate,channels -of default=nw=1 '" + path + "' 2>/dev/null");
    size_t at = 0;
    while (at < out.size()) {
        size_t nl = out.find('\n', at);
        std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? out.size() : nl + 1;
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        std::string k = line.substr(0, eq);
        std::string v = line.substr(eq + 1);
        if (v != "N/A" && kv.count(k) == 0) {
            kv[k] = v;
        }
    }
    return kv;
}

// A probed number; -1 when ffprobe did not report it.
inline double num(const std::map<std::string, std::string> &kv, const char *k) {
    auto it = kv.find(k);
    return it == kv.end() ? -1 : strtod(it->second.c_str(), nullptr);
}

// A suite over sample files made once in one scratch folder: its
// SetUpTestSuite calls open(), builds what ffmpeg cannot write, make()s the
// rest and sets ok; every test is skipped unless ok. The folder belongs to
// the test program, so a program holds one such suite.
struct sample_files : ::testing::Test {
    static inline tmp_tree *tree = nullptr;
    static inline std::string dir;
    static inline bool ok = false;

    // Makes the folder; false without ffmpeg and ffprobe or without a folder.
    static bool open() {
        if (!have_ffmpeg()) {
            return false;
        }
        tree = new tmp_tree();
        dir = tree->root;
        if (dir.empty()) {
            fprintf(stderr, "could not make a scratch folder in /tmp\n");
        }
        return !dir.empty();
    }
    // Makes each case's file from its ffmpeg arguments (cases with none are
    // built by the suite); a file that fails is said with its command, and
    // ffmpeg's words are kept beside it in <name>.log.
    template <class Case, size_t N>
    static void make(const Case (&cases)[N], std::string (*expand)(const char *)) {
        std::string ff = "ffmpeg -nostdin -y -v error ";
        for (const Case &c : cases) {
            if (c.args[0] == 0) {
                continue;
            }
            std::string cmd = ff + expand(c.args) + " " + dir + "/" + c.name + " 2>" + dir + "/" + c.name + ".log";
            if (system(cmd.c_str()) != 0) {
                fprintf(stderr, "could not make %s: %s\n", c.name, cmd.c_str());
            }
        }
    }
    static void TearDownTestSuite() {
        delete tree;
        tree = nullptr;
    }
    void SetUp() override {
        if (!ok) {
            GTEST_SKIP() << "ffmpeg and ffprobe are needed to make and check the sample files (scripts/setup.sh installs them)";
        }
    }
};

// Byte builders for hand-made files.
inline std::string u32be(uint32_t v) {
    std::string s(4, 0);
    s[0] = (char)(v >> 24);
    s[1] = (char)(v >> 16);
    s[2] = (char)(v >> 8);
    s[3] = (char)v;
    return s;
}
inline std::string u16be(uint16_t v) { return std::string{(char)(v >> 8), (char)v}; }
inline std::string u32le(uint32_t v) { return std::string{(char)v, (char)(v >> 8), (char)(v >> 16), (char)(v >> 24)}; }
inline std::string u16le(uint16_t v) { return std::string{(char)v, (char)(v >> 8)}; }
inline std::string u64be(uint64_t v) { return u32be((uint32_t)(v >> 32)) + u32be((uint32_t)v); }
inline std::string syncsafe(uint32_t v) {
    return std::string{(char)((v >> 21) & 0x7F), (char)((v >> 14) & 0x7F), (char)((v >> 7) & 0x7F), (char)(v & 0x7F)};
}

// A tiny JPEG: SOI, SOF0 of w x h with 3 components, EOI.
inline std::string tiny_jpeg(uint16_t w, uint16_t h) {
    return std::string("\xFF\xD8\xFF\xC0", 4) + u16be(17) + "\x08" + u16be(h) + u16be(w) +
           std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10) + "\xFF\xD9";
}

// A JPEG with an Exif APP1 in the given byte order: orientation 6, the date
// taken in the Exif IFD, a 160x120 thumbnail in IFD1; the main image is
// 4000x3000.
inline std::string exif_jpeg(bool le, std::string *thumb_out) {
    auto w16 = [&](uint16_t v) { return le ? u16le(v) : u16be(v); };
    auto w32 = [&](uint32_t v) { return le ? u32le(v) : u32be(v); };
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, const std::string &val) {
        std::string v = val;
        v.resize(4, 0);
        return w16(tag) + w16(type) + w32(count) + v;
    };
    std::string thumb = tiny_jpeg(160, 120);
    const char date[] = "2021:07:15 08:09:10";
    // Layout: header 8, IFD0 at 8 (2 entries), Exif IFD at 38 (1 entry),
    // IFD1 at 56 (3 entries), date at 98, thumbnail at 118.
    std::string t = std::string(le ? "II" : "MM") + w16(42) + w32(8);
    t += w16(2) + entry(0x0112, 3, 1, w16(6)) + entry(0x8769, 4, 1, w32(38)) + w32(56);
    t += w16(1) + entry(0x9003, 2, 20, w32(98)) + w32(0);
    t += w16(3) + entry(0x0103, 3, 1, w16(6)) + entry(0x0201, 4, 1, w32(118)) +
         entry(0x0202, 4, 1, w32((uint32_t)thumb.size())) + w32(0);
    t += std::string(date, 20) + thumb;
    std::string app1 = std::string("Exif\0\0", 6) + t;
    *thumb_out = thumb;
    std::string main = tiny_jpeg(4000, 3000);
    return std::string("\xFF\xD8\xFF\xE1", 4) + u16be((uint16_t)(app1.size() + 2)) + app1 + main.substr(2);
}

}  // namespace metatest

#endif  // META_FILES_H
