// The consumable-resource arithmetic of qvq -s over fixture machines and steps, and the cluster
// query that brings the schedule-by list and the floating resources.
#include "commands/lib/ResourceChecks.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "commands/lib/testing/AnalysisTestFixtures.h"
#include "qvapi/api/ApiSettings.h"
#include "qvapi/api/ScriptedDaemon.h"
#include "qvapi/api/qvapi.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"
#include "qvapi/machine/QvResource.h"
#include "qvapi/model/Task.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/security/Munge.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

using analysis_test::AnalysisFixture;
using analysis_test::NodeShape;

class ResourceTest : public AnalysisFixture {
 protected:
  void SetUp() override {
    AnalysisFixture::SetUp();
    schedule_by_resources_list = {"ConsumableMemory", "ConsumableCpus", "Licenses", "licA"};
  }
  void TearDown() override {
    AnalysisFixture::TearDown();
    for (Task* t : tasks_) t->rel_ref("test");
  }

  // A host-list machine with a resource statement and amounts in use by a step.
  QVQ_MACH_INFO* resourceMachine(const char* name, const char* statement,
                                 std::vector<std::pair<const char*, uint64_t>> used = {}) {
    QVQ_MACH_INFO* m = machine(name);
    string error;
    EXPECT_GE(m->machine->setResourceStatement(statement, error), 0) << error.c_str();
    for (auto& [res, amount] : used) m->machine->getResource(string(res), 0)->consume(amount, "h.1.0");
    m->consumable_resources = GetMachineConsumableResources(m->machine);
    hostListIsCluster();
    return m;
  }

  // Gives the first task of the step's first node a library task with these requirements.
  void taskNeeds(QVQ_STEP* s, int taskIndex, std::vector<std::pair<const char*, int64_t>> reqs) {
    auto* t = new Task();
    t->get_ref("test");
    for (auto& [name, amount] : reqs) t->addResourceReq(name, amount);
    tasks_.push_back(t);
    s->nodes[0]->tasks[taskIndex]->task = t;
  }

  std::vector<Task*> tasks_;
};

TEST_F(ResourceTest, AmountsGoBackToSignedIntegersTruncatedAndClamped) {
  struct {
    long double amount;
    int64_t expected;
  } const cases[] = {
      {0, 0},
      {7.9L, 7},
      {-7.9L, -7},
      {9223372036854775807.0L, INT64_MAX},
      {9223372036854775808.0L, INT64_MAX},   // 2^63
      {18446744073709551615.0L, INT64_MAX},  // the largest unsigned amount
  };
  for (const auto& c : cases) EXPECT_EQ(AmountToInt64(c.amount), c.expected) << static_cast<double>(c.amount);
}

TEST_F(ResourceTest, OnlyScheduledResourcesAreSeenOnAMachine) {
  QVQ_MACH_INFO* m = resourceMachine("a", "ConsumableMemory(1000) Tapes(4) Licenses(5)", {{"ConsumableMemory", 300}});
  ASSERT_NE(m->consumable_resources, nullptr);
  ASSERT_EQ(m->consumable_resources->size(), 2u);  // Tapes is not scheduled by
  const CONSUM_RES* mem = locate_consum_res_rec("ConsumableMemory", m->consumable_resources.get());
  ASSERT_NE(mem, nullptr);
  EXPECT_EQ(AmountToInt64(mem->total), 1000);
  EXPECT_EQ(AmountToInt64(mem->available), 700);
  EXPECT_EQ(locate_consum_res_rec("Tapes", m->consumable_resources.get()), nullptr);
  EXPECT_EQ(GetMachineConsumableResources(nullptr), nullptr);
  EXPECT_EQ(GetMachineConsumableResources(resourceMachine("b", "Tapes(2)")->machine), nullptr);
  EXPECT_NE(GetMachineConsResByName(m->machine, "Tapes"), nullptr);  // the machine's own list is not filtered
  EXPECT_EQ(GetMachineConsResByName(m->machine, nullptr), nullptr);
}

