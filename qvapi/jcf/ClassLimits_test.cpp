/*
 * Checks how a class's limits are merged into a step's, first on bare numbers and then through a
 * loaded configuration. The table test calls resolve_class_limit directly and needs no
 * configuration. The fixture tests write an admin file, load it into a ConfigSet and install that
 * set, because the one-argument apply_class_limits looks up the class stanza in the installed
 * configuration. The last test takes a job command file through parsing and verification against
 * the same set.
 */
#include "qvapi/jcf/ClassLimits.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/jcf/Parse.h"
#include "qvapi/model/StepVars.h"

namespace {

constexpr int64_t kNone = QvLimit::NOT_SET;
constexpr int64_t kUnlimited = QvLimit::UNLIMITED;

// Each row runs through capped() for hard and soft separately, then the soft value is cut to the
// hard one. With class 8,unlimited and step 120,100, the hard value drops to 8, the soft stays 100
// because an unlimited cap lowers nothing, and the final cut makes it 8.
TEST(ClassLimits, AStepLimitIsResolvedAgainstTheClassLimit) {
  struct Case {
    const char* name;
    int64_t classHard, classSoft;  // the class's limit
    int64_t hard, soft;            // the step's, as submitted
    int64_t wantHard, wantSoft;
    bool changed;
  } cases[] = {
      {"job limit, class gives none", kNone, kNone, 30, 20, 30, 20, false},
      {"class limit is the default of a step that sets none", 8, 8, kNone, kNone, 8, 8, true},
      {"class soft limit is the default soft limit", 60, 10, kNone, kNone, 60, 10, true},
      {"job limits below the class's are kept", 60, 50, 30, 20, 30, 20, false},
      {"job hard limit above the class's is lowered", 8, 8, 120, 5, 8, 5, true},
      {"job soft limit above the class's is lowered", 60, 10, 30, 30, 30, 10, true},
      {"job hard and soft above the class's", 8, 4, 120, 100, 8, 4, true},
      {"unlimited job limit is lowered to the class's", 8, 8, kUnlimited, kUnlimited, 8, 8, true},
      {"unlimited class limit lowers nothing", kUnlimited, kUnlimited, 500, 400, 500, 400, false},
      {"unlimited class limit is the default", kUnlimited, kUnlimited, kNone, kNone, kUnlimited, kUnlimited, true},
      {"soft left above a lowered hard becomes the hard", 8, kUnlimited, 120, 100, 8, 8, true},
      {"hard only: the soft takes the class's, below the hard", 60, 10, 30, kNone, 30, 10, true},
      {"soft only: the hard takes the class's", 60, 60, kNone, 20, 60, 20, true},
  };
  for (const Case& c : cases) {
    QvLimit l(QvLimit::WALL_CLOCK);
    l.setHard(c.hard);
    l.setSoft(c.soft);
    EXPECT_EQ(resolve_class_limit(c.classHard, c.classSoft, l), c.changed) << c.name;
    EXPECT_EQ(l.hard(), c.wantHard) << c.name;
    EXPECT_EQ(l.soft(), c.wantSoft) << c.name;
  }
}

// Plain numbers and clock forms are both seconds here: 1:00:00 is 3600 and 2:00,1:00 is hard 120,
// soft 60. The value "soon" is there to fail parsing.
const char* kAdmin =
    "default: type = class\n"
    "    wall_clock_limit = 1:00:00\n"
    "short: type = class\n"
    "    wall_clock_limit = 8\n"
    "    cpu_limit = 2:00,1:00\n"
    "    data_limit = 2mb\n"
    "    job_cpu_limit = 30\n"
    "odd: type = class\n"
    "    wall_clock_limit = soon\n";

class ClassLimitsConfig : public ::testing::Test {
 protected:
  // The admin file is written first because the main file has to name its path. The set is
  // installed only after a load without errors.
  void SetUp() override {
    std::string admin = files_.write("admin", kAdmin);
    std::string cfg = files_.write("Qorva_config", "ADMIN_FILE = " + admin + "\n");
    set_ = new ConfigSet();
    set_->get_ref("test");
    ASSERT_EQ(set_->load(cfg.c_str()), 0) << (set_->errors().empty() ? "" : set_->errors()[0].text.c_str());
    ConfigSet::install(set_);
  }
  // Uninstalls the set before giving up the reference taken in SetUp, so the fixture's reference
  // outlasts its use as the configuration in force.
  void TearDown() override {
    ConfigSet::TEST_uninstall();
    set_->rel_ref("test");
  }

