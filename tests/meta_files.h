// Test helpers for the metadata readers: reading a file or a byte string
// through meta_read, making small media files with ffmpeg and asking
// ffprobe what it sees in them.
#ifndef META_FILES_H
#define META_FILES_H

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "../src/meta/meta.h"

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

}  // namespace metatest

#endif  // META_FILES_H
