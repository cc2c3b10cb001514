// Tests of the SOAP envelope parser: a table of envelopes for every failure
// message and the limits at and over their edges, the Browse request, the
// namespace scoping of the action element, and reads that must stay inside
// the given length (every body is copied into a block that ends where the
// body ends, with no NUL after it).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ormex_internal.h"

namespace {

// Only the fixtures use this binding. The accepted rows with a bare Body, or with an Envelope
// under another URI, show that the parser finds the Body by its local name.
const char *const SOAP_ENV = "http://schemas.xmlsoap.org/soap/envelope/";
// Besides being declared in browse, this is the value expected in r.ns, so the parser must hand
// the URI over byte for byte.
const char *const CDS = "urn:schemas-upnp-org:service:ContentDirectory:1";

// Parses body from a heap block of exactly its size.
int parse_exact(const std::string &body, soap_req *r) {
    // An empty body still gets one byte, because malloc(0) may return NULL and soap_parse would
    // then answer "empty body" instead of the "no s:Body" that the empty row expects. Plain malloc
    // also keeps this block out of the allocations that g_mem_fail_after counts.
    char *p = (char *)malloc(body.size() ? body.size() : 1);
    memcpy(p, body.data(), body.size());
    int rc = soap_parse(p, body.size(), r);
    // The input is released before any test looks at the result, so the action, namespace and
    // argument values in r must be the parser's own copies and not pointers into the body.
    free(p);
    return rc;
}

// Leaves the Envelope open so that a row can put a Header in front of the Body, or break the text
// off in the middle of a tag.
std::string envelope_open() {
    return std::string("<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"") + SOAP_ENV +
           "\" s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";
}

// An envelope whose Body holds inner.
std::string env(const std::string &inner) {
    // Closes both elements, so anything a row appends after env(...) lies outside the Envelope.
    // That is how the rows for trailing markup and the extra end tag are built.
    return envelope_open() + "<s:Body>" + inner + "</s:Body></s:Envelope>";
}

// A u:Browse action (u bound to ContentDirectory) holding args.
std::string browse(const std::string &args) {
    return env(std::string("<u:Browse xmlns:u=\"") + CDS + "\">" + args + "</u:Browse>");
}

// Limits are tested in pairs with this: 63 characters of a name pass and 64 fail, 8192 bytes of an
// argument pass and 8193 fail.
std::string rep(char c, size_t n) {
    return std::string(n, c);
}

// n nested elements <e>...</e> around inner.
std::string nest(int n, const std::string &inner) {
    // Depth counts every open element, whatever its name. nest(30, ...) around a Body and an
    // action opens 30 + 1 + 1 = 32 and is accepted, while nest(33, "") is refused on the 33rd
    // start tag, before a missing Body could matter.
    std::string s;
    for (int i = 0; i < n; i++) {
        s += "<e>";
    }
    s += inner;
    for (int i = 0; i < n; i++) {
        s += "</e>";
    }
    return s;
}

// The message is compared as a whole string, so a reworded parser message must be changed here and
// in all_messages too.
struct failure_case {
    const char *what;
    std::string body;
    const char *err;
};

// Used by the truncation test, which cannot say in advance which message a given cut yields but
// requires it to be one of these. The set is built on the first call and shared by reference after
// that.
const std::set<std::string> &all_messages() {
    static const std::set<std::string> m = {
        "empty body", "body over 64 KiB", "NUL byte in body", "out of memory", "no s:Body",
        "no action element", "argument over 8 KiB", "bad entity or character reference",
        "bad entity in attribute", "bad namespace URI", "DTD / declaration not allowed",
        "malformed tag", "malformed attribute", "'<' in attribute", "nesting deeper than 32",
        "unbalanced end tag", "unclosed element", "action name too long",
        "argument name too long", "more than 32 arguments", "element inside an argument",
        "truncated or malformed XML",
    };
    return m;
}

std::vector<failure_case> failure_cases() {
    // Names A0 to A32 all differ, so the row can only fail on the number of arguments, with the
    // 33rd.
    std::string many;
    for (int i = 0; i < 33; i++) {
        many += "<A" + std::to_string(i) + "/>";
    }
    // Brings the envelope to 65537 bytes, one over 64 KiB. The row with the NUL drops one space
    // and adds the NUL, which is again 65537, so it pins the order of the checks: size is tested
    // before the scan for NUL bytes.
    std::string pad = rep(' ', 65537 - browse("").size());
    // Several rows sit exactly on an edge. Text and CDATA share one argument limit: 8000 + 193 =
    // 8193 fails. A reference may take 13 characters from & to ;, so "&#00000000065;" with its 11
    // digits is 14 and fails. An attribute of 253 + 2 = 255 bytes is still decoded, so its "&;" is
    // reported. A row must contain no earlier fault, since the first one met decides the message.
    return {
        {"over 64 KiB", browse("") + pad, "body over 64 KiB"},
        {"over 64 KiB before NUL", browse("") + pad.substr(1) + '\0', "body over 64 KiB"},
        {"NUL", browse("<ObjectID>0</ObjectID>") + std::string(1, '\0'), "NUL byte in body"},
        {"empty", "", "no s:Body"},
        {"no Body element", "<Envelope><Header/><Bodyx><Browse/></Bodyx></Envelope>", "no s:Body"},
        {"Body with only text", env("just text"), "no action element"},
        {"8193 bytes of text", browse("<ObjectID>" + rep('x', 8193) + "</ObjectID>"),
         "argument over 8 KiB"},
        {"8193 bytes of CDATA", browse("<ObjectID><![CDATA[" + rep('x', 8193) + "]]></ObjectID>"),
         "argument over 8 KiB"},
        {"text then CDATA over", browse("<ObjectID>" + rep('x', 8000) + "<![CDATA[" + rep('y', 193) +
                                        "]]></ObjectID>"),
         "argument over 8 KiB"},
        {"upper-case entity", browse("<ObjectID>&AMP;</ObjectID>"), "bad entity or character reference"},
        {"unknown entity", browse("<ObjectID>&nbsp;</ObjectID>"), "bad entity or character reference"},
        {"empty reference", browse("<ObjectID>&;</ObjectID>"), "bad entity or character reference"},
        {"no digits", browse("<ObjectID>&#x;</ObjectID>"), "bad entity or character reference"},
        {"bad digit", browse("<ObjectID>&#6A;</ObjectID>"), "bad entity or character reference"},
        {"reference to 0", browse("<ObjectID>&#0;</ObjectID>"), "bad entity or character reference"},
        {"reference to 1", browse("<ObjectID>&#1;</ObjectID>"), "bad entity or character reference"},
        {"surrogate", browse("<ObjectID>&#xD800;</ObjectID>"), "bad entity or character reference"},
        {"last surrogate", browse("<ObjectID>&#xDFFF;</ObjectID>"), "bad entity or character reference"},
        {"over 0x10FFFF", browse("<ObjectID>&#x110000;</ObjectID>"), "bad entity or character reference"},
        {"14-character reference", browse("<ObjectID>&#00000000065;</ObjectID>"),
         "bad entity or character reference"},
        {"bare & with a far ;", browse("<ObjectID>a & b;</ObjectID>"), "bad entity or character reference"},
        {"reference cut by markup", browse("<ObjectID>&amp<!---->;</ObjectID>"),
         "bad entity or character reference"},
        {"bare & in a Header", envelope_open() + "<s:Header><h>a & b</h></s:Header><s:Body><u:X/>"
                                                "</s:Body></s:Envelope>",
         "bad entity or character reference"},
        {"unknown entity between elements", env("<u:X/>&nbsp;"), "bad entity or character reference"},
        {"reference running into a tag", env("<u:X/>&amp") + "<x/>", "bad entity or character reference"},
        {"bad entity in attribute", browse("<ObjectID a=\"x&y\">0</ObjectID>"), "bad entity in attribute"},
        {"255-byte attribute", browse("<ObjectID a=\"" + rep('v', 253) + "&;\"/>"), "bad entity in attribute"},
        {"declaration beyond 64 is only checked", [] {
             // Builds p0 to p63, which uses up all 64 declarations the parser keeps.
             std::string decls;
             for (int i = 0; i < 64; i++) {
                 decls += " xmlns:p" + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\"";
             }
             // The declaration of u is the 65th. It is no longer taken as a namespace but still
             // checked like any attribute, hence "bad entity in attribute" here and not "bad
             // namespace URI" as in the row where a declaration is kept.
             return "<s:Envelope" + decls + "><s:Body><u:X xmlns:u=\"&bad;\"/></s:Body></s:Envelope>";
         }(),
         "bad entity in attribute"},
        {"128-byte namespace URI", env("<u:X xmlns:u=\"" + rep('n', 128) + "\"/>"), "bad namespace URI"},
        {"bad reference in a URI", env("<u:X xmlns:u=\"urn:&x;\"/>"), "bad namespace URI"},
        {"DOCTYPE", "<!DOCTYPE s:Envelope [<!ENTITY x \"y\">]>" + browse(""), "DTD / declaration not allowed"},
        {"ENTITY inside", browse("<!ENTITY x \"y\">"), "DTD / declaration not allowed"},
        {"short <!- at the end", browse("") + "<!-", "DTD / declaration not allowed"},
        {"space after <", browse("< ObjectID/>"), "malformed tag"},
        {"< then =", browse("<=/>"), "malformed tag"},
        {"attribute without name", browse("<ObjectID =\"1\"/>"), "malformed attribute"},
        {"quote right after name", browse("<ObjectID\"1\"/>"), "malformed attribute"},
        {"< in attribute", browse("<ObjectID a='<'/>"), "'<' in attribute"},
        {"33 open elements", nest(33, ""), "nesting deeper than 32"},
        {"end tag with nothing open", browse("") + "</s:Envelope>", "unbalanced end tag"},
        {"ends after a start tag", envelope_open() + "<s:Body><u:X>", "unclosed element"},
        {"64-character action", env("<u:" + rep('a', 64) + "/>"), "action name too long"},
        {"64-character argument", browse("<" + rep('a', 64) + "/>"), "argument name too long"},
        {"33 arguments", browse(many), "more than 32 arguments"},
        {"element inside an argument", browse("<ObjectID><b/></ObjectID>"), "element inside an argument"},
        {"ends inside a tag", envelope_open() + "<s:Body><u:X a=\"1", "truncated or malformed XML"},
        {"ends inside a name", envelope_open() + "<s:Bo", "truncated or malformed XML"},
        {"< is the last byte", browse("") + "<", "truncated or malformed XML"},
        {"missing =", browse("<ObjectID a \"1\"/>"), "truncated or malformed XML"},
        {"unquoted value", browse("<ObjectID a=1/>"), "truncated or malformed XML"},
        {"/ not followed by >", browse("<ObjectID / >0</ObjectID>"), "truncated or malformed XML"},
        {"/ before an attribute", browse("<ObjectID/ a=\"1\">0</ObjectID>"), "truncated or malformed XML"},
        {"/ at the end", envelope_open() + "<s:Body/", "truncated or malformed XML"},
        {"stray bytes in end tag", browse("<ObjectID>0</ObjectID x>"), "truncated or malformed XML"},
        {"</ at the end", envelope_open() + "</", "truncated or malformed XML"},
        {"unterminated PI", browse("") + "<?pi ", "truncated or malformed XML"},
        {"PI needs two bytes", "<?><Body><X/></Body>", "truncated or malformed XML"},
        {"unterminated comment", browse("<!-- x --"), "truncated or malformed XML"},
        {"comment needs four bytes", "<!-->" + browse(""), "truncated or malformed XML"},
        {"unterminated CDATA", browse("<ObjectID><![CDATA[x]]</ObjectID>"), "truncated or malformed XML"},
    };
}

// The trace names the row, since the bodies are too long to recognise in a failure report.
TEST(SoapParse, EachFailureGivesItsMessage) {
    for (const failure_case &c : failure_cases()) {
        SCOPED_TRACE(c.what);
        soap_req r;
        EXPECT_EQ(-1, parse_exact(c.body, &r));
        EXPECT_STREQ(c.err, r.err);
        // Holds even when arguments were read before the fault: the row with 33 arguments has
        // already taken 32 of them when it fails.
        EXPECT_EQ(0, r.nargs);
        // Must be harmless after a failure, so that callers can release the record on every path.
        soap_free(&r);
    }
}

TEST(SoapParse, NullBodyAndFailedAllocations) {
    soap_req r;
    // The length of 10 is deliberate: the pointer has to be tested before any byte is read,
    // whatever length comes with it.
    EXPECT_EQ(-1, soap_parse(NULL, 10, &r));
    EXPECT_STREQ("empty body", r.err);

    // Two arguments give three allocations in all, one for the text buffer and one for each value,
    // which is what the loop below steps through.
    std::string b = browse("<ObjectID>0</ObjectID><Filter>*</Filter>");
    for (int k = 1; k <= 3; k++) {
        SCOPED_TRACE(k);
        g_mem_fail_after = k;  // 1: the text buffer; 2, 3: a value
        EXPECT_EQ(-1, parse_exact(b, &r));
        EXPECT_STREQ("out of memory", r.err);
        // With k = 3 the value of ObjectID is already stored when the one for Filter fails, so the
        // parser has to give the first back and report no arguments.
        EXPECT_EQ(0, r.nargs);
        // Switched off again before the next round and before the successful parse below, which
        // must not meet an injected failure.
        g_mem_fail_after = 0;
    }
    // The same body and the same record now succeed, which shows that the failures came from the
    // allocations alone and left nothing behind in r.
    EXPECT_EQ(0, parse_exact(b, &r));
    EXPECT_EQ(2, r.nargs);
    soap_free(&r);
}

TEST(SoapParse, BrowseRequest) {
    // The line breaks and indentation between the arguments are text directly inside the action.
    // They must not become arguments or end up in a neighbour's value.
    std::string b = browse(
        "\n  <ObjectID>0</ObjectID>\n  <BrowseFlag>BrowseDirectChildren</BrowseFlag>\n"
        "  <Filter>*</Filter>\n  <StartingIndex>0</StartingIndex>\n"
        "  <RequestedCount>10</RequestedCount>\n  <SortCriteria/>\n");
    soap_req r;
    ASSERT_EQ(0, parse_exact(b, &r)) << r.err;
    EXPECT_STREQ("Browse", r.action);
    EXPECT_STREQ(CDS, r.ns);
    EXPECT_STREQ("", r.err);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"ObjectID", "0"},         {"BrowseFlag", "BrowseDirectChildren"},
        {"Filter", "*"},           {"StartingIndex", "0"},
        {"RequestedCount", "10"},  {"SortCriteria", ""},
    };
    // Fatal on purpose, because the loop below indexes r.args by the expected count.
    ASSERT_EQ((int)want.size(), r.nargs);
    // Arguments are kept in document order, and the self-closed SortCriteria counts as one with an
    // empty value.
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(want[i].first, r.args[i].name);
        EXPECT_EQ(want[i].second, r.args[i].val);
    }
    EXPECT_STREQ("10", soap_arg_get(&r, "RequestedCount"));
    // Names are matched with their case, and a name that is not there gives null, which a caller
    // can tell apart from the empty string of an argument that was sent empty.
    EXPECT_EQ(nullptr, soap_arg_get(&r, "requestedcount"));
    EXPECT_EQ(nullptr, soap_arg_get(&r, "Missing"));
    soap_free(&r);
    EXPECT_EQ(0, r.nargs);
    // soap_free clears the pointers as well as the count. Without that the second call below would
    // free the same values twice.
    EXPECT_EQ(nullptr, r.args[0].val);
    soap_free(&r);
}

