// Event subscriptions against a running server on 127.0.0.1, with callback
// servers of the test's own on loopback: SUBSCRIBE, renewal, UNSUBSCRIBE
// and their failure answers, the initial event, moderated change events,
// delivery results, expiry, the slot held until the initial event, a stop
// in the middle of slow sends, the answer deadline, and the callback
// readers. Callbacks off the server's segment are refused inside a private
// network namespace, so no test ever sends to an address outside loopback.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "content_tree.h"
#include "ormex_internal.h"
#include "netns.h"
#include "server_client.h"

using srvtest::client;
using srvtest::now_ms;
using srvtest::response;

namespace {

// The default reply of cb_server. Its 2xx status makes the delivery count as a success, so a test
// scripts another answer only where it wants a failure or an odd form.
const char OK_ANSWER[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
// BODY_HEAD and BODY_TAIL are compared byte for byte with what the server sends, down to the line
// feed after the XML declaration and the one at the end. A change of blanks in the server's output
// fails the body checks.
const char BODY_HEAD[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">";
const char BODY_TAIL[] = "</e:propertyset>\n";

// One NOTIFY as a callback server received it.
struct notify {
    std::string line;  // the request line
    std::string head;  // request line and headers, with the empty line
    // A header that occurs twice keeps its first value, because parse_headers uses emplace.
    std::map<std::string, std::string> h;  // lower-case names
    std::string body;
    long long at = 0;  // now_ms at arrival
    // Looks up by the lower-case name. An absent header and an empty one both give "", so a test
    // on "" can't tell them apart.
    std::string get(const std::string &n) const {
        auto it = h.find(n);
        return it == h.end() ? std::string() : it->second;
    }
};

std::string lower(std::string s) {
    for (char &c : s) {
        // The cast matters for bytes above 0x7f: tolower on a negative char is undefined.
        c = (char)tolower((unsigned char)c);
    }
    return s;
}

std::string upper(std::string s) {
    for (char &c : s) {
        c = (char)toupper((unsigned char)c);
    }
    return s;
}

using netns::sin_of;

// A listening TCP socket on ip with a system-chosen port; -1 on failure.
int listen_on(const char *ip, int *port) {
    // The port 0 asks the system for a free port, which getsockname then reads back. The caller
    // owns the returned descriptor, and *port is written only on success. The backlog of 64 lets
    // connections complete even when nobody calls accept, which the silent callback servers depend
    // on.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in a = sin_of(ip, 0);
    socklen_t len = sizeof a;
    // The order counts: getsockname overwrites a with the bound address, so the port read below is
    // the chosen one and no longer 0. Any failing step skips the rest and closes the socket.
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

// A port on 127.0.0.1 where nothing listens: connections are refused.
int refusing_port() {
    // Opens and closes a listener to learn a port number that was free a moment ago. A connection
    // to it on loopback fails at once, so tests with failing callbacks need not wait for an answer
    // time.
    int port = 0;
    int fd = listen_on("127.0.0.1", &port);
    close(fd);
    return port;
}

// Sends one NOTIFY with the property elements props to the subscriber es
// and waits for its end, through a delivery pool of one job: the path of
// every event. 0 when it answered with a 2xx status, else -1.
int gena_send(const evsub_t *es, const char *props) {
    // The job and the pool live on this stack frame, so the delivery has to be over before the
    // return. The loop drives the pool until it is idle or 400 rounds are used up, and the abort
    // ends whatever is still under way then.
    gena_job job;
    gena_pool p;
    gena_pool_init(&p, &job, 1);
    gena_queue(&p, es, props, 0);
    for (int i = 0; i < 400 && gena_pool_busy(&p); i++) {
        gena_drive(&p, GENA_POLL_MS);
    }
    gena_pool_abort(&p);
    return p.last_ok ? 0 : -1;
}

// A callback server: accepts one connection at a time, reads one NOTIFY,
// records it and answers with the next scripted answer (OK_ANSWER when the
// script has run out), or in drip mode trickles a status line without a
// line feed, one byte every 300 ms. Every wait is bounded.
class cb_server {
public:
    // The thread starts as the last step, when the members already have their initial values,
    // because run() reads fd_ and stop_ at once. If listening fails, port stays 0 and no thread is
    // started.
    explicit cb_server(const char *ip = "127.0.0.1", bool drip = false) : drip_(drip) {
        fd_ = listen_on(ip, &port);
        if (fd_ >= 0) {
            th_ = std::thread([this] { run(); });
        }
    }
    // Stop, join and close must keep this order. Closing the socket first would leave run()
    // polling a descriptor that is closed or already reused. The join also comes before the mutex
    // and the vectors are destroyed. It takes about 50 ms when the thread is polling and up to 300
    // ms in the middle of a trickle.
    ~cb_server() {
        stop_ = true;
        if (th_.joinable()) {
            th_.join();
        }
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    // The thread holds this object's address and the object owns a socket, so a copy would share
    // both.
    cb_server(const cb_server &) = delete;
    cb_server &operator=(const cb_server &) = delete;

    // The answers are matched by arrival number: entry 0 goes to the first NOTIFY, which after a
    // subscription is the initial event.
    void script(const std::vector<std::string> &answers) {
        std::lock_guard<std::mutex> g(m_);
        answers_ = answers;
    }
    size_t count() {
        std::lock_guard<std::mutex> g(m_);
        return got_.size();
    }
    // Returns a copy taken under the lock, since the server thread may grow got_ at any moment. An
    // index past the end gives an empty notify, so a comparison fails instead of reading out of
    // range.
    notify at(size_t i) {
        std::lock_guard<std::mutex> g(m_);
        return i < got_.size() ? got_[i] : notify();
    }
    // True once n NOTIFYs have arrived within timeout_ms.
    bool wait_for(size_t n, int timeout_ms) {
        long long end = now_ms() + timeout_ms;
        while (count() < n && now_ms() < end) {
            usleep(5000);
        }
        // Counts once more after the loop, so a NOTIFY that arrives during the last sleep is still
        // seen.
        return count() >= n;
    }

    int port = 0;

private:
    void run() {
        while (!stop_) {
            // Waits in slices of 50 ms so that stop_ is noticed even when no connection ever
            // comes.
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) {
                continue;
            }
            // Connections are served one after the other on this thread. A second sender waits in
            // the backlog until the first one has been answered and closed.
            serve(c);
            close(c);
        }
    }
    // Receives into buf until it holds n bytes or the deadline passes.
    bool recv_until(int c, std::string *buf, size_t n, long long end) {
        // n is the total size wanted in buf, not the number of further bytes. One recv may bring
        // more than that, and the surplus stays in buf.
        while (buf->size() < n && now_ms() < end && !stop_) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            char tmp[4096];
            ssize_t r = recv(c, tmp, sizeof tmp, 0);
            if (r <= 0) {
                return false;
            }
            buf->append(tmp, (size_t)r);
        }
        return buf->size() >= n;
    }
    void serve(int c) {
        long long end = now_ms() + 3000;
        std::string buf;
        size_t he = std::string::npos;
        // Asks for one byte more than it has, takes whatever arrives, and searches again for the
        // empty line. A connection that ends or times out before that line is not recorded, so
        // count() covers only requests with a complete head.
        while ((he = buf.find("\r\n\r\n")) == std::string::npos) {
            if (!recv_until(c, &buf, buf.size() + 1, end)) {
                return;
            }
        }
        notify n;
        // The arrival time is taken once the head is complete, before the body is awaited.
        n.at = now_ms();
        n.head = buf.substr(0, he + 4);
        n.line = n.head.substr(0, n.head.find("\r\n"));
        parse_headers(&n);
        // Without a Content-Length header strtoul reads "" as 0, and no body is awaited.
        size_t want = (size_t)strtoul(n.get("content-length").c_str(), nullptr, 10);
        // With the empty line found at he = 200 and a length of 50, the buffer must reach 254
        // bytes. The result is ignored on purpose: a body cut short is recorded as it came and
        // then fails the test's comparison.
        recv_until(c, &buf, he + 4 + want, end);
        n.body = buf.substr(he + 4);
        std::string ans;
        {
            std::lock_guard<std::mutex> g(m_);
            // The size before the push is the number of this NOTIFY, so it picks the matching
            // answer. The record becomes visible before the answer is sent: once wait_for returns,
            // the server may not have seen the status yet, and tests that depend on it poll the
            // slot with eventually.
            ans = got_.size() < answers_.size() ? answers_[got_.size()] : OK_ANSWER;
            got_.push_back(n);
        }
        if (drip_) {
            trickle(c);
            return;
        }
        send(c, ans.data(), ans.size(), MSG_NOSIGNAL);
    }
    // The status code is complete after twelve bytes, yet the line never ends, so a reader that
    // waits for the line feed gets no result. When the peer has closed, a send fails and ends the
    // loop; MSG_NOSIGNAL keeps that from raising SIGPIPE.
    void trickle(int c) {
        const std::string line = "HTTP/1.1 200 OK                              ";
        for (size_t i = 0; i < line.size() && !stop_; i++) {
            if (send(c, line.data() + i, 1, MSG_NOSIGNAL) != 1) {
                return;
            }
            usleep(300000);
        }
    }
    static void parse_headers(notify *n) {
        // The head always ends with an empty line, so this find can't miss and p starts at the
        // first header. An empty line, where e equals p, ends the loop.
        size_t p = n->head.find("\r\n") + 2;
        while (p < n->head.size()) {
            size_t e = n->head.find("\r\n", p);
            if (e == std::string::npos || e == p) {
                break;
            }
            std::string l = n->head.substr(p, e - p);
            // The name ends at the first colon, so "SID: uuid:x" gives "sid" and "uuid:x". Blanks
            // in front of the value are dropped, blanks behind it are kept, and a line without a
            // colon is skipped.
            size_t colon = l.find(':');
            if (colon != std::string::npos) {
                size_t b = l.find_first_not_of(' ', colon + 1);
                n->h.emplace(lower(l.substr(0, colon)), b == std::string::npos ? "" : l.substr(b));
            }
            p = e + 2;
        }
    }

    int fd_ = -1;
    bool drip_;
    // Written by the destructor on the test's thread and read by the server thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread th_;
    // Guards answers_ and got_, which both threads use. The other fields need no lock: fd_, port
    // and drip_ are set before the thread starts and don't change while it runs.
    std::mutex m_;
    std::vector<std::string> answers_;
    std::vector<notify> got_;
};

std::string callback(int port, const std::string &path = "/cb", const char *ip = "127.0.0.1") {
    return "CALLBACK: <http://" + std::string(ip) + ":" + std::to_string(port) + path + ">";
}

// Each entry of hdrs is one header line without its line end. The closing empty line is added
// here.
std::string request(const std::string &method, const std::string &path,
                    const std::vector<std::string> &hdrs) {
    std::string r = method + " " + path + " HTTP/1.1\r\nHOST: 127.0.0.1\r\n";
    for (const std::string &h : hdrs) {
        r += h + "\r\n";
    }
    return r + "\r\n";
}

// Looks for b only after the end of a. The text "<missing>" stands for either mark not being
// found, so a missing element can't pass for an empty one.
std::string between(const std::string &s, const std::string &a, const std::string &b) {
    size_t i = s.find(a);
    if (i == std::string::npos) {
        return "<missing>";
    }
    i += a.size();
    size_t j = s.find(b, i);
    return j == std::string::npos ? "<missing>" : s.substr(i, j - i);
}

// The expected body of a content event. The initial event has an empty updates text, and its two
// properties must come in this order.
std::string cds_body(unsigned suid, const std::string &updates) {
    return std::string(BODY_HEAD) + "<e:property><SystemUpdateID>" + std::to_string(suid) +
           "</SystemUpdateID></e:property><e:property><ContainerUpdateIDs>" + updates +
           "</ContainerUpdateIDs></e:property>" + BODY_TAIL;
}

// ContainerUpdateIDs of a change event as id -> uid, and whether every id
// appeared only once.
std::map<std::string, unsigned> updates_of(const notify &n, bool *unique) {
    // The list is flat: "0,7,12,8" splits into four parts and becomes 0 -> 7 and 12 -> 8. An empty
    // text gives no parts at all, while a trailing comma as in "0,7," gives an empty third part.
    // That makes the count odd, and unique becomes false.
    std::string t = between(n.body, "<ContainerUpdateIDs>", "</ContainerUpdateIDs>");
    std::vector<std::string> parts;
    size_t p = 0;
    while (!t.empty() && p <= t.size()) {
        size_t c = t.find(',', p);
        parts.push_back(t.substr(p, c == std::string::npos ? std::string::npos : c - p));
        if (c == std::string::npos) {
            break;
        }
        p = c + 1;
    }
    // An odd number of parts can't be pairs, so unique starts out false for it. The text
    // "<missing>" is a single part and is caught the same way.
    std::map<std::string, unsigned> m;
    *unique = parts.size() % 2 == 0;
    for (size_t i = 0; i + 1 < parts.size(); i += 2) {
        *unique = *unique && m.count(parts[i]) == 0;
        // When an id does repeat, the later uid replaces the earlier one and unique already
        // records the repetition.
        m[parts[i]] = (unsigned)strtoul(parts[i + 1].c_str(), nullptr, 10);
    }
    return m;
}

// Gives 0 when the element is missing, because strtoul finds no digits in "<missing>".
unsigned suid_of(const notify &n) {
    return (unsigned)strtoul(between(n.body, "<SystemUpdateID>", "</SystemUpdateID>").c_str(),
                             nullptr, 10);
}

// A copy of the used slot with this SID; used is 0 when there is none.
evsub_t slot_of(const std::string &sid) {
    // The table belongs to g_lock. Handing out a copy lets a test compare fields later without
    // holding the lock and without seeing changes made by the event thread.
    plat_guard g(&g_lock);
    for (const evsub_t &e : g_evsubs) {
        if (e.used && sid == e.sid) {
            return e;
        }
    }
    // All fields are zero here, so fails or seq equal to 0 doesn't show that the slot exists.
    // Check used for that.
    evsub_t none;
    memset(&none, 0, sizeof none);
    return none;
}

// True once pred holds within timeout_ms (checked every 5 ms).
template <class F>
bool eventually(F pred, int timeout_ms) {
    // pred may be called again after it was true once, so it must be repeatable. It runs without a
    // lock, and the predicates used here take g_lock on their own.
    long long end = now_ms() + timeout_ms;
    while (!pred() && now_ms() < end) {
        usleep(5000);
    }
    return pred();
}

// True once the pending changes have been taken over for announcement. It says nothing about
// whether a subscriber has received them.
bool changes_taken() {
    plat_guard g(&g_lock);
    return g_content.dirty == 0;
}

class Gena : public ::testing::Test {
protected:
    // The moderation setting is reset here as well as in TearDown, because several tests set it to
    // "0" and would otherwise pass that on to the next one.
    void SetUp() override {
        ormex_config("event_moderation_ms", nullptr);
        tree.file("x/a.mp3", 10);
        tree.file("y/b.mp3", 10);
        const char *roots[] = {tree.root.c_str()};
        port = srvtest::start_server(roots, 1, "4");
        // A fatal failure here keeps the test body from running, while TearDown still runs.
        ASSERT_GT(port, 0) << ormex_last_error();
        // The start's own change is announced before any test subscribes.
        ASSERT_TRUE(eventually(changes_taken, 1000));
    }
    void TearDown() override {
        // The server is stopped before the fixture's members are destroyed, so the two trees
        // outlive it.
        ormex_stop();
        ormex_config("event_moderation_ms", nullptr);
    }

    // One request from 127.0.0.<from> (0: the system's choice).
    response ask(const std::string &req, int from = 0) {
        // The client connects on construction. For a chosen source address that connection is
        // given up and replaced by one from 127.0.0.<from>, since the server counts subscriptions
        // by the address that asks.
        client c(port);
        if (from != 0) {
            c.shut();
            c.fd = srvtest::connect_from(port, from, 0);
        }
        return c.ask(req, 3000);
    }
    // cb is a complete header line as callback() builds it, not a bare URL. An empty tmo leaves
    // the TIMEOUT header out.
    response subscribe(const std::string &cb, const std::string &tmo = "Second-300",
                       const std::string &path = "/evt/cds", int from = 0) {
        std::vector<std::string> h = {"NT: upnp:event", cb};
        if (!tmo.empty()) {
            h.push_back("TIMEOUT: " + tmo);
        }
        return ask(request("SUBSCRIBE", path, h), from);
    }
    // A subscription whose initial event has arrived at cb; its SID.
    std::string subscribed(cb_server &cb, size_t initial_no) {
        // initial_no is the total number of NOTIFYs that cb must have, so 1 for a fresh server.
        // The checks are EXPECTs because ASSERT can't be used in a function that returns a value.
        response r = subscribe(callback(cb.port));
        EXPECT_EQ(200, r.status) << r.head;
        EXPECT_TRUE(cb.wait_for(initial_no, 1000));
        return r.get("sid");
    }
    // Shares one more folder: a change of container "0".
    void add_root(int k) {
        // k must be new within a test, since it names the folder. The folder lies in extra and not
        // in tree, so sharing it adds a root and leaves the containers of tree as they are. A
        // failed ASSERT leaves this helper only, not the calling test.
        std::string d = "r" + std::to_string(k);
        extra.file(d + "/c.mp3", 10);
        ASSERT_GE(ormex_add_path(extra.p(d).c_str()), 0) << ormex_last_error();
    }
    std::string id_of(const std::string &rel) {
        return ormex_object_id_for_path(("D:" + tree.root + "|" + rel).c_str());
    }

    tmp_tree tree;
    tmp_tree extra;
    int port = -1;
};

// ---- readers --------------------------------------------------------------

TEST(GenaParse, Callback) {
    // 255 characters with the slash, the longest path that fits the 256-byte buffer with its
    // terminating zero. The row with a slash and 255 letters is one too long.
    const std::string p255 = "/" + std::string(254, 'a');
    // host, port and path are read only for rows that must succeed. Some rows mark a limit: five
    // port digits are taken and six are not, even when the value is 80 in both. An address part
    // such as "010" is decimal 10, not octal 8.
    struct row {
        std::string v;
        bool ok;
        const char *host;
        int port;
        std::string path;
    } rows[] = {
        {"<http://192.168.1.20:49152/evt/abc>", true, "192.168.1.20", 49152, "/evt/abc"},
        {"<http://10.0.0.1>", true, "10.0.0.1", 80, "/"},
        {"<http://10.0.0.1:8080>", true, "10.0.0.1", 8080, "/"},
        {"<http://10.0.0.1/>", true, "10.0.0.1", 80, "/"},
        {"<http://1.2.3.4/a><http://5.6.7.8/b>", true, "1.2.3.4", 80, "/a"},
        {"junk <http://1.2.3.4:1/a?b=c> tail>", true, "1.2.3.4", 1, "/a?b=c"},
        {"<http://1.2.3.4:65535/x>", true, "1.2.3.4", 65535, "/x"},
        {"<http://1.2.3.4:00080/x>", true, "1.2.3.4", 80, "/x"},
        {"<http://010.000.000.001/x>", true, "10.0.0.1", 80, "/x"},
        {"<http://1.2.3.4" + p255 + ">", true, "1.2.3.4", 80, p255},
        {"<http://1.2.3.4/caf\xc3\xa9>", true, "1.2.3.4", 80, "/caf\xc3\xa9"},
        {"<http://tv.local/x>", false, "", 0, ""},
        {"<http://1.2.3.4:0/x>", false, "", 0, ""},
        {"<http://1.2.3.4:65536/x>", false, "", 0, ""},
        {"<http://1.2.3.4:000080/x>", false, "", 0, ""},
        {"<http://1.2.3.4:/x>", false, "", 0, ""},
        {"<http://1.2.3.4:>", false, "", 0, ""},
        {"<http://1.2.3.4:80x/>", false, "", 0, ""},
        {"<HTTP://1.2.3.4/>", false, "", 0, ""},
        {"<https://1.2.3.4/>", false, "", 0, ""},
        {"<http://1.2.3.4/" + std::string(255, 'a') + ">", false, "", 0, ""},
        {"<http://[::1]/>", false, "", 0, ""},
        {"<http:///x>", false, "", 0, ""},
        {"<http://1.2.3.4?q>", false, "", 0, ""},
        {"<http://" + std::string(32, '1') + "/>", false, "", 0, ""},
        {"http://1.2.3.4/", false, "", 0, ""},
        {"<http://1.2.3.4/", false, "", 0, ""},
        {"<http>", false, "", 0, ""},
        {"", false, "", 0, ""},
        // Bytes that would let a subscriber write its own NOTIFY request line
        // or headers.
        {"<http://1.2.3.4/a b>", false, "", 0, ""},
        {"<http://1.2.3.4/a\tb>", false, "", 0, ""},
        {"<http://1.2.3.4/a\r\nX-Evil: 1>", false, "", 0, ""},
        {"<http://1.2.3.4/a\x01>", false, "", 0, ""},
        {"<http://1.2.3.4/a\x7f>", false, "", 0, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.v);
        // The sizes are part of what is tested: a host text of 32 digits would need 33 bytes with
        // its zero, so it must be refused and not written.
        char host[32] = "";
        char path[256] = "";
        int port = -1;
        int rc = parse_callback(r.v.c_str(), host, &port, path);
        ASSERT_EQ(r.ok ? 0 : -1, rc);
        if (r.ok) {
            EXPECT_STREQ(r.host, host);
            EXPECT_EQ(r.port, port);
            EXPECT_EQ(r.path, path);
        }
    }
    // A null header has to be refused before any output pointer is touched, as those are null too.
    EXPECT_EQ(-1, parse_callback(nullptr, nullptr, nullptr, nullptr));
}

// Three outcomes are covered. No value, "infinite", or a text that doesn't start with "Second-" in
// any case gives 1800. A number is limited to 60 to 3600, so 30 becomes 60 and 86400 becomes 3600,
// and a number too large to represent also ends at 3600. A "Second-" without digits behind it
// lands at the lower limit.
TEST(GenaParse, Timeout) {
    struct row {
        const char *v;
        int want;
    } rows[] = {
        {nullptr, 1800},          {"infinite", 1800},      {"Second-infinite", 1800},
        {"SECOND-INFINITE", 1800}, {"300", 1800},          {"Minute-5", 1800},
        {"Second-30", 60},        {"Second-60", 60},       {"Second-61", 61},
        {"Second-0", 60},         {"Second--5", 60},       {"Second-", 60},
        {"Second-abc", 60},       {"Second-3599", 3599},   {"Second-3600", 3600},
        {"Second-86400", 3600},   {"Second-99999999999999999999", 3600},
        {"second-300", 300},      {"Second-300abc", 300},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.v != nullptr ? r.v : "(absent)");
        EXPECT_EQ(r.want, parse_timeout(r.v));
    }
}

// The result is in network byte order, as inet_pton writes it. A text that is no address leaves 0.
uint32_t addr(const char *ip) {
    uint32_t a = 0;
    inet_pton(AF_INET, ip, &a);
    return a;
}

// No traffic: only the decision. A loopback bind admits the loopback
// network whether or not an interface carries the bind address.
TEST(GenaParse, SegmentOfTheBindAddress) {
    EXPECT_EQ(1, callback_on_segment(addr("127.0.0.1"), addr("127.0.0.1")));
    EXPECT_EQ(1, callback_on_segment(addr("127.0.0.1"), addr("127.200.1.1")));
    EXPECT_EQ(1, callback_on_segment(addr("127.0.0.2"), addr("127.5.5.5")));
    EXPECT_EQ(0, callback_on_segment(addr("127.0.0.1"), addr("128.0.0.1")));
    EXPECT_EQ(0, callback_on_segment(addr("127.0.0.1"), addr("192.168.1.20")));
    EXPECT_EQ(0, callback_on_segment(addr("127.0.0.1"), addr("10.0.0.1")));
}

// ---- subscriptions --------------------------------------------------------

TEST_F(Gena, InitialEventCarriesSeqZeroAndTheCounter) {
    cb_server cb;
    // Taken before the request, so the limit of 250 ms below covers the answer and the delivery
    // together.
    long long t0 = now_ms();
    response r = subscribe(callback(cb.port, "/evt/abc"), "Second-300");
    ASSERT_EQ(200, r.status) << r.head;
    std::string sid = r.get("sid");
    // Five characters for "uuid:" and 36 for the UUID text.
    EXPECT_EQ(41u, sid.size());
    EXPECT_EQ(0u, sid.rfind("uuid:", 0));
    EXPECT_EQ("Second-300", r.get("timeout"));
    EXPECT_EQ("0", r.get("content-length"));
    EXPECT_FALSE(r.has("content-type"));
    EXPECT_NE(std::string::npos, r.head.find("\r\nTIMEOUT: Second-300\r\nConnection: keep-alive\r\n\r\n"));

    ASSERT_TRUE(cb.wait_for(1, 1000));
    notify n = cb.at(0);
    EXPECT_LT(n.at - t0, 250) << "the initial event follows the answer at once";
    EXPECT_EQ("NOTIFY /evt/abc HTTP/1.1", n.line);
    EXPECT_EQ("127.0.0.1:" + std::to_string(cb.port), n.get("host"));
    EXPECT_EQ("text/xml; charset=\"utf-8\"", n.get("content-type"));
    EXPECT_EQ("upnp:event", n.get("nt"));
    EXPECT_EQ("upnp:propchange", n.get("nts"));
    EXPECT_EQ(sid, n.get("sid"));
    EXPECT_EQ("0", n.get("seq"));
    EXPECT_EQ("close", n.get("connection"));
    EXPECT_EQ(std::to_string(n.body.size()), n.get("content-length"));
    // The initial event tells the present counter and an empty container list, because nothing has
    // changed for this subscriber yet.
    EXPECT_EQ(cds_body((unsigned)ormex_system_update_id(), ""), n.body);
    EXPECT_EQ(1, ormex_subscriber_count());

    usleep(200000);
    EXPECT_EQ(1u, cb.count()) << "no change, no second event";
}

TEST_F(Gena, TimeoutGranted) {
    // Only the granted time matters here, so the callbacks may refuse. The answer doesn't depend
    // on the delivery that follows it.
    int refused = refusing_port();
    struct row {
        std::string hdr;  // empty: no TIMEOUT header
        const char *granted;
    } rows[] = {
        {"Second-30", "Second-60"},     {"Second-60", "Second-60"},
        {"Second-1800", "Second-1800"}, {"Second-3600", "Second-3600"},
        {"Second-86400", "Second-3600"}, {"Second-infinite", "Second-1800"},
        {"infinite", "Second-1800"},    {"300", "Second-1800"},
        {"", "Second-1800"},
    };
    int host = 10;
    for (const row &rw : rows) {
        SCOPED_TRACE(rw.hdr);
        std::string ip = "127.0.0." + std::to_string(host);  // each within its address's limits
        response r = subscribe(callback(refused, "/cb", ip.c_str()), rw.hdr, "/evt/cds", host++);
        ASSERT_EQ(200, r.status);
        EXPECT_EQ(rw.granted, r.get("timeout"));
    }
    response r = subscribe(callback(refused), "Second-60");
    evsub_t e = slot_of(r.get("sid"));
    ASSERT_EQ(1, e.used);
    // Both times are unsigned, so an expiry already in the past would wrap to a huge number and
    // fail the upper limit. The lower limit allows a second between the grant and this reading.
    uint64_t left = e.expires - plat_now_ms();
    EXPECT_GT(left, 59000u);
    EXPECT_LE(left, 60000u);
}

TEST_F(Gena, RenewalMovesOnlyTheExpiry) {
    cb_server cb;
    std::string sid = subscribed(cb, 1);
    evsub_t before = slot_of(sid);
    response r = ask(request("SUBSCRIBE", "/evt/cds", {"SID: " + sid, "TIMEOUT: Second-3000"}));
    ASSERT_EQ(200, r.status) << r.head;
    EXPECT_EQ(sid, r.get("sid"));
    EXPECT_EQ("Second-3000", r.get("timeout"));
    evsub_t after = slot_of(sid);
    // Going from 300 to 3000 seconds moves the expiry by about 2700 seconds. Asking for 2600
    // leaves room for the time the test itself takes.
    EXPECT_GT(after.expires, before.expires + 2600 * 1000u);
    EXPECT_EQ(before.seq, after.seq);
    EXPECT_STREQ(before.path, after.path);

    // The two kinds of failure are kept apart: a renewal that also carries NT or CALLBACK
    // contradicts itself and gets 400, while a SID that names no slot of this service gets 412.
    // SIDs are compared with their case.
    struct row {
        const char *name;
        std::string path;
        std::vector<std::string> hdrs;
        int status;
    } rows[] = {
        {"SID with CALLBACK", "/evt/cds", {"SID: " + sid, callback(cb.port)}, 400},
        {"SID with NT", "/evt/cds", {"SID: " + sid, "NT: upnp:event"}, 400},
        {"unknown SID", "/evt/cds", {"SID: uuid:00000000-0000-4000-8000-000000000000"}, 412},
        {"SID in upper case", "/evt/cds", {"SID: " + upper(sid)}, 412},
        {"SID of the other service", "/evt/cms", {"SID: " + sid}, 412},
    };
    for (const row &rw : rows) {
        SCOPED_TRACE(rw.name);
        EXPECT_EQ(rw.status, ask(request("SUBSCRIBE", rw.path, rw.hdrs)).status);
    }
    usleep(150000);
    EXPECT_EQ(1u, cb.count()) << "a renewal sends nothing";
}

TEST_F(Gena, UnsubscribeAndRefusedSubscriptions) {
    cb_server cb;
    std::string sid = subscribed(cb, 1);
    // The rows run while one good subscription exists. The count of 1 after them shows that no
    // refused SUBSCRIBE took a slot and no refused UNSUBSCRIBE released the good one.
    struct row {
        const char *name;
        std::string req;
        int status;
    } rows[] = {
        {"no header at all", "SUBSCRIBE /evt/cds HTTP/1.0\r\n\r\n", 412},
        {"no header, UNSUBSCRIBE", "UNSUBSCRIBE /evt/cds HTTP/1.0\r\n\r\n", 412},
        {"NT missing", request("SUBSCRIBE", "/evt/cds", {callback(cb.port)}), 412},
        {"NT in upper case", request("SUBSCRIBE", "/evt/cds", {"NT: UPNP:EVENT", callback(cb.port)}), 412},
        {"CALLBACK missing", request("SUBSCRIBE", "/evt/cds", {"NT: upnp:event"}), 412},
        {"host name", request("SUBSCRIBE", "/evt/cds", {"NT: upnp:event", "CALLBACK: <http://localhost:80/>"}), 412},
        {"blank in the path", request("SUBSCRIBE", "/evt/cds", {"NT: upnp:event", callback(cb.port, "/a b")}), 412},
        {"DEL in the path: a control byte in a header", request("SUBSCRIBE", "/evt/cds", {"NT: upnp:event", callback(cb.port, "/a\x7f")}), 400},
        {"unknown event path", request("SUBSCRIBE", "/evt/xyz", {"NT: upnp:event", callback(cb.port)}), 404},
        {"UNSUBSCRIBE without SID", request("UNSUBSCRIBE", "/evt/cds", {callback(cb.port)}), 412},
        {"UNSUBSCRIBE with NT", request("UNSUBSCRIBE", "/evt/cds", {"SID: " + sid, "NT: upnp:event"}), 400},
        {"UNSUBSCRIBE with CALLBACK", request("UNSUBSCRIBE", "/evt/cds", {"SID: " + sid, callback(cb.port)}), 400},
        {"UNSUBSCRIBE at the other service", request("UNSUBSCRIBE", "/evt/cms", {"SID: " + sid}), 412},
    };
    for (const row &rw : rows) {
        SCOPED_TRACE(rw.name);
        EXPECT_EQ(rw.status, ask(rw.req).status);
    }
    EXPECT_EQ(1, ormex_subscriber_count());

    response r = ask(request("UNSUBSCRIBE", "/evt/cds", {"SID: " + sid}));
    EXPECT_EQ(200, r.status);
    EXPECT_FALSE(r.has("sid"));
    EXPECT_FALSE(r.has("timeout"));
    EXPECT_EQ(0, ormex_subscriber_count());
    // The SID is dead as soon as the first UNSUBSCRIBE is answered, for a second one and for a
    // renewal alike.
    EXPECT_EQ(412, ask(request("UNSUBSCRIBE", "/evt/cds", {"SID: " + sid})).status);
    EXPECT_EQ(412, ask(request("SUBSCRIBE", "/evt/cds", {"SID: " + sid})).status);
    usleep(100000);
    EXPECT_EQ(1u, cb.count()) << "refused subscriptions get no events";
}

TEST_F(Gena, SixtyFifthSubscriptionIsRefused) {
    int refused = refusing_port();
    std::vector<std::string> sids;
    auto octet = [](int i) { return 10 + i / MAX_SUBS_PER_HOST; };
    auto host = [&](int i) { return "127.0.0." + std::to_string(octet(i)); };
    // The content stays unchanged during this test, so a refusing callback collects just the
    // failure of its initial event and keeps its slot. Both services draw on the same table.
    for (int i = 0; i < MAX_SUBSCRIBERS; i++) {
        response r = subscribe(callback(refused, "/cb", host(i).c_str()), "",
                               i % 2 == 0 ? "/evt/cds" : "/evt/cms", octet(i));
        ASSERT_EQ(200, r.status) << "subscription " << i;
        sids.push_back(r.get("sid"));
    }
    EXPECT_EQ(MAX_SUBSCRIBERS, ormex_subscriber_count());
    response full = subscribe(callback(refused, "/cb", "127.0.0.99"));
    EXPECT_EQ(503, full.status);
    // "HTTP/1.1 503 " is 13 characters long, and the reason phrase has 19.
    EXPECT_EQ("Service Unavailable", full.head.substr(13, 19));
    // Odd numbers were subscribed at /evt/cms, so this SID has to be released there. It frees
    // exactly one slot, which the next request takes, and the one after that is refused again.
    EXPECT_EQ(200, ask(request("UNSUBSCRIBE", "/evt/cms", {"SID: " + sids[1]})).status);
    EXPECT_EQ(200, subscribe(callback(refused, "/cb", "127.0.0.99")).status);
    EXPECT_EQ(503, subscribe(callback(refused, "/cb", "127.0.0.98")).status);
}

// The address that asks is counted too: naming eight callback hosts, one
// address still gets only its share, and a fresh control point subscribes
// and gets its initial event.
TEST_F(Gena, OneRequesterHoldsOnlyItsShare) {
    int refused = refusing_port();
    int granted = 0;
    for (int h = 0; h < MAX_SUBSCRIBERS / MAX_SUBS_PER_HOST; h++) {
        std::string cbhost = "127.0.0." + std::to_string(10 + h);
        for (int i = 0; i < MAX_SUBS_PER_HOST; i++) {
            // Adds 1 for a 200 and 0 for anything else. Refusals are expected once the requester's
            // share is used up.
            granted += subscribe(callback(refused, "/cb", cbhost.c_str()), "", "/evt/cds", 3).status == 200;
        }
    }
    EXPECT_EQ(MAX_SUBS_PER_PEER, granted);
    // This callback address holds no subscription, so only the requester's own limit can refuse
    // it. The fresh requester below shows that the table still had room.
    EXPECT_EQ(503, subscribe(callback(refused, "/cb", "127.0.0.3"), "", "/evt/cds", 3).status);
    cb_server cb;
    response r = subscribe(callback(cb.port), "Second-300", "/evt/cds", 4);
    ASSERT_EQ(200, r.status);
    ASSERT_TRUE(cb.wait_for(1, 1000));
    EXPECT_EQ(r.get("sid"), cb.at(0).get("sid"));
}

// One callback address holds at most MAX_SUBS_PER_HOST subscriptions of
// both services together, whoever asks for them; other addresses are not
// affected.
TEST_F(Gena, OneHostHoldsOnlyItsShare) {
    int refused = refusing_port();
    std::vector<std::string> sids;
    // Every request comes from a new address, which keeps the requester's limit out of play and
    // leaves the callback address as the only thing shared.
    int from = 20;
    for (int i = 0; i < MAX_SUBS_PER_HOST; i++) {
        response r = subscribe(callback(refused, "/cb" + std::to_string(i)), "",
                               i % 2 == 0 ? "/evt/cds" : "/evt/cms", from++);
        ASSERT_EQ(200, r.status) << "subscription " << i;
        sids.push_back(r.get("sid"));
    }
    EXPECT_EQ(503, subscribe(callback(refused), "", "/evt/cds", from++).status);
    EXPECT_EQ(503, subscribe(callback(refused + 1, "/x", "127.000.0.1"), "", "/evt/cds", from++).status)
        << "the same address";
    EXPECT_EQ(200, subscribe(callback(refused, "/cb", "127.0.0.2"), "", "/evt/cds", from++).status);
    // Number 0 was made at /evt/cds. Its release gives the address room for one more subscription,
    // not two.
    EXPECT_EQ(200, ask(request("UNSUBSCRIBE", "/evt/cds", {"SID: " + sids[0]})).status);
    EXPECT_EQ(200, subscribe(callback(refused), "", "/evt/cds", from++).status);
    EXPECT_EQ(503, subscribe(callback(refused), "", "/evt/cds", from++).status);
}

// Works in a single pass, so the ampersands it inserts are not escaped again. Single quotes are
// left as they are.
std::string xml_escaped(const std::string &s) {
    std::string o;
    for (char c : s) {
        o += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '"' ? "&quot;" : std::string(1, c);
    }
    return o;
}

TEST_F(Gena, ConnectionManagerSubscriberGetsOnlyItsInitialEvent) {
    cb_server cms;
    cb_server cds;
    ormex_config("event_moderation_ms", "0");
    response r = subscribe("CALLBACK: <http://127.0.0.1:" + std::to_string(cms.port) + ">", "",
                           "/evt/cms");
    ASSERT_EQ(200, r.status);
    ASSERT_TRUE(cms.wait_for(1, 1000));
    notify n = cms.at(0);
    EXPECT_EQ("NOTIFY / HTTP/1.1", n.line) << "a callback without a path is notified at /";
    EXPECT_EQ("0", n.get("seq"));
    // The list is built by the same function that provides the protocol list in the program,
    // copied into src, and released before it is used.
    sbuf list;
    sb_init(&list);
    protocol_info_list(&list);
    std::string src = sb_str(&list);
    sb_free(&list);
    // Guards against an empty comparison: were the list empty, the body check below could pass
    // without proving anything.
    ASSERT_NE(std::string::npos, src.find("http-get:*:video/mp4:"));
    EXPECT_EQ(std::string(BODY_HEAD) + "<e:property><SourceProtocolInfo>" + xml_escaped(src) +
                  "</SourceProtocolInfo></e:property><e:property><SinkProtocolInfo>"
                  "</SinkProtocolInfo></e:property><e:property><CurrentConnectionIDs>0"
                  "</CurrentConnectionIDs></e:property>" + BODY_TAIL,
              n.body);

    // This second subscriber is the witness. Its events 2 and 3 prove that change passes took
    // place, so a count of 1 at cms means that it was left out and not that nothing has run yet.
    subscribed(cds, 1);
    add_root(1);
    ASSERT_TRUE(cds.wait_for(2, 1000)) << "the change pass ran";
    add_root(2);
    ASSERT_TRUE(cds.wait_for(3, 1000));
    usleep(100000);
    EXPECT_EQ(1u, cms.count());
}

// The test holds g_lock across the changes, so they are one pass.
TEST_F(Gena, ChangeEventListsEachContainerOnce) {
    cb_server cb;
    std::string sid = subscribed(cb, 1);
    // The counter before the changes. Each new root then raises it by one for container "0", to s0
    // + 1 and s0 + 2, and the rescan adds one each for x and y, which ends at s0 + 4.
    unsigned s0 = (unsigned)ormex_system_update_id();
    tree.file("x/new1.mp3", 5);
    tree.file("y/new2.mp3", 5);
    {
        plat_guard g(&g_lock);
        add_root(1);
        add_root(2);
        ASSERT_EQ(2, ormex_rescan());
    }
    ASSERT_TRUE(cb.wait_for(2, 1000));
    notify n = cb.at(1);
    EXPECT_EQ("1", n.get("seq"));
    EXPECT_EQ(sid, n.get("sid"));
    EXPECT_EQ(s0 + 4, suid_of(n));
    EXPECT_EQ((unsigned)ormex_system_update_id(), suid_of(n));
    bool unique = false;
    std::map<std::string, unsigned> u = updates_of(n, &unique);
    EXPECT_TRUE(unique) << n.body;
    ASSERT_EQ(3u, u.size()) << n.body;
    EXPECT_EQ(s0 + 2, u["0"]) << "the latest change of \"0\"";
    unsigned ux = u[id_of("x")];
    unsigned uy = u[id_of("y")];
    // The order in which the rescan visits the two folders is not fixed, so either may get the
    // higher number.
    EXPECT_TRUE((ux == s0 + 3 && uy == s0 + 4) || (ux == s0 + 4 && uy == s0 + 3)) << n.body;
    EXPECT_EQ(0, slot_of(sid).fails);
    // Longer than the moderation interval of 200 ms, so changes left in the list would have been
    // sent by now.
    usleep(300000);
    EXPECT_EQ(2u, cb.count()) << "the pending list was emptied";
}

TEST_F(Gena, ModerationSpacesTwoPasses) {
    cb_server cb;
    subscribed(cb, 1);
    {
        plat_guard g(&g_lock);
        g_last_notify = 0;  // no pass in the recent past holds the first one back
    }
    add_root(1);
    // Gives the first pass time to take the new root on its own. Without the pause both changes
    // could end up in one event and the third NOTIFY would never come.
    usleep(50000);
    tree.file("x/later.mp3", 5);
    ASSERT_EQ(1, ormex_rescan());
    ASSERT_TRUE(cb.wait_for(3, 2000));
    notify first = cb.at(1);
    notify second = cb.at(2);
    bool unique = false;
    std::map<std::string, unsigned> u1 = updates_of(first, &unique);
    std::map<std::string, unsigned> u2 = updates_of(second, &unique);
    EXPECT_EQ(1u, u1.size());
    EXPECT_EQ(1u, u1.count("0")) << first.body;
    EXPECT_EQ(1u, u2.size());
    EXPECT_EQ(1u, u2.count(id_of("x"))) << second.body;
    EXPECT_EQ("1", first.get("seq"));
    EXPECT_EQ("2", second.get("seq"));
    long long gap = second.at - first.at;
    // The times are taken on arrival, so 10 ms are allowed for uneven delivery between the two
    // events.
    EXPECT_GE(gap, 190) << "moderation of 200 ms";
    EXPECT_LT(gap, 400) << "announced soon after the interval allows it";
}

TEST_F(Gena, RefusingSubscriberDroppedAfterThreeFailedEvents) {
    ormex_config("event_moderation_ms", "0");
    response bad = subscribe(callback(refusing_port()));
    ASSERT_EQ(200, bad.status);
    std::string bad_sid = bad.get("sid");
    cb_server cb;
    subscribed(cb, 1);
    // Waits for the first failure to be booked before the content changes, so the three failures
    // are counted step by step: the initial event, pass 1, and pass 2, which drops the slot.
    ASSERT_TRUE(eventually([&] { return slot_of(bad_sid).fails == 1; }, 1000))
        << "the initial event's failure counts";
    for (int pass = 1; pass <= 2; pass++) {
        SCOPED_TRACE(pass);
        add_root(pass);
        // The good subscriber has one initial event and one per pass, so after pass 2 it has
        // three, and its SEQ equals the pass number. The failing neighbour must not disturb that.
        ASSERT_TRUE(cb.wait_for(1 + (size_t)pass, 1000));
        EXPECT_EQ(std::to_string(pass), cb.at((size_t)pass).get("seq"));
        if (pass < 2) {
            EXPECT_TRUE(eventually([&] { return slot_of(bad_sid).fails == 2; }, 1000));
            EXPECT_EQ(2, ormex_subscriber_count());
        } else {
            EXPECT_TRUE(eventually([&] { return slot_of(bad_sid).used == 0; }, 1000));
            EXPECT_EQ(1, ormex_subscriber_count());
        }
    }
}

TEST_F(Gena, AnswerStatusDecidesDelivery) {
    ormex_config("event_moderation_ms", "0");
    cb_server cb;
    // Entry 0 answers the initial event, the other four the changes. The 412 gives fails 1, the
    // HTTP/1.0 200 sets it back to 0, the cut-off status "2" counts as a failure again, and the
    // 204 clears it.
    cb.script({OK_ANSWER, "HTTP/1.1 412 Precondition Failed\r\n\r\n", "HTTP/1.0 200 OK\r\n\r\n",
               "HTTP/1.1 2\n", "HTTP/1.0 204 No Content\r\n\r\n"});
    std::string sid = subscribed(cb, 1);
    const int want_fails[] = {1, 0, 1, 0};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        add_root(i + 1);
        ASSERT_TRUE(cb.wait_for(2 + (size_t)i, 1000));
        EXPECT_TRUE(eventually([&] { return slot_of(sid).fails == want_fails[i]; }, 1000))
            << "fails " << slot_of(sid).fails;
    }
}

TEST_F(Gena, CountLeavesOutExpiredSlots) {
    cb_server cb;
    std::string sid = subscribed(cb, 1);
    EXPECT_EQ(1, ormex_subscriber_count());
    {
        plat_guard g(&g_lock);
        for (evsub_t &e : g_evsubs) {
            if (e.used && sid == e.sid) {
                // Shortens the lifetime in the table itself, as no TIMEOUT below 60 seconds is
                // ever granted.
                e.expires = plat_now_ms() + 100;
            }
        }
    }
    server_signal_event();  // the event thread sleeps until the expiry it knew of
    EXPECT_EQ(1, ormex_subscriber_count());
    // Past the 100 ms set above, so the slot has expired whether or not the event thread has
    // already freed it.
    usleep(120000);
    EXPECT_EQ(0, ormex_subscriber_count());
    EXPECT_TRUE(eventually([&] { return slot_of(sid).used == 0; }, 500)) << "the event thread frees it";
    EXPECT_EQ(412, ask(request("SUBSCRIBE", "/evt/cds", {"SID: " + sid})).status);
}

// With the server stopped no event thread frees anything: only the count's
// own reading of the expiry leaves the slot out.
TEST(GenaCount, ExpiredSlotsNotCountedBeforeTheyAreFreed) {
    ormex_stop();
    {
        plat_guard g(&g_lock);
        // One slot of each kind: number 0 has expired, 1 is live, 2 is unused although its expiry
        // lies ahead, and 3 is live at the other service. The count has to be 2.
        memset(g_evsubs, 0, sizeof g_evsubs);
        uint64_t now = plat_now_ms();
        g_evsubs[0].used = 1;
        g_evsubs[0].expires = now - 1;
        g_evsubs[1].used = 1;
        g_evsubs[1].expires = now + 60000;
        g_evsubs[2].used = 0;
        g_evsubs[2].expires = now + 60000;
        g_evsubs[3].used = 1;
        g_evsubs[3].service = 1;
        g_evsubs[3].expires = now + 60000;
    }
    EXPECT_EQ(2, ormex_subscriber_count());
    // Leaves an empty table behind for the tests that follow.
    evsub_clear();
    EXPECT_EQ(0, ormex_subscriber_count());
}

// ---- slow subscribers ---------------------------------------------------------

// Callback servers on their own loopback addresses that accept every
// connection (the system does, from the backlog) and never answer: each
// event to them takes the whole answer time.
struct silent_hosts {
    // The listening sockets must stay open as long as the test runs: closing one would turn its
    // silence into a refused connection, which ends at once. The destructor closes them.
    std::vector<int> fds;
    ~silent_hosts() {
        for (int fd : fds) {
            close(fd);
        }
    }
    // A CALLBACK header for a new silent server at 127.0.0.host.
    std::string add(int host) {
        // Each call opens a listener of its own. A failure is recorded but does not stop the
        // caller, since the function has to return a string.
        int port = 0;
        std::string ip = "127.0.0." + std::to_string(host);
        int fd = listen_on(ip.c_str(), &port);
        EXPECT_GE(fd, 0) << ip;
        fds.push_back(fd);
        return callback(port, "/silent", ip.c_str());
    }
};

// The silent subscribers come first and use an address each, so no share limit applies. Deliveries
// made one after the other would put up to twenty full answer times ahead of the normal
// subscriber.
TEST_F(Gena, SilentSubscribersDelayOnlyThemselves) {
    silent_hosts silent;
    for (int i = 0; i < 20; i++) {
        ASSERT_EQ(200, subscribe(silent.add(30 + i), "Second-300", "/evt/cds", 30 + i).status);
    }
    cb_server cb;
    long long t0 = now_ms();
    ASSERT_EQ(200, subscribe(callback(cb.port)).status);
    ASSERT_TRUE(cb.wait_for(1, 1000)) << "initial event";
    EXPECT_LT(now_ms() - t0, 1000);
    for (int k = 1; k <= 2; k++) {
        SCOPED_TRACE(k);
        long long t1 = now_ms();
        add_root(k);
        // The moderation interval of 200 ms plus one second of slack.
        ASSERT_TRUE(cb.wait_for(1 + (size_t)k, 200 + 1000)) << "change event";
        EXPECT_LT(now_ms() - t1, 200 + 1000);
        EXPECT_EQ(std::to_string(k), cb.at((size_t)k).get("seq"));
    }
}

// A new silent subscriber every half second while the content changes:
// every change reaches the normal subscriber within the moderation
// interval and a second.
TEST_F(Gena, ArrivingSubscribersDoNotHoldBackChanges) {
    cb_server cb;
    subscribed(cb, 1);
    silent_hosts silent;
    for (int k = 1; k <= 6; k++) {
        SCOPED_TRACE(k);
        ASSERT_EQ(200, subscribe(silent.add(60 + k), "Second-300", "/evt/cds", 60 + k).status);
        // The change falls a quarter of a second after the arrival, while the newcomer's initial
        // event gets no answer. With the pause at the end, each round takes at least half a
        // second.
        usleep(250000);
        long long t1 = now_ms();
        add_root(k);
        ASSERT_TRUE(cb.wait_for(1 + (size_t)k, 200 + 1000)) << "change event";
        EXPECT_LT(now_ms() - t1, 200 + 1000);
        usleep(250000);
    }
}

// ---- held slots, stops and deadlines -----------------------------------------

// Fills the send buffer of fd (non-blocking) so that the next send waits.
void fill_socket(int fd) {
    // A small buffer fills after a few writes. The descriptor must not block, or this loop would
    // hang on the full buffer itself; it ends at the first send that takes nothing. The flag stays
    // set after the return.
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    std::string junk(4096, 'j');
    for (int i = 0; i < 10000; i++) {
        if (send(fd, junk.data(), junk.size(), MSG_NOSIGNAL) <= 0) {
            break;
        }
    }
}

// A change pass that runs while the 200 of a new subscription is still on
// its way must not reach the new slot: the control point does not know the
// SID yet, and its initial event must carry SEQ 0.
TEST_F(Gena, NewSlotHeldUntilItsInitialEvent) {
    ormex_config("event_moderation_ms", "0");
    cb_server cb;
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    // The buffer has to be full before the worker starts, otherwise the answer would go out at
    // once and there would be no moment to test.
    fill_socket(sv[0]);

    // The request is put together by hand. http_req holds plain char pointers, so the texts are
    // writable arrays that must live until the worker has been joined.
    char n_nt[] = "NT";
    char v_nt[] = "upnp:event";
    char n_cb[] = "CALLBACK";
    std::string cbv = "<http://127.0.0.1:" + std::to_string(cb.port) + "/held>";
    std::vector<char> v_cb(cbv.begin(), cbv.end());
    v_cb.push_back(0);
    http_req rq;
    memset(&rq, 0, sizeof rq);
    strcpy(rq.method, "SUBSCRIBE");
    strcpy(rq.path, "/evt/cds");
    rq.minor = 1;
    rq.hdr_names[0] = n_nt;
    rq.hdr_vals[0] = v_nt;
    rq.hdr_names[1] = n_cb;
    rq.hdr_vals[1] = v_cb.data();
    rq.nh = 2;
    // 99 marks a handler that has not returned yet.
    std::atomic<int> rc{99};
    std::thread worker([&] { rc = handle_subscribe(sv[0], &rq, 0, 0); });

    // Returns the SID of the first used slot. This test makes a single subscription, so that is
    // the new one, known here before the control point could have read it.
    auto used_slot = [] {
        plat_guard g(&g_lock);
        for (const evsub_t &e : g_evsubs) {
            if (e.used) {
                return std::string(e.sid);
            }
        }
        return std::string();
    };
    ASSERT_TRUE(eventually([&] { return !used_slot().empty(); }, 1000));
    std::string sid = used_slot();
    add_root(1);
    // The change pass has taken the new root, so the silence checked below comes from the held
    // slot and not from a pass that is still to come.
    EXPECT_TRUE(eventually(changes_taken, 1000));
    usleep(100000);
    EXPECT_EQ(0u, cb.count()) << "nothing before the answer is out";
    EXPECT_EQ(0u, slot_of(sid).seq);
    EXPECT_EQ(99, rc.load()) << "the answer is still blocked";

    std::string got;
    long long end = now_ms() + 3000;
    // Reading from this end drains the junk and so lets the blocked answer out. While the status
    // line has not come, the inner find gives npos, and a search that starts there gives npos too,
    // so the loop goes on.
    while (got.find("\r\n\r\n", got.find("HTTP/1.1 200 OK")) == std::string::npos && now_ms() < end) {
        pollfd p{sv[1], POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            char tmp[65536];
            ssize_t r = recv(sv[1], tmp, sizeof tmp, 0);
            if (r <= 0) {
                break;
            }
            got.append(tmp, (size_t)r);
        }
    }
    // The worker writes to sv[0], so it has to end before the sockets are closed.
    worker.join();
    EXPECT_EQ(0, rc.load());
    EXPECT_NE(std::string::npos, got.find("SID: " + sid + "\r\n"));
    close(sv[0]);
    close(sv[1]);

    ASSERT_TRUE(cb.wait_for(1, 1000));
    EXPECT_EQ("0", cb.at(0).get("seq"));
    EXPECT_EQ(sid, cb.at(0).get("sid"));
    // The initial event carries the counter as it stands now, so the change made while the slot
    // was held is included in it. The next change then gets SEQ 1.
    EXPECT_EQ((unsigned)ormex_system_update_id(), suid_of(cb.at(0)));
    add_root(2);
    ASSERT_TRUE(cb.wait_for(2, 1000));
    EXPECT_EQ("1", cb.at(1).get("seq"));
}

// Five events due to callbacks that accept the connection but never
// answer: without the stop check each would take the full answer time.
TEST_F(Gena, StopDoesNotWaitForSilentSubscribers) {
    int silent_port = 0;
    int silent = listen_on("127.0.0.1", &silent_port);  // never accepts
    ASSERT_GE(silent, 0);
    {
        // Fills the slots directly, without SUBSCRIBE requests, so all five deliveries fall due
        // together and the limit per address plays no part.
        plat_guard g(&g_lock);
        for (int i = 0; i < 5; i++) {
            evsub_t &e = g_evsubs[i];
            e.used = 1;
            snprintf(e.sid, sizeof e.sid, "uuid:silent-%d", i);
            snprintf(e.host, sizeof e.host, "127.0.0.1");
            e.port = silent_port;
            snprintf(e.path, sizeof e.path, "/");
            e.expires = plat_now_ms() + 60000;
            e.initial_pending = 1;
            e.held = 1;
        }
    }
    // The event thread doesn't look at the table by itself after a direct write, so it is woken.
    server_signal_event();
    usleep(300000);  // the first send is waiting for its answer
    long long t0 = now_ms();
    ormex_stop();
    long long took = now_ms() - t0;
    EXPECT_LT(took, 1000) << "stop waited for the subscribers";
    close(silent);
}

TEST_F(Gena, NotifyWireFormatAndTheAnswerDeadline) {
    cb_server cb;
    evsub_t sb;
    memset(&sb, 0, sizeof sb);
    snprintf(sb.sid, sizeof sb.sid, "uuid:wire");
    snprintf(sb.host, sizeof sb.host, "127.0.0.1");
    sb.port = cb.port;
    snprintf(sb.path, sizeof sb.path, "/p?q=1");
    // The largest 32-bit value. It has to appear as 4294967295 on the wire, and a signed
    // conversion would print -1.
    sb.seq = 4294967295u;
    const char props[] = "<e:property><A>1</A></e:property>";
    EXPECT_EQ(0, gena_send(&sb, props));
    ASSERT_TRUE(cb.wait_for(1, 1000));
    std::string body = std::string(BODY_HEAD) + props + BODY_TAIL;
    // The head is compared as a whole, so the order, the case of the names and the blanks are all
    // fixed. The Content-Length counts the envelope around props as well.
    EXPECT_EQ("NOTIFY /p?q=1 HTTP/1.1\r\nHOST: 127.0.0.1:" + std::to_string(cb.port) +
                  "\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nNT: upnp:event\r\n"
                  "NTS: upnp:propchange\r\nSID: uuid:wire\r\nSEQ: 4294967295\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n",
              cb.at(0).head);
    EXPECT_EQ(body, cb.at(0).body);

    sb.port = refusing_port();
    EXPECT_EQ(-1, gena_send(&sb, props));

    // A status line trickling in one byte at a time gets the answer time in
    // all, not per byte.
    cb_server drip("127.0.0.1", true);
    sb.port = drip.port;
    long long t0 = now_ms();
    EXPECT_EQ(-1, gena_send(&sb, props));
    long long took = now_ms() - t0;
    // The wait must last for about the whole answer time, with some room for timer steps on both
    // sides. A limit that started anew with every byte would never run out at one byte per 300 ms.
    EXPECT_GE(took, GENA_ANSWER_MS - 100);
    EXPECT_LT(took, GENA_ANSWER_MS + 600);
}

// ---- the segment, inside a private network namespace -------------------------

// lo up with a second address 10.9.8.1/24; "" or why not.
std::string make_namespace() {
    // The prefix lets the parent tell a system that doesn't permit such a namespace, where the
    // test is skipped, from a check that failed.
    std::string why = netns::enter("10.9.8.1", false);
    return why.empty() ? why : "SKIP: " + why;
}

// The status of one request to ip:port, or 0.
int status_at(const char *ip, int port, const std::string &req) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = sin_of(ip, port);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        return 0;
    }
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string got;
    long long end = now_ms() + 3000;
    while (got.find("\r\n") == std::string::npos && now_ms() < end) {
        pollfd p{fd, POLLIN, 0};
        char tmp[512];
        // A result of 0 has two meanings: with revents set the peer has closed, and without it the
        // poll merely timed out and the loop goes on.
        ssize_t n = poll(&p, 1, 50) > 0 ? recv(fd, tmp, sizeof tmp, 0) : 0;
        if (n < 0 || (n == 0 && p.revents != 0)) {
            break;
        }
        got.append(tmp, (size_t)(n > 0 ? n : 0));
    }
    close(fd);
    // "HTTP/1.1 " takes nine characters, so the status starts at offset 9 and the answer needs
    // twelve bytes to hold it.
    return got.size() >= 12 ? (int)strtol(got.c_str() + 9, nullptr, 10) : 0;
}

