// SwitchFaults: the startd's failed switch adapters and what a switch table error does.
//
// A switch table that cannot be unloaded or cleaned fails its adapter's windows; the adapter
// then enters the failed list (one reference each, taken on entry, given back on leaving),
// and the error is handled once until the startd is resumed: the administrators get one
// "Qorvane Problem" mail, the administrator's ACTION_ON_SWITCH_TABLE_ERROR command runs, and
// with DRAIN_ON_SWITCH_TABLE_ERROR the startd drains for the switch. Every poll cleans the
// failed adapters' bad windows again (restoreWindows); an adapter whose windows are all
// clean leaves the list, and once the list is empty the switch drain is lifted (with
// RESUME_ON_SWITCH_ADAPTER_RECOVERY on). A reconfiguration reviews the list the same way
// without cleaning (reviewWindows).
//
// Thread safety: thread-safe. The list is guarded by its own lock, which is never held while
// an adapter is cleaned, a mail is sent, the action runs or the startd drains or resumes.
#ifndef QV_STARTD_SWITCHFAULTS_H
#define QV_STARTD_SWITCHFAULTS_H

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "lib/string.h"
#include "qvapi/base/Mutex.h"

class Mailer;
class QvSwitchAdapter;

class SwitchFaults {
 public:
  struct Settings {
    string action;                 // ACTION_ON_SWITCH_TABLE_ERROR; empty runs nothing
    bool drain = false;            // DRAIN_ON_SWITCH_TABLE_ERROR
    bool resumeOnRecovery = true;  // RESUME_ON_SWITCH_ADAPTER_RECOVERY
    string admins;                 // the mail's recipients, blank-separated
    string machine;                // this machine's name, as the mails give it
    string program;                // the daemon's program name
  };
  // Each may be left empty: no mailer sends nothing, no action runner runs the command
  // without a shell (runAction below), no drain or resume does nothing.
  struct Hooks {
    std::function<std::unique_ptr<Mailer>()> newMailer;
    std::function<void(const string&)> runAction;
    std::function<void()> drain;   // the switch table drain of the starter table
    std::function<void()> resume;  // the starter table's resume on adapter recovery
  };

  SwitchFaults() = default;
  ~SwitchFaults();
  SwitchFaults(const SwitchFaults&) = delete;
  SwitchFaults& operator=(const SwitchFaults&) = delete;

  void configure(const Settings& s) EXCLUDES(mu_);
  void setHooks(const Hooks& h) { hooks_ = h; }

  // The adapter's windows failed: it enters the list (once), then the error is handled.
  void adapterFailure(QvSwitchAdapter* a) EXCLUDES(mu_);
  // The adapter works again (null: all do): it leaves the list; an empty list resumes.
  void adapterRecovery(QvSwitchAdapter* a) EXCLUDES(mu_);
  // Each poll: cleans the listed adapters' bad windows; an adapter left with none recovers.
  void restoreWindows() EXCLUDES(mu_);
  // Each reconfiguration: adapters no longer failed leave the list with their bad windows
  // forgotten; failed ones still listed handle the error again (no mail), else the resume.
  void reviewWindows() EXCLUDES(mu_);
  // One switch table error (a: the adapter for the mail, or null for none). Nothing more
  // happens while an earlier error is still reported.
  void handleSWTBLerror(QvSwitchAdapter* a) EXCLUDES(mu_);
  // The startd was resumed: the next error is handled (and mailed) again.
  void resumed() { reported_.store(false); }
  int size() EXCLUDES(mu_);
  bool contains(const QvSwitchAdapter* a) EXCLUDES(mu_);

  // The mail's body for a switch table that could not be unloaded on machine.
  static void composeMail(Mailer& m, const Settings& s, const QvSwitchAdapter* a);
  // Runs command split at blanks, without a shell, and waits for it. Its exit status, or -1
  // when it cannot be run (logged).
  static int runAction(const string& command);

 private:
  Settings settings() EXCLUDES(mu_);
  void resumeIfWanted();

  Mutex mu_;
  std::vector<QvSwitchAdapter*> bad_ GUARDED_BY(mu_);
  Settings settings_ GUARDED_BY(mu_);
  Hooks hooks_;
  std::atomic<bool> reported_{false};
};

#endif
