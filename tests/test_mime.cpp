// Media types: extension lookup, UPnP classes, DLNA fourth fields, the
// protocolInfo texts and the source protocol list.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ormex_internal.h"

namespace {

// Expected fourth field for video and audio. It holds neither a comma nor a colon, so the list
// test can split entries on both without cutting it apart.
const char STREAM[] = "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";
// Differs from STREAM only in the flags: 00F00000 has bits 23 to 20 set, while 01700000 has bits
// 24, 22, 21 and 20.
const char IMAGE[] = "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00F00000000000000000000000000000";

// Keeps empty pieces, so field positions stay fixed: "a::b" on ':' gives "a", "" and "b". An empty
// input gives one empty piece.
std::vector<std::string> split(const std::string &s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t i = s.find(sep, start);
        // On the last piece i is npos, and substr clamps the huge count to the end of the string.
        // After a trailing separator start equals the size, which substr still accepts and answers
        // with an empty piece.
        out.push_back(s.substr(start, i - start));
        if (i == std::string::npos) {
            return out;
        }
        start = i + 1;
    }
}

// The rows fix the matching rule: the text after the last dot of the last path component must
// equal a known extension, with ASCII case ignored. Both '/' and '\\' end a component, so
// "dir.mkv/readme" has no extension, and a trailing space or query text spoils the match.
TEST(MimeLookup, Table) {
    struct {
        const char *name;
        const char *mime;  // nullptr: no row
        // Read only when mime is set; the 0 in the other rows is filler.
        int mclass;
    } cases[] = {
        {"movie.mp4", "video/mp4", MC_VIDEO},
        {"movie.MP4", "video/mp4", MC_VIDEO},
        {"Movie.Mp4", "video/mp4", MC_VIDEO},
        {"/storage/a.b/movie.mp4", "video/mp4", MC_VIDEO},
        {".mp4", "video/mp4", MC_VIDEO},
        {"x.m4v", "video/mp4", MC_VIDEO},
        {"x.M2TS", "video/mp2t", MC_VIDEO},
        {"x.rmvb", "application/vnd.rn-realmedia", MC_VIDEO},
        {"song.opus", "audio/ogg", MC_AUDIO},
        {"song.flac", "audio/flac", MC_AUDIO},
        {"photo.HEIF", "image/heic", MC_IMAGE},
        {"photo.avif", "image/avif", MC_IMAGE},
        {"photo.jpeg", "image/jpeg", MC_IMAGE},
        {"song.AIF", "audio/x-aiff", MC_AUDIO},
        {"song.aiff", "audio/x-aiff", MC_AUDIO},
        {"film.ac3", "audio/vnd.dolby.dd-raw", MC_AUDIO},
        {"dsd.dsf", "audio/x-dsf", MC_AUDIO},
        {"dsd.dff", "audio/x-dff", MC_AUDIO},
        {"song.mka", "audio/x-matroska", MC_AUDIO},
        {"song.wv", "audio/x-wavpack", MC_AUDIO},
        {"scan.tif", "image/tiff", MC_IMAGE},
        {"scan.TIFF", "image/tiff", MC_IMAGE},
        {"film.asf", "video/x-ms-asf", MC_VIDEO},
        {"clip.srt", "text/srt", MC_SUB},
        {"clip.ssa", "text/x-ass", MC_SUB},
        {"clip.smi", "application/smil", MC_SUB},
        {"movie.mp4.part", nullptr, 0},
        {"movie.", nullptr, 0},
        {"movie", nullptr, 0},
        {"", nullptr, 0},
        {"/storage/dir.mkv/readme", nullptr, 0},
        {"C:\\dir.avi\\file", nullptr, 0},
        {"movie.mp4?x=1", nullptr, 0},
        {"movie.mp4 ", nullptr, 0},
        {"movie.mp", nullptr, 0},
        {"movie.mp44", nullptr, 0},
        {"movie.\xcd\xd0\x34", nullptr, 0},  // bytes >= 128 are not folded
    };
    for (auto &c : cases) {
        const mime_ent *m = mime_lookup(c.name);
        if (c.mime == nullptr) {
            EXPECT_EQ(m, nullptr) << c.name;
            continue;
        }
        // Stops the whole test, not just this row, because the next lines dereference m.
        ASSERT_NE(m, nullptr) << c.name;
        EXPECT_STREQ(m->mime, c.mime) << c.name;
        EXPECT_EQ(m->mclass, c.mclass) << c.name;
    }
    EXPECT_EQ(mime_lookup(nullptr), nullptr);
    // Compares pointers, not text: names with the same extension in either case must yield the
    // same table row.
    EXPECT_EQ(mime_lookup("a.mp4"), mime_lookup("B.MP4"));
}

