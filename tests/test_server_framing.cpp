// How the live server frames requests, as a table of raw request bytes:
// the status of the first answer, whether the connection stays open, and
// what follows on it. Smuggling rows hide a second request where another
// reader would see one; that request must never be answered. Versions,
// targets, Host, Connection lists and bare LF line ends are here too; so
// are chunked bodies, Expect: 100-continue and the 503 of a full loop.
#include <stdio.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "content_tree.h"
#include "ormex_internal.h"
#include "server_client.h"

using namespace srvtest;

namespace {

// The request a smuggling row hides: its answer (the ConnectionManager
// description) is easy to tell from any other.
const std::string HIDDEN = "GET /cms.xml HTTP/1.1\r\nHost: x\r\n\r\n";
// "34" for the request above. It is built from HIDDEN at start-up, which works because objects in
// one source file are initialized in the order they are defined.
const std::string HIDDEN_LEN = std::to_string(HIDDEN.size());
// Sent after a first answer that keeps the connection: its answer must be
// the very next one.
const std::string FOLLOW = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

// Each line in headers must bring its own CRLF, as the one added at the end is the empty line that
// closes the head. The default path has no handler, so a POST that is framed correctly is answered
// 404, which sets it apart from the framing errors.
std::string post_head(const std::string &headers, const std::string &path = "/ctl/none") {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
}

// Used both as the XML namespace of the Browse body and in the SOAPACTION header, so the two
// cannot drift apart.
const std::string CDS = "urn:schemas-upnp-org:service:ContentDirectory:1";

std::string browse_body() {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
           "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
           "<u:Browse xmlns:u=\"" + CDS + "\"><ObjectID>0</ObjectID>"
           "<BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
           "<StartingIndex>0</StartingIndex><RequestedCount>10</RequestedCount>"
           "<SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>";
}

// body in the chunked coding, in chunks of at most step bytes.
std::string chunked(const std::string &body, size_t step) {
    // chunked("abcdefg", 3) gives chunks of 3, 3 and 1 bytes and then the closing zero chunk. An
    // empty body gives the zero chunk alone. step must not be 0, or the loop would never advance.
    std::string out;
    for (size_t off = 0; off < body.size(); off += step) {
        std::string part = body.substr(off, step);
        char size[16];
        // Chunk sizes are hexadecimal, so a chunk of 100 bytes is announced as 64.
        snprintf(size, sizeof size, "%zx", part.size());
        out += std::string(size) + "\r\n" + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

const std::string SOAP_HEADERS = "SOAPACTION: \"" + CDS + "#Browse\"\r\n";

// One exchange on a connection of its own. req is the raw bytes, often with HIDDEN appended;
// status and keep describe the first answer only, and run works out from keep what must follow.
struct row {
    const char *name;
    std::string req;
    int status;
    bool keep;             // the first answer keeps the connection
    const char *contains;  // in the first answer's head or body, or NULL
};

// All the tests here share one server, started once for the suite, while each row opens a new
// connection, so a row that gets its connection closed does not disturb the next.
class Framing : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tree = new tmp_tree();
        tree->file("a/one.mp3", 10);
        // roots only borrows the path held by tree, which stays alive until the suite is torn
        // down.
        const char *roots[] = {tree->root.c_str()};
        port = start_server(roots, 1);
    }
    static void TearDownTestSuite() {
        // The server is stopped before the tree it shares is deleted.
        ormex_stop();
        delete tree;
    }
    // A server that did not start is reported here for each test, with the library's reason, and
    // the test body is then skipped.
    void SetUp() override { ASSERT_GT(port, 0) << ormex_last_error(); }

    // Sends the row's bytes, checks the first answer, then either that the
    // server closes with nothing more sent, or that the next answer is the
    // one to FOLLOW (no hidden request was answered in between).
    static void run(const row &r) {
        SCOPED_TRACE(r.name);
        client c(port);
        ASSERT_TRUE(c.send(r.req));
        response first = c.read(3000);
        // Fatal, because once the first answer is wrong the checks on what follows it would mean
        // nothing.
        ASSERT_EQ(r.status, first.status) << first.head;
        EXPECT_TRUE(first.ok);
        // The pattern includes the empty line, so Connection has to be the last header of the
        // answer, with exactly this value.
        const char *tail = r.keep ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
        EXPECT_NE(std::string::npos, first.head.find(tail)) << first.head;
        if (r.contains != nullptr) {
            EXPECT_NE(std::string::npos, (first.head + first.body).find(r.contains))
                << first.head << first.body.substr(0, 200);
        }
        if (!r.keep) {
            EXPECT_TRUE(c.wait_closed(3000));
            // If the hidden request had been answered before the close, its bytes would be left in
            // the client's buffer.
            EXPECT_EQ("", c.buf) << "an answer after the close";
            return;
        }
        // Sent only after the first answer has been read. The status cannot tell the two requests
        // apart, since HIDDEN would also get 200; the HTML content type can, as only FOLLOW asks
        // for the page at /.
        ASSERT_TRUE(c.send(FOLLOW));
        response next = c.read(3000);
        EXPECT_EQ(200, next.status) << next.head;
        EXPECT_EQ("text/html; charset=utf-8", next.get("content-type")) << "not the answer to FOLLOW";
    }

    static tmp_tree *tree;
    static int port;
};
tmp_tree *Framing::tree;
int Framing::port;

TEST_F(Framing, SmugglingIsRefused) {
    // With the Host line from post_head these MAX_HEADERS - 1 fields fill the header table
    // exactly, so the Content-Length placed after them is the first one over. The answer must be
    // 431, not a request handled as if that length had never been sent.
    std::string fill;
    for (int i = 0; i < MAX_HEADERS - 1; i++) {
        fill += "X-F" + std::to_string(i) + ": v\r\n";
    }
    // Refusals here close the connection, because once the length is in doubt there is no telling
    // where the next request starts. Equal duplicates are refused like different ones. The
    // overlong number gets 413 but the same digits with a letter get 400, so the value has to be
    // checked to its end before its size is judged. In the last two rows HIDDEN is a proper
    // 34-byte body: it is swallowed, the answer is 404 and the connection stays.
    const row rows[] = {
        {"two Content-Length", post_head("Content-Length: 0\r\nContent-Length: " + HIDDEN_LEN + "\r\n") + HIDDEN,
         400, false, nullptr},
        {"two equal Content-Length",
         post_head("Content-Length: " + HIDDEN_LEN + "\r\nContent-Length: " + HIDDEN_LEN + "\r\n") + HIDDEN, 400,
         false, nullptr},
        {"Content-Length list", post_head("Content-Length: " + HIDDEN_LEN + ", " + HIDDEN_LEN + "\r\n") + HIDDEN,
         400, false, nullptr},
        {"blank before the colon", post_head("Content-Length : " + HIDDEN_LEN + "\r\n") + HIDDEN, 400, false,
         nullptr},
        {"tab before the colon", post_head("Content-Length\t: " + HIDDEN_LEN + "\r\n") + HIDDEN, 400, false,
         nullptr},
        {"Content-Length as the 65th header", post_head(fill + "Content-Length: " + HIDDEN_LEN + "\r\n") + HIDDEN,
         431, false, nullptr},
        {"plus sign", post_head("Content-Length: +5\r\n") + HIDDEN, 400, false, nullptr},
        {"minus zero", post_head("Content-Length: -0\r\n") + HIDDEN, 400, false, nullptr},
        {"hex", post_head("Content-Length: 0x5\r\n") + HIDDEN, 400, false, nullptr},
        // 2^64 + 5: a reader that wraps would frame a 5-byte body.
        {"overlong number", post_head("Content-Length: 18446744073709551621\r\n") + HIDDEN, 413, false,
         nullptr},
        {"overlong number then a letter", post_head("Content-Length: 18446744073709551621x\r\n") + HIDDEN, 400,
         false, nullptr},
        {"Transfer-Encoding with Content-Length",
         post_head("Transfer-Encoding: chunked\r\nContent-Length: " + HIDDEN_LEN + "\r\n") + "0\r\n\r\n" + HIDDEN,
         400, false, nullptr},
        {"identity then chunked", post_head("Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n") +
         "0\r\n\r\n" + HIDDEN, 400, false, nullptr},
        {"obs-fold", post_head("X-A: a\r\n Content-Length: " + HIDDEN_LEN + "\r\n") + HIDDEN, 400, false, nullptr},
        {"obs-fold with a tab", post_head("X-A: a\r\n\tb\r\n") + HIDDEN, 400, false, nullptr},
        {"line without a colon", post_head("Content-Length " + HIDDEN_LEN + "\r\n") + HIDDEN, 400, false,
         nullptr},
        {"bare CR inside a line", post_head("X-A: a\rContent-Length: " + HIDDEN_LEN + "\r\n") + HIDDEN, 400,
         false, nullptr},
        {"non-token name", post_head("Content-Length(: " + HIDDEN_LEN + "\r\n") + HIDDEN, 400, false, nullptr},
        // Read the same by every reader that takes LF as a line end: the
        // hidden request is the body of the first.
        {"Content-Length behind a bare LF", post_head("X-A: a\nContent-Length: " + HIDDEN_LEN + "\r\n") + HIDDEN,
         404, true, nullptr},
        {"body that looks like a request", post_head("Content-Length: " + HIDDEN_LEN + "\r\n") + HIDDEN, 404, true,
         nullptr},
    };
    // A failed ASSERT inside run returns from run alone, so the remaining rows are still tried.
    for (const row &r : rows) {
        run(r);
    }
}

TEST_F(Framing, LineEndsVersionsAndTargets) {
    const row rows[] = {
        {"bare LF throughout", "GET /cds.xml HTTP/1.1\nHost: x\n\n", 200, true, "A_ARG_TYPE_BrowseFlag"},
        {"mixed line ends", "GET /cds.xml HTTP/1.1\r\nHost: x\n\r\n", 200, true, "A_ARG_TYPE_BrowseFlag"},
        {"bare LF, HTTP/1.0", "GET /cds.xml HTTP/1.0\n\n", 200, false, "A_ARG_TYPE_BrowseFlag"},
        {"HTTP/1.2 served as 1.1", "GET /cds.xml HTTP/1.2\r\nHost: x\r\n\r\n", 200, true, "A_ARG_TYPE_BrowseFlag"},
        {"HTTP/1.9 without Host", "GET / HTTP/1.9\r\n\r\n", 400, false, nullptr},
        {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505, false, nullptr},
        {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", 505, false, nullptr},
        {"lower-case version", "GET / http/1.1\r\nHost: x\r\n\r\n", 400, false, nullptr},
        {"two-digit minor", "GET / HTTP/1.10\r\nHost: x\r\n\r\n", 400, false, nullptr},
        {"no minor", "GET / HTTP/1\r\nHost: x\r\n\r\n", 400, false, nullptr},
        {"blank after the version", "GET / HTTP/1.1 \r\nHost: x\r\n\r\n", 400, false, nullptr},
        {"two blanks before the target", "GET  / HTTP/1.1\r\nHost: x\r\n\r\n", 400, false, nullptr},
        {"control byte in the target", "GET /\x01 HTTP/1.1\r\nHost: x\r\n\r\n", 400, false, nullptr},
        {"control byte in a header value", get_req("/", "X-A: a\x01b\r\n"), 400, false, nullptr},
        {"DEL in a header value", get_req("/", "X-A: \x7f\r\n"), 400, false, nullptr},
        {"tab and obs-text in a header value", get_req("/", "X-A: a\tb \xe9\r\n"), 200, true, nullptr},
        {"empty lines before the request line", "\r\n\r\n\nGET /cds.xml HTTP/1.1\r\nHost: x\r\n\r\n", 200,
         true, "A_ARG_TYPE_BrowseFlag"},
        {"empty lines past the head limit", std::string(MAX_HEAD, '\n') + get_req("/"), 431, false, nullptr},
        {"absolute form", "GET http://127.0.0.1:1/description.xml HTTP/1.1\r\nHost: x\r\n\r\n", 200, true,
         "MediaServer:1"},
        {"absolute form, scheme in capitals", "GET HTTP://h/cms.xml HTTP/1.1\r\nHost: h\r\n\r\n", 200, true,
         "GetProtocolInfo"},
        {"absolute form without a path", "GET http://h HTTP/1.1\r\nHost: h\r\n\r\n", 200, true, "<h1>"},
        {"absolute form with a query only", "GET http://h?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", 200, true, "<h1>"},
        {"query", get_req("/description.xml?x=1"), 200, true, "MediaServer:1"},
        {"empty query", get_req("/cds.xml?"), 200, true, "A_ARG_TYPE_BrowseFlag"},
        {"query on a SOAP path", "POST /ctl/cds?a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab", 400, true,
         "bad request"},
        {"target of 1023", get_req("/" + std::string(1022, 'a')), 404, true, nullptr},
        {"target of 1024", get_req("/" + std::string(1023, 'a')), 414, false, nullptr},
        {"target of 2000", get_req("/" + std::string(1999, 'a')), 414, false, nullptr},
        {"64 headers", get_req("/", [] {
             std::string h;
             for (int i = 0; i < MAX_HEADERS - 1; i++) {
                 h += "X-F" + std::to_string(i) + ": v\r\n";
             }
             return h;
         }()), 200, true, nullptr},
    };
    for (const row &r : rows) {
        run(r);
    }
}

TEST_F(Framing, ChunkedBodies) {
    std::string te = "Transfer-Encoding: chunked\r\n";
    const row rows[] = {
        {"SOAP in chunks", post_head(SOAP_HEADERS + te, "/ctl/cds") + chunked(browse_body(), 100), 200, true,
         "BrowseResponse"},
        {"SOAP in one chunk, coding in capitals",
         post_head(SOAP_HEADERS + "Transfer-Encoding: CHUNKED\r\n", "/ctl/cds") + chunked(browse_body(), 100000),
         200, true, "BrowseResponse"},
        {"extensions and trailers", post_head(te) + "3;a=b\r\nabc\r\n0\r\nX-T: 1\r\n\r\n", 404, true, nullptr},
        {"a request hidden in a chunk", post_head(te) + chunked(HIDDEN, 7), 404, true, nullptr},
        {"the whole body limit", post_head(te) + chunked(std::string(MAX_BODY, 'b'), 4096), 404, true, nullptr},
        {"past the body limit", post_head(te) + chunked(std::string(MAX_BODY + 1, 'b'), 4096), 413, false,
         nullptr},
        {"malformed size", post_head(te) + "zz\r\n" + HIDDEN, 400, false, nullptr},
        {"bare LF in the coding", post_head(te) + "3\nabc\r\n0\r\n\r\n" + HIDDEN, 400, false, nullptr},
        {"a blank inside the size", post_head(te) + "7c 2\r\n" + HIDDEN, 400, false, nullptr},
        {"blanks before the line end", post_head(te) + "3 \t\r\nabc\r\n0 ;x\r\n\r\n", 404, true, nullptr},
        {"identity", post_head("Transfer-Encoding: identity\r\n") + HIDDEN, 501, false, nullptr},
        {"gzip, chunked", post_head("Transfer-Encoding: gzip, chunked\r\n") + "0\r\n\r\n" + HIDDEN, 501,
         false, nullptr},
        {"chunked in HTTP/1.0", "POST /ctl/none HTTP/1.0\r\n" + te + "\r\n0\r\n\r\n" + HIDDEN, 400, false,
         nullptr},
    };
    for (const row &r : rows) {
        run(r);
    }
}

// A client that waits for 100 Continue gets it before it sends the body;
// a head that is refused anyway gets its final answer at once.
TEST_F(Framing, ExpectContinue) {
    std::string body = browse_body();
    std::string expect = "Expect: 100-continue\r\n";
    // Head and body are kept apart because they are sent in two steps, with the interim answer
    // read in between. The chunked case also varies the letter case of the header name and its
    // value, which must make no difference.
    const struct {
        const char *name;
        std::string head;
        std::string body;
    } waits[] = {
        {"Content-Length", post_head(SOAP_HEADERS + expect + "Content-Length: " + std::to_string(body.size()) + "\r\n",
                                     "/ctl/cds"),
         body},
        {"chunked", post_head(SOAP_HEADERS + "expect: 100-Continue\r\nTransfer-Encoding: chunked\r\n", "/ctl/cds"),
         chunked(body, 64)},
    };
    for (const auto &w : waits) {
        SCOPED_TRACE(w.name);
        client c(port);
        ASSERT_TRUE(c.send(w.head));
        // No byte of the body has been sent yet, so a server that waited for the body first would
        // run into this timeout.
        response cont = c.read(2000);
        ASSERT_EQ(100, cont.status) << cont.head;
        // The interim answer is the status line and an empty line, with no headers at all.
        EXPECT_EQ("HTTP/1.1 100 Continue\r\n\r\n", cont.head);
        ASSERT_TRUE(c.send(w.body));
        response r = c.read(3000);
        EXPECT_EQ(200, r.status) << r.head;
        EXPECT_NE(std::string::npos, r.body.find("BrowseResponse"));
        // A normal answer on the same connection shows that the body was consumed to its last
        // byte.
        EXPECT_EQ(200, c.ask(FOLLOW).status);
    }
    // run takes the first answer it reads as the final one, so a needless 100 would fail the
    // status check. None is due when the body came along with the head, when there is no body, or
    // when the head alone settles the refusal, as a length of 65537 does.
    const row rows[] = {
        {"body already sent", post_head(expect + "Content-Length: 3\r\n") + "abc", 404, true, nullptr},
        {"no body", post_head(expect), 404, true, nullptr},
        {"too large", post_head(expect + "Content-Length: 65537\r\n"), 413, false, nullptr},
        {"unknown expectation", post_head("Expect: 200-ok\r\nContent-Length: 3\r\n") + "abc", 417, false,
         nullptr},
        {"HTTP/1.0 ignores it", "POST /ctl/none HTTP/1.0\r\nExpect: x\r\nContent-Length: 3\r\n\r\nabc", 404,
         false, nullptr},
    };
    for (const row &r : rows) {
        run(r);
    }
}

TEST_F(Framing, HostAndConnection) {
    // A repeated Host is refused even if both are equal, and in HTTP/1.0 too, where leaving it out
    // is allowed; an empty one is accepted. Connection is read as a comma list with blanks trimmed
    // and case ignored: "TE,CLOSE , x" holds close, while "closed, xclose" does not, as whole
    // items are compared. close wins over keep-alive, whether they share a line or stand in two
    // headers.
    const row rows[] = {
        {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400, false, nullptr},
        {"two Host", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400, false, nullptr},
        {"two Host, HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nhost: b\r\n\r\n", 400, false, nullptr},
        {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", 200, true, nullptr},
        {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 200, false, nullptr},
        {"keep-alive, close", get_req("/", "Connection: keep-alive, close\r\n"), 200, false, nullptr},
        {"close among others", get_req("/", "Connection: TE,CLOSE , x\r\n"), 200, false, nullptr},
        {"close in a second header", get_req("/", "Connection: keep-alive\r\nConnection: close\r\n"), 200, false,
         nullptr},
        {"not quite close", get_req("/", "Connection: closed, xclose\r\n"), 200, true, nullptr},
        {"HTTP/1.0 keep-alive in a list", "GET / HTTP/1.0\r\nConnection: Upgrade, Keep-Alive\r\n\r\n", 200, true,
         nullptr},
        {"HTTP/1.0 keep-alive and close", "GET / HTTP/1.0\r\nConnection: keep-alive,close\r\n\r\n", 200, false,
         nullptr},
    };
    for (const row &r : rows) {
        run(r);
    }
}

// With every slot of its address's share holding a paused transfer
// (nothing to take for a request that is no transfer), the server reads
// what a new client of that address sends before it answers 503, so the
// client gets the answer and then an orderly end of stream, not a reset;
// also when the head comes in pieces or with bare LF line ends.
TEST(FullLoop, AnswersBusyWithoutAReset) {
    ormex_stop();
    tmp_tree big;
    big.file("huge.mp4", (size_t)1 << 30);
    const char *roots[] = {big.root.c_str()};
    int port = start_server(roots, 1, "2");
    ASSERT_GT(port, 0) << ormex_last_error();
    std::string media = get_req("/m/" + std::string(ormex_object_id_for_path(("D:" + big.root + "|huge.mp4").c_str())));
    std::vector<client *> held;
    for (int i = 0; i < MAX_CONNS_PER_PEER; i++) {
        held.push_back(new client(port, 4096));
        ASSERT_GE(held.back()->fd, 0);
        ASSERT_TRUE(held.back()->send(media));
    }
    for (client *h : held) {
        pollfd w{h->fd, POLLIN, 0};
        ASSERT_EQ(1, poll(&w, 1, 20000));  // its transfer began; it parks once its socket is full
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string head = post_head("Content-Length: 4000\r\n");
    struct way {
        const char *name;
        std::vector<std::string> pieces;  // sent 20 ms apart
    } ways[] = {
        {"head, then body", {head, std::string(4000, 'b')}},
        {"head cut in its empty line", {head.substr(0, head.size() - 1), "\n" + std::string(4000, 'b')}},
        {"head cut before its empty line",
         {head.substr(0, head.size() - 2), "\r\n", std::string(4000, 'b')}},
        {"bare LF", {"POST /ctl/none HTTP/1.1\nHost: x\nContent-Length: 4000\n\n", std::string(4000, 'b')}},
    };
    for (const way &w : ways) {
        SCOPED_TRACE(w.name);
        client c(port);
        for (const std::string &p : w.pieces) {
            ASSERT_TRUE(c.send(p));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        response r = c.read(3000);
        EXPECT_EQ(503, r.status) << r.head;
        EXPECT_TRUE(r.ok);
        EXPECT_NE(std::string::npos, r.head.find("\r\nConnection: close\r\n\r\n"));
        char tmp[64];
        pollfd p{c.fd, POLLIN, 0};
        ASSERT_EQ(1, poll(&p, 1, 2000));
        errno = 0;
        EXPECT_EQ(0, recv(c.fd, tmp, sizeof tmp, 0)) << "errno " << errno;
    }
    for (client *h : held) {
        delete h;
    }
    ormex_stop();
}

}  // namespace
