// The record tree the job listings read: what each record takes from the library objects,
// and that freeing a tree gives back every reference it took.
#include "commands/lib/QvqRecords.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "commands/lib/LongListing.h"
#include "qvapi/machine/CpuManager.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/model/ClusterInfo.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/Task.h"

namespace {

// Keeps one library job alive for the length of a test, so that each test can add steps to it,
// build a record tree and compare the two. The tree is a copy, so a test finishes its steps, nodes
// and tasks before it calls Create_QVQ_JOB; later changes to the library objects would not show in
// the copied fields. Each tree is then given back in two moves, Free_QVQ_JOB for what the record
// holds and delete for the record itself.
class QvqRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before each test of the fixture, so the registration happens many times in one process
    // and must tolerate being repeated.
    model_register_allocators();
    job_ = new Job();
    // The test's own reference, taken before any tree exists. Without it the one that Free_QVQ_JOB
    // gives back could be the last, and the job would be gone before TearDown.
    job_->get_ref("test");
    job_->setScheddHost("sched.example.org");
    job_->setNumber(12);
    job_->name = "job";
    Credential* c = new Credential();
    c->userName = "alice";
    c->groupName = "staff";
    job_->setCredential(c);
  }
  void TearDown() override { job_->rel_ref("test"); }
  // Appends a step to the fixture's job and returns it, so that the test can go on filling it in.
  // The job holds the step from here on and no test deletes it.
  Step* addStep(int type) {
    Step* s = new Step();
    // The number is the list's size before the append, so the steps are numbered 0, 1, 2 in the
    // order added, the same index they have in the record's steps array.
    s->setNumber(job_->stepList().size());
    s->type = type;
    job_->addStep(s);
    return s;
  }
  Job* job_ = nullptr;
};

// The serial step leaves the job type at 1, the PVM step makes it 4, and the parallel step after
// it no longer changes it to 2.
TEST_F(QvqRecordsTest, JobTypeComesFromTheFirstParallelPvmOrNqsStep) {
  addStep(Step::SERIAL);
  addStep(Step::PVM);
  addStep(Step::PARALLEL);
  QVQ_JOB* r = Create_QVQ_JOB(job_);
  EXPECT_EQ(4, r->job_type);
  EXPECT_EQ(10, r->struct_version);
  EXPECT_EQ(3, r->step_count);
  EXPECT_STREQ("alice", r->owner);
  EXPECT_STREQ("sched.example.org", r->steps[1]->schedd_host);
  // Three steps take four slots; index 3 is the closing null that lets a reader walk the array
  // without the count.
  EXPECT_EQ(nullptr, r->steps[3]);
  Free_QVQ_JOB(r);
  delete r;
}

// The library carries no NQS settings, so an NQS step has them all empty: no NQS record.
TEST_F(QvqRecordsTest, AnNqsJobIsType8WithoutAnNqsRecord) {
  addStep(Step::SERIAL);
  addStep(Step::NQS);
  QVQ_JOB* r = Create_QVQ_JOB(job_);
  EXPECT_EQ(8, r->job_type);
  // Step and job records number the same kind differently: an NQS step has step_type 3, while its
  // job has job_type 8.
  EXPECT_EQ(3, r->steps[1]->step_type);
  EXPECT_EQ(nullptr, r->steps[1]->nqs_info);
  Free_QVQ_JOB(r);
  delete r;
}

// Neither kind of step has a job type of its own, so the job keeps the starting value 1.
TEST_F(QvqRecordsTest, SerialAndGridframeJobsAreType1) {
  addStep(Step::SERIAL);
  addStep(Step::GRIDFRAME);
  QVQ_JOB* r = Create_QVQ_JOB(job_);
  EXPECT_EQ(1, r->job_type);
  Free_QVQ_JOB(r);
  delete r;
}

