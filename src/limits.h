// Every fixed limit and time limit of the library, each with its reason.
// None is configurable: they bound what a hostile peer, a huge folder or a
// slow client can cost. Messages that quote a limit print these constants.
#ifndef ORMEX_LIMITS_H
#define ORMEX_LIMITS_H

#include <stddef.h>

// Content directory.
enum : int {
    MAX_ROOTS = 64,           // shared roots: a phone shares a handful of folders
    MAX_OBJECTS = 200000,     // objects per root: bounds memory of one scan
    MAX_DEPTH = 32,           // folder levels below a root: bounds recursion
    MAX_SUBS_PER_VIDEO = 8,   // subtitles attached to one video
    MAX_PENDING = 256,        // pending container updates between two events
    MAX_BROWSE = 5000,        // elements in one Browse page
    MAX_UNIQUE_PASSES = 8,    // renaming rounds that make colliding identifiers distinct
};

// Search and sort criteria, each checked before any work.
enum : int {
    MAX_SEARCH_TEXT = 2048,    // bytes of a SearchCriteria: control points send a line or two
    MAX_SEARCH_DEPTH = 16,     // nested parentheses: bounds the parser's recursion
    MAX_SEARCH_TERMS = 32,     // relational expressions: bounds the record and the work per object
    MAX_SORT_TEXT = 512,       // bytes of a SortCriteria: every property at most a few times
    MAX_SORT_KEYS = 8,         // properties of one SortCriteria: as many as can be sorted by
};

// HTTP server.
enum : int {
    // Connections open at once, waiting or being served: a phone app has
    // a descriptor budget of about 1024, and a household of renderers holds
    // a few dozen connections.
    MAX_CONNS = 512,
    // Of those, one peer address may hold a sixteenth: a renderer needs a
    // few at once, and a handful of addresses (one device with aliases, a
    // few misbehaving ones) cannot fill the table.
    MAX_CONNS_PER_PEER = MAX_CONNS / 16,
    // Connections beyond those that the loop reads briefly before their 503,
    // so the answer is delivered rather than reset; each is held for at most
    // BUSY_READ_MS + BUSY_DRAIN_MS. More at once are answered unread.
    MAX_REFUSING = 16,
    LISTEN_BACKLOG = 64,    // connections the system holds before the I/O loop takes them
    MAX_WORKERS = 64,       // HTTP worker threads (http_workers is 1..64)
    MAX_HEADERS = 64,       // headers kept per HTTP request
    MAX_HEAD = 16384,       // bytes of one HTTP request head
    MAX_BODY = 65536,       // bytes of one request body (SOAP envelopes)
    MAX_METHOD = 15,        // characters of an HTTP method
    MAX_TARGET = 1023,      // characters of an HTTP request target
    MAX_REQUESTS = 1000,    // requests served on one kept-alive connection
    MAX_SEND = 1048576,     // bytes handed to the system per send call
    MEDIA_CHUNK = 65536,    // bytes read and sent per round of the copying loop
    // Bytes handed to the kernel per sendfile round: the call returns as soon
    // as the socket is full, so a round never waits; a larger round takes
    // fewer calls per GiB, and the stop, unshare and pause checks still run
    // between rounds, each a few milliseconds of a fast peer apart.
    MEDIA_ROUND = 1 << 20,
    LINGER_BYTES = 1 << 20, // input dropped after an error answer before closing
    // A worker keeps its document and response buffers between requests, so
    // a Browse page costs no fresh pages (and the allocator no returning of
    // them) each time; a buffer that grew past this (a page of thousands of
    // elements) is freed after its request, so a rare large answer does not
    // stay tied to every worker.
    WORK_BUF_KEEP = 1 << 20,
    // Rendered item elements kept for the next page that shows them: a
    // television pages through the same folders again and again, and
    // copying an element costs a fraction of writing it (tags, links,
    // profiles, escaping) under the content lock. Slots of one element
    // each (a page is 5000 elements at most, a television's page a few
    // dozen); an element longer than FRAG_MAX (a video with many
    // subtitles) is written every time. At most about 4 MiB in all.
    FRAG_SLOTS = 2048,
    FRAG_MAX = 2048,
    // Cached elements of one page copied after the content lock is let go
    // (a television's page holds a few dozen); the rest of a longer page
    // is copied under the lock. Three words a record, on the stack.
    FRAG_DEFER_MAX = 256,
    CHUNK_LINE_MAX = 1024,      // bytes of one chunk-size line with its extensions
    CHUNK_TRAILER_MAX = 4096,   // bytes of all trailer lines of a chunked body: nothing reads them
};

