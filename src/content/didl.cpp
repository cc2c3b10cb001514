// DIDL-Lite rendering of Browse results: the children of a container one
// page at a time, or one object by itself, with the optional properties the
// Browse Filter asks for. Everything here reads the content model and
// base_url, so every caller holds g_lock for the whole document.
#include <assert.h>
#include <string.h>

#include "ormex_internal.h"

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
constexpr char STORAGE_FOLDER[] = "object.container.storageFolder";

// A Filter piece of this length or longer names no property we write.
constexpr size_t FILTER_PIECE_MAX = 64;

inline void didl_open(sbuf *b) {
    sb_puts(b, DIDL_OPEN);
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
    return f;
}

const char *parent_id(const sroot *r, const dobj *o) {
    if (o->parent < 0) {
        return "0";
    }
    return r->objs[o->parent].id;
}

void render_container(sbuf *b, const sroot *r, const dobj *o, int flags) {
    sb_printf(b, "<container id=\"%s\" parentID=\"%s\" restricted=\"1\" searchable=\"0\"",
              o->id, parent_id(r, o));
    if (flags & FF_CHILDCOUNT) {
        sb_printf(b, " childCount=\"%d\"", o->nkids);
    }
    sb_puts(b, "><dc:title>");
    sb_xml(b, o->title);
    sb_printf(b, "</dc:title><upnp:class>%s</upnp:class></container>", STORAGE_FOLDER);
}

// The media link, then one link per subtitle. The protocolInfo is built
// aside so it can be escaped; if that buffer fails, the document is marked
// failed too rather than carrying an empty protocolInfo.
void render_res(sbuf *b, const dobj *o, int flags, const char *base) {
    sbuf pi = {};
    protocol_info(&pi, o->mime);
    if (pi.oom) {
        b->oom = 1;
    }
    sb_puts(b, "<res protocolInfo=\"");
    sb_xml(b, sb_str(&pi));
    sb_putc(b, '"');
    sb_free(&pi);
    if (flags & FF_SIZE) {
        sb_printf(b, " size=\"%lld\"", o->size);
    }
    sb_printf(b, ">%s/m/%s.%s</res>", base, o->id, o->mime->ext);
    for (int i = 0; i < o->nsubs; i++) {
        const mime_ent *m = o->submime[i];
        sb_printf(b, "<res protocolInfo=\"http-get:*:%s:*\">%s/s/%s/%d.", m->mime, base,
                  o->id, i);
        sb_xml(b, m->ext);
        sb_puts(b, "</res>");
    }
}

void render_caption(sbuf *b, const dobj *o, const char *base) {
    const char *ext = o->submime[0]->ext;
    sb_printf(b, "<sec:CaptionInfoEx sec:type=\"%s\">%s/s/%s/0.", ext, base, o->id);
    sb_xml(b, ext);
    sb_puts(b, "</sec:CaptionInfoEx>");
}

void render_item(sbuf *b, const sroot *r, const dobj *o, int flags) {
    assert(o->mime != nullptr);
    const char *base = g_content.base_url;
    sb_printf(b, "<item id=\"%s\" parentID=\"%s\" restricted=\"1\"><dc:title>", o->id,
              parent_id(r, o));
    sb_xml(b, o->title);
    sb_printf(b, "</dc:title><upnp:class>%s</upnp:class>", mclass_upnp(o->mclass));
    if (flags & FF_DATE) {
        char date[32];
        iso8601(o->mtime, date);
        sb_printf(b, "<dc:date>%s</dc:date>", date);
    }
    if (flags & FF_RES) {
        render_res(b, o, flags, base);
        if ((flags & FF_CAPTION) && o->nsubs > 0) {
            render_caption(b, o, base);
        }
    }
    sb_puts(b, "</item>");
}

// One container or item element for o, an object of r.
void render(sbuf *b, const sroot *r, const dobj *o, int flags) {
    if (o->container) {
        render_container(b, r, o, flags);
    } else {
        render_item(b, r, o, flags);
    }
}

// A page holds at most MAX_BROWSE elements; RequestedCount 0 asks for that many.
int page_limit(int count) {
    if (count == 0 || count > MAX_BROWSE) {
        return MAX_BROWSE;
    }
    return count;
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
    sroot *root = nullptr;
    int is_root0 = 0;
    dobj *o = content_find(id, &root, &is_root0);
    *total = 0;
    *returned = 0;
    if (start < 0 || count < 0) {
        return 402;
    }
    int limit = page_limit(count);
    int n = 0;
    if (is_root0) {
        didl_open(out);
        *total = g_content.nroots;
        for (int i = start; i < g_content.nroots && n < limit; i++) {
            sroot *r = g_content.roots[i];
            render(out, r, &r->objs[0], flags);
            n++;
        }
        *update_id = g_content.root_update_id;
    } else {
        if (o == nullptr) {
            return 701;
        }
        if (!o->container) {
            return 720;
        }
        didl_open(out);
        *total = o->nkids;
        for (int i = start; i < o->nkids && n < limit; i++) {
            render(out, root, &root->objs[o->kids[i]], flags);
            n++;
        }
        *update_id = o->update_id;
    }
    sb_puts(out, DIDL_CLOSE);
    *returned = n;
    return 0;
}

int didl_metadata(sbuf *out, const char *id, int flags, unsigned *update_id) {
    sroot *root = nullptr;
    int is_root0 = 0;
    dobj *o = content_find(id, &root, &is_root0);
    if (is_root0) {
        didl_open(out);
        sb_puts(out, "<container id=\"0\" parentID=\"-1\" restricted=\"1\" searchable=\"0\"");
        if (flags & FF_CHILDCOUNT) {
            sb_printf(out, " childCount=\"%d\"", g_content.nroots);
        }
        sb_printf(out, "><dc:title>root</dc:title><upnp:class>%s</upnp:class></container>%s",
                  STORAGE_FOLDER, DIDL_CLOSE);
        *update_id = g_content.root_update_id;
        return 0;
    }
    if (o == nullptr) {
        return 701;
    }
    didl_open(out);
    render(out, root, o, flags);
    sb_puts(out, DIDL_CLOSE);
    *update_id = o->container ? o->update_id : g_content.system_update_id;
    return 0;
}
