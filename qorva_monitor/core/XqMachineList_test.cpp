#include "qorva_monitor/core/XqMachineList.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "qorva_monitor/core/XqConfig.h"
#include "qorva_monitor/core/XqDprintf.h"
#include "qorva_monitor/core/XqJobList.h"
#include "qorva_monitor/core/XqParams.h"
#include "qorva_monitor/core/XqQueryParms.h"
#include "qvapi/api/DataHandles.h"
#include "qvapi/api/qvapi.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/Job.h"

namespace {

std::string g_out;

struct MachineSpec {
  const char* name;
  const char* startd = "Idle";
  int running = 0;
  int schedd = 0;
};

QvMachine* makeMachine(const MachineSpec& spec) {
  QvMachine* m = new QvMachine(string(spec.name));
  m->get_ref("test");
  m->set_cpus(4);
  m->set_load_average(0.5);
  m->set_keyboard_idle(120);
  m->set_architecture("x86_64");
  m->set_opsys("Linux");
  m->set_startd_state(spec.startd);
  m->set_startd_running(spec.running);
  m->set_schedd_state(spec.schedd);
  m->set_schedd_counts(7, 2, 5, 0);
  m->set_starters(3, spec.running);
  m->set_disk(1000);
  m->set_real_memory(2048);
  m->set_swap_space(4096);
  m->set_custom_metric(9);
  return m;
}

// A scripted machine query: the objects given (or, for a one-host request, that host's), live
// for the answer's life; the requests are recorded.
class ScriptedMachines : public XqQuerySource {
 public:
  ~ScriptedMachines() override {
    for (Context* e : objects) e->rel_ref("test");
  }
  QV_ELEMENT query(int) override {
    ++queries;
    return failQuery ? nullptr : this;
  }
  int setRequest(QV_ELEMENT, int request, char** list, int filter) override {
    std::string words;
    lastHost.clear();
    for (char** p = list; p != nullptr && *p != nullptr; ++p) {
      words += std::string(" ") + *p;
      lastHost = *p;
    }
    requests.push_back(std::to_string(request) + words + " /" + std::to_string(filter));
    return 0;
  }
  QV_ELEMENT getObjs(QV_ELEMENT, int, const char* h, int* count, int* err) override {
    host = h != nullptr ? h : "";
    *err = error;
    answer.clear();
    if (!lastHost.empty()) {
      auto it = byHost.find(lastHost);
      if (it == byHost.end())
        *err = QUERY_NOTHING;
      else
        answer.push_back(it->second);
    } else {
      answer = objects;
    }
    if (*err != 0) answer.clear();
    for (Context* e : answer) data_handles::add(e, this);
    *count = static_cast<int>(answer.size());
    next = 0;
    return nextObj(this);
  }
  QV_ELEMENT nextObj(QV_ELEMENT) override { return next < answer.size() ? answer[next++] : nullptr; }
  int deallocate(QV_ELEMENT) override {
    data_handles::forgetOwner(this);
    return 0;
  }
  int administrator(QV_ELEMENT) override { return admin; }

  void add(Context* e) { objects.push_back(e); }

