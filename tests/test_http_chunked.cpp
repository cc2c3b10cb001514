// The chunked body decoder from memory: a table of codings with the result
// and the decoded body, each fed whole and one byte at a time (the reader
// feeds whatever arrived), and where the body ends in pipelined bytes.
#include <string>

#include <gtest/gtest.h>

#include "ormex_internal.h"

namespace {

// Runs complete chunked messages through chunk_init and chunk_feed and checks three things: the
// final code, the decoded bytes and how much input was taken. decode plays the part of the
// connection reader. It cuts the text into pieces, keeps one chunk_dec across them and stops at
// the first nonzero code, which it hands back in a result. The tests compare that result for
// several piece sizes, so decoding may not depend on where the input was cut.
struct result {
    int rc;
    std::string body;
    size_t used;
};

// Feeds in in pieces of step bytes (0: all at once) until an end or error.
result decode(const std::string &in, size_t step, size_t limit) {
    chunk_dec d;
    chunk_init(&d);
    std::string out(limit + 1, '\0');
    result r{0, "", 0};
    size_t off = 0;
    while (off < in.size() && r.rc == 0) {
        size_t k = step == 0 ? in.size() - off : std::min(step, in.size() - off);
        size_t used = 0;
        // The same output start is passed every time, as d keeps the write position between calls.
        // A code of 0 asks for more input, 1 means the body is complete, and 400 or 413 is a
        // refusal.
        r.rc = chunk_feed(&d, in.data() + off, k, &out[0], limit, &used);
        EXPECT_LE(used, k);
        if (r.rc == 0) {
            // Bytes may be left over only once the body has ended or failed. While the decoder
            // still wants input it must have taken the whole piece.
            EXPECT_EQ(used, k) << "needs more input but left some";
        }
        off += used;
    }
    r.used = off;
    // d.out counts the decoded bytes, so a refused body still shows what was written before the
    // error, such as "hel" when five bytes follow a size of 3.
    r.body = out.substr(0, d.out);
    return r;
}

TEST(HttpChunked, Codings) {
    const struct {
        const char *name;
        std::string in;
        int rc;
        std::string body;
    } rows[] = {
        {"two chunks", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 1, "hello world"},
        {"hex in both cases", "a\r\n0123456789\r\nA\r\nabcdefghij\r\n0\r\n\r\n", 1,
         "0123456789abcdefghij"},
        {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", 1, "hello"},
        {"extensions", "5;name=val;x=\"q q\"\r\nhello\r\n0;last\r\n\r\n", 1, "hello"},
        {"blank before an extension", "5 ;x\r\nhello\r\n0\r\n\r\n", 1, "hello"},
        {"blanks before the line end", "5 \t\r\nhello\r\n0\r\n\r\n", 1, "hello"},
        {"a digit after a blank", "7c 2\r\n", 400, ""},
        {"a blank after the extension mark", "5; x\r\nhello\r\n0\r\n\r\n", 1, "hello"},
        {"trailers", "5\r\nhello\r\n0\r\nX-T: 1\r\nY: two words\r\n\r\n", 1, "hello"},
        {"empty body", "0\r\n\r\n", 1, ""},
        {"data with CR LF inside", "4\r\n\r\n\r\n\r\n0\r\n\r\n", 1, "\r\n\r\n"},
        {"incomplete", "5\r\nhel", 0, "hel"},
        {"no size", "\r\nhello\r\n0\r\n\r\n", 400, ""},
        {"non-hex size", "g\r\n", 400, ""},
        {"sign", "+5\r\nhello\r\n0\r\n\r\n", 400, ""},
        {"0x prefix", "0x5\r\nhello\r\n0\r\n\r\n", 400, ""},
        {"bare LF after the size", "5\nhello\r\n0\r\n\r\n", 400, ""},
        {"bare LF after the data", "5\r\nhello\n0\r\n\r\n", 400, "hello"},
        {"data longer than its size", "3\r\nhello\r\n0\r\n\r\n", 400, "hel"},
        {"bare CR in an extension", "5;a\rb\r\nhello\r\n0\r\n\r\n", 400, ""},
        {"control byte in a trailer", "0\r\nX: \x01\r\n\r\n", 400, ""},
        {"bare LF ending the trailers", "0\r\n\n", 400, ""},
        {"chunk past the limit", "10001\r\n", 413, ""},
        {"sum past the limit", "8000\r\n" + std::string(0x8000, 'a') + "\r\n8001\r\n", 413,
         std::string(0x8000, 'a')},
        {"huge size", "ffffffffffffffffffff\r\n", 413, ""},
        {"size line too long", "5;" + std::string(CHUNK_LINE_MAX, 'x') + "\r\n", 400, ""},
        {"trailers too long", "0\r\nX: " + std::string(CHUNK_TRAILER_MAX, 'x') + "\r\n\r\n", 400, ""},
    };
    for (const auto &row : rows) {
        // A step of 7 cuts "5\r\nhello" after "hell", so chunk data has to resume in the next
        // piece.
        for (size_t step : {(size_t)0, (size_t)1, (size_t)7}) {
            SCOPED_TRACE(std::string(row.name) + " step " + std::to_string(step));
            result r = decode(row.in, step, MAX_BODY);
            EXPECT_EQ(row.rc, r.rc);
            EXPECT_EQ(row.body, r.body);
        }
    }
}

// The limit counts decoded bytes: exactly the limit is fine.
TEST(HttpChunked, LimitAndWhatFollows) {
    // Two chunks of 0x8000 bytes make 65536, exactly MAX_BODY. With the limit one lower, the
    // second chunk no longer fits and the answer is 413.
    std::string full = "8000\r\n" + std::string(0x8000, 'a') + "\r\n8000\r\n" + std::string(0x8000, 'b') +
                       "\r\n0\r\n\r\n";
    result r = decode(full, 0, MAX_BODY);
    EXPECT_EQ(1, r.rc);
    EXPECT_EQ((size_t)MAX_BODY, r.body.size());
    EXPECT_EQ(413, decode(full, 0, MAX_BODY - 1).rc);

    std::string next = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string body = "3\r\nabc\r\n0\r\n\r\n";
    for (size_t step : {(size_t)0, (size_t)1}) {
        r = decode(body + next, step, MAX_BODY);
        EXPECT_EQ(1, r.rc);
        EXPECT_EQ("abc", r.body);
        // The body text is 13 bytes long, so used must be 13 whether the request behind it came in
        // the same piece or was never fed.
        EXPECT_EQ(body.size(), r.used) << "the pipelined request is left alone";
    }
}

}  // namespace
