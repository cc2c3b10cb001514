// Metadata readers over the byte layouts that fool a naive reader: MP3
// tagged only with ID3v1, a variable-bitrate MP3 without a Xing/VBRI header
// whose first frames are at a low bitrate (with false syncs in the audio),
// the oversized header frame of a long low-rate MP3, fragmented MP4 and
// the size of HEIF/AVIF pictures; and the profiles claimed for ADTS, MPEG-2
// audio and GIF only where their conditions certainly hold.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "content_tree.h"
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
        const char *genre;
    } cases[] = {
        {"latin-1", audio + id3v1("Caf\xE9", "Ren\xE9" "e", 5, 17), "Caf\xC3\xA9", "Ren\xC3\xA9" "e", "Rock"},
        // Some writers store UTF-8; a sequence cut by the field's end is dropped.
        {"utf-8", audio + id3v1("Caf\xC3\xA9", std::string(27, 'a') + "\xC3\xA9\xC3\xA9", 5, 17), "Caf\xC3\xA9",
         "aaaaaaaaaaaaaaaaaaaaaaaaaaa\xC3\xA9", "Rock"},
        // The later additions to the genre list, and its "none".
        // Neither an overlong form nor a surrogate is UTF-8: ISO-8859-1.
        {"overlong", audio + id3v1("\xE0\x81\x81", "\xED\xA0\x80", 5, 17), "\xC3\xA0\xC2\x81\xC2\x81",
         "\xC3\xAD\xC2\xA0\xC2\x80", "Rock"},
        {"genre 80", audio + id3v1("Caf\xE9", "Ren\xE9" "e", 5, 80), "Caf\xC3\xA9", "Ren\xC3\xA9" "e", "Folk"},
        {"genre 191", audio + id3v1("Caf\xE9", "Ren\xE9" "e", 5, 191), "Caf\xC3\xA9", "Ren\xC3\xA9" "e", "Psybient"},
        {"no genre", audio + id3v1("Caf\xE9", "Ren\xE9" "e", 5, 255), "Caf\xC3\xA9", "Ren\xC3\xA9" "e", ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        meta_info mi;
        ASSERT_EQ(read_bytes(c.file, &mi), 0);
        EXPECT_STREQ(mi.tags[MT_TITLE], c.title);
        EXPECT_STREQ(mi.tags[MT_ARTIST], c.artist);
        EXPECT_STREQ(mi.tags[MT_ALBUM], "Album");
        EXPECT_STREQ(mi.tags[MT_GENRE], c.genre);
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
    // Long text frames that use much of the budget, then a cover whose size
    // lies 8 KiB into it: the sampling leaves enough to read that size.
    std::string frames;
    for (int i = 0; i < 40; i++) {
        frames += std::string("TXXX", 4) + u32be(5000) + u16be(0) + std::string(5000, 'x');
    }
    std::string jpg = tiny_jpeg(100, 80);
    jpg.insert(2, std::string("\xFF\xE0", 2) + u16be(8002) + std::string(8000, 0));
    std::string apic = std::string("\x00image/jpeg\x00\x03\x00", 14) + jpg;
    frames += std::string("APIC", 4) + u32be((uint32_t)apic.size()) + u16be(0) + apic;
    file = std::string("ID3\x03\x00\x00", 6) + syncsafe((uint32_t)frames.size()) + frames + file;
    uint32_t want = (uint32_t)(3050ULL * 1152 * 1000 / 44100);
    meta_info mi;
    mem_file mf = {nullptr, 0, 0};
    ASSERT_EQ(read_bytes(file, &mi, &mf), 0);
    EXPECT_NEAR(mi.duration_ms, want, want / 100.0);
    EXPECT_EQ(mi.art_w, 100);
    EXPECT_EQ(mi.art_h, 80);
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

namespace {

std::string box(const char *type, const std::string &body) { return u32be((uint32_t)(8 + body.size())) + type + body; }
std::string fullbox(const char *type, int ver, uint32_t flags, const std::string &body) {
    return box(type, std::string{(char)ver, (char)(flags >> 16), (char)(flags >> 8), (char)flags} + body);
}

// moov of a fragmented file: one video track (ID 1, 1000 ticks a second,
// no samples of its own) whose trex default sample duration is trex_dur;
// extra goes into mvex.
std::string frag_moov(uint32_t trex_dur, const std::string &extra = "") {
    std::string mvhd = fullbox("mvhd", 0, 0, std::string(8, 0) + u32be(1000) + u32be(0) + std::string(80, 0));
    std::string tkhd = fullbox("tkhd", 0, 1, std::string(8, 0) + u32be(1) + std::string(68, 0));
    std::string mdhd = fullbox("mdhd", 0, 0, std::string(8, 0) + u32be(1000) + u32be(0) + std::string(4, 0));
    std::string hdlr = fullbox("hdlr", 0, 0, std::string(4, 0) + "vide" + std::string(13, 0));
    std::string trak = box("trak", tkhd + box("mdia", mdhd + hdlr));
    std::string trex = fullbox("trex", 0, 0, u32be(1) + u32be(1) + u32be(trex_dur) + u32be(0) + u32be(0));
    return box("ftyp", "iso5" + u32be(0)) + box("moov", mvhd + trak + box("mvex", extra + trex));
}

// One fragment of track 1: tfhd with flags (and a default duration when
// flag 0x08), tfdt when at >= 0, a trun of count samples with the given
// per-sample durations (flag 0x100) or none, then 100 bytes of mdat.
std::string fragment(uint32_t tf_flags, uint32_t def, long long at, uint32_t count,
                     const std::vector<uint32_t> &durs = {}) {
    std::string tfhd = u32be(1) + ((tf_flags & 0x08) ? u32be(def) : "");
    std::string traf = fullbox("tfhd", 0, tf_flags, tfhd);
    if (at >= 0) {
        traf += fullbox("tfdt", 1, 0, u64be((uint64_t)at));
    }
    std::string recs;
    for (uint32_t d : durs) {
        recs += u32be(d) + u32be(4);
    }
    traf += fullbox("trun", 0, durs.empty() ? 0x200 : 0x300, u32be(count) + (durs.empty() ? std::string(count * 4, 0) : recs));
    return box("moof", fullbox("mfhd", 0, 0, u32be(1)) + box("traf", traf)) + box("mdat", std::string(100, 0));
}

TEST(MetaTraps, FragmentedMp4Duration) {
    std::string three;
    for (int i = 0; i < 3; i++) {
        three += fragment(0, 0, 1000LL * i, 25);
    }
    std::string sidx = fullbox("sidx", 0, 0, u32be(1) + u32be(90000) + u32be(0) + u32be(0) + u16be(0) + u16be(2) +
                                                 u32be(500) + u32be(90000 * 2) + u32be(0) + u32be(400) +
                                                 u32be(45000) + u32be(0));
    struct {
        const char *name;
        std::string file;
        uint32_t ms;
    } cases[] = {
        {"mehd first", frag_moov(40, fullbox("mehd", 0, 0, u32be(4321))) + three, 4321},
        {"trex defaults", frag_moov(40) + three, 3000},
        {"tfhd default over trex", frag_moov(40) + fragment(0x08, 20, 0, 25) + fragment(0x08, 20, -1, 25), 1000},
        {"per-sample durations", frag_moov(40) + fragment(0, 0, 0, 3, {100, 200, 300}) + fragment(0, 0, 600, 1, {50}), 650},
        // The decode time of the first fragment is where the file starts.
        {"late first decode time", frag_moov(40) + fragment(0, 0, 90000, 25) + fragment(0, 0, -1, 25), 2000},
        {"sidx", frag_moov(40) + sidx + three, 2500},
        {"init segment alone", frag_moov(40), 0},
        // A trun whose records could not fit its box counts nothing.
        {"oversized trun", frag_moov(40) + fragment(0, 0, 0, 3, {100, 200, 300}).replace(80, 4, u32be(0x7fffffff)), 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        meta_info mi;
        mem_file mf = {nullptr, 0, 0};
        ASSERT_EQ(read_bytes(c.file, &mi, &mf), 0);
        EXPECT_EQ(mi.duration_ms, c.ms);
        EXPECT_EQ(mi.bitrate, c.ms > 0 ? (uint32_t)(c.file.size() * 1000 / c.ms) : 0u);
        EXPECT_LE(mf.calls, META_MAX_READS);
    }
    // 25 samples of 40 ms each fragment: 25 frames a second.
    meta_info mi;
    ASSERT_EQ(read_bytes(frag_moov(40) + three, &mi), 0);
    EXPECT_EQ(mi.fps_x100, 2500);
}

// A HEIF file: primary item 1 whose properties are the given ipma
// associations (1-based ipco indexes) into: ispe 4032x3024, irot angle,
// ispe 512x512 (a tile's). Item 2, listed first, is a tile. With exif,
// item 3 is an Exif item in mdat (iinf names it, iloc places it).
std::string heif(const char *handler, int angle, bool wide, const std::string &assoc, const std::string &exif = "") {
    std::string ipco = box("ipco", fullbox("ispe", 0, 0, u32be(4032) + u32be(3024)) +
                                       box("irot", std::string(1, (char)angle)) +
                                       fullbox("ispe", 0, 0, u32be(512) + u32be(512)));
    auto entry = [&](uint16_t id, const std::string &ix) {
        std::string e = u16be(id) + (char)ix.size();
        for (char c : ix) {
            e += wide ? u16be((uint16_t)(0x8000 | c)) : std::string(1, (char)(0x80 | c));
        }
        return e;
    };
    std::string ipma = fullbox("ipma", 0, wide ? 1 : 0, u32be(2) + entry(2, "\x03") + entry(1, assoc));
    std::string ftyp = box("ftyp", "heic" + u32be(0) + "mif1heic");
    auto meta = [&](uint32_t exif_at) {
        std::string items;
        if (!exif.empty()) {
            std::string infe = fullbox("infe", 2, 0, u16be(3) + u16be(0) + "Exif" + std::string(1, 0));
            std::string iloc_body = std::string("\x44\x00", 2) + u16be(2) + u16be(1) + u16be(0) + u16be(1) +
                                    u32be(0) + u32be(64) + u16be(3) + u16be(0) + u16be(1) + u32be(exif_at) +
                                    u32be((uint32_t)exif.size());
            items = fullbox("iloc", 0, 0, iloc_body) + fullbox("iinf", 0, 0, u16be(1) + infe);
        }
        return fullbox("meta", 0, 0, fullbox("hdlr", 0, 0, std::string(4, 0) + handler + std::string(13, 0)) +
                                         fullbox("pitm", 0, 0, u16be(1)) + items + box("iprp", ipco + ipma));
    };
    uint32_t at = (uint32_t)(ftyp.size() + meta(0).size() + 8 + 64);
    return ftyp + meta(at) + box("mdat", std::string(64, 0) + exif);
}

TEST(MetaTraps, HeifSizeFromTheImagesOwnProperty) {
    struct {
        const char *name;
        std::string file;
        int w, h;  // 0: not read as a picture
    } cases[] = {
        {"plain", heif("pict", 0, false, std::string("\x01\x02", 2)), 4032, 3024},
        {"turned a quarter", heif("pict", 1, false, std::string("\x02\x01", 2)), 3024, 4032},
        {"turned a half", heif("pict", 2, true, std::string("\x01\x02", 2)), 4032, 3024},
        {"16-bit associations", heif("pict", 3, true, std::string("\x01\x02", 2)), 3024, 4032},
        {"not a picture", heif("vide", 0, false, std::string("\x01", 1)), 0, 0},
        {"no size of its own", heif("pict", 0, false, std::string("\x02", 1)), 0, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        meta_info mi;
        int rc = read_bytes(c.file, &mi);
        EXPECT_EQ(rc, c.w > 0 ? 0 : -1);
        EXPECT_EQ(mi.width, c.w);
        EXPECT_EQ(mi.height, c.h);
    }
    // The date taken and the thumbnail of the Exif item: its data is an
    // offset to the TIFF header, "Exif\0\0", then the TIFF structure.
    std::string thumb;
    std::string jpg = exif_jpeg(false, &thumb);
    size_t app1 = ((unsigned char)jpg[4] << 8 | (unsigned char)jpg[5]) - 2;
    std::string exif = u32be(6) + jpg.substr(6, app1);
    std::string file = heif("pict", 0, false, std::string("\x01", 1), exif);
    meta_info mi;
    ASSERT_EQ(read_bytes(file, &mi), 0);
    EXPECT_EQ(mi.width, 4032);
    EXPECT_STREQ(mi.tags[MT_DATE], "2021-07-15T08:09:10");
    EXPECT_EQ(mi.thumb_ok, 1);
    EXPECT_EQ(file.substr((size_t)mi.thumb_off, mi.thumb_len), thumb);
}

TEST(MetaTraps, ProfilesOnlyWhereCertain) {
    auto audio = [](int family, int codec, int prof, uint32_t rate, int ch, uint32_t bytes_per_s) {
        meta_info mi;
        memset(&mi, 0, sizeof mi);
        mi.family = (uint8_t)family;
        mi.acodec = (uint8_t)codec;
        mi.aprofile = (uint8_t)prof;
        mi.sample_rate = rate;
        mi.channels = (uint8_t)ch;
        mi.bitrate = bytes_per_s;
        return mi;
    };
    auto picture = [](int family, uint16_t w, uint16_t h) {
        meta_info mi;
        memset(&mi, 0, sizeof mi);
        mi.family = (uint8_t)family;
        mi.width = w;
        mi.height = h;
        return mi;
    };
    struct {
        const char *name;
        meta_info mi;
        const char *mime;
        const char *pn;
    } cases[] = {
        {"mpeg-2 layer 3", audio(MF_MP3, AC_MP3, 2, 22050, 2, 8000), "audio/mpeg", "MP3X"},
        {"mpeg-2 at 8 kbit/s", audio(MF_MP3, AC_MP3, 2, 16000, 1, 1000), "audio/mpeg", "MP3X"},
        {"mpeg-2.5 rates", audio(MF_MP3, AC_MP3, 25, 8000, 1, 1000), "audio/mpeg", nullptr},
        {"mpeg-1 stays MP3", audio(MF_MP3, AC_MP3, 1, 44100, 2, 16000), "audio/mpeg", "MP3"},
        {"mpeg-2 layer 2", audio(MF_MP3, AC_MP2, 2, 22050, 2, 8000), "audio/mpeg", nullptr},
        {"adts lc", audio(MF_AAC, AC_AAC, 2, 44100, 2, 16000), "audio/aac", "AAC_ADTS_320"},
        {"adts lc, dlna type", audio(MF_AAC, AC_AAC, 2, 48000, 1, 40000), "audio/vnd.dlna.adts", "AAC_ADTS_320"},
        {"adts above 320 kbit/s", audio(MF_AAC, AC_AAC, 2, 48000, 2, 48000), "audio/aac", "AAC_ADTS"},
        {"adts he-aac", audio(MF_AAC, AC_AAC, 5, 44100, 2, 8000), "audio/aac", nullptr},
        {"adts 5.1", audio(MF_AAC, AC_AAC, 2, 48000, 6, 48000), "audio/aac", nullptr},
        {"adts 96 kHz", audio(MF_AAC, AC_AAC, 2, 96000, 2, 48000), "audio/aac", nullptr},
        {"adts without a rate", audio(MF_AAC, AC_AAC, 2, 44100, 2, 0), "audio/aac", nullptr},
        {"aac in mp4 named .aac", audio(MF_MP4, AC_AAC, 2, 44100, 2, 16000), "audio/aac", nullptr},
        {"gif", picture(MF_GIF, 1600, 1200), "image/gif", "GIF_LRG"},
        {"gif too wide", picture(MF_GIF, 1601, 10), "image/gif", nullptr},
        {"gif of unknown size", picture(MF_GIF, 0, 0), "image/gif", nullptr},
        {"png named .gif", picture(MF_PNG, 100, 100), "image/gif", nullptr},
    };
    for (auto &c : cases) {
        EXPECT_STREQ(meta_profile_name(meta_profile(&c.mi, c.mime)), c.pn) << c.name;
    }
}

}  // namespace

namespace {

// Files made by ffmpeg whose layout is one of the traps.
class MetaTrapFiles : public sample_files {
  protected:
    static void SetUpTestSuite() {
        if (!open()) {
            return;
        }
        const std::string &d = dir;
        std::string ff = "ffmpeg -nostdin -y -v error ";
        std::string av = "-f lavfi -i testsrc=size=64x48:rate=10:duration=60 -f lavfi -i sine=duration=60 "
                         "-c:v libx264 -g 10 -pix_fmt yuv420p -c:a aac -b:a 32k -shortest ";
        // The noise has a fixed seed: the bare and the Xing file must carry
        // the same audio for their lengths to be compared.
        std::string quiet_then_loud = "-f lavfi -i sine=duration=20 -f lavfi -i anoisesrc=d=20:a=0.5:seed=7 "
                                      "-filter_complex [0][1]concat=n=2:v=0:a=1 -c:a libmp3lame -q:a 4 ";
        const std::string cmds[] = {
            av + "-movflags frag_keyframe+empty_moov " + d + "/frag.mp4",
            av + "-movflags frag_keyframe+empty_moov+skip_trailer " + d + "/frag_notail.mp4",
            av + "-movflags frag_keyframe+empty_moov+global_sidx+default_base_moof " + d + "/frag_sidx.mp4",
            av + "-movflags frag_keyframe " + d + "/frag_moovsamples.mp4",
            quiet_then_loud + "-write_xing 0 " + d + "/vbr_bare.mp3",
            quiet_then_loud + d + "/vbr_xing.mp3",
            "-f lavfi -i testsrc=size=320x200 -frames:v 1 -c:v libaom-av1 -still-picture 1 " + d + "/pic.avif",
            "-f lavfi -i sine=sample_rate=22050:duration=3 -ac 2 -c:a libmp3lame -b:a 64k " + d + "/lsf.mp3",
            "-f lavfi -i sine=duration=3 -c:a aac -b:a 96k -f adts " + d + "/tone.aac",
            "-f lavfi -i testsrc=size=160x120 -frames:v 1 " + d + "/pic.gif",
        };
        int rc = 0;
        for (const std::string &c : cmds) {
            if (system((ff + c).c_str()) != 0) {
                fprintf(stderr, "could not make a sample file: %s\n", c.c_str());
                rc = 1;
            }
        }
        ok = rc == 0;
    }
    static double probed_ms(const std::string &name) {
        auto kv = probe(tree->p(name));
        return kv.count("duration") ? strtod(kv["duration"].c_str(), nullptr) * 1000 : -1;
    }
};

TEST_F(MetaTrapFiles, FragmentedMp4MatchesFfprobe) {
    // With mfra at the end, after sidx, with samples in moov, and with
    // neither (the time walked is extrapolated over the rest).
    for (const char *name : {"frag.mp4", "frag_sidx.mp4", "frag_moovsamples.mp4", "frag_notail.mp4"}) {
        SCOPED_TRACE(name);
        meta_info mi;
        ASSERT_EQ(read_file(tree->p(name), &mi), 0);
        double want = probed_ms(name);
        // Within a frame (100 ms) or 1 %, whichever is larger.
        EXPECT_NEAR(mi.duration_ms, want, want / 100 > 100 ? want / 100 : 100);
        EXPECT_GT(mi.bitrate, 0u);
        EXPECT_EQ(mi.width, 64);
        EXPECT_EQ(mi.height, 48);
        // From the fragments' samples: moov has none of them.
        EXPECT_EQ(mi.fps_x100, 1000);
    }
}

TEST_F(MetaTrapFiles, AvifSizeMatchesFfprobe) {
    meta_info mi;
    ASSERT_EQ(read_file(tree->p("pic.avif"), &mi), 0);
    auto kv = probe(tree->p("pic.avif"));
    EXPECT_EQ(std::to_string(mi.width), kv["width"]);
    EXPECT_EQ(std::to_string(mi.height), kv["height"]);
    EXPECT_EQ(mi.width, 320);
}

TEST_F(MetaTrapFiles, ProfilesOfMadeFiles) {
    struct {
        const char *name;
        const char *mime;
        const char *pn;
    } cases[] = {
        {"lsf.mp3", "audio/mpeg", "MP3X"},
        {"tone.aac", "audio/aac", "AAC_ADTS_320"},
        {"pic.gif", "image/gif", "GIF_LRG"},
    };
    for (auto &c : cases) {
        meta_info mi;
        ASSERT_EQ(read_file(tree->p(c.name), &mi), 0) << c.name;
        EXPECT_STREQ(meta_profile_name(meta_profile(&mi, c.mime)), c.pn) << c.name;
    }
}

TEST_F(MetaTrapFiles, BareVbrMp3AgreesWithItsXingCount) {
    // ffprobe guesses the bare file's length from its first frames; the
    // same audio with a Xing frame count is the truth.
    meta_info xing;
    meta_info bare;
    ASSERT_EQ(read_file(tree->p("vbr_xing.mp3"), &xing), 0);
    ASSERT_EQ(read_file(tree->p("vbr_bare.mp3"), &bare), 0);
    double want = probed_ms("vbr_xing.mp3");
    EXPECT_NEAR(xing.duration_ms, want, 27);
    EXPECT_NEAR(bare.duration_ms, want, want / 100);
    EXPECT_NEAR(bare.bitrate, xing.bitrate, xing.bitrate / 50.0);
}

}  // namespace
