// Media and subtitle streaming over real sockets on 127.0.0.1: the URL
// grammar, whole files and byte ranges with their bytes, HEAD, empty files,
// the DLNA headers, the caption header, time seek, files swapped after the
// scan, allocation failures, and transfers cut by unsharing, a stop or a
// shrinking file. Every streaming case runs on both ways of sending a file:
// through the kernel (sendfile) and through the positional-read loop.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "content_tree.h"
#include "ormex_internal.h"
#include "server_client.h"

using namespace srvtest;

namespace {

const std::string CLIP = pattern(1000);
const std::string PHOTO = pattern(300, 3);
const std::string SRT = "1\n00:00:01,000 --> 00:00:02,000\nHello\n";
const std::string ASS = "[Script Info]\n";
const size_t BIG = 5 * 1024 * 1024 + 123;

class Media : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tree = new tmp_tree();
        outside = new tmp_tree();
        const std::string &r = tree->root;
        write_file(r + "/clip.mp4", CLIP);
        write_file(r + "/clip.srt", SRT);
        write_file(r + "/clip.en.ass", ASS);
        write_file(r + "/photo.jpg", PHOTO);
        write_file(r + "/empty.mp3", "");
        write_file(r + "/song.mp3", pattern(500, 1));
        write_file(r + "/big.mp4", pattern(BIG, 5));
        for (const char *f : {"swap.mp4", "fifo.mp4", "inlink.mp4"}) {
            write_file(r + "/" + f, "x");
        }
        write_file(outside->root + "/secret.mp4", "secret");
        const char *roots[] = {r.c_str()};
        port = start_server(roots, 1);
        // Swapped after the scan: the objects keep their paths.
        unlink((r + "/swap.mp4").c_str());
        symlink((outside->root + "/secret.mp4").c_str(), (r + "/swap.mp4").c_str());
        unlink((r + "/fifo.mp4").c_str());
        mkfifo((r + "/fifo.mp4").c_str(), 0644);
        unlink((r + "/inlink.mp4").c_str());
        symlink("clip.mp4", (r + "/inlink.mp4").c_str());
    }
    static void TearDownTestSuite() {
        ormex_stop();
        delete tree;
        delete outside;
    }
    void SetUp() override { ASSERT_GT(port, 0) << ormex_last_error(); }

    static std::string id(const std::string &rel) {
        return ormex_object_id_for_path(("D:" + tree->root + "|" + rel).c_str());
    }
    static std::string m(const std::string &rel, const std::string &ext = ".mp4") {
        return "/m/" + id(rel) + ext;
    }

    static tmp_tree *tree;
    static tmp_tree *outside;
    static int port;
};
tmp_tree *Media::tree;
tmp_tree *Media::outside;
int Media::port;

// The parameter forces the positional-read loop (1) or leaves the kernel
// path in place (0).
const char *path_name(const ::testing::TestParamInfo<int> &p) {
    return p.param != 0 ? "copy" : "sendfile";
}

class MediaPaths : public Media, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        Media::SetUp();
        g_media_no_sendfile.store(GetParam());
    }
    void TearDown() override { g_media_no_sendfile.store(0); }
};
INSTANTIATE_TEST_SUITE_P(Both, MediaPaths, ::testing::Values(0, 1), path_name);

