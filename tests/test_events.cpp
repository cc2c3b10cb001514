// The host's event channel: the words of every result code, the queue and
// its one delivery thread (order, the drop count of a full queue, what the
// handler may call, removal, a slow handler beside a Browse), the JSON
// texts, the end reasons of streams on loopback, and the move of a stopped
// server refused.
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "content_tree.h"
#include "event_sink.h"
#include "ormex_internal.h"
#include "server_client.h"

namespace {

void post_test(int n) {
    sbuf b;
    sb_init(&b);
    evb_begin(&b, "warning");
    evb_int(&b, "n", n);
    ev_post(&b, ORMEX_EV_WARNING);
}

TEST(Strerror, EveryCodeHasWordsAndUnknownOnesAFixedText) {
    const int codes[] = {0, ORMEX_ERR_ARG, ORMEX_ERR_STATE, ORMEX_ERR_NET, ORMEX_ERR_PATH,
                         ORMEX_ERR_THREAD, ORMEX_ERR_ROOTS, ORMEX_ERR_KIND};
    std::string seen;
    for (int c : codes) {
        const char *t = ormex_strerror(c);
        ASSERT_NE(nullptr, t);
        EXPECT_GT(strlen(t), 5u) << c;
        EXPECT_EQ(std::string::npos, seen.find(std::string("|") + t + "|")) << "two codes, one text";
        seen += std::string("|") + t + "|";
    }
    EXPECT_STREQ("network failure", ormex_strerror(ORMEX_ERR_NET));
    EXPECT_STREQ("unknown error code", ormex_strerror(-99));
    EXPECT_STREQ("unknown error code", ormex_strerror(404));
}

TEST(SetAddress, RefusedWhileStopped) {
    ormex_stop();
    EXPECT_EQ(ORMEX_ERR_STATE, ormex_set_address("127.0.0.2"));
    EXPECT_STREQ("not running", ormex_last_error());
}

TEST(EventQueue, DeliversInOrderAndNothingAfterRemoval) {
    event_sink sink;
    ASSERT_EQ(0, sink.attach());
    for (int i = 0; i < 50; i++) {
        post_test(i);
    }
    ASSERT_NE("", sink.wait_for(ORMEX_EV_WARNING, "\"n\":49"));
    ASSERT_EQ(0, ormex_set_event_handler(nullptr, nullptr));
    post_test(99);
    std::vector<event_rec> got = sink.all();
    ASSERT_EQ(50u, got.size());
    for (int i = 0; i < 50; i++) {
        EXPECT_EQ("{\"event\":\"warning\",\"n\":" + std::to_string(i) + "}", got[i].json);
    }
    usleep(50000);
    EXPECT_EQ(50u, sink.all().size()) << "an event reached a removed handler";
}

// A handler that blocks fills the queue: what does not fit is counted, and
// the first event delivered afterwards says how many were lost.
TEST(EventQueue, FullQueueCountsDropsOnTheNextEvent) {
    event_sink sink;
    std::atomic<int> gate{0};
    sink.hook = [&](int, const char *json) {
        if (strstr(json, "\"n\":0") != nullptr) {
            for (int i = 0; i < 500 && gate.load() == 0; i++) {
                usleep(10000);
            }
        }
    };
    ASSERT_EQ(0, sink.attach());
    post_test(0);
    usleep(50000);  // the handler now holds event 0
    for (int i = 1; i <= EVENT_QUEUE_MAX + 10; i++) {
        post_test(i);
    }
    gate.store(1);
    ASSERT_NE("", sink.wait_for(ORMEX_EV_WARNING, "\"n\":" + std::to_string(EVENT_QUEUE_MAX)));
    post_test(2000);
    std::string next = sink.wait_for(ORMEX_EV_WARNING, "\"n\":2000");
    ASSERT_EQ(0, ormex_set_event_handler(nullptr, nullptr));
    std::vector<event_rec> got = sink.all();
    ASSERT_EQ((size_t)EVENT_QUEUE_MAX + 2, got.size());
    for (size_t i = 0; i + 1 < got.size(); i++) {
        EXPECT_EQ(std::string::npos, got[i].json.find("dropped")) << got[i].json;
    }
    EXPECT_EQ("{\"event\":\"warning\",\"n\":2000,\"dropped\":10}", next);
}

// The handler may call the library, but not change the handler or the
// server's life; those return -2 from inside it.
TEST(EventQueue, HandlerMayCallTheLibraryButNotSetItself) {
    event_sink sink;
    std::atomic<int> set_rc{1};
    std::atomic<int> addr_rc{1};
    std::atomic<int> start_rc{1};
    std::string stop_msg;
    std::string didl_code;
    sink.hook = [&](int, const char *) {
        set_rc = ormex_set_event_handler(nullptr, nullptr);
        addr_rc = ormex_set_address("127.0.0.2");
        start_rc = ormex_start("127.0.0.1", 0, "x", nullptr, 0);
        ormex_stop();
        stop_msg = ormex_last_error();
        ormex_didl_for("0", 0, 10);
        didl_code = std::to_string(ormex_last_code());
    };
    ASSERT_EQ(0, sink.attach());
    post_test(1);
    ASSERT_NE("", sink.wait_for(ORMEX_EV_WARNING));
    ASSERT_EQ(0, ormex_set_event_handler(nullptr, nullptr));
    EXPECT_EQ(ORMEX_ERR_STATE, set_rc.load());
    EXPECT_EQ(ORMEX_ERR_STATE, addr_rc.load());
    EXPECT_EQ(ORMEX_ERR_STATE, start_rc.load());
    EXPECT_EQ(0, ormex_is_running());
    EXPECT_EQ("ormex_stop: not allowed from the event handler", stop_msg);
    EXPECT_EQ("0", didl_code);
}

TEST(EventText, EscapesAndReplacesBytesThatAreNotUtf8) {
    event_sink sink;
    ASSERT_EQ(0, sink.attach());
    sbuf b;
    sb_init(&b);
    evb_begin(&b, "warning");
    evb_str(&b, "path", "a\"b\\c\n\x01 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xac \xff \xc0\xaf \xed\xa0\x80");
    evb_bool(&b, "t", 1);
    ev_post(&b, ORMEX_EV_WARNING);
    std::string got = sink.wait_for(ORMEX_EV_WARNING);
    ASSERT_EQ(0, ormex_set_event_handler(nullptr, nullptr));
    const char *bad = "\xef\xbf\xbd";
    EXPECT_EQ(std::string("{\"event\":\"warning\",\"path\":\"a\\\"b\\\\c\\u000a\\u0001 \xc3\xa9 \xe2\x82\xac "
                          "\xf0\x9f\x8e\xac ") +
                  bad + " " + bad + bad + " " + bad + bad + bad + "\",\"t\":true}",
              got);
}

// A handler that takes a second per event holds up only the events: a
// Browse over HTTP and one through the library are answered while it is
// still asleep in its first call, and the events come afterwards, in order.
TEST(EventQueue, SlowHandlerDoesNotSlowABrowse) {
    tmp_tree tree;
    tree.file("a/one.mp3", 10);
    event_sink sink;
    std::atomic<int> in_first{0};
    std::atomic<int> calls{0};
    sink.hook = [&](int, const char *) {
        if (calls++ == 0) {
            in_first = 1;
        }
        sleep(1);
        in_first = 0;
    };
    ASSERT_EQ(0, sink.attach());
    int port = srvtest::start_server(nullptr, 0, "4");
    ASSERT_GT(port, 0) << ormex_last_error();
    ASSERT_EQ(0, ormex_add_path(tree.root.c_str()));  // scan_done: the handler sleeps
    for (int i = 0; i < 100 && in_first.load() == 0; i++) {
        usleep(10000);
    }
    ASSERT_EQ(1, in_first.load());
    srvtest::client c(port);
    std::string body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<s:Body><u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
        "<ObjectID>0</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
        "<StartingIndex>0</StartingIndex><RequestedCount>10</RequestedCount><SortCriteria></SortCriteria>"
        "</u:Browse></s:Body></s:Envelope>";
    srvtest::response r = c.ask(
        "POST /ctl/cds HTTP/1.1\r\nHost: x\r\nSOAPACTION: \"urn:schemas-upnp-org:service:"
        "ContentDirectory:1#Browse\"\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(200, r.status);
    EXPECT_NE("", std::string(ormex_didl_for("0", 0, 10)));
    EXPECT_EQ(1, in_first.load()) << "the Browse waited for the handler";
    ASSERT_NE("", sink.wait_for(ORMEX_EV_CLIENT, "127.0.0.1", 5000));
    std::vector<event_rec> got = sink.all();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(ORMEX_EV_SCAN_DONE, got[0].kind);
    ormex_set_event_handler(nullptr, nullptr);
    ormex_stop();
}

// A server sharing one film of size bytes, the sink attached, and one
// client that has asked for the film with the given extra header lines.
// Whatever the test's outcome, the end removes the handler, stops the
// server and puts the pause limit back.
struct film_stream {
    tmp_tree tree;
    event_sink sink;
    std::string id;
    std::unique_ptr<srvtest::client> c;

    bool start(size_t size, const std::string &headers = "") {
        tree.file("film.mp4", size);
        const char *roots[] = {tree.root.c_str()};
        if (sink.attach() != 0 || srvtest::start_server(roots, 1, "2") <= 0) {
            return false;
        }
        id = ormex_object_id_for_path(("D:" + tree.root + "|film.mp4").c_str());
        c.reset(new srvtest::client(ormex_http_port(), 4096));
        return c->send("GET /m/" + id + ".mp4 HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n");
    }
    ~film_stream() {
        ormex_set_event_handler(nullptr, nullptr);
        ormex_stop();
        g_pause_ms = PAUSE_MS;
    }
};

// A stream whose client stops reading waits parked; past the pause limit
// the loop ends it, and its end says "paused", with the bytes that went out.
TEST(StreamEvents, APauseTooLongEndsAsPaused) {
    film_stream f;
    g_pause_ms = 300;
    ASSERT_TRUE(f.start(8 << 20, "User-Agent: Sleepy\r\n")) << ormex_last_error();
    std::string end = f.sink.wait_for(ORMEX_EV_STREAM_END, "", 5000);
    EXPECT_NE(std::string::npos, end.find("\"reason\":\"paused\"")) << end;
    EXPECT_NE(std::string::npos, end.find("\"user_agent\":\"Sleepy\"")) << end;
    EXPECT_EQ(std::string::npos, end.find("\"bytes\":8388608")) << end;
}

// A stream whose root is unshared ends at its next chunk, as "unshared".
TEST(StreamEvents, UnsharingEndsAsUnshared) {
    film_stream f;
    ASSERT_TRUE(f.start(16 << 20)) << ormex_last_error();
    ASSERT_NE("", f.sink.wait_for(ORMEX_EV_STREAM_START, f.id));
    ASSERT_EQ(0, ormex_remove_path(f.tree.root.c_str()));
    EXPECT_TRUE(f.c->wait_closed(10000));
    std::string end = f.sink.wait_for(ORMEX_EV_STREAM_END, "", 5000);
    EXPECT_NE(std::string::npos, end.find("\"reason\":\"unshared\"")) << end;
}

// A stream still running when the server stops ends as "stopped"; the
// event is delivered after ormex_stop returns.
TEST(StreamEvents, AStopEndsAsStopped) {
    film_stream f;
    ASSERT_TRUE(f.start(16 << 20)) << ormex_last_error();
    ASSERT_NE("", f.sink.wait_for(ORMEX_EV_STREAM_START, f.id));
    ormex_stop();
    std::string end = f.sink.wait_for(ORMEX_EV_STREAM_END, "", 5000);
    EXPECT_NE(std::string::npos, end.find("\"reason\":\"stopped\"")) << end;
}

}  // namespace
