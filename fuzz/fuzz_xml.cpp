// XML escaping of the texts that reach XML from outside (file names, titles,
// argument values): whatever the bytes, the result is well-formed UTF-8
// character data with the five specials as entities, CR as a character
// reference (and TAB and LF too in the attribute form), and no character
// XML cannot carry; a text that was already such data comes back unchanged
// once the entities are read; the result does not depend on how much room the
// buffer had; a buffer that runs out of memory holds a prefix of it; both
// escapings equal a plain byte-by-byte walk, and in the buffer's escaped
// mode every append equals that walk applied once more.
//
// Input: one byte choosing which allocation fails, then the text up to the
// first NUL.
#include <string>

#include "fuzz_util.h"
#include "ormex_internal.h"

namespace {

// The escaping written the plain way, one byte and one decision at a time.
std::string ref_escape(const std::string &in, bool attr) {
    std::string out;
    const unsigned char *p = (const unsigned char *)in.c_str();
    const unsigned char *end = p + in.size();
    while (p < end) {
        unsigned char c = *p;
        const char *e = c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;"
                      : c == '"' ? "&quot;" : c == '\'' ? "&apos;" : c == '\r' ? "&#13;"
                      : attr && c == '\t' ? "&#9;" : attr && c == '\n' ? "&#10;" : nullptr;
        if (e != nullptr) {
            out += e;
            p++;
        } else if (c < 0x20 && c != '\t' && c != '\n') {
            p++;
        } else if (c < 0x80) {
            out += (char)c;
            p++;
        } else {
            // The longest prefix that may begin a well-formed sequence is
            // replaced as one; see utf8_char below for what is well-formed.
            size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3
                       : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
            size_t k = 1;
            bool ok = len != 0;
            for (; ok && k < len; k++) {
                unsigned char lo = 0x80, hi = 0xBF;
                if (k == 1) {
                    lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
                    hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
                }
                if (p + k >= end || p[k] < lo || p[k] > hi) {
                    ok = false;
                    break;
                }
            }
            if (ok && c == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF)) {
                ok = false;
            }
            if (ok) {
                out.append((const char *)p, len);
                p += len;
            } else {
                out += "\xEF\xBF\xBD";
                p += k;
            }
        }
    }
    return out;
}

// The escaped mode of each append against the walk applied once more, and
// plain appends and escaping mixed in one text.
void check_escaped_mode(const std::string &s) {
    sbuf e;
    sb_init(&e);
    sb_puts(&e, "<r>");
    sb_set_escaped(&e, 1);
    sb_puts(&e, s.c_str());
    sb_xml(&e, s.c_str());
    sb_xml_attr(&e, s.c_str());
    sb_printf(&e, "%s", s.c_str());
    sb_set_escaped(&e, 0);
    sb_puts(&e, "</r>");
    std::string once = ref_escape(s, false);
    std::string want = "<r>" + once + ref_escape(once, false) +
                       ref_escape(ref_escape(s, true), false) + once + "</r>";
    FUZZ_CHECK(!e.oom && std::string(sb_str(&e), e.n) == want);
    sb_free(&e);
    char *d = (char *)malloc(s.size() * XML_ESC_MAX + 1);
    char *end = xml_escape_to(d, s.c_str(), s.size());
    FUZZ_CHECK(std::string(d, (size_t)(end - d)) == once);
    free(d);
}

