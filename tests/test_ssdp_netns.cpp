// SSDP on the wire, inside a private network namespace that this process
// makes for itself (loopback only, multicast on, 224.0.0.0/4 routed on lo):
// the alive and byebye bursts, M-SEARCH replies and their timing, MX
// clamping, ignored datagrams, the reply queue with its share per sender,
// unicast searches and the segment rule.
// Without the rights to make the namespace every test is skipped.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ormex_internal.h"
#include "netns.h"
#include "ssdp_text.h"

namespace {

const char *const GROUP = "239.255.255.250";
const char *const OFF_SEGMENT = "10.77.0.1";  // a second address on lo, outside 127/8
const char *const NTS[5] = {"upnp:rootdevice", nullptr, "urn:schemas-upnp-org:device:MediaServer:1",
                            "urn:schemas-upnp-org:service:ContentDirectory:1",
                            "urn:schemas-upnp-org:service:ConnectionManager:1"};

bool g_ns_ok = false;
std::string g_ns_why = "namespace not set up";

uint64_t now_ms() {
    using namespace std::chrono;
    return (uint64_t)duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

using netns::sin_of;

// Enters a new network namespace (this thread, and every thread it starts
// later) and prepares its loopback. Runs before any test thread exists.
std::string enter_namespace() {
    return netns::enter(OFF_SEGMENT, true);
}

class NamespaceEnv : public ::testing::Environment {
  public:
    void SetUp() override {
        g_ns_why = enter_namespace();
        g_ns_ok = g_ns_why.empty();
    }
};
::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new NamespaceEnv);

struct dgram {
    std::string text;
    uint64_t at;
    sockaddr_in from;
};

struct udp {
    int fd = -1;
    udp() = default;
    udp(const udp &) = delete;
    udp &operator=(const udp &) = delete;
    ~udp() {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// A search client on ip:0 whose multicast leaves from ip. A system that
// does not know IP_MULTICAST_IF at all (qemu-user refuses it with
// ENOPROTOOPT) cannot send from a chosen interface: the test is skipped.
void open_client(udp *u, const char *ip) {
    u->fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(u->fd, 0);
    sockaddr_in a = sin_of(ip, 0);
    ASSERT_EQ(0, bind(u->fd, (sockaddr *)&a, sizeof a)) << ip << ": " << strerror(errno);
    in_addr ifa = a.sin_addr;
    int r = setsockopt(u->fd, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa);
    if (r != 0 && errno == ENOPROTOOPT) {
        GTEST_SKIP() << "the system refuses IP_MULTICAST_IF (ENOPROTOOPT), as an emulator "
                        "without it does: a search client cannot pick its interface";
    }
    ASSERT_EQ(0, r) << strerror(errno);
}

// open_client, ending the test when the client could not be made.
#define OPEN_CLIENT(u, ip)                                                       \
    do {                                                                         \
        open_client(u, ip);                                                      \
        if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped()) { \
            return;                                                              \
        }                                                                        \
    } while (0)

// A member of the group on lo, seeing what the server multicasts.
void open_listener(udp *u, int port) {
    u->fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(u->fd, 0);
    int one = 1;
    setsockopt(u->fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(u->fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a = sin_of(GROUP, port);
    ASSERT_EQ(0, bind(u->fd, (sockaddr *)&a, sizeof a)) << strerror(errno);
    ip_mreq mr = {};
    inet_pton(AF_INET, GROUP, &mr.imr_multiaddr);
    inet_pton(AF_INET, "127.0.0.1", &mr.imr_interface);
    ASSERT_EQ(0, setsockopt(u->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mr, sizeof mr));
    int off = 0;
    setsockopt(u->fd, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
}

void send_text(int fd, const std::string &t, int port) {
    sockaddr_in g = sin_of(GROUP, port);
    ASSERT_EQ((ssize_t)t.size(), sendto(fd, t.data(), t.size(), 0, (sockaddr *)&g, sizeof g));
}

// Everything that arrives on fds for ms milliseconds (at most 512 each).
std::vector<std::vector<dgram>> collect(const std::vector<int> &fds, int ms) {
    std::vector<std::vector<dgram>> out(fds.size());
    uint64_t end = now_ms() + (uint64_t)ms;
    for (int round = 0; round < 100000; round++) {
        uint64_t t = now_ms();
        if (t >= end) {
            break;
        }
        std::vector<pollfd> p;
        for (int fd : fds) {
            p.push_back(pollfd{fd, POLLIN, 0});
        }
        if (poll(p.data(), p.size(), (int)(end - t)) <= 0) {
            continue;
        }
        for (size_t i = 0; i < p.size(); i++) {
            if ((p[i].revents & POLLIN) == 0 || out[i].size() >= 512) {
                continue;
            }
            char buf[4096];
            dgram d = {};
            socklen_t fl = sizeof d.from;
            ssize_t r = recvfrom(fds[i], buf, sizeof buf, 0, (sockaddr *)&d.from, &fl);
            if (r >= 0) {
                d.text.assign(buf, (size_t)r);
                d.at = now_ms();
                out[i].push_back(d);
            }
        }
    }
    return out;
}

std::vector<dgram> collect1(int fd, int ms) {
    return collect(std::vector<int>{fd}, ms)[0];
}

std::string msearch(const std::string &st, const std::string &mx) {
    return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: " +
           mx + "\r\nST: " + st + "\r\n\r\n";
}

std::string header(const std::string &msg, const char *name) {
    char v[512];
    return msg_header(msg.data(), msg.size(), name, v, sizeof v) == 0 ? v : "<absent>";
}

std::string usn_of(const std::string &udn, const std::string &st) {
    return st.compare(0, 5, "uuid:") == 0 ? udn : udn + "::" + st;
}

std::string server_hdr() {
    return std::string(plat_os_name()) + " UPnP/1.1 meravox-dms/1.0.0";
}

class SsdpNet : public ::testing::Test {
  protected:
    int port = 0;
    udp listener;
    std::string udn;
    std::string loc;
    sockaddr_in tx = {};  // where the server's multicast came from

    void SetUp() override {
        if (!g_ns_ok) {
            GTEST_SKIP() << "SSDP network tests skipped: " << g_ns_why;
        }
        static int next_port = 41900;
        port = next_port++;
        ASSERT_EQ(0, ormex_config("ssdp_port", std::to_string(port).c_str()));
        ASSERT_EQ(0, ormex_config("http_workers", "2"));
        open_listener(&listener, port);
    }
    void TearDown() override {
        ormex_stop();
        ormex_config("ssdp_port", nullptr);
        ormex_config("http_workers", nullptr);
        ormex_config("ssdp_disable", nullptr);
    }
    // Starts the server and takes in its two alive bursts.
    std::vector<dgram> start() {
        EXPECT_EQ(0, ormex_start("127.0.0.1", 0, "SSDP test", nullptr, 0)) << ormex_last_error();
        udn = ormex_udn();
        loc = ormex_description_url();
        std::vector<dgram> got = collect1(listener.fd, 400);
        if (!got.empty()) {
            tx = got[0].from;
        }
        return got;
    }
    std::string notify(const std::string &nt, bool alive) const {
        std::string host = std::string(GROUP) + ":" + std::to_string(port);
        std::string boot = std::to_string((long long)g_bootid);
        if (alive) {
            return "NOTIFY * HTTP/1.1\r\nHOST: " + host + "\r\nCACHE-CONTROL: max-age=1800\r\n" +
                   "LOCATION: " + loc + "\r\nNT: " + nt + "\r\nNTS: ssdp:alive\r\nSERVER: " +
                   server_hdr() + "\r\nUSN: " + usn_of(udn, nt) + "\r\nBOOTID.UPNP.ORG: " + boot +
                   "\r\nCONFIGID.UPNP.ORG: 1\r\n\r\n";
        }
        return "NOTIFY * HTTP/1.1\r\nHOST: " + host + "\r\nNT: " + nt +
               "\r\nNTS: ssdp:byebye\r\nUSN: " + usn_of(udn, nt) + "\r\nBOOTID.UPNP.ORG: " + boot +
               "\r\nCONFIGID.UPNP.ORG: 1\r\n\r\n";
    }
    // Checks one reply byte for byte (DATE by its form) and that it left
    // from the socket that multicasts.
    void check_reply(const dgram &d, const std::string &st) const {
        std::string want = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nDATE: @\r\nEXT:\r\n"
                           "LOCATION: " + loc + "\r\nSERVER: " + server_hdr() + "\r\nST: " + st +
                           "\r\nUSN: " + usn_of(udn, st) + "\r\nBOOTID.UPNP.ORG: " +
                           std::to_string((long long)g_bootid) +
                           "\r\nCONFIGID.UPNP.ORG: 1\r\nContent-Length: 0\r\n\r\n";
        EXPECT_EQ(want, ssdptest::mask_date(d.text));
        EXPECT_EQ(tx.sin_addr.s_addr, d.from.sin_addr.s_addr);
        EXPECT_EQ(tx.sin_port, d.from.sin_port) << "reply not sent from the multicasting socket";
    }
    std::string nt_at(int i) const {
        return NTS[i] != nullptr ? NTS[i] : udn;
    }
};

TEST_F(SsdpNet, AliveBurstsAtStartByebyeBurstsAtStop) {
    std::vector<dgram> alive = start();
    ASSERT_EQ(10u, alive.size());
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(notify(nt_at(i % 5), true), alive[i].text) << i;
        EXPECT_EQ(alive[0].from.sin_port, alive[i].from.sin_port);
    }
    EXPECT_EQ(htonl(INADDR_LOOPBACK), tx.sin_addr.s_addr);
    EXPECT_LE(alive[4].at - alive[0].at, 50u);
    EXPECT_GE(alive[5].at - alive[4].at, 90u) << "second burst 100 ms after the first";

    // A search still pending at the stop gets no reply and doesn't delay it.
    udp c;
    OPEN_CLIENT(&c, "127.0.0.1");
    send_text(c.fd, msearch("ssdp:all", "5"), port);
    collect1(listener.fd, 30);  // the search itself, seen by the group member
    // Stopped from another thread so the bursts are timed as they arrive.
    uint64_t t0 = now_ms();
    uint64_t took = 0;
    std::thread stopper([&took, t0] {
        ormex_stop();
        took = now_ms() - t0;
    });
    std::vector<dgram> bye = collect1(listener.fd, 600);
    stopper.join();
    EXPECT_LT(took, 1500u);
    ASSERT_EQ(10u, bye.size());
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(notify(nt_at(i % 5), false), bye[i].text) << i;
        EXPECT_EQ(tx.sin_port, bye[i].from.sin_port);
    }
    EXPECT_GE(bye[5].at - bye[4].at, 40u) << "second byebye burst 50 ms after the first";
}

// Whatever MX asks for (5 is what TVs send), every reply leaves within the
// first second, so a searcher lists the server without waiting out MX.
TEST_F(SsdpNet, SearchAllGetsFiveRepliesWithinASecond) {
    ASSERT_EQ(10u, start().size());
    std::vector<std::string> want;
    for (int i = 0; i < 5; i++) {
        want.push_back(nt_at(i));
    }
    std::sort(want.begin(), want.end());
    for (const char *mx : {"5", "1"}) {
        udp c;
        OPEN_CLIENT(&c, "127.0.0.1");
        uint64_t sent = now_ms();
        send_text(c.fd, msearch("ssdp:all", mx), port);
        std::vector<dgram> got = collect1(c.fd, 1300);
        ASSERT_EQ(5u, got.size()) << "MX " << mx;
        std::vector<std::string> sts;
        for (const dgram &d : got) {
            EXPECT_LE(d.at - sent, 1200u) << "MX " << mx;
            std::string st = header(d.text, "ST");
            sts.push_back(st);
            check_reply(d, st);
        }
        std::sort(sts.begin(), sts.end());
        EXPECT_EQ(want, sts) << "MX " << mx;
    }

    // Offline replies while running carry the running identity.
    std::string text = ormex_ssdp_responses(msearch("upnp:rootdevice", "1").c_str());
    EXPECT_EQ(1, ormex_last_code());
    EXPECT_EQ(loc, header(text, "LOCATION"));
    EXPECT_EQ(usn_of(udn, "upnp:rootdevice"), header(text, "USN"));
    EXPECT_EQ(std::to_string((long long)g_bootid), header(text, "BOOTID.UPNP.ORG"));
}

TEST_F(SsdpNet, EachSingleTargetAndNoOther) {
    ASSERT_EQ(10u, start().size());
    std::vector<std::string> sts;
    for (int i = 0; i < 5; i++) {
        sts.push_back(nt_at(i));
    }
    sts.push_back("urn:schemas-upnp-org:device:MediaServer:2");
    std::string upper = udn;
    for (char &ch : upper) {
        ch = (char)toupper((unsigned char)ch);
    }
    sts.push_back(upper);
    udp c[7];
    std::vector<int> fds;
    for (size_t i = 0; i < sts.size(); i++) {
        OPEN_CLIENT(&c[i], "127.0.0.1");
        send_text(c[i].fd, msearch(sts[i], "1"), port);
        fds.push_back(c[i].fd);
    }
    std::vector<std::vector<dgram>> got = collect(fds, 1300);
    for (size_t i = 0; i < 5; i++) {
        ASSERT_EQ(1u, got[i].size()) << sts[i];
        check_reply(got[i][0], sts[i]);
    }
    EXPECT_EQ(0u, got[5].size()) << "version 2 is not answered";
    EXPECT_EQ(0u, got[6].size()) << "the UDN in another letter case is not answered";
}

// MX below 1 counts as 1 and above 5 as 5: all are valid searches, answered
// within the same first second.
TEST_F(SsdpNet, MxOutOfRangeIsClampedAndAnswered) {
    ASSERT_EQ(10u, start().size());
    const char *mx[3] = {"0", "-4", "120"};
    udp c[3];
    std::vector<int> fds;
    uint64_t sent = now_ms();
    for (int i = 0; i < 3; i++) {
        OPEN_CLIENT(&c[i], ("127.0.0." + std::to_string(40 + i)).c_str());  // each within its share
        send_text(c[i].fd, msearch("ssdp:all", mx[i]), port);
        fds.push_back(c[i].fd);
    }
    std::vector<std::vector<dgram>> got = collect(fds, 1300);
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(5u, got[i].size()) << "MX " << mx[i];
        for (const dgram &d : got[i]) {
            EXPECT_LE(d.at - sent, 1200u) << "MX " << mx[i];
        }
    }
}

TEST_F(SsdpNet, InvalidDatagramsAreIgnored) {
    ASSERT_EQ(10u, start().size());
    std::string pad = "X-PAD: " + std::string(2100, 'p') + "\r\n";
    std::vector<std::string> bad = {
        "",
        "M-SEARCH ",
        "m-search * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ssdp:all\r\n\r\n",
        "M-SEARCH * HTTP/1.1\r\nMAN: ssdp:discover\r\nMX: 1\r\nST: ssdp:all\r\n\r\n",
        "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: ssdp:all\r\n\r\n",
        msearch("ssdp:all", "3x"),
        msearch("ssdp:all", ""),
        // Cut at 2047 bytes, which loses its MX.
        "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: ssdp:all\r\n" + pad + "MX: 1\r\n\r\n",
    };
    udp c[9];
    std::vector<int> fds;
    for (size_t i = 0; i < bad.size(); i++) {
        OPEN_CLIENT(&c[i], "127.0.0.1");
        send_text(c[i].fd, bad[i], port);
        fds.push_back(c[i].fd);
    }
    // Oversize but whole within the first 2047 bytes: still answered.
    size_t last = bad.size();
    OPEN_CLIENT(&c[last], "127.0.0.1");
    send_text(c[last].fd, msearch("upnp:rootdevice", "1") + pad, port);
    fds.push_back(c[last].fd);
    std::vector<std::vector<dgram>> got = collect(fds, 1300);
    for (size_t i = 0; i < bad.size(); i++) {
        EXPECT_EQ(0u, got[i].size()) << "answered: " << bad[i].substr(0, 80);
    }
    ASSERT_EQ(1u, got[last].size());
    check_reply(got[last][0], "upnp:rootdevice");
}

// Fourteen searches for everything with MX 5 at once, each from an address
// of its own: the queue holds 64 replies, shared fairly (the later
// searches take the newest replies of the senders with the most, so each
// sender gets four or five); once replies have gone, searches are taken
// again. The replies spread over one second, so a
// run where one left within the burst is likely and is repeated.
TEST_F(SsdpNet, ReplyQueueHoldsSixtyFour) {
    ASSERT_EQ(10u, start().size());
    bool judged = false;
    for (int attempt = 0; attempt < 12 && !judged; attempt++) {
        udp c[14];
        std::vector<int> fds;
        for (int i = 0; i < 14; i++) {
            // Fresh addresses each attempt: what an address was sent lately
            // counts in its share.
            OPEN_CLIENT(&c[i], ("127.0.0." + std::to_string(10 + attempt * 14 + i)).c_str());
            fds.push_back(c[i].fd);
        }
        std::string m = msearch("ssdp:all", "5");
        for (int i = 0; i < 14; i++) {
            send_text(c[i].fd, m, port);
        }
        uint64_t sent = now_ms();
        std::vector<std::vector<dgram>> got = collect(fds, 1300);
        // A reply due within the burst frees a slot early; that run proves
        // nothing about the limit, so it is repeated.
        bool early = false;
        for (const std::vector<dgram> &g : got) {
            for (const dgram &d : g) {
                early = early || d.at < sent + 10;
            }
        }
        if (early) {
            continue;
        }
        judged = true;
        size_t total = 0;
        for (int i = 0; i < 14; i++) {
            EXPECT_GE(got[i].size(), 4u) << "search " << i;
            EXPECT_LE(got[i].size(), 5u) << "search " << i;
            total += got[i].size();
        }
        EXPECT_EQ((size_t)MAX_SSDP_REPLIES, total);
    }
    ASSERT_TRUE(judged) << "every attempt had a reply due within the burst";
    udp again;
    OPEN_CLIENT(&again, "127.0.0.1");
    send_text(again.fd, msearch("ssdp:all", "1"), port);
    EXPECT_EQ(5u, collect1(again.fd, 1300).size());
}

// One address sends 200 searches a second, from many ports; another
// address searching meanwhile gets all its replies, and so does the
// flooder, once per target and port however often it asked.
TEST_F(SsdpNet, FloodFromOneSenderLeavesRoomForOthers) {
    ASSERT_EQ(10u, start().size());
    udp flood[4];
    for (udp &f : flood) {
        OPEN_CLIENT(&f, "127.0.0.20");
    }
    std::string all5 = msearch("ssdp:all", "5");
    std::atomic<bool> stop{false};
    std::thread flooder([&] {
        uint64_t end = now_ms() + 3000;
        for (int i = 0; i < 600 && !stop.load() && now_ms() < end; i++) {
            const std::string &m = i % 3 == 0 ? all5 : msearch(nt_at(i % 5), "5");
            sockaddr_in g = sin_of(GROUP, port);
            sendto(flood[i % 4].fd, m.data(), m.size(), 0, (sockaddr *)&g, sizeof g);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the queue is under siege
    udp c;
    OPEN_CLIENT(&c, "127.0.0.30");
    send_text(c.fd, msearch("ssdp:all", "1"), port);
    std::vector<dgram> got = collect1(c.fd, 1300);
    stop = true;
    flooder.join();
    ASSERT_EQ(5u, got.size()) << "the second sender's search was crowded out";
    std::set<std::string> sts;
    for (const dgram &d : got) {
        sts.insert(header(d.text, "ST"));
    }
    EXPECT_EQ(5u, sts.size());
    // Whatever it asked, the flooder never has more than its share pending:
    // once what already arrived is drained, at most that many follow.
    std::vector<int> fds;
    for (udp &f : flood) {
        fds.push_back(f.fd);
        char sink[4096];
        while (recv(f.fd, sink, sizeof sink, MSG_DONTWAIT) >= 0) {
        }
    }
    std::vector<std::vector<dgram>> fl = collect(fds, 1300);
    size_t after = 0;
    for (const std::vector<dgram> &v : fl) {
        after += v.size();
    }
    EXPECT_LE(after, (size_t)SSDP_PER_SOURCE) << "replies still due to the flooder after it stopped";
}

// 150 addresses search for everything over and over; a control point that
// searches for the server's type meanwhile is answered within its MX, and
// no flooder is sent the same reply more than once a second.
TEST_F(SsdpNet, CrowdOfSendersLeavesRoomForAControlPoint) {
    ASSERT_EQ(10u, start().size());
    constexpr int CROWD = 150;
    std::vector<std::unique_ptr<udp>> crowd;
    std::vector<int> fds;
    for (int i = 0; i < CROWD; i++) {
        crowd.emplace_back(new udp);
        OPEN_CLIENT(crowd.back().get(), ("127.0.1." + std::to_string(i + 1)).c_str());
        fds.push_back(crowd.back()->fd);
    }
    std::string all5 = msearch("ssdp:all", "5");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Instrumented, the server reads datagrams several times slower: at the
    // plain rate the kernel's receive queue overflows and drops the control
    // point's search before any queue of the server sees it. A round every
    // 40 ms still keeps its reply queue full many times over.
    constexpr int FLOOD_PAUSE_MS = 40;
#else
    constexpr int FLOOD_PAUSE_MS = 10;
#endif
    std::atomic<bool> stop{false};
    std::thread flooder([&, senders = fds] {
        sockaddr_in g = sin_of(GROUP, port);
        uint64_t end = now_ms() + 6000;
        for (int round = 0; round < 400 && !stop.load() && now_ms() < end; round++) {
            for (int fd : senders) {
                sendto(fd, all5.data(), all5.size(), 0, (sockaddr *)&g, sizeof g);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(FLOOD_PAUSE_MS));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the queue is full
    udp c;
    OPEN_CLIENT(&c, "127.0.0.30");
    const std::string st = "urn:schemas-upnp-org:device:MediaServer:1";
    uint64_t sent = now_ms();
    send_text(c.fd, msearch(st, "3"), port);
    // Read together, so each arrival time is the sending time.
    fds.push_back(c.fd);
    std::vector<std::vector<dgram>> floods = collect(fds, 3000);
    stop = true;
    flooder.join();
    std::vector<dgram> got = floods.back();
    floods.pop_back();
    ASSERT_EQ(1u, got.size()) << "the control point was crowded out";
    EXPECT_EQ(st, header(got[0].text, "ST"));
    EXPECT_LT(got[0].at - sent, 3000u);
    // Over the 3 s read, one reply per target and second at most: four
    // (arrival times lag under the flood, so they are counted, not spaced).
    for (const std::vector<dgram> &v : floods) {
        std::map<std::string, int> per_st;
        for (const dgram &d : v) {
            per_st[header(d.text, "ST")]++;
        }
        for (const auto &e : per_st) {
            EXPECT_LE(e.second, 4) << e.first << " more than once a second";
        }
    }
}

// A search sent to the device's own address and the SSDP port (no MX
// needed) is answered at once, to the sender's address and port, from the
// socket that multicasts; one off the segment is not.
TEST_F(SsdpNet, UnicastSearchIsAnsweredAtOnce) {
    ASSERT_EQ(10u, start().size());
    const std::string no_mx =
        "M-SEARCH * HTTP/1.1\r\nHOST: 127.0.0.1:" + std::to_string(port) +
        "\r\nMAN: \"ssdp:discover\"\r\nST: ssdp:all\r\nUSER-AGENT: test UPnP/1.1 x/1\r\n\r\n";
    for (const std::string &m : {no_mx, msearch("upnp:rootdevice", "5")}) {
        udp c;
        OPEN_CLIENT(&c, "127.0.0.1");
        sockaddr_in me = sin_of("127.0.0.1", port);
        uint64_t sent = now_ms();
        ASSERT_EQ((ssize_t)m.size(), sendto(c.fd, m.data(), m.size(), 0, (sockaddr *)&me, sizeof me));
        std::vector<dgram> got = collect1(c.fd, 600);
        size_t want = m == no_mx ? 5u : 1u;
        ASSERT_EQ(want, got.size()) << m;
        for (const dgram &d : got) {
            EXPECT_LE(d.at - sent, 150u) << "no random delay for a unicast search";
            check_reply(d, header(d.text, "ST"));
        }
    }
    udp off;
    OPEN_CLIENT(&off, OFF_SEGMENT);
    sockaddr_in me = sin_of("127.0.0.1", port);
    sendto(off.fd, no_mx.data(), no_mx.size(), 0, (sockaddr *)&me, sizeof me);
    EXPECT_EQ(0u, collect1(off.fd, 400).size());
    // The group socket still wants MX.
    udp g;
    OPEN_CLIENT(&g, "127.0.0.1");
    send_text(g.fd, no_mx, port);
    EXPECT_EQ(0u, collect1(g.fd, 1200).size());
}

// Only senders on the segment of the bound address (127.0.0.0/8 here) are
// answered, so the server can't be made to send at other networks.
TEST_F(SsdpNet, SenderOffTheSegmentIsIgnored) {
    ASSERT_EQ(10u, start().size());
    udp off;
    udp on;
    OPEN_CLIENT(&off, OFF_SEGMENT);
    OPEN_CLIENT(&on, "127.0.0.2");
    send_text(off.fd, msearch("ssdp:all", "1"), port);
    send_text(on.fd, msearch("ssdp:all", "1"), port);
    std::vector<std::vector<dgram>> got = collect({off.fd, on.fd}, 1300);
    EXPECT_EQ(0u, got[0].size());
    EXPECT_EQ(5u, got[1].size());
    // The search did reach the group: a member sees it.
    int seen = 0;
    for (const dgram &d : collect1(listener.fd, 10)) {
        seen += d.text.compare(0, 8, "M-SEARCH") == 0 ? 1 : 0;
    }
    EXPECT_EQ(2, seen);
}

// A port held by a socket that does not share it makes the SSDP open fail:
// the start fails whole and leaves nothing open behind it.
TEST_F(SsdpNet, SocketFailureFailsTheStart) {
    udp hog;
    hog.fd = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(hog.fd, 0);
    sockaddr_in a = sin_of(GROUP, port + 1000);
    ASSERT_EQ(0, bind(hog.fd, (sockaddr *)&a, sizeof a)) << strerror(errno);
    ASSERT_EQ(0, ormex_config("ssdp_port", std::to_string(port + 1000).c_str()));
    EXPECT_EQ(-3, ormex_start("127.0.0.1", 0, "SSDP test", nullptr, 0));
    std::string want = "SSDP socket on 127.0.0.1 for 239.255.255.250:" + std::to_string(port + 1000) +
                       ": address already in use";
    EXPECT_EQ(want, ormex_last_error());
    EXPECT_EQ(0, ormex_is_running());
    close(hog.fd);
    hog.fd = -1;
    ASSERT_EQ(0, ormex_start("127.0.0.1", 0, "SSDP test", nullptr, 0)) << ormex_last_error();
}

TEST_F(SsdpNet, DisabledSendsNothing) {
    ASSERT_EQ(0, ormex_config("ssdp_disable", "1"));
    EXPECT_EQ(0u, start().size());
    udp c;
    OPEN_CLIENT(&c, "127.0.0.1");
    send_text(c.fd, msearch("ssdp:all", "1"), port);
    EXPECT_EQ(0u, collect1(c.fd, 1200).size());
    ormex_stop();
    int bye = 0;
    for (const dgram &d : collect1(listener.fd, 200)) {
        bye += d.text.compare(0, 6, "NOTIFY") == 0 ? 1 : 0;
    }
    EXPECT_EQ(0, bye);
    std::string m = msearch("ssdp:all", "1");
    ormex_ssdp_responses(m.c_str());
    EXPECT_EQ(5, ormex_last_code()) << "offline replies work without SSDP";
}

}  // namespace