TEST(MimeClasses, UpnpClassAndFourthField) {
    EXPECT_STREQ(mclass_upnp(MC_VIDEO), "object.item.videoItem");
    EXPECT_STREQ(mclass_upnp(MC_AUDIO), "object.item.audioItem.musicTrack");
    EXPECT_STREQ(mclass_upnp(MC_IMAGE), "object.item.imageItem.photo");
    EXPECT_STREQ(dlna_4th(MC_VIDEO), STREAM);
    EXPECT_STREQ(dlna_4th(MC_AUDIO), STREAM);
    EXPECT_STREQ(dlna_4th(MC_IMAGE), IMAGE);
    // Values outside the three media classes, negative and large ones included, must reach a
    // fallback and not index past a table. The casts give the braced list the single element type
    // it needs.
    for (int mc : {(int)MC_NONE, (int)MC_SUB, 4, -100, 1000}) {
        EXPECT_STREQ(mclass_upnp(mc), "") << mc;
        EXPECT_STREQ(dlna_4th(mc), "*") << mc;
    }
}

// The primary flags (the first 8 of the 32 hexadecimal digits) of every
// media class: each lets a renderer pause by not reading (http-stalling,
// bit 21), offers background transfer and DLNA 1.5, and its own transfer
// mode (streaming bit 24 for video and audio, interactive bit 23 for
// images).
TEST(MimeClasses, EveryMediaClassAllowsStalling) {
    struct row {
        int mc;
        unsigned long mode_bit;
    } rows[] = {{MC_VIDEO, 1ul << 24}, {MC_AUDIO, 1ul << 24}, {MC_IMAGE, 1ul << 23}};
    for (const row &r : rows) {
        // Adds the class number to failure messages, as the expectations below don't print it.
        SCOPED_TRACE(r.mc);
        const char *f = strstr(dlna_4th(r.mc), "DLNA.ORG_FLAGS=");
        ASSERT_NE(nullptr, f);
        // 15 is the length of "DLNA.ORG_FLAGS=". Only 8 digits are copied, since strtoul on all 32
        // would overflow to ULONG_MAX and every bit test would pass. For STREAM the result is
        // 0x01700000.
        unsigned long primary = strtoul(std::string(f + 15, 8).c_str(), nullptr, 16);
        EXPECT_NE(0ul, primary & (1ul << 21)) << "http-stalling";
        EXPECT_NE(0ul, primary & (1ul << 22)) << "background transfer";
        EXPECT_NE(0ul, primary & (1ul << 20)) << "DLNA 1.5";
        EXPECT_NE(0ul, primary & r.mode_bit) << "transfer mode";
    }
}

TEST(ProtocolInfo, AppendsFourFields) {
    sbuf b{};
    sb_puts(&b, "x=");
    // Must append after "x=" and leave the text already in the buffer alone.
    protocol_info(&b, mime_lookup("a.mkv"));
    EXPECT_EQ(std::string(sb_str(&b)), std::string("x=http-get:*:video/x-matroska:") + STREAM);
    sb_free(&b);
}

