// The media types the server shares, their UPnP classes and the DLNA
// protocolInfo texts built from them.
#include <stdint.h>
#include <string.h>

#include <iterator>

#include "mime.h"
#include "text.h"

namespace {
// Order matters: protocol_info_list lists each MIME type at its first row.
constexpr mime_ent MIMES[] = {
    {"mp4", "video/mp4", MC_VIDEO},
    {"m4v", "video/mp4", MC_VIDEO},
    {"mkv", "video/x-matroska", MC_VIDEO},
    {"avi", "video/x-msvideo", MC_VIDEO},
    {"webm", "video/webm", MC_VIDEO},
    {"mov", "video/quicktime", MC_VIDEO},
    {"ts", "video/mp2t", MC_VIDEO},
    {"m2ts", "video/mp2t", MC_VIDEO},
    {"mts", "video/mp2t", MC_VIDEO},
    {"mpg", "video/mpeg", MC_VIDEO},
    {"mpeg", "video/mpeg", MC_VIDEO},
    {"vob", "video/mpeg", MC_VIDEO},
    {"flv", "video/x-flv", MC_VIDEO},
    {"f4v", "video/x-flv", MC_VIDEO},
    {"wmv", "video/x-ms-wmv", MC_VIDEO},
    {"asf", "video/x-ms-asf", MC_VIDEO},
    {"ogv", "video/ogg", MC_VIDEO},
    {"3gp", "video/3gpp", MC_VIDEO},
    {"rm", "application/vnd.rn-realmedia", MC_VIDEO},
    {"rmvb", "application/vnd.rn-realmedia", MC_VIDEO},
    {"mp3", "audio/mpeg", MC_AUDIO},
    {"m4a", "audio/mp4", MC_AUDIO},
    {"aac", "audio/aac", MC_AUDIO},
    {"flac", "audio/flac", MC_AUDIO},
    {"wav", "audio/wav", MC_AUDIO},
    {"wma", "audio/x-ms-wma", MC_AUDIO},
    {"ogg", "audio/ogg", MC_AUDIO},
    {"oga", "audio/ogg", MC_AUDIO},
    {"opus", "audio/ogg", MC_AUDIO},
    {"aif", "audio/x-aiff", MC_AUDIO},
    {"aiff", "audio/x-aiff", MC_AUDIO},
    {"ac3", "audio/vnd.dolby.dd-raw", MC_AUDIO},
    {"dsf", "audio/x-dsf", MC_AUDIO},
    {"dff", "audio/x-dff", MC_AUDIO},
    {"mka", "audio/x-matroska", MC_AUDIO},
    {"wv", "audio/x-wavpack", MC_AUDIO},
    {"jpg", "image/jpeg", MC_IMAGE},
    {"jpeg", "image/jpeg", MC_IMAGE},
    {"png", "image/png", MC_IMAGE},
    {"gif", "image/gif", MC_IMAGE},
    {"bmp", "image/bmp", MC_IMAGE},
    {"heic", "image/heic", MC_IMAGE},
    {"heif", "image/heic", MC_IMAGE},
    {"webp", "image/webp", MC_IMAGE},
    {"tif", "image/tiff", MC_IMAGE},
    {"tiff", "image/tiff", MC_IMAGE},
    {"srt", "text/srt", MC_SUB},
    {"ass", "text/x-ass", MC_SUB},
    {"ssa", "text/x-ass", MC_SUB},
    {"vtt", "text/vtt", MC_SUB},
    {"sub", "text/plain", MC_SUB},
    {"smi", "application/smil", MC_SUB},
    // AV1 pictures, which phones now save besides HEIC.
    {"avif", "image/avif", MC_IMAGE},
};
static_assert(std::size(MIMES) == 53, "MIMES has one row per shared extension");

constexpr size_t NMIMES = std::size(MIMES);

// Byte-range seeking, not converted; streaming (video, audio) or interactive
// (images) transfer, with background transfer, stalling and DLNA 1.5.
constexpr char DLNA_STREAM[] = "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";
constexpr char DLNA_IMAGE[] = "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=00F00000000000000000000000000000";

constexpr const char *fourth_field(int mc) {
    if (mc == MC_VIDEO || mc == MC_AUDIO) {
        return DLNA_STREAM;
    }
    if (mc == MC_IMAGE) {
        return DLNA_IMAGE;
    }
    return "*";
}

// The protocolInfo text of every row, built at compile time for the Browse
// listing, which writes one per item. Writing past PI_MAX stops the build.
constexpr size_t PI_MAX = 128;

struct pi_text {
    char s[PI_MAX];
    size_t n;
};

struct pi_table {
    pi_text row[NMIMES];
};

constexpr void pi_append(pi_text &t, const char *s) {
    while (*s != 0) {
        t.s[t.n] = *s;
        t.n++;
        s++;
    }
}

constexpr pi_table pi_build() {
    pi_table t{};
    for (size_t i = 0; i < NMIMES; i++) {
        pi_append(t.row[i], "http-get:*:");
        pi_append(t.row[i], MIMES[i].mime);
        pi_append(t.row[i], ":");
        pi_append(t.row[i], fourth_field(MIMES[i].mclass));
    }
    return t;
}

constexpr pi_table PROTOCOL_INFO = pi_build();

// True when no byte of the table is one that XML escaping changes, so each
// text is its own escaped form.
constexpr bool pi_xml_plain(const pi_table &t) {
    for (size_t i = 0; i < NMIMES; i++) {
        for (size_t j = 0; j < t.row[i].n; j++) {
            char c = t.row[i].s[j];
            if (c < 0x20 || c > 0x7e || c == '&' || c == '<' || c == '>' || c == '"' || c == '\'') {
                return false;
            }
        }
        if (t.row[i].n >= PI_MAX) {
            return false;
        }
    }
    return true;
}
static_assert(pi_xml_plain(PROTOCOL_INFO), "protocolInfo texts need no XML escaping");

bool mime_seen_before(size_t i) {
    for (size_t j = 0; j < i; j++) {
        if (strcmp(MIMES[j].mime, MIMES[i].mime) == 0) {
            return true;
        }
    }
    return false;
}
}  // namespace

