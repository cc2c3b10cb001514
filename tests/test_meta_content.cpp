// Metadata on the content directory: the background pass fills items in,
// DIDL-Lite shows what it read (and is still well-formed), a page reads its
// unread items itself, containers whose items a client saw bare are bumped,
// a rescan keeps the records of unchanged files, and embedded pictures are
// served from their byte range, without the caption header of their video.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "content_tree.h"
#include "meta_files.h"
#include "metapass_wait.h"
#include "ormex_internal.h"
#include "server_client.h"

namespace {

using namespace srvtest;

// Null until SetUpTestSuite has found ffmpeg. Deleting a null pointer does nothing, so the
// teardown needs no branch for a skipped suite.
tmp_tree *g_top = nullptr;  // the scratch folder
// Empty until the scratch folder exists. art.jpg and doc.xml are put one level above it, outside
// the share, so they do not show up in its listings.
std::string g_root;  // the shared folder inside it
// Set once the ffmpeg commands have all returned 0. While it is false SetUp skips each test, so a
// test body may take the encoded samples for granted.
bool g_made = false;

std::string slurp(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// An id is computed from the key "D:", the shared folder, "|" and the path inside it, so a test
// can name an object without browsing for it. An empty rel gives the shared folder's own
// container.
std::string id_of(const std::string &rel) {
    return ormex_object_id_for_path(("D:" + g_root + "|" + rel).c_str());
}


// Forgets what was read for every item of every root, as if unread; shown
// marks them as seen bare by a client.
void forget_all(unsigned char state) {
    // The guard lives until the function returns and so covers the whole walk. Both callers stop
    // the background pass first; otherwise it could fill items in again behind the walk.
    content_guard g;
    for (int i = 0; i < content_root_count(); i++) {
        sroot *r = g_content.roots[i];
        for (int k = 0; k < r->nobj; k++) {
            dobj *o = &r->objs[k];
            if (!o->container) {
                // Record and state change together: a freed record must not stay reachable, and
                // the new state is what makes a page or the pass read the item again.
                free(o->meta);
                o->meta = nullptr;
                o->mstate = state;
            }
        }
    }
}

// A plain substring test, so the expected text must have the document's own escaping, attribute
// order and spacing.
bool has(const std::string &doc, const std::string &part) {
    return doc.find(part) != std::string::npos;
}

// xmllint checks the document is well-formed, when it is installed.
void expect_well_formed(const std::string &doc) {
    if (system("xmllint --version >/dev/null 2>&1") != 0) {
        return;
    }
    std::string f = g_root + "/../doc.xml";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file; a named stream could still hold unwritten text when xmllint opens the file on the next
    // line.
    std::ofstream(f) << doc;
    EXPECT_EQ(system(("xmllint --noout '" + f + "'").c_str()), 0) << doc;
}

// The samples are made once and shared, so a test that changes one has to put it back, as
// RescanKeepsUnchangedFiles does with tone.wav. The service is not shared: SetUp stops it and adds
// the folder anew before each test.
class MetaContent : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!metatest::have_ffmpeg()) {
            return;
        }
        g_top = new tmp_tree();
        // An empty root means the folder could not be made. g_made is still false here, so the
        // tests skip.
        if (g_top->root.empty()) {
            fprintf(stderr, "could not make a scratch folder in /tmp\n");
            return;
        }
        std::string top = g_top->root;
        for (const char *d : {"share/Music", "share/Pics", "share/Videos"}) {
            g_top->dir(d);
        }
        g_root = g_top->p("share");
        std::string ff = "ffmpeg -nostdin -y -v error ";
        // A 2.5 s tone; it sets the song's length, while in clip.mp4 -shortest cuts it to the 2 s
        // of the picture.
        std::string sine = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2.5 ";
        // Exit statuses are or-ed together, so one failed command leaves rc non-zero whatever the
        // later ones return.
        int rc = 0;
        // Made first because song.mp3 and cap.mp4 take it as input. Both copy its stream without
        // encoding it again, which lets later tests compare the served picture with this file byte
        // for byte.
        rc |= system((ff + "-f lavfi -i testsrc=size=150x150 -frames:v 1 " + top + "/art.jpg").c_str());
        rc |= system((ff + "-f lavfi -i testsrc=size=100x100 -frames:v 1 " + g_root + "/Music/cover.jpg").c_str());
        // The ampersand has to come out escaped, and of track 7/9 and disc 2/3 the tests expect
        // the first number. 128 kbit/s shows as 16000 in the listing, which counts bytes per
        // second.
        rc |= system((ff + sine + "-i " + top + "/art.jpg -map 0 -map 1 -c:a libmp3lame -b:a 128k -c:v copy "
                      "-disposition:v attached_pic -id3v2_version 3 -metadata title='Song Ti\xc3\xa9' "
                      "-metadata artist='A & B' -metadata album=Alb -metadata genre=Jazz -metadata track=7/9 "
                      "-metadata album_artist=Various -metadata disc=2/3 -metadata date=2011-03-04 " +
                      g_root + "/Music/song.mp3").c_str());
        // No tags and no picture, so this file shows the fallbacks: the folder's image and the
        // modification time. Its rate is 44100 x 2 channels x 2 bytes = 176400 bytes per second.
        rc |= system((ff + "-f lavfi -i sine=sample_rate=44100:duration=1 -ac 2 -c:a pcm_s16le " + g_root +
                      "/Music/tone.wav").c_str());
        // Main profile at level 3.0 with AAC is what leads to the profile name checked in the
        // listing. The date is a bare year and must be shown as one.
        rc |= system((ff + "-f lavfi -i testsrc=size=320x240:rate=25:duration=2 " + sine +
                      "-c:v libx264 -profile:v main -level 3.0 -pix_fmt yuv420p -c:a aac -shortest "
                      "-metadata title='Clip Title' -metadata date=2015 " + g_root + "/Videos/clip.mp4").c_str());
        rc |= system((ff + "-f lavfi -i testsrc=size=320x240:rate=25:duration=2 -i " + top + "/art.jpg "
                      "-map 0 -map 1 -c:v:0 libx264 -pix_fmt yuv420p -c:v:1 copy -disposition:v:1 attached_pic " +
                      g_root + "/Videos/cap.mp4").c_str());
        // It shares the stem of cap.mp4, which ties it to that video as its captions.
        write_file(g_root + "/Videos/cap.srt", "1\n00:00:00,000 --> 00:00:01,000\nHi\n");
        std::string thumb;
        write_file(g_root + "/Music/old.avi", "RIFF but nothing a reader knows");
        // The thumbnail bytes are not kept here; PicturesServedFromTheirRange calls exif_jpeg
        // again with the same argument to get the bytes it expects.
        write_file(g_root + "/Pics/photo.jpg", metatest::exif_jpeg(true, &thumb));
        g_made = rc == 0;
    }
    static void TearDownTestSuite() {
        ormex_stop();
        delete g_top;
        g_top = nullptr;
    }
    void SetUp() override {
        if (!g_made) {
            GTEST_SKIP() << "ffmpeg is needed to make the sample files (scripts/setup.sh installs it)";
        }
        // Drops what the test before left, a running server included, so the folder can be added
        // again.
        ormex_stop();
        ASSERT_EQ(ormex_add_path(g_root.c_str()), 0) << ormex_last_error();
        // Without this wait the first listing would race with the background pass.
        ASSERT_TRUE(metapass_settled());
    }
};

