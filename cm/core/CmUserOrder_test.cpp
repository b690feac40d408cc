// The user's order within a class (cm::repair_user_order): the keys a step's arrival gives are
// passed along so the class walk meets each owner's steps in the owner's order. Filing scripts
// run twice, with the step counts written in place where they can be and with every exchange
// moving its steps through the ordered queues, and must leave the same queues and keys; cases
// with ties, steps that leave between arrivals, a priority change and a move to another class
// pin the walk itself.
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cm/core/CmUserOrder.h"
#include "cm/core/cm.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/qvexcept.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/log/Printer.h"
#include "qvapi/model/Credential.h"
#include "qvapi/security/PeerBinding.h"
#include "qvapi/stream/FileDesc.h"

namespace {

// One step of a filing script: a job of one step arrives, leaves, or changes and is filed
// again.
struct Op {
  enum Kind { ARRIVE, LEAVE, PRIO, CLASS, RUN } kind;
  int job;
  const char* user = "alice";   // ARRIVE
  const char* cls = "small";    // ARRIVE, CLASS
  int prio = 50;                // ARRIVE, PRIO: the user priority
  int dateStep = 0;             // ARRIVE: queue date = base + 10 * dateStep
  bool fixed = false;           // ARRIVE: the fixed-SYSPRIO bit
  const char* group = nullptr;  // ARRIVE
};

Op arrive(int job, const char* user = "alice", int prio = 50, int dateStep = 0, const char* cls = "small") {
  Op o{Op::ARRIVE, job};
  o.user = user;
  o.prio = prio;
  o.dateStep = dateStep;
  o.cls = cls;
  return o;
}

class CmUserOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qvapi_testing::throwOnExcept();
    char tmpl[] = "/tmp/cm_user_order.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(mkdir((dir_ + "/log").c_str(), 0700), 0);
    setenv("QORVA_CONFIG", (dir_ + "/Qorva_config").c_str(), 1);
    bindHost_ = FileDesc::bindHost();
  }
  void TearDown() override {
    TEST_repairExchangeByExchange(false);
    reset();
    ConfigSet::TEST_uninstall();
    FileDesc::setBindHost(bindHost_.c_str());
    unsetenv("QORVA_CONFIG");
    nftw(
        dir_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 8,
        FTW_DEPTH | FTW_PHYS);
  }
  void reset() {
    jobs_.clear();
    c_.reset();
    Machine::TEST_clearRegistry();
    Printer::setDefPrinter(Printer());
  }
  void configure(const std::string& extra) {
    reset();
    std::ofstream(dir_ + "/admin", std::ios::trunc) << "hostA: type = machine\n";
    std::ofstream(dir_ + "/Qorva_config", std::ios::trunc)
        << "ADMIN_FILE = " << dir_ << "/admin\nLOCAL_MACHINE = hostA\nLOG = " << dir_ << "/log\nCOMM = " << dir_
        << "\nNEGOTIATOR_REMOVE_COMPLETED_INTERVAL = 3600\n"
        << extra;
    c_ = std::make_unique<cm>();
    c_->setAddressResolver(std::make_shared<NumericAddressResolver>());
    ASSERT_EQ(c_->config(), 0);
    base_ = qv_time() - 1000;
    firstSeq_ = cmStep::GlobalStepCnt + 1;
  }
  cmStep* step(int job) { return dynamic_cast<cmStep*>(jobs_.at(job)->stepList().step(0)); }
  // Points the step's class records at its changed class, as a class change does.
  void rebind(cmStep* s) {
    s->class_rec = c_->do_get_class(s->className().c_str());
    s->user_class_rec = s->user_rec->get_uclass(s->class_rec);
    s->group_class_rec = s->group_rec->get_gclass(s->class_rec);
  }
  void run(const Op& o) {
    if (o.kind == Op::ARRIVE) {
      auto* job = new cmJob();
      job->setScheddHost("hostA");
      job->setNumber(o.job);
      job->queueDate = base_ + 10 * o.dateStep;
      auto* cred = new Credential();
      cred->userName = o.user;
      job->setCredential(cred);
      auto* s = new cmStep();
      s->setNumber(0);
      s->setState(STATE_IDLE);
      s->userPriority = o.prio;
      if (o.fixed) s->flags |= Step::SYSPRIO_FIXED;
      s->stepVars().jobClass = o.cls;
      if (o.group != nullptr) s->stepVars().group = o.group;
      job->addStep(s);
      ASSERT_EQ(c_->enterJob(job), 1);
      jobs_[o.job] = job;
      cm::QueuesHold h(*c_, "test");
      s->initialize();
      c_->add_step_queue(s);
      return;
    }
    cmStep* s = step(o.job);
    cm::QueuesHold h(*c_, "test");
    switch (o.kind) {
      case Op::LEAVE: c_->change_state(s, STATE_REMOVED); return;
      case Op::RUN: c_->change_state(s, STATE_RUNNING); return;
      // As a command changes a step (qvprio, a class by qvmodify): out of its queues and its
      // user x class queue, changed, back into the user x class queue, and filed by its state.
      case Op::PRIO:
      case Op::CLASS:
        c_->dequeue_step(s);
        c_->leave_user_queue(s);
        if (o.kind == Op::PRIO) {
          s->userPriority = o.prio;
        } else {
          s->stepVars().jobClass = o.cls;
          rebind(s);
        }
        c_->enter_user_queue(s);
        c_->add_step_queue(s);
        return;
      default: return;
    }
  }
  // A queue's steps in order with their keys, counts from the script's first.
  std::vector<std::string> keys(BTreeManager<cmStep, cmStep>& q) {
    std::vector<cmStep*> walk;
    q.scan([](cmStep* s, void* out, void*) { static_cast<std::vector<cmStep*>*>(out)->push_back(s); }, &walk, nullptr);
    std::vector<std::string> out;
    for (cmStep* s : walk)
      out.push_back(std::string(s->id().c_str()) + " seq " + std::to_string(s->step_seq - firstSeq_) + " sysprio " +
                    std::to_string(s->qSysprio) + " prev " + std::to_string(s->prev_q_sysprio) + " key " +
                    std::to_string(s->order_key - base_));
    return out;
  }
  // Every ordered queue a filing touches: idle, global wait, and each owner x class queue.
  std::map<std::string, std::vector<std::string>> queues() {
    std::map<std::string, std::vector<std::string>> all;
    all["idle"] = keys(c_->idle_steps);
    all["global wait"] = keys(c_->globalwaitpath);
    all["not queued"] = keys(c_->maxqueued_steps);
    cm::QueuesHold h(*c_, "test");
    for (UserRec* u : c_->userRecords())
      for (auto& [cls, uc] : u->uclasses)
        all["user " + std::string(u->name.c_str()) + " x " + cls] = keys(uc->user_class_queue);
    for (GroupRec* g : c_->groupRecords())
      for (auto& [cls, gc] : g->gclasses)
        all["group " + std::string(g->name.c_str()) + " x " + cls] = keys(gc->user_class_queue);
    return all;
  }
  // The idle queue's walk by job number.
  std::vector<int> walk() {
    std::vector<cmStep*> steps;
    c_->idle_steps.scan([](cmStep* s, void* out, void*) { static_cast<std::vector<cmStep*>*>(out)->push_back(s); },
                        &steps, nullptr);
    std::vector<int> out;
    for (cmStep* s : steps)
      for (auto& [n, j] : jobs_)
        if (s == step(n)) out.push_back(n);
    return out;
  }
  // The idle queue's step counts in walk order.
  std::vector<unsigned> counts() {
    std::vector<unsigned> out;
    for (int n : walk()) out.push_back(step(n)->step_seq);
    return out;
  }

  std::string dir_;
  string bindHost_;
  std::unique_ptr<cm> c_;
  std::map<int, cmJob*> jobs_;
  time_t base_ = 0;
  unsigned firstSeq_ = 0;
};

