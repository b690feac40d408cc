// Whether the startd takes checkpointable steps: exactly when KRESTLINE_ENABLEMENT is true.
// Otherwise they are rejected with reason 20 (see the rejection table of Startd_test).
#include <gtest/gtest.h>

#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"
#include "startd/Startd.h"
#include "startd/StartdCkpt.h"

namespace {

TEST(StartdCkpt, CheckpointingFollowsTheEnablementSetting) {
  ConfigTestFiles dir;
  const struct {
    const char* line;
    bool supported;
  } cases[] = {
      {"", false},
      {"KRESTLINE_ENABLEMENT = FALSE\n", false},
      {"KRESTLINE_ENABLEMENT = TRUE\n", true},
  };
  Startd startd;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto* set = new ConfigSet();
    ASSERT_EQ(set->load(dir.write("Qorva_config", c.line).c_str()), 0);
    ConfigSet::install(set);
    EXPECT_EQ(startd.checkpointSupported(), c.supported);
    ConfigSet::TEST_uninstall();
  }
}

}  // namespace

namespace {

// The schedd an order must come from is the host part of the step id (hosts may hold dots).
TEST(StartdCkpt, TheStepsScheddIsTheHostOfItsId) {
  const struct {
    const char* id;
    const char* schedd;
  } cases[] = {
      {"node1.15.0", "node1"}, {"node1.example.org.15.0", "node1.example.org"}, {"15.0", ""}, {"", ""}, {".1.0", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(std::string(ckptScheddOf(c.id).c_str()), c.schedd) << c.id;
}

}  // namespace