TEST_F(ResourceTest, HostListMaximaAndSumsAreKeptApart) {
  resourceMachine("a", "Licenses(10) ConsumableMemory(500)", {{"Licenses", 8}});
  resourceMachine("b", "Licenses(4)");
  TotalHostListConsumableResources();
  const CONSUM_RES* mx = locate_consum_res_rec("Licenses", hostlist_max_machine_resources.get());
  const CONSUM_RES* sum = locate_consum_res_rec("Licenses", hostlist_total_machine_resources.get());
  ASSERT_NE(mx, nullptr);
  ASSERT_NE(sum, nullptr);
  EXPECT_EQ(AmountToInt64(mx->total), 10);
  EXPECT_EQ(AmountToInt64(mx->available), 4);  // b's, independently of the larger total
  EXPECT_EQ(AmountToInt64(sum->total), 14);
  EXPECT_EQ(AmountToInt64(sum->available), 6);
  hostlist_machines.clear();
  TotalHostListConsumableResources();
  EXPECT_EQ(hostlist_max_machine_resources, nullptr);
  EXPECT_EQ(hostlist_total_machine_resources, nullptr);
}

TEST_F(ResourceTest, TaskRequirementsSplitIntoFloatingAndMachine) {
  cluster_floating_resources = std::make_unique<QvqConsList>(QvqConsList{{"licA", 10, 10}});
  NodeShape node(1, 1, 1, nullptr, {"a"});
  node.masterTask = true;
  QVQ_STEP* s = step(Step::PARALLEL, "small", "g", "u", {node});
  taskNeeds(s, 0, {{"ConsumableMemory", 999}});  // the master task: passed over
  taskNeeds(s, 1, {{"licA", 3}, {"ConsumableMemory", 600}, {"Tapes", 1}, {"Licenses", 0}, {"ConsumableCpus", 2}});
  std::unique_ptr<QvqReqList> nodeReqs, floating, machineReqs;
  CreateNodeConsResRequirements(s, &nodeReqs);
  EXPECT_EQ(nodeReqs, nullptr);
  CreateTaskConsResRequirements(s, nodeReqs.get(), &floating, &machineReqs);
  ASSERT_NE(floating, nullptr);
  ASSERT_EQ(floating->size(), 1u);
  EXPECT_EQ((*floating)[0].name, "licA");
  ASSERT_NE(machineReqs, nullptr);
  ASSERT_EQ(machineReqs->size(), 2u);  // Tapes is not scheduled by, Licenses(0) makes no record
  EXPECT_EQ((*machineReqs)[0].name, "ConsumableMemory");
  EXPECT_EQ(AmountToInt64((*machineReqs)[0].amount), 600);

  // A resource the node requires is checked as a node requirement only.
  QvqReqList nodeList{{"ConsumableCpus", 2}};
  CreateTaskConsResRequirements(s, &nodeList, &floating, &machineReqs);
  ASSERT_EQ(machineReqs->size(), 1u);
  EXPECT_EQ((*machineReqs)[0].name, "ConsumableMemory");

  // No requirement at all leaves both lists null.
  QVQ_STEP* bare = step(Step::SERIAL, "small", "g", "u", {NodeShape(1, 1, 1, nullptr, {"a"})});
  taskNeeds(bare, 0, {{"Licenses", 0}});
  CreateTaskConsResRequirements(bare, nullptr, &floating, &machineReqs);
  EXPECT_EQ(floating, nullptr);
  EXPECT_EQ(machineReqs, nullptr);
}

TEST_F(ResourceTest, ANodeRequirementNeedsOnlySomeMachine) {
  resourceMachine("a", "Licenses(2)");
  resourceMachine("b", "ConsumableMemory(1000)", {{"ConsumableMemory", 400}});
  QVQ_STEP* s = step();
  QvqReqList met{{"ConsumableMemory", 600}, {"Licenses", 2}};
  EXPECT_EQ(GlobalNodeResRequirementCheck(s, &met), 0);
  EXPECT_EQ(GlobalNodeResRequirementCheck(s, nullptr), 0);
  QvqReqList unmet{{"ConsumableMemory", 601}};
  EXPECT_EQ(GlobalNodeResRequirementCheck(s, &unmet), 1);
  EXPECT_EQ(take(), bannerOf(s) +
                        "This job step has the consumable resource requirement: ConsumableMemory(601)\n"
                        "No machine in the Qorvane cluster can meet this requirement.\n");
  qvq_host_list = {"a", "b"};
  QvqReqList big{{"ConsumableMemory", 18446744073709551615.0L}};
  EXPECT_EQ(GlobalNodeResRequirementCheck(s, &big), 1);
  EXPECT_NE(take().find("ConsumableMemory(18446744073709551615)\nNo machine in the specified host list"),
            std::string::npos);

  string missed;
  EXPECT_EQ(MachineNodeResRequirementCheck(cluster_all_machines[0]->machine, &met, missed), 1);
  EXPECT_EQ(missed, "ConsumableMemory(600)");
  EXPECT_EQ(MachineNodeResRequirementCheck(cluster_all_machines[1]->machine, &unmet, missed), 1);
  QvqReqList fits{{"ConsumableMemory", 512}};
  EXPECT_EQ(MachineNodeResRequirementCheck(cluster_all_machines[1]->machine, &fits, missed), 0);
  EXPECT_EQ(missed, "");
  QvqReqList zero{{"ConsumableMemory", 0}};
  EXPECT_EQ(MachineNodeResRequirementCheck(cluster_all_machines[1]->machine, &zero, missed), -1);
  EXPECT_EQ(MachineNodeResRequirementCheck(nullptr, &fits, missed), -1);
  hostlist_machines.clear();
  EXPECT_EQ(GlobalNodeResRequirementCheck(s, &met), -1);
}

