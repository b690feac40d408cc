// The gang matrix query (100): what a user's query is answered with, from a negotiator built
// in-process on the manual clock.
#include "cm/gang/GangQueryMatrix.h"

#include "cm/core/testing/CmTestCluster.h"

#include <string>
#include <vector>

#include "cm/gang/Gang.h"
#include "cm/gang/GangMatrixSend.h"
#include "cm/core/Scheduler.h"
#include "qvapi/base/Clock.h"
#include "qvapi/model/GangSchedulingMatrix.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/parms/QueryParms.h"

namespace {

using Names = std::vector<std::string>;

// The answer as the requester reads it.
struct Answer {
  // Stays false when no matrix could be decoded, which is how a test recognises an unanswered
  // query.
  bool read = false;
  int64_t id = 0;
  Names nodes;
  // Per node, every CPU's slices in CPU order.
  std::vector<std::vector<std::string>> cells;
  // Per node, the number of slices of each CPU. The cells are one flat list, so these counts tell
  // where one CPU ends and the next begins: {1, 1, 1, 1} splits four cells into one per CPU.
  std::vector<std::vector<int>> sliceCounts;
  // -1 means that no ending integer was read, which keeps it apart from the 0 the tests expect.
  int ending = -1;
  std::vector<std::string> cellsOf(const std::string& node) const {
    for (size_t i = 0; i < nodes.size(); i++)
      if (nodes[i] == node) return cells[i];
    // A marker instead of an empty list, so a node missing from the answer cannot pass for one
    // without cells.
    return {"<absent>"};
  }
};

// Writes in the order do_command reads: the expanded flag, then the parameters.
void writeRequest(NetRecordStream& s, int expanded, int flags, const std::vector<string>& hosts) {
  ASSERT_TRUE(s.route(expanded));
  QueryParms p;
  p.flags = flags;
  p.lists[QueryParms::HOSTS] = hosts;
  Element* e = &p;
  ASSERT_TRUE(s.route(e));
}

// Decodes into a matrix allocated here and copies out what the tests compare, so nothing in the
// Answer depends on the matrix after its reference is dropped.
void readAnswer(NetRecordStream& s, Answer& a) {
  auto* m = new GangSchedulingMatrix;
  m->get_ref("test");
  Element* e = m;
  {
    RouteWordScope word(s, QueryMatrixInboundTransaction::kAnswerRouteWord);
    // The route has to fill m in place; a pointer changed to another element counts as a failed
    // read and leaves a.read false.
    if (!s.route(e) || e != m) {
      m->rel_ref("test");
      return;
    }
  }
  a.read = true;
  a.id = m->id();
  std::vector<string> nodes;
  m->getNodeList(nodes);
  for (const string& n : nodes) {
    a.nodes.push_back(n.c_str());
    NodeSchedule* ns = m->getNodeSchedule(n);
    std::vector<std::string> cells;
    for (const string& c : ns->steps) cells.push_back(c.c_str());
    a.cells.push_back(cells);
    a.sliceCounts.push_back(ns->sliceCounts);
  }
  m->rel_ref("test");
  const ElementPtr end = Element::route_decode(s);
  // Anything but an integer leaves ending at -1, so a wrong trailing element fails the comparison
  // with 0.
  if (end != nullptr && end->type() == QV_INTEGER) end->to_int(a.ending);
}

// A cluster under the gang scheduler with hostA as the submitting and asking machine and hostB and
// hostC as the one-starter nodes on which steps can run.
class GangQueryMatrix : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string extraConfig() const override {
    return "SCHEDULER_TYPE = GANG\nGANG_MATRIX_NODE_SUBSET_SIZE = 4\nGANG_MATRIX_BROADCAST_CYCLE = 100\n";
  }
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(1)\n  max_starters = 1\n"
           "hostC: type = machine\n  class = No_Class(1)\n  max_starters = 1\n"
           "bob: type = user\n";
  }
  void SetUp() override {
    // The manual clock goes in before the base class builds the negotiator and comes out after it
    // is torn down, so times such as the scheduler's creation time come from it throughout.
    Clock::install(&clock_);
    cm_test::CmClusterTest::SetUp();
    upMachine("hostA", 0);
    for (const char* n : {"hostB", "hostC"}) {
      reportIdleStartd(n, 1);
      machine(n)->set_disk(1 << 20);
    }
    // The 105s of the distribution pass go nowhere.
    TEST_setGangStartdSink([](const string&, OutboundTransAction*) {});
  }
  void TearDown() override {
    TEST_setGangStartdSink(nullptr);
    cm_test::CmClusterTest::TearDown();
    Clock::install(nullptr);
  }
  Gang* gang() { return dynamic_cast<Gang*>(c_->scheduler()); }
  // Queues one idle step of a single node with one initiator, so it fills one CPU on one machine.
  // The queues stay locked from initialize until the step is on the step queue.
  cmStep* submit(int number) {
    auto* job = new cmJob();
    job->setScheddHost("hostA");
    job->setNumber(number);
    // A higher job number gives a later queue date: job 1 is dated now_ - 99, job 2 now_ - 98.
    job->queueDate = now_ - 100 + number;
    auto* cred = new Credential();
    cred->userName = "alice";
    job->setCredential(cred);
    auto* s = new cmStep();
    s->setNumber(0);
    s->setState(STATE_IDLE);
    s->stepVars().wallClockLimit.setHard(60);
    s->stepVars().wallClockLimit.setSoft(60);
    auto* n = new Node();
    n->minInstances = n->maxInstances = 1;
    n->initiatorCount = 1;
    s->nodes.append(n);
    job->addStep(s);
    EXPECT_EQ(c_->enterJob(job), 1);
    c_->lockQueues("test");
    s->initialize();
    c_->add_step_queue(s);
    c_->unlockQueues("test");
    return s;
  }
  // Asks as user bob (uid 1000).
  Answer query(int expanded, int flags, const std::vector<string>& hosts = {}) {
    Answer a;
    inbound<QueryMatrixInboundTransaction>(
        1000, machine("hostA"), [&](NetRecordStream& s) { writeRequest(s, expanded, flags, hosts); },
        [&](NetRecordStream& s) { readAnswer(s, a); });
    return a;
  }
  ManualClock clock_{1767000000};
};

