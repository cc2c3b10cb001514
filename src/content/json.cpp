// JSON summary of one shared root for the host's list of shared paths:
// path, kind, root object identifier and title, and the number of objects.
#include <assert.h>
#include <stdlib.h>

#include <yyjson.h>

#include "model.h"
#include "view.h"
#include "../util/sbuf.h"
#include "../util/text.h"

namespace {

// The document refers to the root's own texts without copying them, so it
// must be written before g_lock is released. Returns the writer's text
// (release with free) or NULL when it cannot be built or written; the
// writer refuses text that is not valid UTF-8.
char *root_json_text(const sroot *r) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (doc == nullptr) {
        return nullptr;
    }
    yyjson_mut_val *obj = yyjson_mut_obj(doc);
    char *text = nullptr;
    if (obj != nullptr) {
        yyjson_mut_doc_set_root(doc, obj);
        const dobj *o = &r->objs[0];
        const char *title = o->title != nullptr ? o->title : "";
        bool ok = yyjson_mut_obj_add_str(doc, obj, "path", r->path);
        ok = ok && yyjson_mut_obj_add_str(doc, obj, "kind", r->kind == 0 ? "folder" : "file");
        ok = ok && yyjson_mut_obj_add_str(doc, obj, "object_id", o->id);
        ok = ok && yyjson_mut_obj_add_str(doc, obj, "title", title);
        ok = ok && yyjson_mut_obj_add_int(doc, obj, "entries", r->nobj);
        if (ok) {
            text = yyjson_mut_write_opts(doc, 0, nullptr, nullptr, nullptr);
        }
    }
    yyjson_mut_doc_free(doc);
    return text;
}

}  // namespace

// A root whose text cannot be written (out of memory, or a path or title
// that is not valid UTF-8) is a failure of its own, not an empty success.
int content_root_json(sbuf *b, int i, char *err, size_t errn) {
    assert(content_locked());
    if (i < 0 || i >= g_content.nroots) {
        return put_err(err, errn, -1, "root index %d out of range", i);
    }
    char *text = root_json_text(g_content.roots[i]);
    if (text != nullptr) {
        sb_puts(b, text);
        free(text);
    }
    if (text == nullptr || b->oom) {
        return put_err(err, errn, -1,
                       "root %d (%s): cannot write its JSON text (out of memory or a name that "
                       "is not valid UTF-8)",
                       i, g_content.roots[i]->path);
    }
    return 0;
}