// The texts that join a name and an amount keep the amount unsigned, beyond the signed range too;
// the other messages print it signed (and clamped), as 507 does.
TEST_F(ResourceTest, AnAmountBesideItsNameIsPrintedUnsigned) {
  struct {
    long double amount;
    const char* text;
  } const cases[] = {
      {512, "ConsumableMemory(512)"},
      {9223372036854775808.0L, "ConsumableMemory(9223372036854775808)"},    // 2^63
      {18446744073709551615.0L, "ConsumableMemory(18446744073709551615)"},  // the largest unsigned amount
  };
  resourceMachine("a", "ConsumableMemory(100)");
  QVQ_STEP* s = step();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    QvqReqList node{{"ConsumableMemory", c.amount}};
    EXPECT_EQ(GlobalNodeResRequirementCheck(s, &node), 1);
    EXPECT_EQ(take(), bannerOf(s) + "This job step has the consumable resource requirement: " + c.text +
                          "\nNo machine in the Qorvane cluster can meet this requirement.\n");
    string missed;
    EXPECT_EQ(MachineNodeResRequirementCheck(cluster_all_machines[0]->machine, &node, missed), 1);
    EXPECT_EQ(std::string(missed.c_str()), c.text);
  }
  // 507 prints the per-task amount signed: 2^63 is clamped at the largest signed value.
  cluster_floating_resources = std::make_unique<QvqConsList>(QvqConsList{{"licA", 10, 10}});
  QvqReqList floating{{"licA", 9223372036854775808.0L}};
  EXPECT_EQ(FloatingResRequirementCheck(s, &floating, 1), 1);
  EXPECT_NE(take().find("Resource requirement per task = 9223372036854775807; Minimum number of tasks = 1\n"),
            std::string::npos);
}

TEST_F(ResourceTest, FloatingResourcesAreCountedForTheMinimumTasks) {
  QVQ_STEP* s = step();
  QvqReqList three{{"licA", 3}};
  EXPECT_EQ(FloatingResRequirementCheck(s, &three, 3), -1);  // no floating resources known
  cluster_floating_resources = std::make_unique<QvqConsList>(QvqConsList{{"licA", 12, 10}});
  EXPECT_EQ(FloatingResRequirementCheck(s, &three, 3), 0);  // 9 <= 10
  EXPECT_EQ(take(), "");
  EXPECT_EQ(FloatingResRequirementCheck(s, &three, 4), 1);  // 12 > 10
  EXPECT_EQ(take(), bannerOf(s) +
                        "This job step has the following floating consumable resource requirement:\n"
                        "Resource name = licA; Resource requirement per task = 3; Minimum number of tasks = 4\n"
                        "Current status of floating consumable resource \"licA\": Total = 12; Available = 10\n"
                        "The amount of available resource is not adequate to satisfy the requirement of this job "
                        "step.\n");
  QvqReqList unknown{{"licB", 1}};
  EXPECT_EQ(FloatingResRequirementCheck(s, &unknown, 1), -1);
  EXPECT_EQ(FloatingResRequirementCheck(s, nullptr, 1), 0);
  EXPECT_EQ(FloatingResRequirementCheck(nullptr, &three, 1), -1);
}

