// The program reactions the library's own inbound transactions hand their results to. The
// process framework installs them from its virtual hooks (newGangSchedulingMatrix and the
// rest) when it starts; a program that has not installed one gets a log line instead.
//
// Thread safety: thread-safe; a handler runs on the thread of the transaction that calls it,
// outside any lock of this file.
#ifndef QV_TRANSACTION_LIB_LIBRARYHOOKS_H
#define QV_TRANSACTION_LIB_LIBRARYHOOKS_H

#include <cstdint>
#include <functional>

class GangSchedulingMatrix;

struct LibraryHooks {
  // A matrix arrived for this machine's startd (104, 105, 109). The matrix is referenced by
  // the caller for the call only; a handler that keeps it takes its own reference.
  std::function<void(GangSchedulingMatrix*)> newGangSchedulingMatrix;
  // A matrix or a list of them (104, 105, 109; the number given) was sent here but could not
  // be read in full: what it held is lost.
  std::function<void(int)> gangMatrixNotReceived;
  // The matrix with this identifier is cancelled (106).
  std::function<void(int64_t)> cancelGangSchedulingMatrix;
  // The matrix with this identifier could not be delivered down its tree (107).
  std::function<void(int64_t)> failedToSendGangSchedulingMatrix;
};

void setLibraryHooks(const LibraryHooks& hooks);
LibraryHooks libraryHooks();

#endif