  ConfigTestFiles files_;
  ConfigSet* set_ = nullptr;
};

TEST_F(ClassLimitsConfig, TheStepsClassStanzaGivesEachLimit) {
  StepVars v;
  v.jobClass = "short";
  v.wallClockLimit.setHard(120);
  v.wallClockLimit.setSoft(100);
  v.dataLimit.setHard(1024);
  v.dataLimit.setSoft(1024);
  // The count is of limits, not values: wall clock counts once though both its hard and soft
  // values change.
  EXPECT_EQ(apply_class_limits(v), 3);  // wall clock lowered, cpu and job cpu given
  EXPECT_EQ(v.wallClockLimit.hard(), 8);
  EXPECT_EQ(v.wallClockLimit.soft(), 8);
  EXPECT_EQ(v.cpuLimit.hard(), 120);
  EXPECT_EQ(v.cpuLimit.soft(), 60);
  EXPECT_EQ(v.stepCpuLimit.hard(), 30);
  EXPECT_EQ(v.dataLimit.hard(), 1024) << "a step's own lower limit stays";
  EXPECT_EQ(v.fileLimit.hard(), kNone) << "a limit the class does not give stays unset";
  EXPECT_EQ(v.stackLimit.hard(), kNone);
  // After the first pass no value is unset or above its cap, so capped() returns each one as it
  // is.
  EXPECT_EQ(apply_class_limits(v), 0) << "resolving again changes nothing";
}

TEST_F(ClassLimitsConfig, AStepOfNoOrAnUnknownClassTakesTheDefaultStanza) {
  // An empty class is looked up as kNoClassName. The admin file has no stanza for these names, so
  // the lookup falls back to "default".
  for (const char* name : {"", "No_Class", "unheard_of"}) {
    StepVars v;
    v.jobClass = name;
    apply_class_limits(v);
    EXPECT_EQ(v.wallClockLimit.hard(), 3600) << "class \"" << name << "\"";
    EXPECT_EQ(v.wallClockLimit.soft(), 3600) << "class \"" << name << "\"";
  }
  StepVars own;
  own.jobClass = "short";
  apply_class_limits(own);
  EXPECT_EQ(own.wallClockLimit.hard(), 8) << "a class's own value is used before the default stanza's";
}

TEST_F(ClassLimitsConfig, AClassLimitThatDoesNotParseChangesNothing) {
  StepVars v;
  v.jobClass = "odd";
  v.wallClockLimit.setHard(50);
  v.wallClockLimit.setSoft(40);
  EXPECT_EQ(apply_class_limits(v), 0);
  EXPECT_EQ(v.wallClockLimit.hard(), 50);
  EXPECT_EQ(v.wallClockLimit.soft(), 40);
  // With a null stanza the two-argument form returns before it reads any limit.
  EXPECT_EQ(apply_class_limits(nullptr, v), 0);
}

TEST_F(ClassLimitsConfig, AJobAskingMoreThanItsClassIsAcceptedAtSubmission) {
  // The class's hard limit lowers the step's where the job arrives; submission does not refuse.
  std::string path = files_.write("job.cmd", "# @ class = short\n# @ wall_clock_limit = 2:00\n# @ queue\n");
  ParsedJob* job = nullptr;
  QvError* err = nullptr;
  ASSERT_EQ(jcf_parse_file(path.c_str(), &job, 1, "sd", "/tmp", nullptr, &err), 0);
  // Takes ownership once the parse has succeeded, so the job is freed however the test ends; err
  // is deleted by hand.
  std::unique_ptr<ParsedJob> owned(job);
  EXPECT_EQ(jcf_verify_parsed(job, set_, &err), 0) << (err != nullptr ? err->text().c_str() : "");
  delete err;
}

}  // namespace
