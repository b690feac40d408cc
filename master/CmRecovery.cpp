/*
 * Runs the fail-over state machine of one master. Timer ticks and messages from other masters
 * enter through public methods, which take mu_ and leave shared work to the Locked helpers, so one
 * transition can call another without locking twice. list_ holds the candidates in rank order,
 * self_ is this machine's place in it and current_ the candidate being watched. init() has to run
 * first, since it builds that list and picks the role; effects such as starting the negotiator or
 * sending a message go out through host_.
 */
#include "master/CmRecovery.h"

#include "qvapi/base/strformat.h"
#include "qvapi/log/dprintf.h"

void CmRecovery::init(const std::vector<string>& cms, int heartbeatInterval, int timeout) {
  MutexLock g(mu_);
  state_ = 0;
  current_ = 0;
  self_ = 0;
  cms_ = cms;
  heartbeatInterval_ = heartbeatInterval;
  timeout_ = timeout;
  currentCM_ = cms.empty() ? string() : cms[0];
  dprintfx(D_ALWAYS, "CentralManager = %s\n", currentCM_.c_str());
  role_ = 0;
  primary_ = false;
  const int64_t now = host_->now();
  const string local = host_->localName();
  // The first place is tested before the others, so the primary does not also get the alternate
  // role.
  if (!cms.empty() && host_->sameMachine(local, cms[0])) {
    role_ |= kPrimary;
    state_ = 2;
    stateTime_ = now;
    primary_ = true;
    dprintfx(D_ALWAYS, "Primary CM machine is %s\n", local.c_str());
  } else {
    for (const string& c : cms)
      if (host_->sameMachine(local, c)) {
        role_ |= kAlternate;
        dprintfx(D_ALWAYS, "%s is an alternate CM machine \n", local.c_str());
        break;
      }
  }
  if (role_ & kAlternate) {
    if (host_->validateNegotiator() < 0) {
      dprintfx(D_ALWAYS, "%s is unable to serve as alternate central manager\n", local.c_str());
      host_->errorLog(formatText("%s is unable to serve as alternate Central Manager", local.c_str()).c_str());
      host_->mail("Qorvane Problem\n", "Machine is unable to serve as an alternate central manager", 5);
      // Without the role bit and with state 0, ticks do nothing here and notifications merely
      // update the recorded name.
      role_ &= ~kAlternate;
      state_ = 0;
    } else {
      state_ = 1;
      stateTime_ = now;
    }
  }
  list_.clear();
  for (size_t i = 0; i < cms.size(); i++) {
    CmrEntry e;
    e.hostName = cms[i];
    // Each candidate starts as if just heard, which gives it a full time-out before it can count
    // as silent.
    e.lastHeartbeat = now;
    e.alive = 1;
    list_.push_back(e);
    if (host_->sameMachine(local, cms[i])) self_ = static_cast<int>(i);
    dprintfx(D_ALWAYS, "Adding machine %s to cmr_list\n", cms[i].c_str());
  }
  if (primary_)
    cmrInterval_ = heartbeatInterval_;
  else if (role_ & kAlternate)
    cmrInterval_ = timeout_;
  // Widened before the multiplication, so the product in milliseconds cannot overflow an int.
  host_->setCmrTimerPeriod(static_cast<int64_t>(cmrInterval_) * 1000);
  host_->setScheddHostTimerPeriod(state_ == 2 ? 5000 : 0);
}

void CmRecovery::tick() {
  MutexLock g(mu_);
  const int64_t tickTime = host_->now();
  dprintfx(D_FULLDEBUG, "Entering %s at %d.\n", "CMRTimer::IntervalAction", static_cast<int>(tickTime));
  if (state_ == 1) {
    dprintfx(D_FULLDEBUG, "In stand-by state, Last heartbeat check was at %d.\n",
             static_cast<int>(lastHeartbeatCheck_));
    // With a time-out of 6 and the last check at 100, a tick at 105 does nothing and one at 106
    // checks.
    if (tickTime - lastHeartbeatCheck_ >= timeout_) {
      dprintfx(D_FULLDEBUG, "Checking for heartbeat.\n");
      lastHeartbeatCheck_ = tickTime;
      checkOnCmLocked(tickTime);
    }
  }
  // Tested afresh and not as an else: a take-over in the check above has already set state 2, so
  // the same tick goes on to the active branch.
  if (state_ == 2) {
    dprintfx(D_FULLDEBUG, "In active state, Last heartbeat was sent at %d.\n", static_cast<int>(lastHeartbeatSent_));
    if (tickTime - lastHeartbeatSent_ >= heartbeatInterval_) {
      dprintfx(D_FULLDEBUG, "Queuing heartbeats.\n");
      lastHeartbeatSent_ = tickTime;
      heartbeatsLocked();
    }
  }
}

