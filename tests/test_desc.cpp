// Device identity and descriptions: the UDN (configured, derived, stable,
// following the friendly name), the friendly-name cut, the device
// description byte for byte with its escaping, the two service descriptions
// rebuilt here from their tables, and every document checked by xmllint.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ormex_internal.h"

namespace {

// Fixture for tests that change the process-wide identity state: g_running, the configured uuid
// and g_friendly. SetUp and TearDown run the same reset, so a test begins stopped, with no
// configured uuid and an empty name, and leaves the same state behind.
class Identity : public ::testing::Test {
protected:
    void SetUp() override {
        // A 1 left here would make ormex_udn keep handing out the old UDN in the next test,
        // whatever name that test stores.
        g_running.store(0);
        ASSERT_EQ(ormex_config("uuid", nullptr), 0);
        // An empty name stands for a server that has not started; the tests then expect VELDRIX in
        // both the UDN seed and the description.
        g_friendly[0] = 0;
    }
    void TearDown() override { SetUp(); }
};

// Builds the expected UDN without going through ormex_udn. The seed is the prefix, the friendly
// name, an @ and the host name, so Kitchen on a host called nas is hashed from
// "meravox-dms:Kitchen@nas". Changing the seed format gives an unchanged server a new identity,
// and the comparisons with this helper catch that.
std::string derived_udn(const std::string &friendly) {
    char host[128];
    // 36 characters of uuid text plus the terminating zero.
    char uuid[37];
    plat_hostname(host, sizeof host);
    uuid_v5_url(("meravox-dms:" + friendly + "@" + host).c_str(), uuid);
    return std::string("uuid:") + uuid;
}

// Accepts the derived form: 5 characters of "uuid:" and 36 of uuid make the 41. The size is
// checked first, so the indexing below stays inside the string.
bool is_udn_form(const std::string &u) {
    if (u.size() != 41 || u.compare(0, 5, "uuid:") != 0) return false;
    for (size_t i = 0; i < 36; i++) {
        char c = u[5 + i];
        // The dashes of the 8-4-4-4-12 grouping, counted from the start of the uuid itself.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        // Digits must be lowercase here, unlike a configured uuid, which keeps the case it was
        // given.
        if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    // Index 14 is the first digit of the third group, right after the dash at 13, where a UUID
    // carries its version.
    return u[5 + 14] == '5';  // name-based, version 5
}

// Whether s is well-formed UTF-8 (no overlong or surrogate checks needed
// for the texts used here).
bool valid_utf8(const std::string &s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = (unsigned char)s[i];
        // The lead byte gives the sequence length from its high bits: 0xC3 >> 5 is 6, so two
        // bytes, and 0xE6 >> 4 is 14, so three. A stray continuation byte such as 0x80 matches no
        // pattern, gives 0 and is refused.
        size_t k = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // Catches a text that ends inside a character, which is what a wrong name cut would
        // produce, and keeps the loop below from reading past the end.
        if (k == 0 || i + k > s.size()) return false;
        for (size_t j = 1; j < k; j++) {
            if (((unsigned char)s[i + j] & 0xC0) != 0x80) return false;
        }
        i += k;
    }
    return true;
}

// Runs xmllint --noout over text; "" when well-formed, else its complaint.
// Sets *skipped when xmllint is not installed.
std::string xmllint(const std::string &text, bool *skipped) {
    *skipped = system("command -v xmllint >/dev/null 2>&1") != 0;
    // The empty string also means well-formed, so a caller has to look at *skipped before it
    // trusts the result.
    if (*skipped) return "";
    char path[] = "/tmp/ormex_desc_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "mkstemp failed";
    // A short write counts as a failure; otherwise xmllint would complain about a cut document
    // that the program never produced.
    if (write(fd, text.data(), text.size()) != (ssize_t)text.size()) {
        close(fd);
        unlink(path);
        return "write failed";
    }
    close(fd);
    // The complaints go to stderr, so it is folded into the pipe to reach the returned text.
    std::string cmd = std::string("xmllint --noout ") + path + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // pclose waits for xmllint to end, so the file must not be unlinked before it. A failed popen
    // is turned into -1 and reported like a failing run.
    int rc = p != nullptr ? pclose(p) : -1;
    unlink(path);
    // A failing run that printed nothing still needs a non-empty result, because "" is read as
    // success.
    if (rc != 0 && out.empty()) out = "xmllint exit " + std::to_string(rc);
    return out;
}

// Has to be a macro: GTEST_SKIP returns from the function it is expanded in, so it must stand in
// the test body itself. Without xmllint the test ends at that point, and the checks written after
// it are not run.
#define EXPECT_WELL_FORMED(text)                                  \
    do {                                                          \
        bool skipped_ = false;                                    \
        std::string why_ = xmllint((text), &skipped_);            \
        if (skipped_) GTEST_SKIP() << "xmllint not installed";    \
        EXPECT_EQ(why_, "");                                      \
    } while (0)

TEST_F(Identity, ConfiguredUuidKeepsItsCase) {
    // Given here with the "uuid:" prefix; a later test gives the bare form and gets the prefix
    // added, so both spellings are accepted.
    ASSERT_EQ(ormex_config("uuid", "uuid:0123ABCD-4567-89EF-0123-456789ABCDEF"), 0);
    EXPECT_STREQ(ormex_udn(), "uuid:0123ABCD-4567-89EF-0123-456789ABCDEF");
    std::string d = ormex_description_xml();
    // The serial number is the UDN without its "uuid:" prefix, and the uppercase digits survive in
    // both elements.
    EXPECT_NE(d.find("<serialNumber>0123ABCD-4567-89EF-0123-456789ABCDEF</serialNumber>"
                     "<UDN>uuid:0123ABCD-4567-89EF-0123-456789ABCDEF</UDN>"),
              std::string::npos);
}

TEST_F(Identity, DerivedUdnIsStableAndFollowsTheName) {
    // A marker value: if ormex_udn set the status to 0 or to an error, the 77 would be gone at the
    // check below.
    t_code = 77;
    t_err[0] = 0;
    // Copied into a string, because the text is compared again after later calls that may rewrite
    // the returned storage.
    std::string a = ormex_udn();
    EXPECT_EQ(ormex_last_code(), 77);  // leaves the status alone
    EXPECT_STREQ(ormex_last_error(), "");
    EXPECT_TRUE(is_udn_form(a)) << a;
    EXPECT_EQ(a, derived_udn("VELDRIX"));  // no start yet: the default name
    EXPECT_EQ(std::string(ormex_udn()), a);

    // While stopped, a stored name takes effect at the next ormex_udn call, with no separate
    // recompute step.
    friendly_store("Living room");
    std::string b = ormex_udn();
    EXPECT_NE(a, b);
    EXPECT_EQ(b, derived_udn("Living room"));
    EXPECT_EQ(std::string(ormex_udn()), b);

    // While running, the UDN of the start is kept even if the name changes.
    g_running.store(1);
    friendly_store("Kitchen");
    EXPECT_EQ(std::string(ormex_udn()), b);
    EXPECT_NE(std::string(ormex_description_xml()).find("<UDN>" + b + "</UDN>"), std::string::npos);
    // Once stopped, the rename made during the run counts, and the UDN goes from the one for
    // Living room to the one for Kitchen.
    g_running.store(0);
    EXPECT_EQ(std::string(ormex_udn()), derived_udn("Kitchen"));

    // A configured uuid wins, and clearing it returns to the derived UDN.
    ASSERT_EQ(ormex_config("uuid", "00000000-0000-0000-0000-000000000001"), 0);
    // The uuid was configured without a prefix, and ormex_udn returns it with one.
    EXPECT_STREQ(ormex_udn(), "uuid:00000000-0000-0000-0000-000000000001");
    ASSERT_EQ(ormex_config("uuid", nullptr), 0);
    EXPECT_EQ(std::string(ormex_udn()), derived_udn("Kitchen"));

    compute_udn(nullptr);  // NULL seeds like the empty name
    // Read from g_udn, where compute_udn leaves its result; ormex_udn would work from the stored
    // name, still Kitchen, instead of the empty seed.
    EXPECT_EQ(std::string(g_udn), derived_udn(""));
}

// The cut keeps at most 255 bytes and never ends inside a character.
TEST_F(Identity, FriendlyNameCutAtCharacterBoundary) {
    // want is the longest whole-character prefix within 255 bytes. For the 4-byte period, 63
    // periods fill 252 bytes, the next "a" makes 253, and the character after it would need byte
    // 256, so the cut falls back to 253. For the 4-byte characters the same 63 repeats give 252
    // and the three spare bytes stay unused.
    const struct {
        std::string piece;  // repeated to 300 bytes or more
        size_t want;
    } cases[] = {
        {"a", 255},
        {"\xC3\xA9", 254},          // 2-byte characters: 255 is odd
        {"\xE6\x97\xA5", 255},      // 3-byte characters end exactly at 255
        {"a\xE6\x97\xA5", 253},     // 4-byte period: 255 falls inside a character
        {"\xF0\x9F\x8E\xAC", 252},  // 4-byte characters
    };
    for (const auto &c : cases) {
        std::string name;
        while (name.size() < 300) name += c.piece;
        friendly_store(name.c_str());
        SCOPED_TRACE(c.want);
        EXPECT_EQ(strlen(g_friendly), c.want);
        // Compares the first want bytes with the whole stored name, so the cut may only shorten
        // the text, not alter it.
        EXPECT_EQ(name.compare(0, c.want, g_friendly), 0);
        EXPECT_TRUE(valid_utf8(g_friendly));
    }
    // Exactly 255 bytes is the longest name kept whole; the next check goes one byte over.
    friendly_store(std::string(255, 'x').c_str());
    EXPECT_EQ(strlen(g_friendly), 255u);
    // Every byte here is a continuation byte, so stepping back to a character start would find
    // none and could end with an empty name. The expected result is the plain 255-byte cut.
    friendly_store(std::string(256, '\x80').c_str());  // not UTF-8: plain cut
    EXPECT_EQ(strlen(g_friendly), 255u);
    // NULL and the empty string both select the default name, so a stored name is not left empty.
    friendly_store(nullptr);
    EXPECT_STREQ(g_friendly, "VELDRIX");
    friendly_store("");
    EXPECT_STREQ(g_friendly, "VELDRIX");

    // The seed uses the cut name, and the description stays valid UTF-8.
    std::string name;
    while (name.size() < 300) name += "\xC3\xA9";
    friendly_store(name.c_str());
    // 254 bytes are 127 two-byte characters. The UDN follows the stored name, not the longer one
    // passed in, so names that differ only beyond the cut share a UDN.
    EXPECT_EQ(std::string(ormex_udn()), derived_udn(name.substr(0, 254)));
    std::string d = ormex_description_xml();
    EXPECT_TRUE(valid_utf8(d));
    EXPECT_WELL_FORMED(d);
}

// The expected text is spelled out here instead of being taken from the program, so an edit to the
// served description shows up as a mismatch. It is split where the variable parts go: friendly
// name, manufacturer URL, serial number and UDN.
constexpr char DESC_A[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<root xmlns=\"urn:schemas-upnp-org:device-1-0\" xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\">"
    "<specVersion><major>1</major><minor>1</minor></specVersion><device>"
    "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType><friendlyName>";
constexpr char DESC_B_PREFIX[] =
    "</friendlyName><manufacturer>MERAVOX</manufacturer><manufacturerURL>";
// Starts with the closing tag on purpose: expect_desc compares from the position of that tag to
// the end of the document.
constexpr char DESC_B_SUFFIX[] =
    "</manufacturerURL><modelDescription>VELDRIX ZENTH media server</modelDescription>"
    "<modelName>meravox-dms</modelName><modelNumber>1.0.0</modelNumber><serialNumber>";
// The cds and cms in these paths are the same names that ormex_scpd_xml takes to select a service
// description.
constexpr char DESC_C[] =
    "</UDN><serviceList><service>"
    "<serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId><SCPDURL>/cds.xml</SCPDURL>"
    "<controlURL>/ctl/cds</controlURL><eventSubURL>/evt/cds</eventSubURL></service><service>"
    "<serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:ConnectionManager</serviceId><SCPDURL>/cms.xml</SCPDURL>"
    "<controlURL>/ctl/cms</controlURL><eventSubURL>/evt/cms</eventSubURL></service></serviceList>"
    "<presentationURL>/</presentationURL><dlna:X_DLNADOC>DMS-1.50</dlna:X_DLNADOC></device>"
    "</root>\n";

// The manufacturer URL is the build's own fixed text; everything around it is
// checked byte for byte.
void expect_desc(const std::string &d, const std::string &friendly_esc, const std::string &serial,
                 const std::string &udn) {
    std::string head = DESC_A + friendly_esc + DESC_B_PREFIX;
    // The positions used below rest on this match, so the helper stops here on a mismatch. An
    // ASSERT in a helper leaves only the helper, and the calling test goes on.
    ASSERT_EQ(d.compare(0, head.size(), head), 0) << d;
    size_t url_end = d.find("</manufacturerURL>", head.size());
    ASSERT_NE(url_end, std::string::npos);
    std::string url = d.substr(head.size(), url_end - head.size());
    EXPECT_EQ(url.compare(0, 8, "https://"), 0) << url;
    // The URL must contain nothing that would need escaping, and no space or line feed either.
    EXPECT_EQ(url.find_first_of("<>&\"'\n "), std::string::npos) << url;
    std::string tail = DESC_B_SUFFIX + serial + "</serialNumber><UDN>" + udn + DESC_C;
    // Compares everything up to the end of the document, so extra bytes after the final line feed
    // fail too.
    EXPECT_EQ(d.substr(url_end), tail);
}

TEST(Description, BuiltByteForByteWithEscaping) {
    sbuf b = {};
    const char *r = desc_xml(&b, "TV & <Den> \"1\" 'x'", "uuid:12345678-1234-5234-8234-123456789abc");
    // The result is the buffer's own text and not a copy, which is why it is saved in d before the
    // buffer is reset.
    EXPECT_EQ(r, sb_str(&b));
    std::string d = r;
    expect_desc(d, "TV &amp; &lt;Den&gt; &quot;1&quot; &apos;x&apos;",
                "12345678-1234-5234-8234-123456789abc", "uuid:12345678-1234-5234-8234-123456789abc");
    // One line feed after the XML declaration and one at the very end; the rest is a single line.
    EXPECT_EQ(std::count(d.begin(), d.end(), '\n'), 2);
    EXPECT_WELL_FORMED(d);

    // Only the variable parts change, and they are escaped too.
    sb_reset(&b);
    // desc_xml does not check the form of the UDN: "uuid:x<y" loses its five-character prefix for
    // the serial number, and both places are escaped. A line feed in the name passes through
    // unchanged.
    d = desc_xml(&b, "a\nb", "uuid:x<y");
    expect_desc(d, "a\nb", "x&lt;y", "uuid:x&lt;y");
    EXPECT_EQ(std::count(d.begin(), d.end(), '\n'), 3);  // the name's own line feed
    sb_free(&b);
}

TEST_F(Identity, ExportedDescriptionUsesDefaultName) {
    std::string d = ormex_description_xml();
    // Read separately to show that the document and ormex_udn agree; substr(5) drops "uuid:" for
    // the serial number.
    std::string udn = ormex_udn();
    expect_desc(d, "VELDRIX", udn.substr(5), udn);
    EXPECT_WELL_FORMED(d);
    friendly_store("Den <1>");
    d = ormex_description_xml();
    // The rename changed the seed as well as the title, so the UDN has to be fetched again.
    udn = ormex_udn();
    expect_desc(d, "Den &lt;1&gt;", udn.substr(5), udn);
}

// An allocation failure leaves a cut document, a prefix of the full one.
TEST(Description, OutOfMemoryKeepsThePrefix) {
    sbuf full = {};
    std::string want = desc_xml(&full, "name", "uuid:u");
    sb_free(&full);
    sbuf b = {};
    sb_puts(&b, "x");  // the first block, kept by the reset
    sb_reset(&b);
    // With 1 the next counted allocation fails. The first block already exists, so that allocation
    // is the growth needed to hold the whole description; 0 turns the failure off again.
    g_mem_fail_after.store(1);
    std::string cut = desc_xml(&b, "name", "uuid:u");
    g_mem_fail_after.store(0);
    // desc_xml returns text even after a failure, so the oom flag is what tells a cut document
    // from a full one.
    EXPECT_TRUE(b.oom);
    EXPECT_LT(cut.size(), want.size());
    EXPECT_EQ(want.compare(0, cut.size(), cut), 0);
    sb_free(&b);
}

// The service descriptions rebuilt from their tables.
struct arg_row {
    const char *action;  // empty: continues the action above
    const char *name;
    const char *dir;
    const char *var;
};
// One state variable. An empty allowed list leaves the allowedValueList element out altogether
// instead of writing it empty.
struct var_row {
    const char *name;
    bool events;
    const char *type;
    std::vector<const char *> allowed;
};

// Turns the two tables into the exact document text, in row order. The argument table must not be
// empty, and its first row must name an action, since otherwise an argument would be written
// outside any action element.
std::string build_scpd(const std::vector<arg_row> &args, const std::vector<var_row> &vars) {
    std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                    "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">"
                    "<specVersion><major>1</major><minor>0</minor></specVersion><actionList>";
    for (size_t i = 0; i < args.size(); i++) {
        if (args[i].action[0] != 0) {
            // An action is closed only when the next one starts, because its number of arguments
            // is not known beforehand. The first row has nothing to close, and the last action is
            // closed after the loop.
            if (i > 0) s += "</argumentList></action>";
            s += std::string("<action><name>") + args[i].action + "</name><argumentList>";
        }
        s += std::string("<argument><name>") + args[i].name + "</name><direction>" + args[i].dir +
             "</direction><relatedStateVariable>" + args[i].var + "</relatedStateVariable></argument>";
    }
    s += "</argumentList></action></actionList><serviceStateTable>";
    for (const var_row &v : vars) {
        s += std::string("<stateVariable sendEvents=\"") + (v.events ? "yes" : "no") + "\"><name>" +
             v.name + "</name><dataType>" + v.type + "</dataType>";
        if (!v.allowed.empty()) {
            s += "<allowedValueList>";
            for (const char *a : v.allowed) s += std::string("<allowedValue>") + a + "</allowedValue>";
            s += "</allowedValueList>";
        }
        s += "</stateVariable>";
    }
    return s + "</serviceStateTable></scpd>\n";
}

// Row order is document order in both tables, so moving a row counts as a difference. The variable
// named by an argument must also have a row in the second table.
TEST(Scpd, ContentDirectoryByteForByte) {
    std::string want = build_scpd(
        {
            {"GetSearchCapabilities", "SearchCaps", "out", "SearchCapabilities"},
            {"GetSortCapabilities", "SortCaps", "out", "SortCapabilities"},
            {"GetSystemUpdateID", "Id", "out", "SystemUpdateID"},
            {"Browse", "ObjectID", "in", "A_ARG_TYPE_ObjectID"},
            {"", "BrowseFlag", "in", "A_ARG_TYPE_BrowseFlag"},
            {"", "Filter", "in", "A_ARG_TYPE_Filter"},
            {"", "StartingIndex", "in", "A_ARG_TYPE_Index"},
            {"", "RequestedCount", "in", "A_ARG_TYPE_Count"},
            {"", "SortCriteria", "in", "A_ARG_TYPE_SortCriteria"},
            {"", "Result", "out", "A_ARG_TYPE_Result"},
            {"", "NumberReturned", "out", "A_ARG_TYPE_Count"},
            {"", "TotalMatches", "out", "A_ARG_TYPE_Count"},
            {"", "UpdateID", "out", "A_ARG_TYPE_UpdateID"},
            {"Search", "ContainerID", "in", "A_ARG_TYPE_ObjectID"},
            {"", "SearchCriteria", "in", "A_ARG_TYPE_SearchCriteria"},
            {"", "Filter", "in", "A_ARG_TYPE_Filter"},
            {"", "StartingIndex", "in", "A_ARG_TYPE_Index"},
            {"", "RequestedCount", "in", "A_ARG_TYPE_Count"},
            {"", "SortCriteria", "in", "A_ARG_TYPE_SortCriteria"},
            {"", "Result", "out", "A_ARG_TYPE_Result"},
            {"", "NumberReturned", "out", "A_ARG_TYPE_Count"},
            {"", "TotalMatches", "out", "A_ARG_TYPE_Count"},
            {"", "UpdateID", "out", "A_ARG_TYPE_UpdateID"},
        },
        {
            {"SearchCapabilities", false, "string", {}},
            {"SortCapabilities", false, "string", {}},
            {"SystemUpdateID", true, "ui4", {}},
            {"ContainerUpdateIDs", true, "string", {}},
            {"A_ARG_TYPE_ObjectID", false, "string", {}},
            {"A_ARG_TYPE_Result", false, "string", {}},
            {"A_ARG_TYPE_BrowseFlag", false, "string", {"BrowseMetadata", "BrowseDirectChildren"}},
            {"A_ARG_TYPE_Filter", false, "string", {}},
            {"A_ARG_TYPE_SortCriteria", false, "string", {}},
            {"A_ARG_TYPE_SearchCriteria", false, "string", {}},
            {"A_ARG_TYPE_Index", false, "ui4", {}},
            {"A_ARG_TYPE_Count", false, "ui4", {}},
            {"A_ARG_TYPE_UpdateID", false, "ui4", {}},
        });
    // Pins the expected text itself, so a slip in the tables above is noticed apart from a change
    // in the program.
    EXPECT_EQ(want.size(), 5118u);
    // A stale non-zero status, so the 0 read after the call shows that success sets it.
    t_code = 5;
    std::string got = ormex_scpd_xml("cds");
    EXPECT_EQ(ormex_last_code(), 0);
    EXPECT_EQ(got, want);
    EXPECT_EQ(scpd_cds(), ormex_scpd_xml("cds"));
    // The constant counts the text without its terminating zero, and the text must hold no zero
    // byte inside.
    EXPECT_EQ(strlen(CDS_SCPD), CDS_SCPD_LEN);
    EXPECT_WELL_FORMED(got);
}

// Two arguments may share one variable, as ConnectionID and PeerConnectionID do here, so the
// second table has fewer rows than the first.
TEST(Scpd, ConnectionManagerByteForByte) {
    std::string want = build_scpd(
        {
            {"GetProtocolInfo", "Source", "out", "SourceProtocolInfo"},
            {"", "Sink", "out", "SinkProtocolInfo"},
            {"GetCurrentConnectionIDs", "ConnectionIDs", "out", "CurrentConnectionIDs"},
            {"GetCurrentConnectionInfo", "ConnectionID", "in", "A_ARG_TYPE_ConnectionID"},
            {"", "RcsID", "out", "A_ARG_TYPE_RcsID"},
            {"", "AVTransportID", "out", "A_ARG_TYPE_AVTransportID"},
            {"", "ProtocolInfo", "out", "A_ARG_TYPE_ProtocolInfo"},
            {"", "PeerConnectionManager", "out", "A_ARG_TYPE_ConnectionManager"},
            {"", "PeerConnectionID", "out", "A_ARG_TYPE_ConnectionID"},
            {"", "Direction", "out", "A_ARG_TYPE_Direction"},
            {"", "Status", "out", "A_ARG_TYPE_ConnectionStatus"},
        },
        {
            {"SourceProtocolInfo", true, "string", {}},
            {"SinkProtocolInfo", true, "string", {}},
            {"CurrentConnectionIDs", true, "string", {}},
            {"A_ARG_TYPE_ConnectionStatus", false, "string",
             {"OK", "ContentFormatMismatch", "InsufficientBandwidth", "UnreliableChannel", "Unknown"}},
            {"A_ARG_TYPE_ConnectionManager", false, "string", {}},
            {"A_ARG_TYPE_Direction", false, "string", {"Input", "Output"}},
            {"A_ARG_TYPE_ProtocolInfo", false, "string", {}},
            {"A_ARG_TYPE_ConnectionID", false, "i4", {}},
            {"A_ARG_TYPE_AVTransportID", false, "i4", {}},
            {"A_ARG_TYPE_RcsID", false, "i4", {}},
        });
    EXPECT_EQ(want.size(), 3397u);
    std::string got = ormex_scpd_xml("cms");
    EXPECT_EQ(ormex_last_code(), 0);
    EXPECT_EQ(got, want);
    EXPECT_EQ(scpd_cms(), ormex_scpd_xml("cms"));
    EXPECT_EQ(strlen(CMS_SCPD), CMS_SCPD_LEN);
    EXPECT_WELL_FORMED(got);
}

TEST(Scpd, UnknownServiceIsEmptyWithoutMessage) {
    // Names are matched exactly: another case, a trailing space, an empty name and NULL all count
    // as unknown.
    for (const char *s : {"CDS", "Cms", "", "cds ", "evt", (const char *)nullptr}) {
        // The failure sets the code but no message, so this text must survive; the code is cleared
        // in each round so that -1 has to come from this call.
        strcpy(t_err, "untouched");
        t_code = 0;
        const char *r = ormex_scpd_xml(s);
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r, "");
        EXPECT_EQ(ormex_last_code(), -1) << (s ? s : "NULL");
        EXPECT_STREQ(ormex_last_error(), "untouched");
    }
}

}  // namespace