TEST_F(Media, UrlGrammar) {
    std::string c = id("clip.mp4");
    std::string up = c;
    for (char &ch : up) {
        ch = (char)toupper((unsigned char)ch);
    }
    std::string clip = tree->p("clip.mp4");
    struct row {
        std::string url;
        std::string path;  // "" for no file
    } rows[] = {
        {"/m/" + c + ".mp4", clip},
        {"/m/" + c + ".avi", clip},
        {"/m/" + c, clip},
        {"/m/" + c + "?a=1&b", clip},
        {"/m/" + c + ".mp4?x", clip},
        {"/m/" + c + ".", clip},
        {"/m/" + c + ".mp4a2", clip},
        {"/m/" + up + ".mp4", ""},
        {"/m/" + c + ".MP4", ""},
        {"/m/" + c + "0", ""},
        {"/m/" + c + "/x", ""},
        {"/m/" + c + ".mp4.x", ""},
        {"/m/" + c.substr(0, 15), ""},
        {"/m/" + id("") + ".mp4", ""},
        {"/m/ffffffffffffffff.mp4", ""},
        {"/m/0", ""},
        {"/x/" + c, ""},
        {"/s/" + c + "/0.srt", tree->p("clip.srt")},
        {"/s/" + c + "/1", tree->p("clip.en.ass")},
        {"/s/" + c + "/1.ass?z", tree->p("clip.en.ass")},
        {"/s/" + c + "/0?z", tree->p("clip.srt")},
        {"/s/" + c + "/2.srt", ""},
        {"/s/" + c + "/5.srt", ""},
        {"/s/" + c + "/10.srt", ""},
        {"/s/" + c + "/", ""},
        {"/s/" + c + ".srt", ""},
        {"/s/" + c + "/0.SRT", ""},
        {"/s/" + id("song.mp3") + "/0", ""},
        {"/m/" + id("swap.mp4"), ""},
        {"/m/" + id("inlink.mp4"), clip},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.url);
        EXPECT_EQ(r.path, std::string(ormex_resolve_url(r.url.c_str())));
        EXPECT_EQ(r.path.empty() ? 404 : 0, ormex_last_code());
    }
    EXPECT_STREQ("", ormex_resolve_url(nullptr));
    EXPECT_EQ(404, ormex_last_code());

    client cl(port);
    for (const char *u : {"/m/NOTANID", "/m/ffffffffffffffff.mp4"}) {
        response r = cl.ask(get_req(u));
        EXPECT_EQ(404, r.status);
        EXPECT_EQ("not found\n", r.body);
    }
    EXPECT_EQ(404, cl.ask(get_req("/m/" + up + ".mp4")).status);
}

TEST_P(MediaPaths, WholeFilesWithTheirHeaders) {
    struct row {
        std::string url;
        std::string body;
        const char *type;
        const char *mode;
        int mclass;
    } rows[] = {
        {m("clip.mp4"), CLIP, "video/mp4", "Streaming", MC_VIDEO},
        {m("photo.jpg", ".jpg"), PHOTO, "image/jpeg", "Interactive", MC_IMAGE},
        {m("song.mp3", ""), pattern(500, 1), "audio/mpeg", "Streaming", MC_AUDIO},
        {"/s/" + id("clip.mp4") + "/0.srt", SRT, "text/srt", "Streaming", MC_SUB},
        {"/s/" + id("clip.mp4") + "/1.ass", ASS, "text/x-ass", "Streaming", MC_SUB},
    };
    client c(port);
    for (const row &r : rows) {
        SCOPED_TRACE(r.url);
        response resp = c.ask(get_req(r.url));
        EXPECT_EQ(200, resp.status);
        EXPECT_TRUE(resp.ok);
        EXPECT_EQ(r.body, resp.body);
        EXPECT_EQ(r.type, resp.get("content-type"));
        EXPECT_EQ(std::to_string(r.body.size()), resp.get("content-length"));
        EXPECT_EQ("bytes", resp.get("accept-ranges"));
        EXPECT_EQ(r.mode, resp.get("transfermode.dlna.org"));
        EXPECT_EQ(dlna_4th(r.mclass), resp.get("contentfeatures.dlna.org"));
        EXPECT_FALSE(resp.has("content-range"));
        EXPECT_FALSE(resp.has("captioninfo.sec"));
        EXPECT_NE(std::string::npos, resp.head.find("\r\nConnection: keep-alive\r\n\r\n"));
    }
    EXPECT_EQ("*", std::string(dlna_4th(MC_SUB)));
}

