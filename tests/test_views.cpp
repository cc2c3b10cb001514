// The media views over a folder of tagged files made at test time: the
// tree under "0" and its order, references with their refIDs and the
// items' own links, playlists (relative, absolute, outside and missing
// entries), identifiers that survive a rescan and a restart, Search and
// sorted Browse inside a view, 701 and 720, the counters after a rescan
// that adds a track, and the folder tree unchanged without the setting.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "content_tree.h"
#include "meta_files.h"
#include "metapass_wait.h"
#include "ormex_internal.h"
#include "server_client.h"

namespace {

// Made once for the suite by SetUpTestSuite and shared by the tests, so a test that adds files to
// it has to take them out again.
tmp_tree *g_top = nullptr;
std::string g_root;  // the shared folder
// Becomes true only when each ffmpeg run returned 0; while it is false, SetUp skips the test.
bool g_made = false;

// One element of a DIDL-Lite document, with the attributes the tests read.
struct el {
    // The values are kept as text, still XML-escaped, and an attribute or element that is absent
    // gives an empty string, so a childCount of "0" differs from none at all.
    std::string tag, id, parent, ref, title, cls, count, body;
};

// The space put before the name keeps it from matching the tail of a longer attribute name. It
// also means head must begin with a space, which parse adds, or the first attribute would not be
// found.
std::string attr(const std::string &head, const std::string &name) {
    std::smatch m;
    std::regex re(" " + name + "=\"([^\"]*)\"");
    return std::regex_search(head, m, re) ? m[1].str() : "";
}

// The elements come out in document order. The back-reference pairs a start tag with the end tag
// of the same name and the lazy body stops at the first one, so this works for a flat DIDL-Lite
// list, not for nested elements. The dot does not match a line break, so an element must lie on
// one line.
std::vector<el> parse(const std::string &doc) {
    std::vector<el> out;
    std::regex re("<(container|item) ([^>]*)>(.*?)</\\1>");
    for (auto it = std::sregex_iterator(doc.begin(), doc.end(), re); it != std::sregex_iterator(); ++it) {
        el e;
        e.tag = (*it)[1];
        std::string head = " " + (*it)[2].str();
        e.body = (*it)[3];
        e.id = attr(head, "id");
        e.parent = attr(head, "parentID");
        e.ref = attr(head, "refID");
        e.count = attr(head, "childCount");
        std::smatch m;
        if (std::regex_search(e.body, m, std::regex("<dc:title>([^<]*)</dc:title>"))) {
            e.title = m[1];
        }
        if (std::regex_search(e.body, m, std::regex("<upnp:class>([^<]*)</upnp:class>"))) {
            e.cls = m[1];
        }
        out.push_back(e);
    }
    return out;
}

// Start 0 and count 0 ask for the whole list, not for an empty page.
std::vector<el> kids(const std::string &id) {
    return parse(ormex_didl_for(id.c_str(), 0, 0));
}

std::vector<std::string> titles(const std::vector<el> &v) {
    std::vector<std::string> t;
    for (const el &e : v) {
        t.push_back(e.title);
    }
    return t;
}

// The child titled t of container id; an empty element when none.
el child(const std::string &id, const std::string &t) {
    // The first match wins when two children share a title.
    for (const el &e : kids(id)) {
        if (e.title == t) {
            return e;
        }
    }
    return el{};
}

// The element reached from "0" through the titles of path.
el at(const std::vector<std::string> &path) {
    // Each step lists the container found by the one before, so identifiers are read from the tree
    // and not written into the tests. A title that is not found leaves an empty element, and its
    // empty id is what the next step looks up.
    el cur;
    cur.id = "0";
    for (const std::string &t : path) {
        cur = child(cur.id, t);
    }
    return cur;
}

// xmllint checks a document is well-formed, when it is installed.
void expect_well_formed(const std::string &doc) {
    if (system("xmllint --version >/dev/null 2>&1") != 0) {
        return;
    }
    // The document is written beside the shared folder, not in it, so a rescan does not meet it;
    // each call overwrites the last.
    std::string f = g_top->p("doc.xml");
    srvtest::write_file(f, doc);
    EXPECT_EQ(system(("xmllint --noout '" + f + "'").c_str()), 0) << doc;
}

// Works out the identifier from the root and the relative path, so a test can compare it with what
// a listing shows. An empty rel stands for the shared folder itself.
std::string id_of(const std::string &rel) {
    return ormex_object_id_for_path(("D:" + g_root + "|" + rel).c_str());
}


// Every identifier of the view tree, depth first (references included).
void all_ids(const std::string &id, std::vector<std::string> *out, int depth = 0) {
    // A container's id is recorded before those of its children, so the order of the list is part
    // of what gets compared. The Folders container is recorded but not opened, and the depth limit
    // ends the walk even if containers were to loop.
    for (const el &e : kids(id)) {
        out->push_back(e.id);
        if (e.tag == "container" && depth < 6 && e.title != "Folders") {
            all_ids(e.id, out, depth + 1);
        }
    }
}

// The arguments are pasted in as they are, so a caller must pass text that is already valid inside
// XML.
std::string soap(const std::string &action, const std::string &args) {
    std::string body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<s:Body><u:" + action + " xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">" + args +
        "</u:" + action + "></s:Body></s:Envelope>";
    return ormex_soap_invoke("cds", nullptr, body.c_str());
}

// The Result of a Browse or Search answer, unescaped once.
std::string result_of(const std::string &env) {
    std::smatch m;
    if (!std::regex_search(env, m, std::regex("<Result>(.*)</Result>"))) {
        return "";
    }
    std::string s = m[1];
    // The ampersand goes last: "&amp;lt;" must become "&lt;", and an earlier turn would let it go
    // on to "<". Moving p past the replacement has the same purpose, so "&amp;amp;" becomes
    // "&amp;" and not "&".
    for (auto [from, to] : {std::pair<const char *, const char *>{"&lt;", "<"}, {"&gt;", ">"},
                            {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}}) {
        for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += strlen(to)) {
            s.replace(p, strlen(from), to);
        }
    }
    return s;
}

