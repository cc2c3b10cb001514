// The media types the server shares (the MIMES table), their UPnP classes
// and the DLNA protocolInfo texts built from them.
#ifndef ORMEX_UTIL_MIME_H
#define ORMEX_UTIL_MIME_H

#include <stddef.h>

#include "sbuf.h"

enum : int { MC_NONE = -1, MC_VIDEO = 0, MC_AUDIO = 1, MC_IMAGE = 2, MC_SUB = 3 };
// Playlist files are not media: they have a table of their own, outside
// MIMES, and become containers only where the media views are on.
enum : int { MC_PLAYLIST = 4 };

struct mime_ent {
    const char *ext;  // without the dot, lower case
    const char *mime;
    int mclass;
};

const mime_ent *mime_lookup(const char *filename);
// The playlist row of a file name (.m3u, .m3u8, .pls), or NULL.
const mime_ent *playlist_lookup(const char *filename);
const char *mclass_upnp(int mc);
const char *dlna_4th(int mc);
void protocol_info(sbuf *b, const mime_ent *m);
void protocol_info_list(sbuf *b);
// The protocol_info text of a row of the table, which is also its XML-escaped
// form, with its length in *n; NULL when m is not a row of the table.
const char *protocol_info_xml(const mime_ent *m, size_t *n);

#endif  // ORMEX_UTIL_MIME_H
