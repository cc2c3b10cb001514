// Metadata readers over real files made at test time with ffmpeg: each
// family's duration, picture size and audio parameters must match what
// ffprobe reports for the same file, and the tags written must come back.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <string>

#include "content_tree.h"
#include "meta_files.h"

namespace {

using metatest::num;
using metatest::probe;
using metatest::read_file;

// Added behind other arguments, hence the leading space. The tests expect the accented title back
// in UTF-8 and, of track 7/12, the 7.
const char TAGS[] =
    " -metadata title='Song Ti\xc3\xa9' -metadata artist='The Art' -metadata album='Alb Um'"
    " -metadata genre='Jazz' -metadata track='7/12' -metadata date='2019-05-04'";

// One row makes one file and holds what its reader must report; the same name serves to make, read
// and probe it.
struct file_case {
    const char *name;     // file name, its extension picks the muxer
    const char *args;     // ffmpeg arguments between the inputs and the output
    int family;
    int vcodec;
    int acodec;
    double tol_ms;        // duration tolerance against ffprobe
    bool tags;            // TAGS were written and must be read back
    bool art;             // an embedded picture must be found
};

const char SINE[] = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2.5";
const char VIDEO[] = "-f lavfi -i testsrc=size=320x240:rate=25:duration=2";

// The tolerances follow the codecs' frames: 1152 samples of MP3 at 44.1 kHz last 26.1 ms, hence
// 27, and 1024 of AAC in tone.aac 23.2 ms, hence 24. tone.wav is marked as having no tags since it
// carries just two of those checked; StreamParameters looks at its title.
const file_case CASES[] = {
    {"cbr.mp3", "SINE -ac 2 -c:a libmp3lame -b:a 128k -write_xing 0 TAGS", MF_MP3, VC_NONE, AC_MP3, 27, true, false},
    {"info.mp3", "SINE -ac 1 -c:a libmp3lame -b:a 64k -id3v2_version 3 TAGS", MF_MP3, VC_NONE, AC_MP3, 27, true, false},
    {"vbr.mp3", "SINE -ac 2 -c:a libmp3lame -q:a 5 -id3v2_version 4 TAGS", MF_MP3, VC_NONE, AC_MP3, 27, true, false},
    {"art.mp3", "SINE -i COVER -map 0 -map 1 -c:a libmp3lame -c:v copy -disposition:v attached_pic -id3v2_version 3 TAGS", MF_MP3, VC_NONE, AC_MP3, 27, true, true},
    {"aac.m4a", "SINE -c:a aac -b:a 96k TAGS", MF_MP4, VC_NONE, AC_AAC, 1, true, false},
    {"art.m4a", "SINE -i COVER -map 0 -map 1 -c:a aac -c:v copy -disposition:v attached_pic TAGS", MF_MP4, VC_NONE, AC_AAC, 1, true, true},
    {"avc.mp4", "VIDEO SINE -c:v libx264 -profile:v main -level 3.0 -pix_fmt yuv420p -c:a aac -shortest", MF_MP4, VC_AVC, AC_AAC, 1, false, false},
    {"fast.mp4", "VIDEO SINE -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest -movflags +faststart", MF_MP4, VC_AVC, AC_AAC, 1, false, false},
    {"clip.mov", "VIDEO SINE -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest", MF_MP4, VC_AVC, AC_AAC, 1, false, false},
    {"clip.3gp", "VIDEO SINE -c:v libx264 -pix_fmt yuv420p -c:a aac -ar 16000 -ac 1 -shortest", MF_MP4, VC_AVC, AC_AAC, 1, false, false},
    {"clip.mkv", "VIDEO SINE -i COVER -map 0 -map 1 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest -attach COVER -metadata:s:t mimetype=image/jpeg TAGS", MF_MKV, VC_AVC, AC_AAC, 1, true, true},
    {"clip.webm", "VIDEO SINE -c:v libvpx -b:v 200k -c:a libopus -shortest", MF_MKV, VC_VP8, AC_OPUS, 1, false, false},
    {"song.flac", "SINE -i COVER -map 0 -map 1 -c:a flac -c:v copy -disposition:v attached_pic TAGS", MF_FLAC, VC_NONE, AC_FLAC, 1, true, true},
    {"song.ogg", "SINE -c:a libvorbis TAGS", MF_OGG, VC_NONE, AC_VORBIS, 1, true, false},
    // ffprobe counts Opus's pre-skip (312 samples here) into its duration.
    {"song.opus", "SINE -c:a libopus TAGS", MF_OGG, VC_NONE, AC_OPUS, 7, true, false},
    {"tone.wav", "SINE -c:a pcm_s16le -ac 2 -metadata title='Song Ti\xc3\xa9' -metadata artist='The Art'", MF_WAV, VC_NONE, AC_PCM, 1, false, false},
    {"tone.aac", "SINE -c:a aac -b:a 96k -f adts", MF_AAC, VC_NONE, AC_AAC, 24, false, false},
    {"pic.jpg", "-f lavfi -i testsrc=size=640x360 -frames:v 1", MF_JPEG, VC_NONE, AC_NONE, 0, false, false},
    {"pic.png", "-f lavfi -i testsrc=size=301x203 -frames:v 1", MF_PNG, VC_NONE, AC_NONE, 0, false, false},
    {"pic.gif", "-f lavfi -i testsrc=size=120x90 -frames:v 1", MF_GIF, VC_NONE, AC_NONE, 0, false, false},
    {"pic.bmp", "-f lavfi -i testsrc=size=77x55 -frames:v 1", MF_BMP, VC_NONE, AC_NONE, 0, false, false},
    {"lossy.webp", "-f lavfi -i testsrc=size=200x100 -frames:v 1 -c:v libwebp", MF_WEBP, VC_NONE, AC_NONE, 0, false, false},
    {"lossless.webp", "-f lavfi -i testsrc=size=99x33 -frames:v 1 -c:v libwebp -lossless 1", MF_WEBP, VC_NONE, AC_NONE, 0, false, false},
};

// Replaces each key wherever it occurs until none is left. A value must not contain its own key,
// or the inner loop would not end; the lower-case sine inside SINE's value does not count, as the
// search minds case.
std::string expand(const char *args) {
    std::string s = args;
    struct {
        const char *key;
        std::string val;
    } subs[] = {{"SINE", SINE}, {"VIDEO", VIDEO}, {"COVER", metatest::sample_files::dir + "/cover.jpg"}, {"TAGS", TAGS}};
    for (auto &r : subs) {
        size_t at;
        while ((at = s.find(r.key)) != std::string::npos) {
            s.replace(at, strlen(r.key), r.val);
        }
    }
    return s;
}

class MetaFiles : public metatest::sample_files {
  protected:
    static void SetUpTestSuite() {
        if (!open()) {
            return;
        }
        // Made before the rows run, because several of them take COVER as an input.
        ok = system(("ffmpeg -nostdin -y -v error -f lavfi -i testsrc=size=150x150 -frames:v 1 " + dir +
                     "/cover.jpg").c_str()) == 0;
        make(CASES, expand);
    }
};

TEST_F(MetaFiles, MatchFfprobe) {
    for (const file_case &c : CASES) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/" + c.name;
        meta_info mi;
        ASSERT_EQ(read_file(path, &mi), 0);
        auto kv = probe(path);
        EXPECT_EQ(mi.family, c.family);
        EXPECT_EQ(mi.vcodec, c.vcodec);
        EXPECT_EQ(mi.acodec, c.acodec);
        // Size is compared for videos and still images. Audio files are left out, as the one
        // picture they may hold is a cover, checked through art_w and art_h below.
        if (c.vcodec != VC_NONE || c.acodec == AC_NONE) {
            EXPECT_EQ(mi.width, num(kv, "width"));
            EXPECT_EQ(mi.height, num(kv, "height"));
        }
        if (c.acodec != AC_NONE) {
            EXPECT_EQ(mi.sample_rate, num(kv, "sample_rate"));
            EXPECT_EQ(mi.channels, num(kv, "channels"));
            // ffprobe gives seconds, the record milliseconds.
            EXPECT_NEAR(mi.duration_ms, num(kv, "duration") * 1000, c.tol_ms);
            EXPECT_GT(mi.bitrate, 0u);
        }
        if (c.tags) {
            EXPECT_STREQ(mi.tags[MT_TITLE], "Song Ti\xc3\xa9");
            EXPECT_STREQ(mi.tags[MT_ARTIST], "The Art");
            EXPECT_STREQ(mi.tags[MT_GENRE], "Jazz");
            EXPECT_STREQ(mi.tags[MT_DATE], "2019-05-04");
            EXPECT_STREQ(mi.tags[MT_ALBUM], "Alb Um");
            // Matroska's track number is PART_NUMBER of a track-level tag only.
            EXPECT_EQ(mi.track, c.family == MF_MKV ? 0 : 7);
        }
        if (c.art) {
            // This is the 150x150 cover.jpg, found inside the file; the remaining rows must report
            // no picture bytes at all.
            EXPECT_EQ(mi.art_kind, ART_JPEG);
            EXPECT_EQ(mi.art_w, 150);
            EXPECT_EQ(mi.art_h, 150);
        } else {
            EXPECT_EQ(mi.art_len, 0u);
        }
    }
}

