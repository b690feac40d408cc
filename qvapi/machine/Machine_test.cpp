/*
 * Exercises the machine table and the single record: name matching, reference counts and their
 * traces, lock traces, version and counter bookkeeping, address lookup and hook ownership. The
 * fixture sets a fixed domain and empties the table around each test, so counts and names start
 * from a known state. Records from get_machine carry a caller's reference that the test must
 * release, while those built on the stack are never in the table. Log text is checked through
 * LogCapture, and lock traces through a sink that appends to a vector owned by the test.
 */
#include "qvapi/machine/Machine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qvapi/base/hostname.h"
#include "qvapi/base/version.h"
#include "qvapi/element/ElementTestUtil.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/thread/LockTrace.h"

namespace {

using element_test::LogCapture;

// Global because the trace sink is a plain function pointer and cannot carry a capture. It points
// at a vector local to the running test, and null means lines are dropped.
std::vector<std::string>* g_lockLines = nullptr;
void keepLockLine(const char* line) {
  if (g_lockLines != nullptr) g_lockLines->emplace_back(line);
}

// Each test starts with an empty registry in the domain example.com.
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setOfficialHostname("node0.example.com");
    Machine::TEST_clearRegistry();
  }
  void TearDown() override {
    // The sink goes first: the test's vector is already destroyed by now, and clearing the table
    // below takes a lock that would be traced into it.
    TEST_setLockTraceSink(nullptr);
    g_lockLines = nullptr;
    Machine::TEST_clearRegistry();
    setOfficialHostname(nullptr);
  }
};

// The cases cover case folding, surrounding blanks and the domain: "alpha" stands for
// alpha.example.com here, so alpha.other.org is another host, and the prefix "alph" matches
// nothing.
TEST_F(MachineTest, ShortAndFullNamesFindTheSameRecord) {
  Machine* alpha = Machine::get_machine("alpha");
  ASSERT_NE(alpha, nullptr);
  struct Case {
    const char* name;
    bool found;
  } cases[] = {{"alpha", true},
               {"alpha.example.com", true},
               {"ALPHA.Example.COM", true},
               {"  alpha  ", true},
               {"alpha.other.org", false},
               {"alph", false},
               {"beta.example.com", false},
               {"", false},
               {nullptr, false}};
  for (const Case& c : cases) {
    Machine* m = Machine::find_machine(c.name);
    EXPECT_EQ(m != nullptr, c.found) << (c.name ? c.name : "(null)");
    if (m != nullptr) {
      EXPECT_EQ(m, alpha);
      // Each successful find added a reference, so each is given back inside the loop.
      m->rel_ref("test");
    }
  }
  // get_machine by the other form finds the record made first instead of making a second.
  Machine* again = Machine::get_machine("Alpha.example.com");
  EXPECT_EQ(again, alpha);
  EXPECT_EQ(Machine::machineCount(), 1);
  // Both pointers name one record, but each get_machine call took its own reference, so two
  // releases are due.
  again->rel_ref("test");
  alpha->rel_ref("test");
}

TEST_F(MachineTest, ReferencesAreCountedAndTracedWithNullLabel) {
  LogCapture log(D_ALWAYS | D_REFCOUNT | D_MACHINE);
  Machine* m = Machine::get_machine("beta");
  // The registry's reference and the caller's.
  EXPECT_EQ(m->display_ref(), 2);
  EXPECT_EQ(log.count("+REF(MACHINE): beta: count incremented to 1, label machine registry.\n"), 1);
  EXPECT_EQ(log.count("+REF(MACHINE): beta: count incremented to 2, label static Machine* "
                      "Machine::get_machine(const char*).\n"),
            1);
  // The count runs 1 (table), 2 (caller), 1 after this release, and 0 when remove_machine drops
  // the table's reference. After that m must not be touched.
  EXPECT_EQ(m->rel_ref(nullptr), 1);
  EXPECT_EQ(log.count("-REF(MACHINE): beta: count decremented to 1, label NULL.\n"), 1);
  // The registry's release deletes the record; its trace still names it.
  EXPECT_EQ(Machine::remove_machine("beta.example.com"), 0);
  EXPECT_EQ(log.count("-REF(MACHINE): beta: count decremented to 0, label machine registry.\n"), 1);
  EXPECT_EQ(Machine::find_machine("beta"), nullptr);
  EXPECT_EQ(Machine::remove_machine("beta"), -1);
}

