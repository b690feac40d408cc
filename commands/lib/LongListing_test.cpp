// The long listing of the job query command: whole blocks against golden files, and the
// lines and text forms whose content depends on the step, as tables.
#include "commands/lib/LongListing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "commands/lib/CmdHelpers.h"
#include "commands/lib/StandardListing.h"
#include "qvapi/log/Printer.h"
#include "qvapi/log/PrinterObj.h"
#include "qvapi/log/QvPrinter.h"
#include "qvapi/machine/CpuManager.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/model/ClusterInfo.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/GfEnums.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/Task.h"

namespace {

// Collects printed text in a string the creator keeps; the pointer is borrowed, so that string
// must outlive the printer.
class CapturePrinter : public PrinterObj {
 public:
  explicit CapturePrinter(std::string* out) : out_(out) {}
  const char* getName() const override { return "capture"; }
  // There is no stdio stream behind this printer, so output can be captured only through write.
  FILE* get_fp() override { return nullptr; }

 protected:
  // Takes exactly len bytes and does not look for a terminator, then reports them all as written.
  int write(const char* text, int len) override {
    out_->append(text, static_cast<size_t>(len));
    return len;
  }

 private:
  std::string* out_;
};

// Reads the whole file through its stream buffer. A file that cannot be opened yields an empty
// string, so the comparison with a printed block fails instead of this helper.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/commands/lib/testdata/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The line of the block that begins with label, without its line end; "" when none does.
std::string lineOf(const std::string& block, const std::string& label) {
  // The leading newline ties the label to the start of a line, and the search runs backwards, so
  // the last matching line is taken. The first line of the block has no newline before it and is
  // checked separately below; if it matches, it wins over any later line.
  size_t at = block.rfind("\n" + label, std::string::npos);
  if (block.compare(0, label.size(), label) == 0)
    at = 0;
  else if (at == std::string::npos)
    return "";
  else
    at++;
  // When the last line has no line end, find gives npos; npos - at is still larger than what
  // remains, and substr stops at the end of the block.
  size_t end = block.find('\n', at);
  return block.substr(at, end - at);
}

// Gives each test a job and a default printer that writes into out_. Tests add steps to job_, list
// one with block() and compare the whole text or single lines of it. Some tests call TearDown and
// SetUp themselves to start over with a fresh job, so the two must stay a repeatable pair.
class LongListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Dates in the listing are printed in local time; fixing the zone keeps the expected texts the
    // same on every machine. tzset makes the C library take up the new value.
    setenv("TZ", "UTC0", 1);
    tzset();
    MyName = "qvq";
    model_register_allocators();
    printer_ = std::make_shared<QvPrinter>(new CapturePrinter(&out_), D_ALWAYS);
    // The display functions take no printer argument, so the process-wide default is replaced to
    // bring their output into out_.
    Printer::setDefPrinter(Printer(printer_));
    // This is a process global: it is reset here and again in TearDown, so a test that sets it to
    // 1 does not change the listings of the next one.
    schedd_query = 0;
    job_ = new Job();
    // The job is held by this named reference and is not deleted directly; TearDown gives the
    // reference back under the same name.
    job_->get_ref("test");
    job_->setScheddHost("sched.example.org");
    job_->setNumber(12);
    job_->name = "nightly";
    job_->submitHost = "submit.example.org";
    job_->queueDate = 1772600760;  // 2026-03-04 05:06 UTC
    job_->queueKey = 42;
    Credential* c = new Credential();
    c->userName = "alice";
    // Differs from the group set on the steps ("No_Group" or "grp"), so a text that took its group
    // from the wrong record would show.
    c->groupName = "staff";
    job_->setCredential(c);
  }
  void TearDown() override {
    // Replaces the default printer while out_ still exists, so that nothing printed after the test
    // goes to a string that is gone.
    Printer::setDefPrinter(Printer());
    job_->rel_ref("test");
    schedd_query = 0;
  }
  // A serial step running on one machine, asking for one CPU, with limits and a checkpoint.
  Step* serialStep() {
    Step* s = new Step();
    s->setNumber(0);
    s->setName("0");
    s->setState(STATE_RUNNING);
    s->dispatchTime = 1772600820;
    s->startTime = 1772600821;
    s->priority = 100;
    s->qSysprio = 7;
    s->prev_q_sysprio = 3;
    s->addMachineStatus("exec.example.org");
    StepVars& v = s->stepVars();
    v.jobClass = "small";
    v.group = "No_Group";
    v.shell = "/bin/sh";
    v.initialDir = "/home/alice";
    v.outputFile = "/home/alice/out";
    v.errorFile = "/home/alice/err";
    v.inputFile = "/dev/null";
    v.notifyUser = "alice@submit.example.org";
    v.environment = {string("A=1"), string("B=2")};
    v.ckptDir = "/ckpt";
    v.ckptFile = "run.ckpt";
    v.imageSize = 2048;
    v.wallClockLimit.setHard(3600);
    v.wallClockLimit.setSoft(1800);
    Node* n = new Node();
    n->requirements = "(Arch == \"x86_64\")";
    Task* t = new Task();
    t->taskVars().executable = "/bin/sleep";
    t->taskVars().arguments = "60";
    t->addResourceReq("ConsumableCpus", 1);
    t->instances.append(new TaskInstance());
    n->tasks.append(t);
    s->nodes.append(n);
    // The microseconds are chosen to need a carry: 1.999999 s of user time and 2.000002 s of
    // system time add up to 4.000001 s.
    rusage64 starter{};
    starter.utime_usec = 1999999;
    starter.stime_usec = 2000002;
    s->starterRusage.setUsage(starter);
    // The step's own usage differs from the starter's, so the two usage blocks of the extended
    // listing cannot change places unnoticed.
    rusage64 own{};
    own.maxrss = 5;
    s->stepRusage.setUsage(own);
    job_->addStep(s);
    // The job has the step by now, but callers may go on changing it through this pointer: block()
    // builds its records anew on each call.
    return s;
  }
  // Turns the job into a fresh record tree, prints the step at index which and returns a copy of
  // the text. Changes made to the step between two calls therefore show in the second, and an
  // earlier result stays valid. The index is not checked, so the step must have been added to the
  // job.
  std::string block(int mode = QVQ_NORMAL, int which = 0) {
    QVQ_JOB* tree = Create_QVQ_JOB(job_);
    // Cleared after the tree is built and just before printing, so that only the text of
    // DisplayStepLong is returned.
    out_.clear();
    DisplayStepLong(4, tree->steps[which], mode, job_);
    // The contents of the tree are released first, while the record still exists; the record
    // itself is deleted after that.
    Free_QVQ_JOB(tree);
    delete tree;
    return out_;
  }

  // Declared before printer_: members are destroyed in reverse order, so the string outlives the
  // fixture's hold on the printer that writes to it.
  std::string out_;
  std::shared_ptr<QvPrinter> printer_;
  Job* job_ = nullptr;
};