// Time limits of the HTTP server (milliseconds). Waits end at once when the
// server stops (they also wait on the stop descriptor).
enum : int {
    // The longest single wait where no stop descriptor could be made.
    WAIT_SLICE_MS = 250,
    HEAD_DEADLINE_MS = 30000,  // waiting for a request, and a whole head from its first byte
    // A head that has begun has this long, and HEAD_MS_PER_BYTE more for
    // each byte sent (up to HEAD_DEADLINE_MS): a client sends its head in
    // one or two packets, and one that sends a byte in 5 s is not worth
    // its place.
    HEAD_SLOW_MS = 5000,
    HEAD_MS_PER_BYTE = 100,
    BODY_IDLE_MS = 10000,      // a request body without any progress
    BODY_DEADLINE_MS = 60000,  // a request body in all
    SEND_IDLE_MS = 30000,      // a send that the peer does not drain
    // A media transfer whose peer takes nothing: media items announce that
    // a renderer may pause playback by not reading, and a paused film
    // waits in the loop without a worker. Past this, the pause is taken
    // for a vanished peer.
    PAUSE_MS = 600000,
    // After an answer on a kept-alive connection, the worker waits this
    // long for the next request before handing the connection back to the
    // loop: a client that asks again at once (paging through a folder) is
    // served without a round through the loop, and an idle one costs the
    // worker no more than this once per answer.
    NEXT_REQUEST_GRACE_MS = 2,
    // A transfer whose socket is full waits this long on its worker for the
    // peer to drain it before it is parked in the loop: a peer that reads
    // as fast as it can makes room within it, and the trip through the loop
    // (and the wake-ups on both sides) is saved; a paused peer costs the
    // worker no more than this before the loop holds the transfer.
    STREAM_GRACE_MS = 5,
    // Accepting rests this long when the process has no descriptor left
    // and no idle connection to close, instead of spinning on a listening
    // socket that stays readable.
    ACCEPT_PAUSE_MS = 250,
    // A move to another address waits this long for the I/O loop to take
    // the new listener; the loop takes it within one turn.
    LOOP_SWAP_MS = 2000,
    // A Search may cost a tenth of a second of CPU: a quarter of the
    // workers (at least one) run them at once, so Browse and streaming keep
    // the rest and a phone some of its cores. One address runs one.
    SEARCH_SHARE_DIV = 4,
    SEARCH_WAIT_MS = 5000,     // a Search waiting for its place, held by the loop, before its 503
    SEARCH_RETRY_AFTER_S = 1,  // the Retry-After of that 503
    LINGER_MS = 1000,          // reading what the peer still sends after an error answer,
                               // so the close does not reset the answer away
    BUSY_READ_MS = 100,        // reading a request that will get 503, before answering
    BUSY_DRAIN_MS = 100,       // draining after that 503, before the close
};

// SOAP envelopes.
enum : int {
    MAX_SOAP_ARGS = 32,        // arguments of one SOAP action
    MAX_SOAP_ARG_TEXT = 8192,  // raw bytes of one SOAP argument
    SOAP_MAX_OPEN = 32,        // open elements; a request needs 4
    SOAP_MAX_NS = 64,          // namespace declarations in scope
};
constexpr size_t SOAP_NAME_MAX = 63;     // action and argument local names
constexpr size_t SOAP_URI_CAP = 128;     // decoded namespace URI with its NUL
constexpr size_t SOAP_ATTR_CHECK = 255;  // longest attribute value decoded to check it
constexpr size_t SOAP_REF_MAX = 13;      // "&" to ";" inclusive, e.g. "&#0000000065;"

// SSDP discovery.
enum : int {
    MAX_SSDP_REPLIES = 64,  // scheduled M-SEARCH replies: bounds what a burst of searches costs
    SSDP_PER_SOURCE = 10,   // of them for one sender address (two searches for everything):
                            // a flood from one address can't crowd out the others
    // Replies are spread over at most the first second of the searcher's MX
    // window: enough to keep many devices from answering at one instant, and
    // a TV lists the server without waiting out MX (often 5 s).
    REPLY_SPREAD_MAX_MS = 1000,
    // A sender (address and port) sent the reply for a target is not sent it again within
    // this: a control point that repeats its search learns nothing new, and
    // a flood earns at most one reply per target and second.
    SSDP_REPEAT_MS = 1000,
    // Replies sent lately that the rule above remembers, in 256 sets of
    // eight, one set per address of a /24 (a search asks for five targets
    // at most): a flood from a whole segment is remembered for its second;
    // past that the oldest are forgotten early, never a reply withheld.
    SSDP_RECENT = 2048,
    SSDP_RECENT_WAYS = 8,
};
constexpr size_t SSDP_PKT_MAX = 2048;  // receive buffer; longer datagrams are cut
constexpr size_t SSDP_USN_MAX = 256;   // one USN text: the UDN and the longest type