// Runs in the child, inside its own namespace; "" when all held.
std::string segment_checks() {
    std::string why = make_namespace();
    if (!why.empty()) {
        return why;
    }
    // Failures are gathered as text, because a gtest failure recorded in the forked child would be
    // lost with it. Every check runs, so one report names all that failed.
    std::string fails;
    auto check = [&](bool ok, const std::string &what) {
        if (!ok) {
            fails += what + "; ";
        }
    };
    // 192.0.2.1 sits on no interface here: only itself is its segment.
    check(callback_on_segment(addr("192.0.2.1"), addr("192.0.2.1")) == 1, "exact fallback");
    check(callback_on_segment(addr("192.0.2.1"), addr("192.0.2.2")) == 0, "fallback widened");
    check(callback_on_segment(addr("10.9.8.1"), addr("10.9.8.200")) == 1, "own /24");

    // These settings are made in the child's own copy of the process, so the parent's tests don't
    // see them.
    ormex_config("ssdp_disable", "1");
    ormex_config("http_workers", "2");
    if (ormex_start("10.9.8.1", 0, "Netns", nullptr, 0) != 0) {
        return std::string("start failed: ") + ormex_last_error();
    }
    int port = ormex_http_port();
    cb_server cb("10.9.8.77");
    auto sub = [&](const std::string &cbv) {
        return status_at("10.9.8.1", port,
                         request("SUBSCRIBE", "/evt/cds", {"NT: upnp:event", "CALLBACK: " + cbv}));
    };
    std::string on = "<http://10.9.8.77:" + std::to_string(cb.port) + "/n>";
    check(sub(on) == 200, "callback on the segment");
    check(cb.wait_for(1, 1000), "initial event on the segment");
    check(sub("<http://10.9.9.1:80/n>") == 412, "next /24 accepted");
    check(sub("<http://127.0.0.1:80/n>") == 412, "loopback accepted on a LAN bind");
    check(sub("<http://192.168.1.20:49152/evt/abc>") == 412, "192.168.1.20 accepted");
    // Just the accepted callback holds a slot; the three refused ones left nothing behind.
    check(ormex_subscriber_count() == 1, "count");
    ormex_stop();
    return fails;
}

