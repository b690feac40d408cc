// Turns a payload into a credential text that a peer can check, and checks such texts.
// The credential carries the maker's uid and gid as vouched for by the authentication
// service; the payload travels inside it and comes back unchanged only when the text is
// genuine, current and not seen before.
//
// Thread safety: implementations are thread-safe.
#ifndef QV_SECURITY_AUTHENTICATOR_H
#define QV_SECURITY_AUTHENTICATOR_H

#include <sys/types.h>

#include <vector>

#include "lib/string.h"

using Bytes = std::vector<unsigned char>;

// What a checked credential vouches for.
struct AuthVerified {
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  Bytes payload;
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;

  // Makes a credential text carrying payload. Returns 0 with text set, or <0 with err set
  // (text untouched).
  virtual int credential(const Bytes& payload, string& text, string& err) = 0;

  // Checks a credential text. Returns 0 with out set, or <0 with err saying why the text was
  // refused (expired, replayed, invalid, service unreachable); out is then untouched.
  virtual int verify(const string& text, AuthVerified& out, string& err) = 0;
};

#endif