std::vector<Op> numbered(int n, const char* user = "alice") {
  std::vector<Op> ops;
  for (int i = 1; i <= n; i++) ops.push_back(arrive(i, user));
  return ops;
}

std::vector<Op> scrambled(int n, unsigned seed) {
  std::vector<Op> ops = numbered(n);
  std::shuffle(ops.begin(), ops.end(), std::mt19937(seed));
  return ops;
}

TEST_F(CmUserOrderTest, EveryFilingLeavesTheQueuesAsTheExchangeByExchangeRepairDoes) {
  struct Script {
    const char* what;
    const char* config;
    std::vector<Op> ops;
    bool inPlace;  // some repair writes the counts in place
  };
  std::vector<Script> scripts;
  scripts.push_back({"one owner, class and queue date, numbered arrival", "", numbered(40), true});
  scripts.push_back({"the same, scrambled", "", scrambled(40, 3), true});
  scripts.push_back(
      {"the same under backfill (the global wait)", "SCHEDULER_TYPE = BACKFILL\n", scrambled(40, 5), true});
  {
    std::vector<Op> ops;
    for (int i = 1; i <= 30; i++) ops.push_back(arrive(31 - i, i % 3 == 0 ? "bob" : "alice"));
    scripts.push_back({"two owners interleaved", "", ops, true});
  }
  {
    std::vector<Op> ops = scrambled(30, 7);
    for (size_t i = 0; i < ops.size(); i += 4) ops[i].fixed = true;
    scripts.push_back({"fixed-SYSPRIO steps among them", "", ops, false});
  }
  {
    std::vector<Op> ops = scrambled(30, 9);
    for (size_t i = 0; i < ops.size(); i++) ops[i].group = i % 5 == 0 ? "other" : nullptr;
    scripts.push_back({"a second group among the owner's steps", "", ops, true});
  }
  {
    std::vector<Op> ops;
    std::mt19937 rng(11);
    for (int i = 1; i <= 40; i++)
      ops.push_back(arrive(41 - i, rng() % 2 ? "alice" : "bob", rng() % 4 == 0 ? 80 : 50, static_cast<int>(rng() % 3),
                           rng() % 4 == 0 ? "large" : "small"));
    scripts.push_back({"owners, user priorities, queue dates and classes mixed", "", ops, true});
    scripts.push_back({"the same with SYSPRIO by queued steps", "SYSPRIO = 0 - UserQueuedJobs\n", ops, false});
  }
  {
    std::vector<Op> ops = numbered(12);
    ops.push_back({Op::RUN, 11});
    ops.push_back({Op::LEAVE, 3});
    for (int i = 100; i < 110; i++) ops.push_back(arrive(i));
    scripts.push_back({"a step running and one removed among the later ones", "", ops, true});
  }
  {
    std::vector<Op> ops = numbered(12);
    Op up{Op::PRIO, 5};
    up.prio = 90;
    Op down{Op::PRIO, 10};
    down.prio = 10;
    ops.push_back(up);
    ops.push_back(down);
    for (int i = 100; i < 110; i++) ops.push_back(arrive(i));
    scripts.push_back({"priority changes, then more arrivals", "", ops, true});
  }
  {
    std::vector<Op> ops = numbered(12);
    for (int n : {4, 7}) {
      Op cls{Op::CLASS, n};
      cls.cls = "large";
      ops.push_back(cls);
    }
    for (int i = 100; i < 110; i++) ops.push_back(arrive(i, i % 2 ? "bob" : "alice", 50, 0, i % 3 ? "small" : "large"));
    scripts.push_back({"moves to another class, then more arrivals", "", ops, true});
  }
  for (const Script& k : scripts) {
    SCOPED_TRACE(k.what);
    std::map<std::string, std::vector<std::string>> got[2];
    int inPlace[2] = {0, 0};
    for (int stepwise = 0; stepwise < 2; stepwise++) {
      TEST_repairExchangeByExchange(stepwise == 1);
      configure(k.config);
      const int before = TEST_countsWrittenInPlace();
      for (const Op& o : k.ops) run(o);
      inPlace[stepwise] = TEST_countsWrittenInPlace() - before;
      got[stepwise] = queues();
    }
    EXPECT_FALSE(got[0]["idle"].empty());
    EXPECT_EQ(got[0], got[1]);
    EXPECT_EQ(inPlace[1], 0) << "the exchange-by-exchange repair writes nothing in place";
    if (k.inPlace) {
      EXPECT_GT(inPlace[0], 0) << "the script must reach the in-place repair";
    }
  }
}