TEST_F(LongListingTest, SerialStepBlockMatchesTheGoldenFile) {
  serialStep();
  EXPECT_EQ(golden("qvq_long_serial.txt"), block());
}

// From the schedds with -x: numberless priorities, the six-digit queue key, the environment
// and the detail section with both usage blocks.
TEST_F(LongListingTest, ExtendedSerialStepFromTheScheddsMatchesTheGoldenFile) {
  serialStep();
  schedd_query = 1;
  EXPECT_EQ(golden("qvq_long_serial_x.txt"), block(QVQ_EXTENDED));
}

// A parallel step: no Cmd, Args or Allocated Host lines, and the node section with the
// master task and a task of two instances.
TEST_F(LongListingTest, ParallelStepBlockMatchesTheGoldenFile) {
  Step* s = new Step();
  s->setNumber(0);
  s->type = Step::PARALLEL;
  s->setState(STATE_IDLE);
  Node* n = new Node();
  n->name = "n0";
  n->minInstances = 2;
  n->maxInstances = 2;
  n->addMachine("ex1.example.org");
  n->addMachine("ex2.example.org");
  Task* master = new Task();
  master->kind = Task::MASTER;
  master->taskVars().executable = "/bin/master";
  master->instances.append(new TaskInstance());
  Task* t = new Task();
  t->addResourceReq("ConsumableCpus", 2);
  t->numInstances = 2;
  // Instance 0 gets task id 1 on ex1 and instance 1 gets task id 2 on ex2, so each line of the
  // listing can be told from the other.
  for (int i = 0; i < 2; i++) {
    TaskInstance* ti = new TaskInstance();
    ti->taskId = i + 1;
    ti->machine = i == 0 ? "ex1.example.org" : "ex2.example.org";
    t->instances.append(ti);
  }
  n->tasks.append(master);
  n->tasks.append(t);
  s->nodes.append(n);
  AdapterReq* a = new AdapterReq();
  a->network = "sn_all";
  s->adapterReqs.append(a);
  job_->addStep(s);
  EXPECT_EQ(golden("qvq_long_parallel.txt"), block());
}

// Switch adapters that count rCxt blocks instead of memory: the two kinds.
template <int Kind>
class BlockAdapter : public QvSwitchAdapter {
 public:
  using QvSwitchAdapter::QvSwitchAdapter;
  // Adds one kind to those of the base class instead of replacing them: the adapter must still
  // answer as a switch adapter to be found by the walk over the step's adapters, and as Kind to be
  // counted in blocks.
  int isA(int kind) const override { return kind == Kind || QvSwitchAdapter::isA(kind); }
};

// Builds the usage that goes with one adapter. A nonzero ip is listed as "IP", zero as "US"; a
// nonzero exclusive is listed as "Not Shared"; memory is in bytes, so 2 << 20 reads "2M".
QvAdapterUsage* adapterUsage(const char* name, int ip, int window, int exclusive, uint64_t memory, int64_t blocks) {
  auto* u = new QvAdapterUsage();
  u->adapterName = name;
  u->protocol = "MPI";
  u->ipMode = ip;
  // A negative window stands for an adapter used without one: no id is stored and the count is 0,
  // and the listing then shows -1 as the window.
  if (window >= 0) u->windowIds = {window};
  u->windows = window >= 0 ? 1 : 0;
  u->exclusive = exclusive;
  u->memory = memory;
  u->rcxtBlocks = blocks;
  return u;
}

