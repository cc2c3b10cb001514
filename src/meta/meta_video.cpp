// Elementary streams inside the video containers: the H.264 sequence
// parameter set, the MPEG-1/2 video sequence header, the first frame header
// of MPEG audio, ADTS and AC-3, PES headers and 33-bit clock spans. Pure
// functions over bytes a container reader already holds.
#include <string.h>

#include "meta_io.h"

namespace {

enum : int { SPS_MAX = 1024 };  // bytes of an SPS kept after removing emulation prevention

// Clock times count 90 kHz ticks in 33 bits and wrap after about 26.5 hours. Differences masked
// with this stay right across one wrap.
constexpr uint64_t CLK_MASK = (1ULL << 33) - 1;

// Exp-Golomb ue(v); more than 31 leading zeros is malformed.
uint32_t vb_ue(mbits *b) {
    int zeros = 0;
    while (mbits_get(b, 1) == 0) {
        // The cap of 31 keeps the shift and the read below within 32 bits. A failure is left in
        // b->bad, so callers can make many reads and test once.
        if (b->bad || ++zeros > 31) {
            b->bad = true;
            return 0;
        }
    }
    // Bits 00101 have two zeros, then the 1, then 01: 3 + 1 = 4.
    return (uint32_t)((1ULL << zeros) - 1 + mbits_get(b, zeros));
}

// Maps the unsigned codes 1, 2, 3, 4 to 1, -1, 2, -2. vb_ue gives at most 2^32 - 2, so neither k +
// 1 nor the casts overflow.
int32_t vb_se(mbits *b) {
    uint32_t k = vb_ue(b);
    return (k & 1) ? (int32_t)((k + 1) / 2) : -(int32_t)(k / 2);
}

// The values are thrown away, yet they must be worked out: once next becomes 0 the list has no
// more deltas in the stream. A first delta of -8 gives (8 - 8 + 256) & 255 = 0, and nothing
// further is read for this list.
void scaling_list(mbits *b, int size) {
    int last = 8;
    int next = 8;
    for (int j = 0; j < size && !b->bad; j++) {
        if (next != 0) {
            next = (int)(((int64_t)last + vb_se(b) + 256) & 255);
        }
        last = next == 0 ? last : next;
    }
}

// Profiles whose SPS carries the extra fields read by sps_high. A wrong answer here would shift
// the fields that follow, the picture size among them.
bool high_profile(uint32_t p) {
    static constexpr uint8_t HIGH[] = {100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135};
    for (uint8_t h : HIGH) {
        if (p == h) {
            return true;
        }
    }
    return false;
}

// The VUI up to its timing information: the frame rate, when stated.
uint16_t vui_fps(mbits *b) {
    if (mbits_get(b, 1) && mbits_get(b, 8) == 255) {  // aspect_ratio_info, Extended_SAR
        // Width and height of the sample aspect ratio, 16 bits each, skipped in one read.
        mbits_get(b, 32);
    }
    if (mbits_get(b, 1)) {  // overscan_info_present
        mbits_get(b, 1);
    }
    if (mbits_get(b, 1)) {  // video_signal_type_present
        mbits_get(b, 4);
        if (mbits_get(b, 1)) {
            mbits_get(b, 24);
        }
    }
    if (mbits_get(b, 1)) {  // chroma_loc_info_present
        vb_ue(b);
        vb_ue(b);
    }
    if (!mbits_get(b, 1) || b->bad) {  // timing_info_present
        return 0;
    }
    uint64_t units = mbits_get(b, 32);
    uint64_t scale = mbits_get(b, 32);
    // units is a divisor below, so 0 means no rate. With units 1001 and scale 60000 the result is
    // 6000000 / 2002 = 2997, in hundredths of a frame per second.
    if (b->bad || units == 0) {
        return 0;
    }
    // Two fields per frame: frame rate = time_scale / (2 * num_units_in_tick).
    return clamp16(scale * 100 / (2 * units));
}

// The fields the high profiles add: chroma format, bit depths, scaling
// matrices (skipped).
void sps_high(mbits *b, uint32_t *chroma, uint32_t *separate) {
    *chroma = vb_ue(b);
    // The separate planes flag is present for 4:4:4 alone; otherwise the caller's 0 stands.
    if (*chroma == 3) {
        *separate = mbits_get(b, 1);
    }
    // Luma and chroma bit depth and the lossless bypass flag, read just to move past them.
    vb_ue(b);
    vb_ue(b);
    mbits_get(b, 1);
    if (mbits_get(b, 1)) {
        // 4:4:4 has twelve lists, the other formats eight. The first six are 4x4 with 16 values,
        // the rest 8x8 with 64.
        for (int i = 0; i < (*chroma != 3 ? 8 : 12) && !b->bad; i++) {
            if (mbits_get(b, 1)) {
                scaling_list(b, i < 6 ? 16 : 64);
            }
        }
    }
}

// The body of the SPS after its header byte, RBSP bytes in b.
int sps_body(meta_info *mi, mbits *b) {
    uint32_t profile = mbits_get(b, 8);
    mbits_get(b, 8);
    uint32_t level = mbits_get(b, 8);
    vb_ue(b);
    // Profiles without a chroma field are 4:2:0, which is format 1; the crop units below depend on
    // it.
    uint32_t chroma = 1;
    uint32_t separate = 0;
    if (high_profile(profile)) {
        sps_high(b, &chroma, &separate);
    }
    vb_ue(b);
    // The picture order count type decides which fields follow: one for type 0, a list of offsets
    // for type 1, none for type 2.
    uint32_t poc = vb_ue(b);
    if (poc == 0) {
        vb_ue(b);
    } else if (poc == 1) {
        mbits_get(b, 1);
        vb_se(b);
        vb_se(b);
        uint32_t n = vb_ue(b);
        // The standard allows at most 255 offsets, so a larger count is malformed and must not
        // drive the loop.
        if (n > 255) {
            return -1;
        }
        for (uint32_t i = 0; i < n && !b->bad; i++) {
            vb_se(b);
        }
    }
    vb_ue(b);
    mbits_get(b, 1);
    // Sizes are stored minus one, in macroblocks of 16 pixels. 64 bits keep the + 1 and the later
    // products from wrapping.
    uint64_t wmbs = (uint64_t)vb_ue(b) + 1;
    uint64_t hmaps = (uint64_t)vb_ue(b) + 1;
    uint32_t frame_only = mbits_get(b, 1);
    // An interlaced-capable stream has one more flag here, for switching between frame and field
    // macroblocks.
    if (!frame_only) {
        mbits_get(b, 1);
    }
    mbits_get(b, 1);
    uint64_t crop[4] = {0, 0, 0, 0};
    if (mbits_get(b, 1)) {
        for (uint64_t &c : crop) {
            // The order is left, right, top, bottom, in crop units rather than pixels.
            c = vb_ue(b);
        }
    }
    // One test covers the reads so far. mi is written only after this and the crop test, so a
    // rejected SPS leaves it as it was.
    if (b->bad || chroma > 3) {
        return -1;
    }
    // Separately coded planes are cropped like monochrome, in units of one sample.
    uint32_t cat = separate ? 0 : chroma;
    uint64_t cux = cat == 0 ? 1 : (cat == 3 ? 1 : 2);
    uint64_t cuy = (cat == 0 ? 1 : (cat == 1 ? 2 : 1)) * (2 - frame_only);
    uint64_t w = wmbs * 16;
    // Without frame_only the height counts field rows, so both it and the vertical crop unit
    // double. For 4:2:0 progressive video with 68 rows, h is 1088 and a bottom crop of 4 units of
    // 2 leaves 1080; interlaced, 34 rows and a crop of 2 units of 4 give the same.
    uint64_t h = (2 - frame_only) * hmaps * 16;
    uint64_t cw = cux * (crop[0] + crop[1]);
    uint64_t ch = cuy * (crop[2] + crop[3]);
    // The crop must leave at least one pixel each way, or the unsigned subtractions below would
    // wrap.
    if (cw >= w || ch >= h) {
        return -1;
    }
    // Read after the validity test on purpose: a damaged VUI costs the frame rate, not the size.
    uint16_t fps = mbits_get(b, 1) ? vui_fps(b) : 0;
    mi->width = clamp16(w - cw);
    mi->height = clamp16(h - ch);
    mi->vprofile = (uint8_t)profile;
    mi->vlevel = (uint8_t)level;
    // A rate already in mi takes precedence over the stream's.
    if (fps > 0 && mi->fps_x100 == 0) {
        mi->fps_x100 = fps;
    }
    return 0;
}

// Offset of the next Annex B start code 00 00 01 in p[from..n), or n.
size_t next_start(const unsigned char *p, size_t n, size_t from) {
    // A from at or past the end also gives n, which is what ends the callers' loops.
    for (size_t i = from; i + 3 <= n; i++) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            return i;
        }
    }
    return n;
}

