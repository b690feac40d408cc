// The gang matrix transactions a startd and the central manager answer.
//
//   104 DeliverGangSchedulingMatrix      the routed matrix; answer int 1
//   105 DeliverGangSchedulingMatrixList  int count, then (count > 0) one datum holding count
//   109 SendGangSchedulingMatrixCmd      matrices, each routed under route word 0x34000000 |
//                                        number; answer int 1 (both numbers, one handler)
//   110 ReadMatrixFromBuffer             local only: a 109's datum, decoded on the sending
//                                        machine's in-process queue without thread control
//   106 CancelGangSchedulingMatrix       the routed GangSchedulingMatrixCancellation; answer 1
//   107 CannotSendGangSchedulingMatrixCmd int64 matrix identifier, int64 time of the failure;
//                                        answer int 1
//
// Each matrix received goes to the program's newGangSchedulingMatrix, a cancellation to
// cancelGangSchedulingMatrix, a failure report to failedToSendGangSchedulingMatrix
// (LibraryHooks). A request that cannot be read in full is not answered and nothing of it is
// handed on; a matrix or list of them that was lost so is told to gangMatrixNotReceived.
// Within a list datum each element stands alone: one that is not a matrix is logged and
// dropped, one that cannot be decoded is logged (and the list told to gangMatrixNotReceived),
// and every matrix that decodes is handed on. Only daemons may send any of them (they change
// the gang schedules of startds, or make the negotiator cancel and resend a matrix).
//
// Thread safety: each transaction object is owned by the thread running it; a matrix list
// transaction's buffer is made at construction and only read afterwards.
#ifndef QV_TRANSACTION_LIB_GANGMATRIX_H
#define QV_TRANSACTION_LIB_GANGMATRIX_H

#include <cstdint>
#include <vector>

#include "qvapi/model/GangSchedulingMatrix.h"
#include "qvapi/stream/datum.h"
#include "qvapi/transaction/InboundTransAction.h"
#include "qvapi/transaction/OutboundTransAction.h"

// The route word the matrices inside a list datum are routed under.
constexpr unsigned matrixListRouteWord(int number) {
  return (3u << 28) | (4u << 24) | (static_cast<unsigned>(number) & 0x00FFFFFFu);
}
// Encodes the matrices into d. 0, or -1 when one could not be encoded (d is then empty).
int encodeMatrixList(const std::vector<GangSchedulingMatrix*>& matrices, int number, datum& d);
// Decodes count elements from d and puts the matrices among them into out, in order (each
// referenced once; the caller releases them). An element of another type is logged ("Unexpected
// type ...") and dropped; one that does not decode is logged and the next is tried, until the
// datum is used up. Returns how many of the count could not be decoded (0: all of them were).
int decodeMatrixList(const datum& d, int count, std::vector<GangSchedulingMatrix*>& out);
// The filter of every transaction that changes gang schedules (these and the masters'
// hierarchical messages): 0 for a daemon of this cluster; anyone else is refused, and logged
// under the transaction's name with the identity that sent it.
int gangDaemonsOnly(const Identity* peer, const char* name);

class DeliverGangSchedulingMatrixIn : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override;
  void do_command() override;
};

class DeliverGangSchedulingMatrixListIn : public InboundTransAction {
 public:
  // More matrices than this in one list is not a list a negotiator makes.
  static constexpr int kMaxMatrices = 4096;
  using InboundTransAction::InboundTransAction;
  int commandFilter() override;
  void do_command() override;
};

// The matrices of a 109, decoded on the sending machine's in-process queue (one buffer after
// another in the order received) and handed on there. Runs without thread control. Owns the
// buffer; number is the transaction the buffer came with (told to gangMatrixNotReceived).
class ReadMatrixFromBuffer : public OutboundTransAction {
 public:
  ReadMatrixFromBuffer(datum&& buffer, int count, int number);
  int set_thread_control() override;
  void do_command() override;
  int count() const { return count_; }

 private:
  datum buffer_;
  int count_;
  int number_;
};

class CancelGangSchedulingMatrixIn : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override;
  void do_command() override;
};

class CannotSendGangSchedulingMatrixIn : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override;
  void do_command() override;
};

class DeliverGangSchedulingMatrixOut : public OutboundTransAction {
 public:
  explicit DeliverGangSchedulingMatrixOut(GangSchedulingMatrix* m);  // takes a reference
  ~DeliverGangSchedulingMatrixOut() override;
  void do_command() override;

 private:
  GangSchedulingMatrix* m_;
};

// The list send (105, or 109): the matrices are encoded at construction, so later changes to
// them do not change what is sent; a retry sends the same bytes. Route nibbles 3 and 4.
class GangSchedulingMatrixListOut : public OutboundTransAction {
 public:
  GangSchedulingMatrixListOut(const std::vector<GangSchedulingMatrix*>& matrices,
                              int number = tx::DeliverGangSchedulingMatrixList);
  // The same send of count matrices already encoded (by encodeMatrixList with this number):
  // one matrix sent to many nodes is encoded once and its bytes copied to each send.
  GangSchedulingMatrixListOut(const datum& encoded, int count, int number = tx::DeliverGangSchedulingMatrixList);
  void do_command() override;
  int count() const { return count_; }

 private:
  datum buffer_;
  int count_ = 0;
};

class CancelGangSchedulingMatrixOut : public OutboundTransAction {
 public:
  explicit CancelGangSchedulingMatrixOut(GangSchedulingMatrixCancellation* c);  // a reference
  ~CancelGangSchedulingMatrixOut() override;
  void do_command() override;

 private:
  GangSchedulingMatrixCancellation* c_;
};

class CannotSendGangSchedulingMatrixOut : public OutboundTransAction {
 public:
  CannotSendGangSchedulingMatrixOut(int64_t matrixId, int64_t when);
  void do_command() override;

 private:
  int64_t id_;
  int64_t when_;
};

#endif