// Equal keys (one queue date, SYSPRIO 0) and ties of user priority: the walk is the owner's
// order, higher user priority first and then by step id, whatever the arrival order, and holds
// the counts the arrivals gave in their order.
TEST_F(CmUserOrderTest, TiesOfKeysWalkInTheOwnersOrder) {
  struct Case {
    std::vector<int> jobs;   // arrival order
    std::vector<int> prios;  // user priority of each arrival
    std::vector<int> walk;
  } cases[] = {
      {{1, 2, 3}, {50, 50, 50}, {1, 2, 3}},
      {{3, 2, 1}, {50, 50, 50}, {1, 2, 3}},
      {{2, 10, 1, 3}, {50, 50, 50, 50}, {1, 10, 2, 3}},
      {{1, 2, 3, 4}, {50, 80, 50, 80}, {2, 4, 1, 3}},
      {{4, 3, 2, 1}, {80, 50, 80, 50}, {2, 4, 1, 3}},
  };
  for (const Case& k : cases) {
    std::string arrival;
    for (int n : k.jobs) arrival += std::to_string(n) + " ";
    SCOPED_TRACE("arrival " + arrival);
    configure("");
    for (size_t i = 0; i < k.jobs.size(); i++) run(arrive(k.jobs[i], "alice", k.prios[i]));
    EXPECT_EQ(walk(), k.walk);
    std::vector<unsigned> given;
    for (unsigned i = 0; i < k.jobs.size(); i++) given.push_back(firstSeq_ + i);
    EXPECT_EQ(counts(), given);
  }
}

