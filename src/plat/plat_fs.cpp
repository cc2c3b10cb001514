// Platform file system: status, canonical paths, directory listing and
// path containment. A failed call leaves its reason in the thread's errno,
// read through plat_errno.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "plat.h"
#include "../testhooks.h"
#include "../util/mem.h"

struct plat_dir {
    DIR *d;
};

std::atomic<int> g_opendir_fail_after{0};
std::atomic<int> g_opendir_fail_errno{0};

namespace {
// The listing seam: 1 when this call is the one chosen to fail.
int opendir_seam_fires(void) {
    int k = g_opendir_fail_after.load(std::memory_order_relaxed);
    while (k > 0) {
        if (g_opendir_fail_after.compare_exchange_weak(k, k - 1, std::memory_order_relaxed)) {
            return k == 1;
        }
    }
    return 0;
}

// The fields every status query reports, from the system's record.
void fill_stat(const struct stat *s, plat_stat_t *st) {
    st->is_dir = S_ISDIR(s->st_mode) ? 1 : 0;
    st->is_file = S_ISREG(s->st_mode) ? 1 : 0;
    st->size = (long long)s->st_size;
    st->mtime = (int64_t)s->st_mtime;
    st->dev = (uint64_t)s->st_dev;
    st->ino = (uint64_t)s->st_ino;
    st->all_read = (s->st_mode & S_IROTH) != 0 ? 1 : 0;
}
}  // namespace

// With follow set, a link reports is_link 1 and the target's type, size,
// time and identity; a dangling link fails. Without it the link itself is
// described.
int plat_stat(const char *path, plat_stat_t *st, int follow) {
    memset(st, 0, sizeof *st);
    struct stat s;
    if (lstat(path, &s) != 0) {
        return -1;
    }
    st->is_link = S_ISLNK(s.st_mode) ? 1 : 0;
    if (follow && stat(path, &s) != 0) {
        return -1;
    }
    fill_stat(&s, st);
    return 0;
}

// The caller frees the result. NULL when the path does not resolve or the
// copy cannot be allocated.
char *plat_realpath(const char *path) {
    char buf[PATH_MAX];
    if (realpath(path, buf) == nullptr) {
        return nullptr;
    }
    char *p = mem_strdup(buf);
    if (p == nullptr) {
        errno = ENOMEM;
    }
    return p;
}

plat_dir *plat_opendir(const char *path) {
    if (opendir_seam_fires()) {
        errno = g_opendir_fail_errno.load(std::memory_order_relaxed);
        return nullptr;
    }
    DIR *d = opendir(path);
    if (d == nullptr) {
        return nullptr;
    }
    plat_dir *h = (plat_dir *)mem_malloc(sizeof *h);
    if (h == nullptr) {
        closedir(d);
        errno = ENOMEM;
        return nullptr;
    }
    h->d = d;
    return h;
}

// The name belongs to the stream and lives until the next call on it. At
// the end of the listing errno is 0; a failed read leaves its reason.
const char *plat_readdir(plat_dir *d) {
    for (;;) {
        errno = 0;
        struct dirent *e = readdir(d->d);
        if (e == nullptr) {
            return nullptr;
        }
        const char *n = e->d_name;
        if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0) {
            continue;
        }
        return n;
    }
}

void plat_closedir(plat_dir *d) {
    if (d == nullptr) {
        return;
    }
    closedir(d->d);
    free(d);
}

// Both arguments are canonical absolute paths; no normalisation is done.
// A prefix only counts when it ends at a separator ("/a" does not hold
// "/ab"), and "/" holds every absolute path.
int plat_path_under(const char *path, const char *root) {
    size_t n = strlen(root);
    if (strncmp(path, root, n) != 0) {
        return 0;
    }
    char c = path[n];
    if (c == 0 || c == '/') {
        return 1;
    }
    return (n == 1 && root[0] == '/') ? 1 : 0;
}

// The status of an open descriptor; is_link is always 0.
int plat_fd_stat(int fd, plat_stat_t *st) {
    memset(st, 0, sizeof *st);
    struct stat s;
    if (fstat(fd, &s) != 0) {
        return -1;
    }
    fill_stat(&s, st);
    return 0;
}
