/*
 * Maps socket addresses to cluster machines through a table keyed by canonical address text.
 * configure() resolves the names, fills a new table and publishes it under the mutex; bind() takes
 * a reference to the current table and searches it without the lock. Both sides put addresses
 * through canonical(), because two spellings of one address would otherwise miss each other. A
 * peer that matches neither the table nor the local machine comes back with the failed index.
 */
#include "qvapi/security/PeerBinding.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

#include "qvapi/base/Mutex.h"

namespace {

// Numeric forms compare as text, so every address goes through the same canonical form.
string canonical(const char* address) {
  if (address == nullptr) return string();
  unsigned char buf[sizeof(struct in6_addr)];
  char out[INET6_ADDRSTRLEN];
  if (inet_pton(AF_INET, address, buf) == 1) {
    inet_ntop(AF_INET, buf, out, sizeof out);
    return string(out);
  }
  if (inet_pton(AF_INET6, address, buf) == 1) {
    const struct in6_addr* a6 = reinterpret_cast<const struct in6_addr*>(buf);
    if (IN6_IS_ADDR_V4MAPPED(a6)) {
      inet_ntop(AF_INET, buf + 12, out, sizeof out);
      return string(out);
    }
    inet_ntop(AF_INET6, buf, out, sizeof out);
    return string(out);
  }
  return string(address);
}

}  // namespace

int NumericAddressResolver::resolve(const char* name, std::vector<string>& addresses) {
  if (name == nullptr) return -1;
  string a = canonical(name);
  unsigned char buf[sizeof(struct in6_addr)];
  if (inet_pton(AF_INET, a.c_str(), buf) != 1 && inet_pton(AF_INET6, a.c_str(), buf) != 1) return -1;
  addresses.push_back(a);
  return 1;
}

int SystemAddressResolver::resolve(const char* name, std::vector<string>& addresses) {
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  if (name == nullptr || getaddrinfo(name, nullptr, &hints, &res) != 0) return -1;
  int n = 0;
  for (struct addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    string a = PeerBinding::addressText(ai->ai_addr, ai->ai_addrlen);
    if (a.empty()) continue;
    addresses.push_back(a);
    ++n;
  }
  freeaddrinfo(res);
  // Can be 0 when no entry had a usable address; configure() counts only negative results as
  // unresolved.
  return n;
}

string PeerBinding::addressText(const struct sockaddr* addr, socklen_t len) {
  char out[INET6_ADDRSTRLEN];
  if (addr == nullptr) return string();
  if (addr->sa_family == AF_INET && len >= sizeof(struct sockaddr_in)) {
    const struct sockaddr_in* a = reinterpret_cast<const struct sockaddr_in*>(addr);
    if (inet_ntop(AF_INET, &a->sin_addr, out, sizeof out) == nullptr) return string();
    return string(out);
  }
  if (addr->sa_family == AF_INET6 && len >= sizeof(struct sockaddr_in6)) {
    const struct sockaddr_in6* a = reinterpret_cast<const struct sockaddr_in6*>(addr);
    if (inet_ntop(AF_INET6, &a->sin6_addr, out, sizeof out) == nullptr) return string();
    return canonical(out);
  }
  return string();
}

bool PeerBinding::isLoopback(const char* address) {
  string a = canonical(address);
  if (a == "::1") return true;
  struct in_addr v4;
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return false;
}

int PeerBinding::configure(const std::vector<ClusterMachineNames>& machines, const string& localMachine,
                           AddressResolver& resolver, std::vector<string>* unresolved) {
  auto table = std::make_shared<Table>();
  // The index stays -1 unless a machine has this name, so on a host outside the cluster Unix peers
  // and unclaimed loopback peers fail validation.
  table->local.name = localMachine;
  int bound = 0;
  for (size_t i = 0; i < machines.size(); ++i) {
    PeerMachine m;
    m.name = machines[i].name;
    m.index = static_cast<int>(i);
    if (m.name == localMachine) table->local = m;
    std::vector<const string*> names{&machines[i].name};
    for (const string& o : machines[i].others) names.push_back(&o);
    for (const string* n : names) {
      std::vector<string> addrs;
      if (resolver.resolve(n->c_str(), addrs) < 0) {
        if (unresolved != nullptr) unresolved->push_back(*n);
        continue;
      }
      for (const string& a : addrs) {
        // The first machine to claim an address keeps it, so a later stanza cannot take over
        // another machine's address by naming it as an alias.
        if (table->byAddress.emplace(canonical(a.c_str()), m).second) ++bound;
      }
    }
  }
  // Taken only once the table is complete, so slow name lookups do not hold up bind().
  MutexLock g(mu_);
  table_ = std::move(table);
  return bound;
}

PeerMachine PeerBinding::bind(const struct sockaddr* addr, socklen_t len, Transport transport) const {
  if (transport == Transport::Unix || addr == nullptr || addr->sa_family == AF_UNIX) return bind("", Transport::Unix);
  return bind(addressText(addr, len).c_str(), transport);
}

PeerMachine PeerBinding::bind(const char* address, Transport transport) const {
  std::shared_ptr<const Table> t;
  {
    MutexLock g(mu_);
    // The copied pointer keeps this table alive if configure() replaces it during the search.
    t = table_;
  }
  if (t == nullptr) return PeerMachine{};
  if (transport == Transport::Unix) return t->local;
  string a = canonical(address);
  auto it = t->byAddress.find(a);
  if (it != t->byAddress.end()) return it->second;
  if (!a.empty() && isLoopback(a.c_str())) return t->local;
  PeerMachine failed;
  failed.name = a;  // kept for log lines only
  return failed;
}
