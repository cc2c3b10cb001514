// Platform sends for streaming files: a run of an open file handed to a
// connected socket inside the kernel, so its bytes never cross user space,
// and a send that tells the socket more bytes follow at once.
#include <errno.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "plat.h"

// On a non-blocking socket one call never waits for the peer. EINVAL and
// ENOSYS say the pair cannot be sent this way at all (a file system without
// the support, a descriptor kind sendfile refuses); every other failure is
// the transfer's own.
long long plat_sendfile(sock_t s, int fd, long long off, size_t n) {
    off_t pos = (off_t)off;
    if (off < 0 || (long long)pos != off) {
        return -1;
    }
    for (;;) {
        ssize_t r = sendfile(s, fd, &pos, n);
        if (r >= 0) {
            return (long long)r;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return PLAT_SF_AGAIN;
        }
        if (errno == EINVAL || errno == ENOSYS) {
            return PLAT_SF_UNSUPPORTED;
        }
        return -1;
    }
}

// MSG_MORE holds a short send back until the next one joins it, so a
// response head and the first bytes of its body leave in one packet.
long long plat_send_more(sock_t s, const void *p, size_t n) {
    for (;;) {
        ssize_t r = send(s, p, n, MSG_NOSIGNAL | MSG_DONTWAIT | MSG_MORE);
        if (r >= 0) {
            return (long long)r;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return 0;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}
