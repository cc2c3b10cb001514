// The host's events during a scripted run of a real server, inside a private
// network namespace this process makes for itself (lo up with multicast and
// two addresses on two segments): a shared folder with an unreadable
// subfolder and file, a Browse, a stream to its end and one cut by the
// client, a subscription and its end, and a move to the second address,
// after which a search and a Browse from that segment find the server with
// its identifiers, metadata and counters unchanged; and an address that
// leaves the device.
// Without the rights to make the namespace every test is skipped.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "content_tree.h"
#include "event_sink.h"
#include "netns.h"
#include "ormex_internal.h"
#include "server_client.h"

using namespace srvtest;

namespace {

const char *const ADDR_A = "10.77.0.1";  // the first address, segment 10.77.0.0/24
const char *const ADDR_B = "10.78.0.1";  // where the server moves, segment 10.78.0.0/24
const char *const GROUP = "239.255.255.250";
const int SSDP_PORT = 1900;
const std::string CDS = "urn:schemas-upnp-org:service:ContentDirectory:1";

std::string g_ns_why = "namespace not set up";

using netns::sin_of;

// ip/24 on the alias label of lo.
bool add_addr(int s, const char *label, const char *ip) {
    return netns::set_addr(s, label, SIOCSIFADDR, ip) && netns::set_addr(s, label, SIOCSIFNETMASK, "255.255.255.0");
}

// A new network namespace for the whole process, before any test thread:
// lo up with multicast routed through it, ADDR_A on lo:1 and ADDR_B on lo:2.
std::string enter_namespace() {
    std::string why = netns::enter(ADDR_A, true);
    if (!why.empty()) {
        return why;
    }
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    bool ok = s >= 0 && add_addr(s, "lo:2", ADDR_B);
    why = ok ? "" : std::string("loopback set-up failed: ") + strerror(errno);
    if (s >= 0) {
        close(s);
    }
    return why;
}

class NamespaceEnv : public ::testing::Environment {
public:
    void SetUp() override { g_ns_why = enter_namespace(); }
};
::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new NamespaceEnv);

