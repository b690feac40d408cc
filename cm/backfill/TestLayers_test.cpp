// The backfill layer's test program runs core with the reservation and backfill layers
// (cm/core/testing/CmTestCluster.h).
#include "cm/backfill/HardLayer.h"
#include "cm/core/testing/CmTestCluster.h"
#include "cm/reservations/CmReservationLayer.h"

namespace cm_test {

CmLayers layersUnderTest() {
  CmLayers layers;
  addReservationLayer(layers);
  addBackfillLayer(layers);
  return layers;
}
void quietLayers(bool /*on*/) {}

}  // namespace cm_test