// RBSP of a NAL unit p[0..n) after its hdr header bytes, emulation
// prevention bytes removed, into out (SPS_MAX bytes); its length.
size_t unescape(const unsigned char *p, size_t n, size_t hdr, unsigned char *out) {
    size_t k = 0;
    int zeros = 0;
    for (size_t i = hdr; i < n && k < SPS_MAX; i++) {
        // Encoders insert a 3 after two zeros so that no start code appears inside a unit: 00 00
        // 03 01 becomes 00 00 01. The count restarts at the dropped byte, because a following pair
        // of zeros can be escaped again.
        if (zeros >= 2 && p[i] == 3) {
            zeros = 0;
            continue;
        }
        zeros = p[i] == 0 ? zeros + 1 : 0;
        out[k++] = p[i];
    }
    return k;
}

}  // namespace

// p is the NAL header byte, without a start code; its low five bits hold the unit type, 7 for an
// SPS.
int avc_sps(meta_info *mi, const unsigned char *p, size_t n) {
    if (n < 4 || (p[0] & 0x1F) != 7) {
        return -1;
    }
    unsigned char rbsp[SPS_MAX];
    mbits b = {rbsp, unescape(p, n, 1, rbsp), 0, false};
    return sps_body(mi, &b);
}

// Walks the units from start code to start code, the last one ending with the buffer. An SPS that
// fails to parse does not end the search. With a four-byte start code, the extra zero counts as
// the tail of the unit before.
int avc_annexb(meta_info *mi, const unsigned char *p, size_t n) {
    size_t at = next_start(p, n, 0);
    while (at < n) {
        size_t nal = at + 3;
        size_t end = next_start(p, n, nal);
        if (nal < end && (p[nal] & 0x1F) == 7 && avc_sps(mi, p + nal, end - nal) == 0) {
            return 0;
        }
        at = end;
    }
    return -1;
}