// A client connected to ip:port from the same address.
int connect_ip(const char *ip, int port, int rcvbuf = 0) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) {
        setsockopt(s, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    }
    sockaddr_in src = sin_of(ip, 0);
    sockaddr_in a = sin_of(ip, port);
    if (bind(s, (sockaddr *)&src, sizeof src) != 0 || connect(s, (sockaddr *)&a, sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

struct ip_client : client {
    ip_client(const char *ip, int port, int rcvbuf = 0) : client(0) {
        shut();
        fd = connect_ip(ip, port, rcvbuf);
    }
};

std::string browse_req(const std::string &id) {
    std::string body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
        "<u:Browse xmlns:u=\"" + CDS + "\"><ObjectID>" + id + "</ObjectID>"
        "<BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
        "<StartingIndex>0</StartingIndex><RequestedCount>10</RequestedCount>"
        "<SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>";
    return "POST /ctl/cds HTTP/1.1\r\nHost: x\r\nUser-Agent: TestTV/1.0\r\nSOAPACTION: \"" + CDS +
           "#Browse\"\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Whether a search client can pick the interface its multicast leaves
// from: qemu-user refuses IP_MULTICAST_IF (ENOPROTOOPT), so under it the
// searches below are left out and the rest of the run still checked.
bool can_pick_multicast_if(const char *ip) {
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    in_addr ifa = sin_of(ip, 0).sin_addr;
    bool ok = u >= 0 && (setsockopt(u, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa) == 0 ||
                         errno != ENOPROTOOPT);
    if (u >= 0) {
        close(u);
    }
    return ok;
}

// The LOCATION of the first M-SEARCH reply that arrives at a client on ip
// within ms, or "". The search is sent again every RESEARCH_MS, as control
// points repeat theirs, so a datagram lost on a busy machine does not
// decide the case (the server answers a sender once a second per ST).
constexpr int RESEARCH_MS = 1100;

std::string search_from(const char *ip, int ms) {
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = sin_of(ip, 0);
    in_addr ifa = a.sin_addr;
    std::string loc;
    if (bind(u, (sockaddr *)&a, sizeof a) == 0 &&
        setsockopt(u, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa) == 0) {
        std::string m = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
                        "MAN: \"ssdp:discover\"\r\nMX: 1\r\nST: upnp:rootdevice\r\n\r\n";
        sockaddr_in g = sin_of(GROUP, SSDP_PORT);
        long long end = now_ms() + ms;
        long long next = 0;
        while (loc.empty() && now_ms() < end) {
            if (now_ms() >= next) {
                sendto(u, m.data(), m.size(), 0, (sockaddr *)&g, sizeof g);
                next = now_ms() + RESEARCH_MS;
            }
            pollfd p{u, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            char buf[2048];
            ssize_t n = recv(u, buf, sizeof buf - 1, 0);
            std::string t(buf, n > 0 ? (size_t)n : 0);
            size_t at = t.find("LOCATION: ");
            if (at != std::string::npos) {
                loc = t.substr(at + 10, t.find("\r\n", at) - at - 10);
            }
        }
    }
    close(u);
    return loc;
}

// The calling thread reads the file system as an ordinary user while it
// lives: setfsuid is per thread, so only this thread's scan is affected.
// ok is false when the mode-000 probe stays readable (no way to drop).
struct as_nobody {
    explicit as_nobody(const std::string &probe) {
        if (geteuid() == 0) {
            setfsgid(65534);
            setfsuid(65534);
            dropped = true;
        }
        ok = access(probe.c_str(), R_OK) != 0 && errno == EACCES;
        int fd = open(probe.c_str(), O_RDONLY);
        ok = ok || fd < 0;
        if (fd >= 0) {
            ok = false;
            close(fd);
        }
    }
    ~as_nobody() {
        if (dropped) {
            setfsuid(0);
            setfsgid(0);
        }
    }
    bool dropped = false;
    bool ok = false;
};

std::string member(const std::string &json, const std::string &name) {
    std::string key = "\"" + name + "\":";
    size_t at = json.find(key);
    if (at == std::string::npos) {
        return "<absent>";
    }
    at += key.size();
    if (json[at] == '"') {
        return json.substr(at + 1, json.find('"', at + 1) - at - 1);
    }
    return json.substr(at, json.find_first_of(",}", at) - at);
}

class EventRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (!g_ns_why.empty()) {
            GTEST_SKIP() << g_ns_why;
        }
        ormex_config("ssdp_disable", "0");
        ormex_config("ssdp_port", nullptr);
        ormex_config("http_workers", "4");
        chmod(tree.root.c_str(), 0755);
        tree.file("movie.mp4", 4 << 20);
        tree.file("song.mp3", 1000);
        tree.file("locked.mp3", 1000);
        tree.file("private/hidden.mp3", 1000);
        chmod(tree.p("locked.mp3").c_str(), 0);
        chmod(tree.p("private").c_str(), 0);
        ASSERT_EQ(0, sink.attach());
    }
    void TearDown() override {
        ormex_set_event_handler(nullptr, nullptr);
        ormex_stop();
        chmod(tree.p("private").c_str(), 0755);
        ormex_config("http_workers", nullptr);
    }
    // Shares the tree as an ordinary user would; the index, or -100 when
    // the process cannot read as one.
    int share() {
        as_nobody n(tree.p("locked.mp3"));
        if (!n.ok) {
            return -100;
        }
        return ormex_add_path(tree.root.c_str());
    }
    tmp_tree tree;
    event_sink sink;
};

TEST_F(EventRun, EveryKindArrivesWithItsMembers) {
    std::atomic<int> didl_ok{0};
    sink.hook = [&](int kind, const char *) {
        if (kind == ORMEX_EV_SCAN_DONE) {
            didl_ok = strstr(ormex_didl_for("0", 0, 10), "dc:title") != nullptr;
        }
    };
    ASSERT_EQ(0, ormex_start(ADDR_A, 0, "Run", nullptr, 0)) << ormex_last_error();
    int port = ormex_http_port();
    int rc = share();
    if (rc == -100) {
        GTEST_SKIP() << "cannot read the tree as an ordinary user";
    }
    ASSERT_EQ(0, rc) << ormex_last_error();
    EXPECT_EQ("2 unreadable folders or files left out, the first: " + tree.p("locked.mp3") +
                  ": permission denied",
              std::string(ormex_last_error()));

    std::string scan = sink.wait_for(ORMEX_EV_SCAN_DONE);
    EXPECT_EQ("0", member(scan, "root"));
    EXPECT_EQ(tree.root, member(scan, "path"));
    EXPECT_EQ("3", member(scan, "objects"));  // the folder, movie and song
    EXPECT_EQ("2", member(scan, "unreadable"));
    EXPECT_EQ("false", member(scan, "truncated"));
    EXPECT_EQ("false", member(scan, "rescan"));
    EXPECT_NE("<absent>", member(scan, "ms"));
    for (const char *p : {"locked.mp3", "private"}) {
        std::string w = sink.wait_for(ORMEX_EV_WARNING, tree.p(p));
        EXPECT_EQ("permission denied", member(w, "reason")) << p;
    }
    std::string meta = sink.wait_for(ORMEX_EV_METADATA_DONE);
    EXPECT_EQ("0", member(meta, "root"));
    EXPECT_EQ("2", member(meta, "items"));
    {
        // A rescan says the same; what cannot be read cannot be shared alone.
        as_nobody n(tree.p("locked.mp3"));
        EXPECT_EQ(0, ormex_rescan());
        EXPECT_EQ("2 unreadable folders or files left out, the first: " + tree.p("locked.mp3") +
                      ": permission denied",
                  std::string(ormex_last_error()));
        EXPECT_EQ(ORMEX_ERR_PATH, ormex_add_path(tree.p("locked.mp3").c_str()));
        EXPECT_EQ("cannot open " + tree.p("locked.mp3") + ": permission denied",
                  std::string(ormex_last_error()));
        EXPECT_EQ(ORMEX_ERR_PATH, ormex_add_path(tree.p("private").c_str()));
        EXPECT_EQ("cannot list " + tree.p("private") + ": permission denied",
                  std::string(ormex_last_error()));
        // A file shared alone owns nothing else of its folder: nothing to report.
        EXPECT_EQ(1, ormex_add_path(tree.p("movie.mp4").c_str()));
        EXPECT_STREQ("", ormex_last_error());
    }
    EXPECT_EQ("0", member(sink.wait_for(ORMEX_EV_SCAN_DONE, "\"root\":1"), "unreadable"));
    std::string rescan = sink.wait_for(ORMEX_EV_SCAN_DONE, "\"rescan\":true");
    EXPECT_EQ("2", member(rescan, "unreadable"));

    ip_client c(ADDR_A, port);
    response br = c.ask(browse_req("0"));
    ASSERT_EQ(200, br.status);
    std::string cl = sink.wait_for(ORMEX_EV_CLIENT);
    EXPECT_EQ(ADDR_A, member(cl, "peer"));
    EXPECT_EQ("TestTV/1.0", member(cl, "user_agent"));
    EXPECT_EQ(1, didl_ok.load()) << "the handler's own Browse";

    std::string id = ormex_object_id_for_path(("D:" + tree.root + "|movie.mp4").c_str());
    response full = c.ask("GET /m/" + id + ".mp4 HTTP/1.1\r\nHost: x\r\nUser-Agent: TestTV/1.0\r\n\r\n", 10000);
    ASSERT_EQ(200, full.status);
    ASSERT_EQ((size_t)4 << 20, full.body.size());
    std::string st = sink.wait_for(ORMEX_EV_STREAM_START, id);
    EXPECT_EQ(ADDR_A, member(st, "peer"));
    EXPECT_EQ("TestTV/1.0", member(st, "user_agent"));
    EXPECT_EQ("movie", member(st, "title"));
    EXPECT_EQ("0-4194303/4194304", member(st, "range"));
    std::string end = sink.wait_for(ORMEX_EV_STREAM_END, "\"done\"");
    EXPECT_EQ("4194304", member(end, "bytes"));
    EXPECT_EQ(id, member(end, "object_id"));

    {
        ip_client cut(ADDR_A, port, 4096);
        ASSERT_TRUE(cut.send("GET /m/" + id + ".mp4 HTTP/1.1\r\nHost: x\r\nRange: bytes=1000-\r\n\r\n"));
        ASSERT_EQ(1, cut.fill(2000));
    }
    std::string cutend = sink.wait_for(ORMEX_EV_STREAM_END, "\"closed\"", 5000);
    EXPECT_EQ("1000-4194303/4194304", member(cutend, "range"));
    EXPECT_LT(std::stoll(member(cutend, "bytes")), 4194304 - 1000);

    std::string sub = "SUBSCRIBE /evt/cds HTTP/1.1\r\nHost: x\r\nCALLBACK: <http://" +
                      std::string(ADDR_A) + ":9/>\r\nNT: upnp:event\r\nTIMEOUT: Second-300\r\n\r\n";
    response sr = c.ask(sub);
    ASSERT_EQ(200, sr.status);
    std::string sid = sr.get("sid");
    std::string se = sink.wait_for(ORMEX_EV_SUBSCRIBED, sid);
    EXPECT_EQ(ADDR_A, member(se, "peer"));
    EXPECT_EQ("cds", member(se, "service"));
    ASSERT_EQ(200, c.ask("UNSUBSCRIBE /evt/cds HTTP/1.1\r\nHost: x\r\nSID: " + sid + "\r\n\r\n").status);
    std::string un = sink.wait_for(ORMEX_EV_UNSUBSCRIBED, sid);
    EXPECT_EQ("false", member(un, "expired"));
    EXPECT_EQ("cds", member(un, "service"));

    // A callback that refuses every event ends the subscription: expired.
    ormex_config("event_moderation_ms", "0");
    response sr2 = c.ask(sub);
    ASSERT_EQ(200, sr2.status);
    std::string sid2 = sr2.get("sid");
    tmp_tree other;
    other.file("x.mp3", 10);
    for (int i = 0; i < 6 && sink.wait_for(ORMEX_EV_UNSUBSCRIBED, sid2, 300).empty(); i++) {
        ormex_add_path(other.root.c_str());
        ormex_remove_path(other.root.c_str());
    }
    std::string gone = sink.wait_for(ORMEX_EV_UNSUBSCRIBED, sid2, 3000);
    EXPECT_EQ("true", member(gone, "expired"));
    ormex_config("event_moderation_ms", nullptr);

    ASSERT_EQ(0, ormex_set_address(ADDR_B)) << ormex_last_error();
    std::string ad = sink.wait_for(ORMEX_EV_ADDRESS);
    EXPECT_EQ(ADDR_B, member(ad, "address"));
    EXPECT_EQ(ADDR_A, member(ad, "previous"));
    EXPECT_EQ("moved", member(ad, "reason"));

    for (const event_rec &e : sink.all()) {
        EXPECT_EQ(0u, e.json.find("{\"event\":\"")) << e.json;
        EXPECT_EQ(std::string::npos, e.json.find("dropped")) << e.json;
    }
}

// The move keeps every identifier, the metadata and the counters; the
// other segment finds the new address by search within a second and can
// browse it; a failed move (an address not on this device) leaves the old
// one in use.
TEST_F(EventRun, MoveKeepsTheContentAndIsFoundOnTheNewSegment) {
    ASSERT_EQ(0, ormex_start(ADDR_A, 0, "Move", nullptr, 0)) << ormex_last_error();
    int port = ormex_http_port();
    ASSERT_EQ(0, ormex_add_path(tree.root.c_str())) << ormex_last_error();
    ASSERT_NE("", sink.wait_for(ORMEX_EV_METADATA_DONE));
    std::string id = ormex_object_id_for_path(("D:" + tree.root + "|song.mp3").c_str());
    std::string root_id = ormex_object_id_for_path(("D:" + tree.root + "|").c_str());
    std::string before = ormex_didl_for(root_id.c_str(), 0, 10);
    int suid = ormex_system_update_id();
    EXPECT_EQ("", search_from(ADDR_B, 1200)) << "the other segment is not answered before the move";

    EXPECT_EQ(ORMEX_ERR_NET, ormex_set_address("10.99.0.1"));
    EXPECT_NE(std::string::npos, std::string(ormex_last_error()).find("address not available"))
        << ormex_last_error();
    EXPECT_NE(std::string::npos, std::string(ormex_description_url()).find(ADDR_A));
    EXPECT_EQ(ORMEX_ERR_ARG, ormex_set_address("0.0.0.0"));

    ASSERT_EQ(0, ormex_set_address(ADDR_B)) << ormex_last_error();
    EXPECT_EQ(port, ormex_http_port());
    EXPECT_EQ("http://" + std::string(ADDR_B) + ":" + std::to_string(port) + "/description.xml",
              ormex_description_url());
    // The reply leaves at a random moment within the search's MX (1 s); the
    // new SSDP thread takes the search after its first two alive bursts.
    if (can_pick_multicast_if(ADDR_B)) {
        std::string loc = search_from(ADDR_B, 3500);
        EXPECT_EQ(ormex_description_url(), loc);
    } else {
        printf("search on the new segment not checked: the system refuses IP_MULTICAST_IF\n");
    }
    EXPECT_EQ(suid, ormex_system_update_id());
    std::string after = ormex_didl_for(root_id.c_str(), 0, 10);
    std::string old_base = "http://" + std::string(ADDR_A) + ":" + std::to_string(port);
    std::string new_base = "http://" + std::string(ADDR_B) + ":" + std::to_string(port);
    for (size_t at; (at = before.find(old_base)) != std::string::npos;) {
        before.replace(at, old_base.size(), new_base);
    }
    EXPECT_EQ(before, after) << "same identifiers and metadata, links on the new address";

    ip_client c(ADDR_B, port);
    response br = c.ask(browse_req(root_id));
    ASSERT_EQ(200, br.status);
    EXPECT_NE(std::string::npos, br.body.find(id));
    EXPECT_NE(std::string::npos, br.body.find(new_base + "/m/" + id));
    EXPECT_LT(connect_ip(ADDR_A, port), 0) << "the old listener is closed";
}

// An address that leaves the device while the server is bound to it is
// reported as gone, so the host knows to move the server.
TEST_F(EventRun, AnAddressThatLeavesIsReportedGone) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_TRUE(add_addr(s, "lo:3", "10.79.0.1")) << strerror(errno);
    ASSERT_EQ(0, ormex_start("10.79.0.1", 0, "Gone", nullptr, 0)) << ormex_last_error();
    ifreq r = {};
    snprintf(r.ifr_name, sizeof r.ifr_name, "lo:3");
    ASSERT_EQ(0, ioctl(s, SIOCGIFFLAGS, &r));
    r.ifr_flags = (short)(r.ifr_flags & ~IFF_UP);
    ASSERT_EQ(0, ioctl(s, SIOCSIFFLAGS, &r)) << strerror(errno);  // takes the alias away
    close(s);
    std::string ev = sink.wait_for(ORMEX_EV_ADDRESS, "", ADDRESS_CHECK_MS + 3000);
    EXPECT_EQ("gone", member(ev, "reason"));
    EXPECT_EQ("10.79.0.1", member(ev, "address"));
}

}  // namespace
