/*
 * Finds this host's own name once, caches it under a mutex and derives the local domain from it.
 * Qualifying, trimming and comparing names reach the cache through getDomain and OfficialHostname,
 * so a name set by setOfficialHostname changes the results of later calls. The lock is held only
 * while the cached name is read, filled or replaced; the rest works on returned strings.
 */
#include "qvapi/base/hostname.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <unistd.h>

#include "qvapi/base/Mutex.h"

namespace {
Mutex g_mu;
string g_official GUARDED_BY(g_mu);  // "" = not yet known

string lower(const char* s) {
  string r(s ? s : "");
  r.toLower();
  return r;
}

string systemHostname() {
  char host[256] = "";
  // One byte less than the buffer is offered because a name that is cut to fit may arrive without
  // a terminator.
  if (gethostname(host, sizeof host - 1) != 0 || !host[0]) return string("localhost");
  host[sizeof host - 1] = '\0';
  struct addrinfo hints = {};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  struct addrinfo* res = nullptr;
  string name(host);
  // A failed lookup is no error: the plain gethostname result stands, possibly without a domain.
  if (getaddrinfo(host, nullptr, &hints, &res) == 0 && res) {
    if (res->ai_canonname && *res->ai_canonname) name = res->ai_canonname;
    freeaddrinfo(res);
  }
  return lower(name.c_str());
}

// The domain of name, without its leading dot ("" when none).
string domainOf(const char* name) {
  if (!name || isNumericAddress(name)) return string("");
  const char* dot = std::strchr(name, '.');
  return string(dot && dot[1] ? dot + 1 : "");
}
}  // namespace

string OfficialHostname() {
  MutexLock l(g_mu);
  // The lookup runs with the mutex held, so concurrent first callers wait for one result, and a
  // slow resolver delays them all.
  if (g_official.empty()) g_official = systemHostname();
  return g_official;
}

void setOfficialHostname(const char* name) {
  string n = lower(name);
  n.strip();
  MutexLock l(g_mu);
  g_official = n;
}

string getDomain() { return domainOf(OfficialHostname().c_str()); }

bool isNumericAddress(const char* name) {
  if (!name || !*name) return false;
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, name, buf) == 1 || inet_pton(AF_INET6, name, buf) == 1;
}

string formFullHostname(const char* name) {
  string n(name ? name : "");
  // The numeric test is needed beside the dot test: "::1" has no dot and would otherwise gain a
  // domain.
  if (n.empty() || isNumericAddress(n.c_str()) || n.find('.') >= 0) return n;
  string domain = getDomain();
  if (domain.empty()) return n;
  return n + "." + domain;
}

void adjustHostName(string& name) {
  name.strip();
  name.toLower();
  if (!name.empty()) name = formFullHostname(name.c_str());
}

void trim_domain(string& name, int anyDomain) {
  if (isNumericAddress(name.c_str())) return;
  int dot = name.find('.');
  // A name that starts with a dot is left whole, since cutting there would leave nothing.
  if (dot <= 0) return;
  if (!anyDomain) {
    string domain = getDomain();
    if (domain.empty() || strcasecmp(name.c_str() + dot + 1, domain.c_str()) != 0) return;
  }
  name = name.substr(0, dot);
}

int nameCompare(const char* a, const char* b) {
  if (!a || !b || !*a || !*b) return 1;
  if (strcasecmp(a, b) == 0) return 0;
  // One short and one long: equal when the long one is the short one in the local domain.
  bool aShort = !std::strchr(a, '.') && !isNumericAddress(a);
  bool bShort = !std::strchr(b, '.') && !isNumericAddress(b);
  // Two short or two long names can match only literally, and that was tested above.
  if (aShort == bShort) return 1;
  const char* shortName = aShort ? a : b;
  const char* longName = aShort ? b : a;
  string full = formFullHostname(shortName);
  if (full == shortName) return 1;  // no local domain to qualify with
  return strcasecmp(full.c_str(), longName) == 0 ? 0 : 1;
}
