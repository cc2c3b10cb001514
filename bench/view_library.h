// A synthetic music library for the media-view benchmarks: one root of
// tagged tracks made in memory (no files), registered in the directory the
// way a scan and the metadata pass would leave it, with the views on.
#ifndef BENCH_VIEW_LIBRARY_H
#define BENCH_VIEW_LIBRARY_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ormex.h"
#include "ormex_internal.h"

namespace viewlib {

constexpr int PER_ALBUM = 10;
constexpr int ALBUMS_PER_ARTIST = 20;
constexpr int GENRES = 30;

inline void set_tag(meta_info *mi, int t, const std::string &v) {
    snprintf(mi->tags[t], sizeof mi->tags[t], "%s", v.c_str());
}

// Track k's tags: album k / per_album by artist album / ALBUMS_PER_ARTIST;
// every tenth album is a compilation whose tracks have artists of their
// own under one album artist.
inline void track_tags(int k, int per_album, meta_info *mi) {
    memset(mi, 0, sizeof *mi);
    int album = k / per_album;
    int artist = album / ALBUMS_PER_ARTIST;
    bool comp = album % 10 == 9;
    static const char *const WORDS[] = {"Night", "river", "Blue", "dance", "Echo", "stone",
                                        "Light", "rain", "Gold", "fire", "Moon", "road"};
    set_tag(mi, MT_TITLE, std::string(WORDS[k % 12]) + " " + WORDS[(k / 12) % 12] + " " +
                              std::to_string(k % 997));
    set_tag(mi, MT_ARTIST, comp ? "Guest " + std::to_string(k % 400) : "Artist " + std::to_string(artist));
    set_tag(mi, MT_ALBUM_ARTIST, comp ? "Various Artists" : "");
    set_tag(mi, MT_ALBUM, "Album " + std::to_string(album));
    set_tag(mi, MT_GENRE, "Genre " + std::to_string(album % GENRES));
    set_tag(mi, MT_DATE, std::to_string(1970 + album % 50));
    mi->track = (uint16_t)(k % per_album + 1);
    mi->duration_ms = 180000;
}

// A root of n tracks in folders of PER_ALBUM, each read, in albums of
// per_album tracks; refs 0.
inline sroot *make_root(const char *path, int n, int per_album = PER_ALBUM) {
    int folders = (n + PER_ALBUM - 1) / PER_ALBUM;
    sroot *r = (sroot *)calloc(1, sizeof *r);
    r->path = strdup(path);
    r->allow = strdup(path);
    r->nobj = 1 + folders + n;
    r->objs = (dobj *)calloc((size_t)r->nobj, sizeof(dobj));
    dobj *top = &r->objs[0];
    top->parent = -1;
    top->container = 1;
    top->mclass = MC_NONE;
    top->path = strdup(path);
    top->title = strdup("Library");
    set_id(r, top, "");
    top->kids = (int *)malloc((size_t)folders * sizeof(int));
    top->nkids = folders;
    const mime_ent *mp3 = mime_lookup("a.mp3");
    for (int f = 0; f < folders; f++) {
        int fi = 1 + f;
        dobj *d = &r->objs[fi];
        std::string rel = "Album " + std::to_string(f);
        d->parent = 0;
        d->container = 1;
        d->mclass = MC_NONE;
        d->path = strdup((std::string(path) + "/" + rel).c_str());
        d->title = strdup(rel.c_str());
        set_id(r, d, rel.c_str());
        top->kids[f] = fi;
        int k0 = f * PER_ALBUM;
        int nk = n - k0 < PER_ALBUM ? n - k0 : PER_ALBUM;
        d->kids = (int *)malloc((size_t)nk * sizeof(int));
        d->nkids = nk;
        for (int j = 0; j < nk; j++) {
            int k = k0 + j;
            int oi = 1 + folders + k;
            dobj *o = &r->objs[oi];
            std::string trel = rel + "/" + std::to_string(j + 1) + ".mp3";
            o->parent = fi;
            o->mime = mp3;
            o->mclass = MC_AUDIO;
            o->path = strdup((std::string(path) + "/" + trel).c_str());
            o->title = strdup(std::to_string(j + 1).c_str());
            o->size = 4000000;
            set_id(r, o, trel.c_str());
            meta_info mi;
            track_tags(k, per_album, &mi);
            o->meta = item_meta_make(&mi, MC_AUDIO, "audio/mpeg");
            o->mstate = MS_READ;
            d->kids[j] = oi;
        }
    }
    root_index(r);
    return r;
}

// Turns the views on and registers r as the only root, without a scan.
inline void install(sroot *r) {
    ormex_config("views", "media");
    for (int i = 0; i < 1000 && metapass_busy(); i++) {
        plat_sleep_ms(10);
    }
    content_guard g;
    r->refs = 1;
    g_content.roots[g_content.nroots] = r;
    g_content.nroots++;
}

// The heap bytes a set holds: its record and its three arrays.
inline size_t set_bytes(const vset *v) {
    return sizeof *v + (size_t)v->nconts * (sizeof(vcont) + sizeof(uint32_t)) +
           v->nents * sizeof(vref);
}

}  // namespace viewlib

#endif  // BENCH_VIEW_LIBRARY_H
