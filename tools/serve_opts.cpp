// ormex-serve's settings from the command line and from the configuration
// file. Both fill the same record; the settings the library checks itself
// are only carried here and handed to ormex_config by the caller.
#include "serve_opts.h"

#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Fills serve_opts records from the command line and from a configuration file, then combines two
// of them. Long options that take a setting and the file's `key = value` lines both end in
// set_key, which finds the name in KEYS and checks or copies the value, so one set of rules covers
// both sources. A record must be initialised before it is filled, because setters free the old
// text and the merge takes null and -1 as unset. Texts and path lists belong to their record until
// the merge moves them. A failed read leaves a partly filled record that serve_opts_free can still
// release.
const char SERVE_USAGE[] =
    "Usage: ormex-serve [OPTION]... [PATH]...\n"
    "Share folders and media files with DLNA/UPnP TVs and players.\n"
    "With no PATH (and no folder in the --config file), the sample folder\n"
    "that comes with ormex is shared.\n"
    "\n"
    "  --bind ADDR      IPv4 address of the interface to serve on: 'auto' picks\n"
    "                   the first interface that is up, not loopback and\n"
    "                   multicast-capable, and follows the network when it\n"
    "                   changes (default 127.0.0.1: this machine only)\n"
    "  --port N         HTTP port, 0..65535 (default 8200; 0 lets the system choose)\n"
    "  --name NAME      friendly name shown on the TV (default: the host name\n"
    "                   followed by \" (ormex)\")\n"
    "  --uuid U         fixed device UUID (default: derived from host and name)\n"
    "  --workers N      HTTP worker threads, 1..64 (default 16)\n"
    "  --max-age S      SSDP announcement lifetime in seconds, 60..86400\n"
    "                   (default 1800)\n"
    "  --no-ssdp        do not announce the server on the network\n"
    "  --ssdp-port N    SSDP port, 1..65535 (default 1900)\n"
    "  --watch          rescan when files change (after a second of quiet)\n"
    "  --config FILE    read folders and settings from FILE; options given on\n"
    "                   the command line win, PATHs replace the file's folders\n"
    "  --list           print the shared tree as a TV sees it, then exit\n"
    "  -v, --verbose    also print every client, stream and subscription\n"
    "  -q, --quiet      print errors only\n"
    "  --version        print the version and exit\n"
    "  -h, --help       show this help\n"
    "\n"
    "Ctrl-C or SIGTERM stops the server; SIGHUP rescans the shared folders.\n"
    "Exit status: 0 after a stop, 1 when the server could not start or a\n"
    "path cannot be shared, 2 for a bad option or setting.\n";

namespace {

// The ormex_config keys in the order of serve_opts.lib (see KEYS).
constexpr const char *LIBKEY_NAMES[SERVE_LIBKEYS] = {"uuid", "http_workers", "max_age",
                                                     "ssdp_port"};

// The four library settings share S_LIB, since they are all stored the same way; key_ent.lib tells
// them apart.
enum setting { S_BIND, S_PORT, S_NAME, S_NO_SSDP, S_WATCH, S_LIB };

// The keys of the configuration file: the long options that take a setting.
struct key_ent {
    const char *key;
    setting what;
    int lib;  // index into serve_opts.lib for S_LIB
};
// The S_LIB numbers must follow the order of LIBKEY_NAMES: "workers" has 1, which is
// "http_workers" there. The names must also match the long options, because serve_opts_parse looks
// up the option's name here.
constexpr key_ent KEYS[] = {
    {"bind", S_BIND, 0},        {"port", S_PORT, 0},           {"name", S_NAME, 0},
    {"uuid", S_LIB, 0},         {"workers", S_LIB, 1},         {"max-age", S_LIB, 2},
    {"ssdp-port", S_LIB, 3},    {"no-ssdp", S_NO_SSDP, 0},     {"watch", S_WATCH, 0},
};
// Five settings of the tool plus four library keys make nine rows. Only the number of rows is
// checked, not their names or indexes.
static_assert(sizeof KEYS / sizeof KEYS[0] == 5 + SERVE_LIBKEYS, "every setting has a key");

// A strict decimal in [lo, hi]: digits only, nothing after them.
int parse_int(const char *s, int lo, int hi, int *out) {
    char *end = nullptr;
    // strtol sets errno only on failure, so an older error left in it would reject a good number.
    errno = 0;
    long v = strtol(s, &end, 10);
    // end == s catches text without a number, *end catches "80x", and errno catches a value too
    // big for long. The range is tested while v is still long, so the cast below cannot cut it. On
    // failure *out keeps its old value.
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) {
        return -1;
    }
    *out = (int)v;
    return 0;
}

