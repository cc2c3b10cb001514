// The metadata parts of DIDL-Lite elements: tags, cover-art URIs, the res
// attributes of durations, sizes and audio parameters, profile names in
// protocolInfo, and a photo's thumbnail res. Written only where a value was
// read, in the UPnP AV spelling. Callers hold the content lock.
#include <stdio.h>
#include <string.h>

#include "itemmeta.h"
#include "views.h"
#include "../util/mime.h"
#include "../util/text.h"

namespace {

// "http-get:*:mime:DLNA.ORG_PN=pn;" and the fourth field of class mc.
void pn_info(sbuf *b, const char *mime, const char *pn, int mc) {
    SB_LIT(b, "http-get:*:");
    sb_puts(b, mime);
    SB_LIT(b, ":DLNA.ORG_PN=");
    sb_puts(b, pn);
    SB_LIT(b, ";");
    sb_puts(b, dlna_4th(mc));
}

// The profile name of o's metadata, or NULL when it has none.
const char *item_pn(const dobj *o) {
    return o->meta != nullptr ? meta_profile_name(o->meta->pn) : nullptr;
}

// Appends v in decimal, zero-padded to at least width digits; formatted by
// hand since a page writes several numbers per element. Digits are the
// same text in a buffer's escaped mode.
void put_u(sbuf *b, uint32_t v, int width = 1) {
    char d[12];
    int i = (int)sizeof d;
    do {
        d[--i] = (char)('0' + v % 10);
        v /= 10;
        width--;
    } while (v != 0 || width > 0);
    sb_put_final(b, d + i, sizeof d - (size_t)i);
}

// The fixed texts below are literals made at compile time (SB_LIT), in
// both forms, so a page written into a SOAP Result copies them.

// " name=\"v\"".
#define PUT_ATTR(b, name, v)                \
    do {                                    \
        SB_LIT(b, " " name "=\"");          \
        put_u(b, v);                        \
        SB_LIT(b, "\"");                    \
    } while (0)

// "<name>" text "</name>", or nothing for an empty text.
#define TAG_EL(b, name, text)               \
    do {                                    \
        const char *tag_text_ = (text);     \
        if (tag_text_[0] != 0) {            \
            SB_LIT(b, "<" name ">");        \
            sb_xml(b, tag_text_);           \
            SB_LIT(b, "</" name ">");       \
        }                                   \
    } while (0)

// "<upnp:albumArtURI ...>" base, "/", kind ("a" or "m"), "/", id, ".", ext.
void art_uri(sbuf *b, bool tn, const char *kind, const char *id, const char *ext) {
    if (tn) {
        SB_LIT(b, "<upnp:albumArtURI dlna:profileID=\"JPEG_TN\">");
    } else {
        SB_LIT(b, "<upnp:albumArtURI>");
    }
    sb_puts(b, content_base_url());
    SB_LIT(b, "/");
    sb_puts(b, kind);
    SB_LIT(b, "/");
    sb_puts(b, id);
    SB_LIT(b, ".");
    sb_puts(b, ext);
    SB_LIT(b, "</upnp:albumArtURI>");
}

// The folder image of container c, if it has one.
void folder_art(sbuf *b, const sroot *r, const dobj *c) {
    const item_meta *cm = c->meta;
    // In a container's record art_off is an object index, not a byte offset, so it is checked
    // against the root's object count before use.
    if (cm == nullptr || (cm->flags & IM_FOLDER) == 0 || cm->art_off < 0 || cm->art_off >= r->nobj) {
        return;
    }
    const dobj *img = &r->objs[cm->art_off];
    const item_meta *im = img->meta;
    // An image without a record has unknown dimensions, so its URI goes out without the thumbnail
    // profile.
    bool tn = im != nullptr && im->pn != META_PN_NONE && im->width <= 160 && im->height <= 160;
    art_uri(b, tn, "m", img->id, img->mime->ext);
}

}  // namespace

