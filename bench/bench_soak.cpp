// Soak test of the running server on loopback. Client threads browse the
// whole tree page by page, stream whole files and byte ranges checking every
// byte, send HEADs, pipeline requests, drop connections in the middle of a
// request or a transfer, and subscribe, renew and unsubscribe with their own
// event listener; meanwhile host threads unshare and share a root again,
// and add and delete files in another root and rescan. Every file's bytes
// are a function of its size and offset, and every size is unique, so a
// byte from the wrong file or the wrong offset is caught without any oracle.
//
// Prints requests by kind, bytes verified, errors by kind, events received
// and the heap in use at the start, its peak and at the end; fails (exit 1)
// on any wrong byte or broken answer, on heap growth past the bound, and,
// in a sanitizer build, on any report (the run aborts).
//
// Usage: bench_soak [seconds (default 180)] [clients (default 8)]
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ormex.h"
#include "bench_dir.h"
#include "../tests/server_client.h"

// Weak, so its address is null when no sanitizer runtime is linked in; heap_in_use tests for that
// before calling it.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void) __attribute__((weak));

namespace {

// Covers the sending of one request or the arrival of one head. In a body it restarts with each
// arrival, so a long transfer may take longer than this in total as long as bytes keep coming.
constexpr long long IO_MS = 15000;  // longest wait for any part of an answer
const char *const CDS = "urn:schemas-upnp-org:service:ContentDirectory:1";

// Taken from the steady clock, so a change of the system time during the run cannot shorten or
// stretch a deadline.
long long now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Decimal at the start of s (bench code reads what the server wrote).
long long to_ll(const std::string &s) {
    // Text without a leading number gives 0, so a missing element, which tag_text returns as an
    // empty string, reads as 0 too.
    return strtoll(s.c_str(), nullptr, 10);
}

// ---- figures -------------------------------------------------------------

enum err_kind {
    E_WRONG_BYTE,   // a body byte that is not the file's
    E_BAD_HEADER,   // a length, range or identifier that does not fit
    E_BAD_STATUS,   // a status that the request does not call for
    E_SHORT_BODY,   // a body cut short on content that never changes
    E_TIMEOUT,      // no answer within IO_MS
    E_PROTOCOL,     // an answer that cannot be read as HTTP or SOAP
    E_CONNECT,      // no connection to the server
    E_NOTIFY,       // an event out of order or malformed
    E_HOST,         // a host call that failed
    E_CUT_REMOVED,  // a body cut because its root was unshared meanwhile
    E_GONE,         // 404 or 701 for an object of a root that changes
    E_BUSY,         // 503: the connection queue or the subscriptions full
    E_COUNT
};
struct kind_info {
    const char *name;
    bool fatal;
};
// fail and main index this table by err_kind, so the rows must keep the order of the enumeration.
// An error kind marked fatal makes the run fail if it was counted even once; the others are just
// reported.
constexpr kind_info KINDS[E_COUNT] = {
    {"wrong_byte", true},     {"bad_header", true}, {"bad_status", true},
    {"short_body", true},     {"timeout", true},    {"protocol", true},
    {"connect", true},        {"notify", true},     {"host_call", true},
    {"cut_by_removal", false}, {"gone", false},     {"busy_503", false},
};
static_assert(sizeof KINDS / sizeof KINDS[0] == E_COUNT, "one entry per kind");

enum req_kind { R_BROWSE, R_GET, R_RANGE, R_HEAD, R_PIPELINED, R_DROPPED, R_SUB, R_DESC, R_COUNT };
// Indexed by req_kind in the report, so the order must follow the enumeration.
constexpr const char *REQ_NAMES[R_COUNT] = {"browse", "get", "range", "head",
                                            "pipelined", "dropped", "gena", "desc"};

// Client, listener and host threads all add to these counters, hence the atomics. main reads them
// for the report after those threads are joined.
std::atomic<long long> g_err[E_COUNT];
std::atomic<long long> g_req[R_COUNT];
std::atomic<long long> g_bytes;
std::atomic<long long> g_notifies;
std::atomic<long long> g_host_calls;
std::atomic<int> g_stop_clients;
std::mutex g_log_lock;
// Guarded by g_log_lock, unlike the counters above.
int g_logged;

// Counts every error, but prints details just for fatal kinds and stops after 20 lines, so a
// broken server cannot flood the output. The counters go on past that limit. The lock keeps
// g_logged exact when several threads fail at once.
void fail(err_kind k, const std::string &what) {
    g_err[k]++;
    if (!KINDS[k].fatal) {
        return;
    }
    std::lock_guard<std::mutex> g(g_log_lock);
    if (g_logged < 20) {
        g_logged++;
        fprintf(stderr, "soak: %s: %s\n", KINDS[k].name, what.c_str());
    }
}

// The figure covers the whole process, so it includes the buffers and catalogs of the clients as
// well as the server under test. Under a sanitizer its own count is used, because its allocator
// takes the place of malloc.
size_t heap_in_use() {
    if (__sanitizer_get_current_allocated_bytes != nullptr) {
        return __sanitizer_get_current_allocated_bytes();
    }
    // Allocated blocks in the arenas plus the blocks that malloc mapped separately; large buffers
    // would be missed without the second term.
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
}

// ---- content -------------------------------------------------------------

// The byte at off of the file of this size.
inline unsigned char pat(long long size, long long off) {
    // Unsigned arithmetic, so an overflow wraps in the same way when the file is written and when
    // it is checked. For size 1 and offset 0, x is 40503; shifted right by 13 that is 4 and by 29
    // it is 0, so the byte is 4.
    unsigned long long x = (unsigned long long)off * 2654435761ULL + (unsigned long long)size * 40503ULL;
    return (unsigned char)((x >> 13) ^ (x >> 29) ^ (unsigned long long)off);
}

std::atomic<long long> g_next_size{70001};

// Every file gets a size no other file has.
long long unique_size(long long hint) {
    // A hint of 0 or more is returned as it is; a negative one draws the next size of the series
    // 70001, 77920, 85839 and so on. The atomic add lets the churn thread draw sizes without a
    // lock.
    return hint >= 0 ? hint : g_next_size.fetch_add(7919);
}

// Fills the file with pat in pieces of up to 64 KiB: size 65537 is one full buffer and then a
// single byte. Size 0 leaves an empty file and counts as success. A short write is treated as a
// failure.
bool write_file(const std::string &path, long long size) {
    int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0) {
        return false;
    }
    std::vector<unsigned char> buf(1 << 16);
    long long off = 0;
    while (off < size) {
        size_t k = (size_t)std::min<long long>((long long)buf.size(), size - off);
        for (size_t i = 0; i < k; i++) {
            buf[i] = pat(size, off + (long long)i);
        }
        if (write(fd, buf.data(), k) != (ssize_t)k) {
            close(fd);
            return false;
        }
        off += (long long)k;
    }
    close(fd);
    return true;
}