// Returns text, so a missing element gives an empty string and cannot pass for 0. It reads
// counters and the errorCode of a fault alike.
std::string num_of(const std::string &env, const std::string &name) {
    std::smatch m;
    std::regex re("<" + name + ">([^<]*)</" + name + ">");
    return std::regex_search(env, m, re) ? m[1].str() : "";
}

// A count of 0 asks for all the children, as RequestedCount does in ContentDirectory. An empty
// sort leaves the view in its own order.
std::string browse(const std::string &id, const std::string &flag, int start, int count,
                   const std::string &sort = "", const std::string &filter = "*") {
    return soap("Browse", "<ObjectID>" + id + "</ObjectID><BrowseFlag>" + flag + "</BrowseFlag><Filter>" +
                              filter + "</Filter><StartingIndex>" + std::to_string(start) +
                              "</StartingIndex><RequestedCount>" + std::to_string(count) +
                              "</RequestedCount><SortCriteria>" + sort + "</SortCriteria>");
}

std::string search(const std::string &id, const std::string &crit) {
    return soap("Search", "<ContainerID>" + id + "</ContainerID><SearchCriteria>" + crit +
                              "</SearchCriteria><Filter>*</Filter><StartingIndex>0</StartingIndex>"
                              "<RequestedCount>0</RequestedCount><SortCriteria></SortCriteria>");
}

// A short tagged MP3; tags are name=value pairs for ffmpeg's -metadata.
int mp3(const std::string &rel, const std::vector<std::string> &tags) {
    // The options keep ffmpeg from waiting on the terminal and let it overwrite. Tags and path
    // stand in single quotes for the shell, so neither may hold an apostrophe. The folder must
    // exist already; 0 means the file was made.
    std::string cmd = "ffmpeg -nostdin -y -v error -f lavfi -i sine=frequency=440:sample_rate=22050:duration=0.3 "
                      "-c:a libmp3lame -b:a 32k -id3v2_version 3 ";
    for (const std::string &t : tags) {
        cmd += "-metadata '" + t + "' ";
    }
    return system((cmd + "'" + g_root + "/" + rel + "'").c_str());
}

