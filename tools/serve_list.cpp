// --list: walks the DIDL-Lite pages of the shared tree from "0" down and
// prints them as an indented outline. Only the few elements and attributes
// the outline needs are read; the documents come from this library, so a
// small scanner over their fixed layout is enough.
#include "serve_list.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <yyjson.h>

#include "ormex.h"

namespace {

constexpr int MAX_LEVEL = 40;

struct span {
    const char *p;
    size_t n;
};

// The text between the first `open` at or after `from` and the next `close`,
// both within [from, end): a search never runs past the element it reads,
// so an absent attribute costs the element, not the rest of the page.
span between(const char *from, const char *end, const char *open, const char *close) {
    span s = {nullptr, 0};
    if (from >= end) {
        return s;
    }
    size_t on = strlen(open);
    const char *a = (const char *)memmem(from, (size_t)(end - from), open, on);
    if (a == nullptr) {
        return s;
    }
    a += on;
    const char *b = (const char *)memmem(a, (size_t)(end - a), close, strlen(close));
    if (b == nullptr) {
        return s;
    }
    s.p = a;
    s.n = (size_t)(b - a);
    return s;
}

// Copies a span with the five XML entities undone.
void unescape(span s, char *out, size_t outn) {
    static const struct { const char *ent; char c; } ENTS[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    size_t o = 0;
    for (size_t i = 0; s.p && i < s.n && o + 1 < outn; i++) {
        char c = s.p[i];
        if (c == '&') {
            for (const auto &e : ENTS) {
                size_t l = strlen(e.ent);
                if (i + l <= s.n && memcmp(s.p + i, e.ent, l) == 0) {
                    c = e.c;
                    i += l - 1;
                    break;
                }
            }
        }
        out[o++] = c;
    }
    out[o] = '\0';
}

const char *g_base = "";

// The link with the server part replaced by g_base: everything before the
// "/m/", "/s/" or "/a/" of the path.
void print_link(const char *prefix, const char *url) {
    const char *path = strstr(url, "/m/");
    const char *sub = strstr(url, "/s/");
    if (path == nullptr || (sub != nullptr && sub < path)) {
        path = sub;
    }
    const char *art = strstr(url, "/a/");
    if (path == nullptr || (art != nullptr && art < path)) {
        path = art;
    }
    if (path == nullptr) {
        printf("%s%s\n", prefix, url);
    } else {
        printf("%s%s%s\n", prefix, g_base, path);
    }
}

void print_indent(int level) {
    for (int i = 0; i < level; i++) {
        fputs("  ", stdout);
    }
}

int list_children(const char *id, int level);

// The value of attribute name (with its `="`) in the tag that starts at
// tag, into out; empty when the tag has none.
void tag_attr(const char *tag, const char *end, const char *name, char *out, size_t outn) {
    const char *close = strchr(tag, '>');
    if (close == nullptr || close > end) {
        close = end;
    }
    unescape(between(tag, close, name, "\""), out, outn);
}

void print_item(const char *el, const char *end, int level) {
    char title[1024];
    char url[512];
    unescape(between(el, end, "<dc:title>", "</dc:title>"), title, sizeof title);
    const char *res = strstr(el, "<res ");
    print_indent(level);
    // What the file's header said: its length and picture size, when read.
    char dur[32] = "";
    char size[32] = "";
    if (res != nullptr && res < end) {
        tag_attr(res, end, " duration=\"", dur, sizeof dur);
        tag_attr(res, end, " resolution=\"", size, sizeof size);
    }
    if (dur[0] != 0 || size[0] != 0) {
        printf("%s [%s%s%s]\n", title, dur, dur[0] != 0 && size[0] != 0 ? ", " : "", size);
    } else {
        printf("%s\n", title);
    }
    int n = 0;
    while (res != nullptr && res < end) {
        unescape(between(res, end, ">", "</res>"), url, sizeof url);
        print_indent(level + 1);
        const char *kind = n == 0 ? "" : strstr(url, "/a/") != nullptr ? "thumbnail: " : "subtitle: ";
        print_link(kind, url);
        n++;
        res = strstr(res + 5, "<res ");
    }
}

int print_container(const char *el, const char *end, int level) {
    char title[1024];
    char id[64];
    unescape(between(el, end, "<dc:title>", "</dc:title>"), title, sizeof title);
    unescape(between(el, end, "id=\"", "\""), id, sizeof id);
    span count = between(el, end, "childCount=\"", "\"");
    print_indent(level);
    printf("%s/ (%.*s %s)\n", title, (int)count.n, count.p ? count.p : "0",
           count.n == 1 && count.p[0] == '1' ? "entry" : "entries");
    if (level >= MAX_LEVEL) {
        return 0;
    }
    char *copy = strdup(id);
    if (copy == nullptr) {
        return -1;
    }
    int r = list_children(copy, level + 1);
    free(copy);
    return r;
}

// Renders one page into a private copy, since the result buffer is reused by
// the nested listings.
char *page_of(const char *id, int start) {
    const char *d = ormex_didl_for(id, start, 0);
    if (d[0] == '\0') {
        fprintf(stderr, "ormex-serve: %s\n", ormex_last_error());
        return nullptr;
    }
    return strdup(d);
}

int list_children(const char *id, int level) {
    int start = 0;
    for (;;) {
        char *doc = page_of(id, start);
        if (doc == nullptr) {
            return -1;
        }
        int seen = 0;
        const char *p = doc;
        // The next container and item are each searched for again only once
        // passed: a page of thousands of items is read in one sweep, not once
        // per item.
        const char *c = strstr(p, "<container ");
        const char *i = strstr(p, "<item ");
        for (;;) {
            if (c != nullptr && c < p) {
                c = strstr(p, "<container ");
            }
            if (i != nullptr && i < p) {
                i = strstr(p, "<item ");
            }
            if (c == nullptr && i == nullptr) {
                break;
            }
            bool is_item = c == nullptr || (i != nullptr && i < c);
            const char *el = is_item ? i : c;
            const char *end = strstr(el, is_item ? "</item>" : "</container>");
            if (end == nullptr) {
                break;
            }
            if (is_item) {
                print_item(el, end, level);
            } else if (print_container(el, end, level) < 0) {
                // Going on would list the failed folder again from the next
                // page and report success.
                free(doc);
                return -1;
            }
            seen++;
            p = end;
        }
        free(doc);
        if (seen == 0) {
            return 0;
        }
        start += seen;
    }
}

}  // namespace

int serve_root_summary(const char *json, char *path, size_t pathn, char *kind, size_t kindn,
                       long *entries) {
    yyjson_doc *doc = yyjson_read(json, strlen(json), 0);
    if (doc == nullptr) {
        return -1;
    }
    yyjson_val *root = yyjson_doc_get_root(doc);
    const char *p = yyjson_get_str(yyjson_obj_get(root, "path"));
    const char *k = yyjson_get_str(yyjson_obj_get(root, "kind"));
    yyjson_val *e = yyjson_obj_get(root, "entries");
    int rc = -1;
    if (p != nullptr && k != nullptr && yyjson_is_int(e)) {
        snprintf(path, pathn, "%s", p);
        snprintf(kind, kindn, "%s", k);
        *entries = (long)yyjson_get_sint(e);
        rc = 0;
    }
    yyjson_doc_free(doc);
    return rc;
}

int serve_list_tree(const char *base) {
    g_base = base;
    printf("Root (%d shared)\n", ormex_root_count());
    return list_children("0", 1);
}