// Lets the compiler check the arguments against fmt, which is parameter 3, with its values
// starting at 4.
int fail(char *err, size_t errn, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

int fail(char *err, size_t errn, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, errn, fmt, ap);
    va_end(ap);
    return -1;
}

// Replaces an owned text with a copy of `v`; -1 when out of memory.
int set_text(const char **slot, const char *v) {
    // The copy is made before the old text is freed, so running out of memory leaves the slot as
    // it was.
    char *copy = strdup(v);
    if (copy == nullptr) {
        return -1;
    }
    free((void *)*slot);
    *slot = copy;
    return 0;
}

int add_path(serve_opts *o, const char *path, int line) {
    serve_path *p = (serve_path *)realloc(o->paths, (size_t)(o->npaths + 1) * sizeof *p);
    if (p == nullptr) {
        return -1;
    }
    // Stored before the copy is tried, since realloc may have freed the old block. If strdup then
    // fails, the extra slot is simply not counted.
    o->paths = p;
    char *copy = strdup(path);
    if (copy == nullptr) {
        return -1;
    }
    p[o->npaths].path = copy;
    p[o->npaths].line = line;
    // Counted only when both fields are set, so serve_opts_free never meets an unfilled entry.
    o->npaths++;
    return 0;
}

const key_ent *find_key(const char *key) {
    for (const key_ent &k : KEYS) {
        if (strcmp(k.key, key) == 0) {
            return &k;
        }
    }
    return nullptr;
}

int parse_flag(const char *v, int *out) {
    if (strcmp(v, "yes") == 0) {
        *out = 1;
        return 0;
    }
    if (strcmp(v, "no") == 0) {
        *out = 0;
        return 0;
    }
    return -1;
}

// Stores one `key = value` setting of line `line`; 0, or -1 with the reason
// in err (without the file and line, which the caller adds).
int set_key(serve_opts *o, const char *key, const char *v, int line, char *err, size_t errn) {
    const key_ent *k = find_key(key);
    if (k == nullptr) {
        return fail(err, errn, "unknown setting '%s'", key);
    }
    if (v[0] == '\0') {
        return fail(err, errn, "%s must not be empty", key);
    }
    struct in_addr a;
    int rc = 0;
    switch (k->what) {
    case S_BIND:
        // The parsed address is thrown away; this only checks the text, which is stored as
        // written.
        if (strcmp(v, "auto") != 0 && inet_pton(AF_INET, v, &a) != 1) {
            return fail(err, errn, "bind must be 'auto' or an IPv4 address, not '%s'", v);
        }
        rc = set_text(&o->bind, v);
        break;
    case S_PORT:
        if (parse_int(v, 0, 65535, &o->port) < 0) {
            return fail(err, errn, "port must be 0..65535, not '%s'", v);
        }
        break;
    case S_NAME:
        rc = set_text(&o->name, v);
        break;
    case S_NO_SSDP:
    case S_WATCH:
        if (parse_flag(v, k->what == S_WATCH ? &o->watch : &o->no_ssdp) < 0) {
            return fail(err, errn, "%s must be yes or no, not '%s'", key, v);
        }
        break;
    case S_LIB:
        rc = set_text(&o->lib[k->lib].value, v);
        // A repeated key replaces both value and line, so a later refusal names the line whose
        // value is in use.
        o->lib[k->lib].line = line;
        break;
    }
    // Bad values have returned above, so a negative rc here can only come from a failed copy in
    // set_text.
    if (rc < 0) {
        return fail(err, errn, "out of memory");
    }
    return 0;
}

