// Readers of ASF, Ogg Theora, AIFF, AC-3/E-AC-3, DSD, Matroska audio,
// WavPack and TIFF over files made at test time with ffmpeg (DSF and
// DSDIFF, which ffmpeg cannot write, are built here and written out):
// duration, picture size and audio parameters must equal what ffprobe
// reports for the same file, and the tags written must come back.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>

#include "content_tree.h"
#include "meta_files.h"
#include "metapass_wait.h"
#include "ormex_internal.h"

namespace {

using namespace metatest;
using metatest::mem_file;

const char TAGS[] =
    " -metadata title='Song Ti\xc3\xa9' -metadata artist='The Art' -metadata album='Alb Um'"
    " -metadata genre='Jazz' -metadata track='7/12' -metadata date='2019-05-04'";

// One row per file. Its tags are checked when date is set, and its duration may differ from
// ffprobe's by one frame or one percent, whichever is larger.
struct kind_case {
    const char *name;     // file name; its extension picks the muxer
    const char *args;     // ffmpeg arguments before the output; "" for a file built here
    int family;
    int vcodec;
    int acodec;
    double frame_ms;      // one frame's duration: the tolerance unless 1 % is larger
    const char *date;     // the date tag expected back, nullptr when tags are not checked
};

const char SINE[] = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2.5";
const char SINE48[] = "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=3";
const char VIDEO[] = "-f lavfi -i testsrc=size=320x240:rate=25:duration=2";

// The frame lengths are rounded up: 2048 samples of WMA at 44.1 kHz last 46.4 ms, hence 47; 1536
// samples of AC-3 last 32 ms at 48 kHz and 34.8 ms at 44.1 kHz, hence 35; a Theora frame at 25 fps
// lasts 40 ms.
const kind_case CASES[] = {
    {"song.wma", "SINE -c:a wmav2 -b:a 128k TAGS", MF_ASF, VC_NONE, AC_WMA, 47, "2019-05-04"},
    {"clip.wmv", "VIDEO SINE -c:v wmv2 -c:a wmav2 -shortest", MF_ASF, VC_WMV, AC_WMA, 47, nullptr},
    {"clip.asf", "VIDEO SINE -c:v msmpeg4 -c:a wmav1 -shortest", MF_ASF, VC_OTHER, AC_WMA, 47, nullptr},
    {"clip.ogv", "VIDEO SINE -c:v libtheora -c:a libvorbis -shortest TAGS", MF_OGG, VC_THEORA, AC_VORBIS, 40, "2019-05-04"},
    {"mute.ogv", "VIDEO -c:v libtheora -g 30", MF_OGG, VC_THEORA, AC_NONE, 40, nullptr},
    {"opus.ogv", "VIDEO SINE -c:v libtheora -c:a libopus -shortest", MF_OGG, VC_THEORA, AC_OPUS, 40, nullptr},
    {"song.aiff", "SINE -c:a pcm_s16be -write_id3v2 1 TAGS", MF_AIFF, VC_NONE, AC_PCM, 1, "2019-05-04"},
    {"wide.aif", "SINE48 -ac 2 -c:a pcm_s24be", MF_AIFF, VC_NONE, AC_PCM, 1, nullptr},
    {"sowt.aif", "SINE -ac 2 -c:a pcm_s16le", MF_AIFF, VC_NONE, AC_PCM, 1, nullptr},
    {"tone.ac3", "SINE48 -ac 6 -c:a ac3 -b:a 384k", MF_AC3, VC_NONE, AC_AC3, 32, nullptr},
    {"cd.ac3", "SINE -ac 2 -c:a ac3 -b:a 192k", MF_AC3, VC_NONE, AC_AC3, 35, nullptr},
    {"tone.eac3", "SINE48 -ac 2 -c:a eac3 -b:a 192k", MF_AC3, VC_NONE, AC_EAC3, 32, nullptr},
    {"song.mka", "SINE -c:a flac TAGS", MF_MKV, VC_NONE, AC_FLAC, 1, "2019-05-04"},
    {"song.wv", "SINE -ac 2 -c:a wavpack TAGS", MF_WV, VC_NONE, AC_WAVPACK, 1, "2019-05-04"},
    {"mono.wv", "SINE48 -ac 1 -c:a wavpack", MF_WV, VC_NONE, AC_WAVPACK, 1, nullptr},
    {"pic.tif", "-f lavfi -i testsrc=size=123x45 -frames:v 1", MF_TIFF, VC_NONE, AC_NONE, 0, nullptr},
    {"song.dsf", "", MF_DSF, VC_NONE, AC_DSD, 1, "2019-05-04"},
    {"song.dff", "", MF_DFF, VC_NONE, AC_DSD, 1, nullptr},
};

// SINE48 has to be replaced before SINE. The other way round, the SINE inside SINE48 would go
// first and leave its 48 behind the text, turning duration=2.5 into duration=2.548. No value holds
// its own key, which is what ends the inner loop.
std::string expand(const char *args) {
    std::string s = args;
    struct {
        const char *key;
        std::string val;
    } subs[] = {{"SINE48", SINE48}, {"SINE", SINE}, {"VIDEO", VIDEO}, {"TAGS", TAGS}};
    for (auto &r : subs) {
        size_t at;
        while ((at = s.find(r.key)) != std::string::npos) {
            s.replace(at, strlen(r.key), r.val);
        }
    }
    return s;
}

// DSD64 stereo, 1.5 s of silence in 4096-byte blocks per channel.
const uint64_t DSD_RATE = 2822400;
// Samples of one channel: 2822400 x 3 / 2 = 4233600, or 529200 bytes at eight samples to the byte.
const uint64_t DSD_SAMPLES = DSD_RATE * 3 / 2;

// The low word goes first, so the eight bytes are little-endian as a whole.
std::string u64le(uint64_t v) { return u32le((uint32_t)v) + u32le((uint32_t)(v >> 32)); }

// Each channel's 529200 bytes take 130 blocks of 4096, the last one padded, so the data is longer
// than the sound and the exact length stands in fmt. The sizes written for fmt and data include
// their own 12-byte chunk headers. With a tag, the header points at the first byte after the data;
// without one the pointer is 0.
std::string dsf_file(const std::string &tag) {
    uint64_t blocks = (DSD_SAMPLES / 8 + 4095) / 4096;
    std::string data(blocks * 4096 * 2, '\x69');
    std::string fmt = std::string("fmt ") + u64le(52) + u32le(1) + u32le(0) + u32le(2) + u32le(2) +
                      u32le((uint32_t)DSD_RATE) + u32le(1) + u64le(DSD_SAMPLES) + u32le(4096) + u32le(0);
    std::string body = fmt + "data" + u64le(12 + data.size()) + data;
    uint64_t meta = tag.empty() ? 0 : 28 + body.size();
    uint64_t total = 28 + body.size() + tag.size();
    return std::string("DSD ") + u64le(28) + u64le(total) + u64le(meta) + body + tag;
}

// The size is 64-bit big-endian and leaves out both the 12-byte header and the pad byte after a
// body of odd length. A reader has to skip the pad to find the next chunk.
std::string dff_chunk(const char *id, const std::string &body) {
    std::string c = std::string(id, 4) + u64be(body.size()) + body;
    if (body.size() & 1) {
        c += '\0';
    }
    return c;
}

// PROP holds the rate, channels and compression before the sound, DIIN the title and artist after
// it. The title is Latin-1, one byte for the accented letter. The explicit length 20 keeps the
// zero that ends the compression name, which a plain literal would lose.
std::string dff_file() {
    std::string prop = std::string("SND ") + dff_chunk("FS  ", u32be((uint32_t)DSD_RATE)) +
                       dff_chunk("CHNL", u16be(2) + "SLFTSRGT") + dff_chunk("CMPR", std::string("DSD \x0enot compressed\0", 20));
    std::string title = "Song Ti\xe9";
    std::string diin = dff_chunk("DITI", u32be((uint32_t)title.size()) + title) +
                       dff_chunk("DIAR", u32be(7) + "The Art");
    std::string body = std::string("DSD ") + dff_chunk("FVER", u32be(0x01050000)) + dff_chunk("PROP", prop) +
                       dff_chunk("DSD ", std::string(DSD_SAMPLES / 8 * 2, '\x69')) + dff_chunk("DIIN", diin);
    return std::string("FRM8") + u64be(body.size()) + body;
}

// The header says version 2.3, so frame sizes are plain big-endian numbers while the size of the
// whole tag is syncsafe, seven bits to the byte. The 03 before each text marks it as UTF-8. The
// explicit length 6 is needed because the header holds zero bytes.
std::string id3_tag() {
    auto fr = [](const char *id, const std::string &t) {
        std::string d = std::string("\x03", 1) + t;
        return std::string(id, 4) + u32be((uint32_t)d.size()) + u16be(0) + d;
    };
    std::string body = fr("TIT2", "Song Ti\xc3\xa9") + fr("TPE1", "The Art") + fr("TDRC", "2019-05-04");
    return std::string("ID3\x03\x00\x00", 6) + syncsafe((uint32_t)body.size()) + body;
}

// fclose stands first in the return so that it runs after a short write too; it also reports
// errors that show up when the buffer is flushed.
bool write_file(const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

class MetaKinds : public sample_files {
  protected:
    static void SetUpTestSuite() {
        if (!open()) {
            return;
        }
        // These two are listed in CASES with empty arguments, so they are written here. The DSF
        // file carries an ID3v2 tag, the DSDIFF file its own text chunks.
        ok = write_file(dir + "/song.dsf", dsf_file(id3_tag())) && write_file(dir + "/song.dff", dff_file());
        make(CASES, expand);
    }
};

TEST_F(MetaKinds, MatchFfprobe) {
    for (const kind_case &c : CASES) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/" + c.name;
        meta_info mi;
        ASSERT_EQ(read_file(path, &mi), 0);
        auto kv = probe(path);
        EXPECT_EQ(mi.family, c.family);
        EXPECT_EQ(mi.vcodec, c.vcodec);
        EXPECT_EQ(mi.acodec, c.acodec);
        if (c.vcodec != VC_NONE || c.acodec == AC_NONE) {
            EXPECT_EQ(mi.width, num(kv, "width"));
            EXPECT_EQ(mi.height, num(kv, "height"));
        }
        if (c.acodec != AC_NONE) {
            // ffprobe counts DSD in bytes of 8 one-bit samples per channel.
            double rate = num(kv, "sample_rate") * (c.acodec == AC_DSD ? 8 : 1);
            // For the DSD files this is 352800 x 8 = 2822400.
            EXPECT_EQ(mi.sample_rate, rate);
            EXPECT_EQ(mi.channels, num(kv, "channels"));
            EXPECT_GT(mi.bitrate, 0u);
        }
        // Still images have no duration and are left out.
        if (c.acodec != AC_NONE || c.vcodec != VC_NONE) {
            double want = num(kv, "duration") * 1000;
            // One percent of 2.5 s is 25 ms, so song.wma keeps its frame of 47 ms while song.wv,
            // whose row says 1 ms, is given 25.
            double tol = want / 100 > c.frame_ms ? want / 100 : c.frame_ms;
            EXPECT_NEAR(mi.duration_ms, want, tol);
        }
        if (c.date != nullptr) {
            EXPECT_STREQ(mi.tags[MT_TITLE], "Song Ti\xc3\xa9");
            EXPECT_STREQ(mi.tags[MT_ARTIST], "The Art");
            EXPECT_STREQ(mi.tags[MT_DATE], c.date);
        }
    }
}

// What the profiles and the record's other fields take from these files.
TEST_F(MetaKinds, StreamParametersAndProfiles) {
    // bits is 0 where the codec is lossy or the file holds no sound, and 1 for DSD. The frame rate
    // is known for the Theora file but comes out as 0 for the WMV one.
    struct {
        const char *name;
        const char *mime;
        const char *pn;  // nullptr: no profile
        int bits;
        int fps_x100;
    } rows[] = {
        {"song.wma", "audio/x-ms-wma", "WMABASE", 0, 0},
        {"clip.wmv", "video/x-ms-wmv", nullptr, 0, 0},  // WMV8 has no profile
        {"tone.ac3", "audio/vnd.dolby.dd-raw", "AC3", 0, 0},
        {"cd.ac3", "audio/vnd.dolby.dd-raw", nullptr, 0, 0},  // 44.1 kHz
        {"tone.eac3", "audio/vnd.dolby.dd-raw", nullptr, 0, 0},
        {"song.aiff", "audio/x-aiff", nullptr, 16, 0},
        {"wide.aif", "audio/x-aiff", nullptr, 24, 0},
        {"song.wv", "audio/x-wavpack", nullptr, 16, 0},
        {"song.dsf", "audio/x-dsf", nullptr, 1, 0},
        {"clip.ogv", "video/ogg", nullptr, 0, 2500},
        {"pic.tif", "image/tiff", nullptr, 0, 0},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        meta_info mi;
        ASSERT_EQ(read_file(dir + "/" + r.name, &mi), 0);
        // A null name stands for no profile, and EXPECT_STREQ takes two null pointers as equal, so
        // those rows need no branch of their own.
        const char *pn = meta_profile_name(meta_profile(&mi, r.mime));
        EXPECT_STREQ(pn, r.pn);
        EXPECT_EQ(mi.bits_per_sample, r.bits);
        EXPECT_EQ(mi.fps_x100, r.fps_x100);
    }
    meta_info mi;
    ASSERT_EQ(read_file(dir + "/tone.ac3", &mi), 0);
    EXPECT_EQ(mi.bitrate, 384000u / 8);
    ASSERT_EQ(read_file(dir + "/song.dff", &mi), 0);
    // The title was written to the DSDIFF file as Latin-1 and has to arrive as UTF-8.
    EXPECT_STREQ(mi.tags[MT_TITLE], "Song Ti\xc3\xa9");
    EXPECT_STREQ(mi.tags[MT_ARTIST], "The Art");
    // 2822400 x 2 channels / 8 = 705600 bytes per second.
    EXPECT_EQ(mi.bitrate, DSD_RATE * 2 / 8);
}

bool has(const std::string &doc, const std::string &part) {
    return doc.find(part) != std::string::npos;
}

// The element of the item of file name in a DIDL-Lite document, "" when none.
std::string item_el(const std::string &doc, const std::string &name) {
    // The closing quote in the search below keeps an id from matching a longer one that starts the
    // same. The text stops before the item's end tag, so a neighbour cannot satisfy a check. An
    // item that is not listed gives an empty text, in which the parts are not found.
    std::string id = ormex_object_id_for_path(("D:" + sample_files::dir + "|" + name).c_str());
    size_t at = doc.find("<item id=\"" + id + "\"");
    return at == std::string::npos ? "" : doc.substr(at, doc.find("</item>", at) - at);
}

// The new kinds are listed, and what was read reaches their items.
TEST_F(MetaKinds, ItemsShowWhatWasRead) {
    ormex_stop();
    ASSERT_EQ(ormex_add_path(dir.c_str()), 0) << ormex_last_error();
    // The wait's own result is not looked at; the busy check after it decides whether the test
    // goes on.
    metapass_settled();
    ASSERT_FALSE(metapass_busy());
    // Nothing after the bar names the shared folder itself.
    std::string root = ormex_object_id_for_path(("D:" + dir + "|").c_str());
    std::string doc = ormex_didl_for(root.c_str(), 0, 0);
    // Each row fills all three slots of parts, because an unused one would be a null pointer
    // turned into a string. 384 kbit/s shows as 48000 bytes per second, and DLNA.ORG_OP right
    // after the type of cd.ac3 shows that it got no profile name.
    struct {
        const char *name;
        const char *parts[3];
    } rows[] = {
        {"song.wma", {"audio/x-ms-wma:DLNA.ORG_PN=WMABASE;", "duration=\"0:00:02.5", "object.item.audioItem.musicTrack"}},
        {"tone.ac3", {"audio/vnd.dolby.dd-raw:DLNA.ORG_PN=AC3;", "nrAudioChannels=\"6\"", "bitrate=\"48000\""}},
        {"cd.ac3", {"http-get:*:audio/vnd.dolby.dd-raw:DLNA.ORG_OP=01;", "sampleFrequency=\"44100\"", "duration=\"0:00:02.5"}},
        {"wide.aif", {"http-get:*:audio/x-aiff:", "bitsPerSample=\"24\"", "duration=\"0:00:03.000\""}},
        {"mono.wv", {"http-get:*:audio/x-wavpack:", "nrAudioChannels=\"1\"", "sampleFrequency=\"48000\""}},
        {"pic.tif", {"http-get:*:image/tiff:", "resolution=\"123x45\"", "object.item.imageItem.photo"}},
        {"clip.wmv", {"video/x-ms-wmv:DLNA.ORG_OP=01;", "resolution=\"320x240\"", "object.item.videoItem"}},
        {"mute.ogv", {"http-get:*:video/ogg:", "resolution=\"320x240\"", "duration=\"0:00:02.000\""}},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        std::string el = item_el(doc, r.name);
        for (const char *part : r.parts) {
            EXPECT_TRUE(has(el, part)) << part << " in " << el;
        }
    }
    for (const char *name : {"song.dsf", "song.dff"}) {
        EXPECT_TRUE(has(item_el(doc, name), "sampleFrequency=\"2822400\" nrAudioChannels=\"2\" bitsPerSample=\"1\""))
            << name;
    }
    // A Matroska file without video has to be listed as music, not as a video.
    EXPECT_TRUE(has(item_el(doc, "song.mka"), "object.item.audioItem.musicTrack</upnp:class>"));
    // The file's own date tag, not its modification time.
    for (const char *name : {"song.wma", "song.aiff", "song.wv", "song.dsf", "song.mka", "clip.ogv"}) {
        EXPECT_TRUE(has(item_el(doc, name), "<dc:date>2019-05-04</dc:date>")) << name;
    }
    EXPECT_TRUE(has(item_el(doc, "clip.asf"), "http-get:*:video/x-ms-asf:"));
    ormex_stop();
}

// ---- Byte fixtures for the traps of each layout ----

// UTF-16LE of an ASCII text, with its NUL when z.
std::string w16(const std::string &a, bool z = true) {
    // Each character becomes its own byte and a zero: "Ti" gives six bytes, the last two being the
    // terminator.
    std::string o;
    for (char c : a) {
        o += c;
        o += '\0';
    }
    return z ? o + std::string(2, '\0') : o;
}

// The length is given because a GUID may hold zero bytes, at which a plain conversion would stop.
std::string guid(const char *hex16) { return std::string(hex16, 16); }

const char G_HEADER[] = "\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C";
const char G_FILE[] = "\xA1\xDC\xAB\x8C\x47\xA9\xCF\x11\x8E\xE4\x00\xC0\x0C\x20\x53\x65";
const char G_STREAM[] = "\x91\x07\xDC\xB7\xB7\xA9\xCF\x11\x8E\xE6\x00\xC0\x0C\x20\x53\x65";
const char G_HEXT[] = "\xB5\x03\xBF\x5F\x2E\xA9\xCF\x11\x8E\xE3\x00\xC0\x0C\x20\x53\x65";
const char G_CDESC[] = "\x33\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C";
const char G_ECD[] = "\x40\xA4\xD0\xD2\x07\xE3\xD2\x11\x97\xF0\x00\xA0\xC9\x5E\xA8\x50";
const char G_BITRATE[] = "\xCE\x75\xF8\x7B\x8D\x46\xD1\x11\x8D\x82\x00\x60\x97\xC9\xA2\xB2";
const char G_MLIB[] = "\x94\x1C\x23\x44\x98\x94\xD1\x49\xA1\x41\x1D\x13\x4E\x45\x70\x54";
const char G_ESP[] = "\xCB\xA5\xE6\x14\x72\xC6\x32\x43\x83\x99\xA9\x69\x52\x06\x5B\x5A";
const char G_AUDIO[] = "\x40\x9E\x69\xF8\x4D\x5B\xCF\x11\xA8\xFD\x00\x80\x5F\x5C\x44\x2B";
const char G_VIDEO[] = "\xC0\xEF\x19\xBC\x4D\x5B\xCF\x11\xA8\xFD\x00\x80\x5F\x5C\x44\x2B";

std::string u64le_(uint64_t v) { return u32le((uint32_t)v) + u32le((uint32_t)(v >> 32)); }

// The size counts the whole object, its 24-byte header of GUID and size included, so an object
// without a body has size 24.
std::string asf_obj(const char *g, const std::string &body) {
    return guid(g) + u64le_(24 + body.size()) + body;
}

// The defaults describe a complete file with sound, video, tags and a picture. A test changes the
// fields it is about and leaves the rest, so a different result comes from that change.
struct asf_layout {
    // The play time includes the preroll, so the length to report is 8000 - 3000 = 5000 ms.
    uint64_t play_ms = 8000;
    uint64_t preroll_ms = 3000;
    uint32_t flags = 2;              // seekable; 1 = broadcast
    // The audio format; DurationAndProfileCases puts in 0x0162 for WMA Pro and 0x0160 for WMA v1.
    uint16_t wfmt = 0x0161;
    uint32_t audio_bps = 16000;      // bytes per second
    bool video = true;
    unsigned char wmv3_first = 0x40; // Main profile
    uint32_t video_bits = 1000000;
    bool video_in_ext = false;       // the video stream described only inside the Header Extension
    int junk = 0;                    // descriptors of no interest, 1000 bytes each, before the others
    bool pic_in_lib = false;         // a cover over 64 KiB, in the Metadata Library
};

// Writes the header object and its children, then a data object of filler. The picture is handed
// back through cover, so that a test can compare it with the bytes at art_off. The layout's
// switches move the video stream and the picture to the other places where a reader has to look
// for them.
std::string asf_file(const asf_layout &sp, std::string *cover) {
    // Play times are written in units of 100 ns, so 8000 ms becomes 80000000, while the preroll
    // stays in milliseconds. A reader has to bring both to one unit before it subtracts.
    std::string fp = std::string(16, '\x11') + u64le_(0) + u64le_(0) + u64le_(10) +
                     u64le_(sp.play_ms * 10000) + u64le_(sp.play_ms * 10000) + u64le_(sp.preroll_ms) +
                     u32le(sp.flags) + u32le(3200) + u32le(3200) + u32le(1200000);
    std::string wfx = u16le(sp.wfmt) + u16le(2) + u32le(44100) + u32le(sp.audio_bps) + u16le(2972) +
                      u16le(16) + u16le(0);
    std::string asp = guid(G_AUDIO) + std::string(16, 0) + u64le_(0) + u32le((uint32_t)wfx.size()) + u32le(0) +
                      u16le(1) + u32le(0) + wfx;
    // 44 is the 40-byte bitmap header plus 4 bytes of codec data, the first of which tells the
    // WMV3 profile.
    std::string bih = u32le(44) + u32le(320) + u32le(240) + u16le(1) + u16le(24) + "WMV3" + std::string(20, 0) +
                      std::string(1, (char)sp.wmv3_first) + std::string(3, 0);
    std::string vtsd = u32le(320) + u32le(240) + std::string(1, 2) + u16le((uint16_t)bih.size()) + bih;
    std::string vsp = guid(G_VIDEO) + std::string(16, 0) + u64le_(0) + u32le((uint32_t)vtsd.size()) + u32le(0) +
                      u16le(2) + u32le(0) + vtsd;
    // One stream name and one payload extension system come before the embedded object.
    std::string esp = u64le_(0) + u64le_(0) + u32le(sp.video_bits) + std::string(28, 0) + u16le(2) +
                      u16le(0) + u64le_(400000) + u16le(1) + u16le(1) + u16le(0) + u16le(4) + w16("V", true) +
                      std::string(16, '\x5A') + u16le(2) + u32le(3) + "abc";
    // The embedded stream object sits behind a stream name and an extension record, both of
    // variable length, so a reader has to step over them to reach it.
    if (sp.video_in_ext) {
        esp += asf_obj(G_STREAM, vsp);
    }
    // The layout gives audio in bytes per second, this object in bits: 16000 becomes 128000.
    std::string br = u16le(2) + u16le(1) + u32le(sp.audio_bps * 8) + u16le(2) + u32le(sp.video_bits);
    std::string title = w16("Ti"), author = w16("Au");
    // The five lengths count bytes, not characters, and include the terminator. The three empty
    // fields take no room behind them.
    std::string cd = u16le((uint16_t)title.size()) + u16le((uint16_t)author.size()) + u16le(0) + u16le(0) +
                     u16le(0) + title + author;
    *cover = tiny_jpeg(100, 80) + (sp.pic_in_lib ? std::string(70000, '\0') : "");
    // The value's length has 16 bits, so a descriptor cannot hold more than 65535 bytes.
    auto desc = [](const std::string &name, uint16_t type, const std::string &v) {
        std::string n = w16(name);
        return u16le((uint16_t)n.size()) + n + u16le(type) + u16le((uint16_t)v.size()) + v;
    };
    // The picture type, the data length, the MIME type and an empty description come before the
    // image, so art_off has to point past them all to the first JPEG byte.
    std::string pic = std::string(1, 3) + u32le((uint32_t)cover->size()) + w16("image/jpeg") + w16("") + *cover;
    std::string junk;
    for (int i = 0; i < sp.junk; i++) {
        junk += desc("X/Unused", 1, std::string(1000, '\x01'));
    }
    // The count has to match what follows: five named descriptors, the junk, and the picture
    // unless it lives in the library.
    std::string ecd = u16le((uint16_t)(5 + sp.junk + (sp.pic_in_lib ? 0 : 1))) + junk +
                      desc("WM/AlbumTitle", 0, w16("Alb")) + desc("WM/Year", 0, w16("2007")) +
                      desc("WM/Track", 3, u32le(8)) + (sp.pic_in_lib ? "" : desc("WM/Picture", 1, pic)) +
                      desc("WM/AlbumArtist", 0, w16("Band")) + desc("WM/PartOfSet", 0, w16("2/3"));
    std::string inner = asf_obj(G_ESP, esp);
    if (sp.pic_in_lib) {
        // A Metadata Library record: language, stream, name length, type, u32 data length.
        std::string n = w16("WM/Picture");
        inner += asf_obj(G_MLIB, u16le(1) + u16le(0) + u16le(0) + u16le((uint16_t)n.size()) + u16le(1) +
                                     u32le((uint32_t)pic.size()) + n + pic);
    }
    std::string hext = std::string(16, 0) + u16le(6) + u32le((uint32_t)inner.size()) + inner;
    // A top-level video stream is added after the tags, so with junk at 300 some 300 KiB of
    // descriptors lie between the audio stream and the video stream.
    std::string kids = asf_obj(G_FILE, fp) + asf_obj(G_HEXT, hext) + asf_obj(G_STREAM, asp) +
                       asf_obj(G_BITRATE, br) + asf_obj(G_CDESC, cd) + asf_obj(G_ECD, ecd);
    // Counts the objects in kids: six, and a seventh when the video stream stands at the top
    // level.
    int n = 6;
    if (sp.video && !sp.video_in_ext) {
        kids += asf_obj(G_STREAM, vsp);
        n++;
    }
    // 30 is the header object's own part: GUID, 64-bit size, 32-bit child count and two more
    // bytes.
    std::string head = guid(G_HEADER) + u64le_(30 + kids.size()) + u32le((uint32_t)n) + "\x01\x02" + kids;
    // The Data Object follows; a reader never walks into it.
    return head + guid("\x36\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C") + u64le_(50 + 3000) +
           std::string(3026, '\x82');
}

TEST(MetaAsf, PrerollStreamsTagsAndPicture) {
    asf_layout sp;
    std::string cover;
    std::string f = asf_file(sp, &cover);
    meta_info mi;
    // Counts the reads the parser asks for; they are held against META_MAX_READS below.
    mem_file mf = {nullptr, 0, 0};
    ASSERT_EQ(read_bytes(f, &mi, &mf), 0);
    EXPECT_EQ(mi.family, MF_ASF);
    EXPECT_EQ(mi.duration_ms, 5000u);  // the play duration less the preroll, not 8000
    EXPECT_EQ(mi.acodec, AC_WMA);
    EXPECT_EQ(mi.sample_rate, 44100u);
    EXPECT_EQ(mi.channels, 2);
    EXPECT_EQ(mi.vcodec, VC_WMV9);
    EXPECT_EQ(mi.width, 320);
    EXPECT_EQ(mi.height, 240);
    // The extended stream properties give 400000 x 100 ns per frame: 40 ms, or 25 frames per
    // second.
    EXPECT_EQ(mi.fps_x100, 2500);
    EXPECT_STREQ(mi.tags[MT_TITLE], "Ti");
    EXPECT_STREQ(mi.tags[MT_ARTIST], "Au");
    EXPECT_STREQ(mi.tags[MT_ALBUM], "Alb");
    EXPECT_EQ(std::string(mi.tags[MT_DATE]).substr(0, 4), "2007");
    EXPECT_EQ(mi.track, 9);  // WM/Track counts from 0
    EXPECT_STREQ(mi.tags[MT_ALBUM_ARTIST], "Band");
    EXPECT_EQ(mi.disc, 2);
    ASSERT_EQ(mi.art_kind, ART_JPEG);
    // art_off counts from the start of the file, so this slice has to equal the picture byte for
    // byte.
    EXPECT_EQ(f.substr((size_t)mi.art_off, mi.art_len), cover);
    EXPECT_EQ(mi.art_w, 100);
    EXPECT_LE(mf.calls, META_MAX_READS);
    EXPECT_STREQ(meta_profile_name(meta_profile(&mi, "video/x-ms-wmv")), "WMVMED_BASE");
}

// A cover too large for a descriptor lives in the Metadata Library, whose
// records have 32-bit lengths.
TEST(MetaAsf, PictureInTheMetadataLibrary) {
    asf_layout sp;
    // 70000 zero bytes behind the JPEG take the picture past what 16 bits can count. The reader
    // must report the full length, while the album still comes from the ordinary descriptors.
    sp.pic_in_lib = true;
    std::string cover;
    std::string f = asf_file(sp, &cover);
    meta_info mi;
    mem_file mf = {nullptr, 0, 0};
    ASSERT_EQ(read_bytes(f, &mi, &mf), 0);
    ASSERT_EQ(mi.art_kind, ART_JPEG);
    EXPECT_GT(mi.art_len, 65536u);
    EXPECT_EQ(f.substr((size_t)mi.art_off, mi.art_len), cover);
    EXPECT_EQ(mi.art_w, 100);
    EXPECT_STREQ(mi.tags[MT_ALBUM], "Alb");
    EXPECT_LE(mf.calls, META_MAX_READS);
}

// Each change of the stream headers moves the duration or the profile.
TEST(MetaAsf, DurationAndProfileCases) {
    // An ms of 0 stands for no known duration. A preroll of 9000 ms against a play time of 8000
    // has to give 0, not a negative difference wrapped round to a huge unsigned number. In the
    // audio rows, 32000 bytes per second are 256 kbit/s and 50000 are 400.
    struct {
        const char *what;
        asf_layout sp;
        uint32_t ms;
        const char *mime;
        const char *pn;
    } rows[] = {
        {"main profile", asf_layout{}, 5000, "video/x-ms-wmv", "WMVMED_BASE"},
        {"broadcast: no duration", [] { asf_layout s; s.flags = 1; return s; }(), 0, "video/x-ms-wmv", "WMVMED_BASE"},
        {"preroll over play", [] { asf_layout s; s.preroll_ms = 9000; return s; }(), 0, "video/x-ms-wmv", "WMVMED_BASE"},
        {"256 kbit/s audio", [] { asf_layout s; s.audio_bps = 32000; return s; }(), 5000, "video/x-ms-wmv", "WMVMED_FULL"},
        {"WMA Pro", [] { asf_layout s; s.wfmt = 0x0162; return s; }(), 5000, "video/x-ms-wmv", "WMVMED_PRO"},
        {"video over 10 Mbit/s", [] { asf_layout s; s.video_bits = 12000000; return s; }(), 5000, "video/x-ms-wmv", "WMVHIGH_FULL"},
        {"simple profile", [] { asf_layout s; s.wmv3_first = 0x00; return s; }(), 5000, "video/x-ms-wmv", "WMVSPML_BASE"},
        {"advanced in WMV3 data", [] { asf_layout s; s.wmv3_first = 0xC0; return s; }(), 5000, "video/x-ms-wmv", nullptr},
        {"audio only", [] { asf_layout s; s.video = false; return s; }(), 5000, "audio/x-ms-wma", "WMABASE"},
        {"audio 400 kbit/s", [] { asf_layout s; s.video = false; s.audio_bps = 50000; return s; }(), 5000, "audio/x-ms-wma", nullptr},
        {"WMA v1", [] { asf_layout s; s.video = false; s.wfmt = 0x0160; return s; }(), 5000, "audio/x-ms-wma", nullptr},
        {"video only in the header extension", [] { asf_layout s; s.video_in_ext = true; return s; }(), 5000, "video/x-ms-wmv", "WMVMED_BASE"},
        // 300 KiB of tags before the video stream's object: the streams are read first.
        {"tags before the streams", [] { asf_layout s; s.junk = 300; return s; }(), 5000, "video/x-ms-wmv", "WMVMED_BASE"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        std::string cover;
        meta_info mi;
        ASSERT_EQ(read_bytes(asf_file(r.sp, &cover), &mi), 0);
        EXPECT_EQ(mi.duration_ms, r.ms);
        EXPECT_STREQ(meta_profile_name(meta_profile(&mi, r.mime)), r.pn);
    }
}

TEST(MetaAsf, BrokenObjectsStop) {
    asf_layout sp;
    std::string cover;
    std::string f = asf_file(sp, &cover);
    meta_info mi;
    // A header that claims more than the file: the children that fit still count.
    std::string cut = f.substr(0, 200);
    EXPECT_EQ(read_bytes(cut, &mi), 0);
    // The file properties end at 30 + 24 + 80 = 134, inside the 200 bytes kept, so the duration
    // survives although the next object is cut.
    EXPECT_EQ(mi.duration_ms, 5000u);
    // A child smaller than its own header ends the walk.
    std::string bad = f;
    // Byte 46 is the size field of the first child, behind the 30-byte header and the child's
    // GUID. No object can be smaller than 24 bytes, and stepping on by 3 would leave the walk in
    // the middle of one.
    bad.replace(30 + 16, 8, u64le_(3));
    EXPECT_EQ(read_bytes(bad, &mi), -1);
}

// An Ogg page: one packet per segment list, CRC left zero (readers do not check it).
std::string ogg_page(uint8_t type, int64_t gp, uint32_t serial, const std::string &packet) {
    // A packet is split into segments of 255 bytes and a shorter last one: 600 bytes give 255,
    // 255, 90, and exactly 255 give 255 and 0, because the short segment marks the packet's end.
    // The number of segments is a single byte, so a packet must stay below 255 x 255 bytes.
    std::string segs;
    size_t n = packet.size();
    while (n >= 255) {
        segs += '\xFF';
        n -= 255;
    }
    segs += (char)n;
    // The granule position goes out low word first. Of the types used below, 2 marks a stream's
    // first page and 4 its last.
    return std::string("OggS\0", 5) + (char)type + u32le((uint32_t)gp) + u32le((uint32_t)((uint64_t)gp >> 32)) +
           u32le(serial) + u32le(0) + u32le(0) + (char)segs.size() + segs + packet;
}

// 20 x 15 macroblocks make 320 x 240, and the 24-bit sizes are cut from a 32-bit value shifted up
// by 8. The five bits of the keyframe shift cross a byte border: 31 leaves 3 in one byte and 0xE0
// in the next.
std::string theora_ident(int shift, int vrev, uint32_t frn, uint32_t frd) {
    std::string p = std::string("\x80theora", 7) + (char)3 + (char)2 + (char)vrev + u16be(20) + u16be(15) +
                    u32be(320 << 8).substr(0, 3) + u32be(240 << 8).substr(0, 3) + '\0' + '\0' + u32be(frn) +
                    u32be(frd) + std::string(6, 0) + '\0' + std::string(3, 0);
    p += (char)((shift >> 3) & 3);
    p += (char)((shift & 7) << 5);
    return p;
}

std::string vorbis_ident() {
    return std::string("\x01vorbis", 7) + u32le(0) + (char)2 + u32le(44100) + u32le(0) + u32le(128000) +
           u32le(0) + "\xB8\x01";
}

TEST(MetaOgg, TheoraGranuleSplitByKeyframeShift) {
    // The granule holds the keyframe's number above the shift and the frames since then below it.
    // 100 and 24 make 124 frames, 4960 ms at 25 fps; bitstream 3.2.0 counts one lower, so the same
    // value means 125 frames and 5000 ms. With shift 31 the keyframe reaches past the low 32 bits:
    // 3 + 2 = 5 frames, 200 ms.
    struct {
        const char *what;
        int shift;
        int vrev;
        uint64_t gp;
        uint32_t ms;
    } rows[] = {
        // Keyframe 100 and 24 frames after it: 124 frames at 25 fps. Read as a
        // count the granule would be 6424 frames, over four minutes.
        {"shift 6", 6, 1, (100u << 6) | 24, 4960},
        {"bitstream 3.2.0 counts from 0", 6, 0, (100u << 6) | 24, 5000},
        {"shift 0", 0, 1, 125, 5000},
        {"shift 31", 31, 1, (3ULL << 31) | 2, 200},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        // An identification page, a comment page and a last page, whose granule gives the length.
        std::string f = ogg_page(2, 0, 7, theora_ident(r.shift, r.vrev, 25, 1)) +
                        ogg_page(0, 0, 7, std::string("\x81theora", 7) + u32le(0) + u32le(0)) +
                        ogg_page(4, (int64_t)r.gp, 7, std::string(100, '\x33'));
        meta_info mi;
        ASSERT_EQ(read_bytes(f, &mi), 0);
        EXPECT_EQ(mi.vcodec, VC_THEORA);
        EXPECT_EQ(mi.width, 320);
        EXPECT_EQ(mi.height, 240);
        EXPECT_EQ(mi.fps_x100, 2500);
        EXPECT_EQ(mi.duration_ms, r.ms);
    }
}

TEST(MetaOgg, SeveralStreamsSkeletonTheoraVorbis) {
    // The lengths in front of the texts are little-endian: 3 for the vendor "lib" and 10 for
    // "TITLE=Clip".
    std::string comments = std::string("\x03vorbis", 7) + u32le(3) + "lib" + u32le(1) + u32le(10) + "TITLE=Clip" + "\x01";
    // Three streams are mixed and told apart by serial: 1 is the skeleton, 7 Theora, 9 Vorbis. The
    // last page of the file belongs to the skeleton and has granule 0, so a reader has to look
    // further back for the last page of each real stream.
    std::string f = ogg_page(2, 0, 1, std::string("fishead\0", 8) + std::string(56, 0)) +
                    ogg_page(2, 0, 7, theora_ident(6, 1, 30000, 1001)) + ogg_page(2, 0, 9, vorbis_ident()) +
                    ogg_page(0, 0, 7, std::string("\x81theora", 7) + u32le(0) + u32le(0)) +
                    ogg_page(0, 0, 9, comments) + ogg_page(0, 44100 * 3, 9, std::string(50, 1)) +
                    ogg_page(0, (int64_t)(60u << 6) | 29, 7, std::string(50, 2)) +
                    ogg_page(4, 0, 1, "");
    meta_info mi;
    ASSERT_EQ(read_bytes(f, &mi), 0);
    EXPECT_EQ(mi.vcodec, VC_THEORA);
    EXPECT_EQ(mi.acodec, AC_VORBIS);
    EXPECT_EQ(mi.sample_rate, 44100u);
    EXPECT_EQ(mi.channels, 2);
    // 30000 / 1001 is 29.97 frames per second, stored as hundredths.
    EXPECT_EQ(mi.fps_x100, 2997);
    EXPECT_STREQ(mi.tags[MT_TITLE], "Clip");
    // The longer stream: 89 frames at 29.97 fps end at 2969 ms, the audio at 3000.
    EXPECT_EQ(mi.duration_ms, 3000u);
}

// COMM holds 2 channels, 88200 frames, 16 bits and the rate in ten bytes, 18 bytes in all.
// comm_last puts it behind the sound, where a reader finds it by stepping over SSND. The SSND size
// is 8 bytes more than its sound, for the offset and block size fields.
std::string aiff(const std::string &rate80, bool comm_last = false, const std::string &form = "AIFF") {
    std::string comm = std::string("COMM") + u32be(18) + u16be(2) + u32be(88200) + u16be(16) + rate80;
    std::string ssnd = std::string("SSND") + u32be(8 + 100) + u32be(0) + u32be(0) + std::string(100, 0);
    std::string body = form + (comm_last ? ssnd + comm : comm + ssnd);
    return std::string("FORM") + u32be((uint32_t)body.size()) + body;
}

TEST(MetaAiff, ExtendedRateWithoutFloatingPoint) {
    struct {
        const char *bytes;
        uint32_t rate;  // 0: the file is refused
    } rows[] = {
        {"\x40\x0E\xAC\x44\x00\x00\x00\x00\x00\x00", 44100},
        {"\x40\x0E\xBB\x80\x00\x00\x00\x00\x00\x00", 48000},
        {"\x40\x0F\xBB\x80\x00\x00\x00\x00\x00\x00", 96000},
        {"\x40\x0D\xAC\x44\x00\x00\x00\x00\x00\x00", 22050},
        {"\x40\x0B\xFA\x00\x00\x00\x00\x00\x00\x00", 8000},
        {"\x40\x0E\xAC\x17\xF1\xAD\xA6\x7D\x50\x8F", 44056},  // 44100/1.001 rounds up
        {"\xC0\x0E\xAC\x44\x00\x00\x00\x00\x00\x00", 0},      // negative
        {"\x7F\xFF\xAC\x44\x00\x00\x00\x00\x00\x00", 0},      // infinity or NaN
        {"\x40\x1F\xAC\x44\x00\x00\x00\x00\x00\x00", 0},      // 2^32 and above
        {"\x3F\xFE\x80\x00\x00\x00\x00\x00\x00\x00", 0},      // 0.5 Hz
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.rate);
        meta_info mi;
        // The ten bytes include zeros, hence the explicit length. A rate the reader cannot use
        // refuses the whole file, which is why the result is kept and checked after the branch on
        // the rate.
        int rc = read_bytes(aiff(std::string(r.bytes, 10)), &mi);
        if (r.rate == 0) {
            EXPECT_EQ(rc, -1);
            continue;
        }
        ASSERT_EQ(rc, 0);
        EXPECT_EQ(mi.sample_rate, r.rate);
        // Integer division drops the fraction: 88200000 / 44056 gives 2001 ms.
        EXPECT_EQ(mi.duration_ms, (uint32_t)(88200ULL * 1000 / r.rate));
    }
    meta_info mi;
    ASSERT_EQ(read_bytes(aiff(std::string("\x40\x0E\xAC\x44\0\0\0\0\0\0", 10), true, "AIFC"), &mi), 0);
    EXPECT_EQ(mi.family, MF_AIFF);
    EXPECT_EQ(mi.duration_ms, 2000u);  // COMM after SSND
    EXPECT_EQ(mi.acodec, AC_OTHER);    // AIFC without a compression type is not known to be PCM
}

// NAME and AUTH name no charset: valid UTF-8 is taken as such, anything
// else (an overlong form or a surrogate included) as ISO-8859-1.
TEST(MetaAiff, TextChunksUtf8OrLatin1) {
    struct {
        std::string name;
        const char *title;
    } rows[] = {
        {"Caf\xc3\xa9", "Caf\xc3\xa9"},
        {"Caf\xe9", "Caf\xc3\xa9"},
        {"\xc0\xaf", "\xc3\x80\xc2\xaf"},          // overlong '/'
        {"\xed\xa0\x80", "\xc3\xad\xc2\xa0\xc2\x80"},  // U+D800
        {"\xef\xbf\xbd!", "\xef\xbf\xbd!"},          // U+FFFD itself
    };
    std::string rate("\x40\x0E\xAC\x44\0\0\0\0\0\0", 10);
    for (auto &r : rows) {
        SCOPED_TRACE(r.title);
        std::string name = std::string("NAME") + u32be((uint32_t)r.name.size()) + r.name;
        // The stated size leaves the pad byte out. The first name has five bytes, so a zero
        // follows it and AUTH starts at an even offset.
        if (r.name.size() & 1) {
            name += '\0';
        }
        std::string f = aiff(rate);
        // The first 8 bytes are dropped because the FORM size has to be written anew for the
        // longer body.
        std::string body = f.substr(8) + name + std::string("AUTH") + u32be(3) + "Ann" + '\0';
        meta_info mi;
        ASSERT_EQ(read_bytes(std::string("FORM") + u32be((uint32_t)body.size()) + body, &mi), 0);
        EXPECT_STREQ(mi.tags[MT_TITLE], r.title);
        EXPECT_STREQ(mi.tags[MT_ARTIST], "Ann");
    }
}

// The size field leaves out the first 8 of the header's 32 bytes. total is written both as the
// length of the sound and as this block's own count, with a start of 0. For a last block the tests
// overwrite the start at byte 16 and the count at byte 20.
std::string wv_block(uint32_t total, uint32_t flags, const std::string &sub = "") {
    std::string body = sub + std::string(64, '\x55');
    return std::string("wvpk") + u32le((uint32_t)(24 + body.size())) + u16le(0x410) + '\0' + '\0' + u32le(total) +
           u32le(0) + u32le(total) + u32le(flags) + u32le(0) + body;
}

// The value's size comes first and the key ends with a zero byte, so a reader has to search for
// the end of the key to find the value.
std::string ape_item(const std::string &key, const std::string &val, uint32_t flags = 0) {
    return u32le((uint32_t)val.size()) + u32le(flags) + key + '\0' + val;
}

std::string ape_tag(const std::string &items, int count) {
    // The size covers the items and the 32-byte footer but not the header, so from the end of the
    // footer a reader goes back by this much to reach the first item.
    uint32_t size = (uint32_t)(items.size() + 32);
    auto hf = [&](uint32_t fl) {
        return std::string("APETAGEX") + u32le(2000) + u32le(size) + u32le((uint32_t)count) + u32le(fl) + std::string(8, 0);
    };
    return hf(0xA0000000U) + items + hf(0x80000000U);
}

TEST(MetaWavPack, HeaderApeTagsAndCover) {
    std::string jpg = tiny_jpeg(120, 120);
    // Keys come in mixed case, "Title" beside "ARTIST", and both have to be known. The cover's
    // value starts with a file name and a zero byte, ten bytes that art_off has to skip. The
    // item's flags of 2 mark it as binary.
    std::string items = ape_item("Title", "Wv Song") + ape_item("ARTIST", "Band") + ape_item("Year", "2011") +
                        ape_item("Track", "4/9") + ape_item("Album Artist", "Various") + ape_item("Disc", "2") + ape_item("Cover Art (Front)", std::string("cover.jpg\0", 10) + jpg, 2);
    // 44.1 kHz (rate index 9), 16-bit, stereo.
    uint32_t flags = (9u << 23) | 1 | 0x1800;
    std::string head = wv_block(88200, flags);
    struct {
        const char *what;
        std::string tail;
    } rows[] = {
        {"APEv2 last", ape_tag(items, 7)},
        // An ID3v1 tag after it; its "TAG" must not be taken from APE's header.
        {"APEv2 then ID3v1", ape_tag(items, 7) + "TAG" + std::string(125, 0)},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        std::string f = head + r.tail;
        meta_info mi;
        ASSERT_EQ(read_bytes(f, &mi), 0);
        EXPECT_EQ(mi.family, MF_WV);
        EXPECT_EQ(mi.sample_rate, 44100u);
        EXPECT_EQ(mi.channels, 2);
        EXPECT_EQ(mi.bits_per_sample, 16);
        EXPECT_EQ(mi.duration_ms, 2000u);
        EXPECT_STREQ(mi.tags[MT_TITLE], "Wv Song");
        EXPECT_STREQ(mi.tags[MT_ARTIST], "Band");
        EXPECT_STREQ(mi.tags[MT_ALBUM], "");
        EXPECT_EQ(std::string(mi.tags[MT_DATE]).substr(0, 4), "2011");
        EXPECT_EQ(mi.track, 4);
        EXPECT_STREQ(mi.tags[MT_ALBUM_ARTIST], "Various");
        EXPECT_EQ(mi.disc, 2);
        ASSERT_EQ(mi.art_kind, ART_JPEG);
        EXPECT_EQ(f.substr((size_t)mi.art_off, mi.art_len), jpg);
    }
    // Unknown total: the last block's end; a custom rate and 6 channels from sub-blocks.
    std::string sub = std::string("\x27\x02", 2) + std::string("\x40\x77\x1B\x00", 4) + std::string("\x0D\x01\x06\x00", 4);
    // A total of all ones says that the length is unknown, and rate index 15 that the rate stands
    // in a sub-block.
    std::string f = wv_block(0xFFFFFFFFU, (15u << 23) | 1 | 0x800, sub) + wv_block(0, 0x1000) ;
    std::string last = wv_block(0, 1);
    // The last block starts at sample 1799000 and holds 1000, so the sound ends at 1800000: one
    // second at 1800000 Hz.
    last.replace(16, 4, u32le(1800000 - 1000));
    last.replace(20, 4, u32le(1000));
    f += last;
    meta_info mi;
    ASSERT_EQ(read_bytes(f, &mi), 0);
    EXPECT_EQ(mi.sample_rate, 1800000u);
    EXPECT_EQ(mi.channels, 6);
    EXPECT_EQ(mi.duration_ms, 1000u);
    // 20 valid bits in 3-byte samples, as the original extensible WAV header says.
    std::string riff = std::string("RIFF") + u32le(0) + "WAVE" + "fmt " + u32le(40) + u16le(0xFFFE) + u16le(2) +
                       u32le(48000) + u32le(288000) + u16le(6) + u16le(24) + u16le(22) + u16le(20) +
                       std::string(20, 0) + "data" + u32le(0);
    // The sub-block's size counts 16-bit words: the 68 bytes of the WAV header give 34.
    std::string rsub = std::string("\x21", 1) + (char)(riff.size() / 2) + riff;
    ASSERT_EQ(read_bytes(wv_block(48000, (10u << 23) | 2 | 0x1800, rsub), &mi), 0);
    // The block's own flags say 3 bytes to the sample, which by itself would read as 24 bits.
    EXPECT_EQ(mi.bits_per_sample, 20);
}

// A big-endian TIFF whose IFD0 lies after its strip, as writers put it.
std::string tiff_be(bool exif_date) {
    // The strip pushes the directory to offset 5008, so a reader has to follow the offset in the
    // header.
    std::string strip(5000, '\x7F');
    uint32_t ifd0 = 8 + (uint32_t)strip.size();
    uint32_t n0 = exif_date ? 5 : 4;
    // A directory is a 2-byte count, 12 bytes per entry and a 4-byte link. With five entries Exif
    // starts at 5008 + 2 + 60 + 4 = 5074, the first date at 5074 + 18 = 5092 and the second 20
    // bytes later at 5112.
    uint32_t exif = ifd0 + 2 + n0 * 12 + 4;
    uint32_t d1 = exif + 2 + 12 + 4;
    uint32_t d2 = d1 + 20;
    // Values of up to four bytes stand in the entry itself, at its left: the 16-bit 3000 takes the
    // first two bytes and zeros fill the rest.
    auto e = [](uint16_t tag, uint16_t type, uint32_t cnt, const std::string &v) {
        std::string val = v;
        val.resize(4, 0);
        return u16be(tag) + u16be(type) + u32be(cnt) + val;
    };
    std::string t = std::string("MM\0\x2A", 4) + u32be(ifd0) + strip;
    t += u16be((uint16_t)n0) + e(0x100, 4, 1, u32be(4000)) + e(0x101, 3, 1, u16be(3000)) +
         e(0x112, 3, 1, u16be(6)) + e(0x132, 2, 20, u32be(d2));
    if (exif_date) {
        t += e(0x8769, 4, 1, u32be(exif));
    }
    t += u32be(0);
    // Written in both cases, so the offsets of the dates stay right; without the entry above,
    // nothing points to this directory.
    t += u16be(1) + e(0x9003, 2, 20, u32be(d1)) + u32be(0);
    t += std::string("2015:06:07 10:11:12\0", 20) + std::string("2016:01:02 03:04:05\0", 20);
    return t;
}

TEST(MetaTiff, SizeOrientationAndDateTaken) {
    meta_info mi;
    ASSERT_EQ(read_bytes(tiff_be(true), &mi), 0);
    EXPECT_EQ(mi.family, MF_TIFF);
    EXPECT_EQ(mi.width, 4000);
    EXPECT_EQ(mi.height, 3000);
    EXPECT_EQ(mi.orientation, 6);
    // The date taken, 2015, wins over the change date of 2016.
    EXPECT_EQ(std::string(mi.tags[MT_DATE]).substr(0, 10), "2015-06-07");
    ASSERT_EQ(read_bytes(tiff_be(false), &mi), 0);
    EXPECT_EQ(std::string(mi.tags[MT_DATE]).substr(0, 10), "2016-01-02");  // the change date as a fallback
    // BigTIFF, little-endian: 8-byte counts and offsets, 20-byte entries.
    auto e8 = [](uint16_t tag, uint16_t type, const std::string &v) {
        std::string val = v;
        val.resize(8, 0);
        return u16le(tag) + u16le(type) + u32le(1) + u32le(0) + val;
    };
    // The header states 8-byte offsets and puts the directory right behind its own 16 bytes. A
    // width of 70000 is more than 16 bits can hold.
    std::string big = std::string("II\x2B\0", 4) + u16le(8) + u16le(0) + u32le(16) + u32le(0) + u32le(2) + u32le(0) +
                      e8(0x100, 16, u32le(70000) + u32le(0)) + e8(0x101, 3, u16le(640)) + std::string(8, 0);
    ASSERT_EQ(read_bytes(big, &mi), 0);
    EXPECT_EQ(mi.width, 65535);  // clamped
    EXPECT_EQ(mi.height, 640);
    std::string bad = tiff_be(true);
    // The directory's offset now lies past the end of the file, so nothing can be read and the
    // file is refused.
    bad.replace(4, 4, u32be(0x7FFFFFF0));
    EXPECT_EQ(read_bytes(bad, &mi), -1);
}

TEST(MetaDsd, CutAndBrokenHeadersAreRefused) {
    std::string f = dsf_file("");
    meta_info mi;
    ASSERT_EQ(read_bytes(f, &mi), 0);
    EXPECT_EQ(mi.duration_ms, 1500u);
    EXPECT_EQ(mi.sample_rate, DSD_RATE);
    std::string bad = f;
    // Byte 32 is the size field of fmt, behind the 28-byte first chunk and fmt's four-letter name;
    // dsf_file writes 52 there.
    bad.replace(32, 8, u64le(53));  // fmt chunk of the wrong size
    EXPECT_EQ(read_bytes(bad, &mi), -1);
    // 60 bytes end inside fmt, which runs from byte 28 to 80.
    EXPECT_EQ(read_bytes(f.substr(0, 60), &mi), -1);
    // A tag after the samples that the metadata pointer does not name is still found.
    ASSERT_EQ(read_bytes(dsf_file("") + id3_tag(), &mi), 0);
    EXPECT_STREQ(mi.tags[MT_ARTIST], "The Art");
    std::string d = dff_file();
    ASSERT_EQ(read_bytes(d, &mi), 0);
    EXPECT_EQ(mi.duration_ms, 1500u);
    EXPECT_EQ(mi.channels, 2);
    // DST-compressed sound: the frame count and rate of its FRTE chunk.
    std::string prop = std::string("SND ") + dff_chunk("FS  ", u32be((uint32_t)DSD_RATE)) +
                       dff_chunk("CHNL", u16be(2) + "SLFTSRGT") + dff_chunk("CMPR", std::string("DST \x0b" "DST Encoded", 16));
    // 150 frames at 75 per second are 2 seconds. The compression name above is split into two
    // literals because a hex escape takes in every hex digit that follows, and the D of DST is
    // one.
    std::string body = std::string("DSD ") + dff_chunk("PROP", prop) +
                       dff_chunk("DST ", dff_chunk("FRTE", u32be(150) + u16be(75)) + std::string(500, '\x11'));
    ASSERT_EQ(read_bytes(std::string("FRM8") + u64be(body.size()) + body, &mi), 0);
    EXPECT_EQ(mi.duration_ms, 2000u);
    // A sound chunk claiming more than the file: clamped to what is there.
    ASSERT_EQ(read_bytes(d.substr(0, d.size() / 2), &mi), 0);
    // The properties come before the sound and so survive the cut; the bytes that are left set the
    // shorter duration.
    EXPECT_LT(mi.duration_ms, 1500u);
}

TEST(MetaAc3, SyncConfirmedByTheNextFrame) {
    // 48 kHz, 192 kbit/s (frmsizecod 20: 768 bytes), stereo (acmod 2) without LFE.
    std::string fr = std::string("\x0B\x77\x00\x00", 4) + (char)(0x00 | 20) + (char)(8 << 3) + (char)(2 << 5) + '\0';
    // Filled up to the full 768 bytes, so that the next frame's sync word lies where the size code
    // says it does.
    fr.resize(768, 0);
    std::string f;
    // 125 frames of 1536 samples at 48 kHz last 32 ms each, 4000 ms together.
    for (int i = 0; i < 125; i++) {
        f += fr;
    }
    meta_info mi;
    ASSERT_EQ(read_bytes(f, &mi), 0);
    EXPECT_EQ(mi.duration_ms, 4000u);
    EXPECT_EQ(mi.channels, 2);
    EXPECT_EQ(mi.bitrate, 24000u);
    EXPECT_STREQ(meta_profile_name(meta_profile(&mi, "audio/vnd.dolby.dd-raw")), "AC3");
    // 5.1: acmod 7 with LFE after the centre and surround mix levels.
    std::string six = fr;
    // From the top bit down: acmod 7, two mix levels of two bits each, then the LFE bit. Where
    // that bit lies depends on acmod, because the mix levels are not there in each mode. Five
    // channels and the LFE make 6.
    six[6] = (char)((7 << 5) | (0 << 3) | (0 << 1) | 1);
    std::string g;
    for (int i = 0; i < 4; i++) {
        g += six;
    }
    ASSERT_EQ(read_bytes(g, &mi), 0);
    EXPECT_EQ(mi.channels, 6);
    // A sync word whose next frame is not one: not AC-3.
    EXPECT_EQ(read_bytes(fr + std::string(800, '\x01'), &mi), -1);
    // Behind an ID3v2 tag: its tags, and the duration of the frames alone.
    ASSERT_EQ(read_bytes(id3_tag() + f, &mi), 0);
    EXPECT_EQ(mi.family, MF_AC3);
    // The bytes of the tag in front must not count as sound, or the duration would come out
    // longer.
    EXPECT_EQ(mi.duration_ms, 4000u);
    EXPECT_STREQ(mi.tags[MT_TITLE], "Song Ti\xc3\xa9");
}

// A large file that is all zeros but for its first and last bytes.
struct sparse_file {
    std::string head;
    std::string tail;
    long long size;
    int calls;
    long long read;
};

// The reading callback for meta_read. It refuses offsets outside the file, gives a short count
// near the end and 0 exactly at it, and makes the bytes up from head, tail and zeros, so gigabytes
// take no memory. Refused calls are counted too.
long long sparse_read(void *ctx, long long off, void *buf, size_t n) {
    sparse_file *f = (sparse_file *)ctx;
    f->calls++;
    if (off < 0 || off > f->size) {
        return -1;
    }
    size_t k = (size_t)(f->size - off) < n ? (size_t)(f->size - off) : n;
    unsigned char *b = (unsigned char *)buf;
    long long tail_at = f->size - (long long)f->tail.size();
    for (size_t i = 0; i < k; i++) {
        long long at = off + (long long)i;
        b[i] = at < (long long)f->head.size() ? (unsigned char)f->head[(size_t)at]
               : at >= tail_at                ? (unsigned char)f->tail[(size_t)(at - tail_at)]
                                              : 0;
    }
    f->read += (long long)k;
    return (long long)k;
}

// Files of gigabytes whose facts sit at both ends: what lies at the far end
// is found by seeking, within the reading budget.
TEST(MetaKindsLarge, FarEndsWithinTheBudget) {
    const long long GIB = 1LL << 30;
    std::string id3 = id3_tag();
    // TIFF: the IFD after 3 GiB of strips.
    long long tsize = 3 * GIB;
    auto e = [](uint16_t tag, uint16_t type, uint32_t cnt, const std::string &v) {
        std::string val = v;
        val.resize(4, 0);
        return u16le(tag) + u16le(type) + u32le(cnt) + val;
    };
    // The directory starts 100 bytes before the end of 3 GiB, an offset that still fits 32 bits.
    uint32_t ifd0 = (uint32_t)(tsize - 100);
    // The Exif directory lies 2 + 3 x 12 + 4 = 42 bytes behind the start of IFD0, its date at 42 +
    // 18 = 60.
    std::string tifd = u16le(3) + e(0x100, 4, 1, u32le(8000)) + e(0x101, 4, 1, u32le(6000)) +
                       e(0x8769, 4, 1, u32le(ifd0 + 42)) + u32le(0) + u16le(1) +
                       e(0x9003, 2, 20, u32le(ifd0 + 60)) + u32le(0);
    tifd += std::string("2020:02:03 04:05:06\0", 20);
    // The tail is laid against the end of the file, so it has to be exactly 100 bytes long for its
    // start to fall on ifd0.
    tifd.resize(100, 0);
    // WavPack: total unknown, the last block at the end.
    std::string wlast = wv_block(0, (9u << 23) | 1);
    // The block starts 1000 samples before 882000000 and holds those 1000, so the sound ends
    // there: 20000 s at 44.1 kHz.
    wlast.replace(16, 4, u32le(44100u * 20000 - 1000));
    wlast.replace(20, 4, u32le(1000));
    // AIFF: COMM, 1.5 GiB of sound, an ID3 chunk at the end.
    long long asize = 3 * GIB / 2;
    // COMM states 0 frames here, so the duration has to come from the size of the sound chunk.
    std::string ahead = std::string("FORM") + u32be((uint32_t)(asize - 8)) + "AIFF" + "COMM" + u32be(18) +
                        u16be(2) + u32be(0) + u16be(16) + std::string("\x40\x0E\xAC\x44\0\0\0\0\0\0", 10);
    std::string atail = std::string("ID3 ") + u32be((uint32_t)id3.size()) + id3;
    atail.resize((atail.size() + 1) & ~(size_t)1, 0);  // a chunk of odd size is padded
    long long id3_at = asize - (long long)atail.size();
    // The size runs from behind the chunk's 8-byte header up to the ID3 chunk. The sum is worked
    // out while ahead still has its length without SSND, which is where the chunk begins.
    ahead += std::string("SSND") + u32be((uint32_t)(id3_at - (long long)ahead.size() - 8)) + u32be(0) + u32be(0);
    // DSF: the tag at the metadata pointer, past 1 GiB of samples.
    long long dsize = GIB + 100000;
    // 92 bytes are the three chunk headers up to the first sample: 28 + 52 + 12. Byte 20, replaced
    // next, is the metadata pointer.
    std::string dhead = dsf_file("").substr(0, 92);
    dhead.replace(20, 8, u64le((uint64_t)(dsize - (long long)id3.size())));
    // Theora: the last page 2 GiB on.
    std::string ohead = ogg_page(2, 0, 7, theora_ident(6, 1, 25, 1)) +
                        ogg_page(0, 0, 7, std::string("\x81theora", 7) + u32le(0) + u32le(0));
    // 90000 + 5 frames at 25 fps are 3600200 ms.
    std::string otail = ogg_page(4, (int64_t)((90000u << 6) | 5), 7, std::string(200, '\x33'));
    // Each row gives the head, tail and size of its file, with both counters at 0. In the AIFF row
    // 54 is what precedes the first sample, 12 bytes of FORM, 26 of COMM and 16 of SSND; the rest
    // is divided by 4 bytes per stereo frame.
    struct {
        const char *what;
        sparse_file f;
        uint32_t ms;
    } rows[] = {
        {"tiff", {std::string("II\x2A\0", 4) + u32le(ifd0), tifd, tsize, 0, 0}, 0},
        {"wavpack", {wv_block(0xFFFFFFFFU, (9u << 23) | 1 | 0x800), wlast, 2 * GIB, 0, 0}, 20000000},
        {"aiff", {ahead, atail, asize, 0, 0}, (uint32_t)((uint64_t)(id3_at - 54) / 4 * 1000 / 44100)},
        {"dsf", {dhead, id3, dsize, 0, 0}, 1500},
        {"theora", {ohead, otail, 2 * GIB, 0, 0}, 3600200},
    };
    // Not const, because the callback writes its counters into r.f.
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        meta_info mi;
        ASSERT_EQ(meta_read(sparse_read, &r.f, r.f.size, &mi), 0);
        EXPECT_EQ(mi.duration_ms, r.ms);
        EXPECT_LE(r.f.calls, META_MAX_READS);
        // Reading from start to end would go over this limit, so passing means that the reader
        // jumped to the far end.
        EXPECT_LE(r.f.read, META_MAX_READ);
        if (std::string(r.what) == "tiff") {
            EXPECT_EQ(mi.width, 8000);
            EXPECT_EQ(std::string(mi.tags[MT_DATE]).substr(0, 10), "2020-02-03");
        } else if (std::string(r.what) == "aiff" || std::string(r.what) == "dsf") {
            EXPECT_STREQ(mi.tags[MT_TITLE], "Song Ti\xc3\xa9");
        }
    }
}

}  // namespace