TEST_P(MediaPaths, RangesAndTheirBytes) {
    struct row {
        const char *range;
        int status;
        long long a;
        long long b;  // -1: no range answered
    } rows[] = {
        {"bytes=0-99", 206, 0, 99},       {"bytes=500-", 206, 500, 999},
        {"bytes=-200", 206, 800, 999},    {"bytes=990-5000", 206, 990, 999},
        {"BYTES = 10 - 20", 206, 10, 20}, {"bytes=1000-", 416, 0, -1},
        {"bytes=-0", 416, 0, -1},         {"bytes=5-3", 200, 0, 999},
        {"bytes=0-1,5-6", 200, 0, 999},   {"items=0-1", 200, 0, 999},
    };
    client c(port);
    for (const row &r : rows) {
        SCOPED_TRACE(r.range);
        response resp = c.ask(get_req(m("clip.mp4"), std::string("Range: ") + r.range + "\r\n"));
        EXPECT_EQ(r.status, resp.status);
        EXPECT_NE(std::string::npos, resp.head.find("\r\nConnection: keep-alive\r\n\r\n"));
        if (r.status == 416) {
            EXPECT_EQ("bytes */1000", resp.get("content-range"));
            EXPECT_EQ("bytes", resp.get("accept-ranges"));
            EXPECT_EQ("0", resp.get("content-length"));
            EXPECT_EQ("text/plain", resp.get("content-type"));
            continue;
        }
        std::string want = CLIP.substr((size_t)r.a, (size_t)(r.b - r.a + 1));
        EXPECT_EQ(want, resp.body);
        EXPECT_EQ(std::to_string(want.size()), resp.get("content-length"));
        if (r.status == 206) {
            EXPECT_EQ("bytes " + std::to_string(r.a) + "-" + std::to_string(r.b) + "/1000",
                      resp.get("content-range"));
        } else {
            EXPECT_FALSE(resp.has("content-range"));
        }
    }
}

TEST_P(MediaPaths, LargeFileWholeAndAcrossChunks) {
    std::string big = pattern(BIG, 5);
    client c(port);
    response whole = c.ask(get_req(m("big.mp4")), 20000);
    ASSERT_TRUE(whole.ok);
    EXPECT_TRUE(whole.body == big);
    response part = c.ask(get_req(m("big.mp4"), "Range: bytes=65530-200000\r\n"), 20000);
    EXPECT_EQ(206, part.status);
    EXPECT_TRUE(part.body == big.substr(65530, 200000 - 65530 + 1));
}

TEST_P(MediaPaths, HeadAndEmptyFiles) {
    client c(port);
    response h = c.ask(get_req(m("clip.mp4"), "Range: bytes=0-99\r\n", "HEAD"), 5000, true);
    EXPECT_EQ(206, h.status);
    EXPECT_EQ("100", h.get("content-length"));
    EXPECT_EQ("bytes 0-99/1000", h.get("content-range"));
    EXPECT_EQ(CLIP, c.ask(get_req(m("clip.mp4"))).body);  // the HEAD sent no body

    response e = c.ask(get_req(m("empty.mp3", ".mp3")));
    EXPECT_EQ(200, e.status);
    EXPECT_EQ("0", e.get("content-length"));
    EXPECT_EQ("", e.body);
    response er = c.ask(get_req(m("empty.mp3", ".mp3"), "Range: bytes=0-\r\n"));
    EXPECT_EQ(416, er.status);
    EXPECT_EQ("bytes */0", er.get("content-range"));
    EXPECT_EQ(200, c.ask(get_req("/")).status);
}

