// The SearchCriteria and SortCriteria parsers as pure functions: a table of
// texts with the expression each must give (written back fully
// parenthesised) or their refusal, the bounds at and over each limit, and
// every cut prefix of the valid texts parsed from a block of exactly its
// length, so that a read past the end stops the sanitized run.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "ormex_internal.h"

namespace {

// Indexed by the SP_ value, so the order must follow that enum. SP_UNKNOWN has no entry and must
// be sorted out before the lookup.
const char *PROP_NAMES[SP_COUNT] = {
    "@id",        "@parentID",   "@refID",      "upnp:class",
    "dc:title",   "dc:date",     "dc:creator",  "upnp:artist",
    "upnp:album", "upnp:genre",  "upnp:originalTrackNumber", "res@size",
    "res@duration",
};
// Indexed by the SO_ value, so a new operator needs its text at the matching place.
const char *OP_NAMES[] = {"=", "!=", "<", "<=", ">", ">=", "contains", "doesNotContain",
                          "derivedfrom", "exists"};

std::string term_text(const srch_expr &e, const srch_term &t) {
    std::string s = t.prop == SP_UNKNOWN ? "?" : PROP_NAMES[(int)t.prop];
    s += std::string(" ") + OP_NAMES[t.op] + " ";
    if (t.op == SO_EXISTS) {
        return s + (t.truth ? "true" : "false");
    }
    // The value is a slice of e.text given by offset and length, with its escapes already
    // resolved. The brackets make an empty value or outer blanks visible.
    s += "[" + std::string(e.text + t.val, t.val_n) + "]";
    // The number is shown only where the parser read one. Durations are in milliseconds: 0:03:30.5
    // is 180000 + 30500 = 210500, while 1:60:00 is no valid duration and stays plain text.
    if (t.is_num) {
        s += "#" + std::to_string(t.num);
    }
    return s;
}

// The expression written back: terms as "prop op [value]#number", every
// and/or in parentheses.
std::string expr_text(const srch_expr &e) {
    if (e.all) {
        return "*";
    }
    // The program is in postfix form: a step is either SX_AND, SX_OR or an index into terms. For A
    // or B and C the steps are A, B, C, and, or; the stack goes from A, B, C to A, (B and C) and
    // ends as (A or (B and C)).
    std::vector<std::string> st;
    for (int i = 0; i < e.nprog; i++) {
        unsigned char step = e.prog[i];
        if (step == SX_AND || step == SX_OR) {
            if (st.size() < 2) return "<bad program>";
            // The right operand was pushed last and so comes off first. Swapping the two would
            // turn the operands round in the text.
            std::string b = st.back();
            st.pop_back();
            std::string a = st.back();
            st.pop_back();
            st.push_back("(" + a + (step == SX_AND ? " and " : " or ") + b + ")");
        } else {
            st.push_back(term_text(e, e.terms[step]));
        }
    }
    // A sound program leaves exactly one entry; none, or several that were never joined, means
    // that it is broken.
    return st.size() == 1 ? st[0] : "<bad program>";
}

// Parses from a heap block of exactly the text's length.
int parse_exact(const std::string &s, srch_expr *e) {
    // At least one byte is requested because malloc(0) may return null. An empty text is then
    // handed over as a null pointer with length 0, which the parser has to accept.
    char *p = (char *)malloc(s.size() ? s.size() : 1);
    memcpy(p, s.data(), s.size());
    int rc = search_parse(s.size() ? p : nullptr, s.size(), e);
    // The block is gone before the caller looks at e, so the expression has to keep its own copy
    // of the values and may not point into the text.
    free(p);
    return rc;
}

int sort_exact(const std::string &s, sort_spec *k) {
    char *p = (char *)malloc(s.size() ? s.size() : 1);
    memcpy(p, s.data(), s.size());
    int rc = sort_parse(s.size() ? p : nullptr, s.size(), k);
    free(p);
    return rc;
}

// Table compares want with this pointer, not with its characters, so a row that expects a refusal
// has to name BAD itself and not spell out "708".
const char *BAD = "708";

struct crit_case {
    const char *in;
    const char *want;  // expr_text, or BAD
};

// EveryCutPrefixStaysInside cuts up these rows as well, so a new row is also tested at each
// shorter length.
const crit_case CRITERIA[] = {
    // Every operator; numbers read only for numeric properties.
    {"*", "*"},
    {"  *\t", "*"},
    {"dc:title = \"Blue\"", "dc:title = [Blue]"},
    {"dc:title != \"Blue\"", "dc:title != [Blue]"},
    {"dc:date < \"2024\"", "dc:date < [2024]"},
    {"dc:date <= \"2024\"", "dc:date <= [2024]"},
    {"res@size > \"100\"", "res@size > [100]#100"},
    {"res@size >= \"-5\"", "res@size >= [-5]#-5"},
    {"upnp:originalTrackNumber = \"07\"", "upnp:originalTrackNumber = [07]#7"},
    {"upnp:originalTrackNumber = \"7a\"", "upnp:originalTrackNumber = [7a]"},
    {"res@duration < \"0:03:30.5\"", "res@duration < [0:03:30.5]#210500"},
    {"res@duration < \"1:00:00\"", "res@duration < [1:00:00]#3600000"},
    {"res@duration < \"1:60:00\"", "res@duration < [1:60:00]"},
    {"dc:title < \"10\"", "dc:title < [10]"},
    {"dc:title contains \"ue\"", "dc:title contains [ue]"},
    {"dc:title doesNotContain \"ue\"", "dc:title doesNotContain [ue]"},
    {"upnp:class derivedfrom \"object.item\"", "upnp:class derivedfrom [object.item]"},
    {"@refID exists false", "@refID exists false"},
    {"upnp:artist exists true", "upnp:artist exists true"},
    {"x:unknown = \"a\"", "? = [a]"},
    // Symbols need no white space; words do.
    {"dc:title=\"a\"", "dc:title = [a]"},
    {"res@size>=\"1\"and(dc:title!=\"b\")", "(res@size >= [1]#1 and dc:title != [b])"},
    {"dc:title\t=\r\n\"a\"", "dc:title = [a]"},
    // Precedence and parentheses.
    {"@id = \"1\" or @id = \"2\" and @id = \"3\"", "(@id = [1] or (@id = [2] and @id = [3]))"},
    {"@id = \"1\" and @id = \"2\" or @id = \"3\"", "((@id = [1] and @id = [2]) or @id = [3])"},
    {"(@id = \"1\" or @id = \"2\") and @id = \"3\"", "((@id = [1] or @id = [2]) and @id = [3])"},
    {"@id = \"1\" and @id = \"2\" and @id = \"3\"", "((@id = [1] and @id = [2]) and @id = [3])"},
    {"((( @id = \"1\" )))", "@id = [1]"},
    // Escapes; any other backslash is refused.
    {"dc:title = \"say \\\"hi\\\"\"", "dc:title = [say \"hi\"]"},
    {"dc:title = \"a\\\\b\"", "dc:title = [a\\b]"},
    {"dc:title = \"\"", "dc:title = []"},
    {"dc:title = \"a\\nb\"", BAD},
    {"dc:title = \"a\\\"", BAD},
    // Malformed.
    {"", BAD},
    {"   ", BAD},
    {"**", BAD},
    {"* and dc:title = \"a\"", BAD},
    {"(dc:title = \"a\"", BAD},
    {"dc:title = \"a\")", BAD},
    {"()", BAD},
    {"dc:title = \"a", BAD},
    {"dc:title = a", BAD},
    {"dc:title =", BAD},
    {"dc:title", BAD},
    {"= \"a\"", BAD},
    {"dc:title = \"a\" and", BAD},
    {"dc:title = \"a\" or", BAD},
    {"and dc:title = \"a\"", BAD},
    {"dc:title = \"a\" dc:title = \"b\"", BAD},
    {"dc:title == \"a\"", BAD},
    {"dc:title ! \"a\"", BAD},
    {"dc:title <> \"a\"", BAD},
    {"dc:title AND = \"a\"", BAD},
    {"dc:title = \"a\" AND dc:title = \"b\"", BAD},
    {"dc:title containsx \"a\"", BAD},
    {"dc:title exists \"true\"", BAD},
    {"dc:title exists yes", BAD},
    {"and = \"a\"", BAD},
    {"true exists true", BAD},
    {"dc:title = \"a\"and", BAD},
};

TEST(SearchParse, Table) {
    for (const crit_case &c : CRITERIA) {
        SCOPED_TRACE(c.in);
        srch_expr e;
        int rc = parse_exact(c.in, &e);
        if (c.want == BAD) {
            EXPECT_EQ(rc, UPNP_BAD_SEARCH);
        } else {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(expr_text(e), c.want);
        }
    }
}

// A NUL inside the text is a byte like any other, not its end.
TEST(SearchParse, LengthNotNul) {
    srch_expr e;
    // The length is given because the constructor would otherwise stop at the NUL: 12 characters
    // up to the opening quote, 3 of value and the closing quote make 16.
    std::string s("dc:title = \"a\0b\"", 16);
    ASSERT_EQ(search_parse(s.data(), s.size(), &e), 0);
    EXPECT_EQ(e.terms[0].val_n, 3);
    // 14 characters end right after the closing quote. The word behind them would make the text
    // invalid, so success shows that the parser stops at the length.
    EXPECT_EQ(search_parse("dc:title = \"a\" trailing", 14, &e), 0);
}

std::string nested(int depth) {
    return std::string(depth, '(') + "@id = \"1\"" + std::string(depth, ')');
}

// Joins n terms with "or", numbered from 0; n below 1 still gives one term.
std::string terms(int n) {
    std::string s = "@id = \"0\"";
    for (int i = 1; i < n; i++) s += " or @id = \"" + std::to_string(i) + "\"";
    return s;
}

// The text's length is MAX_SEARCH_TEXT (+ over).
std::string long_text(int over) {
    std::string head = "dc:title = \"";
    // The opening part has 12 characters and the closing quote is 1 more, so with over at 0 the
    // value has MAX_SEARCH_TEXT - 13 characters, the number checked in LimitsAtAndOver.
    return head + std::string(MAX_SEARCH_TEXT - head.size() - 1 + over, 'x') + "\"";
}

TEST(SearchParse, LimitsAtAndOver) {
    srch_expr e;
    ASSERT_EQ(long_text(0).size(), (size_t)MAX_SEARCH_TEXT);
    EXPECT_EQ(parse_exact(long_text(0), &e), 0);
    EXPECT_EQ(e.terms[0].val_n, MAX_SEARCH_TEXT - 13);
    EXPECT_EQ(parse_exact(long_text(1), &e), UPNP_BAD_SEARCH);
    // A text of nothing but escapes fills the pool most.
    std::string esc = "@id=\"";
    while (esc.size() + 2 < (size_t)MAX_SEARCH_TEXT) esc += "\\\\";
    // The loop adds two characters at a time and stops at most one short of the limit, so the
    // closing quote still fits.
    esc += "\"";
    EXPECT_EQ(parse_exact(esc, &e), 0) << esc.size();

    EXPECT_EQ(parse_exact(nested(MAX_SEARCH_DEPTH), &e), 0);
    EXPECT_EQ(parse_exact(nested(MAX_SEARCH_DEPTH + 1), &e), UPNP_BAD_SEARCH);
    // Depth is nesting, not the number of groups.
    std::string groups = "(@id = \"1\")";
    // One group more than this loop adds, all side by side and each only one level deep. They
    // count as terms too, so MAX_SEARCH_DEPTH + 5 must not exceed MAX_SEARCH_TERMS.
    for (int i = 0; i < MAX_SEARCH_DEPTH + 4; i++) groups += " or (@id = \"1\")";
    EXPECT_EQ(parse_exact(groups, &e), 0);

    ASSERT_EQ(parse_exact(terms(MAX_SEARCH_TERMS), &e), 0);
    EXPECT_EQ(e.nterms, MAX_SEARCH_TERMS);
    // n terms need n - 1 operators to join them, so the program has 2n - 1 steps: three terms give
    // five.
    EXPECT_EQ(e.nprog, 2 * MAX_SEARCH_TERMS - 1);
    EXPECT_EQ(parse_exact(terms(MAX_SEARCH_TERMS + 1), &e), UPNP_BAD_SEARCH);
}

TEST(SearchParse, EveryCutPrefixStaysInside) {
    std::vector<std::string> texts;
    for (const crit_case &c : CRITERIA) texts.push_back(c.in);
    texts.push_back(nested(MAX_SEARCH_DEPTH));
    texts.push_back(terms(MAX_SEARCH_TERMS));
    for (const std::string &s : texts) {
        // Runs from the empty text to the whole one. Some prefixes are valid by themselves, such
        // as the first term of an "or", so either result will do; the point is that the parser
        // never reads outside the exact block.
        for (size_t k = 0; k <= s.size(); k++) {
            srch_expr e;
            int rc = parse_exact(s.substr(0, k), &e);
            EXPECT_TRUE(rc == 0 || rc == UPNP_BAD_SEARCH) << s.substr(0, k);
        }
    }
}

struct sort_case {
    const char *in;
    const char *want;  // keys as "+prop,-prop", or "709"
};

// Writes the keys in their parsed order and keeps repeated ones, since the parser does not merge
// them.
std::string keys_text(const sort_spec &k) {
    std::string s;
    for (int i = 0; i < k.nkeys; i++) {
        if (i > 0) s += ",";
        s += (k.keys[i].desc ? "-" : "+") + std::string(PROP_NAMES[(int)k.keys[i].prop]);
    }
    return s;
}

// An empty or blank text is valid and means no keys. Otherwise each key needs a sign directly
// before its name, names are case-sensitive, and some properties that can be searched, such as @id
// and upnp:genre, cannot be sorted by.
const sort_case SORTS[] = {
    {"", ""},
    {"  \t", ""},
    {"+dc:title", "+dc:title"},
    {"-dc:date", "-dc:date"},
    {"+upnp:class,-upnp:album,+upnp:artist", "+upnp:class,-upnp:album,+upnp:artist"},
    {"-upnp:originalTrackNumber,+res@size,-res@duration",
     "-upnp:originalTrackNumber,+res@size,-res@duration"},
    {" +dc:title , -dc:date ", "+dc:title,-dc:date"},
    {"+dc:title,+dc:title", "+dc:title,+dc:title"},
    {"dc:title", "709"},
    {"+ dc:title", "709"},
    {"+dc:Title", "709"},
    {"+upnp:genre", "709"},
    {"+@id", "709"},
    {"+x:unknown", "709"},
    {"+dc:title,", "709"},
    {",+dc:title", "709"},
    {"+dc:title,,-dc:date", "709"},
    {"+", "709"},
    {"*", "709"},
    {"+dc:title -dc:date", "709"},
};

TEST(SortParse, Table) {
    for (const sort_case &c : SORTS) {
        SCOPED_TRACE(c.in);
        sort_spec k;
        int rc = sort_exact(c.in, &k);
        // Compared by content, so these rows can write "709" out, unlike the rows of CRITERIA with
        // BAD.
        if (strcmp(c.want, "709") == 0) {
            EXPECT_EQ(rc, UPNP_BAD_SORT);
        } else {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(keys_text(k), c.want);
        }
    }
}

TEST(SortParse, LimitsAndCutPrefixes) {
    sort_spec k;
    std::string eight = "+dc:title";
    // Fills up to exactly MAX_SORT_KEYS keys, the first one being there already; the check after
    // it adds one more and must be refused.
    for (int i = 1; i < MAX_SORT_KEYS; i++) eight += ",-dc:date";
    ASSERT_EQ(sort_exact(eight, &k), 0);
    EXPECT_EQ(k.nkeys, MAX_SORT_KEYS);
    EXPECT_EQ(sort_exact(eight + ",+res@size", &k), UPNP_BAD_SORT);

    // "+dc:title" has 9 characters. Trailing blanks are otherwise allowed, so with the padding it
    // is the length alone that decides: the limit passes and one blank more fails.
    std::string at = "+dc:title" + std::string(MAX_SORT_TEXT - 9, ' ');
    ASSERT_EQ(at.size(), (size_t)MAX_SORT_TEXT);
    EXPECT_EQ(sort_exact(at, &k), 0);
    EXPECT_EQ(sort_exact(at + " ", &k), UPNP_BAD_SORT);

    for (const sort_case &c : SORTS) {
        std::string s = c.in;
        for (size_t n = 0; n <= s.size(); n++) {
            int rc = sort_exact(s.substr(0, n), &k);
            EXPECT_TRUE(rc == 0 || rc == UPNP_BAD_SORT) << s.substr(0, n);
        }
    }
}

TEST(SearchCaps, ListExactlyTheParsedProperties) {
    // Every listed search property parses as a known property, and every
    // listed sort property sorts.
    std::string caps = SEARCH_CAPS;
    size_t n = 0;
    // Splits at the commas. The last name has none after it, so z becomes the size, a moves one
    // past it and the loop ends.
    for (size_t a = 0; a <= caps.size();) {
        size_t z = caps.find(',', a);
        if (z == std::string::npos) z = caps.size();
        std::string p = caps.substr(a, z - a);
        srch_expr e;
        ASSERT_EQ(parse_exact(p + " exists true", &e), 0) << p;
        EXPECT_NE(e.terms[0].prop, SP_UNKNOWN) << p;
        n++;
        a = z + 1;
    }
    // The number of names must equal that of the known properties, so a property added to the enum
    // but not to SEARCH_CAPS fails here.
    EXPECT_EQ(n, (size_t)SP_COUNT);
    std::string sorts = SORT_CAPS;
    sort_spec k;
    std::string all;
    // The list has bare names but the parser wants signs, so each comma becomes ",+" and the first
    // sign is added at the call: "a,b" turns into "+a,+b".
    for (char c : sorts) all += c == ',' ? std::string(",+") : std::string(1, c);
    EXPECT_EQ(sort_exact("+" + all, &k), 0);
    // Eight sortable properties, all in one text, so MAX_SORT_KEYS may not drop below 8. A new
    // entry in SORT_CAPS changes this number.
    EXPECT_EQ(k.nkeys, 8);
}

}  // namespace
