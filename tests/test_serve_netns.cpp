// ormex-serve --bind auto following the network, inside a private network
// namespace that this process makes for itself: a veth pair stands in for
// the machine's network card, its address is replaced while the server
// runs, and the server must answer M-SEARCH and Browse on the new address
// and say that it moved. Without the rights to make the namespace the test
// is skipped.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "netns.h"
#include "serve_child.h"

namespace {

using namespace serve_test;

const char *const FIRST = "10.91.0.1";
const char *const SECOND = "10.92.0.1";

// Enters a new network namespace with lo up and a veth pair, the first
// address on its one end. "" on success, else why not.
std::string make_network() {
    if (unshare(CLONE_NEWNET) != 0)
        return std::string("unshare(CLONE_NEWNET) failed: ") + strerror(errno) +
               " (needs root or CAP_SYS_ADMIN)";
    std::string cmd = std::string("ip link set lo up && ip link add ov0 type veth peer name ov1 && "
                                  "ip link set ov0 multicast on up && ip link set ov1 up && "
                                  "ip addr add ") + FIRST + "/24 dev ov0 && "
                                  "ip route add 224.0.0.0/4 dev ov0";
    if (system((cmd + " 2>/dev/null").c_str()) != 0)
        return "cannot make a veth pair in the namespace (ip from iproute2, veth support)";
    return "";
}

// A unicast M-SEARCH to addr's SSDP port; the reply, or "" within ms.
std::string msearch(const char *addr, int ms) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to = netns::sin_of(addr, 1900);
    std::string req = std::string("M-SEARCH * HTTP/1.1\r\nHOST: ") + addr +
                      ":1900\r\nMAN: \"ssdp:discover\"\r\nST: upnp:rootdevice\r\n\r\n";
    sendto(s, req.data(), req.size(), 0, (sockaddr *)&to, sizeof to);
    std::string got;
    struct pollfd pf = {s, POLLIN, 0};
    if (poll(&pf, 1, ms) == 1) {
        char buf[2048];
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n > 0)
            got.assign(buf, (size_t)n);
    }
    close(s);
    return got;
}

std::string http_to(const char *addr, int port, const std::string &req) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to = netns::sin_of(addr, port);
    std::string got;
    if (connect(s, (sockaddr *)&to, sizeof to) == 0 && send(s, req.data(), req.size(), 0) > 0) {
        struct pollfd pf = {s, POLLIN, 0};
        char buf[8192];
        while (poll(&pf, 1, 3000) == 1) {
            ssize_t n = recv(s, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            got.append(buf, (size_t)n);
        }
    }
    close(s);
    return got;
}

TEST(ServeNetns, AutoBindFollowsTheAddressToTheNewNetwork) {
    std::string why = make_network();
    if (!why.empty())
        GTEST_SKIP() << why;
    const char *src = getenv("ORMEX_SRC_DIR");
    ASSERT_NE(src, nullptr);
    child c = spawn({"--bind", "auto", "--port", "0", "--name", "Moving shelf",
                     std::string(src) + "/samples"});
    ASSERT_TRUE(read_until(c, "press Ctrl-C", 10000)) << c.text;
    EXPECT_NE(c.text.find("TVs on ov0 (10.91.0.1) can now find \"Moving shelf\""), std::string::npos)
        << c.text;
    int port = served_port(c, FIRST);
    ASSERT_GT(port, 0) << c.text;

    std::string cmd = std::string("ip addr add ") + SECOND + "/24 dev ov0 && ip addr del " + FIRST +
                      "/24 dev ov0";
    ASSERT_EQ(system(cmd.c_str()), 0);
    auto t0 = clk::now();
    ASSERT_TRUE(read_until(c, "moved to ov0 (10.92.0.1)", 5000)) << c.text;
    std::string reply;
    std::string desc;
    while (clk::now() - t0 < std::chrono::seconds(5) &&
           (reply.empty() || desc.find("200 OK") == std::string::npos)) {
        reply = msearch(SECOND, 500);
        desc = http_to(SECOND, port, "GET /description.xml HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    }
    EXPECT_NE(reply.find(std::string("LOCATION: http://") + SECOND + ":" + std::to_string(port)),
              std::string::npos) << reply;
    EXPECT_NE(desc.find("200 OK"), std::string::npos) << desc;
    EXPECT_NE(desc.find("Moving shelf"), std::string::npos) << desc;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(clk::now() - t0).count(), 5000);
    EXPECT_EQ(stop(c), 0) << c.text;
}

}  // namespace
