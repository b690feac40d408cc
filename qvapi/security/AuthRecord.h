// The auth record: the first record of every connection and the head of every datagram.
//
//   int magic 0x51565831 ("QVX1") | int protocol version | int sender route code
//   | string sender host (logged, never trusted) | string credential
//
// The credential's payload (XDR) binds it to one destination and one sender:
//
//   int magic | string destination host | int destination port (0 on Unix sockets)
//   | string Unix socket path or "" | int sender route code | int protocol version
//
// so a credential captured on the way to one listener is useless at another, and (through the
// authentication service's replay cache) useless a second time anywhere.
//
// Thread safety: value types; need external locking when shared.
#ifndef QV_SECURITY_AUTHRECORD_H
#define QV_SECURITY_AUTHRECORD_H

#include <rpc/types.h>
#include <rpc/xdr.h>

#include "lib/string.h"
#include "qvapi/base/RouteWord.h"
#include "qvapi/security/Authenticator.h"
#include "qvapi/stream/QvStream.h"

// Who sends a record (the sender route code: the program's origin code in its route words).
enum SenderCode {
  kSenderClient = kOriginCommand,  // command or query client
  kSenderSchedd = kOriginSchedd,
  kSenderNegotiator = kOriginNegotiator,
  kSenderStartd = kOriginStartd,
  kSenderStarter = kOriginStarter,
  kSenderTool = kOriginTool,
  kSenderMaster = kOriginMaster,
};

// Where a credential is meant to be used.
struct AuthTarget {
  string host;      // the destination's name or address as the sender dialled it
  int port = 0;     // TCP or UDP port; 0 for a Unix socket
  string unixPath;  // the Unix socket's path; "" for TCP and UDP
};

struct AuthPayload {
  int magic = 0;
  AuthTarget target;
  int senderCode = 0;
  int version = 0;

  int encode(Bytes& out) const;  // 0, or <0 when a field is too long
  int decode(const Bytes& in);   // 0, or <0 on a short, long or malformed payload
};

struct AuthRecord {
  static constexpr int kMagic = 0x51565831;
  static constexpr int kVersion = 131;
  // Longest record accepted: the whole record must fit one datagram.
  static constexpr unsigned kMaxRecord = 8192;
  static constexpr unsigned kMaxHost = 1024;
  static constexpr unsigned kMaxCredential = 6144;

  int magic = kMagic;
  int version = kVersion;
  int senderCode = 0;
  string senderHost;
  string credential;

  // Makes a record for target: a fresh credential from auth whose payload binds target,
  // senderCode and the protocol version. Returns 0, or <0 with err set.
  static int make(Authenticator& auth, const AuthTarget& target, int senderCode, const char* senderHost,
                  AuthRecord& out, string& err);

  // Routes the fields through an XDR handle in its direction (encode, decode or free).
  // Returns non-zero on success. A decode refuses strings longer than the limits above.
  bool_t route(XDR* xdrs);
  int route(QvStream& s) { return route(s.xdrs()) ? 1 : 0; }

  // The record's XDR bytes alone (the datagram head), or with its record mark (one last
  // fragment) as it starts a connection. Return 0 or <0.
  int encode(Bytes& out) const;
  int encodeMarked(Bytes& out) const;
  // Decodes from the front of in (a datagram may hold more after the record); consumed (may
  // be null) receives the bytes used. Returns 0 or <0.
  int decode(const Bytes& in, unsigned* consumed = nullptr);
};

#endif
