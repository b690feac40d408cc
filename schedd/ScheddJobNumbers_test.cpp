// GetJobid (30) in-process on a socket pair: a new, higher number from the job queue in every
// daemon state but drained and draining, which answer "Drained" and -1; without a job queue
// the number is -1. A make-reservation command whose number cannot be drawn (no reservation
// queue, or its counter cannot be written) is answered -9 and goes no further.
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

#include "qvapi/files/ReservationQueue.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/ReservationCodes.h"
#include "qvapi/model/parms/QvMakeReservationParms.h"
#include "qvapi/model/StepState.h"
#include "qvapi/stream/NetStream.h"
#include "qvapi/stream/UnixSocket.h"
#include "qvapi/thread/SemaphoreConfig.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/thread/Thread.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddCmOrders.h"
#include "schedd/testing/ScheddTestUtil.h"

using namespace schedd_test;

namespace {

struct Answer {
  std::string host;
  int number = -99;
};

// One GetJobid on a fresh connection, run as the command driver runs it.
Answer getJobid() {
  UnixSocket *a, *b;
  EXPECT_EQ(UnixSocket::socketpair(&a, &b), 0);
  NetStream schedd(a, true, QvStream::DECODE), peer(b, true, QvStream::ENCODE);
  schedd.setTimeoutMs(5000);
  peer.setTimeoutMs(5000);
  SemaphoreConfig::process().readLock("test");
  auto* tx = new GetJobidInboundTransaction(schedd, nullptr);
  tx->get_ref("test");
  tx->reExecute();
  Thread::loseControl();
  tx->rel_ref("test");
  SemaphoreConfig::process().unlock("test");
  Answer r;
  peer.decode();
  string host;
  if (peer.route(host) && peer.route(r.number)) r.host = host.c_str();
  return r;
}

class JobNumbers : public ::testing::Test {
 protected:
  void SetUp() override {
    Machine::TEST_clearRegistry();
    d_ = std::make_unique<QmDaemon>();
    d_->TEST_setSpool(spool_.path().c_str());
  }
  void TearDown() override {
    if (job_ != nullptr) job_->rel_ref("test");  // the trees keep it until the daemon goes
    d_.reset();
    Machine::TEST_clearRegistry();
  }
  ScratchDir spool_;
  std::unique_ptr<QmDaemon> d_;
  QmJob* job_ = nullptr;
};

TEST_F(JobNumbers, WithoutAJobQueueTheNumberIsMinusOne) {
  Answer a = getJobid();
  EXPECT_NE(a.host, "Drained");
  EXPECT_FALSE(a.host.empty());
  EXPECT_EQ(a.number, -1);
}

TEST_F(JobNumbers, EveryStateButDrainedAndDrainingGetsAHigherNumber) {
  ASSERT_EQ(d_->createJobQueue(), nullptr);
  LogCapture log;
  struct Case {
    const char* what;
    bool running;  // a running step keeps a drain or flush from completing
    void (QmDaemon::*order)();
    int state;
    bool drained;
  } cases[] = {
      {"running", false, nullptr, QmDaemon::RUNNING, false},
      {"drained", false, &QmDaemon::drainCommand, QmDaemon::DRAINED, true},
      {"flushed", false, &QmDaemon::flushCommand, QmDaemon::FLUSHED, false},
      {"draining", true, &QmDaemon::drainCommand, QmDaemon::DRAINING, true},
      {"flushing", true, &QmDaemon::flushCommand, QmDaemon::FLUSHING, false},
  };
  int last = 0, refusals = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.running && job_ == nullptr) {
      job_ = makeJob(900, {{STATE_RUNNING, 0, {"ex1"}}});
      ASSERT_EQ(d_->insertJob(job_, 0), 0);
    }
    if (c.order != nullptr) (d_.get()->*c.order)();
    ASSERT_EQ(d_->daemonState(), c.state);
    Answer a = getJobid();
    if (c.drained) {
      EXPECT_EQ(a.host, "Drained");
      EXPECT_EQ(a.number, -1);
      EXPECT_EQ(log.count("GET_JOBID: Schedd is drained. No jobid returned."), ++refusals);
    } else {
      EXPECT_NE(a.host, "Drained");
      EXPECT_GT(a.number, last);
      last = a.number;
    }
    d_->resumeCommand();
  }
}

// One make-reservation command answered in-process: the code and the number it carries.
struct MakeAnswer {
  int code = -99;
  int number = -99;
};

MakeAnswer makeReservation(QmDaemon& d) {
  UnixSocket *a, *b;
  EXPECT_EQ(UnixSocket::socketpair(&a, &b), 0);
  NetStream schedd(a, true, QvStream::DECODE), peer(b, true, QvStream::ENCODE);
  schedd.setTimeoutMs(5000);
  peer.setTimeoutMs(5000);
  auto* p = new QvMakeReservationParms;
  p->get_ref("test");
  p->nodeCount = 1;
  p->duration = 1;
  peer.encode();
  Element* e = p;
  EXPECT_TRUE(peer.route(e) && peer.endofrecord(1));
  p->rel_ref("test");
  d.makeReservationCommand(schedd);
  MakeAnswer r;
  if (recv_ack(peer, r.code)) {
    peer.route(r.number);
  }
  return r;
}

TEST_F(JobNumbers, AReservationWhoseNumberCannotBeDrawnIsMinusNineAndGoesNoFurther) {
  LogCapture log(D_ALWAYS | D_RESERVATION);
  MakeAnswer none = makeReservation(*d_);
  EXPECT_EQ(none.code, RESERVATION_NO_NUMBER) << "without a reservation queue";
  EXPECT_EQ(none.number, -1);

  ASSERT_EQ(d_->createReservationQueue(), nullptr);
  EXPECT_EQ(d_->createRid(), 1);

  // The counter's write fails (a full disk): no number is handed out.
  static_cast<KeyedQueue*>(d_->reservationQueue())->store().TEST_setWrite([](int, const std::string&) {
    return ENOSPC;
  });
  MakeAnswer refused = makeReservation(*d_);
  EXPECT_EQ(refused.code, RESERVATION_NO_NUMBER) << log.text();
  EXPECT_EQ(refused.number, -1);
  EXPECT_EQ(log.count("ack = -9"), 2) << log.text();

  static_cast<KeyedQueue*>(d_->reservationQueue())->store().TEST_setWrite(nullptr);
  EXPECT_EQ(d_->createRid(), 2) << "the failed write handed nothing out";
}

}  // namespace