void didl_item_tags(sbuf *b, const sroot *r, const dobj *o, int flags) {
    const item_meta *m = o->meta;
    if (o->mclass == MC_AUDIO || o->mclass == MC_VIDEO) {
        if ((flags & FF_TAGS) && m != nullptr) {
            const char *artist = item_tag(o, MT_ARTIST);
            TAG_EL(b, "upnp:artist", artist);
            TAG_EL(b, "dc:creator", artist);
            TAG_EL(b, "upnp:album", item_tag(o, MT_ALBUM));
            TAG_EL(b, "upnp:genre", item_tag(o, MT_GENRE));
            if (m->track > 0) {
                SB_LIT(b, "<upnp:originalTrackNumber>");
                put_u(b, m->track);
                SB_LIT(b, "</upnp:originalTrackNumber>");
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
        SB_LIT(b, " duration=\"");
        put_u(b, s / 3600);
        SB_LIT(b, ":");
        put_u(b, s / 60 % 60, 2);
        SB_LIT(b, ":");
        put_u(b, s % 60, 2);
        SB_LIT(b, ".");
        put_u(b, m->duration_ms % 1000, 3);
        SB_LIT(b, "\"");
    }
    if (o->mclass != MC_AUDIO && m->width > 0 && m->height > 0) {
        SB_LIT(b, " resolution=\"");
        put_u(b, m->width);
        SB_LIT(b, "x");
        put_u(b, m->height);
        SB_LIT(b, "\"");
    }
    if (av && m->bitrate > 0) {
        PUT_ATTR(b, "bitrate", m->bitrate);
    }
    if (av && m->sample_rate > 0) {
        PUT_ATTR(b, "sampleFrequency", m->sample_rate);
    }
    if (av && m->channels > 0) {
        PUT_ATTR(b, "nrAudioChannels", m->channels);
    }
    if (o->mclass == MC_AUDIO && m->bits > 0) {
        PUT_ATTR(b, "bitsPerSample", m->bits);
    }
}

int didl_protocol_info(sbuf *b, const dobj *o) {
    const char *pn = item_pn(o);
    // Tested before anything is written, so b is unchanged when 0 is returned.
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
    SB_LIT(b, "<res protocolInfo=\"");
    pn_info(b, "image/jpeg", "JPEG_TN", MC_IMAGE);
    SB_LIT(b, "\"");
    if (flags & FF_SIZE) {
        PUT_ATTR(b, "size", m->art_len);
    }
    SB_LIT(b, ">");
    sb_puts(b, content_base_url());
    SB_LIT(b, "/a/");
    sb_puts(b, o->id);
    SB_LIT(b, ".jpg</res>");
}

void item_date(const dobj *o, char *out) {
    const char *d = o->container ? "" : item_tag(o, MT_DATE);
    if (d[0] != 0) {
        snprintf(out, 32, "%s", d);
        return;
    }
    iso8601(o->mtime, out);
}

namespace {

// Days from 1970-01-01 to the proleptic Gregorian date y-m-d (m 1..12).
int64_t days_from_civil(int64_t y, int m, int d) {
    y -= m <= 2 ? 1 : 0;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// The number of n digits at s; -1 when they are not all digits.
int digits_at(const char *s, int n) {
    int v = 0;
    for (int i = 0; i < n; i++) {
        if (s[i] < '0' || s[i] > '9') {
            return -1;
        }
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

}  // namespace

int64_t item_date_secs(const dobj *o) {
    const char *d = o->container ? "" : item_tag(o, MT_DATE);
    // Tag dates are normalised by the readers: "YYYY", "YYYY-MM",
    // "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM:SS"; what is missing counts as the
    // start of the period stated.
    size_t n = strlen(d);
    int y = n >= 4 ? digits_at(d, 4) : -1;
    if (y < 0) {
        return o->mtime;
    }
    int mo = n >= 7 ? digits_at(d + 5, 2) : 1;
    int da = n >= 10 ? digits_at(d + 8, 2) : 1;
    int hh = n >= 19 ? digits_at(d + 11, 2) : 0;
    int mm = n >= 19 ? digits_at(d + 14, 2) : 0;
    int ss = n >= 19 ? digits_at(d + 17, 2) : 0;
    if (mo < 1 || mo > 12 || da < 1 || hh < 0 || mm < 0 || ss < 0) {
        return o->mtime;
    }
    return days_from_civil(y, mo, da) * 86400 + hh * 3600 + mm * 60 + ss;
}

void content_item_features(const dobj *o, char *out, size_t n) {
    const char *pn = item_pn(o);
    if (pn == nullptr) {
        snprintf(out, n, "%s", dlna_4th(o->mclass));
        return;
    }
    // Same profile and fourth field as pn_info writes, without the protocol and MIME type in
    // front.
    snprintf(out, n, "DLNA.ORG_PN=%s;%s", pn, dlna_4th(o->mclass));
}

int content_item_art(const dobj *o, long long *off, long long *len, int *png) {
    const item_meta *m = o->meta;
    // On -1 the outputs are left untouched. Otherwise off and len locate the picture's bytes
    // within the item's own file.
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
