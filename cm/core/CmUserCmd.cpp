/*
 * Carries a negotiator command from the sender's identity to its answer and its effect on steps. A
 * request is first bound to its authenticated user, then its name lists are turned into a vector
 * of steps, with the subclass's check_step deciding on each one found. Every entry in that vector
 * owns a reference, which route_joblist leaves in place and which release_refs or
 * process_step_list gives back. Answers are sent from private copies of the jobs, so the shared
 * records stay unlocked during the sending.
 */
#include "cm/core/CmUserCmd.h"

#include <algorithm>
#include <memory>

#include "qvapi/base/qvexcept.h"
#include "qvapi/element/Context.h"
#include "qvapi/log/debug.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepList.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/transaction/Ack.h"

// Terminated is not in this set; process_step_list tests for it separately.
bool cm_step_completed_or_removed(int state) {
  return state == STATE_REMOVE_PENDING || state == STATE_COMPLETED || state == STATE_REMOVED ||
         state == STATE_CANCELED || state == STATE_NOTRUN;
}

// An empty claim passes, since the authenticated name is then the only one. Otherwise the names
// must match, or the sender must be a daemon on a command that lets its peer relay: "bob" claimed
// over a connection of "alice" gives 0.
int UserCommand::bindRequester(const string& claimed) {
  const Identity* id = identity();
  if (id == nullptr || !id->authenticated()) return 0;
  if (claimed.empty() || claimed == id->userName()) return 1;
  if (peerMayRelay() && id->isDaemon()) return 1;
  dprintfx(D_ALWAYS, "Request %d from %s claims user %s but was sent by %s; refused\n", transactionNumber(),
           id->peerMachine().name.c_str(), claimed.c_str(), id->userName().c_str());
  return 0;
}

int UserCommand::bindRemoteRequester(const string& claimed, const RemoteCmdParms& remote) {
  const Identity* id = identity();
  if (id == nullptr || !id->authenticated()) return 0;
  // Only this cluster's schedd hands on another cluster's commands, and it names the user it
  // mapped; anyone else carrying the remote parameters is speaking for a user it is not.
  const char* why = nullptr;
  // The first test that fails supplies the logged reason, so a sender that is no daemon is
  // reported as such even when its machine and user name are wrong too.
  if (!id->isDaemon())
    why = "the sender is not a daemon of this cluster";
  else if (!source().isScheddMachine(id->peerMachine().name))
    why = "the sending machine runs no schedd of this cluster";
  else if (claimed.empty())
    why = "the request names no user";
  if (why != nullptr) {
    dprintfx(D_ALWAYS, "Request %d from %s carries a command of cluster %s for user %s; refused: %s\n",
             transactionNumber(), id->getIdentity().c_str(), remote.origClusterName.c_str(), claimed.c_str(), why);
    return 0;
  }
  // Set only once every test has passed. From here on peerMayRelay() answers true for this
  // request.
  remoteRelay_ = true;
  dprintfx(D_FULLDEBUG, "Request %d of cluster %s for user %s relayed by the schedd on %s\n", transactionNumber(),
           remote.origClusterName.c_str(), claimed.c_str(), id->peerMachine().name.c_str());
  return 1;
}

int UserCommand::reply(int value) { return send_ack(*stream_, value); }

string UserCommand::ownerOf(Step* step) {
  Job* job = step->job();
  if (job == nullptr || job->credential() == nullptr) return string();
  return job->credential()->userName;
}

string UserCommand::peerName() const {
  const Identity* id = identity();
  return id != nullptr ? id->peerMachine().name : string();
}

// An empty name ends the host list: with {"hostA", "", "hostB"}, a job of hostB is refused. A step
// without a job cannot be matched to a schedd and is refused as well.
int UserCommand::hostFilterRefuses(Step* step) const {
  if (!hostFilter) return 0;
  Job* job = step->job();
  if (job == nullptr) return 1;
  for (const string& h : hostList) {
    if (h.empty()) break;
    if (h == job->scheddHost()) return 0;
  }
  return 1;
}

