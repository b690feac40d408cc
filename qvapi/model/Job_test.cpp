/*
 * Checks what a Job and the records below it keep through encoding and decoding, how its id is
 * built, and how references to it are counted. Most routing tests take one path: makeJob builds a
 * two-step job, roundTrip or bytesOf encodes it under a route word, and the decoded copy is
 * compared field by field or by encoding it again. The fast-path tests decode into a job that
 * already exists instead. Filters are installed by scope objects, so the order of scopes and
 * encodings matters. Heap records are reference counted, and a test ends by releasing the
 * references it took.
 */
#include "qvapi/model/Job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "qvapi/base/RouteWord.h"
#include "qvapi/element/ElementTestUtil.h"
#include "qvapi/model/ModelTestUtil.h"

using model_test::FilterScope;
using model_test::LockLines;
using model_test::roundTrip;
using model_test::SpecFilter;

namespace {

// The route word decides what travels, so one job gives different bytes under different words:
// clusterFileFlags goes out under kStore but not under the other three.
constexpr unsigned kDispatch = 0x22000000;
constexpr unsigned kStore = 0x26000000;
constexpr unsigned kHistory = 0x27000000;
constexpr unsigned kQuery = 0x21000000;

// The step comes back without a reference; the step list takes the first one when the step is
// added. Values depend on number so that swapped steps show: step 0 gets dispatch time 1700000000
// and an executable size of 4096, step 1 gets 1700000001 and 8192.
Step* makeStep(int number, int state, std::vector<const char*> machines) {
  auto* s = new Step;
  s->setNumber(number);
  s->setName(number == 0 ? "compile" : "run");
  s->setState(state);
  s->dispatchTime = 1700000000 + number;
  s->flags = Step::USER_HOLD;
  s->stepVars().jobClass = number == 0 ? "small" : "large";
  s->stepVars().account = "acct9";
  s->stepVars().cpuLimit.setHard(600);
  s->stepVars().cpuLimit.setSoft(500);
  s->stepVars().environment = {"A=1", "B=two"};
  for (const char* m : machines) {
    Status* st = s->addMachineStatus(m);
    // This single change from the initial state makes PENDING the previous state, which the round
    // trip test expects to read back.
    st->state(Status::RUNNING);
    st->setMessage("started", Status::MSG_INFO);
  }
  auto* node = new Node;
  node->name = "n0";
  node->requirements = "(Arch == \"x86_64\")";
  // A step without machines still gets one usage, named "none", so every step built here has
  // exactly one node with one machine usage and the tests can check both steps in one loop.
  node->addMachine(machines.empty() ? "none" : machines[0]);
  auto* task = new Task;
  task->kind = Task::MASTER;
  task->taskVars().executable = "/bin/a.out";
  task->taskVars().execSize = 4096 * (number + 1);
  task->addResourceReq("ConsumableMemory", 512);
  auto* ti = new TaskInstance;
  ti->taskId = 3;
  ti->machine = "m1";
  ti->setState(TaskInstance::RUNNING);
  task->instances.append(ti);
  node->tasks.append(task);
  s->nodes.append(node);
  return s;
}

// A two-step job: step 0 ran on two machines, step 1 is idle.
Job* makeJob() {
  auto* job = new Job;
  job->setScheddHost("sched.example.org");
  job->setNumber(42);
  job->submitHost = "login1";
  job->name = "myjob";
  job->queueDate = 1699999999;
  job->submitDir = "/home/ann/work";
  // The value needs 33 bits, so a path that cut it to 32 would be noticed.
  job->clusterFileFlags = 0x123456789LL;
  auto* cred = new Credential;
  cred->userName = "ann";
  cred->uid = 1001;
  cred->groupName = "staff";
  cred->gid = 100;
  // The job takes its own reference to the credential, so a test that releases the job need not
  // release this record.
  job->setCredential(cred);
  job->stepList().order = StepList::SEQUENTIAL;
  job->addStep(makeStep(0, STATE_RUNNING, {"m1.example.org", "m2.example.org"}));
  job->addStep(makeStep(1, STATE_IDLE, {}));
  // This is the reference each caller gives back with rel_ref("test"); the steps and the
  // credential go with the job.
  job->get_ref("test");
  return job;
}

// Compares every level of the tree: job, credential, step list, steps, machine statuses, nodes,
// tasks and task instances. Most step values are compared with the source step, since the two
// steps differ; those that makeStep sets alike for both are compared with constants.
TEST(JobRouting, TwoStepJobRoundTripsUnderDispatch) {
  Job* job = makeJob();
  Job* back = roundTrip(*job, kDispatch);
  ASSERT_NE(back, nullptr);

  EXPECT_EQ(back->id(), "sched.example.org.42");
  EXPECT_EQ(back->submitHost, "login1");
  EXPECT_EQ(back->name, "myjob");
  EXPECT_EQ(back->queueDate, 1699999999);
  EXPECT_EQ(back->submitDir, "/home/ann/work");
  ASSERT_NE(back->credential(), nullptr);
  EXPECT_EQ(back->credential()->userName, "ann");
  EXPECT_EQ(back->credential()->uid, 1001);
  EXPECT_EQ(back->credential()->gid, 100);
  EXPECT_EQ(back->stepList().order, StepList::SEQUENTIAL);
  ASSERT_EQ(back->stepList().size(), 2);

  for (int i = 0; i < 2; i++) {
    Step* a = job->stepList().step(i);
    Step* b = back->stepList().step(i);
    SCOPED_TRACE(i);
    // The back pointer has to name the decoded job. A step still tied to another job would take
    // its id and its job reference from there.
    EXPECT_EQ(b->job(), back);
    EXPECT_EQ(b->id(), a->id());
    EXPECT_EQ(b->name(), a->name());
    EXPECT_EQ(b->state(), a->state());
    EXPECT_EQ(b->dispatchTime, a->dispatchTime);
    EXPECT_EQ(b->flags, Step::USER_HOLD);
    EXPECT_EQ(b->previousState(), a->previousState());
    EXPECT_EQ(b->stepVars().jobClass, a->stepVars().jobClass);
    EXPECT_EQ(b->stepVars().cpuLimit.hard(), 600);
    EXPECT_EQ(b->stepVars().cpuLimit.soft(), 500);
    EXPECT_EQ(b->stepVars().cpuLimit.kind(), QvLimit::CPU);
    EXPECT_EQ(b->stepVars().environment, a->stepVars().environment);
    EXPECT_EQ(b->machineStatusList.count(), a->machineStatusList.count());
    // Step 1 has no machines, so for it this compares what both sides answer for an empty list.
    EXPECT_EQ(b->getFirstMachine(), a->getFirstMachine());
    ASSERT_EQ(b->nodes.count(), 1);
    Node* n = b->nodes.at(0);
    EXPECT_EQ(n->requirements, "(Arch == \"x86_64\")");
    // Checked with ASSERT because the next line indexes the list; on a short list the test stops
    // here instead of reading past its end.
    ASSERT_EQ(n->machines.count(), 1);
    EXPECT_EQ(n->machines.at(0)->count, 1);
    ASSERT_NE(b->masterTask(), nullptr);
    EXPECT_EQ(b->execSize(), a->execSize());
    ASSERT_NE(b->getQvResourceReq("ConsumableMemory"), nullptr);
    EXPECT_EQ(b->getQvResourceReq("ConsumableMemory")->amount, 512);
    ASSERT_EQ(b->masterTask()->instances.count(), 1);
    EXPECT_EQ(b->masterTask()->instances.at(0)->state(), TaskInstance::RUNNING);
  }
  Status* st = back->stepList().step(0)->machineStatus("m2.example.org");
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->state(), Status::RUNNING);
  EXPECT_EQ(st->previousState(), Status::PENDING);
  EXPECT_EQ(st->messages(), std::vector<string>{string("started")});