// A negative image size is shown as 0. One trailing slash is cut from the checkpoint directory, so
// "/ckpt//" keeps one of its two, but a lone "/" stays whole. For an ordinary blocking value the
// text is the factor: blocking 2 with factor 4 reads "4".
TEST_F(QvqRecordsTest, StepVariablesBecomeTheirListingTexts) {
  // The first four members are set on the step, the last three are what its record must show.
  struct Case {
    int64_t image;
    const char* ckptDir;
    int blocking, factor;
    int64_t imageShown;
    const char* ckptShown;
    const char* blockingShown;
  } cases[] = {
      {-5, "/", StepVars::UNSPECIFIED, 0, 0, "/", "UNSPECIFIED"},
      {2048, "/ckpt/", StepVars::UNLIMITED, 0, 2048, "/ckpt", "UNLIMITED"},
      {1, "/ckpt//", 2, 4, 1, "/ckpt/", "4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ckptDir);
    Step* s = addStep(Step::SERIAL);
    s->stepVars().imageSize = c.image;
    s->stepVars().ckptDir = c.ckptDir;
    s->stepVars().blocking = c.blocking;
    s->stepVars().blockingFactor = c.factor;
  }
  // One tree serves the whole table: the steps were added in table order, so step i belongs to
  // case i.
  QVQ_JOB* r = Create_QVQ_JOB(job_);
  for (int i = 0; i < 3; i++) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.ckptDir);
    EXPECT_EQ(c.imageShown, r->steps[i]->image_size);
    EXPECT_STREQ(c.ckptShown, r->steps[i]->ckpt_dir);
    EXPECT_STREQ(c.blockingShown, r->steps[i]->blocking);
  }
  Free_QVQ_JOB(r);
  delete r;
}

// A blocked step's first node carries the step's total task count as its maximum, whatever
// the node's own maximum; an unblocked step's node keeps its own.
TEST_F(QvqRecordsTest, ABlockedStepsFirstNodeHoldsItsTotalTasks) {
  // With a node maximum of 3, ten blocked tasks give 10 and seven under UNLIMITED give 7. The last
  // two rows keep the 3: one step is not blocked, and the other is blocked but has a total of 0.
  // The factor 4 set on each step has no part in the result.
  struct Case {
    int blocking, tasks, maxShown;
  } cases[] = {{2, 10, 10}, {StepVars::UNLIMITED, 7, 7}, {StepVars::UNSPECIFIED, 10, 3}, {2, 0, 3}};
  for (const Case& c : cases) {
    Step* s = addStep(Step::PARALLEL);
    s->stepVars().blocking = c.blocking;
    s->stepVars().blockingFactor = 4;
    s->stepVars().blockingTasks = c.tasks;
    auto* n = new Node();
    n->minInstances = 1;
    n->maxInstances = 3;
    // The step's list takes the node over; nothing in the test deletes it.
    s->nodes.append(n);
  }
  QVQ_JOB* r = Create_QVQ_JOB(job_);
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    ASSERT_EQ(1, r->steps[i]->node_count);
    EXPECT_EQ(cases[i].maxShown, r->steps[i]->nodes[0]->max_nodes);
  }
  Free_QVQ_JOB(r);
  delete r;
}

// The requested reservation comes from the step as routed; an empty request reads as not set.
TEST_F(QvqRecordsTest, RequestedReservationIsTheSteps) {
  Step* asked = addStep(Step::SERIAL);
  asked->requestedReservationId = "sched.3.r";
  addStep(Step::SERIAL);
  QVQ_JOB* r = Create_QVQ_JOB(job_);
  EXPECT_STREQ("sched.3.r", r->steps[0]->requested_res_id);
  // The second step's request was left empty. The record holds null for that, not an empty text,
  // so a reader can test the pointer alone.
  EXPECT_EQ(nullptr, r->steps[1]->requested_res_id);
  Free_QVQ_JOB(r);
  delete r;
}

