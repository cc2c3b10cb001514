// The shared tree as a TV sees it, read back through the offline functions.
#ifndef ORMEX_SERVE_LIST_H
#define ORMEX_SERVE_LIST_H

#include <stddef.h>

// Prints every shared root with its folders indented, item counts, the media
// URL of each item and its subtitles, with the links' scheme, host and port
// replaced by `base` (the server is not running, so the library's own links
// carry port 0). 0, or -1 when a listing failed.
int serve_list_tree(const char *base);

// Reads path, kind and entries from the JSON summary of one root.
// 0, or -1 when the text is not such a summary.
int serve_root_summary(const char *json, char *path, size_t pathn, char *kind, size_t kindn,
                       long *entries);

#endif
