// DLNA profile names a file can claim. A row is chosen only when all of its
// conditions are certainly met by what the header said; anything unknown
// means no profile, since a wrong one makes strict renderers refuse the item
// while an absent one is tolerated.
#include <string.h>

#include "meta_io.h"

namespace {

enum : int {
    PN_MP3 = 0, PN_AAC_ISO, PN_AAC_ISO_320, PN_JPEG_SM, PN_JPEG_MED, PN_JPEG_LRG, PN_PNG_LRG,
    PN_AVC_BL_CIF15, PN_AVC_MP_SD, PN_AVC_HP_HD,
    PN_WMABASE, PN_WMAFULL, PN_WMAPRO,
    PN_WMVSPLL_BASE, PN_WMVSPML_BASE, PN_WMVSPML_MP3,
    PN_WMVMED_BASE, PN_WMVMED_FULL, PN_WMVMED_PRO, PN_WMVHIGH_FULL, PN_WMVHIGH_PRO,
    PN_AC3,
    PN_AAC_ADTS, PN_AAC_ADTS_320, PN_MP3X, PN_GIF_LRG,
    // MPEG program and transport streams; each transport stream name comes
    // twice, for 188-byte packets (_ISO) and then 192-byte ones (_T).
    PN_MPEG_PS_PAL, PN_MPEG_PS_NTSC,
    PN_TS_SD_EU, PN_TS_SD_NA = PN_TS_SD_EU + 2, PN_TS_HD_NA = PN_TS_SD_NA + 2,
    PN_AVC_TS_SD = PN_TS_HD_NA + 2, PN_AVC_TS_HD = PN_AVC_TS_SD + 6, PN_TS_END = PN_AVC_TS_HD + 6,
    PN_COUNT = PN_TS_END,
};

constexpr const char *NAMES[] = {
    "MP3", "AAC_ISO", "AAC_ISO_320", "JPEG_SM", "JPEG_MED", "JPEG_LRG", "PNG_LRG",
    "AVC_MP4_BL_CIF15_AAC_520", "AVC_MP4_MP_SD_AAC_MULT5", "AVC_MP4_HP_HD_AAC",
    "WMABASE", "WMAFULL", "WMAPRO",
    "WMVSPLL_BASE", "WMVSPML_BASE", "WMVSPML_MP3",
    "WMVMED_BASE", "WMVMED_FULL", "WMVMED_PRO", "WMVHIGH_FULL", "WMVHIGH_PRO",
    "AC3",
    "AAC_ADTS", "AAC_ADTS_320", "MP3X", "GIF_LRG",
    "MPEG_PS_PAL", "MPEG_PS_NTSC",
    "MPEG_TS_SD_EU_ISO", "MPEG_TS_SD_EU_T", "MPEG_TS_SD_NA_ISO", "MPEG_TS_SD_NA_T",
    "MPEG_TS_HD_NA_ISO", "MPEG_TS_HD_NA_T",
    "AVC_TS_MP_SD_AAC_MULT5_ISO", "AVC_TS_MP_SD_AAC_MULT5_T", "AVC_TS_MP_SD_MPEG1_L3_ISO",
    "AVC_TS_MP_SD_MPEG1_L3_T", "AVC_TS_MP_SD_AC3_ISO", "AVC_TS_MP_SD_AC3_T",
    "AVC_TS_MP_HD_AAC_MULT5_ISO", "AVC_TS_MP_HD_AAC_MULT5_T", "AVC_TS_MP_HD_MPEG1_L3_ISO",
    "AVC_TS_MP_HD_MPEG1_L3_T", "AVC_TS_MP_HD_AC3_ISO", "AVC_TS_MP_HD_AC3_T",
};
static_assert(sizeof NAMES / sizeof NAMES[0] == PN_COUNT, "one name per profile");

// A zero width or height means unknown and never fits. The box is not turned for portrait
// pictures: 480x640 fails 640x480 on its height and passes 1024x768, so a portrait JPEG of that
// size is MED.
bool fits(const meta_info *mi, int w, int h) {
    return mi->width > 0 && mi->height > 0 && mi->width <= w && mi->height <= h;
}

int mp3(const meta_info *mi) {
    uint32_t r = mi->sample_rate;
    // The bitrate field holds bytes per second: 16000 gives 128 kbps. The division truncates, so
    // 40100, which is 320.8 kbps, still passes as 320.
    uint32_t kbps = mi->bitrate * 8 / 1000;
    bool ok = mi->acodec == AC_MP3 && mi->aprofile == 1 && (r == 32000 || r == 44100 || r == 48000) &&
              mi->channels >= 1 && mi->channels <= 2 && kbps >= 32 && kbps <= 320;
    return ok ? (int)PN_MP3 : META_PN_NONE;
}

// AAC-LC alone in an MP4 audio file.
int aac_iso(const meta_info *mi) {
    bool ok = mi->family == MF_MP4 && mi->vcodec == VC_NONE && mi->acodec == AC_AAC &&
              mi->aprofile == 2 && mi->channels >= 1 && mi->channels <= 2 &&
              mi->sample_rate > 0 && mi->sample_rate <= 48000 && mi->bitrate > 0;
    if (!ok) {
        return META_PN_NONE;
    }
    // Compared in whole bits, without the truncation used elsewhere: 40000 bytes per second is the
    // last value that gets the 320 profile.
    return mi->bitrate * 8 <= 320000 ? PN_AAC_ISO_320 : PN_AAC_ISO;
}

int jpeg(const meta_info *mi) {
    // Baseline or extended sequential, grey or YCbCr: the safe set.
    if (mi->family != MF_JPEG || mi->jpeg_sof > 1 || (mi->jpeg_comps != 1 && mi->jpeg_comps != 3)) {
        return META_PN_NONE;
    }
    // Smallest box first, since a picture that fits this one fits the later ones too.
    if (fits(mi, 640, 480)) {
        return PN_JPEG_SM;
    }
    if (fits(mi, 1024, 768)) {
        return PN_JPEG_MED;
    }
    return fits(mi, 4096, 4096) ? (int)PN_JPEG_LRG : META_PN_NONE;
}

bool aac_lc(const meta_info *mi, int max_ch) {
    return mi->acodec == AC_AAC && mi->aprofile == 2 && mi->channels >= 1 && mi->channels <= max_ch &&
           mi->sample_rate > 0 && mi->sample_rate <= 48000;
}

int avc(const meta_info *mi) {
    if (mi->family != MF_MP4 || mi->vcodec != VC_AVC) {
        return META_PN_NONE;
    }
    int p = mi->vprofile;
    int l = mi->vlevel;
    uint32_t kbps = mi->bitrate * 8 / 1000;
    // The frame rate is in hundredths, so 1500 is 15 frames per second. Zero rate or bitrate means
    // unknown and rules the row out.
    if (p == 66 && fits(mi, 352, 288) && mi->fps_x100 > 0 && mi->fps_x100 <= 1500 &&
        aac_lc(mi, 2) && mi->bitrate > 0 && kbps <= 520) {
        return PN_AVC_BL_CIF15;
    }
    // Each profile value matches a single row: a stream with 77 that is too large or has too high
    // a level is not offered the HD row below. A level of 0 counts as unknown.
    if (p == 77 && l > 0 && l <= 30 && fits(mi, 720, 576) && aac_lc(mi, 6)) {
        return PN_AVC_MP_SD;
    }
    if (p == 100 && l > 0 && l <= 42 && fits(mi, 1920, 1080) && aac_lc(mi, 2)) {
        return PN_AVC_HP_HD;
    }
    return META_PN_NONE;
}

// MPEG-2 (LSF) Layer III; the 2.5 extension's rates have no profile.
int mp3x(const meta_info *mi) {
    uint32_t r = mi->sample_rate;
    uint32_t kbps = mi->bitrate * 8 / 1000;
    bool ok = mi->acodec == AC_MP3 && mi->aprofile == 2 && (r == 16000 || r == 22050 || r == 24000) &&
              mi->channels >= 1 && mi->channels <= 2 && kbps >= 8 && kbps <= 160;
    return ok ? (int)PN_MP3X : META_PN_NONE;
}

// AAC-LC in ADTS frames.
int adts(const meta_info *mi) {
    if (mi->family != MF_AAC || !aac_lc(mi, 2) || mi->bitrate == 0) {
        return META_PN_NONE;
    }
    return mi->bitrate * 8 <= 320000 ? PN_AAC_ADTS_320 : PN_AAC_ADTS;
}

// The WMA class of an ASF file's audio stream, from its format tag and its
// own stated bitrate: WMA Standard within 48 kHz and stereo is BASE up to
// 193 kbit/s and FULL up to 385 kbit/s; WMA Pro is PRO up to 96 kHz and 8
// channels. WMA_NONE when none holds or a value is unknown.
enum : int { WMA_NONE = 0, WMA_BASE, WMA_FULL, WMA_PRO };

int wma_class(const meta_info *mi) {
    uint32_t r = mi->sample_rate;
    uint32_t br = mi->abitrate;
    if (mi->family != MF_ASF || r == 0 || mi->channels == 0) {
        return WMA_NONE;
    }
    if (mi->acodec == AC_WMA && mi->asf_wfmt == 0x0161 && r <= 48000 && mi->channels <= 2 && br > 0) {
        return br <= 193000 ? (int)WMA_BASE : br <= 385000 ? (int)WMA_FULL : (int)WMA_NONE;
    }
    if (mi->acodec == AC_WMAPRO && r <= 96000 && mi->channels <= 8) {
        return WMA_PRO;
    }
    return WMA_NONE;
}

int wma(const meta_info *mi) {
    if (mi->vcodec != VC_NONE) {
        return META_PN_NONE;
    }
    static const int PN[4] = {META_PN_NONE, PN_WMABASE, PN_WMAFULL, PN_WMAPRO};
    return PN[wma_class(mi)];
}

// WMV9 (Simple or Main profile, as its codec data says) by picture size,
// frame rate and the video stream's own bitrate, with the audio's class.
int wmv(const meta_info *mi) {
    if (mi->family != MF_ASF || mi->vcodec != VC_WMV9) {
        return META_PN_NONE;
    }
    int ac = wma_class(mi);
    if (mi->wmv_profile == 1) {
        if (fits(mi, 176, 144) && mi->fps_x100 > 0 && mi->fps_x100 <= 1500 && ac == WMA_BASE) {
            return PN_WMVSPLL_BASE;
        }
        if (fits(mi, 352, 288) && ac == WMA_BASE) {
            return PN_WMVSPML_BASE;
        }
        bool mp3_ok = mi->acodec == AC_MP3 && mi->channels >= 1 && mi->channels <= 2;
        return fits(mi, 352, 288) && mp3_ok ? (int)PN_WMVSPML_MP3 : META_PN_NONE;
    }
    if (mi->wmv_profile != 2 || mi->vbitrate == 0 || ac == WMA_NONE) {
        return META_PN_NONE;
    }
    if (fits(mi, 720, 576) && mi->vbitrate <= 10000000) {
        static const int MED[4] = {META_PN_NONE, PN_WMVMED_BASE, PN_WMVMED_FULL, PN_WMVMED_PRO};
        return MED[ac];
    }
    if (fits(mi, 1920, 1080) && mi->vbitrate <= 20000000) {
        // BASE-class audio also meets the FULL limits.
        return ac == WMA_PRO ? (int)PN_WMVHIGH_PRO : (int)PN_WMVHIGH_FULL;
    }
    return META_PN_NONE;
}

// An AC-3 elementary stream at 32 or 48 kHz (44.1 kHz is not certain to
// be allowed), up to 5.1 channels and 640 kbit/s.
int ac3(const meta_info *mi) {
    bool ok = mi->family == MF_AC3 && mi->acodec == AC_AC3 &&
              (mi->sample_rate == 32000 || mi->sample_rate == 48000) && mi->channels >= 1 &&
              mi->channels <= 6 && mi->bitrate > 0 && mi->bitrate <= 80000;
    return ok ? (int)PN_AC3 : META_PN_NONE;
}

// MPEG-2 video at Main profile and Main level or below (Simple or Main
// profile; Main or Low level), no escape.
bool mpeg2_mp_ml(const meta_info *mi) {
    int prof = (mi->mpeg_pli >> 4) & 0x0F;
    int lvl = mi->mpeg_pli & 0x0F;
    return mi->vcodec == VC_MPEG2 && (prof == 4 || prof == 5) && (lvl == 8 || lvl == 10);
}

// The picture is one of the SD widths on a line count of lines.
bool sd_size(const meta_info *mi, int lines) {
    static constexpr uint16_t WIDTHS[] = {720, 704, 544, 480, 352};
    for (uint16_t w : WIDTHS) {
        if (mi->width == w && mi->height == lines) {
            return true;
        }
    }
    return false;
}

bool mp2_audio(const meta_info *mi) {
    return mi->acodec == AC_MP2 && mi->aprofile == 1 && mi->channels >= 1 && mi->channels <= 2;
}

bool ac3_audio(const meta_info *mi) {
    return mi->acodec == AC_AC3 && mi->channels >= 1 && mi->channels <= 6;
}

// DVD-like program streams: MPEG-2 MP@ML, a PAL or NTSC picture and rate,
// AC-3, MPEG-1 Layer II or LPCM audio, at most DVD's multiplex rate.
int mpeg_ps(const meta_info *mi) {
    bool audio = ac3_audio(mi) || mp2_audio(mi) || (mi->acodec == AC_PCM && mi->channels > 0);
    if (mi->family != MF_PS || !mpeg2_mp_ml(mi) || !audio || mi->mux_rate == 0 ||
        mi->mux_rate > 10080000 / 8) {
        return META_PN_NONE;
    }
    if (mi->fps_x100 == 2500 && (sd_size(mi, 576) || (mi->width == 352 && mi->height == 288))) {
        return PN_MPEG_PS_PAL;
    }
    if (mi->fps_x100 == 2997 && (sd_size(mi, 480) || (mi->width == 352 && mi->height == 240))) {
        return PN_MPEG_PS_NTSC;
    }
    return META_PN_NONE;
}

// The audio part of an AVC_TS name: 0 AAC_MULT5, 1 MPEG1_L3, 2 AC3, -1 none.
int avc_ts_audio(const meta_info *mi) {
    if (aac_lc(mi, 6)) {
        return 0;
    }
    if (mi->acodec == AC_MP3 && mi->aprofile == 1 && mi->channels >= 1 && mi->channels <= 2) {
        return 1;
    }
    return ac3_audio(mi) ? 2 : -1;
}

// The profile of a transport stream without its packet-size suffix.
int mpeg_ts_base(const meta_info *mi) {
    if (mi->vcodec == VC_MPEG2) {
        bool sd = mpeg2_mp_ml(mi);
        if (sd && mi->fps_x100 == 2500 && sd_size(mi, 576) && (mp2_audio(mi) || ac3_audio(mi))) {
            return PN_TS_SD_EU;
        }
        uint16_t f = mi->fps_x100;
        if (sd && (f == 2997 || f == 5994 || f == 2397) && sd_size(mi, 480) && ac3_audio(mi)) {
            return PN_TS_SD_NA;
        }
        bool hd_size = (mi->width == 1920 && mi->height == 1080) || (mi->width == 1280 && mi->height == 720);
        if (mi->mpeg_pli == 0x44 && hd_size && ac3_audio(mi)) {
            return PN_TS_HD_NA;
        }
        return META_PN_NONE;
    }
    int a = avc_ts_audio(mi);
    if (mi->vcodec != VC_AVC || mi->vprofile != 77 || mi->vlevel == 0 || a < 0) {
        return META_PN_NONE;
    }
    if (mi->vlevel <= 30 && fits(mi, 720, 576)) {
        return PN_AVC_TS_SD + 2 * a;
    }
    return mi->vlevel <= 42 && fits(mi, 1920, 1080) ? PN_AVC_TS_HD + 2 * a : (int)META_PN_NONE;
}

// 188-byte packets take the _ISO name, 192-byte ones the _T name; other
// packet sizes have none.
int mpeg_ts(const meta_info *mi) {
    if (mi->family != MF_TS || (mi->ts_packet != 188 && mi->ts_packet != 192)) {
        return META_PN_NONE;
    }
    int pn = mpeg_ts_base(mi);
    return pn == META_PN_NONE ? pn : pn + (mi->ts_packet == 192 ? 1 : 0);
}

}  // namespace