class Views : public ::testing::Test {
  protected:
    // Returning early without ffmpeg leaves g_made false and g_top null, which SetUp and
    // TearDownTestSuite both cope with.
    static void SetUpTestSuite() {
        if (!metatest::have_ffmpeg()) {
            return;
        }
        g_top = new tmp_tree();
        for (const char *d : {"share/Rock", "share/Comp", "share/Photos", "share/Movies", "outside"}) {
            g_top->dir(d);
        }
        g_root = g_top->p("share");
        int rc = 0;
        // The tags set the possible orders against each other: Zebra is track 2 in a1 and apple is
        // track 1 in a2, so file order differs from track order, and the lower-case apple and beta
        // show whether sorting minds case.
        rc |= mp3("Rock/a1.mp3", {"title=Zebra", "artist=Alpha", "album=First", "genre=Rock", "track=2"});
        rc |= mp3("Rock/a2.mp3", {"title=apple", "artist=Alpha", "album=First", "genre=Rock", "track=1"});
        rc |= mp3("Rock/b1.mp3", {"title=Bee", "artist=beta", "album=Second", "genre=Pop", "track=1"});
        // The two tracks have different artists but one album artist, which makes Hits a
        // compilation.
        rc |= mp3("Comp/c1.mp3", {"title=One", "artist=Gamma", "album=Hits", "album_artist=Various",
                                  "genre=Pop", "track=1", "date=2001"});
        rc |= mp3("Comp/c2.mp3", {"title=Two", "artist=Delta", "album=Hits", "album_artist=Various",
                                  "genre=Pop", "track=2", "date=2001"});
        // Without tags the track is titled by its file name and lands in the Unknown artist, album
        // and genre containers.
        rc |= mp3("notags.mp3", {});
        std::string thumb;
        srvtest::write_file(g_root + "/Photos/p2023.jpg", metatest::exif_jpeg(true, &thumb, "2023:05:01 10:00:00"));
        srvtest::write_file(g_root + "/Photos/p2024a.jpg", metatest::exif_jpeg(true, &thumb, "2024:06:10 10:00:00"));
        srvtest::write_file(g_root + "/Photos/p2024b.jpg", metatest::exif_jpeg(false, &thumb, "2024:01:02 10:00:00"));
        rc |= system(("ffmpeg -nostdin -y -v error -f lavfi -i testsrc=size=64x64:rate=5:duration=1 "
                      "-c:v libx264 -pix_fmt yuv420p '" + g_root + "/Movies/film.mp4'").c_str());
        // The poster is matched to film.mp4 by its base name and the cover to the album by its
        // folder. Neither is expected among All pictures.
        srvtest::write_file(g_root + "/Movies/film.jpg", metatest::tiny_jpeg(64, 64));
        srvtest::write_file(g_root + "/Comp/cover.jpg", metatest::tiny_jpeg(100, 100));
        // The file does exist, so its absence from the playlist shows that being outside the
        // shared folder is what excludes it.
        srvtest::write_file(g_top->p("outside/x.mp3"), "not shared");
        // Of the five entries only two may remain: the relative Rock/a2.mp3 and the absolute path
        // of Rock/b1.mp3. The others are outside, missing or a web address.
        srvtest::write_file(g_root + "/mix.m3u", "#EXTM3U\r\n#EXTINF:1,apple\r\nRock/a2.mp3\r\n" + g_root +
                                                     "/Rock/b1.mp3\r\n../outside/x.mp3\r\nmissing.mp3\r\n"
                                                     "http://example.invalid/a.mp3\r\n");
        // The names are relative to Comp, the playlist's own folder. Track 2 is put before track 1
        // so that playlist order can be told from album order.
        srvtest::write_file(g_root + "/Comp/hits.pls",
                            "[playlist]\nFile1=c2.mp3\nTitle1=Two\nFile2=/etc/passwd\nFile3=c1.mp3\nNumberOfEntries=3\n");
        g_made = rc == 0;
    }
    static void TearDownTestSuite() {
        // The server stops before its folder is deleted, and the null value puts the setting back
        // to its default for suites that run later.
        ormex_stop();
        ormex_config("views", nullptr);
        delete g_top;
        g_top = nullptr;
    }
    void SetUp() override {
        if (!g_made) {
            GTEST_SKIP() << "ffmpeg is needed to make the sample files (scripts/setup.sh installs it)";
        }
        start_media();
    }
    // Stopping first drops the root of the test before, so each test starts from a fresh scan. The
    // setting goes in before the folder is added, and the wait is needed because the views are
    // built from tags. A failed ASSERT leaves only this function, not a test body that calls it.
    static void start_media() {
        ormex_stop();
        ASSERT_EQ(ormex_config("views", "media"), 0) << ormex_last_error();
        ASSERT_EQ(ormex_add_path(g_root.c_str()), 0) << ormex_last_error();
        ASSERT_TRUE(metapass_settled());
    }
};

