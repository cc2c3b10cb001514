// --watch: inotify on the shared folders, with a settle delay before rescans.
#ifndef ORMEX_SERVE_WATCH_H
#define ORMEX_SERVE_WATCH_H

#include <stdint.h>

struct serve_watch {
    int fd;            // inotify descriptor, -1 when not watching
    uint64_t due_ms;   // monotonic time of the pending rescan, 0 for none
};

// Starts watching every shared root (and its subfolders) when `on`.
void serve_watch_init(serve_watch *w, bool on);
// Reads the pending events and moves the rescan to a second from now.
void serve_watch_drain(serve_watch *w);
// The poll timeout until the pending rescan is due; -1 when none is pending.
int serve_watch_timeout_ms(const serve_watch *w);
// True once the changes have settled and a rescan should run.
bool serve_watch_due(const serve_watch *w);
// After a rescan: watches the folders anew (some may be new) and clears the
// pending rescan.
void serve_watch_rearm(serve_watch *w);
void serve_watch_close(serve_watch *w);

#endif
