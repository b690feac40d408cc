/*
 * Runs job, machine and workload queries against scripted daemons on the loopback address and
 * checks both directions: the request as the daemon decoded it and the objects the caller gets
 * back. A test builds its answer objects, starts a ScriptedDaemon whose handler calls readRequest
 * and then sends an answer, points the settings at that daemon's port with target(), and runs the
 * query. What the daemon saw lands in a Seen, which is read after waitConnections has returned.
 * Further tests cover refused requests, broken answers, handles that are not live, and the
 * printing and clearing of error chains.
 */
#include "qvapi/api/Query.h"
#include "qvapi/base/TransactionNames.h"
#include "qvapi/transaction/OutboundTransAction.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "qvapi/api/ApiSettings.h"
#include "qvapi/api/ScriptedDaemon.h"
#include "qvapi/api/qvapi.h"
#include "qvapi/base/QvError.h"
#include "qvapi/element/SimpleElements.h"
#include "qvapi/log/Printer.h"
#include "qvapi/log/PrinterObj.h"
#include "qvapi/log/QvPrinter.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/PerfData.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/security/Munge.h"
#include "qvapi/base/Mutex.h"
#include "tests/common/FreePort.h"

namespace {

// What a scripted daemon saw of one request.
struct Seen {
  // readRequest holds this while it fills the fields below; the tests read them without it, after
  // waitConnections(1) has returned.
  Mutex mu;
  // Starting at -1 keeps "no request was read" apart from a request that carried 0, which some
  // cases expect for the option word.
  int flags = -1;
  int option = -1;
  std::vector<std::string> steps, jobs, hosts;
  std::vector<int> filter;
};

// Decodes the request and records it; false when it was not a QueryParms.
bool readRequest(NetRecordStream& s, Seen& seen) {
  s.decode();
  ElementPtr e = Element::route_decode(s);
  if (e == nullptr) return false;
  // Null when the element is of another class. On success the pointer has left its ElementPtr, so
  // from here the request is held by hand.
  QueryParms* p = element_cast<QueryParms>(e).release();
  if (p == nullptr) return false;
  // This reference keeps the request alive while its lists are copied; no return may come between
  // it and the rel_ref below.
  p->get_ref("test");
  {
    MutexLock g(seen.mu);
    seen.flags = p->flags;
    seen.option = p->option;
    seen.filter = p->dataFilter;
    // The lists are appended to, while flags, option and filter are overwritten, so a Seen is good
    // for one request: a second would add its ids to the first one's.
    for (const string& w : p->lists[QueryParms::STEPS]) seen.steps.push_back(w.c_str());
    for (const string& w : p->lists[QueryParms::JOBS]) seen.jobs.push_back(w.c_str());
    for (const string& w : p->lists[QueryParms::HOSTS]) seen.hosts.push_back(w.c_str());
  }
  p->rel_ref("test");
  return true;
}

// Routes each record with the answer's route word, then the ending integer.
bool answer(NetRecordStream& s, unsigned routeWord, const std::vector<Context*>& records, int ending) {
  s.encode();
  {
    // The route word covers the records and is dropped with this block, before the ending integer
    // is routed.
    RouteWordScope scope(s, routeWord);
    for (Context* c : records) {
      // route() takes its argument by reference and can also decode into it, so it needs a
      // variable of the base pointer type.
      Element* e = c;
      if (!s.route(e)) return false;
    }
  }
  Element* end = Element::allocate_int(ending);
  // The result is kept rather than returned at once, so that the ending element is given back even
  // when routing it failed.
  int ok = s.route(end);
  end->deallocate();
  return ok && s.endofrecord(1);
}

// Builds one step for each inner list of machine names: {{"m1", "m2"}, {}} gives step 0, running
// on two machines, and step 1, idle on none. The caller owns the "test" reference and must release
// it once the daemon no longer needs the job.
Job* makeJob(const char* host, int number, const char* name, std::vector<std::vector<const char*>> stepMachines) {
  Job* job = new Job();
  job->get_ref("test");
  job->setScheddHost(host);
  job->setNumber(number);
  job->name = name;
  job->submitHost = "submit1";
  job->queueDate = 1700000123;
  Credential* c = new Credential();
  c->userName = "alice";
  c->groupName = "staff";
  job->setCredential(c);
  int n = 0;
  for (auto& machines : stepMachines) {
    Step* s = new Step();
    s->setNumber(n);
    s->setName((std::string("step") + std::to_string(n)).c_str());
    s->setState(n == 0 ? STATE_RUNNING : STATE_IDLE);
    // Priorities differ by step (60, 61, ...), so a test notices when the fields of two steps are
    // mixed up.
    s->userPriority = 60 + n;
    // Steps after the first get an empty reservation id, which the job test expects to come back
    // from qv_get_data as a null text.
    s->reservationId = n == 0 ? "res1.r" : "";
    s->stepVars().jobClass = "small";
    for (const char* m : machines) s->addMachineStatus(m);
    job->addStep(s);
    n++;
  }
  return job;
}

// The caller owns one "test" reference here too. The features are appended in the order the
// machine test expects them back: fast, then gpu.
QvMachine* makeMachine(const char* name, int cpus, double load) {
  QvMachine* m = new QvMachine(string(name));
  m->get_ref("test");
  m->set_cpus(cpus);
  m->set_load_average(load);
  m->set_architecture("x86_64");
  m->set_opsys("Linux");
  m->set_startd_state("Idle");
  m->append_feature("fast");
  m->append_feature("gpu");
  return m;
}

// Takes over a text handed out by qv_get_data: copies it and frees it. A null pointer becomes
// "(null)", so expected values can name the missing text like any other, and free() accepts null.
std::string takeText(char* p) {
  std::string s = p != nullptr ? p : "(null)";
  free(p);
  return s;
}

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override { model_register_allocators(); }
  // target() puts the address of munge_ into the settings, so the override is withdrawn here,
  // before the fixture and that member go away.
  void TearDown() override { ApiSettings::TEST_override(nullptr); }