// The extension is all of the name after its last dot; a dot followed by a
// separator (either kind) belongs to a folder, and the name has none.
const mime_ent *mime_lookup(const char *filename) {
    if (filename == nullptr) {
        return nullptr;
    }
    const char *dot = strrchr(filename, '.');
    if (dot == nullptr || dot[1] == 0) {
        return nullptr;
    }
    if (strchr(dot, '/') != nullptr || strchr(dot, '\\') != nullptr) {
        return nullptr;
    }
    const char *ext = dot + 1;
    for (size_t i = 0; i < NMIMES; i++) {
        if (str_ieq(ext, MIMES[i].ext)) {
            return &MIMES[i];
        }
    }
    return nullptr;
}

const char *mclass_upnp(int mc) {
    switch (mc) {
    case MC_VIDEO:
        return "object.item.videoItem";
    case MC_AUDIO:
        return "object.item.audioItem.musicTrack";
    case MC_IMAGE:
        return "object.item.imageItem.photo";
    default:
        return "";
    }
}

const char *dlna_4th(int mc) {
    return fourth_field(mc);
}

// The rows' own texts need no escaping (checked when the table is built);
// NULL for a record that is not a row of MIMES.
const char *protocol_info_xml(const mime_ent *m, size_t *n) {
    uintptr_t a = (uintptr_t)m;
    uintptr_t first = (uintptr_t)&MIMES[0];
    if (a < first || a >= (uintptr_t)(MIMES + NMIMES) || (a - first) % sizeof(mime_ent) != 0) {
        return nullptr;
    }
    const pi_text &t = PROTOCOL_INFO.row[(a - first) / sizeof(mime_ent)];
    *n = t.n;
    return t.s;
}

void protocol_info(sbuf *b, const mime_ent *m) {
    sb_puts(b, "http-get:*:");
    sb_puts(b, m->mime);
    sb_putc(b, ':');
    sb_puts(b, dlna_4th(m->mclass));
}

// Each MIME type once, at its first row, comma-separated; appends to what b
// already holds.
void protocol_info_list(sbuf *b) {
    bool first = true;
    for (size_t i = 0; i < NMIMES; i++) {
        if (mime_seen_before(i)) {
            continue;
        }
        if (!first) {
            sb_putc(b, ',');
        }
        first = false;
        protocol_info(b, &MIMES[i]);
    }
}
