// Search and sorted listings over a hand-built tree: each criteria's result
// against the test's own recursive walk with its own predicate (which
// objects, in which order, TotalMatches, paging), each sort property in
// both directions against a stable sort written here, the errors, and the
// out-of-memory paths of a sorted result.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "hand_tree.h"
#include "ormex_internal.h"

namespace {

// A hand-built root whose own object is titled `title` (an item when file
// is set); identifiers hash the path without the root's marker, and each
// object's update id is one above the one before.
struct tree : hand_tree {
    tree(const char *p, int k, const char *title, const char *file = nullptr)
        : hand_tree(p, k, false, 1) {
        // Object 0 is the root's own object, with parent -1. The fixture and the tests reach it as
        // objs[0], so it has to be added before anything else.
        add(-1, title, file);
    }
    // file: NULL for a container, else a name whose extension picks the row.
    int add(int parent, const char *title, const char *file = nullptr, long long size = 0,
            int64_t mtime = 0) {
        // The container flag comes from the missing file name alone, so an object is a folder
        // exactly when no name is passed.
        return hand_tree::add(parent, file == nullptr, title, file, size, mtime);
    }
};

constexpr int64_t T0 = 1700000000;  // 2023-11-14T22:13:20

// An object together with the root that holds it. parent and kids are indexes into r->objs, so the
// object alone is not enough to find its parent's id. Both pointers are borrowed from the
// fixture's roots and die in TearDown.
struct obj_ref {
    const sroot *r;
    const dobj *o;
};

std::string lower(std::string s) {
    // The cast matters: a plain char may be negative, and tolower is undefined for negative values
    // other than EOF.
    for (char &c : s) c = (char)tolower((unsigned char)c);
    return s;
}

// The modification time as text, so that a predicate can compare it with a partial date. T0 less
// 400 days starts with "2022-10-10", which sorts before "2023" as a string.
std::string date(const dobj *o) {
    char b[32];
    iso8601(o->mtime, b);
    return b;
}

using pred = std::function<bool(const obj_ref &)>;

// Puts two roots straight into g_content: a, a folder tree of 15 objects, and b, a single file
// that is its own root object. Together they give the 16 objects that a search from "0" walks.
// Changing the tree means checking that count and the fixed pages in the sort test.
class Search : public ::testing::Test {
protected:
    sroot *a = nullptr;
    sroot *b = nullptr;
    // Indexes into a->objs as add returned them, not pointers and not ids.
    int music = 0, live = 0, videos = 0, empty = 0, movie = 0;

    void SetUp() override {
        init_once();
        content_guard g;
        // Leftover roots would join each search from "0" and shift the slots filled below, so the
        // registry has to be empty here. TearDown restores that state.
        ASSERT_EQ(g_content.nroots, 0);
        tree t("/media", 0, "Media");
        music = t.add(0, "Music");
        // The titles of these two differ in case and in the length of their number: as bytes '1'
        // sorts before '9', although 10 is greater than 9. Size and date order them in opposite
        // ways too, so a sort by the wrong property shows.
        t.add(music, "Track 10", "t10.mp3", 3000, T0 + 10);
        t.add(music, "track 9", "t9.mp3", 2000, T0 + 30);
        // Three items are titled "Same" and share one date, and two of them share size 2000 as
        // well. These ties are what makes a sort that is not stable visible.
        t.add(music, "Same", "same.mp3", 2000, T0 + 20);
        live = t.add(music, "Live");
        t.add(live, "Same", "same.flac", 500, T0 + 20);
        t.add(live, "Encore", "encore.mp3", 1500, T0 + 5);
        videos = t.add(0, "Videos");
        movie = t.add(videos, "Movie & Co", "movie.mp4", 900000, T0 + 40);
        // 400 days before T0 is in October 2022, which makes this the one file that matches
        // dc:date < "2023".
        t.add(videos, "clip", "clip.mkv", 100, T0 - 86400 * 400);
        int pics = t.add(0, "Pictures");
        t.add(pics, "Same", "same.jpg", 2000, T0 + 20);
        t.add(0, "notes", "notes.srt", 10, T0);
        empty = t.add(0, "Empty");
        a = t.build(g_content.root_update_id);
        // One reference, for the registry slot filled on the next line.
        a->refs = 1;
        g_content.roots[g_content.nroots++] = a;
        tree s("/solo.mp3", 1, "solo", "solo.mp3");
        // The tree constructor takes no size or date, so they are set on object 0 before build.
        // They equal those of two "Same" items, which makes ties that reach across both roots.
        s.objs[0].size = 2000;
        s.objs[0].mtime = T0 + 20;
        b = s.build(g_content.root_update_id);
        b->refs = 1;
        g_content.roots[g_content.nroots++] = b;
    }
    void TearDown() override {
        content_guard g;
        for (int i = 0; i < g_content.nroots; i++) {
            root_free(g_content.roots[i]);
            g_content.roots[i] = nullptr;
        }
        // The count goes back to 0 so that the next SetUp finds an empty registry, and the failure
        // counter below is cleared so that no later test inherits failing allocations.
        g_content.nroots = 0;
        g_mem_fail_after = 0;
    }

