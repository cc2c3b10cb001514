// Folder scanning on real temporary trees: which entries become objects,
// their order, titles, subtitles, links, limits, folders that cannot be
// listed and allocation failures.
#include <errno.h>
#include <gtest/gtest.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "content_tree.h"
#include "ormex_internal.h"

namespace {

using strs = std::vector<std::string>;

// A build that must succeed; released at the end of the scope.
struct built {
    // Stays null when the build fails. o() dereferences it unchecked, so a test asserts it
    // non-null before looking at objects.
    sroot *r = nullptr;
    // Holds the reason when r is null, and a warning when the build succeeded but left something
    // out; an untroubled build leaves it empty.
    char err[512] = "";
    int why = 0;
    explicit built(const std::string &path) {
        r = root_build(path.c_str(), err, sizeof err, &why);
    }
    ~built() { root_free(r); }
    // The destructor frees r, so a copy would free the same root twice.
    built(const built &) = delete;
    built &operator=(const built &) = delete;
    // No bounds check: i must be below nobj. Index 0 is the shared folder or file itself, and the
    // reference dies with this built.
    const dobj &o(int i) const { return r->objs[i]; }
};

// Keeps the stored order, so comparing the result with a list checks order and count as well as
// names.
strs sub_names(const dobj &o) {
    strs v;
    for (int i = 0; i < o.nsubs; i++) {
        // The stored names are paths: "/tmp/x/Movie.srt" gives "Movie.srt". An entry without a
        // slash is taken whole.
        const char *s = strrchr(o.subs[i], '/');
        v.push_back(s != nullptr ? s + 1 : o.subs[i]);
    }
    return v;
}

// Structural invariants every finished root keeps.
void check_root(const sroot *r) {
    // objs[0] is read next, so an empty root must stop here. An ASSERT in this helper leaves the
    // helper, not the test that called it.
    ASSERT_GE(r->nobj, 1);
    EXPECT_EQ(r->objs[0].parent, -1);
    for (int i = 0; i < r->nobj; i++) {
        const dobj &o = r->objs[i];
        EXPECT_NE(o.path, nullptr) << i;
        EXPECT_TRUE(id_valid(o.id)) << i;
        for (int k = 0; k < o.nkids; k++) {
            // Object 0 is the root and can be nobody's child, so a child index starts at 1. Both
            // bounds are asserted before the index is used, and the parent link must then point
            // back to i.
            ASSERT_GT(o.kids[k], 0);
            ASSERT_LT(o.kids[k], r->nobj);
            EXPECT_EQ(r->objs[o.kids[k]].parent, i);
        }
        if (i > 0) {
            ASSERT_GE(o.parent, 0);
            EXPECT_EQ(r->objs[o.parent].container, 1);
            // byid holds object indices in ascending order of id. Requiring strictly less between
            // neighbours also rules out duplicate ids.
            EXPECT_LT(strcmp(r->objs[r->byid[i - 1]].id, r->objs[r->byid[i]].id), 0);
        }
    }
}

}  // namespace

TEST(Scan, ListingOrderAndSkippedEntries) {
    tmp_tree t;
    // Each kind of entry that must not become an object is here: no media type (notes.txt, noext),
    // a leading dot, and a subtitle, which a folder scan does not list by itself.
    for (const char *f : {"b.mp4", "a.mp3", "notes.txt", "a.srt", ".cache", "Episode 10.mkv",
                          "Episode 2.mkv", ".hidden.mp4", "noext"}) {
        t.file(f);
    }
    t.dir("Z");
    t.dir("a");
    t.dir(".git");
    built b(t.root);
    ASSERT_NE(b.r, nullptr) << b.err;
    check_root(b.r);
    // Folders come first, then files, each group ignoring case ("a" before "Z") and comparing
    // digit runs as numbers, so Episode 2 precedes Episode 10.
    EXPECT_EQ(kid_titles(b.r, 0), (strs{"a", "Z", "a", "b", "Episode 2", "Episode 10"}));
    // The root, two folders and four media files.
    EXPECT_EQ(b.r->nobj, 7);
    EXPECT_EQ(b.r->kind, 0);
    EXPECT_EQ(std::string(b.r->allow), t.root);
    EXPECT_EQ(b.o(0).container, 1);
    EXPECT_EQ(b.o(b.o(0).kids[0]).container, 1);
    // The two folders take positions 0 and 1, so position 2 is the first file, a.mp3.
    const dobj &mp3 = b.o(b.o(0).kids[2]);
    EXPECT_EQ(mp3.container, 0);
    EXPECT_EQ(mp3.mclass, MC_AUDIO);
    EXPECT_STREQ(mp3.mime->ext, "mp3");
    EXPECT_EQ(std::string(mp3.path), t.p("a.mp3"));
}

