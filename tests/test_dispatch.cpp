// The SOAP control dispatcher through ormex_soap_invoke: the SOAPACTION and
// namespace checks, the refused write actions, every action of both services
// and every fault, Browse results parsed back against the DIDL-Lite renderer
// over a real shared folder, malformed bodies and cut or damaged envelopes.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "metapass_wait.h"
#include "ormex_internal.h"
#include "tmp_tree.h"

namespace {

const std::string CDS = "urn:schemas-upnp-org:service:ContentDirectory:1";
const std::string CMS = "urn:schemas-upnp-org:service:ConnectionManager:1";
// Requests and expected answers both start from this text, so it is part of every byte-for-byte
// comparison below. The offsets written as ENV_START.size() plus a number also count from its end,
// where the Body tag begins.
const std::string ENV_START =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\""
    " s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";

struct arg {
    std::string name;
    std::string val;
};

// A request envelope; ns "" leaves the action element without a binding.
std::string envelope(const std::string &action, const std::string &ns,
                     const std::vector<arg> &args = {}) {
    // Names and values go in unescaped. A caller that wants a quote or an ampersand in a value
    // must write it as an entity, as the Search criteria do, while a raw angle bracket would
    // change the markup itself.
    std::string s = ENV_START + "<s:Body><u:" + action;
    if (!ns.empty()) s += " xmlns:u=\"" + ns + "\"";
    s += ">";
    for (const arg &a : args) s += "<" + a.name + ">" + a.val + "</" + a.name + ">";
    return s + "</u:" + action + "></s:Body></s:Envelope>";
}

// The quotes are part of the header value, so the dispatcher has to strip them before it compares
// the type and the action.
std::string sa(const std::string &type, const std::string &action) {
    return "\"" + type + "#" + action + "\"";
}

struct reply {
    std::string text;
    int code;
    std::string err;
};

reply invoke(const char *service, const char *soapaction, const char *body) {
    // The error text is cleared first, so a message left by an earlier call cannot pass for this
    // one's. The text, code and error are then copied into the reply in that order, which lets a
    // test make further calls and still compare an older reply.
    t_err[0] = 0;
    reply r;
    r.text = ormex_soap_invoke(service, soapaction, body);
    r.code = ormex_last_code();
    r.err = ormex_last_error();
    return r;
}

// A request sent with the matching quoted SOAPACTION.
reply call(const std::string &svc, const std::string &action, const std::vector<arg> &args = {}) {
    // Any name but "cds" selects the ConnectionManager type. The header and the namespace are
    // built from the same type, so requests sent this way pass both of those checks and a 401 must
    // come from the action itself.
    const std::string &type = svc == "cds" ? CDS : CMS;
    std::string body = envelope(action, type, args);
    std::string h = sa(type, action);
    return invoke(svc.c_str(), h.c_str(), body.c_str());
}

std::string unescape(const std::string &s) {
    // One pass from left to right removes exactly one level of escaping, because decoded output is
    // not scanned again. For "&amp;amp;" the first five characters give "&", the index moves to 5,
    // and the remaining "amp;" is copied as it stands, giving "&amp;". Decoding repeatedly would
    // lose the title's own escape.
    static const std::pair<std::string, char> ents[] = {
        {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}, {"&amp;", '&'}};
    std::string out;
    size_t i = 0;
    while (i < s.size()) {
        bool hit = false;
        for (const auto &e : ents) {
            if (s.compare(i, e.first.size(), e.first) == 0) {
                out += e.second;
                i += e.first.size();
                hit = true;
                break;
            }
        }
        // Where no entity matches, one byte is copied, so an ampersand that starts no known entity
        // stays in the output and shows up in the comparison.
        if (!hit) out += s[i++];
    }
    return out;
}

// The raw (still escaped) text of the first element name in a response.
std::string element(const std::string &doc, const std::string &name) {
    // Only a tag without attributes matches, and no nesting is tracked. That is enough for the
    // answers here, since the DIDL inside Result is escaped and holds no real tags.
    size_t a = doc.find("<" + name + ">");
    size_t b = doc.find("</" + name + ">");
    // The marker keeps an absent element apart from an empty one, which gives "". The test b < a
    // also stops the unsigned subtraction below from wrapping when a closing tag comes first.
    if (a == std::string::npos || b == std::string::npos || b < a) return "<missing " + name + ">";
    // The 2 covers the angle brackets. In "<Id>7</Id>" the start moves from 0 to 4, the closing
    // tag is at 5, and the single character "7" is returned.
    a += name.size() + 2;
    return doc.substr(a, b - a);
}

// This is the complete fault answer, including its final newline, because the tests compare whole
// documents. The description is inserted as given, so it must need no escaping.
std::string fault_doc(int code, const char *desc) {
    return ENV_START +
           "<s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
           "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
           std::to_string(code) + "</errorCode><errorDescription>" + desc +
           "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>\n";
}

// The inner text must already be escaped XML with its elements in the order the server writes
// them, since a different order fails the comparison.
std::string response_doc(const std::string &action, const std::string &type,
                         const std::string &inner) {
    return ENV_START + "<s:Body><u:" + action + "Response xmlns:u=\"" + type + "\">" + inner +
           "</u:" + action + "Response></s:Body></s:Envelope>\n";
}

// The arguments r and c are expanded twice, so pass a stored reply and not a call, which would
// send the request two times. Both checks are EXPECT, so a wrong code still lets the text be
// compared and shown.
#define EXPECT_FAULT(r, c, desc)                \
    do {                                        \
        EXPECT_EQ((r).code, (c));               \
        EXPECT_EQ((r).text, fault_doc((c), (desc))); \
    } while (0)


// A shared folder: one subfolder with a video and its subtitle, and a song
// whose name needs escaping twice in a Result.
class Dispatch : public ::testing::Test {
protected:
    tmp_tree tree;
    // This is initialised from tree.root, so it has to stay declared after tree; members are built
    // in declaration order.
    std::string dir = tree.root;

    void SetUp() override {
        ASSERT_FALSE(dir.empty());
        // The tests depend on these exact entries. The shared folder has two children, Films and
        // the song, and Films has one, because the subtitle is attached to the clip and is not
        // listed as an item. A new file here changes the expected totals.
        tree.put("Films/clip.mp4", "not really a video");
        tree.put("Films/clip.srt", "1\n00:00:01,000 --> 00:00:02,000\nhi\n");
        tree.put("Tom & Jerry.mp3", "not really audio");
        ASSERT_GE(ormex_add_path(dir.c_str()), 0) << ormex_last_error();
    }
    // The share belongs to the process and not to the fixture. Left in place, it would give object
    // "0" a second child in the next test, which expects exactly one. It is withdrawn here while
    // the tree member still exists.
    void TearDown() override { ormex_remove_path(dir.c_str()); }

