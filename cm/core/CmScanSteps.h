// ScanSteps: the scanner the negotiator's step walks (cm::scan_steps) offer steps to. A walk
// hands every step it passes to update_step_list, which keeps the ones the scanner's
// check_step accepts, each with a reference, so the caller can act on them later under the
// locks it needs (and must release every reference it was given).
//
// The user commands are scanners (UserCommand derives from this class), so a command's own
// check_step decides what a walk collects for it.
//
// Thread safety: no state of its own; check_step is called from the walking thread with the
// walk's locks held and must not take "Update Queues" or the lock of the queue being walked.
#ifndef QV_CM_CMSCANSTEPS_H
#define QV_CM_CMSCANSTEPS_H

#include <vector>

class Step;
class cmStep;

class ScanSteps {
 public:
  virtual ~ScanSteps() = default;
  // Non-zero keeps the step. The default keeps every step.
  virtual int check_step(Step* /*step*/) { return 1; }

  // Appends step to list, with a reference, when scanner's check_step accepts it. A null
  // step, list or scanner is a broken caller and ends the daemon (qvexcept).
  static void update_step_list(cmStep* step, std::vector<cmStep*>* list, ScanSteps* scanner);
  // The same as a scan callback of a step queue: list and scanner passed as a and b.
  static void update_list(cmStep* step, void* list, void* scanner);
};

#endif
