// The server configuration: the record cfg, the event moderation interval
// and config_set, which sets one key at a time. Every key but
// "event_moderation_ms" is refused while the server runs, because the
// server threads read cfg without a lock.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "ormex.h"
#include "../limits.h"
#include "../plat/plat.h"
#include "config.h"
#include "../content/content.h"
#include "runtime.h"
#include "../util/text.h"

cfg_t cfg = {"239.255.255.250", 1900, 0, 1800, 16, ""};
std::atomic<int> g_moderation_ms{200};

namespace {

// The numeric keys with their accepted ranges and NULL defaults.
enum num_field : int { NF_MODERATION, NF_SSDP_PORT, NF_MAX_AGE, NF_WORKERS };

struct num_key {
    const char *name;
    int field;
    long lo;
    long hi;
    int dflt;
};

constexpr num_key NUM_KEYS[] = {
    {"event_moderation_ms", NF_MODERATION, 0, 60000, 200},
    {"ssdp_port", NF_SSDP_PORT, 1, 65535, 1900},
    {"max_age", NF_MAX_AGE, 60, 86400, 1800},
    {"http_workers", NF_WORKERS, 1, MAX_WORKERS, 16},
};
static_assert(sizeof NUM_KEYS / sizeof NUM_KEYS[0] == 4, "one row per numeric key");

// A value above every range, where reading stops growing the number.
constexpr long NUM_CAP = 1000000000L;

// Reads a decimal integer the way strtol with base 10 does in the C locale:
// leading white space and one sign, digits up to the first other character,
// no digits reading as 0. The magnitude saturates at NUM_CAP, which every
// range rejects, so an overlong number cannot wrap into range.
long read_num(const char *s) {
    int neg = 0;
    s = skip_blanks_sign(s, &neg);
    const char *end = s;
    long v = (long)dec_read(s, (uint64_t)NUM_CAP, &end);
    return neg ? -v : v;
}

void store_num(int field, int v) {
    switch (field) {
    case NF_MODERATION:
        g_moderation_ms.store(v);
        break;
    case NF_SSDP_PORT:
        cfg.ssdp_port = v;
        break;
    case NF_MAX_AGE:
        cfg.max_age = v;
        break;
    default:
        cfg.workers = v;
        break;
    }
}

int set_num(const num_key *k, const char *value, char *err, size_t errn) {
    if (value == NULL) {
        store_num(k->field, k->dflt);
        return 0;
    }
    long v = read_num(value);
    if (v < k->lo || v > k->hi) {
        return put_err(err, errn, ORMEX_ERR_ARG, "%s must be %ld..%ld", k->name, k->lo, k->hi);
    }
    store_num(k->field, (int)v);
    return 0;
}

// Stores the group in canonical dotted-decimal form, so that the group SSDP
// joins and announces is exactly the one checked here.
int set_group(const char *value, char *err, size_t errn) {
    if (value == NULL) {
        strcpy(cfg.ssdp_group, "239.255.255.250");
        return 0;
    }
    uint32_t a = 0;
    if (parse_ipv4(value, &a) != 0) {
        return put_err(err, errn, ORMEX_ERR_ARG, "ssdp_group must be an IPv4 multicast address");
    }
    const unsigned char *o = (const unsigned char *)&a;
    if (o[0] < 224 || o[0] > 239) {
        return put_err(err, errn, ORMEX_ERR_ARG, "ssdp_group must be an IPv4 multicast address");
    }
    ipv4_text(a, cfg.ssdp_group, sizeof cfg.ssdp_group);
    return 0;
}

int is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Accepts 8-4-4-4-12 hexadecimal digits, optionally after "uuid:", and
// keeps the letter case.
int set_uuid(const char *value, char *err, size_t errn) {
    if (value == NULL) {
        cfg.uuid[0] = 0;
        return 0;
    }
    const char *u = value;
    if (strncmp(u, "uuid:", 5) == 0) {
        u += 5;
    }
    if (strlen(u) != 36) {
        return put_err(err, errn, ORMEX_ERR_ARG, "uuid must be 36 characters (8-4-4-4-12)");
    }
    for (int i = 0; i < 36; i++) {
        int dash = i == 8 || i == 13 || i == 18 || i == 23;
        int ok = dash ? u[i] == '-' : is_hex(u[i]);
        if (!ok) {
            return put_err(err, errn, ORMEX_ERR_ARG, "uuid must be hex 8-4-4-4-12");
        }
    }
    memcpy(cfg.uuid, u, 37);
    return 0;
}

// "folders" (the default): "0" holds the shared roots; "media": Music,
// Pictures, Videos and Folders.
int set_views(const char *value, char *err, size_t errn) {
    int media = 0;
    if (value != NULL && strcmp(value, "media") == 0) {
        media = 1;
    } else if (value != NULL && strcmp(value, "folders") != 0) {
        return put_err(err, errn, ORMEX_ERR_ARG, "views must be folders or media");
    }
    content_views_set(media);
    return 0;
}

const num_key *find_num(const char *key) {
    for (const num_key &k : NUM_KEYS) {
        if (strcmp(k.name, key) == 0) {
            return &k;
        }
    }
    return NULL;
}

}  // namespace

// Holds g_life_lock for every key but "event_moderation_ms", so that no key
// changes while server_start reads cfg or the identity builders read the uuid.
int config_set(const char *key, const char *value, char *err, size_t errn) {
    if (key == NULL) {
        return put_err(err, errn, ORMEX_ERR_ARG, "config: key is NULL");
    }
    const num_key *k = find_num(key);
    if (k != NULL && k->field == NF_MODERATION) {
        return set_num(k, value, err, errn);  // atomic, read by the event thread at any time
    }
    plat_guard g(&g_life_lock);
    if (g_running.load() != 0) {
        return put_err(err, errn, ORMEX_ERR_STATE, "config %s: server is running", key);
    }
    if (k != NULL) {
        return set_num(k, value, err, errn);
    }
    if (strcmp(key, "ssdp_group") == 0) {
        return set_group(value, err, errn);
    }
    if (strcmp(key, "ssdp_disable") == 0) {
        cfg.ssdp_disable = value != NULL && strcmp(value, "0") != 0;
        return 0;
    }
    if (strcmp(key, "uuid") == 0) {
        return set_uuid(value, err, errn);
    }
    if (strcmp(key, "views") == 0) {
        return set_views(value, err, errn);
    }
    return put_err(err, errn, ORMEX_ERR_ARG, "unknown config key '%s'", key);
}