void CmRecovery::checkOnCm(int64_t now) {
  MutexLock g(mu_);
  checkOnCmLocked(now);
}

// Marks every silent candidate ranked before this one, but moves the watch by at most one place
// per call. With self_ = 2 and both earlier candidates silent, the first check moves current_ from
// 0 to 1 and the second takes over.
void CmRecovery::checkOnCmLocked(int64_t now) {
  for (int i = 0; i < self_ && i < static_cast<int>(list_.size()); i++)
    if (now - list_[i].lastHeartbeat >= timeout_) list_[i].alive = 0;
  // On the primary self_ is 0, so this returns at once; after a take-over current_ equals self_,
  // with the same effect.
  if (current_ < 0 || current_ >= self_ || current_ >= static_cast<int>(list_.size())) return;
  if (list_[current_].alive) return;
  dprintfx(D_ALWAYS, "NOT receiving heartbeat from central manager %s\n", list_[current_].hostName.c_str());
  if (current_ + 1 == self_)
    enterLocked();
  else
    current_++;
}

void CmRecovery::enterCmState() {
  MutexLock g(mu_);
  enterLocked();
}

// Makes this machine the active one. The name is recorded and current_ set to self_ before
// heartbeats go to the lower-ranked candidates, and the timer changes from the time-out to the
// heartbeat interval.
void CmRecovery::enterLocked() {
  const string local = host_->localName();
  dprintfx(D_ALWAYS, "Alternate central manager %s will become an active central manager\n", local.c_str());
  host_->errorLog(
      formatText("Alternate Central Manager %s will become an active Central Manager.", local.c_str()).c_str());
  host_->startCentralManager();
  changeLastKnownCM(self_ < static_cast<int>(list_.size()) ? list_[self_].hostName : local);
  updateEntry(self_);
  cmrInterval_ = heartbeatInterval_;
  host_->setCmrTimerPeriod(static_cast<int64_t>(cmrInterval_) * 1000);
  heartbeatsLocked();
  state_ = 2;
  // cmRetiring() measures from here how long this machine has been active.
  stateTime_ = host_->now();
  host_->mail("Qorvane Problem\n", "Central manager recovery took place", 20);
  host_->setScheddHostTimerPeriod(5000);
}

void CmRecovery::exitCmState(int i) {
  MutexLock g(mu_);
  exitLocked(i);
}

// Returns to stand-by in favour of candidate i; an index outside the list changes nothing.
// currentCM_ is not touched here: notifyLocked() records the new name after this returns.
void CmRecovery::exitLocked(int i) {
  if (i < 0 || i >= static_cast<int>(list_.size())) return;
  const string local = host_->localName();
  dprintfx(D_ALWAYS, "Alternate central manager %s will return to stand-by state\n", local.c_str());
  host_->errorLog(formatText("Alternate Central Manager %s will return to stand-by state", local.c_str()).c_str());
  dprintfx(D_ALWAYS, "Master::exit_CM_state - about to send CM_RETIRING to %s\n", list_[i].hostName.c_str());
  host_->sendToMaster(list_[i].hostName, CmrMessage::kRetiring, string());
  state_ = 1;
  stateTime_ = host_->now();
  // Watches candidate i from now on with a fresh heartbeat time, so the next check does not find
  // it silent on an old one.
  updateEntry(i);
  host_->stopCentralManager();
  cmrInterval_ = timeout_;
  host_->setCmrTimerPeriod(static_cast<int64_t>(cmrInterval_) * 1000);
  host_->mail("Qorvane Information\n", "Alternate central manager returned to stand-by state", 20);
  host_->setScheddHostTimerPeriod(0);
}

