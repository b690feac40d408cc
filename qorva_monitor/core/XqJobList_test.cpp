/*
 * Runs cmdJobList, cmdJobAccess and check_status against hand-built jobs, with no daemon involved.
 * Each test sets up source_, usually picks a selection through select(), which parses it and
 * refreshes, and then looks at cmd_ProcList, at what ScriptedJobs recorded, or at the text caught
 * in g_out. The scripted source hands out its jobs whatever was requested, so a row that goes
 * missing was dropped by the refresh itself. The list, the selection, the user and the output
 * routine are globals, which is why the fixture resets them around each test.
 */
#include "qorva_monitor/core/XqJobList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qorva_monitor/core/XqConfig.h"
#include "qorva_monitor/core/XqDprintf.h"
#include "qorva_monitor/core/XqParams.h"
#include "qorva_monitor/core/XqQueryParms.h"
#include "qvapi/api/DataHandles.h"
#include "qvapi/api/qvapi.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepState.h"

namespace {

// Global so that the output routine, a lambda without captures, can reach it; printed pieces pile
// up here until it is cleared.
std::string g_out;

// Only the state must be given. Members left out take their defaults, so {STATE_IDLE} is an idle
// step of group staff and class small with no machine.
struct StepSpec {
  int state;
  const char* stepName = "step";
  const char* group = "staff";
  const char* jobClass = "small";
  const char* machine = nullptr;  // the first machine
};

// Returns a job carrying one reference under the tag "test", which ScriptedJobs gives back in its
// destructor, so the job has to end up in source_.jobs. Steps are numbered from 0 in the order
// given: the second step of job 1 on vm becomes row vm.1.1.
Job* makeJob(const char* host, int number, const char* owner, std::vector<StepSpec> steps) {
  Job* job = new Job();
  job->get_ref("test");
  job->setScheddHost(host);
  job->setNumber(number);
  job->name = "job";
  job->queueDate = 1767434040;
  Credential* c = new Credential();
  c->userName = owner;
  c->groupName = "unixgrp";
  job->setCredential(c);
  int n = 0;
  for (const StepSpec& spec : steps) {
    Step* s = new Step();
    s->setNumber(n++);
    s->setName(spec.stepName);
    s->setState(spec.state);
    s->userPriority = 50;
    s->stepVars().jobClass = spec.jobClass;
    s->stepVars().group = spec.group;
    // A null name adds no machine at all, and the row's first_machine then stays empty.
    if (spec.machine != nullptr) s->addMachineStatus(spec.machine);
    job->addStep(s);
  }
  return job;
}

// A scripted job query: the answer is the jobs given, live for the answer's life; every
// request and the daemon and host asked are recorded.
class ScriptedJobs : public XqQuerySource {
 public:
  ~ScriptedJobs() override {
    for (Job* j : jobs) j->rel_ref("test");
  }
  // The source itself serves as the query handle, so the later calls can ignore the handle passed
  // to them. failQuery gives the null of a query that could not be created.
  QV_ELEMENT query(int kind) override {
    kinds.push_back(kind);
    return failQuery ? nullptr : this;
  }
  // Flattens a request into one string for comparison: request 8 with alice, bob and filter 2
  // becomes "8 alice bob /2", and a null list gives "1 /2". A refused request is recorded too.
  int setRequest(QV_ELEMENT, int request, char** list, int filter) override {
    std::string words;
    for (char** p = list; p != nullptr && *p != nullptr; ++p) words += std::string(" ") + *p;
    requests.push_back(std::to_string(request) + words + " /" + std::to_string(filter));
    return refuseRequest ? -1 : 0;
  }
  QV_ELEMENT getObjs(QV_ELEMENT, int d, const char* h, int* count, int* err) override {
    daemon = d;
    host = h != nullptr ? h : "(null)";
    *err = error;
    *count = error == 0 ? static_cast<int>(jobs.size()) : 0;
    // Rewinds, so that each refresh within a test gets the whole list again.
    next = 0;
    // The jobs are registered with this source as their owner, and deallocate withdraws them by
    // that same owner.
    for (Job* j : jobs) data_handles::add(j, this);
    return error == 0 ? nextObj(this) : nullptr;
  }
  // The conversion to Element* comes first because a void* keeps no type: the address handed out
  // has to be that of the Element base.
  QV_ELEMENT nextObj(QV_ELEMENT) override { return next < jobs.size() ? static_cast<Element*>(jobs[next++]) : nullptr; }
  int deallocate(QV_ELEMENT) override {
    data_handles::forgetOwner(this);
    ++deallocated;
    return 0;
  }
  // Reports a user without administrator rights; the access tests set this_user by hand after
  // their refresh.
  int administrator(QV_ELEMENT) override { return 0; }

