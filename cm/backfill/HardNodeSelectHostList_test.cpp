// The backfill scheduler's node selection by host list, in process: the machine map by machine
// mode and schedd version, each node's named machine or the reason an immediate step is told,
// the floating licences of the nodes together, the reservation mode and the adapter windows.
#include "cm/backfill/Hard.h"
#include "cm/backfill/testing/HardNodeSelectFixture.h"

#include <map>
#include <string>
#include <vector>

#include "qvapi/base/version.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/Task.h"

namespace {

using hard_node_select_test::HardNodeSelect;
using qv_test::has;

// ---- the machine map -----------------------------------------------------------------------

// The map leaves out a machine whose mode does not take the job's (batch or interactive), and,
// for a step whose schedd is below version 80 and asks for user-space adapters, every machine
// of version 80 or later.
TEST_F(HardNodeSelect, TheMachineMapJudgesTheMachineModeAndTheScheddVersion) {
  for (const char* h : {"hostB", "hostI", "hostJ"}) onPath(h);
  struct Case {
    const char* what;
    bool interactive;
    std::map<std::string, int> bits;
  } cases[] = {
      {"a batch job", false, {{"hostB", 1}, {"hostI", 0}, {"hostJ", 1}}},
      {"an interactive job", true, {{"hostB", 1}, {"hostI", 1}, {"hostJ", 0}}},
  };
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    cmStep* s = idle(number++, 1, 1, [&k](cmJob* job, cmStep*) {
      if (k.interactive) job->type = Job::INTERACTIVE;
    });
    c_->scheduler()->create_vector_map(s);
    std::map<std::string, int> bits;
    for (const auto& [name, want] : k.bits)
      bits[name] = s->vectorMap().per_node[0].test(machine(name.c_str())->machine_index);
    EXPECT_EQ(bits, k.bits) << log();
    EXPECT_TRUE(has(log(), "create_vector_map: machine hostI mode is interactive\n")) << log();
  }

  cmStep* us = idle(number++, 1, 1, [](cmJob*, cmStep* st) {
    auto* a = new AdapterReq();
    a->usage = AdapterReq::US;
    st->adapterReqs.append(a);
  });
  const std::string line = "create_vector_map: machine hostB of version " + std::to_string(QV_PROTOCOL_VERSION) +
                           " does not serve the user-space adapters of step " + std::string(us->id().c_str()) +
                           " from a schedd of version 79\n";
  c_->scheduler()->create_vector_map(us);
  EXPECT_FALSE(has(log(), line)) << "a schedd of this version";
  machine("hostA")->setLastKnownVersion(79);
  us->vectorMap().recreate = 1;
  c_->scheduler()->create_vector_map(us);
  EXPECT_TRUE(has(log(), line)) << log();
  EXPECT_EQ(us->vectorMap().per_node[0].test(machine("hostB")->machine_index), 0);
}

// ---- host list ------------------------------------------------------------------------------

struct HostListCase {
  const char* name;
  std::vector<const char*> hosts;  // one per node requirement
  bool immediate;
  bool interactive;
  std::vector<const char*> expected;  // the machines in node order; empty: not placed
  const char* explanation;            // a piece of the immediate step's text, or "" for none
};

class HardNodeSelectHostList : public HardNodeSelect, public ::testing::WithParamInterface<HostListCase> {};

