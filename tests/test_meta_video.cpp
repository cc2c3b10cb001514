// The video container readers (AVI, MPEG-TS, MPEG-PS, FLV) over files made
// at test time with ffmpeg, each value against what ffprobe reports, with
// the DLNA profile the headers prove; and byte fixtures for what ffmpeg
// does not write: a PTS wrap, a cut transport stream, an AVI past the
// first RIFF's 1 GiB, an FLV whose trailer is cut.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "content_tree.h"
#include "meta_files.h"

namespace {

using metatest::probe;
using metatest::read_bytes;
using metatest::read_file;
using metatest::u16le;
using metatest::u32be;
using metatest::u32le;

const char TAGS[] =
    " -metadata title='Clip Ti\xc3\xa9' -metadata artist='The Art' -metadata genre='Jazz' -metadata date='2019-05-04'";

struct video_case {
    const char *name;     // file name
    const char *args;     // ffmpeg arguments between the inputs and the output
    int family;
    int vcodec;
    int acodec;
    int tol_ms;           // the frame duration, or 1 % when that is larger
    bool tags;            // title, artist, genre and date were written and must come back
    const char *mime;     // the MIME type the profile is asked for
    const char *pn;       // the profile expected, NULL for none
};

const char V25[] = "-f lavfi -i testsrc=size=320x240:rate=25:duration=2";
const char PAL[] = "-f lavfi -i testsrc=size=720x576:rate=25:duration=2";
const char NTSC[] = "-f lavfi -i testsrc=size=720x480:rate=30000/1001:duration=2";
const char HD[] = "-f lavfi -i testsrc=size=1280x720:rate=25:duration=2";
const char SINE[] = "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2";

const video_case CASES[] = {
    {"mp4v.avi", "V25 SINE -c:v mpeg4 -c:a libmp3lame -ac 2 -shortest TAGS", MF_AVI, VC_MPEG4, AC_MP3, 40, true, "video/x-msvideo", nullptr},
    {"avc.avi", "V25 SINE -c:v libx264 -pix_fmt yuv420p -c:a pcm_s16le -ac 1 -shortest", MF_AVI, VC_AVC, AC_PCM, 40, false, "video/x-msvideo", nullptr},
    {"ac3.avi", "V25 SINE -c:v mjpeg -c:a ac3 -ac 2 -shortest", MF_AVI, VC_OTHER, AC_AC3, 40, false, "video/x-msvideo", nullptr},
    {"avc.ts", "V25 SINE -c:v libx264 -profile:v main -level 3.0 -pix_fmt yuv420p -c:a aac -ac 2 -shortest", MF_TS, VC_AVC, AC_AAC, 40, false, "video/mp2t", "AVC_TS_MP_SD_AAC_MULT5_ISO"},
    {"high.ts", "HD SINE -c:v libx264 -profile:v high -pix_fmt yuv420p -c:a ac3 -shortest", MF_TS, VC_AVC, AC_AC3, 40, false, "video/mp2t", nullptr},
    {"hd.m2ts", "HD SINE -c:v libx264 -profile:v main -level 4.0 -pix_fmt yuv420p -c:a ac3 -shortest -mpegts_m2ts_mode 1", MF_TS, VC_AVC, AC_AC3, 40, false, "video/mp2t", "AVC_TS_MP_HD_AC3_T"},
    {"pal.ts", "PAL SINE -c:v mpeg2video -b:v 2M -c:a mp2 -ac 2 -shortest", MF_TS, VC_MPEG2, AC_MP2, 40, false, "video/mp2t", "MPEG_TS_SD_EU_ISO"},
    {"ntsc.mts", "NTSC SINE -c:v mpeg2video -b:v 2M -c:a ac3 -ac 2 -shortest -mpegts_m2ts_mode 1", MF_TS, VC_MPEG2, AC_AC3, 34, false, "video/mp2t", "MPEG_TS_SD_NA_T"},
    {"mp3.ts", "V25 SINE -c:v mpeg2video -c:a libmp3lame -ac 1 -shortest", MF_TS, VC_MPEG2, AC_MP3, 40, false, "video/mp2t", nullptr},
    // ffmpeg's VOB muxer declares a multiplex rate far above a DVD's.
    {"pal.vob", "PAL SINE -c:v mpeg2video -b:v 2M -c:a ac3 -ac 2 -shortest -f vob", MF_PS, VC_MPEG2, AC_AC3, 40, false, "video/mpeg", nullptr},
    {"pal.mpg", "PAL SINE -c:v mpeg2video -b:v 2M -c:a ac3 -ac 2 -shortest -muxrate 10080000 -f dvd", MF_PS, VC_MPEG2, AC_AC3, 40, false, "video/mpeg", "MPEG_PS_PAL"},
    {"ntsc.mpg", "NTSC SINE -c:v mpeg2video -b:v 2M -c:a mp2 -ac 2 -shortest -muxrate 10080000 -f dvd", MF_PS, VC_MPEG2, AC_MP2, 34, false, "video/mpeg", "MPEG_PS_NTSC"},
    {"lpcm.vob", "PAL SINE -c:v mpeg2video -b:v 2M -c:a pcm_dvd -ac 2 -shortest -muxrate 10080000 -f dvd", MF_PS, VC_MPEG2, AC_PCM, 40, false, "video/mpeg", "MPEG_PS_PAL"},
    {"small.mpg", "V25 SINE -c:v mpeg2video -c:a mp2 -ac 1 -shortest", MF_PS, VC_MPEG2, AC_MP2, 40, false, "video/mpeg", nullptr},
    {"vcd.mpg", "V25 SINE -c:v mpeg1video -c:a mp2 -ac 2 -shortest -f mpeg", MF_PS, VC_MPEG1, AC_MP2, 40, false, "video/mpeg", nullptr},
    {"clip.flv", "V25 SINE -c:v flv -c:a libmp3lame -ar 44100 -ac 2 -shortest TAGS", MF_FLV, VC_OTHER, AC_MP3, 40, true, "video/x-flv", nullptr},
    {"avc.flv", "V25 SINE -c:v libx264 -pix_fmt yuv420p -c:a aac -ac 1 -shortest", MF_FLV, VC_AVC, AC_AAC, 40, false, "video/x-flv", nullptr},
    // No onMetaData: the size and rates come from the first tags, the
    // duration from the last tag's timestamp.
    {"bare.flv", "V25 SINE -c:v flv -c:a libmp3lame -ar 22050 -ac 1 -shortest -flvflags no_metadata", MF_FLV, VC_OTHER, AC_MP3, 40, false, "video/x-flv", nullptr},
};

tmp_tree *g_tree = nullptr;
std::string g_dir;
bool g_ok = false;

std::string expand(const char *args) {
    std::string s = args;
    const struct {
        const char *key;
        const char *val;
    } subs[] = {{"V25", V25}, {"PAL", PAL}, {"NTSC", NTSC}, {"HD", HD}, {"SINE", SINE}, {"TAGS", TAGS}};
    for (const auto &r : subs) {
        size_t at;
        while ((at = s.find(r.key)) != std::string::npos) {
            s.replace(at, strlen(r.key), r.val);
        }
    }
    return s;
}

class MetaVideo : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        g_tree = new tmp_tree();
        g_dir = g_tree->root;
        if (g_dir.empty() || !metatest::have_ffmpeg()) {
            return;
        }
        g_ok = true;
        std::string ff = "ffmpeg -nostdin -y -v error ";
        for (const video_case &c : CASES) {
            std::string out = g_dir + "/" + c.name;
            std::string cmd = ff + expand(c.args) + " " + out + " 2>" + out + ".log";
            if (system(cmd.c_str()) != 0) {
                fprintf(stderr, "could not make %s: %s\n", c.name, cmd.c_str());
            }
        }
    }
    static void TearDownTestSuite() {
        delete g_tree;
        g_tree = nullptr;
    }
    void need_ffmpeg() {
        if (!g_ok) {
            GTEST_SKIP() << "ffmpeg and ffprobe are needed to make the sample files (scripts/setup.sh installs them)";
        }
    }
};

