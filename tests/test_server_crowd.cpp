// A crowd of addresses against the loop's capacity and the workers, on
// 127.0.x.x sources: connections that send nothing, one byte, a dripping
// head, a trickled body, an expectation without its body or a bad request
// and stay open take every place, and a fresh client is still served at
// once; a paused stream keeps its place through a long pause under the
// same crowd.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "content_tree.h"
#include "ormex_internal.h"
#include "server_client.h"

using namespace srvtest;

namespace {

constexpr int CROWD_ADDRS = 200;

const std::string CDS = "urn:schemas-upnp-org:service:ContentDirectory:1";

std::string browse_req() {
    std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
        "<u:Browse xmlns:u=\"" + CDS + "\"><ObjectID>0</ObjectID>"
        "<BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
        "<StartingIndex>0</StartingIndex><RequestedCount>10</RequestedCount>"
        "<SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>";
    return "POST /ctl/cds HTTP/1.1\r\nHost: x\r\nSOAPACTION: \"" + CDS + "#Browse\"\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// 127.0.<2 + i / 250>.<1 + i % 250>: an address of the crowd.
int crowd_host(int i) {
    return ((2 + i / 250) << 8) | (1 + i % 250);
}

// Connections from each of CROWD_ADDRS addresses, one of every trick:
// silent, two with one byte, a head that drips, a body that trickles
// (drip() sends their next bytes), a body announced after Expect:
// 100-continue and never sent, and a bad request whose peer stays open.
// More begun heads than the table has places, and more bodies than there
// are workers.
struct crowd {
    std::vector<std::unique_ptr<client>> conns;
    std::vector<client *> drippers;
    size_t pos = 0;
    void gather(int port) {
        const char *const first[] = {
            "",
            "P",
            "P",
            "GET / HTTP/1.1\r\n",
            "POST /ctl/cds HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n",
            "POST /ctl/cds HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 500\r\n\r\n",
            "GET / HTTP/9.9\r\nHost: x\r\n\r\n",
        };
        for (int i = 0; i < CROWD_ADDRS; i++) {
            for (int k = 0; k < 7; k++) {
                conns.emplace_back(new client(port, 0, crowd_host(i)));
                client *c = conns.back().get();
                c->send(first[k]);
                if (k == 3 || k == 4) {
                    drippers.push_back(c);
                }
            }
        }
    }
    void drip() {
        for (client *c : drippers) {
            c->send("X");
        }
        pos++;
    }
};

class Crowd : public ::testing::Test {
protected:
    void TearDown() override { ormex_stop(); }
    tmp_tree tree;
};

TEST_F(Crowd, FreshClientBrowsesWhileTheCrowdHoldsEveryPlace) {
    tree.file("a/one.mp3", 10);
    const char *roots[] = {tree.root.c_str()};
    int port = start_server(roots, 1);
    ASSERT_GT(port, 0) << ormex_last_error();
    crowd cr;
    cr.gather(port);
    usleep(300 * 1000);
    for (int k = 0; k < 5; k++) {
        cr.drip();
        client c(port, 0, 0x0301 + k);
        long long t0 = now_ms();
        response r = c.ask(browse_req(), 3000);
        EXPECT_EQ(200, r.status) << "try " << k;
        EXPECT_NE(std::string::npos, r.body.find("BrowseResponse"));
        EXPECT_LT(now_ms() - t0, 1000) << "try " << k;
        usleep(200 * 1000);
    }
}

// A viewer pauses a film for a minute (reads nothing) while the crowd
// comes and goes; the stream then completes every byte.
TEST_F(Crowd, PausedStreamCompletesAfterAMinuteUnderTheCrowd) {
    constexpr size_t SIZE = (size_t)32 << 20;
    tree.file("film.mp4", SIZE);
    const char *roots[] = {tree.root.c_str()};
    int port = start_server(roots, 1);
    ASSERT_GT(port, 0) << ormex_last_error();
    std::string url = "/m/" + std::string(ormex_object_id_for_path(("D:" + tree.root + "|film.mp4").c_str()));
    client viewer(port, 64 * 1024, 0x0401);
    ASSERT_TRUE(viewer.send(get_req(url)));
    ASSERT_EQ(1, viewer.fill(5000));
    long long end = now_ms() + 60000;
    for (int round = 0; round < 10 && now_ms() < end; round++) {
        crowd cr;
        cr.gather(port);
        for (int k = 0; k < 10 && now_ms() < end; k++) {
            cr.drip();
            usleep(500 * 1000);
        }
    }
    while (now_ms() < end) {
        usleep(100 * 1000);
    }
    ASSERT_FALSE(closed_by_peer(viewer.fd)) << "the pause lost its place";
    response r = viewer.read(60000);
    EXPECT_EQ(200, r.status);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(SIZE, r.body.size());
}

std::string search_req(const std::string &count = "5") {
    std::string body =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
        "<u:Search xmlns:u=\"" + CDS + "\"><ContainerID>0</ContainerID>"
        "<SearchCriteria>upnp:class derivedfrom \"object.item\"</SearchCriteria><Filter>*</Filter>"
        "<StartingIndex>0</StartingIndex><RequestedCount>" + count + "</RequestedCount>"
        "<SortCriteria></SortCriteria></u:Search></s:Body></s:Envelope>";
    return "POST /ctl/cds HTTP/1.1\r\nHost: x\r\nSOAPACTION: \"" + CDS + "#Search\"\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Many clients searching at once: with 8 workers two Searches run at a
// time, the others wait their turn in the loop and are all answered, and a
// Browse meanwhile is answered at once; two connections of one address
// search too. Connections of one address never search at once, and a
// Search that cannot get its place in time gets 503 with Retry-After.
TEST_F(Crowd, SearchesRunAFewAtATime) {
    for (int i = 0; i < 400; i++) {
        tree.file("m/f" + std::to_string(i) + ".mp3", 10);
    }
    const char *roots[] = {tree.root.c_str()};
    int port = start_server(roots, 1, "8");
    ASSERT_GT(port, 0) << ormex_last_error();
    std::vector<std::thread> searchers;
    std::atomic<int> ok{0}, other{0};
    for (int i = 0; i < 12; i++) {
        searchers.emplace_back([&, i] {
            client c(port, 0, 0x0501 + (i < 10 ? i : 0));
            for (int k = 0; k < 6; k++) {
                response r = c.ask(search_req(), 10000);
                (r.status == 200 && r.body.find("SearchResponse") != std::string::npos ? ok : other)++;
            }
        });
    }
    for (int k = 0; k < 5; k++) {
        client b(port, 0, 0x0601);
        long long t0 = now_ms();
        EXPECT_EQ(200, b.ask(browse_req()).status);
        EXPECT_LT(now_ms() - t0, 1000);
    }
    for (std::thread &t : searchers) {
        t.join();
    }
    EXPECT_EQ(72, ok.load());
    EXPECT_EQ(0, other.load());
    EXPECT_LE(search_peak(), 2);
    EXPECT_GE(search_peak(), 1);

    // Four places (sixteen workers), but one address runs one at a time.
    ormex_stop();
    port = start_server(roots, 1, "16");
    ASSERT_GT(port, 0) << ormex_last_error();
    std::vector<std::thread> same;
    std::atomic<int> same_ok{0};
    for (int i = 0; i < 4; i++) {
        same.emplace_back([&] {
            client c(port, 0, 0x0801);
            for (int k = 0; k < 10; k++) {
                same_ok += c.ask(search_req("0"), 10000).status == 200;
            }
        });
    }
    for (std::thread &t : same) {
        t.join();
    }
    EXPECT_EQ(40, same_ok.load());
    EXPECT_EQ(1, search_peak());

    // One place (four workers) and no time to wait: most of a rush is
    // refused.
    ormex_stop();
    port = start_server(roots, 1, "4");
    ASSERT_GT(port, 0) << ormex_last_error();
    g_search_wait_ms.store(0);
    std::vector<std::thread> rush;
    std::atomic<int> busy{0};
    std::atomic<bool> retry_after{true};
    for (int i = 0; i < 16; i++) {
        rush.emplace_back([&, i] {
            for (int k = 0; k < 10; k++) {
                client c(port, 0, 0x0701 + i);
                response r = c.ask(search_req("0"), 5000);
                if (r.status == 503) {
                    busy++;
                    retry_after = retry_after && r.get("retry-after") == std::to_string(SEARCH_RETRY_AFTER_S);
                }
            }
        });
    }
    for (std::thread &t : rush) {
        t.join();
    }
    g_search_wait_ms.store(SEARCH_WAIT_MS);
    EXPECT_GT(busy.load(), 0) << "no Search had to wait";
    EXPECT_TRUE(retry_after.load());
}

}  // namespace
