// The I/O loop and the hand-over of connections between it and the
// workers. One loop thread owns the listening socket, every connection
// that waits for a request head (new and kept-alive ones) or for the rest
// of a request body, every Search that waits for its place, every
// connection draining its peer after an error answer, and every media
// transfer that waits for its peer to drain the socket; it hands a
// connection with work (a whole request, an error to answer, a writable
// parked transfer) to the worker pool, and takes it back afterwards. So a
// waiting connection holds no thread, and W workers serve W requests.
#ifndef ORMEX_SERVER_LOOP_H
#define ORMEX_SERVER_LOOP_H

#include <stddef.h>
#include <stdint.h>


#include "../plat/plat.h"
#include "http.h"

struct media_xfer;

// Where a connection is. The loop writes state while it owns the
// connection; a worker owns it (and every field) from work_pop until
// loop_give_back.
enum : int {
    CONN_HEAD = 0,    // in the loop, waiting for the rest of a request head
    CONN_PARKED = 1,  // in the loop, a transfer waiting for writability
    CONN_WORK = 2,    // queued for a worker or being served by one
    CONN_REFUSE = 3,  // no room: the loop reads the request before its 503
    CONN_LINGER = 4,  // an error answer is out: the loop drops what follows before the close
    CONN_BODY = 5,    // in the loop, a complete head whose body is still coming
    CONN_SEARCH = 6,  // in the loop, a whole Search request waiting for its place
};

// What a worker hands back.
enum : int {
    GIVE_CLOSE = 0,  // the connection ends: the loop closes it
    GIVE_HEAD = 1,   // kept alive: wait for the next request head
    GIVE_PARK = 2,   // xfer waits until the peer drains the socket
    GIVE_LINGER = 3, // an error answer is out: drop what follows, then close
    GIVE_SEARCH = 4, // a Search that found no place: the loop holds it until one frees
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
    uint64_t head_at;   // plat_now_ms of the first byte of the head being read
    char *buf;          // MAX_HEAD bytes plus a NUL, or NULL
    size_t n;           // received bytes in buf not yet consumed (refused: bytes read)
    size_t take;        // bytes at the front that belong to the current request
    size_t blank;       // bytes of empty lines dropped before this head
    int in_refusals;    // 1 while it is one of the refusals, not in the table
    int ready;          // 1 when the request at the front has its whole body (or needs none)
    int searching;      // 1 while it holds a place among the running Searches
    // The body of the request at the front, read by the loop: the head's
    // length, the body so far (NULL when none), its room, the length it
    // must reach (Content-Length; 0 when chunked) and when it began.
    size_t hl;
    char *body;
    size_t body_cap;
    size_t body_have;
    size_t body_want;
    int body_chunked;
    chunk_dec ck;
    uint64_t body_at;
    media_xfer *xfer;   // the parked transfer, or NULL
    conn *next;         // link in the work queue or the hand-back list
};

// Counts got bytes just received at c->buf + c->n into the head: 1 when
// the head is complete or c->bad names the status to answer (a NUL byte
// 400, MAX_HEAD bytes without the end 431), 0 while more is due. The
// c->n bytes before them hold no complete head (every caller has looked),
// so only the new bytes and the two before them are searched.
int conn_head_took(conn *c, size_t got);

// Room in the full table (loop_room.cpp), over the table of MAX_CONNS
// entries. The least useful waiting head (no byte yet, then the slowest)
// of peer when own_only, else of the address holding the most
// connections; NULL when there is none.
conn *room_head_victim(conn *const *table, uint32_t peer, int own_only, uint64_t now);
// The oldest paused transfer of peer when own_only, else of the address
// with the most pauses; NULL when there is none.
conn *room_pause_victim(conn *const *table, uint32_t peer, int own_only, uint64_t now);
// When the head wait of c ends: in proportion to the bytes it has sent.
uint64_t head_deadline(const conn *c);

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
// Wakes the loop (from any thread).
void loop_wake(void);

// Search admission (loop_search.cpp), all under q_lock. At each start,
// with the number of workers asked for.
void search_admission_reset(int workers);
// 1 when the whole request at the front of c's buffer is a Search.
int request_is_search(const conn *c);
// A worker's try: 1 with a place taken for peer, 0 when none is free, peer
// already runs one, or others wait (they go first).
int search_try(uint32_t peer);
// Frees peer's place and wakes the loop when Searches wait.
void search_done(uint32_t peer);
// The loop holds one more waiting Search / gives one a place (1, the
// place taken for peer, or 0) / drops one that waited too long.
void search_wait_begin(void);
int search_wait_admit(uint32_t peer);
void search_wait_end(void);

#endif  // ORMEX_SERVER_LOOP_H
