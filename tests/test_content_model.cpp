// Content model: identifiers and their uniqueness passes, lookup, the
// update counters with the pending list, and root lifetime.
#include <gtest/gtest.h>
#include <string.h>

#include <set>
#include <string>

#include "content_tree.h"
#include "ormex_internal.h"

namespace {

// A root record made by hand, for the identifier and index rules alone.
struct fake_root {
    // Zeroed first, so byid is NULL until root_index builds it and the destructor may free it
    // either way. The path and the objects come from strdup and calloc to match the free calls
    // there.
    sroot r;
    explicit fake_root(const char *path, int kind, int nobj) {
        memset(&r, 0, sizeof r);
        r.path = strdup(path);
        r.kind = kind;
        r.nobj = nobj;
        r.objs = (dobj *)calloc((size_t)nobj, sizeof(dobj));
    }
    ~fake_root() {
        free(r.path);
        free(r.objs);
        free(r.byid);
    }
};

// Runs set_id on a root with a single object. The id is returned as a std::string, a copy that
// outlives the record, which is freed on return.
std::string id_of(const char *path, int kind, const char *rel) {
    fake_root f(path, kind, 1);
    set_id(&f.r, &f.r.objs[0], rel);
    return f.r.objs[0].id;
}

// The id expected for a given text: its 64-bit hash as 16 hex digits, with a 17th byte for the
// terminator.
std::string hash_text(const std::string &s) {
    char out[17];
    id_hex(fnv1a64(s.data(), s.size(), FNV_BASIS), out);
    return out;
}

// Tests share the one g_content, so each starts and ends with no roots registered. The update
// counters survive content_clear, so tests compare them with a value read at their start and not
// with constants.
class ContentModel : public ::testing::Test {
protected:
    void SetUp() override {
        init_once();
        content_clear();
    }
    void TearDown() override { content_clear(); }
};

}  // namespace

// Declared first: holds only in a process where nothing was registered yet.
TEST_F(ContentModel, CountersStartAtOne) {
    EXPECT_EQ(ormex_system_update_id(), 1);
    EXPECT_EQ(g_content.root_update_id, 1u);
    EXPECT_EQ(ormex_root_count(), 0);
    EXPECT_STREQ(g_content.base_url, "http://127.0.0.1:0");
}

// Literal ids pin the hash rule itself; hash_text uses the same hash function as the code and
// would follow a change to it unnoticed. The last line shows the text behind a folder root's id:
// "D:", the root path, "|" and the relative path give the same id as set_id does for Albums.
TEST(ContentIds, ExamplesOfTheHashRule) {
    EXPECT_EQ(id_of("/sdcard/Music", 0, ""), "8054127b0ff9f4e3");
    EXPECT_EQ(id_of("/sdcard/Music", 0, "Albums"), "b7f90b6bccd0f08b");
    EXPECT_EQ(id_of("/sdcard/Music", 0, "Albums/track01.mp3"), "b9f12ae9d94ea37c");
    EXPECT_EQ(id_of("/sdcard/Movies/clip.mp4", 1, ""), "b4ca7fd5362d910f");
    EXPECT_STREQ(ormex_object_id_for_path("D:/sdcard/Music|Albums"), "b7f90b6bccd0f08b");
}