int meta_profile(const meta_info *mi, const char *mime) {
    if (mi == nullptr || mime == nullptr) {
        return META_PN_NONE;
    }
    if (strcmp(mime, "audio/mpeg") == 0) {
        return mp3(mi) != META_PN_NONE ? mp3(mi) : mp3x(mi);
    }
    if (strcmp(mime, "audio/mp4") == 0) {
        return aac_iso(mi);
    }
    if (strcmp(mime, "image/jpeg") == 0) {
        return jpeg(mi);
    }
    if (strcmp(mime, "image/png") == 0) {
        return mi->family == MF_PNG && fits(mi, 4096, 4096) ? (int)PN_PNG_LRG : META_PN_NONE;
    }
    if (strcmp(mime, "video/mp4") == 0) {
        return avc(mi);
    }
    // The table's type for .aac, and the one DLNA names for ADTS.
    if (strcmp(mime, "audio/aac") == 0 || strcmp(mime, "audio/vnd.dlna.adts") == 0) {
        return adts(mi);
    }
    if (strcmp(mime, "image/gif") == 0) {
        return mi->family == MF_GIF && fits(mi, 1600, 1200) ? (int)PN_GIF_LRG : META_PN_NONE;
    }
    if (strcmp(mime, "audio/x-ms-wma") == 0) {
        return wma(mi);
    }
    if (strcmp(mime, "video/x-ms-wmv") == 0) {
        return wmv(mi);
    }
    if (strcmp(mime, "audio/vnd.dolby.dd-raw") == 0) {
        return ac3(mi);
    }
    if (strcmp(mime, "video/mpeg") == 0) {
        return mi->family == MF_TS ? mpeg_ts(mi) : mpeg_ps(mi);
    }
    if (strcmp(mime, "video/mp2t") == 0 || strcmp(mime, "video/vnd.dlna.mpeg-tts") == 0) {
        return mpeg_ts(mi);
    }
    return META_PN_NONE;
}

const char *meta_profile_name(int pn) {
    return pn >= 0 && pn < PN_COUNT ? NAMES[pn] : nullptr;
}
