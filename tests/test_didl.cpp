// DIDL-Lite rendering: Filter flags, pages of children, metadata of one
// object, the error codes, and the exported views with their status.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hand_tree.h"
#include "ormex_internal.h"
#include "tmp_tree.h"

namespace {

// Every document starts with exactly this text, and several tests compare whole documents by
// string equality. A changed namespace order or a changed space therefore fails them. An empty
// page is still OPEN followed by CLOSE.
const std::string OPEN =
    "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\""
    " xmlns:dc=\"http://purl.org/dc/elements/1.1/\""
    " xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\""
    " xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\""
    " xmlns:sec=\"http://www.sec.co.kr/\">";
const std::string CLOSE = "</DIDL-Lite>";
// Fourth field of protocolInfo as expected for the video items, both mp4 and matroska. The jpeg
// case in ClassesTitlesAndEscaping spells out its own text, because its flags differ.
const std::string AV_4TH =
    "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";

// A hand-built root of kind k at p, its own object first: a container for
// a folder, an item for a single file.
struct tree : hand_tree {
    // The root's own object is added here with parent -1 and so gets index 0. That is why the
    // tests pass 0 as the parent when they add children, and read the root's id from objs[0]. A
    // folder has no file name; a single file passes its whole path.
    tree(const char *p, int k) : hand_tree(p, k, true, 0) {
        add(-1, k == 0, base(p), k == 0 ? nullptr : p);
    }
    // The result points into p, so nothing is allocated and p must outlive it. A path without a
    // slash is returned whole, and one ending in a slash gives an empty name.
    static const char *base(const char *p) {
        const char *s = strrchr(p, '/');
        return s != nullptr ? s + 1 : p;
    }
};

int count_of(const std::string &s, const std::string &what) {
    int n = 0;
    // The search resumes one character after the last match, so overlapping matches would count
    // too. Callers pass an element name with its opening bracket and a trailing space, which
    // matches neither closing tags nor longer names.
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) {
        n++;
    }
    return n;
}

bool has(const std::string &s, const std::string &what) {
    return s.find(what) != std::string::npos;
}

// Feeds a document to xmllint; true when it parses. Skips when not installed.
bool xmllint_ok(const std::string &doc) {
    // The parser's error output is sent to its standard output, which it shares with the test run,
    // so its complaint appears beside the failed expectation.
    FILE *f = popen("xmllint --noout - 2>&1", "w");
    if (f == nullptr) {
        return false;
    }
    fwrite(doc.data(), 1, doc.size(), f);
    // pclose waits for the parser and returns its wait status, which is zero when it exited
    // normally with code 0. The document has to be written in full before this, since closing the
    // pipe is what ends the input.
    return pclose(f) == 0;
}

bool have_xmllint(void) {
    // The shell's own lookup is used, so a missing program gives a non-zero status without the
    // parser being run.
    return system("command -v xmllint >/dev/null 2>&1") == 0;
}

std::string id_of(const std::string &key) {
    return ormex_object_id_for_path(key.c_str());
}

// Registers hand-built roots directly in g_content and takes them out again,
// so each case starts from an empty directory.
class Didl : public ::testing::Test {
protected:
    void SetUp() override {
        init_once();
        plat_guard g(&g_lock);
        // reg() appends at nroots, and TearDown frees every root it finds. A root left by
        // something else would shift the expected counts and order, so the case stops here if
        // there is one.
        ASSERT_EQ(g_content.nroots, 0);
        saved_base = g_content.base_url;
    }
    // Roots made by a real scan go through content_clear first, before the guard is taken. The
    // loop then frees whatever is still registered, which for the hand-built cases is all that
    // reg() added.
    void TearDown() override {
        if (scanned) {
            content_clear();
        }
        plat_guard g(&g_lock);
        for (int i = 0; i < g_content.nroots; i++) {
            root_free(g_content.roots[i]);
            g_content.roots[i] = nullptr;
        }
        g_content.nroots = 0;
        // The base URL is global and some cases replace it. It is put back because
        // ScannedFoldersThroughTheExportedViews expects the loopback default in its links.
        content_set_base_url(saved_base.c_str());
        // Zero switches the simulated allocation failure off, so a count still armed cannot reach
        // the next case.
        g_mem_fail_after = 0;
    }
    // Builds the root and stores it in the next free slot with one reference, held by the
    // registry. The returned pointer is borrowed: tests read ids through it or alter its objects,
    // and must not free it, since TearDown does.
    sroot *reg(tree &t) {
        plat_guard g(&g_lock);
        sroot *r = t.build(g_content.root_update_id);
        r->refs = 1;
        g_content.roots[g_content.nroots++] = r;
        return r;
    }
    void set_base(const char *url) {
        plat_guard g(&g_lock);
        content_set_base_url(url);
    }
    // What one call produced. The helpers fill it with marker values before the call, so a test
    // can tell a field that was written from one that was left alone.
    struct page {
        int code;
        std::string text;
        int returned;
        int total;
        unsigned uid;
    };
    // Renders a page under the lock into a buffer that already holds a few characters. The prefix
    // must survive success and failure alike, and is cut off before the text is returned. The
    // counts start at -1, so the zeros expected after an error prove they were written, while
    // 12345 in uid shows that it was not touched. Since it takes g_lock itself, it is called
    // without the lock held.
    page children(const char *id, int start, int count, int flags = FF_ALL) {
        plat_guard g(&g_lock);
        sbuf b = {};
        sb_puts(&b, "keep");
        page p = {0, "", -1, -1, 12345u};
        p.code = didl_children(&b, id, start, count, flags, &p.returned, &p.total, &p.uid);
        p.text = sb_str(&b);
        EXPECT_EQ(p.text.compare(0, 4, "keep"), 0);
        p.text.erase(0, 4);
        EXPECT_EQ(b.oom, 0);
        sb_free(&b);
        return p;
    }
    // Counterpart of children() for a single object. There is no prefix here, and returned and
    // total simply stay 0, as didl_metadata has no such outputs.
    page metadata(const char *id, int flags = FF_ALL) {
        plat_guard g(&g_lock);
        sbuf b = {};
        page p = {0, "", 0, 0, 12345u};
        p.code = didl_metadata(&b, id, flags, &p.uid);
        p.text = sb_str(&b);
        sb_free(&b);
        return p;
    }
    std::string saved_base;
    bool scanned = false;  // roots came from real folders: the registry frees them
};

