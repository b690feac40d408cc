#include "commands/purge_schedd/PurgeStep.h"

#include <stdio.h>
#include <time.h>

#include "qvapi/model/Credential.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/Task.h"
#include "qvapi/process/Mailer.h"

PurgeMachineStatus* PurgeStep::machine(const std::string& name) {
  for (PurgeMachineStatus& m : machines)
    if (m.name == name) return &m;
  return nullptr;
}

bool PurgeStep::allRemoved() const {
  for (const PurgeMachineStatus& m : machines)
    if (m.code != PurgeMachineStatus::kRemoved) return false;
  return true;
}

PurgeStep purgeStepFrom(Step& step) {
  PurgeStep p;
  p.id = step.id().c_str();
  p.stepNumber = step.number();
  p.startTime = step.startTime;
  p.dispatchCount = step.dispatchCount;
  p.completedState = step.state() == STATE_COMPLETED;
  p.notification = step.stepVars().notification;
  p.notifyUser = step.stepVars().notifyUser.c_str();
  if (Task* t = step.masterTask()) {
    p.hasMasterTask = true;
    p.executable = t->taskVars().executable.c_str();
    p.arguments = t->taskVars().arguments.c_str();
  }
  if (Job* j = step.job()) {
    p.jobNumber = j->number();
    p.apiJob = j->interfaceFlag == 1;
    p.submitHost = j->submitHost.c_str();
    p.jobName = j->name.c_str();
    p.submitTime = j->queueDate;
    if (Credential* c = j->credential()) p.owner = c->userName.c_str();
  }
  for (int i = 0; i < step.machineStatusList.count(); i++) {
    Status* s = step.machineStatusList.at(i);
    if (s == nullptr || s->machine().length() == 0 || p.machine(s->machine().c_str()) != nullptr) continue;
    PurgeMachineStatus m;
    m.name = s->machine().c_str();
    m.startTime = s->startTime();
    p.machines.push_back(m);
  }
  return p;
}

std::vector<std::string> targetStepIds(const std::vector<std::string>& reported, const std::string& target) {
  std::vector<std::string> ids;
  const std::string prefix = target + ".";
  for (const std::string& r : reported)
    if (r.size() > prefix.size() && r.compare(0, prefix.size(), prefix) == 0) ids.push_back(r.substr(prefix.size()));
  return ids;
}

std::string mailFormatTime(const char* label, int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const int days = static_cast<int>(seconds / 86400);
  const int64_t rest = seconds % 86400;
  char line[128];
  snprintf(line, sizeof line, "%25s %3d %02d:%02d:%02d\n", label, days, static_cast<int>(rest / 3600),
           static_cast<int>(rest % 3600 / 60), static_cast<int>(rest % 60));
  return line;
}

namespace {

// The standard ctime form, newline included.
std::string ctimeText(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  char buf[64];
  if (ctime_r(&tt, buf) == nullptr) return "\n";
  return buf;
}

}  // namespace

void mailJobCompletion(const PurgeStep& step, Mailer& mail) {
  if (step.hasMasterTask) {
    mail.append_line("\nQorvane Job Step: %s\n", step.id.c_str());
    mail.append_line("\tExecutable: %s\n", step.executable.c_str());
    mail.append_line("\tExecutable arguments: %s\n", step.arguments.c_str());
  } else {
    mail.append_line("\nInteractive Qorvane Job Step: %s\n", step.id.c_str());
  }
  mail.append_line("This job step was dispatched to run %d time(s).\n", step.dispatchCount);
  mail.append_line("Submitted at: %s", ctimeText(step.submitTime).c_str());
  if (step.startTime > 0) mail.append_line("Started at: %s", ctimeText(step.startTime).c_str());
  std::string completed = ctimeText(step.completionTime);
  completed.pop_back();
  mail.append_line("The job step was canceled by %s at: %s\n", "the Qorvane administrator", completed.c_str());
  if (step.completionTime > 0) {
    mail.append_line(step.completedState ? "Completed at: %s" : "Exited at: %s",
                     ctimeText(step.completionTime).c_str());
    mail.append(mailFormatTime("Real Time:", step.completionTime - step.submitTime).c_str());
  }
}

std::string purgeReport(const std::vector<PurgeStep>& steps, const std::string& target) {
  std::string out;
  char line[1024];
  if (steps.size() == 1)
    snprintf(line, sizeof line, "\nThe following job step, which was scheduled from %s, was purged:\n", target.c_str());
  else
    snprintf(line, sizeof line, "\nThe following %d job steps, which were scheduled from %s, were purged:\n",
             static_cast<int>(steps.size()), target.c_str());
  out += line;
  for (const PurgeStep& s : steps) {
    if (s.machines.empty()) {
      out += "\t" + s.id + "\n";
      continue;
    }
    out += "\t" + s.id + " was running on the following nodes:\n";
    for (const PurgeMachineStatus& m : s.machines)
      out += "\t\t" + m.name + (m.unconfirmed ? " - PURGE NOT CONFIRMED\n" : "\n");
  }
  return out;
}
