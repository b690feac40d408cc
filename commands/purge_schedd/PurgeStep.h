// The purge tool's records: one PurgeStep per job step being purged, with one PurgeMachine
// status per machine the step ran on, and the pieces of the run that need no network (the
// step ids a machine reports for a schedd, the mail text, the report text).
//
// Thread safety: plain records; PurgeSchedd guards every PurgeStep with its own lock.
#ifndef QV_COMMANDS_PURGE_SCHEDD_PURGESTEP_H
#define QV_COMMANDS_PURGE_SCHEDD_PURGESTEP_H

#include <cstdint>
#include <string>
#include <vector>

class Mailer;
class Step;

// The step's status on one machine.
struct PurgeMachineStatus {
  enum Code { kNone = 0, kPurgeOutstanding = 1, kCompleted = 11, kRemoved = 13 };
  std::string name;
  int code = kNone;
  int64_t startTime = 0;
  bool unconfirmed = false;  // a purge order went out and no startd answer settled it
};

struct PurgeStep {
  enum State { kWaiting, kCompleting, kRemoved };

  std::string id;  // <schedd host>.<job>.<step>
  int jobNumber = 0;
  int stepNumber = 0;
  bool reconstructed = false;  // built from machine reports: no mail
  std::vector<PurgeMachineStatus> machines;
  State state = kWaiting;
  int64_t startTime = 0;
  int64_t completionTime = 0;
  int rmOutstanding = 0;  // file-removal orders not yet done

  // What the owner's mail says (from the central manager's job record).
  bool apiJob = false;
  int notification = 3;  // never, until the job record says otherwise
  std::string notifyUser, owner, submitHost, jobName;
  bool hasMasterTask = false;
  std::string executable, arguments;
  int dispatchCount = 0;
  int64_t submitTime = 0;
  bool completedState = false;  // the step had completed when the purge found it

  PurgeMachineStatus* machine(const std::string& name);
  // Whether every machine is removed.
  bool allRemoved() const;
};

// Builds the record of a step of the central manager's job answer.
PurgeStep purgeStepFrom(Step& step);

// The "<job>.<step>" parts of the reported step ids that were scheduled from target, in
// order: hostA.5.0 gives "5.0" for hostA, hostAB.7.0 gives nothing.
std::vector<std::string> targetStepIds(const std::vector<std::string>& reported, const std::string& target);

// "%25s %3d %02d:%02d:%02d\n" of the label and the seconds split into days and a clock.
std::string mailFormatTime(const char* label, int64_t seconds);

// The completion body of the owner's mail.
void mailJobCompletion(const PurgeStep& step, Mailer& mail);

// The report that ends a purge run.
std::string purgeReport(const std::vector<PurgeStep>& steps, const std::string& target);

#endif
