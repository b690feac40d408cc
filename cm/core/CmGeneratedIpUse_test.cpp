// The shared IP use a parallel step without adapter requirements takes on its machines, in
// process: which adapter it lands on (the one whose interface is the machine's name, or the
// host-list entry of the node requirement the machine serves), how many uses it books, that a
// refusal stops the booking and is logged, and that a backfill placement books it and giving
// the machines back frees it.
#include "cm/core/testing/CmTestCluster.h"

#include "cm/core/CmAdapterWindows.h"
#include "cm/core/Scheduler.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/StepState.h"

namespace {

class CmGeneratedIpUse : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string extraConfig() const override { return "SCHEDULER_TYPE = BACKFILL\n"; }
  std::string adminFile() const override {
    return "hostA: type = machine\nhostB: type = machine\n  class = No_Class(4)\nhostC: type = machine\n"
           "  class = No_Class(4)\n";
  }
  void SetUp() override {
    cm_test::CmClusterTest::SetUp();
    upMachine("hostA", 0);
    reportIdleStartd("hostB", 4);
    reportIdleStartd("hostC", 4);
    b_ = machine("hostB");
    // The machine's own interface, and a second network it is known by under another name.
    en0_ = new QvAdapter("en0", "ethernet");
    en0_->setInterface("hostB", "10.0.0.2");
    b_->addAdapter(en0_);  // the machine's list holds the only reference
    ib0_ = new QvAdapter("ib0", "infiniband");
    ib0_->setInterface("hostB-ib", "10.1.0.2");
    b_->addAdapter(ib0_);
  }
  struct Shape {
    int type = Step::PARALLEL;
    std::vector<std::string> hosts;  // the host list, one entry per node requirement
    int nodes = 1;
    int tasks = 2;             // tasks per node instance
    bool ethernetReq = false;  // the step names the ethernet network itself
    int listedOnHostB = -1;    // the node requirement whose machine usage names hostB
  };
  cmStep* make(int number, const Shape& k) {
    cmStep* made = step(number, STATE_IDLE, {}, [&](cmJob*, cmStep* s) {
      s->type = k.type;
      for (int i = 0; i < k.nodes; i++) {
        auto* n = new Node();
        n->minInstances = n->maxInstances = 1;
        n->initiatorCount = k.tasks;
        s->nodes.append(n);
      }
      for (const std::string& h : k.hosts) s->host_list.push_back(h.c_str());
      if (k.ethernetReq) {
        auto* r = new AdapterReq();
        r->network = "ethernet";
        r->usage = AdapterReq::IP;
        s->adapterReqs.append(r);
      }
    });
    // A placement names the machine in the usage of the node it serves, on the step filed Idle
    // (filing an Idle step that holds no machine drops the usages a dispatch left).
    if (k.listedOnHostB >= 0) made->nodes.at(k.listedOnHostB)->addMachine("hostB");
    return made;
  }
  static Shape shape(int type, std::vector<std::string> hosts = {}, int nodes = 1, int tasks = 2,
                     bool ethernetReq = false, int listedOnHostB = -1) {
    Shape k;
    k.type = type;
    k.hosts = std::move(hosts);
    k.nodes = nodes;
    k.tasks = tasks;
    k.ethernetReq = ethernetReq;
    k.listedOnHostB = listedOnHostB;
    return k;
  }
  int uses(QvAdapter* a) const { return a->useCount(0); }

  cmMachine* b_ = nullptr;
  QvAdapter* en0_ = nullptr;
  QvAdapter* ib0_ = nullptr;
};