  back->rel_ref("test");
  job->rel_ref("test");
}

TEST(JobRouting, StoreOnlyFlagsTravelOnlyToTheStore) {
  struct Case {
    unsigned word;
    bool carried;
  } cases[] = {{kStore, true},
               {kHistory, false},
               {kDispatch, false},
               {0, false},
               {routeWord(kOriginStarter, kOriginStartd, tx::SendJobStepCmd), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    Job* job = makeJob();
    Job* back = roundTrip(*job, c.word);
    ASSERT_NE(back, nullptr);
    // Zero is the value a fresh job has, so it shows that the field was left out of the stream.
    // The source value is never zero, which keeps the two outcomes apart.
    EXPECT_EQ(back->clusterFileFlags, c.carried ? 0x123456789LL : 0);
    EXPECT_EQ(back->number(), 42) << "the rest still travels";
    back->rel_ref("test");
    job->rel_ref("test");
  }
}

// The CPUs the negotiator chose for a machine usage go with the step to the schedd and the
// startds (JobStart), into the store and the history, one list per task instance as they were
// chosen; a query answer does not carry them.
TEST(JobRouting, ChosenCpusOfAMachineUsageTravelWithTheStep) {
  // The empty middle list is an instance without CPUs, which must not be confused with a missing
  // instance, and 5 before 2 shows that the order is kept and not sorted.
  const std::vector<std::vector<int>> chosen = {{5, 2}, {}, {7}};
  struct Case {
    unsigned word;
    bool carried;
  } cases[] = {{routeWord(kOriginSchedd, kOriginStartd, tx::JobStart), true},
               {kDispatch, true},
               {kStore, true},
               {kHistory, true},
               {kQuery, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    Job* job = makeJob();
    Node* node = job->stepList().step(0)->nodes.at(0);
    // This adds a second usage beside the one makeStep made for m1.example.org. That one gets no
    // choice and serves as the comparison below.
    NodeMachineUsage* u = node->addMachine("m2.example.org");
    u->setInstanceCpus(chosen);
    // The lists are stored flat: cpus joins them to 5, 2, 7 and cpuCounts keeps the lengths 2, 0,
    // 1. Reading back takes two CPUs, then none, then one, which gives {5, 2}, {}, {7} again.
    EXPECT_EQ(u->cpus, (std::vector<int>{5, 2, 7}));
    EXPECT_EQ(u->cpuCounts, (std::vector<int>{2, 0, 1}));
    Job* back = roundTrip(*job, c.word);
    ASSERT_NE(back, nullptr);
    const Node* n = back->stepList().step(0)->nodes.at(0);
    ASSERT_NE(n, nullptr);
    const NodeMachineUsage* b = n->machineUsage("m2.example.org");
    if (c.carried) {
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->count, 1);
      EXPECT_EQ(b->instanceCpus(), chosen);
      const NodeMachineUsage* none = n->machineUsage("m1.example.org");
      ASSERT_NE(none, nullptr);
      EXPECT_TRUE(none->instanceCpus().empty()) << "a usage without a choice gains none";
    } else if (b != nullptr) {
      // A query answer may leave out the usage or bring it without its CPUs; both are accepted, so
      // only a usage that is there has its lists checked.
      EXPECT_TRUE(b->cpus.empty());
      EXPECT_TRUE(b->cpuCounts.empty());
    }
    back->rel_ref("test");
    job->rel_ref("test");
  }
}

// A choice whose two lists disagree gives no CPUs at all, so nothing is bound to the wrong ones.
TEST(MachineUsage, ADamagedChoiceGivesNoCpus) {
  // The counts must all be zero or more and add up to exactly the number of CPUs. For {1, 2, 3}
  // with counts {1, 2} the sum is 3, so the first instance gets {1} and the second {2, 3}. The
  // negative case {-1, 3} adds up to 2 for two CPUs, so comparing the sum alone would let it
  // through.
  struct Case {
    const char* what;
    std::vector<int> cpus, counts;
    std::vector<std::vector<int>> expected;
  } cases[] = {
      {"none chosen", {}, {}, {}},
      {"two instances", {1, 2, 3}, {1, 2}, {{1}, {2, 3}}},
      {"an instance without CPUs", {4}, {0, 1}, {{}, {4}}},
      {"counts beyond the CPUs", {1, 2}, {1, 2}, {}},
      {"CPUs beyond the counts", {1, 2, 3}, {2}, {}},
      {"a negative count", {1, 2}, {-1, 3}, {}},
      {"CPUs without counts", {1}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NodeMachineUsage u("m");
    // The two lists are set directly, because setInstanceCpus derives both from one choice and
    // could not produce lists that disagree.
    u.cpus = c.cpus;
    u.cpuCounts = c.counts;
    EXPECT_EQ(u.instanceCpus(), c.expected);
  }
}

TEST(JobRouting, QueryWithTheAnalysisFilterCarriesOnlyWhatItAsks) {
  SpecFilter filter(
      {22013, 22001, 22003, 22002, 22010, 22009, 6001, 40006, 40012, 23004, 42003, 40051, 40052, 40010, 40048});
  // The filter stays installed until the test ends, so it covers the whole round trip. It is
  // declared after the filter object and is therefore destroyed before it.
  FilterScope scope(&filter);
  Job* job = makeJob();
  Job* back = roundTrip(*job, kQuery);
  ASSERT_NE(back, nullptr);

  EXPECT_EQ(back->scheddHost(), "sched.example.org");
  EXPECT_EQ(back->number(), 42);
  ASSERT_EQ(back->stepList().size(), 2);
  Step* s0 = back->stepList().step(0);
  EXPECT_EQ(s0->number(), 0);
  // A new step already has number 0, so only the 1 of the second step proves that the number
  // travelled.
  EXPECT_EQ(back->stepList().step(1)->number(), 1);
  EXPECT_EQ(s0->state(), STATE_RUNNING);
  EXPECT_EQ(s0->getFirstMachine(), "m1.example.org");
  EXPECT_EQ(s0->stepVars().jobClass, "small");
  EXPECT_EQ(back->stepList().step(1)->stepVars().jobClass, "large");

  // Nothing outside the filter, at any level.
  EXPECT_EQ(back->submitDir, "");
  EXPECT_EQ(back->clusterFileFlags, 0);
  // makeJob sets SEQUENTIAL; finding INDEPENDENT means the order was not sent and the new list
  // kept its default.
  EXPECT_EQ(back->stepList().order, StepList::INDEPENDENT);
  EXPECT_EQ(s0->dispatchTime, 0);
  EXPECT_EQ(s0->nodes.count(), 0);
  EXPECT_EQ(s0->stepVars().account, "");
  EXPECT_EQ(s0->stepVars().cpuLimit.hard(), QvLimit::NOT_SET);
  // The source status is RUNNING. The machine's name came through, as the lookup finds the record,
  // but its state and messages did not.
  EXPECT_EQ(s0->machineStatus("m1.example.org")->state(), Status::PENDING);
  EXPECT_TRUE(s0->machineStatus("m1.example.org")->messages().empty());
  // The credential asked for brings its identity, the owner's name, and nothing more.
  ASSERT_NE(back->credential(), nullptr);
  EXPECT_EQ(back->credential()->userName, "ann");
  EXPECT_EQ(back->credential()->uid, -1);
  EXPECT_EQ(back->credential()->groupName, "");
  EXPECT_EQ(back->credential()->gid, -1);

  back->rel_ref("test");
  job->rel_ref("test");
}

// The bytes of c routed under routeWord (with whatever filter is installed).
std::vector<char> bytesOf(Job& c, unsigned routeWord) {
  // The parameter hides the routeWord function inside this body, so a word has to be composed by
  // the caller.
  MemoryStream out;
  RouteWordScope scope(out, routeWord);
  // Routing through an Element pointer writes the record in the form that Element::route_decode
  // reads, which is how decodeKeeping turns these bytes back into a job.
  Element* e = &c;
  EXPECT_TRUE(out.route(e));
  return std::vector<char>(out.bytes(), out.bytes() + out.size());
}

// Decodes a job from bytes, keeping only keep's numbers (all when null).
Job* decodeKeeping(const std::vector<char>& bytes, const std::vector<int>* keep) {
  MemoryStream in(bytes.data(), static_cast<int>(bytes.size()));
  // The receiving filter applies to this one decode and ends with the function, so later decodes
  // are not narrowed by it.
  ReceiveFilterScope only(keep);
  ElementPtr e = Element::route_decode(in);
  Job* j = element_cast<Job>(e).release();
  if (j == nullptr) return nullptr;
  // release() has handed over the bare pointer, so the job needs a reference of its own here; the
  // caller gives it back with rel_ref("test").
  j->get_ref("test");
  return j;
}

// Filters the same job in two places and expects one result: kept drops fields while reading the
// complete bytes, filtered reads bytes from which the sender had already dropped them.
TEST(JobRouting, ReceiveFilterKeepsWhatTheSameSenderFilterSends) {
  // Lists of the standard listing, of the analysis, and one that names no container: the
  // job's keys alone (number, schedd host) are kept then.
  const std::vector<std::vector<int>> lists = {
      {22013, 22001, 22003, 22002, 22010, 22009, 6001,  40006, 40012, 23004, 42003, 40051, 40052, 40010, 40002,
       40048, 40082, 40084, 40085, 40086, 40087, 40088, 40089, 40090, 42061, 42062, 42063, 42064, 42065, 40091},
      {22013, 22001, 22003, 22002, 22010, 22009, 6001, 40006, 40012, 23004, 42003, 40051, 40052, 40010, 40048},
      {22010},
  };
  Job* job = makeJob();
  // Encoded before any filter scope exists, so these bytes hold all that a query can carry.
  const std::vector<char> whole = bytesOf(*job, kQuery);
  for (const std::vector<int>& list : lists) {
    SCOPED_TRACE(list.size());
    std::vector<char> sent;
    {
      SpecFilter filter(std::set<int>(list.begin(), list.end()));
      // The inner block ends this scope before the two results are compared. Were the filter still
      // installed, the encodings below would drop the very fields in which the two jobs might
      // differ.
      FilterScope scope(&filter);
      sent = bytesOf(*job, kQuery);
    }
    // Makes sure the list removed something; with equal sizes the comparison below would hold
    // without any filtering.
    ASSERT_LT(sent.size(), whole.size());
    std::vector<int> keep = list;
    std::sort(keep.begin(), keep.end());
    Job* kept = decodeKeeping(whole, &keep);
    Job* filtered = decodeKeeping(sent, nullptr);
    ASSERT_NE(kept, nullptr);
    ASSERT_NE(filtered, nullptr);
    // Both records route alike in full: the same values, the same defaults.
    EXPECT_EQ(bytesOf(*kept, kQuery), bytesOf(*filtered, kQuery));
    kept->rel_ref("test");
    filtered->rel_ref("test");
  }
  // Without a filter and once the scope has ended, everything is kept.
  Job* all = decodeKeeping(whole, nullptr);
  ASSERT_NE(all, nullptr);
  // Encoding the unfiltered job again gives the very bytes it was read from, so neither the decode
  // nor an earlier filter lost anything.
  EXPECT_EQ(bytesOf(*all, kQuery), whole);
  EXPECT_EQ(all->stepList().step(0)->stepVars().account, "acct9");
  all->rel_ref("test");
  job->rel_ref("test");
}

// A credential with one secret attribute, as a future token would be flagged.
class SecretCredential : public Credential {
 public:
  static constexpr int kSecretSpec = 18099;
  // The row announces the attribute and visitFields supplies its value, and the two are matched by
  // kSecretSpec. With only one of them the token would not be a complete attribute.
  const std::vector<const SpecRow*>& modelRows() const override {
    // Static because rows keeps its address, and rows lives on after this call.
    static const SpecRow secret{kSecretSpec, "test_token", QV_Credential, SPEC_PUBLIC | SPEC_SECRET | MODEL_KEY};
    // Built once, from a copy of the credential's rows, so the table that ordinary credentials use
    // stays without the extra row.
    static const std::vector<const SpecRow*> rows = [] {
      std::vector<const SpecRow*> r = ModelSpec::rowsOf(QV_Credential);
      r.push_back(&secret);
      return r;
    }();
    return rows;
  }
  void visitFields(FieldVisitor& v) override {
    // The base fields come first; without this call the user name and the other credential fields
    // would not be visited at all.
    Credential::visitFields(v);
    v.field(kSecretSpec, token);
  }
  string token;
};

TEST(JobRouting, SecretAttributeNeverReachesQueriesOrHistory) {
  struct Case {
    unsigned word;
    bool filtered;
    bool carried;
  } cases[] = {{kStore, false, true},    {kDispatch, false, true},
               {kHistory, false, false}, {kQuery, false, false},
               {kQuery, true, false},    {routeWord(kOriginStarter, kOriginCommand, tx::JobNew), false, false}};
  // Makes decoding create a SecretCredential. A plain Credential has no place for the token, so
  // the cases that expect it to arrive could not be checked, and its absence elsewhere would prove
  // nothing about the sender.
  element_test::FactoryScope factory(QV_Credential, [] { return static_cast<Context*>(new SecretCredential); });
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.word << " filtered " << c.filtered);
    SpecFilter filter({QV_SPEC_CRED_USER});
    // Held by pointer so that the filter is installed only for the cases that ask for it. It is
    // rebuilt in each pass and destroyed before the filter it refers to.
    std::unique_ptr<FilterScope> scope;
    if (c.filtered) scope = std::make_unique<FilterScope>(&filter);
    auto* cred = new SecretCredential;
    cred->get_ref("test");
    cred->userName = "ann";
    cred->token = "s3cret";
    SecretCredential* back = roundTrip(*cred, c.word);
    ASSERT_NE(back, nullptr);
    // The name arrives in each case, so an empty token means that this one attribute was held back
    // and not that the record failed to travel.
    EXPECT_EQ(back->token, c.carried ? "s3cret" : "");
    EXPECT_EQ(back->userName, "ann");
    back->rel_ref("test");
    cred->rel_ref("test");
  }
}

