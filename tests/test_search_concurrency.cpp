// Searches that walk their pinned roots without the content lock,
// while other threads add, remove and rescan the roots they walk: every
// search sees each root whole or not at all (its roots are pinned), and
// nothing is read after it is freed. Meant for the sanitizer builds.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ormex_internal.h"
#include "content_tree.h"

namespace {

constexpr int FILES = 6000;  // a walk long enough for the registry to change under it
constexpr uint64_t RUN_MS = 1500;
constexpr int MAX_ROUNDS = 100000;

int total_of(const char *crit, const char *sort) {
    srch_expr e;
    sort_spec k;
    EXPECT_EQ(search_parse(crit, strlen(crit), &e), 0);
    EXPECT_EQ(sort_parse(sort, strlen(sort), &k), 0);
    sbuf o = {};
    int returned = 0;
    int total = 0;
    unsigned uid = 0;
    int code = search_run(&o, "0", &e, &k, 0, 10, FF_ALL, &returned, &total, &uid);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(o.oom, 0);
    EXPECT_EQ(returned, total < 10 ? total : 10);
    sb_free(&o);
    return total;
}

TEST(SearchConcurrency, RootsChangeWhileSearchesWalk) {
    init_once();
    tmp_tree t(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
    ASSERT_FALSE(t.root.empty());
    for (int i = 0; i < FILES; i++) {
        t.file("a/f" + std::to_string(i) + ".mp3");
    }
    t.file("b/one.mp4");
    std::string a = t.p("a");
    std::string b = t.p("b");
    char err[512];
    ASSERT_GE(content_add(a.c_str(), err, sizeof err), 0) << err;

    std::atomic<bool> stop{false};
    std::atomic<long> searches{0};
    uint64_t end = plat_now_ms() + RUN_MS;
    std::vector<std::thread> th;
    // Audio matches come only from a: all of them or none.
    for (int c = 0; c < 3; c++) {
        th.emplace_back([&, c] {
            for (int round = 0; !stop.load() && round < MAX_ROUNDS && plat_now_ms() < end; round++) {
                int n = total_of("upnp:class derivedfrom \"object.item.audioItem\"",
                                 c == 0 ? "-dc:title" : "");
                EXPECT_TRUE(n == 0 || n == FILES) << n;
                searches++;
            }
        });
    }
    th.emplace_back([&] {
        char e2[512];
        for (int round = 0; !stop.load() && round < MAX_ROUNDS && plat_now_ms() < end; round++) {
            if (round % 3 == 0) {
                content_remove(a.c_str(), e2, sizeof e2);
            } else if (round % 3 == 1) {
                content_add(a.c_str(), e2, sizeof e2);
            } else {
                content_add(b.c_str(), e2, sizeof e2);
                content_rescan();
                content_remove(b.c_str(), e2, sizeof e2);
            }
        }
    });
    for (std::thread &x : th) {
        x.join();
    }
    EXPECT_GT(searches.load(), 3);
    content_clear();
}

}  // namespace
