// The library's events, told to the user: scan summaries, warnings, the end
// of the background metadata pass, and with -v every client, stream and
// subscription.
#ifndef ORMEX_SERVE_FEED_H
#define ORMEX_SERVE_FEED_H

// Sets the library's event handler. 0, or -1 with the library's message.
int serve_feed_start(void);
// Removes the handler; after it returns no event is printed any more.
void serve_feed_stop(void);

// The main thread's word that every initial scan has ended and how many
// roots are shared: the end of their metadata pass is then told once.
void serve_feed_scans_done(int roots);
// Waits up to ms for the summary of the n-th initial scan (1 for the
// first) to be told: events arrive on their own thread, and the summary
// should come before what the main thread says next.
void serve_feed_wait_scans(int n, int ms);
// Warnings told so far (each path once).
int serve_feed_warnings(void);

#endif
