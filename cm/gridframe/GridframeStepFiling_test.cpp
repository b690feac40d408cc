// A Gridframe step as the negotiator files it: it is never preemptable (its partition cannot be
// given up and taken back), whatever its schedd sent; other steps keep the flag they came with.
#include <string>

#include "cm/core/testing/CmTestCluster.h"
#include "qvapi/model/StepState.h"

namespace {

class GfStepFiling : public cm_test::CmClusterTest {};

TEST_F(GfStepFiling, AGridframeStepIsNeverPreemptable) {
  struct Row {
    const char* what;
    int type;
    int sent;  // the flag before the step is filed
    int filed;
  } rows[] = {
      {"a Gridframe step", Step::GRIDFRAME, 1, 0},
      {"a Gridframe step sent non-preemptable", Step::GRIDFRAME, 0, 0},
      {"a serial step", Step::SERIAL, 1, 1},
      {"a parallel step", Step::PARALLEL, 1, 1},
      {"a serial step sent non-preemptable", Step::SERIAL, 0, 0},
  };
  int number = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    cmStep* s = step(number++, STATE_IDLE, {}, [&r](cmJob*, cmStep* st) {
      st->type = r.type;
      st->preemptable = r.sent;
    });
    EXPECT_EQ(s->preemptable, r.filed);
  }
}

}  // namespace
