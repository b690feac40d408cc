// The gang layer's part of the negotiator (cm/core/CmLayers.h): the Gang scheduler for
// SCHEDULER_TYPE GANG, the gang matrix rows and the gang order threads. The assembly
// (cm/CmAssembly.cpp) and this layer's tests add it.
//
// Thread safety: call before the process object is made.
#ifndef QV_CM_GANG_GANGLAYER_H
#define QV_CM_GANG_GANGLAYER_H

#include "cm/core/CmLayers.h"

// Fills the gang hooks and rows of layers; the scheduler it makes comes before any made so far.
void addGangLayer(CmLayers& layers);

#endif
