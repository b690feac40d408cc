// The reservation layer's part of the negotiator (cm/core/CmLayers.h): the rows of the
// reservation transactions. The assembly (cm/CmAssembly.cpp) and this layer's tests add it.
//
// Thread safety: call before the process object is made.
#ifndef QV_CM_CMRESERVATIONLAYER_H
#define QV_CM_CMRESERVATIONLAYER_H

#include "cm/core/CmLayers.h"

// Appends the reservation rows to layers.
void addReservationLayer(CmLayers& layers);

#endif
