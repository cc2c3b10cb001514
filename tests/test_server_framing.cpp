// How the live server frames requests, as a table of raw request bytes:
// the status of the first answer, whether the connection stays open, and
// what follows on it. Smuggling rows hide a second request where another
// reader would see one; that request must never be answered. Versions,
// targets, Host, Connection lists and bare LF line ends are here too.
#include <string>

#include <gtest/gtest.h>

#include "content_tree.h"
#include "ormex_internal.h"
#include "server_client.h"

using namespace srvtest;

namespace {

// The request a smuggling row hides: its answer (the ConnectionManager
// description) is easy to tell from any other.
const std::string HIDDEN = "GET /cms.xml HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string HIDDEN_LEN = std::to_string(HIDDEN.size());
// Sent after a first answer that keeps the connection: its answer must be
// the very next one.
const std::string FOLLOW = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

std::string post_head(const std::string &headers) {
    return "POST /ctl/none HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n";
}

struct row {
    const char *name;
    std::string req;
    int status;
    bool keep;             // the first answer keeps the connection
    const char *contains;  // in the first answer's head or body, or NULL
};

class Framing : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tree = new tmp_tree();
        tree->file("a/one.mp3", 10);
        const char *roots[] = {tree->root.c_str()};
        port = start_server(roots, 1);
    }
    static void TearDownTestSuite() {
        ormex_stop();
        delete tree;
    }
    void SetUp() override { ASSERT_GT(port, 0) << ormex_last_error(); }

    // Sends the row's bytes, checks the first answer, then either that the
    // server closes with nothing more sent, or that the next answer is the
    // one to FOLLOW (no hidden request was answered in between).
    static void run(const row &r) {
        SCOPED_TRACE(r.name);
        client c(port);
        ASSERT_TRUE(c.send(r.req));
        response first = c.read(3000);
        ASSERT_EQ(r.status, first.status) << first.head;
        EXPECT_TRUE(first.ok);
        const char *tail = r.keep ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
        EXPECT_NE(std::string::npos, first.head.find(tail)) << first.head;
        if (r.contains != nullptr) {
            EXPECT_NE(std::string::npos, (first.head + first.body).find(r.contains))
                << first.head << first.body.substr(0, 200);
        }
        if (!r.keep) {
            EXPECT_TRUE(c.wait_closed(3000));
            EXPECT_EQ("", c.buf) << "an answer after the close";
            return;
        }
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
    std::string fill;
    for (int i = 0; i < MAX_HEADERS - 1; i++) {
        fill += "X-F" + std::to_string(i) + ": v\r\n";
    }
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

TEST_F(Framing, HostAndConnection) {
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

}  // namespace
