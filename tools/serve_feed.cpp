// The library's events, told to the user. Each arrives on the library's
// event thread as one JSON object; this file reads the members it prints.
#include "serve_feed.h"

#include <atomic>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <yyjson.h>

#include "ormex.h"
#include "serve_say.h"

namespace {

// Paths warned about, by hash, so each is told once however often a rescan
// meets it again.
constexpr int WARN_SEEN = 1024;
// Touched only through first_warning, which runs on the event thread; g_nwarned tells how many
// slots are filled.
unsigned long long g_warned[WARN_SEEN];
std::atomic<int> g_nwarned{0};

std::atomic<int> g_roots{-1};   // roots of the initial scans; -1 while they run
std::atomic<int> g_meta_done{0};
// The longest single pass, not the sum of them all.
std::atomic<long long> g_meta_ms{0};
// Claimed with exchange, because told_metadata and serve_feed_scans_done can both find the
// condition met.
std::atomic<bool> g_meta_told{false};
std::atomic<int> g_scans_told{0};  // initial scans summarised

// Never null: a missing or non-string member reads as "". The text belongs to the parsed document,
// so it must be used before on_event frees that.
const char *str(yyjson_val *o, const char *key) {
    const char *s = yyjson_get_str(yyjson_obj_get(o, key));
    return s != nullptr ? s : "";
}

// A missing or non-integer member reads as 0, so callers cannot tell it from a real zero.
long long num(yyjson_val *o, const char *key) {
    return (long long)yyjson_get_sint(yyjson_obj_get(o, key));
}

bool flag(yyjson_val *o, const char *key) {
    return yyjson_get_bool(yyjson_obj_get(o, key));
}

// 1 the first time path is seen.
bool first_warning(const char *path) {
    // XOR and multiply per byte, wrapping at 64 bits. Only the hash is kept, so two paths with
    // equal hashes would count as one.
    unsigned long long h = 1469598103934665603ULL;
    for (const char *p = path; *p != '\0'; p++) {
        h = (h ^ (unsigned char)*p) * 1099511628211ULL;
    }
    int n = g_nwarned.load();
    for (int i = 0; i < n && i < WARN_SEEN; i++) {
        if (g_warned[i] == h) {
            return false;
        }
    }
    // Once all 1024 slots are taken a new path is not remembered: it is told each time it comes,
    // and the count still grows.
    if (n < WARN_SEEN) {
        g_warned[n] = h;
    }
    g_nwarned.store(n + 1);
    return true;
}

// "1 234 songs, 56 videos, 789 pictures" from the counts the event carries
// (kinds it has none of left out), or the object count alone.
void kinds_text(yyjson_val *o, char *out, size_t outn) {
    static const struct { const char *key, *one, *many; } KINDS[] = {
        {"audio", "song", "songs"}, {"video", "video", "videos"}, {"image", "picture", "pictures"}};
    // Length written so far, and the sign that a separator is due: 12 songs and 1 picture give "12
    // songs" (at = 8), then ", 1 picture" (11 more, at = 19).
    size_t at = 0;
    char n[32];
    out[0] = '\0';
    for (const auto &k : KINDS) {
        yyjson_val *v = yyjson_obj_get(o, k.key);
        if (!yyjson_is_int(v)) {
            continue;
        }
        long long c = (long long)yyjson_get_sint(v);
        if (c == 0) {
            continue;
        }
        int w = snprintf(out + at, outn - at, "%s%s %s", at > 0 ? ", " : "",
                         say_count(c, n, sizeof n), c == 1 ? k.one : k.many);
        // snprintf returns the length it wanted, so after a cut piece `at` must stay put or outn -
        // at would wrap round.
        if (w > 0 && (size_t)w < outn - at) {
            at += (size_t)w;
        }
    }
    // A "video" member, even at 0, shows that the event carries counts by kind, so nothing printed
    // means no media; without it the total is used.
    if (at == 0 && yyjson_obj_get(o, "video") != nullptr) {
        snprintf(out, outn, "%s", "no media files");
    } else if (at == 0) {
        long long c = num(o, "objects");
        snprintf(out, outn, "%s %s", say_count(c, n, sizeof n), c == 1 ? "object" : "objects");
    }
}

void told_scan(yyjson_val *o) {
    const char *path = str(o, "path");
    const char *slash = strrchr(path, '/');
    // "/srv/Videos" gives "Videos"; a path ending in a slash is kept whole, since its last part
    // would be empty.
    const char *title = slash != nullptr && slash[1] != '\0' ? slash + 1 : path;
    char kinds[256];
    char extra[96] = "";
    kinds_text(o, kinds, sizeof kinds);
    long long bad = num(o, "unreadable");
    if (bad > 0) {
        char n[32];
        snprintf(extra, sizeof extra, "; %s could not be read", say_count(bad, n, sizeof n));
    }
    if (flag(o, "truncated")) {
        strncat(extra, "; cut short at the object limit", sizeof extra - strlen(extra) - 1);
    }
    double s = (double)num(o, "ms") / 1000.0;
    if (flag(o, "rescan")) {
        say_more("rescanned \"%s\": %s in %.1f s%s", title, kinds, s, extra);
    } else {
        say("shared \"%s\": %s in %.1f s%s", title, kinds, s, extra);
        // Counted after the line is printed, so that serve_feed_wait_scans holds the next scan
        // back until this summary is out.
        g_scans_told.fetch_add(1);
    }
}

// The end of the background pass, told once when every initial root's pass
// has ended; later passes (after rescans) only with -v.
void told_metadata(yyjson_val *o) {
    long long ms = num(o, "ms");
    if (ms > g_meta_ms.load()) {
        g_meta_ms.store(ms);
    }
    // Count first, then read g_roots; serve_feed_scans_done stores and reads in the opposite
    // order, so whichever comes last sees both values. With two roots whose passes end during the
    // scans, roots is still -1 here and the other function tells it.
    int done = g_meta_done.fetch_add(1) + 1;
    int roots = g_roots.load();
    if (roots >= 0 && done >= roots && !g_meta_told.exchange(true)) {
        say("durations and tags read in %.1f s", (double)g_meta_ms.load() / 1000.0);
        return;
    }
    say_more("read %lld files of \"%s\" in %.1f s", num(o, "items"), str(o, "path"),
             (double)ms / 1000.0);
}

void told_stream(yyjson_val *o, bool end) {
    if (!end) {
        say_more("streaming \"%s\" to %s (%s, bytes %s)", str(o, "title"), str(o, "peer"),
                 str(o, "user_agent"), str(o, "range"));
        return;
    }
    char n[32];
    say_more("stream of \"%s\" to %s ended: %s, %s bytes sent", str(o, "title"), str(o, "peer"),
             str(o, "reason"), say_count(num(o, "bytes"), n, sizeof n));
}

void on_event(void *, int kind, const char *json) {
    yyjson_doc *doc = yyjson_read(json, strlen(json), 0);
    if (doc == nullptr) {
        return;
    }
    yyjson_val *o = yyjson_doc_get_root(doc);
    switch (kind) {
    case ORMEX_EV_SCAN_DONE:
        told_scan(o);
        break;
    case ORMEX_EV_METADATA_DONE:
        told_metadata(o);
        break;
    case ORMEX_EV_WARNING:
        if (first_warning(str(o, "path"))) {
            say("warning: %s: %s", str(o, "path"), str(o, "reason"));
        }
        break;
    case ORMEX_EV_CLIENT:
        say_more("client %s: %s", str(o, "peer"), str(o, "user_agent"));
        break;
    case ORMEX_EV_STREAM_START:
    case ORMEX_EV_STREAM_END:
        told_stream(o, kind == ORMEX_EV_STREAM_END);
        break;
    case ORMEX_EV_SUBSCRIBED:
        say_more("%s subscribed to %s events", str(o, "peer"), str(o, "service"));
        break;
    case ORMEX_EV_UNSUBSCRIBED:
        say_more("%s's %s subscription ended%s", str(o, "peer"), str(o, "service"),
                 flag(o, "expired") ? " (expired)" : "");
        break;
    case ORMEX_EV_ADDRESS:
        if (strcmp(str(o, "reason"), "gone") == 0) {
            say("warning: the address %s has left this machine", str(o, "previous"));
        }
        break;
    default:
        break;
    }
    yyjson_doc_free(doc);
}

}  // namespace

// serve calls this before ormex_start, so the handler is in place for the server's first events.
int serve_feed_start(void) {
    return ormex_set_event_handler(on_event, nullptr) < 0 ? -1 : 0;
}

void serve_feed_stop(void) {
    ormex_set_event_handler(nullptr, nullptr);
}

void serve_feed_scans_done(int roots) {
    g_roots.store(roots);
    if (g_meta_done.load() >= roots && !g_meta_told.exchange(true)) {
        say("durations and tags read in %.1f s", (double)g_meta_ms.load() / 1000.0);
    }
}

// Polls every 5 ms and gives up after about `ms`, so a summary that never comes cannot hold up the
// scans. `n` is a running total: at the third path with one failed, scan_main waits for 2.
void serve_feed_wait_scans(int n, int ms) {
    for (int waited = 0; g_scans_told.load() < n && waited < ms; waited += 5) {
        usleep(5000);
    }
}

int serve_feed_warnings(void) {
    return g_nwarned.load();
}
