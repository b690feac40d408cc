// gtest and the model first: the X headers define None and Status, names both use.
#include <gtest/gtest.h>

#include "qvapi/model/Credential.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Step.h"

#include "qorva_monitor/ui/XqMainWindow.h"

#include <Xm/List.h>
#include <Xm/Xm.h>
#include <X11/Shell.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "qorva_monitor/core/XqConfig.h"
#include "qorva_monitor/core/XqDprintf.h"
#include "qorva_monitor/core/XqFormat.h"
#include "qorva_monitor/core/XqJobList.h"
#include "qorva_monitor/core/XqMachineList.h"
#include "qorva_monitor/core/XqParams.h"
#include "qorva_monitor/core/XqQueryParms.h"
#include "qorva_monitor/ui/XqStartup.h"
#include "qorva_monitor/ui/XqToolkit.h"
#include "qorva_monitor/ui/testing/XvfbDisplay.h"
#include "qvapi/api/DataHandles.h"
#include "qvapi/api/Query.h"
#include "qvapi/api/qvapi.h"
#include "qvapi/machine/QvMachine.h"

namespace {

// Gathers the pieces that the output routine set in SetUp receives. Tests compare it as a whole
// string, so they clear it before a step whose messages they want alone.
std::string g_out;

// The state goes unchanged to Step::setState. In these tests 3 counts as running and 0 as not
// running, which the selection cases depend on. The default group lets most specs name four
// values.
struct JobSpec {
  const char* host;
  int number;
  const char* owner;
  int state;
  const char* group = "staff";
};

// The job comes back with one reference held under the tag "test", which ScriptedAnswers::clear
// gives back under the same tag. Its single step is numbered 0, so host "vm" and number 1 are
// listed as vm.1.0.
Job* makeJob(const JobSpec& spec) {
  Job* job = new Job();
  job->get_ref("test");
  job->setScheddHost(spec.host);
  job->setNumber(spec.number);
  job->name = "job";
  job->queueDate = 1767434040;
  Credential* c = new Credential();
  c->userName = spec.owner;
  // Deliberately unlike the step's group below: the case with filter 12 and "grpB" finds its job
  // through stepVars().group, so a selection by the credential's group would fail there.
  c->groupName = "unixgrp";
  job->setCredential(c);
  Step* s = new Step();
  s->setNumber(0);
  s->setName("0");
  s->setState(spec.state);
  s->userPriority = 50;
  s->stepVars().jobClass = "small";
  s->stepVars().group = spec.group;
  job->addStep(s);
  return job;
}

// As with makeJob, the reference taken here belongs to the ScriptedAnswers vector the machine is
// put in, and its clear releases it.
QvMachine* makeMachine(const char* name, const char* startd) {
  QvMachine* m = new QvMachine(string(name));
  m->get_ref("test");
  m->set_cpus(4);
  m->set_architecture("x86_64");
  m->set_opsys("Linux");
  m->set_startd_state(startd);
  m->set_schedd_counts(3, 1, 5, 0);
  return m;
}

// Scripted answers for both lists: job queries (kind 0) answer the jobs, machine queries
// (kind 1) the machines; each kind has its own error. Requests are recorded as
// "<flags> <words> /<filter>".
class ScriptedAnswers : public XqQuerySource {
 public:
  ~ScriptedAnswers() override { clear(); }
  // References must go back before the vectors are emptied, as the pointers are all there is to
  // find the objects by. A test that swaps its jobs midway calls this first, since assigning a new
  // list releases nothing.
  void clear() {
    for (Context* e : jobs) e->rel_ref("test");
    for (Context* e : machines) e->rel_ref("test");
    jobs.clear();
    machines.clear();
  }
  // The handle is just the address of one of two members, so getObjs can tell the kind by
  // comparing pointers and nothing has to be allocated or freed.
  QV_ELEMENT query(int kind) override {
    kinds.push_back(kind);
    return kind == 0 ? static_cast<void*>(&jobTag_) : static_cast<void*>(&machineTag_);
  }
  int setRequest(QV_ELEMENT, int request, char** list, int filter) override {
    std::string words;
    // The list ends at a null pointer and may itself be null. Request 8 with alice and bob and
    // filter 2 is recorded as "8 alice bob /2"; request 1 without a list as "1 /2".
    for (char** p = list; p != nullptr && *p != nullptr; ++p) words += std::string(" ") + *p;
    requests.push_back(std::to_string(request) + words + " /" + std::to_string(filter));
    return 0;
  }
  QV_ELEMENT getObjs(QV_ELEMENT q, int, const char*, int* count, int* err) override {
    const bool isJobs = q == &jobTag_;
    *err = isJobs ? jobError : machineError;
    // The old answer is dropped before the error is looked at, so a scripted failure yields a
    // count of 0 and a null first object, whatever the jobs or machines vectors hold.
    answer.clear();
    if (*err == 0) answer = isJobs ? jobs : machines;
    // Each object is registered under the query's handle; deallocate passes the same handle to
    // forgetOwner, so the two calls pair up per query.
    for (Context* e : answer) data_handles::add(e, q);
    *count = static_cast<int>(answer.size());
    next = 0;
    return nextObj(q);
  }
  // The handle is ignored: one cursor serves both kinds, so an answer has to be read to its end
  // before getObjs is called for another query.
  QV_ELEMENT nextObj(QV_ELEMENT) override { return next < answer.size() ? answer[next++] : nullptr; }
  int deallocate(QV_ELEMENT q) override {
    data_handles::forgetOwner(q);
    return 0;
  }
  int administrator(QV_ELEMENT) override { return 0; }