    // The index and the count are strings so that tests can send text that is not a number. A
    // count of "0" asks for the whole listing, and SortCriteria is sent empty.
    reply browse(const std::string &id, const std::string &flag, const std::string &start = "0",
                 const std::string &count = "0", const std::string &filter = "*") {
        return call("cds", "Browse",
                    {{"ObjectID", id}, {"BrowseFlag", flag}, {"Filter", filter},
                     {"StartingIndex", start}, {"RequestedCount", count}, {"SortCriteria", ""}});
    }

    // The id attribute of the first element of kind ("container" or "item")
    // in a DIDL-Lite document.
    static std::string first_id(const std::string &didl, const std::string &kind) {
        // The id must be the first attribute of the element. The 6 added below is the opening
        // bracket plus the five characters of the attribute's start, so for "item" the value
        // begins 10 characters after the match.
        size_t p = didl.find("<" + kind + " id=\"");
        if (p == std::string::npos) return "";
        p += kind.size() + 6;
        return didl.substr(p, didl.find('"', p) - p);
    }
};

TEST_F(Dispatch, SoapactionForms) {
    // The body stays the same for every row, so the header alone decides the outcome. It leaves
    // out Filter and SortCriteria, which a Browse may do.
    std::string body = envelope("Browse", CDS,
                                {{"ObjectID", "0"}, {"BrowseFlag", "BrowseMetadata"},
                                 {"StartingIndex", "0"}, {"RequestedCount", "0"}});
    // A null or empty header skips the check, but one made of blanks does not. Leading spaces are
    // passed over and a leading tab is not. Without quotes the action ends at the first space, so
    // "trailing" is ignored. Type and action are compared exactly, including case and version
    // number.
    const struct {
        const char *header;
        int code;
    } cases[] = {
        {nullptr, 0},
        {"", 0},
        {"\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"", 0},
        {"urn:schemas-upnp-org:service:ContentDirectory:1#Browse", 0},
        {"   \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"", 0},
        {"\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse", 0},  // no closing quote
        {"urn:schemas-upnp-org:service:ContentDirectory:1#Browse trailing", 0},
        {"   ", 401},
        {"\"urn:schemas-upnp-org:service:ContentDirectory:1#GetSystemUpdateID\"", 401},
        {"\"urn:schemas-upnp-org:service:ContentDirectory:1#browse\"", 401},
        {"\"urn:schemas-upnp-org:service:ConnectionManager:1#Browse\"", 401},
        {"\"urn:schemas-upnp-org:service:ContentDirectory:2#Browse\"", 401},
        {"\"urn:schemas-upnp-org:service:ContentDirectory:1\"", 401},  // no "#"
        {"#Browse", 401},
        {"\t\"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"", 401},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.header ? c.header : "NULL");
        reply r = invoke("cds", c.header, body.c_str());
        EXPECT_EQ(r.code, c.code);
        if (c.code == 401) {
            EXPECT_EQ(r.text, fault_doc(401, "Invalid Action"));
            // The message quotes the header as it was sent, with its blanks and quotes. Building
            // it from c.header is fine here because the null row expects code 0 and does not enter
            // this branch.
            EXPECT_EQ(r.err, "SOAPACTION '" + std::string(c.header) +
                                 "' does not match body action 'Browse' / service " + CDS);
        } else {
            EXPECT_EQ(element(r.text, "NumberReturned"), "1");
        }
    }

    // Parts longer than their buffers fail rather than being cut to match.
    std::string long_type = std::string(128, 'u') + "#Browse";
    EXPECT_EQ(invoke("cds", long_type.c_str(), body.c_str()).code, 401);
    std::string long_act = CDS + "#" + std::string(64, 'B');
    EXPECT_EQ(invoke("cds", long_act.c_str(), body.c_str()).code, 401);
}

TEST_F(Dispatch, ActionNamespace) {
    // No binding: dispatched by name alone.
    std::string bare = envelope("GetSystemUpdateID", "");
    // No SOAPACTION is sent anywhere in this test, so the namespace in the body is the only thing
    // that can cause a refusal.
    EXPECT_EQ(invoke("cds", nullptr, bare.c_str()).code, 0);
    // A default namespace on an unprefixed action element counts like a prefix.
    std::string dflt = ENV_START + "<s:Body><GetSystemUpdateID xmlns=\"" + CDS +
                       "\"/></s:Body></s:Envelope>";
    EXPECT_EQ(invoke("cds", nullptr, dflt.c_str()).code, 0);
    std::string dflt_other = ENV_START + "<s:Body><GetSystemUpdateID xmlns=\"" + CMS +
                             "\"/></s:Body></s:Envelope>";
    EXPECT_EQ(invoke("cds", nullptr, dflt_other.c_str()).code, 401);

    std::string other = envelope("GetSystemUpdateID", CMS);
    reply r = invoke("cds", nullptr, other.c_str());
    EXPECT_FAULT(r, 401, "Invalid Action");
    EXPECT_EQ(r.err, "action namespace " + CMS + " is not " + CDS);
    // The temporary envelope lives until the end of this statement, and the reply holds its own
    // copies, so nothing points into freed text afterwards.
    r = invoke("cms", nullptr, envelope("GetCurrentConnectionIDs", CDS).c_str());
    EXPECT_FAULT(r, 401, "Invalid Action");
    EXPECT_EQ(r.err, "action namespace " + CDS + " is not " + CMS);
}

TEST_F(Dispatch, WriteActionsRefusedOnBothServices) {
    const char *writes[] = {"CreateObject", "DestroyObject", "UpdateObject", "ImportResource",
                            "ExportResource", "DeleteResource", "CreateReference",
                            "StopTransferResource", "GetTransferProgress", "MoveObject",
                            "FreeFormQuery", "PrepareForConnection", "ConnectionComplete"};
    for (const char *svc : {"cds", "cms"}) {
        for (const char *a : writes) {
            SCOPED_TRACE(std::string(svc) + " " + a);
            // The header and namespace match the service, so the refusal is for the action. The
            // fault is the same 401 that an unknown action gets, and only the error text tells
            // them apart. PrepareForConnection on "cds" must therefore be recognised as a write
            // action before it can be called unknown.
            reply r = call(svc, a, {{"ObjectID", "0"}});
            EXPECT_FAULT(r, 401, "Invalid Action");
            EXPECT_EQ(r.err, std::string(a) + " is not supported (read-only server)");
        }
    }
}

TEST_F(Dispatch, UnknownActions) {
    const struct {
        const char *svc;
        const char *action;
    } cases[] = {{"cds", "GetProtocolInfo"},   {"cds", "GetCurrentConnectionInfo"},
                 {"cms", "Browse"},            {"cms", "GetSystemUpdateID"},
                 {"cds", "browse"},            {"cds", "X_GetFeatureList"}};
    // The rows hold actions that exist only on the other service, a name in the wrong case and a
    // name that neither service knows. The two services do not share their action tables, and
    // names are matched by case.
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.svc) + " " + c.action);
        reply r = call(c.svc, c.action);
        EXPECT_FAULT(r, 401, "Invalid Action");
        EXPECT_EQ(r.err, std::string("unknown action ") + c.action);
    }
}

TEST_F(Dispatch, FixedAnswers) {
    reply r = call("cds", "GetSearchCapabilities");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.text, response_doc("GetSearchCapabilities", CDS,
                                   "<SearchCaps>@id,@parentID,@refID,upnp:class,dc:title,dc:date,"
                                   "dc:creator,upnp:artist,upnp:album,upnp:genre,"
                                   "upnp:originalTrackNumber,res@size,res@duration</SearchCaps>"));
    r = call("cds", "GetSortCapabilities");
    EXPECT_EQ(r.text, response_doc("GetSortCapabilities", CDS,
                                   "<SortCaps>dc:title,dc:date,upnp:class,upnp:album,upnp:artist,"
                                   "upnp:originalTrackNumber,res@size,res@duration</SortCaps>"));

