// A machine's switch adapters as its startd reports them, on decoded records: SendAllAdapters
// (120) takes the startd's list and leaves the adapters it no longer names not current, the
// next startd report (20) drops those, a report that changes the windows of two adapters
// logs the first change only, and a reconfiguration keeps the adapters the machine has.
#include "cm/core/testing/CmTestCluster.h"

#include <initializer_list>
#include <thread>
#include <vector>
#include <utility>

#include "cm/core/CmCollector.h"
#include "cm/core/CmCollectorTx.h"
#include "qvapi/base/TransactionNames.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

constexpr unsigned kAdapterRoute = routeWord(kOriginStartd, kOriginNegotiator, tx::SendAllAdapters);
constexpr unsigned kReportRoute = routeWord(kOriginStartd, kOriginNegotiator, tx::StartdInfo);
const char* const kSignature = "Boolean cmMachine::startdInfo(QvStream&)::AdapterState::changed(QvSwitchAdapter*)";

struct AdapterSpec {
  const char* name;
  int windows;
  float connectivity;
};

class CmAdapterUpdates : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_MACHINE D_NEGOTIATE"; }

  // The record a startd of name sends, carrying the switch adapters given: under the adapter
  // route (what 120 carries), or as a report (20) with configuration stamp 1 whose change
  // bits name the adapter list.
  static datum record(const char* name, unsigned route, std::initializer_list<AdapterSpec> adapters) {
    QvMachine m(name);
    for (const AdapterSpec& a : adapters) {
      auto* sw = new QvSwitchAdapter(a.name, "sw_net");
      std::vector<int> ids;
      for (int i = 0; i < a.windows; i++) ids.push_back(i);
      sw->windowIds().setWindows(ids);
      sw->setWindowConnectivity(a.connectivity);
      m.addAdapter(sw);
    }
    m.set_startd_state("Idle");
    m.set_starters(2, 0);
    m.set_startd_configtime(1);
    m.set_swap_space(1 << 20);
    for (int attr : {25003, 25034, 25036, 25083, 25091, 25099}) m.setChangebit(attr);
    datum buffer;
    {
      MemoryStream w(&buffer, QvStream::ENCODE);
      RouteWordScope scope(w, route);
      Element* e = &m;
      EXPECT_TRUE(w.route(e) && w.flush());
    }
    return buffer;
  }
  // Applies a SendAllAdapters of name's startd as the machine's local transaction does.
  void sendAllAdapters(const char* name, std::initializer_list<AdapterSpec> adapters) {
    auto* t = new SendAllAdaptersLocalTransaction(machine(name), record(name, kAdapterRoute, adapters));
    t->get_ref("test");
    t->do_command();
    t->rel_ref("test");
  }
  int report(const char* name, std::initializer_list<AdapterSpec> adapters) {
    datum buffer = record(name, kReportRoute, adapters);
    MemoryStream r(&buffer, QvStream::DECODE);
    return machine(name)->startdInfo(r);
  }
  QvSwitchAdapter* adapter(const char* machineName, const char* name) {
    return dynamic_cast<QvSwitchAdapter*>(machine(machineName)->get_adapter(name));
  }
};

TEST_F(CmAdapterUpdates, AnAdapterTheStartdNoLongerListsStaysNotCurrentUntilTheNextReport) {
  sendAllAdapters("hostB", {{"sn0", 4, 0.0f}, {"sn1", 4, 0.0f}});
  QvSwitchAdapter* sn0 = adapter("hostB", "sn0");
  QvSwitchAdapter* sn1 = adapter("hostB", "sn1");
  ASSERT_NE(sn0, nullptr) << log();
  ASSERT_NE(sn1, nullptr);
  EXPECT_EQ(sn0->isCurrent(), 1);
  EXPECT_EQ(sn1->isCurrent(), 1);
  EXPECT_EQ(count("Failed to route adapter_list"), 0) << log();

  sendAllAdapters("hostB", {{"sn0", 6, 0.0f}});
  ASSERT_EQ(adapter("hostB", "sn0"), sn0) << "the listed adapter is the same record, updated";
  EXPECT_EQ(sn0->totalWindows(), 6);
  EXPECT_EQ(sn0->isCurrent(), 1);
  ASSERT_EQ(adapter("hostB", "sn1"), sn1) << "the unlisted adapter stays in the list";
  EXPECT_EQ(sn1->isCurrent(), 0);
  EXPECT_EQ(sn1->configCount(), QvConfig::global_config_count.load() - 1);

  // The next startd report (its adapter list empty) drops the stale one and keeps the other.
  datum plain = record("hostB", kReportRoute, {});
  {
    MemoryStream r(&plain, QvStream::DECODE);
    ASSERT_NE(machine("hostB")->startdInfo(r), 0) << log();
  }
  EXPECT_EQ(adapter("hostB", "sn1"), nullptr);
  EXPECT_EQ(adapter("hostB", "sn0"), sn0);
  EXPECT_EQ(machine("hostB")->adapters().size(), 1u);
}

