// Shared roots registry through the exported controls: codes and messages
// of bad input, the 64-root limit, removal order, every counter move of
// add, remove and rescan, and what a rescan does with roots that cannot be
// read or are gone.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "content_tree.h"
#include "ormex_internal.h"

namespace {

class Registry : public ::testing::Test {
protected:
    void SetUp() override {
        init_once();
        content_clear();
    }
    void TearDown() override {
        g_opendir_fail_after = 0;
        content_clear();
    }
};

uint32_t suid() {
    return (uint32_t)ormex_system_update_id();
}

// The object with this identifier in registered root i (under the lock).
const dobj *obj(int i, const std::string &id) {
    plat_guard g(&g_lock);
    return root_find(g_content.roots[i], id.c_str());
}

// The pending entry of a container, or nullptr.
const pend_ent *pending(const std::string &id) {
    for (int i = 0; i < g_content.npend; i++) {
        if (id == g_content.pend[i].id) {
            return &g_content.pend[i];
        }
    }
    return nullptr;
}

// Forgets the pending updates, as the event thread does when it notifies.
void take_pending() {
    plat_guard g(&g_lock);
    g_content.npend = 0;
    g_content.dirty = 0;
}

// Identifier -> path of every object of registered root i.
std::map<std::string, std::string> objects_of(int i) {
    plat_guard g(&g_lock);
    std::map<std::string, std::string> m;
    const sroot *r = g_content.roots[i];
    for (int k = 0; k < r->nobj; k++) {
        m[r->objs[k].id] = r->objs[k].path;
    }
    return m;
}

void expect_fail(int rc, int code, const std::string &msg) {
    EXPECT_EQ(rc, code);
    EXPECT_EQ(std::string(ormex_last_error()), msg);
    EXPECT_EQ(ormex_last_code(), 0);
}

}  // namespace

TEST_F(Registry, AddingTheSameFolderAgainChangesNothing) {
    tmp_tree t;
    t.file("a.mp3");
    tmp_tree l;
    l.link(t.root, "to_share");
    uint32_t before = suid();
    ASSERT_EQ(ormex_add_path(t.root.c_str()), 0);
    EXPECT_EQ(suid(), before + 1);
    EXPECT_EQ(ormex_root_count(), 1);
    EXPECT_EQ(g_content.root_update_id, before + 1);
    for (const std::string &again : {t.root, t.root + "/", l.p("to_share"), t.root + "/./"}) {
        EXPECT_EQ(ormex_add_path(again.c_str()), 0) << again;
    }
    EXPECT_EQ(suid(), before + 1);
    EXPECT_EQ(ormex_root_count(), 1);
    // The metadata pass pins the root while it reads; stopped, it holds none.
    content_meta_stop();
    // Every object of a new root carries the counter of its registration.
    const sroot *r = g_content.roots[0];
    for (int i = 0; i < r->nobj; i++) {
        EXPECT_EQ(r->objs[i].update_id, before + 1);
    }
    EXPECT_EQ(r->refs, 1);
}

TEST_F(Registry, BadInputGetsItsCodeAndChangesNothing) {
    tmp_tree t;
    t.file("notes.txt");
    ASSERT_EQ(ormex_add_path(t.root.c_str()), 0);
    uint32_t before = suid();
    struct {
        const char *path;
        int code;
        std::string msg;
    } cases[] = {
        {nullptr, -1, "path is empty"},
        {"", -1, "path is empty"},
        {"/no/such/place", -4, "no such file or folder: /no/such/place"},
        {"/dev/null", -7, "not a file or folder: /dev/null"},
    };
    for (const auto &c : cases) {
        expect_fail(ormex_add_path(c.path), c.code, c.msg);
    }
    std::string text = t.p("notes.txt");
    std::string rel = t.root + "/./notes.txt";
    expect_fail(ormex_add_path(rel.c_str()), -7, "not a media file (unknown extension): " + text);
    expect_fail(ormex_remove_path(nullptr), -1, "path is empty");
    expect_fail(ormex_remove_path(""), -1, "path is empty");
    expect_fail(ormex_remove_path(text.c_str()), -4, "not shared: " + text);
    expect_fail(ormex_remove_path("/no/such/place"), -4, "not shared: /no/such/place");
    EXPECT_EQ(suid(), before);
    EXPECT_EQ(ormex_root_count(), 1);
}

