#include "schedd/ScheddTracker.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "qvapi/base/Clock.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepState.h"
#include "qvapi/process/ArgList.h"
#include "qvapi/process/ChildWrite.h"
#include "qvapi/thread/Thread.h"
#include "schedd/ScheddNotify.h"
#include "schedd/ScheddStep.h"

namespace {

std::atomic<ScheddTracker::ThreadStarter> g_starter{nullptr};

string ownerOf(ScheddStep* s) {
  Job* job = s->step->job();
  return job != nullptr && job->credential() != nullptr ? job->credential()->userName : string();
}

struct TrackerRun {
  ScheddStep* step;
  int state;
};

void trackerThread(void* arg) {
  auto* run = static_cast<TrackerRun*>(arg);
  ScheddTracker::trackerProcess(run->step, run->state);
  run->step->rel_stepRef("static void QmDaemon::trackerThread(void*)");
  delete run;
}

// What the Globus child needs; filled in the parent, read in the child with system calls only.
struct GlobusWrite {
  const char* path;
  const char* line;
  size_t length;
};

// Child body: 0 written, 1 refused.
int appendGlobusLine(void* arg) {
  const auto* w = static_cast<const GlobusWrite*>(arg);
  int fd = ::open(w->path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return 1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return 1;
  }
  ssize_t n = ::write(fd, w->line, w->length);
  ::close(fd);
  return n == static_cast<ssize_t>(w->length) ? 0 : 1;
}

}  // namespace

// ---- TrackerProcess ---------------------------------------------------------------------------

int TrackerProcess::prepare(const char* owner) {
  userName = owner != nullptr ? owner : "";
  flags_ = ChildIdentity::CREDENTIALS;
  int rc = ChildIdentity::prepare(owner, identity_);
  lookupError_ = rc < 0 ? -rc : 0;
  if (rc != 0) return rc;
  if (geteuid() == 0) return 0;
  // Without root the child can only be what the schedd already is; for anyone else it would
  // have to regain root, which fails in the child.
  if (identity_.uid != geteuid()) return -EPERM;
  flags_ = 0;
  return 0;
}

int TrackerProcess::initialize() {
  char num[24];
  if (::dup2(2, 1) < 0) return 126;
  if (flags_ == 0) return 0;  // already the owner
  if (geteuid() != 0 && seteuid(0) != 0) {
    childWrite(2, "Error: cannot set uid to 0. errno = ", childNumber(errno, num), "\n");
    return -1;
  }
  int err = lookupError_;
  if (err == 0 && identity_.applyInChild(flags_) != 0) err = errno;
  if (err != 0) {
    childWrite(2, "Error: cannot set user to ", userName.c_str(), ". errno = ", childNumber(err, num), "\n");
    return -1;
  }
  return 0;
}

void TrackerProcess::exec_failure() {
  char num[24];
  const int err = errno;
  // strerrordesc_np reads a static table: safe between fork and exec.
  const char* text = strerrordesc_np(err);
  childWrite(2, "Error: exec of monitor process failed. errno = ", childNumber(err, num), " (",
             text != nullptr ? text : "unknown error", ")\n");
}

// ---- tracker ----------------------------------------------------------------------------------

void ScheddTracker::TEST_setThreadStarter(ThreadStarter starter) { g_starter.store(starter); }

void ScheddTracker::invokeTracker(ScheddStep* s, int state) {
  auto* run = new TrackerRun{s, state};
  s->get_stepRef(QV_FUNC);
  ThreadStarter starter = g_starter.load();
  const int rc = starter != nullptr ? starter(&trackerThread, run)
                                    : Thread::start(ThreadAttrs{}, &trackerThread, run, 0, "QmDaemon::trackerThread");
  if (rc == Thread::NO_THREAD) {
    // No thread is made in a single-threaded process: the tracker runs here.
    trackerThread(run);
    return;
  }
  if (rc < 0) {
    dprintfx(D_ALWAYS, "Cannot start new thread to run tracker for %s. rc = %d.\n", s->stepId.c_str(), rc);
    s->rel_stepRef(QV_FUNC);
    delete run;
  }
}

int ScheddTracker::trackerProcess(ScheddStep* s, int state) {
  const char* fn = QV_FUNC;
  Step* st = s->step;
  const string program = st->stepVars().tracker;
  const string owner = ownerOf(s);
  TrackerProcess p;
  p.setManaged(false);
  if (p.prepare(owner.c_str()) != 0) {
    dprintfx(D_ALWAYS, "%s: Unable to spawn tracker process(%s).\n", fn, program.c_str());
    return -1;
  }
  string code;
  code.sprintf("%d", st->completionCode);
  const string stateName = step_state::name(state);
  ArgList args;
  const string* const list[] = {&program, &s->stepId, &st->stepVars().rare().trackerArg, &stateName, &code};
  for (const string* a : list) {
    if (args.add(a->c_str()) < 0) {
      dprintfx(D_ALWAYS, "%s: Unable to prepare arguments for tracker process(%s).\n", fn, program.c_str());
      return -1;
    }
  }
  int fds[3] = {-1, -1, -1};
  if (p.open(nullptr, fds, program.c_str(), args.argv()) != 0) {
    dprintfx(D_ALWAYS, "%s: Unable to spawn tracker process(%s).\n", fn, program.c_str());
    return -1;
  }
  dprintfx(D_SCHEDD, "invokeTracker: invoked program %s for %s with state %s and completion code %s.\n",
           program.c_str(), s->stepId.c_str(), stateName.c_str(), code.c_str());
  ::close(fds[0]);
  ::close(fds[1]);
  char buf[kChunk + 1];
  bool first = true;
  for (;;) {
    ssize_t n = ::read(fds[2], buf, kChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf[n] = '\0';
    if (first) dprintfx(D_ALWAYS, "Output from monitor program:\n");
    first = false;
    dprintfx(D_ALWAYS | D_NOHEADER, "\t%s", buf);
  }
  ::close(fds[2]);
  p.wait();
  return 0;
}

// ---- Globus -----------------------------------------------------------------------------------

string ScheddTracker::globusLogPath(const std::vector<string>& settings) {
  if (settings.size() < 2 || settings[0] != "GLOBUS_NOTIFY_USER=YES") return string();
  const char* v = strchr(settings[1].c_str(), '=');
  return v != nullptr ? string(v + 1) : string();
}

int ScheddTracker::writeGlobusLogFile(const string& path, ScheddStep* s, int state) {
  Step* st = s->step;
  TrackerProcess who;
  const string owner = ownerOf(s);
  // A relative path would name a file wherever the child happens to stand.
  if (path.length() == 0 || path.c_str()[0] != '/' || who.prepare(owner.c_str()) != 0) {
    dprintfx(D_ALWAYS, "Cannot open globus Qorvane log file for %s.\n", s->stepId.c_str());
    return 0;
  }
  string line;
  line.sprintf("001;%d;%s;%d;%d\n", static_cast<int>(qv_time()), s->stepId.c_str(),
               ScheddNotify::globusStateCode(state), (st->completionCode >> 8) & 0xff);
  GlobusWrite w{path.c_str(), line.c_str(), static_cast<size_t>(line.length())};
  if (Process::runAsUser(who.identity(), who.flags(), &appendGlobusLine, &w) != 0) {
    dprintfx(D_ALWAYS, "Cannot open globus Qorvane log file for %s.\n", s->stepId.c_str());
    return 0;
  }
  return 1;
}
