// Credentials from the local MUNGE service (libmunge). MUNGE's time-to-live and replay cache
// are what make a credential single-use and short-lived; nothing here keeps a key.
//
// Thread safety: thread-safe; each call uses its own libmunge context.
#ifndef QV_SECURITY_MUNGE_H
#define QV_SECURITY_MUNGE_H

#include "lib/string.h"
#include "qvapi/security/Authenticator.h"

class MungeAuthenticator : public Authenticator {
 public:
  // socketPath: the MUNGE_SOCKET setting; null or "" = libmunge's default socket.
  explicit MungeAuthenticator(const char* socketPath = nullptr);

  int credential(const Bytes& payload, string& text, string& err) override;
  int verify(const string& text, AuthVerified& out, string& err) override;

  const string& socketPath() const { return socket_; }

 private:
  const string socket_;  // immutable after construction
};

#endif
