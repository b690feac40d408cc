// The startd's transactions bound to one step: those it sends the step's starter over the
// starter's Unix socket (JobStep 128, JobLimit 78, InitiateExec 64, CompleteJob 89, Preempt 95,
// Unpreempt 96, Ping 75, SendJobStep 88) and those it sends the step's schedd or the purge
// tool (JobStatus 63, AcctUpdate 60, SendJobObject 115). Each holds a reference on its step from construction to destruction.
//
// Retry rules (reInit after a failed attempt): JobStep and JobLimit up to four attempts in
// all and none while shutting down; Preempt and Unpreempt four attempts; InitiateExec vacates
// the step and CompleteJob terminates it instead of trying again; JobStatus is tried again
// while the step is active, or has ended and this is its final status (a status for the
// purge tool at most four times); AcctUpdate only when it carries a final status; Ping,
// SendJobStep and SendJobObject never.
//
// Thread safety: each object is owned by the queue thread that runs it; the step is reached
// under its own locks.
#ifndef QV_STARTD_STARTDSTEPOUTBOUND_H
#define QV_STARTD_STARTDSTEPOUTBOUND_H

#include <memory>

#include "lib/string.h"
#include "qvapi/model/Limits.h"
#include "qvapi/model/Status.h"
#include "qvapi/thread/Semaphore.h"
#include "qvapi/transaction/OutboundTransAction.h"

class StartdStep;

class StartdOutboundTransaction : public OutboundTransAction {
 public:
  StartdOutboundTransaction(int number, StartdStep* step);
  ~StartdOutboundTransaction() override;
  StartdStep* step() const { return step_; }
  // How many of these transactions exist (queued, being sent, or held by their builder).
  static int liveCount();
  // Waits, at most ms on the installed clock, until none exists: the shutdown lets every
  // queued one have its attempt. Returns whether none is left.
  static bool awaitNoneLive(int64_t ms);

 protected:
  StartdStep* step_;
};

// Sends step's job to a starter over stream: the job under route, the end of the record, then
// the starter's acknowledgement, which marks the step DELIVERED. Holds the step's write lock
// throughout; who names the caller in its lock and log labels. Returns the stream status
// (non-zero when the starter acknowledged).
int handJobToStarter(QvStream& stream, StartdStep* step, unsigned route, const char* who);

// 128: hands a prestarted starter its step's job; the acknowledgement marks it delivered.
class JobStepOutboundTransaction : public StartdOutboundTransaction {
 public:
  explicit JobStepOutboundTransaction(StartdStep* step) : StartdOutboundTransaction(tx::JobStepCmd, step) {}
  void do_command() override;
  int reInit(int attempts) override;

 private:
  int retryCount_ = 0;
};

// 78: a limit type and the limit; no answer.
class JobLimitOutboundTransaction : public StartdOutboundTransaction {
 public:
  JobLimitOutboundTransaction(StartdStep* step, int type, const QvLimit& limit);
  void do_command() override;
  int reInit(int attempts) override;

 private:
  QvLimit limit_;
  int type_;
  int retryCount_ = 0;
};

// 64, 89, 95 and 96: an order with no body and no answer.
class StarterOrderOutboundTransaction : public StartdOutboundTransaction {
 public:
  StarterOrderOutboundTransaction(int number, StartdStep* step) : StartdOutboundTransaction(number, step) {}
  void do_command() override;
  int reInit(int attempts) override;

 private:
  int budget_ = 3;
};

// 75: asks a rebuilt step's starter whether it is alive; one attempt. The answer lets the
// step go on with that starter, no answer ends or recovers it. done is released when the
// transaction is destroyed, after its attempt.
class PingOutboundTransaction : public StartdOutboundTransaction {
 public:
  PingOutboundTransaction(StartdStep* step, Semaphore* done) : StartdOutboundTransaction(tx::Ping, step), done_(done) {}
  ~PingOutboundTransaction() override;
  void do_command() override;
  int reInit(int attempts) override;

 private:
  Semaphore* done_;
};

// 88: asks a living starter for the whole step when its status file did not rebuild; one
// attempt. The step the starter sends is listed in place of the old one, with the starter's
// pid; without an answer the old step is listed and ends as a failed recovery. done is
// released when the transaction is destroyed.
class SendJobOutboundTransaction : public StartdOutboundTransaction {
 public:
  SendJobOutboundTransaction(StartdStep* step, Semaphore* done)
      : StartdOutboundTransaction(tx::SendJobStepCmd, step), done_(done) {}
  ~SendJobOutboundTransaction() override;
  void do_command() override;
  int reInit(int attempts) override;

 private:
  Semaphore* done_;
  bool inserted_ = false;
};

// 115: asks the schedd for the job of a step rebuilt without a starter (gang scheduling); one
// attempt. The step the schedd sends is listed in place of the rebuilt one; a refusal (0) or
// no answer lists the rebuilt step as a failed recovery. done is released when the
// transaction is destroyed.
class SendJobObjectOutboundTransaction : public StartdOutboundTransaction {
 public:
  SendJobObjectOutboundTransaction(StartdStep* step, Semaphore* done);
  ~SendJobObjectOutboundTransaction() override;
  void do_command() override;
  int reInit(int attempts) override;

 private:
  string stepId_;
  Semaphore* done_;
  bool inserted_ = false;
};

// 63 to the schedd or the purge tool: the step id, the dispatch time and a copy of this
// machine's status made at construction; the answer is one int.
class SendStatusOutboundTransaction : public StartdOutboundTransaction {
 public:
  explicit SendStatusOutboundTransaction(StartdStep* step);
  void do_command() override;
  int reInit(int attempts) override;
  const Status* statusCopy() const { return status_copy_.get(); }

 private:
  string stepId_;
  int dispatch_ = 0;
  std::unique_ptr<Status> status_copy_;
  int purgePort_ = -1;
  int tries_ = 0;
};

// 60 to the schedd: the step id and a status carrying the usage and a duplicate of the
// step's usage record with its accounting events (usage null: none); the answer is one int.
// Built under the step lock, which guards the usage record.
class AcctUpdateOutboundTransaction : public StartdOutboundTransaction {
 public:
  AcctUpdateOutboundTransaction(StartdStep* step, const Status* status, const DispatchUsage* usage);
  // The periodic totals carry the sampled usage instead of the status's (a copy without a
  // status sends nothing).
  void setUsage(const Rusage& job, const Rusage& starter) {
    if (status_copy_ == nullptr) return;
    status_copy_->taskRusage().setUsage(job.usage());
    status_copy_->starterRusage().setUsage(starter.usage());
  }
  void do_command() override;
  int reInit(int attempts) override;
  const Status* statusCopy() const { return status_copy_.get(); }

 private:
  string stepId_;
  std::unique_ptr<Status> status_copy_;
};

#endif