  // Call it after the daemon has been built, since its port goes in here; a loop calls it again
  // for each new daemon. Daemons a test does not use keep port 0.
  void target(int cmPort, int scheddPort = 0, int startdPort = 0) {
    ApiSettings s;
    s.authenticator = &munge_;
    s.localHost = "127.0.0.1";
    s.cmHost = "127.0.0.1";
    s.cmPort = cmPort;
    s.scheddPort = scheddPort;
    s.startdPort = startdPort;
    s.connectTimeoutMs = 5000;
    ApiSettings::TEST_override(&s);
  }

  MungeAuthenticator munge_;
};

// Takes one job query through the C calls from qv_query to qv_deallocate: two selections, an
// answer of two jobs, a walk over the first job's steps and machines, then the handles after they
// have been freed.
TEST_F(QueryTest, JobsFromTheCentralManagerGiveTheirData) {
  Seen seen;
  Job* a = makeJob("sched1.example", 17, "first", {{"m1", "m2"}, {}});
  Job* b = makeJob("sched2", 4, "second", {{}});
  // The handler refers to seen, a and b, so the daemon is declared after them and is destroyed
  // before they go out of scope.
  ScriptedDaemon cm([&](int, NetRecordStream& s) {
    return readRequest(s, seen) && answer(s, routeWord(kOriginNegotiator, kOriginCommand, tx::QueryJobs), {a, b}, 1);
  });
  target(cm.port());

  QV_ELEMENT q = qv_query(QV_QUERY_JOBS);
  ASSERT_NE(nullptr, q);
  char* jobs[] = {const_cast<char*>("sched2.4"), nullptr};
  char* steps[] = {const_cast<char*>("sched1.example.17.0"), const_cast<char*>("sched1.example.17.1"), nullptr};
  ASSERT_EQ(0, qv_set_request(q, QUERY_JOBID, jobs, 0));
  // The second request adds to the first instead of replacing it: the daemon must see both flag
  // bits and both id lists.
  ASSERT_EQ(0, qv_set_request(q, QUERY_STEPID, steps, 2));
  // Both start at a value the test does not expect, so a call that leaves either of them unwritten
  // fails.
  int count = -1, err = -1;
  QV_ELEMENT job = qv_get_objs(q, QUERY_CM, nullptr, &count, &err);
  ASSERT_TRUE(cm.waitConnections(1));
  EXPECT_TRUE(cm.authFailures().empty());
  ASSERT_EQ(0, err);
  ASSERT_EQ(2, count);
  ASSERT_NE(nullptr, job);
  // The request's word names the command first and the negotiator second; the answer above is
  // routed with the two swapped.
  EXPECT_EQ((std::vector<int>{routeWord(kOriginCommand, kOriginNegotiator, tx::QueryJobs), 0}), cm.words());
  // This is the ending integer of the answer, sent as 1 above. The machine test ends its answer
  // with 0 and expects 0 from administrator().
  EXPECT_EQ(1, xq_get_administrator(q));

  // The request as the daemon decoded it: both selections and the listing's data filter.
  EXPECT_EQ(QUERY_JOBID | QUERY_STEPID, seen.flags);
  EXPECT_EQ((std::vector<std::string>{"sched2.4"}), seen.jobs);
  EXPECT_EQ((std::vector<std::string>{"sched1.example.17.0", "sched1.example.17.1"}), seen.steps);
  ASSERT_EQ(29u, seen.filter.size());
  EXPECT_EQ(22013, seen.filter.front());
  EXPECT_EQ(42065, seen.filter.back());

  struct TextCase {
    int spec;
    const char* expected;
  };
  // The job id is the schedd host, a dot and the number: "sched1.example" and 17 give
  // "sched1.example.17". The submitting user comes from the credential, and the scheduling cluster
  // is null because makeJob sets none.
  for (const TextCase& c :
       {TextCase{QvDataSpec::JobGetName, "first"}, TextCase{QvDataSpec::JobGetId, "sched1.example.17"},
        TextCase{QvDataSpec::JobGetScheddHost, "sched1.example"}, TextCase{QvDataSpec::JobGetSubmitHost, "submit1"},
        TextCase{QvDataSpec::JobGetSubmittingUser, "alice"}, TextCase{QvDataSpec::JobGetSchedulingCluster, "(null)"}}) {
    char* text = nullptr;
    ASSERT_EQ(0, qv_get_data(job, c.spec, &text)) << c.spec;
    // Compares contents, not addresses, because takeText returns a std::string.
    EXPECT_EQ(c.expected, takeText(text)) << c.spec;
  }
  time_t queued = 0;
  ASSERT_EQ(0, qv_get_data(job, QvDataSpec::JobGetSubmitTime, &queued));
  EXPECT_EQ(1700000123, queued);

  QV_ELEMENT cred = nullptr;
  ASSERT_EQ(0, qv_get_data(job, QvDataSpec::JobGetCredential, &cred));
  // Reused for the calls below: takeText frees each text before the next call overwrites the
  // pointer.
  char* text = nullptr;
  ASSERT_EQ(0, qv_get_data(cred, QvDataSpec::CredentialGetUserName, &text));
  EXPECT_EQ("alice", takeText(text));
  ASSERT_EQ(0, qv_get_data(cred, QvDataSpec::CredentialGetUnixGroup, &text));
  EXPECT_EQ("staff", takeText(text));

  // The steps in order, each with its fields; the walk ends with null.
  struct StepRow {
    const char* id;
    const char* name;
    int state, priority;
    const char* reservation;
    std::vector<std::string> machines;
  };
  const std::vector<StepRow> expected = {
      {"sched1.example.17.0", "step0", STATE_RUNNING, 60, "res1.r", {"m1", "m2"}},
      {"sched1.example.17.1", "step1", STATE_IDLE, 61, "(null)", {}},
  };
  // JobGetFirstStep and JobGetNextStep both write here, so one variable carries the walk. After
  // the two expected rows it must be null, which also catches a step too many.
  QV_ELEMENT step = nullptr;
  ASSERT_EQ(0, qv_get_data(job, QvDataSpec::JobGetFirstStep, &step));
  for (const StepRow& row : expected) {
    ASSERT_NE(nullptr, step) << row.id;
    ASSERT_EQ(0, qv_get_data(step, QvDataSpec::StepGetId, &text));
    EXPECT_EQ(row.id, takeText(text));
    ASSERT_EQ(0, qv_get_data(step, QvDataSpec::StepGetName, &text));
    EXPECT_EQ(row.name, takeText(text));
    ASSERT_EQ(0, qv_get_data(step, QvDataSpec::StepGetClass, &text));
    EXPECT_EQ("small", takeText(text));
    ASSERT_EQ(0, qv_get_data(step, QvDataSpec::StepGetReservationId, &text));
    EXPECT_EQ(row.reservation, takeText(text));
    int v = -1;
    ASSERT_EQ(0, qv_get_data(step, QvDataSpec::StepGetState, &v));
    EXPECT_EQ(row.state, v);
    ASSERT_EQ(0, qv_get_data(step, QvDataSpec::StepGetPriority, &v));
    EXPECT_EQ(row.priority, v);
    std::vector<std::string> machines;
    QV_ELEMENT m = nullptr;
    // The walk stops at a null machine or at an error, and an error then shows up as a list that
    // is too short. For step1 it should stop at once and leave the list empty.
    for (int r = qv_get_data(step, QvDataSpec::StepGetFirstMachine, &m); r == 0 && m != nullptr;
         r = qv_get_data(step, QvDataSpec::StepGetNextMachine, &m)) {
      ASSERT_EQ(0, qv_get_data(m, QvDataSpec::MachineGetName, &text));
      machines.push_back(takeText(text));
    }
    EXPECT_EQ(row.machines, machines);
    ASSERT_EQ(0, qv_get_data(job, QvDataSpec::JobGetNextStep, &step));
  }
  EXPECT_EQ(nullptr, step);
  // An id of another kind of object is no datum of this one.
  int cpus = 0;
  EXPECT_EQ(-1, qv_get_data(job, QvDataSpec::MachineGetCpus, &cpus));

  // The first job came from qv_get_objs itself, so qv_next_obj starts with the second one and then
  // returns null.
  QV_ELEMENT second = qv_next_obj(q);
  ASSERT_NE(nullptr, second);
  ASSERT_EQ(0, qv_get_data(second, QvDataSpec::JobGetId, &text));
  EXPECT_EQ("sched2.4", takeText(text));
  EXPECT_EQ(nullptr, qv_next_obj(q));

  // Freed objects are no longer data sources.
  ASSERT_EQ(0, qv_free_objs(q));
  // The pointer is stale by now and may still be passed in: the call must answer -1 for it.
  EXPECT_EQ(-1, qv_get_data(job, QvDataSpec::JobGetName, &text));
  EXPECT_EQ(-1, qv_get_data(step, QvDataSpec::StepGetName, &text));
  EXPECT_EQ(0, qv_deallocate(q));
  EXPECT_EQ(-1, qv_deallocate(q));
  // These are the daemon's own jobs. The query decoded separate objects from the stream, so
  // freeing those left this reference in place.
  a->rel_ref("test");
  b->rel_ref("test");
}

