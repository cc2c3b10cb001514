// SSDP discovery: M-SEARCH answered after a random delay within MX (a
// unicast one at once), ssdp:alive bursts while the server runs and
// ssdp:byebye when it stops.
// The sockets live from ssdp_open in server_start to ssdp_close in
// server_stop; meanwhile only the SSDP thread uses them.
#ifndef ORMEX_SERVER_SSDP_H
#define ORMEX_SERVER_SSDP_H

#include <stddef.h>
#include <stdint.h>

#include "../util/sbuf.h"

// Opens the receiving and sending sockets from cfg and g_bind_addr; 0, or -1
// with the failing call's error number in *eno (ssdp_close cleans up).
int ssdp_open(int *eno);
// Closes whichever socket is open; safe at any time.
void ssdp_close(void);
// A move to another address: ssdp_prepare opens the sockets of addr
// beside the ones in use (0, or -1 with *eno); ssdp_commit closes the old
// ones and puts the new ones in their place, ssdp_discard closes the new
// ones. The SSDP thread must not run during ssdp_commit.
int ssdp_prepare(uint32_t addr, int *eno);
void ssdp_commit(void);
void ssdp_discard(void);
// Makes the SSDP thread send its byebye and end without a server stop;
// ssdp_arm clears the request before the thread is started again. The
// wake-up descriptor is made once by ssdp_init.
void ssdp_request_end(void);
void ssdp_arm(void);
void ssdp_init(void);
// The SSDP thread: alive bursts, M-SEARCH replies, byebye bursts once g_stop.
void *ssdp_main(void *arg);
// Checks the M-SEARCH in pkt[0..n) (nothing past n is read) and fills sts
// (room for five) with the targets it asks of the device udn: -1 invalid,
// 0 nothing matches, else the count (1 or 5). *mx (1..5) only when valid.
int msearch_targets(const char *pkt, size_t n, const char *udn, const char **sts, int *mx);
// msearch_targets for a search that may lack MX when need_mx is 0 (one
// sent to this device alone).
int msearch_check(const char *pkt, size_t n, const char *udn, const char **sts, int *mx,
                  int need_mx);
// Value of header name in msg[0..n), trimmed, cut to outn - 1 bytes; 0, or -1
// when absent. The first line is skipped; matching ignores ASCII case.
int msg_header(const char *msg, size_t n, const char *name, char *out, size_t outn);
// The replies the server would send to msearch, separated by "\n\n",
// appended to out: their count, or -1 with the reason in err (not a valid
// M-SEARCH, or out of memory). Writes no server state.
int ssdp_offline_replies(const char *msearch, sbuf *out, char *err, size_t errn);

#endif  // ORMEX_SERVER_SSDP_H
