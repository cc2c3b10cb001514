// A scratch folder for a benchmark's generated files: made, and removed
// with all it holds.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

// Makes base/<prefix>XXXXXX and returns its real path (the library keys
// roots by real path), or "" after printing why it could not.
inline std::string bench_scratch_dir(const std::string &base, const char *prefix) {
    std::string tmpl = base + "/" + prefix + "XXXXXX";
    std::vector<char> t(tmpl.begin(), tmpl.end());
    t.push_back(0);
    if (mkdtemp(t.data()) == nullptr) {
        perror("mkdtemp");
        return std::string();
    }
    char *real = realpath(t.data(), nullptr);
    if (real == nullptr) {
        perror("realpath");
        return std::string();
    }
    std::string dir = real;
    free(real);
    return dir;
}

inline int bench_scratch_remove_one(const char *path, const struct stat *, int, struct FTW *) {
    remove(path);
    return 0;
}

// Removes dir and everything under it, depth first and without following
// links; false when something of dir is left.
inline bool bench_scratch_remove(const std::string &dir) {
    nftw(dir.c_str(), bench_scratch_remove_one, 16, FTW_DEPTH | FTW_PHYS);
    return access(dir.c_str(), F_OK) != 0;
}

// A scratch folder for the rest of a scope: made under base (dir is "" when
// it could not be), removed with all it holds at the end, and who names the
// program in the message when something of it is left.
class bench_scratch {
public:
    bench_scratch(const std::string &base, const char *prefix, const char *who)
        : dir(bench_scratch_dir(base, prefix)), who_(who) {}
    ~bench_scratch() {
        if (!dir.empty() && !bench_scratch_remove(dir)) {
            fprintf(stderr, "%s: could not remove %s\n", who_, dir.c_str());
        }
    }
    bench_scratch(const bench_scratch &) = delete;
    bench_scratch &operator=(const bench_scratch &) = delete;

    const std::string dir;

private:
    const char *who_;
};

// n empty files in dir, "track 0000.mp3" and on.
inline void bench_tracks(const std::string &dir, int n) {
    for (int i = 0; i < n; i++) {
        char name[64];
        snprintf(name, sizeof name, "/track %04d.mp3", i);
        int fd = open((dir + name).c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd >= 0) {
            close(fd);
        }
    }
}