TEST(JobRouting, UnknownAttributeOfANewerWriterIsSkipped) {
  // A newer writer's credential carries an attribute this reader's table does not know.
  auto* cred = new SecretCredential;
  cred->get_ref("test");
  cred->userName = "bob";
  cred->token = "x";
  cred->gid = 7;
  // No factory is replaced in this test, so the reader creates an ordinary Credential while the
  // writer still sends the extra attribute. The reader has to step over it and keep the fields it
  // knows.
  Credential* back = roundTrip(*static_cast<Credential*>(cred), kDispatch);
  ASSERT_NE(back, nullptr);
  // Confirms that the decoded record really is of the plain type; otherwise the token would have
  // been a known attribute and nothing would have been skipped.
  EXPECT_EQ(dynamic_cast<SecretCredential*>(back), nullptr);
  EXPECT_EQ(back->userName, "bob");
  EXPECT_EQ(back->gid, 7);
  back->rel_ref("test");
  cred->rel_ref("test");
}

TEST(JobId, BuiltOnceUnderTheJobidLock) {
  Job job;
  job.setScheddHost("a.b.c");
  job.setNumber(7);
  // Capture starts after the setters, so the lines compared below come from the two id() calls.
  // Only the first call takes the lock, from value 1 to 0; the second finds the id built and logs
  // nothing.
  LockLines lines;
  EXPECT_EQ(job.id(), "a.b.c.7");
  EXPECT_EQ(job.id(), "a.b.c.7");
  const std::vector<std::string> expected = {
      "const String& Job::id(): Attempting to get jobid lock, value = 1\n",
      "const String& Job::id(): Got jobid lock, value = 0\n",
      "const String& Job::id(): Releasing jobid lock, value = 0\n",
  };
  EXPECT_EQ(LockLines::lines(), expected);

  // A new number builds the id again, once.
  job.setNumber(8);
  // Emptied so that the count covers the rebuild alone: three lines for two calls means one pass
  // through the lock.
  LockLines::lines().clear();
  EXPECT_EQ(job.id(), "a.b.c.8");
  EXPECT_EQ(job.id(), "a.b.c.8");
  EXPECT_EQ(LockLines::lines().size(), 3u);
}

