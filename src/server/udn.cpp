// The device identity: the friendly name, the UDN and the current device
// description. The UDN is the configured UUID or a name-based UUID of the
// friendly name and the host name, so it is stable across restarts without
// any stored state.
#include <stdio.h>
#include <string.h>

#include "../control/desc.h"
#include "../plat/plat.h"
#include "config.h"
#include "identity.h"
#include "runtime.h"
#include "../util/ids.h"

char g_friendly[FRIENDLY_MAX + 1];
char g_udn[64];

static_assert(sizeof g_friendly == FRIENDLY_MAX + 1, "g_friendly holds FRIENDLY_MAX bytes");

namespace {

// Bytes of s to keep so that at most max bytes remain and no UTF-8 sequence
// is split: the cut goes before the character that s[max] belongs to. A
// sequence is at most 4 bytes, so at most 3 bytes are given back; text that
// is not UTF-8 there is cut at max.
size_t utf8_cut(const char *s, size_t max) {
    size_t n = strlen(s);
    if (n <= max) {
        return n;
    }
    size_t cut = max;
    for (int back = 0; back < 4; back++) {
        if (((unsigned char)s[cut] & 0xC0) != 0x80) {
            return cut;
        }
        if (cut == 0) {
            break;
        }
        cut--;
    }
    return max;
}

// The identity queries recompute the UDN only while the server is stopped;
// while it runs, the UDN of its start is kept so announcements and
// descriptions agree. The caller holds g_life_lock.
void refresh_udn(void) {
    if (g_running.load() == 0) {
        compute_udn(g_friendly[0] != 0 ? g_friendly : DEFAULT_FRIENDLY);
    }
}

}  // namespace

// A strict XML reader would reject a device description whose friendly
// name ends inside a character, so the cut is made at a character boundary.
void friendly_store(const char *name) {
    if (name == NULL || name[0] == 0) {
        name = DEFAULT_FRIENDLY;
    }
    size_t n = utf8_cut(name, FRIENDLY_MAX);
    memcpy(g_friendly, name, n);
    g_friendly[n] = 0;
}

// The UDN for friendly, written into out (n bytes, at least sizeof g_udn)
// instead of g_udn, for callers that must leave the server's identity alone.
void udn_build(const char *friendly, char *out, size_t n) {
    if (cfg.uuid[0] != 0) {
        snprintf(out, n, "uuid:%.58s", cfg.uuid);  // uuid holds 36
    } else {
        char host[128];
        char seed[512];
        char uuid[37];
        plat_hostname(host, sizeof host);
        snprintf(seed, sizeof seed, "meravox-dms:%s@%s", friendly != NULL ? friendly : "", host);
        uuid_v5_url(seed, uuid);
        snprintf(out, n, "uuid:%s", uuid);
    }
}

// Built in a local buffer and copied whole, so g_udn never holds a
// half-written text; an unchanged UDN is not rewritten, so a host thread
// still reading the text an earlier query returned never races this one.
void compute_udn(const char *friendly) {
    char udn[sizeof g_udn];
    udn_build(friendly, udn, sizeof udn);
    if (strcmp(g_udn, udn) != 0) {
        memcpy(g_udn, udn, sizeof udn);
    }
}

void identity_udn(char *out, size_t n) {
    plat_guard g(&g_life_lock);
    refresh_udn();
    snprintf(out, n, "%s", g_udn);
}

const char *identity_description(sbuf *b) {
    plat_guard g(&g_life_lock);
    refresh_udn();
    return desc_xml(b, g_friendly[0] != 0 ? g_friendly : DEFAULT_FRIENDLY, g_udn);
}