// Length of the well-formed UTF-8 character at p (not U+FFFE, U+FFFF or a
// surrogate), or 0.
size_t utf8_char(const unsigned char *p, const unsigned char *end) {
    unsigned char c = p[0];
    size_t len = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
                                                        : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (len == 0 || (size_t)(end - p) < len) {
        return 0;
    }
    uint32_t cp = len == 1 ? c : (uint32_t)(c & (0x7F >> len));
    for (size_t i = 1; i < len; i++) {
        if ((p[i] & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    static const uint32_t MIN[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < MIN[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF) {
        return 0;
    }
    return len;
}

bool xml_char_ok(unsigned char c) {
    return c >= 0x20 || c == '\t' || c == '\n' || c == '\r';
}

// Checks out as escaped character data (an attribute value when attr) and
// writes its unescaped text.
void check_escaped(const char *out, size_t n, char *plain, size_t *pn, bool attr) {
    static const char *const ENT[8][2] = {{"&amp;", "&"}, {"&lt;", "<"},    {"&gt;", ">"},
                                          {"&quot;", "\""}, {"&apos;", "'"}, {"&#13;", "\r"},
                                          {"&#9;", "\t"},  {"&#10;", "\n"}};
    const unsigned char *p = (const unsigned char *)out;
    const unsigned char *end = p + n;
    *pn = 0;
    while (p < end) {
        FUZZ_CHECK(*p != '<' && *p != '>' && *p != '"' && *p != '\'' && *p != '\r');
        FUZZ_CHECK(!attr || (*p != '\t' && *p != '\n'));
        if (*p == '&') {
            bool known = false;
            for (auto &e : ENT) {
                size_t el = strlen(e[0]);
                if ((size_t)(end - p) >= el && memcmp(p, e[0], el) == 0) {
                    plain[(*pn)++] = e[1][0];
                    p += el;
                    known = true;
                    break;
                }
            }
            FUZZ_CHECK(known);
            continue;
        }
        FUZZ_CHECK(xml_char_ok(*p));
        size_t len = utf8_char(p, end);
        FUZZ_CHECK(len > 0);
        memcpy(plain + *pn, p, len);
        *pn += len;
        p += len;
    }
}

// True when every character of s is one XML text can carry as it is.
bool is_clean(const char *s) {
    const unsigned char *p = (const unsigned char *)s;
    const unsigned char *end = p + strlen(s);
    while (p < end) {
        size_t len = utf8_char(p, end);
        if (len == 0 || !xml_char_ok(*p)) {
            return false;
        }
        p += len;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t n) {
    if (n == 0) {
        return 0;
    }
    int fail_at = data[0] % 8;
    size_t used = 0;
    char *s = fuzz_take(data + 1, n - 1, 0, &used);
    size_t sl = strlen(s);

    sbuf a;
    sb_init(&a);
    sb_xml(&a, s);
    FUZZ_CHECK(!a.oom && strlen(sb_str(&a)) == a.n);
    FUZZ_CHECK(std::string(sb_str(&a), a.n) == ref_escape(s, false));
    check_escaped_mode(s);
    char *plain = (char *)malloc(a.n + 1);
    size_t pn = 0;
    check_escaped(sb_str(&a), a.n, plain, &pn, false);
    if (is_clean(s)) {
        FUZZ_CHECK(pn == sl && memcmp(plain, s, sl) == 0);
    }
    sbuf at;
    sb_init(&at);
    sb_xml_attr(&at, s);
    char *aplain = (char *)malloc(at.n + 1);
    size_t apn = 0;
    check_escaped(sb_str(&at), at.n, aplain, &apn, true);
    FUZZ_CHECK(std::string(sb_str(&at), at.n) == ref_escape(s, true));
    FUZZ_CHECK(apn == pn && memcmp(aplain, plain, pn) == 0);
    free(aplain);
    sb_free(&at);

    // Roomy: the block already holds more than any escaping needs.
    sbuf b;
    sb_init(&b);
    sb_puts(&b, "<x>");
    for (size_t k = 0; k < sl * 6 + 64; k += 64) {
        sb_puts(&b, "................................................................");
    }
    sb_reset(&b);
    sb_puts(&b, "<x>");
    sb_xml(&b, s);
    FUZZ_CHECK(b.n == a.n + 3 && memcmp(b.p + 3, sb_str(&a), a.n) == 0);

    // Out of memory at some growth: what is there is a prefix of the text.
    if (fail_at > 0) {
        sbuf c;
        sb_init(&c);
        g_mem_fail_after.store(fail_at);
        sb_xml(&c, s);
        g_mem_fail_after.store(0);
        FUZZ_CHECK(c.n <= a.n && memcmp(sb_str(&c), sb_str(&a), c.n) == 0);
        if (!c.oom) {
            FUZZ_CHECK(c.n == a.n);
        }
        sb_free(&c);
    }
    sb_free(&b);
    sb_free(&a);
    free(plain);
    free(s);
    return 0;
}