TEST(JobId, ConcurrentFirstCallsBuildItOnce) {
  Job job;
  job.setScheddHost("c.d");
  job.setNumber(11);
  std::vector<std::thread> threads;
  // Sized before the threads start. Each thread writes only its own element and the vector never
  // grows, so the results need no lock.
  std::vector<std::string> seen(8);
  for (int i = 0; i < 8; i++) {
    // i is captured by value because the loop changes it while threads are starting; job and seen
    // outlive the threads, which are joined below.
    threads.emplace_back([&job, &seen, i] { seen[i] = job.id().c_str(); });
  }
  for (std::thread& t : threads) t.join();
  // Every caller sees the whole id, never one half built by another thread.
  for (const std::string& s : seen) EXPECT_EQ(s, "c.d.11");
}

// Counts deletions so tests can see when the last release happens.
class CountedJob : public Job {
 public:
  // The counter belongs to the test and must outlive the job, since the destructor writes through
  // this pointer.
  explicit CountedJob(int* deleted) : deleted_(deleted) {}
  ~CountedJob() override { ++*deleted_; }

 private:
  int* deleted_;
};

TEST(JobReferences, TracesNameTheJobAndPrintNullForNoLabel) {
  element_test::LogCapture log(D_ALWAYS | D_REFCOUNT);
  int deleted = 0;
  auto* job = new CountedJob(&deleted);
  job->setScheddHost("h.x");
  job->setNumber(5);
  job->get_ref(nullptr);
  // A new job starts with no references, so the count goes from 0 to 1 and back to 0, and this
  // call deletes the job. The label is for the trace: it need not match the one given to get_ref.
  job->rel_ref("caller-1");
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(log.count("+REF(JOB): h.x.5: count incremented to 1, label NULL.\n"), 1);
  // The last trace still names the job, so the id has to be available until the count has been
  // logged.
  EXPECT_EQ(log.count("-REF(JOB): h.x.5: count decremented to 0, label caller-1.\n"), 1);
}