TEST(FilterFlags, Table) {
    // The lengths are 1 + 51 + 11 = 63 characters, and 64 for the next string. The table expects
    // the 63-character entry to be recognised by its ending and the 64-character one to be
    // ignored, which pins the longest entry that is examined.
    std::string p63 = "x" + std::string(51, 'y') + "@childCount";
    std::string p64 = "x" + p63;
    ASSERT_EQ(p63.size(), 63u);
    // A null filter, or a star anywhere in the list, selects everything, whereas an empty or blank
    // filter selects nothing. Names are case-sensitive, and an attribute of res brings FF_RES with
    // it even when its own name is unknown, as with the capital D in Duration. The entry expecting
    // 31 names five parts whose flags add up to that number.
    struct {
        const char *f;
        int want;
    } cases[] = {
        {nullptr, 255},
        {"*", 255},
        {"dc:title,*", 255},
        {"  *  ", 255},
        {"", 0},
        {"    ", 0},
        {"dc:title", 0},
        {"res", FF_RES},
        {"res@size", FF_RES | FF_SIZE},
        {"res@duration", FF_RES | FF_RES_ATTRS},
        {"res@nrAudioChannels", FF_RES | FF_RES_ATTRS},
        {"res@Duration", FF_RES},
        {"upnp:artist", FF_TAGS},
        {"dc:creator,upnp:originalTrackNumber", FF_TAGS},
        {"upnp:albumArtURI", FF_ART},
        {"upnp:albumArtURI@dlna:profileID", 0},
        {"res,sec:CaptionInfoEx", FF_RES | FF_CAPTION},
        {"sec:CaptionInfoEx", FF_CAPTION},
        {"sec:CaptionInfo", FF_CAPTION},
        {"sec:CaptionInfoExt", 0},
        {" res , dc:date ", FF_RES | FF_DATE},
        {"RES", 0},
        {"dc:Date", 0},
        {"upnp:album@childCount", FF_CHILDCOUNT},
        {"@childCount", FF_CHILDCOUNT},
        {p63.c_str(), FF_CHILDCOUNT},
        {p64.c_str(), 0},
        {",,res@size,,", FF_RES | FF_SIZE},
        {"dc:title,res,res@size,sec:CaptionInfo,container@childCount,dc:date", 31},
        {"dc:date\t", 0},  // only the space character is trimmed
        {"\tres", 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(filter_flags(c.f), c.want) << (c.f != nullptr ? c.f : "(null)");
    }
}

TEST_F(Didl, RootChildrenInRegistrationOrderWithPaging) {
    tree a("/srv/Movies", 0);
    // One child in Movies and none in Music gives the two containers different childCount values,
    // 1 and 0.
    a.add(0, true, "Kids");
    tree b("/srv/Music", 0);
    tree c("/srv/clip.mp4", 1);
    sroot *ra = reg(a);
    sroot *rb = reg(b);
    sroot *rc = reg(c);

    // A count of 0 asks for everything from start on, up to the page limit tested in
    // PageSizeIsBoundedBy5000.
    page p = children("0", 0, 0);
    ASSERT_EQ(p.code, 0);
    EXPECT_EQ(p.returned, 3);
    EXPECT_EQ(p.total, 3);
    EXPECT_EQ(p.uid, g_content.root_update_id);
    size_t ia = p.text.find(std::string("<container id=\"") + ra->objs[0].id + "\" parentID=\"0\"");
    size_t ib = p.text.find(std::string("<container id=\"") + rb->objs[0].id + "\" parentID=\"0\"");
    size_t ic = p.text.find(std::string("<item id=\"") + rc->objs[0].id + "\" parentID=\"0\"");
    ASSERT_NE(ia, std::string::npos);
    ASSERT_NE(ib, std::string::npos);
    ASSERT_NE(ic, std::string::npos);
    // Comparing the positions proves the order of registration, which a check for presence alone
    // would not.
    EXPECT_LT(ia, ib);
    EXPECT_LT(ib, ic);
    EXPECT_TRUE(has(p.text, "childCount=\"1\"><dc:title>Movies</dc:title>"));

    // Start counts from zero, so start 1 with count 1 yields just the second root. The total still
    // reports all three, since a client needs it to know how far to page.
    p = children("0", 1, 1);
    ASSERT_EQ(p.code, 0);
    EXPECT_EQ(p.returned, 1);
    EXPECT_EQ(p.total, 3);
    EXPECT_EQ(p.text, OPEN + "<container id=\"" + rb->objs[0].id +
                          "\" parentID=\"0\" restricted=\"1\" searchable=\"1\" childCount=\"0\">"
                          "<dc:title>Music</dc:title><upnp:class>object.container.storageFolder"
                          "</upnp:class></container>" + CLOSE);

    // A start equal to the total, just past it or far beyond it is not an error: the document is
    // complete but empty, and the total remains 3.
    for (int start : {3, 4, 1 << 30}) {
        p = children("0", start, 10);
        ASSERT_EQ(p.code, 0);
        EXPECT_EQ(p.text, OPEN + CLOSE);
        EXPECT_EQ(p.returned, 0);
        EXPECT_EQ(p.total, 3);
    }
}

TEST_F(Didl, PageSizeIsBoundedBy5000) {
    tree t("/srv/Many", 0);
    // One child more than the limit is the smallest folder for which the limit shows. The titles
    // carry the index, so the edges of a page can be recognised.
    for (int i = 0; i < 5001; i++) {
        t.add(0, false, ("f" + std::to_string(i)).c_str(), "f.mp3", i, 0);
    }
    sroot *r = reg(t);
    const char *id = r->objs[0].id;
    // Two bounds apply, the page limit and what is left after start. From 4999 with count 5, only
    // the children 4999 and 5000 remain, so 2 are returned. From 5000 with count 0 there is 1.
    // Counts of 0, 5001 and the largest int are all cut to 5000.
    struct {
        int start;
        int count;
        int want;
    } cases[] = {
        {0, 0, 5000}, {5000, 0, 1}, {0, 5001, 5000}, {0, 5000, 5000}, {0, 3, 3},
        {4999, 5, 2}, {5001, 0, 0}, {0, 0x7fffffff, 5000},
    };
    for (const auto &c : cases) {
        page p = children(id, c.start, c.count);
        ASSERT_EQ(p.code, 0);
        EXPECT_EQ(p.returned, c.want) << c.start << "," << c.count;
        EXPECT_EQ(count_of(p.text, "<item "), c.want) << c.start << "," << c.count;
        EXPECT_EQ(p.total, 5001);
    }
    // The second page begins exactly where the first one ended: f5000 is on it and f4999 is not,
    // so no child is repeated or lost between pages.
    page last = children(id, 5000, 0);
    EXPECT_TRUE(has(last.text, "<dc:title>f5000</dc:title>"));
    EXPECT_FALSE(has(last.text, "<dc:title>f4999</dc:title>"));
}

TEST_F(Didl, ErrorsLeaveTheBufferAsItWas) {
    tree t("/srv/Err", 0);
    int item = t.add(0, false, "song", "song.mp3");
    sroot *r = reg(t);
    std::string folder = r->objs[0].id;
    std::string song = r->objs[item].id;
    std::string upper = folder;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // Object ids are 16 characters long. One character fewer and one more are both tried, to show
    // that neither a prefix nor an extended id is accepted as a match.
    const std::string short15 = folder.substr(0, 15);
    const std::string long17 = folder + "0";
    // Negative counts give 402, ids that name no object give 701, and asking for the children of
    // an item gives 720. The last one needs an id that does exist, hence the song.
    struct {
        const char *id;
        int start;
        int count;
        int want;
    } cases[] = {
        {folder.c_str(), -1, 0, 402},
        {folder.c_str(), 0, -1, 402},
        {"0", -1, 0, 402},
        {"ffffffffffffffff", -5, -5, 402},  // counts are checked before the object
        {nullptr, 0, 0, 701},
        {"", 0, 0, 701},
        {upper.c_str(), 0, 0, 701},
        {short15.c_str(), 0, 0, 701},
        {long17.c_str(), 0, 0, 701},
        {"ffffffffffffffff", 0, 0, 701},
        {song.c_str(), 0, 0, 720},
    };
    for (const auto &c : cases) {
        page p = children(c.id, c.start, c.count);
        EXPECT_EQ(p.code, c.want) << (c.id != nullptr ? c.id : "(null)");
        EXPECT_EQ(p.text, "");
        // On an error the counts are set to zero but the update id is left as the caller had it,
        // so uid has no meaning unless the code is 0.
        EXPECT_EQ(p.returned, 0);
        EXPECT_EQ(p.total, 0);
        EXPECT_EQ(p.uid, 12345u);
    }
    // The root container names -1 as its parent, yet -1 is not an object that can be looked up.
    for (const char *id : {upper.c_str(), "ffffffffffffffff", "", "-1"}) {
        page p = metadata(id);
        EXPECT_EQ(p.code, 701) << id;
        EXPECT_EQ(p.text, "");
        EXPECT_EQ(p.uid, 12345u);
    }
}

// An item with every optional part, written out in full once.
TEST_F(Didl, ItemWithSubtitlesAndCaption) {
    set_base("http://192.168.1.20:8200");
    tree t("/srv/Films", 0);
    // The time is 86400 + 3600 + 61 = 90061 seconds, that is one day, one hour, one minute and one
    // second after the epoch, which gives the date 1970-01-02T01:01:01 below.
    int v = t.add(0, false, "Movie", "Movie.mp4", 7340032, 86400 + 3600 + 61);
    // The order of these two calls fixes the numbers in the subtitle links: srt becomes 0 and ass
    // becomes 1. The caption element refers to the first of them.
    t.sub(v, "srt");
    t.sub(v, "ass");
    sroot *r = reg(t);
    const std::string id = r->objs[v].id;
    const std::string base = "http://192.168.1.20:8200";
    const std::string want =
        "<item id=\"" + id + "\" parentID=\"" + r->objs[0].id +
        "\" restricted=\"1\"><dc:title>Movie</dc:title>"
        "<upnp:class>object.item.videoItem</upnp:class>"
        "<dc:date>1970-01-02T01:01:01</dc:date>"
        "<res protocolInfo=\"http-get:*:video/mp4:" + AV_4TH + "\" size=\"7340032\">" + base +
        "/m/" + id + ".mp4</res>"
        "<res protocolInfo=\"http-get:*:text/srt:*\">" + base + "/s/" + id + "/0.srt</res>"
        "<res protocolInfo=\"http-get:*:text/x-ass:*\">" + base + "/s/" + id + "/1.ass</res>"
        "<sec:CaptionInfoEx sec:type=\"srt\">" + base + "/s/" + id +
        "/0.srt</sec:CaptionInfoEx></item>";

    page m = metadata(id.c_str());
    ASSERT_EQ(m.code, 0);
    EXPECT_EQ(m.text, OPEN + want + CLOSE);
    // An item has no update id of its own to report, so its metadata carries the system-wide one.
    // The page of its parent below carries the update id of that folder instead.
    EXPECT_EQ(m.uid, g_content.system_update_id);

    page p = children(r->objs[0].id, 0, 0);
    ASSERT_EQ(p.code, 0);
    EXPECT_EQ(p.text, OPEN + want + CLOSE);
    EXPECT_EQ(p.uid, r->objs[0].update_id);
}

// The folder holds one empty container for childCount and one video with a subtitle for the other
// parts, so each flag has something visible to switch on or off. The title does not depend on the
// filter and is expected in every case.
TEST_F(Didl, FilterSelectsOptionalParts) {
    tree t("/srv/F", 0);
    t.add(0, true, "Sub");
    int v = t.add(0, false, "Movie", "Movie.mkv", 99, 0);
    t.sub(v, "vtt");
    sroot *r = reg(t);
    // The caption element depends on two flags: naming it alone yields nothing, while naming it
    // together with res yields it. FilterFlags shows that the flag itself is set in both cases, so
    // the dependency lies in the rendering.
    struct {
        const char *filter;
        bool res;
        bool size;
        bool caption;
        bool childcount;
        bool date;
    } cases[] = {
        {nullptr, true, true, true, true, true},
        {"*", true, true, true, true, true},
        {"dc:title,*", true, true, true, true, true},
        {"", false, false, false, false, false},
        {"   ", false, false, false, false, false},
        {"dc:title", false, false, false, false, false},
        {"res", true, false, false, false, false},
        {"res@size", true, true, false, false, false},
        {"res,sec:CaptionInfoEx", true, false, true, false, false},
        {"sec:CaptionInfoEx", false, false, false, false, false},
        {" res , dc:date ", true, false, false, false, true},
        {"RES", false, false, false, false, false},
        {"upnp:album@childCount", false, false, false, true, false},
    };
    for (const auto &c : cases) {
        page p = children(r->objs[0].id, 0, 0, filter_flags(c.filter));
        const char *name = c.filter != nullptr ? c.filter : "(null)";
        ASSERT_EQ(p.code, 0) << name;
        EXPECT_EQ(has(p.text, "<res "), c.res) << name;
        // Two res elements are expected when res is selected, one for the video and one for its
        // subtitle. They are switched together.
        EXPECT_EQ(count_of(p.text, "<res "), c.res ? 2 : 0) << name;
        EXPECT_EQ(has(p.text, " size=\"99\""), c.size) << name;
        EXPECT_EQ(has(p.text, "<sec:CaptionInfoEx sec:type=\"vtt\">"), c.caption) << name;
        EXPECT_EQ(has(p.text, " childCount=\"0\""), c.childcount) << name;
        EXPECT_EQ(has(p.text, "<dc:date>1970-01-01T00:00:00</dc:date>"), c.date) << name;
        EXPECT_TRUE(has(p.text, "<dc:title>Movie</dc:title>")) << name;
    }
}

// Items of other classes, a subtitle shared by itself, escaping, and a
// title that was lost to an allocation failure.
TEST_F(Didl, ClassesTitlesAndEscaping) {
    tree t("/srv/Mixed", 0);
    int song = t.add(0, false, "Song", "a.flac", 1, 0);
    int pic = t.add(0, false, "Pic", "a.jpg", 1, 0);
    // The literal is split after the control character because the f that follows is a hex digit
    // and would otherwise be read as part of the escape. The expected title drops that control
    // character but keeps the tab, which XML allows.
    int odd = t.add(0, false, "a&b<c>\"d'e\x01" "f\tg", "a.mp4", 1, 0);
    // The null title stands for the lost one; the item must still appear, with an empty title
    // element.
    int none = t.add(0, false, nullptr, "a.mp4", 1, 0);
    int folder = t.add(0, true, "Tom & Jerry's <best>");
    // A subtitle registered as a root of its own is listed as an item with an empty class. Its
    // title keeps the extension, because the tree constructor passes the last path component
    // unchanged.
    tree s("/srv/alone.srt", 1);
    sroot *r = reg(t);
    sroot *rs = reg(s);
    page p = children(r->objs[0].id, 0, 0);
    ASSERT_EQ(p.code, 0);
    EXPECT_TRUE(has(p.text, "<dc:title>Song</dc:title><upnp:class>object.item.audioItem."
                            "musicTrack</upnp:class>"));
    EXPECT_TRUE(has(p.text, "<dc:title>Pic</dc:title><upnp:class>object.item.imageItem."
                            "photo</upnp:class>"));
    EXPECT_TRUE(has(p.text, "http-get:*:image/jpeg:DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS="
                            "00F00000000000000000000000000000\""));
    EXPECT_TRUE(has(p.text, "<dc:title>a&amp;b&lt;c&gt;&quot;d&apos;ef\tg</dc:title>"));
    EXPECT_TRUE(has(p.text, std::string("<item id=\"") + r->objs[none].id + "\" parentID=\"" +
                                r->objs[0].id + "\" restricted=\"1\"><dc:title></dc:title>"));
    EXPECT_TRUE(has(p.text, "<dc:title>Tom &amp; Jerry&apos;s &lt;best&gt;</dc:title>"));
    // The exact counts show that the awkward titles neither dropped an element nor created an
    // extra one.
    EXPECT_EQ(count_of(p.text, "<item "), 4);
    EXPECT_EQ(count_of(p.text, "<container "), 1);
    (void)song;
    (void)pic;
    (void)odd;
    (void)folder;

    page m = metadata(rs->objs[0].id);
    ASSERT_EQ(m.code, 0);
    EXPECT_TRUE(has(m.text, "parentID=\"0\" restricted=\"1\"><dc:title>alone.srt</dc:title>"
                            "<upnp:class></upnp:class>"));
    EXPECT_TRUE(has(m.text, "<res protocolInfo=\"http-get:*:text/srt:*\" size=\"0\">"));
}

TEST_F(Didl, RootContainerMetadata) {
    tree a("/srv/A", 0);
    tree b("/srv/B", 0);
    reg(a);
    reg(b);
    // The tail starts with the bracket that closes the opening tag, so each comparison can put the
    // childCount attribute before it or leave it out.
    const std::string tail =
        "><dc:title>root</dc:title><upnp:class>object.container.storageFolder</upnp:class>"
        "</container>" + CLOSE;
    page p = metadata("0");
    ASSERT_EQ(p.code, 0);
    EXPECT_EQ(p.text, OPEN + "<container id=\"0\" parentID=\"-1\" restricted=\"1\" "
                             "searchable=\"1\" childCount=\"2\"" + tail);
    EXPECT_EQ(p.uid, g_content.root_update_id);
    // Without its flag the childCount attribute disappears, but the searchable attribute stays.
    // The 2 seen before is the number of registered roots.
    p = metadata("0", filter_flags("dc:title"));
    ASSERT_EQ(p.code, 0);
    EXPECT_EQ(p.text, OPEN + "<container id=\"0\" parentID=\"-1\" restricted=\"1\" "
                             "searchable=\"1\"" + tail);
}

TEST_F(Didl, ContainerMetadataCarriesItsUpdateId) {
    tree t("/srv/Up", 0);
    int sub = t.add(0, true, "Inner");
    t.add(sub, false, "x", "x.mp4");
    sroot *r = reg(t);
    {
        plat_guard g(&g_lock);
        // A distinctive value is planted so that it cannot be confused with the root's update id.
        // The guard ends with this block, before metadata() takes the lock itself.
        r->objs[sub].update_id = 777;
    }
    page p = metadata(r->objs[sub].id);
    ASSERT_EQ(p.code, 0);
    EXPECT_EQ(p.uid, 777u);
    EXPECT_TRUE(has(p.text, std::string("<container id=\"") + r->objs[sub].id +
                                "\" parentID=\"" + r->objs[0].id +
                                "\" restricted=\"1\" searchable=\"1\" childCount=\"1\">"));
    // Browsing a container reports the same update id as its metadata does, the container's own
    // and not that of the root above it.
    page c = children(r->objs[sub].id, 0, 0);
    EXPECT_EQ(c.uid, 777u);
    EXPECT_EQ(c.total, 1);
}

TEST_F(Didl, LinksUseTheBaseUrl) {
    tree t("/srv/clip.mkv", 1);
    sroot *r = reg(t);
    const std::string id = r->objs[0].id;
    page p = metadata(id.c_str());
    std::string base;
    {
        plat_guard g(&g_lock);
        base = g_content.base_url;
    }
    EXPECT_TRUE(has(p.text, ">" + base + "/m/" + id + ".mkv</res>"));
    // The root stays registered while the base changes, so the second link proves that the address
    // is not fixed when the object is built.
    set_base("http://10.0.0.7:49152");
    p = metadata(id.c_str());
    EXPECT_TRUE(has(p.text, ">http://10.0.0.7:49152/m/" + id + ".mkv</res>"));
}

// A page with entities, subtitles and captions is read back by an XML parser.
TEST_F(Didl, DocumentIsWellFormedXml) {
    if (!have_xmllint()) {
        GTEST_SKIP() << "xmllint is not installed";
    }
    tree t("/srv/X", 0);
    t.add(0, true, "<Folder> & \"co\"");
    // XML 1.0 does not allow the control character at the end of this title in any form, so the
    // parser would reject the page if it were passed through.
    int v = t.add(0, false, "a'b&c\x02", "a.mp4", 5, 1700000000);
    t.sub(v, "srt");
    t.sub(v, "ssa");
    sroot *r = reg(t);
    // Four kinds of document are covered: the list of roots, a folder page, one item and the root
    // container.
    std::string docs[] = {children("0", 0, 0).text, children(r->objs[0].id, 0, 0).text,
                          metadata(r->objs[v].id).text, metadata("0").text};
    for (const std::string &d : docs) {
        ASSERT_FALSE(d.empty());
        EXPECT_TRUE(xmllint_ok(d)) << d;
    }
}

// The exported views: status codes, messages, and no cut documents.
TEST_F(Didl, ExportedStatusAndMessages) {
    tree t("/srv/E", 0);
    int item = t.add(0, false, "s", "s.mp3");
    sroot *r = reg(t);
    const std::string folder = r->objs[0].id;

    // A null id is turned away by the exported functions with 402 and a message of their own. The
    // internal didl_children answers 701 for the same input.
    const char *s = ormex_didl_for(nullptr, 0, 0);
    EXPECT_STREQ(s, "");
    EXPECT_EQ(ormex_last_code(), 402);
    EXPECT_STREQ(ormex_last_error(), "object_id is NULL");
    s = ormex_didl_metadata(nullptr);
    EXPECT_STREQ(s, "");
    EXPECT_EQ(ormex_last_code(), 402);
    EXPECT_STREQ(ormex_last_error(), "object_id is NULL");

    // Each failure yields an empty string and a message built from the id and the code. The second
    // entry is wrong in both its id and its start, and 402 wins because the counts are checked
    // first.
    struct {
        const char *id;
        int start;
        int count;
        int code;
    } cases[] = {
        {folder.c_str(), -1, 0, 402},
        {"aaaaaaaaaaaaaaaa", -1, 0, 402},
        {"aaaaaaaaaaaaaaaa", 0, 0, 701},
        {r->objs[item].id, 0, 0, 720},
    };
    for (const auto &c : cases) {
        s = ormex_didl_for(c.id, c.start, c.count);
        EXPECT_STREQ(s, "");
        EXPECT_EQ(ormex_last_code(), c.code);
        EXPECT_EQ(std::string(ormex_last_error()),
                  "Browse " + std::string(c.id) + ": UPnP error " + std::to_string(c.code));
    }
    s = ormex_didl_metadata("ABC");
    EXPECT_STREQ(s, "");
    EXPECT_EQ(ormex_last_code(), 701);
    EXPECT_STREQ(ormex_last_error(), "BrowseMetadata ABC: UPnP error 701");

    s = ormex_didl_for(folder.c_str(), 0, 0);
    // A successful call sets the last code back to 0, although the calls before it failed. The
    // text must then equal what the internal function renders.
    EXPECT_EQ(ormex_last_code(), 0);
    EXPECT_EQ(std::string(s), children(folder.c_str(), 0, 0).text);
    s = ormex_didl_metadata(r->objs[item].id);
    EXPECT_EQ(ormex_last_code(), 0);
    EXPECT_EQ(std::string(s), metadata(r->objs[item].id).text);
}

TEST_F(Didl, ExportedOutOfMemoryGivesNoDocument) {
    tree t("/srv/Oom", 0);
    // Forty long titles make the page outgrow its first block, so there is at least one later
    // allocation to fail.
    for (int i = 0; i < 40; i++) {
        t.add(0, false, "some title long enough to need growth", "x.mp4", 1, 0);
    }
    sroot *r = reg(t);
    const std::string folder = r->objs[0].id;
    // The page's files are looked at once, before the allocations counted here.
    ormex_didl_for(folder.c_str(), 0, 0);
    // Whichever allocation fails (the first block, or a growth half-way
    // through the page), the caller gets no document rather than a cut one.
    for (int k = 1; k <= 6; k++) {
        for (int meta = 0; meta < 2; meta++) {
            // The result buffer is kept between calls. Freeing it makes every round start with no
            // memory, as otherwise a block left by the previous round could serve the request and
            // the planned failure would not happen.
            sb_free(&api_results_get()->didl);
            g_mem_fail_after = k;
            const char *s = meta ? ormex_didl_metadata("0") : ormex_didl_for(folder.c_str(), 0, 0);
            g_mem_fail_after = 0;
            std::string got = s;
            // With a larger k the call may finish before the failing allocation is reached.
            // Success is then legitimate, but the text has to end with CLOSE. It cannot happen for
            // k = 1, because the freed buffer needs a first block.
            if (ormex_last_code() == 0) {
                EXPECT_EQ(got.substr(got.size() - CLOSE.size()), CLOSE) << k;
                EXPECT_GE(k, 2);
            } else {
                EXPECT_EQ(got, "") << k;
                EXPECT_LT(ormex_last_code(), 0) << k;
                EXPECT_STREQ(ormex_last_error(), "out of memory") << k;
            }
            // For the folder page both the first block and the first growth are certain to be
            // needed, so k = 1 and k = 2 must fail. The root's metadata is short and may fit in
            // the first block, so it is left out here.
            if (k <= 2 && !meta) {
                EXPECT_LT(ormex_last_code(), 0) << k;
            }
        }
    }
    // After all the failures the same request must work again and list all 40 items, which shows
    // that no failed state stays behind.
    const char *s = ormex_didl_for(folder.c_str(), 0, 0);
    EXPECT_EQ(ormex_last_code(), 0);
    EXPECT_EQ(count_of(s, "<item "), 40);
}

// A row of the media table carries its protocolInfo ready made, so a page
// needs no buffer for it, and the text is the one protocol_info builds. A
// record outside the table has it built in a buffer of its own, whose
// failure must mark the document failed rather than leave an empty
// attribute behind.
TEST_F(Didl, ProtocolInfoFailureFailsTheDocument) {
    tree t("/srv/Pi", 0);
    int item = t.add(0, false, "x", "x.mp4");
    sroot *r = reg(t);
    // The lock is held to the end of the test, so didl_children is called directly; the children()
    // helper would take the lock again.
    plat_guard g(&g_lock);
    sbuf b = {};
    // Growing the buffer to 8000 characters and then resetting it leaves room for the whole page.
    // With the very next allocation set to fail, an untouched oom flag proves that rendering from
    // the table allocates nothing.
    sb_puts(&b, std::string(8000, 'x').c_str());
    sb_reset(&b);
    int returned = 0;
    int total = 0;
    unsigned uid = 0;
    g_mem_fail_after = 1;
    int code = didl_children(&b, r->objs[0].id, 0, 0, FF_ALL, &returned, &total, &uid);
    g_mem_fail_after = 0;
    EXPECT_EQ(code, 0);
    EXPECT_EQ(b.oom, 0);
    const std::string from_table = sb_str(&b);
    EXPECT_TRUE(has(from_table, "<res protocolInfo=\"http-get:*:video/mp4:" + AV_4TH + "\""));

    // It is static because the object keeps a pointer to it until TearDown frees the root, after
    // the test body has ended. Its fields describe the same type as the table row, so the rendered
    // text must come out identical.
    static const mime_ent own = {"mp4", "video/mp4", MC_VIDEO};
    r->objs[item].mime = &own;
    didl_cache_forget();  // the object changed behind the cache's back
    sb_reset(&b);
    code = didl_children(&b, r->objs[0].id, 0, 0, FF_ALL, &returned, &total, &uid);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(std::string(sb_str(&b)), from_table);
    sb_reset(&b);
    didl_cache_forget();  // written anew, not copied from the element just cached
    g_mem_fail_after = 1;
    code = didl_children(&b, r->objs[0].id, 0, 0, FF_ALL, &returned, &total, &uid);
    g_mem_fail_after = 0;
    // The return code stays 0 although memory ran out; the failure is recorded in the buffer
    // alone. A caller therefore has to check oom as well as the code before using the text.
    EXPECT_EQ(code, 0);
    EXPECT_EQ(b.oom, 1);
    sb_free(&b);
}

// Folders scanned from disk, browsed through the exported views: order,
// escaped titles from file names, subtitle links and the caption element,
// sizes, and links on the loopback base URL before any server start.
TEST_F(Didl, ScannedFoldersThroughTheExportedViews) {
    // Set before the first folder is added, so that TearDown takes the right path even if an
    // assertion ends the test early.
    scanned = true;
    tmp_tree a;
    tmp_tree b;
    ASSERT_FALSE(a.root.empty());
    a.put("Movie.mkv", std::string(1234, 'x'));
    // In the links srt is expected as number 0 and ass as number 1, although ass would come first
    // by name. The caption element depends on that order.
    a.put("Movie.srt", std::string(10, 'x'));
    a.put("Movie.ass", std::string(10, 'x'));
    a.put("Tom & Jerry's \"best\" <cut>.mp4", std::string(3, 'x'));
    a.put("Extras/bonus.mp3", std::string(7, 'x'));
    a.put("notes.txt", std::string(1, 'x'));
    b.dir("empty");
    ASSERT_GE(ormex_add_path(a.root.c_str()), 0) << ormex_last_error();
    ASSERT_GE(ormex_add_path(b.root.c_str()), 0) << ormex_last_error();

    // An object's key is D:, the root path, a bar and the path relative to the root. For the root
    // itself the last part is empty.
    const std::string ra = id_of("D:" + a.root + "|");
    const std::string rb = id_of("D:" + b.root + "|");
    std::string top = ormex_didl_for("0", 0, 0);
    ASSERT_EQ(ormex_last_code(), 0);
    size_t pa = top.find("<container id=\"" + ra + "\" parentID=\"0\"");
    size_t pb = top.find("<container id=\"" + rb + "\" parentID=\"0\"");
    ASSERT_NE(pa, std::string::npos) << top;
    ASSERT_NE(pb, std::string::npos) << top;
    EXPECT_LT(pa, pb);
    EXPECT_EQ(count_of(top, "<container "), 2);

    std::string page = ormex_didl_for(ra.c_str(), 0, 0);
    ASSERT_EQ(ormex_last_code(), 0) << ormex_last_error();
    const std::string extras = id_of("D:" + a.root + "|Extras");
    const std::string movie = id_of("D:" + a.root + "|Movie.mkv");
    const std::string tom = id_of("D:" + a.root + "|Tom & Jerry's \"best\" <cut>.mp4");
    const std::string base = "http://127.0.0.1:0";
    size_t pe = page.find("<container id=\"" + extras + "\" parentID=\"" + ra +
                          "\" restricted=\"1\" searchable=\"1\" childCount=\"1\">"
                          "<dc:title>Extras</dc:title>");
    size_t pm = page.find("<item id=\"" + movie + "\" parentID=\"" + ra +
                          "\" restricted=\"1\"><dc:title>Movie</dc:title>");
    size_t pt = page.find("<item id=\"" + tom + "\" parentID=\"" + ra +
                          "\" restricted=\"1\"><dc:title>Tom &amp; Jerry&apos;s &quot;best&quot; "
                          "&lt;cut&gt;</dc:title>");
    ASSERT_NE(pe, std::string::npos) << page;
    ASSERT_NE(pm, std::string::npos) << page;
    ASSERT_NE(pt, std::string::npos) << page;
    // The folder Extras comes before the files, and the files follow in name order.
    EXPECT_LT(pe, pm);
    EXPECT_LT(pm, pt);
    // Only the two videos count as items. The subtitles appear inside the item of their movie, and
    // notes.txt is not listed.
    EXPECT_EQ(count_of(page, "<item "), 2);
    // The comparison begins at the first res element because dc:date depends on when the files
    // were written. From there to the end of the item the text must match without a gap, so no
    // unexpected element can slip in.
    EXPECT_TRUE(has(page, "<res protocolInfo=\"http-get:*:video/x-matroska:" + AV_4TH +
                              "\" size=\"1234\">" + base + "/m/" + movie + ".mkv</res>"
                              "<res protocolInfo=\"http-get:*:text/srt:*\">" + base + "/s/" +
                              movie + "/0.srt</res>"
                              "<res protocolInfo=\"http-get:*:text/x-ass:*\">" + base + "/s/" +
                              movie + "/1.ass</res>"
                              "<sec:CaptionInfoEx sec:type=\"srt\">" + base + "/s/" + movie +
                              "/0.srt</sec:CaptionInfoEx></item>"))
        << page;
    // This file has no subtitles, so the item must close directly after its single link.
    EXPECT_TRUE(has(page, ">" + base + "/m/" + tom + ".mp4</res></item>"));
    if (have_xmllint()) {
        EXPECT_TRUE(xmllint_ok(page)) << page;
        EXPECT_TRUE(xmllint_ok(top)) << top;
    }

    EXPECT_EQ(std::string(ormex_didl_for(rb.c_str(), 0, 0)),
              OPEN + "<container id=\"" + id_of("D:" + b.root + "|empty") + "\" parentID=\"" +
                  rb + "\" restricted=\"1\" searchable=\"1\" childCount=\"0\"><dc:title>empty"
                  "</dc:title><upnp:class>object.container.storageFolder</upnp:class>"
                  "</container>" + CLOSE);
    std::string meta = ormex_didl_metadata("0");
    EXPECT_TRUE(has(meta, "<container id=\"0\" parentID=\"-1\" restricted=\"1\" "
                          "searchable=\"1\" childCount=\"2\">"));
    EXPECT_STREQ(ormex_didl_for(movie.c_str(), 0, 0), "");
    EXPECT_EQ(ormex_last_code(), 720);
}

}  // namespace