TEST_F(Registry, SixtyFifthRootIsRefused) {
    tmp_tree t;
    for (int i = 0; i <= MAX_ROOTS; i++) {
        t.dir("r" + std::to_string(i));
    }
    for (int i = 0; i < MAX_ROOTS; i++) {
        ASSERT_EQ(ormex_add_path(t.p("r" + std::to_string(i)).c_str()), i);
    }
    uint32_t before = suid();
    std::string last = t.p("r64");
    expect_fail(ormex_add_path(last.c_str()), -6, "too many roots (64)");
    EXPECT_EQ(ormex_add_path(t.p("r3").c_str()), 3);  // already shared: still found
    EXPECT_EQ(suid(), before);
    ASSERT_EQ(ormex_remove_path(t.p("r0").c_str()), 0);
    EXPECT_EQ(ormex_add_path(last.c_str()), MAX_ROOTS - 1);
}

TEST_F(Registry, RemovalMovesLaterRootsDown) {
    tmp_tree t;
    t.dir("one");
    t.dir("two");
    t.file("three.mp4");
    ASSERT_EQ(ormex_add_path(t.p("one").c_str()), 0);
    ASSERT_EQ(ormex_add_path(t.p("two").c_str()), 1);
    ASSERT_EQ(ormex_add_path(t.p("three.mp4").c_str()), 2);
    uint32_t before = suid();
    ASSERT_EQ(ormex_remove_path(t.p("two").c_str()), 0);
    EXPECT_EQ(suid(), before + 1);
    EXPECT_EQ(g_content.root_update_id, before + 1);
    ASSERT_EQ(ormex_root_count(), 2);
    EXPECT_EQ(std::string(g_content.roots[0]->path), t.p("one"));
    EXPECT_EQ(std::string(g_content.roots[1]->path), t.p("three.mp4"));
    EXPECT_EQ(g_content.roots[2], nullptr);
    EXPECT_EQ(ormex_add_path(t.p("three.mp4").c_str()), 1);

    // A folder that is gone is removed by its stored canonical path.
    t.rm("one");
    std::string one = t.p("one");
    EXPECT_EQ(ormex_remove_path(one.c_str()), 0);
    EXPECT_EQ(ormex_root_count(), 1);
}

TEST_F(Registry, RescanWithNothingChangedMovesNoCounter) {
    tmp_tree t;
    t.file("S/a.mp4");
    t.file("b.mp3");
    ASSERT_EQ(ormex_add_path(t.root.c_str()), 0);
    sroot *old = g_content.roots[0];
    uint32_t before = suid();
    uint32_t rootuid = g_content.root_update_id;
    EXPECT_EQ(ormex_rescan(), 0);
    EXPECT_EQ(suid(), before);
    EXPECT_EQ(g_content.root_update_id, rootuid);
    ASSERT_EQ(ormex_root_count(), 1);
    EXPECT_NE(g_content.roots[0], old);  // replaced by its new build
    EXPECT_EQ(g_content.roots[0]->removed, 0);
    EXPECT_EQ(obj(0, expect_id("D:", t.root, "S"))->update_id, before);
}