  // The references belong to jobs and machines; answer merely borrows their pointers for the query
  // in progress.
  std::vector<Context*> jobs, machines, answer;
  size_t next = 0;
  int jobError = 0, machineError = 0;
  std::vector<int> kinds;
  std::vector<std::string> requests;

 private:
  // Their addresses are what counts, the values are not read.
  int jobTag_ = 0, machineTag_ = 0;
};

// Timers that fire only when the test says so.
class FakeTimers : public XqTimerSource {
 public:
  unsigned long add(int ms, std::function<void()> fn) override {
    // Ids start at 1 and are not reused, so 0 stays free to mean "no timer", as the checks on
    // TEST_job_timer and TEST_host_timer expect. The interval is stored but no clock runs.
    pending[++last] = {ms, std::move(fn)};
    return last;
  }
  // Erasing an id that has fired or was never given does nothing.
  void remove(unsigned long id) override { pending.erase(id); }
  // Runs the pending timer id (as the toolkit would when it is due).
  void fire(unsigned long id) {
    auto it = pending.find(id);
    ASSERT_NE(it, pending.end()) << "no pending timer " << id;
    // The callback is moved out and its entry erased before it runs, because it may arm a new
    // timer. Otherwise the 75 second test would find the old entry beside the new one instead of
    // {75000} alone.
    std::function<void()> fn = std::move(it->second.fn);
    pending.erase(it);
    fn();
  }
  // The intervals of the pending timers, in the order they were set.
  std::vector<int> intervals() const {
    std::vector<int> out;
    for (const auto& [id, t] : pending) out.push_back(t.ms);
    return out;
  }
  struct Timer {
    int ms;
    std::function<void()> fn;
  };
  // The map iterates by id and ids only grow, which is what gives intervals() its order of
  // setting.
  std::map<unsigned long, Timer> pending;
  unsigned long last = 0;
};

int g_reconfigures = 0;

// The main window code keeps its lists, selections and timers in globals, so SetUp puts each into
// a known state and TearDown undoes it; no test may count on what another left.
class XqMainWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed toolkit start leaves shell_ null, which TearDown takes as the sign that
    // there is nothing to undo.
    if (!xqtest::xvfb_available()) GTEST_SKIP() << "Xvfb is not installed";
    std::string why;
    ASSERT_TRUE(xqtest::open_toolkit(&why)) << why;
    g_out.clear();
    saved_ = DebugFlags;
    DebugFlags = {static_cast<uint32_t>(D_ALWAYS | D_NOHEADER), 0};
    // A shell of its own lets TearDown destroy the window with one call while toplevel stays for
    // the next test.
    shell_ = XtVaCreatePopupShell("main_window_test", topLevelShellWidgetClass, toplevel, nullptr);
    tkBuildMainWindow("main", shell_);
    xq_set_output_routine([](char* piece) { g_out += piece; });
    xq_set_query_source(&source_);
    xq_set_timer_source(&timers_);
    xq_install_main_window_hooks();
    g_reconfigures = 0;
    TEST_set_reconfigure([] { ++g_reconfigures; });
    TEST_reset_main_window();
    config_info = XqConfigInfo();
    config_info.cm_host = "cm1";
    this_user = XqUser();
    CM_connected = "cm1";
    Query_Host = Override_Host = "";
    MyUserName = "alice";
    xq_clear_query_parms();
    // Without a job sort key the job pane keeps the order of the answer, as the expected vm.5,
    // vm.1, vm.2 shows. Machines are listed by name even so: node2, node1 comes out as node1,
    // node2.
    JobSortParametersPrimary = JobSortParametersSecondary = XQ_NO_SORT;
    MachineSortParametersPrimary = MachineSortParametersSecondary = XQ_NO_SORT;
    xq_set_columns(XqAppResources());
  }
  void TearDown() override {
    if (shell_ == nullptr) return;
    // A good machine refresh leaves the data side's connection state as it was at start.
    source_.machineError = 0;
    cmdStatusList();
    TEST_reset_main_window();
    TEST_set_reconfigure(nullptr);
    xq_set_machine_list_hooks(nullptr);
    // The query and timer sources are members of this fixture, so the globals must let go of them
    // before it is destroyed. This comes after cmdStatusList, which still needs the scripted
    // answers.
    xq_set_timer_source(nullptr);
    xq_set_query_source(nullptr);
    xq_set_output_routine(nullptr);
    DebugFlags = saved_;
    XtDestroyWidget(shell_);
    // The widgets went with the shell; these globals would otherwise point to destroyed widgets.
    job_status = machine_status = job_header = machine_header = nullptr;
    message_area = MessageArea{};
    cmd_ProcList.clear();
    cmd_ProcStrings.clear();
    cmd_Nprocs = 0;
    cmd_WholeStatusList.clear();
    cmd_StatusList.clear();
    cmd_StatusStrings.clear();
    cmd_Nmachines = cmd_NallMachines = 0;
    MachineList.clear();
    config_info = XqConfigInfo();
    JobSelectionParameters = 0;
    JobUserSelectionString = JobHostSelectionString = JobGroupSelectionString = "";
    xq_clear_query_parms();
  }

  static std::vector<std::string> items(Widget list) {
    int count = 0;
    XmStringTable table = nullptr;
    // The table still belongs to the list widget and must not be freed or kept, unlike the text
    // made from each item below.
    XtVaGetValues(list, XmNitemCount, &count, XmNitems, &table, nullptr);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
      char* text = nullptr;
      XmStringGetLtoR(table[i], const_cast<char*>(XmFONTLIST_DEFAULT_TAG), &text);
      out.emplace_back(text != nullptr ? text : "");
      XtFree(text);
    }
    return out;
  }
  // Splitting at white space frees the expectations from column widths and padding.
  static std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
  }
  // The first two words (id and owner, or name and schedd state) of each item.
  static std::vector<std::string> heads(Widget list) {
    std::vector<std::string> out;
    for (const std::string& item : items(list)) {
      std::vector<std::string> w = words(item);
      // A line with fewer than two words is kept whole, so a failed comparison shows what was
      // really listed.
      out.push_back(w.size() >= 2 ? w[0] + " " + w[1] : item);
    }
    return out;
  }
  static std::vector<int> selected(Widget list) {
    int* positions = nullptr;
    int count = 0;
    std::vector<int> out;
    // Motif counts positions from 1 and hands over the array only when it returns True; the caller
    // then has to free it.
    if (XmListGetSelectedPos(list, &positions, &count)) {
      out.assign(positions, positions + count);
      XtFree(reinterpret_cast<char*>(positions));
    }
    return out;
  }

  Widget shell_ = nullptr;
  ScriptedAnswers source_;
  FakeTimers timers_;
  XqDebugFlags saved_{};
};

