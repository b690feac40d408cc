/*
 * Walks a job object from the top down and writes one labelled line per field: the job, its
 * credential, its step list, then each step with its adapter requirements, step variables, nodes
 * and tasks. Each section method prints its banner, its fields through the small line printers,
 * and the same banner again, so a nested section sits inside the pair of its parent. The methods
 * share no state but the output stream, so the order of the calls is the order of the text.
 * print_job is the entry point and makes a Dump for a single call.
 */
#include "commands/lib/ParsedJobDump.h"

#include <cstring>
#include <ctime>
#include <string>

#include "qvapi/model/Credential.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepList.h"
#include "qvapi/model/Task.h"

namespace {

// Holds the stream by reference, so a Dump must not outlive it. Of the section methods that take a
// pointer, only credential accepts null; the others read through it at once.
class Dump {
 public:
  explicit Dump(std::ostream& out) : out_(out) {}

  void job(Job* j);

 private:
  // "Class::item" padded to 26 characters, then ":".
  std::ostream& label(const char* l) {
    out_ << l;
    // A label of 26 characters or more gets no blanks and the colon follows directly.
    // "Job::number" has 11 characters and gets 15 blanks.
    for (size_t n = strlen(l); n < 26; n++) out_ << ' ';
    return out_ << ':';
  }
  void text(const char* l, const string& v) { label(l) << v.c_str() << '\n'; }
  void number(const char* l, long long v) { label(l) << v << '\n'; }
  // TRUE carries a trailing blank, which makes both words five characters wide. The golden file
  // tests compare the text exactly, so the blank counts.
  void truth(const char* l, bool v) { label(l) << (v ? "TRUE " : "FALSE") << '\n'; }
  void address(const char* l, const void* p) { label(l) << p << '\n'; }
  // ctime's text ends the line itself.
  void time(const char* l, int64_t seconds) {
    // The date comes out in the local time zone of the process. A zero is not special: it prints
    // the start of the epoch as a date. If ctime_r fails, the bare newline still ends the line.
    time_t t = static_cast<time_t>(seconds);
    char buf[64];
    label(l) << (ctime_r(&t, buf) != nullptr ? buf : "\n");
  }
  // Picks the name at position code, counting from 0, so a caller's list must follow the numeric
  // order of the codes. With {"IP", "US"}, code 1 prints US; a negative code or one past the end
  // prints an empty value instead of failing.
  void name(const char* l, int code, std::initializer_list<const char*> names) {
    const char* shown = "";
    int i = 0;
    for (const char* n : names)
      if (i++ == code) shown = n;
    label(l) << shown << '\n';
  }
  void banner(const char* b) { out_ << b << '\n'; }
  // Both limits are printed as the bare values that soft() and hard() return, with no unit and no
  // special word for an unlimited one.
  void limit(const char* l, const QvLimit& lim) { label(l) << " S = " << lim.soft() << "  H = " << lim.hard() << '\n'; }

  void credential(Credential* c);
  void stepList(StepList& l);
  void step(Step* s);
  void stepVars(StepVars& v);
  void node(Node* n);
  void task(Task* t);
  void taskVars(TaskVars& v);
  void adapter(AdapterReq* a);