    r = call("cds", "GetSystemUpdateID");
    // The expected id is read after the reply, so the two agree only if the share is left alone
    // between the calls. The cast prints the number as unsigned, the form the answer uses.
    EXPECT_EQ(r.text, response_doc("GetSystemUpdateID", CDS,
                                   "<Id>" + std::to_string((unsigned)ormex_system_update_id()) +
                                       "</Id>"));

    // An sbuf has to start zeroed. Its text is copied into a std::string before sb_free releases
    // it, since sb_str points into the buffer.
    sbuf list = {};
    protocol_info_list(&list);
    std::string source = sb_str(&list);
    sb_free(&list);
    ASSERT_FALSE(source.empty());
    r = call("cms", "GetProtocolInfo");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(unescape(element(r.text, "Source")), source);
    // The element must be present and empty. If it were missing, the helper would return its
    // marker text and this check would fail.
    EXPECT_EQ(element(r.text, "Sink"), "");
    // The 11 is the eight characters of the Body tag plus the three of "<u:", so the response
    // element has to be the first thing in the body.
    EXPECT_EQ(r.text.find("GetProtocolInfoResponse xmlns:u=\"" + CMS + "\""), ENV_START.size() + 11);

    r = call("cms", "GetCurrentConnectionIDs");
    EXPECT_EQ(r.text,
              response_doc("GetCurrentConnectionIDs", CMS, "<ConnectionIDs>0</ConnectionIDs>"));
}

TEST_F(Dispatch, CurrentConnectionInfo) {
    const std::string fixed =
        "<RcsID>-1</RcsID><AVTransportID>-1</AVTransportID><ProtocolInfo></ProtocolInfo>"
        "<PeerConnectionManager></PeerConnectionManager><PeerConnectionID>-1</PeerConnectionID>"
        "<Direction>Output</Direction><Status>OK</Status>";
    // Surrounding spaces and leading zeros are accepted, as the number is still 0, the only
    // connection there is.
    for (const char *id : {"0", " 0 ", "000"}) {
        reply r = call("cms", "GetCurrentConnectionInfo", {{"ConnectionID", id}});
        EXPECT_EQ(r.code, 0) << id;
        EXPECT_EQ(r.text, response_doc("GetCurrentConnectionInfo", CMS, fixed));
    }
    // Text that is no number gets the same 706 as a number with no connection. "4294967296" is 2
    // to the power 32 and would become 0, a valid id, if it were cut to 32 bits. "+0" also has the
    // value zero but is refused for its sign.
    for (const char *id : {"1", "-1", "abc", "", "+0", "2147483648", "4294967295", "4294967296"}) {
        reply r = call("cms", "GetCurrentConnectionInfo", {{"ConnectionID", id}});
        SCOPED_TRACE(id);
        EXPECT_FAULT(r, 706, "Invalid connection reference");
        EXPECT_EQ(r.err, std::string("connection ") + id + " does not exist");
    }
    // An argument that is absent gives 402, while the empty one in the loop above gives 706: the
    // dispatcher tells "not sent" from "sent with nothing in it".
    reply r = call("cms", "GetCurrentConnectionInfo");
    EXPECT_FAULT(r, 402, "Invalid Args");
}