// A parallel step with a master task and two tasks of two instances each; every instance of
// the two tasks uses the switch adapter of its machine in user space (window 10 + its task
// id) and the machine's ethernet adapter over IP. makeSwitch builds the switch adapters.
Step* parallelStepWithAdapters(Job* job, QvAdapter* (*makeSwitch)(const char*)) {
  // The totals follow from four instances with one switch usage each: 4 * 2 MB = 8388608 bytes of
  // adapter memory, or 4 * 3 = 12 rCxt blocks. The tests of the memory line rely on these numbers.
  Step* s = new Step();
  s->setNumber(0);
  s->type = Step::PARALLEL;
  s->setState(STATE_RUNNING);
  s->addMachineStatus("ex1.example.org");
  s->addMachineStatus("ex2.example.org");
  Node* n = new Node();
  n->name = "n0";
  n->minInstances = 2;
  n->maxInstances = 2;
  n->addMachine("ex1.example.org");
  n->addMachine("ex2.example.org");
  Task* master = new Task();
  master->kind = Task::MASTER;
  master->taskVars().executable = "/bin/master";
  TaskInstance* mi = new TaskInstance();
  mi->machine = "ex1.example.org";
  master->instances.append(mi);
  n->tasks.append(master);
  // Counts on across both tasks: the first holds ids 1 and 2, the second 3 and 4. With window 10 +
  // id, ex1 has windows 11 and 13 and ex2 has 12 and 14.
  int id = 1;
  for (int k = 0; k < 2; k++) {
    Task* t = new Task();
    t->addResourceReq("ConsumableCpus", 1);
    t->numInstances = 2;
    for (int i = 0; i < 2; i++, id++) {
      TaskInstance* ti = new TaskInstance();
      ti->taskId = id;
      ti->machine = i == 0 ? "ex1.example.org" : "ex2.example.org";
      ti->setState(TaskInstance::RUNNING);
      // makeSwitch runs once per instance, so instances on the same machine have separate adapter
      // objects with the same name.
      ti->addAdapter(makeSwitch(i == 0 ? "sn0" : "sn1"),
                     adapterUsage(i == 0 ? "sn0" : "sn1", 0, 10 + id, 1, 2ull << 20, 3));
      ti->addAdapter(new QvAdapter("en0", "ethernet"), adapterUsage("en0", 1, -1, 0, 0, 0));
      t->instances.append(ti);
    }
    n->tasks.append(t);
  }
  s->nodes.append(n);
  AdapterReq* a = new AdapterReq();
  a->network = "sn_all";
  a->usage = AdapterReq::US;
  s->adapterReqs.append(a);
  job->addStep(s);
  return s;
}

// These three share one signature so that a test can pass them as makeSwitch, and differ only in
// the kinds the adapter answers to.
QvAdapter* plainSwitch(const char* name) { return new QvSwitchAdapter(name, "sw_net"); }
QvAdapter* blockSwitch94(const char* name) { return new BlockAdapter<QV_ADAPTER_WINDOW_MEMORY32>(name, "sw_net"); }
QvAdapter* blockSwitch145(const char* name) { return new BlockAdapter<QV_ADAPTER_RCXT_2>(name, "sw_net"); }

TEST_F(LongListingTest, ParallelStepWithAdapterUsagesMatchesTheGoldenFile) {
  parallelStepWithAdapters(job_, plainSwitch);
  schedd_query = 1;
  EXPECT_EQ(golden("qvq_long_parallel_adapters.txt"), block());
}

// The same step as the negotiator's answer brings it: each instance of the two tasks has two
// CPUs of its own, the machines of the step's list run it, and the node's usage of each
// machine shows its switch adapter with the usage of the machine's two tasks and their CPUs.
TEST_F(LongListingTest, ParallelStepWithAdaptersAndCpusMatchesTheGoldenFile) {
  Step* s = parallelStepWithAdapters(job_, plainSwitch);
  for (Status* st : s->machineStatusList) st->state(Status::RUNNING);
  Node* n = s->nodes.at(0);
  int cpu = 0;
  // Starts at 1 because the task at index 0 is the master, which gets no CPUs.
  for (int t = 1; t <= 2; t++) {
    for (TaskInstance* ti : n->tasks.at(t)->instances) {
      BitArray set;
      // Each instance takes the next two CPUs: ids 1 to 4 get 0-1, 2-3, 4-5 and 6-7. As the
      // instances alternate between the machines, ex1 ends up with 0-1 and 4-5, ex2 with 2-3 and
      // 6-7.
      set.set(cpu);
      set.set(cpu + 1);
      cpu += 2;
      ti->cpuUsage.set(new CpuUsage(set));
      // The same CPUs are recorded a second time under the node's machine, in an object of their
      // own, because the listing shows them both per instance and per machine.
      NodeMachineUsage* u = n->machineUsage(ti->machine.c_str());
      u->cpuUsages.append(new CpuUsage(set));
    }
  }
  for (int m = 0; m < 2; m++) {
    NodeMachineUsage* u = n->machines.at(m);
    const char* name = m == 0 ? "sn0" : "sn1";
    // The usage of a whole machine is the sum over its two instances: 2 * 2 MB = 4 MB and 2 * 3 =
    // 6 blocks.
    QvAdapterUsage* whole = adapterUsage(name, 0, 11 + m, 1, 4ull << 20, 6);
    // Replaces the single id set by the helper with the windows of both instances: 11 and 13 on
    // the first machine, 12 and 14 on the second.
    whole->windowIds = {11 + m, 13 + m};
    // Adapter and usage go into two lists that belong together by position, so both are appended
    // in the same turn.
    u->adapters.append(plainSwitch(name));
    u->adapterUsages.append(whole);
  }
  schedd_query = 1;
  EXPECT_EQ(golden("qvq_long_parallel_cpus.txt"), block());
}

