// The NUMA nodes the startd reports as multi-chip modules, read from a fake node directory.
#include "qvapi/platform/Numa.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "qvapi/machine/CpuManager.h"
#include "qvapi/machine/McmManager.h"
#include "startd/StartdCpuAffinity.h"
#include "startd/StartdMachine.h"

namespace {

// A throwaway directory laid out like the kernel's node tree: one subdirectory per node, each with
// a cpulist file that ends in a newline. Calling node again with the same name replaces its list.
class FakeNodes {
 public:
  FakeNodes() {
    char tmpl[] = "/tmp/qvnumaXXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~FakeNodes() { std::filesystem::remove_all(dir_); }
  void node(const std::string& name, const std::string& cpulist) {
    std::filesystem::create_directories(dir_ + "/" + name);
    std::ofstream(dir_ + "/" + name + "/cpulist") << cpulist << "\n";
  }
  string dir() const { return string(dir_.c_str()); }

 private:
  std::string dir_;
};

// Accepted lists come back sorted and without duplicates: "3,1-2,2" gives 1, 2, 3. A trailing
// newline is allowed because cpulist files end in one, but a blank between numbers is refused.
TEST(StartdNuma, CpuListTexts) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<int> cpus;
  } cases[] = {
      {"0-3", true, {0, 1, 2, 3}},
      {"0,2,4-5", true, {0, 2, 4, 5}},
      {"3,1-2,2", true, {1, 2, 3}},
      {"", true, {}},
      {"7\n", true, {7}},
      {"3-1", false, {}},
      {"a-b", false, {}},
      {"1,,2", false, {}},
      {"-1", false, {}},
      {"0-99999", false, {}},
      {"1 2", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The vector starts with a stray 42, so the empty text passes only if the parser clears what
    // was there. After a refusal the contents are not checked.
    std::vector<int> got = {42};
    EXPECT_EQ(parseCpuList(string(c.text), got), c.ok);
    if (c.ok) {
      EXPECT_EQ(got, c.cpus);
    }
  }
}

TEST(StartdNuma, NodesWithCpusInIdOrderOthersLeftOut) {
  FakeNodes f;
  // Node 1 is created before node 0 so that the order checked below must come from sorting by id.
  f.node("node1", "4-7");
  f.node("node0", "0-3");
  f.node("node2", "");       // memory only
  f.node("node3", "x");      // not understood
  f.node("nodeabc", "8");    // not a node
  f.node("cpu0", "9");       // not a node
  f.node("node5000", "10");  // beyond the module ids
  std::vector<NumaNode> nodes = readNumaNodes(f.dir());
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].id, 0);
  EXPECT_EQ(nodes[0].cpus, std::vector<int>({0, 1, 2, 3}));
  EXPECT_EQ(nodes[1].id, 1);
  EXPECT_EQ(nodes[1].cpus, std::vector<int>({4, 5, 6, 7}));
  EXPECT_TRUE(readNumaNodes(f.dir() + "/missing").empty());
}

TEST(StartdNuma, SettingNames) {
  EXPECT_EQ(rsetSupportOf(string("RSET_MCM_AFFINITY")), 0);
  EXPECT_EQ(rsetSupportOf(string("rset_consumable_cpus")), 1);
  EXPECT_EQ(rsetSupportOf(string("RSET_USER_DEFINED")), 2);
  EXPECT_EQ(rsetSupportOf(string("RSET_NONE")), 3);
  // An unknown word gives the same 3 as RSET_NONE, and case is ignored.
  EXPECT_EQ(rsetSupportOf(string("whatever")), 3);
}

// Registers the startd's own manager classes for each test. registerAlloc hands back the previous
// allocator, which TearDown puts back so that other tests in the process are not affected.
class StartdRSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    oldCpu_ = CpuManager::registerAlloc(&StartdCpuManager::allocCpuMgr);
    oldMcm_ = McmManager::registerAlloc(&StartdMcmManager::allocMcmMgr);
  }
  void TearDown() override {
    CpuManager::registerAlloc(oldCpu_);
    McmManager::registerAlloc(oldMcm_);
  }
  CpuManager::AllocFn oldCpu_ = nullptr;
  McmManager::AllocFn oldMcm_ = nullptr;
};

TEST_F(StartdRSetTest, McmAffinityReportsTheNodesAndMarksOnlyChanges) {
  FakeNodes f;
  f.node("node0", "0-1");
  f.node("node1", "2-3");
  StartdMachine m("node1.example.com");
  m.resetChangebits();
  m.evaluateRSet(string("RSET_MCM_AFFINITY"), f.dir());
  EXPECT_EQ(m.rsetSupport(), 0);
  for (int spec : {QVM_RSET_SUPPORT, QVM_CPU_MANAGER, QVM_MCM_MANAGER}) EXPECT_TRUE(m.isChanged(spec)) << spec;
  auto* mcm = dynamic_cast<McmManager*>(m.mcmManager());
  auto* cpu = dynamic_cast<CpuManager*>(m.cpuManager());
  ASSERT_NE(mcm, nullptr);
  ASSERT_NE(cpu, nullptr);
  ASSERT_EQ(mcm->mcms().size(), 2u);
  EXPECT_EQ(std::string(string(mcm->mcms()[1]->cpus()).c_str()), "2-3");
  // The CPU manager holds the union of the nodes, 0-1 and 2-3 giving 0-3, while each module keeps
  // its own share.
  EXPECT_EQ(std::string(string(cpu->availCpusBArray()).c_str()), "0-3");

  m.resetChangebits();
  m.evaluateRSet(string("RSET_MCM_AFFINITY"), f.dir());
  EXPECT_EQ(m.changebits().count(), 0) << "the same nodes mark nothing";

  f.node("node2", "4");
  m.evaluateRSet(string("RSET_MCM_AFFINITY"), f.dir());
  EXPECT_TRUE(m.isChanged(QVM_MCM_MANAGER));
  // mcm was fetched before this evaluation, so the check also relies on the manager being updated
  // in place; replacing the object would leave the pointer dangling.
  EXPECT_EQ(mcm->mcms().size(), 3u);

  m.resetChangebits();
  m.evaluateRSet(string("RSET_NONE"), f.dir());
  EXPECT_EQ(m.rsetSupport(), 3);
  EXPECT_TRUE(m.isChanged(QVM_RSET_SUPPORT));
  // Turning the support off drops both managers, so mcm and cpu must not be used from here on.
  EXPECT_EQ(m.mcmManager(), nullptr);
  EXPECT_EQ(m.cpuManager(), nullptr);
}

}  // namespace
