/*
 * Builds the layer set by passing one CmLayers through each layer's add function, gang first and
 * backfill last.
 */
#include "cm/CmAssembly.h"

#include "cm/backfill/HardLayer.h"
#include "cm/gang/GangLayer.h"
#include "cm/gridframe/GridframeLayer.h"
#include "cm/reservations/CmReservationLayer.h"

CmLayers negotiatorLayers() {
  CmLayers layers;
  addGangLayer(layers);
  addReservationLayer(layers);
  addGridframeLayer(layers);
  addBackfillLayer(layers);
  return layers;
}
