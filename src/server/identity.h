// The device identity: the friendly name and the UDN, which is the
// configured UUID or a name-based UUID of the friendly name and the host
// name, so it is stable across restarts without any stored state.
// g_friendly and g_udn change only while the server is stopped, under
// g_life_lock; the server threads read them freely.
#ifndef ORMEX_SERVER_IDENTITY_H
#define ORMEX_SERVER_IDENTITY_H

#include <stddef.h>

#include "../limits.h"
#include "../util/sbuf.h"

constexpr const char *DEFAULT_FRIENDLY = "VELDRIX";
extern char g_friendly[FRIENDLY_MAX + 1];
extern char g_udn[64];
// Stores name (DEFAULT_FRIENDLY when NULL or empty) in g_friendly, cut to
// FRIENDLY_MAX bytes without splitting a UTF-8 character.
void friendly_store(const char *name);
// Writes the UDN into g_udn: the configured uuid, or a name-based UUID of
// the friendly name (NULL: empty) and the host name.
void compute_udn(const char *friendly);
// The same UDN written into out (n bytes) instead of g_udn.
void udn_build(const char *friendly, char *out, size_t n);
// The current UDN copied into out (room for sizeof g_udn). Takes g_life_lock.
void identity_udn(char *out, size_t n);
// Appends the device description of the current identity to b; returns
// sb_str(b). Takes g_life_lock.
const char *identity_description(sbuf *b);

#endif  // ORMEX_SERVER_IDENTITY_H