TEST_F(XqMainWindowTest, JobRefreshShowsTheSortedLinesInTheJobPane) {
  // The jobs are given in the wrong order, bob before alice, so that the expected order can only
  // come from the sort.
  source_.jobs = {makeJob({"vm", 2, "bob", 3}), makeJob({"vm", 1, "alice", 0})};
  JobSortParametersPrimary = 0;  // by owner
  JobRefresh();
  EXPECT_EQ(heads(job_status), (std::vector<std::string>{"vm.1.0 alice", "vm.2.0 bob"}));
  // Each item is the row's line as the formatter makes it (the heading's columns).
  std::vector<std::string> shown = items(job_status);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0], std::string(format_proc_gui(cmd_ProcList[0].get()).c_str()));
  EXPECT_EQ(g_out, "");
}

// The first refresh takes the selection from the resources (the words standing for the login
// name, host and default group resolved); later refreshes ask the same.
struct SelectionCase {
  int filter;
  const char* name;
  const char* group;
  std::vector<std::string> requests;  // of the first refresh
  std::vector<std::string> shown;     // ids and owners listed
};

TEST_F(XqMainWindowTest, FirstRefreshResolvesTheSelectionFromTheResources) {
  // The scripted source ignores the requested names, so shown tells what is filtered after the
  // query. With filter 1 and "bob carol" the request names two users, all three jobs come back,
  // and bob's running job is dropped: alice and carol remain. Running and group selections ask for
  // everything with request 1 and pick rows afterwards.
  const SelectionCase cases[] = {
      {9, "yourname", "yourgroup", {"1 /2"}, {"vm.1.0 alice", "vm.2.0 bob", "vm.3.0 carol"}},
      {2, "yourname", "yourgroup", {"8 alice /2"}, {"vm.1.0 alice", "vm.2.0 bob", "vm.3.0 carol"}},
      {1, "bob carol", "yourgroup", {"8 bob carol /2"}, {"vm.1.0 alice", "vm.3.0 carol"}},  // not running
      {7, "bob", "yourgroup", {"1 /2"}, {"vm.2.0 bob"}},                                    // running, whoever owns it
      {6, "bob", "yourgroup", {"1 /2"}, {"vm.1.0 alice", "vm.2.0 bob", "vm.3.0 carol"}},    // 6 becomes 9
      {12, "yourname", "grpB", {"1 /2"}, {"vm.2.0 bob"}},                                   // group pattern
  };
  for (const SelectionCase& c : cases) {
    SCOPED_TRACE("filter " + std::to_string(c.filter));
    // Each case needs a new "first refresh", since the resources are resolved just once after a
    // reset.
    TEST_reset_main_window();
    source_.clear();
    source_.requests.clear();
    source_.jobs = {makeJob({"vm", 1, "alice", 0}), makeJob({"vm", 2, "bob", 3, "grpB"}),
                    makeJob({"vm", 3, "carol", 0})};
    XqJobSelectionResources r;
    r.job_filter = c.filter;
    r.job_select_name = c.name;
    r.job_select_group = c.group;
    Main_Init_Job_Selection(r);
    JobRefresh();
    EXPECT_EQ(source_.requests, c.requests);
    EXPECT_EQ(heads(job_status), c.shown);
    EXPECT_EQ(JobSelectionPrevious, c.filter == 6 ? 9 : c.filter);
    source_.requests.clear();
    JobRefresh();
    EXPECT_EQ(source_.requests, c.requests) << "the second refresh asks what the first did";
  }
}