TEST(ProtocolInfoList, OneEntryPerTypeInTableOrder) {
    sbuf b{};
    protocol_info_list(&b);
    std::string s = sb_str(&b);
    // Counts every entry plus the 38 commas between them. The first entry alone takes 97
    // characters: 21 for "http-get:*:video/mp4:" and 76 for STREAM. Adding or renaming a type
    // changes this total, the count below and perhaps the fixed indexes.
    EXPECT_EQ(s.size(), 3552u);
    EXPECT_EQ(b.oom, 0);
    std::vector<std::string> e = split(s, ',');
    // An assertion, so that the fixed indexes below, up to 37, are in range.
    ASSERT_EQ(e.size(), 39u);
    EXPECT_EQ(e.front(), std::string("http-get:*:video/mp4:") + STREAM);
    // Entries 12 and 13 pin the step from video to audio, 25 and 26 the step from audio to images,
    // and 32 and 33 the step from images to subtitles.
    EXPECT_EQ(e[12], std::string("http-get:*:application/vnd.rn-realmedia:") + STREAM);
    EXPECT_EQ(e[13], std::string("http-get:*:audio/mpeg:") + STREAM);
    EXPECT_EQ(e[25], std::string("http-get:*:audio/x-wavpack:") + STREAM);
    EXPECT_EQ(e[26], std::string("http-get:*:image/jpeg:") + IMAGE);
    EXPECT_EQ(e[32], std::string("http-get:*:image/tiff:") + IMAGE);
    EXPECT_EQ(e[33], "http-get:*:text/srt:*");
    EXPECT_EQ(e[37], "http-get:*:application/smil:*");
    // An image type that stands after the subtitles, so the list is not strictly grouped by class.
    EXPECT_EQ(e.back(), std::string("http-get:*:image/avif:") + IMAGE);
    for (size_t i = 0; i < e.size(); i++) {
        for (size_t j = 0; j < i; j++) {
            // Piece 2 is the media type. Extensions such as mp4 and m4v share one type, which may
            // be listed only once.
            EXPECT_NE(split(e[i], ':')[2], split(e[j], ':')[2]) << i;
        }
    }
    sb_free(&b);
}

TEST(ProtocolInfoList, AppendsWithoutSeparator) {
    sbuf b{};
    sb_puts(&b, "Source=");
    protocol_info_list(&b);
    std::string s = sb_str(&b);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(s.rfind("Source=http-get:*:video/mp4:", 0), 0u);
    // 7 is the length of "Source="; an exact sum shows that no separator was added.
    EXPECT_EQ(s.size(), 7u + 3552u);
    sb_free(&b);
}

TEST(MimeExported, OfflineViews) {
    // An arbitrary marker that the calls below must leave untouched.
    t_code = 77;
    EXPECT_STREQ(ormex_mime_for("clip.srt"), "text/srt");
    // A subtitle has a media type but no UPnP class, so an empty class does not mean an unknown
    // name.
    EXPECT_STREQ(ormex_upnp_class_for("clip.srt"), "");
    EXPECT_STREQ(ormex_protocol_info_for("clip.srt"), "http-get:*:text/srt:*");
    EXPECT_STREQ(ormex_mime_for("a.mp3"), "audio/mpeg");
    EXPECT_STREQ(ormex_upnp_class_for("a.mp3"), "object.item.audioItem.musicTrack");
    EXPECT_EQ(std::string(ormex_protocol_info_for("a.jpg")), std::string("http-get:*:image/jpeg:") + IMAGE);
    EXPECT_EQ(std::string(ormex_protocol_info_for("a.mp3")), std::string("http-get:*:audio/mpeg:") + STREAM);
    EXPECT_EQ(std::string(ormex_protocol_info_for("a.mkv")), std::string("http-get:*:video/x-matroska:") + STREAM);
    // Unknown and null names both give an empty string, never a null pointer.
    EXPECT_STREQ(ormex_mime_for("readme.txt"), "");
    EXPECT_STREQ(ormex_mime_for(nullptr), "");
    EXPECT_STREQ(ormex_upnp_class_for(nullptr), "");
    EXPECT_STREQ(ormex_protocol_info_for("readme.txt"), "");
    EXPECT_STREQ(ormex_protocol_info_for(nullptr), "");
    // Pure functions: the thread's status stays as it was.
    EXPECT_EQ(t_code, 77);
    // Reset so that later tests on this thread don't inherit the marker.
    t_code = 0;
}

TEST(MimeExported, ProtocolInfoWithoutMemoryIsEmptyNotCut) {
    // Drops the buffer kept from earlier calls. With its capacity still there, the next call might
    // not allocate and the forced failure would go unnoticed.
    sb_free(&api_results_get()->str);
    g_mem_fail_after = 1;
    EXPECT_STREQ(ormex_protocol_info_for("a.mp4"), "");
    g_mem_fail_after = 0;
    // The failed call must leave the result buffer usable: the same request succeeds once memory
    // is back.
    EXPECT_EQ(std::string(ormex_protocol_info_for("a.mp4")), std::string("http-get:*:video/mp4:") + STREAM);
}

}  // namespace