TEST(Scan, TitlesAndIdentifiersOfATree) {
    tmp_tree t;
    t.file("Movies/Summer/clip.mp4", 1234);
    t.file("Movies/movie.2019.mkv");
    t.dir("My.Folder");
    built b(t.root);
    ASSERT_NE(b.r, nullptr);
    // A shared folder is titled with the last component of its path.
    std::string base = t.root.substr(t.root.rfind('/') + 1);
    EXPECT_EQ(std::string(b.o(0).title), base);
    // An id is derived from a prefix for the kind of root, the root's path and the path below it,
    // which is empty for the root itself.
    EXPECT_EQ(std::string(b.o(0).id), expect_id("D:", t.root, ""));
    EXPECT_EQ(kid_titles(b.r, 0), (strs{"Movies", "My.Folder"}));
    int movies = kid_named(b.r, 0, "Movies");
    // A file title loses just its last extension, so movie.2019.mkv becomes movie.2019, while the
    // folder My.Folder above keeps its dot.
    EXPECT_EQ(kid_titles(b.r, movies), (strs{"Summer", "movie.2019"}));
    int summer = kid_named(b.r, movies, "Summer");
    int clip = kid_named(b.r, summer, "clip");
    // Object 0 is the root, so a child that was found has a positive index; this is checked before
    // the index is used.
    ASSERT_GT(clip, 0);
    EXPECT_EQ(std::string(b.o(summer).id), expect_id("D:", t.root, "Movies/Summer"));
    EXPECT_EQ(std::string(b.o(clip).id), expect_id("D:", t.root, "Movies/Summer/clip.mp4"));
    EXPECT_EQ(b.o(clip).size, 1234);
    EXPECT_GT(b.o(clip).mtime, 0);
    // Depth first: a folder, everything below it, then its next sibling.
    EXPECT_EQ(movies, 1);
    // Summer and clip take 2 and 3 ahead of movie.2019, which is a sibling of Summer and so waits
    // until that folder is finished.
    EXPECT_EQ(summer, 2);
    EXPECT_EQ(clip, 3);
}

// A backslash is an ordinary byte of a name: it neither splits titles nor
// moves a file into another folder.
TEST(Scan, BackslashIsPartOfTheName) {
    tmp_tree t;
    // Only the slash separates: this is the file a\b.mp4 in the folder dir\x.
    t.file("dir\\x/a\\b.mp4");
    t.file("one\\clip.mp4");
    t.file("one\\clip.srt");
    built b(t.root);
    ASSERT_NE(b.r, nullptr);
    // one\clip.srt is missing here because it belongs to the video as a subtitle and is not an
    // object.
    EXPECT_EQ(kid_titles(b.r, 0), (strs{"dir\\x", "one\\clip"}));
    int d = kid_named(b.r, 0, "dir\\x");
    int f = kid_named(b.r, d, "a\\b");
    ASSERT_GT(f, 0);
    EXPECT_EQ(std::string(b.o(f).path), t.p("dir\\x/a\\b.mp4"));
    EXPECT_EQ(std::string(b.o(f).id), expect_id("D:", t.root, "dir\\x/a\\b.mp4"));

    // The same name shared directly: the folder to allow must be cut at the last slash, not at the
    // backslash, and the subtitle must still be found next to the file.
    built s(t.p("one\\clip.mp4"));
    ASSERT_NE(s.r, nullptr) << s.err;
    EXPECT_EQ(std::string(s.r->allow), t.root);
    EXPECT_STREQ(s.o(0).title, "one\\clip");
    EXPECT_EQ(sub_names(s.o(0)), (strs{"one\\clip.srt"}));
}

