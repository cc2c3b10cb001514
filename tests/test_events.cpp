// The host's event channel: the words of every result code, the queue and
// its one delivery thread (order, the drop count of a full queue, what the
// handler may call, removal), the JSON texts, and the move of a stopped
// server refused.
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "event_sink.h"
#include "ormex_internal.h"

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
    std::string didl_code;
    sink.hook = [&](int, const char *) {
        set_rc = ormex_set_event_handler(nullptr, nullptr);
        addr_rc = ormex_set_address("127.0.0.2");
        ormex_didl_for("0", 0, 10);
        didl_code = std::to_string(ormex_last_code());
    };
    ASSERT_EQ(0, sink.attach());
    post_test(1);
    ASSERT_NE("", sink.wait_for(ORMEX_EV_WARNING));
    ASSERT_EQ(0, ormex_set_event_handler(nullptr, nullptr));
    EXPECT_EQ(ORMEX_ERR_STATE, set_rc.load());
    EXPECT_EQ(ORMEX_ERR_STATE, addr_rc.load());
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

}  // namespace