TEST_F(Views, TreeOrderAndClasses) {
    std::vector<el> top = kids("0");
    EXPECT_EQ(titles(top), (std::vector<std::string>{"Music", "Pictures", "Videos", "Folders"}));
    std::string meta0 = ormex_didl_metadata("0");
    EXPECT_NE(meta0.find("childCount=\"4\""), std::string::npos) << meta0;
    EXPECT_EQ(titles(kids(top[0].id)),
              (std::vector<std::string>{"All tracks", "Artists", "Albums", "Genres", "Playlists"}));
    // Case is ignored: in byte order apple and notags would come after Zebra.
    EXPECT_EQ(titles(kids(at({"Music", "All tracks"}).id)),
              (std::vector<std::string>{"apple", "Bee", "notags", "One", "Two", "Zebra"}));

    std::vector<el> artists = kids(at({"Music", "Artists"}).id);
    EXPECT_EQ(titles(artists),
              (std::vector<std::string>{"Alpha", "beta", "Delta", "Gamma", "Unknown artist", "Various"}));
    EXPECT_EQ(artists[0].cls, "object.container.person.musicArtist");
    EXPECT_EQ(artists[0].parent, at({"Music", "Artists"}).id);
    // An artist: its albums, then all its tracks; an album in track order.
    EXPECT_EQ(titles(kids(artists[0].id)), (std::vector<std::string>{"First", "All tracks"}));
    el first = at({"Music", "Artists", "Alpha", "First"});
    EXPECT_EQ(first.cls, "object.container.album.musicAlbum");
    EXPECT_EQ(first.count, "2");
    EXPECT_EQ(titles(kids(first.id)), (std::vector<std::string>{"apple", "Zebra"}));
    // The compilation belongs to its album artist, and each track artist
    // has the track under All tracks only.
    EXPECT_EQ(titles(kids(at({"Music", "Artists", "Various", "Hits"}).id)),
              (std::vector<std::string>{"One", "Two"}));
    EXPECT_EQ(titles(kids(at({"Music", "Artists", "Gamma"}).id)), (std::vector<std::string>{"All tracks"}));
    EXPECT_EQ(titles(kids(at({"Music", "Artists", "Unknown artist", "All tracks"}).id)),
              (std::vector<std::string>{"notags"}));
    std::string hits = ormex_didl_metadata(at({"Music", "Albums", "Hits"}).id.c_str());
    expect_well_formed(hits);
    expect_well_formed(ormex_didl_for(at({"Music", "All tracks"}).id.c_str(), 0, 0));
    expect_well_formed(ormex_didl_for(artists[0].id.c_str(), 0, 0));
    EXPECT_NE(hits.find("<upnp:artist>Various</upnp:artist>"), std::string::npos) << hits;
    EXPECT_NE(hits.find("<dc:date>2001"), std::string::npos) << hits;
    // The album's cover (its folder's image), which its artist shows too.
    std::string cover = "/m/" + id_of("Comp/cover.jpg") + ".jpg</upnp:albumArtURI>";
    EXPECT_NE(hits.find(cover), std::string::npos) << hits;
    std::string various = ormex_didl_metadata(at({"Music", "Artists", "Various"}).id.c_str());
    EXPECT_NE(various.find(cover), std::string::npos) << various;

    EXPECT_EQ(titles(kids(at({"Music", "Albums"}).id)),
              (std::vector<std::string>{"First", "Hits", "Second", "Unknown album"}));
    std::vector<el> genres = kids(at({"Music", "Genres"}).id);
    EXPECT_EQ(titles(genres), (std::vector<std::string>{"Pop", "Rock", "Unknown genre"}));
    EXPECT_EQ(genres[0].cls, "object.container.genre.musicGenre");
    // By artist, album, track number.
    EXPECT_EQ(titles(kids(genres[0].id)), (std::vector<std::string>{"Bee", "Two", "One"}));
}