struct tree {
    std::string dir;
    std::string videos;  // never changes
    std::string music;   // unshared and shared again
    std::string churn;   // files come and go, then a rescan
    std::string single;  // a single-file root
};

// Sizes around the transfer chunk and the boundaries of a range; each once.
const long long VIDEO_SIZES[] = {0, 1, 100, 4095, 65535, 65536, 65537, 131073, 200003, 1048577, 3145745};

// Builds all content before the server starts. Each step is skipped once an earlier one failed, so
// the result is true just when the whole tree exists. Parent folders are made before their
// subfolders for the same reason: mkdir does not create missing parents.
bool make_tree(tree *t) {
    t->dir = bench_scratch_dir("/tmp", "ormex_soak_");
    if (t->dir.empty()) {
        return false;
    }
    t->videos = t->dir + "/videos";
    t->music = t->dir + "/music";
    t->churn = t->dir + "/churn";
    t->single = t->dir + "/single.mp3";
    bool ok = mkdir(t->videos.c_str(), 0755) == 0 && mkdir((t->videos + "/deep").c_str(), 0755) == 0 &&
              mkdir((t->videos + "/deep/er").c_str(), 0755) == 0 && mkdir(t->music.c_str(), 0755) == 0 &&
              mkdir(t->churn.c_str(), 0755) == 0;
    int i = 0;
    for (long long sz : VIDEO_SIZES) {
        // Spreads the clips over three levels in turn: clip0 goes to the root, clip1 to deep,
        // clip2 to deep/er, clip3 to the root again. The walk therefore has to descend to reach
        // all of them.
        const char *sub = i % 3 == 0 ? "" : (i % 3 == 1 ? "/deep" : "/deep/er");
        std::string base = t->videos + sub + "/clip" + std::to_string(i);
        ok = ok && write_file(base + ".mp4", unique_size(sz));
        // Every second clip gets a subtitle file of the same base name beside it.
        if (i % 2 == 0) {
            ok = ok && write_file(base + ".srt", unique_size(-1) % 5000 + 300 + i);
        }
        i++;
    }
    for (int k = 0; k < 30; k++) {
        // The space in the name makes sure that titles and paths with a space are part of the
        // test.
        ok = ok && write_file(t->music + "/track " + std::to_string(k) + ".mp3", unique_size(-1));
    }
    for (int k = 0; k < 6; k++) {
        ok = ok && write_file(t->churn + "/c" + std::to_string(k) + ".jpg", unique_size(-1));
    }
    ok = ok && write_file(t->single, unique_size(-1));
    return ok;
}

// ---- HTTP client -----------------------------------------------------------

// A response head with its Content-Length (-1 when it has none).
struct reply : srvtest::response {
    long long clen = -1;
};

// One keep-alive connection of a client thread over the tests' client:
// made on first use and again after every shut, each wait bounded by IO_MS.
class conn {
public:
    explicit conn(int port) : port_(port) {}
    conn(const conn &) = delete;
    conn &operator=(const conn &) = delete;

    bool ensure() {
        if (c_ != nullptr) {
            return true;
        }
        c_.reset(new srvtest::client(port_));
        if (c_->fd < 0) {
            c_.reset();
            fail(E_CONNECT, "connect");
            return false;
        }
        return true;
    }
    // rst: close with a reset instead of an orderly end.
    void shut(bool rst) {
        if (c_ != nullptr) {
            c_->shut(rst);
        }
        c_.reset();
    }
    bool is_open() const { return c_ != nullptr; }

    bool send_all(const std::string &s) { return ensure() && c_->send(s, (int)IO_MS); }

    // Reads one response head; false at end of stream (eof set) or time-out.
    bool read_head(reply *r, bool *eof) {
        *eof = c_ == nullptr;
        bad_head = false;
        if (c_ == nullptr || !c_->read_head(r, (int)IO_MS)) {
            *eof = *eof || c_->closed;
            return false;
        }
        bad_head = r->status == 0;
        r->clen = r->has("content-length") ? to_ll(r->get("content-length")) : -1;
        return !bad_head;
    }
    bool bad_head = false;  // the last head read was not an HTTP response head

    // Passes the next n body bytes to sink(p, k, offset); false when the
    // stream ended first (*got says how many came).
    template <typename F>
    bool read_body(long long n, long long *got, F sink) {
        *got = 0;
        return c_ != nullptr ? c_->read_body(n, (int)IO_MS, got, sink) : n == 0;
    }

private:
    int port_;
    std::unique_ptr<srvtest::client> c_;
};

// Sends req and reads the answer's head. A kept-alive connection that the
// server closed meanwhile (it serves a bounded number of requests on one)
// gets one retry on a fresh connection. The failure is counted.
bool roundtrip(conn &c, const std::string &req, reply *r, const std::string &what) {
    for (int attempt = 0; attempt < 2; attempt++) {
        // Must be read before send_all, which opens a connection when there is none; afterwards a
        // reused and a fresh one look the same.
        bool reused = c.is_open();
        bool eof = false;
        bool sent = c.send_all(req);
        if (sent && c.read_head(r, &eof)) {
            return true;
        }
        // Saved before shut, whose close call may change errno before the message is built.
        int e = errno;
        if (sent && c.bad_head) {
            fail(E_PROTOCOL, what + ": answer head " + r->head.substr(0, 60));
            c.shut(false);
            return false;
        }
        c.shut(false);
        // A retry is justified just for a reused connection that ended or refused the data. A
        // time-out, or any failure on a fresh connection, is reported at once, since a server
        // closing an idle connection cannot explain it.
        if (!(reused && (eof || !sent))) {
            fail(eof ? E_SHORT_BODY : E_TIMEOUT, what + ": no answer (" + (sent ? "read" : "send") + ", errno " +
                                                   std::to_string(e) + ")");
            return false;
        }
    }
    fail(E_SHORT_BODY, what + ": no answer on a fresh connection");
    return false;
}

// After the body: the connection ends when the server said so.
void finish(conn &c, const reply &r) {
    auto it = r.h.find("connection");
    if (it != r.h.end() && strcasecmp(it->second.c_str(), "close") == 0) {
        c.shut(false);
    }
}

