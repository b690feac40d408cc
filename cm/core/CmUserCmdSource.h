// CmUserCmdSource: what the negotiator's user commands and queries need of the negotiator's
// model — finding steps, jobs and machines, and the changes a command makes to a step
// (terminate, flag and priority orders, requeueing). The commands reach it only through
// CmUserCmdSource::current(), so the command logic is one code path whether the model
// behind it is a negotiator object's indexes (CmUserCmdNegotiator) or a test's records.
//
// Ownership: every Step* and QvMachine* handed out carries one reference the caller
// releases (rel_ref). Null means not found.
//
// Thread safety: implementations are thread-safe; lookups take the index locks themselves;
// the step changes are called under the Update Queues lock (lockQueues) and the step's
// write lock, as the commands take them.
#ifndef QV_CM_CMUSERCMDSOURCE_H
#define QV_CM_CMUSERCMDSOURCE_H

#include <cstdint>
#include <vector>

#include "lib/string.h"

class Context;
class cm;
class QvMachine;
class QvModifyParms;
class Step;

class CmUserCmdSource {
 public:
  virtual ~CmUserCmdSource() = default;

  // ---- lookups (each result carries a reference) ---------------------------------------
  // Every step of the global step index, in index order (a job's steps follow each other).
  virtual std::vector<Step*> allSteps() = 0;
  // The step with identifier id ("host.job.step").
  virtual Step* findStep(const string& id) = 0;
  // The steps of job id ("host.job"), in step order; false when the job is unknown.
  virtual bool jobSteps(const string& id, std::vector<Step*>& out) = 0;
  // The steps of the jobs the schedd of machine name owns; false for an unknown machine.
  virtual bool scheddSteps(const string& name, std::vector<Step*>& out) = 0;
  // Every current machine record, in index order.
  virtual std::vector<QvMachine*> machines() = 0;
  // Whether name is a machine whose schedd reports to this negotiator.
  virtual bool isScheddMachine(const string& name) = 0;
  // The cluster's configuration record for the cluster query (no reference; null = none).
  virtual Context* clusterRecord() = 0;
  // What is left now of each of the cluster record's floating resources, in the order of
  // its FLOATING_RESOURCES words (the total for one that nothing holds); empty when none
  // are known, which the query's readers take as nothing in use.
  virtual std::vector<int64_t> floatingAvailable() { return {}; }
  // The cluster's configured scheduler type (0 gang, 1 backfill, 2 external, other default).
  virtual int schedulerType() = 0;

  // ---- the Update Queues lock -------------------------------------------------------------
  virtual void lockQueues(const char* who) = 0;
  virtual void unlockQueues(const char* who) = 0;
  // Holds the lock from its making to the end of its scope or to release(), whichever comes
  // first (lockQueues ... unlockQueues, traced by them under who).
  class QueuesHold {
   public:
    QueuesHold(CmUserCmdSource& s, const char* who) : s_(&s), who_(who) { s_->lockQueues(who_); }
    ~QueuesHold() { release(); }
    void release() {
      if (s_ != nullptr) s_->unlockQueues(who_);
      s_ = nullptr;
    }
    QueuesHold(const QueuesHold&) = delete;
    QueuesHold& operator=(const QueuesHold&) = delete;

   private:
    CmUserCmdSource* s_;
    const char* who_;
  };

