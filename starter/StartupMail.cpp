#include "starter/StartupMail.h"

#include <time.h>

#include "qvapi/log/dprintf.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/process/Mailer.h"

namespace startup_mail {

namespace {

constexpr uint64_t kMail = D_ALWAYS | D_NOHEADER | D_NLS;

void line(Mailer& mail, int number, const char* fmt, const char* value) {
  string text;
  dprintfToBuf(text, kMail, 20, number, fmt, value);
  mail.append_line("%s\n", text.c_str());
}

void labelled(Mailer& mail, int number, const char* label, const char* value) {
  string text;
  dprintfToBuf(text, kMail, 20, number, "%s", label);
  mail.append_line("%18s %s\n", text.c_str(), value);
}

}  // namespace

bool wantsStartupMail(const StepVars& vars, bool credentialProblem) {
  if (vars.tracker.length() > 0) return false;
  switch (vars.notification) {
    case StepVars::NOTIFY_ALWAYS:
    case StepVars::NOTIFY_START: return true;
    case StepVars::NOTIFY_ERROR: return credentialProblem;
    default: return false;
  }
}

int startupMailHeader(const Job& job, Step& step, Mailer& mail) {
  const StepVars& v = step.stepVars();
  const Credential* c = job.credential();
  int kept = 0;
  if (v.notifyUser.length() == 0)
    kept = mail.initialize(c != nullptr ? c->userName.c_str() : "", job.submitHost.c_str(), job.name.c_str());
  else
    kept = mail.initialize(v.notifyUser.c_str(), "", job.name.c_str());
  line(mail, 1, "\nQorvane Job Step: %s", step.name().c_str());
  line(mail, 2, "Your job step, \"%s\" has started.\n", step.id().c_str());
  string info;
  dprintfToBuf(info, kMail, 20, 3, "Starter Information:");
  mail.append_line("%s\n", info.c_str());
  char when[64];
  time_t t = static_cast<time_t>(job.queueDate);
  if (ctime_r(&t, when) == nullptr) snprintf(when, sizeof when, "?\n");
  string label;
  dprintfToBuf(label, kMail, 20, 4, "Submitted:");
  mail.append_line("%18s %s", label.c_str(), when);
  return kept;
}

void serialStartupBody(Mailer& mail, const string& executable, const string& machine, const string& arch,
                       const string& opsys) {
  labelled(mail, 5, "Executable:", executable.c_str());
  labelled(mail, 6, "Job Step Type:", "NonParallel");
  labelled(mail, 7, "Machine Name:", machine.c_str());
  labelled(mail, 8, "Architecture:", arch.c_str());
  labelled(mail, 9, "Operating System:", opsys.c_str());
}

void parallelStartupBody(Mailer& mail, const string& executable, const std::vector<string>& hostList) {
  labelled(mail, 5, "Executable:", executable.c_str());
  labelled(mail, 6, "Job Step Type:", "Parallel");
  string label;
  dprintfToBuf(label, kMail, 20, 45, "%s", "Number of Tasks:");
  mail.append_line("%18s %d\n", label.c_str(), static_cast<int>(hostList.size()));
  string hosts;
  dprintfToBuf(hosts, kMail, 20, 46, "%s", "Host Name:");
  mail.append_line("%-30.30s\n", hosts.c_str());
  mail.append_line("%-30.30s\n", "------------------------------");
  for (const string& h : hostList) mail.append_line("%-30s\n", h.c_str());
}

}  // namespace startup_mail
