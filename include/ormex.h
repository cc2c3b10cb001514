/*
 * ormex: a read-only DLNA/UPnP media server in one shared library.
 *
 * The host names folders and media files to share, configures and starts the
 * server, and may run single protocol layers offline on inputs of its own.
 * A typical host: ormex_set_event_handler, ormex_config for the keys it
 * wants, ormex_start with no paths, ormex_add_path from a background thread
 * for each folder, ormex_set_address when the network changes, ormex_stop
 * when it stops serving. docs/embedding.md walks through it.
 *
 * RESULTS
 *  - Integer results report failure as a negative ORMEX_ERR_ code; the
 *    message (words, never an errno number) is then in ormex_last_error()
 *    of the calling thread, and ormex_strerror gives the words of the code.
 *  - Text results are owned by the library and never NULL. A failed text
 *    call returns "" and stores its code in ormex_last_code().
 *  - The status frame: a function that can fail first sets the calling
 *    thread's code to 0; a failure leaves its message and, for a text
 *    result, its code (ormex_scpd_xml stores only the code). Three kinds
 *    differ: functions that cannot fail
 *    (ormex_version, ormex_last_code, ormex_last_error, ormex_is_running,
 *    ormex_description_url, ormex_http_port, ormex_root_count,
 *    ormex_system_update_id, ormex_subscriber_count, ormex_mime_for,
 *    ormex_upnp_class_for, ormex_parse_range, ormex_natural_compare,
 *    ormex_strerror) touch neither the code nor the message;
 *    ormex_ssdp_responses stores the count of replies as its code (0 when
 *    there are none, with the reason as the message); ormex_resolve_url
 *    stores 404 when there is no file.
 *  - Result texts are per thread. Each text lives until the same thread's
 *    next call in the same group, and calls from other threads never touch
 *    it; a thread's texts are released when the thread ends. The groups:
 *      ormex_protocol_info_for and ormex_resolve_url;
 *      ormex_didl_for and ormex_didl_metadata;
 *      ormex_root_json; ormex_soap_invoke; ormex_ssdp_responses;
 *      ormex_description_xml; ormex_object_id_for_path; ormex_udn;
 *      ormex_description_url; ormex_last_error (until the thread's next
 *      message).
 *    Constant texts live as long as the library: ormex_version,
 *    ormex_scpd_xml, ormex_mime_for, ormex_upnp_class_for, ormex_strerror.
 *
 * THREADS
 *  Every function may be called from any thread. ormex_config, ormex_start,
 *  ormex_stop and ormex_set_address are serialised: one waits while another
 *  runs (a start runs while it scans its roots), and ormex_udn,
 *  ormex_description_xml and ormex_ssdp_responses wait for them too. Everything else may run at the same
 *  time as they do and as each other: browsing, adding and removing paths
 *  and rescanning from other threads go on during a start or a stop (a
 *  path added while a stop runs may or may not be shared after it).
 *  While running, the library has these threads of its own:
 *    - one I/O loop thread (accepts, reads request heads, parks paused
 *      streams);
 *    - http_workers HTTP worker threads (16 by default) that answer
 *      requests and stream;
 *    - one event thread (GENA notifications to subscribers);
 *    - one SSDP thread, unless ssdp_disable is set;
 *    - one metadata thread, after each ormex_add_path or ormex_rescan until
 *      it has read the new files' headers (it also runs while stopped);
 *    - one event-delivery thread while an event handler is set (also while
 *      stopped).
 *  Threads have 1 MiB stacks and start with SIGPIPE blocked. ormex_stop
 *  ends and joins the server's threads and stops the metadata thread; the
 *  delivery thread ends when the handler is removed.
 *
 * SIGNALS
 *  The library changes no signal disposition of the process. Its own
 *  threads start with SIGPIPE blocked and its sends ask for no signal, so a
 *  peer that vanishes mid-transfer never raises SIGPIPE in the host,
 *  whatever disposition the host set (before or after ormex_start). It
 *  installs no handler and sends no signal.
 *
 * NETWORK
 *  Nothing is sent before ormex_start; everything is IPv4. The server
 *  binds one interface address given by the host (never all interfaces):
 *  TCP on the HTTP port (8200 is usual; 0 lets the system choose), UDP for
 *  SSDP (the multicast group joined on that interface only, a socket on the
 *  address and the SSDP port for searches sent to this device, and a
 *  sending socket on the address). It answers SSDP searches only from the
 *  address's own segment and sends event notifications only to callbacks
 *  on that segment (loopback binds: 127.0.0.0/8). It connects out only to
 *  subscribers' callbacks. Multicast goes out with TTL 2 and loops back.
 *  Nothing is written to disk; no environment variable is read.
 *
 * LIMITS (fixed)
 *  64 shared roots; 200000 objects per root; 32 folder levels; 8 subtitles
 *  per video; 5000 elements per Browse page; 512 connections (a quarter of
 *  them per peer address); 64 subscriptions (8 per callback address);
 *  16 KiB request heads, 64 KiB request bodies; 256 queued events.
 *
 * CONFIGURATION KEYS (ormex_config; names byte-exact; a NULL value sets
 * the default; numbers are read like strtol base 10: "60s" is 60, "abc" 0)
 *  key                  type     range / form          default           CLI
 *  "http_workers"       number   1..64                 16                --workers
 *  "max_age"            number   60..86400 seconds     1800              --max-age
 *  "ssdp_port"          number   1..65535              1900              --ssdp-port
 *  "ssdp_disable"       flag     "0" is off, any other 0 (SSDP on)       --no-ssdp
 *                                text is on
 *  "ssdp_group"         IPv4     224.0.0.0..239.x.x.x  "239.255.255.250" (none)
 *  "uuid"               text     8-4-4-4-12 hex, with  derived from the  --uuid
 *                                or without "uuid:"    host and name
 *  "event_moderation_ms" number  0..60000 ms           200               (none)
 *  Every key but "event_moderation_ms" is refused with -2 while the server
 *  runs; all take effect at the next ormex_start (event_moderation_ms at
 *  once). Other names (for example "workers") fail with -1 and
 *  "unknown config key 'workers'". Nothing resets a key but a NULL value.
 *  ormex-serve takes the same keys in its --config file under the CLI names.
 *
 * OBJECT IDENTIFIERS
 *  "0" is the root container. Every other object's identifier is 16
 *  lower-case hexadecimal digits of the FNV-1a 64 hash of its key:
 *    "D:" or "F:" (a shared folder or a single shared file), the root's
 *    canonical path, "|", and the object's path relative to the root
 *    ("" for the root object itself).
 *  Example: the file /sdcard/Music/Live/a.mp3 under the shared folder
 *  /sdcard/Music has the key "D:/sdcard/Music|Live/a.mp3"; the shared file
 *  /sdcard/clip.mp4 itself "F:/sdcard/clip.mp4|". ormex_object_id_for_path
 *  hashes such a key. Identifiers are the same on every start and rescan
 *  and after ormex_set_address; in the rare case of two objects of one
 *  root whose keys collide, the later ones get other identifiers.
 */
