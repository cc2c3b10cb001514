// The metadata parts of DIDL-Lite elements: tags, cover-art URIs, the res
// attributes of durations, sizes and audio parameters, profile names in
// protocolInfo, and a photo's thumbnail res. Written only where a value was
// read, in the UPnP AV spelling. Callers hold the content lock.
#include <stdio.h>

#include "itemmeta.h"
#include "views.h"
#include "../util/mime.h"
#include "../util/text.h"

namespace {

// "http-get:*:mime:DLNA.ORG_PN=pn;" and the fourth field of class mc.
void pn_info(sbuf *b, const char *mime, const char *pn, int mc) {
    sb_puts(b, "http-get:*:");
    sb_puts(b, mime);
    sb_puts(b, ":DLNA.ORG_PN=");
    sb_puts(b, pn);
    sb_putc(b, ';');
    sb_puts(b, dlna_4th(mc));
}

// The profile name of o's metadata, or NULL when it has none.
const char *item_pn(const dobj *o) {
    return o->meta != nullptr ? meta_profile_name(o->meta->pn) : nullptr;
}

// Appends v in decimal, zero-padded to at least width digits; formatted by
// hand since a page writes several numbers per element.
void put_u(sbuf *b, uint32_t v, int width = 1) {
    char d[12];
    int i = (int)sizeof d;
    do {
        d[--i] = (char)('0' + v % 10);
        v /= 10;
        width--;
    } while (v != 0 || width > 0);
    sb_add(b, d + i, sizeof d - (size_t)i);
}

// " name=\"v\"".
void put_attr(sbuf *b, const char *name, uint32_t v) {
    sb_puts(b, name);
    put_u(b, v);
    sb_putc(b, '"');
}

void tag_el(sbuf *b, const char *open, const char *text, const char *close) {
    if (text[0] == 0) {
        return;
    }
    sb_puts(b, open);
    sb_xml(b, text);
    sb_puts(b, close);
}

// "<upnp:albumArtURI ...>" base, "/", kind ("a" or "m"), "/", id, ".", ext.
void art_uri(sbuf *b, bool tn, const char *kind, const char *id, const char *ext) {
    sb_puts(b, tn ? "<upnp:albumArtURI dlna:profileID=\"JPEG_TN\">" : "<upnp:albumArtURI>");
    sb_puts(b, content_base_url());
    sb_putc(b, '/');
    sb_puts(b, kind);
    sb_putc(b, '/');
    sb_puts(b, id);
    sb_putc(b, '.');
    sb_puts(b, ext);
    sb_puts(b, "</upnp:albumArtURI>");
}

// The folder image of container c, if it has one.
void folder_art(sbuf *b, const sroot *r, const dobj *c) {
    const item_meta *cm = c->meta;
    if (cm == nullptr || (cm->flags & IM_FOLDER) == 0 || cm->art_off < 0 || cm->art_off >= r->nobj) {
        return;
    }
    const dobj *img = &r->objs[cm->art_off];
    const item_meta *im = img->meta;
    bool tn = im != nullptr && im->pn != META_PN_NONE && im->width <= 160 && im->height <= 160;
    art_uri(b, tn, "m", img->id, img->mime->ext);
}

}  // namespace

void didl_item_tags(sbuf *b, const sroot *r, const dobj *o, int flags) {
    const item_meta *m = o->meta;
    if (o->mclass == MC_AUDIO || o->mclass == MC_VIDEO) {
        if ((flags & FF_TAGS) && m != nullptr) {
            const char *artist = item_tag(o, MT_ARTIST);
            tag_el(b, "<upnp:artist>", artist, "</upnp:artist>");
            tag_el(b, "<dc:creator>", artist, "</dc:creator>");
            tag_el(b, "<upnp:album>", item_tag(o, MT_ALBUM), "</upnp:album>");
            tag_el(b, "<upnp:genre>", item_tag(o, MT_GENRE), "</upnp:genre>");
            if (m->track > 0) {
                sb_puts(b, "<upnp:originalTrackNumber>");
                put_u(b, m->track);
                sb_puts(b, "</upnp:originalTrackNumber>");
            }
        }
        if (flags & FF_ART) {
            didl_item_art(b, r, o);
        }
    }
}

