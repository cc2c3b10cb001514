// Playlists of the media views: reading an M3U (.m3u, .m3u8) or PLS file
// and resolving its entries to shared items. An entry names a file by an
// absolute path or one relative to the playlist's folder; it counts only
// when it is an item of a shared root (so it lies inside that root, as a
// served file must), and URLs, files elsewhere and missing files are
// skipped. Reading is bounded in bytes and entries.
#include <stdlib.h>
#include <string.h>

#include "itemmeta.h"
#include "model.h"
#include "views.h"
#include "views_int.h"
#include "../plat/plat.h"
#include "../util/mem.h"
#include "../util/text.h"

namespace {

// The path made of folder and entry with "." and ".." and doubled "/"
// taken out, into out (PLAYLIST_MAX_PATH bytes); 0 when it does not fit.
int norm_path(const char *folder, const char *entry, size_t n, char *out) {
    char raw[PLAYLIST_MAX_PATH];
    size_t fl = entry[0] == '/' ? 0 : strlen(folder);
    if (fl + 1 + n + 1 > sizeof raw) {
        return 0;
    }
    memcpy(raw, folder, fl);
    raw[fl] = '/';
    memcpy(raw + fl + 1, entry, n);
    raw[fl + 1 + n] = 0;
    size_t o = 0;
    const char *p = raw;
    while (*p != 0) {
        while (*p == '/') {
            p++;
        }
        const char *s = p;
        while (*p != 0 && *p != '/') {
            p++;
        }
        size_t len = (size_t)(p - s);
        if (len == 0 || (len == 1 && s[0] == '.')) {
            continue;
        }
        if (len == 2 && s[0] == '.' && s[1] == '.') {
            while (o > 0 && out[o - 1] != '/') {
                o--;
            }
            o = o > 0 ? o - 1 : 0;
            continue;
        }
        out[o++] = '/';
        memcpy(out + o, s, len);
        o += len;
    }
    if (o == 0) {
        out[o++] = '/';
    }
    out[o] = 0;
    return 1;
}

// The shared item at path in root r, or NULL: the object the scan made for
// that path, found by the identifier it must have.
const dobj *item_at(const sroot *r, const char *path) {
    size_t rl = strlen(r->path);
    const char *rel = nullptr;
    if (strcmp(path, r->path) == 0) {
        rel = "";
    } else if (r->kind == 0 && strncmp(path, r->path, rl) == 0 &&
               (path[rl] == '/' || (rl == 1 && r->path[0] == '/'))) {
        rel = path + rl + (path[rl] == '/' ? 1 : 0);
    }
    if (rel == nullptr || (r->kind == 1) != (rel[0] == 0)) {
        return nullptr;
    }
    dobj t;
    set_id(r, &t, rel);
    const dobj *o = root_find(r, t.id);
    if (o == nullptr || o->container || strcmp(o->path, path) != 0) {
        return nullptr;
    }
    return o->mclass == MC_AUDIO || o->mclass == MC_VIDEO || o->mclass == MC_IMAGE ? o : nullptr;
}

// The reference of the item at path in any pinned root, by the path as
// written and then by the place it leads to; 0 when none.
int resolve(const vset *v, const char *path, vref *e) {
    char *real = nullptr;
    const char *p = path;
    for (int pass = 0; pass < 2; pass++) {
        for (int i = 0; i < v->nroots; i++) {
            const dobj *o = item_at(v->roots[i], p);
            if (o != nullptr) {
                *e = ((uint32_t)i << VREF_OBJ_BITS) | (uint32_t)(o - v->roots[i]->objs);
                free(real);
                return 1;
            }
        }
        if (pass == 0) {
            real = plat_realpath(path);
            if (real == nullptr || strcmp(real, path) == 0) {
                break;
            }
            p = real;
        }
    }
    free(real);
    return 0;
}

// The entry of one line, trimmed, or NULL for a line that names none: a
// comment or directive (M3U), a line other than FileN= (PLS), or a URL.
const char *line_entry(char *s, size_t *n, int pls) {
    while (*s == ' ' || *s == '\t') {
        s++;
    }
    size_t l = strlen(s);
    while (l > 0 && (s[l - 1] == ' ' || s[l - 1] == '\t' || s[l - 1] == '\r')) {
        l--;
    }
    s[l] = 0;
    if (pls) {
        if (!str_nieq(s, "file", 4) || s[4] < '0' || s[4] > '9') {
            return nullptr;
        }
        char *eq = strchr(s, '=');
        if (eq == nullptr) {
            return nullptr;
        }
        s = eq + 1;
        l = strlen(s);
    } else if (s[0] == '#') {
        return nullptr;
    }
    if (l == 0 || strstr(s, "://") != nullptr) {
        return nullptr;
    }
    *n = l;
    return s;
}

int push_ref(vref **out, size_t *n, size_t *cap, vref e) {
    if (*n == *cap) {
        size_t c = *cap == 0 ? 256 : *cap * 2;
        vref *nv = (vref *)mem_realloc(*out, c * sizeof *nv);
        if (nv == nullptr) {
            return -1;
        }
        *out = nv;
        *cap = c;
    }
    (*out)[*n] = e;
    (*n)++;
    return 0;
}

// At most PLAYLIST_MAX_READ bytes of the file, NUL-terminated; the length
// read in *len, or NULL. A text cut at the limit loses its last line.
char *read_head(const char *path, const char *allow, size_t *len) {
    long long size = 0;
    int fd = content_open_inside(path, allow, &size);
    if (fd < 0) {
        return nullptr;
    }
    size_t want = size < PLAYLIST_MAX_READ ? (size_t)size : (size_t)PLAYLIST_MAX_READ;
    char *buf = (char *)mem_malloc(want + 1);
    long long got = buf != nullptr ? plat_fd_read_at(fd, 0, buf, want) : -1;
    plat_fd_close(fd);
    if (got < 0) {
        free(buf);
        return nullptr;
    }
    size_t g = (size_t)got;
    if ((long long)g < size) {
        while (g > 0 && buf[g - 1] != '\n') {
            g--;
        }
    }
    buf[g] = 0;
    *len = g;
    return buf;
}

}  // namespace