#ifndef ORMEX_H
#define ORMEX_H

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define ORMEX_API __attribute__((visibility("default")))
#else
#define ORMEX_API
#endif

/* The negative results; ormex_strerror gives the words for each. */
enum ormex_err {
    ORMEX_ERR_ARG = -1,     /* invalid argument */
    ORMEX_ERR_NOMEM = -1,   /* out of memory (text results; the same value) */
    ORMEX_ERR_STATE = -2,   /* wrong state (running, or stopped where it must run) */
    ORMEX_ERR_NET = -3,     /* network failure */
    ORMEX_ERR_PATH = -4,    /* path not found or not shared */
    ORMEX_ERR_THREAD = -5,  /* thread start failed */
    ORMEX_ERR_ROOTS = -6,   /* too many shared roots */
    ORMEX_ERR_KIND = -7     /* not a file, folder or media file */
};

/* Events: what the library tells the host while it works.
 *
 * Each event is one JSON object text, UTF-8, without a line break. Its
 * member "event" is the event's name and the handler's kind argument its
 * number below; the other members are listed with each kind. Numbers are
 * JSON integers, addresses dotted IPv4 texts, and a byte sequence of a path
 * or header that is not UTF-8 shows as U+FFFD in the text. When events
 * were lost (the queue was full, or no memory), the first event queued
 * after them carries "dropped": how many were lost just before it;
 * otherwise the member is absent. Members may be added in later versions: a host
 * ignores the ones it does not know.
 */