namespace {

// HEVC profile_tier_level: the general level, after the general profile's
// 88 bits and the sub-layers' flags and data.
uint32_t hevc_ptl(mbits *b, uint32_t sub, uint32_t *profile) {
    // Profile space and tier flag come before the profile number.
    mbits_get(b, 3);
    *profile = mbits_get(b, 5);
    mbits_get(b, 32);
    mbits_get(b, 32);
    mbits_get(b, 16);
    uint32_t level = mbits_get(b, 8);
    // sub comes from a 3-bit field, so it is at most 7 and fits.
    uint32_t flags[8] = {0};
    for (uint32_t i = 0; i < sub; i++) {
        flags[i] = mbits_get(b, 2);
    }
    // When there are sub-layers, the flag pairs are padded to eight: with sub = 2, two are stored
    // and six skipped.
    for (uint32_t i = sub; sub > 0 && i < 8; i++) {
        mbits_get(b, 2);
    }
    for (uint32_t i = 0; i < sub && !b->bad; i++) {
        // The first flag announces 88 bits of sub-layer profile, the second a level byte. Both
        // must be skipped to reach the picture size.
        if (flags[i] & 2) {
            mbits_get(b, 32);
            mbits_get(b, 32);
            mbits_get(b, 24);
        }
        if (flags[i] & 1) {
            mbits_get(b, 8);
        }
    }
    return level;
}

}  // namespace

