// The shared tree of the fuzz targets that need content: folders, a video
// with subtitles, names that need escaping and a single-file root. It sits
// at a fixed path so that object identifiers (hashes of the paths) in the
// seeds stay valid from run to run; making it again is harmless, so several
// targets may share it at once.
#ifndef FUZZ_TREE_H
#define FUZZ_TREE_H

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fuzz_util.h"
#include "ormex_internal.h"

#define FUZZ_TREE "/tmp/ormex-fuzz-tree"

// A file already there with its size is left alone, so a target starting
// next to a running one never shows it a file cut short.
inline void fuzz_tree_file(const char *rel, size_t size) {
    char path[256];
    snprintf(path, sizeof path, "%s/%s", FUZZ_TREE, rel);
    struct stat st;
    if (stat(path, &st) == 0 && S_ISREG(st.st_mode) && (size_t)st.st_size == size) {
        return;
    }
    int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd >= 0) {
        if (size > 0 && ftruncate(fd, (off_t)size) != 0) {
            fprintf(stderr, "cannot size %s\n", path);
        }
        close(fd);
    }
}

inline void fuzz_tree_dir(const char *rel) {
    char path[256];
    snprintf(path, sizeof path, "%s/%s", FUZZ_TREE, rel);
    mkdir(path, 0755);
}

inline void fuzz_tree_share(const char *rel) {
    char path[256];
    char err[512];
    snprintf(path, sizeof path, "%s/%s", FUZZ_TREE, rel);
    int rc = content_add(path, err, sizeof err);
    if (rc < 0) {
        fprintf(stderr, "cannot share %s: %s\n", path, err);
    }
    FUZZ_CHECK(rc >= 0);
}

// Makes the tree and shares its four roots; the caller has run init_once.
inline void fuzz_tree_make(void) {
    mkdir(FUZZ_TREE, 0755);
    fuzz_tree_dir("Movies");
    fuzz_tree_dir("Movies/Extras");
    fuzz_tree_dir("Music & <Songs>");
    fuzz_tree_dir("Photos \"2024\"");
    fuzz_tree_file("Movies/film.mkv", 4096);
    fuzz_tree_file("Movies/film.srt", 100);
    fuzz_tree_file("Movies/film.en.srt", 100);
    fuzz_tree_file("Movies/Extras/trailer 2.mp4", 2048);
    fuzz_tree_file("Movies/Extras/trailer 10.mp4", 2048);
    fuzz_tree_file("Music & <Songs>/it's a 'tune'.mp3", 1000);
    fuzz_tree_file("Music & <Songs>/caf\xc3\xa9.flac", 1000);
    fuzz_tree_file("Photos \"2024\"/pic.jpg", 500);
    fuzz_tree_file("single.mp3", 300);
    fuzz_tree_share("Movies");
    fuzz_tree_share("Music & <Songs>");
    fuzz_tree_share("Photos \"2024\"");
    fuzz_tree_share("single.mp3");
}

#endif  // FUZZ_TREE_H