// The adapter memory line follows the step's first switch adapter: memory for a plain one
// (and for a step without adapters), the rCxt block total for the two block-counting kinds;
// each instance's text shows its usages the same way.
TEST_F(LongListingTest, AdapterMemoryOrRcxtBlocksByTheFirstSwitchAdapter) {
  // line is the full text expected and label its beginning, used to find it; instance is what must
  // follow "Task Instance: " for task id 1.
  struct Case {
    const char* what;
    QvAdapter* (*makeSwitch)(const char*);
    const char* line;
    const char* label;
    const char* instance;
  } cases[] = {
      {"plain switch", plainSwitch, "Step Adapter Memory: 8 mb (8388608 bytes)", "Step Adapter Memory",
       "ex1:1:sn0(MPI,US,11,Not Shared,2M),en0(MPI,IP,-1,Shared,0M),"},
      {"32-bit window memory kind", blockSwitch94, "   Step rCxt Blocks: 12", "   Step rCxt Blocks",
       "ex1:1:sn0(MPI,US,11,Not Shared,3 rCxt Blks),en0(MPI,IP,-1,Shared,0M),"},
      {"second rCxt kind", blockSwitch145, "   Step rCxt Blocks: 12", "   Step rCxt Blocks",
       "ex1:1:sn0(MPI,US,11,Not Shared,3 rCxt Blks,1),en0(MPI,IP,-1,Shared,0M),"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new job is needed for each case: block() prints the step at index 0, so a step added to
    // the old job would leave the first case's step on show.
    TearDown();
    SetUp();
    parallelStepWithAdapters(job_, c.makeSwitch);
    const std::string b = block();
    EXPECT_EQ(c.line, lineOf(b, c.label));
    // Exactly one of the two lines may appear, so the other label must find nothing.
    EXPECT_EQ("",
              lineOf(b, std::string(c.label) == "Step Adapter Memory" ? "   Step rCxt Blocks" : "Step Adapter Memory"));
    // The expected text ends in a comma with nothing after it, because these instances were given
    // no CPUs.
    EXPECT_EQ(std::string("      Task Instance: ") + c.instance, lineOf(b, "      Task Instance: ex1:1"));
  }
  TearDown();
  SetUp();
  serialStep();
  EXPECT_EQ("Step Adapter Memory: 0 b (0 bytes)", lineOf(block(), "Step Adapter Memory"));
}

// A PVM step: the node section with "-1" for each machine's adapters and no task lines.
TEST_F(LongListingTest, PvmStepBlockMatchesTheGoldenFile) {
  Step* s = new Step();
  s->setNumber(0);
  s->type = Step::PVM;
  s->setState(STATE_RUNNING);
  s->stepVars().blocking = 2;
  s->stepVars().blockingFactor = 4;
  Node* n = new Node();
  n->name = "pvm";
  n->maxInstances = 3;
  n->addMachine("ex1.example.org");
  Task* t = new Task();
  // The task has an instance on purpose of the comparison: task lines would have something to
  // print if the PVM listing did not leave them out.
  t->instances.append(new TaskInstance());
  n->tasks.append(t);
  s->nodes.append(n);
  job_->addStep(s);
  EXPECT_EQ(golden("qvq_long_pvm.txt"), block());
}

// A Gridframe step: Cmd and Args, no processor or host lines, and the Gridframe lines with
// the requested size, shape, wiring and partition.
TEST_F(LongListingTest, GridframeStepBlockMatchesTheGoldenFile) {
  Step* s = new Step();
  s->setNumber(0);
  s->type = Step::GRIDFRAME;
  s->setState(STATE_IDLE);
  s->gfPartitionId = "P1";
  s->gfBridgeJob = 17;
  StepVars& v = s->stepVars();
  v.gfSize = 32;
  v.gfShape.x = 2;
  v.gfShape.y = 4;
  v.gfShape.z = 4;
  v.gfConnection = 1;
  // The requested partition differs from the held one, P1, so the listing cannot take one for the
  // other without failing the comparison.
  v.setRare().gfPartition = "R0";
  Node* n = new Node();
  Task* t = new Task();
  t->taskVars().executable = "/bin/gf";
  n->tasks.append(t);
  s->nodes.append(n);
  job_->addStep(s);
  EXPECT_EQ(golden("qvq_long_gridframe.txt"), block());
}

// Wiring by code: requested shows "Unknown" for a code outside the table (2 is "not
// available"), allocated shows nothing for one (-1: the step holds no partition); rotation
// follows its option bit.
TEST_F(LongListingTest, GridframeWiringAndRotation) {
  struct Case {
    int connection, flags;
    const char* wiring;
    int allocated;
    const char *allocatedWiring, *rotate;
  } cases[] = {{0, StepVars::GF_ROTATE, "MESH", 0, "MESH", "True"},
               {1, 0, "TORUS", 3, "PREFER TORUS", "False"},
               {2, 0, "Unknown", 2, "", "False"},
               {3, 0, "PREFER TORUS", 1, "TORUS", "False"},
               {0, 0, "MESH", -1, "", "False"}};
  // One step without nodes or tasks serves all cases, since the lines checked come from the step
  // itself and its variables.
  Step* s = new Step();
  s->type = Step::GRIDFRAME;
  job_->addStep(s);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.wiring) + " / " + std::to_string(c.allocated));
    s->stepVars().gfConnection = c.connection;
    // Sets the whole flag word, so the rotate bit of the first case is gone in the following ones.
    s->stepVars().flags = c.flags;
    s->gfAllocatedConnection = c.allocated;
    std::string b = block();
    EXPECT_EQ(std::string("   Wiring Requested: ") + c.wiring, lineOf(b, "   Wiring Requested:"));
    EXPECT_EQ(std::string("   Wiring Allocated: ") + c.allocatedWiring, lineOf(b, "   Wiring Allocated:"));
    EXPECT_EQ(std::string("             Rotate: ") + c.rotate, lineOf(b, "             Rotate:"));
  }
}