// Uses the query class directly and reads the returned elements with the C call qv_get_data, so
// the two interfaces are shown to work on the same objects.
TEST_F(QueryTest, MachinesFromTheCentralManagerGiveTheirData) {
  Seen seen;
  QvMachine* m1 = makeMachine("node1", 4, 0.5);
  QvMachine* m2 = makeMachine("node2", 16, 2.25);
  ScriptedDaemon cm([&](int, NetRecordStream& s) {
    // Here the answer's word names kOriginTool as its second part, where the job answers use
    // kOriginCommand; the query has to accept it.
    return readRequest(s, seen) && answer(s, routeWord(kOriginNegotiator, kOriginTool, tx::QueryMachines), {m1, m2}, 0);
  });
  target(cm.port());

  QvQueryMachines q;
  ASSERT_EQ(0, q.setRequest(QUERY_ALL, nullptr, 1, 0));
  int count = 0, err = 0;
  Element* first = q.getObjs(QUERY_CM, "127.0.0.1", &count, &err);
  ASSERT_TRUE(cm.waitConnections(1));
  ASSERT_EQ(0, err);
  ASSERT_EQ(2, count);
  EXPECT_EQ((std::vector<int>{routeWord(kOriginCommand, kOriginNegotiator, tx::QueryMachines), 0}), cm.words());
  EXPECT_EQ(QUERY_ALL, seen.flags);
  // Checked first because the loop below would pass without testing anything if the filter were
  // empty.
  EXPECT_FALSE(seen.filter.empty());
  for (int spec : seen.filter) EXPECT_NE(QVM_ADAPTER_LIST, spec);
  EXPECT_EQ(0, q.administrator());

  struct Row {
    const char* name;
    int cpus;
    double load;
  };
  // Both loads have exact binary forms, so no rounding enters the comparison.
  const Row rows[] = {{"node1", 4, 0.5}, {"node2", 16, 2.25}};
  Element* m = first;
  for (const Row& row : rows) {
    ASSERT_NE(nullptr, m);
    char* text = nullptr;
    ASSERT_EQ(0, qv_get_data(m, QvDataSpec::MachineGetName, &text));
    EXPECT_EQ(row.name, takeText(text));
    ASSERT_EQ(0, qv_get_data(m, QvDataSpec::MachineGetArchitecture, &text));
    EXPECT_EQ("x86_64", takeText(text));
    ASSERT_EQ(0, qv_get_data(m, QvDataSpec::MachineGetStartdState, &text));
    EXPECT_EQ("Idle", takeText(text));
    int cpus = 0;
    ASSERT_EQ(0, qv_get_data(m, QvDataSpec::MachineGetCpus, &cpus));
    EXPECT_EQ(row.cpus, cpus);
    double load = 0;
    ASSERT_EQ(0, qv_get_data(m, QvDataSpec::MachineGetLoadAverage, &load));
    EXPECT_DOUBLE_EQ(row.load, load);
    char** features = nullptr;
    ASSERT_EQ(0, qv_get_data(m, QvDataSpec::MachineGetFeatureList, &features));
    ASSERT_NE(nullptr, features);
    std::vector<std::string> got;
    // The list ends with a null pointer. Its texts are copied first, because free_strings then
    // releases the array together with them.
    for (char** f = features; *f != nullptr; f++) got.push_back(*f);
    free_strings(features);
    EXPECT_EQ((std::vector<std::string>{"fast", "gpu"}), got);
    // Fetched at the end of each round, so after node2 the variable must be null: a third machine
    // would fail the check below the loop.
    m = q.nextObj();
  }
  EXPECT_EQ(nullptr, m);
  m1->rel_ref("test");
  m2->rel_ref("test");
}

