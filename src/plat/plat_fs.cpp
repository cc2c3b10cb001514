// Platform file system: status, canonical paths, directory listing and
// path containment.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "plat.h"
#include "../util/mem.h"

struct plat_dir {
    DIR *d;
};

namespace {
// The fields every status query reports, from the system's record.
void fill_stat(const struct stat *s, plat_stat_t *st) {
    st->is_dir = S_ISDIR(s->st_mode) ? 1 : 0;
    st->is_file = S_ISREG(s->st_mode) ? 1 : 0;
    st->size = (long long)s->st_size;
    st->mtime = (int64_t)s->st_mtime;
    st->dev = (uint64_t)s->st_dev;
    st->ino = (uint64_t)s->st_ino;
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
    return mem_strdup(buf);
}

plat_dir *plat_opendir(const char *path) {
    DIR *d = opendir(path);
    if (d == nullptr) {
        return nullptr;
    }
    plat_dir *h = (plat_dir *)mem_malloc(sizeof *h);
    if (h == nullptr) {
        closedir(d);
        return nullptr;
    }
    h->d = d;
    return h;
}

// The name belongs to the stream and lives until the next call on it.
const char *plat_readdir(plat_dir *d) {
    for (;;) {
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
