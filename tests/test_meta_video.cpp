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
#include <vector>

#include "content_tree.h"
#include "meta_files.h"
#include "metapass_wait.h"

namespace {

using metatest::num;
using metatest::probe;
using metatest::read_bytes;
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
const char ODD[] = "-f lavfi -i testsrc=size=350x198:rate=25:duration=2";
const char HD[] = "-f lavfi -i testsrc=size=1280x720:rate=25:duration=2";
const char SINE[] = "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2";

const video_case CASES[] = {
    {"mp4v.avi", "V25 SINE -c:v mpeg4 -c:a libmp3lame -ac 2 -shortest TAGS", MF_AVI, VC_MPEG4, AC_MP3, 40, true, "video/x-msvideo", nullptr},
    {"avc.avi", "V25 SINE -c:v libx264 -pix_fmt yuv420p -c:a pcm_s16le -ac 1 -shortest", MF_AVI, VC_AVC, AC_PCM, 40, false, "video/x-msvideo", nullptr},
    {"ac3.avi", "V25 SINE -c:v mjpeg -c:a ac3 -ac 2 -shortest", MF_AVI, VC_OTHER, AC_AC3, 40, false, "video/x-msvideo", nullptr},
    {"avc.ts", "V25 SINE -c:v libx264 -profile:v main -level 3.0 -pix_fmt yuv420p -c:a aac -ac 2 -shortest", MF_TS, VC_AVC, AC_AAC, 40, false, "video/mp2t", "AVC_TS_MP_SD_AAC_MULT5_ISO"},
    {"latm.ts", "V25 SINE -c:v libx264 -pix_fmt yuv420p -c:a aac -ac 2 -shortest -mpegts_flags latm", MF_TS, VC_AVC, AC_AAC, 40, false, "video/mp2t", nullptr},
    {"eac3.ts", "V25 SINE -c:v libx264 -pix_fmt yuv420p -c:a eac3 -ac 6 -shortest", MF_TS, VC_AVC, AC_EAC3, 40, false, "video/mp2t", nullptr},
    {"high.ts", "HD SINE -c:v libx264 -profile:v high -pix_fmt yuv420p -c:a ac3 -shortest", MF_TS, VC_AVC, AC_AC3, 40, false, "video/mp2t", nullptr},
    {"hd.m2ts", "HD SINE -c:v libx264 -profile:v main -level 4.0 -pix_fmt yuv420p -c:a ac3 -shortest -mpegts_m2ts_mode 1", MF_TS, VC_AVC, AC_AC3, 40, false, "video/mp2t", "AVC_TS_MP_HD_AC3_T"},
    // HEVC with a conformance window (coded 352x200) and no stated frame rate.
    {"hevc.ts", "ODD SINE -c:v libx265 -preset ultrafast -pix_fmt yuv420p -c:a ac3 -shortest", MF_TS, VC_HEVC, AC_AC3, 40, false, "video/mp2t", nullptr},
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

std::string expand(const char *args) {
    std::string s = args;
    const struct {
        const char *key;
        const char *val;
    } subs[] = {{"V25", V25}, {"PAL", PAL}, {"NTSC", NTSC}, {"HD", HD}, {"ODD", ODD}, {"SINE", SINE}, {"TAGS", TAGS}};
    for (const auto &r : subs) {
        size_t at;
        while ((at = s.find(r.key)) != std::string::npos) {
            s.replace(at, strlen(r.key), r.val);
        }
    }
    return s;
}

class MetaVideo : public metatest::sample_files {
  protected:
    static void SetUpTestSuite() {
        ok = open();
        if (ok) {
            make(CASES, expand);
        }
    }
};

// A file read through a callback that counts the calls and bytes.
struct counted {
    int fd;
    int calls;
    long long bytes;
};

long long counted_read(void *ctx, long long off, void *buf, size_t n) {
    counted *c = (counted *)ctx;
    c->calls++;
    long long r = (long long)pread(c->fd, buf, n, (off_t)off);
    c->bytes += r > 0 ? r : 0;
    return r;
}

int read_counted(const std::string &path, meta_info *mi, counted *c) {
    c->fd = open(path.c_str(), O_RDONLY);
    if (c->fd < 0) {
        return -2;
    }
    struct stat st;
    fstat(c->fd, &st);
    int rc = meta_read(counted_read, c, (long long)st.st_size, mi);
    close(c->fd);
    return rc;
}

TEST_F(MetaVideo, MatchFfprobe) {
    for (const video_case &c : CASES) {
        SCOPED_TRACE(c.name);
        std::string path = dir + "/" + c.name;
        meta_info mi;
        counted cnt = {-1, 0, 0};
        ASSERT_EQ(read_counted(path, &mi, &cnt), 0);
        EXPECT_LE(cnt.calls, META_MAX_READS);
        EXPECT_LE(cnt.bytes, META_MAX_READ);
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

// What the readers found reaches the listing: duration, resolution, audio
// parameters, for the transport stream its profile, for the AVI its title
// and date tags.
TEST_F(MetaVideo, DidlCarriesWhatWasRead) {
    std::string shared = dir + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    for (const char *name : {"avc.ts", "mp4v.avi"}) {
        std::string cmd = "cp '" + dir + "/" + name + "' '" + shared + "/'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    ASSERT_EQ(ormex_add_path(shared.c_str()), 0) << ormex_last_error();
    // The background pass reads both files (bounded: 10 s).
    metapass_settled();
    std::string doc = ormex_didl_for(ormex_object_id_for_path(("D:" + shared + "|").c_str()), 0, 0);
    ormex_remove_path(shared.c_str());
    EXPECT_NE(doc.find("video/mp2t:DLNA.ORG_PN=AVC_TS_MP_SD_AAC_MULT5_ISO;"), std::string::npos) << doc;
    EXPECT_NE(doc.find("resolution=\"320x240\""), std::string::npos) << doc;
    EXPECT_NE(doc.find("duration=\"0:00:02.0"), std::string::npos) << doc;
    EXPECT_NE(doc.find("sampleFrequency=\"48000\" nrAudioChannels=\"2\""), std::string::npos) << doc;
    EXPECT_NE(doc.find("video/x-msvideo:DLNA.ORG_OP"), std::string::npos) << doc;
    // The AVI's INFO title and ICRD date.
    EXPECT_NE(doc.find("<dc:title>Clip Ti\xc3\xa9</dc:title>"), std::string::npos) << doc;
    EXPECT_NE(doc.find("<dc:date>2019-05-04"), std::string::npos) << doc;
}

}  // namespace

namespace {

// ---- Transport stream fixtures ----

// ffprobe's duration in ms of bytes written to a scratch file of
// extension ext; -1 when ffprobe is missing.
double probe_ms(const std::string &bytes, const char *ext) {
    if (!metatest::have_ffmpeg()) {
        return -1;
    }
    tmp_tree t;
    std::string path = t.p(std::string("fixture.") + ext);
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
        if (f != nullptr) {
            fclose(f);
        }
        return -1;
    }
    fclose(f);
    return num(probe(path), "duration") * 1000;
}


uint32_t crc32_mpeg(const std::string &s) {
    uint32_t c = 0xFFFFFFFFU;
    for (unsigned char b : s) {
        c ^= (uint32_t)b << 24;
        for (int k = 0; k < 8; k++) {
            c = (c & 0x80000000U) ? (c << 1) ^ 0x04C11DB7U : c << 1;
        }
    }
    return c;
}

// One 188-byte packet with payload (at most 184 bytes), padded by an
// adaptation field; 192-byte packets get a 4-byte arrival stamp first.
std::string ts_packet(int psize, uint16_t pid, bool pusi, const std::string &payload) {
    std::string p = {(char)0x47, (char)((pusi ? 0x40 : 0) | (pid >> 8)), (char)(pid & 0xFF)};
    size_t pad = 184 - payload.size();
    if (pad == 0) {
        p += (char)0x10;
    } else {
        p += (char)0x30;
        p += (char)(pad - 1);
        if (pad > 1) {
            p += (char)0x00;
            p += std::string(pad - 2, (char)0xFF);
        }
    }
    p += payload;
    return psize == 192 ? std::string("\x00\x00\x00\x00", 4) + p : p;
}

std::string section(const std::string &body) {
    std::string s = body + metatest::u32be(crc32_mpeg(body));
    return std::string(1, '\0') + s;  // pointer_field 0
}

// PAT naming PMT PID 0x100; the PMT: MPEG-1 audio on PID 0x101.
std::string psi_packets(int psize) {
    std::string pat = std::string("\x00\xB0\x0D\x00\x01\xC1\x00\x00\x00\x01\xE1\x00", 12);
    std::string pmt = std::string("\x02\xB0\x12\x00\x01\xC1\x00\x00\xE1\x01\xF0\x00\x03\xE1\x01\xF0\x00", 17);
    return ts_packet(psize, 0, true, section(pat)) + ts_packet(psize, 0x100, true, section(pmt));
}

std::string pts_bytes(uint64_t pts, int top) {
    pts &= (1ULL << 33) - 1;
    return std::string{(char)((top << 4) | ((pts >> 29) & 0x0E) | 1), (char)(pts >> 22),
                       (char)(((pts >> 14) & 0xFE) | 1), (char)(pts >> 7), (char)(((pts << 1) & 0xFE) | 1)};
}

// A PES of MPEG-1 Layer II audio (48 kHz, 160 kbit/s, stereo) at pts.
std::string audio_pes(uint64_t pts) {
    std::string frame = std::string("\xFF\xFD\x94\x04", 4) + std::string(150, '\x55');
    std::string hdr = std::string("\x00\x00\x01\xC0", 4) + metatest::u16be((uint16_t)(8 + frame.size())) +
                      std::string("\x80\x80\x05", 3) + pts_bytes(pts, 2);
    return hdr + frame;
}

// 60 audio frames of 24 ms from first_pts on, each after PAT and PMT
// (unless psi is false) and before 30 null packets, so that the head and
// tail windows are apart.
std::string ts_file(int psize, uint64_t first_pts, bool psi = true) {
    std::string f;
    std::string null_pkt = ts_packet(psize, 0x1FFF, false, std::string(184, '\xFF'));
    for (int k = 0; k < 60; k++) {
        f += (psi ? psi_packets(psize) : "") + ts_packet(psize, 0x101, true, audio_pes(first_pts + 2160ULL * k));
        for (int i = 0; i < 30; i++) {
            f += null_pkt;
        }
    }
    return f;
}

TEST(MetaVideoTraps, TransportStreamTimestamps) {
    const uint64_t WRAP = 1ULL << 33;
    const struct {
        const char *what;
        int psize;
        uint64_t first_pts;
        size_t cut;          // bytes cut off the front
        uint32_t ms;
        bool psi = true;     // PAT and PMT present
    } cases[] = {
        {"188-byte packets", 188, 900000, 0, 1440},
        {"PTS wraps past 2^33", 188, WRAP - 90000, 0, 1440},
        {"192-byte packets across the wrap", 192, WRAP - 45000, 0, 1440},
        // The first PAT is cut: the audio PES after it is taken by its
        // stream id until the next PAT and PMT name it.
        {"starts mid-packet", 188, WRAP - 1000, 77, 1440},
        {"192-byte, starts mid-packet", 192, 5000, 190, 1440},
        // No PAT or PMT at all, and the first PES is cut.
        {"no PSI, mid-packet", 188, 5000, 100, 1416, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string f = ts_file(c.psize, c.first_pts, c.psi).substr(c.cut);
        metatest::mem_file mf = {nullptr, 0, 0};
        meta_info mi;
        ASSERT_EQ(read_bytes(f, &mi, &mf), 0);
        EXPECT_EQ(mi.family, MF_TS);
        EXPECT_EQ(mi.ts_packet, c.psize);
        EXPECT_EQ(mi.acodec, AC_MP2);
        EXPECT_EQ(mi.sample_rate, 48000u);
        EXPECT_EQ(mi.channels, 2);
        EXPECT_EQ(mi.duration_ms, c.ms);
        // ffprobe agrees within one 24 ms frame.
        double ff = probe_ms(f, "ts");
        if (ff >= 0) {
            EXPECT_NEAR(mi.duration_ms, ff, 24);
        }
        EXPECT_LE(mf.calls, META_MAX_READS);
        EXPECT_LE(mf.read, META_MAX_READ);
    }
}

// ---- AVI past the first RIFF ----

std::string chunk(const char *id, const std::string &data) {
    std::string c = std::string(id, 4) + u32le((uint32_t)data.size()) + data;
    return data.size() % 2 ? c + '\0' : c;
}

std::string list(const char *type, const std::string &body) {
    return std::string("LIST", 4) + u32le((uint32_t)(body.size() + 4)) + std::string(type, 4) + body;
}

// An OpenDML file of 1.5 GiB, mostly a hole: the first RIFF holds the
// headers, INFO, a movi list up to 1 GiB and a later INFO; an AVIX RIFF
// follows. avih and strh count only the first RIFF's 1000 frames, dmlh all
// 90000 (an hour at 25 fps).
void write_big_avi(const std::string &path) {
    std::string avih = u32le(40000) + u32le(0) + u32le(0) + u32le(0x10) + u32le(1000) + u32le(0) + u32le(1) +
                       u32le(0) + u32le(320) + u32le(240) + std::string(16, '\0');
    std::string strh = std::string("vidsMJPG", 8) + u32le(0) + u32le(0) + u32le(0) + u32le(1) + u32le(25) +
                       u32le(0) + u32le(1000) + u32le(0) + u32le(0) + u32le(0) + std::string(8, '\0');
    std::string strf = u32le(40) + u32le(320) + u32le((uint32_t)-240) + u16le(1) + u16le(24) +
                       std::string("MJPG", 4) + std::string(20, '\0');
    std::string hdrl = list("hdrl", chunk("avih", avih) + list("strl", chunk("strh", strh) + chunk("strf", strf)) +
                                        list("odml", chunk("dmlh", u32le(90000) + std::string(244, '\0'))));
    std::string info = list("INFO", chunk("INAM", std::string("Holiday\0", 8)) + chunk("ICRD", std::string("2003-07-14\0", 11)));
    const long long GIB = 1LL << 30;
    std::string head = hdrl + info;
    long long movi_end = GIB - 64;
    long long movi_len = movi_end - (12 + (long long)head.size() + 8);
    std::string movi_hdr = std::string("LIST", 4) + u32le((uint32_t)movi_len) + "movi";
    std::string late = list("INFO", chunk("IART", std::string("Somebody\0", 9)));
    std::string riff = std::string("RIFF", 4) + u32le((uint32_t)(movi_end + (long long)late.size() - 8)) + "AVI ";
    std::string avix = std::string("RIFF", 4) + u32le((uint32_t)(GIB / 2 - 8)) + "AVIX" +
                       std::string("LIST", 4) + u32le((uint32_t)(GIB / 2 - 20)) + "movi";
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    std::string start = riff + head + movi_hdr;
    ASSERT_EQ(pwrite(fd, start.data(), start.size(), 0), (ssize_t)start.size());
    ASSERT_EQ(pwrite(fd, late.data(), late.size(), movi_end), (ssize_t)late.size());
    long long avix_at = movi_end + (long long)late.size();
    ASSERT_EQ(pwrite(fd, avix.data(), avix.size(), avix_at), (ssize_t)avix.size());
    ASSERT_EQ(ftruncate(fd, (off_t)(avix_at + GIB / 2)), 0);
    close(fd);
}

TEST(MetaVideoTraps, AviOverOneGibTakesTheOpenDmlTotal) {
    tmp_tree t;
    ASSERT_FALSE(t.root.empty());
    std::string path = t.p("big.avi");
    write_big_avi(path);
    meta_info mi;
    counted cnt = {-1, 0, 0};
    ASSERT_EQ(read_counted(path, &mi, &cnt), 0);
    EXPECT_LE(cnt.calls, 8);
    EXPECT_EQ(mi.family, MF_AVI);
    EXPECT_EQ(mi.duration_ms, 3600000u);
    EXPECT_EQ(mi.width, 320);
    EXPECT_EQ(mi.height, 240);
    EXPECT_EQ(mi.fps_x100, 2500);
    EXPECT_STREQ(mi.tags[MT_TITLE], "Holiday");
    EXPECT_STREQ(mi.tags[MT_DATE], "2003-07-14");
    EXPECT_STREQ(mi.tags[MT_ARTIST], "Somebody");
}

// A writer that left out the pad byte after an odd chunk: the INFO list
// after it is still found.
// A 64x48 MJPEG AVI of 2 s: its header list, then what follows.
std::string small_avi(const std::string &after_hdrl) {
    std::string strh = std::string("vidsMJPG", 8) + std::string(12, '\0') + u32le(1) + u32le(25) + u32le(0) +
                       u32le(50) + std::string(20, '\0');
    std::string strf = u32le(40) + u32le(64) + u32le(48) + u16le(1) + u16le(24) + std::string("MJPG", 4) +
                       std::string(20, '\0');
    std::string hdrl = list("hdrl", list("strl", chunk("strh", strh) + chunk("strf", strf)));
    std::string body = std::string("AVI ", 4) + hdrl + after_hdrl;
    return std::string("RIFF", 4) + u32le((uint32_t)body.size()) + body;
}

TEST(MetaVideoTraps, AviOddChunkWithoutPad) {
    std::string junk = std::string("JUNK", 4) + u32le(3) + "abc";
    std::string info = list("INFO", chunk("INAM", std::string("Odd\0", 4)));
    std::string f = small_avi(junk + info);
    meta_info mi;
    ASSERT_EQ(read_bytes(f, &mi), 0);
    EXPECT_EQ(mi.duration_ms, 2000u);
    EXPECT_EQ(mi.width, 64);
    EXPECT_EQ(mi.height, 48);
    EXPECT_STREQ(mi.tags[MT_TITLE], "Odd");
}

// INFO texts name no charset: valid UTF-8 is taken as such, anything else
// (an overlong form or a surrogate included) as ISO-8859-1; what follows
// the value's NUL does not count.
TEST(MetaVideoTraps, AviInfoUtf8OrLatin1) {
    struct {
        std::string inam;
        const char *title;
    } rows[] = {
        {std::string("Caf\xc3\xa9\0", 6), "Caf\xc3\xa9"},
        {std::string("Caf\xe9\0", 5), "Caf\xc3\xa9"},
        {std::string("\xc0\xaf\0", 3), "\xc3\x80\xc2\xaf"},              // overlong '/'
        {std::string("\xed\xa0\x80\0", 4), "\xc3\xad\xc2\xa0\xc2\x80"},  // U+D800
        {std::string("Caf\xc3\xa9\0\xff\xff", 8), "Caf\xc3\xa9"},      // garbage after the NUL
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.title);
        meta_info mi;
        ASSERT_EQ(read_bytes(small_avi(list("INFO", chunk("INAM", r.inam))), &mi), 0);
        EXPECT_STREQ(mi.tags[MT_TITLE], r.title);
    }
}

// ---- FLV without onMetaData ----

// Sorenson H.263 picture header with a custom size of 8 or 16 bits.
std::string h263_header(uint32_t w, uint32_t h, int bits) {
    std::vector<int> b;
    auto put = [&](uint32_t v, int k) {
        for (int i = k - 1; i >= 0; i--) {
            b.push_back((v >> i) & 1);
        }
    };
    put(1, 17);
    put(0, 5);
    put(0, 8);
    put(bits == 8 ? 0 : 1, 3);
    put(w, bits);
    put(h, bits);
    while (b.size() % 8) {
        b.push_back(0);
    }
    std::string s;
    for (size_t i = 0; i < b.size(); i += 8) {
        int v = 0;
        for (int k = 0; k < 8; k++) {
            v = v << 1 | b[i + k];
        }
        s += (char)v;
    }
    return s;
}

std::string flv_tag(int type, uint32_t ts, const std::string &data) {
    std::string t = {(char)type, (char)(data.size() >> 16), (char)(data.size() >> 8), (char)data.size(),
                     (char)(ts >> 16), (char)(ts >> 8), (char)ts, (char)(ts >> 24), 0, 0, 0};
    return t + data + u32be((uint32_t)(11 + data.size()));
}

TEST(MetaVideoTraps, FlvWithoutMetadata) {
    const struct {
        const char *what;
        uint32_t w;
        uint32_t h;
        int bits;
        size_t junk;   // bytes of garbage after the last tag
    } cases[] = {
        {"8-bit size, clean trailer", 200, 150, 8, 0},
        {"16-bit size, junk after the last tag", 1000, 700, 16, 300},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string f = std::string("FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00", 13);
        for (int k = 0; k < 50; k++) {
            // Video: key frame, H.263; audio: PCM LE, 44 kHz, 16-bit, stereo.
            f += flv_tag(9, 40 * k, "\x12" + h263_header(c.w, c.h, c.bits) + std::string(200, '\x11'));
            f += flv_tag(8, 40 * k + 10, "\x3F" + std::string(300, '\x22'));
        }
        f += std::string(c.junk, '\x7E');
        meta_info mi;
        ASSERT_EQ(read_bytes(f, &mi), 0);
        EXPECT_EQ(mi.family, MF_FLV);
        EXPECT_EQ(mi.width, c.w);
        EXPECT_EQ(mi.height, c.h);
        EXPECT_EQ(mi.acodec, AC_PCM);
        EXPECT_EQ(mi.sample_rate, 44100u);
        EXPECT_EQ(mi.channels, 2);
        // The last tag starts at 1970 ms and the first at 0; ffprobe adds
        // that last frame's own length.
        EXPECT_EQ(mi.duration_ms, 1970u);
        double ff = probe_ms(f, "flv");
        if (ff >= 0) {
            EXPECT_NEAR(mi.duration_ms, ff, 40);
        }
    }
}

// A DataOffset near 4 GiB points past the head: no tag is read from it (a
// 32-bit size_t once wrapped it to just before the buffer).
TEST(MetaVideoTraps, FlvDataOffsetPastTheHead) {
    for (uint32_t data : {0xFFFFFFF1U, 0xFFFFFFFBU, 0xFFFFFFFFU}) {
        SCOPED_TRACE(data);
        std::string f = std::string("FLV\x01\x05", 5) + u32be(data) + u32be(0);
        for (int k = 0; k < 4; k++) {
            f += flv_tag(9, 40 * k, "\x12" + h263_header(200, 150, 8) + std::string(200, '\x11'));
        }
        meta_info mi;
        ASSERT_EQ(read_bytes(f, &mi), 0);
        EXPECT_EQ(mi.family, MF_FLV);
        EXPECT_EQ(mi.width, 0);
    }
}

}  // namespace
