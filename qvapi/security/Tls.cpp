#include "qvapi/security/Tls.h"

#include <algorithm>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "qvapi/base/Mutex.h"
#include "qvapi/stream/NetStream.h"

namespace {

// OpenSSL writes to the socket with write(), so a peer that closes mid-handshake or mid-write
// would raise SIGPIPE and end the whole daemon. While a guard lives, SIGPIPE is blocked for
// this thread; one raised meanwhile is taken off the pending set before the mask is restored,
// and the failed write reports EPIPE as an ordinary error.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      struct timespec zero {
        0, 0
      };
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
};

// The first queued OpenSSL error as text (never key data: OpenSSL's texts name reasons).
string sslError(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256];
  string s(what);
  if (e != 0) {
    ERR_error_string_n(e, buf, sizeof buf);
    s += ": ";
    s += buf;
  }
  ERR_clear_error();
  return s;
}

// Trust is decided by fingerprint after the handshake; the chain check only has to let a
// self-signed certificate through. A peer with no certificate still fails the handshake
// (SSL_VERIFY_FAIL_IF_NO_PEER_CERT).
int acceptAnyChain(int, X509_STORE_CTX*) { return 1; }

bool privateKeyFile(const char* path, string& why) {
  struct stat st;
  if (stat(path, &st) != 0) {
    why.sprintf("cannot read key file %s: %s", path, std::strerror(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    why.sprintf("key file %s is not a regular file", path);
    return false;
  }
  if (st.st_mode & 077) {
    why.sprintf("key file %s is accessible to others (mode %03o); it must be 0600", path,
                static_cast<unsigned>(st.st_mode & 0777));
    return false;
  }
  return true;
}

}  // namespace

// Waits for what OpenSSL asked for after a call ended with code (WANT_READ/WANT_WRITE);
// false when it asked for something else or the wait failed.
static bool waitFor(FileDesc& fd, SSL* ssl, int rc, int timeoutMs) {
  int e = SSL_get_error(ssl, rc);
  if (e == SSL_ERROR_WANT_READ) return fd.waitReady(POLLIN, timeoutMs) == 1;
  if (e == SSL_ERROR_WANT_WRITE) return fd.waitReady(POLLOUT, timeoutMs) == 1;
  return false;
}

SslFileDesc::~SslFileDesc() {
  if (ssl_ != nullptr) SSL_free(ssl_);
}

int SslFileDesc::read(void* buf, int len, int timeoutMs) {
  SigpipeGuard guard;  // reading may send alerts or key updates
  // Decrypted bytes already buffered need no wait; otherwise wait for the socket so a silent
  // peer times out instead of blocking inside OpenSSL.
  if (SSL_pending(ssl_) == 0 && waitReady(POLLIN, timeoutMs) != 1) return -1;
  for (;;) {
    int n = SSL_read(ssl_, buf, len);
    if (n > 0) return n;
    int e = SSL_get_error(ssl_, n);
    if (e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && n == 0)) {
      ERR_clear_error();
      return 0;
    }
    if (!waitFor(*this, ssl_, n, timeoutMs)) {
      ERR_clear_error();
      return -1;
    }
  }
}

int SslFileDesc::write(const void* buf, int len, int timeoutMs) {
  SigpipeGuard guard;
  const char* p = static_cast<const char*>(buf);
  int left = len;
  while (left > 0) {
    int n = SSL_write(ssl_, p, left);
    if (n > 0) {
      p += n;
      left -= n;
      continue;
    }
    if (!waitFor(*this, ssl_, n, timeoutMs)) {
      ERR_clear_error();
      return -1;
    }
  }
  return len;
}

SSL* SslFileDesc::sessionOf(QvStream* stream) {
  auto* net = dynamic_cast<NetStream*>(stream);
  FileDesc* fd = net != nullptr ? net->fileDesc() : nullptr;
  return fd != nullptr && fd->kind() == KIND_SSL ? static_cast<SslFileDesc*>(fd)->ssl() : nullptr;
}

int SslFileDesc::sslShutdown() {
  SigpipeGuard guard;
  int rc = SSL_shutdown(ssl_);
  ERR_clear_error();
  return rc >= 0 ? 0 : -1;
}

int SslFileDesc::close() {
  if (ssl_ != nullptr && fd_ >= 0 && (SSL_get_shutdown(ssl_) & SSL_SENT_SHUTDOWN) == 0) sslShutdown();
  return FileDesc::close();
}

string SslFileDesc::peerFingerprint() const {
  X509* cert = SSL_get1_peer_certificate(ssl_);
  if (cert == nullptr) return string();
  string fp = SslSecurity::fingerprint(cert);
  X509_free(cert);
  return fp;
}

SslSecurity::~SslSecurity() {
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

string SslSecurity::fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (cert == nullptr || X509_digest(cert, EVP_sha256(), md, &n) != 1) return string();
  static const char kHex[] = "0123456789ABCDEF";
  string s("SHA256:");
  for (unsigned i = 0; i < n; ++i) {
    if (i > 0) s += ':';
    s += kHex[md[i] >> 4];
    s += kHex[md[i] & 15];
  }
  return s;
}

