// ormex-serve's view of this machine's network, through getifaddrs and one
// probing bind: the tool is a host like any other, so it asks the system
// itself rather than the library.
#include "serve_net.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Calls each(i, address text) for every IPv4 interface address that is up;
// stops when each returns nonzero. -1 when the list cannot be read.
template <typename F> int each_up_ipv4(F each) {
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        return -1;
    }
    for (struct ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
        // An interface can be listed without an address, so the null test has to come before
        // sa_family is read.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP)) {
            continue;
        }
        char text[INET_ADDRSTRLEN];
        const struct sockaddr_in *sa = (const struct sockaddr_in *)i->ifa_addr;
        // A nonzero answer leaves through break rather than return, so the list is still freed
        // below. The entry and the text live only until then, which is why the callers copy what
        // they keep.
        if (inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text) != nullptr && each(i, text)) {
            break;
        }
    }
    freeifaddrs(list);
    return 0;
}

}  // namespace

int serve_net_pick(char *addr, size_t addrn, char *ifname, size_t ifn) {
    int found = -1;
    // The walk's own result is not needed: when the list cannot be read the callback never runs,
    // found stays -1, and the caller sees the same answer as for no match.
    each_up_ipv4([&](const struct ifaddrs *i, const char *text) {
        if ((i->ifa_flags & IFF_LOOPBACK) || !(i->ifa_flags & IFF_MULTICAST)) {
            return 0;
        }
        snprintf(addr, addrn, "%s", text);
        snprintf(ifname, ifn, "%s", i->ifa_name);
        found = 0;
        return 1;
    });
    return found;
}

int serve_net_has(const char *addr, char *ifname, size_t ifn) {
    int found = 0;
    each_up_ipv4([&](const struct ifaddrs *i, const char *text) {
        // Addresses are compared as text, so addr must be in the plain dotted form that inet_ntop
        // writes.
        if (strcmp(text, addr) != 0) {
            return 0;
        }
        snprintf(ifname, ifn, "%s", i->ifa_name);
        found = 1;
        return 1;
    });
    return found;
}

void serve_net_addresses(char *out, size_t outn) {
    size_t at = 0;
    out[0] = '\0';
    each_up_ipv4([&](const struct ifaddrs *, const char *text) {
        int n = snprintf(out + at, outn - at, "%s%s", at > 0 ? ", " : "", text);
        // snprintf returns the length it wanted, so n reaching the room left means the text was
        // cut. Stopping here keeps at below outn; otherwise outn - at would wrap round to a huge
        // size.
        if (n < 0 || (size_t)n >= outn - at) {
            return 1;
        }
        at += (size_t)n;
        return 0;
    });
}

int serve_net_why(const char *addr, int port, char *out, size_t outn) {
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1) {
        snprintf(out, outn, "'%s' is not an IPv4 address", addr);
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        snprintf(out, outn, "cannot open a socket: %s", strerror(errno));
        return -1;
    }
    int one = 1;
    // Set before the bind, or connections still lingering from an earlier run could make the port
    // look taken.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // errno is saved at once because close may overwrite it before the switch reads it.
    int rc = bind(fd, (const struct sockaddr *)&sa, sizeof sa) == 0 ? 0 : errno;
    close(fd);
    char list[512];
    switch (rc) {
    case 0:
        // Nothing has been written to out on this path, so the caller may read it only after -1.
        return 0;
    case EADDRINUSE:
        // Port 8200 gives the hint 8201; 65535 has no successor, so the hint falls back to 8200.
        snprintf(out, outn, "port %d on %s is already in use; try --port %d", port, addr,
                 port < 65535 ? port + 1 : 8200);
        break;
    case EACCES:
        snprintf(out, outn, "port %d: ports below 1024 need root or CAP_NET_BIND_SERVICE; "
                 "try --port 8200", port);
        break;
    case EADDRNOTAVAIL:
        serve_net_addresses(list, sizeof list);
        snprintf(out, outn, "%s is not an address of this machine; its addresses: %s "
                 "(or use --bind auto)", addr, list[0] != '\0' ? list : "none");
        break;
    default:
        snprintf(out, outn, "cannot serve on %s:%d: %s", addr, port, strerror(rc));
        break;
    }
    return -1;
}