// An answer that holds just the ending integer gives QUERY_NOTHING and a count of 0, whichever
// daemon was asked and whether the integer is 0, 1 or 9.
TEST_F(QueryTest, AnAnswerWithoutObjectsIsNothingToReport) {
  struct Case {
    const char* what;
    // A factory, so that the table can mix query classes and each case starts with a fresh query.
    std::function<QvQuery*()> make;
    int daemon;
    int ending;
    unsigned word;
  };
  const Case cases[] = {
      {"jobs, central manager", [] { return new QvQueryJobs(); }, QUERY_CM, 0,
       routeWord(kOriginCommand, kOriginNegotiator, tx::QueryJobs)},
      {"jobs, schedd", [] { return new QvQueryJobs(); }, QUERY_SCHEDD, 9,
       routeWord(kOriginCommand, kOriginSchedd, tx::QueryJobs)},
      {"jobs, startd", [] { return new QvQueryJobs(); }, QUERY_STARTD, 9,
       routeWord(kOriginCommand, kOriginStartd, tx::QueryJobs)},
      {"machines", [] { return new QvQueryMachines(); }, QUERY_CM, 1,
       routeWord(kOriginCommand, kOriginNegotiator, tx::QueryMachines)},
  };
  for (const Case& c : cases) {
    Seen seen;
    ScriptedDaemon d([&](int, NetRecordStream& s) { return readRequest(s, seen) && answer(s, 0, {}, c.ending); });
    // All three ports lead to the same daemon, so it is the route word in d.words() that tells
    // which kind of daemon the query meant to ask.
    target(d.port(), d.port(), d.port());
    std::unique_ptr<QvQuery> q(c.make());
    ASSERT_EQ(0, q->setRequest(QUERY_ALL, nullptr, 0, 0));
    // count starts at -1 and err at 0, neither being the expected result, so the call has to write
    // both.
    int count = -1, err = 0;
    EXPECT_EQ(nullptr, q->getObjs(c.daemon, nullptr, &count, &err)) << c.what;
    ASSERT_TRUE(d.waitConnections(1)) << c.what;
    EXPECT_EQ(QUERY_NOTHING, err) << c.what;
    EXPECT_EQ(0, count) << c.what;
    EXPECT_EQ((std::vector<int>{static_cast<int>(c.word), 0}), d.words()) << c.what;
  }
}

