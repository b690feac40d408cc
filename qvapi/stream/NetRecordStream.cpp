/*
 * Presets the peer that sendto uses; a null or oversized address clears only the length.
 */
#include "qvapi/stream/NetRecordStream.h"

#include <cstring>

void NetRecordStream::setDatagramPeer(const sockaddr* addr, socklen_t len) {
  if (addr == nullptr || len > sizeof peerAddr_) {
    peerAddrLen_ = 0;
    return;
  }
  std::memcpy(&peerAddr_, addr, len);
  peerAddrLen_ = len;
}
