// The HTTP server over real sockets on 127.0.0.1: the reader's limits and
// failure statuses, keep-alive for HTTP/1.0 and 1.1, the 1000th request,
// pipelining, HEAD, the descriptions and SOAP control, responses that run
// out of memory, and the head parser fed from memory. The framing rules
// (smuggling, versions, targets, Host, Connection) are in
// test_server_framing.cpp.
#include <malloc.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "content_tree.h"
#include "ormex_internal.h"
#include "server_client.h"

using namespace srvtest;

namespace {

// Drives one running server through client sockets and compares the status line, headers and body
// of each answer with what is expected. The small builders at the top compose raw request text,
// and the fixture starts the server once and shares its port with its tests, which open
// connections of their own. Server and tests live in one process, so expected bodies come from
// direct calls to the same library, one test makes the server's allocations fail, and another
// measures its heap. The last test needs no server: it hands byte buffers straight to the head
// parser.
const std::string CDS = "urn:schemas-upnp-org:service:ContentDirectory:1";
const std::string XML_TYPE = "text/xml; charset=\"utf-8\"";

// The id goes into the XML unescaped, so it must hold no markup characters. The request asks for
// the first 10 children of that object.
std::string browse_body(const std::string &id) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
           "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
           "<u:Browse xmlns:u=\"" + CDS + "\"><ObjectID>" + id + "</ObjectID>"
           "<BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
           "<StartingIndex>0</StartingIndex><RequestedCount>10</RequestedCount>"
           "<SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>";
}

// Content-Length is taken from the body, so the framing is right for whatever is passed. Each line
// in extra must bring its own CR LF, because the blank line that ends the head follows it
// directly.
std::string post(const std::string &path, const std::string &body, const std::string &extra = "") {
    return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// The action changes only the header, whose value is sent inside double quotes as service type,
// "#", action. The body is sent as given.
std::string soap_post(const std::string &body, const std::string &action = "Browse") {
    return post("/ctl/cds", body, "SOAPACTION: \"" + CDS + "#" + action + "\"\r\n");
}

// The server outlives the single tests, so what a test changes in the process, such as the
// allocation failure counter, must be put back before the next one runs.
class Http : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tree = new tmp_tree();
        tree->file("a/one.mp3", 10);
        tree->file("b/two.mp3", 10);
        const char *roots[] = {tree->root.c_str()};
        port = start_server(roots, 1);
    }
    static void TearDownTestSuite() {
        // The server stops before the tree it shares is deleted, so no request can be working on
        // the directory at that moment.
        ormex_stop();
        delete tree;
    }
    // A fatal failure in SetUp skips the test body, so after a failed start each test reports the
    // library's error instead of many failed connections.
    void SetUp() override { ASSERT_GT(port, 0) << ormex_last_error(); }

    // An error answer of the reader: no type, no body, and the close.
    static void expect_error_close(client &c, const response &r, int status) {
        EXPECT_EQ(status, r.status) << r.head;
        EXPECT_EQ("0", r.get("content-length"));
        EXPECT_FALSE(r.has("content-type"));
        // The pattern includes the blank line, so Connection has to be the last header of the
        // answer.
        EXPECT_NE(std::string::npos, r.head.find("\r\nConnection: close\r\n\r\n"));
        EXPECT_TRUE(c.wait_closed(2000));
    }

    // Static, because the suite setup runs before any fixture object exists. Both members start as
    // zero, so port fails the check in SetUp until a start has set it.
    static tmp_tree *tree;
    static int port;
};
tmp_tree *Http::tree;
int Http::port;

