// The seam between core and the layers above it (cm/core/CmLayers.h): core alone makes its own
// schedulers for every type, and asks the layers first when they are there.
#include "cm/core/CmLayers.h"

#include "cm/core/testing/CmTestCluster.h"
#include "qvapi/config/QvCluster.h"

namespace cm_test {
namespace {

struct TypeCase {
  const char* name;
  const char* setting;
  Scheduler::Kind kind;
};

// Without the layers the gang and backfill types hold and defer; the external type is core's.
class CmCoreAlone : public CmClusterTest, public ::testing::WithParamInterface<TypeCase> {
 protected:
  std::string extraConfig() const override { return GetParam().setting; }
};

TEST_P(CmCoreAlone, CoreMakesItsOwnSchedulerForEveryType) {
  ASSERT_NE(c_->scheduler(), nullptr);
  EXPECT_EQ(c_->scheduler()->kind(), GetParam().kind);
  EXPECT_EQ(c_->external_scheduler(), GetParam().kind == Scheduler::API ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Types, CmCoreAlone,
                         ::testing::Values(TypeCase{"Gang", "SCHEDULER_TYPE = GANG\n", Scheduler::HOLD_AND_DEFER},
                                           TypeCase{"Backfill", "SCHEDULER_TYPE = BACKFILL\n",
                                                    Scheduler::HOLD_AND_DEFER},
                                           TypeCase{"Api", "SCHEDULER_TYPE = API\n", Scheduler::API},
                                           TypeCase{"Unset", "", Scheduler::HOLD_AND_DEFER}),
                         [](const ::testing::TestParamInfo<TypeCase>& info) { return std::string(info.param.name); });

// A scheduler a layer makes: it counts what the process object asks of it.
class CountingScheduler : public Scheduler {
 public:
  CountingScheduler(int* prepared, int* settings) : Scheduler(GANG), prepared_(prepared), settings_(settings) {}
  void do_dispatching() override {}
  void prepare() override { ++*prepared_; }
  void readSettings(ConfigSet& /*set*/) override { ++*settings_; }

 private:
  int* prepared_;
  int* settings_;
};

int g_asked = 0;
int g_askedType = -1;
int g_prepared = 0;
int g_settings = 0;

// A layer that makes the gang type's scheduler and adds one command row.
class CmWithALayer : public CmClusterTest {
 protected:
  std::string extraConfig() const override { return "SCHEDULER_TYPE = GANG\n"; }
  CmLayers layers() const override {
    g_asked = 0;
    g_askedType = -1;
    g_prepared = 0;
    g_settings = 0;
    CmLayers l;
    l.makeScheduler = [](int type) -> Scheduler* {
      ++g_asked;
      g_askedType = type;
      return type == SCHED_GANG ? new CountingScheduler(&g_prepared, &g_settings) : nullptr;
    };
    return l;
  }
};

TEST_F(CmWithALayer, TheLayersSchedulerIsAskedForOnceAndPreparedAndConfigured) {
  ASSERT_NE(c_->scheduler(), nullptr);
  EXPECT_NE(dynamic_cast<CountingScheduler*>(c_->scheduler()), nullptr);
  EXPECT_EQ(g_asked, 1);
  EXPECT_EQ(g_askedType, SCHED_GANG);
  EXPECT_EQ(g_prepared, 1);
  EXPECT_EQ(g_settings, 1);
  // A reconfiguration keeps the scheduler and reads its settings again.
  Scheduler* first = c_->scheduler();
  c_->reconfig();
  EXPECT_EQ(c_->scheduler(), first);
  EXPECT_EQ(g_asked, 1);
  EXPECT_EQ(g_prepared, 1);
  EXPECT_EQ(g_settings, 2);
}

}  // namespace
}  // namespace cm_test