// A Gridframe step the negotiator placed and started on a partition it made: the allocated
// size, shape, wiring and partition beside the request, the bridge job's state and number,
// and the text of the last failure to boot its partition. Never preemptable.
TEST_F(LongListingTest, PlacedGridframeStepBlockMatchesTheGoldenFile) {
  Step* s = new Step();
  s->setNumber(0);
  s->setName("gfstep");
  s->type = Step::GRIDFRAME;
  s->setState(STATE_RUNNING);
  s->gfPartitionId = "GFP1";
  s->gfPartitionState = GF_PARTITION_READY;
  s->gfJobState = GF_JOB_RUNNING;
  s->gfBridgeJob = 7;
  s->gfAllocatedSize = 1024;
  s->gfAllocatedShape = Size3D{2, 1, 1};
  // Differs from the requested wiring below: 0 is listed as "MESH" while the request, 3, is listed
  // as "PREFER TORUS".
  s->gfAllocatedConnection = 0;
  s->gfErrorText = "Error booting partition GFP1. Step returned to idle.";
  StepVars& v = s->stepVars();
  v.gfShape = Size3D{2, 1, 1};
  v.gfConnection = 3;
  v.flags = 0;
  Node* n = new Node();
  Task* t = new Task();
  t->taskVars().executable = "/bin/gf";
  n->tasks.append(t);
  s->nodes.append(n);
  job_->addStep(s);
  EXPECT_EQ(golden("qvq_long_gridframe_placed.txt"), block());
}

// Small partitions have no shape: the allocated shape line stays empty beside the size.
TEST_F(LongListingTest, ASmallPartitionShowsItsSizeAndNoShape) {
  // The allocated shape is left at its default here, which is what must give the empty line; only
  // the size is set.
  Step* s = new Step();
  s->type = Step::GRIDFRAME;
  s->setState(STATE_RUNNING);
  s->gfPartitionId = "GFP2";
  s->gfAllocatedSize = 32;
  s->gfAllocatedConnection = 0;
  s->stepVars().gfSize = 32;
  job_->addStep(s);
  const std::string b = block();
  EXPECT_EQ("     Size Allocated: 32", lineOf(b, "     Size Allocated:"));
  EXPECT_EQ("    Shape Allocated: ", lineOf(b, "    Shape Allocated:"));
  EXPECT_EQ("   Wiring Allocated: MESH", lineOf(b, "   Wiring Allocated:"));
  EXPECT_EQ("Partition Allocated: GFP2", lineOf(b, "Partition Allocated:"));
  EXPECT_EQ("         Error Text: ", lineOf(b, "         Error Text:"));
}