int hevc_sps(meta_info *mi, const unsigned char *p, size_t n) {
    // The type sits in bits 1 to 6 of the first byte, and the header is two bytes long, hence the
    // 2 passed to unescape.
    if (n < 4 || ((p[0] >> 1) & 0x3F) != 33) {
        return -1;
    }
    unsigned char rbsp[SPS_MAX];
    mbits b = {rbsp, unescape(p, n, 2, rbsp), 0, false};
    mbits_get(&b, 4);
    uint32_t sub = mbits_get(&b, 3);
    mbits_get(&b, 1);
    uint32_t profile = 0;
    uint32_t level = hevc_ptl(&b, sub, &profile);
    vb_ue(&b);
    uint32_t chroma = vb_ue(&b);
    uint32_t separate = chroma == 3 ? mbits_get(&b, 1) : 0;
    // HEVC states the size in pixels, so a 1088 line picture with a bottom crop of 4 units of 2
    // gives 1080 directly.
    uint64_t w = vb_ue(&b);
    uint64_t h = vb_ue(&b);
    uint64_t crop[4] = {0, 0, 0, 0};
    if (mbits_get(&b, 1)) {
        for (uint64_t &c : crop) {
            c = vb_ue(&b);
        }
    }
    uint32_t cat = separate ? 0 : chroma;
    uint64_t sw = cat == 1 || cat == 2 ? 2 : 1;
    uint64_t sh = cat == 1 ? 2 : 1;
    // A zero width or height is refused here too, since 0 >= 0 holds.
    if (b.bad || chroma > 3 || sw * (crop[0] + crop[1]) >= w || sh * (crop[2] + crop[3]) >= h) {
        return -1;
    }
    mi->width = clamp16(w - sw * (crop[0] + crop[1]));
    mi->height = clamp16(h - sh * (crop[2] + crop[3]));
    mi->vprofile = (uint8_t)profile;
    mi->vlevel = (uint8_t)level;
    return 0;
}

int hevc_annexb(meta_info *mi, const unsigned char *p, size_t n) {
    size_t at = next_start(p, n, 0);
    while (at < n) {
        size_t nal = at + 3;
        size_t end = next_start(p, n, nal);
        // Requires both header bytes before the unit is handed on.
        if (nal + 1 < end && ((p[nal] >> 1) & 0x3F) == 33 && hevc_sps(mi, p + nal, end - nal) == 0) {
            return 0;
        }
        at = end;
    }
    return -1;
}

// Judges the first sequence header alone: if that one is cut or invalid the result is -1, with mi
// untouched. Rate codes beyond the table's listed values give 0, an unknown rate.
int mpv_seq(meta_info *mi, const unsigned char *p, size_t n) {
    static constexpr uint16_t FPS[16] = {0, 2397, 2400, 2500, 2997, 3000, 5000, 5994, 6000};
    size_t at = next_start(p, n, 0);
    // A start code at the very end has no id byte to test; the next search then returns n and ends
    // the loop.
    while (at < n && (at + 3 >= n || p[at + 3] != 0xB3)) {
        at = next_start(p, n, at + 3);
    }
    if (at + 12 > n) {
        return -1;
    }
    const unsigned char *q = p + at + 4;
    // Two 12-bit sizes share three bytes: 2D 02 40 is 0x2D0 by 0x240, or 720 by 576.
    uint32_t w = ((uint32_t)q[0] << 4) | (q[1] >> 4);
    uint32_t h = ((uint32_t)(q[1] & 0x0F) << 8) | q[2];
    uint16_t fps = FPS[q[3] & 0x0F];
    if (w == 0 || h == 0 || (q[6] & 0x20) == 0) {  // the marker bit after bit_rate_value
        return -1;
    }
    // Quantiser matrices: the intra flag is bit 1 of byte 7, the non-intra
    // flag follows the intra matrix.
    size_t bit = 7 * 8 + 6;
    if ((q[7] >> 1) & 1) {
        bit += 64 * 8;
    }
    bit += 1;
    // Position of the non-intra flag in bits from p. Without an intra matrix it is bit 63 of the
    // header, the last bit of q[7]; with one it lies 64 bytes further.
    size_t bits_at = (size_t)(q - p) * 8 + bit;
    if (bits_at / 8 < n && ((p[bits_at / 8] >> (7 - bits_at % 8)) & 1)) {
        bits_at += 64 * 8;
    }
    // First whole byte after the flag or its matrix. With no matrices this is (63 + 1 + 7) / 8 = 8
    // bytes after q.
    size_t ext = (bits_at + 1 + 7) / 8;
    mi->vcodec = VC_MPEG1;
    ext = next_start(p, n, ext < n ? ext : n);
    // A sequence extension as the next start code marks MPEG-2; anything else there leaves the
    // stream MPEG-1.
    if (ext + 10 <= n && p[ext + 3] == 0xB5 && (p[ext + 4] >> 4) == 1) {
        const unsigned char *e = p + ext + 4;
        mi->vcodec = VC_MPEG2;
        mi->mpeg_pli = (uint8_t)(((e[0] & 0x0F) << 4) | (e[1] >> 4));
        // The extension supplies bits 12 and 13 of each size, for pictures above 4095.
        w |= (uint32_t)(((e[1] & 0x01) << 1) | (e[2] >> 7)) << 12;
        h |= (uint32_t)((e[2] >> 5) & 3) << 12;
        uint32_t fn = (e[5] >> 5) & 3;
        uint32_t fd = e[5] & 0x1F;
        fps = clamp16((uint64_t)fps * (fn + 1) / (fd + 1));
    }
    mi->width = clamp16(w);
    mi->height = clamp16(h);
    if (mi->fps_x100 == 0) {
        mi->fps_x100 = fps;
    }
    return 0;
}

