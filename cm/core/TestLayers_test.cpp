// Core's test program runs core alone: no layer above it (cm/core/testing/CmTestCluster.h).
#include "cm/core/testing/CmTestCluster.h"

namespace cm_test {

CmLayers layersUnderTest() { return {}; }
void quietLayers(bool /*on*/) {}

}  // namespace cm_test
