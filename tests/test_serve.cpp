// ormex-serve run as a process, the way a user runs it: options, --list, the
// server over HTTP, SIGHUP rescans and SIGTERM stops.
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ormex.h"

#include "serve_child.h"
#include "tmp_tree.h"

namespace {

using namespace serve_test;

// Asks for the direct children of one container and returns the raw response, in which the tests
// search for names. A RequestedCount of 0 asks for all children. The id goes into the XML as it
// is, so it must hold no markup characters.
std::string browse(int port, const std::string &id) {
    std::string body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
        "<s:Body><u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
        "<ObjectID>" + id + "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag>"
        "<Filter>*</Filter><StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount>"
        "<SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>";
    // Content-Length counts the bytes of the body, so the body is complete before the headers are
    // put together.
    return http(port, "POST /ctl/cds HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                      "Content-Type: text/xml; charset=\"utf-8\"\r\n"
                      "SOAPACTION: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"\r\n"
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

// Each test works on its own copy of the samples, so it can add files without changing the source
// folder.
class Serve : public ::testing::Test {
protected:
    tmp_tree tree;
    std::string dir;

    void SetUp() override {
        ASSERT_FALSE(tree.root.empty());
        dir = tree.root;
        // The environment must name the source tree; without it the ASSERT in SetUp keeps the test
        // body from running.
        const char *src = getenv("ORMEX_SRC_DIR");
        ASSERT_NE(src, nullptr);
        // The trailing "/." copies what is in samples, not the folder itself, so Music and Videos
        // land directly in dir. Single quotes keep spaces in paths together, but a path must not
        // contain a single quote.
        std::string cmd = "cp -r '" + std::string(src) + "/samples/.' '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // The object id of the shared folder's own container.
    std::string root_id() {
        // Links are resolved first because the id depends on the exact spelling of the path.
        // Nothing follows the "|" because the root has no path below itself.
        char canon[PATH_MAX];
        EXPECT_NE(realpath(dir.c_str(), canon), nullptr);
        return ormex_object_id_for_path(("D:" + std::string(canon) + "|").c_str());
    }
};

TEST(ServeOptions, HelpBadOptionAndUnshareablePath) {
    std::string out;
    EXPECT_EQ(run({"--help"}, &out), 0);
    EXPECT_NE(out.find("Usage: ormex-serve"), std::string::npos);
    EXPECT_NE(run({"--no-such-option"}, &out), 0);
    // One of the values that do not fit in the 16 bits of a port number.
    EXPECT_NE(run({"--port", "70000", "/tmp"}, &out), 0);
    EXPECT_NE(out.find("--port must be 0..65535"), std::string::npos);
    EXPECT_NE(run({"--no-ssdp", "/nonexistent/ormex-test"}, &out), 0);
    EXPECT_NE(out.find("no such file or folder: /nonexistent/ormex-test"), std::string::npos) << out;
    // The message carries the name of the library's setting, http_workers, and not that of the
    // option.
    EXPECT_NE(run({"--workers", "0", "--list", "/tmp"}, &out), 0);
    EXPECT_NE(out.find("http_workers"), std::string::npos) << out;
}

TEST_F(Serve, ListPrintsTheTreeWithLinksAndSubtitles) {
    std::string out;
    ASSERT_EQ(run({"--list", dir}, &out), 0) << out;
    EXPECT_NE(out.find("Root (1 shared)"), std::string::npos) << out;
    EXPECT_NE(out.find("  Music/ (1 entry)"), std::string::npos) << out;
    EXPECT_NE(out.find("Tone 440 Hz [0:00:01.000]"), std::string::npos) << out;
    EXPECT_NE(out.find("Gradient [64x48]"), std::string::npos) << out;
    EXPECT_NE(out.find("Moving Bar"), std::string::npos) << out;
    // No --port was given, so the links show the default port.
    EXPECT_NE(out.find("http://127.0.0.1:8200/m/"), std::string::npos) << out;
    EXPECT_NE(out.find("subtitle: http://127.0.0.1:8200/s/"), std::string::npos) << out;
}

TEST_F(Serve, ServesBrowsesRescansOnSighupAndStopsOnSigterm) {
    // Port 0 lets the system pick a free port, so a server already running on the host does not
    // get in the way.
    child c = spawn({"--no-ssdp", "--port", "0", "--name", "Test Shelf", dir});
    // Requests may start once this text has appeared; the wait gives up after ten seconds.
    ASSERT_TRUE(read_until(c, "press Ctrl-C", 10000)) << c.text;
    EXPECT_NE(c.text.find("shared \""), std::string::npos) << c.text;
    EXPECT_NE(c.text.find("only this machine can see it"), std::string::npos) << c.text;
    // The chosen port is known only from the server's output.
    int port = served_port(c);
    ASSERT_GT(port, 0) << c.text;

    std::string desc = http(port, "GET /description.xml HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(desc.find("200 OK"), std::string::npos) << desc;
    EXPECT_NE(desc.find("<friendlyName>Test Shelf</friendlyName>"), std::string::npos) << desc;

    std::string top = browse(port, root_id());
    EXPECT_NE(top.find("Music"), std::string::npos) << top;
    EXPECT_NE(top.find("Videos"), std::string::npos) << top;
    // Without this check, finding the name after the signal would not prove that the rescan added
    // it.
    EXPECT_EQ(top.find("Added Later"), std::string::npos);

    // The file must be in place before the signal, or the rescan could miss it.
    std::string cmd = "cp '" + dir + "/Music/Tone 440 Hz.wav' '" + dir + "/Added Later.wav'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    kill(c.pid, SIGHUP);
    // The signal is handled asynchronously, so browsing waits for the message that the rescan is
    // done.
    ASSERT_TRUE(read_until(c, "SIGHUP: rescanned", 5000)) << c.text;
    EXPECT_NE(browse(port, root_id()).find("Added Later"), std::string::npos);

    // Taken before the signal so that the whole shutdown is measured. The wait allows five seconds
    // so that a slow stop is reported as slow; the requirement is under one second with exit code
    // 0.
    auto t0 = clk::now();
    kill(c.pid, SIGTERM);
    EXPECT_EQ(wait_exit(c, 5000), 0) << c.text;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t0).count(), 1000);
    // This test signals and waits by itself instead of calling stop(), so it closes the output
    // descriptor here.
    close(c.out);
}

// Started with no folder, as a first try by hand does (the port left to the
// system): the sample folder is shared and browsable.
TEST(ServeSamples, WithNoPathSharesTheSampleFolder) {
    const char *src = getenv("ORMEX_SRC_DIR");
    ASSERT_NE(src, nullptr);
    char canon[PATH_MAX];
    ASSERT_NE(realpath((std::string(src) + "/samples").c_str(), canon), nullptr);
    // Uses the sample folder in place, not a copy, so this test must not change any files.
    child c = spawn({"--no-ssdp", "--port", "0"});
    ASSERT_TRUE(read_until(c, "press Ctrl-C", 10000)) << c.text;
    int port = served_port(c);
    ASSERT_GT(port, 0) << c.text;
    // Finding children under the id built from the resolved samples path shows that exactly this
    // folder is shared.
    std::string top = browse(port, ormex_object_id_for_path(("D:" + std::string(canon) + "|").c_str()));
    EXPECT_NE(top.find("Music"), std::string::npos) << top;
    EXPECT_NE(top.find("Videos"), std::string::npos) << top;
    EXPECT_EQ(stop(c), 0) << c.text;
}

}  // namespace
