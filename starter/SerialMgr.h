// SerialMgr: the step manager of a serial step: the shared run sequence of JobMgr; the master
// task starts as soon as the step is set up. A serial step is checkpointed on order (an abort
// interrupts the running checkpoint program), and its closing stages wait for a checkpoint
// that still runs when the master task ends.
//
// Thread safety: owned by the starter's one thread.
#ifndef QV_STARTER_SERIALMGR_H
#define QV_STARTER_SERIALMGR_H

#include "starter/JobMgr.h"

class SerialMgr : public JobMgr {
 public:
  using JobMgr::JobMgr;
  const char* jobType() const override { return "SERIAL"; }
  void ckptOrder(CkptParms& order) override;
  // What a restart from a checkpoint hands the restarted step: "QORVAENVC ", the number of
  // restart variables in four digits and a blank, then the variables (Environment::
  // setRestartEnv).
  string setRestartData() const override;
  static string restartData(Step& step, const Environment::Settings& s);

 protected:
  void taskCompletes() override;
};

#endif