TEST_F(XqMainWindowTest, AFirstSelectionThatDoesNotParseEndsOnlyTheFirstRefresh) {
  MyUserName = "";
  source_.jobs = {makeJob({"vm", 1, "alice", 0})};
  XqJobSelectionResources r;
  r.job_filter = 0;  // running jobs of the user: no user to ask for
  r.job_select_name = "";
  Main_Init_Job_Selection(r);
  JobRefresh();
  EXPECT_TRUE(source_.kinds.empty()) << "no query for a selection that did not parse";
  EXPECT_TRUE(items(job_status).empty());
  JobRefresh();
  // One job query in all: the first refresh sent none, the second went ahead although the
  // selection had not changed.
  EXPECT_EQ(source_.kinds, (std::vector<int>{0}));
}

TEST_F(XqMainWindowTest, AFailedJobQueryKeepsTheLinesAndTheirSelection) {
  source_.jobs = {makeJob({"vm", 1, "alice", 0}), makeJob({"vm", 2, "bob", 3})};
  JobRefresh();
  // Position 2 is bob's job; False keeps the list from calling its selection callbacks.
  XmListSelectPos(job_status, 2, False);
  const std::vector<std::string> before = items(job_status);
  source_.jobError = QUERY_NO_CONNECTION;
  JobRefresh();
  EXPECT_EQ(g_out, "Error receiving job data.\n");
  EXPECT_EQ(items(job_status), before);
  EXPECT_EQ(selected(job_status), (std::vector<int>{2}));
  // The rows behind the kept lines are still there for the actions.
  ASSERT_EQ(cmd_ProcList.size(), 2u);
  EXPECT_STREQ(cmd_ProcList[1]->owner.c_str(), "bob");

  // The next good answer replaces the lines; the selected job stays selected where it now is.
  source_.jobError = 0;
  source_.clear();
  // A job is put in front so that bob moves from position 2 to 3. A selection restored by position
  // would land on alice.
  source_.jobs = {makeJob({"vm", 5, "zed", 0}), makeJob({"vm", 1, "alice", 0}), makeJob({"vm", 2, "bob", 3})};
  JobRefresh();
  EXPECT_EQ(heads(job_status), (std::vector<std::string>{"vm.5.0 zed", "vm.1.0 alice", "vm.2.0 bob"}));
  EXPECT_EQ(selected(job_status), (std::vector<int>{3}));
}

