// The ContentDirectory Search and SortCriteria texts: their parsers (pure
// functions over (pointer, length) that never read past their input and
// fill a fixed-size record), and the run of a search or a sorted listing
// over the object tree, which renders one DIDL-Lite page.
#ifndef ORMEX_CONTENT_SEARCH_H
#define ORMEX_CONTENT_SEARCH_H

#include <stddef.h>
#include <stdint.h>

#include "content.h"
#include "../limits.h"
#include "../util/sbuf.h"

// The UPnP errors of the two texts.
enum : int {
    UPNP_BAD_SEARCH = 708,  // "Unsupported or invalid search criteria"
    UPNP_BAD_SORT = 709,    // "Unsupported or invalid sort criteria"
};

// The properties known to searching and sorting; SP_UNKNOWN matches nothing.
enum : signed char {
    SP_UNKNOWN = -1,
    SP_ID = 0,
    SP_PARENT,
    SP_REF,
    SP_CLASS,
    SP_TITLE,
    SP_DATE,
    SP_CREATOR,
    SP_ARTIST,
    SP_ALBUM,
    SP_GENRE,
    SP_TRACK,
    SP_SIZE,
    SP_DURATION,
    SP_COUNT,
};

// Operators of a relational expression.
enum : unsigned char {
    SO_EQ,
    SO_NE,
    SO_LT,
    SO_LE,
    SO_GT,
    SO_GE,
    SO_CONTAINS,
    SO_NOT_CONTAINS,
    SO_DERIVED,
    SO_EXISTS,
};

// One relational expression. Its value is decoded into the record's text
// pool; for a numeric property (res@size, upnp:originalTrackNumber,
// res@duration) it is also read as a number when it is one.
struct srch_term {
    signed char prop;     // SP_*
    unsigned char op;     // SO_*
    unsigned char truth;  // SO_EXISTS: 1 for "true", 0 for "false"
    unsigned char is_num; // num holds the value
    uint16_t val;         // offset of the NUL-terminated value in text
    uint16_t val_n;       // its length
    long long num;
};

// The program of an expression in postfix order: a step below SX_AND
// pushes the truth of that term, SX_AND and SX_OR combine the top two.
enum : unsigned char { SX_AND = 254, SX_OR = 255 };
static_assert((int)MAX_SEARCH_TERMS < (int)SX_AND, "term numbers fit a step");

struct srch_expr {
    int all;  // the criteria "*": every object matches
    int nterms;
    srch_term terms[MAX_SEARCH_TERMS];
    int nprog;
    unsigned char prog[2 * MAX_SEARCH_TERMS];
    size_t ntext;
    char text[MAX_SEARCH_TEXT + 1];  // decoded values never outgrow their source
};

// One key of a SortCriteria.
struct sort_key {
    signed char prop;  // SP_* of a sortable property
    signed char desc;  // 1 for "-", 0 for "+"
};

struct sort_spec {
    int nkeys;  // 0: keep the default order
    sort_key keys[MAX_SORT_KEYS];
};

// Parses the SearchCriteria s[0..n) into *e. 0, or UPNP_BAD_SEARCH for a
// text that is malformed or over a limit (*e is then undefined). Reads no
// byte at or past s + n; s need not be NUL-terminated.
int search_parse(const char *s, size_t n, srch_expr *e);
// Parses the SortCriteria s[0..n) into *k: 0 (an empty or blank text gives
// no keys), or UPNP_BAD_SORT for an unsupported property, a missing sign or
// a malformed or over-long list. Reads no byte at or past s + n.
int sort_parse(const char *s, size_t n, sort_spec *k);

// The capability texts: exactly the properties these parsers support.
extern const char SEARCH_CAPS[];
extern const char SORT_CAPS[];

// Search of the subtree below container id (the root container "0":
// everything shared), sorted by *k, one page of start, count (0: the page
// limit) rendered into out with the Filter flags. Takes the content lock
// itself, briefly, to pin the roots it covers and to render the page; the
// walk and the sort run without it. 0, or the UPnP error 402, 701, 720, or
// 501 when the matches do not fit in memory, with nothing appended.
int search_run(sbuf *out, const char *id, const srch_expr *e, const sort_spec *k, int start,
               int count, int flags, int *returned, int *total, unsigned *update_id);
// BrowseDirectChildren of id in the order of *k (which has keys); the
// caller holds the content lock. Results as didl_children.
int didl_children_sorted(sbuf *out, const char *id, const sort_spec *k, int start, int count,
                         int flags, int *returned, int *total, unsigned *update_id);

// The properties whose values are numbers; dc:date sorts as one too.
inline bool prop_is_num(int prop) {
    return prop == SP_TRACK || prop == SP_SIZE || prop == SP_DURATION;
}

// The values of an object's properties, read in one place
// (search_props.cpp). Called on a pinned root without the content lock (a
// search walks without it), so they read only what does not change while
// the root lives, and a text returned stays valid as long.
enum : int {
    PROP_BUF = 32,    // room for a text made for the call (a date)
    CLASS_KEYS = 6,   // a container, the four media classes, an item without one
};
static_assert((int)MC_SUB + 2 < (int)CLASS_KEYS, "every media class has its own key");
// The text of property prop of object o of root r, or NULL when it has none.
const char *prop_text(const sroot *r, const dobj *o, int prop, char *buf);
// 1 with the numeric value of prop in *v, or 0 when it has none.
int prop_num(const dobj *o, int prop, long long *v);
// upnp:class depends only on this key of the object (0 to CLASS_KEYS - 1).
int class_key(const dobj *o);
const char *class_of_key(int key);

#endif  // ORMEX_CONTENT_SEARCH_H