TEST_F(MachineTest, ReferenceTracesNeedBothRefcountAndMachineBits) {
  struct Case {
    uint64_t flags;
    int lines;
  } cases[] = {
      {D_ALWAYS, 0}, {D_ALWAYS | D_REFCOUNT, 0}, {D_ALWAYS | D_MACHINE, 0}, {D_ALWAYS | D_REFCOUNT | D_MACHINE, 1}};
  for (const Case& c : cases) {
    LogCapture log(c.flags);
    // A fresh record for each case starts at 0, so the one get_ref reports 1. It lives on the
    // stack, so the reference is not released: a release reaching 0 would delete it.
    QvMachine m{string("gamma")};
    m.get_ref("t");
    EXPECT_EQ(log.count("+REF(MACHINE): gamma: count incremented to 1, label t.\n"), c.lines) << c.flags;
  }
}

TEST_F(MachineTest, FindMachineTracesTheRegistryLockInOrder) {
  std::vector<std::string> lines;
  g_lockLines = &lines;
  TEST_setLockTraceSink(&keepLockLine);
  EXPECT_EQ(Machine::find_machine("nobody"), nullptr);
  // One lock and release pair gives three lines: attempt, grant and release. The assertion stops
  // the test before the indexing below if any is absent.
  ASSERT_EQ(lines.size(), 3u);
  const char* fn = "static Machine* Machine::find_machine(char*)";
  // rfind with position 0 tests for a prefix, so whatever the trace prints after this text is left
  // open.
  EXPECT_EQ(lines[0].rfind(std::string("LOCK: (") + fn + ") Attempting to lock MachineSync for write.", 0), 0u)
      << lines[0];
  EXPECT_EQ(lines[1].rfind(std::string(fn) + " : Got MachineSync write lock.", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind(std::string("LOCK: (") + fn + ") Releasing lock on MachineSync.", 0), 0u) << lines[2];
  // The lock was released: a write-locking call goes through.
  Machine* m = Machine::get_machine("nobody");
  ASSERT_NE(m, nullptr);
  m->rel_ref("test");
}

TEST_F(MachineTest, ProtocolVersionUnderTheProtocolLock) {
  std::vector<std::string> lines;
  g_lockLines = &lines;
  TEST_setLockTraceSink(&keepLockLine);
  QvMachine m{string("delta")};
  EXPECT_EQ(m.getLastKnownVersion(), QV_PROTOCOL_VERSION);
  EXPECT_EQ(m.setLastKnownVersion(90), 0);
  EXPECT_EQ(m.getLastKnownVersion(), 90);
  EXPECT_EQ(m.getSenderVersion(), 90);
  // The refused version leaves 90 in place, as the next read shows. It returns before locking, so
  // it adds no trace lines.
  EXPECT_EQ(m.setLastKnownVersion(-1), -1);
  EXPECT_EQ(m.getSenderVersion(), 90);
  int senderLines = 0, protocolLines = 0;
  for (const std::string& l : lines) {
    senderLines += l.find("int Machine::getSenderVersion()") != std::string::npos;
    protocolLines += l.find("protocol lock") != std::string::npos;
  }
  EXPECT_EQ(senderLines, 6);  // two reads, three lines each
  EXPECT_EQ(protocolLines, static_cast<int>(lines.size()));
}

TEST_F(MachineTest, TransactionCountsAreSummedOverRegisteredMachines) {
  Machine* a = Machine::get_machine("a1");
  Machine* b = Machine::get_machine("b1");
  // Never entered in the table, so its one inbound count must not show up in the total.
  QvMachine unregistered{string("c1")};
  for (int i = 0; i < 3; i++) a->transactionCounter().incrData(TransActionCounter::INBOUND);
  b->transactionCounter().incrData(TransActionCounter::INBOUND);
  b->transactionCounter().incrData(TransActionCounter::FAILED_OUTBOUND);
  unregistered.transactionCounter().incrData(TransActionCounter::INBOUND);
  // Kinds outside the table of counts are refused with -1 on both sides of the range, and the
  // totals below show that nothing was counted for them.
  EXPECT_EQ(a->transactionCounter().incrData(6), -1);
  EXPECT_EQ(a->transactionCounter().incrData(-1), -1);

  TransActionCounter total;
  Machine::get_transaction_data(&total);
  // Index 2 is INBOUND, 3 from a1 plus 1 from b1; index 5 is FAILED_OUTBOUND, 1 from b1.
  const int expected[TransActionCounter::kKinds] = {0, 0, 4, 0, 0, 1};
  for (int k = 0; k < TransActionCounter::kKinds; k++) EXPECT_EQ(total.getCount(k), expected[k]) << k;
  EXPECT_EQ(total.getCount(6), -1);
  // Summing again adds on top: the counter accumulates.
  Machine::get_transaction_data(&total);
  EXPECT_EQ(total.getCount(TransActionCounter::INBOUND), 8);
  a->rel_ref("test");
  b->rel_ref("test");
}

// Even threads ask by the full name and odd ones by the short name, so the lookup and insertion
// race across both forms. One record must result, with its counter at 8.
TEST_F(MachineTest, ConcurrentGetMachineMakesOneRecord) {
  constexpr int kThreads = 8;
  std::vector<Machine*> got(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&got, i] {
      // The vector was sized beforehand and each thread writes only its own slot, so it needs no
      // lock; the joins below come before any read.
      got[i] = Machine::get_machine(i % 2 ? "epsilon" : "epsilon.example.com");
      got[i]->transactionCounter().incrData(TransActionCounter::CONNECTIONS);
    });
  }
  for (std::thread& t : threads) t.join();
  for (Machine* m : got) EXPECT_EQ(m, got[0]);
  EXPECT_EQ(Machine::machineCount(), 1);
  EXPECT_EQ(got[0]->transactionCounter().getCount(TransActionCounter::CONNECTIONS), kThreads);
  for (Machine* m : got) m->rel_ref("test");
}

