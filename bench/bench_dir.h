// A scratch folder for a benchmark's generated files: made, and removed
// with all it holds.
#pragma once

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
