// Stand-in for libFuzzer's driver in builds without it: runs every file of
// the folders (or the files) named on the command line through the target
// once, in name order, so the committed corpus is a regression test.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t n);
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) __attribute__((weak));

namespace {

// Reads a whole file into a block of exactly its size, so a read past the
// end is caught by the sanitizers as it would be under libFuzzer.
bool run_file(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        fprintf(stderr, "cannot open %s\n", path.c_str());
        return false;
    }
    std::string bytes;
    char chunk[4096];
    for (;;) {
        size_t k = fread(chunk, 1, sizeof chunk, f);
        if (k == 0) {
            break;
        }
        bytes.append(chunk, k);
    }
    fclose(f);
    unsigned char *p = (unsigned char *)malloc(bytes.size() ? bytes.size() : 1);
    memcpy(p, bytes.data(), bytes.size());
    LLVMFuzzerTestOneInput(p, bytes.size());
    free(p);
    return true;
}

void list(const std::string &path, std::vector<std::string> *out) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        return;
    }
    if (!S_ISDIR(st.st_mode)) {
        out->push_back(path);
        return;
    }
    DIR *d = opendir(path.c_str());
    if (d == nullptr) {
        return;
    }
    for (;;) {
        struct dirent *e = readdir(d);
        if (e == nullptr) {
            break;
        }
        if (e->d_name[0] != '.') {
            list(path + "/" + e->d_name, out);
        }
    }
    closedir(d);
}

}  // namespace

int main(int argc, char **argv) {
    if (LLVMFuzzerInitialize != nullptr) {
        LLVMFuzzerInitialize(&argc, &argv);
    }
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) {
        list(argv[i], &files);
    }
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        fprintf(stderr, "no inputs found\n");
        return 1;
    }
    for (const std::string &f : files) {
        if (!run_file(f)) {
            return 1;
        }
    }
    printf("%zu inputs replayed\n", files.size());
    return 0;
}
