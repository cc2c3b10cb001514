// Process-wide state of the server runtime that other modules read. The
// lifecycle (ormex_start, ormex_stop) is the only writer.
#include "ormex_internal.h"

// Read without a lock by the configuration, the identity builders and the
// server threads; atomic so that every read sees the latest store.
std::atomic<int> g_running{0};
