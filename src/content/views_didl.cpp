// DIDL-Lite of the media views: "0" with its four containers, the view
// containers (with an album's artist, date and cover where its tracks
// agree), the shared roots under "Folders", and references to items, which
// carry the items' own links. Callers hold the content lock.
#include <assert.h>
#include <stdio.h>
#include <string.h>

#include "itemmeta.h"
#include "model.h"
#include "view.h"
#include "views.h"
#include "views_int.h"
#include "../util/ids.h"
#include "../util/text.h"

namespace {

const char *class_of(const vcont *c) {
    switch (c->kind) {
    case VK_ARTIST:
        return "object.container.person.musicArtist";
    case VK_ALBUM:
        return "object.container.album.musicAlbum";
    case VK_GENRE:
        return "object.container.genre.musicGenre";
    case VK_PLREF:
    case VK_PLAYLIST:
        return "object.container.playlistContainer";
    default:
        return "object.container.storageFolder";
    }
}

// The title of c into buf (16 bytes) where it is a date.
const char *title_of(const vcont *c, char *buf) {
    if (c->kind == VK_YEAR) {
        snprintf(buf, 16, "%04u", (unsigned)c->num);
        return buf;
    }
    if (c->kind == VK_MONTH) {
        snprintf(buf, 16, "%04u-%02u", (unsigned)(c->num / 100), (unsigned)(c->num % 100));
        return buf;
    }
    return c->name != nullptr ? c->name : "";
}

int child_count(const vcont *c) {
    return c->kind == VK_FOLDERS ? content_root_count() : (int)c->count;
}

// The text every track of album c agrees on for get, or NULL.
template <class F>
const char *agreed(const vset *v, const vcont *c, F get) {
    const char *all = nullptr;
    for (uint32_t k = 0; k < c->count; k++) {
        const sroot *r = nullptr;
        const char *t = get(vset_obj(v, v->ents[c->first + k], &r));
        if (t[0] == 0 || (all != nullptr && strcmp(all, t) != 0)) {
            return nullptr;
        }
        all = t;
    }
    return all;
}

void put_el(sbuf *b, const char *open, const char *text, const char *close) {
    sb_puts(b, open);
    sb_xml(b, text);
    sb_puts(b, close);
}

int first_art(sbuf *b, const vset *v, const vcont *c, uint32_t max);

// An album's artist, date and cover: what all its tracks agree on, and the
// cover of the first track that has one.
void album_extras(sbuf *b, const vset *v, const vcont *c, int flags) {
    if (flags & FF_TAGS) {
        const char *a = agreed(v, c, [](const dobj *o) {
            const char *aa = item_album_artist(o);
            return aa[0] != 0 ? aa : item_tag(o, MT_ARTIST);
        });
        if (a != nullptr) {
            put_el(b, "<upnp:artist>", a, "</upnp:artist>");
        }
    }
    if (flags & FF_DATE) {
        const char *d = agreed(v, c, [](const dobj *o) { return item_tag(o, MT_DATE); });
        if (d != nullptr) {
            put_el(b, "<dc:date>", d, "</dc:date>");
        }
    }
    if (flags & FF_ART) {
        first_art(b, v, c, c->count);
    }
}

// The cover of the first of at most max entries of item container c that
// has one; 1 when one was written.
int first_art(sbuf *b, const vset *v, const vcont *c, uint32_t max) {
    for (uint32_t k = 0; k < c->count && k < max; k++) {
        const sroot *r = nullptr;
        const dobj *o = vset_obj(v, v->ents[c->first + k], &r);
        if (didl_item_art(b, r, o)) {
            return 1;
        }
    }
    return 0;
}

// An artist shows the cover of its first album that has one, looking at a
// bounded number of tracks so that a page of artists stays cheap.
void artist_art(sbuf *b, const vset *v, const vcont *c) {
    constexpr uint32_t LOOK = 64;
    uint32_t seen = 0;
    for (uint32_t k = 0; k < c->count && seen < LOOK; k++) {
        const vcont *a = &v->conts[c->first + k];
        if (first_art(b, v, a, LOOK - seen)) {
            return;
        }
        seen += a->count;
    }
}

const char *parent_text(const vset *v, const vcont *c, char *buf) {
    if (c->parent < 0) {
        return "0";
    }
    id_hex(v->conts[c->parent].id, buf);
    return buf;
}

void render_fixed_root(sbuf *b, int flags) {
    sb_puts(b, "<container id=\"0\" parentID=\"-1\" restricted=\"1\" searchable=\"1\"");
    if (flags & FF_CHILDCOUNT) {
        sb_printf(b, " childCount=\"%d\"", 4);
    }
    sb_puts(b, "><dc:title>root</dc:title><upnp:class>object.container.storageFolder"
               "</upnp:class></container>");
}

// A reference to entry at of container c.
void render_entry(sbuf *b, const vset *v, int c, uint32_t at, int flags) {
    const sroot *r = nullptr;
    const dobj *o = vset_obj(v, v->ents[v->conts[c].first + at], &r);
    views_render_ref(b, v, c, r, o, flags);
}

// The children page of container c; the number rendered.
int render_children(sbuf *b, const vset *v, int c, int start, int limit, int flags) {
    const vcont *vc = &v->conts[c];
    int n = 0;
    if (vc->kind == VK_FOLDERS) {
        for (int i = start; i < content_root_count() && n < limit; i++, n++) {
            const sroot *r = g_content.roots[i];
            didl_object(b, r, &r->objs[0], flags);
        }
        return n;
    }
    for (long i = start; i < (long)vc->count && n < limit; i++, n++) {
        if (vc->items) {
            render_entry(b, v, c, (uint32_t)i, flags);
        } else {
            views_render_container(b, v, (int)vc->first + (int)i, flags);
        }
    }
    return n;
}

// The playlist record of the folder tree's playlist object o, or -1.
int playlist_of(const vset *v, const dobj *o) {
    uint64_t id = 0;
    if (v == nullptr || !view_id_parse(o->id, &id)) {
        return -1;
    }
    return vset_find(v, id);
}

}  // namespace

