// A scratch folder for a benchmark's generated files.
#pragma once

#include <stdio.h>
#include <stdlib.h>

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
