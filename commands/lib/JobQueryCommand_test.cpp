// qvq runs as a program against a scripted central manager and scripted schedds.
#include "commands/lib/JobQueryCommand.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/lib/testing/AnalysisTestFixtures.h"
#include "commands/lib/testing/CommandTestUtil.h"
#include "commands/lib/ClusterRelayPeer.h"
#include "commands/lib/QueryTestPeers.h"
#include "commands/lib/QvqRecords.h"
#include "commands/lib/StandardListing.h"
#include "qvapi/log/Printer.h"
#include "qvapi/log/PrinterObj.h"
#include "qvapi/log/QvPrinter.h"
#include "qvapi/model/StepState.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/GfEnums.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/PerfData.h"
#include "qvapi/model/Step.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

using command_test::ClusterRelayPeer;
using command_test::currentUser;
using command_test::RunResult;
using command_test::Scratch;
using command_test::ScriptedQueryDaemon;

// Reads a golden file from the source tree's testdata directory. A file that can't be opened gives
// an empty string and no error here, so a caller comparing it with a command's output fails on the
// comparison, and one that cuts a piece out of it has to check that the piece isn't empty.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/commands/lib/testdata/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What a test wants of one step. The tests fill it by position, so {0, 0, nullptr, 5} is an idle
// step with system priority 5 and {3, 0, "n1"} a running one on n1. A new field belongs at the
// end, with a default, or those lists change their meaning.
struct StepFixture {
  int state;
  int flags = 0;
  const char* host = nullptr;  // first machine
  int qSysprio = 0;
  int type = Step::SERIAL;
  const char* preempt = "";
};

// Builds a job with one reference named "test", which keep() expects to find and TearDown() drops.
// Steps are numbered from 0 in the order of the list. The schedd host also serves as the submit
// host and becomes the first part of the printed step ids.
Job* makeJob(const char* host, int number, const char* owner, int64_t queued, const std::vector<StepFixture>& steps) {
  Job* job = new Job();
  job->get_ref("test");
  job->setScheddHost(host);
  job->setNumber(number);
  job->name = "job";
  job->submitHost = host;
  job->queueDate = queued;
  Credential* c = new Credential();
  c->userName = owner;
  c->groupName = "staff";
  job->setCredential(c);
  int n = 0;
  for (const StepFixture& want : steps) {
    Step* s = new Step();
    // After this line n is one more than the step's number, and the values below use the raised n.
    // Step 0 gets priority 51 and class small, step 1 priority 52 and the long class name. The
    // expected tables spell out these values, as in "I  51  small".
    s->setNumber(n++);
    s->setState(want.state);
    s->flags = want.flags;
    s->qSysprio = want.qSysprio;
    s->type = want.type;
    s->userPriority = 50 + n;
    s->preemptText = want.preempt;
    // Classes alternate between a short name and one wider than the class columns, so any job with
    // two steps also shows how a long name is cut.
    s->stepVars().jobClass = n % 2 ? "small" : "a_very_long_class_name";
    // Without a host the step gets no machine entry at all, which differs from an entry with an
    // empty name.
    if (want.host != nullptr) s->addMachineStatus(want.host);
    job->addStep(s);
  }
  return job;
}

// 2026-03-04 05:06 and later, UTC.
constexpr int64_t kQueued = 1772600760;

// Common ground of the tests here: a scratch directory for configuration files, the name of the
// calling user, and the list of model objects to release. A test scripts its daemons, runs the
// command as a separate program through run(), then compares its output, its status and the
// requests the daemons recorded.
class JobQueryTest : public ::testing::Test {
 protected:
  // Runs before a test builds, routes or decodes any model object. A derived fixture that makes
  // objects in its own SetUp() has to call this one first.
  void SetUp() override { model_register_allocators(); }
  // Drops one "test" reference for each kept object. Daemons that are local to a test body are
  // already destroyed at this point, so the objects they answer with outlive them.
  void TearDown() override {
    for (Context* c : made_) c->rel_ref("test");
  }
  // Hands an object to TearDown() and returns the same pointer, so it can wrap a creation in
  // place. It takes no reference itself: the object must get exactly one named "test", from
  // makeJob() or from a get_ref() beside the call. Keeping the same object twice would release it
  // twice.
  template <class T>
  T* keep(T* c) {
    made_.push_back(c);
    return c;
  }
  // Writes a new configuration and then runs qvq with it. Each call replaces the earlier
  // configuration, so one test can run the command several times against different ports. With
  // scheddPort 0 the schedd port is one nobody listens on, so a query sent there by mistake fails
  // visibly. The extra text becomes further configuration lines.
  RunResult run(int cmPort, const std::vector<std::string>& args, int scheddPort = 0, const std::string& extra = "") {
    scratch_.writeConfig(cmPort, scheddPort != 0 ? scheddPort : command_test::unusedPort(), me_, extra);
    return scratch_.run("qvq", args);
  }
  // Every state code from 0 to 23, with the hold, host and preemption cases of the listing.
  std::vector<Context*> everyState() {
    std::vector<StepFixture> steps;
    // The index of a step equals its state code, which the lines below rely on: steps[15] is the
    // step in state 15. Codes 1 and 3 get a machine here, and code 0 gets one afterwards.
    for (int st = 0; st <= 23; st++)
      steps.push_back(StepFixture{st, 0, st == 3 || st == 1 ? "run1.example.org" : nullptr});
    steps[0].host = "alloc.example.org";                    // idle with a first host: (alloc)
    steps[15].flags = Step::USER_HOLD;                      // unexpanded on user hold: H, counted held
    steps[17].flags = Step::SYSTEM_HOLD | Step::USER_HOLD;  // hold state with both: HS
    steps[20].preempt = "by class rule";
    Job* a = keep(makeJob("sched.example.org", 12, "alice", kQueued, steps));
    // Equal keys keep answer order; a higher priority idle step goes first among idle ones.
    Job* b = keep(makeJob("other", 7, "bob", kQueued + 60, {{0, 0, nullptr, 5}, {0, Step::SYSTEM_HOLD}}));
    // Submitted an hour before the first job, at 04:06, yet last in the answer, so the listing has
    // to deal with an answer that isn't in time order. The host, the number and the owner are all
    // long, to fill or overflow their columns.
    Job* c = keep(makeJob("averyveryverylonghostname.example.org", 1234567, "carol_long_name", kQueued - 3600,
                          {{0}, {3, 0, "exec.example.org"}}));
    return {a, b, c};
  }

  Scratch scratch_;
  // The daemons record the user with each request, so the expected request texts end in "by " and
  // this name.
  const std::string me_ = currentUser();
  std::vector<Context*> made_;
};

// With no options the command sends one unrestricted job query, flags 1, and prints the table. The
// output is compared byte for byte, and comparing the whole request vector also proves that
// nothing else was asked.
TEST_F(JobQueryTest, StandardListingOfEveryStateMatchesTheGoldenFile) {
  ScriptedQueryDaemon cm;
  cm.answer(31, everyState());
  RunResult r = run(cm.port(), {});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("", r.err);
  EXPECT_EQ(golden("qvq_standard.txt"), r.out);
  // The identifiers are compared as text, so their order counts as well as their presence. A field
  // added to the standard table's filter must be added here, in only31() and in kScheddFilter, at
  // the same place.
  std::string filter =
      " filter 22013 22001 22003 22002 22010 22009 6001 40006 40012 23004 42003 40051 40052 40010 40002 40048 40082 "
      "40084 40085 40086 40087 40088 40089 40090 42061 42062 42063 42064 42065 40091 40008";
  EXPECT_EQ(std::vector<std::string>{"request 31 flags 1" + filter + " by " + me_}, cm.requests());
  EXPECT_TRUE(cm.authFailures().empty());
}