int playlist_read(const vset *v, int pr, const dobj *o, vref **out, size_t *n, size_t *cap) {
    size_t len = 0;
    char *buf = read_head(o->path, v->roots[pr]->allow, &len);
    if (buf == nullptr) {
        return 0;
    }
    char folder[PLAYLIST_MAX_PATH];
    const char *slash = strrchr(o->path, '/');
    size_t fl = slash != nullptr ? (size_t)(slash - o->path) : 0;
    if (fl >= sizeof folder) {
        free(buf);
        return 0;
    }
    memcpy(folder, o->path, fl);
    folder[fl] = 0;
    int pls = o->mime != nullptr && strcmp(o->mime->ext, "pls") == 0;
    char *s = buf;
    if (len >= 3 && memcmp(s, "\xef\xbb\xbf", 3) == 0) {
        s += 3;
    }
    int kept = 0;
    int rc = 0;
    while (s != nullptr && *s != 0 && kept < PLAYLIST_MAX_ENTRIES && rc == 0) {
        char *nl = strchr(s, '\n');
        if (nl != nullptr) {
            *nl = 0;
        }
        size_t el = 0;
        const char *entry = line_entry(s, &el, pls);
        char path[PLAYLIST_MAX_PATH];
        vref e = 0;
        if (entry != nullptr && norm_path(folder, entry, el, path) && resolve(v, path, &e)) {
            rc = push_ref(out, n, cap, e);
            kept++;
        }
        s = nl != nullptr ? nl + 1 : nullptr;
    }
    free(buf);
    return rc;
}
