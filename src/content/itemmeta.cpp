// The compact per-item metadata record: built from what a reader found,
// read from a file opened and checked like a served one (the one checked
// open of a file inside its root, streaming's too), and the plain accessors
// that rendering, sorting and search use.
#include <stdlib.h>
#include <string.h>

#include "itemmeta.h"
#include "model.h"
#include "../plat/plat.h"
#include "../util/mem.h"

// The record is the fixed part of every read item's heap cost.
static_assert(sizeof(item_meta) <= 40, "item_meta grew: heap per object is budgeted");

namespace {

// Texts are kept only where they are shown: the tags and the date of
// audio and video, the date taken of photos.
bool keep_tag(int mc, int t) {
    return mc != MC_IMAGE || t == MT_DATE;
}

const char *texts_of(const item_meta *m) {
    return (const char *)(m + 1);
}

long long fd_cb(void *ctx, long long off, void *buf, size_t n) {
    return plat_fd_read_at(*(int *)ctx, off, buf, n);
}

}  // namespace

item_meta *item_meta_make(const meta_info *mi, int mc, const char *mime) {
    size_t lens[MT_COUNT];
    size_t total = 0;
    size_t chars = 0;
    for (int t = 0; t < MT_COUNT; t++) {
        lens[t] = keep_tag(mc, t) ? strlen(mi->tags[t]) : 0;
        total += lens[t] + 1;
        chars += lens[t];
    }
    // Most videos and photos carry no texts: their record is the bare
    // struct, a smaller allocator chunk for each of them.
    if (chars == 0) {
        total = 0;
    }
    item_meta *m = (item_meta *)mem_calloc(1, sizeof(item_meta) + total);
    if (m == nullptr) {
        return nullptr;
    }
    m->duration_ms = mi->duration_ms;
    m->bitrate = mi->bitrate;
    m->sample_rate = mi->sample_rate;
    m->width = mi->width;
    m->height = mi->height;
    m->track = mi->track;
    m->disc = mi->disc;
    m->channels = mi->channels;
    m->bits = mi->bits_per_sample;
    m->pn = (int8_t)meta_profile(mi, mime);
    if (mc == MC_IMAGE && mi->thumb_ok) {
        m->art_off = mi->thumb_off;
        m->art_len = mi->thumb_len;
        m->flags = IM_ART | IM_ART_TN;
    } else if (mc != MC_IMAGE && mi->art_len > 0) {
        m->art_off = mi->art_off;
        m->art_len = mi->art_len;
        m->flags = IM_ART;
        if (mi->art_kind == ART_PNG) {
            m->flags |= IM_ART_PNG;
        } else if (mi->art_w > 0 && mi->art_w <= 160 && mi->art_h > 0 && mi->art_h <= 160) {
            m->flags |= IM_ART_TN;
        }
    }
    char *p = (char *)(m + 1);
    for (int t = 0; t < MT_COUNT && total > 0; t++) {
        memcpy(p, mi->tags[t], lens[t]);
        p += lens[t] + 1;
    }
    m->text_len = (uint16_t)total;
    return m;
}

item_meta *item_meta_folder(int k) {
    item_meta *m = (item_meta *)mem_calloc(1, sizeof(item_meta));
    if (m == nullptr) {
        return nullptr;
    }
    m->pn = META_PN_NONE;
    m->flags = IM_FOLDER;
    m->art_off = k;
    return m;
}

// The record of o as published: searches read it on a pinned root without
// the content lock, so it is loaded whole, and what it points to never
// changes once stored.
const item_meta *meta_of(const dobj *o) {
    return __atomic_load_n(&o->meta, __ATOMIC_ACQUIRE);
}

void item_meta_publish(dobj *o, item_meta *m) {
    __atomic_store_n(&o->meta, m, __ATOMIC_RELEASE);
    didl_cache_forget();
}

item_meta *item_meta_dup(const item_meta *m) {
    if (m == nullptr) {
        return nullptr;
    }
    size_t n = sizeof(item_meta) + m->text_len;
    item_meta *c = (item_meta *)mem_malloc(n);
    if (c != nullptr) {
        memcpy(c, m, n);
    }
    return c;
}

const char *item_tag(const dobj *o, int tag) {
    const item_meta *m = meta_of(o);
    if (m == nullptr || tag < 0 || tag >= MT_COUNT || m->text_len == 0) {
        return "";
    }
    const char *p = texts_of(m);
    for (int t = 0; t < tag; t++) {
        p += strlen(p) + 1;
    }
    return p;
}

uint32_t item_duration_ms(const dobj *o) {
    const item_meta *m = meta_of(o);
    return m != nullptr ? m->duration_ms : 0;
}

uint16_t item_track(const dobj *o) {
    const item_meta *m = meta_of(o);
    return m != nullptr ? m->track : 0;
}

uint16_t item_disc(const dobj *o) {
    const item_meta *m = meta_of(o);
    return m != nullptr ? m->disc : 0;
}

// Audio and video show their title tag when the file has one: whoever set
// it meant it to be shown; a photo keeps its file name.
const char *item_title(const dobj *o) {
    if (!o->container && (o->mclass == MC_AUDIO || o->mclass == MC_VIDEO)) {
        const char *t = item_tag(o, MT_TITLE);
        if (t[0] != 0) {
            return t;
        }
    }
    return o->title;
}

int content_open_inside(const char *path, const char *allow, long long *size) {
    int fd = plat_fd_open_ro(path);
    if (fd < 0) {
        return -1;
    }
    plat_stat_t st;
    int ok = plat_fd_stat(fd, &st) == 0 && st.is_file;
    if (ok) {
        char *real = plat_fd_path(fd);
        ok = real != nullptr && plat_path_under(real, allow);
        free(real);
    }
    if (!ok) {
        plat_fd_close(fd);
        return -1;
    }
    *size = st.size;
    return fd;
}

item_meta *meta_read_path(const char *path, const char *allow, int mc, const char *mime) {
    long long size = 0;
    int fd = content_open_inside(path, allow, &size);
    if (fd < 0) {
        return nullptr;
    }
    item_meta *m = nullptr;
    meta_info mi;
    if (meta_read(fd_cb, &fd, size, &mi) == 0) {
        m = item_meta_make(&mi, mc, mime);
    }
    plat_fd_close(fd);
    return m;
}
