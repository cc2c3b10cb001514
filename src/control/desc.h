// The UPnP descriptions: the device description built for a friendly name
// and UDN, and the two constant service descriptions.
#ifndef ORMEX_CONTROL_DESC_H
#define ORMEX_CONTROL_DESC_H

#include <stddef.h>

#include "../util/sbuf.h"

extern const char CDS_SCPD[];  // ContentDirectory:1, 5118 bytes
extern const char CMS_SCPD[];  // ConnectionManager:1, 3397 bytes
constexpr size_t CDS_SCPD_LEN = 5118;
constexpr size_t CMS_SCPD_LEN = 3397;
// Appends the device description for friendly and udn ("uuid:..."); returns
// sb_str(b). A buffer that ran out of memory holds the part built so far.
const char *desc_xml(sbuf *b, const char *friendly, const char *udn);
const char *scpd_cds(void);
const char *scpd_cms(void);

#endif  // ORMEX_CONTROL_DESC_H
