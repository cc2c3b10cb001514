// JSON view of a shared root: the five members in order, the writer's
// escaping, index range, and the failures that must not pass as success.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "ormex_internal.h"
#include "tmp_tree.h"

namespace {

// A root record of nobj objects (the root object first), built by hand.
sroot *hand_root(const char *path, int kind, const char *title, int nobj) {
    // calloc leaves every field not set below as zero or null. The strings are separate copies, so
    // hand_free can release them one by one.
    sroot *r = (sroot *)calloc(1, sizeof *r);
    r->path = strdup(path);
    r->allow = strdup(path);
    r->kind = kind;
    r->nobj = nobj;
    r->objs = (dobj *)calloc((size_t)nobj, sizeof(dobj));
    r->byid = (int *)calloc((size_t)nobj, sizeof(int));
    r->objs[0].parent = -1;
    r->objs[0].title = title != nullptr ? strdup(title) : nullptr;
    // The root's id is the 64-bit FNV-1a hash of a key made of the kind, the path and a closing
    // bar, such as "D:/sdcard/Music|", written as 16 hex digits. The same key text given to
    // ormex_object_id_for_path yields the ids the scanned roots are checked against.
    std::string key = std::string(kind == 1 ? "F:" : "D:") + path + "|";
    id_hex(fnv1a64(key.data(), key.size(), FNV_BASIS), r->objs[0].id);
    // The other objects only need to exist to be counted. They get their index as id, so object 1
    // is "0000000000000001", and no title.
    for (int i = 1; i < nobj; i++) {
        snprintf(r->objs[i].id, sizeof r->objs[i].id, "%016x", i);
    }
    r->refs = 1;
    return r;
}

// Counterpart of hand_root only: it frees the title of object 0 and no other, since hand_root sets
// no other. The title goes before objs, through which it is reached, and the record itself goes
// last.
void hand_free(sroot *r) {
    free(r->objs[0].title);
    free(r->objs);
    free(r->byid);
    free(r->path);
    free(r->allow);
    free(r);
}

// Path and title are put in as they are, so this suits only names that need no JSON escaping.
// entries includes the folder's own object, so an empty folder has 1.
std::string folder_json(const std::string &path, const std::string &title, int entries) {
    std::string id = ormex_object_id_for_path(("D:" + path + "|").c_str());
    return "{\"path\":\"" + path + "\",\"kind\":\"folder\",\"object_id\":\"" + id +
           "\",\"title\":\"" + title + "\",\"entries\":" + std::to_string(entries) + "}";
}

// Returning a std::string makes the checks compare contents and keeps the text independent of
// later calls.
std::string json(int i) {
    return ormex_root_json(i);
}

class Json : public ::testing::Test {
protected:
    void SetUp() override {
        init_once();
        plat_guard g(&g_lock);
        // The tests use fixed indexes, so a root left by an earlier test would shift every one of
        // them.
        ASSERT_EQ(g_content.nroots, 0);
    }
    void TearDown() override {
        // Scanned roots are released by content_clear, before the lock is taken here. Hand-built
        // ones must go through hand_free, and the count is then reset so that no freed pointer
        // stays registered. Clearing g_mem_fail_after here keeps a test that stopped early from
        // failing allocations in the next one.
        if (scanned) {
            content_clear();
        }
        plat_guard g(&g_lock);
        for (int i = 0; i < g_content.nroots; i++) {
            hand_free(g_content.roots[i]);
        }
        g_content.nroots = 0;
        g_mem_fail_after = 0;
    }
    // Appends the root, so its index is the order of registration. From here on TearDown frees it.
    sroot *reg(sroot *r) {
        plat_guard g(&g_lock);
        g_content.roots[g_content.nroots++] = r;
        return r;
    }
    bool scanned = false;  // roots came from real folders: the registry frees them
};

TEST_F(Json, MembersInOrderAndIndexRange) {
    reg(hand_root("/sdcard/Music", 0, "Music", 13));
    reg(hand_root("/sdcard/Movies/clip.mp4", 1, "clip", 1));
    EXPECT_EQ(json(0),
              "{\"path\":\"/sdcard/Music\",\"kind\":\"folder\",\"object_id\":\"8054127b0ff9f4e3\","
              "\"title\":\"Music\",\"entries\":13}");
    EXPECT_EQ(ormex_last_code(), 0);
    EXPECT_EQ(json(1),
              "{\"path\":\"/sdcard/Movies/clip.mp4\",\"kind\":\"file\",\"object_id\":"
              "\"b4ca7fd5362d910f\",\"title\":\"clip\",\"entries\":1}");
    EXPECT_EQ(ormex_last_code(), 0);
    // With two roots registered, 2 is the first index past the end. The last value is the smallest
    // int, written as a subtraction because 2147483648 does not fit an int.
    for (int i : {-1, 2, 64, -2147483647 - 1}) {
        EXPECT_EQ(json(i), "");
        EXPECT_EQ(ormex_last_code(), -1);
        EXPECT_EQ(std::string(ormex_last_error()),
                  "root index " + std::to_string(i) + " out of range");
    }
}

TEST_F(Json, WriterEscaping) {
    reg(hand_root("/srv/a\"b\\c/\xc3\xa9t\xc3\xa9", 0, "say \"hi\"\t\\ \xe2\x82\xac", 1));
    reg(hand_root("/srv/untitled", 0, nullptr, 2));
    // Quotes, backslashes and the tab are escaped, while the UTF-8 letters and the euro sign pass
    // through unchanged. The second root shows that a null title is written as an empty string.
    EXPECT_EQ(json(0),
              "{\"path\":\"/srv/a\\\"b\\\\c/\xc3\xa9t\xc3\xa9\",\"kind\":\"folder\",\"object_id\":\"" +
                  std::string(g_content.roots[0]->objs[0].id) +
                  "\",\"title\":\"say \\\"hi\\\"\\t\\\\ \xe2\x82\xac\",\"entries\":1}");
    EXPECT_EQ(json(1), "{\"path\":\"/srv/untitled\",\"kind\":\"folder\",\"object_id\":\"" +
                           std::string(g_content.roots[1]->objs[0].id) +
                           "\",\"title\":\"\",\"entries\":2}");
}

// Text the writer refuses, or a buffer that cannot grow, is a failure that
// names the root, never an empty text passed off as a success.
TEST_F(Json, UnwritableTextFailsWithTheRootNamed) {
    reg(hand_root("/srv/ok", 0, "ok", 1));
    // The byte 0xff never occurs in UTF-8, and in the next root 0xc3 opens a two-byte sequence
    // that "(" cannot finish. One root thus fails on its path and the other on its title.
    reg(hand_root("/srv/bad\xff", 0, "bad", 1));
    reg(hand_root("/srv/title", 0, "t\xc3(", 1));
    for (int i : {1, 2}) {
        EXPECT_EQ(json(i), "");
        EXPECT_EQ(ormex_last_code(), -1);
        std::string msg = ormex_last_error();
        EXPECT_EQ(msg.rfind("root " + std::to_string(i) + " (" + g_content.roots[i]->path + ")", 0),
                  0u)
            << msg;
    }
    // The writer is called directly here, with the lock held and no error buffer. After a bad path
    // and two bad indexes the buffer must read as empty, and the same buffer must then take a good
    // root.
    sbuf b = {};
    {
        plat_guard g(&g_lock);
        EXPECT_EQ(content_root_json(&b, 1, nullptr, 0), -1);
        EXPECT_EQ(content_root_json(&b, 3, nullptr, 0), -1);
        EXPECT_EQ(content_root_json(&b, -1, nullptr, 0), -1);
        EXPECT_STREQ(sb_str(&b), "");
        EXPECT_EQ(content_root_json(&b, 0, nullptr, 0), 0);
    }
    EXPECT_EQ(std::string(sb_str(&b)).substr(0, 17), "{\"path\":\"/srv/ok\"");
    sb_free(&b);

    // Dropping the result buffer forces the next call to allocate. A buffer kept from an earlier
    // call could already be large enough, and the simulated failure would never be met.
    sb_free(&api_results_get()->json);
    g_mem_fail_after = 1;
    EXPECT_EQ(json(0), "");
    g_mem_fail_after = 0;
    EXPECT_EQ(ormex_last_code(), -1);
    EXPECT_EQ(std::string(ormex_last_error()).rfind("root 0 (/srv/ok)", 0), 0u);
    // The failure must not stick: once allocation works again, the same root is written and the
    // code returns to 0.
    EXPECT_NE(json(0), "");
    EXPECT_EQ(ormex_last_code(), 0);
}

// Roots scanned from disk: counts, kinds, titles, escaping of a quote in a
// folder name, a name that is not UTF-8, and indexes after a removal.
TEST_F(Json, ScannedRoots) {
    // Set before any path is added, so TearDown picks the right way to free even if an assertion
    // ends the test early.
    scanned = true;
    tmp_tree t;
    ASSERT_FALSE(t.root.empty());
    const std::string music = t.dir("Music");
    // Music comes to 13 entries: the folder itself, Albums and Live, and five files in each.
    // cover.txt is not counted.
    for (int i = 0; i < 5; i++) {
        t.file("Music/Albums/track" + std::to_string(i) + ".mp3");
        t.file("Music/Live/set" + std::to_string(i) + ".flac");
    }
    t.file("Music/cover.txt");
    const std::string clip = t.file("Movies/clip.mp4");
    const std::string empty = t.dir("Empty");
    const std::string quoted = t.dir("say \"hi\"");
    const std::string bad = t.dir("bad\xff");

    ASSERT_EQ(ormex_add_path(music.c_str()), 0) << ormex_last_error();
    ASSERT_EQ(ormex_add_path(clip.c_str()), 1) << ormex_last_error();
    ASSERT_EQ(ormex_add_path(empty.c_str()), 2) << ormex_last_error();
    ASSERT_EQ(ormex_add_path(quoted.c_str()), 3) << ormex_last_error();
    ASSERT_EQ(ormex_add_path(bad.c_str()), 4) << ormex_last_error();

    EXPECT_EQ(json(0), folder_json(music, "Music", 13));
    EXPECT_EQ(json(1), "{\"path\":\"" + clip + "\",\"kind\":\"file\",\"object_id\":\"" +
                           ormex_object_id_for_path(("F:" + clip + "|").c_str()) +
                           "\",\"title\":\"clip\",\"entries\":1}");
    EXPECT_EQ(json(2), folder_json(empty, "Empty", 1));
    // The id is hashed from the path as it is on disk, with plain quotes. Only the JSON text
    // carries the escaped form.
    std::string qid = ormex_object_id_for_path(("D:" + quoted + "|").c_str());
    EXPECT_EQ(json(3), "{\"path\":\"" + t.root + "/say \\\"hi\\\"\",\"kind\":\"folder\","
                       "\"object_id\":\"" + qid + "\",\"title\":\"say \\\"hi\\\"\",\"entries\":1}");
    EXPECT_EQ(ormex_last_code(), 0);
    EXPECT_EQ(json(4), "");
    EXPECT_EQ(ormex_last_code(), -1);
    EXPECT_EQ(std::string(ormex_last_error()).rfind("root 4 (" + bad + ")", 0), 0u);

    // Removing root 0 moves the others down by one, so Empty goes from index 2 to 1. Four roots
    // remain at 0 to 3, and index 4 now fails as out of range, no longer because of the bad name.
    ASSERT_EQ(ormex_remove_path(music.c_str()), 0);
    EXPECT_EQ(json(1), folder_json(empty, "Empty", 1));
    EXPECT_EQ(json(4), "");
    EXPECT_EQ(std::string(ormex_last_error()), "root index 4 out of range");
}

}  // namespace