TEST_F(Media, TransferModeEchoCaptionAndTimeSeek) {
    client c(port);
    struct row {
        const char *sent;
        const char *back;
    } modes[] = {{"background", "background"}, {"INTERACTIVE", "INTERACTIVE"},
                 {"Streaming", "Streaming"},   {"Foo", "Streaming"}};
    for (const row &r : modes) {
        SCOPED_TRACE(r.sent);
        response resp = c.ask(get_req(m("clip.mp4"), std::string("transferMode.dlna.org: ") + r.sent + "\r\n"));
        EXPECT_EQ(r.back, resp.get("transfermode.dlna.org"));
    }

    std::string base = "http://127.0.0.1:" + std::to_string(port);
    response cap = c.ask(get_req(m("clip.mp4"), "GETCAPTIONINFO.SEC: 1\r\n"));
    EXPECT_EQ(base + "/s/" + id("clip.mp4") + "/0.srt", cap.get("captioninfo.sec"));
    EXPECT_FALSE(c.ask(get_req(m("song.mp3"), "getCaptionInfo.sec: 1\r\n")).has("captioninfo.sec"));
    EXPECT_FALSE(c.ask(get_req("/s/" + id("clip.mp4") + "/0.srt", "getCaptionInfo.sec: 1\r\n"))
                     .has("captioninfo.sec"));

    response ts = c.ask(get_req(m("clip.mp4"), "TimeSeekRange.dlna.org: npt=10-\r\n"));
    EXPECT_EQ(406, ts.status);
    EXPECT_EQ("text/plain", ts.get("content-type"));
    EXPECT_EQ("time seek not supported\n", ts.body);
    EXPECT_EQ(404, c.ask(get_req("/m/ffffffffffffffff", "TimeSeekRange.dlna.org: npt=10-\r\n")).status);
    EXPECT_EQ(200, c.ask(get_req("/")).status);
}

// A file swapped after the scan is judged on what was opened: a link out of
// the root and a FIFO get 404 (the FIFO without holding the worker); a link
// to a file inside the root is served.
TEST_F(Media, FilesSwappedAfterTheScan) {
    client c(port);
    long long t0 = now_ms();
    response fifo = c.ask(get_req(m("fifo.mp4")), 3000);
    EXPECT_EQ(404, fifo.status);
    EXPECT_LT(now_ms() - t0, 2000);
    response out = c.ask(get_req(m("swap.mp4")));
    EXPECT_EQ(404, out.status);
    EXPECT_EQ(std::string::npos, out.body.find("secret"));
    response in = c.ask(get_req(m("inlink.mp4")));
    EXPECT_EQ(200, in.status);
    EXPECT_EQ(CLIP, in.body);
}

// The Range value of the answered request survives a pipelined request
// behind it in the same packet.
TEST_P(MediaPaths, PipelinedRequestKeepsTheRangeOfTheCurrentOne) {
    client c(port);
    std::string pad = "GET /cds.xml HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(200, 'p') + "\r\n\r\n";
    ASSERT_TRUE(c.send(get_req(m("clip.mp4"), "Range: bytes=0-99\r\n") + pad));
    response r = c.read();
    EXPECT_EQ(206, r.status);
    EXPECT_EQ(CLIP.substr(0, 100), r.body);
    EXPECT_EQ(200, c.read().status);
}

TEST_P(MediaPaths, OutOfMemoryNeverSendsAPartialResponse) {
    int failures = 0;
    for (int k = 1; k <= 8; k++) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        client c(port);
        ASSERT_EQ(200, c.ask(get_req("/")).status);
        std::string req = get_req(m("clip.mp4"), "getCaptionInfo.sec: 1\r\n");
        g_mem_fail_after.store(k);
        ASSERT_TRUE(c.send(req));
        response r = c.read(3000);
        g_mem_fail_after.store(0);
        if (r.status == 200) {
            EXPECT_EQ(CLIP, r.body);
            continue;
        }
        failures++;
        EXPECT_TRUE(r.status == 404 || r.status == 500 || r.status == 503) << r.head;
        EXPECT_TRUE(r.ok);
        if (r.status != 404) {
            EXPECT_EQ("0", r.get("content-length"));
            EXPECT_TRUE(c.wait_closed(2000));
        }
    }
    EXPECT_GE(failures, 3);
}