// The Result is the renderer's document escaped once more: unescaped, it is
// exactly what the DIDL-Lite view gives for the same object.
TEST_F(Dispatch, BrowseResultsParseBack) {
    reply r = browse("0", "BrowseMetadata");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(unescape(element(r.text, "Result")), std::string(ormex_didl_metadata("0")));
    EXPECT_EQ(element(r.text, "NumberReturned"), "1");
    EXPECT_EQ(element(r.text, "TotalMatches"), "1");
    EXPECT_NE(element(r.text, "Result").find("&lt;DIDL-Lite"), std::string::npos);
    // A raw bracket here would mean that part of the document was put in without escaping, which
    // unescaping could hide in the comparison above.
    EXPECT_EQ(element(r.text, "Result").find('<'), std::string::npos);

    r = browse("0", "BrowseDirectChildren");
    ASSERT_EQ(r.code, 0) << r.err;
    std::string didl = unescape(element(r.text, "Result"));
    EXPECT_EQ(didl, std::string(ormex_didl_for("0", 0, 0)));
    EXPECT_EQ(element(r.text, "NumberReturned"), "1");
    EXPECT_EQ(element(r.text, "TotalMatches"), "1");
    std::string root_id = first_id(didl, "container");
    // Object ids other than "0" are 16 characters long. The Search test and the tree walk at the
    // end of the file step over ids by that length.
    ASSERT_EQ(root_id.size(), 16u) << didl;

    r = browse(root_id, "BrowseDirectChildren");
    ASSERT_EQ(r.code, 0) << r.err;
    didl = unescape(element(r.text, "Result"));
    EXPECT_EQ(didl, std::string(ormex_didl_for(root_id.c_str(), 0, 0)));
    EXPECT_EQ(element(r.text, "TotalMatches"), "2");
    EXPECT_NE(didl.find("Tom &amp; Jerry"), std::string::npos);  // the title's own escape
    // The ampersand is escaped once when the title is written into the DIDL document and again
    // when that document becomes the text of Result, so it appears as "&amp;amp;" on the wire.
    EXPECT_NE(r.text.find("Tom &amp;amp; Jerry"), std::string::npos);
    std::string films = first_id(didl, "container");
    std::string song = first_id(didl, "item");
    ASSERT_FALSE(films.empty());
    ASSERT_FALSE(song.empty());

    // Paging: the second child alone.
    r = browse(root_id, "BrowseDirectChildren", " 1 ", "1");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(element(r.text, "NumberReturned"), "1");
    EXPECT_EQ(element(r.text, "TotalMatches"), "2");
    // The index counts from zero, so start 1 with count 1 is the second child. TotalMatches stays
    // at 2, because it counts the children and not the page.
    EXPECT_EQ(unescape(element(r.text, "Result")),
              std::string(ormex_didl_for(root_id.c_str(), 1, 1)));

    // The Filter reaches the renderer: without res the link is gone.
    r = browse(films, "BrowseDirectChildren", "0", "0", "dc:title");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(unescape(element(r.text, "Result")).find("<res"), std::string::npos);
    r = browse(films, "BrowseDirectChildren");
    // With the full filter the clip carries a caption element for the subtitle beside it, which
    // shows that the missing link above was due to the filter and not to the folder.
    EXPECT_NE(unescape(element(r.text, "Result")).find("sec:CaptionInfoEx"), std::string::npos);

    r = browse(films, "BrowseMetadata");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(unescape(element(r.text, "Result")), std::string(ormex_didl_metadata(films.c_str())));
    unsigned uid = 0;
    // Only the form is checked, since the value depends on earlier changes to the shares. The
    // marker for a missing element holds no number, so sscanf would return 0 for it.
    EXPECT_EQ(sscanf(element(r.text, "UpdateID").c_str(), "%u", &uid), 1);

    // A start past the end is an empty page, not an error.
    r = browse(root_id, "BrowseDirectChildren", "2147483647", "5");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(element(r.text, "NumberReturned"), "0");

    // A song exists but has no children, so the answer is 720. An id that names nothing gives 701,
    // whether it has the usual 16 characters or not.
    r = browse(song, "BrowseDirectChildren");
    EXPECT_FAULT(r, 720, "Cannot process the request");
    EXPECT_EQ(r.err, "Browse " + song + " BrowseDirectChildren: UPnP error 720");
    r = browse("0123456789abcdef", "BrowseMetadata");
    EXPECT_FAULT(r, 701, "No such object");
    EXPECT_EQ(r.err, "Browse 0123456789abcdef BrowseMetadata: UPnP error 701");
    r = browse("nonsense", "BrowseDirectChildren");
    EXPECT_FAULT(r, 701, "No such object");
}

TEST_F(Dispatch, BrowseArguments) {
    for (const char *n : {"+5", "-1", "5x", "4294967296", "99999999999", "\t5", "", "0x5", "5 5"}) {
        SCOPED_TRACE(n);
        // The same bad text is tried as the index and then as the count, so both must go through
        // equally strict parsing. Signs, tabs, hex, inner blanks, trailing letters and values
        // above 4294967295 are refused, and only plain spaces around the digits are accepted.
        reply r = browse("0", "BrowseDirectChildren", n, "0");
        EXPECT_FAULT(r, 402, "Invalid Args");
        EXPECT_EQ(r.err, "Browse: missing or non-numeric argument");
        EXPECT_EQ(browse("0", "BrowseDirectChildren", "0", n).code, 402);
    }
    EXPECT_EQ(browse("0", "BrowseDirectChildren", " 5 ", "0").code, 0);

    // Every ui4 is valid: an index past the end is an empty page, a count
    // past the page limit is cut to it.
    reply all = browse("0", "BrowseDirectChildren", "0", "0");
    ASSERT_EQ(all.code, 0);
    // Seen as signed 32-bit numbers, 2147483648 would be the lowest negative value and 4294967295
    // would be -1. A start that turned negative could pass for a place before the first child, so
    // the page must be empty while the total stays unchanged.
    for (const char *start : {"2147483647", "2147483648", "4294967295"}) {
        SCOPED_TRACE(start);
        reply r = browse("0", "BrowseDirectChildren", start, "0");
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(element(r.text, "NumberReturned"), "0");
        EXPECT_EQ(element(r.text, "TotalMatches"), element(all.text, "TotalMatches"));
    }
    // A count that turned negative would be the danger here. The listing fits in one page, so
    // cutting the count to the page limit must return as many entries as asking for the whole
    // listing.
    for (const char *count : {"2147483648", "4294967295"}) {
        SCOPED_TRACE(count);
        reply r = browse("0", "BrowseDirectChildren", "0", count);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(element(r.text, "NumberReturned"), element(all.text, "NumberReturned"));
    }

    // Each required argument missing in turn.
    const std::vector<arg> full = {{"ObjectID", "0"},
                                   {"BrowseFlag", "BrowseDirectChildren"},
                                   {"StartingIndex", "0"},
                                   {"RequestedCount", "0"}};
    // Round 0 sends no ObjectID, round 1 no BrowseFlag, and so on. The other three are valid, so
    // the one left out is the cause of the 402.
    for (size_t skip = 0; skip < full.size(); skip++) {
        std::vector<arg> args;
        for (size_t i = 0; i < full.size(); i++) {
            if (i != skip) args.push_back(full[i]);
        }
        reply r = call("cds", "Browse", args);
        EXPECT_FAULT(r, 402, "Invalid Args");
        EXPECT_EQ(r.err, "Browse: missing or non-numeric argument") << full[skip].name;
    }
    // Filter absent is fine; unused arguments are ignored.
    std::vector<arg> extra = full;
    extra.push_back({"Unrelated", "x"});
    EXPECT_EQ(call("cds", "Browse", extra).code, 0);

    // The arguments are complete here, so this 402 comes from a later step than the ones above,
    // and its error text names the object and the flag. The flag is matched by case.
    reply r = browse("0", "browsemetadata");
    EXPECT_FAULT(r, 402, "Invalid Args");
    EXPECT_EQ(r.err, "Browse 0 browsemetadata: UPnP error 402");
    // BrowseMetadata describes a single object, so a start other than 0 is refused, while the
    // count sent further down is ignored.
    r = browse("0", "BrowseMetadata", "1");
    EXPECT_FAULT(r, 402, "Invalid Args");
    EXPECT_EQ(r.err, "Browse 0 BrowseMetadata: UPnP error 402");
    EXPECT_EQ(browse("0", "BrowseMetadata", "0", "77").code, 0);  // count unused
}