TEST_F(Registry, RescanBumpsChangedContainersOnly) {
    tmp_tree t;
    t.file("S/a.mp4");
    t.file("S/Deep/x.mp3");
    t.file("b.mp3");
    ASSERT_EQ(ormex_add_path(t.root.c_str()), 0);
    std::string sid = expect_id("D:", t.root, "S");
    std::string rid = expect_id("D:", t.root, "");
    std::string did = expect_id("D:", t.root, "S/Deep");
    uint32_t added = suid();
    {
        plat_guard g(&g_lock);
        g_content.npend = 0;
    }

    // A file added to S: S alone.
    t.file("S/c.mp4");
    EXPECT_EQ(ormex_rescan(), 1);
    EXPECT_EQ(suid(), added + 1);
    EXPECT_EQ(obj(0, sid)->update_id, added + 1);
    EXPECT_EQ(obj(0, rid)->update_id, added);
    EXPECT_EQ(obj(0, did)->update_id, added);
    EXPECT_EQ(obj(0, expect_id("D:", t.root, "S/c.mp4"))->update_id, added + 1);
    EXPECT_EQ(obj(0, expect_id("D:", t.root, "S/a.mp4"))->update_id, added);

    // A new folder T with files: T (new) and the root object.
    t.file("T/one.mp4");
    t.file("T/two.mp4");
    EXPECT_EQ(ormex_rescan(), 2);
    EXPECT_EQ(suid(), added + 3);
    // In object order: the root object first, then T.
    uint32_t rootobj = obj(0, rid)->update_id;
    EXPECT_EQ(rootobj, added + 2);
    EXPECT_EQ(obj(0, expect_id("D:", t.root, "T"))->update_id, added + 3);
    EXPECT_EQ(obj(0, sid)->update_id, added + 1);

    // A file that changes size changes its folder; a subtitle appearing
    // beside a video does too.
    ASSERT_EQ(truncate(t.p("S/Deep/x.mp3").c_str(), 500), 0);
    t.file("b.srt");
    t.file("S/a.srt");
    EXPECT_EQ(ormex_rescan(), 2);  // S (subtitle count of a.mp4) and Deep
    EXPECT_EQ(obj(0, rid)->update_id, rootobj);

    plat_guard g(&g_lock);
    ASSERT_NE(pending(sid), nullptr);
    EXPECT_EQ(pending(sid)->uid, obj(0, sid)->update_id);  // listed once, latest value
    EXPECT_EQ(pending("0"), nullptr);
    EXPECT_EQ(g_content.npend, 4);  // S, T, root object, Deep
}

TEST_F(Registry, RescanOfASingleFileAndOfVanishedRoots) {
    tmp_tree t;
    t.file("clip.mp4", 10);
    t.file("gone/a.mp3");
    t.file("moved/a.mp3");
    tmp_tree out;
    out.file("secret.mp4");
    ASSERT_EQ(ormex_add_path(t.p("clip.mp4").c_str()), 0);
    ASSERT_EQ(ormex_add_path(t.p("gone").c_str()), 1);
    ASSERT_EQ(ormex_add_path(t.p("moved").c_str()), 2);
    uint32_t before = suid();

    ASSERT_EQ(truncate(t.p("clip.mp4").c_str(), 20), 0);
    EXPECT_EQ(ormex_rescan(), 1);
    EXPECT_EQ(suid(), before + 1);
    EXPECT_EQ(g_content.root_update_id, before + 1);
    EXPECT_EQ(g_content.roots[0]->objs[0].size, 20);
    take_pending();

    // A deleted folder, and a folder replaced by a link that leads
    // elsewhere: both stay shared, empty, with one bump of their own
    // container each; nothing of the link's target is published.
    t.rm("gone");
    ASSERT_EQ(rename(t.p("moved").c_str(), t.p("moved.old").c_str()), 0);
    t.link(out.root, "moved");
    EXPECT_EQ(ormex_rescan(), 2);
    EXPECT_EQ(suid(), before + 3);
    EXPECT_EQ(g_content.root_update_id, before + 1);
    ASSERT_EQ(ormex_root_count(), 3);
    {
        plat_guard g(&g_lock);
        for (int i : {1, 2}) {
            const sroot *r = g_content.roots[i];
            EXPECT_EQ(r->nobj, 1);
            EXPECT_EQ(r->objs[0].container, 1);
            EXPECT_EQ(r->objs[0].nkids, 0);
            EXPECT_EQ(r->objs[0].update_id, before + 1 + (uint32_t)i);
            EXPECT_NE(pending(r->objs[0].id), nullptr);
        }
        EXPECT_EQ(std::string(g_content.roots[1]->objs[0].id), expect_id("D:", t.p("gone"), ""));
        EXPECT_EQ(pending("0"), nullptr);
        sroot *r = nullptr;
        int is0 = 0;
        EXPECT_EQ(content_find(expect_id("D:", out.root, "secret.mp4").c_str(), &r, &is0), nullptr);
        EXPECT_EQ(content_find(expect_id("D:", out.root, "").c_str(), &r, &is0), nullptr);
        EXPECT_EQ(content_find(expect_id("D:", t.p("gone"), "a.mp3").c_str(), &r, &is0), nullptr);
    }
    // Still gone: nothing moves.
    EXPECT_EQ(ormex_rescan(), 0);
    EXPECT_EQ(suid(), before + 3);

    // A single file that is gone is a child of "0": "0" moves, and its
    // object can no longer be streamed.
    std::string clip = expect_id("F:", t.p("clip.mp4"), "");
    t.rm("clip.mp4");
    EXPECT_EQ(ormex_rescan(), 1);
    EXPECT_EQ(g_content.root_update_id, before + 4);
    EXPECT_STREQ(ormex_resolve_url(("/m/" + clip + ".mp4").c_str()), "");
    EXPECT_EQ(ormex_last_code(), 404);
    EXPECT_EQ(std::string(g_content.roots[0]->objs[0].id), clip);

    // Removal by the stored path unshares an absent root for good.
    EXPECT_EQ(ormex_remove_path(t.p("gone").c_str()), 0);
    t.file("gone/a.mp3");
    EXPECT_EQ(ormex_rescan(), 0);
    EXPECT_EQ(ormex_root_count(), 2);
}

