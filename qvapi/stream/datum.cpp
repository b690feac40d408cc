/*
 * Manages the malloc'd buffer behind a datum, freeing the old bytes before new ones take their
 * place.
 */
#include "qvapi/stream/datum.h"

#include <cstdlib>
#include <cstring>
#include <utility>

datum::~datum() { std::free(dptr); }

datum::datum(datum&& other) noexcept
    : dptr(other.dptr),
      dsize(other.dsize),
      peerVersion(other.peerVersion),
      identity(std::move(other.identity)),
      peerMachine(other.peerMachine) {
  // Otherwise both destructors would free the same buffer.
  other.dptr = nullptr;
  other.dsize = 0;
}

datum& datum::operator=(datum&& other) noexcept {
  // A self-move would free the buffer and then keep pointing at it.
  if (this != &other) {
    std::free(dptr);
    dptr = other.dptr;
    dsize = other.dsize;
    peerVersion = other.peerVersion;
    identity = std::move(other.identity);
    peerMachine = other.peerMachine;
    other.dptr = nullptr;
    other.dsize = 0;
  }
  return *this;
}

int datum::assign(const void* bytes, int len) {
  // bytes must not point into this datum's own buffer, which is freed before the copy.
  clear();
  if (len <= 0) return 0;
  char* p = static_cast<char*>(std::malloc(len));
  if (p == nullptr) return -1;
  std::memcpy(p, bytes, len);
  dptr = p;
  dsize = len;
  return 0;
}

void datum::adopt(char* bytes, int len) {
  clear();
  dptr = bytes;
  // A null buffer has size 0 whatever len says.
  dsize = bytes ? len : 0;
}

void datum::clear() {
  std::free(dptr);
  dptr = nullptr;
  dsize = 0;
}