TEST_F(Views, ReferencesCarryTheItemsLinks) {
    el all = at({"Music", "All tracks"});
    std::vector<el> tracks = kids(all.id);
    ASSERT_EQ(tracks.size(), 6u);
    el apple = tracks[0];
    std::string item = id_of("Rock/a2.mp3");
    EXPECT_EQ(apple.ref, item);
    EXPECT_EQ(apple.parent, all.id);
    EXPECT_NE(apple.id, item);
    // The link is built from the item's identifier, not the reference's, so it is the same
    // wherever the track is listed.
    EXPECT_NE(apple.body.find("/m/" + item + ".mp3</res>"), std::string::npos) << apple.body;
    // The same item elsewhere is another reference to the same item.
    el in_album = kids(at({"Music", "Albums", "First"}).id)[0];
    EXPECT_EQ(in_album.ref, item);
    EXPECT_NE(in_album.id, apple.id);
    // BrowseMetadata of a reference, and 720 for its children.
    std::vector<el> one = parse(ormex_didl_metadata(apple.id.c_str()));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].ref, item);
    EXPECT_EQ(one[0].parent, all.id);
    // The reference exists but is no container, hence 720; an identifier that names nothing gets
    // 701 whichever flag is used.
    EXPECT_EQ(num_of(browse(apple.id, "BrowseDirectChildren", 0, 0), "errorCode"), "720");
    EXPECT_EQ(num_of(browse("0123456789abcdef", "BrowseMetadata", 0, 0), "errorCode"), "701");
    EXPECT_EQ(num_of(browse("0123456789abcdef", "BrowseDirectChildren", 0, 0), "errorCode"), "701");
}

TEST_F(Views, PicturesByDateAndVideosWithPosters) {
    // Newest first by the EXIF date: June 2024, January 2024, May 2023. The year and month
    // containers run the same way.
    EXPECT_EQ(titles(kids(at({"Pictures", "All pictures"}).id)),
              (std::vector<std::string>{"p2024a", "p2024b", "p2023"}));
    EXPECT_EQ(titles(kids(at({"Pictures", "By date"}).id)), (std::vector<std::string>{"2024", "2023"}));
    EXPECT_EQ(titles(kids(at({"Pictures", "By date", "2024"}).id)),
              (std::vector<std::string>{"2024-06", "2024-01"}));
    EXPECT_EQ(titles(kids(at({"Pictures", "By date", "2023", "2023-05"}).id)),
              (std::vector<std::string>{"p2023"}));
    std::vector<el> vids = kids(at({"Videos", "All videos"}).id);
    ASSERT_EQ(titles(vids), (std::vector<std::string>{"film"}));
    EXPECT_NE(vids[0].body.find("/m/" + id_of("Movies/film.jpg") + ".jpg</upnp:albumArtURI>"),
              std::string::npos)
        << vids[0].body;
}