// The refresh bit of a job query travels in bit 0 of the request's option word, leaving the
// word's other bits alone; the steps of the answer bring the negotiator's flag word and text.
TEST_F(QueryTest, TheRefreshBitGoesOutAndTheNegotiatorsReasonsComeBack) {
  struct Case {
    const char* what;
    int preset;                 // option bits set before
    std::vector<bool> refresh;  // setRefreshClassAtMax calls, in order
    int sent;                   // the option word the daemon decoded
  };
  // Only bit 0 moves: 0x6 with the bit set is 0x7, and 0x7 with it cleared is 0x6.
  const Case cases[] = {
      {"not asked", 0, {}, 0},
      {"asked", 0, {true}, 1},
      {"asked, then taken back", 0, {true, false}, 0},
      {"other bits stay", 0x6, {true}, 0x7},
      {"taking it back keeps the others", 0x7, {false}, 0x6},
  };
  Job* a = makeJob("sched1", 5, "why", {{}, {}});
  // The flag word has its top bit set and is negative as an int, so the test shows that all 32
  // bits survive the trip. Step 0 is left alone to show the defaults, 0 and an empty text.
  a->stepList().step(1)->negotiatorFlags = static_cast<int>(0x80000020u);
  a->stepList().step(1)->negotiatorMessage = "Not enough resources to start now.\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Seen seen;
    ScriptedDaemon cm([&](int, NetRecordStream& s) {
      return readRequest(s, seen) && answer(s, routeWord(kOriginNegotiator, kOriginCommand, tx::QueryJobs), {a}, 0);
    });
    target(cm.port());
    QvQueryJobs q;
    // Set straight in the parameters before the setter runs, so a setter that overwrote the whole
    // word would lose these bits.
    q.parms().option = c.preset;
    for (bool on : c.refresh) q.setRefreshClassAtMax(on);
    ASSERT_EQ(0, q.setRequest(QUERY_ALL, nullptr, 0, 0));
    int count = 0, err = 0;
    // Null both when no object came and when it is not a Job; the assertion below covers the two
    // together.
    auto* job = dynamic_cast<Job*>(q.getObjs(QUERY_CM, nullptr, &count, &err));
    ASSERT_TRUE(cm.waitConnections(1));
    ASSERT_EQ(0, err);
    ASSERT_NE(nullptr, job);
    EXPECT_EQ(c.sent, seen.option);
    ASSERT_EQ(2, job->stepList().size());
    EXPECT_EQ(0, job->stepList().step(0)->negotiatorFlags);
    EXPECT_STREQ("", job->stepList().step(0)->negotiatorMessage.c_str());
    EXPECT_EQ(static_cast<int>(0x80000020u), job->stepList().step(1)->negotiatorFlags);
    EXPECT_STREQ("Not enough resources to start now.\n", job->stepList().step(1)->negotiatorMessage.c_str());
  }
  a->rel_ref("test");
}