TEST_F(Http, ReaderFailuresAndLimits) {
    std::string nul_head = "GET / HTTP/1.1\r\nX-A: a";
    // The NUL is appended as a single character: inside a string literal it would end the
    // conversion to std::string, and the rest of the request would be lost.
    nul_head += '\0';
    nul_head += "b\r\n\r\n";
    // The body is the three bytes a, NUL, b, which matches the declared length, so only the NUL
    // can be the reason for the 400.
    std::string nul_body = "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\na";
    nul_body += '\0';
    nul_body += "b";
    // Several rows lie one step past a limit whose accepted side is in the next test: a method of
    // 16 letters against 15, a length of 65537 against 65536. The 65537 row sends no body, so the
    // refusal has to come from the head alone. The last row never sends a blank line, so the 431
    // must come from the size and not from a finished head.
    struct row {
        const char *name;
        std::string req;
        int status;
    } rows[] = {
        {"method of 16", "ABCDEFGHIJKLMNOP / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"one space", "GET /\r\n\r\n", 400},
        {"no space", "GET\r\n\r\n", 400},
        {"length 65537", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 65537\r\n\r\n", 413},
        {"length 12abc", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 12abc\r\n\r\n", 400},
        {"length -1", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
        {"length without digits", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: +\r\n\r\n", 400},
        {"NUL in the head", nul_head, 400},
        {"NUL in body bytes of the same receive", nul_body, 400},
        {"head over 16384", "GET / HTTP/1.1\r\nX-A: " + std::string(16400, 'a'), 431},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Each row needs a new connection, since the expected answer ends the one it came on.
        client c(port);
        ASSERT_TRUE(c.send(r.req));
        response resp = c.read(3000);
        expect_error_close(c, resp, r.status);
    }
}

TEST_F(Http, AcceptedEdgesOfTheLimits) {
    // A 404 or 405 here means that the reader took the request and the choice of path or method
    // answered it. The target row is "/" plus 1022 letters, 1023 in all, and the length with
    // spaces around it counts the 12 digits of its body.
    struct row {
        const char *name;
        std::string req;
        int status;
    } rows[] = {
        {"method of 15", "ABCDEFGHIJKLMNO / HTTP/1.1\r\nHost: x\r\n\r\n", 405},
        {"target of 1023", get_req("/" + std::string(1022, 'a')), 404},
        {"length 65536", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n" +
         std::string(65536, 'b'), 404},
        {"length with spaces", "POST /x HTTP/1.1\r\nHost: x\r\nContent-Length:   12  \r\n\r\n123456789012",
         404},
        {"lower-case method", get_req("/", "", "get"), 405},
        {"PUT", get_req("/", "", "PUT"), 405},
        {"SUBSCRIBE elsewhere", get_req("/evt/none", "", "SUBSCRIBE"), 404},
        {"POST elsewhere", get_req("/ctl/none", "", "POST"), 404},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        client c(port);
        response resp = c.ask(r.req);
        EXPECT_EQ(r.status, resp.status) << resp.head;
        EXPECT_TRUE(resp.ok);
        EXPECT_NE(std::string::npos, resp.head.find("\r\nConnection: keep-alive\r\n\r\n"));
        if (r.status == 405) {
            EXPECT_EQ("GET, HEAD, POST, SUBSCRIBE, UNSUBSCRIBE", resp.get("allow"));
        }
        // Only a GET gets the text body with its 404; the other methods get a bare status.
        if (r.status == 404 && r.req.compare(0, 4, "GET ") != 0) {
            EXPECT_FALSE(resp.has("content-type"));
            EXPECT_EQ("", resp.body);
        }
        // For the rows with a body this also shows that exactly the declared bytes were consumed:
        // one left over would become the start of this request and spoil its method.
        EXPECT_EQ(200, c.ask(get_req("/")).status);  // and the connection goes on
    }
}

TEST_F(Http, UnknownPathsAreNotFound) {
    // Paths match exactly: a capital letter or a trailing slash makes a known path unknown.
    for (const char *path : {"/Description.xml", "/nothing", "/m/", "/description.xml/"}) {
        SCOPED_TRACE(path);
        client c(port);
        response r = c.ask(get_req(path));
        EXPECT_EQ(404, r.status);
        EXPECT_EQ("text/plain", r.get("content-type"));
        EXPECT_EQ("not found\n", r.body);
        EXPECT_EQ("10", r.get("content-length"));
    }
}

TEST_F(Http, KeepAliveRules) {
    // A null conn sends no Connection header and so tests the default of the version: HTTP/1.1
    // stays open, HTTP/1.0 closes. The mixed-case rows show that the value is compared without
    // regard to case.
    struct row {
        const char *version;
        const char *conn;
        bool keep;
    } rows[] = {
        {"HTTP/1.1", nullptr, true},      {"HTTP/1.1", "close", false},
        {"HTTP/1.1", "CLOSE", false},     {"HTTP/1.1", "keep-alive", true},
        {"HTTP/1.0", nullptr, false},     {"HTTP/1.0", "Keep-Alive", true},
        {"HTTP/1.0", "keep-alive", true}, {"HTTP/1.0", "close", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.version) + " " + (r.conn ? r.conn : "(none)"));
        client c(port);
        std::string req = std::string("GET /description.xml ") + r.version + "\r\nHost: x\r\n";
        if (r.conn != nullptr) {
            req += std::string("Connection: ") + r.conn + "\r\n";
        }
        response resp = c.ask(req + "\r\n");
        EXPECT_EQ(200, resp.status);
        const char *tail = r.keep ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
        EXPECT_NE(std::string::npos, resp.head.find(tail)) << resp.head;
        // The header alone is not enough: the connection must then really serve another request or
        // really close.
        if (r.keep) {
            EXPECT_EQ(200, c.ask(get_req("/")).status);
        } else {
            EXPECT_TRUE(c.wait_closed(2000));
        }
    }
}

TEST_F(Http, TheThousandthRequestCloses) {
    client c(port);
    // Counting starts at 1, so the request numbered MAX_REQUESTS is still answered with 200 and
    // only its Connection header differs. HEAD keeps the many answers short.
    for (int i = 1; i <= MAX_REQUESTS; i++) {
        response r = c.ask(get_req("/", "", "HEAD"), 5000, true);
        ASSERT_EQ(200, r.status) << "request " << i;
        bool last = i == MAX_REQUESTS;
        const char *tail = last ? "\r\nConnection: close\r\n\r\n" : "\r\nConnection: keep-alive\r\n\r\n";
        ASSERT_NE(std::string::npos, r.head.find(tail)) << "request " << i;
    }
    EXPECT_TRUE(c.wait_closed(2000));
    EXPECT_EQ("", c.buf);
}

TEST_F(Http, PipelinedRequestsAndHead) {
    client c(port);
    // All three requests leave in one send, so the server may find the later ones already in its
    // buffer, and the answers must come in the order of the requests.
    ASSERT_TRUE(c.send(get_req("/cds.xml", "", "HEAD") + get_req("/cms.xml") + get_req("/cds.xml")));
    response h = c.read(3000, true);
    EXPECT_EQ(200, h.status);
    // HEAD announces the length that a GET would deliver, though no body follows; the reading call
    // is told so by its last argument.
    EXPECT_EQ(std::to_string(CDS_SCPD_LEN), h.get("content-length"));
    EXPECT_EQ(XML_TYPE, h.get("content-type"));
    response a = c.read();
    EXPECT_EQ(200, a.status);  // straight after the HEAD answer: it carried no body
    EXPECT_EQ(std::string(ormex_scpd_xml("cms")), a.body);
    response b = c.read();
    EXPECT_EQ(std::string(ormex_scpd_xml("cds")), b.body);
}

// The answered request's headers point into the connection buffer: a
// pipelined next request moves down only after the answer, so its bytes
// never replace the Connection or SOAPACTION values being used.
TEST_F(Http, PipelinedBytesDoNotOverwriteTheCurrentHeaders) {
    // The padding makes this request longer than the SOAP request's head of roughly 130 bytes.
    // Moved to the front of the buffer too early, it would cover the SOAPACTION line completely.
    std::string pad = get_req("/cms.xml", "X-Pad: " + std::string(300, 'p') + "\r\n");
    {
        client c(port);
        ASSERT_TRUE(c.send(get_req("/cds.xml", "Connection: close\r\n") + pad));
        // If the Connection value were overwritten, the answer would say keep-alive and the second
        // request would be served too.
        response r = c.read();
        EXPECT_EQ(200, r.status);
        EXPECT_NE(std::string::npos, r.head.find("\r\nConnection: close\r\n\r\n")) << r.head;
        EXPECT_TRUE(c.wait_closed(2000));
        EXPECT_EQ("", c.buf);  // the pipelined request was not answered
    }
    {
        client c(port);
        ASSERT_TRUE(c.send(soap_post(browse_body("0")) + pad));
        response r = c.read();
        EXPECT_EQ(200, r.status) << r.body;
        EXPECT_EQ(200, c.read().status);
    }
}

TEST_F(Http, DescriptionsAndPage) {
    client c(port);
    response d = c.ask(get_req("/description.xml"));
    EXPECT_EQ(200, d.status);
    EXPECT_EQ(XML_TYPE, d.get("content-type"));
    EXPECT_EQ(std::string(ormex_description_xml()), d.body);
    EXPECT_FALSE(d.get("server").empty());
    // The HTTP date format has a fixed width: 5 characters for the weekday with comma and space,
    // 12 for the date, 9 for the time and 3 for GMT make 29.
    EXPECT_EQ(29u, d.get("date").size());
    response s = c.ask(get_req("/cds.xml"));
    EXPECT_EQ(CDS_SCPD_LEN, s.body.size());
    EXPECT_EQ(std::string(ormex_scpd_xml("cds")), s.body);
    response p = c.ask(get_req("/"));
    EXPECT_EQ("text/html; charset=utf-8", p.get("content-type"));
    EXPECT_NE(std::string::npos, p.body.find("<title>Test Server</title>"));
    EXPECT_NE(std::string::npos, p.body.find("<h1>Test Server</h1>"));
    // The page is built for HEAD as for GET, so both must give the same size.
    response hp = c.ask(get_req("/", "", "HEAD"), 5000, true);
    EXPECT_EQ(std::to_string(p.body.size()), hp.get("content-length"));
}

TEST_F(Http, SoapControlOverHttp) {
    client c(port);
    std::string body = browse_body("0");
    response ok = c.ask(soap_post(body));
    EXPECT_EQ(200, ok.status);
    EXPECT_EQ(XML_TYPE, ok.get("content-type"));
    EXPECT_NE(std::string::npos, ok.head.find("\r\nEXT:\r\n"));
    // The quotes belong to the value, because the header carries them too. The direct call then
    // gets the same input as the one over HTTP, and the two bodies can be compared byte for byte.
    std::string sa = "\"" + CDS + "#Browse\"";
    EXPECT_EQ(std::string(ormex_soap_invoke("cds", sa.c_str(), body.c_str())), ok.body);

    // Text that is not XML is refused as plain text with 400, while a well-formed call that fails,
    // as with the unknown id below, gives 500 and an XML fault with the error code. Both still
    // carry the EXT header.
    response bad = c.ask(soap_post("not xml at all"));
    EXPECT_EQ(400, bad.status);
    EXPECT_NE(std::string::npos, bad.head.find(" 400 Bad Request\r\n"));
    EXPECT_EQ("text/plain", bad.get("content-type"));
    EXPECT_NE(std::string::npos, bad.head.find("\r\nEXT:\r\n"));

    response fault = c.ask(soap_post(browse_body("ffffffffffffffff")));
    EXPECT_EQ(500, fault.status);
    EXPECT_NE(std::string::npos, fault.head.find(" 500 Internal Server Error\r\n"));
    EXPECT_EQ(XML_TYPE, fault.get("content-type"));
    EXPECT_NE(std::string::npos, fault.head.find("\r\nEXT:\r\n"));
    EXPECT_NE(std::string::npos, fault.body.find("<errorCode>701</errorCode>"));
}

// Whichever allocation of a request fails, the answer is either the whole
// response or a bare 5xx that promises nothing, and then the close.
TEST_F(Http, OutOfMemoryNeverSendsAPartialResponse) {
    // The expected bodies are made before any failure is armed, since these calls run in the same
    // process as the server.
    std::string desc = ormex_description_xml();
    struct target {
        std::string req;
        std::string body;  // the complete body of a 200
    } targets[] = {
        {get_req("/description.xml"), desc},
        {get_req("/cds.xml"), ormex_scpd_xml("cds")},
    };
    int failures = 0;
    for (const target &t : targets) {
        // Each round moves the failure one allocation further. Once k is larger than the number of
        // allocations the request makes, the answer is a complete 200.
        for (int k = 1; k <= 12; k++) {
            SCOPED_TRACE(t.req + " allocation " + std::to_string(k));
            client c(port);
            ASSERT_EQ(200, c.ask(get_req("/")).status);  // the connection is set up
            // Armed only after the first request has been answered, so that the countdown is not
            // used up by setting up the connection, and disarmed as soon as the answer is read.
            g_mem_fail_after.store(k);
            ASSERT_TRUE(c.send(t.req));
            response r = c.read(3000);
            g_mem_fail_after.store(0);
            if (r.status == 200) {
                EXPECT_TRUE(r.ok);
                EXPECT_EQ(t.body, r.body);
                continue;
            }
            failures++;
            // An empty head is accepted as well: the server may close without an answer when it
            // has no memory even for the error.
            EXPECT_TRUE(r.status == 500 || r.status == 503 || r.head.empty()) << r.head;
            if (!r.head.empty()) {
                EXPECT_EQ("0", r.get("content-length"));
                EXPECT_NE(std::string::npos, r.head.find("Connection: close\r\n\r\n"));
            }
            EXPECT_TRUE(c.wait_closed(2000));
            EXPECT_EQ("", c.buf);
        }
    }
    // Without this the test would also pass if no allocation ever failed. There are 24 rounds, 12
    // for each target, and more than 4 must end in a failure.
    EXPECT_GT(failures, 4);  // the failures did reach the response builders
}

// A body allocated for a request whose peer then leaves is freed: forty
// abandoned 64 KiB bodies leave the heap where it was.
TEST_F(Http, AbandonedBodiesAreFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's leak checker covers this";
#else
    // The head declares 65536 bytes but only 100 follow, so the server is left waiting for the
    // remaining 65436.
    std::string req = "POST /ctl/cds HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n\r\n" +
                      std::string(100, 'x');
    auto abandon = [&] {
        client c(port);
        c.send(req);
        // Only the sending side is shut: the server sees the end of the input, while this side can
        // still watch for the server's own close.
        shutdown(c.fd, SHUT_WR);
        return c.wait_closed(3000);  // the worker is done with it
    };
    // A few rounds first, so that memory allocated once and kept is already counted in the first
    // measurement.
    for (int i = 0; i < 4; i++) {
        ASSERT_TRUE(abandon());
    }
    size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 40; i++) {
        ASSERT_TRUE(abandon());
    }
    size_t after = mallinfo2().uordblks;
    // Forty leaked bodies would add 2.5 MiB, well over the 1 MiB allowed, which leaves room for
    // unrelated changes in the heap. Blocks of 64 KiB are below glibc's default mmap threshold, so
    // uordblks counts them.
    EXPECT_LT(after, before + 1024 * 1024) << "before " << before << " after " << after;
#endif
}

// The head parser works on memory alone: the fields it stores, with lines
// ending in CR LF or a bare LF.
TEST(HttpParse, HeadsFromMemory) {
    struct row {
        std::string head;
        int status;
        const char *method;
        const char *path;
        int nh;
    } rows[] = {
        {"GET /a?b HTTP/1.0\r\nHost:  x \r\nX:\r\n\r\n", 0, "GET", "/a", 2},
        {"GET /a HTTP/1.1\nHost: x\nX: \t y\t\n\n", 0, "GET", "/a", 2},
        {"GET http://h:1/b/c?d HTTP/1.1\r\nHost: h\r\n\r\n", 0, "GET", "/b/c", 1},
        {"GET http://h:1?d HTTP/1.0\r\n\r\n", 0, "GET", "/", 0},
        {"M-X /x HTTP/1.7\r\nHost: h\n\r\n", 0, "M-X", "/x", 1},
        {"POST / HTTP/1.1\r\nHost: x\r\nno colon here\r\nContent-Length: 7\r\n\r\n", 400, "", "", 0},
        {" / HTTP/1.1\r\n\r\n", 400, "", "", 0},
        {"GET  HTTP/1.1\r\n\r\n", 400, "", "", 0},
        {"G(T / HTTP/1.1\r\n\r\n", 400, "", "", 0},
        {"\r\n\nGET /e HTTP/1.0\r\n\r\n", 0, "GET", "/e", 0},
        {"GET / HTTP/1.0\r\nX: a\x1f\r\n\r\n", 400, "", "", 0},
        {"GET / HTTP/1.1 \r\n\r\n", 400, "", "", 0},
        {"GET / HTTP/3.0\r\n\r\n", 505, "", "", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.head);
        std::vector<char> buf(r.head.begin(), r.head.end());
        ASSERT_EQ(buf.data() + buf.size(), http_head_end(buf.data(), buf.size()));
        http_req q{};
        EXPECT_EQ(r.status, http_parse_head(buf.data(), buf.size(), &q));
        if (r.status == 0) {
            EXPECT_STREQ(r.method, q.method);
            EXPECT_STREQ(r.path, q.path);
            EXPECT_EQ(r.nh, q.nh);
        }
    }
    std::string h = "GET / HTTP/1.1\r\nHost:  x \r\nContent-Length:5\r\nX:\r\n"
                    "Connection: a ,Keep-Alive,\tb\r\nConnection: ,\r\n\r\n";
    std::vector<char> buf(h.begin(), h.end());
    http_req q{};
    ASSERT_EQ(0, http_parse_head(buf.data(), buf.size(), &q));
    EXPECT_STREQ("x", req_hdr(&q, "HOST"));
    EXPECT_STREQ("", req_hdr(&q, "x"));
    EXPECT_STREQ("5", req_hdr(&q, "content-length"));
    EXPECT_EQ(5u, q.body_n);
    EXPECT_EQ(1, req_hdr_has_token(&q, "connection", "keep-alive"));
    EXPECT_EQ(1, req_hdr_has_token(&q, "Connection", "B"));
    EXPECT_EQ(0, req_hdr_has_token(&q, "Connection", "keep"));
    EXPECT_EQ(0, req_hdr_has_token(&q, "Connection", ""));
    EXPECT_EQ(nullptr, http_head_end("GET / HTTP/1.1\r\n\r", 17));
    EXPECT_EQ(nullptr, http_head_end("GET / HTTP/1.1\n\r", 16));
    EXPECT_EQ(nullptr, http_head_end("GET / HTTP/1.1\r\r\n", 18));
}

}  // namespace