void views_render_container(sbuf *b, const vset *v, int c, int flags) {
    const vcont *vc = &v->conts[c];
    char id[ID_TEXT];
    char pid[ID_TEXT];
    char t[16];
    id_hex(vc->id, id);
    sb_puts(b, "<container id=\"");
    sb_puts(b, id);
    sb_puts(b, "\" parentID=\"");
    sb_puts(b, parent_text(v, vc, pid));
    sb_puts(b, "\" restricted=\"1\" searchable=\"1\"");
    if (flags & FF_CHILDCOUNT) {
        sb_printf(b, " childCount=\"%d\"", child_count(vc));
    }
    sb_puts(b, "><dc:title>");
    sb_xml(b, title_of(vc, t));
    sb_puts(b, "</dc:title><upnp:class>");
    sb_puts(b, class_of(vc));
    sb_puts(b, "</upnp:class>");
    if (vc->kind == VK_ALBUM) {
        album_extras(b, v, vc, flags);
    } else if (vc->kind == VK_ARTIST && (flags & FF_ART)) {
        artist_art(b, v, vc);
    }
    sb_puts(b, "</container>");
}

void views_render_ref(sbuf *out, const vset *v, int c, const sroot *r, const dobj *o, int flags) {
    const vcont *vc = &v->conts[c];
    char id[ID_TEXT];
    char pid[ID_TEXT];
    id_hex(view_ref_id(vc->id, o->id), id);
    id_hex(vc->id, pid);
    didl_ref(out, r, o, flags, id, pid);
}

