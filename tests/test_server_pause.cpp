// A renderer that pauses playback by no longer reading: its media transfer
// waits in the I/O loop without a worker, past the 30 s send limit, and
// goes on from the same byte when reading resumes. This case waits a
// whole minute on purpose (the pause must outlast every other limit).
#include <string>

#include <gtest/gtest.h>

#include "content_tree.h"
#include "ormex_internal.h"
#include "server_client.h"

using namespace srvtest;

namespace {

constexpr size_t STREAM_BYTES = (size_t)50 << 20;
constexpr long long PAUSE_FOR_MS = 60000;

// Byte i of the fixture, so that a byte out of place is seen.
char pattern(size_t i) {
    return (char)((i * 2654435761u) >> 13);
}

TEST(Pause, AMinutePausedStreamGetsEveryByteWithoutHoldingAWorker) {
    tmp_tree tree;
    tree.file("film.mkv");
    {
        std::string data(STREAM_BYTES, 0);
        for (size_t i = 0; i < STREAM_BYTES; i++) {
            data[i] = pattern(i);
        }
        FILE *f = fopen((tree.root + "/film.mkv").c_str(), "wb");
        ASSERT_NE(nullptr, f);
        ASSERT_EQ(STREAM_BYTES, fwrite(data.data(), 1, data.size(), f));
        fclose(f);
    }
    const char *roots[] = {tree.root.c_str()};
    int port = start_server(roots, 1, "1");  // one worker: a held one would show
    ASSERT_GT(port, 0) << ormex_last_error();
    std::string url = "/m/" + std::string(ormex_object_id_for_path(("D:" + tree.root + "|film.mkv").c_str()));

    client tv(port, 64 * 1024);
    ASSERT_TRUE(tv.send(get_req(url)));
    while (tv.buf.size() < ((size_t)2 << 20) && !tv.closed) {
        ASSERT_NE(0, tv.fill(5000));
    }
    long long resume_at = now_ms() + PAUSE_FOR_MS;
    int answered = 0;
    while (now_ms() < resume_at) {
        client other(port);
        long long t0 = now_ms();
        EXPECT_EQ(200, other.ask(get_req("/")).status);
        EXPECT_LT(now_ms() - t0, 1000);
        answered++;
        usleep(5 * 1000 * 1000);
    }
    EXPECT_GE(answered, 10);

    size_t he = tv.buf.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, he);
    size_t want = he + 4 + STREAM_BYTES;
    long long end = now_ms() + 30000;
    while (tv.buf.size() < want && !tv.closed && now_ms() < end) {
        tv.fill(1000);
    }
    ASSERT_EQ(want, tv.buf.size());
    size_t bad = 0;
    for (size_t i = 0; i < STREAM_BYTES && bad == 0; i++) {
        bad = tv.buf[he + 4 + i] != pattern(i) ? i + 1 : 0;
    }
    EXPECT_EQ(0u, bad) << "first wrong byte at " << bad - 1;
    EXPECT_EQ(200, tv.ask(get_req("/")).status);  // and the connection is kept
    ormex_stop();
}

}  // namespace