TEST_F(GangQueryMatrix, TheEntireMatrixNamesEveryNodeWithTheRunningStepInItsSlice) {
  ASSERT_NE(gang(), nullptr);
  cmStep* s = submit(1);
  c_->scheduler()->do_dispatching();
  const std::string id = s->id().c_str();
  ASSERT_EQ(s->run_mach_count, 1) << log();
  // Either node may be chosen by the dispatcher, so the expectations follow the step's actual
  // machine.
  const std::string on = s->run_mach[0]->name().c_str();
  const std::string other = on == "hostB" ? "hostC" : "hostB";

  struct Case {
    const char* what;
    int expanded;
  };
  // Both forms of the schedule must show the same cells here, although scheduleOf takes them from
  // different sources.
  for (const Case& k : {Case{"expanded", 1}, Case{"unexpanded", 0}}) {
    SCOPED_TRACE(k.what);
    Answer a = query(k.expanded, QueryMatrixInboundTransaction::kEntire);
    ASSERT_TRUE(a.read) << log();
    EXPECT_EQ(a.nodes, (Names{"hostB", "hostC"}));
    EXPECT_EQ(a.cellsOf(on), (Names{id}));
    // The idle node is still listed, with one empty cell for its single CPU.
    EXPECT_EQ(a.cellsOf(other), (Names{""}));
    EXPECT_EQ(a.id, static_cast<int64_t>(gang()->created()));
    EXPECT_EQ(a.ending, 0) << "bob is no administrator";
  }
  // One query was made with each flag value, so each message appears once.
  EXPECT_EQ(count("Requesting expanded GANG matrix."), 1) << log();
  EXPECT_EQ(count("Requesting UNexpanded GANG matrix."), 1) << log();
}

