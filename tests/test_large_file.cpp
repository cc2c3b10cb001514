// A sparse file of more than 4 GiB, modified after 2038, shared and served
// over 127.0.0.1: what a 32-bit build gets wrong first when sizes, offsets
// or times pass through a 32-bit type. The folder must list it, the DIDL and
// Content-Length must carry its whole size and its date, and ranges past
// 4 GiB and at its very end must return the bytes written there.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "content_tree.h"
#include "ormex_internal.h"
#include "server_client.h"

using namespace srvtest;

namespace {

const long long SIZE = (5LL << 30) + 4321;  // 5 GiB and a bit: past 2^32 and 2^31
const long long AT_4G = (1LL << 32) - 100;  // a run that crosses 2^32
const size_t RUN = 64 * 1024;
const long long MTIME = 2222164800LL;  // 2040-06-01T12:00:00Z, past 2038
const char *const MTIME_TEXT = "2040-06-01T12:00:00";

// Writes data at off without moving the size.
bool put_at(int fd, long long off, const std::string &data) {
    return pwrite(fd, data.data(), data.size(), (off_t)off) == (ssize_t)data.size();
}

class LargeFile : public ::testing::Test {
protected:
    void SetUp() override {
        static_assert(sizeof(off_t) == 8, "file offsets are 64 bits wide");
        ASSERT_FALSE(tree.root.empty());
        path = tree.p("Long Film.mkv");
        int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        bool sized = ftruncate(fd, (off_t)SIZE) == 0;
        int why = errno;
        bool ok = sized && put_at(fd, AT_4G, pattern(200, 1)) &&
                  put_at(fd, SIZE - (long long)RUN, pattern(RUN, 2));
        close(fd);
        if (!sized) {
            GTEST_SKIP() << "this file system cannot hold a " << SIZE
                         << "-byte sparse file: " << strerror(why);
        }
        ASSERT_TRUE(ok) << strerror(errno);
        // Set from outside, as any other program would: a build whose time_t
        // cannot hold the time must still see the file.
        std::string touch = "touch -d @" + std::to_string(MTIME) + " '" + path + "'";
        ASSERT_EQ(0, system(touch.c_str()));
        const char *roots[] = {tree.root.c_str()};
        port = start_server(roots, 1);
        ASSERT_GT(port, 0) << ormex_last_error();
    }
    void TearDown() override { ormex_stop(); }

    std::string id() { return ormex_object_id_for_path(("D:" + tree.root + "|Long Film.mkv").c_str()); }

    tmp_tree tree;
    std::string path;
    int port = 0;
};

}  // namespace

TEST_F(LargeFile, ListedWithItsSizeAndDate) {
    plat_stat_t st;
    ASSERT_EQ(0, plat_stat(path.c_str(), &st, 1));
    EXPECT_EQ(SIZE, st.size);
    EXPECT_EQ(MTIME, st.mtime);

    std::string folder = ormex_object_id_for_path(("D:" + tree.root + "|").c_str());
    std::string didl = ormex_didl_for(folder.c_str(), 0, 0);
    EXPECT_NE(std::string::npos, didl.find("<dc:title>Long Film</dc:title>")) << didl;
    EXPECT_NE(std::string::npos, didl.find("size=\"" + std::to_string(SIZE) + "\"")) << didl;
    EXPECT_NE(std::string::npos, didl.find(std::string("<dc:date>") + MTIME_TEXT)) << didl;
}

TEST_F(LargeFile, HeadAndRangesPastFourGiB) {
    std::string url = "/m/" + id() + ".mkv";
    client c(port);
    response h = c.ask(get_req(url, "", "HEAD"), 5000, true);
    EXPECT_EQ(200, h.status);
    EXPECT_EQ(std::to_string(SIZE), h.get("content-length"));

    struct row {
        long long a;
        long long b;
        std::string bytes;
    } rows[] = {
        {AT_4G, AT_4G + 199, pattern(200, 1)},
        {SIZE - 1000, SIZE - 1, pattern(RUN, 2).substr(RUN - 1000)},
        {SIZE - 1, SIZE - 1, pattern(RUN, 2).substr(RUN - 1)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.a);
        std::string range = "Range: bytes=" + std::to_string(r.a) + "-" + std::to_string(r.b) + "\r\n";
        response resp = c.ask(get_req(url, range), 10000);
        EXPECT_EQ(206, resp.status);
        EXPECT_EQ(std::to_string(r.b - r.a + 1), resp.get("content-length"));
        EXPECT_EQ("bytes " + std::to_string(r.a) + "-" + std::to_string(r.b) + "/" + std::to_string(SIZE),
                  resp.get("content-range"));
        EXPECT_TRUE(resp.body == r.bytes) << "wrong bytes at " << r.a;
    }
    // A suffix range counts back from the 64-bit end.
    response tail = c.ask(get_req(url, "Range: bytes=-10\r\n"), 10000);
    EXPECT_EQ(206, tail.status);
    EXPECT_EQ("bytes " + std::to_string(SIZE - 10) + "-" + std::to_string(SIZE - 1) + "/" +
                  std::to_string(SIZE),
              tail.get("content-range"));
    EXPECT_TRUE(tail.body == pattern(RUN, 2).substr(RUN - 10));
}
