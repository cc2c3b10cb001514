// Helpers of the SSDP tests: a reply's DATE value checked for its HTTP-date
// form and replaced by "@", so the rest can be compared byte for byte.
#ifndef SSDP_TEXT_H
#define SSDP_TEXT_H

#include <string.h>

#include <string>

namespace ssdptest {

// True when name is one of the three-letter names of list ("Mon Tue ...").
inline bool in_names(const char *list, const std::string &name) {
    const char *at = strstr(list, name.c_str());
    return name.size() == 3 && at != nullptr && (at - list) % 4 == 0;
}

// "Www, DD Mmm YYYY HH:MM:SS GMT" with real day and month names.
inline bool http_date_form(const std::string &v) {
    static const char form[] = "ddd, 00 mmm 0000 00:00:00 GMT";  // d, m: names; 0: digits
    if (v.size() != sizeof form - 1) {
        return false;
    }
    for (size_t i = 0; i < v.size(); i++) {
        if (form[i] == '0' && (v[i] < '0' || v[i] > '9')) {
            return false;
        }
        if (form[i] != '0' && form[i] != 'd' && form[i] != 'm' && v[i] != form[i]) {
            return false;
        }
    }
    return in_names("Mon Tue Wed Thu Fri Sat Sun", v.substr(0, 3)) &&
           in_names("Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec", v.substr(8, 3));
}

// The text with the value of its one "DATE: " line replaced by "@" when
// that value has the HTTP-date form; unchanged otherwise.
inline std::string mask_date(const std::string &r) {
    size_t at = r.find("\r\nDATE: ");
    if (at == std::string::npos) {
        return r;
    }
    at += 8;
    size_t end = r.find("\r\n", at);
    if (end == std::string::npos || !http_date_form(r.substr(at, end - at))) {
        return r;
    }
    return r.substr(0, at) + "@" + r.substr(end);
}

}  // namespace ssdptest

#endif  // SSDP_TEXT_H
