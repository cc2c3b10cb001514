// The exported text functions called by many host threads at once: every
// text a thread gets is whole, a thread's text survives other threads'
// calls, and threads that come and go leave no result buffer behind.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "content_tree.h"
#include "ormex_internal.h"

namespace {

constexpr int THREADS = 8;
constexpr auto RUN_FOR = std::chrono::milliseconds(1000);

const char BROWSE[] =
    "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<s:Body><u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\">"
    "<ObjectID>0</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
    "<StartingIndex>0</StartingIndex><RequestedCount>0</RequestedCount>"
    "<SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>";

const char MSEARCH[] =
    "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
    "MX: 1\r\nST: ssdp:all\r\n\r\n";

bool ends_with(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// One family of calls: returns false when a text it got was not whole.
using family_fn = bool (*)(const std::string &media_url);

// The texts each call gives when made alone, taken before the threads run.
struct reference {
    std::string soap;
    std::string protocol_info;
    std::string didl;
    std::string json;
    std::string desc;
};
reference g_ref;

bool soap_family(const std::string &) {
    return ormex_soap_invoke("cds", nullptr, BROWSE) == g_ref.soap;
}

bool resolve_family(const std::string &url) {
    std::string path = ormex_resolve_url(url.c_str());
    std::string pi = ormex_protocol_info_for("clip.mp4");
    return ends_with(path, "/clip.mp4") && pi == g_ref.protocol_info;
}

bool ssdp_family(const std::string &) {
    std::string r = ormex_ssdp_responses(MSEARCH);
    return ormex_last_code() == 5 && ends_with(r, "\r\n\r\n");
}

bool didl_family(const std::string &) {
    std::string d = ormex_didl_for("0", 0, 0);
    std::string m = ormex_didl_metadata("0");
    std::string j = ormex_root_json(0);
    return d == g_ref.didl && ends_with(m, "</DIDL-Lite>") && j == g_ref.json;
}

bool ids_family(const std::string &) {
    std::string a = ormex_object_id_for_path("D:/a|b");
    std::string desc = ormex_description_xml();
    return a == "8b76fe4d6d0bef49" && desc == g_ref.desc;
}

class HostThreads : public ::testing::Test {
protected:
    void SetUp() override {
        t.file("clip.mp4", 64);
        ASSERT_GE(ormex_add_path(t.root.c_str()), 0);
        std::string didl = ormex_didl_for("0", 0, 0);
        size_t at = didl.find("id=\"");
        ASSERT_NE(at, std::string::npos);
        std::string folder = didl.substr(at + 4, 16);
        std::string items = ormex_didl_for(folder.c_str(), 0, 0);
        size_t m = items.find("/m/");
        ASSERT_NE(m, std::string::npos);
        url = items.substr(m, items.find('<', m) - m);
        g_ref.soap = ormex_soap_invoke("cds", nullptr, BROWSE);
        g_ref.protocol_info = ormex_protocol_info_for("clip.mp4");
        g_ref.didl = ormex_didl_for("0", 0, 0);
        g_ref.json = ormex_root_json(0);
        g_ref.desc = ormex_description_xml();
        ASSERT_NE(g_ref.soap.find("BrowseResponse"), std::string::npos);
    }
    void TearDown() override { ormex_stop(); }

    tmp_tree t;
    std::string url;
};

TEST_F(HostThreads, EveryTextIsWholeUnderConcurrentCalls) {
    const family_fn families[] = {soap_family, resolve_family, ssdp_family, didl_family,
                                  ids_family};
    for (const family_fn &f : families) {
        std::atomic<int> broken{0};
        std::atomic<long> calls{0};
        std::vector<std::thread> ts;
        auto until = std::chrono::steady_clock::now() + RUN_FOR;
        for (int i = 0; i < THREADS; i++) {
            ts.emplace_back([&] {
                for (int k = 0; k < 1000000 && std::chrono::steady_clock::now() < until; k++) {
                    if (!f(url)) {
                        broken++;
                    }
                    calls++;
                }
            });
        }
        for (std::thread &th : ts) {
            th.join();
        }
        EXPECT_EQ(broken.load(), 0) << "family " << (&f - families);
        EXPECT_GT(calls.load(), THREADS);
    }
}

// A text stays as it was while other threads make the same call with other
// inputs.
TEST_F(HostThreads, ATextSurvivesOtherThreadsCalls) {
    const char *mine = ormex_protocol_info_for("song.mp3");
    const std::string copy = mine;
    std::vector<std::thread> ts;
    for (int i = 0; i < THREADS; i++) {
        ts.emplace_back([] {
            for (int k = 0; k < 2000; k++) {
                ormex_protocol_info_for(k % 2 ? "a.mkv" : "b.jpg");
                ormex_resolve_url("/m/0000000000000000.mkv");
            }
        });
    }
    for (std::thread &th : ts) {
        th.join();
    }
    EXPECT_EQ(std::string(mine), copy);
}

// Each thread's buffers go with it: a thousand short-lived host threads
// leave the heap as it was (the sanitizer build also reports any leak).
TEST_F(HostThreads, EndedThreadsLeaveNoBuffers) {
    auto one_round = [this] {
        std::thread([this] {
            ormex_soap_invoke("cds", nullptr, BROWSE);
            ormex_didl_for("0", 0, 0);
            ormex_root_json(0);
            ormex_resolve_url(url.c_str());
            ormex_ssdp_responses(MSEARCH);
            ormex_description_xml();
        }).join();
    };
    for (int i = 0; i < 50; i++) {
        one_round();
    }
    size_t before = mallinfo2().uordblks;
    for (int i = 0; i < 1000; i++) {
        one_round();
    }
    size_t after = mallinfo2().uordblks;
    // A leak would be a few kilobytes per thread, megabytes in all.
    EXPECT_LT(after, before + 256 * 1024) << before << " -> " << after;
}

}  // namespace