TEST_F(Views, PlaylistsNameOnlySharedItems) {
    // In its folder, after the folders, as the files are.
    std::vector<el> folders = kids(at({"Folders"}).id);
    ASSERT_EQ(folders.size(), 1u);
    // With the views on, the shared folder hangs under Folders and not directly under "0".
    EXPECT_EQ(folders[0].parent, at({"Folders"}).id);
    std::vector<el> top = kids(folders[0].id);
    EXPECT_EQ(titles(top), (std::vector<std::string>{"Comp", "Movies", "Photos", "Rock", "mix", "notags"}));
    el mix = top[4];
    EXPECT_EQ(mix.cls, "object.container.playlistContainer");
    // The playlist container keeps the identifier of its file's path, while its entries are
    // references to the shared tracks.
    EXPECT_EQ(mix.id, id_of("mix.m3u"));
    EXPECT_EQ(mix.count, "2");
    std::vector<el> entries = kids(mix.id);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].ref, id_of("Rock/a2.mp3"));
    EXPECT_EQ(entries[1].ref, id_of("Rock/b1.mp3"));
    EXPECT_EQ(entries[0].parent, mix.id);
    std::vector<el> lists = kids(at({"Music", "Playlists"}).id);
    EXPECT_EQ(titles(lists), (std::vector<std::string>{"hits", "mix"}));
    std::vector<el> pls = kids(lists[0].id);
    // The entries follow File1 and File3 as numbered in the file; File2 is not shared and leaves
    // no gap.
    ASSERT_EQ(pls.size(), 2u);
    EXPECT_EQ(pls[0].ref, id_of("Comp/c2.mp3"));
    EXPECT_EQ(pls[1].ref, id_of("Comp/c1.mp3"));
}

// A playlist is read up to its byte bound and keeps at most its entry
// bound; every entry names the same track here.
TEST_F(Views, PlaylistBounds) {
    struct {
        const char *name;
        std::string text;
        const char *count;
    } cases[] = {
        {"many.m3u", [] {
             // Repeated entries are not merged, so the same track can fill the list to its bound.
             // The expected count is spelled out and has to change together with
             // PLAYLIST_MAX_ENTRIES.
             std::string t;
             for (int i = 0; i < PLAYLIST_MAX_ENTRIES + 50; i++) {
                 t += "Rock/a1.mp3\n";
             }
             return t;
         }(), "5000"},
        {"late.m3u", "#" + std::string(PLAYLIST_MAX_READ, 'x') + "\nRock/a1.mp3\n", "0"},
        {"cut.pls", "[playlist]\nFile1=Rock/a1.mp3\nFile2=" + std::string(PLAYLIST_MAX_READ, 'y'), "1"},
    };
    for (const auto &c : cases) {
        srvtest::write_file(g_root + "/" + c.name, c.text);
    }
    ormex_rescan();
    ASSERT_TRUE(metapass_settled());
    for (const auto &c : cases) {
        std::string id = id_of(c.name);
        std::vector<el> one = parse(ormex_didl_metadata(id.c_str()));
        ASSERT_EQ(one.size(), 1u) << c.name;
        EXPECT_EQ(one[0].count, c.count) << c.name;
        EXPECT_EQ(num_of(browse(id, "BrowseDirectChildren", 0, 0), "TotalMatches"), c.count) << c.name;
    }
    // Other tests expect exactly two playlists, so these are removed and rescanned away.
    for (const auto &c : cases) {
        g_top->rm(std::string("share/") + c.name);
    }
    ormex_rescan();
    ASSERT_TRUE(metapass_settled());
}