  std::vector<Job*> jobs;
  size_t next = 0;
  bool failQuery = false;
  bool refuseRequest = false;
  // Passed back as the err of getObjs. A non-zero value also means a zero count and no first
  // object, even with jobs loaded.
  int error = 0;
  std::vector<int> kinds;
  std::vector<std::string> requests;
  int daemon = -1;
  std::string host;
  int deallocated = 0;
};

class XqJobListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_out.clear();
    xq_set_output_routine([](char* piece) { g_out += piece; });
    saved_ = DebugFlags;
    // D_NOHEADER leaves the message texts bare, so that g_out can be compared as a whole.
    DebugFlags = {static_cast<uint32_t>(D_ALWAYS | D_NOHEADER), 0};
    xq_set_query_source(&source_);
    xq_clear_query_parms();
    cmd_ProcList.clear();
    cmd_Nprocs = 0;
    CM_connected = "cm1";
    Query_Host = Override_Host = "";
    this_user = XqUser();
    config_info = XqConfigInfo();
  }
  void TearDown() override {
    // source_ dies with the fixture, so the global pointer to it has to go back to the library's
    // source here.
    xq_set_query_source(nullptr);
    xq_set_output_routine(nullptr);
    DebugFlags = saved_;
    cmd_ProcList.clear();
    cmd_Nprocs = 0;
    JobSelectionParameters = 0;
    JobUserSelectionString = JobHostSelectionString = JobGroupSelectionString = "";
    MachineList.clear();
    JobRidLen = 0;
  }
  // Selects code with text and refreshes; the ids of the rows kept.
  std::vector<std::string> select(int code, const char* text) {
    JobSelectionParameters = code;
    // The text goes to the string that belongs to its code as well as to the parser: 0 to 2 select
    // by owner, 3 to 5 by host, 10 and up by group. Codes 6 to 9 set no string.
    if (code <= 2) JobUserSelectionString = text;
    if (code >= 3 && code <= 5) JobHostSelectionString = text;
    if (code >= 10) JobGroupSelectionString = text;
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value and cannot be used
    // in a function that returns one.
    EXPECT_EQ(cmdParseQueryParms(text), 1);
    EXPECT_EQ(cmdJobList(), 0);
    return ids();
  }
  // Builds host.job.step names such as vm.1.0 in list order, and checks on the way that cmd_Nprocs
  // agrees with the size of the list.
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& r : cmd_ProcList)
      out.push_back(std::string(r->host.c_str()) + "." + std::to_string(r->job_number) + "." +
                    std::to_string(r->step_number));
    EXPECT_EQ(cmd_Nprocs, static_cast<int>(out.size()));
    return out;
  }

  ScriptedJobs source_;
  XqDebugFlags saved_{};
};

