// content/itemmeta: what the metadata readers found in an item's file, kept
// compactly on the item, and the reading of it: a background pass after
// every scan and a bounded read of a page's unread items before it is
// rendered. Plain accessors serve the renderers, sorting and search.
#ifndef ORMEX_ITEMMETA_H
#define ORMEX_ITEMMETA_H

#include <stddef.h>
#include <stdint.h>

#include "content.h"
#include "view.h"
#include "../meta/meta.h"
#include "../util/sbuf.h"

// dobj.mstate: whether the file's header was read.
enum : unsigned char {
    MS_UNREAD = 0,  // not yet read
    MS_READ = 1,    // read; meta holds what was found (NULL: nothing usable)
    MS_SHOWN = 2,   // not yet read, but a client was shown the item without it
};

// item_meta.flags
enum : uint8_t {
    IM_ART = 1,       // art_off/art_len hold an embedded picture (or a photo's Exif thumbnail)
    IM_ART_PNG = 2,   // that picture is a PNG (else a JPEG)
    IM_ART_TN = 4,    // that picture is a JPEG of at most 160x160
    IM_FOLDER = 8,    // a container's record: art_off is the index of its folder image
};

// One allocation per object: the record, then the tag texts, each
// NUL-terminated, in meta_tag order (empty texts are a lone NUL; none at
// all, text_len 0, when every text is empty).
struct item_meta {
    long long art_off;
    uint32_t art_len;
    uint32_t duration_ms;
    uint32_t bitrate;       // bytes per second
    uint32_t sample_rate;
    uint16_t width;
    uint16_t height;
    uint16_t track;
    uint16_t disc;
    uint8_t channels;
    uint8_t bits;
    int8_t pn;              // meta_profile index, META_PN_NONE when none
    uint8_t flags;          // IM_*
    uint16_t text_len;      // bytes of the texts after the record
};

// The record for an item of class mc and MIME type mime from what its
// reader found in mi; NULL when memory ran out. Release with free.
item_meta *item_meta_make(const meta_info *mi, int mc, const char *mime);
// A container's record naming child index k as its folder image.
item_meta *item_meta_folder(int k);
// A copy of m (NULL for NULL or when memory ran out), for a new build of a
// root that keeps an unchanged file's record while the old build may still
// be read by a search or a stream.
item_meta *item_meta_dup(const item_meta *m);
// Stores m as o's record so that a reader without the content lock sees
// all of it or none (the caller holds the lock against other writers).
void item_meta_publish(dobj *o, item_meta *m);


// The background pass: kicked after every registration and rescan, it
// reads the unread items of all roots one file at a time without the lock
// and yields between files; it ends when nothing is left or at
// content_meta_stop. A page's own reading (content_read_page) takes
// PAGE_READ_MS at most; items it leaves unread are marked shown, so the
// pass bumps their container when it reads them.
void metapass_kick(void);
// Reads one file's header into a new record; NULL when nothing is known.
// Opens first and judges the open file: it must be a regular file inside
// allow. No lock is needed.
item_meta *meta_read_path(const char *path, const char *allow, int mc, const char *mime);

// Rendering hooks of content/didl, called with the content lock held.
// Tag elements and the cover-art URI of an item, after its class.
void didl_item_tags(sbuf *b, const sroot *r, const dobj *o, int flags);
// The cover of a folder, before the end of its container element.
void didl_container_art(sbuf *b, const sroot *r, const dobj *o, int flags);
// The res attributes of an item's media link, after its size.
void didl_res_attrs(sbuf *b, const dobj *o, int flags);
// An item's protocolInfo with its profile name (escaped); 0 when it has
// none, and the caller writes the row's text instead.
int didl_protocol_info(sbuf *b, const dobj *o);
// A photo's second res, its Exif thumbnail, after the media link.
void didl_thumb_res(sbuf *b, const dobj *o, int flags);
// The date to show for o into out (32 bytes): its file's own date (a
// photo's date taken, the date tag of audio and video), else its
// modification time. Like the accessors it reads only the published
// record, so a search on a pinned root may call it without the lock.
void item_date(const dobj *o, char *out);
// The same date in seconds since the epoch, for sorting by it.
int64_t item_date_secs(const dobj *o);

#endif  // ORMEX_ITEMMETA_H