TEST_F(GangQueryMatrix, APartialQueryTakesTheNodesListedBeforeTheFirstEmptyName) {
  c_->scheduler()->do_dispatching();
  struct Case {
    std::vector<string> hosts;
    Names nodes;
  };
  // The third case asks for hostC before hostB and gets them the other way round: the answer
  // follows the set's node list, and the host list only filters it. An unknown name is simply not
  // matched and causes no error.
  const Case cases[] = {
      {{"hostB", "", "hostC"}, {"hostB"}},
      {{"hostC"}, {"hostC"}},
      {{"hostC", "hostB"}, {"hostB", "hostC"}},
      {{"", "hostB"}, {}},
      {{"nosuchhost"}, {}},
  };
  for (const Case& k : cases) {
    Answer a = query(0, QueryMatrixInboundTransaction::kPartial, k.hosts);
    ASSERT_TRUE(a.read) << log();
    EXPECT_EQ(a.nodes, k.nodes) << k.hosts.size();
  }
  // do_command logs the whole host list, including names after an empty one. hostB occurs in the
  // first, third and fourth cases, which makes 3, although the fourth answers with no nodes.
  EXPECT_EQ(count("\t hostB\n"), 3) << log();
}

TEST_F(GangQueryMatrix, ANodeWithoutASchedulePassesOneEmptySlicePerCpu) {
  c_->scheduler()->do_dispatching();
  // hostB is in a set, but its slots were emptied and the manager never sent it a matrix.
  gang()->lockSetPath("test");
  // Taken inside the set path lock, the same order in which buildAnswer nests them.
  machine("hostB")->lockMachine("test");
  machine("hostB")->resetGangSlots(0);
  machine("hostB")->set_cpus(4);
  machine("hostB")->unlockMachine("test");
  gang()->unlockSetPath("test");
  Answer a = query(0, QueryMatrixInboundTransaction::kEntire);
  ASSERT_TRUE(a.read) << log();
  ASSERT_EQ(a.nodes, (Names{"hostB", "hostC"}));
  // Index 0 is hostB, as the node list asserted above shows.
  EXPECT_EQ(a.sliceCounts[0], (std::vector<int>{1, 1, 1, 1}));
  EXPECT_EQ(a.cellsOf("hostB"), (Names{"", "", "", ""}));
}

TEST_F(GangQueryMatrix, AQueryThatCannotBeReadIsClosedUnanswered) {
  Answer a;
  inbound<QueryMatrixInboundTransaction>(
      1000, machine("hostA"),
      [&](NetRecordStream& s) {
        int expanded = 1;
        // A plain integer sits where the parameters belong, so decodeRequest fails and do_command
        // returns before it builds or sends a matrix.
        int notParms = 7;
        ASSERT_TRUE(s.route(expanded) && s.route(notParms));
      },
      [&](NetRecordStream& s) { readAnswer(s, a); });
  EXPECT_FALSE(a.read);
  EXPECT_EQ(count("QueryMatrix: Cannot receive query parameters"), 1) << log();
}

// Under another scheduler there are no sets: the answer is an empty matrix carrying the
// negotiator's start time, then the ending integer.
class GangQueryMatrixOtherScheduler : public cm_test::CmClusterTest {};

TEST_F(GangQueryMatrixOtherScheduler, AnEmptyMatrixNamedByTheStartTime) {
  // Guards the premise: buildAnswer takes its early branch only when the cast to Gang fails.
  ASSERT_EQ(dynamic_cast<Gang*>(c_->scheduler()), nullptr);
  Answer a;
  inbound<QueryMatrixInboundTransaction>(
      1000, machine("hostA"),
      [&](NetRecordStream& s) { writeRequest(s, 1, QueryMatrixInboundTransaction::kEntire, {}); },
      [&](NetRecordStream& s) { readAnswer(s, a); });
  ASSERT_TRUE(a.read) << log();
  EXPECT_TRUE(a.nodes.empty());
  // The identifier is the negotiator's own start time here, as there is no gang scheduler whose
  // creation time could serve.
  EXPECT_EQ(a.id, static_cast<int64_t>(c_->start_time()));
  EXPECT_EQ(a.ending, 0);
}

}  // namespace