// GENA eventing.
enum : int {
    MAX_SUBSCRIBERS = 64,      // event subscriptions, both services together
    GENA_CONNECT_MS = 2000,    // connecting to a subscriber's callback
    GENA_ANSWER_MS = 2000,     // a subscriber's whole answer line, however it trickles
    GENA_ANSWER_MAX = 63,      // bytes of the answer read; only the status matters
    // One wait of the event thread on the deliveries in flight; a new event
    // waits at most this long for its look. Idle, the thread sleeps untimed.
    GENA_POLL_MS = 50,
    TIMEOUT_DEFAULT_S = 1800,  // granted when none or an infinite one is asked for
    TIMEOUT_MIN_S = 60,        // shortest subscription granted: bounds renewal traffic
    TIMEOUT_MAX_S = 3600,      // longest: a vanished control point is forgotten within an hour
    MAX_SUBS_PER_HOST = 8,     // subscriptions of one callback address: one client can't take all
    // Subscriptions one address asks for, whatever callbacks it names (it
    // may name any host on the segment): eight addresses are needed to
    // fill the table.
    MAX_SUBS_PER_PEER = 8,
    GENA_JOBS = 2 * MAX_SUBSCRIBERS,  // events queued or on their way: one of each per subscription
};
constexpr size_t CALLBACK_HOST_MAX = 31;   // a callback host: a dotted quad fits with room
constexpr size_t CALLBACK_PATH_MAX = 255;  // a callback path

// Identity and status texts.
constexpr size_t FRIENDLY_MAX = 255;  // bytes of the friendly name (the UPnP limit is 64 characters)
constexpr size_t ERR_MAX = 512;       // bytes of one error message with its NUL

// Metadata readers: what reading one file's header may cost.
enum : int {
    META_MAX_READ = 262144,  // bytes read per file: headers only, a phone's flash is slow
    META_MAX_READS = 96,     // callback calls per file: each is a system call
    META_WINDOW = 4096,      // bytes fetched per call for small fields: one page
    META_TEXT = 128,         // bytes of one tag text with its NUL: one line on a TV
    META_DEPTH = 16,         // nesting of boxes/elements walked: real files use < 10
    META_STEPS = 4096,       // boxes, elements, frames or chunks visited per file
    META_SYNC_SCAN = 65536,  // bytes searched for the first MPEG/ADTS frame
    META_EXIF = 65536,       // bytes of an Exif block: one APP1 segment holds less
    META_OGG_TAIL = 65536,   // bytes read at the end of an Ogg file for its last page
};
static_assert(META_WINDOW * 8 <= META_MAX_READ, "a window must be a small part of the budget");
static_assert(META_EXIF + META_OGG_TAIL < META_MAX_READ, "one large read must leave room");

// Reading metadata for the content directory.
enum : int {
    PAGE_READ_MS = 200,    // a Browse page's own reading of unread items: a TV waits for it
    PAGE_BATCH = 32,       // unread items taken per lock while a page reads them
    PASS_FLUSH_MS = 1000,  // longest delay of a container bump after its items were read
    PASS_PENDING = 16,     // containers whose bump waits before they are flushed together
    PASS_VIEWS_MS = 10000, // media views rebuilt this often while a long pass runs: a
                           // build of 100000 tracks takes a fraction of a second
};

// Playlists of the media views: a playlist names tracks, not data.
enum : int {
    PLAYLIST_MAX_READ = 65536,     // bytes of a playlist file read: thousands of lines
    PLAYLIST_MAX_ENTRIES = 5000,   // entries kept per playlist: a Browse page's worth
    PLAYLIST_MAX_PATH = 4096,      // bytes of one resolved entry path
};

// Events for the host.
enum : int {
    // Events waiting for the handler: a slow handler (a UI thread that
    // blocks) costs at most this many texts; later ones are counted and
    // the next one delivered says how many were lost.
    EVENT_QUEUE_MAX = 256,
    // Distinct client addresses remembered for the "client" event since
    // the start; past this every address counts as known.
    MAX_KNOWN_CLIENTS = 256,
    // How often, while a handler is set, the SSDP thread looks whether the
    // bound address is still on an interface: a phone that changed networks
    // learns of it within this time; the look is one interface listing.
    ADDRESS_CHECK_MS = 5000,
};

#endif  // ORMEX_LIMITS_H
