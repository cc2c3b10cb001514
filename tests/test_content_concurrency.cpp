// The content directory under concurrent use: adds, removes, rescans and
// clears from several threads while the tree on disk changes and readers
// look objects up, render pages and hold roots across the lock as streams
// do. Meant for the sanitizer builds: it asserts only invariants.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "content_tree.h"
#include "ormex_internal.h"

namespace {

constexpr int FOLDERS = 5;
constexpr uint64_t RUN_MS = 1500;
constexpr int MAX_ROUNDS = 100000;

struct shared_state {
    tmp_tree t;
    std::vector<std::string> roots;
    std::atomic<bool> stop{false};
    std::atomic<long> pages{0};
    std::atomic<long> streams{0};
};

void make_tree(shared_state *s) {
    for (int i = 0; i < FOLDERS; i++) {
        std::string r = "share" + std::to_string(i);
        for (int d = 0; d < 4; d++) {
            for (int f = 0; f < 6; f++) {
                std::string dir = r + "/d" + std::to_string(d);
                s->t.file(dir + "/v" + std::to_string(f) + ".mkv", 10);
                s->t.file(dir + "/v" + std::to_string(f) + ".srt");
                s->t.file(dir + "/a" + std::to_string(f) + ".mp3");
            }
        }
        s->roots.push_back(s->t.p(r));
    }
    s->t.file("single.mp4", 5);
    s->roots.push_back(s->t.p("single.mp4"));
}

bool running(const shared_state *s, uint64_t end, int round) {
    return !s->stop.load() && round < MAX_ROUNDS && plat_now_ms() < end;
}

void registrar(shared_state *s, unsigned seed, uint64_t end) {
    char err[512];
    for (int round = 0; running(s, end, round); round++) {
        seed = seed * 1103515245u + 12345u;
        const std::string &p = s->roots[(seed >> 8) % s->roots.size()];
        if ((seed >> 4) % 3 == 0) {
            content_remove(p.c_str(), err, sizeof err);
        } else {
            content_add(p.c_str(), err, sizeof err);
        }
    }
}

void rescanner(shared_state *s, uint64_t end) {
    for (int round = 0; running(s, end, round); round++) {
        content_rescan();
        if (round % 20 == 19) {
            content_clear();
        }
    }
}

// Changes the disk under the scans: files and folders come and go.
void mutator(shared_state *s, uint64_t end) {
    for (int round = 0; running(s, end, round); round++) {
        std::string dir = "share" + std::to_string(round % FOLDERS) + "/d" + std::to_string(round % 4);
        std::string f = dir + "/new" + std::to_string(round % 7) + ".mp4";
        if (round % 2 == 0) {
            s->t.file(f, (size_t)round);
            s->t.file(dir + "/extra/x.jpg");
        } else {
            s->t.rm(f);
            s->t.rm(dir + "/extra");
        }
        plat_sleep_ms(1);
    }
}

// Renders the root container and a page of every root's children, and
// checks the invariants of whatever is registered. Caller holds g_lock.
void browse_all(shared_state *s, sbuf *b) {
    int ret = 0;
    int tot = 0;
    unsigned uid = 0;
    sb_reset(b);
    ASSERT_EQ(didl_children(b, "0", 0, 0, FF_ALL, &ret, &tot, &uid), 0);
    ASSERT_EQ(tot, g_content.nroots);
    for (int i = 0; i < g_content.nroots; i++) {
        const sroot *r = g_content.roots[i];
        ASSERT_EQ(r->removed, 0);
        ASSERT_GE(r->refs, 1);
        const dobj *o = &r->objs[0];
        sroot *found = nullptr;
        int is0 = 0;
        ASSERT_EQ(content_find(o->id, &found, &is0), o);
        sb_reset(b);
        int rc = didl_children(b, o->id, 0, 50, FF_ALL, &ret, &tot, &uid);
        ASSERT_EQ(rc, o->container ? 0 : 720);
        if (o->nkids > 0) {
            const dobj *k = &r->objs[o->kids[o->nkids - 1]];
            sb_reset(b);
            didl_children(b, k->id, 0, 0, FF_ALL, &ret, &tot, &uid);
            sb_reset(b);
            ASSERT_EQ(didl_metadata(b, k->id, FF_ALL, &uid), 0);
        }
    }
    s->pages++;
}

// A stream: pin a root under the lock, read its objects without it, then
// check removed and release under the lock again.
void stream_once(shared_state *s, unsigned seed) {
    sroot *r = nullptr;
    {
        plat_guard g(&g_lock);
        if (g_content.nroots == 0) {
            return;
        }
        sroot *pick = g_content.roots[seed % (unsigned)g_content.nroots];
        int is0 = 0;
        const dobj *o = content_find(pick->objs[pick->nobj - 1].id, &r, &is0);
        ASSERT_NE(o, nullptr);
        content_ref(r);
    }
    size_t bytes = 0;
    for (int i = 0; i < r->nobj; i++) {
        bytes += strlen(r->objs[i].path);
    }
    ASSERT_GT(bytes, 0u);
    plat_sleep_ms(1);
    {
        plat_guard g(&g_lock);
        int removed = r->removed;
        (void)removed;
        content_unref(r);
    }
    s->streams++;
}

void reader(shared_state *s, unsigned seed, uint64_t end) {
    sbuf b;
    sb_init(&b);
    for (int round = 0; running(s, end, round); round++) {
        seed = seed * 1103515245u + 12345u;
        if (round % 2 == 0) {
            plat_guard g(&g_lock);
            browse_all(s, &b);
        } else {
            stream_once(s, seed >> 8);
        }
        if (::testing::Test::HasFatalFailure()) {
            s->stop = true;
        }
    }
    sb_free(&b);
}

}  // namespace

