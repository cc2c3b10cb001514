// Metadata readers over hand-built bytes: the traps of each layout (ID3
// unsynchronisation and v2.2 frames, plain sizes in v2.4, Xing and VBRI,
// a 64-bit MP4 box with moov after a huge mdat, EBML unknown sizes, Exif in
// both byte orders), the text rules and the reading budget.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "meta_files.h"

namespace {

using metatest::mem_file;
using metatest::read_bytes;
using namespace metatest;

// One MPEG-1 Layer III frame of 128 kbit/s, 44.1 kHz, joint stereo: 417
// bytes whose side information may carry a VBR header at offset 36.
std::string mp3_frame(const std::string &at36 = "") {
    // The header fixes the frame length: 144 * 128000 / 44100 is 417.96, and with no padding bit
    // set it is cut to 417. Offset 36 is the 4-byte header plus the 32 bytes of side information
    // of a two-channel MPEG-1 frame.
    std::string f("\xFF\xFB\x90\x44", 4);
    f.resize(417, 0);
    // Overwrites as many bytes as it inserts, so the frame keeps its 417 bytes and the next one
    // starts where the header says. An empty at36 changes nothing.
    f.replace(36, at36.size(), at36);
    return f;
}

// A frame of ID3v2.3/2.4 (4-character IDs).
std::string frame3(const char *id, const std::string &data, bool v4 = false, uint16_t flags = 0) {
    // The two versions differ in the size field: v2.4 uses seven bits per byte, v2.3 all eight. A
    // size of 200 is 00 00 01 48 in v2.4 and 00 00 00 C8 in v2.3. The size leaves out the 10-byte
    // frame header.
    return std::string(id, 4) + (v4 ? syncsafe((uint32_t)data.size()) : u32be((uint32_t)data.size())) +
           u16be(flags) + data;
}

// The size leaves out the tag's own 10-byte header and counts the body as stored, so a caller that
// wants unsynchronisation must pass the body already changed and set flag 0x80 itself.
std::string id3(int ver, int flags, const std::string &body) {
    return std::string("ID3", 3) + (char)ver + '\0' + (char)flags + syncsafe((uint32_t)body.size()) + body;
}

// Unsynchronisation as writers apply it.
std::string unsync(const std::string &s) {
    std::string o;
    for (size_t i = 0; i < s.size(); i++) {
        o += s[i];
        unsigned char c = (unsigned char)s[i];
        // Past the end the next byte counts as 0, so a final FF also gets a zero after it. FF FE
        // becomes FF 00 FE, while FF 41 stays as it is.
        unsigned char nx = i + 1 < s.size() ? (unsigned char)s[i + 1] : 0;
        if (c == 0xFF && (nx >= 0xE0 || nx == 0)) {
            o += '\0';
        }
    }
    return o;
}

// Every read stays within the budget.
void expect_budget(const mem_file &mf) {
    // The counters come from the mem_file given to read_bytes, so a test must start them at zero
    // and check them after the read.
    EXPECT_LE(mf.calls, META_MAX_READS);
    EXPECT_LE(mf.read, META_MAX_READ);
}

TEST(MetaId3, UnsynchronisedV23Tag) {
    // UTF-16 with a little-endian BOM: FF FE is exactly what unsynchronisation changes.
    std::string title = std::string("\x01\xFF\xFE", 3) + std::string("T\0\xE9\0", 4) + std::string("\0\0", 2);
    // Literals such as "\x00" "Band" are split because a hex escape takes in all hex digits that
    // follow: unsplit, the B and the a would join the escape. The explicit lengths keep the
    // leading zero byte, which names the text encoding.
    std::string body = frame3("TIT2", title) + frame3("TPE1", std::string("\x00" "Band", 5)) +
                       frame3("TCON", std::string("\x00(8)", 4)) + frame3("TRCK", std::string("\x00" "03/10", 6));
    // The frame sizes inside were written before the zero bytes went in, but the tag size counts
    // them. A reader therefore has to undo the change before it walks the frames, or TPE1 would be
    // looked for one byte too early.
    std::string file = id3(3, 0x80, unsync(body)) + mp3_frame() + mp3_frame();
    // Without an FF pair in the body the test would pass even if the flag were ignored.
    ASSERT_NE(unsync(body), body);
    meta_info mi;
    mem_file mf = {nullptr, 0, 0};
    ASSERT_EQ(read_bytes(file, &mi, &mf), 0);
    EXPECT_STREQ(mi.tags[MT_TITLE], "T\xC3\xA9");
    EXPECT_STREQ(mi.tags[MT_ARTIST], "Band");
    // "(8)" is a reference into the numbered ID3v1 genre list, where 8 is Jazz. The track likewise
    // drops its total: "03/10" gives 3.
    EXPECT_STREQ(mi.tags[MT_GENRE], "Jazz");
    EXPECT_EQ(mi.track, 3);
    EXPECT_EQ(mi.acodec, AC_MP3);
    expect_budget(mf);
}

TEST(MetaId3, V22FramesAndPicture) {
    std::string jpg = tiny_jpeg(100, 80);
    // A v2.2 frame header is 6 bytes: a 3-character ID and a 3-byte big-endian size, with no
    // flags.
    auto f2 = [](const char *id, const std::string &d) {
        std::string n = std::string(id, 3);
        n += (char)(d.size() >> 16);
        n += (char)(d.size() >> 8);
        n += (char)d.size();
        return n + d;
    };
    // The PIC layout is an encoding byte, a 3-character format instead of a MIME type, the picture
    // type, a description ended by a zero, then the image. The description is not empty, so a
    // reader that skips a fixed length misses the start of the JPEG.
    std::string pic = std::string("\x00JPG\x03", 5) + "desc" + std::string(1, 0) + jpg;
    // The 20 zero bytes at the end are padding inside the tag size. The frame walk has to end
    // there and the audio still be found after it.
    std::string body = f2("TT2", std::string("\x00Old", 4)) + f2("TP1", std::string("\x00Singer", 7)) +
                       f2("TAL", std::string("\x00Record", 7)) + f2("TYE", std::string("\x00" "1999", 5)) +
                       f2("PIC", pic) + std::string(20, 0);
    std::string tag = id3(2, 0, body);
    std::string file = tag + mp3_frame() + mp3_frame();
    meta_info mi;
    ASSERT_EQ(read_bytes(file, &mi), 0);
    EXPECT_STREQ(mi.tags[MT_TITLE], "Old");
    EXPECT_STREQ(mi.tags[MT_ARTIST], "Singer");
    EXPECT_STREQ(mi.tags[MT_ALBUM], "Record");
    EXPECT_STREQ(mi.tags[MT_DATE], "1999");
    EXPECT_EQ(mi.art_kind, ART_JPEG);
    // art_off counts from the start of the file, not of the tag, so the picture can be cut
    // straight out of the file's bytes.
    EXPECT_EQ(file.substr((size_t)mi.art_off, mi.art_len), jpg);
    EXPECT_EQ(mi.art_w, 100);
    EXPECT_EQ(mi.art_h, 80);
}

TEST(MetaId3, V24FrameFlagsAndPlainSizes) {
    // Frame-level unsynchronisation with a data-length indicator (flags 0x0003).
    std::string raw = std::string("\x01\xFF\xFE", 3) + std::string("A\0", 2);
    std::string stored = unsync(raw);
    // The indicator holds the length before unsynchronisation. Here raw has 5 bytes and stored 6,
    // so the frame's own size is 4 + 6 = 10 while the indicator says 5.
    std::string dli = syncsafe((uint32_t)raw.size());
    std::string t = frame3("TIT2", dli + stored, true, 0x0003);
    // A 200-byte text frame whose size was written plain: syncsafe reading would be wrong.
    std::string album = std::string("\x03", 1) + std::string(199, 'x');
    // C8, the low byte of 200, has its top bit set, which no syncsafe size has. Masked to seven
    // bits it would read 72, and the next frame header would be sought inside the run of x.
    std::string plain = std::string("TALB", 4) + u32be(200) + u16be(0) + album;
    std::string body = t + plain + frame3("TPE1", std::string("\x03Z", 2), true);
    std::string file = id3(4, 0, body) + mp3_frame() + mp3_frame();
    meta_info mi;
    ASSERT_EQ(read_bytes(file, &mi), 0);
    EXPECT_STREQ(mi.tags[MT_TITLE], "A");
    // The 199 letters fill the field up to its closing zero. This holds as long as META_TEXT is at
    // most 200; a larger field needs a longer text here.
    EXPECT_EQ(strlen(mi.tags[MT_ALBUM]), (size_t)META_TEXT - 1);
    // The artist comes after the oddly sized album frame, so finding it shows that the walk
    // stepped over all 200 bytes.
    EXPECT_STREQ(mi.tags[MT_ARTIST], "Z");
}

TEST(MetaId3, PictureOnlyAsStoredBytes) {
    std::string jpg = tiny_jpeg(300, 300);
    // Encoding, MIME type with its zero and picture type take 13 bytes; the single zero after them
    // is an empty description.
    std::string apic = std::string("\x00image/jpeg\x00\x03", 13) + std::string("\x00", 1) + jpg;
    // In a tag-level unsynchronised tag the picture is not a byte range of the file.
    std::string file = id3(3, 0x80, unsync(frame3("APIC", apic))) + mp3_frame() + mp3_frame();
    meta_info mi;
    ASSERT_EQ(read_bytes(file, &mi), 0);
    // The inserted zeros split the JPEG's own FF bytes, so an offset and a length into the file
    // could not describe the picture. The reader must report none rather than a damaged one.
    EXPECT_EQ(mi.art_len, 0u);
    file = id3(3, 0, frame3("APIC", apic)) + mp3_frame() + mp3_frame();
    // mi still holds the first result, so this read must set the picture fields anew.
    ASSERT_EQ(read_bytes(file, &mi), 0);
    EXPECT_EQ(file.substr((size_t)mi.art_off, mi.art_len), jpg);
}

TEST(MetaMp3, DurationSources) {
    // Flags 3 announce two fields, the frame count and then the byte count. 1000 frames of 1152
    // samples at 44100 Hz last 26122 ms.
    std::string xing = std::string("Xing", 4) + u32be(3) + u32be(1000) + u32be(400000);
    // After the tag come version, delay and quality, then the bytes before the frames, the reverse
    // of the Xing order. Swapping them would give 200000 frames instead of 500.
    std::string vbri = std::string("VBRI", 4) + u16be(1) + u16be(0) + u16be(75) + u32be(200000) + u32be(500);
    std::string cbr;
    for (int i = 0; i < 100; i++) {
        cbr += mp3_frame();
    }
    // Bit rates are in bytes per second: 128 kbit/s is 16000. The first two files hold three and
    // two frames, so their 26 and 13 seconds can come only from the VBR header. In the last, the
    // 103 leading bytes must not count: 41700 * 8 / 128 is 2606 ms, with them it would be 2612.
    struct {
        const char *name;
        std::string file;
        uint32_t ms;
        uint32_t bitrate;
    } cases[] = {
        {"xing", mp3_frame(xing) + mp3_frame() + mp3_frame(), 1000 * 1152 * 1000ULL / 44100, 400000 * 1000ULL / 26122},
        {"vbri", mp3_frame(vbri) + mp3_frame(), 500 * 1152 * 1000ULL / 44100, 200000 * 1000ULL / 13061},
        {"cbr", cbr, 41700 * 8 / 128, 16000},
        {"junk first", std::string("\xFF\xFB\x00", 3) + std::string(100, 'j') + cbr, 41700 * 8 / 128, 16000},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        meta_info mi;
        ASSERT_EQ(read_bytes(c.file, &mi), 0);
        EXPECT_EQ(mi.duration_ms, c.ms);
        EXPECT_EQ(mi.bitrate, c.bitrate);
        EXPECT_EQ(mi.sample_rate, 44100u);
        EXPECT_EQ(mi.channels, 2);
    }
}

// A file mostly made of zeros that are never stored: head bytes, a gap,
// tail bytes.
struct sparse {
    // The members have no initial values, so a test must set the gap and zero both counters before
    // the first read.
    std::string head;
    long long gap;
    std::string tail;
    int calls;
    long long read;
};

// Reader callback for meta_read, with ctx pointing to a sparse. Like a file read it returns a
// short count at the end and 0 beyond it; off must not be negative.
long long sparse_read(void *ctx, long long off, void *buf, size_t n) {
    sparse *s = (sparse *)ctx;
    s->calls++;
    long long size = (long long)s->head.size() + s->gap + (long long)s->tail.size();
    unsigned char *o = (unsigned char *)buf;
    size_t k = 0;
    for (; k < n && off + (long long)k < size; k++) {
        long long at = off + (long long)k;
        if (at < (long long)s->head.size()) {
            o[k] = (unsigned char)s->head[(size_t)at];
        } else if (at < (long long)s->head.size() + s->gap) {
            o[k] = 0;
        } else {
            o[k] = (unsigned char)s->tail[(size_t)(at - (long long)s->head.size() - s->gap)];
        }
    }
    // Counts the bytes delivered, not those asked for, so a large request at the end of the file
    // is charged for what was there.
    s->read += (long long)k;
    return (long long)k;
}

// The size includes the 8 bytes of size and type. type is appended as a C string, so it must have
// exactly four characters and no zero byte.
std::string box(const char *type, const std::string &body) { return u32be((uint32_t)(8 + body.size())) + type + body; }
std::string fullbox(const char *type, int ver, const std::string &body) {
    return box(type, std::string{(char)ver, 0, 0, 0} + body);
}

TEST(MetaMp4, MoovAfterHugeMdatWith64BitSize) {
    // An audio track: mdhd v1 with 64-bit duration, an mp4a entry with esds.
    std::string asc("\x12\x10", 2);  // AAC LC, 44100, stereo
    // The decoder description after 04 declares 0x11 = 17 bytes: two type bytes, a 3-byte buffer
    // size, two 4-byte bit rates and the 4 bytes of the nested 05 part with asc.
    std::string esds_body = std::string("\x03\x19\x00\x01\x00", 5) + "\x04\x11\x40\x15" + std::string(3, 0) +
                            u32be(128000) + u32be(96000) + "\x05\x02" + asc;
    // The sample rate is a 16.16 fixed-point number. 44100 << 16 is above 2^31, so the literal has
    // to be unsigned.
    std::string mp4a = std::string(6, 0) + u16be(1) + std::string(8, 0) + u16be(2) + u16be(16) +
                       std::string(4, 0) + u32be(44100u << 16) + fullbox("esds", 0, esds_body);
    std::string stsd = fullbox("stsd", 0, u32be(1) + box("mp4a", mp4a));
    // The track claims 7.261 seconds at a timescale of 48000, on purpose unlike the rest: the
    // expected duration is the one in mvhd, and the expected rate 44100, so neither may be taken
    // from here. Version 1 widens the two dates to 16 bytes in all and the duration to 8.
    std::string mdhd = fullbox("mdhd", 1, std::string(16, 0) + u32be(48000) + u64be(48000ULL * 7261 / 1000) + std::string(4, 0));
    std::string hdlr = fullbox("hdlr", 0, std::string(4, 0) + "soun" + std::string(13, 0));
    std::string trak = box("trak", box("mdia", mdhd + hdlr + box("minf", box("stbl", stsd))));
    // 3723004 units at 1000 per second are 1 h 2 min 3.004 s, already in milliseconds.
    std::string mvhd = fullbox("mvhd", 0, std::string(8, 0) + u32be(1000) + u32be(3723004) + std::string(80, 0));
    std::string ilst = box("ilst", box("\xA9nam", box("data", u32be(1) + u32be(0) + "Big")));
    std::string meta = fullbox("meta", 0, fullbox("hdlr", 0, std::string(4, 0) + "mdir" + std::string(13, 0)) + ilst);
    std::string moov = box("moov", mvhd + trak + box("udta", meta));
    sparse f;
    long long mdat = 5LL << 30;  // 5 GiB
    // A 32-bit size of 1 says that the true size follows the type as 64 bits.
    f.head = box("ftyp", "M4A " + u32be(0) + "isomM4A ") + u32be(1) + "mdat" + u64be((uint64_t)mdat);
    // The box size counts its own 16-byte header, which is already in head. Without the
    // subtraction moov would start 16 bytes after the place the size points to.
    f.gap = mdat - 16;
    f.tail = moov;
    f.calls = 0;
    f.read = 0;
    long long size = (long long)f.head.size() + f.gap + (long long)f.tail.size();
    meta_info mi;
    ASSERT_EQ(meta_read(sparse_read, &f, size, &mi), 0);
    EXPECT_EQ(mi.family, MF_MP4);
    EXPECT_EQ(mi.duration_ms, 3723004u);
    EXPECT_EQ(mi.acodec, AC_AAC);
    EXPECT_EQ(mi.aprofile, 2);
    EXPECT_EQ(mi.sample_rate, 44100u);
    EXPECT_EQ(mi.channels, 2);
    EXPECT_STREQ(mi.tags[MT_TITLE], "Big");
    // With moov behind 5 GiB, these limits hold only if the reader jumps over mdat by its size.
    EXPECT_LE(f.calls, 8);
    EXPECT_LE(f.read, 3 * META_WINDOW);
}

// A FLAC file of one second whose comment block holds the given entries.
std::string flac_with(const std::vector<std::string> &comments) {
    std::string si(34, 0);
    si[10] = 0x0A;  // 44100 Hz: 0x0AC44 in 20 bits, 2 channels, 16 bits
    si[11] = (char)0xC4;
    si[12] = 0x42;
    si[13] = (char)0xF0;
    // The low 32 bits of the sample count: 44100 samples at 44100 Hz make the one second.
    si.replace(14, 4, u32be(44100));
    // Lengths inside the comment block are little-endian, while FLAC's own block lengths are
    // big-endian.
    std::string vc = u32le(3) + "enc" + u32le((uint32_t)comments.size());
    for (const std::string &c : comments) {
        vc += u32le((uint32_t)c.size()) + c;
    }
    auto block = [](int type, const std::string &b) {
        return std::string(1, (char)type) + std::string{(char)(b.size() >> 16), (char)(b.size() >> 8), (char)b.size()} + b;
    };
    // 0x84 is block type 4, the comments, with the top bit marking the last block.
    return "fLaC" + block(0, si) + block(0x84, vc);
}

TEST(MetaTags, AlbumArtistAndDisc) {
    // Picks the data type from the first byte: 0 (binary) for the disk numbers, which start with a
    // zero, and 1 (UTF-8) for text. The disk value is two unused bytes, then number 2 and total 3,
    // each in 16 bits.
    auto item = [](const char *name, const std::string &data) {
        return box(name, box("data", u32be(data[0] == '\0' ? 0 : 1) + u32be(0) + data));
    };
    // The album artist first: it must not take the artist's place.
    std::string ilst = box("ilst", item("aART", "Various") + item("\xA9" "ART", "Solo") +
                                       item("disk", std::string("\0\0\0\x02\0\x03", 6)));
    std::string mvhd = fullbox("mvhd", 0, std::string(8, 0) + u32be(1000) + u32be(5000) + std::string(80, 0));
    std::string mp4 = box("ftyp", "M4A " + u32be(0)) + box("moov", mvhd + box("udta", fullbox("meta", 0, ilst)));
    std::string id3_both = id3(3, 0, frame3("TPE1", std::string("\x00Solo", 5)) +
                                         frame3("TPE2", std::string("\x00Various", 8)) +
                                         frame3("TPOS", std::string("\x00" "2/3", 4))) + mp3_frame() + mp3_frame();
    std::string id3_aa = id3(4, 0, frame3("TPE2", std::string("\x03Various", 8), true) +
                                       frame3("TPOS", std::string("\x03" "2", 2), true)) + mp3_frame() + mp3_frame();
    // When a file names no artist, the album artist fills that field too, as the third and last
    // cases expect. The Vorbis rows also show that field names match in either case and with or
    // without the space.
    struct {
        const char *name;
        std::string file;
        const char *artist;
    } cases[] = {
        {"mp4", mp4, "Solo"},
        {"id3v2.3", id3_both, "Solo"},
        {"id3v2.4 album artist only", id3_aa, "Various"},
        {"vorbis", flac_with({"ALBUMARTIST=Various", "artist=Solo", "DiscNumber=2/3"}), "Solo"},
        {"vorbis spaced name", flac_with({"ALBUM ARTIST=Various", "DISCNUMBER=02"}), "Various"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        meta_info mi;
        ASSERT_EQ(read_bytes(c.file, &mi), 0);
        EXPECT_STREQ(mi.tags[MT_ALBUM_ARTIST], "Various");
        EXPECT_STREQ(mi.tags[MT_ARTIST], c.artist);
        EXPECT_EQ(mi.disc, 2);
    }
}

// Dates keep as much as the tag states, normalised; nothing is made up.
TEST(MetaTags, DatesKeepWhatIsStated) {
    // A part out of range drops itself and what follows it: month 13 leaves the year, day 32 the
    // year and month. A year of 0999 or text before the year leaves nothing, and a time zone mark
    // is cut off.
    struct {
        const char *text;
        const char *want;
    } vorbis[] = {
        {"2019", "2019"},
        {"2019-05", "2019-05"},
        {"2019-05-04", "2019-05-04"},
        {"2019-05-04T10:11:12Z", "2019-05-04T10:11:12"},
        {"2019:05:04 10:11:12", "2019-05-04T10:11:12"},
        {"2019-13-04", "2019"},
        {"2019-05-32", "2019-05"},
        {"0999", ""},
        {"May 2019", ""},
    };
    for (auto &c : vorbis) {
        meta_info mi;
        ASSERT_EQ(read_bytes(flac_with({std::string("DATE=") + c.text}), &mi), 0);
        EXPECT_STREQ(mi.tags[MT_DATE], c.want) << c.text;
    }
    // TDAT holds day then month, so "0503" with the year 2004 is 5 March. In v2.4 the recording
    // date wins over the original date even when it comes second.
    struct {
        const char *name;
        std::string tag;
        const char *want;
    } id3s[] = {
        {"v2.3 year and day", id3(3, 0, frame3("TYER", std::string("\x00" "2004", 5)) +
                                          frame3("TDAT", std::string("\x00" "0503", 5))), "2004-03-05"},
        {"v2.4 original date after the recording date",
         id3(4, 0, frame3("TDOR", std::string("\x03" "1975", 5), true) +
                       frame3("TDRC", std::string("\x03" "2001-02-03", 11), true)), "2001-02-03"},
        {"v2.4 original date alone", id3(4, 0, frame3("TDOR", std::string("\x03" "1975", 5), true)), "1975"},
    };
    for (auto &c : id3s) {
        meta_info mi;
        ASSERT_EQ(read_bytes(c.tag + mp3_frame() + mp3_frame(), &mi), 0);
        EXPECT_STREQ(mi.tags[MT_DATE], c.want) << c.name;
    }
}

TEST(MetaMp4, BrokenBoxesStop) {
    std::string good = box("ftyp", "isom" + u32be(0));
    // Taken at face value, sizes such as 4, or 8 in the 64-bit form, would put the next box inside
    // the current header, so the walk has to stop there.
    const std::string cases[] = {
        good + u32be(4) + "moov",                         // smaller than its header
        good + u32be(1) + "moov" + u64be(8),              // largesize below 16
        good + u32be(0x7fffffff) + "moov" + "xx",         // beyond the file
        good + box("moov", u32be(3) + "trak"),            // a broken child
    };
    for (const std::string &c : cases) {
        meta_info mi;
        // The result is not checked, since the point is that no duration or codec comes out. mi
        // starts uninitialised, so the reader must clear it.
        read_bytes(c, &mi);
        EXPECT_EQ(mi.duration_ms, 0u);
        EXPECT_EQ(mi.acodec, AC_NONE);
    }
}

// EBML element with an ID of 1 to 4 bytes and an 8-byte size, or unknown size.
std::string ebml(uint32_t id, const std::string &body, bool unknown = false) {
    std::string s;
    for (int sh = 24; sh >= 0; sh -= 8) {
        // Skips leading zero bytes, so 0xAE takes one byte and 0x4282 two. The length marker is
        // part of the ID value and needs no extra bits.
        if ((id >> sh) != 0 || sh == 0) {
            s += (char)(id >> sh);
        }
    }
    if (unknown) {
        // A size whose value bits are all ones means unknown: the element then has no stated end.
        return s + std::string("\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8) + body;
    }
    // The leading 01 announces an 8-byte size, leaving seven bytes of value, hence the shifts from
    // 48 down.
    s += '\x01';
    for (int sh = 48; sh >= 0; sh -= 8) {
        s += (char)(body.size() >> sh);
    }
    return s + body;
}
std::string ebml_uint(uint32_t id, uint64_t v) { return ebml(id, u64be(v)); }
std::string ebml_f64(uint32_t id, double d) {
    uint64_t u;
    memcpy(&u, &d, 8);
    return ebml(id, u64be(u));
}

TEST(MetaMkv, UnknownSizesAndSeekHead) {
    std::string header = ebml(0x1A45DFA3, ebml(0x4282, "webm"));
    // A scale of 1000000 ns makes one tick a millisecond, so the float 65432.0 is the duration in
    // ms.
    std::string info = ebml(0x1549A966, ebml_uint(0x2AD7B1, 1000000) + ebml_f64(0x4489, 65432.0));
    std::string video = ebml(0xE0, ebml_uint(0xB0, 1280) + ebml_uint(0xBA, 720));
    std::string audio = ebml(0xE1, ebml_f64(0xB5, 48000.0) + ebml_uint(0x9F, 2));
    std::string tracks = ebml(0x1654AE6B, ebml(0xAE, ebml_uint(0x83, 1) + ebml(0x86, "V_VP9") + video) +
                                              ebml(0xAE, ebml_uint(0x83, 2) + ebml(0x86, "A_OPUS") + audio));
    // The filler byte A3 is itself the ID of a SimpleBlock, so the content looks like elements to
    // a reader that tries to step through the cluster.
    std::string cluster = ebml(0x1F43B675, ebml_uint(0xE7, 0) + std::string(3000, '\xA3'), true);
    std::string tags = ebml(0x1254C367, ebml(0x7373, ebml(0x67C8, ebml(0x45A3, "ARTIST") + ebml(0x4487, "Cellar"))));
    // The Tags sit after an unknown-size Cluster: only the SeekHead finds them.
    std::string before = info + tracks;
    size_t seekhead_len = 0;
    std::string seekhead;
    // The position of the Tags depends on the length of the SeekHead that states it. The first
    // pass learns that length, the second writes the right position; the length stays the same
    // because ebml_uint writes 8 bytes for any value. Positions count from the start of the
    // Segment's content.
    for (int pass = 0; pass < 2; pass++) {
        uint64_t tags_pos = seekhead_len + before.size() + cluster.size();
        seekhead = ebml(0x114D9B74, ebml(0x4DBB, ebml(0x53AB, u32be(0x1254C367)) + ebml_uint(0x53AC, tags_pos)));
        seekhead_len = seekhead.size();
    }
    std::string file = header + ebml(0x18538067, seekhead + before + cluster + tags, true);
    meta_info mi;
    mem_file mf = {nullptr, 0, 0};
    ASSERT_EQ(read_bytes(file, &mi, &mf), 0);
    EXPECT_EQ(mi.family, MF_MKV);
    EXPECT_EQ(mi.duration_ms, 65432u);
    EXPECT_EQ(mi.vcodec, VC_VP9);
    EXPECT_EQ(mi.width, 1280);
    EXPECT_EQ(mi.height, 720);
    EXPECT_EQ(mi.acodec, AC_OPUS);
    EXPECT_EQ(mi.sample_rate, 48000u);
    EXPECT_STREQ(mi.tags[MT_ARTIST], "Cellar");
    expect_budget(mf);
}

TEST(MetaMkv, AlbumArtistAndDiscTags) {
    auto simple = [](const char *name, const char *value) {
        return ebml(0x67C8, ebml(0x45A3, name) + ebml(0x4487, value));
    };
    std::string header = ebml(0x1A45DFA3, ebml(0x4282, "matroska"));
    std::string info = ebml(0x1549A966, ebml_uint(0x2AD7B1, 1000000) + ebml_f64(0x4489, 1000.0));
    std::string tracks = ebml(0x1654AE6B, ebml(0xAE, ebml_uint(0x83, 1) + ebml(0x86, "A_OPUS") +
                                                         ebml(0xE1, ebml_f64(0xB5, 48000.0) + ebml_uint(0x9F, 2))));
    // The album artist first: it must not take the artist's place.
    std::string tags = ebml(0x1254C367, ebml(0x7373, simple("ALBUM_ARTIST", "Various") + simple("ARTIST", "Solo") +
                                                         simple("DISC", "2/3")));
    meta_info mi;
    // This Segment has a known size and no SeekHead, so the Tags must be found by walking its
    // children.
    ASSERT_EQ(read_bytes(header + ebml(0x18538067, info + tracks + tags), &mi), 0);
    EXPECT_STREQ(mi.tags[MT_ALBUM_ARTIST], "Various");
    EXPECT_STREQ(mi.tags[MT_ARTIST], "Solo");
    EXPECT_EQ(mi.disc, 2);
}

TEST(MetaJpeg, ExifBothByteOrders) {
    for (bool le : {true, false}) {
        SCOPED_TRACE(le ? "II" : "MM");
        std::string thumb;
        std::string file = exif_jpeg(le, &thumb);
        meta_info mi;
        ASSERT_EQ(read_bytes(file, &mi), 0);
        // The walk must reach the main image's SOF, not the thumbnail's.
        EXPECT_EQ(mi.width, 4000);
        EXPECT_EQ(mi.height, 3000);
        // Orientation 6 asks for a quarter turn, yet width and height stay as coded, 4000 by 3000,
        // and are not swapped.
        EXPECT_EQ(mi.orientation, 6);
        EXPECT_STREQ(mi.tags[MT_DATE], "2021-07-15T08:09:10");
        ASSERT_GT(mi.thumb_len, 0u);
        EXPECT_EQ(file.substr((size_t)mi.thumb_off, mi.thumb_len), thumb);
        EXPECT_EQ(mi.thumb_ok, 1);
        EXPECT_STREQ(meta_profile_name(meta_profile(&mi, "image/jpeg")), "JPEG_LRG");
    }
}

TEST(MetaJpeg, ProfilesBySizeAndKind) {
    // Pairs on and just over a limit: 641 wide leaves JPEG_SM although the height still fits, and
    // 4097 is too wide for any profile, so the name is a null pointer, which EXPECT_STREQ can
    // compare.
    struct {
        uint16_t w, h;
        const char *pn;
    } cases[] = {
        {640, 480, "JPEG_SM"}, {641, 480, "JPEG_MED"}, {1024, 768, "JPEG_MED"},
        {4096, 4096, "JPEG_LRG"}, {4097, 10, nullptr},
    };
    for (auto &c : cases) {
        meta_info mi;
        ASSERT_EQ(read_bytes(tiny_jpeg(c.w, c.h), &mi), 0);
        EXPECT_STREQ(meta_profile_name(meta_profile(&mi, "image/jpeg")), c.pn) << c.w << "x" << c.h;
    }
    // Progressive: no profile claimed.
    std::string prog = tiny_jpeg(100, 100);
    // Byte 3 is the marker code of the frame header that follows the two-byte start of image; C2
    // makes it progressive. If tiny_jpeg ever put another segment first, this would change the
    // wrong marker.
    prog[3] = '\xC2';
    meta_info mi;
    ASSERT_EQ(read_bytes(prog, &mi), 0);
    EXPECT_EQ(meta_profile(&mi, "image/jpeg"), META_PN_NONE);
}

TEST(MetaText, CutAtBoundaryAndRepaired) {
    // Vorbis comments in a FLAC file carry the UTF-8 texts unchanged.
    auto flac = [](const std::string &title) {
        std::string c = "TITLE=" + title;
        std::string vc = u32le(3) + "ven" + u32le(1) + u32le((uint32_t)c.size()) + c;
        std::string si(34, 0);
        si[10] = 0x0A;  // 44100 Hz: 0x0AC44
        si[11] = (char)0xC4;
        si[12] = 0x42;  // stereo, 16 bits
        si[13] = (char)0xF0;
        std::string hdr = std::string("\x00", 1) + (char)0 + (char)0 + (char)34;
        std::string vch = std::string("\x84", 1) + (char)(vc.size() >> 16) + (char)(vc.size() >> 8) + (char)vc.size();
        return std::string("fLaC") + hdr + si + vch + vc;
    };
    // 400 bytes of two-byte characters, more than the title field holds. An even length after the
    // cut shows that no character was split.
    std::string e200;
    for (int i = 0; i < 200; i++) {
        e200 += "\xC3\xA9";
    }
    meta_info mi;
    ASSERT_EQ(read_bytes(flac(e200), &mi), 0);
    size_t n = strlen(mi.tags[MT_TITLE]);
    EXPECT_LT(n, (size_t)META_TEXT);
    EXPECT_EQ(n % 2, 0u);  // whole characters only
    // FF can never occur in UTF-8, and C3 opens a two-byte character that the end cuts off. Each
    // becomes U+FFFD, EF BF BD, and the valid letters stay.
    ASSERT_EQ(read_bytes(flac("a\xFF" "b\xC3"), &mi), 0);
    EXPECT_STREQ(mi.tags[MT_TITLE], "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    EXPECT_EQ(mi.sample_rate, 44100u);
}

TEST(MetaRead, NothingFromGarbage) {
    const std::string cases[] = {
        std::string(), "x", std::string(4096, '\0'), "ID3\x04", std::string("\xFF\xD8\xFF", 3),
        std::string("OggS", 4) + std::string(40, '\0'), std::string("fLaC", 4),
    };
    for (const std::string &c : cases) {
        meta_info mi;
        EXPECT_EQ(read_bytes(c, &mi), -1);
        // mi is uninitialised, so even a failed read has to set the family.
        EXPECT_EQ(mi.family, MF_NONE);
    }
}


// Large files cost no more than the budget: a 2 MiB ADTS stream (duration
// extrapolated from the frames seen), a 2 MiB CBR MP3, a WAV whose data is
// followed by a long run of chunks.
TEST(MetaRead, LargeFilesStayWithinTheBudget) {
    // The 13-bit frame length is spread over three bytes and includes the 7-byte header. For 200
    // they carry 0, 25 and 0.
    auto adts = [](uint32_t len) {
        std::string h("\xFF\xF1", 2);
        h += (char)0x50;  // LC, 44100 Hz
        h += (char)(0x80 | (len >> 11));  // 2 channels
        h += (char)((len >> 3) & 0xFF);
        h += (char)(((len & 7) << 5) | 0x1F);
        h += (char)0xFC;
        h.resize(len, 0);
        return h;
    };
    std::string aac;
    while (aac.size() < (2u << 20)) {
        aac += adts(200);
    }
    std::string mp3;
    while (mp3.size() < (2u << 20)) {
        mp3 += mp3_frame();
    }
    // 176400 bytes of data at 176400 bytes per second make exactly one second. The RIFF size is 0,
    // so the duration has to come from the data chunk.
    std::string wav = std::string("RIFF") + u32le(0) + "WAVE" + "fmt " + u32le(16) + u16le(1) + u16le(2) +
                      u32le(44100) + u32le(176400) + u16le(4) + u16le(16) + "data" + u32le(176400) +
                      std::string(176400, 0);
    // 200000 bytes of tiny chunks after the data: stepping through all 20000 headers is what the
    // read limits must cut short, without losing the duration.
    for (int i = 0; i < 20000; i++) {
        wav += "junk" + u32le(2) + "xx";
    }
    // The ADTS stream has 10486 frames of 1024 samples, about 243484 ms, and 30 ms of tolerance
    // because its length is estimated. The MP3 may be off by 1 ms from rounding, the WAV not at
    // all.
    struct {
        const char *name;
        const std::string *file;
        uint32_t ms;
        uint32_t tol;
    } cases[] = {
        {"adts", &aac, (uint32_t)((uint64_t)aac.size() / 200 * 1024 * 1000 / 44100), 30},
        {"mp3", &mp3, (uint32_t)((uint64_t)mp3.size() * 8 / 128), 1},
        {"wav", &wav, 1000, 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        meta_info mi;
        mem_file mf = {nullptr, 0, 0};
        ASSERT_EQ(read_bytes(*c.file, &mi, &mf), 0);
        EXPECT_NEAR(mi.duration_ms, c.ms, c.tol);
        expect_budget(mf);
    }
}

}  // namespace
