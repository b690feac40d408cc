// Mutual TLS between clusters (multicluster gateways). Each side presents its certificate;
// trust is by pinned fingerprint, not by a certificate authority: a peer is accepted only when
// the SHA-256 fingerprint of its certificate is listed for its cluster. Such a peer gets an
// Identity of that remote cluster, which is never a daemon of this one.
//
// Without a certificate there is no context and every TLS connection is refused, so
// multicluster inbound transactions cannot run unauthenticated. Key material, and the
// contents of the key file, are never logged.
//
// Thread safety: SslSecurity is thread-safe (the context and the trust table are swapped
// under a lock; connections keep the context they started with). An SslFileDesc is owned by
// one thread at a time, like every FileDesc.
#ifndef QV_SECURITY_TLS_H
#define QV_SECURITY_TLS_H

#include <openssl/types.h>

#include <memory>
#include <vector>

#include "lib/string.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/base/Mutex.h"

class QvStream;

// One TLS connection over a connected socket, usable wherever a FileDesc is (a record
// stream over it speaks TLS). It owns the descriptor and the TLS state.
class SslFileDesc : public FileDesc {
 public:
  // Takes ownership of fd and ssl (an established connection).
  SslFileDesc(int fd, SSL* ssl) : FileDesc(fd), ssl_(ssl) {}
  ~SslFileDesc() override;

  int kind() const override { return KIND_SSL; }
  SSL* ssl() const { return ssl_; }
  // The TLS session a record stream runs over: null when stream is null or its connection is
  // no TLS one. Not owned; valid while the stream's connection is open.
  static SSL* sessionOf(QvStream* stream);

  // Bytes read after waiting at most timeoutMs (<0 = no limit) for some: >0 bytes, 0 at a clean
  // end (the peer's close notification or end of file), -1 on error or time-out.
  int read(void* buf, int len, int timeoutMs) override;
  // Writes all len bytes: len, or -1.
  int write(const void* buf, int len, int timeoutMs) override;
  // Plain socket calls would bypass TLS: refused.
  int send(const void*, int, int) override { return -1; }
  int sendto(const void*, int, int, const sockaddr*, socklen_t) override { return -1; }
  int recvfrom(void*, int, int, sockaddr*, socklen_t*) override { return -1; }
  // Sends the close notification (if not yet sent), then closes the descriptor.
  int close() override;

  // Sends the TLS close notification (end of connection). 0 or <0.
  int sslShutdown();
  int endSession() override { return sslShutdown(); }
  // The fingerprint of the peer's certificate, "" when it sent none.
  string peerFingerprint() const;

 private:
  SSL* ssl_;  // owned
};

// A remote cluster and the fingerprints its gateways' certificates may have.
struct TrustedCluster {
  string cluster;
  std::vector<string> fingerprints;  // as fingerprint() writes them; compared ignoring case
  // The numeric addresses of the cluster's gateways ("192.0.2.7", "::1"): when not empty, a
  // peer with a pinned certificate is accepted only from one of them.
  std::vector<string> addresses;
};

// What the connection code (queues, listener) calls is virtual: they reach an SslSecurity only
// through the pointer a daemon gives them, so the programs that never make one (the user
// commands) do not carry the TLS library, whose start-up every command would pay.
class SslSecurity {
 public:
  SslSecurity() = default;
  virtual ~SslSecurity();
  SslSecurity(const SslSecurity&) = delete;
  SslSecurity& operator=(const SslSecurity&) = delete;

  // The OpenSSL cipher list ("HIGH:!aNULL") the next initializeSsl or readKeys applies to the
  // context ("" keeps the library's defaults); one that selects no cipher makes the load fail.
  void setCipherList(const string& ciphers);
  // Loads this side's certificate (PEM, chain allowed) and private key (PEM). The key file
  // must be a regular file no one but its owner can read or write. 0, or non-zero with the
  // reason in lastError(); on failure no context is in force.
  int initializeSsl(const char* certFile, const char* keyFile);
  // Reads the same files again (after a reconfiguration or a key roll-over). 0, or non-zero;
  // a failed re-read keeps the context in force.
  int readKeys();
  // The clusters whose gateways are trusted, from the multicluster stanzas.
  void setTrustedClusters(std::vector<TrustedCluster> clusters);

  virtual bool initialized() const;
  // This side's own certificate fingerprint ("" before initializeSsl).
  string ownFingerprint() const;
  string lastError() const;

  // The TLS handshake on a connected socket, as the accepting or the connecting end, waiting
  // at most timeoutMs (<0 = no limit). On success the new object owns fd; on failure null,
  // why set, and fd stays the caller's.
  virtual std::unique_ptr<SslFileDesc> accept(int fd, string& why, int timeoutMs = -1);
  virtual std::unique_ptr<SslFileDesc> connect(int fd, string& why, int timeoutMs = -1);

  // Names the peer of an established connection: its certificate must be pinned for some
  // cluster (for expectedCluster, when not empty), and peerAddress (numeric) must be one of
  // that cluster's addresses when it has any. 0 with out set, or <0 with why set.
  virtual int identifyPeer(const SslFileDesc& conn, const string& peerAddress, const string& expectedCluster,
                           Identity& out, string& why) const;

  // "SHA256:" and the certificate's SHA-256 as upper-case hex pairs joined by ':'.
  static string fingerprint(X509* cert);

 private:
  int load(const string& cert, const string& key, string& why);
  std::unique_ptr<SslFileDesc> handshake(int fd, bool server, string& why, int timeoutMs);

  mutable Mutex mu_;
  string certFile_ GUARDED_BY(mu_);
  string keyFile_ GUARDED_BY(mu_);
  SSL_CTX* ctx_ GUARDED_BY(mu_) = nullptr;  // one reference owned
  string own_ GUARDED_BY(mu_);
  string cipherList_ GUARDED_BY(mu_);
  string error_ GUARDED_BY(mu_);
  std::vector<TrustedCluster> trusted_ GUARDED_BY(mu_);
};

#endif