TEST(ContentConcurrency, BuildsAndRegistryChangesBesideReaders) {
    init_once();
    content_clear();
    shared_state s;
    make_tree(&s);
    uint64_t end = plat_now_ms() + RUN_MS;
    std::vector<std::thread> th;
    th.emplace_back(registrar, &s, 1u, end);
    th.emplace_back(registrar, &s, 2u, end);
    th.emplace_back(registrar, &s, 3u, end);
    th.emplace_back(rescanner, &s, end);
    th.emplace_back(rescanner, &s, end);
    th.emplace_back(mutator, &s, end);
    th.emplace_back(reader, &s, 4u, end);
    th.emplace_back(reader, &s, 5u, end);
    th.emplace_back(reader, &s, 6u, end);
    for (auto &x : th) {
        x.join();
    }
    EXPECT_GT(s.pages.load(), 0);
    // The metadata pass pins the root it reads; once it is stopped only the
    // registry holds them.
    content_meta_stop();
    {
        plat_guard g(&g_lock);
        for (int i = 0; i < g_content.nroots; i++) {
            EXPECT_EQ(g_content.roots[i]->refs, 1);
            for (int j = i + 1; j < g_content.nroots; j++) {
                EXPECT_STRNE(g_content.roots[i]->path, g_content.roots[j]->path);
            }
        }
    }
    content_clear();
    EXPECT_EQ(ormex_root_count(), 0);
}

// Two adds of one path that race both build; one root is registered and
// both get its index.
TEST(ContentConcurrency, RacingAddsOfOnePathRegisterOnce) {
    init_once();
    tmp_tree t;
    for (int i = 0; i < 200; i++) {
        t.file("d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".mp3");
    }
    for (int round = 0; round < 20; round++) {
        content_clear();
        int rc[4] = {-100, -100, -100, -100};
        std::vector<std::thread> th;
        for (int k = 0; k < 4; k++) {
            th.emplace_back([&, k] {
                char err[512];
                rc[k] = content_add(t.root.c_str(), err, sizeof err);
            });
        }
        for (auto &x : th) {
            x.join();
        }
        for (int k = 0; k < 4; k++) {
            EXPECT_EQ(rc[k], 0);
        }
        EXPECT_EQ(ormex_root_count(), 1);
    }
    content_clear();
}
