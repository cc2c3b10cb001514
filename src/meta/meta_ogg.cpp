// Ogg Vorbis, Opus, FLAC-in-Ogg and Theora: the identification packets of
// the streams that the first pages begin, their comment packets
// (reassembled across pages up to a bound) and the duration from the
// granules of each stream's last page, found in the file's tail.
#include <string.h>

#include "meta_io.h"

namespace {

enum : int {
    COMMENT_BUF = 16384,  // bytes of a comment packet kept: tags come before any picture
    MAX_PAGES = 64,       // pages walked to reassemble the comment packet
};

enum codec : int { OGG_VORBIS = 1, OGG_OPUS, OGG_FLAC, OGG_THEORA };

struct page {
    long long off;
    long long body;     // offset of the first body byte
    uint32_t serial;
    int nseg;
    unsigned char seg[255];
    int64_t granule;
    unsigned char type;
};

int page_at(msrc *s, long long off, page *pg) {
    unsigned char h[27];
    if (msrc_read(s, off, h, 27) != 0 || memcmp(h, "OggS", 4) != 0 || h[4] != 0) {
        return -1;
    }
    pg->off = off;
    pg->type = h[5];
    pg->granule = (int64_t)le64(h + 6);
    pg->serial = le32(h + 14);
    pg->nseg = h[26];
    if (msrc_read(s, off + 27, pg->seg, (size_t)pg->nseg) != 0) {
        return -1;
    }
    pg->body = off + 27 + pg->nseg;
    return 0;
}

long long body_len(const page *pg) {
    long long n = 0;
    for (int i = 0; i < pg->nseg; i++) {
        n += pg->seg[i];
    }
    return n;
}

// The identification packet: codec, rate, channels; pre-skip for Opus.
int ident(meta_info *mi, const unsigned char *p, size_t n, int *pre_skip) {
    if (n >= 30 && p[0] == 1 && memcmp(p + 1, "vorbis", 6) == 0) {
        mi->acodec = AC_VORBIS;
        mi->channels = p[11];
        mi->sample_rate = le32(p + 12);
        return OGG_VORBIS;
    }
    if (n >= 19 && memcmp(p, "OpusHead", 8) == 0 && (p[8] & 0xF0) == 0) {
        mi->acodec = AC_OPUS;
        mi->channels = p[9];
        *pre_skip = le16(p + 10);
        mi->sample_rate = 48000;  // the decoder's output rate, which granules count
        return OGG_OPUS;
    }
    if (n >= 51 && p[0] == 0x7F && memcmp(p + 1, "FLAC", 4) == 0 && memcmp(p + 9, "fLaC", 4) == 0) {
        mi->acodec = AC_FLAC;
        flac_streaminfo(mi, p + 17);  // the duration comes from the last granule
        return OGG_FLAC;
    }
    return 0;
}

// The second packet of the stream serial, starting on the page after the
// first one, into buf; the bytes kept.
size_t second_packet(msrc *s, long long off, uint32_t serial, unsigned char *buf, size_t cap) {
    size_t k = 0;
    for (int i = 0; i < MAX_PAGES; i++) {
        page pg;
        if (page_at(s, off, &pg) != 0) {
            return k;
        }
        long long at = pg.body;
        if (pg.serial == serial) {
            for (int j = 0; j < pg.nseg; j++) {
                size_t take = pg.seg[j];
                if (k + take > cap) {
                    take = cap - k;
                }
                if (take > 0 && msrc_read(s, at, buf + k, take) != 0) {
                    return k;
                }
                k += take;
                at += pg.seg[j];
                if (pg.seg[j] < 255 || k >= cap) {
                    return k;
                }
            }
        }
        off = pg.body + body_len(&pg);
    }
    return k;
}

void comments(msrc *s, meta_info *mi, long long off, uint32_t serial, int codec) {
    unsigned char buf[COMMENT_BUF];
    size_t n = second_packet(s, off, serial, buf, sizeof buf);
    if (codec == OGG_VORBIS && n > 7 && buf[0] == 3 && memcmp(buf + 1, "vorbis", 6) == 0) {
        vorbis_comments(mi, buf + 7, n - 7);
    } else if (codec == OGG_OPUS && n > 8 && memcmp(buf, "OpusTags", 8) == 0) {
        vorbis_comments(mi, buf + 8, n - 8);
    } else if (codec == OGG_FLAC && n > 4 && (buf[0] & 0x7F) == 4) {
        vorbis_comments(mi, buf + 4, n - 4);
    } else if (codec == OGG_THEORA && n > 7 && buf[0] == 0x81 && memcmp(buf + 1, "theora", 6) == 0) {
        vorbis_comments(mi, buf + 7, n - 7);
    }
}

// The granules of the last pages of the serials want[0..n) in the file's
// tail into g (-1 for a serial whose last page is not there).
void last_granules(msrc *s, const uint32_t *want, int n, int64_t *g) {
    for (int k = 0; k < n; k++) {
        g[k] = -1;
    }
    unsigned char t[META_OGG_TAIL];
    long long from = s->size > META_OGG_TAIL ? s->size - META_OGG_TAIL : 0;
    long long got = msrc_read_some(s, from, t, (size_t)(s->size - from));
    int found = 0;
    for (long long i = got - 27; i >= 0 && found < n; i--) {
        if (t[i] != 'O' || memcmp(t + i, "OggS", 4) != 0 || t[i + 4] != 0) {
            continue;
        }
        int64_t gp = (int64_t)le64(t + i + 6);
        uint32_t serial = le32(t + i + 14);
        for (int k = 0; k < n; k++) {
            if (want[k] == serial && g[k] == -1 && gp != -1) {
                g[k] = gp;
                found++;
            }
        }
    }
}

// Theora's identification header (big-endian fields): picture size, frame
// rate and the granule split; false when it is not one of version 3.2.
struct theora {
    uint32_t frn;
    uint32_t frd;
    int shift;  // KFGSHIFT
    int vrev;
};

bool theora_ident(meta_info *mi, const unsigned char *p, size_t n, theora *th) {
    if (n < 42 || p[0] != 0x80 || memcmp(p + 1, "theora", 6) != 0 || p[7] != 3 || p[8] != 2) {
        return false;
    }
    uint32_t fw = (uint32_t)be16(p + 10) * 16;
    uint32_t fh = (uint32_t)be16(p + 12) * 16;
    uint32_t pw = be24(p + 14);
    uint32_t ph = be24(p + 17);
    th->frn = be32(p + 22);
    th->frd = be32(p + 26);
    th->shift = ((p[40] & 3) << 3) | (p[41] >> 5);
    th->vrev = p[9];
    if (pw == 0 || ph == 0 || p[20] + pw > fw || p[21] + ph > fh || th->frn == 0 || th->frd == 0) {
        return false;
    }
    mi->vcodec = VC_THEORA;
    mi->width = clamp16(pw);
    mi->height = clamp16(ph);
    mi->fps_x100 = clamp16((uint64_t)th->frn * 100 / th->frd);
    return true;
}

// The end of the frame that granule gp closes, in ms: the granule is the
// keyframe's number shifted left by KFGSHIFT plus the frames since it.
uint32_t theora_ms(const theora *th, int64_t gp) {
    if (gp < 0) {
        return 0;
    }
    uint64_t g = (uint64_t)gp;
    uint64_t iframe = th->shift >= 63 ? 0 : g >> th->shift;
    uint64_t pframe = th->shift >= 63 ? g : g - (iframe << th->shift);
    uint64_t frames = iframe + pframe + (th->vrev == 0 ? 1 : 0);
    if (frames > ~0ULL / th->frd) {
        return 0xffffffffU;
    }
    return ms_of(frames * th->frd, th->frn);
}

// The streams of the first chain: each begins with a BOS page whose first
// packet names its codec, and all BOS pages come before any other page.
struct streams {
    uint32_t aserial;
    int acodec;        // codec of the first audio stream, 0 when none
    int pre_skip;
    uint32_t vserial;
    bool video;
    theora th;
    long long after;   // offset of the first page after the BOS pages
};

enum : int { MAX_STREAMS = 8 };

int bos_pages(msrc *s, meta_info *mi, streams *st) {
    long long off = 0;
    for (int i = 0; i < MAX_STREAMS; i++) {
        page pg;
        if (page_at(s, off, &pg) != 0 || (pg.type & 2) == 0) {
            break;
        }
        off = pg.body + body_len(&pg);
        st->after = off;
        if (pg.nseg == 0) {
            continue;
        }
        unsigned char p[64];
        size_t n = pg.seg[0] < sizeof p ? pg.seg[0] : sizeof p;
        if (msrc_read(s, pg.body, p, n) != 0) {
            break;
        }
        if (!st->video && theora_ident(mi, p, n, &st->th)) {
            st->video = true;
            st->vserial = pg.serial;
        } else if (st->acodec == 0) {
            int pre = 0;
            int c = ident(mi, p, n, &pre);
            if (c != 0) {
                st->acodec = c;
                st->pre_skip = pre;
                st->aserial = pg.serial;
            }
        }
    }
    return st->acodec != 0 || st->video ? 0 : -1;
}

}  // namespace

int meta_ogg(msrc *s, meta_info *mi) {
    streams st;
    memset(&st, 0, sizeof st);
    if (bos_pages(s, mi, &st) != 0) {
        return -1;
    }
    mi->family = MF_OGG;
    // Tags: the audio stream's comments first, Theora's own after.
    if (st.acodec != 0) {
        comments(s, mi, st.after, st.aserial, st.acodec);
    }
    if (st.video) {
        comments(s, mi, st.after, st.vserial, OGG_THEORA);
    }
    uint32_t want[2] = {st.aserial, st.vserial};
    int64_t g[2];
    last_granules(s, want, 2, g);
    if (st.acodec != 0 && g[0] > 0) {
        int64_t pre = st.acodec == OGG_OPUS ? st.pre_skip : 0;
        mi->duration_ms = ms_of(g[0] > pre ? (uint64_t)(g[0] - pre) : 0, mi->sample_rate);
    }
    if (st.video) {
        uint32_t v = theora_ms(&st.th, g[1]);
        mi->duration_ms = v > mi->duration_ms ? v : mi->duration_ms;
    }
    mi->bitrate = bps_of((uint64_t)s->size, mi->duration_ms);
    return 0;
}
