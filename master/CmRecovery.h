// CmRecovery: the central-manager fail-over of one master. The cluster's central-manager list
// names, in order, the machines that may run the negotiator: the first is the primary, the
// others are alternates. The active one heartbeats every candidate ranked after it; a stand-by
// alternate that hears nothing from every candidate ranked before it, one candidate per check,
// takes over (starts its negotiator, records itself and tells the cluster); when a higher-ranked
// candidate is heard again, an active alternate steps back to stand-by. Every master keeps the
// name it believes active, hands it to its local daemons and records it for the commands.
//
// States: 0 none (no candidate, or an alternate whose negotiator does not validate), 1 stand-by,
// 2 active. The primary is always 2 and never changes its central manager.
//
// What it does to the outside world goes through CmrHost (the master, or a fake in tests); time
// is the host's (the injectable clock), in seconds.
//
// Thread safety: thread-safe. Every operation takes mu_; the host's calls are made under it, so
// the host must not call back into this object from them. Lock order: mu_ before the master's
// daemon slots.
#ifndef QV_MASTER_CMRECOVERY_H
#define QV_MASTER_CMRECOVERY_H

#include <atomic>
#include <cstdint>
#include <vector>

#include "lib/string.h"
#include "qvapi/base/Mutex.h"

// The messages one master sends another master about the central manager.
enum class CmrMessage {
  kHeartbeat,  // 68, first by datagram
  kNotify,     // 67, carries a name
  kRequest,    // 69
  kRetiring,   // 70
};

class CmrHost {
 public:
  virtual ~CmrHost() = default;
  virtual int64_t now() = 0;
  virtual string localName() = 0;
  // Whether two machine names name one machine (short and full names match).
  virtual bool sameMachine(const string& a, const string& b) = 0;
  // 1 when the negotiator can be started here, negative when not.
  virtual int validateNegotiator() = 0;
  // Starts the negotiator in its slot; stops it and waits for its end.
  virtual void startCentralManager() = 0;
  virtual void stopCentralManager() = 0;
  // Whether a negotiator occupies its slot, and its program path.
  virtual bool negotiatorRuns() = 0;
  virtual string negotiatorPath() = 0;
  // Queues message to host's master (name is what kNotify carries).
  virtual void sendToMaster(const string& host, CmrMessage message, const string& name) = 0;
  // Queues CMnotify with name to the local startd and schedd (those whose slot is occupied).
  virtual void notifyLocalDaemons(const string& name) = 0;
  // Tells the framework and writes the record file.
  virtual void recordCentralManager(const string& name) = 0;
  virtual void mail(const char* subject, const char* text, int lines) = 0;
  virtual void errorLog(const char* text) = 0;
  // Periods in milliseconds (0 stops the timer).
  virtual void setCmrTimerPeriod(int64_t ms) = 0;
  virtual void setScheddHostTimerPeriod(int64_t ms) = 0;
  // The names of the cluster's machine list.
  virtual std::vector<string> clusterMachines() = 0;
};

struct CmrEntry {
  string hostName;
  int64_t lastHeartbeat = 0;
  int alive = 1;
};

class CmRecovery {
 public:
  static constexpr int kPrimary = 0x01;
  static constexpr int kAlternate = 0x80;

  explicit CmRecovery(CmrHost* host) : host_(host) {}

  // Builds the list, the role and the state from the central-manager list (cmr_init), with the
  // heartbeat interval and time-out in seconds. Also sets the cmr interval (heartbeat interval
  // on the primary, time-out on an alternate) and the CMR timer's period.
  void init(const std::vector<string>& cms, int heartbeatInterval, int timeout);
  // One tick of the CMR timer.
  void tick();

  void checkOnCm(int64_t now);
  void enterCmState();
  void exitCmState(int i);
  void sendHeartbeats();
  void cmHeartbeat(const string& sender);
  void cmNotify(const string& name);
  void cmRetiring(const string& sender);
  void cmRequest(const string& sender);
  void sendCmRequests();
  void cmTimeout(const string& name);
  // The local negotiator announced itself: every candidate after this one, the local daemons,
  // then every machine that is no candidate, learn the current central manager.
  void sendCmNotifications();
  void sendLocalCmNotifications();

  // A reconfiguration of an active alternate first steps back towards the primary.
  void stepBackForReconfiguration();

  int state() const;
  int role() const;
  bool isPrimary() const;
  string currentCM() const;
  int cmrInterval() const;
  int self() const;
  int current() const;
  std::vector<CmrEntry> entries() const;

 private:
  void checkOnCmLocked(int64_t now) REQUIRES(mu_);
  void enterLocked() REQUIRES(mu_);
  void exitLocked(int i) REQUIRES(mu_);
  void heartbeatsLocked() REQUIRES(mu_);
  void notifyLocked(const string& name) REQUIRES(mu_);
  void requestsLocked() REQUIRES(mu_);
  void changeLastKnownCM(const string& name) REQUIRES(mu_);
  void updateEntry(int i) REQUIRES(mu_);
  int indexOf(const string& name) const REQUIRES(mu_);

  CmrHost* const host_;
  mutable Mutex mu_;
  std::vector<CmrEntry> list_ GUARDED_BY(mu_);
  std::vector<string> cms_ GUARDED_BY(mu_);
  int self_ GUARDED_BY(mu_) = 0;
  int current_ GUARDED_BY(mu_) = 0;
  // Written under mu_, read without it: the master's daemon decisions read it under their own
  // lock, which the take-over takes under mu_.
  std::atomic<int> state_{0};
  int64_t stateTime_ GUARDED_BY(mu_) = 0;
  int role_ GUARDED_BY(mu_) = 0;
  bool primary_ GUARDED_BY(mu_) = false;
  string currentCM_ GUARDED_BY(mu_);
  int heartbeatInterval_ GUARDED_BY(mu_) = 300;
  int timeout_ GUARDED_BY(mu_) = 6;
  int cmrInterval_ GUARDED_BY(mu_) = 0;
  int64_t lastHeartbeatSent_ GUARDED_BY(mu_) = 0;
  int64_t lastHeartbeatCheck_ GUARDED_BY(mu_) = 0;
};

// The schedd-host timer's next period after one of periodMs: doubled while at most 599999 ms,
// capped at 600000 ms.
int64_t nextScheddHostPeriod(int64_t periodMs);

#endif
