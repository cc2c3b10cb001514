// SOAP envelope parser: a strict, single-pass, bounded reader of UPnP control
// request bodies. It builds no tree; it takes the action element's local
// name, the namespace bound to that element's prefix and the action's
// arguments, and checks everything else only for well-formedness. Input is
// read as bytes (ASCII classes only) and never past the given length.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../limits.h"
#include "soap.h"
#include "../util/mem.h"

namespace {

constexpr size_t TEXT_CAP = MAX_SOAP_ARG_TEXT + 1;
constexpr uint32_t CP_MAX = 0x10FFFF;

static_assert(sizeof(soap_req::action) == SOAP_NAME_MAX + 1, "action holds the longest name");
static_assert(sizeof(soap_arg::name) == SOAP_NAME_MAX + 1, "name holds the longest name");
static_assert(sizeof(soap_req::ns) == SOAP_URI_CAP, "ns holds any declared URI");
static_assert(MAX_BODY % 1024 == 0 && MAX_SOAP_ARG_TEXT % 1024 == 0,
              "the limit messages count whole KiB");

const char *const TRUNCATED = "truncated or malformed XML";
const char *const BAD_REF = "bad entity or character reference";

struct char_class {
    bool name[256];
};

constexpr char_class make_classes() {
    char_class t{};
    for (int c = 0; c < 256; c++) {
        bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        t.name[c] = alnum || c == '-' || c == '.' || c == '_' || c == ':' || c >= 128;
    }
    return t;
}

constexpr char_class CLASSES = make_classes();
static_assert(CLASSES.name[(unsigned char)':'] && CLASSES.name[0xC3] &&
                  !CLASSES.name[(unsigned char)'<'] && !CLASSES.name[(unsigned char)'='],
              "name characters");

struct entity {
    const char *name;
    size_t n;
    char c;
};

constexpr entity ENTITIES[] = {
    {"lt", 2, '<'}, {"gt", 2, '>'}, {"amp", 3, '&'}, {"quot", 4, '"'}, {"apos", 4, '\''},
};
static_assert(sizeof ENTITIES / sizeof ENTITIES[0] == 5, "the five predefined entities");

// The reader's cursor; fail writes into r.
struct rd {
    const char *p;
    const char *end;
    soap_req *r;
};

// One namespace declaration. The prefix points into the body, which outlives
// the parse, so prefixes are compared in full whatever their length.
struct nsdecl {
    const char *prefix;  // empty for a default-namespace declaration
    size_t prefixn;
    char uri[SOAP_URI_CAP];
    int depth;  // level of the element that carries the declaration
};

struct pstate {
    nsdecl ns[SOAP_MAX_NS];  // innermost declaration on top
    int nns;
    int depth;         // elements open
    int body_depth;    // level of the Body, -1 until found
    int action_depth;  // level of the action element, -1 until found
    int arg_open;      // level of the open argument, or -1
    char *text;        // TEXT_CAP bytes: the open argument's decoded text
    size_t textn;
};

inline int reject(rd *x, const char *msg) {
    size_t n = strlen(msg);
    if (n >= sizeof x->r->err) {
        n = sizeof x->r->err - 1;
    }
    memcpy(x->r->err, msg, n);
    x->r->err[n] = '\0';
    return -1;
}

// A message that quotes a limit (a count, or KiB): fmt holds one %d.
int reject_limit(rd *x, const char *fmt, int limit) __attribute__((format(printf, 2, 0)));
int reject_limit(rd *x, const char *fmt, int limit) {
    snprintf(x->r->err, sizeof x->r->err, fmt, limit);
    return -1;
}

inline bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline bool is_name(char c) {
    return CLASSES.name[(unsigned char)c];
}

// The part after the first ':' of a qualified name, or all of it.
inline const char *local_of(const char *qn, size_t n, size_t *ln) {
    const char *c = (const char *)memchr(qn, ':', n);
    if (c == NULL) {
        *ln = n;
        return qn;
    }
    *ln = n - (size_t)(c + 1 - qn);
    return c + 1;
}

const char *find_byte(const char *s, const char *e, char c) {
    if (s >= e) {
        return NULL;
    }
    return (const char *)memchr(s, c, (size_t)(e - s));
}

// First occurrence of pat (pn bytes) that lies wholly in [s, e), or NULL.
const char *find(const char *s, const char *e, const char *pat, size_t pn) {
    while (s < e && (size_t)(e - s) >= pn) {
        const char *c = (const char *)memchr(s, pat[0], (size_t)(e - s) - pn + 1);
        if (c == NULL) {
            return NULL;
        }
        if (memcmp(c, pat, pn) == 0) {
            return c;
        }
        s = c + 1;
    }
    return NULL;
}

const char *skip_ws(const char *p, const char *e) {
    while (p < e && is_ws(*p)) {
        p++;
    }
    return p;
}

const char *skip_name(const char *p, const char *e) {
    while (p < e && is_name(*p)) {
        p++;
    }
    return p;
}

int digit_value(char c, int hex) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (hex && c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (hex && c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Code point of the body of a character reference (the text between "&#"
// and ";"), or -1 when it is malformed or names a character XML forbids.
long char_ref(const char *s, const char *e) {
    int hex = s < e && (*s == 'x' || *s == 'X');
    if (hex) {
        s++;
    }
    if (s == e) {
        return -1;
    }
    uint32_t v = 0;
    for (; s < e; s++) {
        int d = digit_value(*s, hex);
        if (d < 0) {
            return -1;
        }
        v = v * (hex ? 16 : 10) + (uint32_t)d;
        if (v > CP_MAX) {
            return -1;
        }
    }
    if (v == 0 || (v >= 0xD800 && v <= 0xDFFF)) {
        return -1;
    }
    if (v < 0x20 && v != 9 && v != 10 && v != 13) {
        return -1;
    }
    return (long)v;
}

// Code point of the reference at s (s[0] is '&') and the bytes it spans in
// *len; -1 when no ';' ends it within SOAP_REF_MAX bytes or it is invalid.
long read_ref(const char *s, const char *e, size_t *len) {
    const char *lim = s + SOAP_REF_MAX;
    if (lim > e) {
        lim = e;
    }
    const char *semi = find_byte(s + 1, lim, ';');
    if (semi == NULL) {
        return -1;
    }
    *len = (size_t)(semi + 1 - s);
    const char *nm = s + 1;
    size_t nn = (size_t)(semi - nm);
    for (const entity &en : ENTITIES) {
        if (nn == en.n && memcmp(nm, en.name, nn) == 0) {
            return (unsigned char)en.c;
        }
    }
    if (nn == 0 || *nm != '#') {
        return -1;
    }
    return char_ref(nm + 1, semi);
}

size_t utf8_put(uint32_t cp, char *o) {
    if (cp < 0x80) {
        o[0] = (char)cp;
        return 1;
    }
    if (cp < 0x800) {
        o[0] = (char)(0xC0 | (cp >> 6));
        o[1] = (char)(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        o[0] = (char)(0xE0 | (cp >> 12));
        o[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        o[2] = (char)(0x80 | (cp & 0x3F));
        return 3;
    }
    o[0] = (char)(0xF0 | (cp >> 18));
    o[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
    o[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
    o[3] = (char)(0x80 | (cp & 0x3F));
    return 4;
}

// Decodes the raw text [s, e) into out (cap bytes, NUL included): the five
// predefined entities and decimal or hexadecimal character references. The
// result is never longer than the raw text. -1 on an invalid reference or
// when the result and its NUL do not fit.
int decode(const char *s, const char *e, char *out, size_t cap, size_t *outn) {
    size_t o = 0;
    if (cap == 0) {
        return -1;
    }
    while (s < e) {
        if (*s != '&') {
            if (o + 2 > cap) {
                return -1;
            }
            out[o++] = *s++;
            continue;
        }
        size_t len = 0;
        long cp = read_ref(s, e, &len);
        if (cp < 0) {
            return -1;
        }
        char u[4];
        size_t k = utf8_put((uint32_t)cp, u);
        if (o + k + 1 > cap) {
            return -1;
        }
        memcpy(out + o, u, k);
        o += k;
        s += len;
    }
    out[o] = '\0';
    if (outn != NULL) {
        *outn = o;
    }
    return 0;
}

// Outside arguments text is not kept, but each of its references must be
// complete before the next markup and valid.
int check_refs(rd *x, const char *s, const char *e) {
    const char *amp = find_byte(s, e, '&');
    while (amp != NULL) {
        const char *lim = (size_t)(e - amp) > SOAP_REF_MAX ? amp + SOAP_REF_MAX : e;
        const char *semi = find_byte(amp + 1, lim, ';');
        char scratch[16];
        if (semi == NULL || decode(amp, semi + 1, scratch, sizeof scratch, NULL) != 0) {
            return reject(x, BAD_REF);
        }
        amp = find_byte(semi + 1, e, '&');
    }
    return 0;
}

// Character data from the cursor up to lt (the next '<' or the end).
int char_data(rd *x, pstate *st, const char *lt) {
    const char *s = x->p;
    size_t raw = (size_t)(lt - s);
    x->p = lt;
    if (raw == 0) {
        return 0;
    }
    if (st->arg_open == -1) {
        return check_refs(x, s, lt);
    }
    if (st->textn + raw > (size_t)MAX_SOAP_ARG_TEXT) {
        return reject_limit(x, "argument over %d KiB", MAX_SOAP_ARG_TEXT / 1024);
    }
    size_t k = 0;
    if (decode(s, lt, st->text + st->textn, TEXT_CAP - st->textn, &k) != 0) {
        return reject(x, BAD_REF);
    }
    st->textn += k;
    return 0;
}

// "<?...?>", the XML declaration included; the content is not read.
int skip_pi(rd *x) {
    const char *q = find(x->p + 2, x->end, "?>", 2);
    if (q == NULL) {
        return reject(x, TRUNCATED);
    }
    x->p = q + 2;
    return 0;
}

// A CDATA section is taken into an open argument without decoding.
int cdata(rd *x, pstate *st) {
    const char *b = x->p + 9;
    const char *q = find(b, x->end, "]]>", 3);
    if (q == NULL) {
        return reject(x, TRUNCATED);
    }
    if (st->arg_open != -1) {
        size_t k = (size_t)(q - b);
        if (st->textn + k > (size_t)MAX_SOAP_ARG_TEXT) {
            return reject_limit(x, "argument over %d KiB", MAX_SOAP_ARG_TEXT / 1024);
        }
        memcpy(st->text + st->textn, b, k);
        st->textn += k;
    }
    x->p = q + 3;
    return 0;
}

// "<!": only comments and CDATA sections; every declaration is refused, so
// no entity can be defined and no external resource named.
int markup_decl(rd *x, pstate *st) {
    size_t left = (size_t)(x->end - x->p);
    if (left >= 4 && memcmp(x->p, "<!--", 4) == 0) {
        const char *q = find(x->p + 4, x->end, "-->", 3);
        if (q == NULL) {
            return reject(x, TRUNCATED);
        }
        x->p = q + 3;
        return 0;
    }
    if (left >= 9 && memcmp(x->p, "<![CDATA[", 9) == 0) {
        return cdata(x, st);
    }
    return reject(x, "DTD / declaration not allowed");
}

// Stores the open argument's text as its value and closes it.
int store_arg(rd *x, pstate *st) {
    char *v = (char *)mem_malloc(st->textn + 1);
    if (v == NULL) {
        return reject(x, "out of memory");
    }
    memcpy(v, st->text, st->textn);
    v[st->textn] = '\0';
    x->r->args[x->r->nargs].val = v;
    x->r->nargs++;
    st->arg_open = -1;
    return 0;
}

void pop_ns(pstate *st, int level) {
    while (st->nns > 0 && st->ns[st->nns - 1].depth == level) {
        st->nns--;
    }
}

// "</name>": the name is not matched against the open element's.
int end_tag(rd *x, pstate *st) {
    const char *q = skip_ws(skip_name(x->p + 2, x->end), x->end);
    if (q == x->end || *q != '>') {
        return reject(x, TRUNCATED);
    }
    x->p = q + 1;
    if (st->arg_open == st->depth && store_arg(x, st) != 0) {
        return -1;
    }
    pop_ns(st, st->depth);
    if (st->depth == 0) {
        return reject(x, "unbalanced end tag");
    }
    st->depth--;
    return 0;
}

// A declaration goes on the namespace stack while there is room; any other
// attribute value (and a declaration beyond the room) is only checked.
int attr_value(rd *x, pstate *st, int level, const char *an, size_t ann, const char *v,
               const char *ve) {
    size_t skip = 0;
    if (ann == 5 && memcmp(an, "xmlns", 5) == 0) {
        skip = 5;
    } else if (ann >= 6 && memcmp(an, "xmlns:", 6) == 0) {
        skip = 6;
    }
    if (skip != 0 && st->nns < SOAP_MAX_NS) {
        nsdecl *d = &st->ns[st->nns];
        if (decode(v, ve, d->uri, sizeof d->uri, NULL) != 0) {
            return reject(x, "bad namespace URI");
        }
        d->prefix = an + skip;
        d->prefixn = ann - skip;
        d->depth = level;
        st->nns++;
        return 0;
    }
    if ((size_t)(ve - v) > SOAP_ATTR_CHECK) {
        return 0;
    }
    char tmp[SOAP_ATTR_CHECK + 1];
    if (decode(v, ve, tmp, sizeof tmp, NULL) != 0) {
        return reject(x, "bad entity in attribute");
    }
    return 0;
}

// name, optional whitespace, "=", optional whitespace, quoted value.
int attribute(rd *x, pstate *st, int level) {
    const char *an = x->p;
    const char *p = skip_name(an, x->end);
    size_t ann = (size_t)(p - an);
    if (ann == 0) {
        return reject(x, "malformed attribute");
    }
    p = skip_ws(p, x->end);
    if (p == x->end || *p != '=') {
        return reject(x, TRUNCATED);
    }
    p = skip_ws(p + 1, x->end);
    if (p == x->end || (*p != '"' && *p != '\'')) {
        return reject(x, TRUNCATED);
    }
    char quote = *p;
    const char *v = p + 1;
    for (p = v; p < x->end && *p != quote; p++) {
        if (*p == '<') {
            return reject(x, "'<' in attribute");
        }
    }
    if (p == x->end) {
        return reject(x, TRUNCATED);
    }
    x->p = p + 1;
    return attr_value(x, st, level, an, ann, v, p);
}

// Attributes up to ">" or "/>"; *empty tells which ended the tag.
int read_attrs(rd *x, pstate *st, int level, int *empty) {
    for (;;) {
        x->p = skip_ws(x->p, x->end);
        if (x->p == x->end) {
            return reject(x, TRUNCATED);
        }
        if (*x->p == '>') {
            x->p++;
            *empty = 0;
            return 0;
        }
        if (*x->p == '/') {
            if (x->end - x->p < 2 || x->p[1] != '>') {
                return reject(x, TRUNCATED);
            }
            x->p += 2;
            *empty = 1;
            return 0;
        }
        if (attribute(x, st, level) != 0) {
            return -1;
        }
    }
}

// The action takes the URI of the innermost declaration of its own prefix,
// declarations on the action element itself included.
int take_action(rd *x, pstate *st, const char *qn, size_t qnn, int level) {
    size_t ln = 0;
    const char *local = local_of(qn, qnn, &ln);
    if (ln > SOAP_NAME_MAX) {
        return reject(x, "action name too long");
    }
    memcpy(x->r->action, local, ln);
    x->r->action[ln] = '\0';
    size_t pn = local == qn ? 0 : (size_t)(local - 1 - qn);
    for (int i = st->nns - 1; i >= 0; i--) {
        const nsdecl *d = &st->ns[i];
        if (d->prefixn == pn && memcmp(d->prefix, qn, pn) == 0) {
            memcpy(x->r->ns, d->uri, sizeof x->r->ns);
            break;
        }
    }
    st->action_depth = level;
    return 0;
}

// The value is stored, and nargs grows, only when the argument closes.
int open_arg(rd *x, pstate *st, const char *local, size_t ln, int level) {
    if (x->r->nargs >= MAX_SOAP_ARGS) {
        return reject_limit(x, "more than %d arguments", MAX_SOAP_ARGS);
    }
    if (ln > SOAP_NAME_MAX) {
        return reject(x, "argument name too long");
    }
    memcpy(x->r->args[x->r->nargs].name, local, ln);
    x->r->args[x->r->nargs].name[ln] = '\0';
    st->textn = 0;
    st->arg_open = level;
    return 0;
}

// Classification by local name and level alone: the first Body anywhere,
// its first child the action, any element one level below the action an
// argument. *opened is set when the element opened an argument.
int classify(rd *x, pstate *st, const char *qn, size_t qnn, int level, int *opened) {
    size_t ln = 0;
    const char *local = local_of(qn, qnn, &ln);
    *opened = 0;
    if (st->body_depth == -1) {
        if (ln == 4 && memcmp(local, "Body", 4) == 0) {
            st->body_depth = level;
        }
        return 0;
    }
    if (st->action_depth == -1 && st->depth == st->body_depth) {
        return take_action(x, st, qn, qnn, level);
    }
    if (st->action_depth != -1 && st->depth == st->action_depth) {
        *opened = 1;
        return open_arg(x, st, local, ln, level);
    }
    // With an argument open every new element lies inside it.
    if (st->arg_open != -1) {
        return reject(x, "element inside an argument");
    }
    return 0;
}

int start_tag(rd *x, pstate *st) {
    const char *qn = x->p + 1;
    if (!is_name(*qn)) {
        return reject(x, "malformed tag");
    }
    if (st->depth >= SOAP_MAX_OPEN) {
        return reject_limit(x, "nesting deeper than %d", SOAP_MAX_OPEN);
    }
    x->p = skip_name(qn, x->end);
    if (x->p == x->end) {
        return reject(x, TRUNCATED);
    }
    size_t qnn = (size_t)(x->p - qn);
    int level = st->depth + 1;
    int empty = 0;
    int opened = 0;
    if (read_attrs(x, st, level, &empty) != 0) {
        return -1;
    }
    if (classify(x, st, qn, qnn, level, &opened) != 0) {
        return -1;
    }
    if (!empty) {
        st->depth = level;
        return 0;
    }
    if (opened && store_arg(x, st) != 0) {
        return -1;
    }
    pop_ns(st, level);
    return 0;
}

int markup(rd *x, pstate *st) {
    switch (x->p[1]) {
    case '?':
        return skip_pi(x);
    case '!':
        return markup_decl(x, st);
    case '/':
        return end_tag(x, st);
    default:
        return start_tag(x, st);
    }
}

int parse_all(rd *x, pstate *st) {
    while (x->p < x->end) {
        const char *lt = find_byte(x->p, x->end, '<');
        if (lt == NULL) {
            lt = x->end;
        }
        if (char_data(x, st, lt) != 0) {
            return -1;
        }
        if (lt == x->end) {
            break;
        }
        if (lt + 1 == x->end) {
            return reject(x, TRUNCATED);
        }
        if (markup(x, st) != 0) {
            return -1;
        }
    }
    if (st->depth != 0) {
        return reject(x, "unclosed element");
    }
    if (st->body_depth == -1) {
        return reject(x, "no s:Body");
    }
    if (st->action_depth == -1) {
        return reject(x, "no action element");
    }
    return 0;
}

}  // namespace

// The only heap use is the argument text buffer (once per call) and one
// exactly sized buffer per value; on failure all of it is released.
int soap_parse(const char *body, size_t n, soap_req *r) {
    memset(r, 0, sizeof *r);
    rd x = {body, body, r};
    if (body == NULL) {
        return reject(&x, "empty body");
    }
    if (n > (size_t)MAX_BODY) {
        return reject_limit(&x, "body over %d KiB", MAX_BODY / 1024);
    }
    if (memchr(body, 0, n) != NULL) {
        return reject(&x, "NUL byte in body");
    }
    pstate st;
    st.nns = 0;
    st.depth = 0;
    st.body_depth = -1;
    st.action_depth = -1;
    st.arg_open = -1;
    st.textn = 0;
    st.text = (char *)mem_malloc(TEXT_CAP);
    if (st.text == NULL) {
        return reject(&x, "out of memory");
    }
    x.end = body + n;
    int rc = n == 0 ? reject(&x, "no s:Body") : parse_all(&x, &st);
    free(st.text);
    if (rc != 0) {
        soap_free(r);
    }
    return rc;
}

void soap_free(soap_req *r) {
    if (r == NULL) {
        return;
    }
    for (int i = 0; i < r->nargs; i++) {
        free(r->args[i].val);
        r->args[i].val = NULL;
    }
    r->nargs = 0;
}

const char *soap_arg_get(const soap_req *r, const char *name) {
    if (r == NULL || name == NULL) {
        return NULL;
    }
    for (int i = 0; i < r->nargs; i++) {
        if (strcmp(r->args[i].name, name) == 0) {
            return r->args[i].val;
        }
    }
    return NULL;
}