TEST_F(QueryTest, TheScheddLocationQueryGoesToTheCentralManagerOnly) {
  Seen seen;
  Job* a = makeJob("sched3", 8, "where", {{}});
  ScriptedDaemon cm([&](int, NetRecordStream& s) {
    return readRequest(s, seen) && answer(s, routeWord(kOriginNegotiator, kOriginCommand, tx::QueryJobSchedd), {a}, 0);
  });
  // The schedd port is the same daemon's, so if the refused schedd query did connect, its words
  // would show up in cm.words() and break the exact comparison below.
  target(cm.port(), cm.port());
  QvQueryJobs q;
  q.setTransaction(tx::QueryJobSchedd);
  char* jobs[] = {const_cast<char*>("sched3.8"), nullptr};
  ASSERT_EQ(0, q.setRequest(QUERY_JOBID, jobs, 0, 0));
  int count = 0, err = 0;
  // The refusal leaves the query usable: the same object and request then succeed against the
  // central manager.
  EXPECT_EQ(nullptr, q.getObjs(QUERY_SCHEDD, nullptr, &count, &err));
  EXPECT_EQ(QUERY_BAD_REQUEST, err);
  Element* job = q.getObjs(QUERY_CM, nullptr, &count, &err);
  ASSERT_TRUE(cm.waitConnections(1));
  ASSERT_EQ(0, err);
  ASSERT_EQ(1, count);
  EXPECT_EQ("sched3.8", std::string(static_cast<Job*>(job)->id().c_str()));
  EXPECT_EQ((std::vector<int>{routeWord(kOriginCommand, kOriginNegotiator, tx::QueryJobSchedd), 0}), cm.words());
  a->rel_ref("test");
}

// Whatever goes wrong, the caller gets null, a count of 0 and an error code, and the query itself
// holds no object, not even one that arrived intact before the failure.
TEST_F(QueryTest, FailuresKeepNothing) {
  // A port nobody listens on (claimed, so no other test's daemon is handed it).
  const int deadPort = qv_test::freePort();

  Job* a = makeJob("sched1", 1, "one", {{}});
  struct Case {
    const char* what;
    std::function<bool(NetRecordStream&)> peer;  // null: no daemon at all
    int expected;
  };
  const Case cases[] = {
      {"no daemon", nullptr, QUERY_NO_CONNECTION},
      {"an answer cut short after one job",
       [&](NetRecordStream& s) {
         // One complete job record goes out but no ending integer follows, so the query cannot
         // know that the list is finished.
         s.encode();
         RouteWordScope scope(s, routeWord(kOriginNegotiator, kOriginCommand, tx::QueryJobs));
         Element* e = a;
         s.route(e);
         s.endofrecord(1);
         return false;
       },
       QUERY_BAD_ANSWER},
      {"a machine in a job answer",
       [&](NetRecordStream& s) {
         QvMachine* m = makeMachine("stray", 1, 0);
         // The valid job goes first, so the query has already taken one object when the stray
         // machine makes it reject the whole answer.
         bool ok = answer(s, routeWord(kOriginNegotiator, kOriginCommand, tx::QueryJobs), {a, m}, 0);
         m->rel_ref("test");
         return ok;
       },
       QUERY_BAD_ANSWER},
      {"a text where the answer ends",
       [&](NetRecordStream& s) {
         s.encode();
         // A string element stands where the ending integer belongs, with no records before it.
         Element* t = Element::allocate_string("nine");
         s.route(t);
         t->deallocate();
         return s.endofrecord(1) != 0;
       },
       QUERY_BAD_ANSWER},
  };
  for (const Case& c : cases) {
    // Stays null in the case without a daemon. Otherwise it lives for one round, which keeps the
    // captured case valid for as long as the handler exists.
    std::unique_ptr<ScriptedDaemon> d;
    int port = deadPort;
    if (c.peer) {
      d = std::make_unique<ScriptedDaemon>([&](int, NetRecordStream& s) {
        Seen seen;
        return readRequest(s, seen) && c.peer(s);
      });
      port = d->port();
    }
    target(port);
    QvQueryJobs q;
    ASSERT_EQ(0, q.setRequest(QUERY_ALL, nullptr, 0, 0));
    int count = -1, err = 0;
    EXPECT_EQ(nullptr, q.getObjs(QUERY_CM, nullptr, &count, &err)) << c.what;
    EXPECT_EQ(c.expected, err) << c.what;
    EXPECT_EQ(0, count) << c.what;
    // The query's own count is checked as well as the one written through the pointer, since a
    // later nextObj() would draw on what the query still holds.
    EXPECT_EQ(0, q.count()) << c.what;
    EXPECT_EQ(nullptr, q.nextObj()) << c.what;
    if (d) {
      EXPECT_TRUE(d->waitConnections(1)) << c.what;
    }
  }
  a->rel_ref("test");
}