TEST(Scan, SubtitlesSrtFirstInListingOrderAtMostEight) {
    tmp_tree t;
    for (const char *f : {"Movie.mkv", "Movie.vtt", "Movie.srt", "movie.en.srt", "Movie.mp3",
                          "Holiday.mkv", "Holiday.mp4", "Holiday.srt", "Holiday2.srt",
                          "HOLIDAY.forced.ass", "Holiday.txt", "Song.mp3", "Song.srt"}) {
        t.file(f);
    }
    t.dir("Movie.zz.srt");  // a folder is never a subtitle
    built b(t.root);
    ASSERT_NE(b.r, nullptr);
    const dobj &movie = b.o(kid_named(b.r, 0, "Movie"));
    // Movie.mkv and Movie.mp3 share the title "Movie", so this confirms that the lookup returned
    // the video before its subtitles are checked.
    ASSERT_EQ(movie.mclass, MC_VIDEO);
    // The srt files come first, in listing order without regard to case, so movie.en.srt precedes
    // Movie.srt; the other formats follow.
    EXPECT_EQ(sub_names(movie), (strs{"movie.en.srt", "Movie.srt", "Movie.vtt"}));
    // submime runs parallel to subs: entry i describes the type of subtitle i.
    EXPECT_STREQ(movie.submime[0]->ext, "srt");
    EXPECT_STREQ(movie.submime[2]->ext, "vtt");
    int holidays = 0;
    for (int i = 1; i < b.r->nobj; i++) {
        if (strcmp(b.o(i).title, "Holiday") == 0) {
            holidays++;
            // Both videos named Holiday get the same list. Holiday2.srt is no match because a dot
            // must follow the stem, and HOLIDAY.forced.ass matches despite its case but comes
            // second because it is not srt.
            EXPECT_EQ(sub_names(b.o(i)), (strs{"Holiday.srt", "HOLIDAY.forced.ass"}));
        }
        if (b.o(i).mclass == MC_AUDIO) {
            // Song.srt and Movie.srt match these stems, yet audio gets no subtitles.
            EXPECT_EQ(b.o(i).nsubs, 0) << b.o(i).title;
            EXPECT_EQ(b.o(i).subs, nullptr);
        }
    }
    // Proves that the check in the loop ran for both the mkv and the mp4.
    EXPECT_EQ(holidays, 2);

    tmp_tree many;
    many.file("Show.mkv");
    many.file("Show.ass");
    for (int i = 1; i <= 10; i++) {
        // With Show.ass this makes eleven candidates for eight places.
        many.file("Show." + std::to_string(i) + ".srt");
    }
    built m(many.root);
    ASSERT_NE(m.r, nullptr);
    // Object 1 is the single video below the root. Numeric order puts 10 after 9, so Show.9,
    // Show.10 and Show.ass are the three that drop out.
    EXPECT_EQ(sub_names(m.o(1)), (strs{"Show.1.srt", "Show.2.srt", "Show.3.srt", "Show.4.srt",
                                      "Show.5.srt", "Show.6.srt", "Show.7.srt", "Show.8.srt"}));
}

TEST(Scan, SingleFileRoots) {
    tmp_tree t;
    t.file("x/y/clip.mp4", 77);
    t.file("x/y/clip.srt");
    t.file("x/y/Clip.de.vtt");
    t.file("x/y/other.srt");
    t.file("x/y/alone.srt");
    t.file("x/y/readme.txt");
    built b(t.p("x/y/clip.mp4"));
    ASSERT_NE(b.r, nullptr) << b.err;
    check_root(b.r);
    EXPECT_EQ(b.r->kind, 1);
    EXPECT_EQ(b.r->nobj, 1);
    // For a single file the allowed folder is the one that holds it, which the subtitles beside it
    // need.
    EXPECT_EQ(std::string(b.r->allow), t.p("x/y"));
    EXPECT_STREQ(b.o(0).title, "clip");
    EXPECT_EQ(b.o(0).container, 0);
    EXPECT_EQ(b.o(0).size, 77);
    // A file root has its own prefix and the whole file path as root path, so its id differs from
    // the one the same file gets inside a shared folder.
    EXPECT_EQ(std::string(b.o(0).id), expect_id("F:", t.p("x/y/clip.mp4"), ""));
    // Found by listing the file's folder; other.srt and alone.srt have different stems.
    EXPECT_EQ(sub_names(b.o(0)), (strs{"clip.srt", "Clip.de.vtt"}));

    // A subtitle shared by itself is accepted and becomes the object, unlike one met during a
    // folder scan.
    built s(t.p("x/y/alone.srt"));
    ASSERT_NE(s.r, nullptr);
    EXPECT_EQ(s.o(0).mclass, MC_SUB);
    EXPECT_STREQ(s.o(0).title, "alone");
}

