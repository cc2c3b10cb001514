// The umbrella header for tests, benchmarks and fuzz targets: every module
// header of the library, so a test can reach any module's functions and
// globals. No file under src/ includes it; each module includes the
// headers it uses.
#ifndef ORMEX_INTERNAL_H
#define ORMEX_INTERNAL_H

#include "ormex.h"

#include "../limits.h"        // every fixed limit and time limit
#include "../testhooks.h"     // the switches and probes of the tests
#include "../plat/plat.h"     // threads, locks, clocks, files, sockets
#include "../util/mem.h"      // the allocation seam
#include "../util/sbuf.h"     // growable text buffer, XML escaping
#include "../util/ids.h"      // FNV-1a identifiers, SHA-1, UUIDs
#include "../util/mime.h"     // media types and DLNA protocolInfo
#include "../util/text.h"     // comparisons, numbers, Range, dates, IPv4
#include "../util/events.h"   // the host's event queue and its delivery thread
#include "../soap/soap.h"     // SOAP envelope reader
#include "../content/content.h"  // roots, objects, counters, the content lock
#include "../content/model.h"    // the directory record and root building
#include "../content/view.h"     // DIDL-Lite and JSON views
#include "../content/search.h"   // Search and SortCriteria: parsers, search, sorted listings
#include "../content/itemmeta.h" // metadata records on items and their reading
#include "../meta/meta.h"        // bounded readers of media-file headers
#include "../control/desc.h"     // device and service descriptions
#include "../control/dispatch.h" // SOAP action dispatch
#include "../server/config.h"    // configuration keys
#include "../server/runtime.h"   // lifecycle, threads, connection queue
#include "../server/identity.h"  // friendly name, UDN
#include "../server/sock.h"      // bounded socket waits and sends
#include "../server/http.h"      // request parsing, routing, responses
#include "../server/media.h"     // media and subtitle streaming
#include "../server/ssdp.h"      // discovery
#include "../server/gena.h"      // event subscriptions and delivery
#include "../api/frame.h"        // the exported functions' frame

#endif  // ORMEX_INTERNAL_H