TEST_F(MetaContent, DidlShowsWhatWasRead) {
    std::string music = ormex_didl_for(id_of("Music").c_str(), 0, 0);
    std::string song = id_of("Music/song.mp3");
    std::string cover = id_of("Music/cover.jpg");
    EXPECT_TRUE(has(music, "<dc:title>Song Ti\xc3\xa9</dc:title>")) << music;
    EXPECT_TRUE(has(music, "<upnp:artist>A &amp; B</upnp:artist><dc:creator>A &amp; B</dc:creator>"
                           "<upnp:album>Alb</upnp:album><upnp:genre>Jazz</upnp:genre>"
                           "<upnp:originalTrackNumber>7</upnp:originalTrackNumber>"));
    // The picture inside the song is served under /a/ with the song's id, the folder's image under
    // /m/ like the ordinary file it is. The port is 0 because this test starts no server.
    EXPECT_TRUE(has(music, "<upnp:albumArtURI dlna:profileID=\"JPEG_TN\">http://127.0.0.1:0/a/" + song +
                           ".jpg</upnp:albumArtURI>"));
    EXPECT_TRUE(has(music, "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01;"));
    // The last digits are left open: an MP3 frame of 1152 samples lasts about 26.1 ms at 44.1 kHz,
    // so 2.5 s is not a whole number of frames.
    EXPECT_TRUE(has(music, " duration=\"0:00:02.5"));
    EXPECT_TRUE(has(music, " bitrate=\"16000\" sampleFrequency=\"44100\" nrAudioChannels=\"1\"")) << music;
    // The wave file has no cover of its own: the folder's image stands in.
    EXPECT_TRUE(has(music, "<upnp:albumArtURI dlna:profileID=\"JPEG_TN\">http://127.0.0.1:0/m/" + cover +
                           ".jpg</upnp:albumArtURI>"));
    EXPECT_TRUE(has(music, " duration=\"0:00:01.000\" bitrate=\"176400\" sampleFrequency=\"44100\" "
                           "nrAudioChannels=\"2\" bitsPerSample=\"16\""));
    EXPECT_TRUE(has(music, "resolution=\"100x100\""));
    // A file no reader understands keeps its plain element, and the folder's image.
    size_t old = music.find("<dc:title>old</dc:title>");
    // Must hold before the substr below, which throws when its start is npos.
    ASSERT_NE(old, std::string::npos);
    // Cut at the item's own end tag, so that a neighbour's picture or protocol info cannot satisfy
    // the checks.
    std::string old_el = music.substr(old, music.find("</item>", old) - old);
    EXPECT_TRUE(has(old_el, "/m/" + cover + ".jpg</upnp:albumArtURI>")) << old_el;
    // DLNA.ORG_OP directly after the type shows that no profile name was put in.
    EXPECT_TRUE(has(old_el, "http-get:*:video/x-msvideo:DLNA.ORG_OP=01;")) << old_el;
    expect_well_formed(music);

    // Lists the shared folder's children, so this looks at the elements of the folders themselves:
    // one with an image has to offer it as its picture.
    std::string top = ormex_didl_for(("" + id_of("")).c_str(), 0, 0);
    EXPECT_TRUE(has(top, "<upnp:class>object.container.storageFolder</upnp:class><upnp:albumArtURI"))
        << top;

    std::string pics = ormex_didl_for(id_of("Pics").c_str(), 0, 0);
    std::string photo = id_of("Pics/photo.jpg");
    EXPECT_TRUE(has(pics, "<dc:date>2021-07-15T08:09:10</dc:date>")) << pics;
    EXPECT_TRUE(has(pics, "http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_LRG;"));
    EXPECT_TRUE(has(pics, "resolution=\"4000x3000\""));
    EXPECT_TRUE(has(pics, "<res protocolInfo=\"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN;"));
    EXPECT_TRUE(has(pics, "/a/" + photo + ".jpg</res>"));
    expect_well_formed(pics);

    std::string vids = ormex_didl_for(id_of("Videos").c_str(), 0, 0);
    EXPECT_TRUE(has(vids, "DLNA.ORG_PN=AVC_MP4_MP_SD_AAC_MULT5;")) << vids;
    EXPECT_TRUE(has(vids, "resolution=\"320x240\""));
    EXPECT_TRUE(has(vids, " duration=\"0:00:02."));
    expect_well_formed(vids);
}