// ---- catalog of what the walks found ---------------------------------------

struct item {
    std::string url;    // path part of the res URL
    long long size;     // from the listing; -1 when it gives none
    bool volatile_root; // its root is unshared or rescanned during the run
};

// Guards g_catalog, which all clients share: each walk in client_main replaces it and pick reads
// it.
std::mutex g_cat_lock;
std::vector<item> g_catalog;

// Copies a random entry out under the lock, because another client may replace the catalog right
// after. With need_size it draws up to 8 times for an entry of known size and then gives up, so
// false does not prove that there is none. Callers skip their action in that case.
bool pick(std::mt19937 &rng, item *out, bool need_size) {
    std::lock_guard<std::mutex> g(g_cat_lock);
    if (g_catalog.empty()) {
        return false;
    }
    for (int tries = 0; tries < 8; tries++) {
        const item &it = g_catalog[rng() % g_catalog.size()];
        if (!need_size || it.size >= 0) {
            *out = it;
            return true;
        }
    }
    return false;
}

// ---- SOAP Browse -------------------------------------------------------------

std::string unescape(const std::string &s) {
    // Removes exactly one level of escaping in a single pass: "&amp;lt;" becomes "&lt;" and not
    // "<". That matters because the listing is XML escaped inside XML, so text in it has to be
    // unescaped a second time. An unknown entity is kept as it stands.
    std::string o;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '&') {
            o += s[i];
            continue;
        }
        static const char *const ents[][2] = {{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"},
                                               {"&quot;", "\""}, {"&apos;", "'"}};
        bool done = false;
        for (auto &e : ents) {
            size_t n = strlen(e[0]);
            if (s.compare(i, n, e[0]) == 0) {
                o += e[1];
                // One less than the entity's length, as the loop adds the last step: 3 for the
                // four characters of "&lt;".
                i += n - 1;
                done = true;
                break;
            }
        }
        if (!done) {
            o += s[i];
        }
    }
    return o;
}

// Finds the first element written with exactly this tag and no attributes. A missing element and
// an empty one both give an empty string.
std::string tag_text(const std::string &s, const std::string &tag) {
    size_t a = s.find("<" + tag + ">");
    size_t b = s.find("</" + tag + ">");
    if (a == std::string::npos || b == std::string::npos || b < a) {
        return std::string();
    }
    // Skips the tag name and its two angle brackets.
    a += tag.size() + 2;
    return s.substr(a, b - a);
}