TEST_F(XqMainWindowTest, HostRefreshShowsEveryMachineFromTheFirstCall) {
  source_.machines = {makeMachine("node2", "Idle"), makeMachine("node1", "Down")};
  HostSelectionParameters = 2;  // not down: the first refresh selects all instead
  HostRefresh();
  // 8 is the number the "All" entry of the machine Select menu passes.
  EXPECT_EQ(HostSelectionParameters, 8);
  std::vector<std::string> shown = items(machine_status);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(words(shown[0])[0], "node1");
  EXPECT_EQ(words(shown[1])[0], "node2");
  EXPECT_EQ(shown[1], std::string(format_status_gui(cmd_StatusList[1]).c_str()));
  // Later refreshes keep a selection made since.
  HostSelectionParameters = 2;
  HostRefresh();
  ASSERT_EQ(items(machine_status).size(), 1u);
  EXPECT_EQ(words(items(machine_status)[0])[0], "node2");
}

TEST_F(XqMainWindowTest, AnUnreachableCentralManagerReconfiguresOnceAndRetriesLater) {
  source_.machines = {makeMachine("node1", "Idle")};
  source_.machineError = QUERY_NO_CONNECTION;
  HostRefresh();
  EXPECT_NE(g_out.find("2539-049 Could not connect to the central manager on cm1. Will reconfig xqorva and retry.\n"),
            std::string::npos)
      << g_out;
  // The first failure does three things: it prints the message, asks for a reconfiguration and
  // arms one retry of 5000 ms.
  EXPECT_EQ(g_reconfigures, 1);
  // The central manager's placeholder stands for the list meanwhile.
  ASSERT_EQ(items(machine_status).size(), 1u);
  EXPECT_EQ(words(items(machine_status)[0])[0], "cm1");
  ASSERT_EQ(timers_.intervals(), (std::vector<int>{5000}));

  // The retry 5 seconds later finds it still unreachable: no second reconfiguration.
  g_out.clear();
  // The retry is the one timer pending, so the first entry is it. A second failure arms no other,
  // so after it the list waits for a later refresh.
  timers_.fire(timers_.pending.begin()->first);
  EXPECT_NE(g_out.find("2539-050 Could not connect to the central manager on cm1. Will retry later.\n"),
            std::string::npos)
      << g_out;
  EXPECT_EQ(g_out.find("2539-049"), std::string::npos);
  EXPECT_EQ(g_reconfigures, 1);
  EXPECT_TRUE(timers_.pending.empty());

  // Reached again: the machines are shown.
  source_.machineError = 0;
  g_out.clear();
  HostRefresh();
  EXPECT_EQ(g_out, "");
  ASSERT_EQ(items(machine_status).size(), 1u);
  EXPECT_EQ(words(items(machine_status)[0])[0], "node1");
}

