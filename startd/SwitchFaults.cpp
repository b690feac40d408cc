/*
 * Turns adapter failures into a mail, a command and a drain, and an emptied list into a resume.
 * Adapters enter bad_ through adapterFailure and leave through adapterRecovery, which
 * restoreWindows also calls, or through reviewWindows. Methods copy or move what they need out
 * under mu_ and run the hooks and window cleaning after releasing it. The flag reported_ is
 * separate from the list: it stays set after an error until resumed() clears it.
 */
#include "startd/SwitchFaults.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "qvapi/element/QvType.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/process/ArgList.h"
#include "qvapi/process/Mailer.h"
#include "qvapi/process/Process.h"
#include "qvapi/thread/Event.h"

namespace {
const char* const kRef = "SwitchFaults";
}

SwitchFaults::~SwitchFaults() {
  MutexLock g(mu_);
  for (QvSwitchAdapter* a : bad_) a->rel_ref(kRef);
  bad_.clear();
}

void SwitchFaults::configure(const Settings& s) {
  MutexLock g(mu_);
  settings_ = s;
}

// Returns a copy, so a caller can go on using it unlocked while configure replaces the original.
SwitchFaults::Settings SwitchFaults::settings() {
  MutexLock g(mu_);
  return settings_;
}

int SwitchFaults::size() {
  MutexLock g(mu_);
  return static_cast<int>(bad_.size());
}

bool SwitchFaults::contains(const QvSwitchAdapter* a) {
  MutexLock g(mu_);
  return std::find(bad_.begin(), bad_.end(), a) != bad_.end();
}

void SwitchFaults::adapterFailure(QvSwitchAdapter* a) {
  if (a == nullptr) return;
  {
    MutexLock g(mu_);
    // An adapter that fails again takes no second reference, because leaving the list gives back
    // only one.
    if (std::find(bad_.begin(), bad_.end(), a) == bad_.end()) {
      a->get_ref(kRef);
      bad_.push_back(a);
    }
  }
  handleSWTBLerror(a);
}

void SwitchFaults::adapterRecovery(QvSwitchAdapter* a) {
  bool empty = true;
  if (a != nullptr) {
    QvSwitchAdapter* gone = nullptr;
    {
      MutexLock g(mu_);
      auto it = std::find(bad_.begin(), bad_.end(), a);
      if (it != bad_.end()) {
        // The list's reference passes to gone, which keeps the adapter usable for the log line
        // after the lock is dropped.
        gone = *it;
        bad_.erase(it);
      }
      empty = bad_.empty();
    }
    if (gone != nullptr) {
      dprintfx(D_ALWAYS, "Switch adapter %s has recovered.\n", gone->adapterName().c_str());
      gone->rel_ref(kRef);
    }
  }
  if (empty) resumeIfWanted();
}

void SwitchFaults::restoreWindows() {
  std::vector<QvSwitchAdapter*> copy;
  {
    MutexLock g(mu_);
    for (QvSwitchAdapter* a : bad_) {
      // This second reference keeps the adapter alive when adapterRecovery gives back the list's
      // own. The loop below needs the copy because adapterRecovery takes mu_ and erases from bad_.
      a->get_ref(kRef);
      copy.push_back(a);
    }
  }
  for (QvSwitchAdapter* a : copy) {
    if (a->restoreWindows() == 0) adapterRecovery(a);
    a->rel_ref(kRef);
  }
}

void SwitchFaults::reviewWindows() {
  std::vector<QvSwitchAdapter*> moved;
  size_t remaining;
  {
    MutexLock g(mu_);
    // Failed adapters move to the front in their old order: with A and C failed and B not, A, B, C
    // becomes A, C, B, keep points at B, and remaining ends as 2. The references of the erased
    // adapters go over to moved.
    auto keep = std::stable_partition(bad_.begin(), bad_.end(), [](QvSwitchAdapter* a) { return a->isFailed(); });
    moved.assign(keep, bad_.end());
    bad_.erase(keep, bad_.end());
    remaining = bad_.size();
  }
  for (QvSwitchAdapter* a : moved) {
    a->resetBadWindows();
    a->rel_ref(kRef);
  }
  if (remaining > 0)
    handleSWTBLerror(nullptr);
  else
    resumeIfWanted();
}

