/*
 * Runs the purge of one schedd's jobs, from the command line to the printed report. Start-up fixes
 * the target and the timeout, and startThreads hands purgeJobs to a thread that loads the steps,
 * queues the orders to the startds and waits on changed_. Meanwhile the transactions call back
 * under mu_ to settle single machines, and settling a step's last one makes removeStep order the
 * file removal. When rmOutstanding falls to 0 the removal report is queued; reports raise
 * reported_, and the wait ends when it reaches the number of steps. Mails are queued under the
 * lock but sent by the purge thread without it.
 */
#include "commands/purge_schedd/PurgeSchedd.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "commands/purge_schedd/PurgeCommands.h"
#include "qvapi/api/AdminCheck.h"
#include "qvapi/api/Query.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/TransactionNames.h"
#include "qvapi/base/hostname.h"
#include "qvapi/config/param.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepList.h"
#include "qvapi/process/LocalMailer.h"
#include "qvapi/transaction/CommandDriver.h"
#include "qvapi/transaction/CommandTable.h"
#include "qvapi/transaction/Destinations.h"

PurgeSchedd* PurgeSchedd::thePurgeSchedd = nullptr;

namespace {

// A query is tried once and again up to five times.
constexpr int kQueryAttempts = 6;

int64_t nowSec() { return Clock::get().now().sec; }

// Whether this thread holds the step lock: a transaction the library releases at once (its
// queue refused it) reaches rmFilesDone under the lock of the caller that queued it.
thread_local bool tHolding = false;

// The step lock, marked on this thread while held.
class Hold {
 public:
  explicit Hold(std::mutex& mu) : lock_(mu) { tHolding = true; }
  // This also runs after unlock(): the unique_lock then owns nothing and releases nothing, so
  // purgeJobs may leave with the lock already given up.
  ~Hold() { tHolding = false; }
  std::unique_lock<std::mutex>& lock() { return lock_; }
  void unlock() {
    tHolding = false;
    lock_.unlock();
  }
  void relock() {
    lock_.lock();
    tHolding = true;
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace

// The purge thread uses the members, so it is joined first; destroying a joinable std::thread
// would terminate the process. The pointer is cleared last because the inbound handlers use it
// without a test.
PurgeSchedd::~PurgeSchedd() {
  if (purgeThread_.joinable()) purgeThread_.join();
  stopListeners(10000);
  thePurgeSchedd = nullptr;
}

void PurgeSchedd::usage() {
  printf(
      "%s: Usage: [-?] [-H] [-v] [-h <hostname>]\n\t        \n\t-H means \"display usage\"\n\t        \t-v means "
      "\"display command version\"\n\t        \t-h means \"purge jobs scheduled by <hostname>\"\n",
      programName().c_str());
  fflush(stdout);
}

int PurgeSchedd::initialize(int argc, char** argv) {
  int rc = QvNetProcess::initialize(argc, argv);
  opterr = 0;
  optind = 1;
  int c;
  while ((c = getopt(argc, argv, "h:v?H")) != -1) {
    switch (c) {
      case 'h': target_ = optarg; break;
      case 'v': {
        char flag[] = "-v";
        char* versionArgv[] = {argv[0], flag, nullptr};
        answerVersionOption(2, versionArgv);
        break;
      }
      case '?':
        // getopt returns '?' both for a literal -? and for an error, and optopt tells them apart.
        // An unknown -x, or -h without its value, leaves 'x' or 'h' there and exits with 1; a
        // plain -? falls through to the exit with 0.
        if (optopt != '?' && optopt != 0) {
          usage();
          exit(1);
          return -1;
        }
        [[fallthrough]];
      case 'H':
        usage();
        exit(0);
        return -1;
      default:
        usage();
        exit(1);
        return -1;
    }
  }
  if (target_.empty()) {
    fprintf(stderr, "%s: 2512-189 No schedd host was specified.\n", programName().c_str());
    usage();
    exit(1);
    return -1;
  }
  commandTable().set(tx::JobStatus, "JobStatus", &CommandDriver<StatusUpdateInboundTransaction>::run);
  return rc;
}

int PurgeSchedd::config() {
  int rc = QvNetProcess::config();
  if (rc < 0) return rc;
  switch (verifyAdminConfig()) {
    case 0: break;
    case -2:
    case -1:
      fprintf(stderr,
              "%s: 2512-007 QORVA_ADMIN not specified in configuration file!\nNo administrator commands are "
              "permitted.\n",
              programName().c_str());
      exit(16);
      return -1;
    default:
      fprintf(stderr, "%s: 2512-025 Only the Qorvane administrator is permitted to issue this command.\n",
              programName().c_str());
      exit(16);
      return -1;
  }
  // target_ is compared as exact text with machine names in purgeJobs, queueStepPurge and
  // removeStep, so it is brought to its full form before the run starts.
  target_ = formFullHostname(target_.c_str()).c_str();
  string t = param("PURGESCHEDD_TIMEOUT");
  // atoll gives 0 for text without a leading number, so "abc", "0" and "-5" all end at 600, as an
  // unset parameter does. purgeJobs turns the seconds into milliseconds: 600 becomes 600000.
  timeoutSec_ = t.length() > 0 ? atoll(t.c_str()) : 600;
  if (timeoutSec_ <= 0) timeoutSec_ = 600;
  return 0;
}

int PurgeSchedd::startThreads() {
  int rc = QvNetProcess::startThreads();
  if (rc < 0) return rc;
  // The PurgeJob orders carry this port for the startds to report back to, so the run does not
  // begin without one.
  if (listeningPort() <= 0) {
    fprintf(stderr, "purgeJobs: Cannot start thread to purge jobs from schedd(%s), rc = %d\n", target_.c_str(), -1);
    exit(1);
    return -1;
  }
  purgeThread_ = std::thread([this] { purgeJobs(); });
  dprintfx(D_FULLDEBUG, "purgeJobs: Thread successfully started to purge jobs from schedd(%s).\n", target_.c_str());
  return 0;
}

void PurgeSchedd::listen() {
  QvNetProcess::listen();
  if (purgeThread_.joinable()) purgeThread_.join();
  // What is still queued (a JobRemoved resend, a RmStartdFiles) gets a bounded time to go.
  stopSending(10000);
}

void PurgeSchedd::finish(int status) {
  dprintfx(D_FULLDEBUG, "%s shutting down now.\n", programName().c_str());
  fflush(stdout);
  exit(status);
  shutdown();
}

// ---- queries ----------------------------------------------------------------------------------

int PurgeSchedd::runQueries(std::vector<QvMachine*>& machines, std::vector<Job*>& jobs) {
  QvQueryMachines mq;
  QvQueryJobs jq;
  char* hosts[] = {const_cast<char*>(target_.c_str()), nullptr};
  if (mq.setRequest(QUERY_ALL, nullptr, 0, 0) != 0 || jq.setRequest(QUERY_HOST, hosts, 0, 0) != 0) return -1;
  struct One {
    QvQuery* q;
    const char* what;
    Element* first;  // getObjs answers the first object itself
  } queries[] = {{&mq, "machine", nullptr}, {&jq, "job", nullptr}};
  for (One& one : queries) {
    int err = QUERY_NO_CONNECTION;
    for (int attempt = 1; attempt <= kQueryAttempts; attempt++) {
      int count = 0;
      one.first = one.q->getObjs(QUERY_CM, nullptr, &count, &err);
      // QUERY_NOTHING is a query that worked and found nothing, so it ends the attempts just as 0
      // does.
      if (err == 0 || err == QUERY_NOTHING) break;
      dprintfx(D_ALWAYS, "The %s query to the central manager failed (%d), attempt %d of %d.\n", one.what, err, attempt,
               kQueryAttempts);
    }
    if (err != 0 && err != QUERY_NOTHING) {
      fprintf(stderr, "%s: The central manager could not be asked for the %ss of %s.\n", programName().c_str(),
              one.what, target_.c_str());
      return -1;
    }
  }
  for (Element* e = queries[0].first; e != nullptr; e = mq.nextObj()) {
    auto* m = dynamic_cast<QvMachine*>(e);
    if (m == nullptr) continue;
    // The references keep the objects for the caller, since mq and jq end with this method;
    // release in purgeJobs gives them back. The failure returns above come before anything is
    // added, so they leave nothing to release.
    m->get_ref(__PRETTY_FUNCTION__);
    machines.push_back(m);
  }
  for (Element* e = queries[1].first; e != nullptr; e = jq.nextObj()) {
    auto* j = dynamic_cast<Job*>(e);
    if (j == nullptr) continue;
    j->get_ref(__PRETTY_FUNCTION__);
    jobs.push_back(j);
  }
  return 0;
}

// ---- indexes ----------------------------------------------------------------------------------

int PurgeSchedd::indexJobs(std::vector<Job*>& jobs) {
  Hold g(mu_);
  int added = 0;
  for (Job* j : jobs) {
    const std::string jobId = j->id().c_str();
    if (!jobIds_.insert(jobId).second) {
      dprintfx(D_ALWAYS, "insertJob: ATTENTION Job %s is a duplicate.\n", jobId.c_str());
      continue;
    }
    void* cursor = nullptr;
    for (Step* s = j->stepList().getFirstJobStep(cursor); s != nullptr; s = j->stepList().getNextJobStep(cursor)) {
      PurgeStep p = purgeStepFrom(*s);
      if (steps_.count(p.id) != 0) {
        dprintfx(D_ALWAYS, "insertStep: ATTENTION Step %s is a duplicate.\n", p.id.c_str());
        continue;
      }
      steps_.emplace(p.id, std::move(p));
      added++;
    }
  }
  return added;
}

int PurgeSchedd::reconstructJobs(const std::vector<QvMachine*>& machines) {
  Hold g(mu_);
  int added = 0;
  for (QvMachine* m : machines) {
    std::vector<std::string> reported;
    for (const string& s : m->steps()) reported.push_back(s.c_str());
    for (const std::string& jobStep : targetStepIds(reported, target_)) {
      // An id such as 12.3 gives job 12, as atoi stops at the dot, and step 3; without a dot the
      // step is 0. With the target hostA the key becomes hostA.12.3.
      const size_t dot = jobStep.find('.');
      const int jobNumber = atoi(jobStep.c_str());
      const int stepNumber = dot == std::string::npos ? 0 : atoi(jobStep.c_str() + dot + 1);
      const std::string id = target_ + "." + std::to_string(jobNumber) + "." + std::to_string(stepNumber);
      auto it = steps_.find(id);
      if (it == steps_.end()) {
        PurgeStep p;
        p.id = id;
        p.jobNumber = jobNumber;
        p.stepNumber = stepNumber;
        p.reconstructed = true;
        it = steps_.emplace(id, std::move(p)).first;
        jobIds_.insert(target_ + "." + std::to_string(jobNumber));
        added++;
      }
      const std::string name = m->name().c_str();
      // Several machines can report the same step: the first creates it and later ones add their
      // names. A name already present is left alone, so the step sends that machine one order.
      // added counts steps, not machines.
      if (it->second.machine(name) == nullptr) {
        PurgeMachineStatus s;
        s.name = name;
        s.code = PurgeMachineStatus::kPurgeOutstanding;
        it->second.machines.push_back(s);
      }
    }
  }
  return added;
}

std::vector<PurgeStep> PurgeSchedd::stepsInOrder() {
  Hold g(mu_);
  std::vector<PurgeStep> out;
  for (auto& [id, s] : steps_) out.push_back(s);
  return out;
}

// ---- the run ----------------------------------------------------------------------------------

void PurgeSchedd::purgeJobs() {
  std::vector<QvMachine*> machines;
  std::vector<Job*> jobs;
  auto release = [&]() {
    for (QvMachine* m : machines) m->rel_ref(__PRETTY_FUNCTION__);
    for (Job* j : jobs) j->rel_ref(__PRETTY_FUNCTION__);
    machines.clear();
    jobs.clear();
  };
  if (runQueries(machines, jobs) != 0) {
    release();
    finish(1);
    return;
  }
  for (QvMachine* m : machines) {
    if (strcmp(m->name().c_str(), target_.c_str()) != 0) continue;
    if (!m->scheddFenced()) {
      const char* t = target_.c_str();
      fprintf(stderr, "Central Manager has not fenced off the target schedd (%s).\n", t);
      fprintf(stderr, "Specify schedd_fenced = true in the admin file for the target schedd (%s).\n", t);
      fprintf(stderr, "Reconfig the central manager and then retry this command.\n");
      release();
      finish(1);
      return;
    }
    break;
  }
  indexJobs(jobs);
  bool none;
  {
    // This lock has a scope of its own because reconstructJobs takes mu_ itself, and a std::mutex
    // must not be locked twice by one thread.
    Hold g(mu_);
    none = steps_.empty();
  }
  if (none) reconstructJobs(machines);
  release();
  Hold hold(mu_);
  std::unique_lock<std::mutex>& lk = hold.lock();
  if (steps_.empty()) {
    // finish calls exit, which does not unwind this stack, so hold's destructor would not run.
    // Unlocking by hand keeps callbacks on other threads from blocking on mu_.
    hold.unlock();
    fprintf(stderr, "No jobs were found that were scheduled from %s.\n", target_.c_str());
    finish(0);
    return;
  }
  // The lock is held from here into the wait, so callbacks on other threads cannot slip in between
  // the queueing and the wait. Steps may still finish during this loop, and reported_ can equal
  // total before the first wait; ready covers that.
  for (auto& [id, s] : steps_) queueStepPurge(s);
  const int total = static_cast<int>(steps_.size());
  const int64_t deadline = Clock::get().monotonicMs() + timeoutSec_ * 1000;
  bool forced = false;
  for (;;) {
    auto ready = [&]() { return reported_ >= total || !mails_.empty(); };
    // Once the steps are forced, -1 replaces the deadline: one already past would end each wait at
    // once and the loop would spin until the last report.
    const bool woken = Clock::get().waitUntil(lk, changed_, forced ? -1 : deadline, ready);
    // The owners' mails go out here, without the lock: the mail program may take its time.
    while (!mails_.empty()) {
      // The mail is moved out and erased before the lock is dropped, because callbacks may append
      // to mails_ during the sending and a reference into the vector could then dangle.
      PurgeStep m = std::move(mails_.front());
      mails_.erase(mails_.begin());
      hold.unlock();
      sendMail(m);
      hold.relock();
    }
    if (reported_ >= total) break;
    if (!woken && !forced) {
      dprintfx(D_ALWAYS, "The purge of %s timed out after %lld seconds; the steps still waiting are forced.\n",
               target_.c_str(), static_cast<long long>(timeoutSec_));
      forced = true;
      forceAllSteps();
    }
  }
  std::vector<PurgeStep> all;
  for (auto& [id, s] : steps_) all.push_back(s);
  hold.unlock();
  fputs(purgeReport(all, target_).c_str(), stdout);
  finish(0);
}

void PurgeSchedd::queueStepPurge(PurgeStep& step) {
  for (PurgeMachineStatus& m : step.machines) {
    if (m.name != target_) {
      m.code = PurgeMachineStatus::kPurgeOutstanding;
      // Raised before the order is queued and lowered in purgeAnswered and statusTaken, when the
      // startd itself has spoken. A machine that was given up, forced or could not be queued keeps
      // the mark.
      m.unconfirmed = true;
      Machine* machine = Machine::get_machine(m.name.c_str());
      OutboundTransAction* tx = new PurgeJobOutboundTransaction(step.id, m.name, listeningPort());
      if (machine == nullptr || queueStartd(machine, tx) < 0) {
        dprintfx(D_ALWAYS, "Cannot queue the purge of step %s to the startd of %s.\n", step.id.c_str(), m.name.c_str());
        m.code = PurgeMachineStatus::kRemoved;
      }
      if (machine != nullptr) machine->rel_ref(__PRETTY_FUNCTION__);
    } else {
      fprintf(stderr, "Job step %s is declared to be removed from %s.\n", step.id.c_str(), m.name.c_str());
      m.code = PurgeMachineStatus::kRemoved;
    }
  }
  // Machines marked kRemoved in this loop did not pass through handleRemovePending, so a step that
  // ran on the target alone, or whose orders could not be queued, is completed by this call.
  removeStep(step);
}

void PurgeSchedd::handleRemovePending(PurgeStep& step, PurgeMachineStatus& m) {
  // The step takes its start from the first settled machine that has one, not from the earliest
  // start. If one machine settles with 120 and another later with 100, the step keeps 120.
  if (step.startTime == 0 && m.startTime > 0) step.startTime = m.startTime;
  m.code = PurgeMachineStatus::kRemoved;
  removeStep(step);
}

void PurgeSchedd::removeStep(PurgeStep& step) {
  // Called after each settled machine, this goes on only when the last one is settled. The state
  // then leaves kWaiting, so a later call cannot send the mail or the orders twice.
  if (step.state != PurgeStep::kWaiting || !step.allRemoved()) return;
  step.state = PurgeStep::kCompleting;
  step.completionTime = nowSec();
  // notifyUser queues a copy of the step, so the completion time has to be set before it.
  notifyUser(step);
  // One count of its own while the orders are queued, so none can finish the step early.
  step.rmOutstanding = 1;
  for (const PurgeMachineStatus& m : step.machines) {
    if (m.name == target_) continue;
    Machine* machine = Machine::get_machine(m.name.c_str());
    if (machine == nullptr) continue;
    // Counted before it is queued: its end (sent, given up or refused) counts it down.
    step.rmOutstanding++;
    queueStartd(machine, new RmStartdFilesOutboundTransaction(step.id, m.name));
    machine->rel_ref(__PRETTY_FUNCTION__);
  }
  step.state = PurgeStep::kRemoved;
  // With two startds the count runs 1, 2, 3. If both orders are refused at once it is back at 1,
  // and this line reaches 0 and queues the report. If both are still under way it leaves 2, and
  // the second rmFilesDone queues the report.
  if (--step.rmOutstanding == 0) queueRemovalReport(step);
}

void PurgeSchedd::queueRemovalReport(PurgeStep& step) {
  if (queueNegotiator(new JobStatusOutboundTransaction(step.id)) < 0) {
    dprintfx(D_ALWAYS, "There is no central manager to report step %s removed to.\n", step.id.c_str());
    // No transaction will call removalReported for this step, so it is counted here; otherwise
    // reported_ would stay below total and the run would not end.
    reported_++;
    changed_.notify_all();
  }
}

void PurgeSchedd::forceAllSteps() {
  for (auto& [id, s] : steps_) {
    if (s.state != PurgeStep::kWaiting) continue;
    for (PurgeMachineStatus& m : s.machines)
      if (m.code != PurgeMachineStatus::kRemoved) handleRemovePending(s, m);
  }
}

void PurgeSchedd::notifyUser(const PurgeStep& step) {
  // A reconstructed step was given only its id, its numbers and its machines, so it has no owner
  // to write to.
  if (step.apiJob || step.reconstructed) return;
  dprintfx(D_FULLDEBUG, "sendMail : Step %s with MailId %d, state %d\n", step.id.c_str(), 1, 10);
  if (step.notification != StepVars::NOTIFY_ALWAYS) return;
  mails_.push_back(step);
  changed_.notify_all();
}

void PurgeSchedd::sendMail(const PurgeStep& step) {
  LocalMailer mail;
  if (step.notifyUser.empty())
    mail.initialize(step.owner.c_str(), step.submitHost.c_str(), step.jobName.c_str());
  else
    mail.initialize(step.notifyUser.c_str(), "", step.jobName.c_str());
  mailJobCompletion(step, mail);
  mail.send();
}

// ---- what the transactions report -------------------------------------------------------------

void PurgeSchedd::purgeAnswered(const std::string& stepId, const std::string& machine, int answer) {
  if (answer != 0) return;
  Hold g(mu_);
  auto it = steps_.find(stepId);
  if (it == steps_.end()) return;
  PurgeMachineStatus* m = it->second.machine(machine);
  if (m == nullptr || m->code == PurgeMachineStatus::kRemoved) return;
  m->unconfirmed = false;
  handleRemovePending(it->second, *m);
}

void PurgeSchedd::purgeGaveUp(const std::string& stepId, const std::string& machine, int) {
  Hold g(mu_);
  auto it = steps_.find(stepId);
  if (it == steps_.end()) return;
  PurgeMachineStatus* m = it->second.machine(machine);
  if (m == nullptr || m->code == PurgeMachineStatus::kRemoved) return;
  // unconfirmed stays set here, unlike in purgeAnswered, because the startd has not confirmed
  // anything.
  handleRemovePending(it->second, *m);
}

int PurgeSchedd::statusReport(const std::string& machine, const std::string& stepId, const Status& status) {
  Hold g(mu_);
  auto it = steps_.find(stepId);
  if (it == steps_.end()) {
    dprintfx(D_ALWAYS, "Could not find corresponding Step for %s.\n", stepId.c_str());
    return -1;
  }
  PurgeMachineStatus* m = it->second.machine(machine);
  if (m == nullptr) {
    dprintfx(D_ALWAYS, "No Status was found for machine %s on step %s.\n", machine.c_str(), stepId.c_str());
    return -1;
  }
  if (m->code == PurgeMachineStatus::kRemoved || m->code == PurgeMachineStatus::kCompleted) {
    dprintfx(D_ALWAYS, "Status for machine %s on step %s is already terminated.\n", machine.c_str(), stepId.c_str());
    return -1;
  }
  if (status.startTime() > 0) m->startTime = status.startTime();
  dprintfx(D_FULLDEBUG, "Found corresponding Step for %s.\n", stepId.c_str());
  return 1;
}

void PurgeSchedd::statusTaken(const std::string& machine, const std::string& stepId, const Status& status) {
  if (!status.isTerminated()) return;
  // The lock was free while the answer was being sent, and the timeout may have settled the
  // machine in between, so the step is looked up and the code tested again.
  Hold g(mu_);
  auto it = steps_.find(stepId);
  if (it == steps_.end()) return;
  PurgeMachineStatus* m = it->second.machine(machine);
  if (m == nullptr || m->code == PurgeMachineStatus::kRemoved) return;
  m->unconfirmed = false;
  handleRemovePending(it->second, *m);
}

void PurgeSchedd::rmFilesDone(const std::string& stepId) {
  std::unique_ptr<Hold> g;
  // When the queue refuses an order inside removeStep, the transaction's destructor calls this on
  // a thread that already holds mu_; locking again would be undefined for a std::mutex. From a
  // sending thread the flag is clear and the lock is taken.
  if (!tHolding) g = std::make_unique<Hold>(mu_);
  auto it = steps_.find(stepId);
  if (it == steps_.end() || it->second.rmOutstanding <= 0) return;
  if (--it->second.rmOutstanding == 0) queueRemovalReport(it->second);
}

void PurgeSchedd::removalReported(const std::string& stepId) {
  Hold g(mu_);
  // total counts the entries of steps_, so an id that is not among them must not raise reported_.
  if (steps_.count(stepId) == 0) return;
  reported_++;
  changed_.notify_all();
}