// "0", the view containers and the playlists of the folder tree; the rest
// of the folder tree is the tree's own.
int views_children(sbuf *out, const char *id, int start, int count, int flags, int *returned,
                   int *total, unsigned *update_id) {
    assert(content_locked());
    if (!views_media() || id == nullptr) {
        return VIEWS_NOT_MINE;
    }
    const vset *v = views_current();
    int limit = page_limit(count);
    if (strcmp(id, "0") == 0) {
        didl_begin(out);
        for (int k = start; v != nullptr && k <= VC_FOLDERS && *returned < limit; k++) {
            views_render_container(out, v, k, flags);
            (*returned)++;
        }
        didl_end(out);
        *total = VC_FOLDERS + 1;
        *update_id = g_content.root_update_id;
        return 0;
    }
    sroot *root = nullptr;
    int is_root0 = 0;
    const dobj *o = content_find(id, &root, &is_root0);
    int c = -1;
    if (o != nullptr) {
        c = o->container && o->mime != nullptr ? playlist_of(v, o) : -2;
        if (c == -2) {
            return VIEWS_NOT_MINE;
        }
    } else {
        vhit h;
        if (views_lookup(v, id, &h) != 0) {
            return 701;
        }
        if (h.at >= 0) {
            return 720;
        }
        c = h.c;
    }
    didl_begin(out);
    if (c >= 0) {
        *returned = render_children(out, v, c, start, limit, flags);
        *total = child_count(&v->conts[c]);
    }
    didl_end(out);
    *update_id = o != nullptr ? o->update_id : v->conts[c].update_id;
    return 0;
}

int views_metadata(sbuf *out, const char *id, int flags, unsigned *update_id) {
    assert(content_locked());
    if (!views_media() || id == nullptr) {
        return VIEWS_NOT_MINE;
    }
    if (strcmp(id, "0") == 0) {
        didl_begin(out);
        render_fixed_root(out, flags);
        didl_end(out);
        *update_id = g_content.root_update_id;
        return 0;
    }
    sroot *root = nullptr;
    int is_root0 = 0;
    if (content_find(id, &root, &is_root0) != nullptr) {
        return VIEWS_NOT_MINE;
    }
    const vset *v = views_current();
    vhit h;
    if (views_lookup(v, id, &h) != 0) {
        return 701;
    }
    didl_begin(out);
    if (h.at >= 0) {
        render_entry(out, v, h.c, (uint32_t)h.at, flags);
        *update_id = content_system_update_id();
    } else {
        views_render_container(out, v, h.c, flags);
        *update_id = v->conts[h.c].update_id;
    }
    didl_end(out);
    return 0;
}

namespace {

const char *base_of(const dobj *o) {
    const char *s = strrchr(o->path, '/');
    return s != nullptr ? s + 1 : o->path;
}

// The image kid of folder c named name in any case, or NULL. A folder
// lists its subfolders first and then its files in natural order, in
// which names that differ only in case are neighbours: a binary search
// finds the place, and the few names around it are compared.
const dobj *image_named(const sroot *r, const dobj *c, const char *name) {
    int lo = 0;
    int hi = c->nkids;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        const dobj *k = &r->objs[c->kids[mid]];
        bool before = (k->container && k->mime == nullptr) || natcmp(base_of(k), name) < 0;
        if (before) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    for (int i = lo - 2 < 0 ? 0 : lo - 2; i < c->nkids && i <= lo + 2; i++) {
        const dobj *k = &r->objs[c->kids[i]];
        if (!k->container && k->mclass == MC_IMAGE && str_ieq(base_of(k), name)) {
            return k;
        }
    }
    return nullptr;
}

}  // namespace

const dobj *views_video_poster(const sroot *r, const dobj *o) {
    if (!views_media() || o->mclass != MC_VIDEO || o->parent < 0) {
        return nullptr;
    }
    const char *base = base_of(o);
    const char *dot = strrchr(base, '.');
    size_t stem = dot != nullptr ? (size_t)(dot - base) : strlen(base);
    if (stem + sizeof "-poster.jpg" > 256) {
        return nullptr;
    }
    static const char *const OWN[] = {".jpg", ".png", "-poster.jpg"};
    static const char *const SHARED[] = {"poster.jpg", "folder.jpg", "cover.jpg"};
    const dobj *c = &r->objs[o->parent];
    char name[256];
    for (const char *suffix : OWN) {
        snprintf(name, sizeof name, "%.*s%s", (int)stem, base, suffix);
        const dobj *img = image_named(r, c, name);
        if (img != nullptr) {
            return img;
        }
    }
    for (const char *n : SHARED) {
        const dobj *img = image_named(r, c, n);
        if (img != nullptr) {
            return img;
        }
    }
    return nullptr;
}
