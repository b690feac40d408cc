// SerialMgr: the step manager of a serial step: the shared run sequence of JobMgr as it
// stands; the master task starts as soon as the step is set up.
//
// Thread safety: owned by the starter's one thread.
#ifndef QV_STARTER_SERIALMGR_H
#define QV_STARTER_SERIALMGR_H

#include "starter/JobMgr.h"

class SerialMgr : public JobMgr {
 public:
  using JobMgr::JobMgr;
  const char* jobType() const override { return "SERIAL"; }
};

#endif
