// The running server: its process-wide state, the lifecycle lock, the
// stop descriptor, the start and stop of the listening socket and of the
// loop, worker, event and SSDP threads, and the lock and condition of the
// work queue (src/server/loop.h). Everything but g_stop and g_running is written only while the
// server is stopped or by server_start before its threads start, always
// under g_life_lock; the server threads read it without a lock.
#ifndef ORMEX_SERVER_RUNTIME_H
#define ORMEX_SERVER_RUNTIME_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "../plat/plat.h"

// 1 from just before the server threads start until the end of server_stop.
extern std::atomic<int> g_running;
extern std::atomic<int> g_stop;  // 1: every server thread ends at its next poll
extern char g_bind[32];          // the bind address in canonical dotted decimal
extern uint32_t g_bind_addr;     // the same in network byte order
extern int g_port;               // TCP port bound (the system's pick for 0)
extern int64_t g_bootid;         // plat_wall_s at the last successful bind
extern char g_desc_url[128];     // URL of the device description
extern char g_server_hdr[160];   // value of every SERVER header

// Created by server_init and never destroyed.
extern plat_mutex q_lock;       // guards the work queue and the hand-back list; never held with the content lock
extern plat_cond q_cond;
extern plat_mutex g_life_lock;  // serialises config, start, stop and the UDN/description builders
// Readable from the moment a stop begins until the next start: every
// thread that waits on a descriptor waits on this one too.
extern plat_wake g_stop_wake;

// Creates the locks above; once, from init_once.
void server_init(void);
// Shares the roots and starts the server: 0, or a negative code
// (ORMEX_ERR_*) with the message in err. Takes g_life_lock.
int server_start(const char *bind_ip, int http_port, const char *friendly,
                 const char *const *roots, int nroots, char *err, size_t errn);
// Stops the server if it runs and unshares every path. Takes g_life_lock.
void server_stop(void);
// Moves the running server to the address bind_ip (same port): 0, or a
// negative code with the message in err; on failure nothing changed.
// Takes g_life_lock.
int server_set_address(const char *bind_ip, char *err, size_t errn);
// Copies the description URL while running, else "", into out (n bytes).
void server_desc_url_copy(char *out, size_t n);
// The HTTP port while running, else 0.
int server_port(void);
// Writes the description URL (dn bytes at desc_url) and the SERVER header
// value (sn bytes at server) that g_bind ("127.0.0.1" when empty) and
// g_port make.
void server_texts(char *desc_url, size_t dn, char *server, size_t sn);
// Writes the content's base URL, g_desc_url and g_server_hdr from g_bind
// ("127.0.0.1" when empty) and g_port. The caller holds the content lock.
void make_urls(void);

#endif  // ORMEX_SERVER_RUNTIME_H
