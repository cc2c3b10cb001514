// ormex-serve's settings: the command line, the configuration file given
// with --config, and how the two combine (the command line wins).
#ifndef ORMEX_SERVE_OPTS_H
#define ORMEX_SERVE_OPTS_H

#include <stddef.h>

// The help text; the manual page lists the same options (a test compares).
extern const char SERVE_USAGE[];

// One setting that the library checks itself (ormex_config), with the place
// it came from so that a refusal can name the line.
struct serve_libkey {
    const char *key;    // the ormex_config key
    const char *value;  // nullptr: not set here
    int line;           // line of the configuration file; 0 for the command line
};

enum { SERVE_LIBKEYS = 4 };  // uuid, http_workers, max_age, ssdp_port

// One folder or file to share, with the file's line (0: command line).
struct serve_path {
    const char *path;
    int line;
};

// Every setting of one source. Unset values are nullptr or -1, so a merge
// can tell "not given" from a default.
struct serve_opts {
    const char *bind;
    int port;
    const char *name;
    serve_libkey lib[SERVE_LIBKEYS];
    int no_ssdp;  // -1 not given, else 0 or 1
    int watch;    // -1 not given, else 0 or 1
    serve_path *paths;
    int npaths;
    // Command line only; `config` points into argv.
    int list;
    int help;
    int version;
    int level;  // serve_level: 0 quiet, 1 normal (the default), 2 verbose
    const char *config;
};

// An empty record: nothing given.
void serve_opts_init(serve_opts *o);
// Releases every text and the path list of `o` and empties it.
void serve_opts_free(serve_opts *o);

// Reads the options and PATHs of argv into `o`, an initialised record; every
// text is copied (serve_opts_free releases them). 0, or -1 with the reason
// written to stderr.
int serve_opts_parse(int argc, char **argv, serve_opts *o);

// Reads the configuration file `file` into `o`: comments (#) and blank lines
// are skipped, a line starting with '/' is a folder to share, any other line
// is `key = value` with the key a long option's name. 0, or -1 with
// "FILE:LINE: reason" (or "FILE: reason" when it cannot be read) in err.
int serve_config_read(const char *file, serve_opts *o, char *err, size_t errn);

// Fills every setting of `out` that is unset from `file`, moving the texts
// over (`file` loses them); the command line's paths, when there are any,
// replace the file's folders. The library keys are not merged: the caller
// applies the file's, then the command line's, so the later ones win.
void serve_opts_merge(serve_opts *out, serve_opts *file);

#endif
