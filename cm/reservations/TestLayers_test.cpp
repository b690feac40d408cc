// The reservation layer's test program runs core with the reservation layer
// (cm/core/testing/CmTestCluster.h).
#include "cm/core/testing/CmTestCluster.h"
#include "cm/reservations/CmReservationLayer.h"

namespace cm_test {

CmLayers layersUnderTest() {
  CmLayers layers;
  addReservationLayer(layers);
  return layers;
}
void quietLayers(bool /*on*/) {}

}  // namespace cm_test
