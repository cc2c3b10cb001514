// --watch: every shared folder and its subfolders are watched with inotify;
// a burst of changes (a copy of many files) leads to one rescan once nothing
// has happened for SETTLE_MS.
#include "serve_watch.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "ormex.h"
#include "serve_list.h"
#include "serve_say.h"

namespace {

constexpr int SETTLE_MS = 1000;
constexpr int MAX_WATCHES = 8192;  // far below the kernel's default per-user limit
constexpr int MAX_LEVEL = 32;
// Reads per wake-up: the rest of a flood waits for the next poll, so the
// signal pipe is still looked at.
constexpr int DRAIN_READS_MAX = 64;
constexpr uint32_t MASK = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                          IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB;

uint64_t now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

void watch_tree(int fd, const char *dir, int level, int *count) {
    if (*count >= MAX_WATCHES || inotify_add_watch(fd, dir, MASK) < 0) {
        return;
    }
    (*count)++;
    if (level >= MAX_LEVEL) {
        return;
    }
    DIR *d = opendir(dir);
    if (d == nullptr) {
        return;
    }
    for (;;) {
        struct dirent *e = readdir(d);
        if (e == nullptr) {
            break;
        }
        if (e->d_name[0] == '.') {
            continue;
        }
        char sub[PATH_MAX];
        struct stat st;
        if (snprintf(sub, sizeof sub, "%s/%s", dir, e->d_name) >= (int)sizeof sub) {
            continue;
        }
        if (lstat(sub, &st) == 0 && S_ISDIR(st.st_mode)) {
            watch_tree(fd, sub, level + 1, count);
        }
    }
    closedir(d);
}

// A single-file root is watched through the folder that holds it.
void watch_root(int fd, const char *path, const char *kind, int *count) {
    if (strcmp(kind, "file") != 0) {
        watch_tree(fd, path, 0, count);
        return;
    }
    char dir[PATH_MAX];
    snprintf(dir, sizeof dir, "%s", path);
    char *slash = strrchr(dir, '/');
    if (slash == dir) {
        slash[1] = '\0';
    } else if (slash != nullptr) {
        *slash = '\0';
    }
    if (*count < MAX_WATCHES && inotify_add_watch(fd, dir, MASK) >= 0) {
        (*count)++;
    }
}

void watch_all(int fd) {
    int count = 0;
    int n = ormex_root_count();
    for (int i = 0; i < n; i++) {
        char path[PATH_MAX];
        char kind[16];
        long entries = 0;
        if (serve_root_summary(ormex_root_json(i), path, sizeof path, kind, sizeof kind,
                               &entries) == 0) {
            watch_root(fd, path, kind, &count);
        }
    }
}

}  // namespace

void serve_watch_init(serve_watch *w, bool on) {
    w->fd = -1;
    w->due_ms = 0;
    if (!on) {
        return;
    }
    w->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w->fd < 0) {
        say_error("inotify: %s", strerror(errno));
        return;
    }
    watch_all(w->fd);
    say("watching the shared folders for changes");
}

void serve_watch_drain(serve_watch *w) {
    alignas(struct inotify_event) char buf[8192];
    bool any = false;
    for (int i = 0; i < DRAIN_READS_MAX; i++) {
        if (read(w->fd, buf, sizeof buf) <= 0) {
            break;
        }
        any = true;
    }
    if (any) {
        w->due_ms = now_ms() + SETTLE_MS;
    }
}

int serve_watch_timeout_ms(const serve_watch *w) {
    if (w->due_ms == 0) {
        return -1;
    }
    uint64_t now = now_ms();
    return now >= w->due_ms ? 0 : (int)(w->due_ms - now);
}

bool serve_watch_due(const serve_watch *w) {
    return w->due_ms != 0 && now_ms() >= w->due_ms;
}

void serve_watch_rearm(serve_watch *w) {
    w->due_ms = 0;
    if (w->fd < 0) {
        return;
    }
    // Closing drops every old watch at once; the tree may have new folders.
    close(w->fd);
    w->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (w->fd >= 0) {
        watch_all(w->fd);
    }
}

void serve_watch_close(serve_watch *w) {
    if (w->fd >= 0) {
        close(w->fd);
    }
    w->fd = -1;
}
