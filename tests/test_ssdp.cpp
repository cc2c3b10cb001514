// SSDP without sockets: header lookup, M-SEARCH validation and target
// matching (including reads bounded by the datagram's length), and the
// offline replies of ormex_ssdp_responses before any start.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ormex_internal.h"
#include "ssdp_text.h"

using ssdptest::mask_date;

namespace {

// The three types are compared as whole strings, version included: a search for MediaServer:2
// finds nothing.
const char *const MS1 = "urn:schemas-upnp-org:device:MediaServer:1";
const char *const CDS1 = "urn:schemas-upnp-org:service:ContentDirectory:1";
const char *const CMS1 = "urn:schemas-upnp-org:service:ConnectionManager:1";
// Has lower-case hex letters so that an upper-cased copy differs from it, which the test of exact
// matching relies on.
const char *const UDN = "uuid:0a1b2c3d-0000-4000-8000-00000000abcd";

// The quotes belong to the MAN value, so a caller who passes its own man must write them too;
// without them the request is invalid.
std::string msearch(const std::string &st, const std::string &mx,
                    const std::string &man = "\"ssdp:discover\"") {
    return "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: " + man +
           "\r\nMX: " + mx + "\r\nST: " + st + "\r\n\r\n";
}

// Appends to out without clearing it, so callers that loop must clear it themselves. An invalid
// datagram returns -1, the copy loop then does not run, and mx keeps what the caller put in.
int targets(const std::string &m, std::vector<std::string> *out, int *mx) {
    const char *sts[5] = {};
    int k = msearch_targets(m.c_str(), m.size(), UDN, sts, mx);
    for (int i = 0; i < k; i++) {
        out->push_back(sts[i]);
    }
    return k;
}

TEST(SsdpHeader, LookupRules) {
    // rc is 0 when the header is found, even with an empty value, and -1 when it is not; val is
    // compared only in the first case.
    struct row {
        const char *msg;
        const char *name;
        int rc;
        const char *val;
    } rows[] = {
        {"REQ\r\nST: ssdp:all\r\n", "ST", 0, "ssdp:all"},
        {"REQ\r\nst:ssdp:all\r\n", "ST", 0, "ssdp:all"},          // case folded
        {"REQ\r\nMx: \t 3 \t\r\n", "MX", 0, "3"},                  // trimmed
        {"REQ\r\nST : ssdp:all\r\n", "ST", -1, ""},                // blank before colon
        {"ST: first-line\r\nX: 1\r\n", "ST", -1, ""},              // request line skipped
        {"ST: no line feed", "ST", -1, ""},
        {"REQ\r\nSTX: a\r\nST: b\r\nST: c\r\n", "ST", 0, "b"},     // first exact name wins
        {"REQ\r\nST:\r\n", "ST", 0, ""},                           // empty value
        {"REQ\r\nST\r\n", "ST", -1, ""},                           // no colon
        {"REQ\r\n\r\nST: in-body", "ST", 0, "in-body"},            // last line, no LF
    };
    for (const row &r : rows) {
        // Prefilled so that a lookup which reports success without writing is noticed, above all
        // in the row that expects an empty value.
        char out[64] = "unchanged";
        int rc = msg_header(r.msg, strlen(r.msg), r.name, out, sizeof out);
        EXPECT_EQ(r.rc, rc) << r.msg;
        if (rc == 0) {
            EXPECT_STREQ(r.val, out) << r.msg;
        }
    }
    // Room for three characters and the terminating NUL, so "abcdefgh" comes back as "abc". The
    // message also ends its lines with a bare line feed, which is accepted.
    char small[4];
    const char *m = "REQ\nST: abcdefgh\n";
    ASSERT_EQ(0, msg_header(m, strlen(m), "ST", small, sizeof small));
    EXPECT_STREQ("abc", small);  // cut, not refused
    // Only the first n bytes count: the header lies beyond them.
    EXPECT_EQ(-1, msg_header(m, 4, "ST", small, sizeof small));
}

TEST(SsdpMsearch, Targets) {
    std::vector<std::string> got;
    int mx = 0;
    ASSERT_EQ(5, targets(msearch("ssdp:all", "3"), &got, &mx));
    // The order is part of the check. The extra parentheses keep the commas in the braces from
    // being read as further macro arguments.
    EXPECT_EQ((std::vector<std::string>{"upnp:rootdevice", UDN, MS1, CDS1, CMS1}), got);
    EXPECT_EQ(3, mx);

    const char *single[] = {"upnp:rootdevice", UDN, MS1, CDS1, CMS1};
    for (const char *st : single) {
        got.clear();
        EXPECT_EQ(1, targets(msearch(st, "1"), &got, &mx)) << st;
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(st, got[0]);
    }
    // The UDN target points at the caller's UDN, never at received text.
    const char *sts[5] = {};
    std::string m = msearch(UDN, "1");
    ASSERT_EQ(1, msearch_targets(m.c_str(), m.size(), UDN, sts, &mx));
    // Both sides are const char pointers, so this compares addresses and not text, which is
    // exactly the point here.
    EXPECT_EQ(UDN, sts[0]);

    std::string upper = UDN;
    for (char &c : upper) {
        c = (char)toupper((unsigned char)c);
    }
    // All of these are well-formed searches that ask for something else, so the result is 0 and
    // not -1. An empty ST counts as present, and the upper-cased UDN does not match.
    const std::string none[] = {"urn:schemas-upnp-org:device:MediaServer:2", "upnp:RootDevice",
                                upper, "ssdp:All", "uuid:", ""};
    for (const std::string &st : none) {
        got.clear();
        EXPECT_EQ(0, targets(msearch(st, "1"), &got, &mx)) << st;
    }
}

TEST(SsdpMsearch, MxAndValidity) {
    // Numbers are clamped to 1 to 5: "0" and "-4" give 1, "120" gives 5, and a number too long for
    // an int still ends at 5. Anything after the digits makes the whole request invalid.
    struct row {
        const char *mx;
        int want;  // the clamped MX, or -1 for an invalid datagram
    } rows[] = {{"1", 1}, {"2", 2}, {"5", 5}, {"0", 1}, {"-4", 1}, {"120", 5}, {"+3", 3},
                {"99999999999999", 5}, {"3x", -1}, {"", -1}, {"x", -1}, {"3 3", -1}};
    for (const row &r : rows) {
        std::vector<std::string> got;
        // 77 lies outside the clamped range, so a write to mx for a refused request cannot go
        // unseen.
        int mx = 77;
        int k = targets(msearch("ssdp:all", r.mx), &got, &mx);
        if (r.want < 0) {
            EXPECT_EQ(-1, k) << r.mx;
            EXPECT_EQ(77, mx) << "mx written for an invalid request: " << r.mx;
        } else {
            EXPECT_EQ(5, k) << r.mx;
            EXPECT_EQ(r.want, mx) << r.mx;
        }
    }
    // Method and version are compared with their case, and MAN, MX and ST must all be there. The
    // two literals in the fourth row join into one MAN value with an x after the closing quote.
    const std::string bad[] = {
        "m-search * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ssdp:all\r\n\r\n",
        "M-SEARCH * HTTP/1.0\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ssdp:all\r\n\r\n",
        msearch("ssdp:all", "1", "ssdp:discover"),
        msearch("ssdp:all", "1", "\"ssdp:discover\" "  "x"),
        msearch("ssdp:all", "1", "\"" + std::string(80, 'a') + "\""),
        "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nST: ssdp:all\r\n\r\n",   // no MX
        "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n\r\n",          // no ST
        "M-SEARCH * HTTP/1.1\r\nMX: 1\r\nST: ssdp:all\r\n\r\n",                    // no MAN
        "NOTIFY * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\nST: ssdp:all\r\n\r\n",
        "M-SEARCH ",
    };
    for (const std::string &m : bad) {
        std::vector<std::string> got;
        int mx = 77;
        EXPECT_EQ(-1, targets(m, &got, &mx)) << m;
    }
}

// A datagram placed against an inaccessible page: any read past its n bytes
// faults.
struct guarded {
    char *page = nullptr;
    size_t psz = 0;
    guarded() {
        // Asked at run time, because protection works on whole pages and their size differs
        // between systems.
        psz = (size_t)sysconf(_SC_PAGESIZE);
        void *p = mmap(nullptr, 2 * psz, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // On failure page stays null, which the test checks before it places anything.
        if (p != MAP_FAILED) {
            page = static_cast<char *>(p);
            mprotect(page + psz, psz, PROT_NONE);
        }
    }
    ~guarded() {
        if (page != nullptr) {
            munmap(page, 2 * psz);
        }
    }
    // The text must fit into one page. Each call overwrites the end of the same page, so a pointer
    // from an earlier call no longer shows its own text.
    const char *place(const std::string &s) {
        // The last byte lands right before the guard and no NUL follows: with 4096-byte pages the
        // four bytes of "X\nST" start at 4092. For an empty string the pointer is the guard page
        // itself, so reading even one byte faults.
        char *at = page + psz - s.size();
        memcpy(at, s.data(), s.size());
        return at;
    }
};

TEST(SsdpMsearch, ReadsNothingPastItsLength) {
    guarded g;
    ASSERT_NE(nullptr, g.page);
    const std::string line = "M-SEARCH * HTTP/1.1";
    const char *sts[5];
    int mx = 77;
    // Every proper prefix of the request line, from 0 to 18 bytes, must be refused without looking
    // for the rest of it.
    for (size_t n = 0; n < line.size(); n++) {
        const char *p = g.place(line.substr(0, n));
        EXPECT_EQ(-1, msearch_targets(p, n, UDN, sts, &mx)) << n;
    }
    EXPECT_EQ(77, mx);
    // A whole request ending at the guard, its last header without a line feed.
    std::string m = "M-SEARCH * HTTP/1.1\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: ssdp:all";
    EXPECT_EQ(5, msearch_targets(g.place(m), m.size(), UDN, sts, &mx));
    EXPECT_EQ(2, mx);
    // Ends right after the colon of MX, so trimming blanks in front of the value has nothing left
    // to read.
    m = "M-SEARCH * HTTP/1.1\r\nST: upnp:rootdevice\r\nMAN: \"ssdp:discover\"\r\nMX:";
    EXPECT_EQ(-1, msearch_targets(g.place(m), m.size(), UDN, sts, &mx));
    char out[16];
    // The name matches up to the last byte, and the search for the colon must stop there.
    m = "X\nST";
    EXPECT_EQ(-1, msg_header(g.place(m), m.size(), "ST", out, sizeof out));
}

// The offline replies before any start in this process.
class SsdpOffline : public ::testing::Test {
  protected:
    void SetUp() override {
        // The replies take this form only while no server runs. A failed assertion in SetUp makes
        // the framework skip the test body.
        ASSERT_EQ(0, ormex_is_running());
        // A null value puts the default back, which the test of all targets sees as a max-age of
        // 1800.
        ASSERT_EQ(0, ormex_config("max_age", nullptr));
        ASSERT_EQ(0, ormex_config("uuid", nullptr));
    }
    // Settings belong to the process, so they are put back for whatever test runs next.
    void TearDown() override {
        ormex_config("max_age", nullptr);
        ormex_config("uuid", nullptr);
    }
};

// Each reply ends with its empty line, "\r\n\r\n"; the separator follows it.
std::vector<std::string> split_replies(const std::string &s) {
    std::vector<std::string> out;
    size_t at = 0;
    for (int guard = 0; guard < 16; guard++) {
        // Looks for the blank line and the separator together. Keeping sep + 4 leaves the reply
        // its own "\r\n\r\n", and going on at sep + 6 skips the two line feeds. The text after the
        // last separator becomes the final piece.
        size_t sep = s.find("\r\n\r\n\n\n", at);
        if (sep == std::string::npos) {
            out.push_back(s.substr(at));
            break;
        }
        out.push_back(s.substr(at, sep + 4 - at));
        at = sep + 6;
    }
    return out;
}

size_t count_of(const std::string &s, const char *sep) {
    size_t n = 0;
    // Steps over each hit, so matches never overlap. This matters for "\n\n": a reply's last line
    // feed and the separator make three in a row, which must count once. The blank line itself has
    // a carriage return between its line feeds and does not count.
    for (size_t at = s.find(sep); at != std::string::npos; at = s.find(sep, at + strlen(sep))) {
        n++;
    }
    return n;
}

// udn_age is the max-age value. DATE is "@" because replies are compared after mask_date, and the
// system name is asked for because it depends on the machine.
std::string expected_reply(const std::string &st, const std::string &usn, const std::string &udn_age,
                           const std::string &loc) {
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=" + udn_age + "\r\nDATE: @\r\nEXT:\r\n" +
           "LOCATION: " + loc + "\r\nSERVER: " + std::string(plat_os_name()) +
           " UPnP/1.1 meravox-dms/1.0.0\r\nST: " + st + "\r\nUSN: " + usn +
           "\r\nBOOTID.UPNP.ORG: 0\r\nCONFIGID.UPNP.ORG: 1\r\nContent-Length: 0\r\n\r\n";
}

TEST_F(SsdpOffline, AllTargetsBeforeAnyStart) {
    std::string udn = ormex_udn();  // the default name's UDN while stopped
    std::string m = msearch("ssdp:all", "3");
    std::string text = ormex_ssdp_responses(m.c_str());
    // After this call the last code is the number of replies, not an error code.
    EXPECT_EQ(5, ormex_last_code());
    std::vector<std::string> r = split_replies(text);
    EXPECT_EQ(4u, count_of(text, "\n\n")) << "four separators of two line feeds";
    ASSERT_EQ(5u, r.size());
    const std::string loc = "http://127.0.0.1:0/description.xml";
    EXPECT_EQ(expected_reply("upnp:rootdevice", udn + "::upnp:rootdevice", "1800", loc),
              mask_date(r[0]));
    // For the UDN itself the USN is the bare UDN; the other four append "::" and their target.
    EXPECT_EQ(expected_reply(udn, udn, "1800", loc), mask_date(r[1]));
    EXPECT_EQ(expected_reply(MS1, udn + "::" + MS1, "1800", loc), mask_date(r[2]));
    EXPECT_EQ(expected_reply(CDS1, udn + "::" + CDS1, "1800", loc), mask_date(r[3]));
    EXPECT_EQ(expected_reply(CMS1, udn + "::" + CMS1, "1800", loc), mask_date(r[4]));
    char seeded[64];
    udn_build("VELDRIX", seeded, sizeof seeded);
    EXPECT_EQ(std::string(seeded), udn);
}

TEST_F(SsdpOffline, ConfiguredValues) {
    ASSERT_EQ(0, ormex_config("max_age", "60"));
    // Mixed case is kept as configured, both for matching ST and in the reply.
    ASSERT_EQ(0, ormex_config("uuid", "uuid:12345678-9ABC-4DEF-8000-00000000BEEF"));
    const char *udn = "uuid:12345678-9ABC-4DEF-8000-00000000BEEF";
    std::string m = msearch(udn, "1");
    std::string text = ormex_ssdp_responses(m.c_str());
    EXPECT_EQ(1, ormex_last_code());
    EXPECT_EQ(expected_reply(udn, udn, "60", "http://127.0.0.1:0/description.xml"),
              mask_date(text));
}

TEST_F(SsdpOffline, InvalidAndUnmatched) {
    // A marker that tells whether the call set a new message: an invalid search replaces it, a
    // valid one without a match leaves it. Text and code are the same in both cases.
    set_err("sentinel");
    EXPECT_STREQ("", ormex_ssdp_responses(nullptr));
    EXPECT_EQ(0, ormex_last_code());
    EXPECT_STREQ("not a valid M-SEARCH", ormex_last_error());

    const std::string invalid[] = {msearch("ssdp:all", "1", "ssdp:discover"), "M-SEARCH",
                                   msearch("ssdp:all", "3x")};
    for (const std::string &m : invalid) {
        set_err("sentinel");
        EXPECT_STREQ("", ormex_ssdp_responses(m.c_str())) << m;
        EXPECT_EQ(0, ormex_last_code());
        EXPECT_STREQ("not a valid M-SEARCH", ormex_last_error());
    }
    const std::string unmatched[] = {msearch("urn:schemas-upnp-org:device:MediaServer:2", "1"),
                                     msearch("upnp:RootDevice", "1")};
    for (const std::string &m : unmatched) {
        set_err("sentinel");
        EXPECT_STREQ("", ormex_ssdp_responses(m.c_str())) << m;
        EXPECT_EQ(0, ormex_last_code());
        EXPECT_STREQ("sentinel", ormex_last_error()) << "no new message";
    }
}

// Offline replies come from copies of their own: the server's identity,
// URLs and base URL are neither written nor needed.
TEST_F(SsdpOffline, LeavesServerStateAlone) {
    // Marks the server's own fields, so that using or overwriting any of them shows up in the text
    // or in the checks below.
    strcpy(g_udn, "uuid:server-state");
    strcpy(g_desc_url, "http://server-state/");
    strcpy(g_server_hdr, "server-state");
    {
        // base_url is reached under g_lock, here only for the write, so the lock is free again
        // when the replies are built.
        plat_guard g(&g_lock);
        strcpy(g_content.base_url, "http://server-state");
    }
    std::string m = msearch("upnp:rootdevice", "1");
    std::string text = ormex_ssdp_responses(m.c_str());
    EXPECT_EQ(1, ormex_last_code());
    EXPECT_NE(std::string::npos, text.find("LOCATION: http://127.0.0.1:0/description.xml\r\n"));
    EXPECT_EQ(std::string::npos, text.find("server-state"));
    EXPECT_STREQ("uuid:server-state", g_udn);
    EXPECT_STREQ("http://server-state/", g_desc_url);
    EXPECT_STREQ("server-state", g_server_hdr);
    // Held until the body ends, covering both the check and the clearing, and released before
    // TearDown changes the settings.
    plat_guard g(&g_lock);
    EXPECT_STREQ("http://server-state", g_content.base_url);
    g_udn[0] = 0;
    g_desc_url[0] = 0;
    g_server_hdr[0] = 0;
    g_content.base_url[0] = 0;
}

TEST_F(SsdpOffline, OutOfMemoryGivesNoPartialText) {
    // A configured UUID needs no allocation, so the first one is the text's.
    ASSERT_EQ(0, ormex_config("uuid", "12345678-9abc-4def-8000-00000000beef"));
    std::string m = msearch("ssdp:all", "1");
    // Drops the buffer left by earlier calls. If it were still large enough, building the text
    // would need no allocation and the injected failure would not strike.
    sb_free(&api_results_get()->ssdp);
    g_mem_fail_after = 1;
    const char *text = ormex_ssdp_responses(m.c_str());
    g_mem_fail_after = 0;
    EXPECT_STREQ("", text);
    EXPECT_EQ(0, ormex_last_code());
    // The comma makes the call run first and yields its code, showing that the next search works
    // again after the failure.
    EXPECT_EQ(5, (ormex_ssdp_responses(m.c_str()), ormex_last_code()));
}

}  // namespace
