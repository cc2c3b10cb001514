// A root laid out as a scan would leave it, built by hand so that each case
// controls titles, sizes, dates and subtitles exactly: objects, listing
// order, identifiers from the object's number, an index by identifier.
#ifndef HAND_TREE_H
#define HAND_TREE_H

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "ormex_internal.h"

struct hand_tree {
    std::string path;
    int kind;
    bool marked_ids;    // identifiers hash the root's "F:"/"D:" marker too
    uint32_t uid_step;  // object i gets update id uid + i * uid_step
    std::vector<dobj> objs;
    std::vector<std::vector<int>> kids;
    std::vector<std::vector<std::string>> subs;

    hand_tree(const char *p, int k, bool marked, uint32_t step)
        : path(p), kind(k), marked_ids(marked), uid_step(step) {}

    // file: a name whose extension selects the media row (items only).
    int add(int parent, bool container, const char *title, const char *file = nullptr,
            long long size = 0, int64_t mtime = 0) {
        dobj o = {};
        o.parent = parent;
        o.container = container ? 1 : 0;
        o.mclass = MC_NONE;
        if (!container) {
            o.mime = mime_lookup(file);
            o.mclass = (signed char)o.mime->mclass;
        }
        o.title = title != nullptr ? strdup(title) : nullptr;
        o.path = strdup((path + "/" + std::to_string(objs.size())).c_str());
        o.size = size;
        o.mtime = mtime;
        std::string key = std::string(marked_ids ? (kind == 1 ? "F:" : "D:") : "") + path + "|" +
                          std::to_string(objs.size());
        id_hex(fnv1a64(key.data(), key.size(), FNV_BASIS), o.id);
        objs.push_back(o);
        kids.emplace_back();
        subs.emplace_back();
        if (parent >= 0) {
            kids[parent].push_back((int)objs.size() - 1);
        }
        return (int)objs.size() - 1;
    }
    void sub(int item, const char *ext) {
        subs[item].push_back(ext);
    }
    // Hands the objects over to a malloc'ed sroot (the layout root_free expects).
    sroot *build(uint32_t uid) {
        sroot *r = (sroot *)calloc(1, sizeof *r);
        r->path = strdup(path.c_str());
        r->allow = strdup(path.c_str());
        r->kind = kind;
        r->nobj = (int)objs.size();
        r->objs = (dobj *)calloc(objs.size(), sizeof(dobj));
        for (size_t i = 0; i < objs.size(); i++) {
            dobj &o = r->objs[i];
            o = objs[i];
            o.update_id = uid + (uint32_t)i * uid_step;
            o.nkids = (int)kids[i].size();
            if (o.nkids > 0) {
                o.kids = (int *)malloc(kids[i].size() * sizeof(int));
                memcpy(o.kids, kids[i].data(), kids[i].size() * sizeof(int));
            }
            if (!subs[i].empty()) {
                o.subs = (char **)calloc(MAX_SUBS_PER_VIDEO, sizeof(char *));
                o.submime = (const mime_ent **)calloc(MAX_SUBS_PER_VIDEO, sizeof(mime_ent *));
                for (const std::string &ext : subs[i]) {
                    std::string f = "/subs/x." + ext;
                    o.subs[o.nsubs] = strdup(f.c_str());
                    o.submime[o.nsubs] = mime_lookup(f.c_str());
                    o.nsubs++;
                }
            }
        }
        objs.clear();
        root_index(r);
        return r;
    }
};

#endif  // HAND_TREE_H