TEST_F(Dispatch, MalformedBodies) {
    // No markup at all: a bad request, not SOAP.
    for (const char *b : {(const char *)nullptr, "", "hello", "Browse ObjectID=0", "   \r\n"}) {
        reply r = invoke("cds", nullptr, b);
        EXPECT_EQ(r.text, "bad request\n") << (b ? b : "NULL");
        EXPECT_EQ(r.code, 400);
        // The 15 is the length of the prefix being compared. The rest is the parser's own reason
        // and is left open.
        EXPECT_EQ(r.err.compare(0, 15, "SOAP rejected: "), 0) << r.err;
    }
    // Markup that does not parse: fault 402 carrying the parser's message.
    const std::string bodies[] = {
        "<",
        "<s:Envelope>",
        ENV_START + "<s:Body></s:Body>",
        "<!DOCTYPE x><x/>",
        ENV_START + "<s:Body><u:Browse><ObjectID>&bogus;</ObjectID></u:Browse></s:Body></s:Envelope>",
        std::string(70000, '<'),
    };
    for (const std::string &b : bodies) {
        // The trace is cut because the last body is 70000 characters long.
        SCOPED_TRACE(b.substr(0, 60));
        reply r = invoke("cds", nullptr, b.c_str());
        EXPECT_FAULT(r, 402, "Invalid Args");
        soap_req q;
        // The parser is run again on the same bytes to obtain its message, so the test need not
        // repeat the parser's wording. ASSERT is used because q.err has a meaning here only after
        // a failed parse.
        ASSERT_NE(soap_parse(b.data(), b.size(), &q), 0);
        EXPECT_EQ(r.err, std::string("SOAP rejected: ") + q.err);
    }
}

TEST_F(Dispatch, ServiceNames) {
    std::string body = envelope("GetSystemUpdateID", CDS);
    for (const char *s : {"CDS", "Cds", "", "cms ", "ctl/cds", (const char *)nullptr}) {
        // Service names are matched exactly. A wrong one is a mistake by the caller and not a SOAP
        // fault, so it gives an empty text and code -1 instead of a document.
        reply r = invoke(s, nullptr, body.c_str());
        EXPECT_EQ(r.text, "") << (s ? s : "NULL");
        EXPECT_EQ(r.code, -1);
        EXPECT_EQ(r.err, "service must be cds or cms");
    }
}

// The dispatcher itself: a body without a terminating NUL, the response
// replacing earlier contents of the buffer, any index but 0 meaning
// ConnectionManager.
TEST_F(Dispatch, DispatcherOnRawBuffers) {
    std::string text = envelope("GetCurrentConnectionIDs", CMS);
    // With no NUL after the last byte, the parser has to stop by the length it is given.
    std::vector<char> raw(text.begin(), text.end());  // exactly the bytes, no NUL
    sbuf o = {};
    sb_puts(&o, "stale contents");
    // No answer uses -7, so reading 0 afterwards proves that the dispatcher wrote the code. The
    // return value is the HTTP status, which is separate from the code: a fault has status 500 and
    // its UPnP number in code.
    int code = -7;
    EXPECT_EQ(soap_dispatch(1, nullptr, raw.data(), raw.size(), &o, &code, nullptr, 0), 200);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(std::string(sb_str(&o)),
              response_doc("GetCurrentConnectionIDs", CMS, "<ConnectionIDs>0</ConnectionIDs>"));
    // The buffer is passed on without a reset, so each later call must replace what the previous
    // one left.
    EXPECT_EQ(soap_dispatch(7, nullptr, raw.data(), raw.size(), &o, &code, nullptr, 0), 200);
    // Index 0 is ContentDirectory, while the body is bound to the ConnectionManager namespace, so
    // the namespace check refuses it with 401 before the action matters.
    EXPECT_EQ(soap_dispatch(0, nullptr, raw.data(), raw.size(), &o, &code, nullptr, 0), 500);
    EXPECT_EQ(code, 401);
    EXPECT_EQ(soap_dispatch(0, nullptr, nullptr, 0, &o, &code, nullptr, 0), 400);
    EXPECT_EQ(code, 400);
    EXPECT_STREQ(sb_str(&o), "bad request\n");
    sb_free(&o);
}

// Every prefix of a valid request and many one-byte damages of it: each
// answer is one of the three document kinds with its matching code.
TEST_F(Dispatch, CutAndDamagedEnvelopes) {
    std::string good = envelope("Browse", CDS,
                                {{"ObjectID", "0"}, {"BrowseFlag", "BrowseDirectChildren"},
                                 {"Filter", "*"}, {"StartingIndex", "0"}, {"RequestedCount", "9"}});
    std::vector<std::string> inputs;
    // The bounds are inclusive: n = 0 gives the empty body, which must be a bad request, and n =
    // good.size() gives the undamaged request, which must succeed.
    for (size_t n = 0; n <= good.size(); n++) inputs.push_back(good.substr(0, n));
    const char damage[] = {'\0', '<', '>', '&', '"', '/', ':', ' ', '\xff', 'x'};
    // Every third position is damaged, with ten variants for each, which keeps the number of
    // inputs moderate. The bytes include a NUL, the markup characters and one that is not valid
    // UTF-8, and the explicit length passes the NUL on to the parser.
    for (size_t i = 0; i < good.size(); i += 3) {
        for (char d : damage) {
            std::string s = good;
            s[i] = d;
            inputs.push_back(s);
        }
    }
    std::set<int> codes;
    for (const std::string &in : inputs) {
        sbuf o = {};
        int code = -7;
        int st = soap_dispatch(0, nullptr, in.data(), in.size(), &o, &code, nullptr, 0);
        std::string out = sb_str(&o);
        sb_free(&o);
        codes.insert(code);
        // A damaged request may still succeed, for instance when the byte put in equals the one it
        // replaces or when only the filter text changes. The test therefore asks for a consistent
        // answer and not for a refusal.
        if (st == 200) {
            EXPECT_EQ(code, 0);
            EXPECT_EQ(out.compare(0, ENV_START.size(), ENV_START), 0);
        } else if (st == 400) {
            EXPECT_EQ(code, 400);
            EXPECT_EQ(out, "bad request\n");
        } else {
            ASSERT_EQ(st, 500) << in;
            EXPECT_NE(out.find("<errorCode>" + std::to_string(code) + "</errorCode>"),
                      std::string::npos);
        }
    }
    // Without this the loop could pass while exercising one kind of answer only. Success, bad
    // request and invalid arguments must each have occurred at least once.
    EXPECT_TRUE(codes.count(0) && codes.count(400) && codes.count(402)) << codes.size();
}

