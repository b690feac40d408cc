// The admission checks of qvq -s over fixture pictures: what each prints and returns for the
// cases that decide it.
#include "commands/lib/AdmissionChecks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <map>

#include "commands/lib/testing/AnalysisTestFixtures.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/timetext.h"
#include "qvapi/config/QvConfig.h"

namespace {

using analysis_test::AnalysisFixture;
using analysis_test::NodeShape;

// The text names job 1, step 0, so it matches just the first step a test creates. A test that
// compares the output of a later step has to build its own banner, as the group limit test does
// for job 2.
const std::string kBanner =
    "\n==================== EVALUATIONS FOR JOB STEP sched.example.org.1.0 ====================\n\n";

// Stanzas the max_total_tasks check finds, by type and name.
std::map<std::pair<int, std::string>, QvConfig*> g_stanzas;

// Looks up one exact type and name and does not fall back to "default". A check that finds a limit
// in a "default" stanza has therefore asked a second time under that name, which is the behaviour
// the limit tests rely on.
QvConfig* findTestStanza(const char* name, int type) {
  auto it = g_stanzas.find({type, name});
  if (it == g_stanzas.end()) return nullptr;
  // The caller gets a reference of its own, separate from the one the map holds, so a caller that
  // releases its stanza does not take the map's entry away.
  it->second->get_ref("test");
  return it->second;
}

// Adds a replaceable stanza table to the analysis fixture. The table and the lookup hook are
// globals, so SetUp and TearDown must stay a matching pair or one test's limits would reach the
// next.
class AdmissionTest : public AnalysisFixture {
 protected:
  void SetUp() override {
    AnalysisFixture::SetUp();
    // Pins local time to UTC so that formatted times do not depend on the host. The C library may
    // go on using the former zone until tzset has read the variable again.
    setenv("TZ", "UTC0", 1);
    tzset();
    // From here on stanza lookups through this hook see g_stanzas and not the real configuration.
    // A type and name the test has not entered is reported as missing.
    qvq_find_stanza = &findTestStanza;
  }
  // Releases the reference that stanza() took for each entry, then empties the map, so no released
  // pointer is left for a later lookup. The real finder is back in place before the base class
  // cleans up.
  void TearDown() override {
    for (auto& [key, s] : g_stanzas) s->rel_ref("test");
    g_stanzas.clear();
    qvq_find_stanza = &QvConfig::find_stanza;
    AnalysisFixture::TearDown();
  }

  // Enters a stanza or replaces the one under the same type and name. In these tests a negative
  // limit means no limit, while 0 is a real limit that stops a step needing even one initiator.
  void stanza(int type, const char* name, int maxTotalTasks) {
    auto* s = new QvConfig(string(name), type);
    s->get_ref("test");
    s->set("max_total_tasks", string(std::to_string(maxTotalTasks).c_str()), QvConfig::OWN);
    // Must come before the assignment below: overwriting the entry directly would lose the old
    // pointer together with the reference the map holds on it.
    dropStanza(type, name);
    g_stanzas[{type, name}] = s;
  }
  // Does nothing when the entry is absent, which lets stanza() call it for new and existing names
  // alike. Tests also call it directly to produce a stanza that cannot be found.
  void dropStanza(int type, const char* name) {
    auto it = g_stanzas.find({type, name});
    if (it == g_stanzas.end()) return;
    it->second->rel_ref("test");
    g_stanzas.erase(it);
  }

