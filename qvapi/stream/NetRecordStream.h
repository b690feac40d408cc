// NetRecordStream: the record stream of one authenticated conversation. To NetStream it adds
// what the authentication of the peer established (its uid, user name, whether it is a
// Qorvane administrator, and the identity text for logs) and the datagram peer's address.
//
// The authentication layer fills the peer facts once record A has been verified; until then
// uid() is -1, userName() is "" and isQorvaneAdministrator() is false.
//
// Thread safety: owned by the one thread running the conversation.
#ifndef QV_STREAM_NETRECORDSTREAM_H
#define QV_STREAM_NETRECORDSTREAM_H

#include <sys/types.h>

#include "lib/string.h"
#include "qvapi/stream/NetStream.h"

class NetRecordStream : public NetStream {
 public:
  NetRecordStream(FileDesc* fd, bool own, int dir, int bufferSize = kSocketBufferSize)
      : NetStream(fd, own, dir, bufferSize) {}

  // Records what authentication established about the peer.
  void setAuthenticated(uid_t uid, const string& userName, bool administrator, const string& identityText) {
    uid_ = uid;
    userName_ = userName;
    admin_ = administrator;
    identityText_ = identityText;
  }
  uid_t uid() const { return uid_; }
  const string& userName() const { return userName_; }
  bool isQorvaneAdministrator() const { return admin_; }
  // "uid=%d(%s) host=%s" as authentication made it; for logs only.
  const string& getIdentity() const { return identityText_; }

  // The address of the last datagram received (recvfrom) and where sendto sends.
  const sockaddr_storage& datagramPeer() const { return peerAddr_; }
  socklen_t datagramPeerLength() const { return peerAddrLen_; }
  void setDatagramPeer(const sockaddr* addr, socklen_t len);

 private:
  uid_t uid_ = static_cast<uid_t>(-1);
  string userName_;
  bool admin_ = false;
  string identityText_;
};

#endif
