// CkptUpdate (93) at the negotiator, in-process: time spent checkpointing is not charged to a
// step's wall clock. A start takes the step out of both limit queues; an end moves both end
// times on by the checkpoint's length (not for a length of 0 or less) and files the step
// again; a failed start files it again; bad input (cut or undecodable) and strangers change
// nothing; no cycle is asked for.
#include "cm/core/CmCkptUpdate.h"

#include "cm/core/testing/CmTestCluster.h"
#include "qvapi/model/StepState.h"

namespace {

struct Report {
  bool readable = true;
  bool cut = false;  // unreadable and cut off before its end
  std::string step;
  int event = CkptUpdateData::STARTED;
  int start = 0, end = 0;
};

class CmCkptUpdate : public cm_test::CmClusterTest {
 protected:
  void send(const Report& r, const char* from = "hostA") {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    NetRecordStream client(new FileDesc(fds[1]), true, QvStream::ENCODE);
    NetRecordStream server(new FileDesc(fds[0]), true, QvStream::DECODE);
    auto policy = std::make_shared<SecurityPolicy>();
    PeerMachine pm;
    pm.name = from;
    pm.index = 0;
    server.setIdentity(std::make_shared<Identity>(geteuid(), geteuid(), pm, "127.0.0.1", Transport::Tcp, policy));
    if (r.readable) {
      auto* d = new CkptUpdateData;
      d->get_ref("test");
      d->stepId = r.step.c_str();
      d->event = r.event;
      d->startTime = r.start;
      d->endTime = r.end;
      ASSERT_TRUE(client.route(d));
      d->rel_ref("test");
    } else {
      int junk = 7;
      ASSERT_TRUE(client.route(junk));
    }
    if (r.cut)
      shutdown(fds[1], SHUT_WR);
    else
      ASSERT_TRUE(client.endofrecord(1));
    auto* cmd = new CmCkptUpdateInboundTransaction(server, machine(from));
    cmd->get_ref("test");
    const bool hadControl = Thread::hasControl();
    cmd->reExecute();
    if (!hadControl) Thread::loseControl();
    cmd->rel_ref("test");
  }
  // A running step of hostA on hostB with hard and soft limits an hour away.
  cmStep* running(int number) {
    cmStep* s = step(number, STATE_IDLE);
    c_->lockQueues("test");
    c_->dequeue_step(s);
    s->stepVars().wallClockLimit.setHard(3600);
    s->stepVars().wallClockLimit.setSoft(1800);
    const int now = static_cast<int>(qv_time());
    s->expected_end_time = now + 3600;
    s->soft_limit_end_time = now + 1800;
    s->run_mach = {machine("hostB")};
    s->run_mach_count = 1;
    s->first_machine = machine("hostB");
    s->setState(STATE_RUNNING);
    c_->add_step_queue(s);
    c_->unlockQueues("test");
    return s;
  }
  bool inHard(cmStep* s) { return queued(c_->wallClockHardQueue, s); }
  bool inSoft(cmStep* s) { return queued(c_->wallClockSoftQueue, s); }
  template <class Q>
  static bool queued(Q& q, cmStep* s) {
    bool found = false;
    q.scan([&](cmStep* e) { found = found || e == s; });
    return found;
  }
};

TEST_F(CmCkptUpdate, CheckpointTimeIsNotChargedToTheWallClock) {
  cmStep* s = running(1);
  const std::string id = s->id().c_str();
  ASSERT_TRUE(inHard(s) && inSoft(s)) << log();
  const int hard = s->expected_end_time, soft = s->soft_limit_end_time;
  c_->cycle_wanted.store(0);

  send({true, false, id, CkptUpdateData::STARTED, 1000, 0});
  EXPECT_FALSE(inHard(s));
  EXPECT_FALSE(inSoft(s));
  EXPECT_EQ(s->ckptInProgress, 1);

  const struct {
    const char* what;
    int event, start, end;
    int shift;
  } ends[] = {
      {"an end 8 s after the start", CkptUpdateData::ENDED, 1000, 1008, 8},
      {"an end at the start", CkptUpdateData::ENDED, 2000, 2000, 0},
      {"an end before the start", CkptUpdateData::FAILED, 3000, 2990, 0},
  };
  int moved = 0;
  for (const auto& e : ends) {
    SCOPED_TRACE(e.what);
    send({true, false, id, CkptUpdateData::STARTED, e.start, 0});
    ASSERT_FALSE(inHard(s));
    send({true, false, id, e.event, e.start, e.end});
    moved += e.shift;
    EXPECT_EQ(s->expected_end_time, hard + moved);
    EXPECT_EQ(s->soft_limit_end_time, soft + moved);
    EXPECT_TRUE(inHard(s));
    EXPECT_TRUE(inSoft(s));
    EXPECT_EQ(s->ckptInProgress, 0);
  }

  // A start that failed files the step in its queues again.
  send({true, false, id, CkptUpdateData::STARTED, 4000, 0});
  ASSERT_FALSE(inHard(s));
  send({true, false, id, CkptUpdateData::START_FAILED, 0, 0});
  EXPECT_TRUE(inHard(s));
  EXPECT_TRUE(inSoft(s));
  EXPECT_EQ(c_->cycle_wanted.load(), 0) << "a checkpoint report asks for no cycle";
}

TEST_F(CmCkptUpdate, BadInputAndStrangersChangeNothing) {
  cmStep* s = running(1);
  const std::string id = s->id().c_str();
  const int hard = s->expected_end_time;
  send({false, false, id});
  send({false, true, id});
  send({true, false, "hostA.99.0", CkptUpdateData::STARTED, 1000, 0});
  send({true, false, id, CkptUpdateData::STARTED, 1000, 0}, "hostC");  // not the step's schedd
  EXPECT_TRUE(inHard(s));
  EXPECT_TRUE(inSoft(s));
  EXPECT_EQ(s->ckptInProgress, 0);
  EXPECT_EQ(s->expected_end_time, hard);
  EXPECT_EQ(count("names step " + id + " of another schedd; ignored."), 1) << log();
  EXPECT_EQ(count("cannot receive the checkpoint update"), 2) << log();
}

TEST(CmCkptShift, AnEndThatDoesNotFitBecomesTheLargestInt) {
  EXPECT_EQ(ckptShiftedEnd(100, 8), 108);
  EXPECT_EQ(ckptShiftedEnd(100, 0), 100);
  EXPECT_EQ(ckptShiftedEnd(100, -5), 100);
  EXPECT_EQ(ckptShiftedEnd(INT_MAX - 1, 8), INT_MAX);
}

}  // namespace