TEST_F(LongListingTest, CompletionDateAndCodeDependOnTheState) {
  // date and code tell whether the line has a value: a rejected or not run step has a completion
  // date but no code, and a running or idle one has neither.
  struct Case {
    int state;
    bool date, code;
  } cases[] = {{STATE_COMPLETED, true, true}, {STATE_CANCELED, true, true},  {STATE_REJECTED, true, false},
               {STATE_NOTRUN, true, false},   {STATE_RUNNING, false, false}, {STATE_IDLE, false, false}};
  Step* s = serialStep();
  // Both values are set for every case, so an empty line can come only from the state and not from
  // a missing value.
  s->completionTime = 1772604000;
  s->completionCode = 256;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    s->setState(c.state);
    std::string b = block();
    EXPECT_EQ(c.date ? "    Completion Date: Wed Mar  4 06:00:00 2026" : "    Completion Date: ",
              lineOf(b, "    Completion Date:"));
    EXPECT_EQ(c.code ? "    Completion Code: 256" : "    Completion Code: ", lineOf(b, "    Completion Code:"));
  }
}

TEST_F(LongListingTest, CheckpointFileTakesTheDirectoryOnlyForARelativeName) {
  // The rows cover the joining slash as well: it is added after "/ckpt", not doubled after
  // "/ckpt/" or "/", and left out when there is no directory.
  struct Case {
    const char *dir, *file, *line;
  } cases[] = {
      {"/ckpt", "run.ckpt", "    Checkpoint File: /ckpt/run.ckpt"},
      {"/ckpt/", "run.ckpt", "    Checkpoint File: /ckpt/run.ckpt"},
      {"/ckpt", "/abs/run.ckpt", "    Checkpoint File: /abs/run.ckpt"},
      {"", "run.ckpt", "    Checkpoint File: run.ckpt"},
      {"/", "run.ckpt", "    Checkpoint File: /run.ckpt"},
  };
  Step* s = serialStep();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    s->stepVars().ckptDir = c.dir;
    s->stepVars().ckptFile = c.file;
    EXPECT_EQ(c.line, lineOf(block(), "    Checkpoint File:"));
  }
}

TEST_F(LongListingTest, EnvironmentOnlyWithTheExtendedMode) {
  serialStep();
  EXPECT_EQ("                Env: ", lineOf(block(QVQ_NORMAL), "                Env:"));
  EXPECT_EQ("                Env: A=1 B=2", lineOf(block(QVQ_EXTENDED), "                Env:"));
}

TEST_F(LongListingTest, StarterTotalCarriesTheMicrosecondsIntoASecond) {
  rusage64 u{};
  u.utime_usec = 1999999;
  u.stime_usec = 2000002;
  // display_rusage_starter is called directly and not through block(), so the text captured so far
  // has to be dropped here.
  out_.clear();
  display_rusage_starter(u);
  // The microseconds add up to 999999 + 2 = 1000001, which is one more second and 000001; the
  // fraction keeps its leading zeros.
  EXPECT_EQ(" Starter Total Time: 00:00:04.000001", lineOf(out_, " Starter Total Time:"));
  EXPECT_EQ("  Starter User Time: 00:00:01.999999", lineOf(out_, "  Starter User Time:"));
}

// Every row of the reason table, by state and bit; a state or bit outside it gives "\n".
TEST_F(LongListingTest, NegotiatorMessageTable) {
  // bit is the position in negotiatorFlags. The last three rows use bits whose reason belongs to
  // another state, which must give the bare newline.
  struct Case {
    int state, bit;
    const char* text;
  } cases[] = {
      {STATE_NOTQUEUED, 25, "The Qorva_schedd daemon of the machine that schedules this job step is down.\n"},
      {STATE_NOTQUEUED, 30, "This job step has a dependency which is not yet resolved.\n"},
      {STATE_NOTQUEUED, 5, "User = alice has reached the maximum number of job steps allowed in the queue.\n"},
      {STATE_NOTQUEUED, 6, "Group = grp has reached the maximum number of job steps allowed in the queue.\n"},
      {STATE_NOTQUEUED, 7,
       "User = alice has reached the maximum number of job steps allowed in the queue for class small.\n"},
      {STATE_NOTQUEUED, 29, "User = alice or Group = grp has reached the maximum number jobs allowed in the queue.\n"},
      {STATE_IDLE, 31, "The scheduling machine associated with this job step is at the max_jobs_scheduled limit.\n"},
      {STATE_IDLE, 26, "Class = small has reached the maximum number jobs allowed running.\n"},
      {STATE_IDLE, 27, "User = alice has reached the maximum number jobs allowed running.\n"},
      {STATE_IDLE, 28, "Group = grp has reached the maximum number jobs allowed running.\n"},
      {STATE_IDLE, 13, "User = alice has reached the maximum number of job steps allowed running in class small.\n"},
      {STATE_IDLE, 10, "Class = small has reached the maximum number of total tasks allowed running.\n"},
      {STATE_IDLE, 8, "User = alice has reached the maximum number of total tasks allowed running.\n"},
      {STATE_IDLE, 9, "Group = grp has reached the maximum number of total tasks allowed running.\n"},
      {STATE_IDLE, 11, "User = alice has reached the maximum number of total tasks allowed running in class small.\n"},
      {STATE_IDLE, 5, "\n"},
      {STATE_RUNNING, 27, "\n"},
      {STATE_NOTQUEUED, 26, "\n"},
  };
  Step* s = serialStep();
  // The messages must name the group of the step, not "staff" from the job's credential.
  s->stepVars().group = "grp";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.state) + "/" + std::to_string(c.bit));
    s->setState(c.state);
    // Shifts an unsigned 1 because one row uses bit 31, which does not fit a signed int as a
    // positive value.
    s->negotiatorFlags = static_cast<int>(1u << c.bit);
    char* m = GetNegotiatorMessage(s);
    EXPECT_STREQ(c.text, m);
    // The text comes from malloc, also when it is only "\n", so each result is released with free.
    free(m);
  }
  // The first matching row wins: the dependency before the user's queue limit.
  s->setState(STATE_NOTQUEUED);
  // The higher bit wins here because its row comes first in the table, not because of its value.
  s->negotiatorFlags = (1 << 30) | (1 << 5);
  char* m = GetNegotiatorMessage(s);
  EXPECT_STREQ("This job step has a dependency which is not yet resolved.\n", m);
  free(m);
  m = GetNegotiatorMessage(nullptr);
  EXPECT_STREQ("\n", m);
  free(m);
}