// Compares the whole flag word, so a bit too many fails as well as a missing one. The first row
// adds up to 0x400 + 0x20000 + 0x80 + 0x8000 + 0x200000 = 0x228480. Some inputs do not map one to
// one: a move hold sets the system hold bit too, and a user-initiated checkpoint sets none of the
// three checkpoint kind bits.
TEST_F(QvqRecordsTest, FlagBitsFollowTheStep) {
  struct Case {
    // Holds and favour are read from the step's own flags, the restart choice from the separate
    // flags of its variables: bit 0x1 there gives QVQ_RESTART, and without it QVQ_NO_RESTART is
    // set.
    int type, nodeUsage, checkpoint, stepFlags, varFlags, interactive;
    int expected;
    // The default lets the rows without a checkpoint under way leave this member out.
    int ckptInProgress = 0;
  } cases[] = {
      {Step::SERIAL, Step::SHARED, StepVars::CHECKPOINT_NO, 0, 0, Job::BATCH,
       QVQ_SERIAL | QVQ_NODE_USAGE_0 | QVQ_CKPT_NO | QVQ_BATCH | QVQ_NO_RESTART},
      {Step::PARALLEL, 3, StepVars::CHECKPOINT_YES, Step::USER_HOLD, 0x1, Job::BATCH,
       QVQ_PARALLEL | QVQ_NOT_SHARED | QVQ_CKPT_YES | QVQ_USER_HOLD | QVQ_BATCH | QVQ_RESTART},
      {Step::GRIDFRAME, 4, StepVars::CHECKPOINT_INTERVAL, Step::MOVE_HOLD, 0, Job::BATCH,
       QVQ_GRIDFRAME | QVQ_SLICE_NOT_SHARED | QVQ_CKPT_INTERVAL | QVQ_SYSTEM_HOLD | QVQ_MOVE_HOLD | QVQ_BATCH |
           QVQ_NO_RESTART},
      {Step::PVM, 1, StepVars::USER_INITIATED, Step::SYSTEM_HOLD, 0, Job::INTERACTIVE,
       QVQ_PVM | QVQ_NODE_USAGE_1 | QVQ_SYSTEM_HOLD | QVQ_INTERACTIVE | QVQ_NO_RESTART},
      // The negotiator's favour, which JOB_FLAGS gives the schedd's copy too.
      {Step::SERIAL, Step::SHARED, StepVars::CHECKPOINT_NO, Step::FAVOURED, 0, Job::BATCH,
       QVQ_SERIAL | QVQ_NODE_USAGE_0 | QVQ_CKPT_NO | QVQ_BATCH | QVQ_NO_RESTART | QVQ_FAVORED},
      {Step::SERIAL, Step::SHARED, StepVars::CHECKPOINT_NO, Step::FAVOURED | Step::USER_HOLD, 0, Job::BATCH,
       QVQ_SERIAL | QVQ_NODE_USAGE_0 | QVQ_CKPT_NO | QVQ_BATCH | QVQ_NO_RESTART | QVQ_FAVORED | QVQ_USER_HOLD},
      // A checkpoint under way.
      {Step::SERIAL, Step::SHARED, StepVars::CHECKPOINT_YES, 0, 0, Job::BATCH,
       QVQ_SERIAL | QVQ_NODE_USAGE_0 | QVQ_CKPT_YES | QVQ_BATCH | QVQ_NO_RESTART | QVQ_CKPT_IN_PROGRESS, 1},
      {Step::PARALLEL, Step::SHARED, StepVars::CHECKPOINT_INTERVAL, Step::FAVOURED, 0, Job::BATCH,
       QVQ_PARALLEL | QVQ_NODE_USAGE_0 | QVQ_CKPT_INTERVAL | QVQ_BATCH | QVQ_NO_RESTART | QVQ_CKPT_IN_PROGRESS |
           QVQ_FAVORED,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Each case needs a job of its own, because batch or interactive is a property of the job and
    // not of the step.
    Job* j = new Job();
    j->get_ref("test");
    j->setScheddHost("h");
    j->type = c.interactive;
    Step* s = new Step();
    s->type = c.type;
    s->nodeUsage = c.nodeUsage;
    s->flags = c.stepFlags;
    s->stepVars().checkpoint = c.checkpoint;
    s->stepVars().flags = c.varFlags;
    s->ckptInProgress = c.ckptInProgress;
    j->addStep(s);
    QVQ_JOB* r = Create_QVQ_JOB(j);
    EXPECT_EQ(c.expected, r->steps[0]->flags);
    Free_QVQ_JOB(r);
    delete r;
    // Pairs with the get_ref above; TearDown releases just the fixture's job.
    j->rel_ref("test");
  }
}

// The seven multicluster fields come from the job's multicluster record, the lists joined
// with single blanks; a job without one leaves them all null.
TEST_F(QvqRecordsTest, MulticlusterFieldsOnlyForAJobWithMulticlusterInformation) {
  addStep(Step::SERIAL);
  // This tree is built, checked and freed before the job gets its multicluster record, so it shows
  // the state without one.
  QVQ_JOB* plain = Create_QVQ_JOB(job_);
  for (const char* f :
       {plain->scheduling_cluster, plain->submitting_cluster, plain->sending_cluster, plain->requested_cluster,
        plain->schedd_history, plain->outbound_schedds, plain->submitting_user, plain->dce_principal})
    EXPECT_EQ(nullptr, f);
  Free_QVQ_JOB(plain);
  delete plain;

  ClusterInfo* ci = new ClusterInfo();
  ci->schedulingCluster = "east";
  ci->submittingCluster = "west";
  ci->sendingCluster = "north";
  ci->requestedClusters = {"east", "south"};
  ci->scheddHistory = {"s1.east", "s2.east"};
  ci->outboundSchedds = {"o1.west"};
  ci->submittingUser = "bob";
  job_->setClusterInfo(ci);
  // Read after setClusterInfo, so that whatever the job itself holds is part of the baseline. The
  // same count after the tree is freed shows that copying the texts left no reference behind.
  const int ciRefs = ci->display_ref();
  QVQ_JOB* r = Create_QVQ_JOB(job_);
  EXPECT_STREQ("east", r->scheduling_cluster);
  EXPECT_STREQ("west", r->submitting_cluster);
  EXPECT_STREQ("north", r->sending_cluster);
  EXPECT_STREQ("east south", r->requested_cluster);
  EXPECT_STREQ("s1.east s2.east", r->schedd_history);
  EXPECT_STREQ("o1.west", r->outbound_schedds);
  EXPECT_STREQ("bob", r->submitting_user);
  // The owner still comes from the job's credential; the submitting user "bob" does not replace
  // it.
  EXPECT_STREQ("alice", r->owner);
  EXPECT_EQ(nullptr, r->dce_principal);  // DCE is never in use here
  Free_QVQ_JOB(r);
  delete r;
  EXPECT_EQ(ciRefs, ci->display_ref());
}

TEST_F(QvqRecordsTest, FreeingTheTreeReturnsEveryReference) {
  Step* a = addStep(Step::SERIAL);
  Step* b = addStep(Step::PARALLEL);
  // The machine status gives the serial step a running host, which the usage record is expected to
  // name below.
  a->addMachineStatus("m1");
  Node* n = new Node();
  Task* t = new Task();
  t->addResourceReq("ConsumableCpus", 2);
  n->tasks.append(t);
  b->nodes.append(n);
  // The counts are taken once the model is complete and just before the tree is built, so any
  // difference afterwards comes from the tree.
  const int jobRefs = job_->display_ref(), aRefs = a->display_ref(), bRefs = b->display_ref();
  QVQ_JOB* r = Create_QVQ_JOB(job_);
  // These two checks only show that references were taken at all. The exact test is the return to
  // the starting counts at the end.
  EXPECT_GT(job_->display_ref(), jobRefs);
  EXPECT_GT(a->display_ref(), aRefs);
  ASSERT_NE(nullptr, r->steps[0]->usage);
  EXPECT_STREQ("m1", r->steps[0]->usage->running_host);
  ASSERT_EQ(1, r->steps[1]->node_count);
  EXPECT_STREQ("ConsumableCpus(2)", r->steps[1]->nodes[0]->tasks[0]->resources);
  Free_QVQ_JOB(r);
  // Free_QVQ_JOB leaves the record itself allocated and clears its pointers, which is why it can
  // still be read here and why the delete must follow.
  EXPECT_EQ(nullptr, r->job);
  EXPECT_EQ(nullptr, r->steps);
  delete r;
  EXPECT_EQ(jobRefs, job_->display_ref());
  EXPECT_EQ(aRefs, a->display_ref());
  EXPECT_EQ(bRefs, b->display_ref());
}

// What a step asks for is listed once on its resource line: a node carries no requirements of
// its own, so its text is empty and the chosen task's items follow the blank after it.
TEST_F(QvqRecordsTest, EachResourceRequirementIsListedOnce) {
  struct Req {
    const char* name;
    int64_t amount;
  };
  // The fourth row shows which task is chosen: the master's licA(1) is passed over, and the worker
  // gives ConsumableCpus(4) and licA(2). In the third row two tasks ask for the same item, and it
  // appears once.
  struct Row {
    const char* name;
    int type;
    std::vector<std::vector<Req>> tasks;  // the first node's tasks, the first one the master when marked
    bool firstIsMaster;
    // The expected line starts with a blank because the node's own text before it is empty; with
    // nothing asked, that blank is the whole line. Memory is given in bytes and shown in a unit:
    // 100 << 20 is 104857600 bytes, shown as "100 mb".
    const char* line;
  } rows[] = {
      {"one requirement", Step::SERIAL, {{{"ConsumableCpus", 1}}}, false, " ConsumableCpus(1)"},
      {"memory in its unit",
       Step::SERIAL,
       {{{"ConsumableCpus", 2}, {"ConsumableMemory", 100 << 20}}},
       false,
       " ConsumableCpus(2) ConsumableMemory(100 mb)"},
      {"two tasks asking the same",
       Step::SERIAL,
       {{{"ConsumableCpus", 1}}, {{"ConsumableCpus", 1}}},
       false,
       " ConsumableCpus(1)"},
      {"a parallel step's worker, not its master",
       Step::PARALLEL,
       {{{"licA", 1}}, {{"ConsumableCpus", 4}, {"licA", 2}}},
       true,
       " ConsumableCpus(4) licA(2)"},
      {"nothing asked", Step::SERIAL, {{}}, false, " "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Job* j = new Job();
    j->get_ref("test");
    j->setScheddHost("h");
    Step* s = new Step();
    s->type = row.type;
    Node* n = new Node();
    for (size_t i = 0; i < row.tasks.size(); i++) {
      Task* t = new Task();
      // Only the first task can be marked as the master; the others keep the kind a new Task has.
      if (i == 0 && row.firstIsMaster) t->kind = Task::MASTER;
      for (const Req& q : row.tasks[i]) t->addResourceReq(q.name, q.amount);
      n->tasks.append(t);
    }
    s->nodes.append(n);
    j->addStep(s);
    QVQ_JOB* r = Create_QVQ_JOB(j);
    EXPECT_STREQ("", r->steps[0]->nodes[0]->resources);
    // The line is made from the record tree, so it has to be asked for before the tree is freed.
    // It is a text of its own, released with free and not delete.
    char* line = step_consumable_resource_requirements(r->steps[0]);
    EXPECT_STREQ(row.line, line);
    free(line);
    Free_QVQ_JOB(r);
    delete r;
    j->rel_ref("test");
  }
}

// Task instances: their machine by name, one CPU entry, an adapter array with its one null
// slot (the library instance carries no adapters), and no windows counted.
TEST_F(QvqRecordsTest, TaskInstancesCarryMachineStateAndOneCpuEntry) {
  Step* s = addStep(Step::PARALLEL);
  s->ckptStartTime = 100;
  s->goodCkptTime = 200;
  Node* n = new Node();
  Task* t = new Task();
  TaskInstance* a = new TaskInstance();
  a->taskId = 3;
  // Only the first instance gets a machine and a state. The second keeps its defaults, which the
  // last checks expect as a null machine record and the state "INITIAL".
  a->machine = "ex1";
  a->setState(TaskInstance::RUNNING);
  TaskInstance* b = new TaskInstance();
  b->taskId = 4;
  t->instances.append(a);
  t->instances.append(b);
  n->tasks.append(t);
  s->nodes.append(n);
  QVQ_JOB* r = Create_QVQ_JOB(job_);
  QVQ_STEP* st = r->steps[0];
  EXPECT_EQ(100, st->ckpt_start_time);
  EXPECT_EQ(200, st->good_ckpt_time);
  EXPECT_EQ(nullptr, st->switch_info);
  EXPECT_EQ(nullptr, st->requested_res_id);
  EXPECT_EQ(0, st->user_space_windows);
  _qvq_task* task = st->nodes[0]->tasks[0];
  ASSERT_EQ(2, task->inst_count);
  ASSERT_NE(nullptr, task->insts);
  EXPECT_EQ(nullptr, task->insts[2]);
  _qvq_task_inst* i0 = task->insts[0];
  EXPECT_EQ(3, i0->task_id);
  EXPECT_STREQ("RUNNING", i0->state_name);
  ASSERT_NE(nullptr, i0->mach);
  EXPECT_STREQ("ex1", i0->mach->name);
  // The instance points back to the record of its task, not to the library's Task object.
  EXPECT_EQ(task, i0->task);
  EXPECT_EQ(1, i0->cpu_count);
  ASSERT_NE(nullptr, i0->cpus);
  ASSERT_NE(nullptr, i0->cpus[0]);
  EXPECT_EQ(nullptr, i0->cpus[1]);
  EXPECT_EQ(0, i0->adapter_count);
  ASSERT_NE(nullptr, i0->adapters);
  EXPECT_EQ(nullptr, i0->adapters[0]);
  EXPECT_EQ(nullptr, task->insts[1]->mach);
  EXPECT_STREQ("INITIAL", task->insts[1]->state_name);
  Free_QVQ_JOB(r);
  EXPECT_EQ(nullptr, r->steps);
  delete r;
}

// Makes one adapter usage for the tests below, which hand it on to a task instance or a machine
// usage. An ip of 0 reads as "US" in the record and 1 as "IP"; an exclusive of 1 reads as "Not
// Shared".
QvAdapterUsage* usageOf(const char* name, const char* protocol, int ip, int window, int exclusive, uint64_t memory) {
  auto* u = new QvAdapterUsage();
  u->adapterName = name;
  u->protocol = protocol;
  u->ipMode = ip;
  // Window 0 is a real window, so only a negative number leaves the list empty; the record then
  // shows -1.
  if (window >= 0) u->windowIds = {window};
  u->exclusive = exclusive;
  u->memory = memory;
  return u;
}

// The first instance uses a switch adapter in user space and an ethernet adapter over IP; the
// second has a switch adapter its usage list does not reach.
TEST_F(QvqRecordsTest, ATaskInstancePairsItsNthAdapterWithItsNthUsage) {
  Step* s = addStep(Step::PARALLEL);
  Node* n = new Node();
  Task* t = new Task();
  TaskInstance* a = new TaskInstance();
  a->machine = "ex1";
  auto* sn0 = new QvSwitchAdapter("sn0", "sw_net");
  auto* en0 = new QvAdapter("en0", "ethernet");
  QvAdapterUsage* su = usageOf("sn0", "MPI", 0, 7, 1, 3ull << 20);
  QvAdapterUsage* eu = usageOf("en0", "LAPI", 1, -1, 0, 0);
  // Adds the adapter and its usage together, which keeps the two lists in step: sn0 with su at
  // index 0, en0 with eu at index 1.
  a->addAdapter(sn0, su);
  a->addAdapter(en0, eu);
  TaskInstance* b = new TaskInstance();
  auto* sn1 = new QvSwitchAdapter("sn1", "sw_net");
  // Goes straight to the adapter list and adds no usage, so the instance has one adapter and no
  // usage to pair it with.
  b->adapters.append(sn1);
  t->instances.append(a);
  t->instances.append(b);
  n->tasks.append(t);
  s->nodes.append(n);
  QVQ_JOB* r = Create_QVQ_JOB(job_);
  _qvq_task* task = r->steps[0]->nodes[0]->tasks[0];
  _qvq_task_inst* i0 = task->insts[0];
  ASSERT_EQ(2, i0->adapter_count);
  ASSERT_NE(nullptr, i0->adapters[0]);
  ASSERT_NE(nullptr, i0->adapters[1]);
  EXPECT_EQ(nullptr, i0->adapters[2]);
  // The two pointers are compared by identity, since the record refers to the library's own
  // adapter and usage, while the texts are compared by content.
  struct Want {
    void* adapter;
    void* usage;
    const char* name;
    const char* sharing;
    const char* mode;
    const char* network;
    int window;
    const char* text;
    int64_t memory;
  } wants[] = {
      {sn0, su, "sn0", "Not Shared", "US", "sw_net", 7, "MPI", 3ll << 20},
      {en0, eu, "en0", "Shared", "IP", "ethernet", -1, "LAPI", 0},
  };
  for (int k = 0; k < 2; k++) {
    SCOPED_TRACE(wants[k].name);
    const _qvq_adapter* got = i0->adapters[k];
    EXPECT_EQ(wants[k].adapter, got->adapter);
    EXPECT_EQ(wants[k].usage, got->adapter_usage);
    EXPECT_STREQ(wants[k].name, got->adapter_name);
    EXPECT_STREQ(wants[k].sharing, got->sharing);
    EXPECT_STREQ(wants[k].mode, got->mode);
    EXPECT_STREQ(wants[k].network, got->network_type);
    EXPECT_EQ(wants[k].window, got->window);
    EXPECT_STREQ(wants[k].text, got->usage_text);
    EXPECT_EQ(wants[k].memory, got->memory);
  }
  // A switch adapter without a usage: no name, no mode, no window.
  _qvq_task_inst* i1 = task->insts[1];
  ASSERT_EQ(1, i1->adapter_count);
  const _qvq_adapter* bare = i1->adapters[0];
  ASSERT_NE(nullptr, bare);
  EXPECT_EQ(nullptr, bare->adapter_usage);
  EXPECT_STREQ("?", bare->adapter_name);
  EXPECT_STREQ("", bare->mode);
  EXPECT_EQ(-1, bare->window);
  EXPECT_STREQ("", bare->usage_text);
  EXPECT_EQ(0, bare->memory);
  // The one user-space window below the step.
  EXPECT_EQ(1, r->steps[0]->user_space_windows);
  Free_QVQ_JOB(r);
  delete r;
}

// The window count walks every adapter array below the step: two windowed adapters on an
// instance and one unwindowed count 2.
TEST_F(QvqRecordsTest, UserSpaceWindowsCountAdaptersWithAWindow) {
  Step* s = addStep(Step::PARALLEL);
  Node* n = new Node();
  Task* t = new Task();
  t->instances.append(new TaskInstance());
  n->tasks.append(t);
  s->nodes.append(n);
  QVQ_JOB* r = Create_QVQ_JOB(job_);
  _qvq_task_inst* inst = r->steps[0]->nodes[0]->tasks[0]->insts[0];
  // The array made for an instance without adapters has just its null slot, so nothing is lost by
  // replacing it. The new one needs four zeroed slots, three for the adapters and one for the
  // closing null, and comes from new[] like the one it replaces.
  delete[] inst->adapters;
  inst->adapters = new _qvq_adapter*[4]();
  // Windows 0 and 5 count and -1 does not, which makes 2. The 0 marks the boundary.
  for (int w : {0, 5, -1}) {
    _qvq_adapter* a = new _qvq_adapter();
    a->window = w;
    inst->adapters[inst->adapter_count++] = a;
  }
  // Create_QVQ_JOB counted while the instance had no adapters, so the count has to be taken again
  // after the records were put in by hand.
  Update_QVQ_STEP(r->steps[0]);
  EXPECT_EQ(2, r->steps[0]->user_space_windows);
  Update_QVQ_STEP(nullptr);
  // Also releases the three adapter records added by hand, since the instance record now owns
  // them.
  Free_QVQ_JOB(r);
  delete r;
}

// A node's machines: the state comes from the step's machine list (none for a machine it does
// not hold), the adapters and CPUs from the node's usage of the machine; an instance shows its
// own CPUs. Only the instances' windows count: the machine records show the same usages.
TEST_F(QvqRecordsTest, NodeMachinesShowTheirStateAdaptersAndCpus) {
  Step* s = addStep(Step::PARALLEL);
  // Only ex1 enters the step's machine list. The node uses ex2 as well, so that machine gets a
  // record without a state.
  s->addMachineStatus("ex1")->state(Status::RUNNING);
  Node* n = new Node();
  NodeMachineUsage* u1 = n->addMachine("ex1");
  n->addMachine("ex2");
  u1->adapters.append(new QvSwitchAdapter("sn0", "sw_net"));
  u1->adapters.append(new QvAdapter("en0", "ethernet"));
  // Adapters and usages are two separate lists matched by position, so the usages must be appended
  // in the adapters' order: sn0, then en0.
  u1->adapterUsages.append(usageOf("sn0", "MPI", 0, 7, 1, 2ull << 20));
  u1->adapterUsages.append(usageOf("en0", "MPI", 1, -1, 0, 0));
  // Bits 0 and 1 are neighbours and print as the range "0-1"; the single bit 3 prints as "3".
  BitArray first, second;
  first.set(0);
  first.set(1);
  second.set(3);
  u1->cpuUsages.append(new CpuUsage(first));
  u1->cpuUsages.append(new CpuUsage(second));
  Task* t = new Task();
  TaskInstance* ti = new TaskInstance();
  ti->machine = "ex1";
  ti->cpuUsage.set(new CpuUsage(first));
  // The instance has its own adapter and usage objects for the same window 7 that the machine
  // usage shows. Counting both places would give 2 instead of the expected 1.
  ti->addAdapter(new QvSwitchAdapter("sn0", "sw_net"), usageOf("sn0", "MPI", 0, 7, 1, 1ull << 20));
  t->instances.append(ti);
  n->tasks.append(t);
  s->nodes.append(n);

  QVQ_JOB* r = Create_QVQ_JOB(job_);
  _qvq_node* node = r->steps[0]->nodes[0];
  ASSERT_EQ(2, node->mach_count);
  const _qvq_mach* m1 = node->machs[0];
  EXPECT_STREQ("ex1", m1->name);
  EXPECT_STREQ("RUNNING", m1->state_name);
  ASSERT_EQ(2, m1->adapter_count);
  EXPECT_STREQ("sn0", m1->adapters[0]->adapter_name);
  EXPECT_EQ(7, m1->adapters[0]->window);
  EXPECT_STREQ("en0", m1->adapters[1]->adapter_name);
  EXPECT_STREQ("IP", m1->adapters[1]->mode);
  EXPECT_EQ(nullptr, m1->adapters[2]);
  ASSERT_EQ(2, m1->cpu_count);
  EXPECT_STREQ("0-1", m1->cpus[0]->cpus);
  EXPECT_STREQ("3", m1->cpus[1]->cpus);
  EXPECT_EQ(nullptr, m1->cpus[2]);
  const _qvq_mach* m2 = node->machs[1];
  EXPECT_STREQ("ex2", m2->name);
  EXPECT_EQ(nullptr, m2->state_name) << "ex2 is not in the step's machine list";
  EXPECT_EQ(0, m2->adapter_count);
  // A machine record without adapters has no array at all, unlike a task instance, whose array
  // exists even when empty. Code that walks machs must check the count or the pointer first.
  EXPECT_EQ(nullptr, m2->adapters);
  EXPECT_EQ(0, m2->cpu_count);
  EXPECT_EQ(nullptr, m2->cpus);
  const _qvq_task_inst* inst = node->tasks[0]->insts[0];
  EXPECT_EQ(1, inst->cpu_count);
  EXPECT_STREQ("0-1", inst->cpus[0]->cpus);
  EXPECT_EQ(1, r->steps[0]->user_space_windows) << "the machine record's window is the instance's";
  Free_QVQ_JOB(r);
  delete r;
}

// "a(1)" is contained in "aa(1)", so a search in the joined text would wrongly drop it; comparing
// whole items keeps it. The second "aa" with amount 1 equals the first and is left out. The
// remaining items stay in the order they were added.
TEST(HarvesterTest, WholeItemsAreComparedNotSubstrings) {
  Harvester h;
  h.add("aa", 1);
  h.add("a", 1);
  h.add("aa", 1);
  // The largest 64-bit unsigned amount, which would print as -1 if it were formatted as signed.
  h.add("b", 18446744073709551615ull);
  EXPECT_STREQ("aa(1) a(1) b(18446744073709551615)", h.text().c_str());
}

TEST(VectorStringToChar3Test, JoinsWithSingleBlanks) {
  // A null vector gives null, while an empty one gives an allocated empty text, which the caller
  // must still free.
  EXPECT_EQ(nullptr, VectorStringToChar3(nullptr));
  std::vector<string> none;
  char* t = VectorStringToChar3(&none);
  EXPECT_STREQ("", t);
  free(t);
  std::vector<string> two = {string("A=1"), string("B=2")};
  t = VectorStringToChar3(&two);
  EXPECT_STREQ("A=1 B=2", t);
  free(t);
}

}  // namespace