enum ormex_event {
    /* "scan_done": a root was scanned by ormex_add_path, ormex_start or
     * ormex_rescan. "root" index (int), "path" canonical path, "objects"
     * (int, the root object included), "video", "audio", "image" (int:
     * the media files of each kind), "unreadable" (int: folders that
     * could not be listed and files that could not be opened, left out),
     * "truncated" (true when a limit cut the scan short), "rescan" (true
     * for ormex_rescan), "ms" (int, the scan's milliseconds). */
    ORMEX_EV_SCAN_DONE = 1,
    /* "metadata_done": the background pass has read the files of a root.
     * "root" index (int), "path", "items" (int, files read), "ms" (int). */
    ORMEX_EV_METADATA_DONE = 2,
    /* "warning": something was left out or cut short. "path" (the folder or
     * file, or the root for a truncated scan), "reason" in words
     * ("permission denied", "truncated: more than 200000 objects", ...). */
    ORMEX_EV_WARNING = 3,
    /* "client": the first request from an address since the start.
     * "peer" address, "user_agent" ("" when the request had none). */
    ORMEX_EV_CLIENT = 4,
    /* "stream_start": a media transfer began. "peer", "user_agent",
     * "object_id", "title", "range" ("first-last/size" in bytes, e.g.
     * "0-1048575/52428800"). */
    ORMEX_EV_STREAM_START = 5,
    /* "stream_end": it ended. The members of stream_start, then "bytes"
     * (int, sent) and "reason": "done" (every byte sent), "closed" (by the
     * client), "paused" (the client took nothing for too long), "unshared"
     * (its root was removed), "stopped" (ormex_stop), "failed" (the file
     * could not be read). */
    ORMEX_EV_STREAM_END = 6,
    /* "subscribed": a control point subscribed to events. "peer",
     * "service" ("cds" or "cms"), "sid". */
    ORMEX_EV_SUBSCRIBED = 7,
    /* "unsubscribed": a subscription ended. "peer", "service", "sid",
     * "expired" (true when it ran out or its callback failed, false when
     * the control point unsubscribed). */
    ORMEX_EV_UNSUBSCRIBED = 8,
    /* "address": the bound address. "address" (now bound), "previous",
     * "reason": "moved" (ormex_set_address succeeded) or "gone" (sends
     * fail because the address left the device: call ormex_set_address). */
    ORMEX_EV_ADDRESS = 9
};

/* The event handler: kind is an ormex_event value, json the event's text,
 * valid only during the call; ctx is what ormex_set_event_handler got. */
typedef void (*ormex_event_fn)(void *ctx, int kind, const char *json);

/* ---- Status and version --------------------------------------------- */

/* The library version, e.g. "1.0.0". Never fails; constant text. */
ORMEX_API const char *ormex_version(void);
/* The status code of the calling thread's last call that stores one. */
ORMEX_API int ormex_last_code(void);
/* The calling thread's last message (at most 511 bytes); the pointer is
 * valid for the life of the thread, the text changes with the thread's next
 * message. Read it after a failure (or after ormex_add_path and
 * ormex_rescan, which leave their warning or "" on success). */
ORMEX_API const char *ormex_last_error(void);

/* ---- Configuration and lifecycle ------------------------------------- */

/* Sets a configuration key (see CONFIGURATION KEYS above); value NULL sets
 * its default. 0, -1 for a bad key or value, -2 while running (every key
 * but "event_moderation_ms"). Waits while ormex_start or ormex_stop runs
 * on another thread; otherwise returns at once. Allocates nothing. */
ORMEX_API int ormex_config(const char *key, const char *value);
/* Shares the roots, binds bind_ip:http_port and starts the threads.
 * bind_ip is the IPv4 address of one interface (not 0.0.0.0, broadcast or
 * multicast); http_port 0 lets the system choose (see ormex_http_port);
 * friendly_name NULL or "" gives a default; roots may be NULL when nroots
 * is 0. 0, or -1 (bad argument), -2 (already running, or called from the
 * event handler), -3 (network: "bind 192.168.1.5:8200: address already in
 * use"), -5 (threads), or a path's code (-1, -4, -6, -7) for the first
 * root that cannot be shared (those before it stay shared).
 * Blocks: scans every root on the calling thread (about 1 s per 100000
 * files on warm storage; a phone's SD card can be ten times slower), so
 * a host with large folders starts with nroots 0 and adds them from a
 * background thread. Allocates the trees (about 300 bytes per object) and
 * the threads' stacks. */
ORMEX_API int ormex_start(const char *bind_ip, int http_port,
                          const char *friendly_name, const char *const *roots,
                          int nroots);