int SslSecurity::load(const string& cert, const string& key, string& why) {
  if (cert.empty() || key.empty()) {
    why = "no certificate or key configured";
    return -1;
  }
  if (!privateKeyFile(key.c_str(), why)) return -1;
  SSL_CTX* ctx = SSL_CTX_new(TLS_method());
  if (ctx == nullptr) {
    why = sslError("cannot create a TLS context");
    return -1;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  string ciphers;
  {
    MutexLock g(mu_);
    ciphers = cipherList_;
  }
  // The cipher list names TLS 1.2 suites; TLS 1.3 keeps its own (strong) defaults.
  if (!ciphers.empty() && SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) != 1) {
    why = sslError("the cipher list selects no cipher");
    SSL_CTX_free(ctx);
    return -1;
  }
  if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) {
    why = sslError("cannot load the certificate");
    SSL_CTX_free(ctx);
    return -1;
  }
  if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
    // The reason only: the key's contents never reach a message.
    why = sslError("cannot load a private key matching the certificate");
    SSL_CTX_free(ctx);
    return -1;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAnyChain);
  string own = fingerprint(SSL_CTX_get0_certificate(ctx));
  MutexLock g(mu_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  ctx_ = ctx;
  own_ = own;
  certFile_ = cert;
  keyFile_ = key;
  return 0;
}

void SslSecurity::setCipherList(const string& ciphers) {
  MutexLock g(mu_);
  cipherList_ = ciphers;
}

int SslSecurity::initializeSsl(const char* certFile, const char* keyFile) {
  {
    MutexLock g(mu_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    ctx_ = nullptr;
    own_.clear();
  }
  string why;
  if (load(string(certFile), string(keyFile), why) != 0) {
    MutexLock g(mu_);
    error_ = why;
    return 1;
  }
  return 0;
}

int SslSecurity::readKeys() {
  string cert, key;
  {
    MutexLock g(mu_);
    cert = certFile_;
    key = keyFile_;
  }
  string why;
  if (load(cert, key, why) != 0) {
    MutexLock g(mu_);
    error_ = why;
    return 1;
  }
  return 0;
}

void SslSecurity::setTrustedClusters(std::vector<TrustedCluster> clusters) {
  MutexLock g(mu_);
  trusted_ = std::move(clusters);
}

bool SslSecurity::initialized() const {
  MutexLock g(mu_);
  return ctx_ != nullptr;
}

string SslSecurity::ownFingerprint() const {
  MutexLock g(mu_);
  return own_;
}

string SslSecurity::lastError() const {
  MutexLock g(mu_);
  return error_;
}

std::unique_ptr<SslFileDesc> SslSecurity::handshake(int fd, bool server, string& why, int timeoutMs) {
  SSL* ssl = nullptr;
  {
    MutexLock g(mu_);
    if (ctx_ == nullptr) {
      why = "TLS is not initialized: no certificate configured";
      return nullptr;
    }
    // SSL_new takes its own reference on the context, so a later swap leaves it intact.
    ssl = SSL_new(ctx_);
  }
  if (ssl == nullptr || SSL_set_fd(ssl, fd) != 1) {
    why = sslError("cannot set up the TLS connection");
    if (ssl != nullptr) SSL_free(ssl);
    return nullptr;
  }
  // Non-blocking, so that every wait is a poll with a time-out rather than a read blocked
  // inside OpenSSL; the connection keeps it so (its reads and writes poll first).
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    why.sprintf("cannot make the socket non-blocking: %s", std::strerror(errno));
    SSL_free(ssl);
    return nullptr;
  }
  // The object owns fd only once the handshake succeeded; until then it is released, not
  // closed, on every way out.
  auto conn = std::make_unique<SslFileDesc>(fd, ssl);
  for (;;) {
    int rc;
    {
      SigpipeGuard guard;
      rc = server ? SSL_accept(ssl) : SSL_connect(ssl);
    }
    if (rc == 1) return conn;
    if (!waitFor(*conn, ssl, rc, timeoutMs)) {
      why = sslError("TLS handshake failed");
      fcntl(conn->detach(), F_SETFL, flags);
      return nullptr;
    }
  }
}

std::unique_ptr<SslFileDesc> SslSecurity::accept(int fd, string& why, int timeoutMs) {
  return handshake(fd, true, why, timeoutMs);
}

std::unique_ptr<SslFileDesc> SslSecurity::connect(int fd, string& why, int timeoutMs) {
  return handshake(fd, false, why, timeoutMs);
}

int SslSecurity::identifyPeer(const SslFileDesc& conn, const string& peerAddress, const string& expectedCluster,
                              Identity& out, string& why) const {
  string fp = conn.peerFingerprint();
  if (fp.empty()) {
    why = "peer presented no certificate";
    return -1;
  }
  string cluster;
  bool fromGateway = true;
  {
    MutexLock g(mu_);
    for (const TrustedCluster& t : trusted_) {
      if (!expectedCluster.empty() && t.cluster != expectedCluster) continue;
      for (const string& f : t.fingerprints)
        if (strcasecmp(f.c_str(), fp.c_str()) == 0) cluster = t.cluster;
      if (cluster.empty()) continue;
      // A pinned certificate carried from a machine that is none of the cluster's gateways
      // (a copied key) does not make that machine a gateway.
      if (!t.addresses.empty())
        fromGateway = std::find(t.addresses.begin(), t.addresses.end(), peerAddress) != t.addresses.end();
      break;
    }
  }
  if (!cluster.empty() && !fromGateway) {
    why.sprintf("address %s is not a gateway of cluster %s", peerAddress.c_str(), cluster.c_str());
    return -1;
  }
  if (cluster.empty()) {
    why.sprintf("certificate %s is not trusted%s%s", fp.c_str(), expectedCluster.empty() ? "" : " for cluster ",
                expectedCluster.c_str());
    return -1;
  }
  PeerMachine m;
  m.name = peerAddress;  // a machine of another cluster: never one of ours
  out = Identity::remoteCluster(cluster, m, peerAddress, nullptr);
  return 0;
}