  // An idle machine with class small configured count times.
  QVQ_MACH_INFO* smallMachine(const char* name, int count, const char* state = "Idle") {
    // A count of 3 gives the policy line "CLASS = small(3)". The initiator figures are not filled
    // in here; tests that need them call ComputeConfigAvailableInitiators after the last machine
    // has been added.
    std::string text = "CLASS = small(" + std::to_string(count) + ")\n";
    return machine(name, state, policy(text.c_str()));
  }
};

// ---- diagnoses ------------------------------------------------------------------------------

TEST_F(AdmissionTest, DiagnosesPrintTheBannerTheStatusAndTheirLine) {
  QVQ_STEP* s = step();
  s->state = STATE_RUNNING;
  ShowNonWaitingDiag(s);
  // The comparison covers the whole output, and take() hands over only what was printed since the
  // last call. The second diagnosis below can therefore be compared from its own banner on.
  EXPECT_EQ(take(), kBanner +
                        "The status of job step is : Running\n"
                        "Since job step status is not Idle, Not Queued, or Deferred, no attempt has been made to "
                        "determine why this job step has not been started.\n");
  s->state = STATE_IDLE;
  ShowErrorDiag(s);
  EXPECT_EQ(take(), kBanner +
                        "The status of job step is : Idle\n"
                        "The qvq command is unable to determine the reason why this job step is in this state.\n");
}

TEST_F(AdmissionTest, DeferredStepShowsItsHoldTimeOnlyWhenItLiesAhead) {
  ManualClock clock(1700000000);
  // The installed clock is a local object, so it has to be uninstalled before this function ends.
  // The expectations in between are the non-fatal kind, so a failure still reaches that last line.
  Clock::install(&clock);
  QVQ_STEP* s = step();
  s->state = STATE_DEFERRED;
  // One hour after the clock's 1700000000, so the hold still lies ahead and its time is printed.
  s->hold_until = 1700003600;
  ShowDeferredDiag(s);
  char buf[QV_TIME_TEXT_MAX];
  EXPECT_EQ(take(), kBanner + "The status of job step is : Deferred\nThe job is being held until " +
                        NLS_Time_r(buf, 1700003600) + "\n");
  // The first value equals the clock's present time and shows that the comparison is strict: a
  // hold ending exactly now no longer counts as a hold. The second is a step with no hold time.
  // Both get the undetermined text.
  for (int64_t past : {int64_t{1700000000}, int64_t{0}}) {
    s->hold_until = past;
    ShowDeferredDiag(s);
    EXPECT_NE(take().find("unable to determine the reason"), std::string::npos) << past;
  }
  Clock::install(nullptr);
}

// ---- negotiator flags -----------------------------------------------------------------------

struct FlagCase {
  const char* name;
  int state;
  // Combined with the state: bit 26 explains an Idle step with the class limit, but yields no
  // reason line for a Not Queued one.
  unsigned flags;
  // Null leaves the step's field as the fixture made it. An empty string is stored, and must drop
  // the line that shows the expression while keeping the one that reports the dependency.
  const char* dependency;
  // Steps the negotiator wants preempted first. A filled list is a reason by itself: its row has
  // flags 0 and still expects result 1.
  std::vector<const char*> preempt;
  // 1 when the check has explained the step, which ends the analysis, and 0 when the next check
  // should go on.
  int result;
  // An empty string is not the same as null: the banner and the status line are then still
  // expected, with no reason after them.
  const char* after;  // what follows the banner and the status line; null: nothing printed
};

const FlagCase kFlags[] = {
    {"no reason bit", STATE_IDLE, 0x1u | 0x4000u, nullptr, {}, 0, nullptr},
    {"queue limit of the user",
     STATE_NOTQUEUED,
     1u << 5,
     nullptr,
     {},
     1,
     "User = alice has reached the maximum number of job steps allowed in the queue.\n"},
    {"running limit of the user",
     STATE_IDLE,
     1u << 27,
     nullptr,
     {},
     1,
     "User = alice has reached the maximum number jobs allowed running.\n"},
    {"class at its maximum",
     STATE_IDLE,
     1u << 26,
     nullptr,
     {},
     1,
     "Class = small has reached the maximum number jobs allowed running.\n"},
    {"dependency with its expression",
     STATE_NOTQUEUED,
     1u << 30,
     "step1 == 0",
     {},
     1,
     "This job step has a dependency which is not yet resolved.\n"
     "The following dependency expression is associated with this job step: step1 == 0\n"},
    {"dependency without an expression",
     STATE_NOTQUEUED,
     1u << 30,
     "",
     {},
     1,
     "This job step has a dependency which is not yet resolved.\n"},
    {"Not Queued with only the class bit: no reason line", STATE_NOTQUEUED, 1u << 26, nullptr, {}, 1, ""},
    {"waiting for preemptions",
     STATE_IDLE,
     0,
     nullptr,
     {"h.3.0", "h.4.1"},
     1,
     "This job step is scheduled to run but is waiting for the following job steps to be preempted:\n"
     "\th.3.0\n\th.4.1\n"},
};

// Runs each row as a test of its own. It derives straight from AnalysisFixture, so the stanza
// lookup is not replaced here.
class NegotiatorFlags : public AnalysisFixture, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(NegotiatorFlags, ExplainTheReasonAndStop) {
  const FlagCase& c = GetParam();
  QVQ_STEP* s = step();
  s->state = c.state;
  s->step->negotiatorFlags = static_cast<int>(c.flags);
  // The state is kept twice, in the analysis record and in the Step it points to. Both are set so
  // that the two agree whichever one is read.
  s->step->setState(c.state);
  // The step gets its own heap copy, not a pointer into the constant table.
  if (c.dependency != nullptr) s->dependency = strdup(c.dependency);
  for (const char* id : c.preempt) s->step->preemptWaitList.push_back(string(id));
  EXPECT_EQ(NegotiatorFlagCheck(s), c.result);
  const std::string out = take();
  // For these rows even the banner would be wrong, because the following check prints its own when
  // it finds a reason.
  if (c.after == nullptr) {
    EXPECT_EQ(out, "");
    return;
  }
  // Covers just the two states the table uses. A row with another state would be compared with
  // "Not Queued" until its text is added here.
  const std::string status = c.state == STATE_IDLE ? "Idle" : "Not Queued";
  EXPECT_EQ(out, kBanner + "The status of job step is : " + status + "\n" + c.after);
}

// GoogleTest accepts no spaces or punctuation in these names, so each such character becomes an
// underscore: "no reason bit" turns into "no_reason_bit". The results must stay unique, so two
// rows may not differ in punctuation alone.
INSTANTIATE_TEST_SUITE_P(Cases, NegotiatorFlags, ::testing::ValuesIn(kFlags), [](const auto& info) {
  std::string n;
  for (const char* p = info.param.name; *p; p++) n += isalnum(*p) ? *p : '_';
  return n;
});

// ---- requirements ---------------------------------------------------------------------------

TEST_F(AdmissionTest, RequirementsAreTriedOnEveryMachineThatIsNotDown) {
  const std::string noHost =
      "The requirements specified in the job command file can not be met by any host in the specified (or "
      "defaulted to) list of Qorvane hosts.\n";
  // The requirement below is Memory > 1000. This machine has 64 and fails it; the one with 4096
  // meets it but is Down at first, so its state alone decides between the two results.
  QVQ_MACH_INFO* small = machine("small");
  small->machine->set_real_memory(64);
  QVQ_MACH_INFO* big = machine("big", "Down");
  big->machine->set_real_memory(4096);
  QVQ_STEP* s = step(Step::SERIAL, "small", "g", "u", {NodeShape{1, 1, 1, "(Memory > 1000)"}});
  EXPECT_EQ(SerialStepRequirementCheck(s), 1);  // only the Down machine has the memory
  EXPECT_EQ(take(), kBanner + noHost);

  big->machine->set_startd_state("Idle");
  // Only the state of the big machine has changed since the failing call. The same step now goes
  // through the parallel variant, which applies the same rule.
  EXPECT_EQ(ParallelStepRequirementCheck(s), 0);
  EXPECT_EQ(take(), "");

  // All machines Down: none is evaluated.
  QVQ_STEP* any = step(Step::SERIAL, "small", "g", "u", {NodeShape{1, 1, 1, nullptr}});
  small->machine->set_startd_state("Down");
  big->machine->set_startd_state("Down");
  // This step has no requirement that could fail. It is still refused, because with each machine
  // Down there is none left to try it on.
  EXPECT_EQ(PVM3StepRequirementCheck(any), 1);
  // This is the second step of the test, so its banner carries another job number than kBanner.
  EXPECT_EQ(take(), bannerOf(any) + noHost);
}

// Separates two kinds of failure: an expression that parses but cannot be evaluated lets the step
// pass with 0, while one that does not parse gives -1. Neither prints anything.
TEST_F(AdmissionTest, RequirementsThatCannotBeDecidedNeverBlameAMachine) {
  machine("a");
  // A name no machine knows: the evaluation fails and counts as a machine that could run it.
  QVQ_STEP* unknown = step(Step::SERIAL, "small", "g", "u", {NodeShape{1, 1, 1, "(NoSuchAttribute > 3)"}});
  EXPECT_EQ(SerialStepRequirementCheck(unknown), 0);
  QVQ_STEP* bad = step(Step::SERIAL, "small", "g", "u", {NodeShape{1, 1, 1, "(Memory > "}});
  EXPECT_EQ(SerialStepRequirementCheck(bad), -1);
  EXPECT_EQ(SerialStepRequirementCheck(nullptr), -1);
  EXPECT_EQ(take(), "");
  // Empties the machine picture while the steps stay usable: the step that passed above is tried
  // again, and now gives -1 for lack of machines.
  ResetAnalysisPicture();
  EXPECT_EQ(SerialStepRequirementCheck(unknown), -1);  // no machines
}

// ---- max_total_tasks ------------------------------------------------------------------------

TEST_F(AdmissionTest, GroupLimitCountsTheInitiatorsInUseAndTheNeed) {
  // The limits are examined only under the gang or backfill scheduler; without this line both
  // steps would pass whatever the stanzas say.
  scheduler_is_backfill = 1;
  // Class and user are set to no limit through their "default" stanzas, so a refusal can come from
  // the group alone. They must exist, since a stanza that is not found makes the check undecided.
  stanza(STANZA_CLASS, "default", -1);
  stanza(STANZA_USER, "default", -1);
  stanza(STANZA_GROUP, "staff", 5);
  QVQ_MACH_INFO* a = machine("a");
  QVQ_MACH_INFO* b = machine("b");
  // Usage is summed over machines and by group name: two of staff here and one on b make 3, and
  // the entry of group "other" is not counted.
  for (int i = 0; i < 2; i++) UpdateActiveRecordVector(a->active_groups.get(), "staff");
  UpdateActiveRecordVector(b->active_groups.get(), "staff");
  UpdateActiveRecordVector(b->active_groups.get(), "other");

  QVQ_STEP* two = step(Step::PARALLEL, "small", "staff", "alice", {NodeShape{2, 2, 1}});
  EXPECT_EQ(MaxTotalTasksChecks(two), 0);  // 5 is not smaller than 3 + 2
  EXPECT_EQ(take(), "");
  QVQ_STEP* three = step(Step::PARALLEL, "small", "staff", "alice", {NodeShape{3, 3, 1}});
  // 3 in use plus 3 needed is 6, which is above the limit of 5. The step before needed 2, reached
  // exactly 5 and passed, so the limit itself may be filled.
  EXPECT_EQ(MaxTotalTasksChecks(three), 1);
  EXPECT_EQ(take(),
            "\n==================== EVALUATIONS FOR JOB STEP sched.example.org.2.0 ====================\n\n"
            "This job step can not be started since the max_total_tasks limit of group \"staff\" will be exceeded.\n"
            "max_total_tasks of \"staff\": 5; Minimum initiator(s) required: 3; Initiator(s) of this group in use: "
            "3.\n");
}

TEST_F(AdmissionTest, MaxTotalTasksOrderStanzasAndScheduler) {
  // The limits are laid out so that both group and user would refuse the step. The message that
  // appears then tells which of them is examined first.
  stanza(STANZA_CLASS, "small", 1);
  stanza(STANZA_GROUP, "default", 0);
  stanza(STANZA_USER, "alice", 0);
  QVQ_STEP* s = step();
  machine("a");
  // Only under the gang or backfill scheduler.
  EXPECT_EQ(MaxTotalTasksChecks(s), 0);
  scheduler_is_gang = 1;
  // The class passes (1 >= 0 + 1); the group, from its "default" stanza, comes before the user.
  EXPECT_EQ(MaxTotalTasksChecks(s), 1);
  EXPECT_NE(take().find("max_total_tasks limit of group \"staff\""), std::string::npos);
  // Every limit negative: passes.
  stanza(STANZA_GROUP, "default", -1);
  stanza(STANZA_USER, "alice", -1);
  stanza(STANZA_CLASS, "small", -1);
  EXPECT_EQ(MaxTotalTasksChecks(s), 0);
  // A stanza missing even as "default": undecided.
  dropStanza(STANZA_GROUP, "default");
  // Class and user set no limit at this point, yet the missing group stanza alone makes the whole
  // check undecided.
  EXPECT_EQ(MaxTotalTasksChecks(s), -1);
}

TEST_F(AdmissionTest, UserLimitNamesTheOwner) {
  scheduler_is_backfill = 1;
  stanza(STANZA_CLASS, "default", -1);
  stanza(STANZA_GROUP, "default", -1);
  stanza(STANZA_USER, "default", 0);
  machine("a");
  // The limit comes from the "default" user stanza, but the message has to name the step's owner.
  // The sum is 0 in use plus 1 needed against a limit of 0.
  EXPECT_EQ(MaxTotalTasksChecks(step(Step::SERIAL, "small", "staff", "qvtest")), 1);
  EXPECT_NE(take().find("This job step can not be started since the max_total_tasks limit of user \"qvtest\" will be "
                        "exceeded.\nmax_total_tasks of \"qvtest\": 0; Minimum initiator(s) required: 1; Initiator(s) "
                        "of this user in use: 0.\n"),
            std::string::npos);
}

// ---- START and START_CLASS ------------------------------------------------------------------

TEST_F(AdmissionTest, StartExpressionsFalseEverywhereStopTheStep) {
  const char* never = "START = False\nCLASS = small(1)\n";
  const std::string fullBannerEnd = "   Consumable Resource :  \n";
  machine("a", "Idle", policy(never));
  machine("b", "Idle", policy(never));
  hostListIsCluster();
  QVQ_STEP* s = step();
  EXPECT_EQ(StartExprCheck(s), 1);
  std::string out = take();
  // "SUMMARY" and its newline are 8 characters, hence the length. The step's requirement lines
  // that follow are not compared in full; the next expectation picks up at their end.
  EXPECT_EQ(out.substr(0, kBanner.size() + 8), kBanner + "SUMMARY\n");
  EXPECT_NE(out.find(fullBannerEnd + "\nThis job step can not be started since the START expressions of all the "
                                     "machines in the cluster evaluate to FALSE.\n"),
            std::string::npos)
      << out;
  // Changes the wording only. The machines examined are those hostListIsCluster put in place, and
  // they stay the same.
  qvq_host_list = {"a", "b"};
  EXPECT_EQ(StartExprCheck(s), 1);
  EXPECT_NE(take().find("START expression(s) of all the machine(s) in the host list evaluate(s) to FALSE.\n"),
            std::string::npos);
}

// The first machine always refuses, so the result hangs on the second one. One machine that may
// run the step is enough, and an undecidable START counts in the step's favour.
TEST_F(AdmissionTest, StartExpressionPassesAtTheFirstMachineThatMayRunTheStep) {
  struct {
    const char* name;
    const char* state;
    const char* policy;  // null: no configuration record
    bool withMemory;
  } const cases[] = {
      {"a Down machine passes at once", "Down", "START = False\n", false},
      {"no configuration record", "Idle", nullptr, false},
      {"a true START", "Idle", "START = (Memory > 100)\n", true},
      {"a START that cannot be evaluated", "Idle", "START = (NoSuchName > 1)\n", false},
  };
  for (const auto& c : cases) {
    // Starts each case with no machines, so that one left from the case before cannot let the step
    // pass.
    ResetAnalysisPicture();
    machine("first", "Idle", policy("START = False\n"));
    QVQ_MACH_INFO* m = machine("second", c.state, c.policy != nullptr ? policy(c.policy) : nullptr);
    if (c.withMemory) m->machine->set_real_memory(512);
    hostListIsCluster();
    EXPECT_EQ(StartExprCheck(step()), 0) << c.name;
    EXPECT_EQ(take(), "") << c.name;
  }
  // With no machine to ask, the check reports undecided and not that START is false.
  hostlist_machines.clear();
  EXPECT_EQ(StartExprCheck(step()), -1);
}

TEST_F(AdmissionTest, StartClassAllclassesCountsEveryActiveInstance) {
  cluster("START_CLASS[small] = (allclasses < 4)\n");
  QVQ_MACH_INFO* m = machine("a");
  hostListIsCluster();
  QVQ_STEP* s = step();
  // One instance of big and two of small make 3. The rule is written for small, but allclasses
  // counts the instances of each class.
  for (int i = 0; i < 3; i++) UpdateActiveRecordVector(m->active_classes.get(), i == 0 ? "big" : "small");
  EXPECT_EQ(EvalStartClassExpr("small", m), -1);  // neither gang nor backfill
  // The expression is undecided without a gang or backfill scheduler, yet the check as a whole
  // lets the step pass.
  EXPECT_EQ(StartClassCheck(s), 0);
  scheduler_is_backfill = 1;
  EXPECT_EQ(EvalStartClassExpr("small", m), 1);  // 3 in use
  EXPECT_EQ(StartClassCheck(s), 0);
  UpdateActiveRecordVector(m->active_classes.get(), "other");
  // The fourth instance belongs to a class the rule does not mention and still tips it: 4 < 4 is
  // false.
  EXPECT_EQ(EvalStartClassExpr("small", m), 0);  // 4 in use
  EXPECT_EQ(StartClassCheck(s), 1);
  EXPECT_EQ(take(), kBanner +
                        "This job step can not be started since the START_CLASS expression for class \"small\" "
                        "evaluates to FALSE for all machines in the cluster.\n");
  qvq_host_list = {"a"};
  EXPECT_EQ(StartClassCheck(s), 1);
  EXPECT_NE(take().find("FALSE for all machines in the specified host list.\n"), std::string::npos);
  // The four instances are still active; a class without a START_CLASS entry is simply not
  // restricted by them.
  EXPECT_EQ(EvalStartClassExpr("big", m), 1);  // no rule of its own
}

TEST_F(AdmissionTest, StartClassEntryOfAClassWithoutActiveInstancesIsPassedOver) {
  cluster("START_CLASS[small] = (big < 1) && (small < 2)\n");
  scheduler_is_gang = 1;
  QVQ_MACH_INFO* m = machine("a");
  UpdateActiveRecordVector(m->active_classes.get(), "small");
  EXPECT_EQ(EvalStartClassExpr("small", m), 1);  // no big instance: its entry is passed over
  UpdateActiveRecordVector(m->active_classes.get(), "small");
  // The second small instance makes small < 2 false, and that one failing entry decides the
  // expression.
  EXPECT_EQ(EvalStartClassExpr("small", m), 0);
}

// ---- class initiators -----------------------------------------------------------------------

TEST_F(AdmissionTest, ClassInitiatorsConfiguredAndAvailable) {
  struct {
    const char* name;
    // The machines offer 3 + 1 = 4 initiators of small; the 8 of class big on c do not count. A
    // need of 3 passes and a need of 5 fails on the configured total.
    int initiators;  // of the step's node (parallel: initiators x 1)
    // Two running instances leave 4 - 2 = 2 available. A need of 3 then passes the configured
    // total and fails on the available one, which has its own wording.
    int running;     // active small instances on machine a
    bool hostList;
    int result;
    const char* lines;
  } const cases[] = {
      {"enough", 3, 0, false, 0, nullptr},
      {"too few configured", 5, 0, false, 1,
       "The class of this job step is \"small\".\n"
       "Total number of configured initiators of this class on all machines in the cluster: 4\n"
       "Minimum number of initiators of this class required by job step: 5\n"
       "The number of configured initiators of this class is not sufficient for this job step.\n"},
      {"too few configured in the host list", 5, 0, true, 1,
       "The class of this job step is \"small\".\n"
       "Total number of configured initiators of this class on machines in specified host list: 4\n"
       "Minimum number of initiators of this class required by job step: 5\n"
       "The number of configured initiators of this class is not sufficient for this job step.\n"},
      {"too few available", 3, 2, false, 1,
       "The class of this job step is \"small\".\n"
       "Total number of available initiators of this class on all machines in the cluster: 2\n"
       "Minimum number of initiators of this class required by job step: 3\n"
       "The number of available initiators of this class is not sufficient for this job step.\n"},
      {"too few available in the host list", 3, 2, true, 1,
       "The class of this job step is \"small\".\n"
       "Total number of available initiators of this class on machines in specified host list: 2\n"
       "Minimum number of initiators of this class required by job step: 3\n"
       "The number of available initiators of this class is not sufficient for this job step.\n"},
  };
  for (const auto& c : cases) {
    ResetAnalysisPicture();
    QVQ_MACH_INFO* a = smallMachine("a", 3);
    smallMachine("b", 1);
    machine("c", "Idle", policy("CLASS = big(8)\n"));
    for (int i = 0; i < c.running; i++) UpdateActiveRecordVector(a->active_classes.get(), "small");
    // Has to follow the machines and their active instances, because the available figure is
    // worked out from both. Called earlier, it would miss the running instances.
    ComputeConfigAvailableInitiators();
    hostListIsCluster();
    // Names all three machines, so the totals stay at 4 and 2 and only the wording of the report
    // changes.
    if (c.hostList) qvq_host_list = {"a", "b", "c"};
    QVQ_STEP* s = step(Step::PARALLEL, "small", "g", "u", {NodeShape{1, 1, c.initiators}});
    EXPECT_EQ(ClassGroupUserCheck(s), c.result) << c.name;
    // Each case creates another step and the job number moves on, so the fixed kBanner would not
    // fit after the first case.
    const std::string banner = "\n==================== EVALUATIONS FOR JOB STEP sched.example.org." +
                               std::to_string(s->job_number) + ".0 ====================\n\n";
    EXPECT_EQ(take(), c.lines == nullptr ? std::string() : banner + c.lines) << c.name;
  }
  // A step without a class name cannot be judged, which gives -1.
  EXPECT_EQ(ClassGroupUserCheck(step(Step::SERIAL, "")), -1);
}

// ---- execute directory and image size -------------------------------------------------------

TEST_F(AdmissionTest, ExecuteDirectoryMustHoldTheExecutable) {
  QVQ_MACH_INFO* a = machine("a");
  a->machine->set_disk(100);
  hostListIsCluster();
  QVQ_STEP* s = step();
  EXPECT_EQ(ExecDirectoryCheck(s), 0);  // an executable of size 0
  EXPECT_EQ(take(), "");
  // The executable has size 0, so even an empty disk would hold it. A figure below zero is what it
  // takes to make the machine fail.
  a->machine->set_disk(-1);
  EXPECT_EQ(ExecDirectoryCheck(s), 1);
  EXPECT_EQ(take(), kBanner +
                        "The size of the executable of this job step: 0 KB.\n"
                        "No machine in the Qorvane cluster has enough disk space in the \"execute\" directory to "
                        "support this job step.\n");
}

// The rows mostly come in pairs, one exactly at the available amount and one 1 KB above it. Paging
// plus memory is 1000 + 2048 = 3048, and large pages "Y" add 4096 for 7144. With "M" only the 4096
// count, and under another algorithm nothing does, so just a size of 0 fits.
struct ImageCase {
  const char* name;
  const char* algorithm;
  int largePage;  // 1 "Y", 2 "M", else "N"
  int64_t imageSize;
  int expected;
};

// The machine: paging 1000 KB, memory 2 MB (2048 KB), large pages 4 x 1 MB free (4096 KB).
const ImageCase kImages[] = {
    {"paging plus memory fits", "free_paging_space_plus_free_real_memory", 0, 3048, 1},
    {"paging plus memory one short", "free_paging_space_plus_free_real_memory", 0, 3049, 0},
    {"large pages Y add their memory", "free_paging_space_plus_free_real_memory", 1, 7144, 1},
    {"large pages Y one short", "free_paging_space_plus_free_real_memory", 1, 7145, 0},
    {"large pages M use only large pages", "free_paging_space_plus_free_real_memory", 2, 4096, 1},
    {"large pages M one short", "free_paging_space_plus_free_real_memory", 2, 4097, 0},
    {"other algorithm: paging only", "free_paging_space", 0, 1000, 1},
    {"other algorithm: memory does not count", "free_paging_space", 0, 1001, 0},
    {"other algorithm with M fails", "free_paging_space", 2, 1, 0},
    {"other algorithm with M and no size", "", 2, 0, 1},
};

class ImageSize : public AnalysisFixture, public ::testing::WithParamInterface<ImageCase> {};

TEST_P(ImageSize, AvailableMemoryFollowsTheAlgorithmAndLargePages) {
  const ImageCase& c = GetParam();
  QVQ_MACH_INFO* m = machine("a");
  m->machine->set_swap_space(1000);
  m->machine->set_real_memory(2);
  // The page size is given in bytes and the memory above in MB, while paging space and image size
  // are in KB. Four free pages of 1 MB come to 4096 KB.
  m->machine->set_large_page_size(1024 * 1024);
  m->machine->set_large_page_free(4);
  qvq_vm_image_algorithm = c.algorithm;
  QVQ_STEP* s = step();
  s->large_page = c.largePage;
  s->image_size = c.imageSize;
  EXPECT_EQ(ImageSizeRequirementIsOK(m->machine, s), c.expected);
  hostListIsCluster();
  // The two functions count in opposite directions: the predicate returns 1 when the image fits,
  // and the check returns 0 when the step may go on.
  EXPECT_EQ(ImageSizeCheck(s), c.expected == 1 ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, ImageSize, ::testing::ValuesIn(kImages), [](const auto& info) {
  std::string n;
  for (const char* p = info.param.name; *p; p++) n += isalnum(*p) ? *p : '_';
  return n;
});

// Neither negative figure adds usable memory, so even an image of 1 KB finds no room.
TEST_F(AdmissionTest, ImageSizeReportAndNegativeFigures) {
  QVQ_MACH_INFO* m = machine("a");
  m->machine->set_swap_space(-50);  // counts as 0
  m->machine->set_real_memory(-1);
  qvq_vm_image_algorithm = "free_paging_space_plus_free_real_memory";
  hostListIsCluster();
  QVQ_STEP* s = step();
  s->image_size = 1;
  EXPECT_EQ(ImageSizeCheck(s), 1);
  EXPECT_EQ(take(), kBanner +
                        "The effective value of \"image_size\" of this job step: 1 KB.\n"
                        "No machine in the Qorvane cluster can meet the image_size requirement of this job step.\n");
  EXPECT_EQ(ImageSizeRequirementIsOK(nullptr, s), -1);
}

// ---- machine availability -------------------------------------------------------------------

TEST_F(AdmissionTest, EveryUnavailableMachineGetsItsReason) {
  QvRunpolicy* drained = policy("CLASS = small(2)\n");
  // The flag belongs to the class and not to the machine: that machine is Idle and supports small,
  // and is refused only because the class is drained there.
  drained->get_runclass("small")->setFlags(RUNCLASS_DRAINED);
  machine("drained", "Drain", policy("CLASS = small(2)\n"));
  QVQ_MACH_INFO* draining = machine("draining", "Drain", policy("CLASS = small(2)\n"));
  // A machine in state Drain that still has a running step is reported as Draining; with none,
  // like the one before it, as Drained.
  draining->machine->set_startd_running(1);
  machine("down", "Down", policy("CLASS = small(2)\n"));
  machine("busy", "Busy", policy("CLASS = small(2)\n"));
  machine("noclass", "Idle", policy("CLASS = big(2)\n"));
  machine("classdrained", "Idle", drained);
  QVQ_MACH_INFO* full = machine("full", "Idle", policy("CLASS = small(1)\n"));
  // Takes the machine's single initiator, leaving 1 - 1 = 0 available. It must happen before the
  // figures are computed below.
  UpdateActiveRecordVector(full->active_classes.get(), "small");
  qvq_preemption_value = 1;
  ComputeConfigAvailableInitiators();
  hostListIsCluster();
  QVQ_STEP* s = step();
  EXPECT_EQ(MachineAvailabilityCheck(s), 1);
  EXPECT_EQ(take(), kBanner +
                        "SUMMARY\n\n"
                        "The class of this job step is \"small\".\n"
                        "No machine in the Qorvane cluster can start a job step of this class at the present time.\n"
                        "\nANALYSIS\n\n"
                        "   drained : The state of the startd daemon on this machine is Drained.\n"
                        "   draining : The state of the startd daemon on this machine is Draining.\n"
                        "   down : The state of the startd daemon on this machine is Down.\n"
                        "   busy : The state of the startd daemon on this machine is Busy.\n"
                        "   noclass : This machine does not support job class = small.\n"
                        "   classdrained : Job class = small on this machine is in Drained/Draining state.\n"
                        "   full : No initiator of job class = small is available on this machine at the present "
                        "time.\n");
  // Under the gang scheduler a Busy machine is available.
  scheduler_is_gang = 1;
  // The figures were worked out for the scheduler in force before, so they are emptied and
  // computed again after the switch.
  for (QVQ_MACH_INFO* m : cluster_all_machines) m->classes->clear();
  ComputeConfigAvailableInitiators();
  // The Down and drained machines are still in the picture; one machine that can take the step is
  // enough to pass.
  EXPECT_EQ(MachineAvailabilityCheck(s), 0);
  EXPECT_EQ(take(), "");
}

TEST_F(AdmissionTest, AvailabilityWithAHostListAndUndecidedPictures) {
  smallMachine("a", 1, "Down");
  ComputeConfigAvailableInitiators();
  hostListIsCluster();
  qvq_host_list = {"a"};
  EXPECT_EQ(MachineAvailabilityCheck(step()), 1);
  EXPECT_NE(take().find("No machine in the specified host list can start a job step of this class at the present "
                        "time.\n"),
            std::string::npos);
  // An empty machine list gives no basis for a verdict, so the result is undecided and not "no
  // machine can start it".
  hostlist_machines.clear();
  EXPECT_EQ(MachineAvailabilityCheck(step()), -1);
}

// ---- workload manager -----------------------------------------------------------------------

TEST_F(AdmissionTest, WorkloadManagerLimitIsSixtyFourSteps) {
  QVQ_MACH_INFO* a = machine("a");
  QVQ_MACH_INFO* b = machine("b");
  a->wlm_flag = b->wlm_flag = 1;
  // 64 is already at the limit and 63 leaves room for one more step, so b alone keeps the step
  // from being refused at first.
  a->wlm_step_count = 64;
  b->wlm_step_count = 63;
  hostListIsCluster();
  QVQ_STEP* s = step();
  EXPECT_EQ(CheckMachineForWLMLimit(s), 0);  // enforcement off
  qvq_wlm_enforced = 1;
  EXPECT_EQ(CheckMachineForWLMLimit(s), 0);  // b holds 63
  EXPECT_EQ(take(), "");
  b->wlm_step_count = 64;
  EXPECT_EQ(CheckMachineForWLMLimit(s), 1);
  // This report starts with one more empty line than the others, in front of the usual banner.
  EXPECT_EQ(take(), "\n" + kBanner +
                        "SUMMARY\n\n"
                        "All machines in the Qorvane cluster have exceeded the maximum number of steps running when "
                        "consumable resources are enforced.\n\nANALYSIS\n\n"
                        "   a : The maximum number of steps (64) that can be running when consumable resources are "
                        "enforced has been exceeded.\n"
                        "   b : The maximum number of steps (64) that can be running when consumable resources are "
                        "enforced has been exceeded.\n");
  // The count on b stays at 64; without its flag the number no longer matters, and one unlimited
  // machine lets the step pass.
  b->wlm_flag = 0;  // not under the workload manager: no limit
  EXPECT_EQ(CheckMachineForWLMLimit(s), 0);
}

// ---- predicates -----------------------------------------------------------------------------

TEST_F(AdmissionTest, ExclusiveUseAndWhatPreemptionLeaves) {
  cluster("PREEMPT_CLASS[urgent] = ALL { small }\n");
  QVQ_MACH_INFO* m = machine("a");
  QVQ_MACH_INFO* idle = machine("b");
  QVQ_STEP* shared = step(Step::SERIAL, "big");
  QVQ_STEP* exclusive = step(Step::SERIAL, "small");
  exclusive->flags = QVQ_NOT_SHARED;
  UpdateActiveJobStepVector(m->active_jobsteps.get(), "h.1.0", shared);

  EXPECT_EQ(MachineHasNotSharedRunningTask("urgent", idle), 0);
  EXPECT_EQ(MachineHasActiveStepsAfterPreemption("urgent", idle), 0);
  // The one active step is shared. It does not block exclusive use, but it does count as an active
  // step in the next call.
  EXPECT_EQ(MachineHasNotSharedRunningTask("urgent", m), 0);
  EXPECT_EQ(MachineHasActiveStepsAfterPreemption("urgent", m), 1);  // not gang: steps stay
  UpdateActiveJobStepVector(m->active_jobsteps.get(), "h.2.0", exclusive);
  EXPECT_EQ(MachineHasNotSharedRunningTask("urgent", m), 1);

  scheduler_is_gang = 1;
  // urgent may preempt small: the exclusive step goes, the shared big one stays.
  EXPECT_EQ(MachineHasNotSharedRunningTask("urgent", m), 0);
  EXPECT_EQ(MachineHasNotSharedRunningTask("plain", m), 1);  // no rule
  EXPECT_EQ(MachineHasActiveStepsAfterPreemption("urgent", m), 1);
  // Removes h.1.0, the shared step of class big that urgent may not preempt. What remains is the
  // small step, which urgent may, so nothing is left active afterwards.
  m->active_jobsteps->erase(m->active_jobsteps->begin());
  EXPECT_EQ(MachineHasActiveStepsAfterPreemption("urgent", m), 0);
  exclusive->flags = QVQ_NODE_USAGE_2;  // the other exclusive bit
  // Class plain has no preemption rule, so the step stays and its flag decides. Either of the two
  // bits marks it as exclusive.
  EXPECT_EQ(MachineHasNotSharedRunningTask("plain", m), 1);
  EXPECT_EQ(MachineHasNotSharedRunningTask(nullptr, m), -1);
  EXPECT_EQ(MachineHasActiveStepsAfterPreemption("urgent", nullptr), -1);
}

TEST_F(AdmissionTest, InitiatorCountsOfOneMachine) {
  QVQ_MACH_INFO* m = smallMachine("a", 3);
  ComputeConfigAvailableInitiators();
  (*m->classes)[0].available_initiators = 2;
  // The available figure was set to 2 by hand just before, so the two counts differ and a mix-up
  // of the fields would show.
  EXPECT_EQ(ConfiguredInitiatorsCount("small", m), 3);
  EXPECT_EQ(AvailableInitiatorsCount("small", m), 2);
  EXPECT_EQ(ConfiguredInitiatorsCount("big", m), 0);
  (*m->classes)[0].configured_initiators = -4;
  EXPECT_EQ(ConfiguredInitiatorsCount("small", m), 0);
  // The counts answer a null class or machine with 0, unlike the predicates above, which return
  // -1. A caller adding up machines needs no special case for them.
  EXPECT_EQ(AvailableInitiatorsCount(nullptr, m), 0);
  EXPECT_EQ(AvailableInitiatorsCount("small", nullptr), 0);
}

}  // namespace