TEST(Scan, RefusedAndFailedPaths) {
    tmp_tree t;
    t.file("notes.txt");
    // A file without a media type and a device are refused by what they are; a path that does not
    // exist fails at stat.
    struct {
        std::string path;
        int why;
        std::string msg;
    } cases[] = {
        {t.p("notes.txt"), BUILD_REFUSED, "not a media file (unknown extension): " + t.p("notes.txt")},
        {"/dev/null", BUILD_REFUSED, "not a file or folder: /dev/null"},
        // The reason, not the wording, tells a refusal from a failure.
        {t.p("not a folder"), BUILD_FAILED, "cannot stat " + t.p("not a folder")},
    };
    for (const auto &c : cases) {
        built b(c.path);
        EXPECT_EQ(b.r, nullptr) << c.path;
        EXPECT_EQ(b.why, c.why) << c.path;
        EXPECT_EQ(std::string(b.err), c.msg);
    }
}

TEST(Scan, EmptyFolderIsOneContainer) {
    tmp_tree t;
    built b(t.root);
    ASSERT_NE(b.r, nullptr);
    EXPECT_EQ(b.r->nobj, 1);
    EXPECT_EQ(b.o(0).container, 1);
    EXPECT_EQ(b.o(0).nkids, 0);
    // A folder with nothing in it is a normal result, so no warning is left behind.
    EXPECT_STREQ(b.err, "");
}

TEST(Scan, SymbolicLinksStayInsideTheRoot) {
    // A second tree beside the shared one. Its files are playable media, so their location is the
    // one reason to skip them.
    tmp_tree out;
    out.file("outside.mp4");
    out.dir("elsewhere");
    out.file("elsewhere/e.mp4");
    tmp_tree t;
    t.file("a/real.mp4");
    t.file("a/sub/deep.mp3");
    t.link(t.p("a/real.mp4"), "linked.mp4");   // file inside: kept, link's name
    t.link(t.root, "b_to_root");              // the root itself: skipped
    t.link(t.p("a"), "z_to_a");               // folder already listed: skipped
    t.link(t.p("a/sub"), "a/sub2");           // folder listed later via sub: first wins
    t.link(out.p("outside.mp4"), "out.mp4");  // leads out: skipped
    t.link(out.p("elsewhere"), "out_dir");    // leads out: skipped
    t.link(t.p("missing.mp4"), "dangling.mp4");
    built b(t.root);
    ASSERT_NE(b.r, nullptr);
    check_root(b.r);
    // linked.mp4 stays although a/real.mp4 is listed too: only folders are dropped when reached a
    // second time, files are not.
    EXPECT_EQ(kid_titles(b.r, 0), (strs{"a", "linked"}));
    int linked = kid_named(b.r, 0, "linked");
    // Path and id follow the link's own place in the tree, not its target.
    EXPECT_EQ(std::string(b.o(linked).path), t.p("linked.mp4"));
    EXPECT_EQ(std::string(b.o(linked).id), expect_id("D:", t.root, "linked.mp4"));
    int a = kid_named(b.r, 0, "a");
    // sub sorts before sub2, so the real folder is visited first and the link to it is dropped.
    EXPECT_EQ(kid_titles(b.r, a), (strs{"sub", "real"}));
    // The root, a, sub, deep, real and linked.
    EXPECT_EQ(b.r->nobj, 6);
}