void CmRecovery::stepBackForReconfiguration() {
  MutexLock g(mu_);
  // The role test keeps the primary, which is in state 2 as well, from stepping back.
  if (state_ == 2 && (role_ & kAlternate)) exitLocked(0);
}

void CmRecovery::sendHeartbeats() {
  MutexLock g(mu_);
  heartbeatsLocked();
}

void CmRecovery::heartbeatsLocked() {
  // Starts after this machine's own place, so neither it nor a higher-ranked candidate is sent a
  // heartbeat; the last in the list sends none.
  for (size_t i = static_cast<size_t>(self_) + 1; i < list_.size(); i++)
    host_->sendToMaster(list_[i].hostName, CmrMessage::kHeartbeat, string());
}

void CmRecovery::cmHeartbeat(const string& sender) {
  MutexLock g(mu_);
  dprintfx(D_ALWAYS, "Received heartbeat from machine = %s\n", sender.c_str());
  int i = indexOf(sender);
  if (i < 0) return;
  // Read before the entry is refreshed: only a change from silent to alive counts as a
  // notification, while a regular heartbeat just renews the time.
  const int was = list_[i].alive;
  list_[i].lastHeartbeat = host_->now();
  list_[i].alive = 1;
  if (was != 1) notifyLocked(list_[i].hostName);
}

void CmRecovery::cmNotify(const string& name) {
  MutexLock g(mu_);
  notifyLocked(name);
}

// Accepts name as the active central manager, unless this is the primary or, on an alternate, the
// name is its own or ranks lower. An active alternate steps back in its favour. A stand-by one
// returns its watch to it if it had moved past: with current_ = 1, hearing candidate 0 sets
// current_ to 0 again.
void CmRecovery::notifyLocked(const string& name) {
  dprintfx(D_ALWAYS, "Received CM_NOTIFY from machine = %s\n", name.c_str());
  if (role_ & kPrimary) return;
  string recorded = name;
  if (role_ & kAlternate) {
    int i = indexOf(name);
    if (i >= 0) {
      if (i >= self_) return;
      if (state_ == 2)
        exitLocked(i);
      else if (i < current_)
        updateEntry(i);
      // Records the list's spelling, as the message may carry another form of the same machine's
      // name.
      recorded = list_[i].hostName;
    }
  }
  changeLastKnownCM(recorded);
  host_->notifyLocalDaemons(currentCM_);
}

void CmRecovery::cmRetiring(const string& sender) {
  MutexLock g(mu_);
  dprintfx(D_ALWAYS, "Received CM_retiring from machine = %s\n", sender.c_str());
  // A negotiator that has only just become active is not restarted. With an interval of 300 and
  // active since 1000, a message at 1300 is ignored and one at 1301 restarts it.
  if (state_ != 2 || host_->now() - stateTime_ <= heartbeatInterval_) return;
  dprintfx(D_ALWAYS, "Recycling %s due to retiring alternate central manager %s\n", host_->negotiatorPath().c_str(),
           sender.c_str());
  host_->stopCentralManager();
  host_->startCentralManager();
}

void CmRecovery::cmRequest(const string& sender) {
  MutexLock g(mu_);
  // Only an active machine answers, so a master can ask every candidate and need not know which
  // one is active.
  if (state_ == 2) host_->sendToMaster(sender, CmrMessage::kNotify, currentCM_);
}

void CmRecovery::sendCmRequests() {
  MutexLock g(mu_);
  requestsLocked();
}

void CmRecovery::requestsLocked() {
  dprintfx(D_ALWAYS, "Sending CM_REQUEST to %d potential central managers\n", static_cast<int>(list_.size()));
  for (const CmrEntry& e : list_) {
    dprintfx(D_ALWAYS, "Sending central manager request to %s\n", e.hostName.c_str());
    host_->sendToMaster(e.hostName, CmrMessage::kRequest, string());
  }
}