TEST_F(XqMainWindowTest, MainRefreshRefreshesJobsThenMachines) {
  source_.jobs = {makeJob({"vm", 1, "alice", 0})};
  source_.machines = {makeMachine("node1", "Idle")};
  MainRefresh();
  // Kind 0 before kind 1: the recorded order proves that jobs are queried ahead of machines.
  EXPECT_EQ(source_.kinds, (std::vector<int>{0, 1}));
  EXPECT_EQ(items(job_status).size(), 1u);
  EXPECT_EQ(items(machine_status).size(), 1u);
}

struct IntervalCase {
  const char* text;
  bool guiDebug;
  int seconds;          // the interval in force after
  std::string printed;  // the job form's messages
};

TEST_F(XqMainWindowTest, TypedIntervalsSetTheJobTimer) {
  // Text is read up to its first non-digit, so "90 seconds" gives 90 and "abc" gives 0, which
  // cancels. Values from 1 to 59 are raised to 60 unless D_GUI_DEBUG is on, which lets 30 stand.
  const IntervalCase cases[] = {
      {"0", false, 0, "Cancelling Automatic Job Status Refresh\n"},
      {"abc", false, 0, "Cancelling Automatic Job Status Refresh\n"},
      {"30", false, 60,
       "Automatic refresh is set to the minimum timeout value, 60 seconds.\n"
       "Setting Job Status timeout to 60 seconds\n"},
      {"30", true, 30, "Setting Job Status timeout to 30 seconds\n"},
      {"59", false, 60,
       "Automatic refresh is set to the minimum timeout value, 60 seconds.\n"
       "Setting Job Status timeout to 60 seconds\n"},
      {"60", false, 60, "Setting Job Status timeout to 60 seconds\n"},
      {"90 seconds", false, 90, "Setting Job Status timeout to 90 seconds\n"},
  };
  for (const IntervalCase& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.guiDebug ? " with D_GUI_DEBUG" : ""));
    // A timer already set is cancelled first whatever the new text.
    set_job_refresh("120");
    // Drops the messages of the 120 second timer, leaving those of the text under test.
    g_out.clear();
    DebugFlags.low = static_cast<uint32_t>(D_ALWAYS | D_NOHEADER | (c.guiDebug ? D_GUI_DEBUG : 0));
    set_job_refresh(c.text);
    EXPECT_EQ(g_out, c.printed);
    EXPECT_EQ(Job_Refresh_Timeout, c.seconds);
    if (c.seconds == 0) {
      EXPECT_TRUE(timers_.pending.empty());
      EXPECT_EQ(TEST_job_timer(), 0u);
    } else {
      // A single entry proves that the 120 second timer is gone; "90 seconds" must leave exactly
      // {90000}.
      EXPECT_EQ(timers_.intervals(), (std::vector<int>{c.seconds * 1000}));
    }
  }
}

TEST_F(XqMainWindowTest, TheJobTimerRefreshesAndRearmsWithTheSameInterval) {
  source_.jobs = {makeJob({"vm", 1, "alice", 0})};
  set_job_refresh("75");
  const unsigned long first = TEST_job_timer();
  ASSERT_NE(first, 0u);
  timers_.fire(first);
  EXPECT_EQ(source_.kinds, (std::vector<int>{0}));
  EXPECT_EQ(items(job_status).size(), 1u);
  // The fired timer has left the map, so this entry is the one its own callback armed, under a new
  // id.
  EXPECT_EQ(timers_.intervals(), (std::vector<int>{75000}));
  EXPECT_NE(TEST_job_timer(), first);
  // A manual refresh does not move the timer; -1 cancels it.
  const unsigned long armed = TEST_job_timer();
  JobRefresh();
  EXPECT_EQ(TEST_job_timer(), armed);
  job_timeout(-1);
  EXPECT_TRUE(timers_.pending.empty());
}

