/*
 * Takes an accepted socket through the TLS handshake, the peer's identification and record A, then
 * hands the stream to serveStream. A stage that fails logs its reason through refuse, and the
 * connection is closed without an answer from this code. Ownership of the descriptor moves along
 * the way: from fd to the TLS connection, then to the record stream.
 */
#include "qvapi/process/ServeTlsConnection.h"

#include <sys/socket.h>

#include <memory>

#include "qvapi/base/Clock.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/security/AuthHandshake.h"
#include "qvapi/security/AuthRecord.h"
#include "qvapi/security/PeerBinding.h"
#include "qvapi/security/RecordMarks.h"
#include "qvapi/security/Tls.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/transaction/ServeConnection.h"

namespace {

void refuse(const char* program, const string& address, const string& why) {
  dprintfx(D_ALWAYS, "%s: authentication failed from %s: %s\n", program,
           address.length() ? address.c_str() : "unknown address", why.c_str());
}

// Reads exactly len bytes through the TLS connection before deadlineMs (monotonic).
int readFully(FileDesc& conn, unsigned char* buf, size_t len, int64_t deadlineMs, string& err) {
  size_t got = 0;
  while (got < len) {
    // Recomputed before each read, so a peer that trickles bytes cannot stretch the wait: with
    // 5000 ms allowed and a first byte after 3000, the next read gets at most 2000.
    int64_t left = deadlineMs - Clock::get().monotonicMs();
    if (left <= 0) {
      err = "timed out waiting for the authentication record";
      return -1;
    }
    int n = conn.read(buf + got, static_cast<int>(len - got), static_cast<int>(left));
    if (n <= 0) {
      err = n == 0 ? "connection closed before the authentication record"
                   : "timed out or failed reading the authentication record";
      return -1;
    }
    got += static_cast<size_t>(n);
  }
  return 0;
}

// The TLS connection as the record reader's source, with the whole record's deadline.
class TlsSource : public ByteSource {
 public:
  // Keeps a reference to conn, which must outlive this object.
  TlsSource(FileDesc& conn, int64_t deadlineMs) : conn_(conn), deadlineMs_(deadlineMs) {}
  int readExactly(unsigned char* buf, size_t len, string& err) override {
    return readFully(conn_, buf, len, deadlineMs_, err);
  }
  bool expired() const override { return Clock::get().monotonicMs() > deadlineMs_; }

 private:
  FileDesc& conn_;
  int64_t deadlineMs_;
};

// Record A as the first record of the TLS stream, the whole record within the deadline.
int readRecordA(FileDesc& conn, int timeoutMs, AuthRecord& out, string& err) {
  TlsSource src(conn, Clock::get().monotonicMs() + timeoutMs);
  if (readAuthRecord(src, out, err) < 0) return -1;
  if (out.magic != AuthRecord::kMagic) {
    err = "not an authentication record";
    return -1;
  }
  return 0;
}

}  // namespace

int serveTlsConnection(FileDesc* fd, SslSecurity* ssl, const char* program, const ConnectionContext& ctx) {
  if (fd == nullptr) return -1;
  string address;
  {
    // Read while fd is still open, for the log lines and identifyPeer. If getpeername fails,
    // address stays empty and refuse prints "unknown address".
    struct sockaddr_storage ss;
    socklen_t len = sizeof ss;
    if (getpeername(fd->fd(), reinterpret_cast<struct sockaddr*>(&ss), &len) == 0)
      address = PeerBinding::addressText(reinterpret_cast<struct sockaddr*>(&ss), len);
  }
  if (ssl == nullptr || !ssl->initialized() || ctx.table == nullptr) {
    refuse(program, address, "no TLS certificate is configured");
    delete fd;
    return -1;
  }
  // Fixed before the handshake, so time spent there is taken from record A's share.
  const int64_t deadline = Clock::get().monotonicMs() + ctx.authTimeoutMs;
  string why;
  std::unique_ptr<SslFileDesc> conn = ssl->accept(fd->fd(), why, ctx.authTimeoutMs);
  if (conn == nullptr) {
    refuse(program, address, string("TLS handshake failed: ") + why);
    delete fd;
    return -1;
  }
  // Must come before the delete, which would otherwise close the descriptor the TLS connection is
  // using. On the failure paths above, that closing is what ends the connection.
  fd->detach();  // the TLS connection owns the descriptor now
  delete fd;

  Identity id;
  if (ssl->identifyPeer(*conn, address, string(), id, why) < 0) {
    refuse(program, address, why);
    return -1;
  }
  AuthRecord record;
  int64_t left = deadline - Clock::get().monotonicMs();
  // A budget already used up is passed as 0, and readFully then reports a time-out without
  // reading.
  if (readRecordA(*conn, left > 0 ? static_cast<int>(left) : 0, record, why) < 0) {
    refuse(program, address, why);
    return -1;
  }
  // The version and sender code are the peer's own claims, added after identifyPeer has filled in
  // the identity.
  id.setSender(record.version, record.senderCode);
  dprintfx(D_SECURITY, "%s: TLS peer %s of cluster %s (says %s)\n", program, address.c_str(),
           id.remoteCluster().c_str(), record.senderHost.c_str());

  // The stream takes over the connection and starts in DECODE because the peer speaks first.
  NetRecordStream s(conn.release(), true, QvStream::DECODE);
  AuthHandshake::attachIdentity(s, std::make_shared<const Identity>(id));

  // The peer is no machine of this cluster: its entries run with none.
  return serveStream(s, nullptr, ctx);
}
