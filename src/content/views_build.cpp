// Building a media view set from pinned roots, without any lock: the items
// are gathered with their tags, the tag texts are grouped case-insensitively
// and ranked in natural order once, and every view is then a sort of small
// integer records. Each view container is a range of one shared array of
// item references (an album's range serves both its place under its artist
// and under "Albums"; a month's is a slice of "All pictures"), so a set
// costs a few references per item plus one record per container.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "itemmeta.h"
#include "model.h"
#include "views.h"
#include "views_int.h"
#include "../util/ids.h"
#include "../util/mem.h"
#include "../util/text.h"

namespace {

constexpr uint32_t NO_GROUP = 0xffffffffu;

// One audio item with the groups (later: the natural-order ranks) of its
// tags.
struct track {
    vref e;
    uint32_t title;   // rank of its title among all tracks
    uint32_t artist;  // the track's artist
    uint32_t owner;   // the album's artist: album artist where tagged, else artist
    uint32_t album;   // NO_GROUP without an album tag
    uint32_t genre;
    uint16_t disc;
    uint16_t tno;
};

struct picture {
    vref e;
    uint64_t when;  // YYYYMMDDhhmmss of the date taken, else of the file's time
};

// Texts grouped without regard to ASCII case, each group with the text it
// was first met with; open addressing over a power-of-two table.
struct names {
    const char **text;  // by group
    uint32_t *rank;     // by group, once ranked
    uint32_t n;
    uint32_t cap;       // of text
    uint32_t *slots;    // group + 1, 0 for free
    uint32_t mask;
    int oom;
};

uint64_t fold_hash(const char *s) {
    uint64_t h = FNV_BASIS;
    for (const unsigned char *p = (const unsigned char *)s; *p != 0; p++) {
        h = (h ^ fold_ascii(*p)) * FNV_PRIME;
    }
    return h;
}

int names_grow(names *t) {
    uint32_t cap = t->cap == 0 ? 256 : t->cap * 2;
    const char **text = (const char **)mem_realloc(t->text, cap * sizeof *text);
    if (text == nullptr) {
        return -1;
    }
    t->text = text;
    uint32_t *slots = (uint32_t *)mem_calloc((size_t)cap * 2, sizeof *slots);
    if (slots == nullptr) {
        return -1;
    }
    free(t->slots);
    t->slots = slots;
    t->mask = cap * 2 - 1;
    t->cap = cap;
    for (uint32_t g = 0; g < t->n; g++) {
        uint32_t i = (uint32_t)fold_hash(t->text[g]) & t->mask;
        while (t->slots[i] != 0) {
            i = (i + 1) & t->mask;
        }
        t->slots[i] = g + 1;
    }
    return 0;
}

// The group of s; NO_GROUP once memory ran out.
uint32_t names_put(names *t, const char *s) {
    if (t->oom || (t->n == t->cap && names_grow(t) != 0)) {
        t->oom = 1;
        return NO_GROUP;
    }
    uint32_t i = (uint32_t)fold_hash(s) & t->mask;
    while (t->slots[i] != 0) {
        uint32_t g = t->slots[i] - 1;
        if (str_ieq(t->text[g], s)) {
            return g;
        }
        i = (i + 1) & t->mask;
    }
    t->slots[i] = t->n + 1;
    t->text[t->n] = s;
    t->n++;
    return t->n - 1;
}

// Ranks the groups in natural order of their texts, and keeps the texts
// by rank from then on; -1 when memory ran out.
int names_rank(names *t) {
    if (t->oom) {
        return -1;
    }
    uint32_t *ord = (uint32_t *)mem_malloc((t->n + 1) * sizeof *ord);
    t->rank = (uint32_t *)mem_malloc((t->n + 1) * sizeof *t->rank);
    const char **by_rank = (const char **)mem_malloc((t->n + 1) * sizeof *by_rank);
    if (ord == nullptr || t->rank == nullptr || by_rank == nullptr) {
        free(ord);
        free(by_rank);
        return -1;
    }
    for (uint32_t g = 0; g < t->n; g++) {
        ord[g] = g;
    }
    const char **text = t->text;
    std::sort(ord, ord + t->n, [text](uint32_t a, uint32_t b) { return natcmp(text[a], text[b]) < 0; });
    for (uint32_t i = 0; i < t->n; i++) {
        t->rank[ord[i]] = i;
        by_rank[i] = text[ord[i]];
    }
    free(ord);
    free(t->text);
    t->text = by_rank;
    return 0;
}

void names_free(names *t) {
    free(t->text);
    free(t->rank);
    free(t->slots);
}

// A growable array of records of type T; oom is sticky.
template <class T>
struct grow {
    T *v;
    size_t n;
    size_t cap;
    int oom;
    T *push() {
        if (oom) {
            return nullptr;
        }
        if (n == cap) {
            size_t c = cap == 0 ? 256 : cap * 2;
            T *nv = (T *)mem_realloc(v, c * sizeof(T));
            if (nv == nullptr) {
                oom = 1;
                return nullptr;
            }
            v = nv;
            cap = c;
        }
        return &v[n++];
    }
};

// The state of one build.
struct build {
    vset *vs;
    grow<track> tracks;
    grow<picture> pics;
    grow<vref> videos;
    grow<vref> lists;  // playlist objects
    grow<vref> art;    // pictures that are the cover of a folder or a video
    names artists;
    names albums;
    names genres;
    uint32_t unknown_album;  // the rank "Unknown album" sorts at among albums
    int partial;             // items not read yet are left out
    grow<vcont> conts;
    grow<vref> ents;
};

const char *tag_or(const dobj *o, int tag, const char *none) {
    const char *t = item_tag(o, tag);
    return t[0] != 0 ? t : none;
}

// The digits of a date text as YYYYMMDDhhmmss, missing ones as 0.
uint64_t date_key(const char *s) {
    uint64_t v = 0;
    int n = 0;
    for (; *s != 0 && n < 14; s++) {
        if (*s >= '0' && *s <= '9') {
            v = v * 10 + (uint64_t)(*s - '0');
            n++;
        }
    }
    for (; n < 14; n++) {
        v *= 10;
    }
    return v;
}

void gather_track(build *b, vref e, const dobj *o) {
    track *t = b->tracks.push();
    if (t == nullptr) {
        return;
    }
    t->e = e;
    t->title = 0;
    t->artist = names_put(&b->artists, tag_or(o, MT_ARTIST, VIEW_UNKNOWN_ARTIST));
    t->owner = t->artist;
    const char *aa = item_album_artist(o);
    if (aa[0] != 0) {
        t->owner = names_put(&b->artists, aa);
    }
    const char *al = item_tag(o, MT_ALBUM);
    t->album = al[0] != 0 ? names_put(&b->albums, al) : NO_GROUP;
    t->genre = names_put(&b->genres, tag_or(o, MT_GENRE, VIEW_UNKNOWN_GENRE));
    t->disc = item_disc(o);
    t->tno = item_track(o);
}

void gather_picture(build *b, vref e, const dobj *o) {
    picture *p = b->pics.push();
    if (p == nullptr) {
        return;
    }
    p->e = e;
    const char *d = item_tag(o, MT_DATE);
    p->when = d[0] != 0 ? date_key(d) : 0;
    if (p->when / 10000000000ULL == 0) {
        char t[32];
        iso8601(o->mtime, t);
        p->when = date_key(t);
    }
}

// Pictures that stand for a folder or a video are covers, not photos:
// they stay out of the picture views.
void note_art(build *b, int slot, const sroot *r, const dobj *o) {
    const dobj *img = nullptr;
    const item_meta *m = meta_of(o);
    if (o->container && m != nullptr && (m->flags & IM_FOLDER) && m->art_off >= 0 &&
        m->art_off < r->nobj) {
        img = &r->objs[m->art_off];
    } else if (o->mclass == MC_VIDEO) {
        img = views_video_poster(r, o);
    }
    vref *p = img != nullptr ? b->art.push() : nullptr;
    if (p != nullptr) {
        *p = ((uint32_t)slot << VREF_OBJ_BITS) | (uint32_t)(img - r->objs);
    }
}

// Takes the covers out of the pictures.
void drop_art(build *b) {
    vref *a = b->art.v;
    size_t na = b->art.n;
    if (na == 0) {
        return;
    }
    std::sort(a, a + na);
    size_t k = 0;
    for (size_t i = 0; i < b->pics.n; i++) {
        if (!std::binary_search(a, a + na, b->pics.v[i].e)) {
            b->pics.v[k++] = b->pics.v[i];
        }
    }
    b->pics.n = k;
}

// Every item and playlist of the pinned roots, by kind.
void gather(build *b) {
    const vset *vs = b->vs;
    for (int i = 0; i < vs->nroots; i++) {
        const sroot *r = vs->roots[i];
        for (int k = 0; k < r->nobj; k++) {
            const dobj *o = &r->objs[k];
            vref e = ((uint32_t)i << VREF_OBJ_BITS) | (uint32_t)k;
            note_art(b, i, r, o);
            if (b->partial && !o->container && meta_of(o) == nullptr) {
                continue;
            }
            if (o->container) {
                if (o->mime != nullptr) {
                    vref *p = b->lists.push();
                    if (p != nullptr) {
                        *p = e;
                    }
                }
            } else if (o->mclass == MC_AUDIO) {
                gather_track(b, e, o);
            } else if (o->mclass == MC_IMAGE) {
                gather_picture(b, e, o);
            } else if (o->mclass == MC_VIDEO) {
                vref *p = b->videos.push();
                if (p != nullptr) {
                    *p = e;
                }
            }
        }
    }
}

const char *title_of(const vset *vs, vref e) {
    const sroot *r = nullptr;
    const dobj *o = vset_obj(vs, e, &r);
    const char *t = item_title(o);
    return t != nullptr ? t : "";
}

// Sorts refs by their objects' titles in natural order (ties by reference).
void sort_by_title(const vset *vs, vref *v, size_t n) {
    std::sort(v, v + n, [vs](vref a, vref b) {
        int c = natcmp(title_of(vs, a), title_of(vs, b));
        return c != 0 ? c < 0 : a < b;
    });
}

// The natural-order keys of the titles of n tracks, in one text: track
// i's at off[i], len[i] bytes. NULL when memory runs out.
unsigned char *title_keys(const vset *vs, const track *tv, size_t n, uint32_t *off, uint32_t *len) {
    size_t total = 0;
    for (size_t i = 0; i < n; i++) {
        total += strlen(title_of(vs, tv[i].e)) * NAT_KEY_PER_BYTE;
    }
    unsigned char *keys = (unsigned char *)mem_malloc(total + 1);
    if (keys == nullptr) {
        return nullptr;
    }
    size_t at = 0;
    for (size_t i = 0; i < n; i++) {
        off[i] = (uint32_t)at;
        len[i] = (uint32_t)nat_key(title_of(vs, tv[i].e), keys + at);
        at += len[i];
    }
    return keys;
}

// Ranks the tracks' titles in natural order (ties by the texts' bytes,
// then by reference), through their keys; -1 when memory ran out.
int rank_titles(build *b) {
    size_t n = b->tracks.n;
    uint32_t *ord = (uint32_t *)mem_malloc((n + 1) * sizeof *ord);
    uint32_t *off = (uint32_t *)mem_malloc((n + 1) * sizeof *off);
    uint32_t *len = (uint32_t *)mem_malloc((n + 1) * sizeof *len);
    track *tv = b->tracks.v;
    const vset *vs = b->vs;
    unsigned char *keys = ord != nullptr && off != nullptr && len != nullptr
                              ? title_keys(vs, tv, n, off, len)
                              : nullptr;
    if (keys == nullptr) {
        free(ord);
        free(off);
        free(len);
        return -1;
    }
    for (size_t i = 0; i < n; i++) {
        ord[i] = (uint32_t)i;
    }
    std::sort(ord, ord + n, [=](uint32_t x, uint32_t y) {
        uint32_t m = len[x] < len[y] ? len[x] : len[y];
        int c = memcmp(keys + off[x], keys + off[y], m);
        if (c == 0 && len[x] != len[y]) {
            c = len[x] < len[y] ? -1 : 1;
        }
        if (c == 0) {
            c = strcmp(title_of(vs, tv[x].e), title_of(vs, tv[y].e));
        }
        return c != 0 ? c < 0 : tv[x].e < tv[y].e;
    });
    for (size_t i = 0; i < n; i++) {
        tv[ord[i]].title = (uint32_t)i;
    }
    free(keys);
    free(ord);
    free(off);
    free(len);
    return 0;
}

// Groups become ranks, titles get theirs; -1 when memory ran out.
int rank_tracks(build *b) {
    if (names_rank(&b->artists) != 0 || names_rank(&b->albums) != 0 ||
        names_rank(&b->genres) != 0 || rank_titles(b) != 0) {
        return -1;
    }
    for (size_t i = 0; i < b->tracks.n; i++) {
        track *t = &b->tracks.v[i];
        t->artist = b->artists.rank[t->artist];
        t->owner = b->artists.rank[t->owner];
        t->album = t->album == NO_GROUP ? NO_GROUP : b->albums.rank[t->album];
        t->genre = b->genres.rank[t->genre];
    }
    return 0;
}

// Appends a container; its index, or -1 when memory ran out.
int add_cont(build *b, uint64_t id, const char *name, int parent, uint8_t kind, int items) {
    vcont *c = b->conts.push();
    if (c == nullptr) {
        return -1;
    }
    memset(c, 0, sizeof *c);
    c->id = id;
    c->name = name;
    c->parent = parent;
    c->kind = kind;
    c->items = (uint8_t)items;
    c->first = (uint32_t)(items ? b->ents.n : b->conts.n);
    return (int)(b->conts.n - 1);
}

// Ends the entries or child containers of c: everything added since it began.
void end_cont(build *b, int c) {
    if (c < 0) {
        return;
    }
    vcont *v = &b->conts.v[c];
    v->count = (uint32_t)((v->items ? b->ents.n : b->conts.n) - v->first);
}

void put_ent(build *b, vref e) {
    vref *p = b->ents.push();
    if (p != nullptr) {
        *p = e;
    }
}

void fixed_conts(build *b) {
    for (int k = 0; k < VC_FIXED_COUNT; k++) {
        int leaf = k == VC_TRACKS || k == VC_ALL_PICTURES || k == VC_ALL_VIDEOS;
        uint8_t kind = k == VC_FOLDERS ? VK_FOLDERS : VK_FIXED;
        add_cont(b, view_fixed_id(k), view_fixed_name(k), view_fixed_parent(k), kind, leaf);
    }
    if (b->conts.oom) {
        return;
    }
    vcont *c = b->conts.v;
    c[VC_MUSIC].first = VC_TRACKS;
    c[VC_MUSIC].count = 5;
    c[VC_PICTURES].first = VC_ALL_PICTURES;
    c[VC_PICTURES].count = 2;
    c[VC_VIDEOS].first = VC_ALL_VIDEOS;
    c[VC_VIDEOS].count = 1;
}

// Track orders. Every key is a rank or number, so the sorts compare integers.
inline bool album_less(const track &x, const track &y) {
    if (x.album != y.album) {
        return x.album < y.album;  // NO_GROUP: untagged albums last
    }
    if (x.disc != y.disc) {
        return x.disc < y.disc;
    }
    if (x.tno != y.tno) {
        return x.tno < y.tno;
    }
    return x.title < y.title;
}

// One artist's share of a track: its own, or as the album's artist.
struct pair {
    uint32_t artist;
    uint32_t t;  // index in tracks
};

// All tracks, by title.
void view_all_tracks(build *b, uint32_t *ix) {
    const track *tv = b->tracks.v;
    size_t n = b->tracks.n;
    std::sort(ix, ix + n, [tv](uint32_t x, uint32_t y) { return tv[x].title < tv[y].title; });
    b->conts.v[VC_TRACKS].first = (uint32_t)b->ents.n;
    for (size_t i = 0; i < n; i++) {
        put_ent(b, tv[ix[i]].e);
    }
    end_cont(b, VC_TRACKS);
}

// An album: its owner, its album rank and its tracks' range of ents.
struct album_grp {
    uint32_t owner;
    uint32_t album;
    uint32_t first;
    uint32_t count;
};

// The tracks by album: tagged albums by (owner, album, disc, track, title),
// then the untagged ones by (artist, title), each album one range. Fills
// grp (one per album) and returns their count.
size_t album_ranges(build *b, uint32_t *ix, album_grp *grp) {
    const track *tv = b->tracks.v;
    size_t n = b->tracks.n;
    std::sort(ix, ix + n, [tv](uint32_t xi, uint32_t yi) {
        const track &x = tv[xi];
        const track &y = tv[yi];
        bool xu = x.album == NO_GROUP;
        if (xu != (y.album == NO_GROUP)) {
            return !xu;
        }
        if (xu) {
            return x.artist != y.artist ? x.artist < y.artist : x.title < y.title;
        }
        return x.owner != y.owner ? x.owner < y.owner : album_less(x, y);
    });
    size_t ng = 0;
    for (size_t i = 0; i < n; i++) {
        const track &t = tv[ix[i]];
        uint32_t owner = t.album == NO_GROUP ? NO_GROUP : t.owner;
        if (ng == 0 || grp[ng - 1].owner != owner || grp[ng - 1].album != t.album) {
            grp[ng] = album_grp{owner, t.album, (uint32_t)b->ents.n, 0};
            ng++;
        }
        grp[ng - 1].count++;
        put_ent(b, t.e);
    }
    return ng;
}

// An album container over the range of g.
void album_cont(build *b, uint64_t id, int parent, const album_grp *g) {
    const char *name = g->album == NO_GROUP ? VIEW_UNKNOWN_ALBUM : b->albums.text[g->album];
    int c = add_cont(b, id, name, parent, VK_ALBUM, 1);
    if (c >= 0) {
        b->conts.v[c].first = g->first;
        b->conts.v[c].count = g->count;
    }
}

const char *artist_name(const build *b, uint32_t a) {
    return b->artists.text[a];
}

// "Albums": every album by name (then by its artist), "Unknown album" where
// its name sorts.
void view_albums(build *b, const album_grp *grp, size_t ng) {
    uint32_t *ord = (uint32_t *)mem_malloc((ng + 1) * sizeof *ord);
    if (ord == nullptr) {
        b->conts.oom = 1;
        return;
    }
    for (size_t i = 0; i < ng; i++) {
        ord[i] = (uint32_t)i;
    }
    uint32_t ua = b->unknown_album;
    auto key = [grp, ua](uint32_t i) { return grp[i].album == NO_GROUP ? ua : grp[i].album; };
    std::sort(ord, ord + ng, [grp, key](uint32_t x, uint32_t y) {
        return key(x) != key(y) ? key(x) < key(y) : grp[x].owner < grp[y].owner;
    });
    b->conts.v[VC_ALBUMS].first = (uint32_t)b->conts.n;
    uint64_t base = view_fixed_id(VC_ALBUMS);
    for (size_t i = 0; i < ng; i++) {
        const album_grp *g = &grp[ord[i]];
        uint64_t id = g->owner == NO_GROUP
                          ? view_seg(base, "\x02")
                          : view_seg(view_seg(base, artist_name(b, g->owner)), b->albums.text[g->album]);
        album_cont(b, id, VC_ALBUMS, g);
    }
    end_cont(b, VC_ALBUMS);
    free(ord);
}

// "Artists": one container per artist, holding the albums it owns and
// then its "All tracks": the tracks it plays and those of its albums.
// Every artist's share of the tracks into pv (room for two per track), by
// artist and then in album order; their count.
size_t artist_pairs(const build *b, pair *pv) {
    const track *tv = b->tracks.v;
    size_t n = b->tracks.n;
    size_t np = 0;
    for (size_t i = 0; i < n; i++) {
        pv[np++] = pair{tv[i].artist, (uint32_t)i};
        if (tv[i].owner != tv[i].artist && tv[i].album != NO_GROUP) {
            pv[np++] = pair{tv[i].owner, (uint32_t)i};
        }
    }
    std::sort(pv, pv + np, [tv](const pair &x, const pair &y) {
        if (x.artist != y.artist) {
            return x.artist < y.artist;
        }
        return album_less(tv[x.t], tv[y.t]);
    });
    return np;
}

void view_artists(build *b, const album_grp *grp, size_t ng) {
    const track *tv = b->tracks.v;
    pair *pv = (pair *)mem_malloc((2 * b->tracks.n + 1) * sizeof *pv);
    if (pv == nullptr) {
        b->conts.oom = 1;
        return;
    }
    size_t np = artist_pairs(b, pv);
    // The artist containers first, so that they are the children of Artists.
    uint64_t base = view_fixed_id(VC_ARTISTS);
    b->conts.v[VC_ARTISTS].first = (uint32_t)b->conts.n;
    size_t a0 = b->conts.n;
    for (size_t i = 0; i < np; i++) {
        if (i == 0 || pv[i].artist != pv[i - 1].artist) {
            const char *name = artist_name(b, pv[i].artist);
            int c = add_cont(b, view_seg(base, name), name, VC_ARTISTS, VK_ARTIST, 0);
            if (c >= 0) {
                b->conts.v[c].num = pv[i].artist;
            }
        }
    }
    end_cont(b, VC_ARTISTS);
    size_t a1 = b->conts.n;
    size_t gi = 0;
    size_t pi = 0;
    for (size_t a = a0; a < a1 && !b->conts.oom; a++) {
        uint32_t artist = b->conts.v[a].num;
        uint64_t aid = b->conts.v[a].id;
        b->conts.v[a].num = 0;
        b->conts.v[a].first = (uint32_t)b->conts.n;
        while (gi < ng && grp[gi].owner < artist) {
            gi++;
        }
        for (; gi < ng && grp[gi].owner == artist; gi++) {
            album_cont(b, view_seg(aid, b->albums.text[grp[gi].album]), (int)a, &grp[gi]);
        }
        int all = add_cont(b, view_seg(aid, "\x01"), VIEW_ALL_TRACKS, (int)a, VK_FIXED, 1);
        for (; pi < np && pv[pi].artist == artist; pi++) {
            put_ent(b, tv[pv[pi].t].e);
        }
        end_cont(b, all);
        end_cont(b, (int)a);
    }
    free(pv);
}

// "Genres": one container per genre, its tracks by artist, album, track
// number and title.
void view_genres(build *b, uint32_t *ix) {
    const track *tv = b->tracks.v;
    size_t n = b->tracks.n;
    std::sort(ix, ix + n, [tv](uint32_t xi, uint32_t yi) {
        const track &x = tv[xi];
        const track &y = tv[yi];
        if (x.genre != y.genre) {
            return x.genre < y.genre;
        }
        if (x.artist != y.artist) {
            return x.artist < y.artist;
        }
        if (x.album != y.album) {
            return x.album < y.album;
        }
        return x.tno != y.tno ? x.tno < y.tno : x.title < y.title;
    });
    // Genre containers are added as their first track is met, and their
    // ranges are set afterwards, so the containers stay contiguous.
    uint64_t base = view_fixed_id(VC_GENRES);
    b->conts.v[VC_GENRES].first = (uint32_t)b->conts.n;
    for (size_t i = 0; i < n; i++) {
        const track &t = tv[ix[i]];
        if (i == 0 || t.genre != tv[ix[i - 1]].genre) {
            const char *name = b->genres.text[t.genre];
            int c = add_cont(b, view_seg(base, name), name, VC_GENRES, VK_GENRE, 1);
            if (c >= 0) {
                b->conts.v[c].first = (uint32_t)b->ents.n;
                b->conts.v[c].count = 0;
            }
        }
        if (!b->conts.oom) {
            b->conts.v[b->conts.n - 1].count++;
        }
        put_ent(b, t.e);
    }
    end_cont(b, VC_GENRES);
}

constexpr uint64_t PER_YEAR = 10000000000ULL;  // of a picture's YYYYMMDDhhmmss
constexpr uint64_t PER_MONTH = 100000000ULL;

// Each year's months, as slices of All pictures (from ents e0 on).
void picture_months(build *b, uint32_t e0) {
    const picture *pv = b->pics.v;
    size_t n = b->pics.n;
    size_t y0 = b->conts.v[VC_BY_DATE].first;
    size_t y1 = b->conts.n;
    size_t i = 0;
    for (size_t yc = y0; yc < y1 && !b->conts.oom; yc++) {
        uint32_t y = b->conts.v[yc].num;
        uint64_t yid = b->conts.v[yc].id;
        b->conts.v[yc].first = (uint32_t)b->conts.n;
        while (i < n && (uint32_t)(pv[i].when / PER_YEAR) == y) {
            uint32_t m = (uint32_t)(pv[i].when / PER_MONTH);
            char t[16];
            snprintf(t, sizeof t, "%04u-%02u", (unsigned)(m / 100), (unsigned)(m % 100));
            int c = add_cont(b, view_seg(yid, t), nullptr, (int)yc, VK_MONTH, 1);
            if (c < 0) {
                break;
            }
            b->conts.v[c].num = m;
            b->conts.v[c].first = e0 + (uint32_t)i;
            while (i < n && (uint32_t)(pv[i].when / PER_MONTH) == m) {
                i++;
            }
            b->conts.v[c].count = e0 + (uint32_t)i - b->conts.v[c].first;
        }
        end_cont(b, (int)yc);
    }
}

// "All pictures", newest first, and "By date": years, newest first, each
// holding its months; a month is a slice of All pictures.
void view_pictures(build *b) {
    picture *pv = b->pics.v;
    size_t n = b->pics.n;
    std::sort(pv, pv + n, [](const picture &x, const picture &y) {
        return x.when != y.when ? x.when > y.when : x.e < y.e;
    });
    uint32_t e0 = (uint32_t)b->ents.n;
    b->conts.v[VC_ALL_PICTURES].first = e0;
    for (size_t i = 0; i < n; i++) {
        put_ent(b, pv[i].e);
    }
    end_cont(b, VC_ALL_PICTURES);
    b->conts.v[VC_BY_DATE].first = (uint32_t)b->conts.n;
    uint64_t by_date = view_fixed_id(VC_BY_DATE);
    for (size_t i = 0; i < n; i++) {
        uint32_t y = (uint32_t)(pv[i].when / PER_YEAR);
        if (i == 0 || y != (uint32_t)(pv[i - 1].when / PER_YEAR)) {
            char t[16];
            snprintf(t, sizeof t, "%04u", (unsigned)y);
            int c = add_cont(b, view_seg(by_date, t), nullptr, VC_BY_DATE, VK_YEAR, 0);
            if (c >= 0) {
                b->conts.v[c].num = y;
            }
        }
    }
    end_cont(b, VC_BY_DATE);
    picture_months(b, e0);
}

void view_videos(build *b) {
    sort_by_title(b->vs, b->videos.v, b->videos.n);
    b->conts.v[VC_ALL_VIDEOS].first = (uint32_t)b->ents.n;
    for (size_t i = 0; i < b->videos.n; i++) {
        put_ent(b, b->videos.v[i]);
    }
    end_cont(b, VC_ALL_VIDEOS);
}

// Every playlist twice: as the object of its folder (its own identifier)
// and under "Playlists" by title; both over one range of entries.
void view_playlists(build *b) {
    sort_by_title(b->vs, b->lists.v, b->lists.n);
    uint64_t base = view_fixed_id(VC_PLAYLISTS);
    b->conts.v[VC_PLAYLISTS].first = (uint32_t)b->conts.n;
    for (size_t i = 0; i < b->lists.n && !b->conts.oom; i++) {
        const sroot *r = nullptr;
        const dobj *o = vset_obj(b->vs, b->lists.v[i], &r);
        int c = add_cont(b, view_ref_id(base, o->id), o->title, VC_PLAYLISTS, VK_PLREF, 1);
        if (c < 0) {
            break;
        }
        b->conts.v[c].num = b->lists.v[i];
        int rc = playlist_read(b->vs, (int)(b->lists.v[i] >> VREF_OBJ_BITS), o, &b->ents.v,
                               &b->ents.n, &b->ents.cap);
        if (rc != 0) {
            b->ents.oom = 1;
        }
        end_cont(b, c);
    }
    end_cont(b, VC_PLAYLISTS);
    size_t p0 = b->conts.v[VC_PLAYLISTS].first;
    size_t p1 = b->conts.n;
    for (size_t p = p0; p < p1 && !b->conts.oom; p++) {
        vcont ref = b->conts.v[p];
        const sroot *r = nullptr;
        const dobj *o = vset_obj(b->vs, ref.num, &r);
        uint64_t id = 0;
        view_id_parse(o->id, &id);
        int c = add_cont(b, id, o->title, -1, VK_PLAYLIST, 1);
        if (c >= 0) {
            b->conts.v[c].first = ref.first;
            b->conts.v[c].count = ref.count;
            b->conts.v[c].num = ref.num;
        }
    }
}

// The music views over the ranked tracks; -1 when memory ran out.
int view_music(build *b) {
    size_t n = b->tracks.n;
    uint32_t *ix = (uint32_t *)mem_malloc((n + 1) * sizeof *ix);
    album_grp *grp = (album_grp *)mem_malloc((n + 1) * sizeof *grp);
    if (ix == nullptr || grp == nullptr) {
        free(ix);
        free(grp);
        return -1;
    }
    for (size_t i = 0; i < n; i++) {
        ix[i] = (uint32_t)i;
    }
    view_all_tracks(b, ix);
    size_t ng = album_ranges(b, ix, grp);
    view_artists(b, grp, ng);
    view_albums(b, grp, ng);
    view_genres(b, ix);
    free(ix);
    free(grp);
    return 0;
}

// Mixes one 64-bit value into a signature.
inline uint64_t sig_mix(uint64_t h, uint64_t v) {
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h * FNV_PRIME;
}

// What a client sees of each container: its name, its children's
// identifiers and their counts, or its items' identifiers.
void compute_sigs(vset *vs) {
    for (int i = 0; i < vs->nconts; i++) {
        vcont *c = &vs->conts[i];
        uint64_t h = c->name != nullptr ? fold_hash(c->name) : c->num;
        for (uint32_t k = 0; k < c->count; k++) {
            if (c->items) {
                const sroot *r = nullptr;
                uint64_t id = 0;
                view_id_parse(vset_obj(vs, vs->ents[c->first + k], &r)->id, &id);
                h = sig_mix(h, id);
            } else {
                const vcont *kc = &vs->conts[c->first + k];
                h = sig_mix(sig_mix(h, kc->id), kc->count);
            }
        }
        c->sig = sig_mix(h, c->count);
    }
}

// Hands the arrays of b to its set, trimmed to their lengths, with the
// index by identifier; -1 when memory ran out.
int finish(build *b) {
    vset *vs = b->vs;
    if (b->conts.oom || b->ents.oom) {
        return -1;
    }
    vs->conts = b->conts.v;
    vs->nconts = (int)b->conts.n;
    b->conts.v = nullptr;
    vs->ents = b->ents.v;
    vs->nents = b->ents.n;
    b->ents.v = nullptr;
    if (vs->nents > 0) {
        vref *e = (vref *)mem_realloc(vs->ents, vs->nents * sizeof *e);
        vs->ents = e != nullptr ? e : vs->ents;
    }
    vcont *c = (vcont *)mem_realloc(vs->conts, (size_t)vs->nconts * sizeof *c);
    vs->conts = c != nullptr ? c : vs->conts;
    vs->byid = (uint32_t *)mem_malloc((size_t)vs->nconts * sizeof *vs->byid);
    if (vs->byid == nullptr) {
        return -1;
    }
    for (int i = 0; i < vs->nconts; i++) {
        vs->byid[i] = (uint32_t)i;
    }
    const vcont *cv = vs->conts;
    std::sort(vs->byid, vs->byid + vs->nconts, [cv](uint32_t x, uint32_t y) {
        return cv[x].id != cv[y].id ? cv[x].id < cv[y].id : x < y;
    });
    compute_sigs(vs);
    return 0;
}

void build_free(build *b) {
    free(b->tracks.v);
    free(b->pics.v);
    free(b->videos.v);
    free(b->lists.v);
    free(b->art.v);
    names_free(&b->artists);
    names_free(&b->albums);
    names_free(&b->genres);
    free(b->conts.v);
    free(b->ents.v);
}

}  // namespace

