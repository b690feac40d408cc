#include "schedd/QmJob.h"

#include <cctype>
#include <cstdio>

#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/ClusterInfo.h"
#include "qvapi/model/Step.h"
#include "schedd/QmDaemon.h"
#include "schedd/UserProxyProcess.h"

std::atomic<int> QmJob::TEST_live{0};

QmJob::QmJob() { TEST_live++; }

QmJob::~QmJob() { TEST_live--; }

Context* QmJob::createQmJob() { return new QmJob(); }

int QmJob::jobNotification() {
  StepList& steps = stepList();
  for (int i = 0; i < steps.size(); i++) {
    Step* s = steps.step(i);
    if (s == nullptr) continue;
    int n = s->stepVars().notification;
    if (n != StepVars::NOTIFY_ERROR && n != StepVars::NOTIFY_NEVER) return 1;
  }
  return 0;
}

int QmJob::copyLocalClusterInputFiles(Process* /*proxy*/, string& text) {
  if (clusterInputFiles.count() == 0) return 0;
  text = "copying cluster input files is not built yet\n";
  dprintfx(D_ALWAYS, "(CONVOY) %s: job %s: %s", __PRETTY_FUNCTION__, id().c_str(), text.c_str());
  return -1;
}

void QmJob::deleteClusterFiles(string& text) {
  if ((clusterFileFlags & (CF_INPUT_COPIES | CF_OUTPUT_COPIES)) == 0) return;
  text = "removing cluster file copies is not built yet\n";
  dprintfx(D_ALWAYS, "(CONVOY) %s: job %s: %s", __PRETTY_FUNCTION__, id().c_str(), text.c_str());
}

namespace {
constexpr size_t kMaxParseArgument = 1023;

bool usableField(const string& v) {
  if (v.length() == 0) return false;
  for (const char* p = v.c_str(); *p != '\0'; ++p)
    if (std::isspace(static_cast<unsigned char>(*p))) return false;
  return true;
}
}  // namespace

int QmJob::startUserProxy(QmDaemon& daemon, string& msg, UserProxyProcess*& proxy, const char* fileMode) {
  QmDaemon* d = &daemon;
  QvMachine* self = d->localMachine();
  const string spool = d->spool();
  const string bin = self != nullptr ? self->bin() : string();
  const string host = self != nullptr ? self->name() : string();
  return startUserProxy(spool.c_str(), bin.c_str(), host.c_str(), msg, proxy, fileMode, d);
}

int QmJob::startUserProxy(const char* spoolDir, const char* binDir, const char* hostName, string& msg,
                          UserProxyProcess*& proxy, const char* fileMode, QmDaemon* daemon) {
  const char* fn = "startUserProxy";
  proxy = nullptr;
  ClusterInfo* ci = clusterInfo();
  if (ci == nullptr || credential() == nullptr) {
    dprintfToBuf(msg, D_ALWAYS | D_NOHEADER, "%s: job %s has no %s; it cannot be parsed again.\n", fn, id().c_str(),
                 ci == nullptr ? "cluster information" : "owner credential");
    dprintfx(D_ALWAYS, "(CONVOY) %s", msg.c_str());
    return -2;
  }
  char jcfPath[4096];
  std::snprintf(jcfPath, sizeof jcfPath, "%s/job%06d.jcf", spoolDir, queueKey);

  // The proxy splits the argument at white space, so each field must be one word.
  const bool filesFollow = clusterInputFiles.count() > 0;
  const string steps(stepList().size());
  const string number(this->number());
  struct Field {
    const char* what;
    string value;
  };
  const Field fields[] = {{"submit directory", string(submitDir.c_str())},
                          {"job number", number},
                          {"submitting Schedd", ci->submittingSchedd},
                          {"step count", steps},
                          {"executable", executables.empty() ? string() : executables.front()},
                          {"file mode", string(fileMode != nullptr ? fileMode : "")}};
  const int nFields = filesFollow ? 6 : 5;
  string args("-p");
  const char* bad = nullptr;
  for (int i = 0; i < nFields; i++) {
    if (!usableField(fields[i].value)) bad = fields[i].what;
    args += " ";
    args += fields[i].value;
  }
  if (bad == nullptr && static_cast<size_t>(args.length()) > kMaxParseArgument) bad = "parse argument";
  dprintfx(D_CONVOY, "(CONVOY) startUserProxy: Creating UserProxyProcess args_ptr = %s and calling spawnChild.\n",
           args.c_str());

  proxy = new UserProxyProcess(credential(), binDir, hostName, msg, args.c_str());
  proxy->get_ref();
  // The re-parse restores each step's saved task variables from the daemon's step records.
  if (daemon != nullptr)
    proxy->setStepRecordLookup(
        [daemon](Step* step) { return daemon->findStep(step, "UserProxyProcess::getJobObject"); });
  if (bad != nullptr) {
    dprintfToBuf(msg, D_ALWAYS | D_NLS | D_NOHEADER, 56, 51,
                 "%s2539-876 The Schedd on %s cannot start the qvuserproxy process.\n", "", hostName);
    string line;
    dprintfToBuf(line, D_ALWAYS | D_NOHEADER,
                 "The %s of job %s is empty, holds white space or makes the parse argument longer than %d "
                 "characters.\n",
                 bad, id().c_str(), static_cast<int>(kMaxParseArgument));
    msg += line;
    dprintfx(D_ALWAYS, "(CONVOY) %s: %s", fn, msg.c_str());
    return -2;
  }
  int rc = proxy->spawnChild();
  if (rc == 0) rc = proxy->mergeJobObjects(jcfPath, filesFollow, *this);
  return rc;
}