TEST(GenaSegment, CallbacksOffTheSegmentRefused) {
    // fork copies only the calling thread, so the server's threads must be gone first. A lock held
    // by one of them would stay locked in the child for good.
    ormex_stop();
    int pfd[2];
    ASSERT_EQ(0, pipe(pfd));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pfd[0]);
        // Ends a child that hangs, by SIGALRM after 30 seconds. The parent waits 40, so it
        // normally sees that end itself.
        alarm(30);
        std::string out = segment_checks();
        ssize_t w = write(pfd[1], out.data(), out.size());
        (void)w;
        // Leaves without exit handlers and without returning into gtest, which would otherwise go
        // on running the parent's tests in the child.
        _exit(0);
    }
    // The read below sees the end of the pipe only when no write end is open, and that includes
    // the parent's own.
    close(pfd[1]);
    std::string out;
    long long end = now_ms() + 40000;
    while (now_ms() < end) {
        pollfd p{pfd[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) {
            continue;
        }
        char tmp[1024];
        ssize_t n = read(pfd[0], tmp, sizeof tmp);
        if (n <= 0) {
            break;
        }
        out.append(tmp, (size_t)n);
    }
    close(pfd[0]);
    int st = 0;
    // 0 means that the child has not ended yet. It is killed and then reaped, so no process is
    // left over.
    if (waitpid(pid, &st, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
    // Checked before the exit status, since a namespace that could not be set up is no failure.
    // The six characters cut off are the prefix.
    if (out.rfind("SKIP: ", 0) == 0) {
        GTEST_SKIP() << out.substr(6);
    }
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;
    EXPECT_EQ("", out);
}

}  // namespace