// The startd's answer opens with a status integer in a record of its own, and an object follows
// only when that status is 0. The other statuses must come out as their own error codes with no
// object.
TEST_F(QueryTest, WorkloadStatisticsFollowTheStartdStatus) {
  struct Case {
    int status;
    int expectedErr;
    int expectedCount;
  };
  const Case cases[] = {
      {QvQueryWlmStat::kStatsReturned, 0, 1},
      {QvQueryWlmStat::kNotRunningHere, 2, 0},
      {QvQueryWlmStat::kNotEnforced, 3, 0},
      {1, QUERY_BAD_REQUEST, 0},  // the startd did not take the request
  };
  for (const Case& c : cases) {
    Seen seen;
    ScriptedDaemon startd([&](int, NetRecordStream& s) {
      if (!readRequest(s, seen)) return false;
      s.encode();
      // A copy, because route() needs a variable it could decode into and the case is const.
      int status = c.status;
      if (!s.route(status) || !s.endofrecord(1)) return false;
      if (status != 0) return s.endofrecord(1) != 0;
      WlmStat* w = new WlmStat();
      w->get_ref("test");
      // This value and memoryHighWater do not fit in 32 bits: cut to 32 bits they would arrive as
      // 705032704 and 0.
      w->cpuTotal = 5000000000LL;
      w->cpuSnapshot = 12;
      w->memorySnapshot = 300;
      w->memoryHighWater = 4294967296LL;
      Element* e = w;
      bool ok = s.route(e) && s.endofrecord(1);
      w->rel_ref("test");
      return ok;
    });
    // Only the startd has a port here; the central manager and the schedd stay at 0.
    target(0, 0, startd.port());
    QvQueryWlmStat q;
    char* steps[] = {const_cast<char*>("h.3.0"), nullptr};
    ASSERT_EQ(0, q.setRequest(QUERY_STEPID, steps, 0, 0));
    int count = -1, err = -1;
    Element* got = q.getObjs(QUERY_STARTD, "127.0.0.1", &count, &err);
    ASSERT_TRUE(startd.waitConnections(1));
    EXPECT_EQ(c.expectedErr, err) << c.status;
    EXPECT_EQ(c.expectedCount, count) << c.status;
    EXPECT_EQ((std::vector<int>{routeWord(kOriginCommand, kOriginStartd, tx::QueryWlmStatCmd), 0}), startd.words());
    EXPECT_EQ(QUERY_STEPID, seen.flags);
    EXPECT_EQ((std::vector<std::string>{"h.3.0"}), seen.steps);
    if (c.expectedCount == 1) {
      WlmStat* w = dynamic_cast<WlmStat*>(got);
      ASSERT_NE(nullptr, w);
      EXPECT_EQ(5000000000LL, w->cpuTotal);
      EXPECT_EQ(12, w->cpuSnapshot);
      EXPECT_EQ(300, w->memorySnapshot);
      EXPECT_EQ(4294967296LL, w->memoryHighWater);
    } else {
      EXPECT_EQ(nullptr, got);
    }
  }
}