namespace {

// AC-3 and E-AC-3 sync frame header at p (8 bytes): rate and channels.
bool ac3_hdr(const unsigned char *p, meta_info *mi) {
    static constexpr uint8_t FULL[8] = {2, 1, 2, 3, 3, 4, 4, 5};
    static constexpr uint32_t RATE[3] = {48000, 44100, 32000};
    static constexpr uint32_t HALF[3] = {24000, 22050, 16000};
    if (p[0] != 0x0B || p[1] != 0x77) {
        return false;
    }
    // Both syntaxes keep bsid in this place, so it can be read before knowing which one applies:
    // up to 10 is AC-3, 11 to 16 E-AC-3.
    int bsid = p[5] >> 3;
    if (bsid > 16) {
        return false;
    }
    if (bsid <= 10) {
        int fscod = p[4] >> 6;
        if (fscod == 3 || (p[4] & 0x3F) > 37) {
            return false;
        }
        int acmod = p[6] >> 5;
        // lfeon follows up to three 2-bit fields that depend on acmod.
        int bit = 3 + ((acmod & 1) && acmod != 1 ? 2 : 0) + ((acmod & 4) ? 2 : 0) + (acmod == 2 ? 2 : 0);
        // For acmod 7 two of the optional fields are present, so bit is 3 + 2 + 2 = 7 and the flag
        // is the lowest bit of p[6].
        int lfe = (((p[6] << 8) | p[7]) >> (15 - bit)) & 1;
        mi->acodec = AC_AC3;
        // bsid 9 and 10 are the half and quarter rate variants: 48000 becomes 24000 or 12000.
        mi->sample_rate = RATE[fscod] >> (bsid > 8 ? bsid - 8 : 0);
        mi->channels = (uint8_t)(FULL[acmod] + lfe);
        return true;
    }
    int fscod = p[4] >> 6;
    int fscod2 = (p[4] >> 4) & 3;
    if (fscod == 3 && fscod2 == 3) {
        return false;
    }
    int acmod = (p[4] >> 1) & 7;
    mi->acodec = AC_EAC3;
    // Code 3 selects the halved rates, with the next two bits as the index.
    mi->sample_rate = fscod == 3 ? HALF[fscod2] : RATE[fscod];
    mi->channels = (uint8_t)(FULL[acmod] + (p[4] & 1));
    return true;
}

bool adts_hdr(const unsigned char *p, meta_info *mi) {
    static constexpr uint32_t RATES[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                           22050, 16000, 12000, 11025, 8000, 7350};
    int sfi = (p[2] >> 2) & 0xF;
    int ch = ((p[2] & 1) << 2) | (p[3] >> 6);
    uint32_t len = ((uint32_t)(p[3] & 3) << 11) | ((uint32_t)p[4] << 3) | (p[5] >> 5);
    // The mask checks the last sync bits and the zero layer field but ignores the MPEG version and
    // CRC bits. A frame length below the 7 header bytes is impossible.
    if (p[0] != 0xFF || (p[1] & 0xF6) != 0xF0 || sfi >= 13 || len < 7) {
        return false;
    }
    mi->acodec = AC_AAC;
    // The header stores the object type minus one, so 1 means type 2, AAC LC.
    mi->aprofile = (uint8_t)(((p[2] >> 6) & 3) + 1);
    mi->sample_rate = RATES[sfi];
    mi->channels = (uint8_t)(ch == 7 ? 8 : ch);
    return true;
}

bool mpa_frame(const unsigned char *p, size_t left, meta_info *mi) {
    mpa_hdr h;
    if (mpa_decode(p, &h) != 0 || h.length <= 0) {
        return false;
    }
    // A second header where the first frame ends, when the bytes reach it.
    mpa_hdr h2;
    // Sync patterns also turn up inside audio data, so the following header must decode with the
    // same rate. When the buffer ends first, the single header is accepted.
    if ((size_t)h.length + 4 <= left && (mpa_decode(p + h.length, &h2) != 0 || h2.rate != h.rate)) {
        return false;
    }
    mi->acodec = h.layer == 3 ? AC_MP3 : AC_MP2;
    mi->aprofile = (uint8_t)h.version;
    mi->sample_rate = (uint32_t)h.rate;
    mi->channels = (uint8_t)h.channels;
    return true;
}

// A LOAS frame (AAC in LATM) whose AudioMuxElement carries its own
// configuration in the usual layout (audioMuxVersion 0, one program and
// layer): the AudioSpecificConfig then begins at byte 5.
bool latm_frame(const unsigned char *p, size_t n, meta_info *mi) {
    if (n < 8 || p[0] != 0x56 || (p[1] & 0xE0) != 0xE0 || (p[3] & 0xC0) != 0) {
        return false;
    }
    // The 13-bit length excludes the 3 header bytes.
    size_t len = 3 + ((((size_t)p[1] & 0x1F) << 8) | p[2]);
    size_t have = len < n ? len : n;
    if (have < 7) {
        return false;
    }
    // Parsed into a scratch record, so a false match cannot leave half its values in mi.
    meta_info tmp;
    memset(&tmp, 0, sizeof tmp);
    // In that layout the fields before the configuration take 1 + 1 + 1 + 6 + 4 + 3 = 16 bits,
    // which puts it two bytes after the 3-byte header.
    aac_asc(&tmp, p + 5, have - 5);
    if (tmp.sample_rate == 0 || tmp.channels == 0) {
        return false;
    }
    mi->acodec = AC_AAC;
    mi->aprofile = tmp.aprofile;
    mi->sample_rate = tmp.sample_rate;
    mi->channels = tmp.channels;
    return true;
}

}  // namespace