TEST_F(XqMainWindowTest, TheMachineTimerHasItsOwnMessagesAndTimer) {
  source_.machines = {makeMachine("node1", "Idle")};
  set_job_refresh("100");
  g_out.clear();
  set_host_refresh("45");
  EXPECT_EQ(g_out,
            "Automatic refresh is set to the minimum timeout value, 60 seconds.\n"
            "Setting Host Status timeout to 60 seconds\n");
  EXPECT_EQ(Host_Refresh_Timeout, 60);
  // The job timer was set first, so its 100000 comes first; the typed 45 was raised to 60 seconds.
  EXPECT_EQ(timers_.intervals(), (std::vector<int>{100000, 60000}));
  timers_.fire(TEST_host_timer());
  // One machine query and no job query: each timer refreshes its own pane.
  EXPECT_EQ(source_.kinds, (std::vector<int>{1}));
  EXPECT_EQ(items(machine_status).size(), 1u);
  g_out.clear();
  set_host_refresh("0");
  EXPECT_EQ(g_out, "Cancelling Automatic Host Status Refresh\n");
  EXPECT_EQ(timers_.intervals(), (std::vector<int>{100000})) << "the job timer stays";
}

TEST_F(XqMainWindowTest, UnderDceAUserWhoIsNotAnAdministratorIsWarned) {
  config_info.dce_enabled = 1;
  config_info.dce_admin_group = "qvadmins";
  this_user.dce_name = "/.../cell/alice";
  set_host_refresh("60");
  EXPECT_EQ(g_out,
            "Setting Host Status timeout to 60 seconds\n"
            "DCE principal /.../cell/alice is not a member of DCE group qvadmins. Administrative options will be "
            "disabled.\n");
  g_out.clear();
  // The warning is repeated at each setting of the interval until the user counts as an
  // administrator; then the timeout line stands alone.
  this_user.is_admin = 1;
  set_host_refresh("60");
  EXPECT_EQ(g_out, "Setting Host Status timeout to 60 seconds\n");
}

TEST_F(XqMainWindowTest, StartUpIntervalsApplyTheMinimumAndSkipZero) {
  // The zero for machines arms nothing and prints nothing, whereas a typed "0" prints a cancelling
  // message.
  Main_Init_Refresh_Times(30, 0);
  EXPECT_EQ(g_out,
            "Automatic refresh is set to the minimum timeout value, 60 seconds.\n"
            "Setting Job Status timeout to 60 seconds\n");
  EXPECT_EQ(timers_.intervals(), (std::vector<int>{60000}));
  EXPECT_EQ(TEST_host_timer(), 0u);
}

// The toolkit's own timers: a removed timer never runs, a due one runs from the event loop.
TEST_F(XqMainWindowTest, ToolkitTimersRunOnceUnlessRemoved) {
  // A null source selects the toolkit's own timers, so real time and the event loop take part from
  // here on.
  xq_set_timer_source(nullptr);
  int removedRuns = 0, runs = 0;
  unsigned long removed = xq_timer_source().add(1, [&] { ++removedRuns; });
  xq_timer_source().remove(removed);
  xq_timer_source().add(1, [&] {
    ++runs;
    // A timer may set the next one from inside its own run.
    xq_timer_source().add(1, [&] { ++runs; });
  });
  // Waiting for both runs also keeps the local counters alive until the callbacks that refer to
  // them are done.
  EXPECT_TRUE(xqtest::run_until([&] { return runs == 2; }));
  // Checked after two later timers have run, so the removed one, due after the same 1 ms, has had
  // its chance.
  EXPECT_EQ(removedRuns, 0);
  xq_timer_source().remove(removed);  // already gone: ignored
  xq_set_timer_source(&timers_);
}

}  // namespace
