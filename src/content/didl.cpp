// DIDL-Lite rendering of Browse results: the children of a container one
// page at a time, or one object by itself, with the optional properties the
// Browse Filter asks for. Everything here reads the content model and
// base_url, so every caller holds g_lock for the whole document.
#include <assert.h>
#include <string.h>

#include "itemmeta.h"
#include "model.h"
#include "search.h"
#include "view.h"
#include "views.h"
#include "../util/mime.h"
#include "../util/sbuf.h"
#include "../util/text.h"

namespace {

// The namespace URIs that are not URNs: the Dublin Core Element Set 1.1 and
// the caption extension that Samsung renderers look for under "sec".
constexpr char DIDL_OPEN[] =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\""
    " xmlns:dc=\"http://purl.org/dc/elements/1.1/\""
    " xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\""
    " xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\""
    " xmlns:sec=\"http://www.sec.co.kr/\">";
constexpr char DIDL_CLOSE[] = "</DIDL-Lite>";

// Bounds of the parts of an element written in place (the fixed texts and
// the identifiers, numbers and links between them), beyond the texts whose
// lengths are added when the part is written.
constexpr size_t ID_LEN = 16;
static_assert(sizeof(dobj::id) == ID_LEN + 1, "an identifier is 16 digits");
constexpr size_t INT_TEXT_MAX = 24;  // "-9223372036854775808" fits
constexpr size_t LINK_HEAD_MAX = sizeof "/s/" + ID_LEN + 1 + INT_TEXT_MAX + 1;
constexpr size_t CONTAINER_HEAD_MAX =
    sizeof "<container id=\"" + ID_LEN + sizeof "\" parentID=\"" + ID_LEN +
    sizeof "\" restricted=\"1\" searchable=\"1\"" + sizeof " childCount=\"" + INT_TEXT_MAX + 1 +
    sizeof "><dc:title>";
constexpr size_t ITEM_HEAD_MAX = sizeof "<item id=\"" + ID_LEN + sizeof "\" parentID=\"" + ID_LEN +
                                 sizeof "\" refID=\"" + ID_LEN +
                                 sizeof "\" restricted=\"1\"><dc:title>";
constexpr size_t ITEM_TAIL_FIXED = sizeof "</dc:title><upnp:class>" + sizeof "</upnp:class>" +
                                   sizeof "<dc:date>" + sizeof "</dc:date>" +
                                   sizeof "<res protocolInfo=\"" + sizeof "\" size=\"" +
                                   INT_TEXT_MAX + sizeof "\">" + sizeof "/m/" + ID_LEN + 1 +
                                   sizeof "</res>";
constexpr size_t SUB_HEAD_FIXED =
    sizeof "<res protocolInfo=\"http-get:*:" + sizeof ":*\">" + LINK_HEAD_MAX;
constexpr size_t CAPTION_HEAD_FIXED =
    sizeof "<sec:CaptionInfoEx sec:type=\"" + sizeof "\">" + LINK_HEAD_MAX;

// The cache key's bit for an element written in escaped form, above every
// filter flag.
constexpr int FRAG_KEY_ESC = 1 << 16;
static_assert(FF_ALL < FRAG_KEY_ESC, "the escaping bit is no filter flag");

// A Filter piece of this length or longer names no property we write.
constexpr size_t FILTER_PIECE_MAX = 64;

inline void didl_open(sbuf *b) {
    SB_LIT(b, DIDL_OPEN);
}

inline void didl_close(sbuf *b) {
    SB_LIT(b, DIDL_CLOSE);
}

// The metadata flags a Filter piece selects: each standard name switches
// on the group it belongs to.
int piece_meta_flags(const char *p) {
    static const struct {
        const char *name;
        int flag;
    } NAMES[] = {
        {"res@duration", FF_RES_ATTRS}, {"res@resolution", FF_RES_ATTRS},
        {"res@bitrate", FF_RES_ATTRS}, {"res@sampleFrequency", FF_RES_ATTRS},
        {"res@nrAudioChannels", FF_RES_ATTRS}, {"res@bitsPerSample", FF_RES_ATTRS},
        {"upnp:artist", FF_TAGS}, {"dc:creator", FF_TAGS}, {"upnp:album", FF_TAGS},
        {"upnp:genre", FF_TAGS}, {"upnp:originalTrackNumber", FF_TAGS},
        {"upnp:albumArtURI", FF_ART},
    };
    for (const auto &n : NAMES) {
        if (strcmp(p, n.name) == 0) {
            return n.flag;
        }
    }
    return 0;
}

// Flags of one trimmed Filter piece (not NUL-terminated: s, n).
int piece_flags(const char *s, size_t n) {
    if (n >= FILTER_PIECE_MAX) {
        return 0;
    }
    char p[FILTER_PIECE_MAX];
    memcpy(p, s, n);
    p[n] = 0;
    int f = 0;
    if (strncmp(p, "res", 3) == 0) {
        f |= FF_RES;
    }
    if (strcmp(p, "res@size") == 0) {
        f |= FF_SIZE;
    }
    if (strcmp(p, "sec:CaptionInfoEx") == 0 || strcmp(p, "sec:CaptionInfo") == 0) {
        f |= FF_CAPTION;
    }
    if (strstr(p, "@childCount") != nullptr) {
        f |= FF_CHILDCOUNT;
    }
    if (strcmp(p, "dc:date") == 0) {
        f |= FF_DATE;
    }
    return f | piece_meta_flags(p);
}

// With the media views on, the shared roots are the children of "Folders".
const char *parent_id(const sroot *r, const dobj *o) {
    if (o->parent < 0) {
        return views_media() ? views_folders_id() : "0";
    }
    return r->objs[o->parent].id;
}

// An element is written in place: its fixed-size parts go into room
// claimed in the buffer for their full length, as plain copies, and only
// the escaped texts (titles, subtitle extensions) are appended through
// sb_xml in between. A page thus costs a few claims per element instead of
// a formatted append per piece. When the buffer is in escaped mode (the
// page goes straight into a SOAP Result), the writer writes each part's
// escaped form: literals as made at compile time, other texts escaped as
// they are copied, so the room claimed is that of the escaped form.
struct wr {
    char *p;
    char *end;  // of the claimed room
    int esc;
};

// A literal in the form the writer's mode asks for.
#define W_LIT(w, s)                                                            \
    do {                                                                       \
        static constexpr auto w_lit_ = sb_lit_make(s);                         \
        w_lit_put((w), w_lit_);                                                \
    } while (0)

template <size_t N>
inline void w_lit_put(wr *w, const sb_lit_t<N> &l) {
    size_t n = w->esc ? l.en : l.pn;
    memcpy(w->p, w->esc ? l.esc : l.plain, n);
    w->p += n;
}

inline void w_mem(wr *w, const char *s, size_t n) {
    if (w->esc) {
        w->p = xml_escape_to(w->p, s, n);
        return;
    }
    memcpy(w->p, s, n);
    w->p += n;
}

inline void w_ch(wr *w, char c) {
    w_mem(w, &c, 1);
}

// Object identifiers are 16 digits (the root's parent is "0"), the same
// in either mode.
inline void w_id(wr *w, const char *id) {
    size_t n = strlen(id);
    memcpy(w->p, id, n);
    w->p += n;
}

// v in decimal, as "%lld" writes it, the same in either mode; at most
// INT_TEXT_MAX bytes.
void w_int(wr *w, long long v) {
    char d[INT_TEXT_MAX];
    size_t i = sizeof d;
    unsigned long long u = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
    do {
        i--;
        d[i] = (char)('0' + u % 10);
        u /= 10;
    } while (u != 0);
    if (v < 0) {
        i--;
        d[i] = '-';
    }
    memcpy(w->p, d + i, sizeof d - i);
    w->p += sizeof d - i;
}

// Claims room for add bytes of plain text (their escaped form in escaped
// mode) of b for w; false once b has failed.
inline bool w_begin(sbuf *b, size_t add, wr *w) {
    w->esc = b->esc;
    if (w->esc) {
        add *= XML_ESC_MAX;
    }
    w->p = sb_claim(b, add);
    if (w->p == nullptr) {
        return false;
    }
    w->end = w->p + add;
    return true;
}

// Makes what w wrote part of b's text.
inline void w_done(sbuf *b, const wr *w) {
    assert(w->p <= w->end);
    sb_commit(b, w->p);
}

void put_int(sbuf *b, long long v) {
    wr w;
    if (w_begin(b, INT_TEXT_MAX, &w)) {
        w_int(&w, v);
        w_done(b, &w);
    }
}

void render_container(sbuf *b, const sroot *r, const dobj *o, int flags) {
    // A playlist of a folder: its entries are the media views'.
    bool list = o->mime != nullptr;
    int kids = list ? views_playlist_count(o) : o->nkids;
    wr w;
    if (!w_begin(b, CONTAINER_HEAD_MAX, &w)) {
        return;
    }
    W_LIT(&w, "<container id=\"");
    w_id(&w, o->id);
    W_LIT(&w, "\" parentID=\"");
    w_id(&w, parent_id(r, o));
    W_LIT(&w, "\" restricted=\"1\" searchable=\"1\"");
    if (flags & FF_CHILDCOUNT) {
        W_LIT(&w, " childCount=\"");
        w_int(&w, kids);
        w_ch(&w, '"');
    }
    W_LIT(&w, "><dc:title>");
    w_done(b, &w);
    sb_xml(b, o->title);
    if (list) {
        SB_LIT(b, "</dc:title><upnp:class>object.container.playlistContainer</upnp:class>");
    } else {
        SB_LIT(b, "</dc:title><upnp:class>object.container.storageFolder</upnp:class>");
    }
    didl_container_art(b, r, o, flags);
    SB_LIT(b, "</container>");
}

// The escaped protocolInfo of m for a record that is not a row of the media
// table (rows come ready made): built aside and escaped, and if that buffer
// fails the document is marked failed too rather than carrying an empty
// protocolInfo.
void put_protocol_info_aside(sbuf *b, const mime_ent *m) {
    sbuf pi = {};
    protocol_info(&pi, m);
    if (pi.oom) {
        b->oom = 1;
    }
    sb_xml_attr(b, sb_str(&pi));
    sb_free(&pi);
}

// The texts of an item that are copied unescaped, with their lengths.
struct item_texts {
    const char *cls;
    size_t cls_n;
    char date[32];
    size_t date_n;
    const char *pi;  // NULL when it must be built aside
    size_t pi_n;
    const char *base;
    size_t base_n;
    size_t ext_n;
};

// The room the part of an item after its title, up to its media link,
// takes at most.
size_t item_tail_room(const item_texts *t) {
    return ITEM_TAIL_FIXED + t->cls_n + t->date_n + t->pi_n + t->base_n + t->ext_n;
}

// From the end of the title to the end of the media link. The metadata
// parts go between the fixed ones, so an item with metadata takes a few
// more claims.
void render_item_tail(sbuf *b, const sroot *r, const dobj *o, int flags, const item_texts *t) {
    wr w;
    if (!w_begin(b, item_tail_room(t), &w)) {
        return;
    }
    W_LIT(&w, "</dc:title><upnp:class>");
    w_mem(&w, t->cls, t->cls_n);
    W_LIT(&w, "</upnp:class>");
    if (flags & FF_DATE) {
        W_LIT(&w, "<dc:date>");
        w_mem(&w, t->date, t->date_n);
        W_LIT(&w, "</dc:date>");
    }
    bool meta = o->meta != nullptr;
    // A file that could not be read still shows its folder's image.
    bool folder_art = (o->parent >= 0 && r->objs[o->parent].meta != nullptr) ||
                      (o->mclass == MC_VIDEO && views_media());
    if (meta || folder_art) {
        w_done(b, &w);
        didl_item_tags(b, r, o, flags);
        if (!w_begin(b, item_tail_room(t), &w)) {
            return;
        }
    }
    if ((flags & FF_RES) == 0) {
        w_done(b, &w);
        return;
    }
    W_LIT(&w, "<res protocolInfo=\"");
    if (meta || t->pi == nullptr) {
        w_done(b, &w);
        if (!didl_protocol_info(b, o)) {
            if (t->pi != nullptr) {
                sb_add(b, t->pi, t->pi_n);
            } else {
                put_protocol_info_aside(b, o->mime);
            }
        }
        if (!w_begin(b, item_tail_room(t), &w)) {
            return;
        }
    } else {
        w_mem(&w, t->pi, t->pi_n);
    }
    if (flags & FF_SIZE) {
        W_LIT(&w, "\" size=\"");
        w_int(&w, o->size);
    }
    if (meta) {
        w_ch(&w, '"');
        w_done(b, &w);
        didl_res_attrs(b, o, flags);
        if (!w_begin(b, item_tail_room(t), &w)) {
            return;
        }
        W_LIT(&w, ">");
    } else {
        W_LIT(&w, "\">");
    }
    w_mem(&w, t->base, t->base_n);
    W_LIT(&w, "/m/");
    w_id(&w, o->id);
    w_ch(&w, '.');
    w_mem(&w, o->mime->ext, t->ext_n);
    W_LIT(&w, "</res>");
    w_done(b, &w);
    if (meta) {
        didl_thumb_res(b, o, flags);
    }
}

// The start of a subtitle link: base, "/s/", the item's id, "/", i and "."
// (at most LINK_HEAD_MAX bytes beyond base).
void w_sub_link(wr *w, const item_texts *t, const dobj *o, int i) {
    w_mem(w, t->base, t->base_n);
    W_LIT(w, "/s/");
    w_id(w, o->id);
    w_ch(w, '/');
    w_int(w, i);
    w_ch(w, '.');
}

// One link per subtitle, then the caption element when asked for.
void render_subs(sbuf *b, const dobj *o, int flags, const item_texts *t) {
    wr w;
    for (int i = 0; i < o->nsubs; i++) {
        const mime_ent *m = o->submime[i];
        size_t mime_n = strlen(m->mime);
        if (!w_begin(b, SUB_HEAD_FIXED + mime_n + t->base_n, &w)) {
            return;
        }
        W_LIT(&w, "<res protocolInfo=\"http-get:*:");
        w_mem(&w, m->mime, mime_n);
        W_LIT(&w, ":*\">");
        w_sub_link(&w, t, o, i);
        w_done(b, &w);
        sb_xml(b, m->ext);
        SB_LIT(b, "</res>");
    }
    if ((flags & FF_CAPTION) == 0 || o->nsubs == 0) {
        return;
    }
    const char *ext = o->submime[0]->ext;
    size_t ext_n = strlen(ext);
    if (!w_begin(b, CAPTION_HEAD_FIXED + ext_n + t->base_n, &w)) {
        return;
    }
    W_LIT(&w, "<sec:CaptionInfoEx sec:type=\"");
    w_mem(&w, ext, ext_n);
    W_LIT(&w, "\">");
    w_sub_link(&w, t, o, 0);
    w_done(b, &w);
    sb_xml(b, ext);
    SB_LIT(b, "</sec:CaptionInfoEx>");
}

// An item element for o; a reference (ref non-NULL) has an identifier and
// parent of its own and names o as its refID, with o's links unchanged.
struct item_head {
    const char *id;
    const char *parent;
    const char *ref;
};

void render_item(sbuf *b, const sroot *r, const dobj *o, int flags, const item_head *h) {
    assert(o->mime != nullptr);
    wr w;
    if (!w_begin(b, ITEM_HEAD_MAX, &w)) {
        return;
    }
    W_LIT(&w, "<item id=\"");
    w_id(&w, h != nullptr ? h->id : o->id);
    W_LIT(&w, "\" parentID=\"");
    w_id(&w, h != nullptr ? h->parent : parent_id(r, o));
    if (h != nullptr) {
        W_LIT(&w, "\" refID=\"");
        w_id(&w, o->id);
    }
    W_LIT(&w, "\" restricted=\"1\"><dc:title>");
    w_done(b, &w);
    sb_xml(b, item_title(o));
    item_texts t = {};
    t.cls = mclass_upnp(o->mclass);
    t.cls_n = strlen(t.cls);
    if (flags & FF_DATE) {
        item_date(o, t.date);
        t.date_n = strlen(t.date);
    }
    if (flags & FF_RES) {
        t.pi = protocol_info_xml(o->mime, &t.pi_n);
        t.base = g_content.base_url;
        t.base_n = strlen(t.base);
        t.ext_n = strlen(o->mime->ext);
    }
    render_item_tail(b, r, o, flags, &t);
    if (flags & FF_RES) {
        render_subs(b, o, flags, &t);
    }
    SB_LIT(b, "</item>");
}

// One container or item element for o, an object of r. An item's element
// is taken from the cache when it holds it for these flags and this
// escaping, and kept there once written whole.
void render(sbuf *b, const sroot *r, const dobj *o, int flags) {
    if (o->container) {
        render_container(b, r, o, flags);
        return;
    }
    int key = flags | (b->esc ? FRAG_KEY_ESC : 0);
    const char *t = nullptr;
    size_t tn = 0;
    if (didl_cache_get(o, key, &t, &tn)) {
        if (!didl_defer_add(b, t, tn)) {
            sb_put_final(b, t, tn);
        }
        return;
    }
    size_t at = b->n;
    render_item(b, r, o, flags, nullptr);
    if (!b->oom) {
        didl_cache_put(o, key, b->p + at, b->n - at);
    }
}

}  // namespace

