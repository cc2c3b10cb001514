// Media streaming: the "/m/" (an item's file), "/s/" (its subtitle files)
// and "/a/" (its embedded picture) URLs, resolved to a file that still lies
// inside its shared root and served whole or as one byte range with the
// DLNA transfer headers; a picture is the byte range of the file it sits in.
#ifndef ORMEX_SERVER_MEDIA_H
#define ORMEX_SERVER_MEDIA_H


#include "../plat/plat.h"
#include "http.h"
#include "../util/sbuf.h"

// Answers a GET or HEAD of a "/m/", "/s/" or "/a/" target; 0 when the connection
// may continue, -1 when it must close, HTTP_PARKED when the peer stopped
// draining the socket before the last byte: *park then holds the transfer,
// to be continued with media_resume once the socket is writable.
int serve_media(sock_t s, const http_req *rq, int keep, media_xfer **park);
// Continues a parked transfer from where it stopped, with the same checks
// before every round: 0 when it is done, -1 when it failed or must stop,
// HTTP_PARKED when the socket is full again.
int media_resume(sock_t s, media_xfer *x);
// Whether the connection stays open after the transfer.
int media_xfer_keep(const media_xfer *x);
// Ends a transfer wherever it stands: closes its file and drops its pin.
void media_xfer_free(media_xfer *x);
// Appends to out the canonical path of the file behind url_path when it
// lies inside its root; 0, or -1 with nothing appended.
int media_resolve(const char *url_path, sbuf *out);

#endif  // ORMEX_SERVER_MEDIA_H
