// Temporary folder trees for the content tests (tmp_tree.h), and small
// views of a built root.
#ifndef CONTENT_TREE_H
#define CONTENT_TREE_H

#include <string.h>

#include <string>
#include <vector>

#include "ormex_internal.h"
#include "tmp_tree.h"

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
