// A private network namespace for the tests that need multicast or an
// address outside 127/8: entered by the calling thread (and every thread it
// starts afterwards), with only lo, brought up, carrying a second address,
// and optionally multicast routed through it. Traffic stays inside.
#ifndef NETNS_H
#define NETNS_H

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace netns {

// The IPv4 socket address ip:port.
inline sockaddr_in sin_of(const char *ip, int port = 0) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

inline bool set_addr(int s, const char *ifname, unsigned long req, const char *ip) {
    ifreq r = {};
    snprintf(r.ifr_name, sizeof r.ifr_name, "%s", ifname);
    sockaddr_in a = sin_of(ip);
    memcpy(&r.ifr_addr, &a, sizeof a);
    return ioctl(s, req, &r) == 0;
}

inline bool only_loopback() {
    struct if_nameindex *ifs = if_nameindex();
    int n = 0;
    bool only_lo = ifs != nullptr;
    for (struct if_nameindex *i = ifs; i != nullptr && i->if_index != 0; i++) {
        n++;
        only_lo = only_lo && strcmp(i->if_name, "lo") == 0;
    }
    if_freenameindex(ifs);
    return only_lo && n == 1;
}

// 224.0.0.0/4 through lo, so multicast sends leave and loop back.
inline bool route_multicast(int s) {
    rtentry rt = {};
    sockaddr_in dst = sin_of("224.0.0.0");
    sockaddr_in mask = sin_of("240.0.0.0");
    memcpy(&rt.rt_dst, &dst, sizeof dst);
    memcpy(&rt.rt_genmask, &mask, sizeof mask);
    rt.rt_flags = RTF_UP;
    char lo[] = "lo";
    rt.rt_dev = lo;
    return ioctl(s, SIOCADDRT, &rt) == 0;
}

// Enters a new namespace with lo up and alias/24 on lo:1; with multicast
// set, lo carries multicast and 224.0.0.0/4 is routed through it. "" when
// it all held, else why not (a caller without the rights skips).
inline std::string enter(const char *alias, bool multicast) {
    if (unshare(CLONE_NEWNET) != 0) {
        return std::string("unshare(CLONE_NEWNET) failed: ") + strerror(errno) +
               " (needs root or CAP_SYS_ADMIN)";
    }
    if (!only_loopback()) {
        return "the new namespace has interfaces other than lo";
    }
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq r = {};
    snprintf(r.ifr_name, sizeof r.ifr_name, "lo");
    bool ok = s >= 0 && ioctl(s, SIOCGIFFLAGS, &r) == 0;
    r.ifr_flags = (short)(r.ifr_flags | IFF_UP | (multicast ? IFF_MULTICAST : 0));
    ok = ok && ioctl(s, SIOCSIFFLAGS, &r) == 0;
    ok = ok && set_addr(s, "lo:1", SIOCSIFADDR, alias) &&
         set_addr(s, "lo:1", SIOCSIFNETMASK, "255.255.255.0");
    ok = ok && (!multicast || route_multicast(s));
    std::string why = ok ? "" : std::string("loopback set-up failed: ") + strerror(errno);
    if (s >= 0) {
        close(s);
    }
    return why;
}

}  // namespace netns

#endif  // NETNS_H