int filter_flags(const char *f) {
    if (f == nullptr) {
        return FF_ALL;
    }
    while (*f == ' ') {
        f++;
    }
    if (*f == 0) {
        return 0;
    }
    if (strchr(f, '*') != nullptr) {
        return FF_ALL;
    }
    int flags = 0;
    const char *s = f;
    for (;;) {
        const char *end = strchr(s, ',');
        if (end == nullptr) {
            end = s + strlen(s);
        }
        const char *a = s;
        const char *z = end;
        while (a < z && *a == ' ') {
            a++;
        }
        while (z > a && z[-1] == ' ') {
            z--;
        }
        flags |= piece_flags(a, (size_t)(z - a));
        if (*end == 0) {
            break;
        }
        s = end + 1;
    }
    return flags;
}

// The checks come before anything is written, so an error leaves out as it
// was. A start at or past the total gives an empty page.
int didl_children(sbuf *out, const char *id, int start, int count, int flags,
                  int *returned, int *total, unsigned *update_id) {
    page_at at;
    int code = page_find(id, start, count, &at, returned, total);
    if (code == 402) {
        return code;
    }
    int vc = views_children(out, id, start, count, flags, returned, total, update_id);
    if (vc != VIEWS_NOT_MINE) {
        return vc;
    }
    if (code != 0) {
        return code;
    }
    int limit = page_limit(count);
    int n = 0;
    if (at.is_root0) {
        didl_open(out);
        *total = g_content.nroots;
        for (int i = start; i < g_content.nroots && n < limit; i++) {
            sroot *r = g_content.roots[i];
            render(out, r, &r->objs[0], flags);
            n++;
        }
        *update_id = g_content.root_update_id;
    } else {
        didl_open(out);
        *total = at.o->nkids;
        for (int i = start; i < at.o->nkids && n < limit; i++) {
            render(out, at.root, &at.root->objs[at.o->kids[i]], flags);
            n++;
        }
        *update_id = at.o->update_id;
    }
    didl_close(out);
    *returned = n;
    return 0;
}