// Handles a local daemon's report that it cannot reach its central manager. A daemon using another
// name is told the current one. If this machine is active and its negotiator runs, mail is sent
// and no search starts; otherwise the candidates are asked who is active.
void CmRecovery::cmTimeout(const string& name) {
  MutexLock g(mu_);
  dprintfx(D_ALWAYS, "Received timeout on central manager \"%s\"\n", name.c_str());
  if (!host_->sameMachine(name, currentCM_)) {
    dprintfx(D_ALWAYS, "A daemon's central manager \"%s\" does not match master's \"%s\"\n", name.c_str(),
             currentCM_.c_str());
    host_->notifyLocalDaemons(currentCM_);
    return;
  }
  if (state_ == 2) {
    dprintfx(D_ALWAYS, "This machine is an active central manager\n");
    if (host_->negotiatorRuns()) {
      string text = formatText("A local Qorvane daemon was unable to connect to the central manager on %s.\n",
                               host_->localName().c_str());
      host_->mail("Qorvane Problem\n", text.c_str(), 0);
      dprintfx(D_ALWAYS, "%s", text.c_str());
      return;
    }
  }
  requestsLocked();
}

void CmRecovery::sendCmNotifications() {
  MutexLock g(mu_);
  for (size_t i = static_cast<size_t>(self_) + 1; i < cms_.size(); i++) {
    dprintfx(D_ALWAYS, "Notifying %s, that central manager is %s\n", cms_[i].c_str(), currentCM_.c_str());
    host_->sendToMaster(cms_[i], CmrMessage::kNotify, currentCM_);
  }
  host_->notifyLocalDaemons(currentCM_);
  for (const string& m : host_->clusterMachines()) {
    bool candidate = false;
    // Compared through the host and not as text, so a short name in one list matches the full name
    // in the other and the candidate is left out.
    for (const string& c : cms_) candidate = candidate || host_->sameMachine(m, c);
    if (candidate) continue;
    dprintfx(D_ALWAYS, "Notifying %s, that central manager is %s\n", m.c_str(), currentCM_.c_str());
    host_->sendToMaster(m, CmrMessage::kNotify, currentCM_);
  }
}

void CmRecovery::sendLocalCmNotifications() {
  MutexLock g(mu_);
  host_->notifyLocalDaemons(currentCM_);
}

void CmRecovery::changeLastKnownCM(const string& name) {
  currentCM_ = name;
  dprintfx(D_ALWAYS, "Switching central manager to %s\n", name.c_str());
  host_->recordCentralManager(name);
}

// Moves the watch to entry i and restarts its time-out; without the new time, the next check could
// mark it silent straight away.
void CmRecovery::updateEntry(int i) {
  if (i < 0 || i >= static_cast<int>(list_.size())) return;
  current_ = i;
  list_[i].alive = 1;
  list_[i].lastHeartbeat = host_->now();
}

// The first match wins, so a machine listed twice has its higher rank; -1 means it is no
// candidate.
int CmRecovery::indexOf(const string& name) const {
  for (size_t i = 0; i < list_.size(); i++)
    if (host_->sameMachine(list_[i].hostName, name)) return static_cast<int>(i);
  return -1;
}

int CmRecovery::state() const { return state_.load(); }
int CmRecovery::role() const {
  MutexLock g(mu_);
  return role_;
}
bool CmRecovery::isPrimary() const {
  MutexLock g(mu_);
  return primary_;
}
string CmRecovery::currentCM() const {
  MutexLock g(mu_);
  return currentCM_;
}
int CmRecovery::cmrInterval() const {
  MutexLock g(mu_);
  return cmrInterval_;
}
int CmRecovery::self() const {
  MutexLock g(mu_);
  return self_;
}
int CmRecovery::current() const {
  MutexLock g(mu_);
  return current_;
}
std::vector<CmrEntry> CmRecovery::entries() const {
  // The result is a copy, so the caller can walk it after the lock is released.
  MutexLock g(mu_);
  return list_;
}

int64_t nextScheddHostPeriod(int64_t periodMs) {
  // From 5000 the periods run 10000, 20000 and so on to 320000; the next doubling gives 640000,
  // which is cut to 600000. A period of 0 stays 0.
  if (periodMs <= 599999) periodMs *= 2;
  return periodMs > 600000 ? 600000 : periodMs;
}