TEST_F(MetaContent, ItemsKeepAlbumArtistAndDisc) {
    // content_find hands out pointers into the shared tree, so the guard has to last as long as
    // song and photo are used.
    content_guard g;
    sroot *r = nullptr;
    int is0 = 0;
    const dobj *song = content_find(id_of("Music/song.mp3").c_str(), &r, &is0);
    ASSERT_NE(song, nullptr);
    EXPECT_STREQ(item_tag(song, MT_ALBUM_ARTIST), "Various");
    EXPECT_STREQ(item_tag(song, MT_ARTIST), "A & B");
    EXPECT_EQ(item_disc(song), 2);
    EXPECT_EQ(item_track(song), 7);
    const dobj *photo = content_find(id_of("Pics/photo.jpg").c_str(), &r, &is0);
    ASSERT_NE(photo, nullptr);
    // An absent tag reads as an empty string, not null, and an absent disc as 0.
    EXPECT_STREQ(item_tag(photo, MT_ALBUM_ARTIST), "");
    EXPECT_EQ(item_disc(photo), 0);
}

// A Search through the offline dispatcher; the escaped Result and the
// counts of its answer.
std::string cds_search(const std::string &criteria, const std::string &sort, std::string *total) {
    // The criteria travel as XML text inside the envelope, so quotes, ampersands and angle
    // brackets become entities first. sort is put in as it stands and must hold none of them.
    std::string crit;
    for (char c : criteria) {
        crit += c == '"'   ? std::string("&quot;")
                : c == '&' ? std::string("&amp;")
                : c == '<' ? std::string("&lt;")
                : c == '>' ? std::string("&gt;")
                           : std::string(1, c);
    }
    std::string body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<s:Body><u:Search xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
        "<ContainerID>0</ContainerID><SearchCriteria>" + crit + "</SearchCriteria>"
        "<Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount>"
        "<SortCriteria>" + sort + "</SortCriteria></u:Search></s:Body></s:Envelope>";
    std::string r = ormex_soap_invoke("cds", nullptr, body.c_str());
    // The opening tag is 14 characters long, so a + 14 is the first digit and the next angle
    // bracket ends the number. An answer without the tag gives "?", which equals no expected
    // count.
    size_t a = r.find("<TotalMatches>");
    *total = a == std::string::npos ? "?" : r.substr(a + 14, r.find('<', a + 14) - a - 14);
    return r;
}

