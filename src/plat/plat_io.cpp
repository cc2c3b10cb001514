// Platform file access by descriptor, for serving files: a read-only open
// that cannot block, the status and the canonical path of the opened file,
// and positional reads.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "plat.h"
#include "../util/mem.h"

// O_NONBLOCK makes the open itself return at once for a FIFO without a
// writer or a device that would wait; regular files read as usual with it.
int plat_fd_open_ro(const char *path) {
    for (;;) {
        int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            return fd;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

// The kernel's name of the descriptor: the path the file was reached by,
// with every link resolved. Anything that is not an absolute path (a pipe,
// a socket, an unreadable link) reports NULL.
char *plat_fd_path(int fd) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buf[PATH_MAX];
    ssize_t n = readlink(link, buf, sizeof buf);
    if (n <= 0 || (size_t)n >= sizeof buf) {
        return nullptr;
    }
    buf[n] = 0;
    if (buf[0] != '/') {
        return nullptr;
    }
    return mem_strdup(buf);
}

long long plat_fd_read_at(int fd, long long off, void *buf, size_t n) {
    if (off < 0 || (long long)(off_t)off != off) {
        return -1;
    }
    for (;;) {
        ssize_t r = pread(fd, buf, n, (off_t)off);
        if (r >= 0) {
            return (long long)r;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

void plat_fd_close(int fd) {
    if (fd >= 0) {
        close(fd);
    }
}
