// Host names, by one rule everywhere. The official name of this host is LOCAL_MACHINE when the
// configuration sets it (setOfficialHostname), else gethostname() made canonical through the
// resolver. The local domain is the official name after its first dot.
//
// Thread safety: thread-safe; setOfficialHostname is meant for start-up and configuration.
#ifndef QV_BASE_HOSTNAME_H
#define QV_BASE_HOSTNAME_H

#include "lib/string.h"

// This host's official name (lower case).
string OfficialHostname();
// Sets the official name (LOCAL_MACHINE); null or "" returns to the system's own name.
void setOfficialHostname(const char* name);
// The local domain ("" when the official name has none).
string getDomain();

// Whether name is a numeric address (IPv4 or IPv6), which never gains or loses a domain.
bool isNumericAddress(const char* name);
// name with the local domain added when it has no domain of its own.
string formFullHostname(const char* name);
// Normalises name in place: blanks removed from the ends, lower case, fully qualified.
void adjustHostName(string& name);
// Removes the domain part. With anyDomain 0 only the local domain is removed; otherwise any.
// Numeric addresses are left alone.
void trim_domain(string& name, int anyDomain = 0);

// 0 when a and b name the same host: equal ignoring case, or one is the other's short form in
// the local domain. Non-zero otherwise (and when either is null or empty).
int nameCompare(const char* a, const char* b);

#endif