TEST_F(XqJobListTest, RowFieldsComeFromTheJobAndStep) {
  Job* job = makeJob("node.domain.example", 17, "alice",
                     {{STATE_IDLE}, {STATE_IDLE}, {STATE_RUNNING, "mystep", "dev", "big", "node9"}});
  // The third step, the running one, also gets values for attributes that StepSpec has no member
  // for.
  Step* step = job->stepList().step(2);
  step->stepVars().startdate = 1767500000;
  step->stepVars().account = "acct7";
  step->type = 4;
  step->flags = 0x10;
  step->reservationId = "node.domain.example.12.r";
  source_.jobs.push_back(job);
  // The reservation id set above is 24 characters long. With a limit of 10 the row must hold a
  // shortened form that still shows 12.r, the part that tells reservations of one host apart.
  JobRidLen = 10;
  ASSERT_EQ(select(9, ""), (std::vector<std::string>{"node.domain.example.17.0", "node.domain.example.17.1",
                                                     "node.domain.example.17.2"}));
  const qproc& row = *cmd_ProcList[2];
  EXPECT_EQ(row.version, 10);
  EXPECT_STREQ(row.owner.c_str(), "alice");
  EXPECT_STREQ(row.unix_group.c_str(), "unixgrp");
  EXPECT_STREQ(row.step_name.c_str(), "mystep");
  EXPECT_STREQ(row.group.c_str(), "dev");
  EXPECT_STREQ(row.job_class.c_str(), "big");
  EXPECT_STREQ(row.account.c_str(), "acct7");
  EXPECT_EQ(row.q_date, 1767434040);
  // hold_until is filled from the step's startdate; the row's start_time is a separate field.
  EXPECT_EQ(row.hold_until, 1767500000);
  EXPECT_EQ(row.state, STATE_RUNNING);
  EXPECT_EQ(row.prio, 50);
  EXPECT_EQ(row.flags, 0x10);
  EXPECT_EQ(row.dispatch_key, 0);
  EXPECT_EQ(row.window_count, -1);
  EXPECT_EQ(row.host_count, 1);
  EXPECT_STREQ(row.first_machine.c_str(), "node9");
  EXPECT_STREQ(row.job_type.c_str(), "Gridframe");
  EXPECT_LE(row.reservation_id.length(), 10);
  EXPECT_NE(std::string(row.reservation_id.c_str()).find("12.r"), std::string::npos);
  EXPECT_STREQ(cmd_ProcList[0]->first_machine.c_str(), "");
  EXPECT_STREQ(cmd_ProcList[0]->job_type.c_str(), "Serial");
  // The whole standard query: everything, the standard listing's fields, from the central
  // manager the monitor is connected to.
  EXPECT_EQ(source_.kinds, std::vector<int>{0});
  EXPECT_EQ(source_.requests, std::vector<std::string>{"1 /2"});
  EXPECT_EQ(source_.daemon, 2);
  EXPECT_EQ(source_.host, "cm1");
  // One refresh makes one query and has to release it exactly once.
  EXPECT_EQ(source_.deallocated, 1);
}