TEST(JobReferences, StepHoldersKeepTheJobAndTheLastReleaseDeletesBoth) {
  element_test::LogCapture log(D_ALWAYS | D_REFCOUNT);
  int deleted = 0;
  auto* job = new CountedJob(&deleted);
  job->setScheddHost("h");
  job->setNumber(3);
  auto* step = new Step;
  step->setNumber(1);
  job->addStep(step);
  job->get_ref("owner");

  // The list's reference makes 1 and this one 2. A reference beyond the list's also holds the job,
  // which is why the job outlives its owner's release below.
  EXPECT_EQ(step->get_ref(nullptr), 2) << "the step list holds one";
  EXPECT_EQ(log.count("+REF(STEP): h.3.1: count incremented to 2, label NULL.\n"), 1);
  EXPECT_EQ(log.count("NULL: Step h.3.1 reference count incremented to 2\n"), 1);

  job->rel_ref("owner");
  EXPECT_EQ(deleted, 0) << "a step holder still counts on the job";
  EXPECT_EQ(step->id(), "h.3.1");

  // Giving up the extra reference also gives up the hold on the job. That was the last one, so the
  // job is deleted inside this call and the list's reference to the step goes with it; step must
  // not be used afterwards.
  step->rel_ref("holder");
  EXPECT_EQ(deleted, 1);
  EXPECT_EQ(log.count("-REF(STEP): h.3.1: count decremented to 1, label holder.\n"), 1);
  EXPECT_EQ(log.count("holder: Step h.3.1 reference count decremented to 0\n"), 1);
}

// first stands at 1 from the test, rises to 2 when the job takes it and falls back to 1 when it is
// replaced. second has only the job's reference, so the job's end releases it, while first needs
// the release at the end of the test.
TEST(JobCredential, SettingReferencesTheNewAndReleasesTheOld) {
  Job job;
  auto* first = new Credential;
  first->get_ref("test");
  job.setCredential(first);
  EXPECT_EQ(first->display_ref(), 2);
  auto* second = new Credential;
  job.setCredential(second);
  EXPECT_EQ(first->display_ref(), 1);
  EXPECT_EQ(second->display_ref(), 1);
  first->rel_ref("test");
}

