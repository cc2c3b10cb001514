// The I/O loop and the hand-over of connections between it and the
// workers. One loop thread owns the listening socket, every connection
// that waits for a request head (new and kept-alive ones) and every media
// transfer that waits for its peer to drain the socket; it hands a
// connection with work (a complete head, an error to answer, a writable
// parked transfer) to the worker pool, and takes it back afterwards. So a
// waiting connection holds no thread, and W workers serve W requests.
#ifndef ORMEX_SERVER_LOOP_H
#define ORMEX_SERVER_LOOP_H

#include <stddef.h>
#include <stdint.h>


#include "../plat/plat.h"

struct media_xfer;

// Where a connection is. The loop writes state while it owns the
// connection; a worker owns it (and every field) from work_pop until
// loop_give_back.
enum : int {
    CONN_HEAD = 0,    // in the loop, waiting for the rest of a request head
    CONN_PARKED = 1,  // in the loop, a transfer waiting for writability
    CONN_WORK = 2,    // queued for a worker or being served by one
    CONN_REFUSE = 3,  // no room: the loop reads the request before its 503
    CONN_LINGER = 4,  // the 503 is out: the loop drops what follows before the close
};

// What a worker hands back.
enum : int {
    GIVE_CLOSE = 0,  // the connection ends: the loop closes it
    GIVE_HEAD = 1,   // kept alive: wait for the next request head
    GIVE_PARK = 2,   // xfer waits until the peer drains the socket
};

// One connection. The bytes of the request being answered stay at the
// front of buf until it has been answered, because its header pointers
// point there; only then are pipelined bytes moved down. buf is allocated
// when bytes arrive and freed while the connection waits with none, so a
// waiting idle connection costs only this record.
struct conn {
    sock_t s;
    uint32_t peer;      // the peer's address, network order
    int slot;           // index in the loop's table (a refused one's: in the refusals)
    int state;
    int give;           // what the worker handed back
    int bad;            // a status to answer before closing (400, 431), or 0
    int reqs;           // requests answered on it
    uint64_t since;     // plat_now_ms when it began to wait in the loop
    uint64_t deadline;  // plat_now_ms when that wait ends the connection
    char *buf;          // MAX_HEAD bytes plus a NUL, or NULL
    size_t n;           // received bytes in buf not yet consumed (refused: bytes read)
    size_t take;        // bytes at the front that belong to the current request
    media_xfer *xfer;   // the parked transfer, or NULL
    char tail[2];       // refused: the last bytes read, for a head end across two reads
    conn *next;         // link in the work queue or the hand-back list
};

// Counts got bytes just received at c->buf + c->n into the head: 1 when
// the head is complete or c->bad names the status to answer (a NUL byte
// 400, MAX_HEAD bytes without the end 431), 0 while more is due. The
// c->n bytes before them hold no complete head (every caller has looked),
// so only the new bytes and the two before them are searched.
int conn_head_took(conn *c, size_t got);

// Creates the poller and the loop's wake-up descriptor for the listening
// socket ls; 0, or -1 when either cannot be made.
int loop_open(sock_t ls);
// The loop thread: runs until the stop descriptor (or flag) is seen. It
// never blocks on a peer and sleeps until a descriptor is ready or its
// next deadline (an expiring wait, the end of an accept pause).
void *loop_main(void *arg);
// After the loop and every worker have ended: closes every connection,
// waiting, queued or handed back, without a word, and frees the poller.
void loop_close(void);
// Has the running loop watch the listening socket ls instead of its
// current one, which it closes; connections already accepted stay. Waits
// for the loop (at most LOOP_SWAP_MS): 0, or -1 when it did not take ls
// (the caller still owns ls).
int loop_swap_listener(sock_t ls);
// The next connection with work, oldest first; NULL once the server stops
// (the worker then ends). Sleeps on the queue without a time-out.
conn *work_pop(void);
// Hands c back to the loop with give (GIVE_*); the worker must not touch
// c afterwards.
void loop_give_back(conn *c, int give);

#endif  // ORMEX_SERVER_LOOP_H