TEST_F(ResourceTest, MachineResourcesPerTaskByOutcome) {
  struct {
    const char* name;
    const char* resource;
    long double amount;
    int minTasks;
    bool hostList;
    int result;
    const char* status;  // the line after 507; null: passes
    bool adequacyLine;
  } const cases[] = {
      {"memory is tested against the largest machine only", "ConsumableMemory", 600, 4, false, 0, nullptr, false},
      {"licenses short in total", "Licenses", 600, 4, false, 1,
       "Current status of consumable resource \"Licenses\" on all machines: Total = 2000; Available = 2000\n", true},
      {"licenses short in total in the host list", "Licenses", 600, 4, true, 1,
       "Current status of consumable resource \"Licenses\" on all machines in host list: Total = 2000; Available = "
       "2000\n",
       true},
      {"above the largest machine", "ConsumableMemory", 1001, 1, false, 1,
       "The maximum values of consumable resource \"ConsumableMemory\" on all machines: Total = 1000; Available = "
       "1000\n",
       true},
      {"above the largest machine in the host list", "Licenses", 1001, 1, true, 1,
       "The maximum values of consumable resource \"Licenses\" on all machines in host list: Total = 1000; "
       "Available = 1000\n",
       true},
      {"not configured", "licA", 1, 1, false, 1,
       "No machine in this Qorvane cluster is configured to support this consumable resource.\n", false},
      {"not configured in the host list", "licA", 1, 1, true, 1,
       "No machine in the specified host list is configured to support this consumable resource.\n", false},
  };
  resourceMachine("a", "ConsumableMemory(1000) Licenses(1000)");
  resourceMachine("b", "ConsumableMemory(1000) Licenses(1000)");
  TotalHostListConsumableResources();
  for (const auto& c : cases) {
    qvq_host_list = c.hostList ? std::vector<string>{"a", "b"} : std::vector<string>{};
    QVQ_STEP* s = step();
    QvqReqList reqs{{c.resource, c.amount}};
    EXPECT_EQ(BasicMachineResRequirementCheck(s, &reqs, c.minTasks), c.result) << c.name;
    if (c.status == nullptr) {
      EXPECT_EQ(take(), "") << c.name;
      continue;
    }
    const std::string amount = std::to_string(AmountToInt64(c.amount));
    EXPECT_EQ(take(), bannerOf(s) + "This job step has the following machine consumable resource requirement:\n" +
                          "Resource name = " + c.resource + "; Resource requirement per task = " + amount +
                          "; Minimum number of tasks = " + std::to_string(c.minTasks) + "\n" + c.status +
                          (c.adequacyLine ? "The amount of available resource is not adequate to satisfy the "
                                            "requirement of this job step.\n"
                                          : ""))
        << c.name;
  }
  hostlist_max_machine_resources.reset();
  QvqReqList mem{{"ConsumableMemory", 1}};
  EXPECT_EQ(BasicMachineResRequirementCheck(step(), &mem, 1), 1);  // nothing configured anywhere
  EXPECT_NE(take().find("is configured to support this consumable resource"), std::string::npos);
  EXPECT_EQ(BasicMachineResRequirementCheck(step(), nullptr, 1), 0);
}