TEST_P(HardNodeSelectHostList, EachNodeGetsItsNamedMachineOrTheStepIsTold) {
  const HostListCase& k = GetParam();
  // hostE is configured but its startd never reported: it is not on the server path.
  for (const char* h : {"hostB", "hostC", "hostD", "hostI", "hostJ"}) onPath(h);
  cmStep* s = idle(1, static_cast<int>(k.hosts.size()), 1, [&k](cmJob* job, cmStep* st) {
    for (const char* h : k.hosts) st->host_list.push_back(h);
    if (k.immediate) st->flags |= Step::IMMEDIATE;
    if (k.interactive) job->type = Job::INTERACTIVE;
  });
  s->negotiatorMessage = string();
  std::vector<std::string> want(k.expected.begin(), k.expected.end());
  EXPECT_EQ(select(s, &Hard::schedule_by_hostlist), want) << log();
  const std::string text = s->negotiatorMessage.c_str();
  if (std::string(k.explanation).empty())
    EXPECT_EQ(text, "");
  else
    EXPECT_TRUE(has(text, k.explanation)) << text;
  if (!want.empty()) {
    std::map<std::string, int> nodes;
    for (size_t i = 0; i < want.size(); i++) nodes[want[i]] = static_cast<int>(i);
    EXPECT_EQ(nodesOf(), nodes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HardNodeSelectHostList,
    ::testing::Values(
        // Not the path's order: the host list's.
        HostListCase{"named_machines_in_node_order", {"hostD", "hostB"}, false, false, {"hostD", "hostB"}, ""},
        HostListCase{"not_in_the_cluster_immediate",
                     {"hostB", "hostZ"},
                     true,
                     false,
                     {},
                     "2544-860 Machine hostZ in hostlist is not in the cluster when Step"},
        HostListCase{"not_in_the_cluster_not_immediate", {"hostZ"}, false, false, {}, ""},
        HostListCase{"not_on_the_server_path",
                     {"hostE"},
                     true,
                     false,
                     {},
                     "2544-861 Machine hostE in hostlist is unavailable when Step"},
        HostListCase{"interactive_step_on_a_batch_machine",
                     {"hostJ"},
                     true,
                     true,
                     {},
                     "2544-875 Interactive step cannot run on machine hostJ, machine mode is batch.\n"},
        // Refused, but no catalogued message is given for it.
        HostListCase{"batch_step_on_an_interactive_machine", {"hostI"}, true, false, {}, ""},
        // A failed name makes every later host unplaceable, but the later ones still give
        // their reasons.
        HostListCase{"a_failure_then_another_reason",
                     {"hostZ", "hostE"},
                     true,
                     false,
                     {},
                     "2544-861 Machine hostE in hostlist is unavailable"},
        HostListCase{"the_same_machine_twice", {"hostB", "hostB"}, false, false, {}, ""}),
    [](const ::testing::TestParamInfo<HostListCase>& i) { return std::string(i.param.name); });

// Each node of a host-list step fits the cluster's floating licences alone; together they may
// not, and then no machine is looked at.
class HardNodeSelectFloating : public HardNodeSelect {
 protected:
  std::string extraConfig() const override { return "SCHEDULER_TYPE = BACKFILL\nFLOATING_RESOURCES = licA(10)\n"; }
};

TEST_F(HardNodeSelectFloating, AHostListStepWhoseNodesTogetherAskTooMuchIsNotPlaced) {
  for (const char* h : {"hostB", "hostC"}) onPath(h);
  for (int each : {6, 5}) {
    SCOPED_TRACE(each);
    cmStep* s = idle(each, 2, 1, [each](cmJob*, cmStep* st) {
      st->host_list = {"hostB", "hostC"};
      for (Node* n : st->nodes) {
        auto* t = new Task();
        t->addResourceReq("licA", each);
        n->tasks.append(t);
      }
    });
    const std::vector<std::string> got = select(s, &Hard::schedule_by_hostlist);
    const std::string refused =
        "schedule_by_hostlist: the floating resources of the cluster cannot hold step " + std::string(s->id().c_str());
    if (each == 6) {
      EXPECT_TRUE(got.empty()) << log();
      EXPECT_TRUE(has(log(), refused)) << log();
    } else {
      EXPECT_EQ(got, (std::vector<std::string>{"hostB", "hostC"})) << log();
      EXPECT_FALSE(has(log(), refused)) << log();
    }
  }
}

// A machine with no free starter refuses the step now; the reservation mode asks only whether
// the machine could serve it (mode and adapters), not what runs there.
TEST_F(HardNodeSelect, TheReservationModeSkipsTheResourceAndMachineChecksOnly) {
  cmMachine* hb = onPath("hostB");
  onPath("hostI");
  // hostB's one starter is taken.
  cmStep* busy = idle(3, 1, 1);
  c_->lockQueues("test");
  hb->lockMachine("test");
  c_->assign_step(hb, busy, nullptr);
  hb->unlockMachine("test");
  c_->start_step(busy);
  c_->unlockQueues("test");
  cmStep* s = idle(1, 1, 1, [](cmJob*, cmStep* st) { st->host_list = {"hostB"}; });
  EXPECT_TRUE(select(s, &Hard::schedule_by_hostlist).empty()) << log();
  c_->lockQueues("test");
  EXPECT_EQ(c_->RESserverpath.enqueue(machine("hostB"), nullptr), 1);
  EXPECT_EQ(c_->RESserverpath.enqueue(machine("hostI"), nullptr), 1);
  c_->unlockQueues("test");
  EXPECT_EQ(select(s, &Hard::schedule_by_hostlist, 1), std::vector<std::string>{"hostB"}) << log();
  cmStep* b = idle(2, 1, 1, [](cmJob*, cmStep* st) { st->host_list = {"hostI"}; });
  EXPECT_TRUE(select(b, &Hard::schedule_by_hostlist, 1).empty()) << "the mode still counts";
}

// A named machine whose switch adapter has no free window refuses the step; only an immediate
// step is told (2544-867, adapter form). With a free window the machine takes it.
TEST_F(HardNodeSelect, ANamedMachineWithoutAFreeWindowTellsAnImmediateStep) {
  const struct {
    std::vector<int> windows;
    bool immediate;
    bool placed;
  } cases[] = {{{}, true, false}, {{}, false, false}, {{4}, true, true}};
  int number = 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.windows.size()) + (k.immediate ? " window(s), immediate" : " window(s)"));
    const std::string host = "host" + std::string(1, static_cast<char>('B' + number - 1));
    cmMachine* m = onPath(host.c_str());
    auto* sn0 = new QvSwitchAdapter("sn0", "switch");
    sn0->windowIds().setWindows(k.windows);
    m->addAdapter(sn0);  // the machine's list holds the only reference
    cmStep* s = idle(number++, 1, 1, [&](cmJob*, cmStep* st) {
      st->host_list = {string(host.c_str())};
      if (k.immediate) st->flags |= Step::IMMEDIATE;
      auto* r = new AdapterReq();
      r->network = "switch";
      r->usage = AdapterReq::US;
      st->adapterReqs.append(r);
    });
    s->negotiatorMessage = string();
    EXPECT_EQ(select(s, &Hard::schedule_by_hostlist),
              k.placed ? std::vector<std::string>{host} : std::vector<std::string>{})
        << log();
    const std::string told = "2544-867 Machine " + host + " does not have free adapter to run the Step " +
                             std::string(s->id().c_str()) + ".\n";
    EXPECT_EQ(has(s->negotiatorMessage.c_str(), told), k.immediate && !k.placed) << s->negotiatorMessage.c_str();
    EXPECT_EQ(has(log(), "Adapter check fails in machine " + host + " for step " + std::string(s->id().c_str())),
              !k.placed)
        << log();
  }
}

// Through the cycle: the step starts on its named machines, each under its node.
TEST_F(HardNodeSelect, ACycleStartsAHostListStepOnItsNamedMachines) {
  for (const char* h : {"hostB", "hostC", "hostD"}) onPath(h);
  cmStep* s = idle(1, 2, 1, [](cmJob*, cmStep* st) { st->host_list = {"hostD", "hostC"}; });
  c_->scheduler()->do_dispatching();
  ASSERT_TRUE(started(s)) << log();
  EXPECT_EQ(usages(s->nodes.at(0)), std::vector<std::string>{"hostD"});
  EXPECT_EQ(usages(s->nodes.at(1)), std::vector<std::string>{"hostC"});
  EXPECT_EQ(machine("hostB")->steps_running, 0);
}

}  // namespace
