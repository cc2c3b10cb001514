// content/browse: a Browse page from request to document. Both the SOAP
// dispatcher and the exported views come here, so a page is always read,
// locked and rendered the same way.
#include <stddef.h>

#include "content.h"
#include "model.h"
#include "search.h"
#include "view.h"
#include "../util/sbuf.h"

namespace {

// A page of Filter * takes about 400 bytes an element. The reservation
// stays within a 64 KiB block; a larger page grows as it needs.
constexpr size_t DIDL_OPEN_ROOM = 1024;
constexpr size_t DIDL_PER_ELEMENT = 512;
constexpr size_t DIDL_RESERVE_MAX = 60 * 1024;

}  // namespace

size_t didl_reserve(int elements) {
    if (elements < 0) {
        elements = 0;
    }
    size_t est = DIDL_OPEN_ROOM + (size_t)elements * DIDL_PER_ELEMENT;
    return est < DIDL_RESERVE_MAX ? est : DIDL_RESERVE_MAX;
}

namespace {

// The page of q into out; the caller holds the content lock.
int render_page(sbuf *out, const browse_req *q, browse_page *pg) {
    if (q->children) {
        if (q->sort != NULL && q->sort->nkeys > 0) {
            return didl_children_sorted(out, q->id, q->sort, q->start, q->count, q->flags,
                                        &pg->returned, &pg->total, &pg->update_id);
        }
        return didl_children(out, q->id, q->start, q->count, q->flags, &pg->returned,
                             &pg->total, &pg->update_id);
    }
    int code = didl_metadata(out, q->id, q->flags, &pg->update_id);
    if (code == 0) {
        pg->returned = 1;
        pg->total = 1;
    }
    return code;
}

}  // namespace

// A page whose files have all been read is rendered under the one hold of
// the lock that found so; many workers browse at once, and every hold is
// a turn the others wait for, so the cached elements are copied after it.
int content_browse(sbuf *out, const browse_req *q, browse_page *pg) {
    pg->returned = 0;
    pg->total = 0;
    pg->update_id = 0;
    int start = q->children ? q->start : 0;
    int count = q->children ? q->count : -1;
    frag_defer d;
    int code = 0;
    bool done = false;
    {
        content_guard g;
        if (!content_page_unread(q->id, start, count)) {
            didl_defer_begin(&d, out);
            code = render_page(out, q, pg);
            done = true;
        }
    }
    if (!done) {
        content_read_page(q->id, start, count);
        content_guard g;
        didl_defer_begin(&d, out);
        code = render_page(out, q, pg);
    }
    didl_defer_end(&d);
    return code;
}
