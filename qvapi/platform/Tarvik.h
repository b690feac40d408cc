// Tarvik: the bridge to the Tarvik checkpoint product (Krestline checkpointing). The product's
// own checkpoint, halt and restart programs are not part of this system, so every path that
// would drive them stays dormant: KrestlineProcessingNeeded() is false and the calls that
// would run them refuse; every checkpoint runs the starter's own checkpoint program.
// checkKrestline() reports the product present when its library file (KRESTLINE_LIBRARY,
// by default /usr/lib/libkrestline.so) exists. The object still keeps what the starter stores in it
// (file tag, checkpoint flag, terminate-after-checkpoint mark, job number).
//
// Thread safety: needs external locking (the starter is single-threaded).
#ifndef QV_PLATFORM_TARVIK_H
#define QV_PLATFORM_TARVIK_H

#include <atomic>
#include <vector>

#include "lib/string.h"

class Step;

class Tarvik {
 public:
  Tarvik() = default;

  // 0 when the product's library file exists, else -1.
  int checkKrestline() const;
  // Whether a step is checkpointed through the product; never here, except where a test
  // says so (to reach what only such steps do, as the startd's periodic checkpoints).
  static bool KrestlineProcessingNeeded(const Step* /*step*/) { return testProcessing_.load(); }
  static void TEST_setProcessingNeeded(bool on) { testProcessing_.store(on); }
  // Prepares the bridge for a step: -1, the product is not installed.
  int initialize(const Step* step);
  // The checkpoint flag for the next checkpoint: 0 continue, 1 terminate, 2 vacate.
  void tarvikCkptFlag(int flag) { ckptFlag_ = flag; }
  int ckptFlag() const { return ckptFlag_; }
  // Fills the checkpoint program's argument vector and six texts: -1, nothing to run.
  int setupCkpt(std::vector<string>& argv, string texts[6]);
  // The command that runs the task under the product; without it, the command itself.
  string generateArgString(const string& command) const { return command; }

  void setCkptFileTag(const string& tag) { tag_ = tag; }
  const string& ckptFileTag() const { return tag_; }
  void setTerminateAfterCkpt(bool on) { terminateAfterCkpt_ = on; }
  bool terminateAfterCkpt() const { return terminateAfterCkpt_; }
  // The product's job number (0: none).
  int jobNumber() const { return jobNumber_; }

 private:
  static inline std::atomic<bool> testProcessing_{false};
  int ckptFlag_ = 0;
  string tag_;
  bool terminateAfterCkpt_ = false;
  int jobNumber_ = 0;
};

#endif