// A folder moved away and back: the root is shown empty meanwhile, streams
// of its old tree stop, and it returns with every identifier it had.
TEST_F(Registry, VanishedRootComesBackWithItsIdentifiers) {
    tmp_tree t;
    t.file("lib/A/x.mkv");
    t.file("lib/A/x.srt");
    t.file("lib/A/B/y.mp3");
    t.file("lib/b.mp3");
    std::string lib = t.p("lib");
    ASSERT_EQ(ormex_add_path(lib.c_str()), 0);
    std::map<std::string, std::string> had = objects_of(0);
    std::string rid = expect_id("D:", lib, "");
    std::string xid = expect_id("D:", lib, "A/x.mkv");
    ASSERT_EQ(had.size(), 6u);
    ASSERT_EQ(had.count(xid), 1u);
    take_pending();
    sroot *streaming = nullptr;
    {
        plat_guard g(&g_lock);
        streaming = g_content.roots[0];
        content_ref(streaming);
    }

    ASSERT_EQ(rename(lib.c_str(), t.p("lib.away").c_str()), 0);
    uint32_t before = suid();
    EXPECT_EQ(ormex_rescan(), 1);
    EXPECT_EQ(suid(), before + 1);
    ASSERT_EQ(ormex_root_count(), 1);
    {
        plat_guard g(&g_lock);
        EXPECT_EQ(streaming->removed, 1);
        content_unref(streaming);
        ASSERT_EQ(g_content.npend, 1);
        EXPECT_EQ(std::string(g_content.pend[0].id), rid);
    }
    // What a control point or the host sees of it meanwhile.
    std::string kids = ormex_didl_for(rid.c_str(), 0, 0);
    EXPECT_EQ(ormex_last_code(), 0);
    EXPECT_NE(kids.find("</DIDL-Lite>"), std::string::npos);
    EXPECT_EQ(kids.find("<item"), std::string::npos);
    EXPECT_EQ(kids.find("<container"), std::string::npos);
    std::string top = ormex_didl_for("0", 0, 0);
    EXPECT_NE(top.find("id=\"" + rid + "\""), std::string::npos);
    EXPECT_NE(top.find("childCount=\"0\""), std::string::npos);
    EXPECT_STREQ(ormex_didl_metadata(xid.c_str()), "");
    EXPECT_EQ(ormex_last_code(), 701);
    EXPECT_STREQ(ormex_resolve_url(("/m/" + xid + ".mkv").c_str()), "");
    EXPECT_STREQ(ormex_resolve_url(("/s/" + xid + "/0.srt").c_str()), "");
    std::string json = ormex_root_json(0);
    EXPECT_NE(json.find("\"object_id\":\"" + rid + "\""), std::string::npos);
    EXPECT_NE(json.find("\"entries\":1"), std::string::npos);

    ASSERT_EQ(rename(t.p("lib.away").c_str(), lib.c_str()), 0);
    EXPECT_EQ(ormex_rescan(), 3);  // the root object, A and A/B
    EXPECT_EQ(objects_of(0), had);
    EXPECT_EQ(std::string(ormex_resolve_url(("/m/" + xid + ".mkv").c_str())), t.p("lib/A/x.mkv"));
    EXPECT_EQ(std::string(ormex_resolve_url(("/s/" + xid + "/0.srt").c_str())), t.p("lib/A/x.srt"));
    EXPECT_EQ(ormex_rescan(), 0);
}

