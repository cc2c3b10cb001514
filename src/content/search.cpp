// The parsers of SearchCriteria and SortCriteria. Both are strict and read
// their input once, front to back, as (pointer, length) without ever looking
// at a byte past the end, and fill a fixed-size record: nothing is
// allocated, so any text a control point sends costs bounded time and space.
//
// SearchCriteria grammar: "*", or relational expressions
// `property op "value"` (op one of = != < <= > >= contains doesNotContain
// derivedfrom) and `property exists true|false`, joined by "and" (binding
// tighter) and "or", grouped with parentheses. Values are double-quoted with
// \" and \\ as the only escapes. Words need white space between them; the
// symbols ( ) " = ! < > separate tokens by themselves.
#include "search.h"

#include <string.h>

#include "../util/text.h"

namespace {

// The largest values of 9 and 18 digits: the caps of the numbers a term's
// value may hold.
constexpr uint64_t DIGITS9_MAX = 999999999ULL;
constexpr uint64_t DIGITS18_MAX = 999999999999999999ULL;

// White space as the criteria grammar defines it.
inline bool is_wchar(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Bytes that end a word.
inline bool is_delim(unsigned char c) {
    return is_wchar(c) || c == '(' || c == ')' || c == '"' || c == '=' || c == '!' || c == '<' ||
           c == '>';
}

struct prop_name {
    const char *name;
    signed char prop;
    unsigned char sortable;
};

constexpr prop_name PROPS[] = {
    {"@id", SP_ID, 0},
    {"@parentID", SP_PARENT, 0},
    {"@refID", SP_REF, 0},
    {"upnp:class", SP_CLASS, 1},
    {"dc:title", SP_TITLE, 1},
    {"dc:date", SP_DATE, 1},
    {"dc:creator", SP_CREATOR, 0},
    {"upnp:artist", SP_ARTIST, 1},
    {"upnp:album", SP_ALBUM, 1},
    {"upnp:genre", SP_GENRE, 0},
    {"upnp:originalTrackNumber", SP_TRACK, 1},
    {"res@size", SP_SIZE, 1},
    {"res@duration", SP_DURATION, 1},
};
static_assert(sizeof PROPS / sizeof PROPS[0] == SP_COUNT, "one row per property");

const prop_name *prop_lookup(const char *s, size_t n) {
    for (const prop_name &p : PROPS) {
        if (strlen(p.name) == n && memcmp(p.name, s, n) == 0) {
            return &p;
        }
    }
    return nullptr;
}

// Token kinds of the criteria.
enum tok_kind { TK_END, TK_LPAREN, TK_RPAREN, TK_STRING, TK_WORD, TK_SYMBOL, TK_BAD };

struct tok {
    tok_kind kind;
    const char *s;  // TK_WORD and TK_SYMBOL: the bytes; TK_STRING: after the quote
    size_t n;
};

struct parser {
    const char *p;
    const char *end;
    tok cur;
    int depth;
    srch_expr *e;
};

bool word_is(const tok *t, const char *w) {
    return t->kind == TK_WORD && strlen(w) == t->n && memcmp(t->s, w, t->n) == 0;
}

// A quoted string from just after its opening quote: its bytes up to the
// closing quote, escapes left in. TK_BAD when it does not end or holds an
// escape other than \" and \\.
tok lex_string(parser *ps) {
    const char *a = ps->p;
    const char *q = a;
    while (q < ps->end) {
        if (*q == '"') {
            ps->p = q + 1;
            return tok{TK_STRING, a, (size_t)(q - a)};
        }
        if (*q == '\\') {
            if (q + 1 >= ps->end || (q[1] != '"' && q[1] != '\\')) {
                break;
            }
            q++;
        }
        q++;
    }
    return tok{TK_BAD, a, 0};
}

// Reads the next token into ps->cur.
void lex(parser *ps) {
    while (ps->p < ps->end && is_wchar((unsigned char)*ps->p)) {
        ps->p++;
    }
    if (ps->p >= ps->end) {
        ps->cur = tok{TK_END, ps->p, 0};
        return;
    }
    const char *a = ps->p;
    switch (*a) {
    case '(':
        ps->p++;
        ps->cur = tok{TK_LPAREN, a, 1};
        return;
    case ')':
        ps->p++;
        ps->cur = tok{TK_RPAREN, a, 1};
        return;
    case '"':
        ps->p++;
        ps->cur = lex_string(ps);
        return;
    case '=':
        ps->p++;
        ps->cur = tok{TK_SYMBOL, a, 1};
        return;
    case '!':
    case '<':
    case '>': {
        size_t n = ps->p + 1 < ps->end && ps->p[1] == '=' ? 2 : 1;
        ps->p += n;
        ps->cur = tok{*a == '!' && n == 1 ? TK_BAD : TK_SYMBOL, a, n};
        return;
    }
    default:
        break;
    }
    while (ps->p < ps->end && !is_delim((unsigned char)*ps->p)) {
        ps->p++;
    }
    ps->cur = tok{TK_WORD, a, (size_t)(ps->p - a)};
}

// The operator of token t, or -1.
int op_of(const tok *t) {
    static constexpr struct {
        const char *text;
        unsigned char op;
    } OPS[] = {
        {"=", SO_EQ},         {"!=", SO_NE},
        {"<", SO_LT},         {"<=", SO_LE},
        {">", SO_GT},         {">=", SO_GE},
        {"contains", SO_CONTAINS}, {"doesNotContain", SO_NOT_CONTAINS},
        {"derivedfrom", SO_DERIVED}, {"exists", SO_EXISTS},
    };
    if (t->kind != TK_SYMBOL && t->kind != TK_WORD) {
        return -1;
    }
    for (const auto &o : OPS) {
        if (strlen(o.text) == t->n && memcmp(o.text, t->s, t->n) == 0) {
            return o.op;
        }
    }
    return -1;
}

// Words that cannot name a property.
bool is_keyword(const tok *t) {
    return word_is(t, "and") || word_is(t, "or") || op_of(t) >= 0 || word_is(t, "true") ||
           word_is(t, "false");
}

// Decodes the string token t into the text pool; the offset, or -1.
int put_value(srch_expr *e, const tok *t, uint16_t *len) {
    size_t at = e->ntext;
    char *d = e->text + at;
    for (size_t i = 0; i < t->n; i++) {
        if (t->s[i] == '\\') {
            i++;
        }
        *d = t->s[i];
        d++;
    }
    *d = 0;
    *len = (uint16_t)(d - (e->text + at));
    e->ntext = at + *len + 1;
    return (int)at;
}

// A decimal integer, optionally negative, of at most 18 digits: the whole
// text s[0..n), which ends in a NUL and holds none before it (a term's
// value in the text pool).
bool read_int(const char *s, size_t n, long long *out) {
    bool neg = n > 0 && s[0] == '-';
    const char *p = neg ? s + 1 : s;
    const char *end = p;
    uint64_t v = dec_read(p, DIGITS18_MAX, &end);
    if (end == p || end != s + n || end - p > 18) {
        return false;
    }
    *out = neg ? -(long long)v : (long long)v;
    return true;
}

// The run of 1 to 9 digits at s + *i (s as for read_int), *i moved past
// it; false when there is none or it is longer.
bool read_digits(const char *s, size_t *i, long long *v, int *nd) {
    const char *p = s + *i;
    const char *end = p;
    *v = (long long)dec_read(p, DIGITS9_MAX, &end);
    *nd = (int)(end - p);
    *i = (size_t)(end - s);
    return *nd > 0 && *nd <= 9;
}

// A duration "H+:MM:SS" with optional ".F+" (res@duration's form) in
// milliseconds; fractions beyond milliseconds are dropped.
bool read_duration(const char *s, size_t n, long long *ms) {
    size_t i = 0;
    long long h = 0;
    long long m = 0;
    long long sec = 0;
    int nd = 0;
    if (!read_digits(s, &i, &h, &nd) || i >= n || s[i] != ':') {
        return false;
    }
    i++;
    if (!read_digits(s, &i, &m, &nd) || nd != 2 || m > 59 || i >= n || s[i] != ':') {
        return false;
    }
    i++;
    if (!read_digits(s, &i, &sec, &nd) || nd != 2 || sec > 59) {
        return false;
    }
    long long frac = 0;
    if (i < n && s[i] == '.') {
        i++;
        long long f = 0;
        if (!read_digits(s, &i, &f, &nd)) {
            return false;
        }
        for (; nd > 3; nd--) {
            f /= 10;
        }
        for (; nd < 3; nd++) {
            f *= 10;
        }
        frac = f;
    }
    if (i != n) {
        return false;
    }
    *ms = ((h * 60 + m) * 60 + sec) * 1000 + frac;
    return true;
}

// The value of a term on a numeric property, read as a number.
void read_number(srch_term *t, const char *v) {
    long long x = 0;
    bool ok = t->prop == SP_DURATION ? read_duration(v, t->val_n, &x) : read_int(v, t->val_n, &x);
    t->is_num = ok ? 1 : 0;
    t->num = x;
}

bool emit(parser *ps, unsigned char step) {
    if (ps->e->nprog >= (int)sizeof ps->e->prog) {
        return false;
    }
    ps->e->prog[ps->e->nprog] = step;
    ps->e->nprog++;
    return true;
}

// property op value, with the current token at the property.
bool parse_rel(parser *ps) {
    srch_expr *e = ps->e;
    if (ps->cur.kind != TK_WORD || is_keyword(&ps->cur) || e->nterms >= MAX_SEARCH_TERMS) {
        return false;
    }
    srch_term *t = &e->terms[e->nterms];
    *t = srch_term{};
    const prop_name *pn = prop_lookup(ps->cur.s, ps->cur.n);
    t->prop = pn != nullptr ? pn->prop : (signed char)SP_UNKNOWN;
    lex(ps);
    int op = op_of(&ps->cur);
    if (op < 0) {
        return false;
    }
    t->op = (unsigned char)op;
    lex(ps);
    if (op == SO_EXISTS) {
        if (!word_is(&ps->cur, "true") && !word_is(&ps->cur, "false")) {
            return false;
        }
        t->truth = word_is(&ps->cur, "true") ? 1 : 0;
    } else {
        if (ps->cur.kind != TK_STRING) {
            return false;
        }
        t->val = (uint16_t)put_value(e, &ps->cur, &t->val_n);
        if (pn != nullptr && prop_is_num(pn->prop)) {
            read_number(t, e->text + t->val);
        }
    }
    lex(ps);
    return emit(ps, (unsigned char)e->nterms++);
}

bool parse_or(parser *ps);

// A parenthesised expression or a relational one.
bool parse_primary(parser *ps) {
    if (ps->cur.kind != TK_LPAREN) {
        return parse_rel(ps);
    }
    if (ps->depth >= MAX_SEARCH_DEPTH) {
        return false;
    }
    ps->depth++;
    lex(ps);
    if (!parse_or(ps) || ps->cur.kind != TK_RPAREN) {
        return false;
    }
    ps->depth--;
    lex(ps);
    return true;
}

bool parse_and(parser *ps) {
    if (!parse_primary(ps)) {
        return false;
    }
    while (word_is(&ps->cur, "and")) {
        lex(ps);
        if (!parse_primary(ps) || !emit(ps, SX_AND)) {
            return false;
        }
    }
    return true;
}

bool parse_or(parser *ps) {
    if (!parse_and(ps)) {
        return false;
    }
    while (word_is(&ps->cur, "or")) {
        lex(ps);
        if (!parse_and(ps) || !emit(ps, SX_OR)) {
            return false;
        }
    }
    return true;
}

}  // namespace

const char SEARCH_CAPS[] =
    "@id,@parentID,@refID,upnp:class,dc:title,dc:date,dc:creator,upnp:artist,upnp:album,"
    "upnp:genre,upnp:originalTrackNumber,res@size,res@duration";
const char SORT_CAPS[] =
    "dc:title,dc:date,upnp:class,upnp:album,upnp:artist,upnp:originalTrackNumber,res@size,"
    "res@duration";

// The value pool never outgrows the text: a value's decoded bytes and NUL
// take no more room than its quoted form.
int search_parse(const char *s, size_t n, srch_expr *e) {
    e->all = 0;
    e->nterms = 0;
    e->nprog = 0;
    e->ntext = 0;
    e->text[0] = 0;
    if (n > MAX_SEARCH_TEXT || (n > 0 && s == nullptr)) {
        return UPNP_BAD_SEARCH;
    }
    parser ps = {s, s + n, tok{TK_END, s, 0}, 0, e};
    lex(&ps);
    if (ps.cur.kind == TK_WORD && ps.cur.n == 1 && ps.cur.s[0] == '*') {
        lex(&ps);
        e->all = 1;
        return ps.cur.kind == TK_END ? 0 : UPNP_BAD_SEARCH;
    }
    if (!parse_or(&ps) || ps.cur.kind != TK_END) {
        return UPNP_BAD_SEARCH;
    }
    return 0;
}

// Entries are separated by commas with optional white space around each;
// every entry is a sign directly followed by a sortable property.
int sort_parse(const char *s, size_t n, sort_spec *k) {
    k->nkeys = 0;
    if (n > MAX_SORT_TEXT || (n > 0 && s == nullptr)) {
        return UPNP_BAD_SORT;
    }
    size_t i = 0;
    while (i < n && is_wchar((unsigned char)s[i])) {
        i++;
    }
    if (i == n) {
        return 0;
    }
    for (;;) {
        size_t a = i;
        while (i < n && s[i] != ',') {
            i++;
        }
        size_t z = i;
        while (a < z && is_wchar((unsigned char)s[a])) {
            a++;
        }
        while (z > a && is_wchar((unsigned char)s[z - 1])) {
            z--;
        }
        if (z - a < 2 || (s[a] != '+' && s[a] != '-') || k->nkeys >= MAX_SORT_KEYS) {
            return UPNP_BAD_SORT;
        }
        const prop_name *pn = prop_lookup(s + a + 1, z - a - 1);
        if (pn == nullptr || !pn->sortable) {
            return UPNP_BAD_SORT;
        }
        k->keys[k->nkeys] = sort_key{pn->prop, (signed char)(s[a] == '-' ? 1 : 0)};
        k->nkeys++;
        if (i == n) {
            return 0;
        }
        i++;
    }
}