  std::vector<Context*> objects;
  std::map<std::string, Context*> byHost;
  std::vector<Context*> answer;
  size_t next = 0;
  bool failQuery = false;
  int error = 0;
  int admin = 0;
  int queries = 0;
  std::vector<std::string> requests;
  std::string lastHost, host;
};

class RecordingHooks : public XqMachineListHooks {
 public:
  void sensitizeAdmin(int on) override { calls.push_back("admin " + std::to_string(on)); }
  void scheduleHostRefresh(int ms) override { calls.push_back("refresh " + std::to_string(ms)); }
  void reconfigure() override { calls.push_back("reconfigure"); }
  std::vector<std::string> calls;
};

class XqMachineListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_out.clear();
    xq_set_output_routine([](char* piece) { g_out += piece; });
    saved_ = DebugFlags;
    DebugFlags = {static_cast<uint32_t>(D_ALWAYS | D_NOHEADER), 0};
    xq_set_query_source(&source_);
    xq_set_machine_list_hooks(&hooks_);
    config_info = XqConfigInfo();
    config_info.cm_host = "cm1";
    this_user = XqUser();
    CM_connected = "cm1";
    Override_Host = "";
    HostSelectionParameters = 8;
    XCluster = "";
  }
  void TearDown() override {
    // A good refresh leaves the connection state as it was at start.
    source_.error = 0;
    source_.failQuery = false;
    cmdStatusList();
    xq_set_query_source(nullptr);
    xq_set_machine_list_hooks(nullptr);
    xq_set_output_routine(nullptr);
    DebugFlags = saved_;
    cmd_WholeStatusList.clear();
    cmd_StatusList.clear();
    MachineList.clear();
    config_info = XqConfigInfo();
    XCluster = "";
    HostSelectionParameters = 8;
  }
  static std::vector<std::string> names(const std::vector<gui_status_line*>& rows) {
    std::vector<std::string> out;
    for (const gui_status_line* r : rows) out.push_back(std::string(r->name.c_str()) + (r->placeholder ? "*" : ""));
    return out;
  }
  std::vector<std::string> whole() const {
    std::vector<gui_status_line*> rows;
    for (const auto& r : cmd_WholeStatusList) rows.push_back(r.get());
    EXPECT_EQ(cmd_NallMachines, static_cast<int>(rows.size()));
    return names(rows);
  }
  std::vector<std::string> visible() const {
    EXPECT_EQ(cmd_Nmachines, static_cast<int>(cmd_StatusList.size()));
    return names(cmd_StatusList);
  }

  static std::vector<std::string> plainNames() {
    std::vector<std::string> out;
    for (const string& s : MachineList) out.emplace_back(s.c_str());
    return out;
  }

  ScriptedMachines source_;
  RecordingHooks hooks_;
  XqDebugFlags saved_{};
};

TEST_F(XqMachineListTest, RowFieldsComeFromTheMachine) {
  source_.add(makeMachine({"node1", "Drain", 2, 2}));
  source_.add(makeMachine({"node2", "Drain", 0, 7}));
  config_info.mcluster_name = "east";
  cmdStatusList();
  ASSERT_EQ(whole(), (std::vector<std::string>{"node1", "node2"}));
  const gui_status_line& a = *cmd_WholeStatusList[0];
  EXPECT_STREQ(a.startd_state.c_str(), "Draining");  // Drain while running jobs
  EXPECT_STREQ(status_shorten(a.startd_state.c_str()), "Drning");
  EXPECT_STREQ(a.schedd_state.c_str(), "Draining");
  EXPECT_EQ(a.schedd_avail, 1);
  EXPECT_EQ(a.startd_avail, 1);
  EXPECT_EQ(a.cpus, 4);
  EXPECT_EQ(a.schedd_queued, 7);
  EXPECT_EQ(a.schedd_running, 2);
  EXPECT_EQ(a.startd_running, 2);
  EXPECT_DOUBLE_EQ(a.load_average, 0.5);
  EXPECT_EQ(a.keyboard_idle, 120);
  EXPECT_STREQ(a.arch.c_str(), "x86_64");
  EXPECT_STREQ(a.opsys.c_str(), "Linux");
  EXPECT_EQ(a.max_tasks, 3);
  EXPECT_EQ(a.window_count, -1);
  EXPECT_EQ(a.free_disk, 1000);
  EXPECT_EQ(a.memory, 2048);
  EXPECT_EQ(a.swap, 4096);
  EXPECT_EQ(a.custom, 9);
  EXPECT_STREQ(a.cluster.c_str(), "east");
  const gui_status_line& b = *cmd_WholeStatusList[1];
  EXPECT_STREQ(b.startd_state.c_str(), "Drained");  // Drain with no jobs
  EXPECT_STREQ(b.schedd_state.c_str(), "Down");
  EXPECT_EQ(b.schedd_avail, 0);
  EXPECT_EQ(source_.requests, std::vector<std::string>{"1 /1"});
  EXPECT_EQ(source_.host, "cm1");
  EXPECT_EQ(g_out, "");
  EXPECT_EQ(plainNames(), (std::vector<std::string>{"node1", "node2"}));
}

TEST(XqMachineStates, Abbreviations) {
  const struct {
    const char* state;
    const char* shown;
  } cases[] = {{nullptr, "(?\?\?)"},      {"", "(?\?\?)"},        {"Avail", "Avail"},     {"Running", "Run"},
               {"running", "Run"},        {"Busy", "Busy"},       {"Suspend", "Suspnd"},  {"Killed", "Kill"},
               {"Checkpointing", "Ckpt"}, {"Idle", "Idle"},       {"DOWN", "Down"},       {"None", "None"},
               {"Flush", "Flush"},        {"Drained", "Drned"},   {"Draining", "Drning"}, {"Reserved", "Resrvd"},
               {"Drain", "(?\?\?)"},      {"Sideways", "(?\?\?)"}};
  for (const auto& c : cases) EXPECT_STREQ(status_shorten(c.state), c.shown) << (c.state ? c.state : "null");
}