// Allocation failures anywhere in a Browse give a complete answer: the
// response, or a fault (501 when the result could not be built).
TEST_F(Dispatch, BrowseOutOfMemory) {
    std::string body = envelope("Browse", CDS,
                                {{"ObjectID", "0"}, {"BrowseFlag", "BrowseDirectChildren"},
                                 {"StartingIndex", "0"}, {"RequestedCount", "0"}});
    std::set<int> codes;
    // Each round moves the failing allocation further along the call, so early rounds stop it soon
    // after the start and later ones reach deeper steps.
    for (int k = 1; k <= 40; k++) {
        sbuf o = {};
        // The buffer is grown and emptied before the failure is armed. The answer then needs no
        // new memory, and a fault can still be written in full after an allocation has failed.
        sb_puts(&o, std::string(8192, 'x').c_str());  // room for any answer
        sb_reset(&o);
        int code = -7;
        // The failure is armed just before the dispatch and switched off just after it, so that
        // the test's own work does not run under it.
        g_mem_fail_after.store(k);
        int st = soap_dispatch(0, nullptr, body.data(), body.size(), &o, &code, nullptr, 0);
        g_mem_fail_after.store(0);
        codes.insert(code);
        if (st == 500 && code == 501) {
            EXPECT_EQ(std::string(sb_str(&o)), fault_doc(501, "Action Failed"));
        } else {
            // Besides 501, a round may end in a normal answer or in a 402 fault. Any other pair of
            // status and code would mean a half-finished answer, as would the starting value -7.
            EXPECT_TRUE((st == 200 && code == 0) || (st == 500 && code == 402)) << st << " " << code;
        }
        sb_free(&o);
    }
    // Both outcomes are required, because the loop would prove little if the failures missed the
    // result buffer or if no round managed to finish.
    EXPECT_TRUE(codes.count(501)) << "no allocation of the DIDL buffer was reached";
    EXPECT_TRUE(codes.count(0));
}


// Search through the offline entry: results checked element by element,
// paging, the criteria decoded from the envelope, and every fault.
TEST_F(Dispatch, Search) {
    auto search = [](const std::string &cid, const std::string &crit, const std::string &start = "0",
                     const std::string &count = "0", const std::string &sort = "") {
        return call("cds", "Search",
                    {{"ContainerID", cid}, {"SearchCriteria", crit}, {"Filter", "*"},
                     {"StartingIndex", start}, {"RequestedCount", count}, {"SortCriteria", sort}});
    };
    reply r = search("0", "*");
    ASSERT_EQ(r.code, 0) << r.err;
    std::string didl = unescape(element(r.text, "Result"));
    // The four are the shared folder, Films, the clip and the song. Object "0", which is the
    // container searched, is not counted, and neither is the subtitle.
    EXPECT_EQ(element(r.text, "NumberReturned"), "4");
    EXPECT_EQ(element(r.text, "TotalMatches"), "4");
    EXPECT_EQ(element(r.text, "UpdateID"), std::to_string(g_content.root_update_id));
    EXPECT_EQ(r.text.find("<u:SearchResponse xmlns:u=\"" + CDS + "\">"), ENV_START.size() + 8);
    std::string root_id = first_id(didl, "container");
    // Depth first in listing order: the root folder, Films, its clip, the song.
    std::string films = first_id(didl.substr(didl.find(root_id) + 16), "container");
    std::string clip = first_id(didl, "item");
    std::string song = first_id(didl.substr(didl.find(clip) + 16), "item");
    ASSERT_EQ(films.size(), 16u);
    ASSERT_EQ(song.size(), 16u);
    EXPECT_LT(didl.find(films), didl.find(clip));
    // Each element is the one BrowseMetadata renders; the first is the root folder.
    std::string md = ormex_didl_metadata(root_id.c_str());
    size_t at = md.find("<container");
    // The 12 is the length of the closing DIDL-Lite tag. What remains from the first container tag
    // onward is the bare element, which can be looked for inside the longer Search document. The
    // text before it must be the same in both.
    std::string elem = md.substr(at, md.size() - at - 12);
    EXPECT_EQ(didl.find(elem), didl.find("<container"));
    EXPECT_EQ(didl.compare(0, at, md, 0, at), 0);
    EXPECT_EQ(didl.substr(didl.size() - 12), "</DIDL-Lite>");

    // The criteria arrive XML-escaped in the envelope and decoded here.
    r = search("0", "dc:title contains &quot;m &amp; j&quot; and upnp:class derivedfrom "
                    "&quot;object.item.audioItem&quot;");
    ASSERT_EQ(r.code, 0) << r.err;
    // The decoded text is "m & j" in quotes, found in "Tom & Jerry" although the case of the J
    // differs. A criterion left undecoded would not parse as quoted text.
    EXPECT_EQ(element(r.text, "TotalMatches"), "1");
    EXPECT_EQ(first_id(unescape(element(r.text, "Result")), "item"), song);
    r = search(root_id, "upnp:class derivedfrom &quot;object.container&quot;");
    EXPECT_EQ(element(r.text, "TotalMatches"), "1");
    EXPECT_EQ(first_id(unescape(element(r.text, "Result")), "container"), films);
    // The container searched is not part of its result.
    r = search(films, "*");
    EXPECT_EQ(element(r.text, "TotalMatches"), "1");
    EXPECT_EQ(first_id(unescape(element(r.text, "Result")), "item"), clip);
    EXPECT_EQ(first_id(unescape(element(r.text, "Result")), "container"), "");

    r = search("0", "*", "1", "2", "-dc:title");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(element(r.text, "NumberReturned"), "2");
    // The page holds the second and third of the sorted results, while the total still counts the
    // four matches from before paging.
    EXPECT_EQ(element(r.text, "TotalMatches"), "4");

    // The sort rows show that a key needs its sign as well as a supported name. The row with both
    // texts wrong expects 708, so the criteria are judged before the sort.
    const struct {
        std::string cid, crit, sort;
        int code;
        const char *desc;
    } faults[] = {
        {"0", "dc:title = &quot;a", "", 708, "Unsupported or invalid search criteria"},
        {"0", "", "", 708, "Unsupported or invalid search criteria"},
        {"0", "(dc:title exists true", "", 708, "Unsupported or invalid search criteria"},
        {"0", "*", "+upnp:genre", 709, "Unsupported or invalid sort criteria"},
        {"0", "*", "dc:title", 709, "Unsupported or invalid sort criteria"},
        {"0", "dc:title = &quot;a", "+upnp:genre", 708, "Unsupported or invalid search criteria"},
        {"0123456789abcdef", "*", "", 701, "No such object"},
        {song, "*", "", 720, "Cannot process the request"},
    };
    for (const auto &f : faults) {
        SCOPED_TRACE(f.cid + " " + f.crit + " " + f.sort);
        r = search(f.cid, f.crit, "0", "0", f.sort);
        EXPECT_FAULT(r, f.code, f.desc);
        // The message names the container and the code only. The criteria text is not repeated in
        // it.
        EXPECT_EQ(r.err, "Search " + f.cid + ": UPnP error " + std::to_string(f.code));
    }
    for (const char *skip : {"ContainerID", "SearchCriteria", "StartingIndex", "RequestedCount"}) {
        std::vector<arg> args;
        for (const arg &a : std::vector<arg>{{"ContainerID", "0"}, {"SearchCriteria", "*"},
                                             {"StartingIndex", "0"}, {"RequestedCount", "0"}}) {
            if (a.name != skip) args.push_back(a);
        }
        r = call("cds", "Search", args);
        EXPECT_FAULT(r, 402, "Invalid Args");
        EXPECT_EQ(r.err, "Search: missing or non-numeric argument") << skip;
    }
    // Search numbers follow the same rule as those of Browse: a sign is refused with 402.
    EXPECT_EQ(search("0", "*", "-1").code, 402);
    // Filter and SortCriteria may be absent.
    EXPECT_EQ(call("cds", "Search", {{"ContainerID", "0"}, {"SearchCriteria", "*"},
                                     {"StartingIndex", "0"}, {"RequestedCount", "0"}})
                  .text,
              search("0", "*").text);
}