  // ---- step changes (Update Queues lock and the step's write lock held) -------------------
  // Remove Pending, outstanding orders cancelled, JOB_REMOVE naming user to the schedd.
  virtual void terminate(Step* step, const string& user) = 0;
  // Out of / back into the negotiator's queues of the step's state.
  virtual void dequeue(Step* step) = 0;
  virtual void requeue(Step* step) = 0;
  // Out of the class trees and placed again (the priority and release paths).
  virtual void replace(Step* step) = 0;
  // Orders to the step's schedd: JOB_FLAGS (4), JOB_PRIO (5), JobNotRun (65).
  virtual void sendJobFlags(Step* step) = 0;
  virtual void sendJobPrio(Step* step) = 0;
  virtual void sendNotRun(Step* step) = 0;
  // ---- users' favoured marks (Update Queues lock held) -----------------------------------
  // The steps of the user's accounting record, class by class, the queued and then the
  // not-queued ones (one reference each); the record is made for a user without one. The
  // defaults are a model without accounting records: no steps, no mark kept.
  virtual std::vector<Step*> userSteps(const string& user);
  virtual bool userOrdered(const string& user);
  virtual void setUserOrdered(const string& user, bool on);
  // Out of the user x class and group x class queues alone (replace puts it back), for a
  // step whose state keeps it in its other queues.
  virtual void leaveClassQueues(Step* step);
  // ---- the modify command (Update Queues lock and the step's write lock held) ------------
  // Queues the modify order (35) carrying parms to the step's schedd; the order takes its
  // own reference. The default sends nothing.
  virtual void sendModify(Step* step, QvModifyParms* parms);
  // A step the modify changed: an idle one is news to the negotiation, so run classes scanned
  // before look at it again. The default does nothing.
  virtual void stepModified(Step* step);
  // Whether the class admits the user (the group); the defaults ask the configuration.
  virtual bool classAdmitsUser(const string& user, const string& cls);
  virtual bool classAdmitsGroup(const string& group, const string& cls);
  // Points the step at the records of the class its variables now name, takes that class's
  // priority and recomputes its system priority. The default changes nothing more.
  virtual void rebindClass(Step* step);
  // Whether the step would run into a reservation within its wall clock extended by secs.
  // No reservation is known to the default.
  virtual bool overlapsReservation(Step* step, int secs);
  // Out of the hard (hard != 0) or soft wall-clock queue: whether it was there; and back in
  // by its end time. The defaults keep no queue.
  virtual int leaveWallClockQueue(Step* step, int hard);
  virtual void enterWallClockQueue(Step* step, int hard);
  // The step's execution factor changed from before to its current one: a step that gives up
  // 99 lets its machines go, one that takes 99 preempts the other steps on its machines and
  // holds them, and a started step's gang cells are written again. The default changes
  // nothing more.
  virtual void factorChanged(Step* step, int before);
  // Asks for a negotiation cycle once the command's locks are gone.
  virtual void wantCycle() = 0;
  // Turns a wanted cycle into a post to the negotiation thread (called with no lock held).
  virtual void tapCycle() = 0;

  // The source commands use: the installed one, else the process's negotiator object's
  // (cm::userCmdSource), else one over nothing while there is no such object.
  static CmUserCmdSource& current();
  // Installs s (not owned; null puts the negotiator's back).
  static void TEST_install(CmUserCmdSource* s);
};

// The source over a negotiator object's indexes: the object owns one over itself
// (cm::userCmdSource), which current() hands out while that object is the process's. Built
// over null it is a source over nothing: lookups find nothing and the step changes leave the
// step as it is (terminate, dequeue, requeue and Not Run log "<change> is not built").
class CmUserCmdNegotiator : public CmUserCmdSource {
 public:
  // owner is not owned and outlives this source (its own member), or null.
  explicit CmUserCmdNegotiator(cm* owner) : cm_(owner) {}
  std::vector<Step*> allSteps() override;
  Step* findStep(const string& id) override;
  bool jobSteps(const string& id, std::vector<Step*>& out) override;
  bool scheddSteps(const string& name, std::vector<Step*>& out) override;
  std::vector<QvMachine*> machines() override;
  bool isScheddMachine(const string& name) override;
  Context* clusterRecord() override;
  std::vector<int64_t> floatingAvailable() override;
  int schedulerType() override;
  void lockQueues(const char* who) override;
  void unlockQueues(const char* who) override;
  void terminate(Step* step, const string& user) override;
  void dequeue(Step* step) override;
  void requeue(Step* step) override;
  void replace(Step* step) override;
  void sendJobFlags(Step* step) override;
  void sendJobPrio(Step* step) override;
  void sendNotRun(Step* step) override;
  std::vector<Step*> userSteps(const string& user) override;
  bool userOrdered(const string& user) override;
  void setUserOrdered(const string& user, bool on) override;
  void leaveClassQueues(Step* step) override;
  void sendModify(Step* step, QvModifyParms* parms) override;
  void stepModified(Step* step) override;
  void rebindClass(Step* step) override;
  bool overlapsReservation(Step* step, int secs) override;
  int leaveWallClockQueue(Step* step, int hard) override;
  void enterWallClockQueue(Step* step, int hard) override;
  void factorChanged(Step* step, int before) override;
  void wantCycle() override;
  void tapCycle() override;

 private:
  cm* const cm_;
};

#endif
