// ormex-serve's printers: one lock for all of them, and a progress line
// that the next ordinary line replaces.
#include "serve_say.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <unistd.h>

namespace {

// Guards g_progress and the order of output. say_init sets g_level and g_tty without it, so call
// that before other threads print.
pthread_mutex_t g_say = PTHREAD_MUTEX_INITIALIZER;
int g_level = SAY_NORMAL;
bool g_tty;
bool g_progress;  // a progress line is on the screen

// Under g_say: removes the progress line so the next text starts clean.
void clear_progress(void) {
    if (g_progress) {
        // Return to column one, then erase to the end of the row.
        fputs("\r\033[K", stdout);
        g_progress = false;
    }
}

void vsay(FILE *f, const char *fmt, va_list ap) {
    pthread_mutex_lock(&g_say);
    clear_progress();
    // Pushes the erase sequence out before f is written; with stderr, the error could otherwise
    // appear first and then be wiped.
    fflush(stdout);
    if (f == stderr) {
        fputs("ormex-serve: ", f);
    }
    vfprintf(f, fmt, ap);
    fputc('\n', f);
    fflush(f);
    pthread_mutex_unlock(&g_say);
}

}  // namespace

void say_init(int level) {
    g_level = level;
    g_tty = isatty(1) == 1;
}

int say_level(void) {
    return g_level;
}

void say(const char *fmt, ...) {
    if (g_level < SAY_NORMAL) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    vsay(stdout, fmt, ap);
    va_end(ap);
}

void say_more(const char *fmt, ...) {
    if (g_level < SAY_VERBOSE) {
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    vsay(stdout, fmt, ap);
    va_end(ap);
}

void say_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsay(stderr, fmt, ap);
    va_end(ap);
}

void say_progress(const char *fmt, ...) {
    if (!g_tty || g_level < SAY_NORMAL) {
        return;
    }
    pthread_mutex_lock(&g_say);
    clear_progress();
    va_list ap;
    va_start(ap, fmt);
    char line[512];
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // Empty text stops here with the old line already cleared. Longer text is cut to 511
    // characters.
    if (n > 0) {
        fputs(line, stdout);
        g_progress = true;
    }
    // The text has no newline, so it needs an explicit flush to show.
    fflush(stdout);
    pthread_mutex_unlock(&g_say);
}

// Returns buf. bufn must be at least 1 for the terminator; 27 fits 19 digits, six spaces and a
// sign.
const char *say_count(long long n, char *buf, int bufn) {
    char digits[32];
    int len = snprintf(digits, sizeof digits, "%lld", n < 0 ? -n : n);
    int o = 0;
    if (n < 0 && o < bufn - 1) {
        buf[o++] = '-';
    }
    for (int i = 0; i < len && o < bufn - 1; i++) {
        // A space goes in where the digits left are a multiple of three: for 12345, at i = 2,
        // three remain.
        if (i > 0 && (len - i) % 3 == 0 && o < bufn - 2) {
            buf[o++] = ' ';
        }
        buf[o++] = digits[i];
    }
    buf[o] = '\0';
    return buf;
}