/* Stops the server (if running) and unshares every path; the next start
 * scans again and metadata is read again. Never fails. Blocks until every
 * thread has ended: usually well under a second (threads wake at once; a
 * worker finishes the request it is writing, the metadata thread the file
 * it is reading). Streams end with "stopped", SSDP says byebye. Ignored
 * when called from the event handler. */
ORMEX_API void ormex_stop(void);
/* 1 while the server runs (from just before its threads start until the
 * end of ormex_stop), else 0. Never blocks. */
ORMEX_API int ormex_is_running(void);
/* The device description URL while running ("http://ADDR:PORT/
 * description.xml"), else "". Per-thread text, valid until this thread's
 * next call; it follows ormex_set_address. */
ORMEX_API const char *ormex_description_url(void);
/* The HTTP port while running, else 0. Never blocks. */
ORMEX_API int ormex_http_port(void);

/* ---- Device identity and descriptions -------------------------------- */

/* The device's UDN ("uuid:" and 36 characters): the "uuid" key, or derived
 * from the host name and the friendly name, so it is the same on every
 * start. Per-thread text. Never fails. Waits while ormex_start or
 * ormex_stop runs (as does ormex_description_xml). */
ORMEX_API const char *ormex_udn(void);
/* The device description XML. Per-thread text (group description).
 * Never fails. */
ORMEX_API const char *ormex_description_xml(void);
/* The service description of "cds" or "cms" (constant text); "" with code
 * -1 otherwise. */
ORMEX_API const char *ormex_scpd_xml(const char *service);

/* ---- Shared content -------------------------------------------------- */

/* Shares a folder or media file; its root index, or -1 (empty path), -4
 * (no such path, or it cannot be read: "cannot list /x: permission
 * denied"), -6 (64 roots), -7 (not a file or folder, or not a media file).
 * A path already shared returns its index and scans nothing.
 * On success the message is "" or the warning of the scan: the truncation
 * ("root /x truncated (depth > 32 or > 200000 entries)") and what was left
 * out ("2 unreadable folders or files left out, the first: /x/private:
 * permission denied"). Subfolders that cannot be listed and media files
 * that cannot be opened are left out of the tree; each is a "warning"
 * event, and the scan a "scan_done" event.
 * Blocks: scans on the calling thread without holding any lock that
 * Browse or streaming need (about 1 s per 100000 files on warm storage).
 * Works while stopped too. The metadata thread then reads the new files'
 * headers in the background ("metadata_done"); until it has, items show
 * without duration or tags. */
ORMEX_API int ormex_add_path(const char *path);
/* Unshares a path (the path as given to ormex_add_path, or the canonical
 * one); 0, or -1 (empty) or -4 (not shared). Later roots move down one
 * index. Streams of it end with "unshared". Returns at once. */
ORMEX_API int ormex_remove_path(const char *path);
/* The number of shared roots. Never fails. */
ORMEX_API int ormex_root_count(void);
/* Rescans every root; the number of changes published (one per changed
 * container; a single shared file that changed, or a root found gone, counts
 * one) plus one per root that could not be read this time (a folder that
 * cannot be listed, no memory): such a root keeps what it showed and
 * publishes nothing. A root whose path is gone stays shared, without
 * children, and shows its content again, with the same identifiers, at the
 * first rescan that finds its path back; ormex_remove_path unshares it.
 * Unchanged files keep their metadata. Like ormex_add_path it leaves its
 * warning (what the first root left out, and the total) or "" as the
 * message, and reports each root as "scan_done" (rescan true).
 * Blocks: scans every root on the calling thread (as ormex_add_path). */
ORMEX_API int ormex_rescan(void);
/* The ContentDirectory SystemUpdateID (the unsigned counter's bits). */
ORMEX_API int ormex_system_update_id(void);
/* JSON summary of root i (per-thread text, group json); "" with code -1
 * when i is out of range or the text cannot be written. */
ORMEX_API const char *ormex_root_json(int i);
/* DIDL-Lite of the children of an object (start from 0, count 0 for all,
 * at most 5000 a page); "" with a UPnP error code (701 no such object, 720
 * not a container, 402 a negative start or count), or with -1 when out of
 * memory. Per-thread text (group didl).
 * Blocks up to about 200 ms when the page holds files whose metadata has
 * not been read yet (it reads them first, as a TV's Browse does). */
ORMEX_API const char *ormex_didl_for(const char *object_id, int start,
                                     int count);
