// Platform layer, network segments: which IPv4 network an interface address
// belongs to, read from the system's interface list. The servers use it to
// answer only peers on their own segment.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "plat.h"

// Looks up the interface entry whose IPv4 address is addr_be and reports its
// network (addr & mask) and mask, all in network byte order. An entry without
// a mask counts as a single-host network. Returns -1, leaving the outputs
// alone, when no interface carries the address or the list can't be read.
int plat_iface_segment(uint32_t addr_be, uint32_t *net_be, uint32_t *mask_be) {
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        return -1;
    }
    int found = -1;
    for (struct ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        const struct sockaddr_in *a = reinterpret_cast<const struct sockaddr_in *>(i->ifa_addr);
        if (a->sin_addr.s_addr != addr_be) {
            continue;
        }
        uint32_t mask = 0xffffffffu;
        if (i->ifa_netmask != nullptr && i->ifa_netmask->sa_family == AF_INET) {
            mask = reinterpret_cast<const struct sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr;
        }
        *net_be = addr_be & mask;
        *mask_be = mask;
        found = 0;
        break;
    }
    freeifaddrs(list);
    return found;
}

// 1 when peer_be lies on the segment of the local address local_be, else 0.
// A local address that no interface carries admits only itself, so an
// unknown configuration never widens who is answered.
int plat_same_segment(uint32_t local_be, uint32_t peer_be) {
    uint32_t net = local_be;
    uint32_t mask = 0xffffffffu;
    if (plat_iface_segment(local_be, &net, &mask) != 0) {
        return peer_be == local_be ? 1 : 0;
    }
    return (peer_be & mask) == net ? 1 : 0;
}

// Makes the UDP socket s receive only datagrams of groups joined on s itself;
// otherwise Linux delivers every group joined by any socket of the host to a
// socket bound to the port. -1 where the option is missing or refused.
int plat_mcast_own_groups(sock_t s) {
#ifdef IP_MULTICAST_ALL
    int off = 0;
    return setsockopt(s, IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off) == 0 ? 0 : -1;
#else
    (void)s;
    return -1;
#endif
}