// A decoded job keeps one credential record when the owner's and the submitter's say the
// same; any difference keeps two. Both still travel, and read back the same.
TEST(JobCredential, EqualCredentialsOfADecodedJobAreOneRecord) {
  // Each entry changes one field of a copy of the owner's credential, so a comparison that
  // overlooked that field would wrongly share the record.
  struct Case {
    const char* what;
    void (*change)(Credential&);
    bool shared;
  };
  const Case cases[] = {
      {"same", [](Credential&) {}, true},
      {"another user", [](Credential& c) { c.userName = "bob"; }, false},
      {"another uid", [](Credential& c) { c.uid = 1002; }, false},
      {"another group", [](Credential& c) { c.groupName = "wheel"; }, false},
      {"another gid", [](Credential& c) { c.gid = 0; }, false},
      {"other flags", [](Credential& c) { c.flags = Credential::CRED_DCE; }, false},
      {"another home", [](Credential& c) { c.homeDir = "/home/bob"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Job* job = makeJob();
    // Set before the copy is taken, so that in the last case both homes are filled and differ only
    // in their text.
    job->credential()->homeDir = "/home/ann";
    auto* submitter = new Credential;
    submitter->assignFrom(*job->credential());
    c.change(*submitter);
    // The source job holds two separate records even when they are equal; sharing begins with the
    // decode. The job's reference also keeps submitter valid for the comparisons until the job is
    // released after the inner loop.
    job->setSubmittingCredential(submitter);
    for (unsigned word : {kDispatch, kStore}) {
      Job* back = roundTrip(*job, word);
      ASSERT_NE(back, nullptr);
      ASSERT_NE(back->credential(), nullptr);
      ASSERT_NE(back->submittingCredential(), nullptr);
      // Compares addresses and not contents: the question is whether the decoded job holds one
      // record or two.
      EXPECT_EQ(back->credential() == back->submittingCredential(), c.shared);
      EXPECT_EQ(back->submittingCredential()->userName, submitter->userName);
      EXPECT_EQ(back->submittingCredential()->uid, submitter->uid);
      EXPECT_EQ(back->submittingCredential()->homeDir, submitter->homeDir);
      EXPECT_EQ(back->credential()->userName, "ann");
      // Sent again, the job reads back the same.
      Job* again = roundTrip(*back, word);
      ASSERT_NE(again, nullptr);
      EXPECT_EQ(again->submittingCredential()->flags, submitter->flags);
      EXPECT_EQ(again->credential()->gid, 100);
      again->rel_ref("test");
      back->rel_ref("test");
    }
    job->rel_ref("test");
  }
}

// The user proxy pipe's route word.
constexpr unsigned kProxyPipe = routeWord(kOriginTool, kOriginSchedd, tx::UserProxy);

// Encodes job's fast path under the proxy route word; the bytes.
std::vector<char> fastPathBytes(Job& job) {
  MemoryStream out;
  RouteWordScope scope(out, kProxyPipe);
  // The direction comes from the stream: out is encoding, so the job's fields are written and the
  // job itself is left as it is.
  EXPECT_EQ(job.routeFastPath(out), 1);
  return std::vector<char>(out.bytes(), out.bytes() + out.size());
}

// length may be less than the size of b, which is how a test presents a stream that was cut short.
// The result is routeFastPath's own: 1 when the job was replaced, 0 when the layout could not be
// read.
int decodeFastPath(Job& into, const std::vector<char>& b, int length) {
  MemoryStream in(b.data(), length);
  RouteWordScope scope(in, kProxyPipe);
  return into.routeFastPath(in);
}

TEST(JobFastPath, RoundTripsIntoTheJobAlreadyHeld) {
  Job* job = makeJob();
  job->jcf = "# @ queue";
  job->executables = {"/bin/a.out", "/bin/b.out"};
  auto* in = new ClusterFile;
  in->localFile = "/east/in.dat";
  in->unresolvedRemote = "$(home)/in.dat";
  in->resolvedRemote = "/home/ann/in.dat";
  job->clusterInputFiles.append(in);
  // resolvedRemote stays empty here, so the file lists are also routed with a text that has no
  // content.
  auto* out = new ClusterFile;
  out->localFile = "/east/out.dat";
  out->unresolvedRemote = "/west/out.dat";
  job->clusterOutputFiles.append(out);
  job->queueKey = 77;
  job->type = Job::INTERACTIVE;
  const std::vector<char> bytes = fastPathBytes(*job);
  {
    // Reads from a stream of its own, so the decode further down still starts at the first byte.
    MemoryStream peek(bytes.data(), static_cast<int>(bytes.size()));
    int version = 0;
    ASSERT_TRUE(peek.route(version));
    EXPECT_EQ(version, Job::kFastPathVersion) << "the layout starts with its version";
    // Fixes the number itself as well as the constant, so raising the layout version makes this
    // test fail until it is changed too.
    EXPECT_EQ(version, 3);
  }

  auto* held = new Job;
  held->get_ref("test");
  held->setScheddHost("old.example.org");
  held->setNumber(1);
  // Asking for the id now makes the held job build it from the old host and number. The decode
  // then has to discard that id, or the check after it would still see old.example.org.1.
  EXPECT_EQ(held->id(), "old.example.org.1");
  ASSERT_EQ(decodeFastPath(*held, bytes, static_cast<int>(bytes.size())), 1);
  EXPECT_EQ(held->id(), "sched.example.org.42") << "the id is built again";
  EXPECT_EQ(held->submitHost, "login1");
  EXPECT_EQ(held->name, "myjob");
  EXPECT_EQ(held->queueDate, 1699999999);
  EXPECT_EQ(held->jcf, "# @ queue");
  EXPECT_EQ(held->executables, job->executables);
  ASSERT_EQ(held->clusterInputFiles.count(), 1);
  EXPECT_EQ(held->clusterInputFiles.at(0)->localFile, "/east/in.dat");
  EXPECT_EQ(held->clusterInputFiles.at(0)->unresolvedRemote, "$(home)/in.dat");
  EXPECT_EQ(held->clusterInputFiles.at(0)->resolvedRemote, "/home/ann/in.dat");
  ASSERT_EQ(held->clusterOutputFiles.count(), 1);
  EXPECT_EQ(held->clusterOutputFiles.at(0)->localFile, "/east/out.dat");
  EXPECT_EQ(held->queueKey, 77);
  EXPECT_EQ(held->type, Job::INTERACTIVE);
  EXPECT_EQ(held->clusterFileFlags, 0) << "store-only data stays off the pipe";
  ASSERT_NE(held->credential(), nullptr);
  EXPECT_EQ(held->credential()->userName, "ann");
  // The source has no submitting credential. An absent record travels as a single 0 and comes back
  // as null.
  EXPECT_EQ(held->submittingCredential(), nullptr);
  ASSERT_EQ(held->stepList().size(), 2);
  // The held job started with an empty list of its own; this order can only come from the decoded
  // list that took its place.
  EXPECT_EQ(held->stepList().order, StepList::SEQUENTIAL);
  Step* s0 = held->stepList().step(0);
  EXPECT_EQ(s0->id(), "sched.example.org.42.0") << "the steps belong to the held job";
  EXPECT_EQ(s0->stepVars().jobClass, "small");
  ASSERT_EQ(s0->nodes.count(), 1);
  EXPECT_EQ(s0->nodes.at(0)->tasks.at(0)->taskVars().executable, "/bin/a.out");
  held->rel_ref("test");
  job->rel_ref("test");
}

// A decode collects everything in local fields and changes the job only once the whole layout has
// been read. A failure at any point must therefore leave host, number, name, steps and credential
// as they were.
TEST(JobFastPath, DamagedOrForeignLayoutLeavesTheJobUntouched) {
  Job* job = makeJob();
  const std::vector<char> bytes = fastPathBytes(*job);
  const int n = static_cast<int>(bytes.size());
  std::vector<char> otherVersion = bytes;
  // The lowest byte of a big-endian word is its last, at index 3, so 0 0 0 3 becomes 0 0 0 4 and
  // the layout is refused before any other field is read.
  otherVersion[3] = Job::kFastPathVersion + 1;  // the version word, big-endian
  struct Case {
    const char* what;
    const std::vector<char>* b;
    int length;
  } cases[] = {{"version only", &bytes, 4},
               {"cut in the strings", &bytes, 24},
               {"cut in the step list", &bytes, n - 8},
               {"another layout version", &otherVersion, n}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto* held = new Job;
    held->get_ref("test");
    held->setScheddHost("old.example.org");
    held->setNumber(1);
    held->name = "keep";
    // One step of its own tells an untouched list apart both from the two steps in the stream and
    // from a new, empty list.
    held->addStep(new Step);
    EXPECT_EQ(decodeFastPath(*held, *c.b, c.length), 0);
    EXPECT_EQ(held->id(), "old.example.org.1");
    EXPECT_EQ(held->name, "keep");
    EXPECT_EQ(held->stepList().size(), 1);
    EXPECT_EQ(held->credential(), nullptr);
    held->rel_ref("test");
  }
  job->rel_ref("test");
}

}  // namespace

namespace {

// Lets every record through but the steps whose number is not wanted.
class StepNumberFilter : public RouteFilter {
 public:
  explicit StepNumberFilter(int wanted) : wanted_(wanted) {}
  // The cast gives null for whatever is not a step, and those records pass. Without that the job
  // itself would be refused and there would be no list to look at.
  int enableRoute(Element* e) const override {
    auto* s = dynamic_cast<Step*>(e);
    return s == nullptr || s->number() == wanted_;
  }

 private:
  int wanted_;
};

// The job's shared texts (and its steps' names) in each state a job may leave them: an empty
// or emptied text travels as a fresh job's, a set one comes back set, and the decoded job
// encodes to the same bytes again.
TEST(JobRouting, SharedTextsTravelAsInlineOnesInEveryState) {
  // UNSET never writes the text, SET writes the value, SET_EMPTY writes an empty text to a fresh
  // job, and RESET writes the value and then empties it. All but SET must look the same on the
  // wire.
  enum State { UNSET, SET, SET_EMPTY, RESET };
  struct Member {
    const char* name;
    std::function<void(Job&, const char*)> write;
    std::function<string(Job&)> read;
  } members[] = {
      {"name", [](Job& j, const char* t) { j.name = t; }, [](Job& j) { return string(j.name); }},
      {"submitHost", [](Job& j, const char* t) { j.submitHost = t; }, [](Job& j) { return string(j.submitHost); }},
      {"launcherHost", [](Job& j, const char* t) { j.launcherHost = t; },
       [](Job& j) { return string(j.launcherHost); }},
      {"submitDir", [](Job& j, const char* t) { j.submitDir = t; }, [](Job& j) { return string(j.submitDir); }},
      {"jcf", [](Job& j, const char* t) { j.jcf = t; }, [](Job& j) { return string(j.jcf); }},
      {"scheddHost", [](Job& j, const char* t) { j.setScheddHost(t); }, [](Job& j) { return j.scheddHost(); }},
      {"step name", [](Job& j, const char* t) { j.stepList().step(0)->setName(t); },
       [](Job& j) { return j.stepList().step(0)->name(); }},
  };
  const char* const value = "/a/job/text/longer/than/twenty/characters";
  const auto makeOne = [] {
    // No text is set here, not even the schedd host or the step's name, because both are among the
    // members under test and have to start out unset.
    auto* job = new Job;
    job->setNumber(7);
    auto* s = new Step;
    s->setNumber(0);
    job->addStep(s);
    job->get_ref("test");
    return job;
  };
  for (unsigned word : {kStore, kDispatch}) {
    Job* fresh = makeOne();
    // Taken once for each word, since the word decides which fields are written and bytes from
    // different words cannot be compared.
    const std::string freshBytes = model_test::encodedBytes(*fresh, word);
    ASSERT_FALSE(freshBytes.empty());
    for (const Member& m : members) {
      for (State state : {UNSET, SET, SET_EMPTY, RESET}) {
        SCOPED_TRACE(std::string(m.name) + " state " + std::to_string(state) + " word " + std::to_string(word));
        Job* job = makeOne();
        // RESET passes both conditions in this order, the value first and then the empty text, so
        // it checks that an emptied text leaves nothing of its old value behind.
        if (state == SET || state == RESET) m.write(*job, value);
        if (state == SET_EMPTY || state == RESET) m.write(*job, "");
        const std::string bytes = model_test::encodedBytes(*job, word);
        ASSERT_FALSE(bytes.empty());
        if (state == SET) {
          // A set text must change the bytes. If the member did not travel under this word, the
          // equality checks for the other states would hold for no good reason.
          EXPECT_NE(bytes, freshBytes);
        } else {
          EXPECT_EQ(bytes, freshBytes);
        }
        Job* back = roundTrip(*job, word);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(m.read(*back), string(state == SET ? value : ""));
        // The decoded job encodes to the same bytes, so reading a text, even an empty one, leaves
        // it in a state that is written like the original.
        EXPECT_EQ(model_test::encodedBytes(*back, word), bytes);
        back->rel_ref("roundTrip");
        job->rel_ref("test");
      }
    }
    fresh->rel_ref("test");
  }
}

}  // namespace

// A refused step leaves no empty place: with only step 1 wanted, it becomes the first entry of the
// decoded list. With number 7 every step is refused, yet the job still arrives, with an empty
// list.
TEST(JobRouting, RecordsOfAListThatTheFilterRefusesStayBehind) {
  struct {
    const char* name;
    int wanted;
    int steps;
  } cases[] = {{"only step 1", 1, 1}, {"only step 0", 0, 1}, {"no such step", 7, 0}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    StepNumberFilter filter(c.wanted);
    FilterScope scope(&filter);
    Job* job = makeJob();
    Job* back = roundTrip(*job, kQuery);
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->stepList().size(), c.steps);
    if (c.steps == 1) {
      EXPECT_EQ(back->stepList().step(0)->number(), c.wanted);
    }
    // The machines of the step that went are whole: the filter refuses steps only.
    if (c.steps == 1) {
      // wanted serves here as a position in the source list, which works because makeJob gives its
      // steps numbers equal to their positions. Step 0 has two machine statuses and step 1 none.
      EXPECT_EQ(back->stepList().step(0)->machineStatusList.count(),
                job->stepList().step(c.wanted)->machineStatusList.count());
    }
    back->rel_ref("test");
    job->rel_ref("test");
  }
}