// Tries each offset in turn, because a payload may begin in the middle of a frame. The 8 bytes
// demanded cover the fixed header reads of the AC-3 and ADTS parsers.
int es_audio(meta_info *mi, int kind, const unsigned char *p, size_t n) {
    for (size_t i = 0; i + 8 <= n; i++) {
        bool ok = false;
        if (kind == ES_AC3) {
            ok = ac3_hdr(p + i, mi);
        } else if (kind == ES_ADTS) {
            ok = adts_hdr(p + i, mi);
        } else if (kind == ES_MPA && p[i] == 0xFF) {
            ok = mpa_frame(p + i, n - i, mi);
        } else if (kind == ES_LATM) {
            ok = latm_frame(p + i, n - i, mi);
        }
        if (ok) {
            return 0;
        }
    }
    return -1;
}

bool pts_decode(const unsigned char *p, uint64_t *v) {
    // Marker bits end the three groups of 3, 15 and 15 bits. If one is clear the bytes are no
    // timestamp and *v stays unset.
    if ((p[0] & 1) == 0 || (p[2] & 1) == 0 || (p[4] & 1) == 0) {
        return false;
    }
    *v = ((uint64_t)((p[0] >> 1) & 7) << 30) | ((uint64_t)p[1] << 22) | ((uint64_t)(p[2] >> 1) << 15) |
         ((uint64_t)p[3] << 7) | (p[4] >> 1);
    return true;
}

namespace {

// Stream ids whose PES packets carry no optional header.
bool bare_sid(int sid) {
    return sid == 0xBC || sid == 0xBE || sid == 0xBF || sid == 0xF0 || sid == 0xF1 || sid == 0xF2 ||
           sid == 0xF8 || sid == 0xFF;
}

// MPEG-1 syntax after the length: stuffing, STD buffer, timestamps.
int pes_mpeg1(const unsigned char *p, size_t n, pes_hdr *h) {
    size_t at = 6;
    for (int i = 0; i < 16 && at < n && p[at] == 0xFF; i++) {
        at++;
    }
    // The optional buffer size field is two bytes, starting with the bits 01.
    if (at < n && (p[at] & 0xC0) == 0x40) {
        at += 2;
    }
    if (at >= n) {
        return -1;
    }
    int top = p[at] >> 4;
    if (top == 2 || top == 3) {
        // 2 means a presentation time alone, 3 adds a decoding time of another five bytes, which
        // is skipped.
        size_t tl = top == 2 ? 5 : 10;
        if (at + tl > n || !pts_decode(p + at, &h->pts)) {
            return -1;
        }
        h->has_pts = true;
        at += tl;
    } else if (p[at] == 0x0F) {
        at++;
    } else {
        return -1;
    }
    h->payload = at;
    return 0;
}

}  // namespace