// Each kind of list sets its own bit in the request flags: jobs 2, steps 4, users 8, classes 32,
// hosts 64, reservations 2048. Lists given together add up, so -c with -h and -u gives 32 + 64 + 8
// = 104, and a job with a step gives 2 + 4 = 6. With no list the flags are 1.
TEST_F(JobQueryTest, NarrowingOptionsBecomeTheRequestAndTheSummarySaysInQuery) {
  struct Case {
    std::vector<std::string> args;
    std::string request;  // without the filter and the user
  } cases[] = {
      {{"-u", "alice"}, "request 31 flags 8 users [alice]"},
      {{"-h", "nodea"}, "request 31 flags 64 hosts [nodea]"},
      {{"-c", "small", "big"}, "request 31 flags 32 classes [small big]"},
      {{"-c", "small", "-h", "nodea", "-u", "bob"}, "request 31 flags 104 users [bob] hosts [nodea] classes [small]"},
      {{"h.example.org.12", "h.example.org.12.0"},
       "request 31 flags 6 steps [h.example.org.12.0] jobs [h.example.org.12]"},
      {{"-j", "h.example.org.3.1"}, "request 31 flags 4 steps [h.example.org.3.1]"},
      {{"-R", "sched.x.org.5"}, "request 31 flags 2048 reservations [sched.x.org.5.r]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    ScriptedQueryDaemon cm;
    // One idle and one running step, whatever the options ask for. The daemon plays back its
    // script and doesn't filter, so the summary is the same in each case, and it says "in query"
    // where an unrestricted listing says "in queue".
    cm.answer(31, {keep(makeJob("sched", 3, "alice", kQueued, {{0}, {3, 0, "n1"}}))});
    RunResult r = run(cm.port(), c.args);
    EXPECT_EQ(0, r.status) << r.out;
    std::vector<std::string> seen = cm.requests();
    ASSERT_EQ(1u, seen.size());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Including " filter 22013 " in the prefix makes sure that no further list stands between the
    // expected part and the filter.
    EXPECT_EQ(0u, seen[0].rfind(c.request + " filter 22013 ", 0)) << seen[0];
    EXPECT_NE(std::string::npos,
              r.out.find("\n2 job step(s) in query, 1 waiting, 0 pending, 1 running, 0 held, 0 preempted\n"))
        << r.out;
  }
}

// An empty answer and no answer must stay apart: the first is a normal result with status 0, the
// second an error with status 1. Both texts go to standard output, which is why r.out is checked
// for the error too.
TEST_F(JobQueryTest, NothingToReportAndUnreachableCentralManager) {
  ScriptedQueryDaemon empty;
  empty.answer(31, {});
  RunResult r = run(empty.port(), {});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("qvq: There is currently no job status to report.\n", r.out);

  r = run(command_test::unusedPort(), {});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(
      "qvq: 2512-301 An error occurred while receiving data from the Qorva_negotiator daemon on host 127.0.0.1.\n",
      r.out);
}

TEST_F(JobQueryTest, TheCentralManagerRecordOfTheLogDirectoryIsAsked) {
  ScriptedQueryDaemon cm;
  cm.answer(31, {});
  scratch_.writeConfig(cm.port(), command_test::unusedPort(), me_);
  // The configured central manager does not exist; the master's record names the live one.
  std::ifstream in(scratch_.path("Qorva_config"));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string cfg = ss.str();
  // The 32 characters replaced are the keyword (20), " = " (3) and the address (9). If the line
  // isn't in the configuration, find() gives npos and replace() throws, so the test can't go on
  // with the live address still in place.
  cfg.replace(cfg.find("CENTRAL_MANAGER_LIST = 127.0.0.1"), 32, "CENTRAL_MANAGER_LIST = cm.invalid");
  scratch_.write("Qorva_config", cfg);
  scratch_.write("log/Qorva_CM", "127.0.0.1");
  // Calls the scratch directory's run() directly, because the fixture's own run() would write the
  // configuration again and undo the edit above.
  RunResult r = scratch_.run("qvq", {});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ("qvq: There is currently no job status to report.\n", r.out);
  // The message alone would not show who answered. The recorded request proves that the address
  // came from the record in the log directory.
  EXPECT_EQ(1u, cm.requests().size());
}

// The refused combinations, each checked against the complete output. Some messages depend on the
// order of the options: -l -b names -b first while -b -l names -l first, and -x -s gives 2512-038
// where -s -x gives 2512-267. Whether the usage text follows also differs from message to message,
// so each case states it.
TEST_F(JobQueryTest, RefusedOptionCombinations) {
  const std::string usage =
      "Usage: qvq [ -? ] [ -H ] [ -v ] [ -x [ -d ] ] [ -s ] [ -l ] [ -w ] [ -X {cluster_list | all} ] "
      "[ -j joblist | joblist ] [ -u userlist ] [ -h hostlist ] [ -c classlist ] [ -R "
      "reservationlist ] [ -f category_list ] [ -r category_list ] [ -b ]\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
    // True when the usage text must follow the message. The unknown option -q has an empty message
    // and gets the usage text alone.
    bool withUsage;
  } cases[] = {
      {{"-l", "-b"}, "qvq: 2512-038 The -b option and the -l option are not compatible.\n", true},
      {{"-b", "-l"}, "qvq: 2512-038 The -l option and the -b option are not compatible.\n", true},
      {{"-d"}, "qvq: 2512-416 The -d option must be specified with the -x option.\n", false},
      {{"-s"}, "qvq: 2512-255 A job list must be specified if the -s option is used.\n", true},
      {{"-h", "a", "-j", "a.1"},
       "qvq: 2512-277 The -h option is compatible with a job list only when the -s option is also specified.\n",
       true},
      {{"-w", "-h", "a"},
       "qvq: 2512-278 A step id must be specified when the -w and -h options are specified.\n",
       true},
      {{"-w", "-h", "a", "b", "-j", "a.1.0"}, "qvq: 2512-279 The -w option only supports a single hostname.\n", true},
      {{"-w", "-h", "a", "-j", "a.1.0", "a.1.1"},
       "qvq: 2512-280 The combination of -w and -h only supports a single step id.\n",
       true},
      {{"-x", "-s", "a.1"}, "qvq: 2512-038 The -s option and the -x option are not compatible.\n", true},
      {{"-s", "a.1", "-x"}, "qvq: 2512-267 The -x option is not compatible with the -s, -r, or -f options.\n", true},
      {{"-j", "a.1", "-j", "a.2"}, "qvq: 2512-273 A job list can be specified only once.\n", true},
      {{"-u", "bob", "-j", "a.1"},
       "qvq: 2512-274 A job list can not be specified when a user list has also been specified.\n",
       false},
      {{"a.1", "-u", "bob"},
       "qvq: 2512-261 The -u option can not be used when a job list has already been specified.\n",
       true},
      {{"-c", "x", "-j", "a.1"},
       "qvq: 2512-254 The -c option can not be used when a job list is also specified.\n",
       true},
      {{"-h"}, "qvq: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n", true},
      {{"-u"}, "qvq: 2512-251 No userlist was specified. A userlist is required with the -u option.\n", true},
      {{"-x", "-c", "a", "-d"},
       "qvq: 2512-039 The -d option is not compatible with any of the following options: -l, -s, -f, -c, -u, -w, -r, "
       "-R or -b.\n",
       false},
      {{"-R", "bad"},
       "qvq: 2512-252 Encountered one or more errors while processing the list of reservation IDs.\n",
       false},
      {{"-q"}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Nothing listens on this port. A combination that slipped past the checks would end in a
    // 2512-301 message and so fail the comparison of the output.
    RunResult r = run(command_test::unusedPort(), c.args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(c.message + (c.withUsage ? usage : ""), r.out);
  }
}

// The long listing asks for every field, prints one block per step (the routed fields in
// it) and the summary after them.
TEST_F(JobQueryTest, LongListingPrintsABlockPerStepAndTheSummary) {
  ScriptedQueryDaemon cm;
  Job* job = keep(makeJob("sched.example.org", 3, "alice", kQueued, {{3, 0, "n1.example.org"}, {STATE_NOTQUEUED}}));
  // Marks the second step only. Its block is expected to turn this into the sentence about the
  // maximum number of steps, while the first block keeps an empty "Negotiator Messages" line.
  job->stepList().step(1)->negotiatorFlags = 0x20;
  cm.answer(31, {job});
  RunResult r = run(cm.port(), {"-l"});
  EXPECT_EQ(0, r.status) << r.err;
  // The request has no filter part at all, which is how the command asks for every field.
  EXPECT_EQ(std::vector<std::string>{"request 31 flags 1 by " + me_}, cm.requests());
  const std::string first = "=============== Job Step sched.example.org.3.0 ===============\n";
  const std::string second = "=============== Job Step sched.example.org.3.1 ===============\n";
  EXPECT_EQ(0u, r.out.find(first)) << r.out;
  const size_t at = r.out.find(second);
  ASSERT_NE(std::string::npos, at) << r.out;
  // Cuts the output where the second block begins, so that a line found in one half can't have
  // come from the other step. The second half also holds the summary.
  const std::string a = r.out.substr(0, at), b = r.out.substr(at);
  for (const char* line :
       {"              Owner: alice\n", "             Status: Running\n", "     Allocated Host: n1.example.org\n",
        "              Class: small\n", "Negotiator Messages: \n"})
    EXPECT_NE(std::string::npos, a.find(line)) << line;
  EXPECT_NE(std::string::npos, b.find("             Status: Not Queued\n"));
  EXPECT_NE(std::string::npos,
            b.find("Negotiator Messages: User = alice has reached the maximum number of job steps allowed in the "
                   "queue.\n"));
  // The step in state Not Queued is counted as held: two steps give 1 running and 1 held, with 0
  // waiting.
  EXPECT_NE(std::string::npos,
            r.out.find("\n\n2 job step(s) in queue, 0 waiting, 0 pending, 1 running, 1 held, 0 preempted\n"))
      << r.out;
}

// A preempted step's status tells who preempted it: the system, for the step it names, or a
// user (no preempting step).
TEST_F(JobQueryTest, LongListingTellsASystemPreemptionFromAUsersPreemption) {
  ScriptedQueryDaemon cm;
  Job* job = keep(makeJob("sched.example.org", 3, "alice", kQueued,
                          {{STATE_PREEMPTED, 0, "n1.example.org"},
                           {STATE_PREEMPTED, 0, "n1.example.org"},
                           {STATE_PREEMPT_PENDING, 0, "n1.example.org"}}));
  // Steps 0 and 2 name a preempting step and step 1 is left without one, which makes it the user's
  // preemption. The status of step 2, still pending, is expected to say "system-initiated" without
  // the id, though the id is set there as well.
  job->stepList().step(0)->preemptingStepId = "sched.example.org.4.0";
  job->stepList().step(2)->preemptingStepId = "sched.example.org.4.0";
  cm.answer(31, {job});
  RunResult r = run(cm.port(), {"-l"});
  EXPECT_EQ(0, r.status) << r.err;
  const std::string s0 = "=============== Job Step sched.example.org.3.0 ===============\n";
  const std::string s1 = "=============== Job Step sched.example.org.3.1 ===============\n";
  const std::string s2 = "=============== Job Step sched.example.org.3.2 ===============\n";
  const size_t a = r.out.find(s0), b = r.out.find(s1), c = r.out.find(s2);
  // The order is asserted before the positions are subtracted below. They are unsigned, so a
  // missing or misplaced block would turn b - a into a huge length, and the checks would then look
  // into the wrong step's text.
  ASSERT_TRUE(a != std::string::npos && b != std::string::npos && c != std::string::npos && a < b && b < c) << r.out;
  EXPECT_NE(r.out.substr(a, b - a).find("             Status: Preempted (system-initiated-sched.example.org.4.0)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.substr(b, c - b).find("             Status: Preempted (user-initiated)\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.substr(c).find("             Status: Preempt Pending (system-initiated)\n"), std::string::npos)
      << r.out;
}

// The marks the daemons keep on a step show in both listings: a checkpoint under way makes a
// running step CK ("Checkpointing"), and the negotiator's favour makes it a favoured job.
TEST_F(JobQueryTest, ACheckpointUnderWayAndTheFavourShowInTheListings) {
  // All four combinations of the two marks, so that neither can hide the other. The checkpoint
  // changes the state column and the status text, and the favour changes the "Favored Job" line
  // alone.
  const struct {
    const char* name;
    int flags;
    int ckptInProgress;
    const char* st;
    const char* status;
    const char* favoured;
  } rows[] = {
      {"plain", 0, 0, " R  ", "Running", "No"},
      {"checkpointing", 0, 1, " CK ", "Checkpointing", "No"},
      {"favoured", Step::FAVOURED, 0, " R  ", "Running", "Yes"},
      {"both", Step::FAVOURED, 1, " CK ", "Checkpointing", "Yes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedQueryDaemon cm;
    Job* job = keep(makeJob("sched.example.org", 3, "alice", kQueued, {{STATE_RUNNING, row.flags, "n1.example.org"}}));
    job->stepList().step(0)->ckptInProgress = row.ckptInProgress;
    cm.answer(31, {job});
    RunResult standard = run(cm.port(), {});
    EXPECT_EQ(0, standard.status) << standard.err;
    // The id loses the host's domain in this table. "sched.3.0" has 9 characters, and the 16
    // blanks bring it to 25, the 24 of the column and one separator.
    const std::string line = "sched.3.0" + std::string(16, ' ') + "alice       3/4  05:06" + row.st;
    EXPECT_NE(std::string::npos, standard.out.find(line)) << standard.out;
    RunResult l = run(cm.port(), {"-l"});
    EXPECT_EQ(0, l.status) << l.err;
    // The leading line break ties the label to the start of a line, and the trailing one makes
    // sure that nothing follows the value.
    EXPECT_NE(std::string::npos, l.out.find(std::string("\n             Status: ") + row.status + "\n")) << l.out;
    EXPECT_NE(std::string::npos, l.out.find(std::string("\n        Favored Job: ") + row.favoured + "\n")) << l.out;
  }
}

// A caller the password file does not know gets no long listing: 2512-122 with its uid
// before the first block, status 1. The standard listing does not ask.
TEST_F(JobQueryTest, LongListingNeedsThePasswordEntryOfTheCaller) {
  // Running the command under another uid takes root, so for other users the test is skipped and
  // not failed.
  if (getuid() != 0) GTEST_SKIP() << "needs root to run the command under an unknown uid";
  constexpr int kUnknownUid = 54321;
  // The test means something only while this uid has no password entry. On a machine that has one
  // it stops here, before giving a misleading result.
  ASSERT_EQ(nullptr, getpwuid(kUnknownUid));
  // The command runs under a uid that doesn't own the scratch directory and still has to reach the
  // configuration in it.
  std::filesystem::permissions(scratch_.dir(), std::filesystem::perms::all);
  scratch_.runAs(kUnknownUid);
  ScriptedQueryDaemon cm;
  // The scripted daemon is told which uid to expect, since the caller isn't the user running the
  // test. A mismatch shows up in authFailures().
  cm.expectUid(kUnknownUid);
  cm.answer(31, {keep(makeJob("sched.example.org", 3, "alice", kQueued, {{3, 0, "n1.example.org"}}))});
  RunResult r = run(cm.port(), {"-l"});
  EXPECT_EQ(1, r.status) << r.err;
  for (auto& f : cm.authFailures()) ADD_FAILURE() << f;
  EXPECT_EQ("qvq: 2512-122 Unable to get passwd entry for uid \"54321\"\n", r.out);
  // The same caller, the same job and a new daemon: the standard listing must succeed with status
  // 0, which shows that the refusal belongs to the long listing and not to the unknown user as
  // such.
  ScriptedQueryDaemon standard;
  standard.expectUid(kUnknownUid);
  standard.answer(31, {keep(makeJob("sched.example.org", 3, "alice", kQueued, {{3, 0, "n1.example.org"}}))});
  r = run(standard.port(), {});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(0u, r.out.find("Id ")) << r.out;
}

// Without a multicluster, -X ends the command with a message and status 0, and no query is made.
// With -x added the result stays the same here, while the clusters fixture shows that inside a
// multicluster the same pair is refused with 2512-038 and status 1.
TEST_F(JobQueryTest, ClusterOptionsWithoutAMulticlusterEndTheCommandAfterTheOptionChecks) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  } cases[] = {
      {{"-X", "c1"}, "qvq: No multicluster environment found.\n", 0},
      {{"-X", "c1", "-x"}, "qvq: No multicluster environment found.\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    RunResult r = run(command_test::unusedPort(), c.args);
    EXPECT_EQ(c.status, r.status);
    EXPECT_EQ(c.out, r.out);
  }
}

// Each bad category gets its own message in the order the list is read, and 2512-271 closes the
// output once. For %o %x %o that is 296 for %x, 293 for the second %o, then 271. An empty list, or
// a name without its percent sign, gives 271 alone. Names are case sensitive, so %ID is invalid
// although %id exists.
TEST_F(JobQueryTest, CategoryListErrorsEndTheCommandBeforeAnyQuery) {
  const std::string e271 =
      "qvq: 2512-271 An error was detected while processing the parameters of the -r or -f option.\n";
  const std::string e293 = "qvq: 2512-293 A duplicate category associated with -f or -r option has been specified.\n";
  const std::string e296 = "qvq: 2512-296 An invalid category associated with -f or -r option has been specified.\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-f", "%id", "%id"}, e293 + e271},
      {{"-r", "%ID"}, e296 + e271},
      {{"-f", "%o", "%x", "%o"}, e296 + e293 + e271},
      {{"-f"}, e271},
      {{"-r"}, e271},
      {{"-f", "id"}, e271},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : c.args[0]);
    ScriptedQueryDaemon cm;
    // The daemon has a full answer ready, so a query sent in spite of the errors would be recorded
    // and would produce a listing.
    cm.answer(31, everyState());
    RunResult r = run(cm.port(), c.args);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(c.out, r.out);
    EXPECT_TRUE(cm.requests().empty());
  }
}

