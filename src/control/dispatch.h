// SOAP action dispatch of the two services: checks SOAPACTION and the
// namespace, runs the read-only ContentDirectory and ConnectionManager
// actions, refuses the writing ones, and writes response or fault envelopes.
#ifndef ORMEX_CONTROL_DISPATCH_H
#define ORMEX_CONTROL_DISPATCH_H

#include <stddef.h>

#include "../util/sbuf.h"

// One SOAP control request of service 0 (ContentDirectory) or 1
// (ConnectionManager). soapaction is the header value or NULL; body need not
// be NUL-terminated. o is replaced by the response envelope (200, code 0),
// a fault envelope (500, the UPnP code) or "bad request\n" (400, code 400).
// A failure leaves its message in err (errn bytes). Takes the content lock
// itself; the caller must not hold the connection-queue lock.
int soap_dispatch(int service, const char *soapaction, const char *body, size_t n, sbuf *o,
                  int *upnp_code, char *err, size_t errn);

#endif  // ORMEX_CONTROL_DISPATCH_H