TEST_F(CmAdapterUpdates, OfTwoChangedAdaptersOnlyTheFirstIsLogged) {
  sendAllAdapters("hostB", {{"sn0", 4, 0.5f}, {"sn1", 4, 0.5f}});
  ASSERT_NE(report("hostB", {{"sn0", 4, 0.5f}, {"sn1", 4, 0.5f}}), 0) << log();
  // The stamp is unchanged and so are the adapters: nothing is compared as changed.
  ASSERT_NE(report("hostB", {{"sn0", 4, 0.5f}, {"sn1", 4, 0.5f}}), 0);
  EXPECT_EQ(count("Adapter window"), 0) << log();

  ASSERT_NE(report("hostB", {{"sn0", 2, 0.5f}, {"sn1", 1, 0.5f}}), 0);
  EXPECT_EQ(count(std::string(kSignature) + ": Adapter window count of sn0 on hostB has changed from 4 to 2"), 1)
      << log();
  EXPECT_EQ(count("Adapter window count of sn1"), 0) << "only the first change is logged";
  EXPECT_EQ(adapter("hostB", "sn1")->totalWindows(), 1) << "the second change is taken all the same";

  // A change of connectivity alone, on the second adapter.
  ASSERT_NE(report("hostB", {{"sn0", 2, 0.5f}, {"sn1", 1, 0.25f}}), 0);
  EXPECT_EQ(count("Adapter window connectivity of sn1 on hostB has changed from 0.500000 to 0.250000"), 1) << log();
  EXPECT_EQ(count("Adapter window"), 2);
}

// A window restored on an adapter lets the machine serve a step it was judged unable to: the
// report that brings the change has its run classes judged again; a report with no change
// keeps what was judged.
TEST_F(CmAdapterUpdates, AChangedAdapterHasTheMachinesRunClassesJudgedAgain) {
  sendAllAdapters("hostB", {{"sn0", 0, 0.5f}});
  ASSERT_NE(report("hostB", {{"sn0", 0, 0.5f}}), 0) << log();
  cmMachine* b = machine("hostB");
  // The reports name no class; one run class stands for what the negotiation scanned here.
  RunClassRec none;
  none.name = "No_Class";
  none.max = 2;
  b->run_classes.push_back(none);
  auto scanned = [&] {
    for (RunClassRec& rc : b->run_classes) {
      rc.run_stamp = 42.0;
      rc.defer_stamp = 1000;
    }
  };
  scanned();
  ASSERT_NE(report("hostB", {{"sn0", 0, 0.5f}}), 0);
  for (const RunClassRec& rc : b->run_classes) EXPECT_EQ(rc.run_stamp, 42.0) << "nothing changed: " << log();
  ASSERT_NE(report("hostB", {{"sn0", 1, 0.5f}}), 0);
  EXPECT_EQ(count("Adapter window count of sn0 on hostB has changed from 0 to 1"), 1) << log();
  for (const RunClassRec& rc : b->run_classes) {
    EXPECT_EQ(rc.run_stamp, 0.0) << rc.name.c_str();
    EXPECT_EQ(rc.defer_stamp, 0) << rc.name.c_str();
  }
}