TEST(Scan, DepthLimitCutsAt32LevelsWithWarning) {
    tmp_tree t;
    std::string rel;
    for (int i = 1; i <= 40; i++) {
        // Builds d1/d2/.../d40, eight levels deeper than the limit.
        rel += (i > 1 ? "/d" : "d") + std::to_string(i);
    }
    t.dir(rel);
    t.file("top.mp4");
    built b(t.root);
    ASSERT_NE(b.r, nullptr);
    check_root(b.r);
    // The root, d1 to d32, and top.mp4. The file sorts after the folder d1, so it is reached after
    // the cut: the limit ends one branch, not the whole scan.
    EXPECT_EQ(b.r->nobj, 1 + 32 + 1);
    int deepest = 0;
    for (int i = 1; i < b.r->nobj; i++) {
        if (b.o(i).container && strcmp(b.o(i).title, "d32") == 0) {
            deepest = i;
        }
    }
    ASSERT_GT(deepest, 0);
    // The last folder within the limit is kept but appears empty.
    EXPECT_EQ(b.o(deepest).nkids, 0);
    // The build succeeded, so err carries a warning; the wording is shared with the object limit.
    EXPECT_EQ(std::string(b.err), "root " + t.root + " truncated (depth > 32 or > 200000 entries)");
}

TEST(Scan, ObjectLimitKeepsExactly200000) {
    struct stat shm;
    // About 200000 files are created, which is much quicker on the memory-backed /dev/shm when the
    // host has it.
    tmp_tree t(stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) ? "/dev/shm" : "/tmp");
    ASSERT_FALSE(t.root.empty());
    const int folders = 100;
    // 200000 / 100 gives 2000 files per folder, so files alone reach the limit, and the 100
    // folders and the root put the tree 101 entries over it.
    const int per = MAX_OBJECTS / folders;  // with the folders, past the limit
    for (int d = 0; d < folders; d++) {
        std::string dir = "f" + std::to_string(d);
        t.dir(dir);
        for (int i = 0; i < per; i++) {
            t.file(dir + "/" + std::to_string(i) + ".mp3");
        }
    }
    built b(t.root);
    ASSERT_NE(b.r, nullptr);
    EXPECT_EQ(b.r->nobj, MAX_OBJECTS);
    EXPECT_NE(strstr(b.err, "truncated"), nullptr);
    // Cutting the scan short must still leave matching parent and child links and a complete id
    // index.
    check_root(b.r);
}

// Every allocation of a build, failed in turn: the build fails with "out of
// memory" or yields a sound root in which every listed object has a path.
TEST(Scan, AllocationFailuresLeaveSoundRoots) {
    tmp_tree t;
    t.file("A/x.mkv");
    t.file("A/x.srt");
    t.file("A/x.ass");
    t.file("A/B/y.mp3");
    t.file("z.jpg");
    t.link(t.p("z.jpg"), "zz.jpg");
    tmp_tree s;
    s.file("clip.mp4");
    s.file("clip.srt");
    // A folder root and a file root take different paths through the build, so each gets its own
    // sweep.
    for (const std::string &path : {t.root, s.p("clip.mp4")}) {
        int ok = 0;
        int failed = 0;
        for (int k = 1; k < 400; k++) {
            // Arms a failure of the k-th allocation from here; zero means disarmed.
            g_mem_fail_after = k;
            built b(path);
            // The counter reaches zero only if the build made at least k allocations, so it tells
            // whether the failure took place. It must be read before the reset below.
            bool hit = g_mem_fail_after.load() == 0;
            g_mem_fail_after = 0;
            if (b.r == nullptr) {
                EXPECT_STREQ(b.err, "out of memory") << k;
                EXPECT_EQ(b.why, BUILD_FAILED);
                failed++;
            } else {
                // A root returned in spite of a failed allocation must still be consistent.
                check_root(b.r);
                ok++;
            }
            // The build finished with fewer than k allocations, so each of them has been failed
            // once; this undisturbed run must succeed and ends the sweep.
            if (!hit) {
                EXPECT_NE(b.r, nullptr);
                break;
            }
        }
        EXPECT_GT(failed, 0);
        EXPECT_GT(ok, 0);
    }
}