TEST_F(Dispatch, BrowseSortCriteria) {
    std::string root_id = first_id(unescape(element(browse("0", "BrowseDirectChildren").text, "Result")),
                                   "container");
    // The sort text goes into the envelope unescaped, which is fine for the plain property names
    // used here. The default flag lists children, and the last check switches it to
    // BrowseMetadata.
    auto sorted = [&](const std::string &sort, const std::string &flag = "BrowseDirectChildren") {
        return call("cds", "Browse",
                    {{"ObjectID", root_id}, {"BrowseFlag", flag}, {"Filter", "*"},
                     {"StartingIndex", "0"}, {"RequestedCount", "0"}, {"SortCriteria", sort}});
    };
    // Empty, blank or absent: today's answer byte for byte.
    reply plain = browse(root_id, "BrowseDirectChildren");
    ASSERT_EQ(plain.code, 0);
    EXPECT_EQ(sorted(" ").text, plain.text);
    EXPECT_EQ(call("cds", "Browse", {{"ObjectID", root_id}, {"BrowseFlag", "BrowseDirectChildren"},
                                     {"Filter", "*"}, {"StartingIndex", "0"}, {"RequestedCount", "0"}})
                  .text,
              plain.text);
    // Folders come first in the listing; by title the song goes first in reverse.
    std::string films = first_id(unescape(element(plain.text, "Result")), "container");
    std::string song = first_id(unescape(element(plain.text, "Result")), "item");
    // Films comes before the song by title too, so rising order equals the plain listing and
    // proves little alone. The falling order below shows that sorting takes place and that folders
    // do not stay in front once a sort is given.
    EXPECT_EQ(sorted("+dc:title").text, plain.text);
    std::string rev = unescape(element(sorted("-dc:title").text, "Result"));
    EXPECT_LT(rev.find(song), rev.find(films));
    EXPECT_EQ(element(sorted("-dc:title").text, "TotalMatches"), "2");

    reply r = sorted("+upnp:genre");
    EXPECT_FAULT(r, 709, "Unsupported or invalid sort criteria");
    EXPECT_EQ(r.err, "Browse " + root_id + " BrowseDirectChildren: UPnP error 709");
    // BrowseMetadata sorts nothing and does not judge the text.
    EXPECT_EQ(sorted("+upnp:genre", "BrowseMetadata").code, 0);
}

}  // namespace