// A build that runs out of memory at any allocation gives no set (the
// published one stays) or a whole one, and leaks nothing.
TEST_F(Views, BuildAbsorbsFailedAllocations) {
    int built = 0;
    // k is the allocation at which the failure strikes. Once it exceeds the number a build makes,
    // builds finish untouched, and three of those end the loop.
    for (int k = 1; k < 2000 && built < 3; k++) {
        sroot *roots[MAX_ROOTS];
        int n = 0;
        {
            // The roots are copied and referenced under the guard, which is released before the
            // build; the references keep them alive meanwhile.
            content_guard g;
            n = content_root_count();
            for (int i = 0; i < n; i++) {
                roots[i] = g_content.roots[i];
                content_ref(roots[i]);
            }
        }
        g_mem_fail_after.store(k);
        vset *v = vset_build(roots, n);
        // A count that has reached 0 means the failure did strike during this build.
        bool spent = g_mem_fail_after.load() == 0;
        // Cleared before anything else runs, so that a leftover count cannot fail an allocation
        // outside the build.
        g_mem_fail_after.store(0);
        content_guard g;
        if (v == nullptr) {
            // With no set made, the references are still the test's to give back. A finished set
            // holds them, and vset_free lets them go.
            for (int i = 0; i < n; i++) {
                content_unref(roots[i]);
            }
            continue;
        }
        EXPECT_GT(v->nconts, VC_FIXED_COUNT);
        // Only builds that met no failure count; a set made in spite of one must still pass the
        // size check above.
        built += spent ? 0 : 1;
        vset_free(v);
    }
    EXPECT_GT(built, 0);
}

TEST_F(Views, IdentifiersSurviveRescanAndRestart) {
    std::vector<std::string> before;
    all_ids("0", &before);
    // Guards against a walk that finds little or nothing, for which the comparisons below would
    // hold trivially.
    ASSERT_GT(before.size(), 40u);
    // A track appears in several views, yet each place has an identifier of its own.
    EXPECT_EQ(std::set<std::string>(before.begin(), before.end()).size(), before.size());
    ormex_rescan();
    ASSERT_TRUE(metapass_settled());
    std::vector<std::string> after;
    all_ids("0", &after);
    EXPECT_EQ(after, before);
    start_media();
    std::vector<std::string> again;
    all_ids("0", &again);
    EXPECT_EQ(again, before);
}

TEST_F(Views, SearchAndSortInsideAView) {
    el alpha = at({"Music", "Artists", "Alpha"});
    std::string r = search(alpha.id, "upnp:class derivedfrom \"object.item.audioItem\"");
    // Alpha's tracks once each, though they are in its album and its All tracks.
    EXPECT_EQ(num_of(r, "TotalMatches"), "2") << r;
    std::vector<el> hits = parse(result_of(r));
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0].ref, id_of("Rock/a2.mp3"));
    // Genres and beta contain an "e" too but are containers, and the answer holds only tracks,
    // each of them once.
    r = search(at({"Music"}).id, "dc:title contains \"e\"");
    EXPECT_EQ(titles(parse(result_of(r))), (std::vector<std::string>{"apple", "Bee", "One", "Zebra"}));
    el all = at({"Music", "All tracks"});
    // Descending order is Zebra, Two, One, notags, Bee, apple; skipping one and taking two gives
    // Two and One, while the total still counts all six.
    r = browse(all.id, "BrowseDirectChildren", 1, 2, "-dc:title");
    EXPECT_EQ(num_of(r, "TotalMatches"), "6");
    EXPECT_EQ(num_of(r, "NumberReturned"), "2");
    EXPECT_EQ(titles(parse(result_of(r))), (std::vector<std::string>{"Two", "One"}));
    // The filter names only the title, so the resource links must be left out.
    r = browse(all.id, "BrowseDirectChildren", 0, 1, "", "dc:title");
    EXPECT_EQ(result_of(r).find("<res"), std::string::npos) << r;
}