    // The test's own walk: the objects below id in depth-first listing order.
    std::vector<obj_ref> below(const std::string &id) {
        std::vector<obj_ref> v;
        // Pre-order: a child is listed before its own descendants, and siblings follow the order
        // of kids. The starting object is not listed by this function.
        std::function<void(const sroot *, int)> rec = [&](const sroot *r, int i) {
            const dobj *o = &r->objs[i];
            for (int k = 0; k < o->nkids; k++) {
                v.push_back({r, &r->objs[o->kids[k]]});
                rec(r, o->kids[k]);
            }
        };
        // The same order as the slots in g_content, a before b; unsorted results are compared with
        // it element by element.
        for (sroot *r : {a, b}) {
            // "0" stands above both roots and is no object in either of them, so each root's own
            // object counts as lying below it. For any other id the starting object is left out.
            if (id == "0") {
                v.push_back({r, &r->objs[0]});
                rec(r, 0);
            }
            for (int i = 0; i < r->nobj; i++) {
                if (id == r->objs[i].id) rec(r, i);
            }
        }
        return v;
    }

    static std::vector<std::string> ids(const std::vector<obj_ref> &v) {
        std::vector<std::string> out;
        for (const obj_ref &x : v) out.push_back(x.o->id);
        return out;
    }

    // What one call gave back. text holds only what the call itself appended, and ids are read out
    // of that text, so they show what a client would see and not internal state.
    struct result {
        int code;
        std::vector<std::string> ids;
        int returned;
        int total;
        unsigned uid;
        std::string text;
    };

    // The identifiers of the elements of a document, in order.
    static std::vector<std::string> doc_ids(const std::string &d) {
        std::vector<std::string> v;
        // The leading space keeps out attributes whose names merely end in id. The pattern is 5
        // characters long: a match at 10 starts the value at 15, and with the closing quote at 17
        // the length is 17 - 10 - 5 = 2.
        for (size_t p = d.find(" id=\""); p != std::string::npos; p = d.find(" id=\"", p + 1)) {
            v.push_back(d.substr(p + 5, d.find('"', p + 5) - p - 5));
        }
        return v;
    }