// Audio and video show the title and date their files carry; a file
// without them keeps its name and its modification time, and searching
// and sorting by dc:date read the same dates.
TEST_F(MetaContent, TitlesAndDatesFromTheFiles) {
    std::string vids = ormex_didl_for(id_of("Videos").c_str(), 0, 0);
    EXPECT_TRUE(has(vids, "<dc:title>Clip Title</dc:title>")) << vids;
    EXPECT_TRUE(has(vids, "<dc:date>2015</dc:date>")) << vids;
    EXPECT_TRUE(has(vids, "<dc:title>cap</dc:title>")) << vids;
    std::string music = ormex_didl_for(id_of("Music").c_str(), 0, 0);
    // ID3v2.3 keeps the year and the day apart (TYER, TDAT).
    EXPECT_TRUE(has(music, "<dc:date>2011-03-04</dc:date>")) << music;
    struct stat st;
    ASSERT_EQ(stat((g_root + "/Music/tone.wav").c_str(), &st), 0);
    char mt[32];
    iso8601((int64_t)st.st_mtime, mt);
    EXPECT_TRUE(has(music, std::string("<dc:date>") + mt + "</dc:date>")) << music;

    std::string total;
    // The song, dated 2011-03-04, is the one file before 2012; the undated files take part with
    // their recent modification times and fall outside.
    std::string r = cds_search("dc:date < \"2012\"", "", &total);
    EXPECT_EQ(total, "1") << r;
    EXPECT_TRUE(has(r, id_of("Music/song.mp3")));
    // The lower bound is inclusive: the bare year 2015 of clip.mp4 equals it and has to match.
    r = cds_search("dc:date >= \"2015\" and dc:date < \"2016\"", "", &total);
    EXPECT_EQ(total, "1") << r;
    EXPECT_TRUE(has(r, id_of("Videos/clip.mp4")));
    // Ascending order is 2011, 2015, 2021, then tone.wav with its modification time; positions in
    // the one answer stand for the order.
    r = cds_search("upnp:class derivedfrom \"object.item\"", "+dc:date", &total);
    size_t song = r.find(id_of("Music/song.mp3"));
    size_t clip = r.find(id_of("Videos/clip.mp4"));
    size_t photo = r.find(id_of("Pics/photo.jpg"));
    size_t tone = r.find(id_of("Music/tone.wav"));
    ASSERT_TRUE(song != std::string::npos && clip != std::string::npos && photo != std::string::npos &&
                tone != std::string::npos) << r;
    EXPECT_LT(song, clip);
    EXPECT_LT(clip, photo);
    EXPECT_LT(photo, tone);
}