TEST_F(ResourceTest, TaskCountIsTheScarcestResource) {
  QvqConsList offered{{"ConsumableMemory", 10, 10}, {"Licenses", 7, 7}};
  struct {
    QvqReqList required;
    int64_t expected;
  } const cases[] = {
      {{{"ConsumableMemory", 3}, {"Licenses", 2}}, 3},
      {{{"ConsumableMemory", 3}, {"Licenses", 4}}, 1},
      {{{"ConsumableMemory", 3}, {"Tapes", 1}}, 0},
      {{{"ConsumableMemory", 0}}, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(TaskCountMachineConsumRes(&c.required, &offered), c.expected);
  EXPECT_EQ(TaskCountMachineConsumRes(nullptr, &offered), INT64_MAX);
  QvqReqList one{{"ConsumableMemory", 1}};
  EXPECT_EQ(TaskCountMachineConsumRes(&one, nullptr), 0);
}

TEST_F(ResourceTest, AMachineHostsTheNodesTasksOrSaysWhyNot) {
  QVQ_MACH_INFO* m = resourceMachine("a", "ConsumableMemory(1000) Licenses(10)", {{"Licenses", 4}});
  QVQ_STEP* s = step(Step::PARALLEL, "small", "g", "u", {NodeShape(1, 1, 3)});
  std::vector<string> reasons;
  QvqReqList fits{{"ConsumableMemory", 300}, {"Licenses", 2}};
  EXPECT_EQ(MachineResRequirementCheck(s, s->nodes[0], m->machine, &fits, m->consumable_resources.get(), 0, &reasons),
            1);
  QvqReqList tooMany{{"ConsumableMemory", 300}, {"Licenses", 3}};
  EXPECT_EQ(
      MachineResRequirementCheck(s, s->nodes[0], m->machine, &tooMany, m->consumable_resources.get(), 0, &reasons), 0);
  QvqReqList missing{{"Tapes", 1}};
  EXPECT_EQ(
      MachineResRequirementCheck(s, s->nodes[0], m->machine, &missing, m->consumable_resources.get(), 0, &reasons), 0);
  EXPECT_EQ(MachineResRequirementCheck(s, s->nodes[0], m->machine, nullptr, m->consumable_resources.get(), 0, &reasons),
            1);
  ASSERT_EQ(reasons.size(), 2u);
  EXPECT_EQ(
      reasons[0],
      "a : Consumable resource limits of \"Licenses\" exceeded. Total = 10; Available = 6; Required = (3)*(3).\n");
  EXPECT_EQ(reasons[1], "a : Consumable resource \"Tapes\" is not defined on this machine.\n");
}

// ---- the cluster query --------------------------------------------------------------------

class ClusterResourceQuery : public AnalysisFixture {
 protected:
  void SetUp() override {
    AnalysisFixture::SetUp();
    std::string admin = files_.write("admin", "default: type = class\n");
    std::string cfg = files_.write("Qorva_config",
                                   "SCHEDULER_TYPE = BACKFILL\n"
                                   "SYSPRIO_THRESHOLD_TO_IGNORE_STEP = 25\n"
                                   "FLOATING_RESOURCES = licA(10) tokens(3)\n"
                                   "SCHEDULE_BY_RESOURCES = licA ConsumableMemory\n"
                                   "ADMIN_FILE = " +
                                       admin + "\n");
    set_ = new ConfigSet();
    set_->get_ref("test");
    ASSERT_EQ(set_->load(cfg.c_str()), 0) << (set_->errors().empty() ? "" : set_->errors()[0].text.c_str());
  }
  void TearDown() override {
    ApiSettings::TEST_override(nullptr);
    set_->rel_ref("test");
    AnalysisFixture::TearDown();
  }
  void target(int port) {
    ApiSettings s;
    s.authenticator = &munge_;
    s.localHost = "127.0.0.1";
    s.cmHost = "127.0.0.1";
    s.cmPort = port;
    s.connectTimeoutMs = 5000;
    ApiSettings::TEST_override(&s);
  }
  ConfigTestFiles files_;
  ConfigSet* set_ = nullptr;
  MungeAuthenticator munge_;
};

TEST_F(ClusterResourceQuery, BringsTheScheduleByListTheFloatingResourcesAndTheThreshold) {
  set_->cluster().set_floating_available({4, 3});
  ScriptedDaemon cm([&](int, NetRecordStream& s) {
    s.decode();
    if (Element::route_decode(s) == nullptr) return false;  // the request, read and dropped
    s.encode();
    RouteWordScope scope(s, routeWord(kOriginNegotiator, kOriginTool, tx::QueryClusters));
    Element* c = &set_->cluster();
    Element* end = Element::allocate_int(0);
    const bool ok = s.route(c) && s.route(end) && s.endofrecord(1);
    end->deallocate();
    return ok;
  });
  target(cm.port());
  std::unique_ptr<QvqConsList> floating = GetClusterFloatingResources();
  EXPECT_EQ(schedule_by_resources_list, (std::vector<string>{"licA", "ConsumableMemory"}));
  EXPECT_EQ(sysprio_threshold, 25);
  ASSERT_NE(floating, nullptr);
  ASSERT_EQ(floating->size(), 1u);  // tokens is not scheduled by
  EXPECT_EQ((*floating)[0].name, "licA");
  EXPECT_EQ(AmountToInt64((*floating)[0].total), 10);
  EXPECT_EQ(AmountToInt64((*floating)[0].available), 4);
}

}  // namespace

namespace {

TEST_F(ClusterResourceQuery, NoCentralManagerEndsTheCommand) {
  // Nothing listens on the port of a daemon that has stopped.
  int port = 0;
  {
    ScriptedDaemon gone([](int, NetRecordStream&) { return false; });
    port = gone.port();
  }
  target(port);
  qvq_active_cm = "cm.example.org";
  // The dying child prints through the standard-error printer, where the death test reads it.
  EXPECT_EXIT(
      {
        Printer::setDefPrinter(Printer());
        GetClusterFloatingResources();
      },
      ::testing::ExitedWithCode(1),
      "qvq: 2512-301 An error occurred while receiving data from the Qorva_negotiator daemon on host cm.example.org");
}

}  // namespace
