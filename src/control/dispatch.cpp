// The SOAP control dispatcher of ContentDirectory:1 and ConnectionManager:1:
// checks that the SOAPACTION header, the action element and its namespace
// agree with the service, refuses every action that would change content,
// answers the read-only actions and writes the response or fault envelope.
// All state is on the caller's stack or in the caller's buffer, so any
// number of threads may dispatch at once.
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "../content/content.h"
#include "../content/search.h"
#include "../content/view.h"
#include "dispatch.h"
#include "../limits.h"
#include "../soap/soap.h"
#include "../util/mime.h"
#include "../util/sbuf.h"
#include "../util/text.h"

namespace {

constexpr const char *SERVICE_TYPE[2] = {
    "urn:schemas-upnp-org:service:ContentDirectory:1",
    "urn:schemas-upnp-org:service:ConnectionManager:1",
};

// Refused on either service: the server is read-only.
constexpr const char *WRITE_ACTIONS[] = {
    "CreateObject", "DestroyObject", "UpdateObject", "ImportResource",
    "ExportResource", "DeleteResource", "CreateReference", "StopTransferResource",
    "GetTransferProgress", "MoveObject", "FreeFormQuery",
    "PrepareForConnection", "ConnectionComplete", NULL,
};
static_assert(sizeof WRITE_ACTIONS / sizeof WRITE_ACTIONS[0] == 13 + 1, "13 refused actions");

// The declaration line and the SOAP 1.1 envelope start tag of every answer.
constexpr char ENV_START[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\""
    " s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";

constexpr int ARG_TYPE_MAX = 128;  // service type part of SOAPACTION, with NUL
constexpr int ARG_ACT_MAX = 64;    // action part of SOAPACTION, with NUL

// Where a failed request leaves its message: the caller's buffer.
struct dmsg {
    char *p;
    size_t n;
};

// One page of Browse or Search: the document, written straight into the
// answer's Result in its escaped form, and the three numbers.
struct page {
    sbuf *didl;
    browse_page n;
};

inline const char *err_desc(int code) {
    switch (code) {
    case 401:
        return "Invalid Action";
    case 402:
        return "Invalid Args";
    case 701:
        return "No such object";
    case 706:
        return "Invalid connection reference";
    case 708:
        return "Unsupported or invalid search criteria";
    case 709:
        return "Unsupported or invalid sort criteria";
    case 720:
        return "Cannot process the request";
    default:
        return "Action Failed";
    }
}

// Replaces o with the fault envelope of code; the status of every fault.
int fault(sbuf *o, int code, int *upnp_code) {
    sb_reset(o);
    sb_puts(o, ENV_START);
    sb_printf(o,
              "<s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
              "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>%d</errorCode>"
              "<errorDescription>%s</errorDescription></UPnPError></detail></s:Fault></s:Body>"
              "</s:Envelope>\n",
              code, err_desc(code));
    *upnp_code = code;
    return 500;
}

// The envelope pieces are plain appends: a Browse answer is written on
// every page a control point turns.
inline void env_open(sbuf *o, const char *action, const char *type) {
    sb_putn(o, ENV_START, sizeof ENV_START - 1);
    sb_puts(o, "<s:Body><u:");
    sb_puts(o, action);
    sb_puts(o, "Response xmlns:u=\"");
    sb_puts(o, type);
    sb_puts(o, "\">");
}

inline void env_close(sbuf *o, const char *action) {
    sb_puts(o, "</u:");
    sb_puts(o, action);
    sb_puts(o, "Response></s:Body></s:Envelope>\n");
}

void out_arg(sbuf *o, const char *name, const char *val) {
    sb_putc(o, '<');
    sb_puts(o, name);
    sb_putc(o, '>');
    sb_xml(o, val);
    sb_puts(o, "</");
    sb_puts(o, name);
    sb_putc(o, '>');
}

// A response with one output argument.
int answer_one(sbuf *o, const char *action, const char *type, const char *name, const char *val) {
    env_open(o, action, type);
    out_arg(o, name, val);
    env_close(o, action);
    return 200;
}

// A ui4 argument: spaces, decimal digits, spaces; 0 to 4294967295. A value
// above INT_MAX is stored as INT_MAX: as an index or a count it lies past
// any page the tree can hold, and as a connection it names none.
int parse_ui4(const char *s, int *out) {
    if (s == NULL) {
        return -1;
    }
    while (*s == ' ') {
        s++;
    }
    const char *end = s;
    uint64_t v = dec_read(s, 4294967296ULL, &end);
    if (end == s || v > 4294967295ULL) {
        return -1;
    }
    s = end;
    while (*s == ' ') {
        s++;
    }
    if (*s != 0) {
        return -1;
    }
    *out = v > INT_MAX ? INT_MAX : (int)v;
    return 0;
}

// Splits a SOAPACTION value ("type#action", quoted or not) into its parts;
// 0 when there is no "#" or a part does not fit its buffer.
inline int split_soapaction(const char *sa, char *type, size_t tn, char *act, size_t an) {
    while (*sa == ' ') {
        sa++;
    }
    if (*sa == '"') {
        sa++;
    }
    const char *hash = strchr(sa, '#');
    if (hash == NULL || (size_t)(hash - sa) > tn - 1) {
        return 0;
    }
    const char *a = hash + 1;
    size_t al = strcspn(a, "\" ");
    if (al > an - 1) {
        return 0;
    }
    memcpy(type, sa, (size_t)(hash - sa));
    type[hash - sa] = 0;
    memcpy(act, a, al);
    act[al] = 0;
    return 1;
}

int is_write_action(const char *action) {
    for (int i = 0; WRITE_ACTIONS[i] != NULL; i++) {
        if (strcmp(WRITE_ACTIONS[i], action) == 0) {
            return 1;
        }
    }
    return 0;
}

// The SortCriteria of r (absent: none); 0, or UPNP_BAD_SORT.
int sort_arg(const soap_req *r, sort_spec *k) {
    const char *s = soap_arg_get(r, "SortCriteria");
    return sort_parse(s, s != NULL ? strlen(s) : 0, k);
}

// Judges the Browse arguments of r and runs the request; the page goes into
// p. 0 or a UPnP error code. A bad flag, or BrowseMetadata past index 0,
// is refused before any file is read.
int browse_run(const soap_req *r, const char *oid, const char *flag, int start, int count,
               page *p) {
    bool children = strcmp(flag, "BrowseDirectChildren") == 0;
    if (!children && (strcmp(flag, "BrowseMetadata") != 0 || start != 0)) {
        return 402;
    }
    sort_spec sort = {};
    if (children && sort_arg(r, &sort) != 0) {
        return UPNP_BAD_SORT;
    }
    browse_req q = {oid, children ? 1 : 0, start, count, &sort,
                    filter_flags(soap_arg_get(r, "Filter"))};
    sb_reserve(p->didl, didl_reserve(children ? page_limit(count) : 1));
    return content_browse(p->didl, &q, &p->n);
}

// The answer of Browse and Search up to its document, and p set to write
// the document into it: the page is rendered once, in the escaped form the
// Result carries, with no plain copy to escape afterwards.
void page_open(sbuf *o, const char *action, page *p) {
    env_open(o, action, SERVICE_TYPE[0]);
    sb_puts(o, "<Result>");
    sb_set_escaped(o, 1);
    p->didl = o;
}

// The rest of the answer after the document: the three numbers.
void page_close(sbuf *o, const char *action, const page *p) {
    sb_puts(o, "</Result>");
    char num[16];
    snprintf(num, sizeof num, "%d", p->n.returned);
    out_arg(o, "NumberReturned", num);
    snprintf(num, sizeof num, "%d", p->n.total);
    out_arg(o, "TotalMatches", num);
    snprintf(num, sizeof num, "%u", p->n.update_id);
    out_arg(o, "UpdateID", num);
    env_close(o, action);
}

// The end of Browse and Search once the page ran with code (0 or a UPnP
// error): the answer completed, or replaced by a fault for code or for a
// document that ran out of memory (501), with its message naming the
// action, id and flag (NULL for none).
int page_reply(sbuf *o, const char *action, const char *id, const char *flag, int code, page *p,
               int *upnp_code, dmsg *m) {
    const char *sep = flag != NULL ? " " : "";
    const char *f = flag != NULL ? flag : "";
    sb_set_escaped(o, 0);
    if (code == 0 && o->oom) {
        put_err(m->p, m->n, 0, "%s %s%s%s: out of memory", action, id, sep, f);
        code = 501;
    } else if (code != 0) {
        put_err(m->p, m->n, 0, "%s %s%s%s: UPnP error %d", action, id, sep, f, code);
    }
    if (code != 0) {
        return fault(o, code, upnp_code);
    }
    page_close(o, action, p);
    return 200;
}

// Judges the criteria, then runs the search into p (the search takes
// the content lock itself); 0 or a UPnP error code.
int search_exec(const soap_req *r, const char *cid, const char *crit, int start, int count,
                page *p) {
    srch_expr e;
    sort_spec sort;
    if (search_parse(crit, strlen(crit), &e) != 0) {
        return UPNP_BAD_SEARCH;
    }
    if (sort_arg(r, &sort) != 0) {
        return UPNP_BAD_SORT;
    }
    sb_reserve(p->didl, didl_reserve(page_limit(count)));
    int flags = filter_flags(soap_arg_get(r, "Filter"));
    return search_run(p->didl, cid, &e, &sort, start, count, flags, &p->n.returned, &p->n.total,
                      &p->n.update_id);
}

// Browse and Search: the action, its two text arguments besides the
// numbers, and what runs it; Browse names its flag in messages.
struct page_action {
    const char *name;
    const char *a;
    const char *b;
    int (*run)(const soap_req *r, const char *a, const char *b, int start, int count, page *p);
    bool flag_in_message;
};
// Browse lists an object's children or the object itself; Search the
// subtree of ContainerID filtered by SearchCriteria, in the order of
// SortCriteria, one page, answered like Browse.
constexpr page_action BROWSE = {"Browse", "ObjectID", "BrowseFlag", browse_run, true};
constexpr page_action SEARCH = {"Search", "ContainerID", "SearchCriteria", search_exec, false};

// Every argument is judged before the page runs; the content lock is
// released before any answer is written.
int act_page(const page_action &pa, const soap_req *r, sbuf *o, int *upnp_code, dmsg *m) {
    const char *a = soap_arg_get(r, pa.a);
    const char *b = soap_arg_get(r, pa.b);
    int start = 0;
    int count = 0;
    if (a == NULL || b == NULL || parse_ui4(soap_arg_get(r, "StartingIndex"), &start) != 0 ||
        parse_ui4(soap_arg_get(r, "RequestedCount"), &count) != 0) {
        put_err(m->p, m->n, 0, "%s: missing or non-numeric argument", pa.name);
        return fault(o, 402, upnp_code);
    }
    page p = {};
    page_open(o, pa.name, &p);
    int code = pa.run(r, a, b, start, count, &p);
    return page_reply(o, pa.name, a, pa.flag_in_message ? b : NULL, code, &p, upnp_code, m);
}

// ContentDirectory; -1 when it has no such action.
int run_cds(const soap_req *r, sbuf *o, int *upnp_code, dmsg *m) {
    const char *a = r->action;
    const char *type = SERVICE_TYPE[0];
    if (strcmp(a, "Browse") == 0) {
        return act_page(BROWSE, r, o, upnp_code, m);
    }
    if (strcmp(a, "Search") == 0) {
        return act_page(SEARCH, r, o, upnp_code, m);
    }
    if (strcmp(a, "GetSearchCapabilities") == 0) {
        return answer_one(o, a, type, "SearchCaps", SEARCH_CAPS);
    }
    if (strcmp(a, "GetSortCapabilities") == 0) {
        return answer_one(o, a, type, "SortCaps", SORT_CAPS);
    }
    if (strcmp(a, "GetSystemUpdateID") == 0) {
        char id[16];
        {
            content_guard g;
            snprintf(id, sizeof id, "%u", (unsigned)content_system_update_id());
        }
        return answer_one(o, a, type, "Id", id);
    }
    return -1;
}

// The only connection is number 0.
int act_connection_info(const soap_req *r, sbuf *o, int *upnp_code, dmsg *m) {
    const char *cid = soap_arg_get(r, "ConnectionID");
    int v = -1;
    if (cid == NULL) {
        put_err(m->p, m->n, 0, "GetCurrentConnectionInfo: ConnectionID is missing");
        return fault(o, 402, upnp_code);
    }
    if (parse_ui4(cid, &v) != 0 || v != 0) {
        put_err(m->p, m->n, 0, "connection %s does not exist", cid);
        return fault(o, 706, upnp_code);
    }
    const char *a = "GetCurrentConnectionInfo";
    env_open(o, a, SERVICE_TYPE[1]);
    out_arg(o, "RcsID", "-1");
    out_arg(o, "AVTransportID", "-1");
    out_arg(o, "ProtocolInfo", "");
    out_arg(o, "PeerConnectionManager", "");
    out_arg(o, "PeerConnectionID", "-1");
    out_arg(o, "Direction", "Output");
    out_arg(o, "Status", "OK");
    env_close(o, a);
    return 200;
}

// ConnectionManager; -1 when it has no such action.
int run_cms(const soap_req *r, sbuf *o, int *upnp_code, dmsg *m) {
    const char *a = r->action;
    const char *type = SERVICE_TYPE[1];
    if (strcmp(a, "GetProtocolInfo") == 0) {
        sbuf list;
        sb_init(&list);
        protocol_info_list(&list);
        env_open(o, a, type);
        out_arg(o, "Source", sb_str(&list));
        out_arg(o, "Sink", "");
        env_close(o, a);
        sb_free(&list);
        return 200;
    }
    if (strcmp(a, "GetCurrentConnectionIDs") == 0) {
        return answer_one(o, a, type, "ConnectionIDs", "0");
    }
    if (strcmp(a, "GetCurrentConnectionInfo") == 0) {
        return act_connection_info(r, o, upnp_code, m);
    }
    return -1;
}

// Everything after a successful parse; the caller releases r.
int dispatch_parsed(int service, const char *soapaction, const soap_req *r, sbuf *o,
                    int *upnp_code, dmsg *m) {
    const char *type = SERVICE_TYPE[service == 0 ? 0 : 1];
    if (soapaction != NULL && soapaction[0] != 0) {
        char sa_type[ARG_TYPE_MAX];
        char sa_act[ARG_ACT_MAX];
        if (!split_soapaction(soapaction, sa_type, sizeof sa_type, sa_act, sizeof sa_act) ||
            strcmp(sa_act, r->action) != 0 || strcmp(sa_type, type) != 0) {
            put_err(m->p, m->n, 0, "SOAPACTION '%s' does not match body action '%s' / service %s",
                    soapaction, r->action, type);
            return fault(o, 401, upnp_code);
        }
    }
    if (r->ns[0] != 0 && strcmp(r->ns, type) != 0) {
        put_err(m->p, m->n, 0, "action namespace %s is not %s", r->ns, type);
        return fault(o, 401, upnp_code);
    }
    if (is_write_action(r->action)) {
        put_err(m->p, m->n, 0, "%s is not supported (read-only server)", r->action);
        return fault(o, 401, upnp_code);
    }
    sb_reset(o);
    int st = service == 0 ? run_cds(r, o, upnp_code, m) : run_cms(r, o, upnp_code, m);
    if (st < 0) {
        put_err(m->p, m->n, 0, "unknown action %s", r->action);
        return fault(o, 401, upnp_code);
    }
    return st;
}

}  // namespace

// A body that does not parse is answered as a bad request when it holds no
// markup at all, else with fault 402. Every path after a successful parse
// releases the request exactly once.
int soap_dispatch(int service, const char *soapaction, const char *body, size_t n, sbuf *o,
                  int *upnp_code, char *err, size_t errn) {
    dmsg msg = {err, errn};
    dmsg *m = &msg;
    soap_req r;
    *upnp_code = 0;
    if (soap_parse(body, n, &r) != 0) {
        put_err(m->p, m->n, 0, "SOAP rejected: %s", r.err);
        if (body == NULL || memchr(body, '<', n) == NULL) {
            sb_reset(o);
            sb_puts(o, "bad request\n");
            *upnp_code = 400;
            return 400;
        }
        return fault(o, 402, upnp_code);
    }
    int st = dispatch_parsed(service, soapaction, &r, o, upnp_code, m);
    soap_free(&r);
    return st;
}
