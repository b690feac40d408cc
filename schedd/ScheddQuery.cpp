#include "schedd/ScheddQuery.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>

#include "qvapi/base/funclabel.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/CpuManager.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/machine/StepQueryInstances.h"
#include "qvapi/machine/StepSwitchTables.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/FilterAnswers.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/MachineUsage.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/Step.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/element/DiscardElement.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "schedd/QmDaemon.h"
#include "schedd/QmJob.h"
#include "schedd/ScheddJob.h"

namespace {

bool among(const std::vector<string>& list, const string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The name of uid from the password file; false when it has no entry.
bool passwdName(int uid, string& name) {
  if (uid < 0) return false;
  struct passwd pw, *found = nullptr;
  char buf[1024];
  if (getpwuid_r(static_cast<uid_t>(uid), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) return false;
  name = pw.pw_name;
  return true;
}

}  // namespace

QueryInboundTransaction::~QueryInboundTransaction() {
  if (parms_ != nullptr) parms_->rel_ref("QueryInboundTransaction");
}

void QueryInboundTransaction::do_command() {
  QvStream& s = *stream_;
  s.decode();
  if (parms_ != nullptr) parms_->rel_ref("QueryInboundTransaction");  // a re-executed request
  sortedFilter_.clear();
  parms_ = new QueryParms(CMD_FROM_USER);
  parms_->get_ref("QueryInboundTransaction");
  Element* e = parms_;
  if (!Element::route_decode(s, e)) {
    dprintfx(D_ALWAYS, "QUERY: Cannot receive command parameters.\n");
    status_ = QmDaemon::sendEndingInteger(s);
    dprintfx(D_ALWAYS, "QUERY: Completed request from user %s.\n", parms_->getUserName().c_str());
    return;
  }
  s.skiprecord();
  sortedFilter_ = parms_->dataFilter;
  std::sort(sortedFilter_.begin(), sortedFilter_.end());
  const int uid = parms_->getUid();
  const string& claimed = parms_->getUserName();
  string found;
  if (!passwdName(uid, found)) {
    dprintfx(D_ALWAYS, "QUERY: Invalid userid %d specified for qvq.\n", uid);
    status_ = QmDaemon::sendEndingInteger(s);
    return;
  }
  if (found != claimed) {
    dprintfx(D_ALWAYS, "QUERY: Sender %s doesn't match userid %s for id %d.\n", claimed.c_str(), found.c_str(), uid);
    status_ = QmDaemon::sendEndingInteger(s);
    return;
  }
  // The claim must be the connection's own: a query names who asks, the connection proves it.
  const Identity* who = identity();
  if (who == nullptr || !who->authenticated() || static_cast<uid_t>(uid) != who->uid() || who->userName() != claimed) {
    dprintfx(D_ALWAYS, "QUERY: Sender %s (id %d) is not the connection's user %s.\n", claimed.c_str(), uid,
             who != nullptr ? who->userName().c_str() : "unauthenticated");
    status_ = QmDaemon::sendEndingInteger(s);
    return;
  }
  QmDaemon& d = *QmDaemon::theQmDaemon;
  const int f = parms_->flags;
  // The request's data filter holds for the whole answer: each class of record asks it once.
  FilterAnswersScope answers(this);
  if (f & ALL) {
    dprintfx(D_SCHEDD, "QUERY: Starting QUERY_ALL from user %d (%s).\n", uid, claimed.c_str());
    d.queryAllCmd(s, *this);
  } else if (f & (JOBID | STEPID)) {
    dprintfx(D_SCHEDD, "QUERY: Starting QUERY_ID from user %d (%s).\n", uid, claimed.c_str());
    d.queryIdCmd(s, *this);
  } else if (f & (OWNER | CLASS | RESERVATION)) {
    dprintfx(D_SCHEDD, "QUERY: Starting QUERY from user %d (%s).\n", uid, claimed.c_str());
    d.queryCmd(s, *this);
  } else {
    dprintfx(D_ALWAYS, "QUERY: Unknown query command type.\n");
    status_ = QmDaemon::sendEndingInteger(s);
  }
  dprintfx(D_SCHEDD, "QUERY: Completed request from user %s.\n", claimed.c_str());
}

int QueryInboundTransaction::enableRoute(Element* e) const {
  if (parms_ == nullptr) return 1;
  const int f = parms_->flags;
  if (f & (ALL | JOBID)) return 1;
  if ((f & OWNER) && !(f & CLASS) && !(f & RESERVATION)) return 1;
  if (!(f & (STEPID | CLASS | RESERVATION))) {
    dprintfx(D_ALWAYS, "QUERY_ENABLE_ROUTE: Unknown query command type.\n");
    return 1;
  }
  if (e->sub_type() != QV_Step) return 1;
  auto* st = dynamic_cast<Step*>(e);
  return st != nullptr && among(stepIds_, st->id());
}

bool QueryInboundTransaction::allowsSpecification(int spec) const {
  if (spec == QV_SPEC_STEP_NEGOTIATOR_FLAGS || spec == QV_SPEC_STEP_NEGOTIATOR_MESSAGE) return false;
  // The same answer as the transaction's look-up in the filter, by halves: it runs for every
  // attribute of every record of a listing of the whole queue.
  return sortedFilter_.empty() || std::binary_search(sortedFilter_.begin(), sortedFilter_.end(), spec);
}

const std::vector<int>* QueryInboundTransaction::specificationVector() const {
  if (parms_ == nullptr || parms_->dataFilter.empty()) return nullptr;
  return &parms_->dataFilter;
}

bool QueryInboundTransaction::sendsNodes() const { return allowsSpecification(QV_SPEC_STEP_NODES); }

int QueryInboundTransaction::validateFailure() {
  dprintfx(D_FULLDEBUG, "QUERY: Validation check failed, returning ack. \n");
  QvStream& s = *stream_;
  s.encode();
  int one = 1;
  if (!(status_ = s.route(one) && s.endofrecord(1))) dprintfx(D_ALWAYS, "QUERY: Unable to send ack. \n");
  return status_;
}

// ---- the query operations of the daemon ---------------------------------------------------

namespace {

const char* const kRouteLabel = "QmDaemon::routeQueryJobs";

// The CPU set of one instance; empty (the instance shows no CPUs) when a number is not a CPU.
BitArray cpuSetOf(const std::vector<int>& cpus) {
  BitArray set;
  for (int c : cpus) {
    if (c < 0 || c >= CpuManager::kMaxCpus) return BitArray();
    set.set(c);
  }
  return set;
}

// The CPUs the negotiator chose on machine for each instance there, node after node, in the
// order the starter binds them.
std::vector<BitArray> chosenCpusOn(const Step& st, const string& machine) {
  std::vector<BitArray> sets;
  for (Node* n : st.nodes) {
    const NodeMachineUsage* u = n != nullptr ? n->machineUsage(machine.c_str()) : nullptr;
    if (u == nullptr) continue;
    for (const std::vector<int>& one : u->instanceCpus()) sets.push_back(cpuSetOf(one));
  }
  return sets;
}

}  // namespace

int show_query_instances(Step& st) {
  const int state = st.state() == STATE_RUNNING ? TaskInstance::RUNNING : TaskInstance::INITIAL;
  // Instances of the step's own are shown as they are, with nothing built beside them.
  for (Node* n : st.nodes)
    for (Task* t : n->tasks)
      if (t->instances.count() > 0) return build_query_instances(st, {}, state);
  std::vector<QueryMachineShare> shares;
  std::vector<QvAdapterUsage*> usages;
  for (Status* status : st.machineStatusList) {
    if (status == nullptr) continue;
    QueryMachineShare share;
    share.machine = status->machine();
    for (const QvWindowUsage& w : windowUsagesOf(*status)) {
      auto* u = new QvAdapterUsage();
      u->get_ref(kRouteLabel);
      u->adapterName = w.adapter;
      u->protocol = w.protocol;
      u->ipMode = 0;
      u->tasks = w.tasks;
      u->windowIds = w.windows;
      u->windows = static_cast<int>(w.windows.size());
      usages.push_back(u);
      QueryMachineShare::Adapter a;
      a.name = w.adapter;
      a.isSwitch = true;
      a.usage = u;
      share.adapters.push_back(a);
    }
    share.cpus = chosenCpusOn(st, share.machine);
    shares.push_back(std::move(share));
  }
  const int made = build_query_instances(st, shares, state);
  for (QvAdapterUsage* u : usages) u->rel_ref(kRouteLabel);
  return made;
}

namespace {

// Routes every collected job (one reference each, released here); with instances, each step
// first gets the task instances the answer shows.
void routeJobs(QvStream& s, std::vector<ScheddJob*>& jobs, bool instances) {
  s.encode();
  for (ScheddJob* j : jobs) {
    const string id = j->job != nullptr ? j->job->id() : string();
    j->ShareLock(kRouteLabel);
    if (j->job != nullptr) {
      // The job lock is exclusive: no other answer reads the query lists while they change.
      StepList& steps = j->job->stepList();
      // A step's state, times and statuses change under the step's own lock (a machine's
      // report, a removal, a modify): the answer reads each step under it, after the job's.
      std::vector<Step*> held;
      for (int i = 0; i < steps.size(); i++)
        if (Step* st = steps.step(i)) {
          st->contextReadLock();
          held.push_back(st);
        }
      for (Step* st : held)
        if (instances) show_query_instances(*st);
      {
        RouteWordScope scope(s, routeWord(kOriginSchedd, kOriginCommand, tx::QueryJobs));
        Element* e = j->job;
        s.route(e);  // a job that cannot be routed leaves the rest of the answer to follow
      }
      for (auto it = held.rbegin(); it != held.rend(); ++it) (*it)->contextUnLock();
    }
    j->UnLock(kRouteLabel);
    ScheddJob::traceRelease(kRouteLabel, id, j->rel_ref(kRouteLabel));
  }
  jobs.clear();
}

// The jobs, then the ending integer that closes every answer.
void routeCollected(QvStream& s, std::vector<ScheddJob*>& jobs, bool instances) {
  routeJobs(s, jobs, instances);
  QmDaemon::sendEndingInteger(s);
}

}  // namespace

void QmDaemon::queryAllCmd(QvStream& s, QueryInboundTransaction& q) {
  std::vector<ScheddJob*> jobs;
  treeLockExclusive(QV_FUNC_NAME);
  trees_.forEachJob([&jobs, fn = QV_FUNC_NAME](ScheddJob* j) {
    int n = j->get_ref(fn);
    dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n", fn,
             j->job != nullptr ? j->job->id().c_str() : "", n);
    jobs.push_back(j);
  });
  treeUnlock(QV_FUNC_NAME);
  routeCollected(s, jobs, q.sendsNodes());
}

void QmDaemon::queryIdCmd(QvStream& s, QueryInboundTransaction& q) {
  QueryParms& p = *q.parms();
  const std::vector<string> jobIds = p.lists[QueryParms::JOBS];
  std::vector<ScheddJob*> jobs;
  auto collect = [&, fn = QV_FUNC_NAME](const std::vector<string>& ids, const char* looking) {
    treeLockExclusive(fn);
    for (const string& id : ids) {
      dprintfx(D_SCHEDD, looking, id.c_str());
      ScheddJob* j = doFindJob(id);
      if (j == nullptr) continue;
      dprintfx(D_SCHEDD, "QUERY: Found job %s.\n", id.c_str());
      jobs.push_back(j);
    }
    treeUnlock(fn);
  };
  if (p.flags & QueryInboundTransaction::JOBID) {
    dprintfx(D_SCHEDD, "QUERY: Starting QUERY_JOBID.\n");
    collect(jobIds, "QUERY: Looking for jobid %s.\n");
    // Whole jobs: routed before the step filter is set below.
    routeJobs(s, jobs, q.sendsNodes());
  }
  for (const string& sid : p.lists[QueryParms::STEPS]) q.stepIds().push_back(sid);
  if (p.flags & QueryInboundTransaction::STEPID) {
    // From here on the steps are filtered: only those asked for go out.
    p.flags &= ~QueryInboundTransaction::JOBID;
    dprintfx(D_SCHEDD, "QUERY: Starting QUERY_STEPID.\n");
    std::vector<string> more;
    for (const string& sid : p.lists[QueryParms::STEPS]) {
      string jid = sid;
      jid.strtrunc('.');
      if (among(jobIds, jid) || among(more, jid)) continue;
      more.push_back(jid);
    }
    collect(more, "QUERY: Looking for stepid %s.\n");
  }
  routeCollected(s, jobs, q.sendsNodes());
}

void QmDaemon::queryCmd(QvStream& s, QueryInboundTransaction& q) {
  QueryParms& p = *q.parms();
  const int f = p.flags;
  const std::vector<string>& users = p.lists[QueryParms::USERS];
  const std::vector<string>& classes = p.lists[QueryParms::CLASSES];
  const std::vector<string>& reservations = p.lists[QueryParms::RESERVATIONS];
  std::vector<ScheddJob*> jobs;
  treeLockExclusive(QV_FUNC_NAME);
  trees_.forEachJob([&, fn = QV_FUNC_NAME](ScheddJob* j) {
    Job* job = j->job;
    if (job == nullptr) return;
    if (f & QueryInboundTransaction::OWNER) {
      Credential* c = job->credential();
      if (c == nullptr || !among(users, c->userName)) return;
    }
    if (f & (QueryInboundTransaction::CLASS | QueryInboundTransaction::RESERVATION)) {
      bool any = false;
      StepList& steps = job->stepList();
      for (int i = 0; i < steps.size(); i++) {
        Step* st = steps.step(i);
        if ((f & QueryInboundTransaction::CLASS) && !among(classes, st->stepVars().jobClass)) continue;
        if ((f & QueryInboundTransaction::RESERVATION) && !among(reservations, st->reservationId)) continue;
        q.stepIds().push_back(st->id());
        any = true;
      }
      if (!any) return;
    }
    j->get_ref(fn);
    jobs.push_back(j);
  });
  treeUnlock(QV_FUNC_NAME);
  routeCollected(s, jobs, q.sendsNodes());
}
