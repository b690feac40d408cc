#include "cm/CmAssembly.h"

#include "cm/backfill/HardLayer.h"
#include "cm/gang/GangLayer.h"
#include "cm/reservations/CmReservationLayer.h"

CmLayers negotiatorLayers() {
  CmLayers layers;
  addGangLayer(layers);
  addReservationLayer(layers);
  addBackfillLayer(layers);
  return layers;
}
