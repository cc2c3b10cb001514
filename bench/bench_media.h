// A folder of real, described media for the Browse benchmarks: a few files
// made by ffmpeg at run time (a tagged MP3 with cover art, an MP4 with its
// title and a cover, an MKV with tags and a subtitle beside it, a JPEG),
// copied in turn under n names, so the folder's items carry what a
// television gets from a real collection (tags, durations, resolutions,
// art links, profiles) at the cost of a handful of encodes.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>

// The template files in tmpl (an existing folder); false when ffmpeg is
// missing or failed.
inline bool bench_media_templates(const std::string &tmpl) {
    if (system("ffmpeg -version >/dev/null 2>&1") != 0) {
        return false;
    }
    std::string ff = "ffmpeg -nostdin -y -v error ";
    std::string sine = "-f lavfi -i sine=frequency=440:sample_rate=44100:duration=2 ";
    std::string video = "-f lavfi -i testsrc=size=320x240:rate=25:duration=2 ";
    std::string tags = " -metadata title='Song & <Title> n\xc3\xa9' -metadata artist='A & B'"
                       " -metadata album='The \"Album\"' -metadata genre=Jazz -metadata track=7/9 ";
    std::string cover = tmpl + "/cover.jpg";
    int rc = system((ff + "-f lavfi -i testsrc=size=160x160 -frames:v 1 " + cover).c_str());
    rc |= system((ff + "-f lavfi -i testsrc=size=640x360 -frames:v 1 " + tmpl + "/t.jpg").c_str());
    rc |= system((ff + sine + "-i " + cover + " -map 0 -map 1 -c:a libmp3lame -b:a 128k -c:v copy "
                  "-disposition:v attached_pic -id3v2_version 3" + tags + tmpl + "/t.mp3").c_str());
    rc |= system((ff + video + sine + "-i " + cover + " -map 0 -map 1 -map 2 -c:v:0 libx264 "
                  "-pix_fmt yuv420p -c:a aac -c:v:1 copy -disposition:v:1 attached_pic -shortest" +
                  tags + tmpl + "/t.mp4").c_str());
    rc |= system((ff + video + sine + "-c:v libx264 -pix_fmt yuv420p -c:a aac -shortest" + tags +
                  tmpl + "/t.mkv").c_str());
    return rc == 0;
}

inline bool bench_copy_file(const std::string &from, const std::string &to) {
    FILE *a = fopen(from.c_str(), "rb");
    FILE *b = fopen(to.c_str(), "wb");
    bool ok = a != nullptr && b != nullptr;
    char buf[65536];
    size_t k;
    while (ok && (k = fread(buf, 1, sizeof buf, a)) > 0) {
        ok = fwrite(buf, 1, k, b) == k;
    }
    if (a != nullptr) {
        fclose(a);
    }
    if (b != nullptr) {
        ok = fclose(b) == 0 && ok;
    }
    return ok;
}

// n media files in dir (an existing, empty folder), made from templates in
// tmpl; every fourth is a video with a subtitle beside it.
inline bool bench_real_media(const std::string &tmpl, const std::string &dir, int n) {
    static const char *const KINDS[] = {"mp3", "mp4", "mkv", "jpg"};
    bool ok = true;
    for (int i = 0; i < n && ok; i++) {
        const char *k = KINDS[i % 4];
        char name[96];
        snprintf(name, sizeof name, "/item %04d.%s", i, k);
        ok = bench_copy_file(tmpl + "/t." + k, dir + name);
        if (ok && i % 4 == 2) {
            snprintf(name, sizeof name, "/item %04d.srt", i);
            FILE *f = fopen((dir + name).c_str(), "w");
            ok = f != nullptr && fputs("1\n00:00:00,000 --> 00:00:01,000\nHi\n", f) >= 0;
            ok = f != nullptr && fclose(f) == 0 && ok;
        }
    }
    return ok;
}