// Stated parameters that decide profiles: codec profile and level, AAC
// object type, MPEG version, bits of lossless audio.
TEST_F(MetaFiles, StreamParameters) {
    meta_info mi;
    ASSERT_EQ(read_file(dir + "/avc.mp4", &mi), 0);
    // 77 and 30 are H.264's codes for the Main profile and level 3.0, as asked of the encoder.
    // Below, 2 is AAC's object type for LC, and 2500 is 25 frames per second times 100.
    EXPECT_EQ(mi.vprofile, 77);
    EXPECT_EQ(mi.vlevel, 30);
    EXPECT_EQ(mi.aprofile, 2);
    EXPECT_EQ(mi.fps_x100, 2500);
    EXPECT_STREQ(meta_profile_name(meta_profile(&mi, "video/mp4")), "AVC_MP4_MP_SD_AAC_MULT5");
    // The same record with another type: a profile depends on the MIME type as well as on the
    // streams.
    EXPECT_EQ(meta_profile(&mi, "video/quicktime"), META_PN_NONE);
    ASSERT_EQ(read_file(dir + "/cbr.mp3", &mi), 0);
    // MPEG version 1. The bit rate is kept in bytes per second: 128000 / 8 = 16000.
    EXPECT_EQ(mi.aprofile, 1);
    EXPECT_EQ(mi.bitrate, 16000u);
    EXPECT_STREQ(meta_profile_name(meta_profile(&mi, "audio/mpeg")), "MP3");
    ASSERT_EQ(read_file(dir + "/aac.m4a", &mi), 0);
    EXPECT_STREQ(meta_profile_name(meta_profile(&mi, "audio/mp4")), "AAC_ISO_320");
    ASSERT_EQ(read_file(dir + "/song.flac", &mi), 0);
    EXPECT_EQ(mi.bits_per_sample, 16);
    ASSERT_EQ(read_file(dir + "/tone.wav", &mi), 0);
    EXPECT_EQ(mi.bits_per_sample, 16);
    // 44100 samples x 2 channels x 2 bytes.
    EXPECT_EQ(mi.bitrate, 176400u);
    EXPECT_STREQ(mi.tags[MT_TITLE], "Song Ti\xc3\xa9");
    ASSERT_EQ(read_file(dir + "/pic.jpg", &mi), 0);
    // 640x360 fits within the 640x480 that JPEG_SM allows.
    EXPECT_STREQ(meta_profile_name(meta_profile(&mi, "image/jpeg")), "JPEG_SM");
    ASSERT_EQ(read_file(dir + "/pic.png", &mi), 0);
    EXPECT_STREQ(meta_profile_name(meta_profile(&mi, "image/png")), "PNG_LRG");
}

}  // namespace