// The id is put into the XML as it is, so it must already be escaped; parse_containers hands it
// over in that form. A count of 0 asks for all children from start on.
std::string browse_request(const std::string &id, int start, int count, bool keep) {
    std::string body = std::string("<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                                   "<s:Body><u:Browse xmlns:u=\"") + CDS + "\"><ObjectID>" + id +
                       "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter><StartingIndex>" +
                       std::to_string(start) + "</StartingIndex><RequestedCount>" + std::to_string(count) +
                       "</RequestedCount><SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>";
    return "POST /ctl/cds HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
           "SOAPACTION: \"" + std::string(CDS) + "#Browse\"\r\nContent-Length: " + std::to_string(body.size()) +
           (keep ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n") + body;
}

// What one Browse answer held. A nonzero fault is the error code the server gave, and the other
// fields then keep their defaults.
struct page {
    int returned = 0;
    int total = 0;
    std::vector<std::pair<std::string, std::string>> containers;  // id, title
    std::vector<item> items;
    int fault = 0;
};

// The listing's res URLs must point at this server; the path part is kept.
bool res_path(const std::string &url, int port, std::string *path) {
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    if (url.compare(0, base.size(), base) != 0) {
        return false;
    }
    *path = url.substr(base.size());
    return true;
}

// Takes the listing after its first unescaping. The elements are found by plain text search, which
// is enough for what is read here: the number of items and the address and size of each resource.
void parse_items(const std::string &didl, int port, bool vol, page *p) {
    size_t pos = 0;
    for (;;) {
        size_t a = didl.find("<item ", pos);
        if (a == std::string::npos) {
            return;
        }
        size_t z = didl.find("</item>", a);
        std::string el = didl.substr(a, z - a);
        pos = z;
        // Counted per item and not per resource, to be comparable with NumberReturned.
        p->returned++;
        size_t r = 0;
        // An item may offer several resources; each becomes an entry of its own in the catalog.
        for (;;) {
            r = el.find("<res ", r);
            if (r == std::string::npos) {
                break;
            }
            size_t gt = el.find('>', r);
            size_t end = el.find("</res>", gt);
            std::string attrs = el.substr(r, gt - r);
            item it;
            it.size = -1;
            it.volatile_root = vol;
            // The leading space keeps the search from matching a longer attribute name that merely
            // ends in size. The 7 skipped below is the length of the searched text.
            size_t sz = attrs.find(" size=\"");
            if (sz != std::string::npos) {
                it.size = strtoll(attrs.c_str() + sz + 7, nullptr, 10);
            }
            // The second unescaping: the address was escaped as text of the listing, and the
            // listing was escaped again as the content of Result.
            if (!res_path(unescape(el.substr(gt + 1, end - gt - 1)), port, &it.url)) {
                fail(E_BAD_HEADER, "res URL not of this server: " + el.substr(gt + 1, end - gt - 1));
            } else {
                p->items.push_back(it);
            }
            r = end;
        }
    }
}

// Must run on the same page as parse_items, because both add to returned and only the sum can
// match NumberReturned.
void parse_containers(const std::string &didl, page *p) {
    size_t pos = 0;
    for (;;) {
        size_t a = didl.find("<container id=\"", pos);
        if (a == std::string::npos) {
            return;
        }
        size_t q = didl.find('"', a + 15);
        std::string id = didl.substr(a + 15, q - a - 15);
        pos = q;
        p->returned++;
        // The id stays escaped, ready for the next browse_request, while the title is unescaped
        // because browse_tree compares it with folder names.
        p->containers.push_back({id, unescape(tag_text(didl.substr(q), "dc:title"))});
    }
}

// One page of a container's children over c; false when the answer could
// not be read (the error is counted).
bool browse_page(conn &c, int port, const std::string &id, int start, int count, bool vol, page *p) {
    g_req[R_BROWSE]++;
    reply r;
    if (!roundtrip(c, browse_request(id, start, count, true), &r, "browse " + id)) {
        return false;
    }
    std::string body;
    long long got = 0;
    // The length is required, as it is the only sign of where the body ends. The body is read
    // before the status is looked at, so the connection stays usable after an error answer too.
    if (r.clen < 0 || !c.read_body(r.clen, &got, [&](const char *d, size_t k, long long) { body.append(d, k); })) {
        c.shut(false);
        fail(E_SHORT_BODY, "browse " + id + ": body cut");
        return false;
    }
    finish(c, r);
    // SOAP reports an error as status 500 with a code in the body. The answer was readable, so
    // this returns true and browse_tree decides whether the fault is acceptable.
    if (r.status == 500) {
        p->fault = (int)to_ll(tag_text(body, "errorCode"));
        return true;
    }
    if (r.status != 200) {
        fail(E_BAD_STATUS, "browse " + id + ": status " + std::to_string(r.status));
        return false;
    }
    std::string didl = unescape(tag_text(body, "Result"));
    int nret = (int)to_ll(tag_text(body, "NumberReturned"));
    p->total = (int)to_ll(tag_text(body, "TotalMatches"));
    parse_containers(didl, p);
    parse_items(didl, port, vol, p);
    // With a count of 0 the request sets no limit of its own, so the check below accepts up to
    // 5000 elements.
    int want = count == 0 ? 5000 : count;
    // Checks the answer against itself and against the request. With start 10, NumberReturned 5
    // and TotalMatches 12, the page would end at 15, past the total, and is refused.
    if (nret != p->returned || nret > want || (nret > 0 && start + nret > p->total) ||
        didl.compare(0, 10, "<DIDL-Lite") != 0) {
        fail(E_PROTOCOL, "browse " + id + ": NumberReturned " + std::to_string(nret) + " for " +
                             std::to_string(p->returned) + " elements, total " + std::to_string(p->total));
        return false;
    }
    return true;
}

// Walks the whole tree in random page sizes; the pages of a container that
// never changes must add up to its total without repeats.
void browse_tree(conn &c, int port, std::mt19937 &rng, std::vector<item> *found) {
    // "0" lists the roots, which come and go; only the folders below a fixed
    // root must page consistently.
    std::vector<std::pair<std::string, bool>> todo = {{"0", false}};
    while (!todo.empty() && g_stop_clients.load() == 0) {
        // The last entry is taken first, so the walk goes depth first. The flag tells whether the
        // container lies below a root that changes during the run.
        auto [id, vol] = todo.back();
        todo.pop_back();
        // Between 0 and 11, where 0 asks for everything at once.
        int count = (int)(rng() % 12);
        std::vector<std::string> seen;
        int total = -1;
        // The total is unknown until the first page came, hence the first condition. A folder of
        // 30 children read 11 at a time, with full pages, has starts 0, 11 and 22, and ends when
        // start reaches 30.
        for (int start = 0; total < 0 || start < total; ) {
            page p;
            if (!browse_page(c, port, id, start, count, vol, &p)) {
                return;
            }
            if (p.fault != 0) {
                // 701 says that the object does not exist. That is expected when a changing root
                // went away between the listing of its parent and this request, and an error
                // anywhere else.
                if (!vol || p.fault != 701) {
                    fail(E_BAD_STATUS, "browse " + id + ": fault " + std::to_string(p.fault));
                } else {
                    g_err[E_GONE]++;
                }
                break;
            }
            if (total >= 0 && !vol && id != "0" && p.total != total) {
                fail(E_PROTOCOL, "browse " + id + ": total changed on a fixed folder");
            }
            total = p.total;
            for (auto &ct : p.containers) {
                // The two changing roots are recognized by their title directly below "0";
                // everything below them inherits the flag.
                bool v = vol || (id == "0" && (ct.second == "music" || ct.second == "churn"));
                todo.push_back({ct.first, v});
                seen.push_back(ct.first);
            }
            for (auto &it : p.items) {
                found->push_back(it);
            }
            // Advances by what came and not by what was asked for, since the server may return
            // less than count.
            start += p.returned;
            // An empty page would leave start where it is, and the loop would never end if the
            // total still promised more.
            if (p.returned == 0) {
                break;
            }
        }
        // Sorting puts equal ids side by side for adjacent_find. Only containers are collected in
        // seen, so the repeat check does not cover items.
        std::sort(seen.begin(), seen.end());
        if (!vol && id != "0" && std::adjacent_find(seen.begin(), seen.end()) != seen.end()) {
            fail(E_PROTOCOL, "browse " + id + ": a child listed twice across pages");
        }
    }
}

// ---- streaming -----------------------------------------------------------------

struct range_case {
    std::string hdr;   // empty: no Range header
    long long a, b;    // expected first and last byte
    bool unsat;        // expected 416
};

// Draws one of four forms of the Range header and works out the answer it calls for. The defaults
// cover the whole file, so each form sets just the end that differs.
range_case make_range(std::mt19937 &rng, long long size) {
    range_case rc{"", 0, size - 1, false};
    int form = (int)(rng() % 4);
    long long x = size > 0 ? (long long)(rng() % (unsigned long long)size) : 0;
    // The end may lie up to 69999 bytes past the last byte, to test the cut at the end of the
    // file. For size 100, "bytes=40-5000" must be answered with bytes 40 to 99.
    long long y = size > 0 ? x + (long long)(rng() % (unsigned long long)(size - x + 70000)) : 5;
    if (form == 0) {
        rc.hdr = "bytes=" + std::to_string(x) + "-" + std::to_string(y);
        rc.a = x;
        rc.b = std::min(y, size - 1);
    } else if (form == 1) {
        rc.hdr = "bytes=" + std::to_string(x) + "-";
        rc.a = x;
    } else if (form == 2) {
        // The last n bytes, where n may exceed the file by up to 100. For size 100 and n 150 the
        // start is 100 - 100 = 0, so the whole file is expected.
        long long n = 1 + (long long)(rng() % (unsigned long long)(size + 100));
        rc.hdr = "bytes=-" + std::to_string(n);
        rc.a = size - std::min(n, size);
    } else {
        // Starts at the size itself or beyond it. The first such offset is already one past the
        // last byte, so no part of the file can be sent.
        long long past = size + (long long)(rng() % 1000);
        rc.hdr = "bytes=" + std::to_string(past) + "-";
        rc.unsat = true;
    }
    // An empty file has no byte that any of the four forms could select.
    if (size == 0) {
        rc.unsat = true;
    }
    return rc;
}

// Checks the body of [a, b] of a file of total bytes as it arrives.
struct verifier {
    // The size goes into pat, so it must be that of the whole file even when just a range is
    // checked.
    long long total;
    long long a;
    long long bad_at = -1;
    void operator()(const char *d, size_t k, long long off) {
        for (size_t i = 0; i < k; i++) {
            long long pos = a + off + (long long)i;
            // Keeps the first wrong position and ignores later ones; one shifted byte tends to
            // make everything after it wrong as well.
            if (bad_at < 0 && (unsigned char)d[i] != pat(total, pos)) {
                bad_at = pos;
            }
        }
        g_bytes += (long long)k;
    }
};

// A GET (range as given, maybe none) or HEAD of it over c; drop_after >= 0
// closes the connection once that many body bytes came.
void stream(conn &c, const item &it, const range_case &rc, bool head, long long drop_after) {
    // Counted before the request goes out, so requests that fail are included.
    g_req[head ? R_HEAD : (rc.hdr.empty() ? R_GET : R_RANGE)]++;
    std::string req = std::string(head ? "HEAD " : "GET ") + it.url + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "transferMode.dlna.org: Streaming\r\ngetcontentFeatures.dlna.org: 1\r\n";
    if (!rc.hdr.empty()) {
        req += "Range: " + rc.hdr + "\r\n";
    }
    reply r;
    if (!roundtrip(c, req + "\r\n", &r, it.url)) {
        return;
    }
    // A file of a changing root may be gone since the catalog was made, so this is tolerated
    // there. On a fixed root a 404 falls through to the status check and is fatal.
    if (r.status == 404 && it.volatile_root) {
        g_err[E_GONE]++;
        long long got = 0;
        // Drains the error body so that the connection can serve the next request. The answer to a
        // HEAD names a length but carries no body, so nothing is read then.
        c.read_body(head ? 0 : std::max(r.clen, 0LL), &got, [](const char *, size_t, long long) {});
        finish(c, r);
        return;
    }
    int want = rc.unsat ? 416 : (rc.hdr.empty() ? 200 : 206);
    if (r.status != want) {
        fail(E_BAD_STATUS, it.url + " " + rc.hdr + ": status " + std::to_string(r.status));
        c.shut(false);
        return;
    }
    // Without a range the announced length is the file's size, and pat is computed from it. For an
    // entry with no listed size, the content check then also catches a wrong length.
    long long total = r.clen;
    long long a = 0;
    if (want == 206) {
        long long ra = -1, rb = -1, rt = -1;
        // The three numbers must agree with Content-Length, with the listing and with the expected
        // range. For bytes 40 to 99 of 100 that means "bytes 40-99/100" and a length of 60.
        if (sscanf(r.h["content-range"].c_str(), "bytes %lld-%lld/%lld", &ra, &rb, &rt) != 3 ||
            rb - ra + 1 != r.clen || (it.size >= 0 && (rt != it.size || ra != rc.a || rb != rc.b))) {
            fail(E_BAD_HEADER, it.url + " " + rc.hdr + ": Content-Range " + r.h["content-range"]);
            c.shut(false);
            return;
        }
        total = rt;
        a = ra;
    } else if (want == 200 && it.size >= 0 && r.clen != it.size) {
        fail(E_BAD_HEADER, it.url + ": Content-Length " + std::to_string(r.clen));
        c.shut(false);
        return;
    }
    // Zero for a HEAD, whose Content-Length describes a body that is not sent.
    long long n = (head || want == 416) ? (want == 416 ? std::max(r.clen, 0LL) : 0) : r.clen;
    if (want == 416) {
        long long got = 0;
        c.read_body(n, &got, [](const char *, size_t, long long) {});
        finish(c, r);
        return;
    }
    verifier v{total, a};
    long long got = 0;
    long long limit = drop_after >= 0 ? std::min(drop_after, n) : n;
    // Called through a lambda that refers to v, because read_body takes its sink by value: passed
    // directly, a copy would record bad_at and v would stay at -1.
    bool whole = c.read_body(limit, &got, [&](const char *d, size_t k, long long off) { v(d, k, off); });
    if (v.bad_at >= 0) {
        fail(E_WRONG_BYTE, it.url + ": byte " + std::to_string(v.bad_at) + " of " + std::to_string(total));
    }
    // The bytes that came before the drop have been verified above. A body that ended early is not
    // an error here, as the client meant to leave anyway.
    if (drop_after >= 0 && limit < n) {
        g_req[R_DROPPED]++;
        // An odd count ends with a reset and an even one with an orderly close, so the server
        // meets both in the middle of a transfer.
        c.shut((drop_after & 1) != 0);
        return;
    }
    if (!whole) {
        c.shut(false);
        // A changing root may be unshared, or its file deleted, while the transfer runs. On a
        // fixed root nothing explains a short body.
        if (it.volatile_root) {
            g_err[E_CUT_REMOVED]++;
        } else {
            fail(E_SHORT_BODY, it.url + ": " + std::to_string(got) + " of " + std::to_string(n) + " bytes");
        }
        return;
    }
    finish(c, r);
}

// ---- pipelining, descriptions, dropped requests ----------------------------------

void fetch_desc(conn &c, const std::string &path) {
    g_req[R_DESC]++;
    reply r;
    if (!roundtrip(c, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", &r, path)) {
        return;
    }
    std::string body;
    long long got = 0;
    // The status is tested first, so the body is read just for a good answer. In the other cases
    // part of the answer may be unread, and the connection has to be closed.
    if (r.status != 200 || r.clen <= 0 ||
        !c.read_body(r.clen, &got, [&](const char *d, size_t k, long long) { body.append(d, k); }) ||
        body.find("<?xml") != 0) {
        c.shut(false);
        fail(E_BAD_STATUS, path + ": status " + std::to_string(r.status));
        return;
    }
    finish(c, r);
}

// Several requests in one send; the answers must come back in order.
void pipeline(conn &c, std::mt19937 &rng) {
    // Starts on a fresh connection with an empty buffer, so that the answers read below belong to
    // this batch.
    c.shut(false);
    item it;
    bool have = pick(rng, &it, true);
    std::string all = "GET /description.xml HTTP/1.1\r\nHost: x\r\n\r\n" + browse_request("0", 0, 0, true);
    int n = 2;
    // The range request joins just when its answer is certain: the file must stay in place and
    // must contain bytes 3 to 9. Without it the batch has three requests instead of four.
    if (have && !it.volatile_root && it.size > 10) {
        all += "GET " + it.url + " HTTP/1.1\r\nHost: x\r\nRange: bytes=3-9\r\n\r\n";
        n++;
    }
    all += "GET /cds.xml HTTP/1.1\r\nHost: x\r\n\r\n";
    n++;
    g_req[R_PIPELINED] += n;
    if (!c.send_all(all)) {
        c.shut(false);
        fail(E_CONNECT, "pipeline: send");
        return;
    }
    for (int i = 0; i < n; i++) {
        reply r;
        bool eof = false;
        if (!c.read_head(&r, &eof)) {
            c.shut(false);
            fail(eof ? E_SHORT_BODY : E_TIMEOUT, "pipeline: answer " + std::to_string(i) + " missing");
            return;
        }
        // The range request is the third of four when present. In a batch of three, the third
        // answer is that of /cds.xml with status 200.
        int want = (i == 2 && n == 4) ? 206 : 200;
        std::string body;
        long long got = 0;
        c.read_body(std::max(r.clen, 0LL), &got, [&](const char *d, size_t k, long long) { body.append(d, k); });
        bool ok = r.status == want;
        if (ok && want == 206) {
            // The body starts at byte 3 of the file and must be 9 - 3 + 1 = 7 bytes long. Together
            // with the check of answer 1, this shows an exchange of answers that the status alone
            // would not.
            verifier v{it.size, 3};
            v(body.data(), body.size(), 0);
            ok = v.bad_at < 0 && body.size() == 7;
        } else if (ok && i == 1) {
            ok = body.find("BrowseResponse") != std::string::npos;
        }
        if (!ok) {
            fail(E_PROTOCOL, "pipeline: answer " + std::to_string(i) + " status " + std::to_string(r.status));
            c.shut(false);
            return;
        }
        // If the server announces a close before the last answer, the connection is dropped here
        // and the next read_head reports an end of stream.
        finish(c, r);
    }
}

// A request that stops in its head or body, then the connection goes.
void drop_request(int port, std::mt19937 &rng) {
    // Uses a connection of its own, so that the client's kept-alive one is not disturbed.
    conn c(port);
    std::string req = browse_request("0", 0, 0, true);
    // From 1 to size - 1, so at least one byte is sent and the request is never complete. The cut
    // can fall in the headers or in the XML.
    size_t cut = 1 + rng() % (req.size() - 1);
    g_req[R_DROPPED]++;
    c.send_all(req.substr(0, cut));
    c.shut((rng() & 1) != 0);
}

// ---- events -----------------------------------------------------------------------

// Receives the NOTIFYs of one client's subscriptions and checks that each
// subscription's sequence numbers start at 0 and only grow.
class listener {
public:
    listener() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port in the address is 0, which lets the system choose a free one; getsockname then
        // tells which, so that the callback URL can name it. Each client can have its own listener
        // this way.
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
            fail(E_CONNECT, "event listener");
        }
        port_ = ntohs(a.sin_port);
        // Started last, when the socket is listening and all members exist: run uses m_ and last_,
        // which are declared after th_ and would not be ready in an initializer.
        th_ = std::thread([this] { run(); });
    }
    ~listener() {
        // The order matters: the thread still polls and accepts on fd_ until it is joined, so the
        // socket is closed after that.
        stop_ = 1;
        th_.join();
        close(fd_);
    }
    int port() const { return port_; }
    // True once an event with this SID was recorded. Locked because the client's thread asks while
    // the listener's thread writes.
    bool saw(const std::string &sid) {
        std::lock_guard<std::mutex> g(m_);
        return last_.count(sid) != 0;
    }

private:
    void run() {
        while (stop_.load() == 0) {
            pollfd p = {fd_, POLLIN, 0};
            // The short wait lets the thread notice stop_ within about 100 ms when no event comes.
            if (poll(&p, 1, 100) <= 0) {
                continue;
            }
            int s = accept(fd_, nullptr, nullptr);
            if (s >= 0) {
                serve(s);
                close(s);
            }
        }
    }
    // Reads one NOTIFY up to the end of its body, answers it and has it judged. Connections are
    // served one after another on the listener's thread, so a stalled sender holds up the others
    // for about 5 seconds at most.
    void serve(int s) {
        std::string in;
        long long deadline = now_ms() + 5000;
        size_t end = std::string::npos;
        long long clen = -1;
        while (now_ms() < deadline) {
            pollfd p = {s, POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) {
                continue;
            }
            char buf[4096];
            ssize_t k = recv(s, buf, sizeof buf, 0);
            if (k <= 0) {
                break;
            }
            in.append(buf, (size_t)k);
            end = in.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t cl = in.find("Content-Length: ");
                clen = cl != std::string::npos ? strtoll(in.c_str() + cl + 16, nullptr, 10) : -1;
                if (clen >= 0 && in.size() >= end + 4 + (size_t)clen) {
                    break;
                }
            }
        }
        // Sent before the message is judged and whatever the verdict, so a malformed event shows
        // up as a notify error and not also as a delivery failure on the server's side.
        const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
        ::send(s, ok, sizeof ok - 1, MSG_NOSIGNAL);
        judge(in, end, clen);
    }
    void judge(const std::string &in, size_t end, long long clen) {
        // Counts every connection accepted, malformed events included.
        g_notifies++;
        size_t sid = in.find("\r\nSID: ");
        size_t seq = in.find("\r\nSEQ: ");
        if (in.compare(0, 7, "NOTIFY ") != 0 || end == std::string::npos || sid == std::string::npos ||
            seq == std::string::npos || clen < 0 || in.size() < end + 4 + (size_t)clen ||
            in.find("<e:propertyset", end) == std::string::npos) {
            fail(E_NOTIFY, "malformed NOTIFY: " + in.substr(0, 120));
            return;
        }
        // The 7 is the length of "\r\nSID: ". The search for the line end starts at sid + 2 to
        // step over the line break that the match itself begins with.
        std::string id = in.substr(sid + 7, in.find("\r\n", sid + 2) - sid - 7);
        long long n = strtoll(in.c_str() + seq + 7, nullptr, 10);
        std::lock_guard<std::mutex> g(m_);
        auto it = last_.find(id);
        // The first event must carry 0 and each later one a higher number. 0, 1, 3 passes, as gaps
        // are allowed; 0, 1, 1 fails, and so does a subscription that begins with 1.
        if ((it == last_.end() && n != 0) || (it != last_.end() && n <= it->second)) {
            fail(E_NOTIFY, "SEQ " + std::to_string(n) + " of " + id + " after " +
                               (it == last_.end() ? std::string("none") : std::to_string(it->second)));
        }
        // Stored even after a failure, so that one wrong number is reported once. Entries stay
        // after an UNSUBSCRIBE, so a late event is still compared with the one before it.
        last_[id] = n;
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> stop_{0};
    std::thread th_;
    std::mutex m_;
    std::map<std::string, long long> last_;
};