// Cuts leading and trailing blanks (and the line end) off `s` in place.
char *trim(char *s) {
    // The result may point past the start of the buffer, so callers must free the buffer they own
    // and not this pointer.
    while (*s == ' ' || *s == '\t') {
        s++;
    }
    size_t n = strlen(s);
    while (n > 0 && strchr(" \t\r\n", s[n - 1]) != nullptr) {
        n--;
    }
    s[n] = '\0';
    return s;
}

// One line of the file, already trimmed; 0 or -1 with the reason in err.
int take_line(serve_opts *o, char *s, int line, char *err, size_t errn) {
    if (s[0] == '\0' || s[0] == '#') {
        return 0;
    }
    // Tested before the search for '=', so a folder such as /media/a=b is taken as a path.
    if (s[0] == '/') {
        if (add_path(o, s, line) < 0) {
            return fail(err, errn, "out of memory");
        }
        return 0;
    }
    // The first '=' splits the line, so a value may hold more of them: "name = a=b" gives name the
    // value "a=b".
    char *eq = strchr(s, '=');
    if (eq == nullptr) {
        return fail(err, errn, "expected a folder (starting with /) or 'key = value'");
    }
    *eq = '\0';
    return set_key(o, trim(s), trim(eq + 1), line, err, errn);
}

}  // namespace

void serve_opts_init(serve_opts *o) {
    // Old pointers are overwritten, not freed; a record that owns texts must go through
    // serve_opts_free instead.
    memset(o, 0, sizeof *o);
    // Zero is a valid port, and for the two flags below it means "no", so only -1 can stand for
    // "not given".
    o->port = -1;
    o->no_ssdp = -1;
    o->watch = -1;
    o->level = 1;
    for (int i = 0; i < SERVE_LIBKEYS; i++) {
        o->lib[i].key = LIBKEY_NAMES[i];
    }
}

void serve_opts_free(serve_opts *o) {
    free((void *)o->bind);
    free((void *)o->name);
    for (int i = 0; i < SERVE_LIBKEYS; i++) {
        free((void *)o->lib[i].value);
    }
    for (int i = 0; i < o->npaths; i++) {
        free((void *)o->paths[i].path);
    }
    free(o->paths);
    // Clears the freed pointers, so freeing the same record again does no harm.
    serve_opts_init(o);
}

int serve_config_read(const char *file, serve_opts *o, char *err, size_t errn) {
    FILE *f = fopen(file, "r");
    if (f == nullptr) {
        return fail(err, errn, "%s: %s", file, strerror(errno));
    }
    char *buf = nullptr;
    size_t cap = 0;
    int line = 0;
    int rc = 0;
    char why[512];
    for (;;) {
        // getline reuses and grows one buffer, so it is freed once after the loop. A negative
        // result means end of file or a read error; ferror tells which below.
        ssize_t n = getline(&buf, &cap, f);
        if (n < 0) {
            break;
        }
        line++;
        // n counts the whole line while strlen stops at the first NUL, so a shorter strlen means
        // the rest of the line would be silently dropped.
        if (strlen(buf) < (size_t)n) {
            rc = fail(err, errn, "%s:%d: a NUL byte in the line", file, line);
            break;
        }
        // The reason goes into its own buffer because err is then written with that reason as an
        // argument, and snprintf-style calls must not read from the buffer they write.
        if (take_line(o, trim(buf), line, why, sizeof why) < 0) {
            rc = fail(err, errn, "%s:%d: %s", file, line, why);
            break;
        }
    }
    if (rc == 0 && ferror(f)) {
        rc = fail(err, errn, "%s: %s", file, strerror(errno));
    }
    free(buf);
    fclose(f);
    return rc;
}

namespace {

// Moves an owned text from `src` into an unset `dst`.
void take_text(const char **dst, const char **src) {
    // Clearing the source leaves one owner, so both records can be freed. A text that is not taken
    // stays with the source.
    if (*dst == nullptr) {
        *dst = *src;
        *src = nullptr;
    }
}

}  // namespace