  std::ostream& out_;
};

// One string both opens and closes a section. All the banners are 38 characters wide.
const char* const kJob = "---------- print_job        ----------";
const char* const kCredential = "---------- print_credential ----------";
const char* const kEnvironment = "---------- print_environment ---------";
const char* const kStepList = "---------- print_steplist   ----------";
const char* const kStep = "---------- print_step       ----------";
const char* const kStepVars = "---------- print_stepvars   ----------";
const char* const kEnvRef = "---------- print_envref     ----------";
const char* const kNode = "---------- print_node       ----------";
const char* const kTask = "---------- print_task       ----------";
const char* const kTaskVars = "---------- print_taskvars   ----------";
const char* const kAdapter = "---------- print_adapter    ----------";

// The last part of a path, and the directory before it ("" when there is none).
string baseOf(const string& path) {
  // "/home/alice/bin/run" gives "run", a path without a slash is returned whole, and a path that
  // ends in a slash gives an empty string.
  const char* slash = strrchr(path.c_str(), '/');
  return slash != nullptr ? string(slash + 1) : path;
}
string dirOf(const string& path) {
  // "/home/alice/bin/run" gives its first 15 characters, "/home/alice/bin". For "/run" the slash
  // is at position 0, so the result is empty, just as for a name without a slash.
  const char* slash = strrchr(path.c_str(), '/');
  return slash != nullptr ? string(path.c_str(), static_cast<int>(slash - path.c_str())) : string();
}

void Dump::job(Job* j) {
  banner(kJob);
  address("Job::", j);
  number("Job::number", j->number());
  text("Job::name()", j->name);
  text("Job::scheddHost", j->scheddHost());
  text("Job::submitHost", j->submitHost);
  time("Job::queued", j->queueDate);
  time("Job::completed", j->completionDate);
  truth("Job::isBatch", j->type == Job::BATCH);
  truth("Job::isInteractive", j->type == Job::INTERACTIVE);
  credential(j->credential());
  // The job keeps no environment lists of its own: the steps carry theirs.
  banner(kEnvironment);
  // One null address goes out for each step, so a job of two steps shows two of these lines
  // between the banners.
  for (int i = 0; i < j->stepList().size(); i++) address("Job::Environment", nullptr);
  banner(kEnvironment);
  // This section lists only the step addresses; the full steps follow the count below. The same
  // pointer is printed on a "StepList::jobstep" line and on the later "Step::" line, which lets a
  // reader match the two.
  stepList(j->stepList());
  number("Job::stepCount", j->stepList().size());
  // The cursor carries the position from getFirstJobStep to each getNextJobStep, so every walk
  // needs a cursor of its own. stepList above has finished with its own before this one starts.
  void* cursor = nullptr;
  for (Step* s = j->stepList().getFirstJobStep(cursor); s != nullptr; s = j->stepList().getNextJobStep(cursor)) step(s);
  banner(kJob);
}

// A job without a credential still gets the whole section, with empty names and -1 for both ids,
// so the number of lines does not depend on it.
void Dump::credential(Credential* c) {
  banner(kCredential);
  address("Credential::", c);
  text("Credential::uname", c != nullptr ? c->userName : string());
  number("Credential::uid", c != nullptr ? c->uid : -1);
  text("Credential::gname", c != nullptr ? c->groupName : string());
  number("Credential::gid", c != nullptr ? c->gid : -1);
  // Neither token exists here: no KVT or DCE security is in use.
  address("Credential::kvtToken", nullptr);
  address("Credential::dce_env", nullptr);
  banner(kCredential);
}

void Dump::stepList(StepList& l) {
  banner(kStepList);
  address("StepList::", &l);
  number("StepList::stepCount", l.size());
  // The two lines are tested separately: an order that is neither value prints FALSE on both.
  truth("StepList::isIndependent(T)", l.order == StepList::INDEPENDENT);
  truth("StepList::isSequential(F)", l.order == StepList::SEQUENTIAL);
  void* cursor = nullptr;
  for (Step* s = l.getFirstJobStep(cursor); s != nullptr; s = l.getNextJobStep(cursor)) address("StepList::jobstep", s);
  banner(kStepList);
}

void Dump::step(Step* s) {
  banner(kStep);
  address("Step::", s);
  text("Step::name", s->name());
  number("Step::number", s->number());
  // The name is chosen by position while the five lines below compare with the constants, so a new
  // step type needs its name at the matching position here as well as a line of its own.
  name("Step::mode", s->type, {"SERIAL", "PARALLEL", "PVM", "NQS", "GRIDFRAME"});
  truth("Step::isSerial", s->type == Step::SERIAL);
  truth("Step::isParallel", s->type == Step::PARALLEL);
  truth("Step::isGridframe", s->type == Step::GRIDFRAME);
  truth("Step::isPVM", s->type == Step::PVM);
  truth("Step::isNQS", s->type == Step::NQS);
  text("Step::dependency", s->dependency);
  StepVars& v = s->stepVars();
  number("Step::prio - JCL", v.userPriority);
  number("Step::userSysprio", s->userSysprio);
  number("Step::groupSysprio", s->groupSysprio);
  number("Step::classSysprio", s->classSysprio);
  number("Step::sysprio", s->qSysprio);
  text("Step::tracker", v.tracker);
  text("Step::trackerArgs", v.rare().trackerArg);
  text("Step::umask", string(v.umask));
  // The job command file's node sharing codes.
  name("Step::sharing", s->nodeUsage, {"SHARED", "SHARED_STEP", "NOT_SHARED_STEP", "NOT_SHARED", "SLICE_NOT_SHARED"});
  // These tests use the same numbers as the positions in the list above: nodeUsage 3 prints
  // NOT_SHARED there and TRUE only for isNotShared. A value outside 0 to 4 prints an empty name
  // and FALSE five times.
  truth("Step::isShared", s->nodeUsage == 0);
  truth("Step::isSharedStep", s->nodeUsage == 1);
  truth("Step::isNotSharedStep", s->nodeUsage == 2);
  truth("Step::isNotShared", s->nodeUsage == 3);
  truth("Step::isSliceNotShared", s->nodeUsage == 4);
  out_ << '\n';
  static const struct {
    int bit;
    const char* line;
  } flags[] = {{Step::SYSTEM_HOLD, "SYSTEM_HOLD"},
               {Step::USER_HOLD, "USER_HOLD"},
               {Step::BULKXFER, "BULKXFER"},
               {Step::IMMEDIATE, "IMMEDIATE"},
               {Step::NO_ALLOCATE, "NO_ALLOCATE"}};
  // Each set bit gets a line of its own under the same label, in table order: USER_HOLD with
  // BULKXFER gives two lines, USER_HOLD first. A bit that the table lacks is not shown, and with
  // none set only the two empty lines around the loop remain.
  for (const auto& f : flags)
    if (s->flags & f.bit) label("Step::flags()") << f.line << '\n';
  out_ << '\n';
  for (AdapterReq* a : s->adapterReqs) adapter(a);
  stepVars(v);
  number("Step::nodeCount", s->nodes.count());
  for (Node* n : s->nodes) node(n);
  banner(kStep);
}

void Dump::stepVars(StepVars& v) {
  banner(kStepVars);
  address("StepVars::", &v);
  number("StepVars::disk", v.disk);
  number("StepVars::imageSize", v.imageSize);
  number("StepVars::userPriority", v.userPriority);
  text("StepVars::account", v.account);
  text("StepVars::comment", v.comment);
  text("StepVars::group", v.group);
  text("StepVars::jobClass", v.jobClass);
  text("StepVars::shell", v.shell);
  text("StepVars::initialDir", v.initialDir);
  text("StepVars::inputFile", v.inputFile);
  text("StepVars::outputFile", v.outputFile);
  text("StepVars::errorFile", v.errorFile);
  time("Stepvars::startdate", v.startdate);
  name("StepVars::checkpoint", v.checkpoint,
       {"USER_INITIATED", "SYSTEM_INITIATED", "CHECKPOINT_NO", "CHECKPOINT_YES", "CHECKPOINT_REF",
        "CHECKPOINT_INTERVAL"});
  text("StepVars::ckptDir", v.ckptDir);
  text("StepVars::ckptExecuteDir", v.rare().ckptExecuteDir);
  // Any value other than the two tested ones is shown as NOT_SET.
  text("StepVars::ckptExecDirSrc", v.ckptExecDirSrc == StepVars::FROM_CONFIG ? "FROM_CONFIG"
                                   : v.ckptExecDirSrc == StepVars::FROM_JOB  ? "FROM_JOB"
                                                                             : "NOT_SET");
  text("StepVars::ckptFile", v.ckptFile);
  truth("StepVars::restart_from_ckpt", (v.flags & 0x2) != 0);
  truth("StepVars::restart_on_same_nodes", (v.flags & 0x4) != 0);
  name("StepVars::hold", v.hold, {"NO_HOLD", "USER_HOLD", "SYSTEM_HOLD", "USERSYS_HOLD", "REF_HOLD"});
  name("StepVars::notification", v.notification,
       {"NOTIFY_ALWAYS", "NOTIFY_ERROR", "NOTIFY_START", "NOTIFY_NEVER", "NOTIFY_COMPLETE", "NOTIFY_REF"});
  text("StepVars::notifyUser", v.notifyUser);
  // Any of the low eight flag bits makes this TRUE, so 0x2 or 0x4 alone, each with its own line
  // above, shows here too.
  truth("StepVars::restart", (v.flags & 0xff) != 0);
  limit("StepVars::ckptTimeLimit", v.ckptTimeLimit);
  limit("StepVars::coreLimit", v.coreLimit);
  limit("StepVars::cpuLimit", v.cpuLimit);
  limit("StepVars::dataLimit", v.dataLimit);
  limit("StepVars::fileLimit", v.fileLimit);
  limit("StepVars::rssLimit", v.rssLimit);
  limit("StepVars::stackLimit", v.stackLimit);
  limit("StepVars::stepCpuLimit", v.stepCpuLimit);
  limit("StepVars::wallClockLimit", v.wallClockLimit);
  text("StepVars::machine_order", v.machineOrder == StepVars::MACHPRIO ? "MACHPRIO" : "CPUS ");
  // The factor is printed only when blocking is neither of the two named values; otherwise a word
  // takes its place under the same label.
  if (v.blocking == StepVars::UNSPECIFIED)
    text("StepVars::blocking", "UNSPECIFIED");
  else if (v.blocking == StepVars::UNLIMITED)
    text("StepVars::blocking", "UNLIMITED");
  else
    number("StepVars::blocking", v.blockingFactor);
  banner(kEnvRef);
  address("StepVars::EnvRef", &v.environment);
  address("EnvRef::Vector<string>", &v.environment);
  // Entries are written without label(), so there is no padding or colon: HOME=/home/alice becomes
  // "EnvRef::HOME=/home/alice".
  for (const string& e : v.environment) out_ << "EnvRef::" << e.c_str() << '\n';
  banner(kEnvRef);
  banner(kStepVars);
}

void Dump::node(Node* n) {
  banner(kNode);
  address("Node::", n);
  text("Node::name", n->name);
  number("Node::minInstances", n->minInstances);
  number("Node::maxInstances", n->maxInstances);
  text("Node::preferences", n->preferences);
  text("Node::requirements", n->requirements);
  number("Node::taskCount", n->tasks.count());
  for (Task* t : n->tasks) task(t);
  banner(kNode);
}

void Dump::task(Task* t) {
  banner(kTask);
  address("Task::", t);
  truth("Task::isMaster", t->kind == Task::MASTER);
  name("Task::parallelType", t->kind, {"UNSPECIFIED", "MASTER", "PARALLEL"});
  number("Task::numTasks", t->numInstances);
  taskVars(t->taskVars());
  banner(kTask);
}

void Dump::taskVars(TaskVars& v) {
  banner(kTaskVars);
  address("TaskVars::", &v);
  text("TaskVars::executable", v.executable);
  text("TaskVars::execArgs", v.arguments);
  text("TaskVars::execBase", baseOf(v.executable));
  text("TaskVars::execPath", dirOf(v.executable));
  text("TaskVars::taskExec..", v.taskExecutable);
  text("TaskVars::taskExecArgs", string());
  text("TaskVars::taskExecBase", baseOf(v.taskExecutable));
  text("TaskVars::taskExecPath", dirOf(v.taskExecutable));
  number("TaskVars::execSize", v.execSize);
  banner(kTaskVars);
}

void Dump::adapter(AdapterReq* a) {
  banner(kAdapter);
  address("AdapterReq::", a);
  text("AdapterReq::name", a->network);
  text("AdapterReq::comm", a->protocol);
  // The interface keeps two sharing kinds; not shared is the dump's code 2.
  const int sharing = a->sharing == AdapterReq::NOT_SHARED ? 2 : 0;
  name("AdapterReq::sharing", sharing, {"SHARED", "STEP_SHARED", "NOT_SHARED"});
  truth("AdapterReq::isSHARED", sharing == 0);
  // sharing is only ever 0 or 2 here, so this line always prints FALSE and the name STEP_SHARED is
  // never chosen. It stays in the list to keep NOT_SHARED at position 2.
  truth("AdapterReq::isSTEP_SHARED", sharing == 1);
  truth("AdapterReq::isNOT_SHARED", sharing == 2);
  name("AdapterReq::subsystem", a->usage, {"IP", "US"});
  truth("AdapterReq::isIP", a->usage == AdapterReq::IP);
  // Written out by hand, as truth() would put a blank after TRUE.
  label("AdapterReq::isUS") << (a->usage == AdapterReq::US ? "TRUE" : "FALSE") << '\n';
  name("AdapterReq::comm_level", a->level, {"LOW", "AVERAGE", "HIGH"});
  number("AdapterReq::instances", a->instances);
  banner(kAdapter);
}

}  // namespace

void print_job(std::ostream& out, Job* job) {
  // A null job writes nothing at all, not even a banner, and leaves the stream unflushed.
  if (job == nullptr) return;
  Dump(out).job(job);
  out.flush();
}
