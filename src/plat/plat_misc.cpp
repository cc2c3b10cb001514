// Platform randomness and host identity: random numbers from the system's
// device, the host name and the operating system's name and release; and
// the thread's system error number.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include "plat.h"

int plat_errno(void) {
    return errno;
}

namespace {
struct errno_words {
    int e;
    const char *words;
};
// The errors a host meets in practice, worded for its user; the system's
// own text (capitalised, sometimes with the number) for the rest.
constexpr errno_words ERRNO_WORDS[] = {
    {EACCES, "permission denied"},
    {EPERM, "operation not permitted"},
    {ENOENT, "no such file or folder"},
    {ENOTDIR, "not a folder"},
    {EISDIR, "is a folder"},
    {ELOOP, "too many levels of symbolic links"},
    {ENAMETOOLONG, "name too long"},
    {EMFILE, "too many open files in this process"},
    {ENFILE, "too many open files in the system"},
    {ENOMEM, "out of memory"},
    {EIO, "input/output error"},
    {ENXIO, "no such device"},
    {ENODEV, "no such device"},
    {EROFS, "read-only file system"},
    {EINVAL, "invalid argument"},
    {EADDRINUSE, "address already in use"},
    {EADDRNOTAVAIL, "address not available on this device"},
    {ENETUNREACH, "network unreachable"},
    {ENETDOWN, "network is down"},
    {EHOSTUNREACH, "host unreachable"},
    {ECONNREFUSED, "connection refused"},
    {ECONNRESET, "connection reset by peer"},
    {ETIMEDOUT, "timed out"},
    {ENOBUFS, "no buffer space available"},
    {EAFNOSUPPORT, "address family not supported"},
    {ENOTCONN, "not connected"},
};
}  // namespace

const char *plat_strerror(int e) {
    for (const errno_words &w : ERRNO_WORDS) {
        if (w.e == e) {
            return w.words;
        }
    }
    return e == 0 ? "no error" : strerror(e);
}

namespace {
// Descriptor of the random device: -2 until the one opening attempt, then
// the descriptor or -1. Stays open for the life of the process.
int g_urandom_fd = -2;
pthread_once_t g_urandom_once = PTHREAD_ONCE_INIT;

void urandom_open(void) {
    g_urandom_fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
}
}  // namespace

// The device is opened once even when the first calls race; without it (or
// on a short read) the value comes from the clock and the process id.
uint32_t plat_random32(void) {
    pthread_once(&g_urandom_once, urandom_open);
    int fd = g_urandom_fd;
    if (fd >= 0) {
        uint32_t v = 0;
        if (read(fd, &v, sizeof v) == (ssize_t)sizeof v) {
            return v;
        }
    }
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint32_t x = (uint32_t)ts.tv_nsec * 2654435761u;
    return x ^ (uint32_t)getpid();
}

// A name that fills the buffer is cut and terminated; on failure the buffer
// holds "localhost" (cut to fit).
int plat_hostname(char *buf, size_t n) {
    if (n == 0) {
        return -1;
    }
    if (gethostname(buf, n) == 0) {
        buf[n - 1] = 0;
        return 0;
    }
    snprintf(buf, n, "%s", "localhost");
    return -1;
}

// Computed on the first call and kept; the first call happens under the
// content lock, so the filling is never concurrent.
const char *plat_os_name(void) {
    static char s[96];
    if (s[0] == 0) {
        struct utsname u;
        if (uname(&u) == 0) {
            snprintf(s, sizeof s, "%.30s/%.40s", u.sysname, u.release);
        } else {
            snprintf(s, sizeof s, "%s", "POSIX/1");
        }
    }
    return s;
}
