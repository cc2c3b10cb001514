// The "client" event: a set of the addresses seen since the start, looked
// at only while a handler is set, under a lock of its own that is never
// held with another.
#include "hostev.h"

#include "../limits.h"
#include "ormex.h"
#include "../plat/plat.h"
#include "../util/events.h"
#include "../util/text.h"

__thread uint32_t t_peer;

namespace {

plat_once_t g_seen_once = PLAT_ONCE_INIT;
plat_mutex g_seen_lock;
uint32_t g_seen[MAX_KNOWN_CLIENTS];
int g_nseen;

void seen_init(void) {
    plat_mutex_init(&g_seen_lock);
}

// 1 when peer is new (and is now recorded); a full set takes every
// address for known.
int first_time(uint32_t peer) {
    plat_once(&g_seen_once, seen_init);
    plat_guard g(&g_seen_lock);
    for (int i = 0; i < g_nseen; i++) {
        if (g_seen[i] == peer) {
            return 0;
        }
    }
    if (g_nseen == MAX_KNOWN_CLIENTS) {
        return 0;
    }
    g_seen[g_nseen++] = peer;
    return 1;
}

}  // namespace

void hostev_reset(void) {
    plat_once(&g_seen_once, seen_init);
    plat_guard g(&g_seen_lock);
    g_nseen = 0;
}

void hostev_client(uint32_t peer, const char *ua) {
    if (!ev_on() || !first_time(peer)) {
        return;
    }
    sbuf b;
    if (!evb_open(&b, "client")) {
        return;
    }
    char text[16];
    ipv4_text(peer, text, sizeof text);
    evb_str(&b, "peer", text);
    evb_str(&b, "user_agent", ua != nullptr ? ua : "");
    ev_post(&b, ORMEX_EV_CLIENT);
}
