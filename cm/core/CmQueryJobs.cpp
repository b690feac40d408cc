#include "cm/core/CmQueryJobs.h"

#include <algorithm>

#include "cm/core/CmAccounting.h"
#include "cm/core/CmGridframe.h"
#include "cm/core/CmMachine.h"
#include "cm/core/CmQueryInstances.h"
#include "cm/core/CmStep.h"
#include "cm/core/cm.h"
#include "qvapi/base/Clock.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/log/debug.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/FilterAnswers.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepList.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/thread/Thread.h"

namespace {

bool named(const std::vector<string>& list, const string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

bool QueryJobs::negotiatorStarting() {
  cm* c = cm::thecm;
  ConfigSet* set = ConfigSet::acquireCurrent();
  if (c == nullptr || set == nullptr) {
    if (set != nullptr) set->rel_ref(__PRETTY_FUNCTION__);
    return false;
  }
  int interval = set->fileInt("SCHEDD_INTERVAL");
  if (interval <= 0) interval = kDefaultScheddInterval;
  const int update = std::max(0, set->fileInt("MACHINE_UPDATE_INTERVAL"));
  set->rel_ref(__PRETTY_FUNCTION__);
  return qv_time() - c->start_time() <= static_cast<time_t>(interval) + update;
}

string QueryJobs::scheddStillReporting() {
  cm* c = cm::thecm;
  ConfigSet* set = ConfigSet::acquireCurrent();
  if (c == nullptr || set == nullptr) {
    if (set != nullptr) set->rel_ref(__PRETTY_FUNCTION__);
    return "";
  }
  const bool starting = negotiatorStarting();
  string waiting;
  for (const string& name : set->select_tree(STANZA_MACHINE)) {
    if (name == "default") continue;
    Machine* found = Machine::find_machine(name.c_str());
    auto* m = dynamic_cast<cmMachine*>(found);
    if (m != nullptr) {
      m->lockMachine(__PRETTY_FUNCTION__);
      const bool ours = m->scheddHost() && !m->fenced;
      // A schedd that reports itself up but is not marked up yet is about to be asked for
      // its jobs: the report and the send-all are not under one lock.
      const bool resetDue =
          m->hasFlag(cmMachine::SCHEDD_CONNECTED) && m->scheddState() == 0 && !m->hasFlag(cmMachine::SCHEDD_UP);
      if (ours &&
          (m->hasFlag(cmMachine::SENDALL_ACTIVE) || resetDue || (starting && !(m->flags2 & cmMachine::SCHEDD_HEARD))))
        waiting = name;
      m->unlockMachine(__PRETTY_FUNCTION__);
    }
    if (found != nullptr) found->rel_ref(__PRETTY_FUNCTION__);
    if (waiting.length() > 0) break;
  }
  set->rel_ref(__PRETTY_FUNCTION__);
  return waiting;
}

QueryJobs::~QueryJobs() { freeParms(); }

void QueryJobs::freeParms() {
  if (parms_ != nullptr) parms_->rel_ref(__PRETTY_FUNCTION__);
  parms_ = nullptr;
}

int QueryJobs::set_thread_control() {
  Thread::loseControl();
  return 1;
}

const std::vector<int>* QueryJobs::specificationVector() const {
  if (parms_ == nullptr || parms_->dataFilter.empty()) return nullptr;
  return &parms_->dataFilter;
}

bool QueryJobs::allowsSpecification(int spec) const {
  return sortedFilter_.empty() || std::binary_search(sortedFilter_.begin(), sortedFilter_.end(), spec);
}

int QueryJobs::enableRoute(Element* e) const {
  if ((requestWord & ALL) || e == nullptr || e->sub_type() != QV_Step) return 1;
  Step* s = dynamic_cast<Step*>(e);
  return s != nullptr && named(selectedStepList, s->id()) ? 1 : 0;
}

int QueryJobs::validateFailure() {
  dprintfx(D_ALWAYS, "Validation check failed for Query, returning null step\n");
  stream_->encode();
  send_ending_integer();
  return status_;
}

int QueryJobs::check_step(Step* step) {
  foundMark = 1;
  cm* const c = cm::thecm;
  // The class-at-maximum bit is rewritten when the request asks for it.
  if (parms_ != nullptr && (parms_->option & kRefreshClassAtMax)) refreshClassAtMax(step);
  if (auto* s = dynamic_cast<cmStep*>(step)) {
    // A step holding adapter windows or CPUs shows its task instances with them. Only a step
    // with adapter requirements or a resource-set request (both fixed at submission) can
    // hold any.
    if (s->adapterReqs.count() > 0 || s->stepVars().rset.length() > 0) {
      CmUserCmdSource::QueuesHold hold(source(), __PRETTY_FUNCTION__);
      publish_query_instances(s);
    }
    // A step the backfill scheduler parked lists the steps it still waits for. A start order
    // encodes the step under "Update Queues", so a change of the list takes that lock too (and
    // the step's, against another query changing it). It is written only when it changed (most
    // steps wait for nothing), which keeps a query off the queues' lock.
    std::vector<string> waits;
    if (c != nullptr && c->layers().waitList) waits = c->layers().waitList(s);
    Step::readLock(s, __PRETTY_FUNCTION__);
    const bool same = s->preemptWaitList == waits;
    Step::unlock(s, __PRETTY_FUNCTION__);
    if (!same) {
      CmUserCmdSource::QueuesHold hold(source(), __PRETTY_FUNCTION__);
      Step::writeLock(s, __PRETTY_FUNCTION__);
      s->preemptWaitList.swap(waits);
      Step::unlock(s, __PRETTY_FUNCTION__);
    }
    if (s->type == Step::GRIDFRAME) setGridframeStatus(s);
  }
  return 1;
}

void QueryJobs::setGridframeStatus(cmStep* step) {
  cm* c = cm::thecm;
  if (c == nullptr || !c->layers().gridframe || !c->layers().gridframe->hasManager()) return;
  // The answer shows what the bridge says now: the partition's state and the bridge job's
  // number and state are read into the step, which is routed after this check.
  Step::writeLock(step, __PRETTY_FUNCTION__);
  c->layers().gridframe->readJobStatus(*step);
  Step::unlock(step, __PRETTY_FUNCTION__);
}

void QueryJobs::refreshClassAtMax(Step* step) {
  auto* s = dynamic_cast<cmStep*>(step);
  if (s == nullptr) return;
  // The class's count belongs to the scheduling side: "Update Queues" first, then the step,
  // in the order the negotiation takes them.
  CmUserCmdSource::QueuesHold hold(source(), __PRETTY_FUNCTION__);
  Step::writeLock(s, __PRETTY_FUNCTION__);
  const ClassRec* c = s->class_rec;
  if (c != nullptr && c->max_steps_running >= 0 && c->steps_running >= c->max_steps_running)
    s->flags |= cmStep::kClassAtMaxFlag;
  else
    s->flags &= ~cmStep::kClassAtMaxFlag;
  Step::unlock(s, __PRETTY_FUNCTION__);
}

int QueryJobs::check_job(Job* job) {
  StepList& steps = job->stepList();
  for (int i = 0; i < steps.size(); i++) {
    Step* s = steps.step(i);
    if (s != nullptr && !check_step(s)) return 0;
  }
  return 1;
}

void QueryJobs::do_command() {
  fromScheddLocation_ = transactionNumber() == tx::QueryJobSchedd;
  dprintfx(D_FULLDEBUG, fromScheddLocation_ ? "Got QueryJobScheddCmd\n" : "Got Query jobs command\n");
  parms_ = new QueryParms;
  parms_->get_ref(__PRETTY_FUNCTION__);
  if (!decodeRequest(parms_)) {
    dprintfx(D_ALWAYS, "Error found processing Query command\n");
    stream_->encode();
    status_ = send_ending_integer();
    freeParms();
    return;
  }
  sortedFilter_ = parms_->dataFilter;
  std::sort(sortedFilter_.begin(), sortedFilter_.end());
  dprintfx(D_FULLDEBUG, "Query requested by %s from %s\n", userName_.c_str(), peerName().c_str());
  if (parms_->flags & REMOTE_ANALYSIS) {
    // The analysis of why steps do not run is made from plain queries by the asker (or by a
    // schedd for another cluster), never here; answering the flag with a listing would pass
    // for one.
    dprintfx(D_ALWAYS,
             "Job query from %s asks for the remote analysis (0x1000), which the negotiator does not run; "
             "answered with no jobs\n",
             peerName().c_str());
    stream_->encode();
    status_ = send_ending_integer();
    freeParms();
    return;
  }
  // An answer without a schedd's jobs would tell the caller those jobs do not exist: until
  // every schedd's queue is taken in, the connection closes without an answer, which the
  // caller reports as a failure to receive data from the negotiator.
  const string waiting = scheddStillReporting();
  if (waiting.length() > 0) {
    dprintfx(D_ALWAYS, "Job query from %s not answered: the jobs of the schedd on %s are not all known yet\n",
             peerName().c_str(), waiting.c_str());
    status_ = 0;
    freeParms();
    return;
  }
  userList = parms_->lists[QueryParms::USERS];
  hostList = parms_->lists[QueryParms::HOSTS];
  stepList = parms_->lists[QueryParms::STEPS];
  jobList = parms_->lists[QueryParms::JOBS];
  classList = parms_->lists[QueryParms::CLASSES];
  reservationList = parms_->lists[QueryParms::RESERVATIONS];
  requestWord = parms_->flags;
  hostFilter = 0;

  // The request's data filter holds for the whole answer: each class of record asks it once.
  FilterAnswersScope answers(this);
  if (requestWord & ALL) {
    sendAllJobs();
  } else {
    std::vector<Step*> steps;
    if (!stepList.empty()) {
      if (!jobList.empty()) scan_cmdjoblist(&steps);
      scan_cmdsteplist(&steps);
    } else if (jobList.empty()) {
      filterWalk(&steps);
    } else {
      scan_cmdjoblist(&steps);
    }
    stream_->encode();
    route_joblist(&steps, kJobRouteWord);
    status_ = send_ending_integer();
    release_refs(&steps);
  }
  freeParms();
}

void QueryJobs::sendAllJobs() {
  std::vector<Step*> steps = source().allSteps();
  stream_->encode();
  const unsigned word = fromScheddLocation_ ? kScheddLocationRouteWord : kJobRouteWord;
  Job* previous = nullptr;
  for (Step* s : steps) {
    Job* job = s->job();
    // A job's steps follow each other in the index: route each job once.
    if (job == nullptr || job == previous) continue;
    previous = job;
    if (!check_job(job)) continue;
    if (!routeEncoded(job, word)) {
      dprintfx(D_ALWAYS, "Cannot send job %s\n", job->id().c_str());
      break;
    }
  }
  status_ = send_ending_integer();
  release_refs(&steps);
}

bool QueryJobs::routeEncoded(Job* job, unsigned word) {
  // The job is encoded once under "Update Queues" (the negotiation thread changes its steps
  // under that lock) and its bytes go out without it, so a slow reader holds nothing. A whole
  // job needs no copy to remove steps from: the bytes are what routing the live job sends.
  MemoryStream out;
  CmUserCmdSource::QueuesHold hold(source(), __PRETTY_FUNCTION__);
  int ok = 0;
  {
    RouteWordScope scope(out, word);
    Element* e = job;
    ok = out.route(e);
  }
  hold.release();
  // A memory stream writes whole XDR units, so its bytes need no padding on the wire.
  return ok && stream_->routeOpaque(const_cast<char*>(out.bytes()), static_cast<unsigned>(out.size()));
}

bool QueryJobs::passesFilters(Step* s) const {
  Job* job = s->job();
  if (job == nullptr) return false;
  if ((requestWord & HOSTS) && !named(hostList, job->scheddHost())) return false;
  if ((requestWord & USERS) && !named(userList, ownerOf(s))) return false;
  if ((requestWord & CLASSES) && !named(classList, s->stepVars().jobClass)) return false;
  if ((requestWord & RESERVATIONS) && !named(reservationList, s->reservationId)) return false;
  if ((requestWord & GRIDFRAME) && s->type != Step::GRIDFRAME) return false;
  return true;
}

void QueryJobs::filterWalk(std::vector<Step*>* out) {
  for (Step* s : source().allSteps()) {
    if (passesFilters(s) && check_step(s)) {
      s->get_ref(__PRETTY_FUNCTION__);
      out->push_back(s);
    }
    s->rel_ref(__PRETTY_FUNCTION__);
  }
}