// Steps that leave between arrivals: the ones left keep the owner's order, a removed step takes
// its count with it, and a running step among the later ones keeps its own.
TEST_F(CmUserOrderTest, StepsThatLeaveBetweenArrivalsKeepTheWalkInTheOwnersOrder) {
  configure("");
  for (int n : {1, 2, 3, 20}) run(arrive(n));
  run({Op::LEAVE, 2});
  for (int n : {10, 11}) run(arrive(n));
  EXPECT_EQ(walk(), (std::vector<int>{1, 10, 11, 20, 3}));
  std::vector<unsigned> c = counts();
  EXPECT_TRUE(std::is_sorted(c.begin(), c.end())) << "the walk holds its counts in order";
  EXPECT_EQ(std::adjacent_find(c.begin(), c.end()), c.end()) << "no count is given twice";

  configure("");
  for (int n : {1, 2, 3, 4}) run(arrive(n));
  run({Op::RUN, 3});
  const unsigned running = step(3)->step_seq;
  run(arrive(10));
  EXPECT_EQ(walk(), (std::vector<int>{1, 10, 2, 4}));
  EXPECT_EQ(step(3)->step_seq, running) << "a step on machines keeps its count";
  c = counts();
  EXPECT_TRUE(std::is_sorted(c.begin(), c.end()));
}

// A priority change (qvprio) takes the step out of its queues and files it again: its keys
// stay, so the walk does not change until the owner's next arrival in the class passes keys
// along the new order; the counts stay the owner's, none made or lost.
TEST_F(CmUserOrderTest, RefilingAfterAPriorityChangeKeepsTheKeysUntilTheNextArrival) {
  for (bool stepwise : {false, true}) {
    SCOPED_TRACE(stepwise ? "exchange by exchange" : "counts in place where they can be");
    TEST_repairExchangeByExchange(stepwise);
    configure("");
    for (int n : {1, 2, 3, 4, 5}) run(arrive(n));
    Op up{Op::PRIO, 4};
    up.prio = 90;
    run(up);
    EXPECT_EQ(walk(), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(step(4)->userPriority, 90);
    // Job 6 comes after 4 in alice's order now and before the rest: the keys of 1, 2, 3 and 5
    // move one on (4 keeps its own, so they do not stand together and are moved one by one).
    run(arrive(6, "alice", 90));
    EXPECT_EQ(walk(), (std::vector<int>{6, 1, 2, 4, 3, 5}));
    std::vector<unsigned> given;
    for (unsigned i = 0; i < 6; i++) given.push_back(firstSeq_ + i);
    EXPECT_EQ(counts(), given);
  }
}

// A step moved to another class (qvmodify) leaves its old user x class queue and joins the new
// one; the owner's later arrivals in either class walk in the owner's order.
TEST_F(CmUserOrderTest, AStepMovedToAnotherClassTakesItsPlaceThere) {
  configure("");
  for (int n : {1, 2, 3, 4}) run(arrive(n));
  Op cls{Op::CLASS, 2};
  cls.cls = "large";
  run(cls);
  run(arrive(10, "alice", 50, 0, "large"));
  run(arrive(11, "alice", 50, 0, "small"));
  auto all = queues();
  auto ids = [](const std::vector<std::string>& q) {
    std::vector<std::string> out;
    for (const std::string& s : q) out.push_back(s.substr(0, s.find(' ')));
    return out;
  };
  EXPECT_EQ(ids(all["user alice x small"]),
            (std::vector<std::string>{"hostA.1.0", "hostA.11.0", "hostA.3.0", "hostA.4.0"}));
  EXPECT_EQ(ids(all["user alice x large"]), (std::vector<std::string>{"hostA.10.0", "hostA.2.0"}));
  EXPECT_EQ(ids(all["group No_Group x large"]), (std::vector<std::string>{"hostA.10.0", "hostA.2.0"}));
  // Each class's steps come in alice's order in the idle walk, at the places of their keys.
  std::vector<int> small, large;
  for (int n : walk()) (n == 2 || n == 10 ? large : small).push_back(n);
  EXPECT_EQ(small, (std::vector<int>{1, 11, 3, 4}));
  EXPECT_EQ(large, (std::vector<int>{10, 2}));
  std::vector<unsigned> c = counts();
  EXPECT_TRUE(std::is_sorted(c.begin(), c.end()));
}

}  // namespace
