/*
 * ormex: a read-only DLNA/UPnP media server in one shared library.
 *
 * The host names folders and media files to share, configures and starts the
 * server, and may run single protocol layers offline on inputs of its own.
 *
 * Conventions of every function below:
 *  - Integer results report failure as a negative code; the message is then
 *    in ormex_last_error() of the calling thread.
 *  - Text results are owned by the library and never NULL. A failed text
 *    call returns "" and stores its code in ormex_last_code(). Each thread
 *    has its own result texts: a text stays valid until the same thread's
 *    next call of a function that returns a text of the same kind (the
 *    groups are listed below); calls from other threads never touch it.
 *    A thread's texts are released when the thread ends.
 *  - Negative codes are the ORMEX_ERR_ values below.
 *  - The status frame: a function that can fail first sets the calling
 *    thread's code to 0; a failure leaves its message and, for a text
 *    result, its code (ormex_scpd_xml stores only the code). Three kinds
 *    differ: functions that cannot fail
 *    (ormex_version, ormex_last_code, ormex_last_error, ormex_is_running,
 *    ormex_description_url, ormex_http_port, ormex_root_count,
 *    ormex_system_update_id, ormex_subscriber_count, ormex_mime_for,
 *    ormex_upnp_class_for, ormex_parse_range, ormex_natural_compare) touch
 *    neither the code nor the message; ormex_ssdp_responses stores the count
 *    of replies as its code (0 when there are none, with the reason as the
 *    message); ormex_resolve_url stores 404 when there is no file.
 *  - Result-text groups (a text lives until the next call in its group on
 *    the same thread): ormex_protocol_info_for and ormex_resolve_url;
 *    ormex_didl_for and ormex_didl_metadata; ormex_root_json;
 *    ormex_soap_invoke; ormex_ssdp_responses; ormex_description_xml;
 *    ormex_object_id_for_path; ormex_udn.
 *  - Signals: the library changes no signal disposition of the process.
 *    Its own threads start with SIGPIPE blocked and its sends ask for no
 *    signal, so a peer that vanishes mid-transfer never raises SIGPIPE in
 *    the host, whatever disposition the host set (before or after
 *    ormex_start).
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
     * (int, the root object included), "unreadable" (int: folders that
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

/* Status and version */

/* The library version, e.g. "1.0.0". Never fails. */
ORMEX_API const char *ormex_version(void);
/* The status code of the calling thread's last call that stores one. */
ORMEX_API int ormex_last_code(void);
/* The calling thread's last message; valid for the life of the thread. */
ORMEX_API const char *ormex_last_error(void);

/* Configuration and lifecycle */

/* Sets a configuration key; 0, -1 for a bad key or value, -2 while running. */
ORMEX_API int ormex_config(const char *key, const char *value);
/* Shares the roots and starts the server; 0, or -1, -2, -3, -4, -5, -6, -7. */
ORMEX_API int ormex_start(const char *bind_ip, int http_port,
                          const char *friendly_name, const char *const *roots,
                          int nroots);
/* Stops the server (if running) and unshares every path. Never fails. */
ORMEX_API void ormex_stop(void);
/* 1 while the server runs, else 0. */
ORMEX_API int ormex_is_running(void);
/* The device description URL while running, else "". */
ORMEX_API const char *ormex_description_url(void);
/* The HTTP port while running, else 0. */
ORMEX_API int ormex_http_port(void);

/* Device identity and descriptions */

/* The device's UDN ("uuid:..."). Never fails. */
ORMEX_API const char *ormex_udn(void);
/* The device description XML. Never fails. */
ORMEX_API const char *ormex_description_xml(void);
/* The service description of "cds" or "cms"; "" with code -1 otherwise. */
ORMEX_API const char *ormex_scpd_xml(const char *service);

/* Shared content */

/* Shares a folder or media file; its root index, or -1, -4, -6, -7. On
 * success the message is the scan's truncation warning, or "" when the
 * whole tree was scanned. */
