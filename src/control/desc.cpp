// The documents a control point fetches first: the device description and the
// service descriptions of ContentDirectory:1 and ConnectionManager:1. Every
// document is one declaration line, then its root element on one line with
// nothing between tags, then a line feed.
#include <string.h>

#include "desc.h"
#include "../util/sbuf.h"
#include "../version.h"

// The service descriptions are fixed texts spelled out from their action and
// state-variable tables; the macros keep each table row on one line.
#define XML_DECL "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
// Adjacent string literals are joined at compile time, so each macro argument must itself be a
// literal, and nothing is escaped: an ampersand in a name would reach the document raw. The root
// element stays open here and is closed by SCPD_TAIL.
#define SCPD_HEAD                                                  \
    XML_DECL "<scpd xmlns=\"urn:schemas-upnp-org:service-1-0\">"   \
             "<specVersion><major>1</major><minor>0</minor></specVersion>"
// Also closes the state table, which the document text opens by hand after its action list. The
// final line feed is part of the length asserted below.
#define SCPD_TAIL "</serviceStateTable></scpd>\n"
// Leaves the action and its argument list open for ARG rows; END_ACTION must follow even when a
// row has one argument, or the nesting breaks.
#define ACTION(name) "<action><name>" name "</name><argumentList>"
#define END_ACTION "</argumentList></action>"
// var must name a VAR row of the same document, since a control point looks up the argument's type
// there. The compiler does not check this.
#define ARG(name, dir, var)                                            \
    "<argument><name>" name "</name><direction>" dir "</direction>"    \
    "<relatedStateVariable>" var "</relatedStateVariable></argument>"
// The element is left open so that a list of allowed values can stand between the data type and
// END_VAR, as A_ARG_TYPE_BrowseFlag does. ev is "yes" or "no" and tells whether changes are
// evented.
#define VAR(ev, name, type) \
    "<stateVariable sendEvents=\"" ev "\"><name>" name "</name><dataType>" type "</dataType>"
#define ALLOWED(v) "<allowedValue>" v "</allowedValue>"
#define END_VAR "</stateVariable>"

// The arguments Browse and Search share after their first two: the page
// asked for and the page answered.
#define PAGE_ARGS                                              \
    ARG("Filter", "in", "A_ARG_TYPE_Filter")                   \
    ARG("StartingIndex", "in", "A_ARG_TYPE_Index")             \
    ARG("RequestedCount", "in", "A_ARG_TYPE_Count")            \
    ARG("SortCriteria", "in", "A_ARG_TYPE_SortCriteria")       \
    ARG("Result", "out", "A_ARG_TYPE_Result")                  \
    ARG("NumberReturned", "out", "A_ARG_TYPE_Count")           \
    ARG("TotalMatches", "out", "A_ARG_TYPE_Count")             \
    ARG("UpdateID", "out", "A_ARG_TYPE_UpdateID")