// The listing order and the subtitle rule read plainly, over a folder of
// look-alike names: digit runs with and without leading zeros, case, bytes
// above 127, inner dots, stems that are prefixes of one another, more
// candidates than fit.
TEST(Scan, OrderAndSubtitlesFollowTheRulesOverLookAlikeNames) {
    // The calls next(18), next(3) and next(8) below repeat the sizes of these three tables, so
    // adding an entry means changing them too.
    const char *const pieces[] = {"Ep", "ep", "EP", " ", "1", "01", "10", "x", ".", "a",
                                  "A", "-", "_", "\xc3\xa9", "007", "0", "Z", "9"};
    const char *const videos[] = {"mkv", "mp4", "AVI"};
    const char *const subs[] = {"srt", "SRT", "ass", "vtt", "smi", "sub", "en.srt", "en.ass"};
    tmp_tree t;
    // A set, because the generator may produce a name twice; the folder can therefore hold fewer
    // than 600 files.
    std::set<std::string> names;
    // A fixed seed gives the same names on each run, so a failure can be repeated.
    uint32_t seed = 12345;
    auto next = [&seed](uint32_t n) {
        // A linear congruential generator that relies on unsigned wraparound. The upper half is
        // used because the low bits of such a generator repeat after short periods.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    for (int i = 0; i < 600; i++) {
        // Starting with "ep" keeps a "." piece from making a hidden file, and gives the names a
        // common beginning.
        std::string stem = "ep";
        // Appends one to four pieces; the count is drawn once, when the loop starts.
        for (uint32_t k = 1 + next(4); k > 0; k--) {
            stem += pieces[next(18)];
        }
        bool video = next(3) == 0;
        names.insert(stem + "." + (video ? videos[next(3)] : subs[next(8)]));
    }
    for (const std::string &n : names) {
        t.file(n);
    }
    std::vector<std::string> listing(names.begin(), names.end());
    // Uses natcmp itself, so the test checks that the tree follows that order, not that natcmp is
    // right.
    std::sort(listing.begin(), listing.end(),
              [](const std::string &a, const std::string &b) { return natcmp(a.c_str(), b.c_str()) < 0; });
    built b(t.root);
    ASSERT_NE(b.r, nullptr);
    strs order;
    for (const std::string &n : listing) {
        const mime_ent *m = mime_lookup(n.c_str());
        if (m->mclass == MC_VIDEO) {
            // Subtitle files do not become objects, so the expected children are the videos alone.
            order.push_back(n);
        }
    }
    strs got;
    for (int k = 0; k < b.o(0).nkids; k++) {
        got.push_back(strrchr(b.o(b.o(0).kids[k]).path, '/') + 1);
    }
    EXPECT_EQ(got, order);
    int videos_seen = 0;
    int with_subs = 0;
    for (int k = 0; k < b.o(0).nkids; k++) {
        const dobj &v = b.o(b.o(0).kids[k]);
        std::string fname = strrchr(v.path, '/') + 1;
        // The position of the last dot is also the stem's length: "ep1.x.mkv" gives 5.
        size_t stem = fname.rfind('.');
        strs want;
        // Pass 0 collects srt and pass 1 the other formats, each in listing order, and both share
        // the limit of eight.
        for (int pass = 0; pass < 2; pass++) {
            for (const std::string &n : listing) {
                const mime_ent *m = mime_lookup(n.c_str());
                // For "ep1.mkv" the stem is 3 bytes: "EP1.en.srt" qualifies, but "ep10.srt" has
                // '0' where the dot must be. The length test comes first so that n[stem] stays
                // inside the name.
                bool cand = m != nullptr && m->mclass == MC_SUB && n.size() > stem && n[stem] == '.' &&
                            strncasecmp(n.c_str(), fname.c_str(), stem) == 0;
                if (cand && (strcmp(m->ext, "srt") == 0) == (pass == 0) && want.size() < 8) {
                    want.push_back(n);
                }
            }
        }
        EXPECT_EQ(sub_names(v), want) << fname;
        videos_seen++;
        with_subs += want.empty() ? 0 : 1;
    }
    // These floors make sure the generated names really exercised the rules, not a nearly empty
    // folder.
    EXPECT_GT(videos_seen, 100);
    EXPECT_GT(with_subs, 20);
}

// The loop guard through its growth: folders reached again through links,
// to each other or back to the root, are skipped however many were seen.
TEST(Scan, LoopGuardHoldsAcrossManyFolders) {
    tmp_tree t;
    const int n = 300;
    for (int i = 0; i < n; i++) {
        std::string d = "d" + std::to_string(i);
        t.file(d + "/f.mp3");
        t.link(t.root, d + "/up");
        // The "l" links sort after the "d" folders, so each target has already been listed when
        // its link is reached.
        t.link(t.p(d), "l" + std::to_string(i));
    }
    built b(t.root);
    ASSERT_NE(b.r, nullptr);
    check_root(b.r);
    // The root, 300 folders and 300 files; neither the 300 links to the root nor the 300 to the
    // folders add anything.
    EXPECT_EQ(b.r->nobj, 1 + 2 * n);
    ASSERT_EQ(b.o(0).nkids, n);
    for (int k = 0; k < n; k++) {
        EXPECT_EQ(b.o(b.o(0).kids[k]).title[0], 'd');
    }
}