/* DIDL-Lite of one object itself; "" with a UPnP error code, or with -1 when
 * out of memory. Per-thread text (group didl). Blocks like ormex_didl_for
 * for one file. */
ORMEX_API const char *ormex_didl_metadata(const char *object_id);
/* The object identifier of a key text (see OBJECT IDENTIFIERS); "" with
 * code -1 for NULL. Per-thread text. Pure computation. */
ORMEX_API const char *ormex_object_id_for_path(const char *key);

/* ---- Events, error texts and the address (ORMEX_1.1) ------------------ */

/* Sets the event handler (see enum ormex_event); NULL removes it. 0, or -2
 * when called from the handler itself, or -5 when the delivery thread
 * cannot be started.
 * Events are queued (at most 256 waiting; see "dropped") and delivered in
 * order from one library thread, never with a library lock held, so a slow
 * handler delays only later events, never a Browse or a stream. After the
 * call returns, the previous handler is not running and is never called
 * again (it waits for the handler's current call to return, so do not call
 * it holding a lock that the handler takes); events
 * still queued go to the new handler, or are dropped with NULL. While no
 * handler is set no event is built at all.
 * The handler may call every exported function except ormex_start,
 * ormex_stop, ormex_set_address and ormex_set_event_handler (they return
 * -2, or are ignored). Its json text is valid only during the call. */
ORMEX_API int ormex_set_event_handler(ormex_event_fn fn, void *ctx);
/* The words for an ORMEX_ERR_ code (0 is "success"); never NULL, and a
 * fixed text for codes it does not know. Constant text. */
ORMEX_API const char *ormex_strerror(int code);
/* Moves the running server to another IPv4 address of this device (same
 * HTTP port), for a new network or a new lease: the old address says
 * byebye where it still can, the new one alive; the description URL, the
 * links in DIDL-Lite and the SSDP replies carry the new address. Shared
 * roots, their trees, metadata, identifiers and counters stay; so do
 * subscriptions (a callback on the old network fails and expires as
 * usual). Streams already running on the old address go on while it works.
 * 0 (also when bind is the current address), -1 (not one interface
 * address), -2 (not running, or called from the event handler), -3 (the
 * new address cannot be bound: "bind 10.0.0.5:8200: address not available
 * on this device"; the old one stays in use). Waits while ormex_start or
 * ormex_stop runs; takes about 100 ms (the SSDP thread's byebye and its
 * restart). An "address" event follows. */
ORMEX_API int ormex_set_address(const char *bind);

/* ---- Media types (pure, constant tables; never block) ----------------- */

/* The MIME type of a file name; "" when the extension is not shared.
 * Constant text. */
ORMEX_API const char *ormex_mime_for(const char *filename);
/* The UPnP class of a file name; "" when unknown or a subtitle type.
 * Constant text. */
ORMEX_API const char *ormex_upnp_class_for(const char *filename);
/* The DLNA protocolInfo of a file name; "" when unknown. Per-thread text
 * (group str). */
ORMEX_API const char *ormex_protocol_info_for(const char *filename);

/* ---- Offline protocol layers (no socket) ------------------------------ */

/* Parses a Range header against a size; 0 (first and last byte stored),
 * 416 when unsatisfiable, -1 when malformed. */
ORMEX_API int ormex_parse_range(const char *hdr, long long size, long long *a,
                                long long *b);
/* Natural-order comparison of two names: -1, 0 or 1. */
ORMEX_API int ormex_natural_compare(const char *a, const char *b);
/* Runs a SOAP request through the control dispatcher; the response, fault
 * or "bad request\n"; "" with code -1 when service is not "cds" or "cms".
 * Per-thread text (group soap). A Browse blocks as ormex_didl_for does. */
ORMEX_API const char *ormex_soap_invoke(const char *service,
                                        const char *soapaction,
                                        const char *body);
/* The file behind a media or subtitle URL path; "" with code 404.
 * Per-thread text (group str). */
ORMEX_API const char *ormex_resolve_url(const char *url_path);
/* The SSDP replies to an M-SEARCH text; their count in ormex_last_code(),
 * "" with code 0 when it is not a valid M-SEARCH. Per-thread text (group
 * ssdp). Waits while ormex_start or ormex_stop runs. */
ORMEX_API const char *ormex_ssdp_responses(const char *msearch);
/* The number of live event subscriptions. */
ORMEX_API int ormex_subscriber_count(void);

#ifdef __cplusplus
}
#endif

#endif /* ORMEX_H */