// The actions are the five that run_cds answers, and the argument names are those the dispatcher
// reads and writes, so a rename has to be made in both places. The output order of PAGE_ARGS is
// the order in which page_open and page_close write. ContainerUpdateIDs belongs to no action and
// reaches subscribers only through events.
extern const char CDS_SCPD[] =
    SCPD_HEAD "<actionList>"
    ACTION("GetSearchCapabilities")
        ARG("SearchCaps", "out", "SearchCapabilities") END_ACTION
    ACTION("GetSortCapabilities")
        ARG("SortCaps", "out", "SortCapabilities") END_ACTION
    ACTION("GetSystemUpdateID")
        ARG("Id", "out", "SystemUpdateID") END_ACTION
    ACTION("Browse")
        ARG("ObjectID", "in", "A_ARG_TYPE_ObjectID")
        ARG("BrowseFlag", "in", "A_ARG_TYPE_BrowseFlag")
        PAGE_ARGS END_ACTION
    ACTION("Search")
        ARG("ContainerID", "in", "A_ARG_TYPE_ObjectID")
        ARG("SearchCriteria", "in", "A_ARG_TYPE_SearchCriteria")
        PAGE_ARGS END_ACTION
    "</actionList><serviceStateTable>"
    VAR("no", "SearchCapabilities", "string") END_VAR
    VAR("no", "SortCapabilities", "string") END_VAR
    VAR("yes", "SystemUpdateID", "ui4") END_VAR
    VAR("yes", "ContainerUpdateIDs", "string") END_VAR
    VAR("no", "A_ARG_TYPE_ObjectID", "string") END_VAR
    VAR("no", "A_ARG_TYPE_Result", "string") END_VAR
    VAR("no", "A_ARG_TYPE_BrowseFlag", "string")
        "<allowedValueList>" ALLOWED("BrowseMetadata") ALLOWED("BrowseDirectChildren")
        "</allowedValueList>" END_VAR
    VAR("no", "A_ARG_TYPE_Filter", "string") END_VAR
    VAR("no", "A_ARG_TYPE_SortCriteria", "string") END_VAR
    VAR("no", "A_ARG_TYPE_SearchCriteria", "string") END_VAR
    VAR("no", "A_ARG_TYPE_Index", "ui4") END_VAR
    VAR("no", "A_ARG_TYPE_Count", "ui4") END_VAR
    VAR("no", "A_ARG_TYPE_UpdateID", "ui4") END_VAR
    SCPD_TAIL;

// Lists the three actions run_cms answers; PrepareForConnection and ConnectionComplete are left
// out because the dispatcher refuses them. Connection identifiers are signed (i4) since
// GetCurrentConnectionInfo answers -1 for RcsID, AVTransportID and PeerConnectionID.
extern const char CMS_SCPD[] =
    SCPD_HEAD "<actionList>"
    ACTION("GetProtocolInfo")
        ARG("Source", "out", "SourceProtocolInfo")
        ARG("Sink", "out", "SinkProtocolInfo") END_ACTION
    ACTION("GetCurrentConnectionIDs")
        ARG("ConnectionIDs", "out", "CurrentConnectionIDs") END_ACTION
    ACTION("GetCurrentConnectionInfo")
        ARG("ConnectionID", "in", "A_ARG_TYPE_ConnectionID")
        ARG("RcsID", "out", "A_ARG_TYPE_RcsID")
        ARG("AVTransportID", "out", "A_ARG_TYPE_AVTransportID")
        ARG("ProtocolInfo", "out", "A_ARG_TYPE_ProtocolInfo")
        ARG("PeerConnectionManager", "out", "A_ARG_TYPE_ConnectionManager")
        ARG("PeerConnectionID", "out", "A_ARG_TYPE_ConnectionID")
        ARG("Direction", "out", "A_ARG_TYPE_Direction")
        ARG("Status", "out", "A_ARG_TYPE_ConnectionStatus") END_ACTION
    "</actionList><serviceStateTable>"
    VAR("yes", "SourceProtocolInfo", "string") END_VAR
    VAR("yes", "SinkProtocolInfo", "string") END_VAR
    VAR("yes", "CurrentConnectionIDs", "string") END_VAR
    VAR("no", "A_ARG_TYPE_ConnectionStatus", "string")
        "<allowedValueList>" ALLOWED("OK") ALLOWED("ContentFormatMismatch")
        ALLOWED("InsufficientBandwidth") ALLOWED("UnreliableChannel") ALLOWED("Unknown")
        "</allowedValueList>" END_VAR
    VAR("no", "A_ARG_TYPE_ConnectionManager", "string") END_VAR
    VAR("no", "A_ARG_TYPE_Direction", "string")
        "<allowedValueList>" ALLOWED("Input") ALLOWED("Output") "</allowedValueList>" END_VAR
    VAR("no", "A_ARG_TYPE_ProtocolInfo", "string") END_VAR
    VAR("no", "A_ARG_TYPE_ConnectionID", "i4") END_VAR
    VAR("no", "A_ARG_TYPE_AVTransportID", "i4") END_VAR
    VAR("no", "A_ARG_TYPE_RcsID", "i4") END_VAR
    SCPD_TAIL;

