// The gang layer's test program runs core with the reservation and gang layers
// (cm/core/testing/CmTestCluster.h); the matrices for the made-up startds go to a sink.
#include "cm/core/testing/CmTestCluster.h"
#include "cm/gang/GangLayer.h"
#include "cm/gang/GangMatrixSend.h"
#include "cm/reservations/CmReservationLayer.h"

namespace cm_test {

CmLayers layersUnderTest() {
  CmLayers layers;
  addGangLayer(layers);
  addReservationLayer(layers);
  return layers;
}
void quietLayers(bool on) {
  if (on)
    TEST_setGangStartdSink([](const string&, OutboundTransAction*) {});
  else
    TEST_setGangStartdSink(nullptr);
}

}  // namespace cm_test
