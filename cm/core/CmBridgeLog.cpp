#include "cm/core/CmBridgeLog.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <string.h>
#include <unistd.h>

#include "qvapi/base/errtext.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/platform/GfBridge.h"
#include "qvapi/platform/GfManager.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/thread/SemaphoreConfig.h"
#include "qvapi/thread/Thread.h"

namespace {
// The operation names these lines have always carried.
const char* const kStartName = "virtual void cm::init_params()";
const char* const kThreadName = "void cm::startGfBridgeLog(FileDesc*)";
constexpr uint64_t kLineMask = D_FULLDEBUG | D_NOHEADER;

string errorText(int err) {
  char buf[128];
  return string(qv_linux_strerror_r(err, buf, sizeof buf));
}
}  // namespace

void BridgeLogLines::took(int bytes, const Sink& sink) {
  n_ += bytes;
  buf_[n_] = '\0';
  while (char* nl = static_cast<char*>(memchr(buf_, '\n', n_))) {
    *nl = '\0';
    sink(buf_);
    const int line = static_cast<int>(nl - buf_);
    // What follows the line moves to the front with its NUL.
    memmove(buf_, nl + 1, n_ - line);
    n_ -= line + 1;
  }
  if (n_ == kText) {
    sink(buf_);
    n_ = 0;
    buf_[0] = '\0';
  }
}

void GfBridgeLog::start() {
  if (bridge_log_pipe[0] == nullptr || bridge_log_pipe[1] == nullptr) {
    FileDesc* readEnd = nullptr;
    FileDesc* writeEnd = nullptr;
    const int rc = FileDesc::pipe(&readEnd, &writeEnd);
    if (rc != 0) {
      dprintfx(D_ALWAYS, "%s: Can not create pipe for bridge API, rc=%d\n", kStartName, rc);
      return;
    }
    bridge_log_pipe[0] = readEnd;
    bridge_log_pipe[1] = writeEnd;
  }
  if (bridge_log_file == nullptr) {
    // The stream has a descriptor of its own, so closing it and the pipe's end never close
    // one descriptor twice.
    const int fd = bridge_log_pipe[1]->fd();
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    bridge_log_file = own >= 0 ? fdopen(own, "w") : nullptr;
    if (bridge_log_file == nullptr) {
      const int err = errno;
      if (own >= 0) close(own);
      dprintfx(D_ALWAYS, "%s: fdopen failed for fd=%d, errno=%d [%s]\n", kStartName, fd, err, errorText(err).c_str());
      return;
    }
    // The bridge's lines reach the log as they are written, not when a buffer fills.
    setvbuf(bridge_log_file, nullptr, _IOLBF, 0);
  }
  const int rc = Thread::start(ThreadAttrs(), &GfBridgeLog::gfBridgeLogThread, this, bridge_log_pipe[0], 0,
                               "cm::gfBridgeLogThread");
  if (rc < 0 && rc != Thread::NO_THREAD) {
    dprintfx(D_ALWAYS, "Can not start new thread to log bridge API messages. rc = %d\n", rc);
    bridge_log_fd = -1;
    return;
  }
  thread_started_ = rc != Thread::NO_THREAD;
  bridge_log_fd = bridge_log_pipe[1]->fd();
}

GfBridgeLog::~GfBridgeLog() {
  // The bridge writes to the stream no more (it falls back to its own default).
  if (handed_ && setSayMessageParams_p != nullptr) setSayMessageParams_p(nullptr, 0);
  closing_ = true;
  if (bridge_log_file != nullptr) fclose(bridge_log_file);
  // The last write end goes: the thread's read sees the end of the pipe.
  delete bridge_log_pipe[1];
  if (thread_started_)
    while (!thread_done_.load()) sched_yield();
  delete bridge_log_pipe[0];
}

void GfBridgeLog::handToBridge() {
  if (!running() || bridge_log_file == nullptr || setSayMessageParams_p == nullptr) return;
  setSayMessageParams_p(bridge_log_file, (dprintf_flag_is_set(D_FULLDEBUG)) ? 3 : 0);
  handed_ = true;
}

void GfBridgeLog::gfBridgeLogThread(void* object, void* descriptor) {
  static_cast<GfBridgeLog*>(object)->startGfBridgeLog(static_cast<FileDesc*>(descriptor));
}

void GfBridgeLog::startGfBridgeLog(FileDesc* read_end) {
  // The thread waits on the pipe for the life of the process: it must not keep the
  // configuration lock that every started thread holds, or no reconfiguration could take it.
  SemaphoreConfig& config = SemaphoreConfig::process();
  config.unlock(kThreadName);
  BridgeLogLines lines;
  for (;;) {
    const int got = read_end->read(lines.space(), lines.room(), -1);
    if (got <= 0) {
      // End of file comes only when the owner ends (it closes the write end); it ends the
      // thread too, quietly.
      const int err = got == 0 ? 0 : errno;
      const bool quiet = closing_;
      // Nothing of this object is touched from here on: its owner may free it.
      thread_done_ = true;
      // Taken again for the thread's end, which lets it go.
      config.readLock(kThreadName);
      if (!quiet)
        dprintfx(D_ALWAYS, "%s: read of bridge API messages failed, errno=%d [%s]\n", kThreadName, err,
                 errorText(err).c_str());
      return;
    }
    lines.took(got, [](const char* line) { dprintfx(kLineMask, "%s\n", line); });
  }
}
