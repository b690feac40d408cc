// The negotiator's gang matrix send (105) to one startd: every matrix of a list that names
// the destination, encoded at construction. A failed attempt is retried ten times, then the
// send is given up; a send made by the distribution pass then reports its matrix as
// undelivered to the gang scheduler, which cancels and resends it.
//
// Thread safety: built on one thread, then owned by the startd queue's sending thread.
#ifndef QV_CM_GANGMATRIXSEND_H
#define QV_CM_GANGMATRIXSEND_H

#include <functional>
#include <vector>

#include "lib/string.h"
#include "qvapi/transaction/lib/GangMatrix.h"

class Machine;

class SendGangSchedulingMatrixOut : public GangSchedulingMatrixListOut {
 public:
  static constexpr int kRetries = 10;
  // The matrices of list naming destination; origin (may be null, referenced) is the matrix
  // reported undelivered on a give-up.
  SendGangSchedulingMatrixOut(const string& destination, const std::vector<GangSchedulingMatrix*>& list,
                              GangSchedulingMatrix* origin = nullptr);
  // One matrix for one of its own nodes, encoded and put in words once for all of them:
  // encoded holds it as encodeMatrixList made it, text its to_string (made only when the gang
  // and consumable categories are on).
  struct Prepared {
    datum encoded;
    string text;
  };
  SendGangSchedulingMatrixOut(const string& destination, const Prepared& prepared, GangSchedulingMatrix* origin);
  ~SendGangSchedulingMatrixOut() override;
  // 1 (retry) while retries are left, lowering the count; else 0 after the give-up report.
  int reInit(int attempts) override;
  int retriesLeft() const { return retries_; }
  const string& destination() const { return destination_; }

 private:
  static std::vector<GangSchedulingMatrix*> naming(const string& destination,
                                                   const std::vector<GangSchedulingMatrix*>& list);
  string destination_;
  GangSchedulingMatrix* origin_;
  int retries_ = kRetries;
};

// Queues a gang transaction (105, or a 106 cancellation) on the machine's startd queue, or
// hands it to the test sink. The queue (or sink) takes a reference.
int queueGangStartd(Machine* machine, OutboundTransAction* tx);
// In-process tests: every gang transaction for a startd goes to the sink instead (which
// takes a reference on it); null restores the queues.
using GangStartdSink = std::function<void(const string& machine, OutboundTransAction* tx)>;
void TEST_setGangStartdSink(GangStartdSink sink);

#endif
