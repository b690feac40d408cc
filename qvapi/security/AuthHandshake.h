// The auth record on a connected socket: the client writes it as the connection's first
// record; the listener reads exactly that record (nothing past it, so a record stream can
// take over the descriptor for what follows), checks it and names the peer.
//
// Thread safety: stateless functions; each call works on the caller's descriptor only.
#ifndef QV_SECURITY_AUTHHANDSHAKE_H
#define QV_SECURITY_AUTHHANDSHAKE_H

#include <memory>

#include "lib/string.h"
#include "qvapi/security/AuthRecord.h"
#include "qvapi/security/AuthVerifier.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/NetRecordStream.h"

namespace AuthHandshake {

// AUTH_TIMEOUT's default: the whole record must arrive within it.
constexpr int kDefaultTimeoutMs = 10000;

// Makes a record for target and writes it to fd with its record mark. 0, or <0 with err set.
int send(int fd, Authenticator& auth, const AuthTarget& target, int senderCode, const char* senderHost, string& err);

// Writes an already made record (the credential is spent once the peer checks it).
int sendRecord(int fd, const AuthRecord& record, string& err);

// Reads one marked record of at most AuthRecord::kMaxRecord bytes within timeoutMs and
// decodes it. 0, or <0 with err set (time-out, end of file, oversized or malformed record).
int receiveRecord(int fd, int timeoutMs, AuthRecord& out, string& err);

// The listener's side: reads the record, takes the peer's address (getpeername) and, on a Unix
// socket, its uid (SO_PEERCRED), and lets verifier decide. 0 with out set, or <0 with why set;
// every refusal, unreadable records included, is logged through the verifier's sink. Nothing
// is written back on a refusal: the caller closes.
int accept(int fd, const AuthVerifier& verifier, int timeoutMs, Identity& out, string& why);

// Gives the record stream that carries the conversation on what the handshake established:
// the identity (shared with every datum decoded later), the peer's protocol version, and the
// user facts NetRecordStream answers.
void attachIdentity(NetRecordStream& stream, std::shared_ptr<const Identity> id);

}  // namespace AuthHandshake

#endif
