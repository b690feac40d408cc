// The Gridframe bridge's message log. The bridge writes its own diagnostics to a stdio stream
// it is given; so that they land in the negotiator's log, the negotiator makes a pipe, hands
// the bridge a stream on its write end and runs one thread that reads the pipe and logs every
// line under D_FULLDEBUG without a header. It runs only while D_FULLDEBUG is on: init_params
// starts it on a Gridframe cluster when no log thread runs yet, and hands the stream to the
// bridge at every configuration while the bridge-message switch is on.
//
// The pipe, the stream and the thread, once made, last as long as their owner (the process
// object, so the process in a daemon). A pipe or stream that cannot be made, or a thread that
// cannot start, is logged and tried again at the next configuration; a read error ends the
// thread for good (the descriptor stays recorded, so no second thread is started). The owner's
// end takes the stream back from the bridge, closes the write end so that the thread's read
// ends (quietly), waits for the thread and frees the pipe.
//
// Thread safety: start() and handToBridge() run on the configuring thread, one at a time; the
// log thread touches only the read end and the log. bridge_log_fd is atomic because both read it.
#ifndef QV_CM_CMBRIDGELOG_H
#define QV_CM_CMBRIDGELOG_H

#include <stdio.h>

#include <atomic>
#include <functional>

class FileDesc;

// The log thread's line assembly: at most kText bytes of text and a terminating NUL. A full
// buffer without a newline goes out whole as one line.
class BridgeLogLines {
 public:
  static constexpr int kText = 4095;
  using Sink = std::function<void(const char* line)>;

  // Where the next read goes, and how many bytes it may write.
  char* space() { return buf_ + n_; }
  int room() const { return kText - n_; }
  // The read wrote bytes at space(): every whole line goes to sink, in order, then a full
  // buffer without a newline.
  void took(int bytes, const Sink& sink);

 private:
  char buf_[kText + 1] = {};
  int n_ = 0;
};

class GfBridgeLog {
 public:
  GfBridgeLog() = default;
  ~GfBridgeLog();
  GfBridgeLog(const GfBridgeLog&) = delete;
  GfBridgeLog& operator=(const GfBridgeLog&) = delete;

  // Makes the pipe and the stream when they are not there yet and starts the log thread,
  // unless one runs already. Logs why when a stage fails; the next call tries again.
  void start();
  // Hands the stream to the bridge (its setSayMessageParams) with verbosity 3 while
  // D_FULLDEBUG is on, else 0; only while the log thread runs and the bridge is loaded.
  void handToBridge();
  // Whether the log thread was started (its descriptor is recorded).
  bool running() const { return bridge_log_fd.load() >= 0; }

  // The thread's entry and body: reads the read end until a read fails.
  static void gfBridgeLogThread(void* object, void* descriptor);
  void startGfBridgeLog(FileDesc* read_end);

  // Read end and write end; null until made.
  FileDesc* bridge_log_pipe[2] = {nullptr, nullptr};
  // The stream on the write end; null until made.
  FILE* bridge_log_file = nullptr;
  // The write end's descriptor while the log thread runs, else -1.
  std::atomic<int> bridge_log_fd{-1};

 private:
  std::atomic<bool> handed_{false};   // the bridge was given the stream
  std::atomic<bool> closing_{false};  // the owner ends: the thread's end is not a fault
  std::atomic<bool> thread_started_{false};
  std::atomic<bool> thread_done_{false};  // the thread touches nothing of this object any more
};

#endif
