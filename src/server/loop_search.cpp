// Admission of Searches: a Search can cost a tenth of a second of CPU over
// a large tree, so only a few run at once (a quarter of the workers, at
// least one) and one address runs one at a time. A Search that finds no
// place is handed back to the loop, which holds it without a worker, in
// order of arrival, until a place frees (search_done wakes the loop) or
// SEARCH_WAIT_MS pass (then 503 with Retry-After). The state is guarded by
// q_lock: workers take and free places, the loop hands them to waiters.
#include <string.h>

#include "../limits.h"
#include "../plat/plat.h"
#include "http.h"
#include "loop.h"
#include "runtime.h"
#include "../util/text.h"

namespace {

int g_slots = 1;                      // Searches that may run at once
int g_nsearch;                        // Searches running
uint32_t g_search_peer[MAX_WORKERS];  // the address of each running one
int g_waiting;                        // Searches the loop holds
int g_peak;                           // most running at once since the start

bool peer_running(uint32_t peer) {
    for (int i = 0; i < g_nsearch; i++) {
        if (g_search_peer[i] == peer) {
            return true;
        }
    }
    return false;
}

// Takes a place for peer when one is free and peer runs none. q_lock held.
bool take_place(uint32_t peer) {
    if (g_nsearch >= g_slots || peer_running(peer)) {
        return false;
    }
    g_search_peer[g_nsearch++] = peer;
    g_peak = g_nsearch > g_peak ? g_nsearch : g_peak;
    return true;
}

// The action named by a SOAPACTION value ("type#action", maybe quoted) is
// Search.
bool soapaction_is_search(const char *sa) {
    const char *h = strrchr(sa, '#');
    if (h == nullptr) {
        return false;
    }
    size_t n = strlen(h + 1);
    if (n > 0 && h[n] == '"') {
        n--;
    }
    return n == 6 && memcmp(h + 1, "Search", 6) == 0;
}

bool mem_has(const char *p, size_t n, const char *w) {
    size_t wl = strlen(w);
    for (size_t i = 0; i + wl <= n; i++) {
        if (memcmp(p + i, w, wl) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

void search_admission_reset(int workers) {
    plat_guard g(&q_lock);
    int w = workers < MAX_WORKERS ? workers : MAX_WORKERS;
    g_slots = w / SEARCH_SHARE_DIV > 0 ? w / SEARCH_SHARE_DIV : 1;
    g_nsearch = 0;
    g_waiting = 0;
    g_peak = 0;
}

// A POST to ContentDirectory's control (the path as routed: absolute form
// and query taken off) whose SOAPACTION names Search; one
// without a SOAPACTION counts when its body mentions Search at all (the
// dispatcher takes the action from the body then), so the gate cannot be
// passed by leaving the header out.
int request_is_search(const conn *c) {
    if (strncmp(c->buf + http_blank_prefix(c->buf, c->n), "POST ", 5) != 0) {
        return 0;
    }
    size_t hl = (size_t)(http_head_end(c->buf, c->n) - c->buf);
    char scratch[MAX_HEAD + 1];
    http_req r;
    if (http_framing(c->buf, hl, scratch, &r) != 0 || strcmp(r.path, "/ctl/cds") != 0) {
        return 0;
    }
    const char *sa = req_hdr(&r, "SOAPACTION");
    if (sa != nullptr && sa[0] != 0) {
        return soapaction_is_search(sa);
    }
    if (c->body != nullptr) {
        return mem_has(c->body, c->body_have, "Search");
    }
    size_t have = c->n - hl < r.body_n ? c->n - hl : r.body_n;
    return mem_has(c->buf + hl, have, "Search");
}

int search_try(uint32_t peer) {
    plat_guard g(&q_lock);
    return g_waiting == 0 && take_place(peer);
}

void search_done(uint32_t peer) {
    int wake = 0;
    {
        plat_guard g(&q_lock);
        for (int i = 0; i < g_nsearch; i++) {
            if (g_search_peer[i] == peer) {
                g_search_peer[i] = g_search_peer[--g_nsearch];
                break;
            }
        }
        wake = g_waiting > 0;
    }
    if (wake) {
        loop_wake();
    }
}

void search_wait_begin(void) {
    plat_guard g(&q_lock);
    g_waiting++;
}

int search_wait_admit(uint32_t peer) {
    plat_guard g(&q_lock);
    if (!take_place(peer)) {
        return 0;
    }
    g_waiting--;
    return 1;
}

void search_wait_end(void) {
    plat_guard g(&q_lock);
    g_waiting--;
}

int search_peak(void) {
    plat_guard g(&q_lock);
    return g_peak;
}
