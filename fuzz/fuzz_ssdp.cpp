// SSDP datagrams: the M-SEARCH check and the header reader on arbitrary
// bytes, never reading past the datagram. A valid search has MX 1 to 5 and
// asks for nothing, one target (the one its ST names) or all five; the
// reader's value is NUL-terminated within its room and trimmed; the offline
// entry point agrees with the check on the number of replies.
//
// Input: one byte choosing the header the reader looks for and its room,
// then the datagram.
#include "fuzz_util.h"
#include "ormex_internal.h"

namespace {

// The device's own UDN, fixed by configuration so that the seeds can name it.
char UDN[64];
const char *const NAMES[] = {"ST", "MAN", "MX", "HOST", "USER-AGENT", "S", "ST:", ""};

void check_header(const char *pkt, size_t n, unsigned sel) {
    const char *name = NAMES[sel & 7];
    size_t outn = (sel >> 3) * 9;  // 0 to 279 bytes
    char out[280];
    memset(out, 'x', sizeof out);
    int rc = msg_header(pkt, n, name, out, outn);
    FUZZ_CHECK(rc == 0 || rc == -1);
    if (rc != 0 || outn == 0) {
        return;
    }
    size_t k = strnlen(out, outn);
    FUZZ_CHECK(k < outn);
    if (k > 0 && memchr(pkt, 0, n) == nullptr) {
        FUZZ_CHECK(out[0] != ' ' && out[0] != '\t');
        if (k < outn - 1) {
            char c = out[k - 1];
            FUZZ_CHECK(c != ' ' && c != '\t' && c != '\r');
        }
    }
}

void check_search(const char *pkt, size_t n) {
    const char *sts[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    int mx = -7;
    int rc = msearch_targets(pkt, n, UDN, sts, &mx);
    FUZZ_CHECK(rc == -1 || rc == 0 || rc == 1 || rc == 5);
    if (rc < 0) {
        FUZZ_CHECK(mx == -7);
    } else {
        FUZZ_CHECK(mx >= 1 && mx <= 5);
    }
    for (int i = 0; i < rc; i++) {
        FUZZ_CHECK(sts[i] != nullptr && sts[i][0] != 0);
    }
    if (rc == 1) {
        char st[256];
        FUZZ_CHECK(msg_header(pkt, n, "ST", st, sizeof st) == 0);
        FUZZ_CHECK(strcmp(st, sts[0]) == 0);
    }
    if (memchr(pkt, 0, n) == nullptr) {
        size_t used = 0;
        char *text = fuzz_take((const unsigned char *)pkt, n, 0, &used);
        ormex_ssdp_responses(text);
        FUZZ_CHECK(ormex_last_code() == (rc < 0 ? 0 : rc));
        free(text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    FUZZ_CHECK(ormex_config("uuid", "01234567-89ab-cdef-0123-456789abcdef") == 0);
    snprintf(UDN, sizeof UDN, "%s", ormex_udn());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t n) {
    if (n == 0) {
        return 0;
    }
    unsigned sel = data[0];
    char *pkt = fuzz_exact(data + 1, n - 1);
    check_header(pkt, n - 1, sel);
    check_search(pkt, n - 1);
    free(pkt);
    return 0;
}
