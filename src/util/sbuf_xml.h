// The escaping sbuf.cpp hands its escaped mode's plain appends to; private
// to the text buffer.
#ifndef ORMEX_UTIL_SBUF_XML_H
#define ORMEX_UTIL_SBUF_XML_H

#include <stddef.h>

#include "sbuf.h"

// Appends sb_xml's escaping of the n bytes at s (up to the first NUL among
// them), whatever b's mode.
void xml_escape_plain(sbuf *b, const char *s, size_t n);

#endif  // ORMEX_UTIL_SBUF_XML_H