// Type 2 stands for a value without a text of its own and falls back to Serial, just like 0. Steps
// and cases share their index, so row i answers for cases[i].
TEST_F(XqJobListTest, JobTypeTexts) {
  const struct {
    int type;
    const char* text;
  } cases[] = {{0, "Serial"}, {1, "Parallel"}, {4, "Gridframe"}, {2, "Serial"}};
  Job* job = makeJob("vm", 1, "alice", {{STATE_IDLE}, {STATE_IDLE}, {STATE_IDLE}, {STATE_IDLE}});
  for (int i = 0; i < 4; ++i) job->stepList().step(i)->type = cases[i].type;
  source_.jobs.push_back(job);
  select(9, "");
  ASSERT_EQ(cmd_ProcList.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_STREQ(cmd_ProcList[i]->job_type.c_str(), cases[i].text) << cases[i].type;
}

// One selection code with its text, and the ids that must survive it, in list order.
struct FilterCase {
  int code;
  const char* text;
  std::vector<std::string> kept;
};

// vm.1.0 and vm.2.0 are running, vm.1.1 and vm.3.0 idle, vm.2.1 is in state 20. An owner pattern
// in parentheses is matched on the rows: code 1 with (^al) fits alice and albert and drops the
// running step, leaving vm.1.1 and vm.3.0. A plain owner goes out with the request, so bob's
// running row stays. A group is matched on the rows even as a plain name: code 10 with dev drops
// the running vm.1.0 of staff.
TEST_F(XqJobListTest, SelectionsFilterTheRows) {
  source_.jobs.push_back(makeJob("vm", 1, "alice", {{STATE_RUNNING, "a", "staff"}, {STATE_IDLE, "b", "staff"}}));
  source_.jobs.push_back(makeJob("vm", 2, "bob", {{STATE_RUNNING, "a", "dev"}, {20, "b", "dev"}}));
  source_.jobs.push_back(makeJob("vm", 3, "albert", {{STATE_IDLE, "a", "dev"}}));
  const FilterCase cases[] = {
      {7, "", {"vm.1.0", "vm.2.0"}},  // running only: state 20 is not running
      {8, "", {"vm.1.1", "vm.2.1", "vm.3.0"}},
      {9, "", {"vm.1.0", "vm.1.1", "vm.2.0", "vm.2.1", "vm.3.0"}},
      {1, "(^al)", {"vm.1.1", "vm.3.0"}},  // owner pattern, not running
      {2, "(^bob$)", {"vm.2.0", "vm.2.1"}},
      {10, "dev", {"vm.2.0"}},
      {11, "(^nosuch$)", {}},  // a group pattern that matches nothing
      {12, "staff dev", {"vm.1.0", "vm.1.1", "vm.2.0", "vm.2.1", "vm.3.0"}},
      {0, "(^al)", {"vm.1.0"}},            // owner pattern, running
      {0, "alice", {"vm.1.0", "vm.2.0"}},  // a plain name is the daemon's filter: running here
      {3, "vm", {"vm.1.0", "vm.2.0"}},     // submitted to vm: running, not running, all
      {4, "vm", {"vm.1.1", "vm.2.1", "vm.3.0"}},
      {5, "vm", {"vm.1.0", "vm.1.1", "vm.2.0", "vm.2.1", "vm.3.0"}},
      {6, "vm.1 vm.2.1", {"vm.1.0", "vm.1.1", "vm.2.0", "vm.2.1", "vm.3.0"}},  // ids: the daemon's filter
  };
  // Strings set by earlier cases stay in place, so the loop also shows that a code ignores those
  // it does not use: code 12 keeps the rows of all three owners while the owner string is still
  // (^bob$).
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.code) + " " + c.text);
    EXPECT_EQ(select(c.code, c.text), c.kept);
  }
}

// The records pile up over the whole test and are compared once at the end. A list of owners makes
// one request (8), a list of ids makes two with the same words (2 and 4), and a machine pattern
// goes out as the names it matches (64).
TEST_F(XqJobListTest, RequestsFollowTheSelection) {
  // Has to be filled before the pattern is selected, since the pattern is expanded against this
  // list.
  MachineList = {"node1", "node2"};
  select(2, "alice bob");
  select(6, "vm.4.0 vm.5");
  select(3, "(^node)");
  MachineList.push_back("node3");  // a machine added to the cluster
  EXPECT_EQ(cmdJobList(), 0);      // the pattern is matched again
  EXPECT_EQ(source_.requests, (std::vector<std::string>{"8 alice bob /2", "2 vm.4.0 vm.5 /2", "4 vm.4.0 vm.5 /2",
                                                        "64 node1 node2 /2", "64 node1 node2 node3 /2"}));
}

struct TargetCase {
  const char* queryHost;
  const char* overrideHost;
  int daemon;
  const char* host;
};

