// Text buffer: growth rule, sticky out-of-memory flag, the two sb_printf
// paths and XML escaping with UTF-8 repair.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "ormex_internal.h"

namespace {

// Each test gets a fresh fixture whose all-zero sbuf already counts as an empty buffer, so no init
// call comes first. The tests also share the global g_mem_fail_after: set to 1 just before a call,
// it makes the next allocation fail.
struct SbufTest : ::testing::Test {
    sbuf b{};
    void TearDown() override {
        // TearDown also runs after a failed ASSERT, so an armed failure cannot leak into the next
        // test.
        g_mem_fail_after = 0;
        sb_free(&b);
    }
    // Takes the length from n, not from the NUL, so zero bytes inside the text are compared too.
    std::string text() const { return std::string(b.p ? b.p : "", b.n); }
};

TEST_F(SbufTest, ZeroedBufferIsEmptyWithoutBlock) {
    EXPECT_STREQ(sb_str(&b), "");
    EXPECT_EQ(b.p, nullptr);
    // Even an empty text needs room for its NUL, so this allocates the first block; a null text
    // does not.
    sb_puts(&b, "");
    ASSERT_NE(b.p, nullptr);
    EXPECT_EQ(b.cap, 256u);
    EXPECT_STREQ(sb_str(&b), "");
    EXPECT_EQ(sb_str(&b), b.p);
}

TEST_F(SbufTest, GrowsFrom256ByDoubling) {
    // 255 characters and the NUL fill 256 bytes exactly, so the single 'y' needs byte 257 and
    // doubles the block.
    std::string s(255, 'x');
    sb_puts(&b, s.c_str());
    EXPECT_EQ(b.cap, 256u);
    sb_putc(&b, 'y');
    EXPECT_EQ(b.cap, 512u);
    EXPECT_EQ(b.n, 256u);
    std::string big(3000, 'z');
    sb_putn(&b, big.data(), big.size());
    // 256 + 3000 + 1 = 3257 bytes: one call doubles 512 through 1024 and 2048 to 4096.
    EXPECT_EQ(b.cap, 4096u);
    EXPECT_EQ(b.n, 3256u);
    EXPECT_EQ(b.p[b.n], 0);
    EXPECT_EQ(text(), s + "y" + big);
}

TEST_F(SbufTest, FirstLargeAppendTakesSmallestFittingCapacity) {
    std::string s(1024, 'q');  // needs 1025 with the NUL
    sb_putn(&b, s.data(), s.size());
    // 1024 is one byte short, so doubling goes on to 2048.
    EXPECT_EQ(b.cap, 2048u);
}

TEST_F(SbufTest, PutcZeroIsCounted) {
    sb_puts(&b, "ab");
    sb_putc(&b, 0);
    sb_putc(&b, 'c');
    EXPECT_EQ(b.n, 4u);
    EXPECT_STREQ(sb_str(&b), "ab");
    // The explicit 4 keeps the inner zero; without it the expected string would end after "ab".
    EXPECT_EQ(text(), std::string("ab\0c", 4));
}

TEST_F(SbufTest, NullTextsAppendNothing) {
    sb_puts(&b, nullptr);
    sb_xml(&b, nullptr);
    EXPECT_EQ(b.p, nullptr);
    EXPECT_EQ(b.n, 0u);
}

TEST_F(SbufTest, PrintfOneAndTwoPassGiveTheSameText) {
    // "|7" adds two characters, so 510 to 513 format to 512 to 515, just too long for the stack
    // buffer, while 0 and 1 fit easily.
    for (size_t len : {0u, 1u, 510u, 511u, 512u, 513u, 5000u}) {
        std::string s(len, 'k');
        sbuf a{};
        sb_puts(&a, "pre:");
        sb_printf(&a, "%s|%d", s.c_str(), 7);
        EXPECT_EQ(std::string(sb_str(&a)), "pre:" + s + "|7") << len;
        EXPECT_EQ(a.n, 4 + len + 2) << len;
        EXPECT_EQ(a.oom, 0);
        sb_free(&a);
    }
}

TEST_F(SbufTest, PrintfLongPathAllocatesOnceForTheWholeText) {
    // 512 characters: the stack buffer cannot hold it, the block must.
    std::string s(512, 'w');
    sb_printf(&b, "%s", s.c_str());
    EXPECT_EQ(b.n, 512u);
    // 512 characters and the NUL need 513 bytes, hence 1024.
    EXPECT_EQ(b.cap, 1024u);
    EXPECT_EQ(text(), s);
}

TEST_F(SbufTest, FailedGrowthIsStickyAndKeepsText) {
    std::string s(200, 'a');
    sb_puts(&b, s.c_str());
    char *block = b.p;
    // 200 + 100 + 1 = 301 bytes exceed the 256 in place, so the second append must grow, and that
    // one allocation fails.
    g_mem_fail_after = 1;
    std::string more(100, 'b');
    sb_puts(&b, more.c_str());
    EXPECT_EQ(b.oom, 1);
    EXPECT_EQ(b.p, block);
    EXPECT_EQ(b.cap, 256u);
    // Later appends do nothing even where no allocation would be needed.
    sb_putc(&b, 'c');
    sb_puts(&b, "d");
    sb_printf(&b, "%d", 5);
    // 600 characters take the long path, which has to respect the flag as the short one does.
    sb_printf(&b, "%s", std::string(600, 'e').c_str());
    sb_xml(&b, "f&g");
    EXPECT_EQ(text(), s);
    EXPECT_STREQ(sb_str(&b), s.c_str());
    // A reset clears the length and the flag but keeps block and capacity, so "ok" below needs no
    // allocation.
    sb_reset(&b);
    EXPECT_EQ(b.oom, 0);
    EXPECT_EQ(b.p, block);
    EXPECT_EQ(b.cap, 256u);
    EXPECT_STREQ(sb_str(&b), "");
    sb_puts(&b, "ok");
    EXPECT_STREQ(sb_str(&b), "ok");
}

TEST_F(SbufTest, FirstAllocationFailureLeavesNoBlock) {
    g_mem_fail_after = 1;
    sb_puts(&b, "x");
    EXPECT_EQ(b.oom, 1);
    EXPECT_EQ(b.p, nullptr);
    EXPECT_EQ(b.cap, 0u);
    EXPECT_STREQ(sb_str(&b), "");
}

TEST_F(SbufTest, TwoPassPrintfFailureSetsFlag) {
    sb_puts(&b, "keep");
    g_mem_fail_after = 1;
    // 4 + 700 + 1 bytes do not fit in 256. The failed growth must leave "keep" terminated, with
    // none of the new text behind it.
    sb_printf(&b, "%s", std::string(700, 'p').c_str());
    EXPECT_EQ(b.oom, 1);
    EXPECT_STREQ(sb_str(&b), "keep");
}

TEST_F(SbufTest, FreeAllowsReuse) {
    sb_puts(&b, "abc");
    sb_free(&b);
    EXPECT_EQ(b.p, nullptr);
    EXPECT_EQ(b.cap, 0u);
    EXPECT_EQ(b.n, 0u);
    sb_puts(&b, "z");
    EXPECT_STREQ(sb_str(&b), "z");
}

struct XmlCase {
    const char *name;
    const char *in;
    const char *out;
};

// A macro and not a constant, so that it joins neighbouring string literals in the table.
#define FFFD "\xEF\xBF\xBD"

// Malformed input gives one U+FFFD per rejected byte, but a sequence that began correctly and was
// cut short gives one for the whole piece: E2 82 before 'a' yields one, E0 80 AF yields three
// because 80 may not follow E0. U+FFFE and U+FFFF are well-formed yet replaced, one for all three
// bytes. Control characters other than TAB, LF and CR vanish without a replacement. Literals such
// as "\x01" "b" are split because a hex escape would swallow the following 'b'.
const XmlCase XML_CASES[] = {
    {"specials", "a<b&\"'>", "a&lt;b&amp;&quot;&apos;&gt;"},
    {"kept controls, CR as a reference", "a\tb\nc\rd", "a\tb\nc&#13;d"},
    {"CR LF", "a\r\nb\r", "a&#13;\nb&#13;"},
    {"dropped controls", "a\x01" "b\x1f" "c\x0b", "abc"},
    {"del kept", "a\x7f", "a\x7f"},
    {"two-byte", "caf\xC3\xA9", "caf\xC3\xA9"},
    {"three-byte", "\xE2\x82\xAC 5", "\xE2\x82\xAC 5"},
    {"four-byte", "\xF0\x9F\x8E\xAC", "\xF0\x9F\x8E\xAC"},
    {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"private use after surrogates", "\xEE\x80\x80", "\xEE\x80\x80"},
    {"last before surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF"},
    {"U+FFFD itself", FFFD, FFFD},
    {"U+FFFC", "\xEF\xBF\xBC", "\xEF\xBF\xBC"},
    {"U+FFFE", "a\xEF\xBF\xBE" "b", "a" FFFD "b"},
    {"U+FFFF", "\xEF\xBF\xBF", FFFD},
    {"lone continuation", "a\x80" "b", "a" FFFD "b"},
    {"two continuations", "\x80\xBF", FFFD FFFD},
    {"latin-1 byte", "caf\xE9", "caf" FFFD},
    {"overlong two-byte", "\xC0\xAF", FFFD FFFD},
    {"overlong C1", "\xC1\xBF", FFFD FFFD},
    {"overlong three-byte", "\xE0\x80\xAF", FFFD FFFD FFFD},
    {"overlong four-byte", "\xF0\x80\x80\xAF", FFFD FFFD FFFD FFFD},
    {"surrogate", "\xED\xA0\x80", FFFD FFFD FFFD},
    {"above U+10FFFF", "\xF4\x90\x80\x80", FFFD FFFD FFFD FFFD},
    {"F5 lead", "\xF5\x80", FFFD FFFD},
    {"FF byte", "\xFF", FFFD},
    {"cut before ascii", "\xE2\x82" "a", FFFD "a"},
    {"cut four-byte before special", "\xF0\x9F\x8E<", FFFD "&lt;"},
    {"cut at end", "ok\xE2\x82", "ok" FFFD},
    {"lead then lead", "\xC3\xC3\xA9", FFFD "\xC3\xA9"},
};

TEST_F(SbufTest, XmlEscapingTable) {
    for (const XmlCase &c : XML_CASES) {
        sb_reset(&b);
        sb_xml(&b, c.in);
        EXPECT_STREQ(sb_str(&b), c.out) << c.name;
    }
}

// Only the text given to sb_xml is escaped; markup goes in through sb_puts and stays raw.
TEST_F(SbufTest, XmlAppendsAfterExistingText) {
    sb_puts(&b, "<t>");
    sb_xml(&b, "x&y");
    sb_puts(&b, "</t>");
    EXPECT_STREQ(sb_str(&b), "<t>x&amp;y</t>");
}

// A block with room for the worst case is written in rounds straight into
// it, a small one piece by piece; both give the table's texts, also where a
// case falls across the end of a round in a long text.
TEST_F(SbufTest, XmlEscapingIsTheSameWhateverTheRoom) {
    std::string in;
    std::string out;
    for (int rep = 0; rep < 60; rep++) {
        for (const XmlCase &c : XML_CASES) {
            in += c.in;
            in += ' ';
            // The space between cases stops a sequence cut at the end of one from joining the
            // bytes of the next.
            out += c.out;
            out += ' ';
        }
    }
    sbuf big{};
    // Filling and then resetting is how the test gets an empty buffer with a large block: 1048577
    // bytes round up to 2 MiB.
    sb_puts(&big, std::string(1 << 20, 'x').c_str());
    for (const XmlCase &c : XML_CASES) {
        sb_reset(&big);
        sb_xml(&big, c.in);
        EXPECT_STREQ(sb_str(&big), c.out) << c.name;
    }
    sb_reset(&big);
    sb_xml(&big, in.c_str());
    EXPECT_EQ(std::string(sb_str(&big)), out);
    EXPECT_EQ(big.n, out.size());
    sb_free(&big);
    sb_xml(&b, in.c_str());  // grows from nothing along the way
    EXPECT_EQ(text(), out);
}

// In attribute values a reader would turn raw TAB, LF and CR into spaces:
// all three are references, with either kind of room.
TEST_F(SbufTest, XmlAttributeValuesKeepTheirWhitespace) {
    const XmlCase cases[] = {
        {"whitespace", "a\tb\nc\rd e", "a&#9;b&#10;c&#13;d e"},
        {"with specials", "\"<\t>&", "&quot;&lt;&#9;&gt;&amp;"},
        {"dropped controls", "a\x01\x0b", "a"},
        {"utf-8", "caf\xC3\xA9\n", "caf\xC3\xA9&#10;"},
    };
    sbuf big{};
    sb_puts(&big, std::string(1 << 16, 'x').c_str());
    for (const XmlCase &c : cases) {
        sb_reset(&b);
        // Freeing makes b start each case without a block, while big is only reset and keeps its
        // room.
        sb_free(&b);
        sb_xml_attr(&b, c.in);
        EXPECT_STREQ(sb_str(&b), c.out) << c.name;
        sb_reset(&big);
        sb_xml_attr(&big, (std::string(100, 'y') + c.in).c_str());
        EXPECT_EQ(std::string(100, 'y') + c.out, sb_str(&big)) << c.name;
    }
    sb_free(&big);
}

TEST_F(SbufTest, ClaimAndCommitWriteInPlace) {
    char *p = sb_claim(&b, 10);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(b.cap, 256u);
    memcpy(p, "abc", 3);
    // The commit takes the end of what was written, not a count: 3 of the 10 claimed bytes are
    // used, n becomes 3 and the NUL follows.
    sb_commit(&b, p + 3);
    EXPECT_EQ(text(), "abc");
    EXPECT_EQ(b.p[b.n], 0);
    sb_reserve(&b, 600);
    // 3 + 600 + 1 = 604 bytes, so 256 doubles twice.
    EXPECT_EQ(b.cap, 1024u);
    EXPECT_EQ(text(), "abc");
    g_mem_fail_after = 1;
    EXPECT_EQ(sb_claim(&b, 2000), nullptr);
    EXPECT_EQ(b.oom, 1);
    EXPECT_EQ(sb_claim(&b, 1), nullptr);  // sticky, even with room
    EXPECT_EQ(text(), "abc");
}

// An entity is one piece: a growth failure drops it whole, never half.
TEST_F(SbufTest, XmlEntityIsAppendedWhole) {
    // 253 characters and the NUL leave 2 bytes free, but "&amp;" needs 5. Written byte by byte,
    // "&a" would have gone in before the failure.
    std::string s(253, 'a');
    sb_puts(&b, s.c_str());
    g_mem_fail_after = 1;
    sb_xml(&b, "&");
    EXPECT_EQ(b.oom, 1);
    EXPECT_EQ(text(), s);
}

}  // namespace
