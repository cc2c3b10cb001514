// Text helpers: case-insensitive comparisons, natural order, Range header,
// IPv4 literals and the two date formats.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "ormex_internal.h"

namespace {

// Fixed rows of input and expected result drive the text helpers, both the internal functions and
// the exported ormex_natural_compare and ormex_parse_range. Where a range or address parser writes
// through pointers, the test first fills the targets with a marker value, so a refused input has
// to leave the marker in place. The table loops stream the input into the failure message, because
// one test body covers many rows. The tests share only the constant RANGE_CASES, so they can run
// in any order.
TEST(StrCompare, CaseFoldingIsAsciiOnly) {
    EXPECT_EQ(str_ieq("Content-Length", "content-length"), 1);
    EXPECT_EQ(str_ieq("", ""), 1);
    EXPECT_EQ(str_ieq("abc", "ab"), 0);
    EXPECT_EQ(str_ieq("ab", "abc"), 0);
    EXPECT_EQ(str_ieq("\xC3\x89", "\xC3\xA9"), 0);  // no folding beyond A-Z
    EXPECT_EQ(str_ieq("[", "{"), 0);                // '[' | 0x20 is '{'
    // The third argument caps the comparison: after three characters "ST:" equals "st:", and the
    // rest of the first text is ignored.
    EXPECT_EQ(str_nieq("ST: x", "st:", 3), 1);
    // A count beyond both ends stops at the terminator, so equal texts match and "ab" against
    // "abc" still differs.
    EXPECT_EQ(str_nieq("ab", "ab", 10), 1);
    EXPECT_EQ(str_nieq("ab", "abc", 10), 0);
    // A count of zero compares nothing, which makes two different texts equal.
    EXPECT_EQ(str_nieq("x", "y", 0), 1);
    EXPECT_EQ(str_nieq("Ab", "aC", 1), 1);
    EXPECT_EQ(str_nieq("Ab", "aC", 2), 0);
}

// A match returns a pointer into the first argument just past the prefix: "Second-" has seven
// characters, hence s + 7. EXPECT_EQ compares these pointers as addresses, not as text. A null
// text or one shorter than the prefix gives nullptr, while an empty prefix matches at the start.
TEST(StrCompare, Prefix) {
    const char *s = "Second-1800";
    EXPECT_EQ(str_iprefix(s, "Second-"), s + 7);
    const char *t = "second-1800";
    EXPECT_EQ(str_iprefix(t, "SECOND-"), t + 7);
    EXPECT_EQ(str_iprefix("Second", "Second-"), nullptr);
    EXPECT_EQ(str_iprefix("Minute-1", "Second-"), nullptr);
    EXPECT_EQ(str_iprefix(nullptr, "x"), nullptr);
    EXPECT_EQ(str_iprefix(s, ""), s);
}

// Digit runs compare by value, so "file2" sorts before "file10" although '2' is greater than '1'.
// The other rows fix what happens on ties: "file01" goes before "file1" and "File" before "file",
// yet "Apple" before "banana" shows that case does not decide between different letters.
TEST(NatCmp, Table) {
    // Runs of 30 and 29 nines do not fit a 64-bit integer, so their order must not depend on
    // converting them to one. The strings are named variables because the table keeps only their
    // c_str() pointers.
    std::string d30(30, '9');
    std::string d29(29, '9');
    struct {
        const char *a;
        const char *b;
        // Exactly -1, 0 or 1: the loop tests for equality and negates the value, so a result that
        // merely has the right sign would fail.
        int r;
    } cases[] = {
        {"file2", "file10", -1},
        {"file10", "File10", 1},
        {"File", "file", -1},
        {"file01", "file1", -1},
        {"007", "7", -1},
        {"a", "a1", -1},
        {"a1", "ab", -1},
        {"", "", 0},
        {"abc", "abc", 0},
        {"x9y", "x10y", -1},
        {"x10y", "x10z", -1},
        {"0", "00", -1},
        {"a00b", "a0b", -1},
        {"Apple", "banana", -1},
        {"1", "a", -1},
        {"\xC3\xA9", "z", 1},
        {d30.c_str(), d29.c_str(), 1},
        {nullptr, "", -1},
        {nullptr, nullptr, 0},
    };
    for (auto &c : cases) {
        // Null is a legal operand that sorts before the empty string; the message needs a visible
        // name for it.
        const char *an = c.a ? c.a : "(null)";
        const char *bn = c.b ? c.b : "(null)";
        EXPECT_EQ(natcmp(c.a, c.b), c.r) << an << " vs " << bn;
        // Swapping the operands must flip the sign, a property that any sort using this order
        // depends on.
        EXPECT_EQ(natcmp(c.b, c.a), -c.r) << bn << " vs " << an;
        EXPECT_EQ(ormex_natural_compare(c.a, c.b), c.r) << an << " vs " << bn;
    }
}

// One header checked against one resource size. An rc of 0 means a usable range, 416 a well-formed
// range with no byte inside the size, and -1 a header that is not accepted. The fields a and b are
// the first and last byte, both inclusive, and are compared only when rc is 0.
struct RangeCase {
    const char *hdr;
    long long size;
    int rc;
    long long a;
    long long b;
};

// A suffix counts from the end: "bytes=-200" of 1000 gives 1000 - 200 = 800 up to 999, and a
// suffix longer than the resource starts at 0. Syntax is judged before size, so "bytes=5-3" is -1
// even for an empty resource, not 416.
const RangeCase RANGE_CASES[] = {
    {"bytes=0-499", 1000, 0, 0, 499},
    {"bytes=500-", 1000, 0, 500, 999},
    {"bytes=-200", 1000, 0, 800, 999},
    {"bytes=-5000", 1000, 0, 0, 999},
    {"bytes=0-5000", 1000, 0, 0, 999},
    {"BYTES = 10 - 20", 1000, 0, 10, 20},
    {" \tbytes=999-999\t", 1000, 0, 999, 999},
    {"bytes=0-0", 1, 0, 0, 0},
    {"bytes=0-9223372036854775807", 1000, 0, 0, 999},
    {"bytes=1000-", 1000, 416, 0, 0},
    {"bytes=1000-2000", 1000, 416, 0, 0},
    {"bytes=-0", 1000, 416, 0, 0},
    {"bytes=0-", 0, 416, 0, 0},
    {"bytes=-1", 0, 416, 0, 0},
    {"bytes=5-3", 1000, -1, 0, 0},
    {"bytes=5-3", 0, -1, 0, 0},
    {"bytes=0-1,5-6", 1000, -1, 0, 0},
    {"bytes=-1,5-6", 1000, -1, 0, 0},
    {"bytes=- 5", 1000, -1, 0, 0},
    {"bytes=-", 1000, -1, 0, 0},
    {"bytes=", 1000, -1, 0, 0},
    {"bytes", 1000, -1, 0, 0},
    {"byte=0-1", 1000, -1, 0, 0},
    {"items=0-1", 1000, -1, 0, 0},
    {"bytes=+1-2", 1000, -1, 0, 0},
    {"bytes=1", 1000, -1, 0, 0},
    {"bytes=1-2x", 1000, -1, 0, 0},
    // A last byte at or past the end, however large, means to the end.
    {"bytes=0-99999999999999999999", 1000, 0, 0, 999},
    {"bytes=7-9223372036854775807", 1000, 0, 7, 999},
    {"bytes=10-1000", 1000, 0, 10, 999},
    {"bytes=999-99999999999999999999", 1000, 0, 999, 999},
    {"bytes=1000-99999999999999999999", 1000, 416, 0, 0},
    {"bytes=0-99999999999999999999x", 1000, -1, 0, 0},
    {"bytes=0-99999999999999999999,1-2", 1000, -1, 0, 0},
    {"bytes=9223372036854775808-", 1000, -1, 0, 0},
    {"bytes=-9223372036854775808", 1000, -1, 0, 0},
    {"bytes=0-1", -1, -1, 0, 0},
    {"", 1000, -1, 0, 0},
};

TEST(RangeParse, Table) {
    for (const RangeCase &c : RANGE_CASES) {
        // No accepted row expects a negative position, so a surviving -7 proves that the parser
        // did not write.
        long long a = -7;
        long long b = -7;
        int rc = range_parse(c.hdr, c.size, &a, &b);
        EXPECT_EQ(rc, c.rc) << c.hdr << " size " << c.size;
        if (c.rc == 0) {
            EXPECT_EQ(a, c.a) << c.hdr;
            EXPECT_EQ(b, c.b) << c.hdr;
        } else {
            EXPECT_EQ(a, -7) << c.hdr;
            EXPECT_EQ(b, -7) << c.hdr;
        }
    }
    long long a = -7;
    long long b = -7;
    EXPECT_EQ(range_parse(nullptr, 10, &a, &b), -1);
    EXPECT_EQ(a, -7);
}

TEST(RangeParse, ExportedViewWritesOnlyOnSuccess) {
    long long a = -7;
    long long b = -7;
    EXPECT_EQ(ormex_parse_range("bytes=-200", 1000, &a, &b), 0);
    EXPECT_EQ(a, 800);
    EXPECT_EQ(b, 999);
    // Either output pointer may be null, together or one at a time; the result code is still
    // returned.
    EXPECT_EQ(ormex_parse_range("bytes=0-1", 1000, nullptr, nullptr), 0);
    EXPECT_EQ(ormex_parse_range("bytes=5-", 1000, nullptr, &b), 0);
    EXPECT_EQ(b, 999);
    // The successful calls above overwrote the markers, so they are set again before the three
    // refused inputs.
    a = -7;
    b = -7;
    EXPECT_EQ(ormex_parse_range("bytes=1000-", 1000, &a, &b), 416);
    EXPECT_EQ(ormex_parse_range("bytes=x", 1000, &a, &b), -1);
    EXPECT_EQ(ormex_parse_range(nullptr, 1000, &a, &b), -1);
    EXPECT_EQ(a, -7);
    EXPECT_EQ(b, -7);
}

// An address is four decimal parts of one to three digits, each at most 255. Leading zeros do not
// mean octal: "010" is 10, not 8. "0004" fails for its fourth digit although its value would fit.
TEST(ParseIpv4, Table) {
    struct {
        const char *s;
        int rc;
        unsigned char bytes[4];
    } cases[] = {
        {"192.168.1.10", 0, {192, 168, 1, 10}},
        {"010.001.000.001", 0, {10, 1, 0, 1}},
        {"0.0.0.0", 0, {0, 0, 0, 0}},
        {"255.255.255.255", 0, {255, 255, 255, 255}},
        {"239.255.255.250", 0, {239, 255, 255, 250}},
        {"256.1.1.1", -1, {}},
        {"1.2.3", -1, {}},
        {"1.2.3.4.5", -1, {}},
        {"1..2.3", -1, {}},
        {"1.2.3.4 ", -1, {}},
        {" 1.2.3.4", -1, {}},
        {"1.2.3.0004", -1, {}},
        {"1.2.3.4.", -1, {}},
        {"1.2.3.4:80", -1, {}},
        {"1.2.3.-4", -1, {}},
        {"a.b.c.d", -1, {}},
        {"", -1, {}},
    };
    for (auto &c : cases) {
        uint32_t v = 0xdeadbeef;
        EXPECT_EQ(parse_ipv4(c.s, &v), c.rc) << c.s;
        if (c.rc == 0) {
            // Comparing memory rather than a number pins network byte order: 192 must be the first
            // byte in memory on any host.
            EXPECT_EQ(memcmp(&v, c.bytes, 4), 0) << c.s;
        } else {
            EXPECT_EQ(v, 0xdeadbeefu) << c.s;
        }
    }
    uint32_t v = 1;
    EXPECT_EQ(parse_ipv4(nullptr, &v), -1);
    EXPECT_EQ(v, 1u);
}

TEST(Dates, Table) {
    const int64_t big = (int64_t)1 << 62;
    struct {
        // Seconds since 1970 in UTC, negative for earlier times: -1 is the last second of 1969.
        int64_t t;
        const char *iso;
        const char *http;
    } cases[] = {
        {0, "1970-01-01T00:00:00", "Thu, 01 Jan 1970 00:00:00 GMT"},
        {1700000000, "2023-11-14T22:13:20", "Tue, 14 Nov 2023 22:13:20 GMT"},
        {951782400, "2000-02-29T00:00:00", "Tue, 29 Feb 2000 00:00:00 GMT"},
        {951868799, "2000-02-29T23:59:59", "Tue, 29 Feb 2000 23:59:59 GMT"},
        // Centuries are leap years only when divisible by 400.
        {-2203891201, "1900-02-28T23:59:59", "Wed, 28 Feb 1900 23:59:59 GMT"},
        {-2203891200, "1900-03-01T00:00:00", "Thu, 01 Mar 1900 00:00:00 GMT"},
        {4107542399, "2100-02-28T23:59:59", "Sun, 28 Feb 2100 23:59:59 GMT"},
        {4107542400, "2100-03-01T00:00:00", "Mon, 01 Mar 2100 00:00:00 GMT"},
        {-62162121600, "0000-02-29T00:00:00", "Tue, 29 Feb 0000 00:00:00 GMT"},
        {-1, "1969-12-31T23:59:59", "Wed, 31 Dec 1969 23:59:59 GMT"},
        {253402300799, "9999-12-31T23:59:59", "Fri, 31 Dec 9999 23:59:59 GMT"},
        {-62167219200, "0000-01-01T00:00:00", "Sat, 01 Jan 0000 00:00:00 GMT"},
        // Outside four-digit years, or beyond what the calendar converts:
        // the text of time 0.
        {253402300800, "1970-01-01T00:00:00", "Thu, 01 Jan 1970 00:00:00 GMT"},
        {-62167219201, "1970-01-01T00:00:00", "Thu, 01 Jan 1970 00:00:00 GMT"},
        {big, "1970-01-01T00:00:00", "Thu, 01 Jan 1970 00:00:00 GMT"},
        {-big, "1970-01-01T00:00:00", "Thu, 01 Jan 1970 00:00:00 GMT"},
        {INT64_MAX - 1, "1970-01-01T00:00:00", "Thu, 01 Jan 1970 00:00:00 GMT"},
        {INT64_MIN + 1, "1970-01-01T00:00:00", "Thu, 01 Jan 1970 00:00:00 GMT"},
        {INT64_MAX, "1970-01-01T00:00:00", "Thu, 01 Jan 1970 00:00:00 GMT"},
        {INT64_MIN, "1970-01-01T00:00:00", "Thu, 01 Jan 1970 00:00:00 GMT"},
    };
    for (auto &c : cases) {
        // Neither formatter is told the buffer size, so the caller must leave room: 19 characters
        // and the terminator for the first form, 29 and the terminator for the second.
        char iso[32];
        char http[40];
        iso8601(c.t, iso);
        http_date(c.t, http);
        EXPECT_STREQ(iso, c.iso) << c.t;
        EXPECT_STREQ(http, c.http) << c.t;
    }
}

TEST(Dates, HttpDateIsFixedLength) {
    // The range runs roughly from year 1019 to 9892, inside four-digit years. The step is not a
    // whole number of days, so weekday, month and time of day all vary between samples.
    for (int64_t t = -30000000000LL; t < 250000000000LL; t += 7777777777LL) {
        char http[40];
        http_date(t, http);
        EXPECT_EQ(strlen(http), 29u) << t;
    }
}

}  // namespace