TEST_F(Views, RescanThatAddsATrackMovesItsViews) {
    el all = at({"Music", "All tracks"});
    el alpha_all = at({"Music", "Artists", "Alpha", "All tracks"});
    el pictures = at({"Pictures", "All pictures"});
    {
        content_guard g;
        // Empties the list of changed containers first, so what it holds later comes from the
        // rescan below.
        content_pending_done();
    }
    ASSERT_EQ(mp3("Rock/a3.mp3", {"title=Moon", "artist=Alpha", "album=First", "genre=Rock", "track=3"}), 0);
    ormex_rescan();
    ASSERT_TRUE(metapass_settled());
    std::set<std::string> listed;
    {
        content_guard g;
        const pend_ent *list = nullptr;
        int n = content_pending(&list);
        for (int i = 0; i < n; i++) {
            // The list belongs to the content tree, so the identifiers are copied while the guard
            // is held.
            listed.insert(list[i].id);
        }
    }
    for (const el &c : {all, alpha_all, at({"Music", "Albums", "First"}), at({"Music", "Genres", "Rock"})}) {
        EXPECT_EQ(listed.count(c.id), 1u) << c.title;
        std::string env = browse(c.id, "BrowseDirectChildren", 0, 0);
        EXPECT_EQ(num_of(env, "UpdateID"), num_of(browse(c.id, "BrowseMetadata", 0, 0), "UpdateID"));
    }
    // The new track changes neither the pictures nor the list of artists: Alpha was there already,
    // so Artists has the same children as before.
    EXPECT_EQ(listed.count(pictures.id), 0u);
    EXPECT_EQ(listed.count(at({"Music", "Artists"}).id), 0u);
    EXPECT_EQ(titles(kids(at({"Music", "Albums", "First"}).id)),
              (std::vector<std::string>{"apple", "Zebra", "Moon"}));
    g_top->rm("share/Rock/a3.mp3");
}

// Pages and searches of the views while rescans rebuild them: every answer
// is whole and counts the same tracks.
TEST_F(Views, BrowseAndSearchWhileViewsAreRebuilt) {
    el all = at({"Music", "All tracks"});
    el music = at({"Music"});
    std::atomic<bool> done{false};
    // Checks in this test use EXPECT, since leaving the function before the join would destroy a
    // running thread and end the program.
    std::thread rescans([&] {
        for (int i = 0; i < 15; i++) {
            ormex_rescan();
            metapass_settled();
        }
        done = true;
    });
    int rounds = 0;
    // The cap on rounds ends the loop even if the rescans take very long; the join then waits for
    // them.
    while (!done && rounds < 5000) {
        std::string b = browse(all.id, "BrowseDirectChildren", 0, 0);
        EXPECT_EQ(num_of(b, "TotalMatches"), "6");
        std::string r = search(music.id, "upnp:class derivedfrom \"object.item.audioItem\"");
        EXPECT_EQ(num_of(r, "TotalMatches"), "6");
        EXPECT_EQ(parse(result_of(r)).size(), 6u);
        rounds++;
    }
    rescans.join();
    // If the rescans ended before the first round, nothing was compared, and the test must not
    // pass.
    EXPECT_GT(rounds, 0);
}

TEST_F(Views, FoldersSettingLeavesTheTreeAsItWas) {
    ormex_stop();
    ASSERT_EQ(ormex_config("views", "folders"), 0);
    ASSERT_EQ(ormex_add_path(g_root.c_str()), 0);
    ASSERT_TRUE(metapass_settled());
    std::string zero = ormex_didl_for("0", 0, 0);
    std::string root = ormex_didl_for(id_of("").c_str(), 0, 0);
    // mix.m3u lies in this folder, but without the views it is not shown as a container.
    EXPECT_EQ(root.find("playlistContainer"), std::string::npos) << root;
    EXPECT_EQ(parse(zero)[0].parent, "0");
    ormex_stop();
    // A null value restores the default, and both listings must then equal those of the explicit
    // setting character for character.
    ASSERT_EQ(ormex_config("views", nullptr), 0);
    ASSERT_EQ(ormex_add_path(g_root.c_str()), 0);
    ASSERT_TRUE(metapass_settled());
    EXPECT_EQ(ormex_didl_for("0", 0, 0), zero);
    EXPECT_EQ(ormex_didl_for(id_of("").c_str(), 0, 0), root);
    EXPECT_EQ(ormex_config("views", "tree"), -1);
    EXPECT_STREQ(ormex_last_error(), "views must be folders or media");
}

}  // namespace