namespace {

// The file names of the names corpus (NUL-separated in each file), made
// into names of a folder's entries.
std::vector<std::string> corpus_names() {
    std::vector<std::string> out;
    // Without the variable the list is empty, and a corpus file that cannot be opened is skipped.
    // The calling test asks for at least ten names, so a missing corpus makes it fail instead of
    // passing on too little input.
    const char *src = getenv("ORMEX_SRC_DIR");
    if (src == nullptr) return out;
    for (const char *f : {"case", "digits", "folderdot", "long_digits", "noext", "utf8", "zeros"}) {
        FILE *fp = fopen((std::string(src) + "/fuzz/corpus/names/" + f).c_str(), "rb");
        if (fp == nullptr) continue;
        std::string all;
        char buf[4096];
        size_t k;
        while ((k = fread(buf, 1, sizeof buf, fp)) > 0) all.append(buf, k);
        fclose(fp);
        size_t a = 0;
        // The text after the last NUL counts as a name too. For "a", NUL, "b" the size is 3: the
        // first round takes "a" and moves to 2, the second finds no NUL, takes "b" up to 3 and
        // moves to 4, which ends the loop. A final NUL only adds an empty name, which is dropped.
        while (a <= all.size()) {
            size_t z = all.find('\0', a);
            if (z == std::string::npos) z = all.size();
            std::string n = all.substr(a, z - a);
            // A slash would split the name into a folder and a file, so it is replaced. Empty
            // names and the two dot entries cannot be created as files and are left out below.
            for (char &c : n) c = c == '/' ? '_' : c;
            if (!n.empty() && n != "." && n != "..") out.push_back(n);
            a = z + 1;
        }
    }
    return out;
}

// An MP3 that is only an ID3v2.3 tag with a title, artist and album.
std::string tagged_mp3() {
    std::string frames;
    for (auto f : {std::pair<const char *, const char *>{"TIT2", "Rock & <Roll> \"live\""},
                   {"TPE1", "Art'ist & Co"}, {"TALB", "A<B>C\r\n"}}) {
        // The leading zero byte states the text encoding and counts towards the frame size. The
        // title has 20 characters, so its frame size is 21.
        std::string v = std::string(1, '\0') + f.second;
        uint32_t n = (uint32_t)v.size();
        // A frame is its four-letter id, the size as four plain big-endian bytes, two flag bytes
        // and the text. ID3v2.3 frame sizes use all eight bits of a byte, unlike the tag size
        // below.
        frames += std::string(f.first, 4) + std::string{(char)(n >> 24), (char)(n >> 16), (char)(n >> 8), (char)n} +
                  std::string(2, '\0') + v;
    }
    uint32_t n = (uint32_t)frames.size();
    // The tag size keeps seven bits in each byte, so the top bit stays clear. The three frames
    // take 31, 23 and 18 bytes, 72 together, which gives 0, 0, 0, 72. A size of 200 would give 1
    // and 72 in the last two bytes.
    std::string size{(char)((n >> 21) & 0x7F), (char)((n >> 14) & 0x7F), (char)((n >> 7) & 0x7F),
                     (char)(n & 0x7F)};
    // The length 6 is passed because the header contains zero bytes, at which a plain C string
    // would end. The tag size leaves out this header and the size field itself.
    return std::string("ID3\x03\x00\x00", 6) + size + frames;
}

std::string xml_text(const std::string &s) {
    sbuf b = {};
    // This uses the library's own escaper, so the test checks where and how often escaping is
    // applied and not the table of entities.
    sb_xml(&b, s.c_str());
    std::string out = sb_str(&b);
    sb_free(&b);
    return out;
}

}  // namespace

// The Browse answer writes the page straight in its escaped form; it must
// be, byte for byte, the offline document escaped as a whole, whatever the
// names hold: the names corpus, the five specials, control bytes and bytes
// that are not UTF-8, and a video with its subtitles.
TEST(DispatchOnePass, EnvelopeEqualsRenderThenEscape) {
    tmp_tree tree;
    const std::string &dir = tree.root;
    ASSERT_FALSE(dir.empty());
    std::vector<std::string> names = corpus_names();
    ASSERT_GE(names.size(), 10u) << "the names corpus was not found";
    for (const char *n : {"Tom & Jerry's \"<best>\".mp3", "tab\there\r.flac", "ctl\x01\x1f.ogg",
                          "bad \xff\xc3(.jpg", "cut \xe2\x82.mp4"})
        names.push_back(n);
    for (const char *f : {"clip.mkv", "clip.srt", "clip.ass"}) tree.put(std::string("A&B <sub>/") + f, "x");
    // The suffix is added even to names that already have one, so the corpus names without an
    // extension become songs too and are shared.
    for (const std::string &n : names) tree.put(n + ".mp3", "x");
    tree.put("tagged.mp3", tagged_mp3());
    ASSERT_GE(ormex_add_path(dir.c_str()), 0) << ormex_last_error();
    // Each page is rendered twice, once in the answer and once offline. Tags that arrived between
    // the two would make them differ, so the test waits before it compares.
    metapass_settled();

    std::vector<std::string> ids = {"0"};
    bool saw_tags = false;
    // The list grows while it is walked, so it is indexed; an iterator would be invalid after
    // push_back. New ids go to the end, which visits the tree level by level, and the limit of 64
    // bounds the work.
    for (size_t i = 0; i < ids.size() && i < 64; i++) {
        for (const char *flag : {"BrowseDirectChildren", "BrowseMetadata"}) {
            // Character 6 is the first one after "Browse", a D for the children and an M for the
            // metadata.
            bool kids = flag[6] == 'D';
            reply r = call("cds", "Browse",
                           {{"ObjectID", ids[i]}, {"BrowseFlag", flag}, {"Filter", "*"},
                            {"StartingIndex", "0"}, {"RequestedCount", "0"}});
            if (kids && r.code == 720) continue;  // an item
            ASSERT_EQ(r.code, 0) << r.err;
            std::string didl = kids ? ormex_didl_for(ids[i].c_str(), 0, 0)
                                    : ormex_didl_metadata(ids[i].c_str());
            std::string n = element(r.text, "NumberReturned");
            // The three numbers are taken from the answer itself, so this comparison proves the
            // Result text and the layout around it, not the counts.
            std::string inner = "<Result>" + xml_text(didl) + "</Result><NumberReturned>" + n +
                                "</NumberReturned><TotalMatches>" +
                                element(r.text, "TotalMatches") + "</TotalMatches><UpdateID>" +
                                element(r.text, "UpdateID") + "</UpdateID>";
            EXPECT_EQ(r.text, response_doc("Browse", CDS, inner)) << ids[i] << " " << flag;
            saw_tags = saw_tags || didl.find("Art&apos;ist &amp; Co") != std::string::npos;
            // The leading blank and the lower case keep parentID from matching. The id starts 5
            // characters after the match. Ids already known are not added again, so the walk does
            // not visit an object twice.
            for (size_t p = 0; kids && (p = didl.find(" id=\"", p)) != std::string::npos; p++) {
                std::string id = didl.substr(p + 5, 16);
                if (id != ids[i] && std::find(ids.begin(), ids.end(), id) == ids.end())
                    ids.push_back(id);
            }
        }
    }
    // If child ids were not collected, the comparison would have covered little more than object
    // "0". Half the names is a loose lower bound, as some are not shared.
    EXPECT_GT(ids.size(), names.size() / 2);  // the walk reached the items (hidden names are not shared)
    EXPECT_TRUE(saw_tags) << "the tagged file's artist was not in any page";
    ormex_remove_path(dir.c_str());
}