// A row supplies only the inside of one argument, and the test adds the envelope and the V element
// around it.
struct value_case {
    const char *what;
    std::string inner;  // the content of <V>...</V>
    std::string want;
};

TEST(SoapParse, ArgumentValues) {
    // The argument limit is met from both sides of decoding: 8187 bytes plus the five of "&amp;"
    // are 8192 raw bytes that shrink to 8188. In "<![CDATA[]]]]>" the section ends at the first
    // "]]>", leaving "]]" as content, so with the decoded references around it the value is
    // "a<]]>". Bytes above 127 are passed through without a UTF-8 check, as the lone \xE9 shows.
    const std::vector<value_case> cases = {
        {"hex reference", "&#x41;", "A"},
        {"decimal reference", "&#65;", "A"},
        {"13-character reference", "&#0000000065;", "A"},
        {"upper-case X", "&#X4a;", "J"},
        {"tab, line feed, carriage return", "&#9;&#10;&#13;", "\t\n\r"},
        {"two-byte UTF-8", "&#xE9;", "\xC3\xA9"},
        {"three-byte UTF-8", "&#x20AC;", "\xE2\x82\xAC"},
        {"four-byte UTF-8", "&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
        {"entities", "&lt;a&gt;&amp;&quot;&apos;", "<a>&\"'"},
        {"bytes above 127 unchanged", "\xC3\xA9t\xE9", "\xC3\xA9t\xE9"},
        {"whitespace kept", "  a b \n", "  a b \n"},
        {"split by a comment", "a<!-- c -->b", "ab"},
        {"split by an empty comment", "a<!---->b", "ab"},
        {"split by a PI", "a<?pi x?>b", "ab"},
        {"CDATA not decoded", "<![CDATA[&amp;<x>]]>", "&amp;<x>"},
        {"empty CDATA", "a<![CDATA[]]>b", "ab"},
        {"text, CDATA, text", "a&lt;<![CDATA[]]]]>&gt;", "a<]]>"},
        {"8192 bytes of text", rep('x', 8192), rep('x', 8192)},
        {"8192 bytes of CDATA", "<![CDATA[" + rep('y', 8192) + "]]>", rep('y', 8192)},
        {"8192 raw bytes decoding shorter", rep('x', 8187) + "&amp;", rep('x', 8187) + "&"},
    };
    for (const value_case &c : cases) {
        SCOPED_TRACE(c.what);
        soap_req r;
        // The blanks on both sides of V would show up as extra text if character data outside an
        // argument leaked into its value.
        ASSERT_EQ(0, parse_exact(browse(" <V>" + c.inner + "</V> "), &r)) << r.err;
        ASSERT_EQ(1, r.nargs);
        EXPECT_STREQ("V", r.args[0].name);
        EXPECT_EQ(c.want, r.args[0].val);
        soap_free(&r);
    }
}

// An empty ns means that the parse succeeded but no declaration in scope matched the prefix of the
// action. It is not an error.
struct accept_case {
    const char *what;
    std::string body;
    std::string action;
    std::string ns;
    int nargs;
};

std::vector<accept_case> accept_cases() {
    // Exactly 32 arguments, the counterpart of the failing row with 33.
    std::string b32;
    for (int i = 0; i < 32; i++) {
        b32 += "<A" + std::to_string(i) + ">" + std::to_string(i) + "</A" + std::to_string(i) + ">";
    }
    std::string exact = browse("<ObjectID>0</ObjectID>");
    // Trailing blanks fill the body to 65536 bytes, the largest size accepted. Blanks after the
    // Envelope are ordinary text outside elements and change nothing else.
    exact += rep(' ', 65536 - exact.size());
    std::string decls;
    // The same 64 declarations as in failure_cases. Here one row finds the last of them, p63, and
    // another shows that a 65th, though well formed, binds nothing and leaves ns empty.
    for (int i = 0; i < 64; i++) {
        decls += " xmlns:p" + std::to_string(i) + "=\"urn:" + std::to_string(i) + "\"";
    }
    // Adding one letter gives prefixes of 32 characters that agree in their first 31. A lookup
    // that compared only a shortened copy would bind the action to "urn:wrong", so the rows expect
    // either the exact match or an empty ns.
    std::string p31 = rep('p', 31);
    // These rows also fix how lenient the parser is: end tags close the innermost element whatever
    // they say, the first Body at any depth counts, and an argument under a later child of the
    // Body is still collected while the action stays the first child. The URI limit applies after
    // decoding: 120 + 1 + 6 = 127 bytes pass although 131 were sent. An attribute of 254 + 2 = 256
    // bytes is not decoded, so its "&;" goes unreported, unlike at 255.
    return {
        {"exactly 64 KiB", exact, "Browse", CDS, 1},
        {"32 arguments", browse(b32), "Browse", CDS, 32},
        {"63-character names", env("<" + rep('a', 63) + "><" + rep('b', 63) + "/></" + rep('a', 63) + ">"),
         rep('a', 63), "", 1},
        {"32 open elements", nest(30, "<Body><u:X></u:X></Body>"), "X", "", 0},
        {"Body without prefix, no Envelope", "<Body><X/></Body>", "X", "", 0},
        {"first Body anywhere", "<a><b><c><x:Body><Y/></x:Body></c></b></a>", "Y", "", 0},
        {"Body with another prefix", "<e:Envelope xmlns:e=\"urn:x\"><e:Body><Z/></e:Body></e:Envelope>",
         "Z", "", 0},
        {"end tags are not matched", env("<u:X><A>1</B></Q>"), "X", "", 1},
        {"empty end tag closes the innermost", env("<u:X><A>1</ ></>"), "X", "", 1},
        {"second child of the Body ignored",
         env("<u:Browse xmlns:u=\"urn:a\"/><v:Other xmlns:v=\"urn:b\" xmlns:u=\"urn:c\"></v:Other>"),
         "Browse", "urn:a", 0},
        {"Header ignored, its text checked only for references",
         envelope_open() + "<s:Header><h:T xmlns:h=\"urn:h\">a &amp; b</h:T></s:Header><s:Body>"
                           "<u:X xmlns:u=\"urn:a\"/></s:Body></s:Envelope>",
         "X", "urn:a", 0},
        {"declaration on the action hides the Envelope's",
         "<s:Envelope xmlns:u=\"urn:outer\"><s:Body><u:X xmlns:u=\"urn:inner\"/></s:Body></s:Envelope>",
         "X", "urn:inner", 0},
        {"declaration on the Body", "<s:Envelope><s:Body xmlns:u=\"urn:b\"><u:X/></s:Body></s:Envelope>",
         "X", "urn:b", 0},
        {"declaration of a closed sibling is out of scope",
         "<s:Envelope xmlns:u=\"urn:outer\"><s:Header xmlns:u=\"urn:h\"/><s:Body><u:X/></s:Body>"
         "</s:Envelope>",
         "X", "urn:outer", 0},
        {"undeclared prefix", env("<q:X/>"), "X", "", 0},
        {"default namespace", env("<X xmlns=\"urn:d\"/>"), "X", "urn:d", 0},
        {"default namespace undeclared", "<E xmlns=\"urn:d\"><Body><X xmlns=\"\"/></Body></E>", "X", "", 0},
        {"prefixed declaration is no default", env("<X xmlns:u=\"urn:u\"/>"), "X", "", 0},
        {"URI decoded", env("<u:X xmlns:u=\"urn:a&amp;b&#x2F;c\"/>"), "X", "urn:a&b/c", 0},
        {"127-byte URI", env("<u:X xmlns:u='" + rep('n', 120) + "&amp;" + rep('m', 6) + "'/>"), "X",
         rep('n', 120) + "&" + rep('m', 6), 0},
        {"65th declaration is an ordinary attribute",
         "<s:Envelope" + decls + "><s:Body><u:X xmlns:u=\"urn:u\"/></s:Body></s:Envelope>", "X", "", 0},
        {"64 declarations, the action's prefix among them",
         "<s:Envelope" + decls + "><s:Body><p63:X/></s:Body></s:Envelope>", "X", "urn:63", 0},
        {"cut prefix does not match a longer one",
         "<s:Envelope xmlns:" + p31 + "A=\"urn:wrong\"><s:Body><" + p31 + "B:X/></s:Body></s:Envelope>",
         "X", "", 0},
        {"cut prefix does not match its 31-character head",
         "<s:Envelope xmlns:" + p31 + "=\"urn:wrong\"><s:Body><" + p31 + "B:X/></s:Body></s:Envelope>",
         "X", "", 0},
        {"31-character head does not match a longer declaration",
         "<s:Envelope xmlns:" + p31 + "B=\"urn:wrong\"><s:Body><" + p31 + ":X/></s:Body></s:Envelope>",
         "X", "", 0},
        {"long prefix matches itself past a sibling sharing its head",
         "<s:Envelope xmlns:" + p31 + "B=\"urn:right\"><s:Body xmlns:" + p31 + "C=\"urn:wrong\"><" + p31 +
             "B:X/></s:Body></s:Envelope>",
         "X", "urn:right", 0},
        {"standard encodingStyle on the action",
         env("<u:X xmlns:u=\"urn:u\" s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"/>"), "X",
         "urn:u", 0},
        {"255-byte attribute decoded", env("<u:X a=\"" + rep('v', 250) + "&amp;\"/>"), "X", "", 0},
        {"256-byte attribute not decoded", env("<u:X a=\"" + rep('v', 254) + "&;\"/>"), "X", "", 0},
        {"attributes without whitespace, both quotes", env("<u:X a='1'b=\"2\"  c = 'x&lt;' />"), "X", "", 0},
        {"arguments under a later sibling of the action", env("<u:X/><u:Y><A>1</A></u:Y>"), "X", "", 1},
        {"XML declaration and PIs anywhere", "<?xml version=\"1.0\"?>\n<?a?>" + env("<?b?><u:X/>") + "<?c?>",
         "X", "", 0},
        {"comments around", "<!---->" + env("<!--<u:No/>--><u:X/>") + "<!-- end -->", "X", "", 0},
        {"text outside elements", "junk " + env("<u:X/>") + " trailing &lt; text", "X", "", 0},
    };
}

TEST(SoapParse, AcceptedEnvelopes) {
    for (const accept_case &c : accept_cases()) {
        SCOPED_TRACE(c.what);
        soap_req r;
        // Stops at the first rejected row, because the fields checked below mean nothing after a
        // failed parse. The parser's message is printed with it.
        ASSERT_EQ(0, parse_exact(c.body, &r)) << r.err;
        EXPECT_EQ(c.action, r.action);
        EXPECT_EQ(c.ns, r.ns);
        EXPECT_EQ(c.nargs, r.nargs);
        // Success must leave the message empty, so that an old text is never taken for a failure.
        EXPECT_STREQ("", r.err);
        soap_free(&r);
    }
}

TEST(SoapParse, EmptyArgumentsAndTextBetweenArguments) {
    soap_req r;
    // Takes the three forms side by side: self-closed, opened and closed at once, and with blanks
    // inside that belong to the value.
    ASSERT_EQ(0, parse_exact(browse("\n <ObjectID/>\n <Filter></Filter>\n <X> y </X>\n"), &r)) << r.err;
    ASSERT_EQ(3, r.nargs);
    EXPECT_STREQ("", soap_arg_get(&r, "ObjectID"));
    EXPECT_STREQ("", soap_arg_get(&r, "Filter"));
    EXPECT_STREQ(" y ", soap_arg_get(&r, "X"));
    soap_free(&r);

    // Prefixes of arguments are dropped; the first of two equal names wins.
    ASSERT_EQ(0, parse_exact(browse("<a:N>1</a:N><b:N>2</b:N>"), &r)) << r.err;
    // Neither a nor b is declared, which is no fault for an argument. Both elements are stored
    // under N, and the lookup stops at args[0], giving "1".
    EXPECT_STREQ("N", r.args[0].name);
    EXPECT_STREQ("1", soap_arg_get(&r, "N"));
    soap_free(&r);
}

// The parse into a used record starts from zero; a failure leaves nothing
// to release and soap_free stays harmless.
TEST(SoapParse, RecordIsResetAndFreedOnFailure) {
    soap_req r;
    ASSERT_EQ(0, parse_exact(browse("<A>1</A><B>2</B>"), &r));
    soap_free(&r);
    // The fault sits in the third argument, after A and B have been given values, so this failure
    // has something to release.
    EXPECT_EQ(-1, parse_exact(browse("<A>1</A><B>2</B><C><x/></C>"), &r));
    EXPECT_STREQ("element inside an argument", r.err);
    EXPECT_EQ(0, r.nargs);
    EXPECT_EQ(nullptr, r.args[0].val);
    soap_free(&r);
    // The record still carries the message of the failed parse, which a successful one has to
    // clear.
    ASSERT_EQ(0, parse_exact(browse(""), &r));
    EXPECT_STREQ("", r.err);
    EXPECT_EQ(0, r.nargs);
}

// Every cut of a valid envelope fails with one of the parser's own messages
// and reads nothing past the cut.
TEST(SoapParse, EveryTruncationFailsCleanly) {
    // Holds an attribute with an entity, a character reference, CDATA, a comment, a processing
    // instruction and an empty element, so that the cuts fall inside each of these constructs.
    std::string b = browse("<ObjectID a='&amp;'>0&#x41;<![CDATA[x]]><!--c--></ObjectID><?p?><F/>");
    soap_req r;
    // The whole text has to pass first, otherwise the failures of its cuts would prove nothing.
    ASSERT_EQ(0, parse_exact(b, &r));
    soap_free(&r);
    // Runs from the empty body to the one that lacks just the final ">". There is no soap_free in
    // the loop because a failed parse keeps no values.
    for (size_t n = 0; n < b.size(); n++) {
        SCOPED_TRACE(n);
        ASSERT_EQ(-1, parse_exact(b.substr(0, n), &r));
        // Catches an empty or garbled message as well as an unexpected one, since the set holds
        // each known text once.
        EXPECT_EQ(1u, all_messages().count(r.err)) << r.err;
        EXPECT_EQ(0, r.nargs);
    }
}

}  // namespace