TEST_F(CmGeneratedIpUse, TheAdapterNamedByTheMachineOrTheHostListTakesOneSharedIpUsePerTask) {
  struct Case {
    const char* what;
    Shape shape;
    int node;   // the node requirement named to the booking (-1: none)
    int share;  // the tasks on the machine (0: the node's tasks)
    int onEn0, onIb0;
  };
  const Case cases[] = {
      {"no host list: the adapter whose interface is the machine's name", shape(Step::PARALLEL), 0, 0, 2, 0},
      {"a share of three instances of two tasks", shape(Step::PARALLEL), 0, 6, 6, 0},
      {"a host list: the adapter its entry names", shape(Step::PARALLEL, {"hostB-ib"}), 0, 0, 0, 2},
      {"a host list: the entry of the node requirement named", shape(Step::PARALLEL, {"hostC", "hostB-ib"}, 2), 1, 0, 0,
       2},
      {"no node named: the one whose usage lists the machine",
       shape(Step::PARALLEL, {"hostC", "hostB-ib"}, 2, 2, false, 1), -1, 0, 0, 2},
      {"a host-list entry that names no interface of the machine", shape(Step::PARALLEL, {"hostB-hsn"}), 0, 0, 0, 0},
      {"a serial step books nothing", shape(Step::SERIAL), 0, 0, 0, 0},
      {"a step naming its adapter books only that", shape(Step::PARALLEL, {}, 1, 2, true), 0, 0, 1, 0},
  };
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    cmStep* s = make(number++, k.shape);
    const Node* node = k.node >= 0 ? s->nodes.at(k.node) : nullptr;
    c_->lockQueues("test");
    const int booked = book_adapter_windows(s, b_, node, k.share);
    c_->unlockQueues("test");
    EXPECT_EQ(uses(en0_), k.onEn0) << log();
    EXPECT_EQ(uses(ib0_), k.onIb0);
    const int generated = k.shape.ethernetReq ? 0 : k.onEn0 + k.onIb0;
    EXPECT_EQ(booked, k.shape.ethernetReq ? 1 : generated);
    for (const cmStep::WindowBooking& w : s->windows) {
      if (k.shape.ethernetReq) break;
      EXPECT_EQ(w.machine, b_);
      EXPECT_EQ(w.usage->ipMode, 1);
      EXPECT_EQ(w.usage->exclusive, 0);
      EXPECT_EQ(w.usage->windows, 0);
      EXPECT_EQ(w.usage->protocol, "NOT SPECIFIED");
    }
    const std::string id = "hostA." + std::to_string(number - 1) + ".0";
    const int tasks = k.share > 0 ? k.share : k.shape.tasks;
    EXPECT_EQ(count("Adapter req't generated for step " + id +
                    "; adding adapter, Shared, IP, protocol NOT SPECIFIED, "
                    "tasks " +
                    std::to_string(tasks)),
              generated > 0 ? 1 : 0);
    // Given back, each adapter is free again.
    c_->lockQueues("test");
    EXPECT_EQ(release_adapter_windows(s, nullptr), booked);
    c_->unlockQueues("test");
    EXPECT_EQ(uses(en0_), 0);
    EXPECT_EQ(uses(ib0_), 0);
  }
}

TEST_F(CmGeneratedIpUse, ARefusalStopsTheBookingAndIsLogged) {
  // Another step holds en0 alone.
  AdapterReq alone;
  alone.network = "en0";
  alone.usage = AdapterReq::IP;
  alone.sharing = AdapterReq::NOT_SHARED;
  QvError* why = nullptr;
  QvAdapterUsage* held = en0_->book(alone, 1, 0, &why);
  ASSERT_NE(held, nullptr);
  cmStep* s = make(1, shape(Step::PARALLEL));
  c_->lockQueues("test");
  EXPECT_EQ(book_adapter_windows(s, b_, s->nodes.at(0), 0), 0);
  c_->unlockQueues("test");
  EXPECT_TRUE(s->windows.empty());
  EXPECT_EQ(uses(en0_), 1) << "only the holder's use";
  EXPECT_EQ(count("Adapter en0 of machine hostB cannot take a shared IP use of step hostA.1.0."), 1) << log();
  EXPECT_EQ(count("Adapter en0 is in exclusive use."), 1);
  EXPECT_EQ(count("Adapter req't generated for step hostA.1.0; adding adapter, Shared, IP, protocol NOT SPECIFIED, "
                  "tasks 2"),
            1);
  EXPECT_EQ(en0_->unbook(held), 0);
  held->rel_ref("test");
}

TEST_F(CmGeneratedIpUse, ABackfillPlacementHoldsTheAdapterSharedUntilItsMachinesGoBack) {
  Shape k;
  k.tasks = 1;
  k.hosts = {"hostB"};
  cmStep* s = make(1, k);
  c_->do_negotiations();
  ASSERT_EQ(s->state(), STATE_PENDING) << log();
  EXPECT_EQ(uses(en0_), 1);
  EXPECT_EQ(adapter_windows_on(s, b_), 1);
  // A step that wants the network to itself finds it in use.
  cmStep* alone = step(2, STATE_IDLE, {}, [](cmJob*, cmStep* t) {
    auto* n = new Node();
    n->minInstances = n->maxInstances = n->initiatorCount = 1;
    t->nodes.append(n);
    auto* r = new AdapterReq();
    r->network = "ethernet";
    r->usage = AdapterReq::IP;
    r->sharing = AdapterReq::NOT_SHARED;
    t->adapterReqs.append(r);
  });
  b_->lockMachine("test");
  EXPECT_EQ(c_->scheduler()->check_adapter_usage(alone, b_, alone->nodes.at(0), QvAdapter::NOW, 0), 0);
  b_->unlockMachine("test");
  c_->lockQueues("test");
  c_->dequeue_step(s);
  c_->release_machines(s);
  s->setState(STATE_COMPLETED);
  c_->add_step_queue(s);
  c_->unlockQueues("test");
  EXPECT_EQ(uses(en0_), 0);
  b_->lockMachine("test");
  EXPECT_GT(c_->scheduler()->check_adapter_usage(alone, b_, alone->nodes.at(0), QvAdapter::NOW, 0), 0);
  b_->unlockMachine("test");
}

}  // namespace
