// Who the execution-side calls answer: only a machine that holds a status in the step's
// list, and for the credentials only while the step is active there.
#include "schedd/ScheddExecInbound.h"

#include <gtest/gtest.h>

#include <memory>

#include "qvapi/element/SimpleElements.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/Status.h"
#include "qvapi/stream/NetStream.h"
#include "qvapi/stream/UnixSocket.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddStep.h"
#include "schedd/testing/ScheddTestUtil.h"

using namespace schedd_test;

namespace {

TEST(ScheddExecPeers, OnlyAMachineOfTheStepIsAnsweredAndCredentialsOnlyWhileActive) {
  Machine::TEST_clearRegistry();
  {
    auto d = std::make_unique<QmDaemon>();
    struct {
      const char* name;
      int status;
      const char* peer;
      bool active;
      bool answered;
    } cases[] = {
        {"its machine, pending", Status::PENDING, "m0", false, true},
        {"its machine, pending, credentials", Status::PENDING, "m0", true, true},
        {"its machine, running, credentials", Status::RUNNING, "m0", true, true},
        {"its machine, preempted, credentials", Status::PREEMPTED, "m0", true, true},
        {"its machine, completed", Status::COMPLETED, "m0", false, true},
        {"its machine, completed, credentials", Status::COMPLETED, "m0", true, false},
        {"its machine, suspended, credentials", Status::SUSPENDED, "m0", true, false},
        {"another machine", Status::RUNNING, "elsewhere", false, false},
        {"another machine, credentials", Status::RUNNING, "elsewhere", true, false},
    };
    for (auto& c : cases) {
      SCOPED_TRACE(c.name);
      QmJob* j = makeJob(1, {{STATE_RUNNING, 0, {"m0"}}});
      Step* st = j->stepList().step(0);
      st->machineStatus("m0")->state(c.status);
      auto* s = new ScheddStep(st);
      s->get_stepRef("test");
      EXPECT_EQ(peerHoldsStep(s, c.peer, c.active), c.answered);
      s->leaveMachines();
      s->rel_stepRef("test");
      j->rel_ref("test");
    }
  }
  Machine::TEST_clearRegistry();
}

// A machine-failure report whose answer cannot be written leaves nothing of itself: the
// statuses are as before, in memory and in the job queue.
class UnansweredFailure : public MachineFailureInboundTransaction {
 public:
  using MachineFailureInboundTransaction::MachineFailureInboundTransaction;
  int sendAnswer(int value) override {
    answered = value;
    return 0;
  }
  int storeStep(ScheddStep* step) override {
    stores++;
    storedStates.clear();
    for (int i = 0; i < step->step->machineStatusList.count(); i++)
      storedStates.push_back(step->step->machineStatusList.at(i)->state());
    return 1;
  }
  int answered = -99, stores = 0;
  std::vector<int> storedStates;
};

TEST(ScheddExecPeers, AMachineFailureThatCannotBeAnsweredIsTakenBack) {
  Machine::TEST_clearRegistry();
  {
    auto d = std::make_unique<QmDaemon>();
    ScratchDir spool;
    d->TEST_setSpool(spool.path().c_str());
    QmJob* j = makeJob(1, {{STATE_RUNNING, 0, {"m0", "m1"}}});
    ASSERT_EQ(d->insertJob(j, 0), 0);
    const std::string id = j->stepList().step(0)->id().c_str();
    UnixSocket *a, *b;
    ASSERT_EQ(UnixSocket::socketpair(&a, &b), 0);
    NetStream schedd(a, true, QvStream::DECODE), peer(b, true, QvStream::ENCODE);
    schedd.setTimeoutMs(5000);
    peer.setTimeoutMs(5000);
    Element* sid = Element::allocate_string(id.c_str());
    Element* list = Element::allocate_array(QV_STRING, std::vector<string>{string("m1")});
    ASSERT_TRUE(peer.route(sid) && peer.route(list) && peer.endofrecord(1));
    sid->deallocate();
    list->deallocate();
    Machine* m1 = Machine::find_machine("m1");
    ASSERT_NE(m1, nullptr);
    UnansweredFailure tx(schedd, m1);
    tx.do_command();
    EXPECT_EQ(tx.answered, 1);
    EXPECT_EQ(tx.stores, 2) << "stored with the failure, then stored again as before";
    EXPECT_EQ(tx.storedStates, (std::vector<int>{Status::RUNNING, Status::RUNNING}));
    Status* st = j->stepList().step(0)->machineStatus("m1");
    EXPECT_EQ(st->state(), Status::RUNNING);
    EXPECT_TRUE(st->messages().empty());
    EXPECT_EQ(j->stepList().step(0)->state(), STATE_RUNNING) << "the state machine never saw it";
    m1->rel_ref("test");
    j->rel_ref("test");
  }
  Machine::TEST_clearRegistry();
}

}  // namespace
