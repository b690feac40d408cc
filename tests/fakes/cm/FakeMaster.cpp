#include "tests/fakes/cm/FakeMaster.h"

#include <chrono>

#include "qvapi/stream/QvStream.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/CommandDriver.h"
#include "qvapi/transaction/CommandTable.h"
#include "qvapi/transaction/InboundTransAction.h"

namespace {

FakeMaster* theFake = nullptr;

class FakeNotify : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override {
    stream_->decode();
    // An empty record leaves nothing to read before the connection ends: either the end of
    // the stream or the closing control word 0. Any other word is data the notice carried.
    int word = 0;
    bool empty = stream_->route(word) == 0 || word == 0;
    if (theFake != nullptr) theFake->recordNotify(empty);
    status_ = 0;  // nothing is answered; the connection ends here
  }
};

}  // namespace

FakeMaster::FakeMaster() {
  theFake = this;
  commandTable().set(67, "CMnotify", &CommandDriver<FakeNotify>::run);
}

FakeMaster::~FakeMaster() {
  stopListeners(10000);
  if (theFake == this) theFake = nullptr;
}

int FakeMaster::start() { return startStreamConnectionThread(&info_); }

bool FakeMaster::awaitNotifies(int n, int timeoutMs) {
  MutexLock lk(mu_);
  return cv_.waitFor(std::chrono::milliseconds(timeoutMs), [&]() REQUIRES(mu_) { return notifies_ >= n; });
}

int FakeMaster::notifies() const {
  MutexLock g(mu_);
  return notifies_;
}

int FakeMaster::emptyNotifies() const {
  MutexLock g(mu_);
  return empty_;
}

void FakeMaster::recordNotify(bool empty) {
  MutexLock g(mu_);
  notifies_++;
  if (empty) empty_++;
  cv_.signalAll();
}