// One exchange of the subscription cycle; the reply, or status 0.
reply gena_call(conn &c, const std::string &req) {
    reply r;
    bool eof = false;
    g_req[R_SUB]++;
    if (!c.send_all(req) || !c.read_head(&r, &eof)) {
        c.shut(false);
        fail(eof ? E_SHORT_BODY : E_TIMEOUT, "gena: no answer");
        r.status = 0;
        return r;
    }
    long long got = 0;
    // Drains the body so that the next head starts at the front of the buffer.
    c.read_body(std::max(r.clen, 0LL), &got, [](const char *, size_t, long long) {});
    return r;
}

void subscribe_cycle(conn &c, listener &l, std::mt19937 &rng) {
    reply r = gena_call(c, "SUBSCRIBE /evt/cds HTTP/1.1\r\nHOST: 127.0.0.1\r\nCALLBACK: <http://127.0.0.1:" +
                               std::to_string(l.port()) + "/ev>\r\nNT: upnp:event\r\nTIMEOUT: Second-120\r\n\r\n");
    // Running out of places is acceptable just for a new subscription; the renewal and the
    // UNSUBSCRIBE below must succeed.
    if (r.status == 503) {
        g_err[E_BUSY]++;
        return;
    }
    // A missing header gives an empty string here, which then fails the test for "uuid:".
    std::string sid = r.h["sid"];
    if (r.status != 200 || sid.compare(0, 5, "uuid:") != 0 || r.h["timeout"] != "Second-120") {
        fail(E_BAD_STATUS, "SUBSCRIBE: status " + std::to_string(r.status) + " SID " + sid);
        return;
    }
    // Gives the first event up to 999 ms to arrive and goes on as soon as it was seen. Its absence
    // is not counted as an error, so some subscriptions end before or while their first event is
    // delivered.
    long long until = now_ms() + 200 + (long long)(rng() % 800);
    while (now_ms() < until && !l.saw(sid)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A renewal names the SID and leaves out CALLBACK and NT; the server must answer with the same
    // SID.
    r = gena_call(c, "SUBSCRIBE /evt/cds HTTP/1.1\r\nHOST: 127.0.0.1\r\nSID: " + sid + "\r\nTIMEOUT: Second-300\r\n\r\n");
    if (r.status != 200 || r.h["sid"] != sid) {
        fail(E_BAD_STATUS, "renewal: status " + std::to_string(r.status));
    }
    r = gena_call(c, "UNSUBSCRIBE /evt/cds HTTP/1.1\r\nHOST: 127.0.0.1\r\nSID: " + sid + "\r\n\r\n");
    if (r.status != 200) {
        fail(E_BAD_STATUS, "UNSUBSCRIBE: status " + std::to_string(r.status));
    }
}

// ---- threads ----------------------------------------------------------------------

void client_main(int port, unsigned seed, long long end) {
    // A fixed seed per client repeats the same random numbers from run to run, though timing and
    // the state of the catalog still change what happens.
    std::mt19937 rng(seed);
    conn c(port);
    listener l;
    std::vector<item> found;
    browse_tree(c, port, rng, &found);
    while (now_ms() < end && g_stop_clients.load() == 0) {
        // A draw from 0 to 99 sets the mix: 10% walks, 20% whole files, 25% ranges, 7% HEAD, 10%
        // pipelines, 8% dropped transfers, 4% dropped requests, 8% subscriptions and 8%
        // descriptions.
        int act = (int)(rng() % 100);
        item it;
        if (act < 10) {
            found.clear();
            browse_tree(c, port, rng, &found);
            // Taken after the walk, so that other clients can go on picking files while it runs.
            // The catalog is filled only here; until some client has done so, pick returns false
            // and the actions that need a file send nothing.
            std::lock_guard<std::mutex> g(g_cat_lock);
            g_catalog = found;
        } else if (act < 30) {
            if (pick(rng, &it, false)) {
                stream(c, it, range_case{"", 0, 0, false}, false, -1);
            }
        } else if (act < 55) {
            if (pick(rng, &it, true)) {
                stream(c, it, make_range(rng, it.size), false, -1);
            }
        } else if (act < 62) {
            if (pick(rng, &it, true)) {
                stream(c, it, range_case{"", 0, 0, false}, true, -1);
            }
        } else if (act < 72) {
            pipeline(c, rng);
        } else if (act < 80) {
            if (pick(rng, &it, true) && it.size > 0) {
                // Yields 0 to size - 1, so the transfer is dropped before its last byte. The test
                // for a size above 0 also prevents a division by zero.
                stream(c, it, range_case{"", 0, 0, false}, false, (long long)(rng() % (unsigned)it.size));
            }
        } else if (act < 84) {
            drop_request(port, rng);
        } else if (act < 92) {
            subscribe_cycle(c, l, rng);
        } else {
            fetch_desc(c, (rng() & 1) ? "/description.xml" : "/cms.xml");
        }
        // Closes the connection after about one action in eight, so that new connections are
        // tested as well as long-lived ones.
        if (rng() % 8 == 0) {
            c.shut(false);
        }
    }
}

void host_call(bool ok, const char *what) {
    g_host_calls++;
    if (!ok) {
        fail(E_HOST, std::string(what) + ": " + ormex_last_error());
    }
}

// Unshares and shares the music root again, again and again.
void toggler_main(const tree *t, long long end, unsigned seed) {
    std::mt19937 rng(seed);
    bool shared = true;
    while (now_ms() < end) {
        // The pause of 100 to 399 ms is random, so the removal meets walks and transfers at
        // changing points.
        std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 300));
        if (shared) {
            host_call(ormex_remove_path(t->music.c_str()) == 0, "remove");
        } else {
            host_call(ormex_add_path(t->music.c_str()) >= 0, "add");
        }
        shared = !shared;
    }
    // Leaves the root shared, as it was at the start. Otherwise the heap at the end would be
    // measured with a smaller tree than the one it is compared with.
    if (!shared) {
        host_call(ormex_add_path(t->music.c_str()) >= 0, "add");
    }
}