void serve_opts_merge(serve_opts *out, serve_opts *file) {
    take_text(&out->bind, &file->bind);
    take_text(&out->name, &file->name);
    // When neither source gave a port it stays -1, and choosing a default is left to the caller.
    if (out->port < 0) {
        out->port = file->port;
    }
    if (out->no_ssdp < 0) {
        out->no_ssdp = file->no_ssdp;
    }
    if (out->watch < 0) {
        out->watch = file->watch;
    }
    // The lists are never mixed: a single PATH on the command line keeps out every folder of the
    // file.
    if (out->npaths == 0) {
        free(out->paths);
        out->paths = file->paths;
        out->npaths = file->npaths;
        file->paths = nullptr;
        file->npaths = 0;
    }
}

int serve_opts_parse(int argc, char **argv, serve_opts *o) {
    // Starting at 256 keeps these codes clear of the characters getopt_long returns, such as 'h'
    // or '?'. The options with O_VALUE share one code, and the index in at tells which one was
    // given.
    enum { O_NOSSDP = 256, O_WATCH, O_LIST, O_CONFIG, O_VALUE, O_VERSION };
    static const struct option LONG[] = {
        {"bind", required_argument, nullptr, O_VALUE},
        {"port", required_argument, nullptr, O_VALUE},
        {"name", required_argument, nullptr, O_VALUE},
        {"uuid", required_argument, nullptr, O_VALUE},
        {"workers", required_argument, nullptr, O_VALUE},
        {"max-age", required_argument, nullptr, O_VALUE},
        {"ssdp-port", required_argument, nullptr, O_VALUE},
        {"no-ssdp", no_argument, nullptr, O_NOSSDP},
        {"watch", no_argument, nullptr, O_WATCH},
        {"list", no_argument, nullptr, O_LIST},
        {"config", required_argument, nullptr, O_CONFIG},
        {"help", no_argument, nullptr, 'h'},
        {"verbose", no_argument, nullptr, 'v'},
        {"quiet", no_argument, nullptr, 'q'},
        {"version", no_argument, nullptr, O_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    char why[512];
    for (;;) {
        // getopt_long sets at for long options only. LONG[at] is read just for O_VALUE and
        // O_CONFIG, which have no short form; giving them one would index with -1.
        int at = -1;
        int c = getopt_long(argc, argv, "hvq", LONG, &at);
        if (c == -1) {
            break;
        }
        // A value that is the next option means the value was forgotten:
        // "--name --watch" must not name the server "--watch".
        if ((c == O_VALUE || c == O_CONFIG) && optarg[0] == '-' && optarg[1] == '-') {
            fprintf(stderr, "ormex-serve: --%s needs a value (got the option '%s')\n",
                    LONG[at].name, optarg);
            return -1;
        }
        switch (c) {
        case O_VALUE:
            if (set_key(o, LONG[at].name, optarg, 0, why, sizeof why) < 0) {
                fprintf(stderr, "ormex-serve: --%s\n", why);
                return -1;
            }
            break;
        case O_NOSSDP:
            o->no_ssdp = 1;
            break;
        case O_WATCH:
            o->watch = 1;
            break;
        case O_LIST:
            o->list = 1;
            break;
        case O_CONFIG:
            // Borrowed from argv, not copied, so serve_opts_free must not free it.
            o->config = optarg;
            break;
        case 'h':
            o->help = 1;
            break;
        case 'v':
            // -v and -q write the same field, so the later one wins: "-q -v" ends at 2.
            o->level = 2;
            break;
        case 'q':
            o->level = 0;
            break;
        case O_VERSION:
            o->version = 1;
            break;
        default:
            // getopt_long has already printed what was wrong with the option, so only the hint is
            // added.
            fprintf(stderr, "Try 'ormex-serve --help' for more information.\n");
            return -1;
        }
    }
    // getopt_long by default moves the other arguments behind the options, so everything from
    // optind on is a PATH, even one written between two options.
    for (int i = optind; i < argc; i++) {
        if (add_path(o, argv[i], 0) < 0) {
            fprintf(stderr, "ormex-serve: out of memory\n");
            return -1;
        }
    }
    return 0;
}
