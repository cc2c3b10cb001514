// What ormex-serve tells its user: lines on standard output, errors on
// standard error, and on a terminal one line that updates in place while a
// scan runs. Every printer takes one lock, so lines from the library's
// event thread and the main thread never interleave.
#ifndef ORMEX_SERVE_SAY_H
#define ORMEX_SERVE_SAY_H

enum serve_level { SAY_QUIET = 0, SAY_NORMAL = 1, SAY_VERBOSE = 2 };

// How much to print, and whether standard output is a terminal (only then
// is the progress line drawn).
void say_init(int level);
int say_level(void);

// A line at NORMAL (say) or VERBOSE (say_more) level; errors always print.
void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say_more(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Replaces the progress line (terminal only, NORMAL or above); an empty
// text clears it.
void say_progress(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// n with its thousands apart: 12345 is "12 345".
const char *say_count(long long n, char *buf, int bufn);

#endif