void SwitchFaults::resumeIfWanted() {
  if (!settings().resumeOnRecovery) {
    dprintfx(D_FULLDEBUG,
             "Switch adapters recovered; RESUME_ON_SWITCH_ADAPTER_RECOVERY is off, the startd stays as it is.\n");
    return;
  }
  if (hooks_.resume) hooks_.resume();
}

void SwitchFaults::handleSWTBLerror(QvSwitchAdapter* a) {
  // Setting and testing in one atomic step lets just one of several threads failing together go
  // on.
  if (reported_.exchange(true)) return;
  // One copy serves the whole report, so the mail announces a drain under the same setting that
  // decides it below.
  Settings s = settings();
  if (a != nullptr && hooks_.newMailer) {
    dprintfx(D_STARTD, "Reporting Switch Table failure to administrators.\n");
    std::unique_ptr<Mailer> m = hooks_.newMailer();
    m->initialize(s.admins.c_str(), "", "Qorvane Problem\n");
    composeMail(*m, s, a);
    m->send();
  }
  if (s.action.length() > 0) {
    dprintfx(D_ALWAYS, "Executing action_on_switch_table_error: \"%s\"\n", s.action.c_str());
    if (hooks_.runAction)
      hooks_.runAction(s.action);
    else
      runAction(s.action);
  }
  // The drain comes last; the built-in runAction waits for its command, so draining then starts
  // only after that command has ended.
  if (s.drain && hooks_.drain) hooks_.drain();
}

void SwitchFaults::composeMail(Mailer& m, const Settings& s, const QvSwitchAdapter* a) {
  m.append_line("Error unloading the switch table on \"%s\"\n\n", s.machine.c_str());
  if (s.drain) m.append_line("The %s daemon on \"%s\" is being drained.\n\n", s.program.c_str(), s.machine.c_str());
  if (a != nullptr) {
    m.append_line("The windows of switch adapter %s (network type %s) could not be unloaded or cleaned.\n",
                  a->adapterName().c_str(), a->networkType().c_str());
    if (a->isA(QV_ADAPTER_WINDOW_MEMORY32))
      m.append(
          "See the administration guide of this adapter kind for debugging its network table\n"
          "services; the startd cleans the failed windows again at every poll.\n\n");
    else
      m.append(
          "See the switch table services chapter of the switch support software's diagnosis\n"
          "guide for why a window stays busy; the startd cleans the failed windows again at\n"
          "every poll and takes the adapter into use once all of them are clean.\n\n");
  }
  if (s.drain)
    m.append(
        "Once the switch table problem has been corrected the startd \n"
        "can be resumed using the command \"qvctl -h <host> resume startd\".\n");
}

int SwitchFaults::runAction(const string& command) {
  ArgList args;
  if (args.make(command.c_str()) <= 0) return -1;
  // The first word is taken as a path and not searched for in PATH, so a bare command name is
  // looked up in the working directory.
  if (access(args.arg(0), X_OK) != 0) {
    dprintfx(D_ALWAYS, "%s: cannot run \"%s\": %s is not executable.\n", __PRETTY_FUNCTION__, command.c_str(),
             args.arg(0));
    return -1;
  }
  Process* child = new Process();
  child->setManaged(false);
  Event done;
  if (child->spawnv(&done, 0, nullptr, args.arg(0), args.argv()) < 0) {
    dprintfx(D_ALWAYS, "%s: cannot start \"%s\".\n", __PRETTY_FUNCTION__, command.c_str());
    delete child;
    return -1;
  }
  int status = child->wait();
  delete child;
  // A command that exits with 3 returns 3; one killed by a signal has no exit status and returns
  // -1, as does a negative wait result.
  int rc = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (rc != 0) dprintfx(D_ALWAYS, "%s: \"%s\" ended with status %d.\n", __PRETTY_FUNCTION__, command.c_str(), rc);
  return rc;
}