void UserCommand::scan_cmdjoblist(std::vector<Step*>* out) {
  if (jobList.empty()) {
    dprintfx(D_ALWAYS, "No jobs in the joblist\n");
    return;
  }
  for (const string& id : jobList) {
    // Cleared for each job id and only read here. Something called in between has to set it, or
    // the job is logged as not existing even though steps were found.
    foundMark = 0;
    std::vector<Step*> steps;
    source().jobSteps(id, steps);
    for (Step* s : steps) {
      // An accepted step passes its reference on to the vector; a refused one has to give it back
      // here.
      if (check_step(s))
        out->push_back(s);
      else
        s->rel_ref(__PRETTY_FUNCTION__);
    }
    if (!foundMark) dprintfx(D_ALWAYS, "Job %s does not exist\n", id.c_str());
  }
}

void UserCommand::scan_cmdsteplist(std::vector<Step*>* out) {
  if (stepList.empty()) {
    dprintfx(D_ALWAYS, "No steps in the steplist\n");
    return;
  }
  for (const string& id : stepList) {
    dprintfx(D_LOCKING, "%s: Attempting to acquire read lock for global_steppath\n", __PRETTY_FUNCTION__);
    Step* s = source().findStep(id);
    dprintfx(D_LOCKING, "%s: Acquired, and released read lock for global_steppath\n", __PRETTY_FUNCTION__);
    if (s == nullptr) {
      dprintfx(D_ALWAYS, "Step %s does not exist\n", id.c_str());
      continue;
    }
    if (check_step(s))
      out->push_back(s);
    else
      s->rel_ref(__PRETTY_FUNCTION__);
  }
}

void UserCommand::scan_userlist(std::vector<Step*>* out) {
  if (userList.empty()) {
    dprintfx(D_ALWAYS, "No users in the userlist\n");
    return;
  }
  for (Step* s : source().allSteps()) {
    // A user named twice selects the step twice, each entry with its own reference.
    for (const string& user : userList)
      if (s->job() != nullptr && ownerOf(s) == user) update_step_list(s, out, this);
    // Drops the scan's own reference. Entries in out took theirs in update_step_list, so they
    // outlast this.
    s->rel_ref(__PRETTY_FUNCTION__);
  }
}

void UserCommand::scan_hostlist(std::vector<Step*>* out) {
  if (hostList.empty() || hostList[0].empty()) {
    dprintfx(D_ALWAYS, "No hosts in the hostlist\n");
    return;
  }
  for (const string& host : hostList) {
    if (host.empty()) break;
    std::vector<Step*> steps;
    // Nothing is released on this path, so a source that reports failure must leave no references
    // in steps.
    if (!source().scheddSteps(host, steps)) continue;
    for (Step* s : steps) {
      if (check_step(s))
        out->push_back(s);
      else
        s->rel_ref(__PRETTY_FUNCTION__);
    }
  }
}

// Users take precedence: with both a user and a job list, the job list is not looked at. The
// filter is set before scanning so that check_step can already consult it. A result of 1 says only
// that some list was given, not that a step was found.
int UserCommand::select_steps(std::vector<Step*>* out) {
  hostFilter = 0;
  if (!userList.empty()) {
    hostFilter = hostList.empty() ? 0 : 1;
    scan_userlist(out);
  } else if (stepList.empty() && jobList.empty()) {
    if (hostList.empty()) return 0;
    scan_hostlist(out);
  } else {
    hostFilter = hostList.empty() ? 0 : 1;
    // Nothing removes duplicates, so a step named by its job and by its own id can be entered
    // twice, with a reference for each entry.
    if (!jobList.empty()) scan_cmdjoblist(out);
    if (!stepList.empty()) scan_cmdsteplist(out);
  }
  return 1;
}

namespace {

// A copy of job for the answer carrying only the steps numbered in keep (all when keep is
// null), made by routing the job through memory under the answer's route word (the running
// transaction's data filter applies). The shared record is never changed. Null when the
// copy fails; the caller owns one reference.
Job* answerCopy(Job* job, const std::vector<int>* keep, unsigned routeWord) {
  MemoryStream out;
  {
    RouteWordScope scope(out, routeWord);
    Element* e = job;
    if (!out.route(e)) return nullptr;
  }
  MemoryStream in(out.bytes(), out.size());
  in.setRouteWord(routeWord);
  ElementPtr e = Element::route_decode(in);
  in.setRouteWord(0);
  Job* copy = element_cast<Job>(e).release();
  if (copy == nullptr) return nullptr;
  copy->get_ref(__PRETTY_FUNCTION__);
  StepList& steps = copy->stepList();
  // Runs from the end because a removal shifts the later entries. With steps 0, 1, 2 and keep {1},
  // step 2 goes, 1 stays and 0 goes, and no index is skipped.
  for (int i = steps.size() - 1; keep != nullptr && i >= 0; i--) {
    Step* s = steps.step(i);
    if (s != nullptr && std::find(keep->begin(), keep->end(), s->number()) == keep->end()) steps.removeStep(s);
  }
  return copy;
}

}  // namespace

