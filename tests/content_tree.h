// Temporary folder trees under /tmp for the content tests, and small views
// of a built root. Each tree is removed with everything in it at the end.
#ifndef CONTENT_TREE_H
#define CONTENT_TREE_H

#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ormex_internal.h"

class tmp_tree {
public:
    // base: the folder to make the tree in; a memory file system such as
    // /dev/shm suits trees of many files.
    explicit tmp_tree(const char *base = "/tmp") {
        std::string pat = std::string(base) + "/ormex_content_XXXXXX";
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

    // Creates rel and every missing folder above it.
    void dir(const std::string &rel) const {
        std::string full = p(rel);
        for (size_t i = root.size() + 1; i <= full.size(); i++) {
            if (i == full.size() || full[i] == '/') {
                mkdir(full.substr(0, i).c_str(), 0755);
            }
        }
    }
    // A file of size bytes (folders above it are created).
    void file(const std::string &rel, size_t size = 0) const {
        size_t slash = rel.rfind('/');
        if (slash != std::string::npos) {
            dir(rel.substr(0, slash));
        }
        int fd = open(p(rel).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (fd >= 0) {
            if (size > 0 && ftruncate(fd, (off_t)size) != 0) {
                size = 0;
            }
            close(fd);
        }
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
    static int remove_one(const char *path, const struct stat *, int, struct FTW *) {
        remove(path);
        return 0;
    }
};

// Titles of a container's children in listing order.
inline std::vector<std::string> kid_titles(const sroot *r, int idx) {
    std::vector<std::string> v;
    const dobj *o = &r->objs[idx];
    for (int i = 0; i < o->nkids; i++) {
        const char *t = r->objs[o->kids[i]].title;
        v.push_back(t != nullptr ? t : "(null)");
    }
    return v;
}

// Index of the child of container idx titled t, or -1.
inline int kid_named(const sroot *r, int idx, const std::string &t) {
    const dobj *o = &r->objs[idx];
    for (int i = 0; i < o->nkids; i++) {
        const char *ti = r->objs[o->kids[i]].title;
        if (ti != nullptr && t == ti) {
            return o->kids[i];
        }
    }
    return -1;
}

// The identifier that the hash rule gives marker + root path + "|" + rel.
inline std::string expect_id(const std::string &marker, const std::string &root, const std::string &rel) {
    std::string key = marker + root + "|" + rel;
    char out[17];
    id_hex(fnv1a64(key.data(), key.size(), FNV_BASIS), out);
    return out;
}

#endif  // CONTENT_TREE_H