struct SelectCase {
  int code;
  std::vector<std::string> shown;
};

TEST_F(XqMachineListTest, SelectionsKeepTheVisibleRows) {
  const MachineSpec specs[] = {{"a", "Down"},    {"b", "Idle"},     {"c", "Flush"},  {"d", "Suspend"},
                               {"e", "Drained"}, {"f", "Draining"}, {"g", "Running"}};
  for (const MachineSpec& s : specs) source_.add(makeMachine(s));
  static_cast<QvMachine*>(source_.objects[6])->set_opsys("AIX");
  static_cast<QvMachine*>(source_.objects[1])->set_architecture("ppc64");
  config_info.machines = {"a", "z"};  // z is configured but not reported
  HostOpSysSelectionString = "AIX";
  HostArchSelectionString = "ppc64";
  const SelectCase cases[] = {
      {1, {"a", "z*"}},
      {2, {"b", "c", "d", "e", "f", "g"}},
      {3, {"c"}},
      {4, {"d"}},
      {5, {"e", "f"}},
      {6, {"c", "d", "e", "f"}},
      {7, {"a", "b", "g"}},  // Flush is an administrator's state: hidden
      {8, {"a", "b", "c", "d", "e", "f", "g", "z*"}},
      {9, {"g"}},
      {10, {"b"}},
      {42, {"a", "b", "c", "d", "e", "f", "g"}},
  };
  for (const SelectCase& c : cases) {
    SCOPED_TRACE(c.code);
    HostSelectionParameters = c.code;
    cmdStatusList();
    EXPECT_EQ(visible(), c.shown);
    EXPECT_EQ(whole(), (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "z*"}));
  }
}

TEST_F(XqMachineListTest, UnreportedMachinesBecomePlaceholders) {
  source_.add(makeMachine({"node2"}));
  source_.add(makeMachine({"Node1"}));
  config_info.machines = {"node1", "node3", "node2"};
  cmdStatusList();
  EXPECT_EQ(whole(), (std::vector<std::string>{"Node1", "node2", "node3*"}));
  const gui_status_line& p = *cmd_WholeStatusList[2];
  EXPECT_STREQ(p.startd_state.c_str(), "Down");
  EXPECT_STREQ(p.schedd_state.c_str(), "Down");
  EXPECT_STREQ(p.arch.c_str(), "(Unknown)");
  EXPECT_STREQ(p.opsys.c_str(), "(Unknown)");
  EXPECT_EQ(p.window_count, -1);
  EXPECT_EQ(p.cpus, 0);
  // The name list the machine patterns are matched against.
  EXPECT_EQ(plainNames(), (std::vector<std::string>{"Node1", "node2", "node3"}));
}

TEST_F(XqMachineListTest, ARemoteClusterGetsNoPlaceholders) {
  source_.add(makeMachine({"r1"}));
  config_info.machines = {"node1"};
  config_info.mcluster_name = "east";
  XCluster = "west";
  cmdStatusList();
  EXPECT_EQ(whole(), std::vector<std::string>{"r1"});
  EXPECT_STREQ(cmd_WholeStatusList[0]->cluster.c_str(), "west");
}

TEST_F(XqMachineListTest, AnUnreachableCentralManagerReconfiguresOnceThenRetriesLater) {
  config_info.machines = {"node1"};
  source_.error = QUERY_NO_CONNECTION;
  cmdStatusList();
  EXPECT_EQ(g_out,
            "2539-058 Error receiving machine data.\n"
            "2539-049 Could not connect to the central manager on cm1. Will reconfig xqorva and retry.\n");
  EXPECT_EQ(hooks_.calls, (std::vector<std::string>{"reconfigure", "refresh 5000"}));
  // The first central manager stands in for the cluster, with every configured machine.
  EXPECT_EQ(whole(), (std::vector<std::string>{"cm1*", "node1*"}));

  g_out.clear();
  hooks_.calls.clear();
  source_.failQuery = true;  // no query object at all is the same case
  cmdStatusList();
  EXPECT_EQ(g_out,
            "2539-058 Error receiving machine data.\n"
            "2539-050 Could not connect to the central manager on cm1. Will retry later.\n");
  EXPECT_TRUE(hooks_.calls.empty());

  // Reached again, then lost again: one more reconfiguration.
  source_.failQuery = false;
  source_.error = 0;
  source_.add(makeMachine({"node1"}));
  cmdStatusList();
  EXPECT_EQ(whole(), std::vector<std::string>{"node1"});
  g_out.clear();
  source_.error = QUERY_NO_CONNECTION;
  cmdStatusList();
  EXPECT_NE(g_out.find("2539-049"), std::string::npos) << g_out;
  EXPECT_EQ(hooks_.calls, (std::vector<std::string>{"reconfigure", "refresh 5000"}));
}

