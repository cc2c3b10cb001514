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

namespace {

using namespace metatest;

const char TAGS[] =
    " -metadata title='Song Ti\xc3\xa9' -metadata artist='The Art' -metadata album='Alb Um'"
    " -metadata genre='Jazz' -metadata track='7/12' -metadata date='2019-05-04'";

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

const kind_case CASES[] = {
    {"song.wma", "SINE -c:a wmav2 -b:a 128k TAGS", MF_ASF, VC_NONE, AC_WMA, 47, "2019-05-04"},
    {"clip.wmv", "VIDEO SINE -c:v wmv2 -c:a wmav2 -shortest", MF_ASF, VC_WMV, AC_WMA, 47, nullptr},
    {"clip.asf", "VIDEO SINE -c:v msmpeg4 -c:a wmav1 -shortest", MF_ASF, VC_OTHER, AC_WMA, 47, nullptr},
    {"clip.ogv", "VIDEO SINE -c:v libtheora -c:a libvorbis -shortest TAGS", MF_OGG, VC_THEORA, AC_VORBIS, 40, "2019-05-04"},
    {"mute.ogv", "VIDEO -c:v libtheora -g 30", MF_OGG, VC_THEORA, AC_NONE, 40, nullptr},
    {"song.aiff", "SINE -c:a pcm_s16be -write_id3v2 1 TAGS", MF_AIFF, VC_NONE, AC_PCM, 1, "2019-05-04"},
    {"wide.aif", "SINE48 -ac 2 -c:a pcm_s24be", MF_AIFF, VC_NONE, AC_PCM, 1, nullptr},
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

tmp_tree *g_tree = nullptr;
std::string g_dir;
bool g_ok = false;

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
const uint64_t DSD_SAMPLES = DSD_RATE * 3 / 2;

std::string u64le(uint64_t v) { return u32le((uint32_t)v) + u32le((uint32_t)(v >> 32)); }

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

std::string dff_chunk(const char *id, const std::string &body) {
    std::string c = std::string(id, 4) + u64be(body.size()) + body;
    if (body.size() & 1) {
        c += '\0';
    }
    return c;
}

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

std::string id3_tag() {
    auto fr = [](const char *id, const std::string &t) {
        std::string d = std::string("\x03", 1) + t;
        return std::string(id, 4) + u32be((uint32_t)d.size()) + u16be(0) + d;
    };
    std::string body = fr("TIT2", "Song Ti\xc3\xa9") + fr("TPE1", "The Art") + fr("TDRC", "2019-05-04");
    return std::string("ID3\x03\x00\x00", 6) + syncsafe((uint32_t)body.size()) + body;
}

bool write_file(const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok;
}

class MetaKinds : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        if (!have_ffmpeg()) {
            return;
        }
        g_tree = new tmp_tree();
        g_dir = g_tree->root;
        g_ok = !g_dir.empty() && write_file(g_dir + "/song.dsf", dsf_file(id3_tag())) &&
               write_file(g_dir + "/song.dff", dff_file());
        std::string ff = "ffmpeg -nostdin -y -v error ";
        for (const kind_case &c : CASES) {
            if (c.args[0] == 0) {
                continue;
            }
            std::string cmd = ff + expand(c.args) + " " + g_dir + "/" + c.name + " 2>" + g_dir + "/" + c.name + ".log";
            if (system(cmd.c_str()) != 0) {
                fprintf(stderr, "could not make %s: %s\n", c.name, cmd.c_str());
            }
        }
    }
    static void TearDownTestSuite() {
        delete g_tree;
        g_tree = nullptr;
    }
    void SetUp() override {
        if (!g_ok) {
            GTEST_SKIP() << "ffmpeg and ffprobe are needed to make and check the sample files (scripts/setup.sh installs them)";
        }
    }
};

double num(const std::map<std::string, std::string> &kv, const char *k) {
    auto it = kv.find(k);
    return it == kv.end() ? -1 : strtod(it->second.c_str(), nullptr);
}

TEST_F(MetaKinds, MatchFfprobe) {
    for (const kind_case &c : CASES) {
        SCOPED_TRACE(c.name);
        std::string path = g_dir + "/" + c.name;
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
            EXPECT_EQ(mi.sample_rate, rate);
            EXPECT_EQ(mi.channels, num(kv, "channels"));
            EXPECT_GT(mi.bitrate, 0u);
        }
        if (c.acodec != AC_NONE || c.vcodec != VC_NONE) {
            double want = num(kv, "duration") * 1000;
            double tol = want / 100 > c.frame_ms ? want / 100 : c.frame_ms;
            EXPECT_NEAR(mi.duration_ms, want, tol);
        }
        if (c.date != nullptr) {
            EXPECT_STREQ(meta_tag_text(&mi, MT_TITLE), "Song Ti\xc3\xa9");
            EXPECT_STREQ(meta_tag_text(&mi, MT_ARTIST), "The Art");
            EXPECT_STREQ(meta_tag_text(&mi, MT_DATE), c.date);
        }
    }
}

// What the profiles and the record's other fields take from these files.
TEST_F(MetaKinds, StreamParametersAndProfiles) {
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
        ASSERT_EQ(read_file(g_dir + "/" + r.name, &mi), 0);
        const char *pn = meta_profile_name(meta_profile(&mi, r.mime));
        EXPECT_STREQ(pn, r.pn);
        EXPECT_EQ(mi.bits_per_sample, r.bits);
        EXPECT_EQ(mi.fps_x100, r.fps_x100);
    }
    meta_info mi;
    ASSERT_EQ(read_file(g_dir + "/tone.ac3", &mi), 0);
    EXPECT_EQ(mi.bitrate, 384000u / 8);
    ASSERT_EQ(read_file(g_dir + "/song.dff", &mi), 0);
    EXPECT_STREQ(meta_tag_text(&mi, MT_TITLE), "Song Ti\xc3\xa9");
    EXPECT_STREQ(meta_tag_text(&mi, MT_ARTIST), "The Art");
    EXPECT_EQ(mi.bitrate, DSD_RATE * 2 / 8);
}

}  // namespace