    // Parses both texts and runs the search without holding the content guard, unlike
    // browse_sorted. The checks are EXPECT because gtest's ASSERT macros return without a value
    // and so do not compile in a function that returns one. The defaults mean no sort, and a first
    // page without a count of its own.
    result run(const std::string &id, const std::string &crit, const std::string &sort = "",
               int start = 0, int count = 0) {
        srch_expr e;
        sort_spec k;
        result res = {};
        EXPECT_EQ(search_parse(crit.data(), crit.size(), &e), 0) << crit;
        EXPECT_EQ(sort_parse(sort.data(), sort.size(), &k), 0) << sort;
        sbuf o = {};
        // Text that is in the buffer beforehand must survive the call, failed calls included. It
        // is checked and cut off again below, so callers see only the appended part.
        sb_puts(&o, "keep");
        // A marker value: the error tests look for it afterwards to show that a failed search
        // leaves the update id alone.
        res.uid = 12345u;
        res.code = search_run(&o, id.c_str(), &e, &k, start, count, FF_ALL, &res.returned,
                              &res.total, &res.uid);
        res.text = sb_str(&o);
        EXPECT_EQ(res.text.compare(0, 4, "keep"), 0);
        res.text.erase(0, 4);
        res.ids = doc_ids(res.text);
        sb_free(&o);
        return res;
    }