// The tag and stream properties a search or sort reads are the ones the
// files gave: the song matches by artist, album, genre, track and duration;
// a folder image or a file without tags matches none of them.
TEST_F(MetaContent, SearchAndSortReadTheMetadata) {
    std::string song = id_of("Music/song.mp3");
    // Lower-case "a & b" and "jazz" have to match "A & B" and "Jazz", so equality ignores case.
    // The rows for a missing artist and for a minimum duration are limited to audio because
    // pictures or videos would match as well.
    struct {
        const char *criteria;
        const char *total;
        const char *match;  // the one file it finds, or NULL
    } rows[] = {
        {"upnp:artist = \"a & b\"", "1", "Music/song.mp3"},
        {"dc:creator contains \"&\"", "1", "Music/song.mp3"},
        {"upnp:album = \"Alb\" and upnp:genre = \"jazz\"", "1", "Music/song.mp3"},
        {"upnp:originalTrackNumber = \"7\"", "1", "Music/song.mp3"},
        {"upnp:originalTrackNumber > \"7\"", "0", nullptr},
        {"dc:title = \"Song Ti\xc3\xa9\"", "1", "Music/song.mp3"},
        {"upnp:artist exists true", "1", "Music/song.mp3"},
        {"upnp:artist exists false and upnp:class derivedfrom \"object.item.audioItem\"", "1",
         "Music/tone.wav"},
        {"res@duration >= \"0:00:02.000\" and upnp:class derivedfrom \"object.item.audioItem\"", "1",
         "Music/song.mp3"},
        {"res@duration < \"0:00:01.500\"", "1", "Music/tone.wav"},
    };
    for (const auto &row : rows) {
        std::string total;
        std::string r = cds_search(row.criteria, "", &total);
        EXPECT_EQ(total, row.total) << row.criteria << "\n" << r;
        if (row.match != nullptr) {
            EXPECT_NE(r.find(id_of(row.match)), std::string::npos) << row.criteria;
        }
    }
    // Audio sorted by duration, longest first: the 2.5 s song before the
    // 1 s tone; items without a duration last.
    std::string total;
    // cover.jpg and old.avi lie in the same folder but are no audio items, so the total is 2.
    std::string r = cds_search("upnp:class derivedfrom \"object.item.audioItem\"", "-res@duration", &total);
    EXPECT_EQ(total, "2") << r;
    size_t at_song = r.find(song);
    size_t at_tone = r.find(id_of("Music/tone.wav"));
    ASSERT_NE(at_song, std::string::npos);
    ASSERT_NE(at_tone, std::string::npos);
    EXPECT_LT(at_song, at_tone);
    r = cds_search("upnp:class derivedfrom \"object.item.audioItem\"", "+res@duration", &total);
    EXPECT_LT(r.find(id_of("Music/tone.wav")), r.find(song));
}