TEST_F(CmAdapterUpdates, AReportWithAMalformedAdapterListChangesNoAdapter) {
  sendAllAdapters("hostB", {{"sn0", 4, 0.0f}});
  QvSwitchAdapter* sn0 = adapter("hostB", "sn0");
  ASSERT_NE(sn0, nullptr) << log();
  // A report whose adapter list holds a machine record where an adapter belongs.
  datum buffer;
  {
    MemoryStream w(&buffer, QvStream::ENCODE);
    for (int v :
         {int(QV_CONTEXT), int(QV_QvMachine), 25003, int(QV_ARRAY), int(QV_CONTEXT), 1, int(QV_QvMachine), 0, 0})
      ASSERT_TRUE(w.route(v));
    ASSERT_TRUE(w.flush());
  }
  MemoryStream r(&buffer, QvStream::DECODE);
  EXPECT_EQ(machine("hostB")->startdInfo(r), 0);
  EXPECT_EQ(count("Cannot receive update info from startd at hostB"), 1) << log();
  EXPECT_FALSE(machine("hostB")->hasFlag(cmMachine::STARTD_UP));
  ASSERT_EQ(machine("hostB")->adapters().size(), 1u);
  EXPECT_EQ(adapter("hostB", "sn0"), sn0);
  EXPECT_EQ(sn0->totalWindows(), 4);
}

TEST_F(CmAdapterUpdates, AnUnreadableAdapterListLeavesTheAdaptersCurrent) {
  sendAllAdapters("hostB", {{"sn0", 4, 0.0f}, {"sn1", 4, 0.0f}});
  datum good = record("hostB", kAdapterRoute, {{"sn0", 4, 0.0f}});
  // The same list cut short inside its first record.
  datum cut;
  {
    MemoryStream w(&cut, QvStream::ENCODE);
    MemoryStream r(&good, QvStream::DECODE);
    for (int k = 0; k < 8; k++) {
      int v = 0;
      ASSERT_TRUE(r.route(v));
      ASSERT_TRUE(w.route(v));
    }
    ASSERT_TRUE(w.flush());
  }
  auto* t = new SendAllAdaptersLocalTransaction(machine("hostB"), std::move(cut));
  t->get_ref("test");
  t->do_command();
  t->rel_ref("test");
  EXPECT_EQ(count("Error receiving machine context from Startd at hostB"), 1) << log();
  ASSERT_NE(adapter("hostB", "sn0"), nullptr);
  ASSERT_NE(adapter("hostB", "sn1"), nullptr);
  EXPECT_EQ(adapter("hostB", "sn0")->isCurrent(), 1);
  EXPECT_EQ(adapter("hostB", "sn1")->isCurrent(), 1);
  ASSERT_NE(report("hostB", {}), 0);
  EXPECT_EQ(machine("hostB")->adapters().size(), 2u) << "the next report drops none of them";
}

TEST_F(CmAdapterUpdates, AReconfigurationKeepsTheMachinesAdapters) {
  sendAllAdapters("hostB", {{"sn0", 4, 0.0f}});
  QvSwitchAdapter* sn0 = adapter("hostB", "sn0");
  ASSERT_NE(sn0, nullptr) << log();
  const int before = QvConfig::global_config_count.load();
  c_->reconfig();
  ASSERT_GT(QvConfig::global_config_count.load(), before) << "the configuration moved on";
  EXPECT_EQ(sn0->isCurrent(), 1);
  EXPECT_GE(count("The adapter \"sn0\" is in machine hostB with type sw_net and isCurrent = 1"), 1) << log();
  EXPECT_EQ(count("isCurrent = 0"), 0);
  ASSERT_NE(report("hostB", {}), 0);
  EXPECT_EQ(adapter("hostB", "sn0"), sn0) << "a startd report after a reconfiguration drops nothing";
}

}  // namespace

// A startd's report and adapter list are applied to the machine record while the applying
// thread holds thread control: the negotiation cycle reads the records under control alone, so
// without it the cycle reads a record half written (the machine state text among them).
TEST_F(CmAdapterUpdates, TheStartdsRecordsAreAppliedUnderThreadControl) {
  std::vector<OutboundTransAction*> local = {
      new SendAllAdaptersLocalTransaction(machine("hostB"), record("hostB", kAdapterRoute, {})),
      new StartdInfoLocalTransaction(machine("hostB"), record("hostB", kReportRoute, {}))};
  for (OutboundTransAction* t : local) {
    t->get_ref("test");
    bool held = false;
    std::thread queue([&] {
      t->set_thread_control();
      held = Thread::hasControl();
      Thread::loseControl();
    });
    queue.join();
    EXPECT_TRUE(held) << transaction_name(t->number());
    t->rel_ref("test");
  }
}