Job* UserCommand::answer_snapshot(Job* job, const std::vector<int>* keep, unsigned routeWord) {
  CmUserCmdSource::QueuesHold hold(source(), __PRETTY_FUNCTION__);
  Job* copy = answerCopy(job, keep, routeWord);
  hold.release();
  return copy;
}

// Groups the steps by job first: j1.0, j2.0, j1.2 gives jobs {j1, j2} with numbers {0, 2} and {0},
// so two jobs are sent. The references in steps remain the caller's to release.
int UserCommand::route_joblist(std::vector<Step*>* steps, unsigned routeWord) {
  std::vector<Job*> jobs;
  std::vector<std::vector<int>> numbers;
  for (Step* s : *steps) {
    // Filled only for the length of this call, as both exits clear it. A step without a job is
    // listed here too, although nothing is sent for it.
    selectedStepList.push_back(s->id());
    Job* job = s->job();
    if (job == nullptr) continue;
    auto at = std::find(jobs.begin(), jobs.end(), job);
    if (at == jobs.end()) {
      jobs.push_back(job);
      numbers.emplace_back();
      // push_back may have moved the array, which makes the old iterator invalid, so it is taken
      // again before the index is computed.
      at = jobs.end() - 1;
    }
    numbers[static_cast<size_t>(at - jobs.begin())].push_back(s->number());
  }
  for (size_t i = 0; i < jobs.size(); i++) {
    Job* job = jobs[i];
    Job* copy = answer_snapshot(job, &numbers[i], routeWord);
    // Stays 0 when no copy could be made, so a failed copy and a failed send end the answer in the
    // same way.
    int ok = 0;
    if (copy != nullptr) {
      RouteWordScope scope(*stream_, routeWord);
      Element* e = copy;
      ok = stream_->route(e);
      copy->rel_ref(__PRETTY_FUNCTION__);
    }
    if (!ok) {
      dprintfx(D_ALWAYS, "Cannot send job %s\n", job->id().c_str());
      selectedStepList.clear();
      return 0;
    }
  }
  selectedStepList.clear();
  return 1;
}

void UserCommand::update_step_list(Step* step, std::vector<Step*>* list, UserCommand* scanner) {
  if (step == nullptr || list == nullptr || scanner == nullptr) {
    string why;
    why.sprintf("Invalid entry to update_step_list (%p %p %p).", static_cast<void*>(step), static_cast<void*>(list),
                static_cast<void*>(scanner));
    qvexcept(why.c_str(), "ScanSteps", __LINE__);
  }
  // The reference is taken only after acceptance, so a refused step leaves with its count
  // unchanged.
  if (!scanner->check_step(step)) return;
  step->get_ref(__PRETTY_FUNCTION__);
  list->push_back(step);
}

int UserCommand::release_refs(std::vector<Step*>* steps) {
  const int n = static_cast<int>(steps->size());
  for (Step* s : *steps) s->rel_ref(__PRETTY_FUNCTION__);
  steps->clear();
  return n;
}

void UserCommand::process_step_list(std::vector<Step*>* steps) {
  for (Step* s : *steps) {
    // Selection may lie some time back, so the step is judged again on its present state. A step
    // entered twice gets two turns, the second seeing what the first one changed.
    if (check_step(s) && s->state() != STATE_TERMINATED) process_step(s);
    // This may be the last reference, so the step must not be touched after it.
    s->rel_ref(__PRETTY_FUNCTION__);
  }
  // Leaves no released pointers behind: a later release_refs on the same vector finds it empty and
  // returns 0.
  steps->clear();
}