// On success payload never exceeds n, so callers may subtract it from their length; the whole
// header has to be in p.
int pes_parse(const unsigned char *p, size_t n, pes_hdr *h) {
    if (n < 6 || p[0] != 0 || p[1] != 0 || p[2] != 1 || p[3] < 0xBC) {
        return -1;
    }
    h->sid = p[3];
    h->len = be16(p + 4);
    h->has_pts = false;
    h->pts = 0;
    h->payload = 6;
    if (bare_sid(h->sid)) {
        return 0;
    }
    // The bits 10 mark the MPEG-2 header; other values are tried as MPEG-1.
    if (n < 9 || (p[6] & 0xC0) != 0x80) {
        return pes_mpeg1(p, n, h);
    }
    size_t hl = p[8];
    if (9 + hl > n) {
        return -1;
    }
    if ((p[7] & 0x80) && hl >= 5) {
        // A timestamp with broken markers is ignored while the payload is still used.
        h->has_pts = pts_decode(p + 9, &h->pts);
    }
    h->payload = 9 + hl;
    return 0;
}

// Keeps the earliest time rather than the first to arrive, as frames are stored in decoding order.
// Across a wrap, a first of 5 yields to 2^33 - 10, which lies 15 ticks before it.
void span_first(clk_span *c, uint64_t v) {
    v &= CLK_MASK;
    // v is earlier when first lies less than half the clock after it.
    if (!c->have_first || ((c->first - v) & CLK_MASK) < (1ULL << 32)) {
        c->first = v;
        c->have_first = true;
    }
}

namespace {

// a is later than b on the 33-bit clock.
bool clk_later(uint64_t a, uint64_t b) {
    return a != b && ((a - b) & CLK_MASK) < (1ULL << 32);
}

}  // namespace

// Tracks the two latest distinct times in whatever order they come: 100, 400, 200 ends with last
// 400 and prev 200. span_ends takes their distance as a frame's length.
void span_last(clk_span *c, uint64_t v) {
    v &= CLK_MASK;
    if (!c->have_last) {
        c->last = v;
        c->have_last = true;
    } else if (clk_later(v, c->last)) {
        c->prev = c->last;
        c->have_prev = true;
        c->last = v;
    } else if (v != c->last && (!c->have_prev || clk_later(v, c->prev))) {
        c->prev = v;
        c->have_prev = true;
    }
}

// 0 stands for an unknown duration, as when either end is missing.
uint32_t span_ms(const clk_span *c) {
    if (!c->have_first || !c->have_last) {
        return 0;
    }
    return ms_of((c->last - c->first) & CLK_MASK, 90000);
}

uint32_t frame_ticks(const meta_info *mi, bool video) {
    if (video) {
        // fps_x100 is in hundredths, hence 90000 * 100: 2500 gives 3600 ticks.
        return mi->fps_x100 > 0 ? 9000000U / mi->fps_x100 : 0;
    }
    uint32_t samples = 0;
    switch (mi->acodec) {
        case AC_AAC: samples = 1024; break;
        case AC_MP2: samples = 1152; break;
        case AC_MP3: samples = mi->aprofile == 1 ? 1152 : 576; break;
        case AC_AC3: case AC_EAC3: samples = 1536; break;
        default: break;
    }
    // Samples per frame over the rate: AAC at 48000 Hz gives 1024 * 90000 / 48000 = 1920 ticks.
    return mi->sample_rate > 0 ? (uint32_t)((uint64_t)samples * 90000 / mi->sample_rate) : 0;
}

// A timestamp marks where a frame starts, so the length of the last frame is added to get the end.
// Both streams go through span_last, and the later end wins.
void span_ends(clk_span *c, const clk_span *v, const clk_span *a, const meta_info *mi) {
    if (v->have_last) {
        // Without a stated frame rate, the step between the last two
        // frames (at most 200 ms) is one frame.
        uint32_t f = frame_ticks(mi, true);
        uint64_t step = v->have_prev ? (v->last - v->prev) & CLK_MASK : 0;
        span_last(c, v->last + (f > 0 ? f : step <= 18000 ? step : 0));
    }
    if (a->have_last) {
        span_last(c, a->last + frame_ticks(mi, false));
    }
}
