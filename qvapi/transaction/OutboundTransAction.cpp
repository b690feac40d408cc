/*
 * Keeps the sending side's state of a transaction: its route word, the queue it is on and whether
 * a failed attempt is retried. The queue pointer and count are atomic because two sending threads
 * may touch them during a move, while the route nibbles and retry fields are plain. A new
 * transaction copies the process-wide origin when constructed, so changing that later leaves
 * existing ones alone.
 */
#include "qvapi/transaction/OutboundTransAction.h"

#include <atomic>

#include "qvapi/base/TransactionNames.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/MachineQueue.h"

namespace {
std::atomic<int> g_origin{kOriginCommand};
}

void OutboundTransAction::setDefaultOrigin(int origin) { g_origin.store(origin); }
int OutboundTransAction::defaultOrigin() { return g_origin.load(); }

OutboundTransAction::OutboundTransAction(int number, SocketType socketType)
    : TransAction(nullptr, nullptr), number_(number), socketType_(socketType), hi_(g_origin.load()) {}

OutboundTransAction::~OutboundTransAction() = default;

// With hi 2, lo 9 and number 5 the word is 0x29000005; the masks keep an oversized lo or number
// out of the neighbouring fields.
unsigned OutboundTransAction::routeFlag() {
  return (static_cast<unsigned>(hi_) << 28) | ((static_cast<unsigned>(lo_) << 24) & 0x0F000000u) |
         (static_cast<unsigned>(number_) & 0x00FFFFFFu);
}

void OutboundTransAction::setRouteNibbles(int hi, int lo) {
  hi_ = hi;
  lo_ = lo;
  nibblesSet_ = true;
}

void OutboundTransAction::setDestinationCode(int lo) {
  if (!nibblesSet_) lo_ = lo;
}

int OutboundTransAction::executeCommand(QvStream* s) {
  bool hadControl = Thread::hasControl();
  stream_ = s;
  status_ = 1;
  while (reExecute() == 0) {
  }
  if (!hadControl) Thread::loseControl();
  return status_;
}

void OutboundTransAction::enqueued(MachineQueue* q) {
  queue_.store(q);
  queued_.fetch_add(1);
  if (machine_ == nullptr && q != nullptr) machine_ = q->machine();
}

void OutboundTransAction::dequeued() {
  int n = queued_.load();
  do {
    if (n == 0) {
      dprintfx(D_ALWAYS, "%s: transaction %s (%d) dequeued while on no queue; ignored\n", dprintf_command(),
               transaction_name(number_), number_);
      return;
    }
  } while (!queued_.compare_exchange_weak(n, n - 1));
  // Only the last release clears the queue: in a move from A to B the count reaches 2, A's release
  // leaves 1 and queue_ stays B.
  if (n == 1) queue_.store(nullptr);
}

int OutboundTransAction::reInit(int attempts) {
  if (retryLimit_ < 0)
    _reinit_rc = 1;
  else
    _reinit_rc = attempts <= retryLimit_ ? 1 : 0;
  return _reinit_rc;
}

string OutboundTransAction::getQueueMachineName() const {
  MachineQueue* q = queue_.load();
  return q != nullptr ? q->destinationName() : string();
}