// A folder that cannot be listed fails the build wherever it sits, with the
// folder and the error in words in the message; one that has gone since its
// status was read lists as empty; a subfolder this process may not read is
// left out and named in the warning, and the root folder itself fails.
TEST(Scan, ListingFailuresFailTheBuild) {
    tmp_tree t;
    t.file("A/B/x.mp4");
    t.file("A/y.mp3");
    t.file("z.mp4");
    t.file("clip.mkv");
    t.file("clip.srt");
    // Untouched, the tree gives seven objects: the root, A, B, x, y, z and clip. Leaving out A/B
    // takes x along and gives 5, leaving out A gives 3; a folder that lists as empty stays itself,
    // giving 6 and 4.
    struct {
        std::string path;
        int call;  // depth first: the root, A, A/B
        int err;
        std::string msg;  // the failure, or the warning of a build that succeeds
        int nobj;         // 0: the build fails
    } cases[] = {
        {t.root, 1, EMFILE, "cannot list " + t.root + ": too many open files in this process", 0},
        {t.root, 2, EIO, "cannot list " + t.p("A") + ": input/output error", 0},
        {t.root, 1, EACCES, "cannot list " + t.root + ": permission denied", 0},
        {t.root, 3, EACCES, "1 unreadable folder or file left out: " + t.p("A/B") + ": permission denied", 5},
        {t.root, 2, EPERM, "1 unreadable folder or file left out: " + t.p("A") + ": operation not permitted", 3},
        {t.root, 3, ENOMEM, "out of memory", 0},
        {t.p("clip.mkv"), 1, EIO, "cannot list " + t.root + ": input/output error", 0},
        {t.root, 3, ENOENT, "", 6},   // A/B is a container without children
        {t.root, 2, ENOTDIR, "", 4},  // A is
        {t.p("clip.mkv"), 1, ENOENT, "", 1},
    };
    for (const auto &c : cases) {
        g_opendir_fail_errno = c.err;
        g_opendir_fail_after = c.call;
        built b(c.path);
        // Disarmed at once, so a count that was not used up cannot hit a later build.
        g_opendir_fail_after = 0;
        if (c.nobj > 0) {
            ASSERT_NE(b.r, nullptr) << c.err << " " << b.err;
            check_root(b.r);
            EXPECT_EQ(b.r->nobj, c.nobj) << c.err;
            EXPECT_EQ(std::string(b.err), c.msg);
            // A folder that has vanished is not counted as unreadable; one refused for lack of
            // permission is.
            EXPECT_EQ(b.r->unreadable, c.msg.empty() ? 0 : 1);
        } else {
            EXPECT_EQ(b.r, nullptr) << c.err;
            EXPECT_EQ(b.why, BUILD_FAILED);
            EXPECT_EQ(std::string(b.err), c.msg);
        }
    }
}

// The same with the system's own failure: a process out of descriptors.
TEST(Scan, RunningOutOfDescriptorsFailsTheBuild) {
    tmp_tree t;
    t.file("A/x.mp4");
    std::string want = "cannot list " + t.root + ": too many open files in this process";
    // The limit is lowered in a child process, so the test runner keeps its own descriptors.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct rlimit rl = {32, 32};
        int ok = setrlimit(RLIMIT_NOFILE, &rl) == 0;
        // Uses up the descriptors: open fails before 64 rounds because the limit is 32. They are
        // left open so that root_build finds none to list the folder with.
        for (int i = 0; ok && i < 64 && open("/dev/null", O_RDONLY) >= 0; i++) {
        }
        char err[512] = "";
        int why = 0;
        sroot *r = ok ? root_build(t.root.c_str(), err, sizeof err, &why) : nullptr;
        // The verdict travels as the exit status, since a failed expectation in the child would
        // not reach the parent. _exit skips the exit handlers and buffered output copied from the
        // parent.
        _exit(ok && r == nullptr && why == BUILD_FAILED && want == err ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A child killed by a signal counts as a failure too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