int didl_metadata(sbuf *out, const char *id, int flags, unsigned *update_id) {
    int vc = views_metadata(out, id, flags, update_id);
    if (vc != VIEWS_NOT_MINE) {
        return vc;
    }
    sroot *root = nullptr;
    int is_root0 = 0;
    dobj *o = content_find(id, &root, &is_root0);
    if (is_root0) {
        didl_open(out);
        SB_LIT(out, "<container id=\"0\" parentID=\"-1\" restricted=\"1\" searchable=\"1\"");
        if (flags & FF_CHILDCOUNT) {
            SB_LIT(out, " childCount=\"");
            put_int(out, g_content.nroots);
            sb_putc(out, '"');
        }
        SB_LIT(out, "><dc:title>root</dc:title><upnp:class>object.container.storageFolder"
                     "</upnp:class></container></DIDL-Lite>");
        *update_id = g_content.root_update_id;
        return 0;
    }
    if (o == nullptr) {
        return 701;
    }
    didl_open(out);
    render(out, root, o, flags);
    didl_close(out);
    *update_id = o->container ? o->update_id : g_content.system_update_id;
    return 0;
}

void didl_begin(sbuf *out) {
    didl_open(out);
}

void didl_object(sbuf *out, const sroot *r, const dobj *o, int flags) {
    render(out, r, o, flags);
}

void didl_ref(sbuf *out, const sroot *r, const dobj *o, int flags, const char *id,
              const char *parent) {
    item_head h = {id, parent, o->id};
    render_item(out, r, o, flags, &h);
}

void didl_end(sbuf *out) {
    didl_close(out);
}
