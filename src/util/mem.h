// The one allocation seam of the library: every allocation goes through
// here, so that tests can make one fail (testhooks.h) and exercise the paths that absorb
// it. Release with free.
#ifndef ORMEX_UTIL_MEM_H
#define ORMEX_UTIL_MEM_H

#include <stddef.h>

void *mem_malloc(size_t n);
void *mem_calloc(size_t n, size_t size);
void *mem_realloc(void *p, size_t n);
char *mem_strdup(const char *s);
char *mem_strndup(const char *s, size_t n);

#endif  // ORMEX_UTIL_MEM_H
