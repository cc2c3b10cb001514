// The API frame: version, per-thread code and message, message limits, and
// the one-time initialisation under racing first calls.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ormex_internal.h"

namespace {

// Passes only while no earlier test on this thread has set a code or message. Tests further down
// put t_code back to 0 but leave their message text behind, so this one has to stay first.
TEST(ApiFrame, VersionBeforeAnythingElse) {
    EXPECT_STREQ(ormex_version(), "1.0.0");
    EXPECT_EQ(ormex_last_code(), 0);
    EXPECT_STREQ(ormex_last_error(), "");
}

TEST(ApiFrame, CodeAndMessageArePerThread) {
    set_err("main %d", 1);
    // The null path sets the code to -1 but writes no message, so "main 1" survives to the checks
    // after the join.
    EXPECT_STREQ(ormex_object_id_for_path(nullptr), "");
    EXPECT_EQ(ormex_last_code(), -1);
    std::string other_err;
    int other_code = 99;
    const char *other_ptr = nullptr;
    std::thread([&] {
        other_code = ormex_last_code();
        other_err = ormex_last_error();
        set_err("worker");
        // Only this address is compared after the join, never the text behind it, because the
        // thread that owned the text has ended by then.
        other_ptr = ormex_last_error();
    }).join();
    EXPECT_EQ(other_code, 0);
    EXPECT_EQ(other_err, "");
    EXPECT_NE(other_ptr, ormex_last_error());
    EXPECT_STREQ(ormex_last_error(), "main 1");
    EXPECT_EQ(ormex_last_code(), -1);
    ormex_object_id_for_path("x");
    EXPECT_EQ(ormex_last_code(), 0);
    // A successful call does not clear the message.
    EXPECT_STREQ(ormex_last_error(), "main 1");
}

TEST(ApiFrame, MessagesAreCutTo511Characters) {
    std::string long_text(2000, 'm');
    set_err("%s", long_text.c_str());
    EXPECT_EQ(strlen(ormex_last_error()), 511u);
    t_code = 5;
    EXPECT_EQ(ret_err(-4, "path %s not shared", "/x"), -4);
    EXPECT_STREQ(ormex_last_error(), "path /x not shared");
    EXPECT_EQ(ormex_last_code(), 5);  // ret_err leaves the code alone
    t_code = 0;
}

// Starts from a nonzero code and a non-empty message, since a call that cleared either would go
// unnoticed at 0 and "".
TEST(ApiFrame, PureFunctionsTouchNoStatus) {
    t_code = 42;
    set_err("kept");
    ormex_mime_for("a.mp4");
    ormex_upnp_class_for("a.mp4");
    ormex_protocol_info_for("a.mp4");
    ormex_parse_range("bytes=0-", 10, nullptr, nullptr);
    ormex_parse_range("junk", 10, nullptr, nullptr);
    ormex_natural_compare("a", "b");
    ormex_version();
    EXPECT_EQ(ormex_last_code(), 42);
    EXPECT_STREQ(ormex_last_error(), "kept");
    t_code = 0;
}

// Racing first calls must leave every primitive initialised exactly once;
// the recursive queue lock then behaves as such from every thread.
TEST(ApiFrame, InitOnceUnderRacingFirstCalls) {
    std::atomic<bool> go{false};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; i++) {
        ts.emplace_back([&] {
            // Spinning here lines the threads up, so that their init_once calls overlap instead of
            // running one after another.
            while (!go.load()) {
            }
            init_once();
            plat_guard a(&q_lock);
            plat_guard b(&q_lock);
        });
    }
    go = true;
    for (auto &t : ts) {
        t.join();
    }
    init_once();
    plat_lock(&q_lock);
    plat_lock(&q_lock);
    plat_unlock(&q_lock);
    plat_unlock(&q_lock);
    // A second thread has to try the lock: on a recursive mutex the owner's own trylock would
    // succeed even with a level still held. A result of 0 shows that two unlocks undid two locks.
    std::atomic<int> rc{-1};
    std::thread([&] {
        rc = pthread_mutex_trylock(&q_lock.m);
        if (rc == 0) {
            pthread_mutex_unlock(&q_lock.m);
        }
    }).join();
    EXPECT_EQ(rc.load(), 0);
}

}  // namespace
