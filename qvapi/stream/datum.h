// datum: an opaque byte buffer with its length, the form in which an encoded record travels
// inside another (one XDR opaque). A datum decoded from a stream remembers that stream's peer
// version, identity and machine, so a MemoryStream that decodes it later sees the same peer.
//
// The bytes are owned (malloc'd) and freed by the destructor, by clear(), or by routing the
// datum through a stream in the free direction.
//
// Thread safety: a value type; needs external locking when shared.
#ifndef QV_STREAM_DATUM_H
#define QV_STREAM_DATUM_H

#include <memory>

class Identity;
class Machine;

struct datum {
  char* dptr = nullptr;  // owned; null when empty
  int dsize = 0;

  // The peer of the stream this datum was decoded from (protocol version, identity, machine).
  int peerVersion = 131;
  std::shared_ptr<const Identity> identity;
  Machine* peerMachine = nullptr;

  datum() = default;
  datum(const void* bytes, int len) { assign(bytes, len); }
  ~datum();
  datum(datum&& other) noexcept;
  datum& operator=(datum&& other) noexcept;
  datum(const datum&) = delete;
  datum& operator=(const datum&) = delete;

  // Replaces the bytes by a copy of bytes[0..len). Returns 0, or -1 when memory ran out (the
  // datum is then empty).
  int assign(const void* bytes, int len);
  // Takes ownership of a malloc'd buffer.
  void adopt(char* bytes, int len);
  void clear();
  bool empty() const { return dsize == 0; }
};

#endif
