/*
 * Runs the qvq binary with "-s" for a remote cluster's request and hands its text back in one
 * string. The step list is first reduced to plain identifiers, which become the child's arguments.
 * The binary and the local account are then checked before the child is spawned under that
 * account. Both output pipes are read against one deadline, and the child is killed if that passes
 * and then reaped.
 */
#include "schedd/QvqsProcess.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

#include "qvapi/base/Clock.h"
#include "qvapi/base/errtext.h"
#include "qvapi/files/SafeOpen.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/process/ArgList.h"
#include "qvapi/process/ChildIdentity.h"
#include "qvapi/process/QorvaProcess.h"
#include "qvapi/thread/Thread.h"
#include "schedd/RemoteParmsTransaction.h"

namespace {

const char* const kFn = "QmDaemon::qvqsProcess";

// The length test comes first so that w[0] exists. A leading '-' is refused because qvq could take
// the word for an option: "alpha.3" passes, "-l" and "a/b" do not.
bool isIdentifier(const string& w) {
  if (w.length() == 0 || w[0] == '-' || w[0] == '.') return false;
  for (int i = 0; i < w.length(); i++) {
    const char c = w[i];
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Never negative, so drain can take exactly 0 as "deadline reached".
int64_t msLeft(int64_t deadline) {
  const int64_t left = deadline - Clock::get().monotonicMs();
  return left > 0 ? left : 0;
}

// Reads both pipes to their ends, each into its own text. false when the deadline came first.
bool drain(int out, int err, int64_t deadline, string& outText, string& errText) {
  bool outOpen = true, errOpen = true;
  while (outOpen || errOpen) {
    const int64_t left = msLeft(deadline);
    if (left == 0) return false;
    // poll ignores a descriptor of -1 and reports no events for it, so a finished pipe keeps its
    // slot and index 0 stays stdout.
    struct pollfd p[2] = {{outOpen ? out : -1, POLLIN, 0}, {errOpen ? err : -1, POLLIN, 0}};
    int n;
    {
      ThreadControlReleaser released;
      // Short slices: the deadline is the injectable clock's, which poll does not see.
      n = poll(p, 2, static_cast<int>(left > 100 ? 100 : left));
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;
    char buf[8192];
    for (int i = 0; i < 2; i++) {
      bool& open = i == 0 ? outOpen : errOpen;
      // Hang-up and error events also lead to a read, since its result is what marks the pipe as
      // finished.
      if (!open || (p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t got = read(i == 0 ? out : err, buf, sizeof buf);
      if (got > 0)
        (i == 0 ? outText : errText) += string(buf, static_cast<int>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN))
        open = false;  // its end, or a failed read: nothing more from this one
    }
  }
  return true;
}

}  // namespace

// A refused word is logged and dropped while the others are kept, in their order.
std::vector<string> qvqsIdentifiers(const string& stepList) {
  ArgList words;
  words.make(stepList.c_str());
  std::vector<string> ids;
  for (int i = 0; i < words.count(); i++) {
    const string w = words.arg(i);
    if (isIdentifier(w))
      ids.push_back(w);
    else
      dprintfx(D_ALWAYS, "(CONVOY) %s: \"%s\" is not a job or step identifier; it is not passed to qvq.\n", kFn,
               w.c_str());
  }
  return ids;
}

// Returns ArgList's negative code, -1 when the binary is not accessible, 1 when the child could
// not be started, and 0 once it ran, even if it was killed or exited with an error. Callers learn
// of those from output alone.
int qvqsProcess(const QvqsRun& run, const string& stepList, const string& cluster, string& output) {
  dprintfx(D_CONVOY, "(CONVOY) qvqsProcess entered with cluster = \"%s\" and step list = \"%s\"\n", cluster.c_str(),
           stepList.c_str());
  output = "";
  const string path = run.binDir + "/qvq";
  ArgList args;
  // Each later add runs only while built is positive, so the first failing code survives to be
  // reported and returned.
  int built = args.add(path.c_str());
  if (built > 0) built = args.add("-s");
  for (const string& id : qvqsIdentifiers(stepList))
    if (built > 0) built = args.add(id.c_str());
  string line = path + " -s";
  // Starts at 2 because arguments 0 and 1, the path and "-s", are already in line. This text
  // serves messages only; the child gets args.argv().
  for (int i = 2; i < args.count(); i++) line += string(" ") + args.arg(i);
  if (built < 0) {
    dprintfToBuf(output, kRemoteMessage, 56, 8,
                 "%1$s2539-833 The ArgList creation returned the error %2$d while creating the argument list to "
                 "process the remote qvq command: %3$s. The qvq -s command failed for the remote node in cluster "
                 "%4$s.\n",
                 "qvq: ", built, line.c_str(), cluster.c_str());
    dprintfx(D_ALWAYS, "(CONVOY) %s: %s", kFn, output.c_str());
    return built;
  }
  // Existence, read and execute permission, in that order. errno is copied at once because later
  // calls may change it.
  for (int mode : {0, 4, 1}) {
    if (qv_accessx(path.c_str(), mode, QV_ACC_ALL) == 0) continue;
    const int err = errno;
    char buf[128];
    qv_linux_strerror_r(err, buf, sizeof buf);
    dprintfToBuf(output, kRemoteMessage, 56, 9,
                 "%1$s2539-834 The Schedd cannot access the Qorvane qvq binary %2$s. The qvq -s command failed for the "
                 "remote node in cluster %3$s, errno=%4$d [%5$s].\n",
                 "", path.c_str(), cluster.c_str(), err, buf);
    dprintfx(D_ALWAYS, "(CONVOY) %s: %s", kFn, output.c_str());
    return -1;
  }
  // The specific reason goes to the log only; output carries the general text.
  auto cannotStart = [&](const char* why) {
    dprintfToBuf(output, kRemoteMessage, 56, 10,
                 "%1$s2539-835 %2$s was requested on cluster %3$s, but an error occurred invoking the qvq binary.\n",
                 "", line.c_str(), cluster.c_str());
    dprintfx(D_ALWAYS, "(CONVOY) %s: %s: %s", kFn, why, output.c_str());
    return 1;
  };
  ChildIdentity account;
  if (ChildIdentity::prepare(run.user.c_str(), account) != 0) return cannotStart("no such local account");
  // uid 0 is refused even when minUid is 0. With minUid 100, uid 99 is refused and 100 accepted.
  if (account.uid == 0 || static_cast<int>(account.uid) < run.minUid)
    return cannotStart("the account's uid is 0 or below MIN_JOB_UID");
  QorvaProcess p(account);
  p.setManaged(false);
  dprintfx(D_CONVOY, "(CONVOY) qvqsProcess: Invoking qvq as a child process: %s\n", line.c_str());
  int fds[3] = {-1, -1, -1};
  // Taken before the spawn, so start-up time counts. A timeout of 0 or less becomes one second,
  // and the cast precedes the multiplication to keep it from overflowing int.
  const int64_t deadline =
      Clock::get().monotonicMs() + static_cast<int64_t>(run.timeoutSec > 0 ? run.timeoutSec : 1) * 1000;
  if (p.open(nullptr, fds, path.c_str(), args.argv()) != 0) return cannotStart("the spawn failed");
  close(fds[0]);  // the program gets no input
  string outText, errText;
  const bool inTime = drain(fds[1], fds[2], deadline, outText, errText);
  close(fds[1]);
  close(fds[2]);
  int status = 0;
  // The child has not been waited for yet, so its pid cannot have passed to another process.
  if (!inTime) {
    ::kill(p.pid(), SIGKILL);
    dprintfx(D_ALWAYS, "(CONVOY) %s: \"%s\" still ran after %d seconds (CLUSTER_EXIT_TIMEOUT); killed.\n", kFn,
             line.c_str(), run.timeoutSec);
  }
  {
    ThreadControlReleaser released;
    while (waitpid(p.pid(), &status, 0) < 0 && errno == EINTR) {
    }
  }
  // All of stdout precedes all of stderr, whatever order they were written in. Text read before a
  // timeout is kept.
  output = outText + errText;
  if (!inTime) {
    string note;
    note.sprintf("qvq: The qvq -s command on cluster %s was stopped after %d seconds.\n", cluster.c_str(),
                 run.timeoutSec);
    output += note;
  }
  // Splits the wait status: exit code 2 is 0x0200 and logs 0, 0, 2, while a SIGKILL logs termsig
  // 9.
  dprintfx(D_CONVOY, "(CONVOY) \"%s\" completed, termsig = %d, coredump = %d, retcode = %d\n", line.c_str(),
           status & 0x7f, status & 0x80, (status >> 8) & 0xff);
  return 0;
}
