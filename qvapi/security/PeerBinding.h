// Binds a connection's peer to a cluster machine by its socket address. At each
// configuration every name of every cluster machine (its name, aliases and adapter names or
// addresses) is resolved once; a peer is then whatever machine owns its address. Loopback and
// Unix-domain peers are the local machine unless a configured machine owns that exact loopback
// address (test clusters give each daemon its own 127.0.0.N). An address nobody owns gets
// the failed-validation marker.
//
// Thread safety: thread-safe. configure() builds a new table and swaps it in; binds running
// meanwhile use the old table or the new, never a mix.
#ifndef QV_SECURITY_PEERBINDING_H
#define QV_SECURITY_PEERBINDING_H

#include <sys/socket.h>

#include <map>
#include <memory>
#include <vector>

#include "lib/string.h"
#include "qvapi/security/Identity.h"
#include "qvapi/base/Mutex.h"

// Name → numeric addresses. Tests feed a table; programs use SystemAddressResolver.
class AddressResolver {
 public:
  virtual ~AddressResolver() = default;
  // Appends the numeric addresses of name ("127.0.0.2", "::1"); returns their count, or <0
  // when the name does not resolve.
  virtual int resolve(const char* name, std::vector<string>& addresses) = 0;
};

// getaddrinfo, IPv4 and IPv6. Thread-safe.
class SystemAddressResolver : public AddressResolver {
 public:
  int resolve(const char* name, std::vector<string>& addresses) override;
};

// Numeric addresses only ("192.0.2.7", "::1" as they stand); every other name does not
// resolve, and nothing is looked up. For processes whose machine names are made up (tests).
class NumericAddressResolver : public AddressResolver {
 public:
  int resolve(const char* name, std::vector<string>& addresses) override;
};

// One cluster machine as the configuration names it.
struct ClusterMachineNames {
  string name;                 // the machine's official name
  std::vector<string> others;  // aliases and adapter names or addresses
};

class PeerBinding {
 public:
  // Resolves every name now. Names that do not resolve are returned in unresolved (may be
  // null) and otherwise ignored: that machine is reached by its other names only. The local
  // machine's index is the index of the entry named localMachine, if any. Returns the number
  // of addresses bound.
  int configure(const std::vector<ClusterMachineNames>& machines, const string& localMachine, AddressResolver& resolver,
                std::vector<string>* unresolved = nullptr);

  // The machine that owns addr; addr may be null for a Unix-domain peer.
  PeerMachine bind(const struct sockaddr* addr, socklen_t len, Transport transport) const;
  // The same for a numeric address text ("" for a Unix-domain peer).
  PeerMachine bind(const char* address, Transport transport) const;

  // The numeric text of a socket address; an IPv4-mapped IPv6 address gives its IPv4 form.
  // "" for a Unix-domain or unknown family.
  static string addressText(const struct sockaddr* addr, socklen_t len);
  static bool isLoopback(const char* address);

 private:
  struct Table {
    std::map<string, PeerMachine> byAddress;
    PeerMachine local;
  };

  mutable Mutex mu_;
  std::shared_ptr<const Table> table_ GUARDED_BY(mu_);  // (the pointer; the table is immutable)
};

#endif