TEST_F(LongListingTest, NotQueuedStepShowsItsReasonInTheBlock) {
  Step* s = serialStep();
  s->setState(STATE_NOTQUEUED);
  // 0x20 is bit 5, the row for the user's limit of job steps in the queue.
  s->negotiatorFlags = 0x20;
  std::string b = block();
  EXPECT_EQ("             Status: Not Queued", lineOf(b, "             Status:"));
  EXPECT_EQ("Negotiator Messages: User = alice has reached the maximum number of job steps allowed in the queue.",
            lineOf(b, "Negotiator Messages:"));
}

TEST_F(LongListingTest, ResourceTextTakesTheFirstTaskThatIsNotTheMaster) {
  // The records are built by hand on the stack, zeroed apart from the fields set here, so the test
  // depends on no job or record tree. Nothing in them may be passed to the functions that free
  // records.
  _qvq_task master{}, worker{};
  // Marks the task as the master, which a parallel step must pass over.
  master.task_type = 1;
  master.resources = const_cast<char*>("M(1)");
  worker.resources = const_cast<char*>("ConsumableCpus(2)");
  _qvq_task* tasks[] = {&master, &worker, nullptr};
  _qvq_node node{};
  node.resources = const_cast<char*>("ConsumableCpus(2)");
  node.tasks = tasks;
  _qvq_node* nodes[] = {&node, nullptr};
  _qvq_step step{};
  step.nodes = nodes;
  step.node_count = 1;
  step.step_type = Step::PARALLEL;
  char* t = step_consumable_resource_requirements(&step);
  EXPECT_STREQ("ConsumableCpus(2) ConsumableCpus(2)", t);
  free(t);
  // The same records read as a serial step: the first task counts even though it is marked as
  // master, so the text changes from the worker's to "M(1)".
  step.step_type = Step::SERIAL;
  t = step_consumable_resource_requirements(&step);
  EXPECT_STREQ("ConsumableCpus(2) M(1)", t);
  free(t);
  EXPECT_EQ(nullptr, step_consumable_resource_requirements(nullptr));
  // node_count still says 1, so the missing list itself has to be noticed.
  step.nodes = nullptr;
  EXPECT_EQ(nullptr, step_consumable_resource_requirements(&step));
}

TEST_F(LongListingTest, AdapterTextsAreCutWhereTheyWouldGrowTooLong) {
  _qvq_adapter a{};
  a.adapter_name = const_cast<char*>("sn0");
  a.usage_text = const_cast<char*>("sn_all");
  a.mode = const_cast<char*>("US");
  a.sharing = const_cast<char*>("Not Shared");
  a.window = 3;
  a.memory = int64_t{5} << 20;
  EXPECT_EQ("sn0(sn_all,US,3,Not Shared,5M)", std::string(FormatAdapterRecord(&a).c_str()));
  // The window field still holds 3, but in IP mode the text shows -1 in its place.
  a.mode = const_cast<char*>("IP");
  a.sharing = const_cast<char*>("Shared");
  EXPECT_EQ("sn0(sn_all,IP,-1,Shared,5M)", std::string(FormatAdapterRecord(&a).c_str()));
  // 140 characters push the text past 128, so it is cut to 123 plus the four of "...)", 127 in
  // all. The record points into this string, which must therefore stay alive and unchanged while
  // it is used.
  std::string longName(140, 'x');
  a.usage_text = longName.data();
  std::string cut = FormatAdapterRecord(&a).c_str();
  EXPECT_EQ(127u, cut.size());
  EXPECT_EQ("...)", cut.substr(cut.size() - 4));
  EXPECT_EQ("sn0(xxx", cut.substr(0, 7));
  EXPECT_EQ("", std::string(FormatAdapterRecord(nullptr).c_str()));

  // An instance stops before the adapter that would bring it to 512 characters.
  _qvq_adapter* many[6] = {&a, &a, &a, &a, &a, nullptr};
  _qvq_task_cpu cpu{const_cast<char*>("0-3")};
  _qvq_task_cpu* cpus[] = {&cpu, nullptr};
  _qvq_mach mach{};
  mach.name = const_cast<char*>("ex1.example.org");
  _qvq_task_inst inst{};
  inst.task_id = 4;
  inst.mach = &mach;
  inst.adapters = many;
  inst.adapter_count = 5;
  inst.cpus = cpus;
  inst.cpu_count = 1;
  std::string text = FormatTaskInstance(&inst).c_str();
  EXPECT_LT(text.size(), 512u);
  // "ex1:4:" and three cut adapters with two commas make 6 + 3 * 127 + 2 = 389 characters; a comma
  // and a fourth adapter would make 517, so the list stops there. The separator already written
  // stays, which gives the double comma, and the CPU list still follows.
  EXPECT_EQ("ex1:4:" + cut + "," + cut + "," + cut + ",,0-3", text);
  a.usage_text = const_cast<char*>("u");
  inst.adapter_count = 1;
  EXPECT_EQ("ex1:4:sn0(u,IP,-1,Shared,5M),0-3", std::string(FormatTaskInstance(&inst).c_str()));
  inst.mach = nullptr;
  EXPECT_EQ("null:4:sn0(u,IP,-1,Shared,5M),0-3", std::string(FormatTaskInstance(&inst).c_str()));
  EXPECT_EQ("", std::string(FormatTaskInstance(nullptr).c_str()));
}

