// Slow and stalled peers over real sockets on 127.0.0.1, all at once: a
// client that sends nothing, one that drips its head, one whose body
// stalls, one that drips its body, and one that stops reading a media
// transfer. Each is cut off at its limit, except the paused transfer,
// which waits in the loop; the run takes about a minute.
#include <string>

#include <gtest/gtest.h>

#include "content_tree.h"
#include "ormex_internal.h"
#include "server_client.h"

using namespace srvtest;

namespace {

struct peer {
    const char *name;
    long long limit_ms;  // when the server should close it
    std::string first;   // sent at once
    std::string drip;    // then one byte per drip_ms, in a loop
    long long drip_ms;
    client *c = nullptr;
    long long closed_at = -1;
    long long next_drip = 0;
    size_t drip_pos = 0;
};

TEST(SlowPeers, AreCutOffAtTheirLimits) {
    tmp_tree tree;
    tree.file("huge.mp4", (size_t)1 << 30);
    const char *roots[] = {tree.root.c_str()};
    int port = start_server(roots, 1);
    ASSERT_GT(port, 0) << ormex_last_error();
    std::string huge = "/m/" + std::string(ormex_object_id_for_path(("D:" + tree.root + "|huge.mp4").c_str()));

    peer peers[] = {
        {"silent", HEAD_DEADLINE_MS, "", "", 0},
        // Its wait grows by HEAD_MS_PER_BYTE a byte, slower than the clock.
        {"head dripping a byte every 240 ms",
         (long long)((HEAD_SLOW_MS + 16 * HEAD_MS_PER_BYTE) / (1.0 - HEAD_MS_PER_BYTE / 240.0)),
         "GET / HTTP/1.1\r\n",
         "X-Drip: " + std::string(400, 'd'), 240},
        {"body stalled", BODY_IDLE_MS, "POST /ctl/cds HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n12345", "", 0},
        {"body dripping a byte a second", BODY_DEADLINE_MS,
         "POST /ctl/cds HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n", std::string(200, 'b'), 1000},
    };
    long long t0 = now_ms();
    for (peer &p : peers) {
        p.c = new client(port);
        ASSERT_GE(p.c->fd, 0);
        p.c->send(p.first);
        p.next_drip = t0 + p.drip_ms;
    }
    client reader(port, 64 * 1024);  // asks for 1 GiB and never reads
    ASSERT_TRUE(reader.send(get_req(huge)));

    int open = (int)(sizeof peers / sizeof peers[0]);
    while (open > 0 && now_ms() - t0 < BODY_DEADLINE_MS + 10000) {
        long long now = now_ms();
        for (peer &p : peers) {
            if (p.closed_at >= 0) {
                continue;
            }
            if (!p.drip.empty() && now >= p.next_drip) {
                p.c->send(std::string(1, p.drip[p.drip_pos++ % p.drip.size()]));
                p.next_drip += p.drip_ms;
            }
            p.c->fill(0);
            if (p.c->closed) {
                p.closed_at = now - t0;
                open--;
            }
        }
        usleep(20 * 1000);
    }
    for (peer &p : peers) {
        SCOPED_TRACE(p.name);
        EXPECT_TRUE(p.closed_at >= 0);
        EXPECT_GE(p.closed_at, p.limit_ms - 500);
        EXPECT_LE(p.closed_at, p.limit_ms + 2500);
        EXPECT_EQ("", p.c->buf);  // closed without an answer
        delete p.c;
    }

    // Long past the 30 s send limit, the paused media transfer is still
    // there, parked under its own pause limit, and goes on once read.
    size_t before = reader.buf.size();
    long long end = now_ms() + 10000;
    while (reader.buf.size() < before + ((size_t)8 << 20) && !reader.closed && now_ms() < end) {
        reader.fill(100);
    }
    EXPECT_FALSE(reader.closed);
    EXPECT_GE(reader.buf.size(), before + ((size_t)8 << 20));
    client after(port);
    EXPECT_EQ(200, after.ask(get_req("/")).status);
    long long t1 = now_ms();
    ormex_stop();
    EXPECT_LT(now_ms() - t1, 250);
}

}  // namespace
