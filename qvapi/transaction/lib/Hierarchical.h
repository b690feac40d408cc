// Hierarchical messages: a HierarchicalCommunique (a gang matrix or a matrix cancellation for
// a set of nodes) fanned out from the central manager along a tree of masters.
//
// The tree: the communique's destination list D. The master of D[0] receives it
// (HierarchicalMessage, 103), delivers its data to its own startd, and splits D[1..] into
// `fanout` consecutive parts; each part goes on as a new communique (same data, schedule and
// originator) to the master of that part's first node. Every hop is a one-shot message: 3
// attempts, then a give-up.
//
// A hop given up is reported with HierarchicalFailure (102) to the master of the
// communique's originator; that master tells its central manager, for a matrix, with
// CannotSendGangSchedulingMatrixCmd (107), so the negotiator can cancel and resend it.
//
// Wire: 103 the routed communique, one record, answered with int 1. 102 string the node that
// could not be reached, the routed communique, one record, answered with int 1. Only daemons
// may send either: they end in the startds' gang schedules.
//
// installHierarchicalTransport() makes HierarchicalCommunique::rootSend go out through these
// (to the master of the first destination).
//
// Thread safety: each transaction object is owned by the thread running it; the communique
// is shared by reference and only read once it is sent.
#ifndef QV_TRANSACTION_LIB_HIERARCHICAL_H
#define QV_TRANSACTION_LIB_HIERARCHICAL_H

#include "lib/string.h"
#include "qvapi/model/HierarchicalCommunique.h"
#include "qvapi/transaction/InboundTransAction.h"
#include "qvapi/transaction/OutboundTransAction.h"

class Semaphore;

// An order sent to many machines, each once: a few attempts, then give up. The builder may
// pass an int that receives 0 on the give-up and a semaphore posted (post()) when the transaction
// ends (both stay the builder's and must outlive the transaction).
class OneShotMessageOut : public OutboundTransAction {
 public:
  OneShotMessageOut(int number, int* status = nullptr, Semaphore* done = nullptr);
  ~OneShotMessageOut() override;
  // 1 while attempts are left (3 in all), else 0 after calling gaveUp().
  int reInit(int attempts) override;

  int retriesLeft() const { return retries_; }

 protected:
  // Called once when the last attempt failed.
  virtual void gaveUp() {}

 private:
  int retries_ = 3;
  int* statusOut_;
  Semaphore* done_;
};

class HierarchicalMessageOut : public OneShotMessageOut {
 public:
  // Takes a reference on c. Route nibbles 3 and 9 (negotiator to master).
  explicit HierarchicalMessageOut(HierarchicalCommunique* c, int* status = nullptr, Semaphore* done = nullptr);
  ~HierarchicalMessageOut() override;
  void do_command() override;
  HierarchicalCommunique* communique() const { return c_; }

 protected:
  // Reports the unreachable hop to the originator's master (102).
  void gaveUp() override;

 private:
  HierarchicalCommunique* c_;
};

class HierarchicalFailureOut : public OneShotMessageOut {
 public:
  HierarchicalFailureOut(const string& failedNode, HierarchicalCommunique* c);
  ~HierarchicalFailureOut() override;
  void do_command() override;

 private:
  string failedNode_;
  HierarchicalCommunique* c_;
};

class HierarchicalMessageIn : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override;
  void do_command() override;
  // Delivers the data to this machine's startd: a matrix as 104, a cancellation as 106. 0, or
  // -1 for data of another kind or no startd queue.
  virtual int deliver(HierarchicalCommunique& c);
};

class HierarchicalFailureIn : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override;
  void do_command() override;
  // For a matrix: tells the central manager (107) with the matrix identifier and now. Other
  // data is only logged. 0 reported, 1 only logged, -1 not sent.
  virtual int reportFailure(const string& failedNode, HierarchicalCommunique& c);
};

// Sends c on to the masters below this node (D[1..] split in fanout parts). Returns the
// number of parts queued.
int forwardCommunique(HierarchicalCommunique& c);
// Queues c to the master of its first destination. enQueue's answer, -1 for no destination.
int sendCommunique(HierarchicalCommunique& c);
void installHierarchicalTransport();

#endif