TEST_F(MetaContent, FilterSelectsTheParts) {
    // Each row says which of three things may show under its filter: the resource's optional
    // attributes, the tag elements and the picture. Plain "res" gives the element without a
    // duration.
    struct {
        const char *filter;
        bool attrs, tags, art;
    } cases[] = {
        {"res", false, false, false},
        {"res@duration", true, false, false},
        {"upnp:artist", false, true, false},
        {"upnp:albumArtURI", false, false, true},
        {"*", true, true, true},
    };
    for (const auto &c : cases) {
        sbuf b = {};
        int ret = 0;
        int tot = 0;
        unsigned uid = 0;
        {
            // The inner scope ends the guard as soon as the page is built; the checks below work
            // on a copy of the text.
            content_guard g;
            ASSERT_EQ(didl_children(&b, id_of("Music").c_str(), 0, 0, filter_flags(c.filter), &ret, &tot, &uid), 0);
        }
        std::string d = sb_str(&b);
        sb_free(&b);
        EXPECT_EQ(has(d, " duration="), c.attrs) << c.filter;
        EXPECT_EQ(has(d, "<upnp:artist>"), c.tags) << c.filter;
        EXPECT_EQ(has(d, "<upnp:albumArtURI"), c.art) << c.filter;
    }
}

TEST_F(MetaContent, PageReadsItsUnreadItemsFirst) {
    // The pass is stopped first, so that a filled item can only have been read by the listing
    // itself.
    content_meta_stop();
    forget_all(MS_UNREAD);
    std::string music = ormex_didl_for(id_of("Music").c_str(), 0, 0);
    EXPECT_TRUE(has(music, "<upnp:artist>A &amp; B</upnp:artist>")) << music;
    std::string one = ormex_didl_metadata(id_of("Videos/clip.mp4").c_str());
    EXPECT_TRUE(has(one, "resolution=\"320x240\"")) << one;
}

TEST_F(MetaContent, PassBumpsContainersShownBare) {
    content_meta_stop();
    forget_all(MS_SHOWN);
    uint32_t before = 0;
    {
        // The id is noted and earlier changes are acknowledged before the pass starts, so the
        // later id and the listed container come from the pass.
        content_guard g;
        before = content_system_update_id();
        content_pending_done();
    }
    metapass_kick();
    ASSERT_TRUE(metapass_settled());
    content_guard g;
    sroot *r = nullptr;
    int is0 = 0;
    dobj *music = content_find(id_of("Music").c_str(), &r, &is0);
    ASSERT_NE(music, nullptr);
    EXPECT_GT(music->update_id, before);
    EXPECT_GT(content_system_update_id(), before);
    const pend_ent *list = nullptr;
    int n = content_pending(&list);
    bool listed = false;
    for (int i = 0; i < n; i++) {
        listed = listed || id_of("Music") == list[i].id;
    }
    EXPECT_TRUE(listed);
}

TEST_F(MetaContent, RescanKeepsUnchangedFiles) {
    std::string song_meta;
    {
        content_guard g;
        sroot *r = nullptr;
        int is0 = 0;
        const item_meta *m = content_find(id_of("Music/song.mp3").c_str(), &r, &is0)->meta;
        ASSERT_NE(m, nullptr);
        // The record is one block with text_len bytes of text behind the struct. Both are copied
        // as raw bytes, because the rescan may replace the record this pointer names.
        song_meta.assign(reinterpret_cast<const char *>(m), sizeof *m + m->text_len);
    }
    // One more second of audio in the wave file: a new size, read again.
    std::string wav = g_root + "/Music/tone.wav";
    std::string bytes = slurp(wav);
    // 176400 zero bytes are one second of 16-bit stereo at 44.1 kHz, added without touching the
    // header.
    std::string longer = bytes + std::string(176400, '\0');
    write_file(wav, longer);
    ormex_rescan();
    {
        // Kept by the rescan itself (read already, before any pass ran), as
        // a copy of its own: the old build may still be read by a search.
        content_guard g;
        sroot *r = nullptr;
        int is0 = 0;
        const dobj *o = content_find(id_of("Music/song.mp3").c_str(), &r, &is0);
        ASSERT_NE(o->meta, nullptr);
        EXPECT_EQ(o->mstate, MS_READ);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(o->meta), sizeof *o->meta + o->meta->text_len),
                  song_meta);
    }
    ASSERT_TRUE(metapass_settled());
    std::string one = ormex_didl_metadata(id_of("Music/tone.wav").c_str());
    // The header still says 1 s of data; the file's own length is not trusted.
    EXPECT_TRUE(has(one, " duration=\"0:00:01.000\"")) << one;
    EXPECT_TRUE(has(one, " size=\"" + std::to_string(longer.size()) + "\""));
    // The file is put back and scanned again, so later tests find the one-second tone.
    write_file(wav, bytes);
    ormex_rescan();
}