// The HTTP server sends these lengths as Content-Length.
static_assert(sizeof CDS_SCPD == CDS_SCPD_LEN + 1, "CDS_SCPD length");
// sizeof counts the terminating NUL, hence the extra one: 3397 bytes of text make an array of
// 3398. Any edit of the text stops the build until the constant in desc.h is changed with it.
static_assert(sizeof CMS_SCPD == CMS_SCPD_LEN + 1, "CMS_SCPD length");

namespace {

// Everything before the friendly name.
constexpr char DESC_HEAD[] =
    XML_DECL
    "<root xmlns=\"urn:schemas-upnp-org:device-1-0\" xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\">"
    "<specVersion><major>1</major><minor>1</minor></specVersion>"
    "<device><deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
    "<friendlyName>";

// Between the friendly name and the serial number.
constexpr char DESC_MODEL[] =
    "</friendlyName><manufacturer>MERAVOX</manufacturer>"
    "<manufacturerURL>https://www.example.com/</manufacturerURL>"
    "<modelDescription>VELDRIX ZENTH media server</modelDescription>"
    "<modelName>meravox-dms</modelName><modelNumber>" ORMEX_VERSION_TEXT "</modelNumber>"
    "<serialNumber>";

// After the UDN. URLs are relative: there is no URLBase.
constexpr char DESC_TAIL[] =
    "</UDN><serviceList>"
    "<service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId>"
    "<SCPDURL>/cds.xml</SCPDURL><controlURL>/ctl/cds</controlURL>"
    "<eventSubURL>/evt/cds</eventSubURL></service>"
    "<service><serviceType>urn:schemas-upnp-org:service:ConnectionManager:1</serviceType>"
    "<serviceId>urn:upnp-org:serviceId:ConnectionManager</serviceId>"
    "<SCPDURL>/cms.xml</SCPDURL><controlURL>/ctl/cms</controlURL>"
    "<eventSubURL>/evt/cms</eventSubURL></service>"
    "</serviceList><presentationURL>/</presentationURL>"
    "<dlna:X_DLNADOC>DMS-1.50</dlna:X_DLNADOC></device></root>\n";

}  // namespace

#undef XML_DECL
#undef SCPD_HEAD
#undef SCPD_TAIL
#undef ACTION
#undef END_ACTION
#undef ARG
#undef VAR
#undef ALLOWED
#undef END_VAR

// The friendly name, serial number and UDN are the only variable parts and
// the only escaped ones. The serial number is the UDN without "uuid:".
const char *desc_xml(sbuf *b, const char *friendly, const char *udn) {
    // Points into udn rather than copying it, so udn itself stays whole for the UDN element.
    const char *serial = udn;
    // strncmp must not be given NULL, so that case skips the comparison. The match is
    // case-sensitive, and a udn without the prefix serves as the serial number unchanged.
    if (serial != NULL && strncmp(serial, "uuid:", 5) == 0) {
        // "uuid:1234" gives "1234"; a bare "uuid:" gives an empty serial number.
        serial += 5;
    }
    // Nothing resets b first, and an XML declaration may stand only at the very start of a
    // document, so the caller passes an empty buffer.
    sb_puts(b, DESC_HEAD);
    // Escaped because a name such as "Tom & Co" would otherwise make the whole description
    // malformed.
    sb_xml(b, friendly);
    sb_puts(b, DESC_MODEL);
    sb_xml(b, serial);
    sb_puts(b, "</serialNumber><UDN>");
    // Written with its "uuid:" prefix, unlike the serial number.
    sb_xml(b, udn);
    sb_puts(b, DESC_TAIL);
    // No append is checked on the way, so a caller has to look at the buffer's oom flag to tell a
    // complete document from a cut one.
    return sb_str(b);
}

// The text is a constant array that lives as long as the program, so it is not freed and may be
// read from several threads; its length is CDS_SCPD_LEN, without the NUL.
const char *scpd_cds(void) {
    return CDS_SCPD;
}

const char *scpd_cms(void) {
    return CMS_SCPD;
}