namespace {

// The item element of metadata() for the one item of t.
std::string item_of(const std::string &doc) {
    size_t a = doc.find("<item ");
    size_t b = doc.find("</item>");
    return a == std::string::npos || b == std::string::npos ? "" : doc.substr(a, b + 7 - a);
}

}  // namespace

// Elements are copied from the cache only while what they show stands:
// published metadata and a new base URL are seen at once, and each filter
// and each escaping has an element of its own.
TEST_F(Didl, CachedElementsFollowWhatTheyShow) {
    tree t("/srv/Songs", 0);
    int k = t.add(0, false, "song", "song.mp3");
    sroot *r = reg(t);
    const std::string id = r->objs[k].id;
    std::string first = item_of(metadata(id.c_str()).text);
    ASSERT_FALSE(first.empty());
    // The same object is now rendered with fewer parts. The full text is asked for again right
    // after it and must equal the first one, so an element cached for one filter must not be
    // served for another.
    EXPECT_EQ(item_of(metadata(id.c_str(), FF_RES).text).find("dc:date"), std::string::npos);
    EXPECT_EQ(item_of(metadata(id.c_str()).text), first);
    EXPECT_EQ(item_of(metadata(id.c_str()).text), first);  // from the cache

    meta_info mi = {};
    snprintf(mi.tags[MT_ARTIST], sizeof mi.tags[MT_ARTIST], "%s", "A & B");
    // 61000 milliseconds are one minute and one second, shown below as 0:01:01.000.
    mi.duration_ms = 61000;
    {
        plat_guard g(&g_lock);
        // Unlike ProtocolInfoFailureFailsTheDocument, this test does not call didl_cache_forget.
        // Publishing has to be enough by itself to keep the old cached element from being shown.
        item_meta_publish(&r->objs[k], item_meta_make(&mi, MC_AUDIO, "audio/mpeg"));
    }
    std::string tagged = item_of(metadata(id.c_str()).text);
    EXPECT_TRUE(has(tagged, "<upnp:artist>A &amp; B</upnp:artist>")) << tagged;
    EXPECT_TRUE(has(tagged, "duration=\"0:01:01.000\"")) << tagged;

    set_base("http://10.1.2.3:5000");
    EXPECT_TRUE(has(item_of(metadata(id.c_str()).text), ">http://10.1.2.3:5000/m/" + id));

    // Fetched before the guard below, because metadata() takes the lock itself. It also leaves the
    // plain element freshly cached for the escaped rendering that follows.
    std::string plain = metadata(id.c_str()).text;
    plat_guard g(&g_lock);
    sbuf e = {};
    sb_set_escaped(&e, 1);
    unsigned uid = 0;
    EXPECT_EQ(didl_metadata(&e, id.c_str(), FF_ALL, &uid), 0);
    sbuf x = {};
    sb_xml(&x, plain.c_str());
    // Rendering into an escaping buffer must give the same text as escaping the finished plain
    // document. The entities already in the artist tag are escaped a second time, so copying the
    // plain cached element unchanged would show up as a difference.
    EXPECT_EQ(std::string(sb_str(&e)), std::string(sb_str(&x)));
    sb_free(&e);
    sb_free(&x);
}
