// The gang matrices this startd was sent, kept while it runs no gang execution engine: newest
// first, one per identifier (a matrix sent again replaces the one it was), at most kMax (the
// oldest goes first). A cancellation drops the matrix it names.
//
// Thread safety: thread-safe (one mutex); the keeper holds one reference per kept matrix.
#ifndef QV_STARTD_STARTDGANGMATRICES_H
#define QV_STARTD_STARTDGANGMATRICES_H

#include <cstdint>
#include <vector>

#include "qvapi/base/Mutex.h"
#include "qvapi/model/GangSchedulingMatrix.h"

class StartdGangMatrices {
 public:
  static constexpr int kMax = 16;
  StartdGangMatrices() = default;
  ~StartdGangMatrices();
  StartdGangMatrices(const StartdGangMatrices&) = delete;
  StartdGangMatrices& operator=(const StartdGangMatrices&) = delete;

  // Keeps m (a reference is taken). Returns how many are kept.
  int keep(GangSchedulingMatrix* m);
  // Drops the matrix with this identifier. Returns 1 when one was kept, else 0.
  int cancel(int64_t id);
  // The identifiers kept, newest first.
  std::vector<int64_t> ids();

 private:
  Mutex mu_;
  std::vector<GangSchedulingMatrix*> kept_ GUARDED_BY(mu_);
};

#endif