TEST_F(MetaContent, PicturesServedFromTheirRange) {
    // SetUp has already added the folder; it is taken out so that start_server can add it as its
    // own root.
    ormex_remove_path(g_root.c_str());
    const char *roots[] = {g_root.c_str()};
    int port = start_server(roots, 1);
    ASSERT_GT(port, 0) << ormex_last_error();
    ASSERT_TRUE(metapass_settled());
    // The page read makes sure the song was read whatever the pass did.
    ormex_didl_for(id_of("Music").c_str(), 0, 0);
    std::string art = slurp(g_root + "/../art.jpg");
    std::string song = id_of("Music/song.mp3");
    client c(port);
    response r = c.ask(get_req("/a/" + song + ".jpg"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.get("content-type"), "image/jpeg");
    EXPECT_EQ(r.body, art);
    // rfind with position 0 can match at the start alone, so this is a prefix test and more fields
    // may follow.
    EXPECT_EQ(r.get("contentfeatures.dlna.org").rfind("DLNA.ORG_PN=JPEG_TN;DLNA.ORG_OP=01", 0), 0u);
    // Both ends of a byte range count, so 2-9 is eight bytes. They are counted from the start of
    // the picture, not of the song, and the total in Content-Range is the picture's size too.
    r = c.ask(get_req("/a/" + song + ".jpg", "Range: bytes=2-9\r\n"));
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, art.substr(2, 8));
    EXPECT_EQ(r.get("content-range"), "bytes 2-9/" + std::to_string(art.size()));
    r = c.ask(get_req("/m/" + song + ".mp3", "", "HEAD"), 5000, true);
    EXPECT_EQ(r.get("contentfeatures.dlna.org").rfind("DLNA.ORG_PN=MP3;DLNA.ORG_OP=01", 0), 0u);
    // No picture: not found, like any other unknown media URL.
    r = c.ask(get_req("/a/" + id_of("Music/tone.wav") + ".jpg"));
    EXPECT_EQ(r.status, 404);
    std::string thumb;
    metatest::exif_jpeg(true, &thumb);
    r = c.ask(get_req("/a/" + id_of("Pics/photo.jpg") + ".jpg"));
    EXPECT_EQ(r.body, thumb);
    ormex_stop();
}

// Of a video with subtitles and a picture, only the video's own stream
// names the captions: its picture never does.
TEST_F(MetaContent, OnlyAVideosOwnStreamNamesItsCaptions) {
    ormex_remove_path(g_root.c_str());
    const char *roots[] = {g_root.c_str()};
    int port = start_server(roots, 1);
    ASSERT_GT(port, 0) << ormex_last_error();
    ASSERT_TRUE(metapass_settled());
    ormex_didl_for(id_of("Videos").c_str(), 0, 0);
    std::string cap = id_of("Videos/cap.mp4");
    client c(port);
    // The caption header is asked for here as well, so its absence from the answer is not just for
    // want of asking.
    response pic = c.ask(get_req("/a/" + cap + ".jpg", "getCaptionInfo.sec: 1\r\n"));
    EXPECT_EQ(pic.status, 200);
    EXPECT_EQ(pic.body, slurp(g_top->root + "/art.jpg"));
    EXPECT_FALSE(pic.has("captioninfo.sec")) << pic.head;
    response vid = c.ask(get_req("/m/" + cap + ".mp4", "getCaptionInfo.sec: 1\r\n", "HEAD"), 5000, true);
    EXPECT_EQ(vid.status, 200);
    // Captions are served under /s/ with the video's id, here the first file, number 0.
    EXPECT_EQ(vid.get("captioninfo.sec"), "http://127.0.0.1:" + std::to_string(port) + "/s/" + cap + "/0.srt");
    ormex_stop();
}

}  // namespace