// Query_Host wins over Override_Host, which wins over CM_connected (cm1 from SetUp). Query_Host
// also switches the daemon asked from 2 to 1, while Override_Host changes just the host.
TEST_F(XqJobListTest, QueryTarget) {
  const TargetCase cases[] = {
      {"", "", 2, "cm1"}, {"", "cm2", 2, "cm2"}, {"node4", "cm2", 1, "node4"},  // one schedd asked directly
  };
  for (const TargetCase& c : cases) {
    Query_Host = c.queryHost;
    Override_Host = c.overrideHost;
    select(9, "");
    EXPECT_EQ(source_.daemon, c.daemon);
    EXPECT_EQ(source_.host, c.host);
  }
}

// Makes the refresh fail at three stages in turn, getObjs, setRequest and query, clearing one
// failure before setting the next so that each is seen alone. Row vm.1.0 comes from the one good
// refresh and must outlive all three.
TEST_F(XqJobListTest, AFailedQueryKeepsThePreviousRows) {
  source_.jobs.push_back(makeJob("vm", 1, "alice", {{STATE_RUNNING}}));
  ASSERT_EQ(select(9, ""), std::vector<std::string>{"vm.1.0"});
  g_out.clear();

  source_.error = QUERY_NO_CONNECTION;
  EXPECT_EQ(cmdJobList(), -1);
  EXPECT_EQ(g_out, "Error receiving job data.\n");
  EXPECT_EQ(ids(), std::vector<std::string>{"vm.1.0"});
  // One release for the good refresh and one for the failed one: an error from getObjs does not
  // relieve the caller of deallocating the query.
  EXPECT_EQ(source_.deallocated, 2);

  g_out.clear();
  source_.error = 0;
  source_.refuseRequest = true;
  EXPECT_EQ(cmdJobList(), -1);
  EXPECT_EQ(g_out, "Error receiving job data.\n");
  EXPECT_EQ(ids(), std::vector<std::string>{"vm.1.0"});

  g_out.clear();
  source_.refuseRequest = false;
  source_.failQuery = true;
  EXPECT_EQ(cmdJobList(), -1);
  EXPECT_EQ(g_out, "Error receiving job data.\n");
  EXPECT_EQ(ids(), std::vector<std::string>{"vm.1.0"});

  // Nothing meets the request: not an error, the list empties.
  g_out.clear();
  source_.failQuery = false;
  // The job is still loaded, but getObjs returns no object for a non-zero error. The refresh has
  // to tell this code from a real failure, or the old row would stay listed.
  source_.error = QUERY_NOTHING;
  EXPECT_EQ(cmdJobList(), 0);
  EXPECT_EQ(g_out, "");
  EXPECT_TRUE(ids().empty());
}

// The warning must come before the general error line. It depends on dce_enabled: the same failure
// in the test above prints the error line alone.
TEST_F(XqJobListTest, DceWarningOnAFailedQuery) {
  config_info.dce_enabled = 1;
  source_.error = QUERY_NO_CONNECTION;
  EXPECT_EQ(cmdJobList(), -1);  // nothing selected yet: every job is asked for
  EXPECT_EQ(source_.requests, std::vector<std::string>{"1 /2"});
  // The library has no DCE credentials: none are left.
  EXPECT_EQ(g_out, "Your DCE credentials have expired.\nError receiving job data.\n");
}

TEST_F(XqJobListTest, AMachinePatternThatMatchesNothingListsNothing) {
  source_.jobs.push_back(makeJob("vm", 1, "alice", {{STATE_RUNNING}}));
  MachineList = {"node1"};
  EXPECT_TRUE(select(5, "(^zzz)").empty());
  // No query was even created: with no machine name to ask for, the refresh succeeds with an empty
  // list by itself.
  EXPECT_TRUE(source_.kinds.empty());
}

// ---- access checks ----------------------------------------------------------------------------

struct AccessCase {
  const char* name;
  int isAdmin;
  std::vector<string> classes;  // administered
  std::vector<string> groups;
  int kind;
  bool allowed;
  const char* message;
};

