// Who gives up a place in the loop's full table for a newcomer. The
// victims are chosen across addresses, so that no handful of addresses
// can hold every place: room is made from the address holding the most
// connections, taking its least useful one first (an answered one still
// draining, one waiting with no byte of a request, then the head and then
// the body that has sent the least for the longest time). A paused transfer is given up only for another transfer
// and only when no such connection is left anywhere: the oldest pause of
// the address with the most pauses. Connections with a worker are never
// taken.
#include <string.h>

#include "../limits.h"
#include "loop.h"

namespace {

// Per-address tallies of one look at the table, in an open-addressing set
// twice the table's size, so every address finds a place.
constexpr int TALLY_CAP = 2 * MAX_CONNS;
static_assert((TALLY_CAP & (TALLY_CAP - 1)) == 0, "a power of two for the probe mask");

struct tally {
    uint32_t addr;
    int used;
    int conns;    // connections of the address
    int pauses;   // of them paused transfers
    conn *head;   // its least useful waiting head, or NULL
    conn *pause;  // its oldest paused transfer, or NULL
};

tally *tally_of(tally *t, uint32_t addr) {
    uint32_t i = (addr * 0x9e3779b1u) >> 16;
    for (int k = 0; k < TALLY_CAP; k++) {
        tally *e = &t[(i + (uint32_t)k) & (TALLY_CAP - 1)];
        if (!e->used || e->addr == addr) {
            e->used = 1;
            e->addr = addr;
            return e;
        }
    }
    return nullptr;
}

// How little a waiting connection is worth keeping: an answered one
// draining its peer, one with no byte of a request, a head, a body.
int rank(const conn *c) {
    if (c->state == CONN_LINGER) {
        return 0;
    }
    if (c->state == CONN_HEAD) {
        return c->n == 0 ? 1 : 2;
    }
    return 3;
}

// Bytes of the head or body and when it began.
size_t progress(const conn *c, uint64_t *began) {
    if (c->state == CONN_BODY) {
        *began = c->body_at;
        return c->body_have;
    }
    *began = c->head_at;
    return c->n;
}

// 1 when a is less useful than b: by rank, then (heads and bodies) the
// slower (fewer bytes per millisecond since it began), then the one
// waiting longer.
bool less_useful(const conn *a, const conn *b, uint64_t now) {
    int ra = rank(a);
    int rb = rank(b);
    if (ra != rb) {
        return ra < rb;
    }
    if (ra < 2) {
        return a->since < b->since;
    }
    uint64_t ta = 0;
    uint64_t tb = 0;
    uint64_t na = progress(a, &ta);
    uint64_t nb = progress(b, &tb);
    uint64_t xa = na * (now - tb + 1);
    uint64_t xb = nb * (now - ta + 1);
    return xa != xb ? xa < xb : ta < tb;
}

void tally_conn(tally *e, conn *c, uint64_t now) {
    e->conns++;
    if (c->state == CONN_HEAD || c->state == CONN_BODY || c->state == CONN_LINGER) {
        if (e->head == nullptr || less_useful(c, e->head, now)) {
            e->head = c;
        }
    } else if (c->state == CONN_PARKED) {
        e->pauses++;
        if (e->pause == nullptr || c->since < e->pause->since) {
            e->pause = c;
        }
    }
}

// Looks at the whole table once.
void tally_all(conn *const *table, tally *t, uint64_t now) {
    memset(t, 0, sizeof(tally) * TALLY_CAP);
    for (int i = 0; i < MAX_CONNS; i++) {
        conn *c = table[i];
        if (c != nullptr) {
            tally *e = tally_of(t, c->peer);
            if (e != nullptr) {
                tally_conn(e, c, now);
            }
        }
    }
}

// The loop thread alone calls in; the tallies live here, not on its stack.
tally g_tally[TALLY_CAP];

}  // namespace

conn *room_head_victim(conn *const *table, uint32_t peer, int own_only, uint64_t now) {
    tally_all(table, g_tally, now);
    if (own_only) {
        tally *e = tally_of(g_tally, peer);
        return e != nullptr ? e->head : nullptr;
    }
    const tally *best = nullptr;
    for (const tally &e : g_tally) {
        if (e.used && e.head != nullptr && (best == nullptr || e.conns > best->conns)) {
            best = &e;
        }
    }
    return best != nullptr ? best->head : nullptr;
}

conn *room_pause_victim(conn *const *table, uint32_t peer, int own_only, uint64_t now) {
    tally_all(table, g_tally, now);
    if (own_only) {
        tally *e = tally_of(g_tally, peer);
        return e != nullptr ? e->pause : nullptr;
    }
    const tally *best = nullptr;
    for (const tally &e : g_tally) {
        if (e.used && e.pause != nullptr && (best == nullptr || e.pauses > best->pauses ||
                                             (e.pauses == best->pauses && e.pause->since < best->pause->since))) {
            best = &e;
        }
    }
    return best != nullptr ? best->pause : nullptr;
}

// A head that has begun gets HEAD_SLOW_MS and HEAD_MS_PER_BYTE more for
// each byte it has sent, never more than HEAD_DEADLINE_MS; a connection
// with no byte of a request waits HEAD_DEADLINE_MS.
uint64_t head_deadline(const conn *c) {
    if (c->n == 0) {
        return c->since + HEAD_DEADLINE_MS;
    }
    uint64_t allow = (uint64_t)HEAD_SLOW_MS + (uint64_t)c->n * HEAD_MS_PER_BYTE;
    if (allow > (uint64_t)HEAD_DEADLINE_MS) {
        allow = HEAD_DEADLINE_MS;
    }
    return c->head_at + allow;
}
