/*
 * Composes a mail message and feeds it to a separate mail program through a pipe, then turns the
 * program's exit into a result. send() picks the program, starts it, writes the message, closes
 * the pipe, copies the output to the log and reaps the child, in that order. The process-wide
 * program path is shared by all mailers and guarded by a mutex; a path given to the constructor
 * takes precedence over it.
 */
#include "qvapi/process/LocalMailer.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "qvapi/log/dprintf.h"
#include "qvapi/process/ArgList.h"
#include "qvapi/process/Process.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/base/Mutex.h"

namespace {

Mutex programMu;
string& programSetting() {
  // Never deleted, so the setting stays usable while other static objects are destroyed at exit.
  static string* path = new string("/usr/sbin/sendmail");
  return *path;
}

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end a program that
// does not ignore it. The signal is blocked in this thread for the write and a SIGPIPE the
// write raised is taken back before the mask is restored; the write itself fails with EPIPE.
int writeWithoutSigpipe(FileDesc* fd, const string& text, int timeoutMs) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  int rc = fd->write(text.c_str(), text.length(), timeoutMs);
  int err = errno;
  // A SIGPIPE that was pending before the write belongs to someone else and is left pending.
  if (!sigismember(&pendingBefore, SIGPIPE)) {
    sigset_t pendingNow;
    sigpending(&pendingNow);
    if (sigismember(&pendingNow, SIGPIPE)) {
      // A zero timeout takes the pending signal without waiting for one.
      timespec zero{0, 0};
      sigtimedwait(&pipeSet, nullptr, &zero);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // The signal calls may change errno, and send() reports the value the write left.
  errno = err;
  return rc;
}

}  // namespace

LocalMailer::LocalMailer(const char* program) : program_(program ? program : "") {}

void LocalMailer::setProgram(const char* path) {
  MutexLock lock(programMu);
  programSetting() = path ? path : "";
}

string LocalMailer::program() {
  MutexLock lock(programMu);
  // The copy is made while the lock is held, so a later setProgram() cannot change it under the
  // caller.
  return programSetting();
}

string LocalMailer::message() const {
  string text("To: ");
  for (size_t i = 0; i < recipients_.size(); ++i) {
    if (i > 0) text += ", ";
    text += recipients_[i];
  }
  text += "\nSubject: ";
  text += subject_;
  text += "\n\n";
  text += body_;
  // A body "a" gains a newline; an empty body stays empty.
  if (!body_.empty() && body_[body_.length() - 1] != '\n') text += '\n';
  return text;
}

int LocalMailer::send() {
  string program = program_.empty() ? LocalMailer::program() : program_;
  if (recipients_.empty()) {
    dprintfx(D_ALWAYS, "LocalMailer: no valid recipient; mail \"%s\" not sent\n", subject_.c_str());
    return -1;
  }
  if (program.empty()) {
    dprintfx(D_ALWAYS, "LocalMailer: no mail program is configured; mail \"%s\" not sent\n", subject_.c_str());
    return -1;
  }
  ArgList args;
  args.add(program.c_str());
  args.add("-oi");
  args.add("--");
  for (const string& r : recipients_) args.add(r.c_str());

  // Waited for here rather than by the manager: send() returns the program's verdict.
  Process child;
  child.setManaged(false);
  FileDesc* fds[3];
  if (child.open(nullptr, fds, program.c_str(), args.argv()) < 0) {
    dprintfx(D_ALWAYS, "LocalMailer: cannot start %s: errno %d [%s]\n", program.c_str(), errno, std::strerror(errno));
    return -1;
  }
  std::unique_ptr<FileDesc> in(fds[0]), out(fds[1]), err(fds[2]);
  string text = message();
  int wrote = writeWithoutSigpipe(in.get(), text, 60000);
  int writeErr = errno;
  // The program sees the end of its input only once this end is closed; without it, reading its
  // output and waiting could stall.
  in->close();
  Process::reportStdErr(out.get(), program.c_str(), 0, nullptr, 60000);
  Process::reportStdErr(err.get(), program.c_str(), 0, nullptr, 60000);
  int status = child.wait();
  // Checked only after wait(), so a failed write does not leave an unreaped child.
  if (wrote < 0) {
    dprintfx(D_ALWAYS, "LocalMailer: writing the message to %s failed: errno %d [%s]\n", program.c_str(), writeErr,
             std::strerror(writeErr));
    return -1;
  }
  // A program ended by a signal has no exit code and counts as failed too.
  if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    dprintfx(D_ALWAYS, "LocalMailer: %s failed, wait status %d\n", program.c_str(), status);
    return -1;
  }
  return 0;
}