TEST_F(MachineTest, AllocationHookDecidesTheRecordClass) {
  struct Custom : QvMachine {
    const char* type_name() const override { return "Custom"; }
  };
  Machine::AllocFn old = Machine::_allocFcn;
  Machine::_allocFcn = []() -> Machine* { return new Custom; };
  Machine* m = Machine::get_machine("zeta");
  // The hook is static and shared by the whole process, so it is put back right after the one call
  // that needs it.
  Machine::_allocFcn = old;
  EXPECT_STREQ(m->type_name(), "Custom");
  EXPECT_EQ(m->name(), "zeta");
  m->rel_ref("test");
}

TEST_F(MachineTest, HostEntryAndSubnet) {
  QvMachine local{string("localhost")};
  HostEntry e;
  ASSERT_EQ(local.get_host_entry(e), 0);
  ASSERT_FALSE(e.addresses.empty());
  EXPECT_EQ(e.addresses[0].c_str()[0], '1');  // 127.x loopback
  EXPECT_EQ(local.resolveAddresses(), static_cast<int>(e.addresses.size()));

  // The .invalid top-level domain is reserved and never resolves. Since e still holds localhost's
  // addresses, finding it empty afterwards proves that a failed lookup clears it.
  QvMachine nowhere{string("no-such-host.invalid")};
  EXPECT_EQ(nowhere.get_host_entry(e), -1);
  EXPECT_TRUE(e.addresses.empty());
  EXPECT_EQ(nowhere.resolveAddresses(), -1);

  // Only the last part is cut off; "10" and "" have no dot and come back unchanged.
  struct Case {
    const char* address;
    const char* subnet;
  } cases[] = {{"192.0.2.17", "192.0.2"}, {"127.0.0.1", "127.0.0"}, {"10", "10"}, {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(Machine::subnetOf(string(c.address)), c.subnet) << c.address;
}

TEST_F(MachineTest, QueueHookIsOwnedByTheMachine) {
  struct Hook : MachineQueueHook {
    explicit Hook(int* deleted) : deleted_(deleted) {}
    ~Hook() override { ++*deleted_; }
    int* deleted_;
  };
  int deleted = 0;
  Machine* m = Machine::get_machine("eta");
  m->setQueueHook(new Hook(&deleted));
  m->setQueueHook(new Hook(&deleted));  // replacing deletes the first
  EXPECT_EQ(deleted, 1);
  // This drops the caller's reference; remove_machine then drops the table's, the count reaches 0
  // and the destructor deletes the second hook, making 2.
  m->rel_ref("test");
  Machine::remove_machine("eta");
  EXPECT_EQ(deleted, 2);
}

}  // namespace