    result browse_sorted(const std::string &id, const std::string &sort, int start = 0,
                         int count = 0) {
        sort_spec k;
        EXPECT_EQ(sort_parse(sort.data(), sort.size(), &k), 0) << sort;
        sbuf o = {};
        result res = {};
        res.uid = 12345u;
        // didl_children_sorted is called with the content guard held, where run calls search_run
        // without it. The guard lasts until the function returns.
        content_guard g;
        res.code = didl_children_sorted(&o, id.c_str(), &k, start, count, FF_ALL, &res.returned,
                                        &res.total, &res.uid);
        res.text = sb_str(&o);
        res.ids = doc_ids(res.text);
        sb_free(&o);
        return res;
    }
};

TEST_F(Search, CriteriaAgainstAnIndependentWalk) {
    std::string music_id = a->objs[music].id;
    std::string movie_id = a->objs[movie].id;
    // Each predicate states the expected matches without using the parser. Some rules the rows pin
    // down: text comparison ignores case; derivedfrom goes by whole dotted steps, so
    // "object.item.audio" does not match audioItem; a property without a value fails every
    // comparison, != included, and is matched only by exists false.
    const struct {
        std::string crit;
        pred want;
    } cases[] = {
        {"*", [](const obj_ref &) { return true; }},
        {"upnp:class derivedfrom \"object.item.audioItem\"",
         [](const obj_ref &x) { return x.o->mclass == MC_AUDIO; }},
        {"upnp:class derivedfrom \"OBJECT.ITEM\"", [](const obj_ref &x) { return !x.o->container && x.o->mclass != MC_SUB; }},
        {"upnp:class derivedfrom \"object.item.audio\"", [](const obj_ref &) { return false; }},
        {"upnp:class derivedfrom \"object.container\"",
         [](const obj_ref &x) { return x.o->container != 0; }},
        {"upnp:class = \"object.item.videoitem\"",
         [](const obj_ref &x) { return x.o->mclass == MC_VIDEO; }},
        {"upnp:class exists false", [](const obj_ref &x) { return x.o->mclass == MC_SUB; }},
        {"dc:title = \"same\"", [](const obj_ref &x) { return lower(x.o->title) == "same"; }},
        {"dc:title contains \"TRACK\"",
         [](const obj_ref &x) { return lower(x.o->title).find("track") != std::string::npos; }},
        {"dc:title doesNotContain \"e\"",
         [](const obj_ref &x) { return lower(x.o->title).find('e') == std::string::npos; }},
        {"dc:title < \"m\"", [](const obj_ref &x) { return lower(x.o->title) < "m"; }},
        {"dc:title >= \"Track 10\"", [](const obj_ref &x) { return lower(x.o->title) >= "track 10"; }},
        // Numbers compare as numbers: 900000 > 1000 although "9" > "1" holds for texts too,
        // and 500 < 1000 though "5" > "1".
        {"res@size < \"1000\"",
         [](const obj_ref &x) { return !x.o->container && x.o->size < 1000; }},
        {"res@size >= \"2000\" and res@size != \"3000\"",
         [](const obj_ref &x) { return !x.o->container && x.o->size >= 2000 && x.o->size != 3000; }},
        {"res@size = \"2k\"", [](const obj_ref &) { return false; }},
        {"res@size exists true", [](const obj_ref &x) { return !x.o->container; }},
        // and binds tighter than or; parentheses regroup.
        {"dc:title = \"Live\" or res@size < \"200\" and upnp:class derivedfrom \"object.item\"",
         [](const obj_ref &x) {
             // "and" is taken first here, so the folder Live matches by its title alone. In the
             // next row the parentheses put the class test on both sides and Live, being a
             // container, drops out.
             return std::string(x.o->title) == "Live" ||
                    (!x.o->container && x.o->size < 200 && x.o->mclass != MC_SUB);
         }},
        {"(dc:title = \"Live\" or res@size < \"200\") and upnp:class derivedfrom \"object.item\"",
         [](const obj_ref &x) { return !x.o->container && x.o->size < 200 && x.o->mclass != MC_SUB; }},
        {"dc:date >= \"2023-11-14T22:13:40\"",
         [](const obj_ref &x) { return !x.o->container && x.o->mtime >= T0 + 20; }},
        {"dc:date < \"2023\"", [](const obj_ref &x) { return !x.o->container && date(x.o) < "2023"; }},
        {"@parentID = \"" + music_id + "\"",
         [&](const obj_ref &x) { return x.o->parent >= 0 && music_id == x.r->objs[x.o->parent].id; }},
        {"@parentID = \"0\"", [](const obj_ref &x) { return x.o->parent < 0; }},
        {"@id = \"" + movie_id + "\"", [&](const obj_ref &x) { return movie_id == x.o->id; }},
        {"@refID exists false", [](const obj_ref &) { return true; }},
        {"@refID exists true", [](const obj_ref &) { return false; }},
        {"@refID = \"x\" or @refID != \"x\"", [](const obj_ref &) { return false; }},
        // Properties not read yet, and unknown ones, match nothing; unknown even when negated.
        {"upnp:artist exists false and upnp:album exists false",
         [](const obj_ref &) { return true; }},
        {"upnp:artist = \"x\" or dc:creator contains \"\" or upnp:genre exists true or "
         "upnp:originalTrackNumber >= \"0\" or res@duration > \"0:00:00\"",
         [](const obj_ref &) { return false; }},
        {"x:mood = \"calm\"", [](const obj_ref &) { return false; }},
        {"x:mood exists false", [](const obj_ref &) { return false; }},
        {"x:mood doesNotContain \"a\" or dc:title = \"clip\"",
         [](const obj_ref &x) { return std::string(x.o->title) == "clip"; }},
    };
    for (const auto &c : cases) {
        // Three starting points: above both roots, inside one folder, and at a root's own object,
        // which must then be missing from its own result.
        for (const std::string &from : {std::string("0"), music_id, std::string(a->objs[0].id)}) {
            SCOPED_TRACE(c.crit + " from " + from);
            std::vector<obj_ref> want;
            for (const obj_ref &x : below(from)) {
                // Filtering keeps the walk's order, and that is the order an unsorted search has
                // to give.
                if (c.want(x)) want.push_back(x);
            }
            result r = run(from, c.crit);
            ASSERT_EQ(r.code, 0);
            EXPECT_EQ(r.ids, ids(want));
            // No count is passed and the tree is small, so everything fits on one page and both
            // numbers equal the size of the match list.
            EXPECT_EQ(r.total, (int)want.size());
            EXPECT_EQ(r.returned, (int)want.size());
        }
    }
}

TEST_F(Search, PagingAndUpdateIds) {
    std::vector<std::string> all = ids(below("0"));
    // 15 objects in a and 1 in b. The page positions below are chosen around this number.
    ASSERT_EQ(all.size(), 16u);
    // The pages cover a middle slice, a count that runs past the last object, a start exactly at
    // the end, a start beyond it, and a large count.
    const struct {
        int start, count;
    } pages[] = {{0, 0}, {0, 1}, {3, 5}, {15, 10}, {16, 0}, {40, 3}, {0, 5001}};
    for (const auto &p : pages) {
        SCOPED_TRACE(std::to_string(p.start) + "," + std::to_string(p.count));
        for (const char *sort : {"", "+dc:title"}) {
            std::vector<std::string> base = ids(below("0"));
            // The sorted base is the search's own full result, so this loop checks only how pages
            // are cut from it. The order itself is checked in EverySortPropertyBothWaysStable.
            if (sort[0] != 0) base = run("0", "*", sort).ids;
            result r = run("0", "*", sort, p.start, p.count);
            ASSERT_EQ(r.code, 0);
            // The total counts all matches whatever the page, even when the page is empty.
            EXPECT_EQ(r.total, 16);
            // Clamped so that the iterators below stay inside base: a start of 40 becomes 16,
            // which gives an empty slice. Page {15, 10} runs from 15 to min(16, 25) = 16 and holds
            // one id.
            size_t from = std::min((size_t)p.start, base.size());
            // A count of 0 asks for as many as allowed, and a greater count than MAX_BROWSE is cut
            // down to it.
            size_t lim = p.count == 0 || p.count > MAX_BROWSE ? MAX_BROWSE : p.count;
            size_t to = std::min(base.size(), from + lim);
            std::vector<std::string> want(base.begin() + from, base.begin() + to);
            EXPECT_EQ(r.ids, want);
            EXPECT_EQ(r.returned, (int)want.size());
            EXPECT_EQ(r.uid, g_content.root_update_id);
        }
    }
    result r = run(a->objs[music].id, "*");
    // Below a container the reported id is that container's own update id; from "0" it is the
    // registry's root_update_id, as checked in the loop above.
    EXPECT_EQ(r.uid, a->objs[music].update_id);
    // An empty page is still a whole document.
    r = run("0", "dc:title = \"nothing\"");
    EXPECT_EQ(r.total, 0);
    // 12 is the length of the closing tag.
    EXPECT_EQ(r.text.substr(r.text.size() - 12), "</DIDL-Lite>");
    EXPECT_EQ(r.text.find("<DIDL-Lite"), 0u);
    // Containers in results are searchable and carry their real parent.
    r = run("0", "dc:title = \"Live\"");
    // The parent is Music although the search started at "0". The match also fixes the order of
    // these attributes.
    EXPECT_NE(r.text.find(std::string("<container id=\"") + a->objs[live].id + "\" parentID=\"" +
                          a->objs[music].id + "\" restricted=\"1\" searchable=\"1\""),
              std::string::npos);
}

TEST_F(Search, Errors) {
    // A negative start or count is refused with 402.
    EXPECT_EQ(run("0", "*", "", -1, 0).code, 402);
    EXPECT_EQ(run("0", "*", "", 0, -1).code, 402);
    result r = run("ffffffffffffffff", "*");
    // For an unknown id nothing is appended, the total is 0 and the update id keeps run's marker.
    EXPECT_EQ(r.code, 701);
    EXPECT_EQ(r.text, "");
    EXPECT_EQ(r.total, 0);
    EXPECT_EQ(r.uid, 12345u);
    // The id begins with "0" but is not "0", so matching only the first character would wrongly
    // accept it.
    EXPECT_EQ(run("0123", "*").code, 701);
    // Items exist but have nothing below them to search, hence 720 and not 701. That holds for b's
    // root object too, since that root is a file.
    EXPECT_EQ(run(a->objs[movie].id, "*").code, 720);
    EXPECT_EQ(run(b->objs[0].id, "*").code, 720);
    EXPECT_EQ(run(a->objs[empty].id, "*").total, 0);
}

// The order the test expects: a stable sort by its own comparison, with
// objects without a value before those with one.
int want_cmp(int prop, const obj_ref &x, const obj_ref &y) {
    // Gives the number to compare, or false when the object has none. Containers have no size or
    // date, and no object in this tree has a track number or a duration, so for those two
    // properties all objects tie.
    auto num = [&](const dobj *o, long long *v) -> bool {
        if (o->container) return false;
        if (prop == SP_SIZE) *v = o->size;
        else if (prop == SP_DATE) *v = o->mtime;
        else return false;
        return true;
    };
    if (prop == SP_SIZE || prop == SP_DATE || prop == SP_TRACK || prop == SP_DURATION) {
        long long a = 0, b = 0;
        bool ha = num(x.o, &a), hb = num(y.o, &b);
        // Exactly one side has a value: the one without comes first. When neither has one, a and b
        // are both still 0 and the next line reports a tie.
        if (ha != hb) return ha ? 1 : -1;
        return a < b ? -1 : a > b;
    }
    // The text to compare, or null when there is none: MC_SUB items have no class, and album and
    // artist are missing from each object of the tree.
    auto text = [&](const dobj *o) -> const char * {
        if (prop == SP_TITLE) return o->title;
        if (prop == SP_CLASS && o->container) return "object.container.storageFolder";
        if (prop == SP_CLASS && o->mclass != MC_SUB) return mclass_upnp(o->mclass);
        return nullptr;
    };
    // Null texts are passed on, so for text properties the place of missing values rests on
    // natcmp, while the numeric branch decides it by itself.
    return natcmp(text(x.o), text(y.o));
}

// Takes the list by value, so the caller's walk order stays intact. Objects that tie on all keys
// keep that order.
std::vector<obj_ref> want_sorted(std::vector<obj_ref> v, const std::vector<std::pair<int, bool>> &keys) {
    std::stable_sort(v.begin(), v.end(), [&](const obj_ref &x, const obj_ref &y) {
        for (const auto &k : keys) {
            int c = want_cmp(k.first, x, y);
            // Descending turns the comparison round instead of reversing the finished list, so
            // ties stay in walk order both ways: sizes 2000 (first), 3000, 2000 (second) become
            // 3000, 2000 (first), 2000 (second).
            if (c != 0) return k.second ? c > 0 : c < 0;
        }
        // Equal objects must compare as not less in both directions; std::stable_sort requires
        // that of its comparison.
        return false;
    });
    return v;
}

TEST_F(Search, EverySortPropertyBothWaysStable) {
    const struct {
        const char *name;
        int prop;
    } props[] = {{"dc:title", SP_TITLE},       {"dc:date", SP_DATE},
                 {"upnp:class", SP_CLASS},     {"upnp:album", SP_ALBUM},
                 {"upnp:artist", SP_ARTIST},   {"upnp:originalTrackNumber", SP_TRACK},
                 {"res@size", SP_SIZE},        {"res@duration", SP_DURATION}};
    std::string music_id = a->objs[music].id;
    for (const auto &p : props) {
        for (bool desc : {false, true}) {
            std::string sort = std::string(desc ? "-" : "+") + p.name;
            SCOPED_TRACE(sort);
            result r = run("0", "*", sort);
            ASSERT_EQ(r.code, 0);
            EXPECT_EQ(r.ids, ids(want_sorted(below("0"), {{p.prop, desc}})));
            // The second and third of the five items below Music. Ascending by size they are 500,
            // 1500, 2000, 2000, 3000, so the page holds Encore and track 9, which ties with Same
            // but comes earlier in the walk.
            r = run(music_id, "upnp:class derivedfrom \"object.item\"", sort, 1, 2);
            std::vector<obj_ref> m;
            for (const obj_ref &x : below(music_id)) {
                if (!x.o->container) m.push_back(x);
            }
            std::vector<std::string> w = ids(want_sorted(m, {{p.prop, desc}}));
            EXPECT_EQ(r.ids, std::vector<std::string>(w.begin() + 1, w.begin() + 3));
            EXPECT_EQ(r.total, (int)m.size());
            // The same order on BrowseDirectChildren of the root container and of a folder.
            std::vector<obj_ref> roots = {{a, &a->objs[0]}, {b, &b->objs[0]}};
            // The direct children of "0" are the two root objects.
            EXPECT_EQ(browse_sorted("0", sort).ids, ids(want_sorted(roots, {{p.prop, desc}})));
            std::vector<obj_ref> kids;
            // Only the four direct children, Live among them but not what is inside it, where the
            // search above went all the way down.
            for (int i = 0; i < a->objs[music].nkids; i++) {
                kids.push_back({a, &a->objs[a->objs[music].kids[i]]});
            }
            result br = browse_sorted(music_id, sort, 1, 2);
            std::vector<std::string> wk = ids(want_sorted(kids, {{p.prop, desc}}));
            EXPECT_EQ(br.ids, std::vector<std::string>(wk.begin() + 1, wk.begin() + 3));
            EXPECT_EQ(br.total, (int)kids.size());
            EXPECT_EQ(br.uid, a->objs[music].update_id);
        }
    }
    // Several keys: the later ones break the ties of the earlier ones.
    result r = run("0", "*", "+res@size,-dc:date,+dc:title");
    // Four items have size 2000. The newest, track 9, leads them; the other three share a date and
    // are ordered by title, and the two "Same" among them stay in walk order.
    EXPECT_EQ(r.ids, ids(want_sorted(below("0"), {{SP_SIZE, false}, {SP_DATE, true}, {SP_TITLE, false}})));
    r = run("0", "*", "-upnp:class,+dc:title");
    EXPECT_EQ(r.ids, ids(want_sorted(below("0"), {{SP_CLASS, true}, {SP_TITLE, false}})));
}

TEST_F(Search, SortedBrowseErrors) {
    // The refusals are the same codes that Search.Errors expects, and an empty folder is again a
    // success with nothing in it.
    EXPECT_EQ(browse_sorted("0", "+dc:title", -1, 0).code, 402);
    EXPECT_EQ(browse_sorted("ffffffffffffffff", "+dc:title").code, 701);
    EXPECT_EQ(browse_sorted(a->objs[movie].id, "+dc:title").code, 720);
    result r = browse_sorted(a->objs[empty].id, "+dc:title");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.total, 0);
    EXPECT_EQ(r.ids.size(), 0u);
}