// A root whose folders cannot be listed at a rescan keeps the tree it
// published: the same record, no counter move, nothing pending for the
// event thread; the rescan counts it. Other roots are rescanned as usual,
// and the next good rescan publishes what changed meanwhile.
TEST_F(Registry, ListingFailureDuringRescanKeepsThePublishedTree) {
    tmp_tree t;
    t.file("one/S/a.mp4");
    t.file("one/b.mp3");
    t.file("two/c.mp3");
    std::string one = t.p("one");
    uint32_t start = suid();
    g_opendir_fail_errno = EIO;
    g_opendir_fail_after = 2;  // one/S
    expect_fail(ormex_add_path(one.c_str()), -4, "cannot list " + t.p("one/S") + ": input/output error");
    EXPECT_EQ(ormex_root_count(), 0);
    EXPECT_EQ(suid(), start);

    ASSERT_EQ(ormex_add_path(one.c_str()), 0);
    ASSERT_EQ(ormex_add_path(t.p("two").c_str()), 1);
    take_pending();
    t.file("one/S/new.mp4");
    struct {
        int err;
        int call;  // 1: the root folder, 2: its subfolder S
    } cases[] = {{EMFILE, 1}, {EMFILE, 2}, {EIO, 1}, {ENOMEM, 2}, {EIO, 2}};
    for (const auto &c : cases) {
        sroot *old = g_content.roots[0];
        uint32_t before = suid();
        g_opendir_fail_errno = c.err;
        g_opendir_fail_after = c.call;
        EXPECT_EQ(ormex_rescan(), 1) << c.err << " " << c.call;
        plat_guard g(&g_lock);
        EXPECT_EQ(g_content.roots[0], old);
        EXPECT_EQ(old->removed, 0);
        EXPECT_EQ(suid(), before);
        EXPECT_EQ(g_content.npend, 0);
        EXPECT_EQ(g_content.dirty, 0);
        ASSERT_EQ(ormex_root_count(), 2);
    }

    t.file("two/d.mp3");
    g_opendir_fail_errno = EIO;
    g_opendir_fail_after = 1;
    EXPECT_EQ(ormex_rescan(), 2);  // one kept, two's container bumped
    {
        plat_guard g(&g_lock);
        ASSERT_EQ(g_content.npend, 1);
        EXPECT_EQ(std::string(g_content.pend[0].id), expect_id("D:", t.p("two"), ""));
    }
    EXPECT_EQ(ormex_rescan(), 1);  // S, with its new file
    EXPECT_NE(obj(0, expect_id("D:", one, "S/new.mp4")), nullptr);
}