// A server per test, on a 1 GiB sparse file.
class Transfer : public ::testing::Test {
protected:
    void SetUp() override {
        tree.file("huge.mp4", HUGE_BYTES);
        const char *roots[] = {tree.root.c_str()};
        port = start_server(roots, 1);
        ASSERT_GT(port, 0) << ormex_last_error();
        url = "/m/" + std::string(ormex_object_id_for_path(("D:" + tree.root + "|huge.mp4").c_str()));
    }
    void TearDown() override {
        ormex_stop();
        g_media_no_sendfile.store(0);
    }

    // Reads at least n bytes of the answer to a GET of the file.
    size_t start_reading(client &c, size_t n) {
        c.send(get_req(url));
        long long end = now_ms() + 5000;
        while (c.buf.size() < n && now_ms() < end && !c.closed) {
            c.fill(50);
        }
        return c.buf.size();
    }

    static constexpr size_t HUGE_BYTES = (size_t)1 << 30;
    tmp_tree tree;
    int port = -1;
    std::string url;
};

class TransferPaths : public Transfer, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        g_media_no_sendfile.store(GetParam());
        Transfer::SetUp();
    }
};
INSTANTIATE_TEST_SUITE_P(Both, TransferPaths, ::testing::Values(0, 1), path_name);

// Unsharing the path ends the transfer within one chunk, also when a rescan
// had replaced the root the transfer pinned.
TEST_P(TransferPaths, UnsharingEndsTheTransfer) {
    for (bool rescan : {false, true}) {
        SCOPED_TRACE(rescan ? "after a rescan" : "plain");
        if (ormex_root_count() == 0) {
            ASSERT_EQ(0, ormex_add_path(tree.root.c_str())) << ormex_last_error();
        }
        client c(port, 64 * 1024);
        ASSERT_GE(start_reading(c, 1 << 20), (size_t)1 << 20);
        if (rescan) {
            ormex_rescan();
        }
        ASSERT_EQ(0, ormex_remove_path(tree.root.c_str()));
        size_t at = c.buf.size();
        EXPECT_TRUE(c.wait_closed(10000));
        // What was under way: the socket buffers on both sides and one chunk.
        EXPECT_LT(c.buf.size() - at, (size_t)32 << 20) << "bytes after the unshare";
    }
}

// A client that stops reading does not hold up a stop: the blocked send
// gives up within its wait slice.
TEST_P(TransferPaths, StopIsPromptWhileASendIsBlocked) {
    client c(port, 64 * 1024);
    ASSERT_GE(start_reading(c, 1), 1u);
    usleep(500 * 1000);  // the server's send is now blocked by the full buffers
    long long t0 = now_ms();
    ormex_stop();
    EXPECT_LT(now_ms() - t0, 1500);
    EXPECT_EQ(0, ormex_is_running());
}

// A file cut short while it is sent is served up to its new end, the last
// round short and off the chunk grid, and then the connection closes: the
// client sees every byte that is left, and fewer than announced.
TEST_P(TransferPaths, ShrinkingFileEndsAtItsNewSize) {
    const size_t cut = ((size_t)32 << 20) + 1000;
    client c(port, 64 * 1024);
    ASSERT_GE(start_reading(c, 1 << 20), (size_t)1 << 20);
    ASSERT_EQ(0, truncate(tree.p("huge.mp4").c_str(), (off_t)cut));
    EXPECT_TRUE(c.wait_closed(20000));
    size_t he = c.buf.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, he);
    EXPECT_NE(std::string::npos, c.buf.find("\r\nContent-Length: " + std::to_string(HUGE_BYTES) + "\r\n"));
    EXPECT_EQ(cut, c.buf.size() - he - 4);
}

// Once the kernel has sent part of a file, its refusal to go on ends the
// transfer; switching to the copying loop is decided before the first byte.
TEST_F(Transfer, KernelFailureMidTransferEndsIt) {
    client c(port, 64 * 1024);
    ASSERT_GE(start_reading(c, 1 << 20), (size_t)1 << 20);
    g_media_no_sendfile.store(1);
    EXPECT_TRUE(c.wait_closed(10000));
    EXPECT_LT(c.buf.size(), (size_t)64 << 20);
}

}  // namespace