// Sorted, the ids stand as objects 1, 4, 0, 2, 3. Pass 1 renames 4 and 2 with "#1"; object 3 now
// follows a renamed neighbour and is left alone. After the re-sort it stands next to object 0 and
// gets "#2". The first object of each group keeps its id.
TEST(ContentIds, DuplicatesAreRenamedLaterFirstAndIndexEndsSorted) {
    const char *dup = "aaaaaaaaaaaaaaaa";
    fake_root f("/x", 0, 5);
    strcpy(f.r.objs[0].id, dup);
    strcpy(f.r.objs[1].id, "0000000000000001");
    strcpy(f.r.objs[2].id, dup);
    strcpy(f.r.objs[3].id, dup);
    strcpy(f.r.objs[4].id, "0000000000000001");
    ASSERT_EQ(root_index(&f.r), 0);

    // Pass 1 renames the later object of each equal neighbour pair; the
    // third copy meets its equal again only after the re-sort, in pass 2.
    EXPECT_STREQ(f.r.objs[0].id, dup);
    EXPECT_STREQ(f.r.objs[1].id, "0000000000000001");
    EXPECT_EQ(std::string(f.r.objs[2].id), hash_text(std::string(dup) + "#1"));
    EXPECT_EQ(std::string(f.r.objs[3].id), hash_text(std::string(dup) + "#2"));
    EXPECT_EQ(std::string(f.r.objs[4].id), hash_text("0000000000000001#1"));

    std::set<std::string> ids;
    for (int i = 0; i < 5; i++) {
        ids.insert(f.r.objs[i].id);
        if (i > 0) {
            // byid holds indexes into objs in id order, while the objects stay where they are.
            // Strictly ascending order is what a search by id needs, and it rules out equal
            // neighbours too.
            EXPECT_LT(strcmp(f.r.objs[f.r.byid[i - 1]].id, f.r.objs[f.r.byid[i]].id), 0);
        }
        EXPECT_EQ(root_find(&f.r, f.r.objs[i].id), &f.r.objs[i]);
    }
    EXPECT_EQ(ids.size(), 5u);
    EXPECT_EQ(root_find(&f.r, "ffffffffffffffff"), nullptr);
}

TEST_F(ContentModel, FindRecognisesRootAndRejectsMalformed) {
    tmp_tree t;
    t.file("a.mp3");
    char err[512];
    ASSERT_EQ(content_add(t.root.c_str(), err, sizeof err), 0);
    std::string rid = expect_id("D:", t.root, "");
    std::string aid = expect_id("D:", t.root, "a.mp3");

    // content_find returns pointers into the registered roots, so the lock is held for as long as
    // they are used.
    plat_guard g(&g_lock);
    sroot *r = nullptr;
    int is0 = -1;
    // The root container "0" has no object of its own: the result is nullptr with is0 set to 1. A
    // caller must look at is0 before it takes nullptr for an unknown id.
    EXPECT_EQ(content_find("0", &r, &is0), nullptr);
    EXPECT_EQ(is0, 1);
    // An existing identifier upper-cased: one of the two that holds a letter
    // (an identifier of digits alone would stay the same).
    std::string upper = "0123456789ABCDEF";
    for (const std::string &id : {aid, rid}) {
        std::string u = id;
        for (char &c : u) {
            c = (char)toupper((unsigned char)c);
        }
        if (u != id) {
            upper = u;
            break;
        }
    }
    // In turn: no id, upper-case hex, one digit short, empty, and a text that resembles "0" but is
    // not the root container.
    const char *bad[] = {nullptr, upper.c_str(), "0123456789abcde", "", "00"};
    for (const char *b : bad) {
        EXPECT_EQ(content_find(b, &r, &is0), nullptr) << (b ? b : "NULL");
        EXPECT_EQ(is0, 0);
        EXPECT_EQ(r, nullptr);
    }
    dobj *o = content_find(aid.c_str(), &r, &is0);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(r, g_content.roots[0]);
    EXPECT_STREQ(o->title, "a");
    // Object 0 of a root is the root's own entry, found by the id made with an empty relative
    // path.
    EXPECT_EQ(content_find(rid.c_str(), &r, &is0), &r->objs[0]);
}