// Adds a file to the churn root, deletes the oldest, rescans.
void churner_main(const tree *t, long long end, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> files;
    for (int k = 0; k < 6; k++) {
        files.push_back(t->churn + "/c" + std::to_string(k) + ".jpg");
    }
    int next = 6;
    while (now_ms() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150 + rng() % 350));
        // The number goes up for each file, so a name is not used again after its file was
        // deleted.
        std::string f = t->churn + "/c" + std::to_string(next++) + ".jpg";
        host_call(write_file(f, unique_size(-1)), "write");
        files.push_back(f);
        // The folder grows from 6 to 12 files and then stays there. The first deletion comes in
        // the seventh round, when c12 makes 13 and c0 is removed.
        if (files.size() > 12) {
            unlink(files.front().c_str());
            files.erase(files.begin());
        }
        // Runs after the writing and the deletion, on the same thread, so one rescan finds both a
        // complete new file and a missing old one.
        host_call(ormex_rescan() >= 0, "rescan");
    }
}

std::string mib(size_t v) {
    char b[32];
    snprintf(b, sizeof b, "%.2f MiB", (double)v / 1048576.0);
    return b;
}

}  // namespace

int main(int argc, char **argv) {
    int seconds = argc > 1 ? (int)strtol(argv[1], nullptr, 10) : 180;
    int clients = argc > 2 ? (int)strtol(argv[2], nullptr, 10) : 8;
    // Text that is not a number reads as 0 and is refused here as well. Exit code 2 stands for a
    // run that could not begin, 1 for a failed one.
    if (seconds <= 0 || clients <= 0 || clients > 48) {
        fprintf(stderr, "usage: bench_soak [seconds] [clients 1..48]\n");
        return 2;
    }
    tree t;
    if (!make_tree(&t)) {
        fprintf(stderr, "soak: cannot make the tree under /tmp\n");
        return 2;
    }
    // Both settings are made before ormex_start. The shorter event interval suits subscribe_cycle,
    // which waits less than a second for an event.
    ormex_config("ssdp_disable", "1");
    ormex_config("event_moderation_ms", "100");
    size_t heap_before = heap_in_use();
    const char *roots[] = {t.videos.c_str(), t.music.c_str(), t.churn.c_str(), t.single.c_str()};
    if (ormex_start("127.0.0.1", 0, "Soak", roots, 4) != 0) {
        fprintf(stderr, "soak: start failed: %s\n", ormex_last_error());
        return 2;
    }
    // The server was started with port 0, so the actual port has to be asked for.
    int port = ormex_http_port();
    // The reference for the final comparison: taken with the server running and before any client
    // thread exists.
    size_t heap_start = heap_in_use();
    long long t0 = now_ms();
    long long end = t0 + seconds * 1000LL;
    std::vector<std::thread> th;
    for (int i = 0; i < clients; i++) {
        // Each client gets its own seed, 1000 upward, so that they do not all do the same thing in
        // step.
        th.emplace_back(client_main, port, 1000u + (unsigned)i, end);
    }
    std::thread tog(toggler_main, &t, end, 7u);
    std::thread churn(churner_main, &t, end, 11u);
    size_t heap_peak = heap_start;
    std::vector<size_t> samples;
    // Samples twice a second, so the reported peak is the highest sample and a shorter spike can
    // be missed.
    while (now_ms() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        size_t h = heap_in_use();
        heap_peak = std::max(heap_peak, h);
        samples.push_back(h);
    }
    // The clients go first and then the host threads; each ends after its current action, so this
    // can take a while past the end time. Joining also frees the clients' own buffers, which the
    // heap figure would otherwise include.
    for (auto &x : th) {
        x.join();
    }
    tog.join();
    churn.join();
    // No lock is needed, as the threads that used the catalog have ended. Its memory belongs to
    // the test and must be given back before the last measurement.
    g_catalog.clear();
    g_catalog.shrink_to_fit();
    // Leaves the server a second to notice the closed connections and release what belongs to
    // them.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    size_t heap_end = heap_in_use();
    // Includes the joining and the second of waiting above, so the rates in the report come out
    // slightly low.
    long long elapsed = now_ms() - t0;
    long long stop0 = now_ms();
    ormex_stop();
    long long stop_ms = now_ms() - stop0;
    size_t heap_after = heap_in_use();
    // After ormex_stop, so the server does not see its roots disappear while it runs.
    bench_scratch_remove(t.dir);

    long long reqs = 0;
    printf("soak: %lld s, %d clients, 2 host threads, port %d\n", elapsed / 1000, clients, port);
    printf("requests answered or cut:");
    for (int k = 0; k < R_COUNT; k++) {
        printf(" %s %lld", REQ_NAMES[k], g_req[k].load());
        reqs += g_req[k].load();
    }
    printf("\nrequests in all %lld (%.0f/s); bytes verified %lld (%.1f MiB/s); events received %lld; host calls %lld\n",
           reqs, reqs * 1000.0 / (double)elapsed, g_bytes.load(), g_bytes.load() / 1048576.0 * 1000.0 / (double)elapsed,
           g_notifies.load(), g_host_calls.load());
    bool pass = true;
    printf("errors:");
    for (int k = 0; k < E_COUNT; k++) {
        printf(" %s %lld%s", KINDS[k].name, g_err[k].load(), KINDS[k].fatal ? "" : " (tolerated)");
        if (KINDS[k].fatal && g_err[k].load() != 0) {
            pass = false;
        }
    }
    // The heap may hold caches the run warmed, but it must come back close to
    // where it started once the clients are gone: growth of more than a
    // quarter or 4 MiB over the start means something accumulates per request.
    size_t bound = heap_start + std::max<size_t>(heap_start / 4, (size_t)4 << 20);
    size_t mid = samples.empty() ? heap_start : samples[samples.size() / 2];
    printf("\nheap in use: before start %s, start %s, middle %s, peak %s, end %s (bound %s), after stop %s\n",
           mib(heap_before).c_str(), mib(heap_start).c_str(), mib(mid).c_str(), mib(heap_peak).c_str(),
           mib(heap_end).c_str(), mib(bound).c_str(), mib(heap_after).c_str());
    printf("ormex_stop took %lld ms\n", stop_ms);
    // With a start of 8 MiB the bound is 12 MiB, as the fixed 4 MiB exceed the quarter; with 40
    // MiB it is 50 MiB, where the quarter is larger. The peak is reported but not judged.
    if (heap_end > bound) {
        printf("soak: heap grew from %s to %s\n", mib(heap_start).c_str(), mib(heap_end).c_str());
        pass = false;
    }
    // A run without errors proves nothing if hardly anything was requested, so at least one whole
    // GET, one range, one Browse and some verified bytes are required.
    if (g_req[R_GET].load() == 0 || g_req[R_RANGE].load() == 0 || g_req[R_BROWSE].load() == 0 || g_bytes.load() == 0) {
        printf("soak: too little traffic to judge\n");
        pass = false;
    }
    printf("result: %s\n", pass ? "PASS" : "FAIL");
    return pass ? 0 : 1;
}
