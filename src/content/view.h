// Views of the content directory: DIDL-Lite documents of Browse results
// and the JSON summary of a root. content_browse takes the content lock
// itself; every other function here reads the tree, so its caller holds the
// lock for the whole document.
#ifndef ORMEX_CONTENT_VIEW_H
#define ORMEX_CONTENT_VIEW_H

#include <stddef.h>

#include "../limits.h"
#include "../util/sbuf.h"

struct sroot;
struct dobj;
struct sort_spec;  // content/search.h

// Filter flags: each bit switches one optional part of the output on.
enum : int {
    FF_RES = 1,         // res elements of items (media, subtitles, caption)
    FF_SIZE = 2,        // size attribute of the media res
    FF_CAPTION = 4,     // sec:CaptionInfoEx of a video with subtitles (needs FF_RES)
    FF_CHILDCOUNT = 8,  // childCount attribute of containers
    FF_DATE = 16,       // dc:date of items
    FF_RES_ATTRS = 32,  // res@duration, resolution, bitrate, sampleFrequency, nrAudioChannels, bitsPerSample
    FF_TAGS = 64,       // upnp:artist, dc:creator, upnp:album, upnp:genre, upnp:originalTrackNumber
    FF_ART = 128,       // upnp:albumArtURI
    FF_ALL = 255,
};
int filter_flags(const char *f);  // f: the Filter text, NULL when absent
// The elements a page may hold for RequestedCount count: at most
// MAX_BROWSE, and 0 asks for that many.
inline int page_limit(int count) {
    return count == 0 || count > MAX_BROWSE ? MAX_BROWSE : count;
}
// 0 with a whole document appended, or the UPnP error 402, 701 or 720 with
// nothing appended; out's oom flag tells whether the document is complete.
int didl_children(sbuf *out, const char *id, int start, int count, int flags,
                  int *returned, int *total, unsigned *update_id);
int didl_metadata(sbuf *out, const char *id, int flags, unsigned *update_id);

// One Browse request, its arguments already judged.
struct browse_req {
    const char *id;
    int children;           // 1 BrowseDirectChildren, 0 BrowseMetadata
    int start;              // StartingIndex; 0 for BrowseMetadata
    int count;              // RequestedCount; 0 asks for MAX_BROWSE
    const sort_spec *sort;  // NULL, or no keys: the tree's order
    int flags;              // FF_*
};
// The numbers that go with a page.
struct browse_page {
    int returned;
    int total;
    unsigned update_id;
};
// Room to reserve (sb_reserve) for a document of that many elements before
// the content lock is taken, so the document does not reallocate while the
// lock is held.
size_t didl_reserve(int elements);
// The one way a Browse page is made: reads the page's unread files first,
// without the lock and within a bounded time, then renders the page into
// out under the content lock. Results as didl_children. The caller must not
// hold the content lock.
int content_browse(sbuf *out, const browse_req *q, browse_page *pg);

// The pieces of a document for lists in an order of their own: the opening
// element, one object element, the closing text.
void didl_begin(sbuf *out);
void didl_object(sbuf *out, const sroot *r, const dobj *o, int flags);
void didl_end(sbuf *out);

// JSON summary of root i appended to b; 0, or -1 with nothing appended and
// the reason in err (i out of range, out of memory, or a name that is not
// UTF-8).
int content_root_json(sbuf *b, int i, char *err, size_t errn);

#endif  // ORMEX_CONTENT_VIEW_H
