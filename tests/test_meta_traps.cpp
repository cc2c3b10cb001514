// Metadata readers over the byte layouts that fool a naive reader: MP3
// tagged only with ID3v1, a variable-bitrate MP3 without a Xing/VBRI header
// whose first frames are at a low bitrate (with false syncs in the audio),
// the oversized header frame of a long low-rate MP3, fragmented MP4 and
// the size of HEIF/AVIF pictures; and the dates the readers normalise.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "meta_files.h"

namespace {

using namespace metatest;

// One MPEG audio frame: header bytes b1 (version, layer), bitrate index
// bi, rate index si and channel byte b3, filled with zeros of the length
// the header implies, with an optional payload at off.
std::string mpa_frame(unsigned char b1, int bi, int si, unsigned char b3, const std::string &pay = "", size_t off = 0) {
    std::string h{(char)0xFF, (char)b1, (char)((bi << 4) | (si << 2)), (char)b3};
    static const int L3_MPEG1[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static const int L3_LSF[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    bool mpeg1 = (b1 & 0x18) == 0x18;
    int rates1[] = {44100, 48000, 32000};
    int rates25[] = {11025, 12000, 8000};
    int rates2[] = {22050, 24000, 16000};
    int rate = mpeg1 ? rates1[si] : (b1 & 0x18) == 0x10 ? rates2[si] : rates25[si];
    int len = mpeg1 ? 144 * L3_MPEG1[bi] * 1000 / rate : 72 * L3_LSF[bi] * 1000 / rate;
    h.resize((size_t)len, 0);
    h.replace(off, pay.size(), pay);
    return h;
}

// MPEG-1 Layer III, 44.1 kHz, joint stereo.
std::string l3(int bi, const std::string &pay = "", size_t off = 0) { return mpa_frame(0xFB, bi, 0, 0x44, pay, off); }

std::string id3v1(const std::string &title, const std::string &artist, int track, int genre) {
    std::string t = "TAG";
    auto field = [&](const std::string &v, size_t n, char pad) {
        std::string f = v.substr(0, n);
        f.resize(n, pad);
        t += f;
    };
    field(title, 30, '\0');
    field(artist, 30, ' ');
    field("Album", 30, '\0');
    t += "2004";
    field("comment", 28, '\0');
    t += '\0';
    t += (char)track;
    t += (char)genre;
    return t;
}

TEST(MetaTraps, Id3v1OnlyMp3ShowsItsTags) {
    std::string audio;
    for (int i = 0; i < 40; i++) {
        audio += l3(9);
    }
    struct {
        const char *name;
        std::string file;
        const char *title;
        const char *artist;
    } cases[] = {
        {"latin-1", audio + id3v1("Caf\xE9", "Ren\xE9" "e", 5, 17), "Caf\xC3\xA9", "Ren\xC3\xA9" "e"},
        // Some writers store UTF-8; a sequence cut by the field's end is dropped.
        {"utf-8", audio + id3v1("Caf\xC3\xA9", std::string(27, 'a') + "\xC3\xA9\xC3\xA9", 5, 17), "Caf\xC3\xA9",
         "aaaaaaaaaaaaaaaaaaaaaaaaaaa\xC3\xA9"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        meta_info mi;
        ASSERT_EQ(read_bytes(c.file, &mi), 0);
        EXPECT_STREQ(mi.tags[MT_TITLE], c.title);
        EXPECT_STREQ(mi.tags[MT_ARTIST], c.artist);
        EXPECT_STREQ(mi.tags[MT_ALBUM], "Album");
        EXPECT_STREQ(mi.tags[MT_GENRE], "Rock");
        EXPECT_STREQ(mi.tags[MT_DATE], "2004");
        EXPECT_EQ(mi.track, 5);
        // The tag is not audio: 40 frames of 128 kbit/s exactly.
        EXPECT_EQ(mi.duration_ms, 40 * 417 * 8 / 128u);
    }
}

TEST(MetaTraps, VbrMp3WithoutHeaderIsSampled) {
    // 50 frames at 32 kbit/s, then 3000 at 320 kbit/s, each with a false
    // sync inside its audio bytes; an APEv2 tag and ID3v1 at the end.
    std::string fake("\xFF\xFB\x10\x44", 4);
    std::string file;
    for (int i = 0; i < 50; i++) {
        file += l3(1, fake, 40);
    }
    for (int i = 0; i < 3000; i++) {
        file += l3(14, fake, 100 + (size_t)(i % 7) * 90);
    }
    std::string ape_items = u32le(5) + u32le(0) + "Title" + std::string(1, 0) + "Hello";
    std::string ape = ape_items + "APETAGEX" + u32le(2000) + u32le((uint32_t)ape_items.size() + 32) + u32le(1) +
                      u32le(0) + std::string(8, 0);
    file += ape + id3v1("T", "A", 1, 255);
    uint32_t want = (uint32_t)(3050ULL * 1152 * 1000 / 44100);
    meta_info mi;
    mem_file mf = {nullptr, 0, 0};
    ASSERT_EQ(read_bytes(file, &mi, &mf), 0);
    EXPECT_NEAR(mi.duration_ms, want, want / 100.0);
    uint64_t audio = 50 * 104 + 3000 * 1044;
    EXPECT_NEAR(mi.bitrate, audio * 1000.0 / want, audio * 10.0 / want);
    EXPECT_LE(mf.calls, META_MAX_READS);
    EXPECT_LE(mf.read, META_MAX_READ);

    // Small enough to walk whole: exact.
    std::string small;
    for (int i = 0; i < 30; i++) {
        small += l3(i < 10 ? 1 : 14, fake, 60);
    }
    ASSERT_EQ(read_bytes(small, &mi), 0);
    EXPECT_EQ(mi.duration_ms, (uint32_t)(30ULL * 1152 * 1000 / 44100));
}

TEST(MetaTraps, LongLowRateMp3TakesTheRateOfItsAudioFrames) {
    // MPEG-2.5 mono at 8 kHz: the Info frame needs 24 kbit/s to hold its
    // tag, the audio frames are 8 kbit/s (72 bytes, 72 ms each).
    const uint32_t frames = 100000;  // two hours
    std::string info = std::string("Info", 4) + u32be(3) + u32be(frames) + u32be(frames * 72 + 216);
    std::string file = mpa_frame(0xE3, 3, 2, 0xC4, info, 13);
    for (int i = 0; i < 64; i++) {
        file += mpa_frame(0xE3, 1, 2, 0xC4);
    }
    meta_info mi;
    ASSERT_EQ(read_bytes(file, &mi), 0);
    EXPECT_EQ(mi.duration_ms, frames * 72);
    EXPECT_EQ(mi.bitrate, 1000u);
    EXPECT_EQ(mi.aprofile, 25);
}

}  // namespace