// The two forms treat the same data differently. The -f table shortens the host names, cuts the
// class to its 10 columns and adds a heading and a summary. The -r form writes full names joined
// by "!", with neither heading nor summary, and an empty value still keeps its place, so a row has
// the same number of fields in each case.
TEST_F(JobQueryTest, FormattedAndRawListingsOfTheChosenCategories) {
  ScriptedQueryDaemon cm;
  Job* job = keep(makeJob("sched.example.org", 12, "alice", kQueued, {{3, 0, "run1.example.org"}, {0}}));
  cm.answer(31, {job});
  RunResult r = run(cm.port(), {"-f", "%id", "%o", "%st", "%c", "%h"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(
      "Step Id                  Owner       ST Class      Running On              \n"
      "------------------------ ----------- -- ---------- ------------------------\n"
      "sched.12.0               alice       R  small      run1                    \n"
      "sched.12.1               alice       I  a_very_lon                         \n"
      "\n"
      "2 job step(s) in queue, 1 waiting, 0 pending, 1 running, 0 held, 0 preempted\n",
      r.out);
  r = run(cm.port(), {"-r", "%id", "%o", "%st", "%dc", "%h"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(
      "sched.example.org.12.0!alice!R!!run1.example.org\n"
      "sched.example.org.12.1!alice!I!!\n",
      r.out);
}

// The workload statistics listing (-w) against scripted startds and a scripted central
// manager, in a cluster that enforces consumable resources.
class WorkloadStatisticsTest : public JobQueryTest {
 protected:
  // Makes a statistics record with one "test" reference that the caller has to drop. It doesn't go
  // through keep(), so each test releases it as soon as the daemon has been given it.
  static WlmStat* stat(int64_t cpuTotal, int cpuSnap, int memSnap, int64_t high) {
    WlmStat* w = new WlmStat();
    w->get_ref("test");
    w->cpuTotal = cpuTotal;
    w->cpuSnapshot = cpuSnap;
    w->memorySnapshot = memSnap;
    w->memoryHighWater = high;
    return w;
  }
  // Runs the command with consumable resources enforced and the startd port set. There is one
  // startd port for the whole configuration, so every host in a test is reached on the same one.
  RunResult runW(int cmPort, int startdPort, const std::vector<std::string>& args) {
    return run(cmPort, args, 0, "WLM_ENABLE = true\nSTARTD_STREAM_PORT = " + std::to_string(startdPort) + "\n");
  }
  // The expected text for one host that returned statistics. The numbers come in as strings so
  // that a test spells out the digits it wants to see and no conversion in the test can hide a
  // wrong one.
  static std::string block(const std::string& host, const char* cpuSnap, const char* cpuTotal, const char* memSnap,
                           const char* high) {
    return host + ":\n\tResource: CPU\n\t\tsnapshot: " + cpuSnap + "\n\t\ttotal: " + cpuTotal +
           "\n\tResource: Real Memory\n\t\tsnapshot: " + memSnap + "\n\t\thigh water: " + high + "\n";
  }
  // Stops before the daemon's name, because these tests finish it with either the startd or the
  // negotiator and the host.
  const std::string e301 = "qvq: 2512-301 An error occurred while receiving data from the ";
};

TEST_F(WorkloadStatisticsTest, WithoutEnforcedConsumablesNothingIsAsked) {
  ScriptedQueryDaemon cm;
  cm.answer(31, everyState());
  // Uses run() and not runW(), so WLM_ENABLE isn't set. The command decides from its
  // configuration, and the daemon, though ready to answer, must see no request.
  RunResult r = run(cm.port(), {"-w"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("qvq: Consumable resources are not being enforced for this cluster.\n", r.out);
  EXPECT_TRUE(cm.requests().empty());
}

// With a host and a step id given, the command goes straight to that host's startd. The central
// manager's port has no listener throughout, which shows that it isn't needed. Statuses 2 and 3
// are answers with a text of their own and leave the exit status at 0; the others count as
// failures.
TEST_F(WorkloadStatisticsTest, TheNamedHostAnswersForTheNamedStep) {
  struct Case {
    int status;
    bool withStat;
    std::string out;
    int rc;
  } cases[] = {
      {0, true,
       "=============== Job Step 127.0.0.1.3.0 ===============\n" +
           block("127.0.0.1", "12", "4294967301", "2048", "6442450944"),
       0},
      {2, false, "127.0.0.1:\n\tStep 127.0.0.1.3.0 is not currently running.\n", 0},
      {3, false, "127.0.0.1:\n\tConsumable Resources are not being enforced.\n", 0},
      // A status the startd has no meaning for, or a negative one, is a failure to get its data.
      {7, false, e301 + "Qorva_startd daemon on host 127.0.0.1.\n", 1},
      {-3, false, e301 + "Qorva_startd daemon on host 127.0.0.1.\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    ScriptedQueryDaemon startd;
    // Both large values need more than 32 bits. Cut to 32, the total 4294967301 would print as 5
    // and the high water mark 6442450944 as 2147483648, so the expected block also guards the
    // width of these fields on the wire and in the listing.
    WlmStat* w = c.withStat ? stat(4294967301LL, 12, 2048, 6442450944LL) : nullptr;
    startd.answerWlm(c.status, w);
    if (w != nullptr) w->rel_ref("test");
    RunResult r = runW(command_test::unusedPort(), startd.port(), {"-w", "-h", "127.0.0.1", "-j", "127.0.0.1.3.0"});
    EXPECT_EQ(c.rc, r.status) << r.err;
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(std::vector<std::string>{"request 97 flags 4 steps [127.0.0.1.3.0] by " + me_}, startd.requests());
  }
  // No startd listening there.
  RunResult r =
      runW(command_test::unusedPort(), command_test::unusedPort(), {"-w", "-h", "127.0.0.1", "-j", "127.0.0.1.3.0"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(e301 + "Qorva_startd daemon on host 127.0.0.1.\n", r.out);
}

TEST_F(WorkloadStatisticsTest, EachRunningStepIsShownOnEveryMachineInItsOrder) {
  ScriptedQueryDaemon cm;
  const int shared = command_test::unusedPort();  // claimed, as in the two-schedd listing
  // The configuration holds one startd port, so two startds on one machine must share it and
  // differ in their loopback address.
  ScriptedQueryDaemon first("127.0.0.1", shared), second("127.0.0.2", shared);
  ASSERT_EQ(shared, first.port());
  ASSERT_EQ(shared, second.port());
  // Both values lie above 2147483647 and below 4294967296, so reading either of them as a signed
  // 32-bit number would show it as negative.
  WlmStat* w = stat(3000000000LL, 5, 100, 2200000000LL);
  first.answerWlm(0, w);
  w->rel_ref("test");
  second.answerWlm(3);
  // The step runs on three machines; the third has no startd listening.
  Job* job = keep(makeJob("sched", 4, "alice", kQueued, {{3, 0, "127.0.0.2"}, {0}, {8}}));
  Step* running = job->stepList().step(0);
  running->addMachineStatus("127.0.0.1");
  running->addMachineStatus("127.0.0.3");
  Job* idle = keep(makeJob("sched", 5, "alice", kQueued, {{0}}));
  cm.answer(31, {job, idle});
  RunResult r = runW(cm.port(), first.port(), {"-w"});
  // One silent startd makes the exit status 1, but the answers of the other two are printed all
  // the same.
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_EQ(
      "=============== Job Step sched.4.0 ===============\n"
      "127.0.0.2:\n\tConsumable Resources are not being enforced.\n" +
          block("127.0.0.1", "5", "3000000000", "100", "2200000000") + e301 +
          "Qorva_startd daemon on host 127.0.0.3.\n",
      r.out);
  EXPECT_EQ(std::vector<std::string>{"request 31 flags 1 by " + me_}, cm.requests());
  // Each startd is asked once, for the running step alone. The idle step, the step in state 8 and
  // the whole second job cause no request and get no heading.
  EXPECT_EQ(std::vector<std::string>{"request 97 flags 4 steps [sched.4.0] by " + me_}, first.requests());
  EXPECT_EQ(std::vector<std::string>{"request 97 flags 4 steps [sched.4.0] by " + me_}, second.requests());
}

// Three ways to end up without statistics. Steps that exist but don't run and an empty queue both
// give the plain message with status 0, and a central manager that can't be reached gives 2512-301
// with status 1.
TEST_F(WorkloadStatisticsTest, NoRunningStepAndNoCentralManager) {
  ScriptedQueryDaemon cm;
  cm.answer(31, {keep(makeJob("sched", 5, "alice", kQueued, {{0}, {8}}))});
  RunResult r = runW(cm.port(), command_test::unusedPort(), {"-w", "sched.5"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("qvq: There is currently no job status to report.\n", r.out);
  // The job list still narrows the central manager's query, as flags 2, but no filter is sent for
  // this listing.
  EXPECT_EQ(std::vector<std::string>{"request 31 flags 2 jobs [sched.5] by " + me_}, cm.requests());
  ScriptedQueryDaemon empty;
  empty.answer(31, {});
  r = runW(empty.port(), command_test::unusedPort(), {"-w"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("qvq: There is currently no job status to report.\n", r.out);
  // A central manager that does not answer is a failure, not an empty queue.
  r = runW(command_test::unusedPort(), command_test::unusedPort(), {"-w"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(e301 + "Qorva_negotiator daemon on host 127.0.0.1.\n", r.out);
}

// The parts of the command that need no daemon. An asked-for usage text ends with status 0, unlike
// the same text after a refused option, which ends with 1.
TEST_F(JobQueryTest, FrameOfTheCommand) {
  RunResult r = run(command_test::unusedPort(), {"-v"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(0u, r.out.find("qvq  "));
  EXPECT_EQ("131\n", r.out.substr(r.out.size() - 4));
  r = run(command_test::unusedPort(), {"-?"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(0u, r.out.find("Usage: qvq [ -? ]"));
  r = run(command_test::unusedPort(), {"-H"});
  EXPECT_EQ(0, r.status);
  EXPECT_NE(std::string::npos, r.out.find("\nOptions:\n -?  Provides a short usage message.\n\n"));
  // The two escaped bytes are one accented letter in UTF-8. Both lie above 127, so the argument is
  // refused as not ASCII and the user list isn't processed.
  r = run(command_test::unusedPort(), {"-u", "b\xc3\xa9"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("qvq: 2512-297 The arguments of this command contain characters not in the ASCII character set. Exiting.\n",
            r.out);
  // Without a configuration the command says so and still asks (and fails to reach) a
  // central manager it cannot name.
  r = scratch_.run("qvq", {}, "", scratch_.path("missing_config"));
  // Only the start of the output is compared, because what follows depends on a central manager
  // for which there is no configuration.
  EXPECT_EQ(0u, r.out.find("qvq: 2512-023 Could not obtain configuration data.\n")) << r.out;
}

// The data filter of an extended listing's request to a schedd: what the tables print, the usage
// the CPU column reads and the preempting step.
const std::string kScheddFilter =
    " filter 22013 22001 22003 22002 22010 22009 6001 40006 40012 23004 42003 40051 40052 40010 40002 40048 40082 "
    "40084 40085 40086 40087 40088 40089 40090 42061 42062 42063 42064 42065 40091 40008 37001 37002 40134";

// The extended listing works in two rounds: the central manager gives the machines (32), then each
// machine whose schedd is active is asked for its jobs (31). The machine marked down has a name
// that isn't expected to answer, so asking it would add an error to the output and break the
// comparison.
TEST_F(JobQueryTest, ExtendedListingAsksEachActiveScheddForItsOwnJobs) {
  ScriptedQueryDaemon cm, schedd;
  QvMachine* up = keep(new QvMachine(string("127.0.0.1")));
  // A new machine has no "test" reference yet, unlike a job from makeJob(), so it is taken here to
  // match the release in TearDown().
  up->get_ref("test");
  QvMachine* down = keep(new QvMachine(string("down.example.org")));
  down->get_ref("test");
  down->set_schedd_state(7);
  cm.answer(32, {up, down});
  Job* j = keep(makeJob("127.0.0.1", 5, "alice", kQueued, {{3, 0, "run1.example.org"}, {0}}));
  // User and system time in microseconds, for the CPU column. The second step gets no usage.
  j->stepList().step(0)->stepRusage.setUsage(rusage64{61000000, 2500000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  schedd.answer(31, {j});
  RunResult r = run(cm.port(), {"-x"}, schedd.port());
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(golden("qvq_extended.txt"), r.out);
  EXPECT_EQ(std::vector<std::string>{"request 32 flags 1 by " + me_}, cm.requests());
  EXPECT_EQ(std::vector<std::string>{"request 31 flags 1" + kScheddFilter + " by " + me_}, schedd.requests());
}

// The rows of the extended table for jobs whole: each job as a schedd routes it, read back
// with every attribute, and its listable steps printed in this process.
std::string wholeRecordRows(const std::vector<Context*>& jobs, unsigned routeWord) {
  // Remembers whether TZ was set at all, since unset and empty are different zones to restore. The
  // value is copied because the setenv() below may overwrite the text that tz points to;
  // afterwards the pointer is only compared with null.
  const char* tz = getenv("TZ");
  const std::string oldTz = tz != nullptr ? tz : "";
  setenv("TZ", "UTC0", 1);
  tzset();
  std::string out;
  // The rows go through the process-wide default printer, so it is replaced by one that collects
  // them in out. It holds the address of that local string, and for this reason the default
  // printer is reset before the function returns.
  Printer::setDefPrinter(Printer(std::make_shared<QvPrinter>(new analysis_test::CapturePrinter(&out), D_ALWAYS)));
  for (Context* c : jobs) {
    MemoryStream sent;
    {
      // The route word decides which attributes are sent, so it must be in force while the job is
      // routed. The inner block ends the scope before the bytes are read back.
      RouteWordScope scope(sent, routeWord);
      Element* e = c;
      EXPECT_TRUE(sent.route(e));
    }
    MemoryStream in(sent.bytes(), sent.size());
    ElementPtr e = Element::route_decode(in);
    EXPECT_NE(e, nullptr);
    // An object of another type gives null here. The failure is then recorded with ADD_FAILURE and
    // the loop goes on, since the fatal ASSERT macros can't be used in a function that returns a
    // value.
    Job* job = element_cast<Job>(e).release();
    if (job == nullptr) {
      ADD_FAILURE() << "not a job";
      continue;
    }
    // Holds the job while the tree built from it is printed. The tree is freed first and this
    // reference dropped last.
    job->get_ref("test");
    QVQ_JOB* tree = Create_QVQ_JOB(job);
    // Ends at the count or at the first empty slot, whichever comes first. Steps whose state code
    // lies above STATE_RESUME_PENDING aren't printed, in line with the rows expected from the
    // command.
    for (int i = 0; i < tree->step_count && tree->steps[i] != nullptr; i++)
      if (tree->steps[i]->state <= STATE_RESUME_PENDING) DisplayStepStandard(4, tree->steps[i], QVQ_EXTENDED);
    Free_QVQ_JOB(tree);
    delete tree;
    job->rel_ref("test");
  }
  Printer::setDefPrinter(Printer());
  if (tz != nullptr)
    setenv("TZ", oldTz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
  return out;
}

// A schedd sends every attribute; the extended table keeps only those it prints, and its rows
// are those of the whole records: every state, holds, preemption texts, hosts and usages.
TEST_F(JobQueryTest, ExtendedListingOfTheKeptAttributesEqualsTheWholeRecords) {
  ScriptedQueryDaemon cm, schedd;
  QvMachine* up = keep(new QvMachine(string("127.0.0.1")));
  up->get_ref("test");
  cm.answer(32, {up});
  std::vector<Context*> jobs = everyState();
  // Gives the steps a spread of values: every third has a preempting step, and running steps and
  // every fourth have a usage. The account and the comment aren't printed by the table; they are
  // there so that the records hold more than it keeps.
  for (Context* c : jobs) {
    Job* j = dynamic_cast<Job*>(c);
    ASSERT_NE(j, nullptr);
    for (int i = 0; i < j->stepList().size(); i++) {
      Step* st = j->stepList().step(i);
      st->preemptingStepId = i % 3 == 0 ? "other.example.org.3.0" : "";
      st->stepVars().account = "acct";
      st->stepVars().comment = "not in the table";
      if (st->state() == STATE_RUNNING || i % 4 == 1)
        st->stepRusage.setUsage(rusage64{61000000 + i, 2500000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    }
  }
  schedd.answer(31, jobs);
  RunResult r = run(cm.port(), {"-x"}, schedd.port());
  EXPECT_EQ(0, r.status) << r.err;
  const std::string heading =
      "Id                Owner     Submitted   ST PRI Class    Running On Job CPU      \n"
      "----------------- --------- ----------- -- --- -------- ---------- -------------\n";
  ASSERT_EQ(0u, r.out.find(heading)) << r.out;
  // The comparison value comes from the same jobs, routed as an answer to a job query and printed
  // in this process. The table therefore has no golden file here, and a change to its rows shows
  // up only where the two ways differ.
  const std::string rows = wholeRecordRows(jobs, routeWord(kOriginNegotiator, kOriginCommand, tx::QueryJobs));
  // 61000000 + 2500000 microseconds are 63.5 seconds, shown as 00:01:03; the few extra
  // microseconds of a step don't change that. The check also proves that rows isn't empty, without
  // which the comparison below would hold for any output.
  EXPECT_NE(std::string::npos, rows.find("00:01:03")) << rows;
  EXPECT_EQ(rows, r.out.substr(heading.size(), rows.size()));
  // The blank line before the summary must come directly after the last expected row, so a row too
  // many is noticed as well.
  EXPECT_EQ('\n', r.out.at(heading.size() + rows.size()));
}

// Two active schedds (one port, two loopback addresses): each lists its own steps as they
// come, and one summary of all of them follows the last. The shared port is a claimed one
// below the ephemeral range: a port bind(0) gives on 127.0.0.1 may be the local end of another
// test's connection to 127.0.0.2.
TEST_F(JobQueryTest, ExtendedListingSumsEveryScheddOnce) {
  ScriptedQueryDaemon cm;
  const int shared = command_test::unusedPort();
  // The command reaches every schedd on the one configured port, so the two daemons share it and
  // differ by address.
  ScriptedQueryDaemon first("127.0.0.1", shared), second("127.0.0.2", shared);
  ASSERT_EQ(shared, first.port());
  ASSERT_EQ(shared, second.port());
  QvMachine* a = keep(new QvMachine(string("127.0.0.1")));
  a->get_ref("test");
  QvMachine* b = keep(new QvMachine(string("127.0.0.2")));
  b->get_ref("test");
  cm.answer(32, {a, b});
  first.answer(31, {keep(makeJob("127.0.0.1", 5, "alice", kQueued, {{3, 0, "run1.example.org"}, {0}}))});
  second.answer(31, {keep(makeJob("127.0.0.2", 6, "bob", kQueued, {{0}}))});
  RunResult r = run(cm.port(), {"-x"}, first.port());
  EXPECT_EQ(0, r.status) << r.err;
  const std::string heading = "Id                Owner     Submitted   ST PRI Class    Running On Job CPU      \n";
  EXPECT_EQ(0u, r.out.find(heading)) << r.out;
  // Searching again from position 1 must find nothing: the heading is printed once, before the
  // first schedd's rows, and isn't repeated for the second.
  EXPECT_EQ(std::string::npos, r.out.find(heading, 1)) << r.out;
  const size_t five = r.out.find("127.0.0.1.5.1 "), six = r.out.find("127.0.0.2.6.0 ");
  ASSERT_NE(std::string::npos, five) << r.out;
  ASSERT_NE(std::string::npos, six) << r.out;
  EXPECT_LT(five, six);
  // One running and one idle step from the first schedd and one idle step from the second make 3
  // steps, 2 waiting and 1 running. Separate summaries, or counts that start again with each
  // schedd, would not give this text.
  const std::string summary = "\n\n3 job step(s) in queue, 2 waiting, 0 pending, 1 running, 0 held, 0 preempted\n";
  // Asserted first because the sizes are unsigned, and the subtraction below would wrap around on
  // a shorter output.
  ASSERT_GT(r.out.size(), summary.size());
  EXPECT_EQ(summary, r.out.substr(r.out.size() - summary.size())) << r.out;
  EXPECT_EQ(1u, first.requests().size());
  EXPECT_EQ(1u, second.requests().size());
}

// With every schedd down there is nobody to ask. That counts as an empty result with status 0, not
// as a failure.
TEST_F(JobQueryTest, ExtendedListingWithNoScheddUpHasNothingToReport) {
  ScriptedQueryDaemon cm;
  QvMachine* down = keep(new QvMachine(string("down.example.org")));
  down->get_ref("test");
  down->set_schedd_state(7);
  cm.answer(32, {down});
  RunResult r = run(cm.port(), {"-x"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("qvq: There is currently no job status to report.\n", r.out);
}

TEST_F(JobQueryTest, JobCommandFilesComeFromTheScheddOfEachNamedJob) {
  ScriptedQueryDaemon cm, schedd;
  // The central manager's record serves to find the schedd and has no job command file. The file's
  // text is set on the schedd's copy alone, so the output proves which of the two was printed.
  Job* where = keep(makeJob("localhost", 5, "alice", kQueued, {{0}}));
  cm.answer(147, {where});
  Job* j = keep(makeJob("localhost", 5, "alice", kQueued, {{0}}));
  j->jcf = "# @ executable = /bin/true\n# @ queue\n";
  schedd.answer(31, {j});
  // The second job isn't in the central manager's answer. It is left out without a message, and
  // the status stays 0.
  RunResult r = run(cm.port(), {"-x", "-d", "localhost.5", "gone.example.org.9"}, schedd.port());
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ("================== Job localhost.5 ==================\n# @ executable = /bin/true\n# @ queue\n", r.out);
  EXPECT_EQ(std::vector<std::string>{"request 147 flags 2 jobs [localhost.5 gone.example.org.9] by " + me_},
            cm.requests());
  // Only the job the central manager placed is asked for, at its schedd.
  EXPECT_EQ(std::vector<std::string>{"request 31 flags 2 jobs [localhost.5] by " + me_}, schedd.requests());
}

// The serial step is missing from the rows but is still counted: two rows, and a summary of 3
// steps with 2 waiting. A Gridframe step without a partition leaves its four last columns blank.
TEST_F(JobQueryTest, GridframeListingShowsOnlyGridframeSteps) {
  ScriptedQueryDaemon cm;
  Job* j = keep(makeJob("sched", 8, "alice", kQueued,
                        {{0}, {3, 0, "bgl", 0, Step::GRIDFRAME}, {0, 0, nullptr, 0, Step::GRIDFRAME}}));
  Step* running = j->stepList().step(1);
  running->gfPartitionId = "PART-0001";
  running->gfJobState = 2;        // RUNNING
  running->gfPartitionState = 3;  // BUSY
  running->gfAllocatedSize = 512;
  cm.answer(31, {j});
  RunResult r = run(cm.port(), {"-b"});
  EXPECT_EQ(0, r.status);
  EXPECT_EQ(
      "Id                       Owner      Submitted   QV GF PT Partition        Size  \n"
      "________________________ __________ ___________ __ __ __ ________________ ______\n"
      "sched.8.1                alice       3/4  05:06 R  RU BU PART-0001        512\n"
      "sched.8.2                alice       3/4  05:06 I                         \n"
      "\n"
      "3 job step(s) in queue, 2 waiting, 0 pending, 1 running, 0 held, 0 preempted\n",
      r.out);
}

// A Gridframe step the negotiator placed on a partition it made, as it comes over the wire: the
// long listing's Gridframe lines are those of the in-process golden of such a step, and the
// Gridframe table shows its bridge job's state, the partition's state, the partition and size.
TEST_F(JobQueryTest, APlacedGridframeStepFromTheNegotiator) {
  ScriptedQueryDaemon cm;
  Job* j = keep(makeJob("sched", 9, "alice", kQueued, {{STATE_RUNNING, 0, nullptr, 0, Step::GRIDFRAME}}));
  Step* s = j->stepList().step(0);
  s->gfPartitionId = "GFP1";
  s->gfPartitionState = GF_PARTITION_READY;
  s->gfJobState = GF_JOB_RUNNING;
  s->gfBridgeJob = 7;
  s->gfAllocatedSize = 1024;
  s->gfAllocatedShape = Size3D{2, 1, 1};
  s->gfAllocatedConnection = GF_MESH;
  s->gfErrorText = "Error booting partition GFP1. Step returned to idle.";
  s->stepVars().gfShape = Size3D{2, 1, 1};
  s->stepVars().gfConnection = GF_PREFER_TORUS;
  s->stepVars().flags = 0;
  cm.answer(31, {j});
  // Cuts the Gridframe lines out of a long block, from the requested size to the end of the error
  // text line. If either label is missing the result is empty, and the lines around them, which
  // differ between the two texts, play no part.
  auto gridframeLines = [](const std::string& block) {
    const size_t from = block.find("     Size Requested:");
    const size_t to = block.find('\n', block.find("         Error Text:"));
    return from == std::string::npos || to == std::string::npos ? std::string() : block.substr(from, to + 1 - from);
  };
  RunResult l = run(cm.port(), {"-l"});
  EXPECT_EQ(0, l.status) << l.err;
  const std::string want = gridframeLines(golden("qvq_long_gridframe_placed.txt"));
  // If the golden file were missing, or its labels changed, both sides could come out empty and
  // compare equal. This stops the test before that.
  ASSERT_FALSE(want.empty());
  EXPECT_EQ(want, gridframeLines(l.out)) << l.out;

  RunResult b = run(cm.port(), {"-b"});
  EXPECT_EQ(0, b.status) << b.err;
  EXPECT_NE(std::string::npos,
            b.out.find("\nsched.9.0                alice       3/4  05:06 R  RU RE GFP1             1024\n"))
      << b.out;
}

// A schedd that does not answer is named with 2512-301 and the command ends with status 1;
// the schedds that answer are still listed, and "no job status" is never said for jobs that
// could not be asked for.
TEST_F(JobQueryTest, ExtendedListingNamesAFailingScheddAndListsTheOthers) {
  ScriptedQueryDaemon cm, schedd;
  schedd.answer(31, {keep(makeJob("127.0.0.1", 5, "alice", kQueued, {{0}}))});
  // The list puts the failing schedd first, so its error must come before the heading, and the
  // listing has to go on to the second name. One failure is enough for status 1.
  RunResult r = run(cm.port(), {"-x", "-h", "nohost.invalid", "127.0.0.1"}, schedd.port());
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(
      "qvq: 2512-301 An error occurred while receiving data from the Qorva_schedd daemon on host nohost.invalid.\n"
      "Id                Owner     Submitted   ST PRI Class    Running On Job CPU      \n"
      "----------------- --------- ----------- -- --- -------- ---------- -------------\n"
      "127.0.0.1.5.0     alice      3/4  05:06 I  51  small               none recorded\n"
      "\n"
      "1 job step(s) in query, 1 waiting, 0 pending, 0 running, 0 held, 0 preempted\n",
      r.out);
  EXPECT_EQ("", r.err);
  // The host list names the schedds: the central manager is not asked.
  EXPECT_TRUE(cm.requests().empty());
  // The host list chooses which schedds to contact and isn't passed on to them: the request has
  // flags 1 and no hosts, although the summary says "in query".
  EXPECT_EQ(std::vector<std::string>{"request 31 flags 1" + kScheddFilter + " by " + me_}, schedd.requests());

  // Every schedd asked fails: only the errors, never "no job status".
  r = run(cm.port(), {"-x", "-h", "nohost.invalid", "127.0.0.1"}, command_test::unusedPort());
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(
      "qvq: 2512-301 An error occurred while receiving data from the Qorva_schedd daemon on host nohost.invalid.\n"
      "qvq: 2512-301 An error occurred while receiving data from the Qorva_schedd daemon on host 127.0.0.1.\n",
      r.out);
  EXPECT_EQ("", r.err);

  // A schedd that answers with nothing is no failure.
  ScriptedQueryDaemon empty;
  empty.answer(31, {});
  r = run(cm.port(), {"-x", "-h", "127.0.0.1"}, empty.port());
  EXPECT_EQ(0, r.status);
  EXPECT_EQ("qvq: There is currently no job status to report.\n", r.out);
}

// A multicluster of three: home (this one, its central manager on the configured port, this
// machine its outbound schedd) and the remote clusters c1 and c2, each reached through this
// cluster's schedd (relay_), which asks the scripted central manager of that cluster; "lost"
// is a cluster the schedd cannot reach.
class JobQueryClustersTest : public JobQueryTest {
 protected:
  // homePort: where this cluster's central manager listens (0: home_).
  RunResult runClusters(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                        int homePort = 0) {
    // This cluster's schedd port is the relay's port, so whatever the command sends through its
    // schedd arrives at relay_.
    scratch_.writeConfig(homePort != 0 ? homePort : home_.port(), relay_.port(), me_, "MULTICLUSTER = true\n");
    // The admin file describes the members. The cluster lost has inbound hosts and no outbound
    // ones, so it can be named with -X but isn't a member that "all" expands to.
    scratch_.write("admin",
                   "127.0.0.1: type = machine\n    schedd_host = true\n"
                   "home: type = cluster\n    local = true\n"
                   "    inbound_hosts = 127.0.0.1\n    outbound_hosts = 127.0.0.1\n" +
                       remote("c1") + remote("c2") + "lost: type = cluster\n    inbound_hosts = l1.invalid\n");
    return scratch_.run("qvq", args, "", "", env);
  }
  static std::string remote(const std::string& name) {
    return name + ": type = cluster\n    inbound_hosts = " + name + ".invalid\n    outbound_hosts = " + name +
           ".invalid\n";
  }
  static std::string banner(const std::string& cluster) {
    return "=================== Cluster " + cluster + " ====================================\n\n";
  }
  // The standard table of one idle step of job n on host, owned by alice.
  static std::string table(const std::string& host, int n) {
    // Padded to the 24 columns of the id and one blank. An id longer than that would be cut here,
    // so the host names in these tests are kept short.
    std::string id = host + "." + std::to_string(n) + ".0";
    id.resize(25, ' ');
    return "Id                       Owner      Submitted   ST PRI Class        Running On \n"
           "------------------------ ---------- ----------- -- --- ------------ -----------\n" +
           id +
           "alice       3/4  05:06 I  51  small        \n"
           "\n"
           "1 job step(s) in queue, 1 waiting, 0 pending, 0 running, 0 held, 0 preempted\n";
  }
  // The base class prepares the model first, then the local cluster gets its one idle step. The
  // remote clusters have no answer until a test gives them one, which is how a silent central
  // manager is played.
  void SetUp() override {
    JobQueryTest::SetUp();
    home_.answer(31, {keep(makeJob("home", 1, "alice", kQueued, {{0}}))});
  }
  // The request of an unrestricted standard listing. A remote cluster must receive exactly what
  // the local central manager would.
  std::string only31() const {
    return "request 31 flags 1 filter 22013 22001 22003 22002 22010 22009 6001 40006 40012 23004 42003 40051 40052 "
           "40010 40002 40048 40082 40084 40085 40086 40087 40088 40089 40090 42061 42062 42063 42064 42065 40091 "
           "40008 by " +
           me_;
  }

  ScriptedQueryDaemon home_, c1_, c2_;
  // Built from the ports of c1_ and c2_, so it has to stay declared after them: members are
  // initialised in the order of their declaration.
  ClusterRelayPeer relay_{{{"c1", c1_.port()}, {"c2", c2_.port()}}};
};

TEST_F(JobQueryClustersTest, EachClusterIsAskedThroughThisClustersScheddUnderItsBanner) {
  c1_.answer(31, {keep(makeJob("east", 3, "alice", kQueued, {{0}}))});
  c2_.answer(31, {keep(makeJob("west", 4, "alice", kQueued, {{0}}))});
  // A list inherited from the caller plays no part in the rounds.
  RunResult r = runClusters({"-X", "c1", "c2"}, {"QV_CLUSTER_LIST=home"});
  EXPECT_EQ(0, r.status) << r.err;
  // Two line breaks separate the rounds, and none follow the last one. Each round has its own
  // heading and summary, with no total over the clusters.
  EXPECT_EQ(banner("c1") + table("east", 3) + "\n\n" + banner("c2") + table("west", 4), r.out);
  EXPECT_EQ(std::vector<std::string>{only31()}, c1_.requests());
  EXPECT_EQ(std::vector<std::string>{only31()}, c2_.requests());
  EXPECT_TRUE(home_.requests().empty());
  EXPECT_EQ(2u, relay_.requests());

  // The local cluster by name goes to the configured central manager, not through the schedd.
  r = runClusters({"-X", "home"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(banner("home") + table("home", 1), r.out);
  EXPECT_EQ(1u, home_.requests().size());
  // Still 2, the count of the first run, so the local round didn't pass through the relay.
  EXPECT_EQ(2u, relay_.requests());
}

TEST_F(JobQueryClustersTest, AFailedClusterIsReportedAndTheRunGoesOn) {
  // c1's central manager answers nothing (the connection closes); this cluster's schedd cannot
  // reach lost. What the schedd said comes before the command's own text.
  c2_.answer(31, {keep(makeJob("west", 4, "alice", kQueued, {{0}}))});
  // The good cluster comes last on purpose: the status must be 1 because of the earlier failures,
  // even though the final round succeeded.
  RunResult r = runClusters({"-X", "c1", "lost", "c2"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(
      banner("c1") + "RemoteCmd: the central manager did not answer.\n" +
          "qvq: 2512-304 An error occurred while receiving data from the Qorva_negotiator daemon in cluster c1.\n" +
          banner("lost") +
          "RemoteCmd: 2539-852 The local Schedd failed to connect to the remote inbound schedd in cluster lost.\n" +
          "qvq: 2512-304 An error occurred while receiving data from the Qorva_negotiator daemon in cluster "
          "lost.\n" +
          banner("c2") + table("west", 4),
      r.out);
  EXPECT_EQ("", r.err);
  // c1 did receive its query and gave no answer, which sets it apart from lost, where the schedd
  // had no connection to pass the query on.
  EXPECT_EQ(1u, c1_.requests().size());
  EXPECT_TRUE(home_.requests().empty());
  // A cluster the configuration does not know is not sent at all.
  r = runClusters({"-X", "nowhere"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(banner("nowhere") +
                "RemoteCmd: 2512-256 An outbound schedd for cluster \"nowhere\" is not configured.\n"
                "qvq: 2512-304 An error occurred while receiving data from the Qorva_negotiator daemon in cluster "
                "nowhere.\n",
            r.out);
  // The three rounds of the first run, c1, lost and c2. The unknown cluster was refused before
  // anything was sent to the schedd.
  EXPECT_EQ(3u, relay_.requests());

  // The local cluster's failure names its central manager's host.
  r = runClusters({"-X", "c2", "home"});
  EXPECT_EQ(0, r.status) << r.out;
  ScriptedQueryDaemon silent;  // answers nothing
  r = runClusters({"-X", "home"}, {}, silent.port());
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(banner("home") +
                "qvq: 2512-301 An error occurred while receiving data from the Qorva_negotiator daemon on host "
                "127.0.0.1.\n",
            r.out);
}

TEST_F(JobQueryClustersTest, AnalysisRunsInTheLocalRoundAndRemoteRoundsComeFromTheirSchedds) {
  // A remote round's analysis is made by that cluster's schedd; its text is printed as it came
  // and that cluster's central manager is not asked from here.
  const std::string text = "=============== Job Step east.3.0 ===============\nStep east.3.0 is idle.\n";
  // The relay plays this text back for c1 whatever step is asked for, which is why it turns up
  // again below in the run for home.1.
  relay_.analysisText("c1", text);
  RunResult r = runClusters({"-X", "c1", "-s", "east.3"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(banner("c1") + text, r.out);
  EXPECT_TRUE(c1_.requests().empty());
  EXPECT_TRUE(home_.requests().empty());
  EXPECT_EQ(1u, relay_.requests());
  // A failed remote analysis prints what came back and ends with status 1.
  r = runClusters({"-X", "c2", "-s", "west.4"});
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_EQ(banner("c2") + "RemoteCmd: 2539-848 The user list mapper failed.\n", r.out);

  // The local round runs the analysis at this cluster's central manager: its first query asks
  // for the active steps with the 15 identifiers; the cluster query home does not answer ends
  // the analysis with 2512-301 and status 1 (the remote round before it was reported).
  r = runClusters({"-X", "c1", "home", "-s", "home.1"});
  EXPECT_EQ(1, r.status) << r.err;
  EXPECT_EQ(banner("c1") + text + "\n\n" + banner("home") +
                "qvq: 2512-301 An error occurred while receiving data from the Qorva_negotiator daemon on host "
                "127.0.0.1.\n",
            r.out);
  EXPECT_TRUE(c1_.requests().empty());
  const std::vector<std::string> asked = home_.requests();
  // Two requests are needed before the second can be looked at. The analysis goes on from the job
  // query to the cluster record (18), and that is the query left without an answer.
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(
      "request 31 flags 1 filter 22013 22001 22003 22002 22010 22009 6001 40006 40012 23004 42003 40051 40052 "
      "40010 40048 by " +
          me_,
      asked[0]);
  EXPECT_EQ(0u, asked[1].find("request 18 ")) << asked[1];
}

TEST_F(JobQueryClustersTest, AllExpandsAndTheExtendedListingsRefuseClusters) {
  // "all": the multicluster's own name, then every member that can both take and send jobs.
  c1_.answer(31, {});
  c2_.answer(31, {});
  RunResult r = runClusters({"-X", "all"});
  EXPECT_EQ(0, r.status) << r.err;
  const std::string none = "qvq: There is currently no job status to report.\n";
  // The local cluster comes first, then c1 and c2; lost is absent. Clusters with nothing to report
  // keep their banner, and an empty round leaves the status at 0.
  EXPECT_EQ(banner("home") + table("home", 1) + "\n\n" + banner("c1") + none + "\n\n" + banner("c2") + none, r.out);

  for (const char* other : {"-x", "-w"}) {
    r = runClusters({"-X", "c1", other});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("qvq: 2512-038 The -X option and the -x or -w option are not compatible.\n", r.out);
  }
  // The counts are still those of the run with "all", so the refused combinations asked nobody,
  // not even for a first round.
  EXPECT_TRUE(c1_.requests().size() == 1u && home_.requests().size() == 1u);
}

// qvq -s against a scripted central manager: the job queries (31), the machines (32), the
// cluster record (18) and the reservations (127), over the real connection.
class JobQueryAnalysisTest : public JobQueryTest {
 protected:
  // Releases the configuration this fixture owns, then lets the base class release the kept
  // objects. set_ is null if a test ended before configure().
  void TearDown() override {
    if (set_ != nullptr) set_->rel_ref("test");
    JobQueryTest::TearDown();
  }
  // The configuration of the command, and the cluster record the central manager answers with.
  void configure(int cmPort, const std::string& extra = "", int scheddPort = 0) {
    // Writes the command's configuration and loads the same file in this process, so the cluster
    // record the daemon answers with agrees with what the command reads. The class small gets two
    // initiators, a number the placement tests count on.
    scratch_.writeConfig(cmPort, scheddPort != 0 ? scheddPort : command_test::unusedPort(), me_,
                         "CLASS = small(2)\n" + extra);
    // A test may configure several times, so the earlier set is released before it is replaced.
    if (set_ != nullptr) set_->rel_ref("test");
    set_ = new ConfigSet();
    set_->get_ref("test");
    // A failed load ends this helper and not the test that called it, though the test is marked as
    // failed.
    ASSERT_EQ(0, set_->load(scratch_.path("Qorva_config").c_str()));
  }
  // A central manager that answers every query of the analysis; job is its job-query answer.
  void script(ScriptedQueryDaemon& cm, Context* job, bool reservations = true) {
    // Must run after configure(), because the answer to 18 is taken from set_. A null job stands
    // for a queue that doesn't know the job, and reservations set to false leaves that query
    // without an answer, to play its failure.
    if (job != nullptr)
      cm.answer(31, {job});
    else
      cm.answer(31, {});
    QvMachine* m = keep(new QvMachine(string("127.0.0.1")));
    m->get_ref("test");
    m->set_startd_state("Idle");
    cm.answer(32, {m});
    cm.answer(18, {&set_->cluster()});
    if (reservations) cm.answerReservations({});
  }
  ConfigSet* set_ = nullptr;
};

// The output for a step is its long block, the banner, and then an explanation that depends on its
// state. Steps that wait are judged against the machines and get the SUMMARY part, or a single
// reason such as the priority threshold. Steps in another state get the sentence in e177 and
// nothing after it.
TEST_F(JobQueryAnalysisTest, EachStepGetsItsBlockThenItsExplanation) {
  const std::string banner = "\n==================== EVALUATIONS FOR JOB STEP 127.0.0.1.3.0 ====================\n\n";
  const std::string cluster = "This Qorvane cluster has sufficient resources to run this job step.\n";
  const std::string oneHost = "The machine in the specified host list has sufficient resources to run this job step.\n";
  const std::string dynamic =
      "Dynamic constraints and other scheduling requirements may prevent the job step from running at the present "
      "time.\n";
  // The line that stood in for the placement before it was built.
  const std::string placement = "is not checked in this release";
  const std::string e177 =
      "Since job step status is not Idle, Not Queued, or Deferred, no attempt has been made to determine why this job "
      "step has not been started.\n";
  struct Case {
    const char* name;
    StepFixture step;
    std::vector<std::string> args;
    std::string extra;
    std::vector<std::string> inOrder;  // each after the one before
    std::vector<std::string> absent;
  } cases[] = {
      {"idle", {0}, {"-s", "127.0.0.1.3"}, "", {banner, "SUMMARY\n\n", cluster, dynamic}, {oneHost, placement}},
      {"host list", {0}, {"-s", "127.0.0.1.3", "-h", "127.0.0.1"}, "", {banner, oneHost, dynamic}, {cluster}},
      {"running", {3, 0, "127.0.0.1"}, {"-s", "127.0.0.1.3"}, "", {"Running", e177}, {"SUMMARY", placement}},
      {"completed",
       {STATE_COMPLETED},
       {"-s", "127.0.0.1.3"},
       "",
       {banner, "The status of job step is : Completed\n", e177},
       {"SUMMARY", placement}},
      {"held",
       {STATE_HOLD, Step::USER_HOLD},
       {"-s", "127.0.0.1.3"},
       "",
       {banner, "The status of job step is : User Hold\n", e177},
       {"SUMMARY", placement}},
      {"external scheduler",
       {0},
       {"-s", "127.0.0.1.3"},
       "SCHEDULER_TYPE = API\n",
       {"\nThe configuration keyword SCHEDULER_TYPE is set to API. qvq -s analysis may not be able to provide valid "
        "diagnostic information when an External Scheduler is used.\n\n",
        banner, cluster, dynamic},
       {}},
      {"threshold",
       {0},
       {"-s", "127.0.0.1.3.0"},
       "SYSPRIO_THRESHOLD_TO_IGNORE_STEP = 100\n",
       {banner,
        "The job step can not be run because its q_sysprio value is below 100, the threshold specified by the "
        "SYSPRIO_THRESHOLD_TO_IGNORE_STEP keyword.\n"},
       {"SUMMARY", placement}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The schedd of the job answers the query for the active steps with the same job.
    ScriptedQueryDaemon cm, schedd;
    configure(cm.port(), c.extra, schedd.port());
    Job* job = keep(makeJob("127.0.0.1", 3, "alice", kQueued, {c.step}));
    script(cm, job);
    schedd.answer(31, {job});
    RunResult r = scratch_.run("qvq", c.args);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    // The long block comes first.
    EXPECT_EQ(0u, r.out.find("=============== Job Step 127.0.0.1.3.0 ===============")) << r.out;
    // Each search starts where the last match ended, so the texts must appear in the given order,
    // with other text allowed in between. After the loop, at marks the end of the last match, and
    // the check for e177 uses it to show that the output ends there.
    size_t at = 0;
    for (const std::string& want : c.inOrder) {
      const size_t found = r.out.find(want, at);
      EXPECT_NE(std::string::npos, found) << want << "\n--- in ---\n" << r.out;
      if (found != std::string::npos) at = found + want.size();
    }
    for (const std::string& not_wanted : c.absent) EXPECT_EQ(std::string::npos, r.out.find(not_wanted)) << r.out;
    // A step that does not wait gets nothing after 177.
    if (c.inOrder.back() == e177) {
      EXPECT_EQ(r.out.size(), at) << r.out;
    }
    // The third query asks the central manager to refresh the class-at-maximum reason.
    const std::vector<std::string> asked = cm.requests();
    ASSERT_FALSE(asked.empty());
    EXPECT_NE(std::string::npos, asked.back().find("request 31 ")) << asked.back();
  }
}

// A host named twice in the host list is one machine of the placement.
TEST_F(JobQueryAnalysisTest, AHostNamedTwiceIsTakenOnce) {
  ScriptedQueryDaemon cm;
  configure(cm.port());
  Job* job = keep(makeJob("sched.example.org", 3, "alice", kQueued, {{0, 0, nullptr, 0, Step::PARALLEL}}));
  auto* node = new Node();
  // The node needs two machines and the cluster has one. If the repeated name counted twice, the
  // requirement would seem to be met; the expected text says 1 of 2.
  node->minInstances = 2;
  node->maxInstances = 2;
  node->initiatorCount = 1;
  job->stepList().step(0)->nodes.append(node);
  script(cm, job);
  RunResult r = scratch_.run("qvq", {"-s", "sched.example.org.3", "-h", "127.0.0.1", "127.0.0.1"});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ(std::string::npos, r.out.find("2512-425")) << r.out;
  const std::string tail =
      "\nStatus of machines in specified host list:\n"
      "\nThe machine(s) available for assignment can not meet the requirements of Node Type 0.\n\n"
      "Minimum machine instance(s) required: 2; Number of machine(s) meeting requirements: 1.\n\n";
  ASSERT_GE(r.out.size(), tail.size()) << r.out;
  EXPECT_EQ(tail, r.out.substr(r.out.size() - tail.size())) << r.out;
}

// The steps of a schedd that answers with nothing (-6) are not active on the machines: the
// waiting step finds the initiators the running one would hold.
TEST_F(JobQueryAnalysisTest, AScheddWithNothingToReportLeavesItsStepsInactive) {
  // Both rounds use the same cluster and jobs and differ only in the schedd's answer. The machine
  // has 2 initiators of class small. If the running step counts as active it holds one, leaving 1
  // for a step that needs 2. If it doesn't, both are available and the step fits.
  for (bool scheddAnswers : {true, false}) {
    SCOPED_TRACE(scheddAnswers ? "the schedd answers" : "the schedd has nothing");
    ScriptedQueryDaemon cm, schedd;
    configure(cm.port(), "", schedd.port());
    Job* running = keep(makeJob("127.0.0.1", 3, "alice", kQueued, {{3, 0, "127.0.0.1"}}));
    Job* waiting = keep(makeJob("127.0.0.1", 4, "alice", kQueued, {{0, 0, nullptr, 0, Step::PARALLEL}}));
    auto* node = new Node();
    node->initiatorCount = 2;
    waiting->stepList().step(0)->nodes.append(node);
    cm.answer(31, {running, waiting});
    // The answers are given one by one here because script() takes a single job and this test
    // needs two in the reply.
    QvMachine* m = keep(new QvMachine(string("127.0.0.1")));
    m->get_ref("test");
    m->set_startd_state("Idle");
    cm.answer(32, {m});
    cm.answer(18, {&set_->cluster()});
    cm.answerReservations({});
    if (scheddAnswers)
      schedd.answer(31, {running});
    else
      schedd.answer(31, {});
    RunResult r = scratch_.run("qvq", {"-s", "127.0.0.1.4"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    // The schedd is asked in both rounds, so the difference in the verdict comes from its answer
    // and not from a query that was left out.
    EXPECT_EQ(1u, schedd.requests().size());
    const size_t at = r.out.find("EVALUATIONS FOR JOB STEP 127.0.0.1.4.0");
    ASSERT_NE(std::string::npos, at) << r.out;
    const std::string verdict = scheddAnswers ? "Total number of available initiators of this class on all machines in "
                                                "the cluster: 1\n"
                                              : "This Qorvane cluster has sufficient resources to run this job step.\n";
    EXPECT_NE(std::string::npos, r.out.find(verdict, at)) << r.out;
  }
}

TEST_F(JobQueryAnalysisTest, FailuresEndWithTheirMessageAndStatus) {
  const std::string e301 =
      "qvq: 2512-301 An error occurred while receiving data from the Qorva_negotiator daemon on host 127.0.0.1.\n";
  // No central manager listening.
  configure(command_test::unusedPort());
  // These runs use the scratch directory directly, since configure() has already written a
  // configuration that the fixture's run() would replace.
  RunResult r = scratch_.run("qvq", {"-s", "sched.example.org.3"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(e301, r.out);

  // An unknown job: nothing to report, status 0.
  {
    ScriptedQueryDaemon cm;
    configure(cm.port());
    script(cm, nullptr);
    r = scratch_.run("qvq", {"-s", "nosuch.1"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ("qvq: There is currently no job status to report.\n", r.out);
  }
  // No machine of the host list is known.
  {
    ScriptedQueryDaemon cm;
    configure(cm.port());
    script(cm, keep(makeJob("sched.example.org", 3, "alice", kQueued, {{0}})));
    // The unknown machine is first reported as ignored. As it was the only one, no host is left to
    // analyse, and the other two messages end the command with status 1.
    r = scratch_.run("qvq", {"-s", "sched.example.org.3", "-h", "nosuch"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(
        "qvq: 2512-425 Machine \"nosuch\" specified in the host list is not known to the Central Manager. Ignored.\n"
        "qvq: 2512-426 None of the machines in the specified host list is known to the Central Manager.\n"
        "qvq: 2512-281 This operation did not terminate normally since a severe error had been detected.\n",
        r.out);
  }
  // The schedd of a running step does not answer.
  {
    ScriptedQueryDaemon cm;
    // No schedd port is given, so it is one without a listener. The step is running, so its schedd
    // is needed to tell whether it is active, and that failure ends the analysis before any step's
    // block is printed.
    configure(cm.port());
    script(cm, keep(makeJob("sched.example.org", 3, "alice", kQueued, {{3, 0, "127.0.0.1"}})));
    r = scratch_.run("qvq", {"-s", "sched.example.org.3"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(
        "qvq: 2512-301 An error occurred while receiving data from the Qorva_schedd daemon on host "
        "sched.example.org.\n",
        r.out);
  }
  // Requirements that do not parse leave that step undecided (178), and the next step is
  // still analysed.
  {
    ScriptedQueryDaemon cm;
    configure(cm.port());
    // Two steps, so that the bad requirements of the first can be seen to leave the second alone.
    // The second gets its long class name from makeJob(), for which the machine has no initiators,
    // and that gives it a reason of its own.
    Job* job = keep(makeJob("sched.example.org", 3, "alice", kQueued, {{0}, {0}}));
    auto* node = new Node();
    node->requirements = "(Memory > ) && (";
    job->stepList().step(0)->nodes.append(node);
    script(cm, job);
    r = scratch_.run("qvq", {"-s", "sched.example.org.3"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    const std::string banner0 = "EVALUATIONS FOR JOB STEP sched.example.org.3.0";
    const std::string banner1 = "EVALUATIONS FOR JOB STEP sched.example.org.3.1";
    const size_t first = r.out.find(banner0), second = r.out.find(banner1);
    ASSERT_NE(std::string::npos, first) << r.out;
    ASSERT_NE(std::string::npos, second) << r.out;
    const size_t undecided =
        r.out.find("The qvq command is unable to determine the reason why this job step is in this state.\n", first);
    // Also fails when the sentence is missing, since npos is larger than any position. The
    // sentence must belong to the first step's part of the output.
    EXPECT_LT(undecided, second) << r.out;
    // The second step's class has no initiator on the machine: its own explanation.
    EXPECT_NE(
        std::string::npos,
        r.out.find("The number of configured initiators of this class is not sufficient for this job step.\n", second))
        << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("unable to determine", second)) << r.out;
  }
  // A malformed machine answer of the central manager ends the command with 2512-301.
  {
    ScriptedQueryDaemon cm;
    configure(cm.port());
    script(cm, keep(makeJob("sched.example.org", 3, "alice", kQueued, {{0}})));
    // Comes after script(), because it takes the place of the good machine answer given there.
    cm.answerMalformed(32);
    r = scratch_.run("qvq", {"-s", "sched.example.org.3"});
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_EQ(0u, r.out.find(e301)) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("SUMMARY")) << r.out;
  }
  // A failed reservation query is reported, the analysis goes on, and the status is 1.
  {
    ScriptedQueryDaemon cm;
    configure(cm.port());
    // Passing false leaves the reservation query unanswered. Unlike the machine query above, this
    // failure doesn't stop the analysis: the verdict is still printed after the error, and the
    // status is 1.
    script(cm, keep(makeJob("sched.example.org", 3, "alice", kQueued, {{0}})), false);
    r = scratch_.run("qvq", {"-s", "sched.example.org.3"});
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(0u, r.out.find(e301)) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("This Qorvane cluster has sufficient resources")) << r.out;
  }
}

}  // namespace