TEST_F(XqMachineListTest, OtherFailuresAreReportedWithoutReconfiguring) {
  source_.error = QUERY_BAD_ANSWER;
  cmdStatusList();
  EXPECT_EQ(g_out, "2539-058 Error receiving machine data.\n");
  source_.error = QUERY_NOTHING;
  g_out.clear();
  cmdStatusList();
  EXPECT_EQ(g_out, "");
  EXPECT_TRUE(hooks_.calls.empty());
}

TEST_F(XqMachineListTest, AMachineThatCannotBeReadEndsTheReading) {
  source_.add(makeMachine({"a"}));
  Job* notAMachine = new Job();
  notAMachine->get_ref("test");
  source_.add(notAMachine);
  source_.add(makeMachine({"c"}));
  config_info.machines = {"a", "c"};
  cmdStatusList();
  EXPECT_EQ(g_out, "2539-047 Cannot read machine information from central manager.\n");
  EXPECT_EQ(whole(), (std::vector<std::string>{"a", "c*"}));
}

TEST_F(XqMachineListTest, HxsecAdministratorFollowsTheCentralManager) {
  source_.add(makeMachine({"a"}));
  config_info.sec_mechanism = "hxsec";
  config_info.is_admin = Is_Tovlan_Administrator = this_user.is_admin = 1;
  source_.admin = 0;
  cmdStatusList();
  EXPECT_EQ(Is_Tovlan_Administrator, 0);
  EXPECT_EQ(config_info.is_admin, 0);
  EXPECT_EQ(this_user.is_admin, 0);
  EXPECT_EQ(hooks_.calls, std::vector<std::string>{"admin 0"});
  cmdStatusList();  // unchanged: the menus are left alone
  EXPECT_EQ(hooks_.calls, std::vector<std::string>{"admin 0"});

  // Without HXSEC the configuration's answer stands.
  config_info.sec_mechanism = "";
  config_info.is_admin = 1;
  cmdStatusList();
  EXPECT_EQ(config_info.is_admin, 1);
}

TEST_F(XqMachineListTest, ClassesForTheDrainAndResumeDialogs) {
  QvMachine* m = makeMachine({"node1"});
  std::vector<QvMachine::RunClassView> classes(3);
  classes[0].name = "small";
  classes[1].name = "No_Class";
  classes[2].name = "big";
  for (auto& c : classes) c.slots = 1;
  m->set_run_class_views(classes);
  m->set_drained_classes({"big"});
  QvMachine* bare = makeMachine({"node2"});
  source_.objects.push_back(m);
  source_.objects.push_back(bare);
  source_.byHost = {{"node1", m}, {"node2", bare}};

  std::vector<string> list;
  EXPECT_EQ(cmdClassSelection(115, {"node1"}, list), 0);
  std::vector<std::string> got;
  for (const string& s : list) got.emplace_back(s.c_str());
  EXPECT_EQ(got, (std::vector<std::string>{"small", "No_Class"}));

  list.clear();
  EXPECT_EQ(cmdClassSelection(116, {"node1"}, list), 0);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_STREQ(list[0].c_str(), "big");

  // A machine without run classes, and one the central manager does not know.
  list.clear();
  EXPECT_NE(cmdClassSelection(115, {"node2", "ghost", "node1"}, list), 0);
  EXPECT_EQ(g_out,
            "2539-063 Could not get class information for node2.\n"
            "2539-063 Could not get class information for ghost.\n");
  EXPECT_EQ(list.size(), 2u);  // node1's still appended
  EXPECT_EQ(source_.requests.back(), "64 node1 /0");
}

}  // namespace
