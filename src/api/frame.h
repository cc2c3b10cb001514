// The frame shared by the exported functions: the one-time initialisation,
// the calling thread's status code and message, and its result texts. The
// exported functions in src/api are thin shims over the modules: enter the
// frame, call the module, report its result here.
#ifndef ORMEX_API_FRAME_H
#define ORMEX_API_FRAME_H

#include "../limits.h"
#include "ormex.h"
#include "../util/sbuf.h"

// Marks a function as one of the exported ormex_ entry points.
#define ORMEX_EXPORT extern "C" ORMEX_API

// __thread, not thread_local: both are plain data without a constructor, so
// readers in other files access them directly instead of through a TLS
// wrapper (GCC 12's null-pointer sanitizer misjudges that wrapper's result).
extern __thread char t_err[ERR_MAX];
extern __thread int t_code;

void set_err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes the message like set_err and returns code, for "return ret_err(...)".
int ret_err(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void init_once(void);

// Entry of an exported call that reports a status: the initialisation, and
// the calling thread's code set to 0.
void api_enter(void);
// A failed text result: stores code and, unless NULL, msg; returns "".
const char *api_text_fail(int code, const char *msg);

// The calling thread's result texts, one buffer per group of functions.
// Zeroed on the thread's first use and released when it ends.
struct api_results {
    sbuf str;   // ormex_protocol_info_for, ormex_resolve_url
    sbuf didl;  // ormex_didl_for, ormex_didl_metadata
    sbuf json;  // ormex_root_json
    sbuf soap;  // ormex_soap_invoke
    sbuf ssdp;  // ormex_ssdp_responses
    sbuf desc;  // ormex_description_xml
};
api_results *api_results_get(void);

#endif  // ORMEX_API_FRAME_H