// A job taken by a schedd of another cluster gets that schedd as its schedd host and keeps
// its name, and so do its steps, wherever it is routed: the dispatch to the central manager,
// the job-queue store, a query answer and the user proxy's fast path.
TEST(JobIdHost, MovedScheddHostKeepsTheIdOnEveryRoad) {
  Job* job = makeJob();
  ASSERT_EQ(job->id(), "sched.example.org.42");
  // The move changes where the job is held and records the old host as the id host, from which the
  // id continues to be built.
  job->moveScheddHost("w1.example.org");
  EXPECT_EQ(job->scheddHost(), "w1.example.org");
  EXPECT_EQ(job->idHost(), "sched.example.org");
  EXPECT_EQ(job->id(), "sched.example.org.42") << "the job is not renamed";
  EXPECT_EQ(job->stepList().step(0)->id(), "sched.example.org.42.0");
  // The id host is already set and must stay; recording w1.example.org now would rename the job
  // and its steps.
  job->moveScheddHost("w2.example.org");
  EXPECT_EQ(job->id(), "sched.example.org.42") << "a second move names the first host still";

  for (unsigned word : {kDispatch, kStore, kQuery}) {
    SCOPED_TRACE(word);
    Job* back = roundTrip(*job, word);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->scheddHost(), "w2.example.org");
    EXPECT_EQ(back->id(), "sched.example.org.42");
    EXPECT_EQ(back->stepList().step(0)->id(), "sched.example.org.42.0");
    back->rel_ref("test");
  }
  const std::vector<char> bytes = fastPathBytes(*job);
  auto* held = new Job;
  held->get_ref("test");
  // The held job is new and has neither host, so the decode sets the schedd host to w2.example.org
  // and then takes the id host from the stream, which makes the id be built from
  // sched.example.org.
  ASSERT_EQ(decodeFastPath(*held, bytes, static_cast<int>(bytes.size())), 1);
  EXPECT_EQ(held->scheddHost(), "w2.example.org");
  EXPECT_EQ(held->id(), "sched.example.org.42");
  held->rel_ref("test");

  // Back at the schedd its id names, the job needs no id host.
  job->moveScheddHost("sched.example.org");
  // Schedd host and id host would be the same now, so the separate one is cleared and the id is
  // again built from the schedd host.
  EXPECT_EQ(job->idHost(), "");
  EXPECT_EQ(job->id(), "sched.example.org.42");
  job->rel_ref("test");
}

// A job whose id names its schedd host carries no id-host row, so it reads as before; the
// schedd that numbers a job (setScheddHost) still renames it.
TEST(JobIdHost, AnOrdinaryJobCarriesNoIdHost) {
  Job* job = makeJob();
  const std::vector<char> plain = bytesOf(*job, kDispatch);
  job->moveScheddHost("w1.example.org");
  const std::vector<char> moved = bytesOf(*job, kDispatch);
  EXPECT_GT(moved.size(), plain.size()) << "the id host travels only once set";
  job->moveScheddHost("sched.example.org");
  // Equal bytes show that a job moved away and back leaves no trace of the move in what it sends.
  EXPECT_EQ(bytesOf(*job, kDispatch), plain);
  job->setScheddHost("other.example.org");
  EXPECT_EQ(job->id(), "other.example.org.42");
  job->rel_ref("test");
}
