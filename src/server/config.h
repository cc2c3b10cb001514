// The server configuration: the record cfg, set one key at a time while the
// server is stopped and read by the server threads without a lock, and the
// event moderation interval, which may change while it runs.
#ifndef ORMEX_SERVER_CONFIG_H
#define ORMEX_SERVER_CONFIG_H

#include <stddef.h>

#include <atomic>

struct cfg_t {
    char ssdp_group[32];  // canonical dotted-decimal multicast group
    int ssdp_port;
    int ssdp_disable;     // non-zero: no SSDP sockets, no SSDP thread
    int max_age;          // seconds of SSDP CACHE-CONTROL max-age
    int workers;          // HTTP worker threads to start
    char uuid[64];        // configured UUID without "uuid:"; empty: derive
};
extern cfg_t cfg;
// Milliseconds between two change events; may change while running.
extern std::atomic<int> g_moderation_ms;

// Sets key to value (NULL: its default): 0, or ORMEX_ERR_ARG for a bad key
// or value and ORMEX_ERR_STATE while the server runs, with the message in
// err. Takes the lifecycle lock for every key but "event_moderation_ms".
int config_set(const char *key, const char *value, char *err, size_t errn);

#endif  // ORMEX_SERVER_CONFIG_H