// The row belongs to qvtest2, while the user is qvtest. A refusal for ownership prints a message;
// those for class and group are silent. The two roles do not stand in for each other:
// administering class small passes kind 4 but not kind 8. A kind outside 1, 4 and 8, here 2, is
// allowed.
TEST_F(XqJobListTest, AccessChecks) {
  source_.jobs.push_back(makeJob("vm", 3, "qvtest2", {{STATE_IDLE, "s", "dev", "small"}}));
  select(9, "");
  ASSERT_EQ(cmd_ProcList.size(), 1u);
  const AccessCase cases[] = {
      {"administrator, owner kind", 1, {}, {}, 1, true, ""},
      {"administrator, class kind", 1, {}, {}, 4, true, ""},
      {"administrator, group kind", 1, {}, {}, 8, true, ""},
      {"other user", 0, {}, {}, 1, false, "2539-052 You do not own Job 3.0.  Access to this job denied.\n"},
      {"class administrator of the class", 0, {"small"}, {}, 4, true, ""},
      {"class administrator of another class", 0, {"big"}, {}, 4, false, ""},
      {"class administrator, group kind", 0, {"small"}, {}, 8, false, ""},
      {"group administrator of the group", 0, {}, {"dev"}, 8, true, ""},
      {"other kind", 0, {}, {}, 2, true, ""},
  };
  for (const AccessCase& c : cases) {
    SCOPED_TRACE(c.name);
    g_out.clear();
    // A fresh user for each case, so that no right carries over from the one before.
    this_user = XqUser();
    this_user.user_name = "qvtest";
    this_user.is_admin = c.isAdmin;
    // The role flags are derived from the lists, so a flag is set exactly when there are names to
    // go with it.
    this_user.class_admin = c.classes.empty() ? 0 : 1;
    this_user.admin_classes = c.classes;
    this_user.group_admin = c.groups.empty() ? 0 : 1;
    this_user.admin_groups = c.groups;
    EXPECT_EQ(cmdJobAccess(cmd_ProcList[0].get(), c.kind), c.allowed);
    EXPECT_EQ(g_out, c.message);
  }
  g_out.clear();
  EXPECT_FALSE(cmdJobAccess(nullptr, 1));
  EXPECT_EQ(g_out, "2539-051 Access to this job is denied.\n");
}

// Row 0 is qvtest2's and row 1 the user's own, and the user administers nothing. Owning row 1
// passes kinds 1 and 3 but not 2 or 4. Kind 3 on row 0 prints the ownership refusal first and then
// its own message. An unknown kind such as 5 is refused without a word, the reverse of
// cmdJobAccess.
TEST_F(XqJobListTest, SenderChecks) {
  source_.jobs.push_back(makeJob("vm", 3, "qvtest2", {{STATE_IDLE, "s", "dev", "small"}}));
  source_.jobs.push_back(makeJob("vm", 4, "qvtest", {{STATE_IDLE, "s", "dev", "small"}}));
  select(9, "");
  this_user.user_name = "qvtest";
  const struct {
    int kind;
    int index;
    bool allowed;
    const char* message;
  } cases[] = {
      {1, 1, true, ""},
      {2, 1, false, "2539-080 You are not a Qorvane Administrator.\n\tYou cannot access Job vm.4.0.\n"},
      {3, 1, true, ""},
      {3, 0, false,
       "2539-052 You do not own Job 3.0.  Access to this job denied.\n"
       "2539-081 You do not have the needed admin privileges and you do not own this job.\n"
       "\tYou cannot access Job vm.3.0.\n"},
      {4, 1, false, "2539-082 You do not have the needed admin privileges.\n\tYou cannot access Job vm.4.0.\n"},
      {5, 1, false, ""},
      {1, 7, false, "2539-051 Access to this job is denied.\n"},  // no such row
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kind) + "/" + std::to_string(c.index));
    g_out.clear();
    // Index 7 lies beyond the two rows and must end in the refusal for a missing row, not in a
    // read past the list.
    EXPECT_EQ(check_status(c.kind, c.index), c.allowed);
    EXPECT_EQ(g_out, c.message);
  }
}

}  // namespace