vset *vset_build(sroot **roots, int n, int partial) {
    vset *vs = (vset *)mem_calloc(1, sizeof *vs);
    if (vs == nullptr) {
        return nullptr;
    }
    vs->refs = 1;
    vs->nroots = n;
    for (int i = 0; i < n; i++) {
        vs->roots[i] = roots[i];
    }
    build b = {};
    b.vs = vs;
    b.partial = partial;
    b.unknown_album = names_put(&b.albums, VIEW_UNKNOWN_ALBUM);
    gather(&b);
    drop_art(&b);
    fixed_conts(&b);
    int rc = b.conts.oom || b.tracks.oom || b.pics.oom || b.videos.oom || b.lists.oom ? -1 : rank_tracks(&b);
    if (rc == 0) {
        b.unknown_album = b.albums.rank[b.unknown_album];
        rc = view_music(&b);
    }
    // The views below absorb a full array themselves; finish judges it.
    if (rc == 0) {
        view_pictures(&b);
        view_videos(&b);
        view_playlists(&b);
        rc = finish(&b);
    }
    build_free(&b);
    if (rc != 0) {
        // The pins stay with the caller.
        vs->nroots = 0;
        free(vs->conts);
        free(vs->ents);
        free(vs->byid);
        free(vs);
        return nullptr;
    }
    return vs;
}