TEST_F(LongListingTest, AdapterRequirementListOver1018CharactersEndsWithAnEllipsis) {
  AdapterReq req;
  req.network = "sn_single";
  const std::string one = req.format().c_str();
  _qvq_adapter_req r{};
  r.adapter_req = &req;
  std::vector<_qvq_adapter_req*> reqs;
  // Enough entries for more than 1100 characters whatever the length of one: with 19 characters
  // each, 1100 / 20 + 1 = 56 entries take 56 * 20 - 1 = 1119.
  const int count = static_cast<int>(1100 / (one.size() + 1)) + 1;
  // The same record is listed over and over, as only the length of the joined text matters.
  for (int i = 0; i < count; i++) reqs.push_back(&r);
  reqs.push_back(nullptr);
  std::string all = FormatAdapterReqList(reqs.data(), count).c_str();
  // 1019 characters are kept and "...)" adds four.
  EXPECT_EQ(1023u, all.size());
  EXPECT_EQ("...)", all.substr(1019));
  EXPECT_EQ(one + "," + one, std::string(FormatAdapterReqList(reqs.data(), 2).c_str()));
  // A null list gives an empty text even with a count of 3, so the count alone is not followed.
  EXPECT_EQ("", std::string(FormatAdapterReqList(nullptr, 3).c_str()));
  EXPECT_EQ("", std::string(FormatAdapterReqList(reqs.data(), 0).c_str()));
}

// The multicluster lines read the job's multicluster record; a job without one shows them
// with empty values.
TEST_F(LongListingTest, MulticlusterLinesComeFromTheJobsMulticlusterRecord) {
  serialStep();
  struct Line {
    const char* label;
    const char* with;
  } lines[] = {
      {" Scheduling Cluster: ", "east"},       {" Submitting Cluster: ", "west"},  {"    Sending Cluster: ", "north"},
      {"  Requested Cluster: ", "east south"}, {"     Schedd History: ", "s1 s2"}, {"   Outbound Schedds: ", "o1"},
      {"    Submitting User: ", "bob"},
  };
  const std::string without = block();
  // Each label ends with its blank, so a line equal to the label has no value at all.
  for (const Line& l : lines) EXPECT_EQ(l.label, lineOf(without, l.label));
  ClusterInfo* ci = new ClusterInfo();
  ci->schedulingCluster = "east";
  ci->submittingCluster = "west";
  ci->sendingCluster = "north";
  ci->requestedClusters = {"east", "south"};
  ci->scheddHistory = {"s1", "s2"};
  ci->outboundSchedds = {"o1"};
  ci->submittingUser = "bob";
  // Set only after the first listing was taken, so the same job shows both cases; block() picks
  // the record up on its next call.
  job_->setClusterInfo(ci);
  const std::string with = block();
  for (const Line& l : lines) EXPECT_EQ(std::string(l.label) + l.with, lineOf(with, l.label));
  // The DCE line is never printed: DCE is not in use here.
  EXPECT_EQ(std::string::npos, with.find("DCE Principal"));
}

TEST_F(LongListingTest, AStepWithoutAJobRecordPrintsNothing) {
  // Zeroed, so the step has no job record; the null step in the second call must be just as
  // silent.
  _qvq_step step{};
  out_.clear();
  DisplayStepLong(4, &step, QVQ_NORMAL, nullptr);
  DisplayStepLong(4, nullptr, QVQ_NORMAL, nullptr);
  EXPECT_EQ("", out_);
}

}  // namespace
