// StartupMail: the mail that tells a step's owner that the step's master task has started.
//
// Whether it is sent depends on the step's notification setting and tracker program
// (wantsStartupMail); the header (startupMailHeader) is the same for every kind of step, the
// lines after it are the step manager's (a serial step adds its executable, the step type and
// this machine). Jobs from another cluster would be mailed through that cluster, which is not
// built: every start-up mail goes to the local owner (or the step's notify user).
//
// Thread safety: stateless; the starter's one thread builds and sends each mail.
#ifndef QV_STARTER_STARTUPMAIL_H
#define QV_STARTER_STARTUPMAIL_H

#include "lib/string.h"

#include <vector>

class Job;
class Mailer;
class Step;
class StepVars;

namespace startup_mail {

// True when the start of the master task is mailed: never for a step with a tracker program
// (the schedd runs the tracker instead); otherwise for notification "always" and "start",
// and for "error" only when the user's credentials were a problem (credentialProblem).
bool wantsStartupMail(const StepVars& vars, bool credentialProblem);

// Starts mail for step of job: the recipient (the step's notify user with no host, else the
// job's owner at the submitting host), the job's name as subject, and the header lines up to
// the submission time. The number of recipients kept (0: the mail cannot be sent).
int startupMailHeader(const Job& job, Step& step, Mailer& mail);

// The lines a serial step adds after the header: executable, step type, this machine's name,
// architecture and operating system.
void serialStartupBody(Mailer& mail, const string& executable, const string& machine, const string& arch,
                       const string& opsys);

// The lines a parallel step adds after the header: the master task's executable, the step
// type, the number of tasks and the host of each task, one line each.
void parallelStartupBody(Mailer& mail, const string& executable, const std::vector<string>& hostList);

}  // namespace startup_mail

#endif
