// StarterProcess: the startd's handle on one starter child, made for a step or started in
// advance (prestarted). Each started child gets a wait thread that reports its end to the
// starter table and then deletes the object.
//
// Thread safety: the spawn calls belong to the thread that made the object; kill() and pid()
// are thread-safe (Process). After a successful spawn the wait thread owns the object.
#ifndef QV_STARTD_STARTERPROCESS_H
#define QV_STARTD_STARTERPROCESS_H

#include <atomic>

#include "lib/string.h"
#include "qvapi/process/Process.h"
#include "qvapi/thread/Event.h"

class StarterProcess : public Process {
 public:
  StarterProcess() = default;

  // For a step: "Qorva_starter -p 132 -s <id> -c <comm> [-C <starter core dir>]".
  // The child's pid, or -1 (nothing spawned; the object stays the caller's).
  int exec_starter(const string& stepId);
  // Prestarted: "Qorva_starter -p 132 -c <comm> [-C <startd core dir>]". Same results.
  int exec_starter();
  // A starter in recovery mode ("-r") for stepId, whose earlier starter died: it reports how
  // the step ended and runs the closing stages. Its pid, or -1.
  int exec_recover_starter(const string& stepId);
  // Hands this prestarted starter a step: its pid, or -1 while shutting down.
  int assignJobStep(const string& stepId);
  // A hand-over to a step begins (before the spawn of a step's starter, or when a prestarted
  // one is taken from the pool) and ends once the step has recorded the pid, or given up. Until
  // it ends, the wait thread keeps the starter's end to itself. After handedOver() the object
  // may be gone at once: it is the caller's last use of it.
  void beginHandOver() {
    handingOver_.store(true);
    handedOver_.reset();
  }
  void handedOver() {
    handingOver_.store(false);
    handedOver_.do_post(1);
  }
  // The starter's Unix socket path (comm dir + "/." + pid + "_startd_sun") goes, if present.
  void deleteStarterUnixPath();

  void setCheckpoint(int on) { checkpoint_ = on; }
  const string& stepId() const { return stepId_; }

  // Child side, before exec: effective uid 0 and CHECKPOINT=yes when the flag is set.
  int initialize() override;

 private:
  int spawn(const char* const* argv, const char* failFmt, const string& stepId);
  void starterWait();
  static void reaper(void* self);

  Event terminated_;
  std::atomic<bool> handingOver_{false};
  Event handedOver_{true};
  string stepId_;
  int checkpoint_ = 0;
};

// The protocol version the startd passes its starters ("-p").
constexpr int kStarterProtocolVersion = 132;

#endif
