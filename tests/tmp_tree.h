// The tests' one temporary folder: made under /tmp (or a given base) with
// its real path, filled with folders, files and links, and removed with
// everything in it at the end.
#ifndef TMP_TREE_H
#define TMP_TREE_H

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

class tmp_tree {
public:
    // base: the folder to make the tree in; a memory file system such as
    // /dev/shm suits trees of many files.
    explicit tmp_tree(const char *base = "/tmp") {
        std::string pat = std::string(base) + "/ormex_test_XXXXXX";
        std::vector<char> t(pat.begin(), pat.end());
        t.push_back(0);
        char *d = mkdtemp(t.data());
        char *real = d != nullptr ? realpath(d, nullptr) : nullptr;
        root = real != nullptr ? real : "";
        free(real);
    }
    ~tmp_tree() {
        if (!root.empty()) {
            nftw(root.c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS);
        }
    }
    tmp_tree(const tmp_tree &) = delete;
    tmp_tree &operator=(const tmp_tree &) = delete;

    std::string p(const std::string &rel) const { return rel.empty() ? root : root + "/" + rel; }

    // Creates rel and every missing folder above it; its path.
    std::string dir(const std::string &rel) const {
        std::string full = p(rel);
        for (size_t i = root.size() + 1; i <= full.size(); i++) {
            if (i == full.size() || full[i] == '/') {
                mkdir(full.substr(0, i).c_str(), 0755);
            }
        }
        return full;
    }
    // A file of size bytes, all zero (folders above it are created); its path.
    std::string file(const std::string &rel, size_t size = 0) const {
        int fd = create(rel);
        if (fd >= 0) {
            if (size > 0 && ftruncate(fd, (off_t)size) != 0) {
                size = 0;
            }
            close(fd);
        }
        return p(rel);
    }
    // A file holding bytes (folders above it are created); its path.
    std::string put(const std::string &rel, const std::string &bytes) const {
        int fd = create(rel);
        if (fd >= 0) {
            if (write(fd, bytes.data(), bytes.size()) != (ssize_t)bytes.size()) {
                fprintf(stderr, "tmp_tree: short write of %s\n", rel.c_str());
            }
            close(fd);
        }
        return p(rel);
    }
    // A symbolic link rel leading to target (taken as given).
    void link(const std::string &target, const std::string &rel) const {
        if (symlink(target.c_str(), p(rel).c_str()) != 0) {
            return;
        }
    }
    void rm(const std::string &rel) const { nftw(p(rel).c_str(), remove_one, 16, FTW_DEPTH | FTW_PHYS); }

    std::string root;

private:
    int create(const std::string &rel) const {
        size_t slash = rel.rfind('/');
        if (slash != std::string::npos) {
            dir(rel.substr(0, slash));
        }
        return open(p(rel).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    }
    static int remove_one(const char *path, const struct stat *, int, struct FTW *) {
        remove(path);
        return 0;
    }
};

#endif  // TMP_TREE_H