// With the counter at base, the three bumps give base + 1, base + 2 and base + 3. The second "0"
// updates the entry it already has, so it keeps place 0 with base + 3, and "00000000000000aa"
// stays at base + 2.
TEST_F(ContentModel, PendingListHoldsEachContainerOnceWithItsLatestCounter) {
    plat_guard g(&g_lock);
    uint32_t base = g_content.system_update_id;
    content_bump("0");
    content_bump("00000000000000aa");
    content_bump("0");
    EXPECT_EQ(g_content.system_update_id, base + 3);
    EXPECT_EQ(g_content.root_update_id, base + 3);
    ASSERT_EQ(g_content.npend, 2);
    EXPECT_STREQ(g_content.pend[0].id, "0");
    EXPECT_EQ(g_content.pend[0].uid, base + 3);
    EXPECT_STREQ(g_content.pend[1].id, "00000000000000aa");
    EXPECT_EQ(g_content.pend[1].uid, base + 2);
    EXPECT_EQ(g_content.dirty, 1);

    char id[17];
    // Ids from 0x1000 upwards differ from each other and from the two already listed, so each bump
    // adds an entry and the loop reaches MAX_PENDING.
    for (uint64_t i = 0; g_content.npend < MAX_PENDING; i++) {
        id_hex(0x1000 + i, id);
        content_bump(id);
    }
    // Cleared by hand, so that the 1 checked below must come from the bump that finds the list
    // full.
    g_content.dirty = 0;
    uint32_t before = g_content.system_update_id;
    content_bump("ffffffffffffffff");  // list full: not recorded
    EXPECT_EQ(g_content.npend, MAX_PENDING);
    EXPECT_EQ(g_content.system_update_id, before + 1);
    EXPECT_EQ(g_content.dirty, 1);
    for (int i = 0; i < g_content.npend; i++) {
        EXPECT_STRNE(g_content.pend[i].id, "ffffffffffffffff");
    }
    content_bump("00000000000000aa");  // already listed: still updated
    EXPECT_EQ(g_content.pend[1].uid, before + 2);
    // Only a bump of "0" moves this counter, and the last of those was the third bump.
    EXPECT_EQ(g_content.root_update_id, base + 3);
}

// The system counter goes on from its old value after a clear, so a number seen earlier does not
// come back for different content. The second add raises it by exactly one.
TEST_F(ContentModel, ClearEmptiesPendingButKeepsCounters) {
    tmp_tree t;
    t.file("a.mp3");
    ASSERT_EQ(ormex_add_path(t.root.c_str()), 0);
    int suid = ormex_system_update_id();
    content_clear();
    EXPECT_EQ(ormex_root_count(), 0);
    EXPECT_EQ(g_content.npend, 0);
    EXPECT_EQ(g_content.dirty, 0);
    EXPECT_EQ(ormex_system_update_id(), suid);
    ASSERT_EQ(ormex_add_path(t.root.c_str()), 0);
    EXPECT_EQ(ormex_system_update_id(), suid + 1);
}

TEST_F(ContentModel, RemovedRootLivesUntilTheLastReference) {
    tmp_tree t;
    t.file("Movies/clip.mp4", 100);
    ASSERT_EQ(ormex_add_path(t.root.c_str()), 0);
    // The metadata pass pins the root while it reads; stopped, it holds none.
    content_meta_stop();
    std::string cid = expect_id("D:", t.root, "Movies/clip.mp4");

    sroot *r = nullptr;
    dobj *o = nullptr;
    {
        plat_guard g(&g_lock);
        int is0 = 0;
        o = content_find(cid.c_str(), &r, &is0);
        ASSERT_NE(o, nullptr);
        content_ref(r);  // as a stream does
        // One reference belongs to the registry and one was taken just above.
        EXPECT_EQ(r->refs, 2);
    }
    // From here r and o stay valid only through the reference taken above, because removal gives
    // up the registry's own.
    ASSERT_EQ(ormex_remove_path(t.root.c_str()), 0);
    {
        plat_guard g(&g_lock);
        sroot *r2 = nullptr;
        int is0 = 0;
        // Lookup stops finding the object at once, even though the root is still in memory for its
        // holder.
        EXPECT_EQ(content_find(cid.c_str(), &r2, &is0), nullptr);
        EXPECT_EQ(r->removed, 1);
        EXPECT_EQ(r->refs, 1);
        // Still whole for the stream that holds it.
        EXPECT_EQ(std::string(o->path), t.p("Movies/clip.mp4"));
        EXPECT_EQ(o->size, 100);
        // Neither r nor o may be used after this call.
        content_unref(r);  // the last one: the sanitizer build sees it freed
    }
    EXPECT_EQ(ormex_root_count(), 0);
    // A NULL root must be accepted; the check is simply that the call returns.
    root_free(nullptr);
}
