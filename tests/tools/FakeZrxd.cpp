#include "tests/tools/FakeZrxd.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include "qvapi/base/hostname.h"
#include "qvapi/platform/TaskInstPidUpdate.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/transaction/OutboundTransAction.h"

extern char** environ;

namespace FakeZrxd {

namespace {

// A positive decimal int, or -1.
int positive(const char* s) {
  char* end = nullptr;
  errno = 0;
  long v = strtol(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0' || v <= 0 || v > 2147483647L) return -1;
  return static_cast<int>(v);
}

}  // namespace

int parseArgs(int argc, char** argv, FakeZrxdOptions& out, string& why) {
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; i++) {
    const char* a = argv[i];
    if (strcmp(a, "--") == 0) {
      i++;
      break;
    }
    bool known = strcmp(a, "-x") == 0 || strcmp(a, "-H") == 0 || strcmp(a, "-r") == 0;
    if (!known || i + 1 >= argc) {
      why.sprintf("bad option %s", a);
      return -1;
    }
    const char* v = argv[++i];
    if (a[1] == 'x') {
      out.command = v;
    } else if (a[1] == 'H') {
      out.host = v;
    } else if ((out.retryDelayMs = positive(v)) < 0) {
      why.sprintf("-r %s is not a positive number of milliseconds", v);
      return -1;
    }
  }
  for (; i < argc; i++) {
    int pid = positive(argv[i]);
    if (pid < 0) {
      why.sprintf("%s is not a process id", argv[i]);
      return -1;
    }
    out.pids.push_back(pid);
  }
  if (out.pids.empty() && out.command.length() == 0) {
    why = "no process id and no command";
    return -1;
  }
  return 0;
}

void configure(Authenticator& auth, const FakeZrxdOptions& o) {
  MachineQueueSettings s = MachineQueue::settings();
  s.authenticator = &auth;
  s.senderCode = kOriginTool;
  s.senderHost = o.host.length() > 0 ? o.host : OfficialHostname();
  s.localHost = s.senderHost;
  if (o.retryDelayMs > 0) s.retryDelayMs = o.retryDelayMs;
  MachineQueue::setSettings(s);
  OutboundTransAction::setDefaultOrigin(kOriginTool);
}

int run(const FakeZrxdOptions& o, string& why) {
  std::vector<int> pids = o.pids;
  pid_t task = -1;
  if (o.command.length() > 0) {
    char sh[] = "/bin/sh";
    char dashC[] = "-c";
    string cmd = o.command;
    char* args[] = {sh, dashC, const_cast<char*>(cmd.c_str()), nullptr};
    int rc = posix_spawn(&task, sh, nullptr, nullptr, args, environ);
    if (rc != 0) {
      why.sprintf("cannot start %s: %s", cmd.c_str(), strerror(rc));
      return NOT_DELIVERED;
    }
    pids.push_back(static_cast<int>(task));
  }
  int sent = qv_task_inst_pid_update(pids.data(), static_cast<int>(pids.size()));
  if (sent != 0) why = "the starter did not acknowledge the process ids";
  if (task < 0) return sent == 0 ? OK : NOT_DELIVERED;

  // The task runs on whether or not the starter heard of it, as under the real daemon.
  int status = 0;
  while (waitpid(task, &status, 0) < 0) {
    if (errno != EINTR) {
      why.sprintf("cannot wait for the task: %s", strerror(errno));
      return NOT_DELIVERED;
    }
  }
  if (sent != 0) return NOT_DELIVERED;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace FakeZrxd
