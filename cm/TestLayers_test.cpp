// The whole negotiator's test program runs every layer (cm/CmAssembly.h,
// cm/core/testing/CmTestCluster.h); the matrices for the made-up startds go to a sink.
#include "cm/CmAssembly.h"
#include "cm/core/testing/CmTestCluster.h"
#include "cm/gang/GangMatrixSend.h"

namespace cm_test {

CmLayers layersUnderTest() { return negotiatorLayers(); }
void quietLayers(bool on) {
  if (on)
    TEST_setGangStartdSink([](const string&, OutboundTransAction*) {});
  else
    TEST_setGangStartdSink(nullptr);
}

}  // namespace cm_test
