// The Gridframe model's test program runs core with no scheduling layer above it: the model
// adds no layer hooks of its own (cm/core/testing/CmTestCluster.h).
#include "cm/core/testing/CmTestCluster.h"

namespace cm_test {

CmLayers layersUnderTest() { return {}; }
void quietLayers(bool /*on*/) {}

}  // namespace cm_test