TEST_F(Registry, TruncatedRootIsSharedWithAWarning) {
    tmp_tree t;
    std::string rel;
    for (int i = 1; i <= 34; i++) {
        rel += (i > 1 ? "/d" : "d") + std::to_string(i);
    }
    t.dir(rel);
    set_err("%s", "");
    EXPECT_EQ(ormex_add_path(t.root.c_str()), 0);
    EXPECT_EQ(ormex_last_code(), 0);
    EXPECT_EQ(std::string(ormex_last_error()),
              "root " + t.root + " truncated (depth > 32 or > 200000 entries)");
    EXPECT_EQ(ormex_rescan(), 0);
    // The next successful add says whether it was truncated itself, so the
    // warning above never reads as this one's.
    tmp_tree plain;
    plain.file("a.mp4");
    EXPECT_EQ(ormex_add_path(plain.root.c_str()), 1);
    EXPECT_STREQ(ormex_last_error(), "");
    EXPECT_EQ(ormex_add_path(t.root.c_str()), 0);  // already shared: no new scan
    EXPECT_STREQ(ormex_last_error(), "");
}

// Allocation failures anywhere in add or rescan: a failed add changes
// nothing and says "out of memory"; the registry stays consistent.
TEST_F(Registry, AllocationFailuresDuringAddAndRescan) {
    tmp_tree t;
    t.file("A/x.mkv");
    t.file("A/x.srt");
    t.file("b.mp3");
    for (int k = 1; k < 200; k++) {
        content_clear();
        uint32_t before = suid();
        g_mem_fail_after = k;
        char err[512];
        int rc = content_add(t.root.c_str(), err, sizeof err);
        bool hit = g_mem_fail_after.load() == 0;
        g_mem_fail_after = 0;
        if (rc < 0) {
            EXPECT_EQ(rc, -4) << k;
            EXPECT_EQ(ormex_root_count(), 0);
            EXPECT_EQ(suid(), before);
        } else {
            EXPECT_EQ(rc, 0);
        }
        if (!hit) {
            break;
        }
    }
    content_clear();
    ASSERT_EQ(ormex_add_path(t.root.c_str()), 0);
    t.file("A/y.mp4");
    for (int k = 1; k < 200; k++) {
        g_mem_fail_after = k;
        int n = ormex_rescan();
        bool hit = g_mem_fail_after.load() == 0;
        g_mem_fail_after = 0;
        EXPECT_GE(n, 0);
        ASSERT_LE(ormex_root_count(), 1);
        if (ormex_root_count() == 0) {
            ASSERT_EQ(ormex_add_path(t.root.c_str()), 0);
        }
        if (!hit) {
            break;
        }
    }
}

namespace {
std::atomic<int> g_announced{0};
void count_announce() {
    g_announced++;
}
}  // namespace

// Whoever sends change events hears of every change of the roots from the
// content module itself, whichever caller made it; a refused call is quiet.
TEST_F(Registry, RootChangesAreAnnouncedByTheContentModule) {
    tmp_tree t;
    t.dir("one");
    content_on_change(count_announce);
    char err[ERR_MAX];
    struct {
        const char *what;
        int (*run)(const std::string &, char *);
        int announced;
    } cases[] = {
        {"add", [](const std::string &p, char *e) { return content_add(p.c_str(), e, ERR_MAX); }, 1},
        {"add again", [](const std::string &p, char *e) { return content_add(p.c_str(), e, ERR_MAX); }, 1},
        {"rescan", [](const std::string &, char *) { return content_rescan(); }, 1},
        {"remove", [](const std::string &p, char *e) { return content_remove(p.c_str(), e, ERR_MAX); }, 1},
        {"remove unknown", [](const std::string &p, char *e) { return content_remove(p.c_str(), e, ERR_MAX); }, 0},
        {"add missing", [](const std::string &p, char *e) { return content_add((p + "/no").c_str(), e, ERR_MAX); }, 0},
    };
    for (const auto &c : cases) {
        content_meta_stop();  // the background pass announces too
        int before = g_announced.load();
        c.run(t.p("one"), err);
        EXPECT_EQ(g_announced.load() - before, c.announced) << c.what;
    }
    content_on_change(server_signal_event);
}
