// Who gives up a place in a full loop, over a hand-made table: the address
// holding the most connections gives first, its least useful connection
// first; a paused transfer goes only when asked for, the oldest pause of
// the address with the most; a connection with a worker never goes. And
// how long a head may take, by its progress.
#include <arpa/inet.h>

#include <vector>

#include <gtest/gtest.h>

#include "ormex_internal.h"
#include "../server/loop.h"

namespace {

constexpr uint64_t NOW = 100000;

struct table {
    std::vector<conn> recs;
    conn *t[MAX_CONNS] = {};
    table() { recs.reserve(MAX_CONNS); }
    // A connection of 10.0.0.<host> in state st that began at since with
    // n bytes of its head.
    conn *add(int host, int st, uint64_t since, size_t n = 0) {
        conn c{};
        c.peer = htonl(0x0a000000u | (uint32_t)host);
        c.state = st;
        c.since = since;
        c.head_at = since;
        c.n = n;
        recs.push_back(c);
        conn *p = &recs.back();
        t[recs.size() - 1] = p;
        return p;
    }
};

TEST(LoopRoom, TheAddressWithTheMostGivesItsLeastUsefulFirst) {
    table tb;
    conn *a_idle = tb.add(1, CONN_HEAD, NOW - 1000);
    tb.add(1, CONN_WORK, NOW - 9000);
    tb.add(2, CONN_HEAD, NOW - 50000);  // older, but its address holds fewer
    conn *b_slow = tb.add(1, CONN_HEAD, NOW - 5000, 1);
    EXPECT_EQ(a_idle, room_head_victim(tb.t, 0, 0, NOW)) << "idle before a begun head";
    a_idle->state = CONN_WORK;
    EXPECT_EQ(b_slow, room_head_victim(tb.t, 0, 0, NOW));
    conn *fast = tb.add(3, CONN_HEAD, NOW - 100, 300);
    conn *slow = tb.add(3, CONN_HEAD, NOW - 5000, 3);
    tb.add(3, CONN_HEAD, NOW - 4000, 200);
    tb.add(3, CONN_WORK, NOW);
    EXPECT_EQ(slow, room_head_victim(tb.t, 0, 0, NOW)) << "the slowest head of the biggest address";
    EXPECT_EQ(b_slow, room_head_victim(tb.t, htonl(0x0a000001u), 1, NOW)) << "its own, when asked";
    slow->state = CONN_LINGER;
    EXPECT_EQ(slow, room_head_victim(tb.t, 0, 0, NOW)) << "an answered one draining goes first";
    slow->state = CONN_BODY;
    slow->body_at = NOW - 100;
    slow->body_have = 5000;
    EXPECT_NE(slow, room_head_victim(tb.t, 0, 0, NOW)) << "a body after the heads";
    (void)fast;
}

TEST(LoopRoom, PausesGoOnlyWhenAskedOldestOfTheMostPaused) {
    table tb;
    tb.add(1, CONN_PARKED, NOW - 90000);
    conn *b_old = tb.add(2, CONN_PARKED, NOW - 60000);
    tb.add(2, CONN_PARKED, NOW - 1000);
    tb.add(3, CONN_WORK, NOW);
    EXPECT_EQ(nullptr, room_head_victim(tb.t, 0, 0, NOW)) << "a pause is no head";
    EXPECT_EQ(b_old, room_pause_victim(tb.t, 0, 0, NOW));
    EXPECT_EQ(nullptr, room_pause_victim(tb.t, htonl(0x0a000003u), 1, NOW));
}

TEST(LoopRoom, HeadDeadlineFollowsProgress) {
    conn c{};
    c.since = 1000;
    c.head_at = 5000;
    EXPECT_EQ(1000u + HEAD_DEADLINE_MS, head_deadline(&c)) << "no byte yet: the idle wait";
    c.n = 1;
    EXPECT_EQ(5000u + HEAD_SLOW_MS + HEAD_MS_PER_BYTE, head_deadline(&c));
    c.n = 100000;
    EXPECT_EQ(5000u + HEAD_DEADLINE_MS, head_deadline(&c)) << "never past the head limit";
}

}  // namespace