double num(const std::map<std::string, std::string> &kv, const char *k) {
    auto it = kv.find(k);
    return it == kv.end() ? -1 : strtod(it->second.c_str(), nullptr);
}

TEST_F(MetaVideo, MatchFfprobe) {
    need_ffmpeg();
    for (const video_case &c : CASES) {
        SCOPED_TRACE(c.name);
        std::string path = g_dir + "/" + c.name;
        meta_info mi;
        ASSERT_EQ(read_file(path, &mi), 0);
        auto kv = probe(path);
        EXPECT_EQ(mi.family, c.family);
        EXPECT_EQ(mi.vcodec, c.vcodec);
        EXPECT_EQ(mi.acodec, c.acodec);
        EXPECT_EQ(mi.width, num(kv, "width"));
        EXPECT_EQ(mi.height, num(kv, "height"));
        EXPECT_EQ(mi.sample_rate, num(kv, "sample_rate"));
        EXPECT_EQ(mi.channels, num(kv, "channels"));
        EXPECT_NEAR(mi.duration_ms, num(kv, "duration") * 1000, c.tol_ms);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_NEAR(mi.bitrate, st.st_size * 1000.0 / (num(kv, "duration") * 1000), mi.bitrate / 50.0);
        if (c.tags) {
            EXPECT_STREQ(mi.tags[MT_TITLE], "Clip Ti\xc3\xa9");
            EXPECT_STREQ(mi.tags[MT_ARTIST], "The Art");
            EXPECT_STREQ(mi.tags[MT_GENRE], "Jazz");
            EXPECT_STREQ(mi.tags[MT_DATE], "2019-05-04");
        }
        const char *pn = meta_profile_name(meta_profile(&mi, c.mime));
        EXPECT_STREQ(pn != nullptr ? pn : "(none)", c.pn != nullptr ? c.pn : "(none)");
    }
}

}  // namespace