int didl_item_art(sbuf *b, const sroot *r, const dobj *o) {
    const dobj *poster = views_video_poster(r, o);
    if (poster != nullptr) {
        art_uri(b, false, "m", poster->id, poster->mime->ext);
        return 1;
    }
    const item_meta *m = o->meta;
    if (m != nullptr && (m->flags & IM_ART)) {
        art_uri(b, (m->flags & IM_ART_TN) != 0, "a", o->id, (m->flags & IM_ART_PNG) ? "png" : "jpg");
        return 1;
    }
    size_t n = b->n;
    if (o->parent >= 0) {
        folder_art(b, r, &r->objs[o->parent]);
    }
    return b->n != n;
}

void didl_container_art(sbuf *b, const sroot *r, const dobj *o, int flags) {
    if (flags & FF_ART) {
        folder_art(b, r, o);
    }
}

void didl_res_attrs(sbuf *b, const dobj *o, int flags) {
    const item_meta *m = o->meta;
    if ((flags & FF_RES_ATTRS) == 0 || m == nullptr) {
        return;
    }
    bool av = o->mclass == MC_AUDIO || o->mclass == MC_VIDEO;
    if (av && m->duration_ms > 0) {
        // "H:MM:SS.mmm"
        uint32_t s = m->duration_ms / 1000;
        sb_puts(b, " duration=\"");
        put_u(b, s / 3600);
        sb_putc(b, ':');
        put_u(b, s / 60 % 60, 2);
        sb_putc(b, ':');
        put_u(b, s % 60, 2);
        sb_putc(b, '.');
        put_u(b, m->duration_ms % 1000, 3);
        sb_putc(b, '"');
    }
    if (o->mclass != MC_AUDIO && m->width > 0 && m->height > 0) {
        sb_puts(b, " resolution=\"");
        put_u(b, m->width);
        sb_putc(b, 'x');
        put_u(b, m->height);
        sb_putc(b, '"');
    }
    if (av && m->bitrate > 0) {
        put_attr(b, " bitrate=\"", m->bitrate);
    }
    if (av && m->sample_rate > 0) {
        put_attr(b, " sampleFrequency=\"", m->sample_rate);
    }
    if (av && m->channels > 0) {
        put_attr(b, " nrAudioChannels=\"", m->channels);
    }
    if (o->mclass == MC_AUDIO && m->bits > 0) {
        put_attr(b, " bitsPerSample=\"", m->bits);
    }
}

int didl_protocol_info(sbuf *b, const dobj *o) {
    const char *pn = item_pn(o);
    if (pn == nullptr) {
        return 0;
    }
    pn_info(b, o->mime->mime, pn, o->mclass);
    return 1;
}

void didl_thumb_res(sbuf *b, const dobj *o, int flags) {
    const item_meta *m = o->meta;
    if ((flags & FF_RES) == 0 || o->mclass != MC_IMAGE || m == nullptr || (m->flags & IM_ART) == 0) {
        return;
    }
    sb_puts(b, "<res protocolInfo=\"");
    pn_info(b, "image/jpeg", "JPEG_TN", MC_IMAGE);
    sb_putc(b, '"');
    if (flags & FF_SIZE) {
        sb_printf(b, " size=\"%u\"", m->art_len);
    }
    sb_printf(b, ">%s/a/%s.jpg</res>", content_base_url(), o->id);
}

void item_date(const dobj *o, char *out) {
    const char *d = o->mclass == MC_IMAGE ? item_tag(o, MT_DATE) : "";
    if (d[0] != 0) {
        snprintf(out, 32, "%s", d);
        return;
    }
    iso8601(o->mtime, out);
}

void content_item_features(const dobj *o, char *out, size_t n) {
    const char *pn = item_pn(o);
    if (pn == nullptr) {
        snprintf(out, n, "%s", dlna_4th(o->mclass));
        return;
    }
    snprintf(out, n, "DLNA.ORG_PN=%s;%s", pn, dlna_4th(o->mclass));
}

int content_item_art(const dobj *o, long long *off, long long *len, int *png) {
    const item_meta *m = o->meta;
    if (o->container || m == nullptr || (m->flags & IM_ART) == 0) {
        return -1;
    }
    *off = m->art_off;
    *len = m->art_len;
    *png = (m->flags & IM_ART_PNG) != 0;
    return 0;
}

int content_item_art_tn(const dobj *o) {
    return !o->container && o->meta != nullptr && (o->meta->flags & IM_ART_TN) != 0;
}
