// Pages whose cached elements are copied after the content lock is let go:
// the text equals the one rendered in place whatever part of the page the
// cache holds, in both escapings, past the number of elements deferred,
// with two elements of the page sharing a cache slot, and while other
// threads (Browse and Search) replace the texts being copied.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "hand_tree.h"
#include "ormex_internal.h"

namespace {

// Children of the big folder: more than FRAG_SLOTS items, so that the
// elements at objs[k] and objs[k + FRAG_SLOTS] share a slot, with a
// container every 97 objects.
constexpr int ITEMS = FRAG_SLOTS + 80;

class DidlDefer : public ::testing::Test {
protected:
    void SetUp() override {
        init_once();
        hand_tree t("/srv/Many", 0, true, 0);
        t.add(-1, true, "Many");
        for (int i = 0; i < ITEMS; i++) {
            std::string name = "Song <" + std::to_string(i) + "> & \"more\"";
            if (i % 97 == 0) {
                t.add(0, true, name.c_str());
            }
            t.add(0, false, name.c_str(), (std::to_string(i) + (i % 3 ? ".mp3" : ".mkv")).c_str(),
                  1000 + i);
        }
        plat_guard g(&g_lock);
        ASSERT_EQ(g_content.nroots, 0);
        root = t.build(g_content.root_update_id);
        root->refs = 1;
        for (int i = 0; i < root->nobj; i++) {
            root->objs[i].mstate = MS_READ;  // settled: pages are rendered, not read
        }
        g_content.roots[g_content.nroots++] = root;
        id = root->objs[0].id;
    }
    void TearDown() override {
        plat_guard g(&g_lock);
        for (int i = 0; i < g_content.nroots; i++) {
            root_free(g_content.roots[i]);
            g_content.roots[i] = nullptr;
        }
        g_content.nroots = 0;
        didl_cache_forget();
    }
    // The page rendered in place under the lock, nothing deferred.
    std::string in_place(int start, int count, int flags) {
        plat_guard g(&g_lock);
        sbuf b = {};
        int returned = 0;
        int total = 0;
        unsigned uid = 0;
        EXPECT_EQ(didl_children(&b, id.c_str(), start, count, flags, &returned, &total, &uid), 0);
        std::string s = sb_str(&b);
        sb_free(&b);
        return s;
    }
    // The page through content_browse, behind a prefix that must stay.
    std::string browsed(int start, int count, int flags, bool escaped = false) {
        sbuf b = {};
        sb_puts(&b, "<prefix/>");
        sb_set_escaped(&b, escaped ? 1 : 0);
        browse_req q = {id.c_str(), 1, start, count, nullptr, flags};
        browse_page pg = {};
        EXPECT_EQ(content_browse(&b, &q, &pg), 0);
        EXPECT_EQ(b.oom, 0);
        std::string s = sb_str(&b);
        sb_free(&b);
        EXPECT_EQ(s.compare(0, 9, "<prefix/>"), 0);
        return s.substr(9);
    }
    sroot *root = nullptr;
    std::string id;
};

// Every item below the folder, the first 300, through Search.
std::string searched(const std::string &id, int flags) {
    const char *crit = "upnp:class derivedfrom \"object.item\"";
    srch_expr e;
    EXPECT_EQ(search_parse(crit, strlen(crit), &e), 0);
    sort_spec k = {};
    sbuf o = {};
    int returned = 0;
    int total = 0;
    unsigned uid = 0;
    EXPECT_EQ(search_run(&o, id.c_str(), &e, &k, 0, 300, flags, &returned, &total, &uid), 0);
    EXPECT_EQ(returned, 300);
    std::string s = sb_str(&o);
    sb_free(&o);
    return s;
}

std::string escaped(const std::string &s) {
    sbuf x = {};
    sb_xml(&x, s.c_str());
    std::string e = sb_str(&x);
    sb_free(&x);
    return e;
}

TEST_F(DidlDefer, PageEqualsTheInPlaceTextWhateverTheCacheHolds) {
    didl_cache_forget();
    const std::string ref = in_place(0, 0, FF_ALL);
    ASSERT_GT(ref.size(), (size_t)ITEMS * 100);
    struct {
        const char *what;
        int warm_start;  // a page browsed first, -1 none; then the cache is warm for it
        int warm_count;
    } cases[] = {
        {"cold", -1, 0},
        {"first elements cached, their slot partners not", 0, 10},
        {"middle cached", 500, 300},
        {"all cached", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        didl_cache_forget();
        if (c.warm_start >= 0) {
            browsed(c.warm_start, c.warm_count, FF_ALL);
        }
        EXPECT_EQ(browsed(0, 0, FF_ALL), ref);
        EXPECT_EQ(browsed(0, 0, FF_ALL), ref);  // now entirely from the cache
        EXPECT_EQ(browsed(0, 0, FF_ALL, true), escaped(ref));
        EXPECT_EQ(browsed(0, 0, FF_ALL, true), escaped(ref));
    }
    EXPECT_EQ(browsed(FRAG_SLOTS - 5, 40, FF_ALL), in_place(FRAG_SLOTS - 5, 40, FF_ALL));
}

// Browsers of two filters share slots and replace each other's elements,
// a search copies the same elements, and another thread makes the whole
// cache stale, so texts are freed while other pages are copying out of the
// cache.
TEST_F(DidlDefer, TextsReplacedWhileOthersCopyThem) {
    const int flags[2] = {FF_ALL, FF_RES};
    std::string ref[2];
    for (int f = 0; f < 2; f++) {
        ref[f] = in_place(0, 300, flags[f]);
    }
    const std::string found = searched(id, FF_ALL);
    ASSERT_NE(found.find("<item "), std::string::npos);
    std::atomic<int> bad{0};
    std::atomic<int> done{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < 150; i++) {
                if (browsed(0, 300, flags[t % 2]) != ref[t % 2]) {
                    bad++;
                }
            }
            done++;
        });
    }
    ts.emplace_back([&] {
        for (int i = 0; i < 150; i++) {
            if (searched(id, FF_ALL) != found) {
                bad++;
            }
        }
        done++;
    });
    ts.emplace_back([&] {
        for (int i = 0; i < 20000 && done.load() < 5; i++) {
            didl_cache_forget();
            plat_sleep_ms(1);
        }
    });
    for (std::thread &t : ts) {
        t.join();
    }
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