TEST_F(Search, SortedResultOutOfMemoryAppendsNothing) {
    // k picks the allocation that fails, the first or the second one made by the call under test.
    for (int k : {1, 2}) {
        SCOPED_TRACE(k);
        srch_expr e;
        sort_spec s;
        ASSERT_EQ(search_parse("*", 1, &e), 0);
        ASSERT_EQ(sort_parse("+dc:title", 9, &s), 0);
        sbuf o = {};
        sb_puts(&o, "keep");
        // Start values that differ from what a success would leave: the failure must set total to
        // 0 and must not touch uid.
        int ret = -1, total = -1;
        unsigned uid = 7;
        // Set only now, after parsing and after "keep" is stored, so that the count covers the
        // call alone. It is cleared straight after the call, before the checks read the buffer.
        g_mem_fail_after = k;
        int code = search_run(&o, "0", &e, &s, 0, 0, FF_ALL, &ret, &total, &uid);
        g_mem_fail_after = 0;
        EXPECT_EQ(code, 501);
        // Not even the opening of a document may remain: the buffer ends up as it was before the
        // call.
        EXPECT_STREQ(sb_str(&o), "keep");
        EXPECT_EQ(total, 0);
        EXPECT_EQ(uid, 7u);
        {
            // The inner block releases the guard before the next round, in which search_run is
            // again called without it. The buffer is reused and must still hold just "keep".
            content_guard g;
            g_mem_fail_after = k;
            code = didl_children_sorted(&o, "0", &s, 0, 0, FF_ALL, &ret, &total, &uid);
            g_mem_fail_after = 0;
        }
        EXPECT_EQ(code, 501);  // the list of the two roots, then the sort's room
        EXPECT_STREQ(sb_str(&o), "keep");
        sb_free(&o);
    }
}

}  // namespace