TEST_F(QueryTest, RequestsAndHandlesAreChecked) {
  QvQueryJobs jobs;
  QvQueryMachines machines;
  char* names[] = {const_cast<char*>("a"), nullptr};
  struct Case {
    const char* what;
    QvQuery* q;
    int flags;
    char** list;
    int filter;
    int expected;
  };
  // The rows run in order on the same two queries. Accepted flags add up over calls, as the first
  // test shows, so finding exactly QUERY_USER afterwards proves that the refused rows left no bits
  // behind.
  const Case cases[] = {
      {"no flags", &jobs, 0, nullptr, 0, -1},
      {"unknown bit", &jobs, 0x80000, nullptr, 0, -1},
      {"a list for the all bit", &jobs, QUERY_ALL, names, 0, -1},
      {"one list for two lists", &jobs, QUERY_USER | QUERY_HOST, names, 0, -1},
      {"unknown filter", &jobs, QUERY_ALL, nullptr, 7, -1},
      {"a job flag for machines", &machines, QUERY_USER, names, 0, -1},
      {"users", &jobs, QUERY_USER, names, 0, 0},
      {"hosts for machines", &machines, QUERY_HOST, names, 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, c.q->setRequest(c.flags, c.list, c.filter, 0)) << c.what;
  // A refused request leaves the one before it as it was.
  EXPECT_EQ(QUERY_USER, jobs.parms().flags);
  EXPECT_TRUE(jobs.specificationVector().empty());

  // Without any selection nothing is sent.
  QvQueryJobs empty;
  int count = -1, err = 0;
  // No target() call comes before this in the test: the refusal has to come from the missing
  // selection, not from a failed connection.
  EXPECT_EQ(nullptr, empty.getObjs(QUERY_CM, "127.0.0.1", &count, &err));
  EXPECT_EQ(QUERY_BAD_REQUEST, err);

  // Handles of the C calls: kinds not served here, queries and objects that are not live.
  for (int kind : std::vector<int>{2, 4, 99}) EXPECT_EQ(nullptr, qv_query(kind)) << kind;
  // Readable memory that was never handed out as a handle; each call below must refuse it.
  int local = 0;
  EXPECT_EQ(-1, qv_set_request(&local, QUERY_ALL, nullptr, 0));
  EXPECT_EQ(nullptr, qv_get_objs(&local, QUERY_CM, nullptr, &count, &err));
  EXPECT_EQ(QUERY_BAD_REQUEST, err);
  EXPECT_EQ(-1, qv_free_objs(&local));
  EXPECT_EQ(-1, qv_deallocate(&local));
  QV_ELEMENT q = qv_query(QV_QUERY_JOBS);
  // A refused call must leave the output untouched, so the null is checked again afterwards.
  char* text = nullptr;
  EXPECT_EQ(-1, qv_get_data(q, QvDataSpec::JobGetName, &text));  // a query is no object
  EXPECT_EQ(nullptr, text);
  EXPECT_EQ(0, qv_deallocate(q));
}

// Keeps every piece of text the default printer is given.
class CapturePrinter : public PrinterObj {
 public:
  // The string is borrowed, so it must outlive every printer that holds this object.
  explicit CapturePrinter(std::string* text) : text_(text) {}
  const char* getName() const override { return "capture"; }
  FILE* get_fp() override { return nullptr; }

 protected:
  // Appends by length, without relying on a terminator, and reports the whole piece as written.
  int write(const char* text, int len) override {
    text_->append(text, static_cast<size_t>(len));
    return len;
  }

 private:
  std::string* text_;
};

// The texts are a command's own lines on the default printer: outermost first, each a line,
// no log time stamp before them (D_ALWAYS alone would put one there).
TEST(QvErrorCall, ExplainsDeletesAndClears) {
  std::string printed;
  Printer::setDefPrinter(Printer(std::make_shared<QvPrinter>(new CapturePrinter(&printed), D_ALWAYS)));
  // Three entries, outermost first: code 2 "outer", code 1 "under\n" and code 0 with an empty
  // text.
  QvError* err = new QvError(
      2, QvError::kError,
      new QvError(1, QvError::kInformational, new QvError(0, QvError::kError, nullptr, "%s", ""), "under\n"), "outer");
  // Returns the outermost code, 2. In the output "outer" gains a line end, "under\n" does not get
  // a second one, and the empty entry adds no line.
  EXPECT_EQ(2, qv_error(&err, 1));
  // The capturing printer points at the local string, so it is replaced before that string goes
  // out of scope.
  Printer::setDefPrinter(Printer());
  EXPECT_EQ(printed, "outer\nunder\n");
  EXPECT_EQ(nullptr, err);
  err = new QvError(2, QvError::kError, nullptr, "quiet");
  // With 0 as the second argument the call returns 0 although the error's code is 2, and it still
  // deletes the error and clears the pointer.
  EXPECT_EQ(0, qv_error(&err, 0));
  EXPECT_EQ(nullptr, err);
  // Neither a cleared error nor a null address is a failure; both give 0.
  EXPECT_EQ(0, qv_error(&err, 1));
  EXPECT_EQ(0, qv_error(nullptr, 1));
  free_strings(nullptr);
}

}  // namespace