ORMEX_API int ormex_add_path(const char *path);
/* Unshares a path; 0, or -1 (empty) or -4 (not shared). */
ORMEX_API int ormex_remove_path(const char *path);
/* The number of shared roots. */
ORMEX_API int ormex_root_count(void);
/* Rescans every root; the number of changes published (one per changed
 * container; a single shared file that changed, or a root found gone, counts
 * one) plus one per root that could not be read this time (a folder that
 * cannot be listed, no memory): such a root keeps what it showed and
 * publishes nothing. A root whose path is gone stays shared, without
 * children, and shows its content again, with the same identifiers, at the
 * first rescan that finds its path back; ormex_remove_path unshares it. */
ORMEX_API int ormex_rescan(void);
/* The ContentDirectory SystemUpdateID (the unsigned counter's bits). */
ORMEX_API int ormex_system_update_id(void);
/* JSON summary of root i; "" with code -1 when i is out of range or the text
 * cannot be written. */
ORMEX_API const char *ormex_root_json(int i);
/* DIDL-Lite of the children of an object; "" with a UPnP error code, or with
 * -1 when out of memory. */
ORMEX_API const char *ormex_didl_for(const char *object_id, int start,
                                     int count);
/* DIDL-Lite of one object itself; "" with a UPnP error code, or with -1 when
 * out of memory. */
ORMEX_API const char *ormex_didl_metadata(const char *object_id);
/* The object identifier of a key text; "" with code -1 for NULL. */
ORMEX_API const char *ormex_object_id_for_path(const char *key);

/* Events, error texts and the address (ORMEX_1.1) */

/* Sets the event handler; NULL removes it. 0, or -2 when called from the
 * handler itself, or -5 when the delivery thread cannot be started.
 * Events are queued (at most 256 waiting) and delivered in order from one
 * library thread, never with a library lock held. After the call returns
 * the previous handler is not running and is never called again; events
 * still queued go to the new handler (or are dropped with NULL). The
 * handler may call every exported function except ormex_start, ormex_stop,
 * ormex_set_address and ormex_set_event_handler. */
ORMEX_API int ormex_set_event_handler(ormex_event_fn fn, void *ctx);
/* The words for an ORMEX_ERR_ code; never NULL, a fixed text for codes it
 * does not know. A constant text: it lives as long as the library. */
ORMEX_API const char *ormex_strerror(int code);
/* Moves the running server to another IPv4 address of this device, same
 * port: 0, or -1 (not one interface address), -2 (not running), -3 (the
 * new address cannot be bound; the old one stays in use). */
ORMEX_API int ormex_set_address(const char *bind);

/* Media types */

/* The MIME type of a file name; "" when the extension is not shared. */
ORMEX_API const char *ormex_mime_for(const char *filename);
/* The UPnP class of a file name; "" when unknown or a subtitle type. */
ORMEX_API const char *ormex_upnp_class_for(const char *filename);
/* The DLNA protocolInfo of a file name; "" when unknown. */
ORMEX_API const char *ormex_protocol_info_for(const char *filename);

/* Offline protocol layers */

/* Parses a Range header against a size; 0 (first and last byte stored),
 * 416 when unsatisfiable, -1 when malformed. */
ORMEX_API int ormex_parse_range(const char *hdr, long long size, long long *a,
                                long long *b);
/* Natural-order comparison of two names: -1, 0 or 1. */
ORMEX_API int ormex_natural_compare(const char *a, const char *b);
/* Runs a SOAP request through the control dispatcher; the response, fault
 * or "bad request\n"; "" with code -1 when service is not "cds" or "cms". */
ORMEX_API const char *ormex_soap_invoke(const char *service,
                                        const char *soapaction,
                                        const char *body);
/* The file behind a media or subtitle URL path; "" with code 404. */
ORMEX_API const char *ormex_resolve_url(const char *url_path);
/* The SSDP replies to an M-SEARCH text; their count in ormex_last_code(),
 * "" with code 0 when it is not a valid M-SEARCH. */
ORMEX_API const char *ormex_ssdp_responses(const char *msearch);
/* The number of live event subscriptions. */
ORMEX_API int ormex_subscriber_count(void);

#ifdef __cplusplus
}
#endif

#endif /* ORMEX_H */
