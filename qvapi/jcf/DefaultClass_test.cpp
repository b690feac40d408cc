/*
 * Checks which class a step without one is given and which names count as classes of a cluster, by
 * writing small administration and configuration files and loading them. The fixture keeps one
 * ConfigSet at a time: load() drops the previous one, reads the new files and puts the set in
 * force, and drop() withdraws it again. The table tests call load() once per row, so no row sees
 * another's stanzas. The last test runs the job command file parser and its verification over the
 * same kind of configuration.
 */
#include "qvapi/jcf/DefaultClass.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"
#include "qvapi/jcf/Parse.h"
#include "qvapi/model/StepVars.h"

namespace {

// A configuration put in force from an administration file and further configuration lines.
class DefaultClassConfig : public ::testing::Test {
 protected:
  // gtest runs this after a fatal failure too, so a set whose load failed is still released.
  void TearDown() override { drop(); }

  // Takes the fixture's reference before loading, so drop() has one to give back whether or not
  // the load succeeds. The ASSERT leaves only this function, which is why callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE.
  void load(const std::string& admin, const std::string& config = "") {
    drop();
    std::string a = files_.write("admin", admin);
    std::string c = files_.write("Qorva_config", "ADMIN_FILE = " + a + "\n" + config);
    set_ = new ConfigSet();
    set_->get_ref("test");
    ASSERT_EQ(set_->load(c.c_str()), 0) << (set_->errors().empty() ? "" : set_->errors()[0].text.c_str());
    ConfigSet::install(set_);
  }
  // Withdraws the set before giving up the reference, so the fixture does not let go of a set that
  // is still in force. A null set_ makes a second call do nothing.
  void drop() {
    if (set_ == nullptr) return;
    ConfigSet::TEST_uninstall();
    set_->rel_ref("test");
    set_ = nullptr;
  }

  ConfigTestFiles files_;
  ConfigSet* set_ = nullptr;
};

// The first name of default_class in the user's stanza, else in the "default" user stanza,
// else No_Class.
TEST_F(DefaultClassConfig, TheUsersStanzaThenTheDefaultStanzaThenNoClass) {
  struct Row {
    const char* name;
    std::string admin;
    const char* user;
    const char* want;
  } rows[] = {
      {"the user's own stanza", "ann: type = user\n    default_class = night\n", "ann", "night"},
      {"the first of the user's list", "ann: type = user\n    default_class = night day\n", "ann", "night"},
      {"a user without a stanza takes the default stanza's",
       "default: type = user\n    default_class = day\nann: type = user\n    default_class = night\n", "bob", "day"},
      {"a stanza that names none inherits the default stanza's",
       "default: type = user\n    default_class = day\nbob: type = user\n    max_steps_queued = 3\n", "bob", "day"},
      {"the user's own class before the default stanza's",
       "default: type = user\n    default_class = day\nann: type = user\n    default_class = night\n", "ann", "night"},
      {"no stanza names one", "ann: type = user\n    max_steps_queued = 3\n", "ann", "No_Class"},
      {"an empty list names none", "ann: type = user\n    default_class =\n", "ann", "No_Class"},
      {"no user named: the default stanza's", "default: type = user\n    default_class = day\n", "", "day"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_NO_FATAL_FAILURE(load(r.admin));
    EXPECT_EQ(default_class_of(r.user), r.want);
    // Null and "" must agree under every configuration in the table, whichever user the row itself
    // asks about.
    EXPECT_EQ(default_class_of(nullptr), default_class_of(""));
  }
}

TEST_F(DefaultClassConfig, OnlyAStepNamingNoClassTakesTheDefault) {
  ASSERT_NO_FATAL_FAILURE(load("ann: type = user\n    default_class = night\n"));
  StepVars none;
  EXPECT_TRUE(assign_default_class(none, "ann"));
  EXPECT_EQ(none.jobClass, "night");
  // bob has no stanza and would get No_Class here, so a class still reading "night" proves that
  // the call wrote nothing.
  EXPECT_FALSE(assign_default_class(none, "bob")) << "a class once given stays";
  EXPECT_EQ(none.jobClass, "night");
  StepVars own;
  own.jobClass = "small";
  EXPECT_FALSE(assign_default_class(own, "ann"));
  EXPECT_EQ(own.jobClass, "small");
  StepVars other;
  // The return value is true even when the fallback is given: an empty class became "No_Class",
  // which is a change.
  EXPECT_TRUE(assign_default_class(other, "bob"));
  EXPECT_EQ(other.jobClass, "No_Class");
}

TEST(DefaultClass, WithoutAConfigurationAStepIsOfNoClass) {
  // The configuration in force is shared by the whole process, so this test without a fixture
  // clears it itself.
  ConfigSet::TEST_uninstall();
  EXPECT_EQ(default_class_of("ann"), "No_Class");
  StepVars v;
  EXPECT_TRUE(assign_default_class(v, "ann"));
  EXPECT_EQ(v.jobClass, "No_Class");
}

// A class stanza or a CLASS list (the configuration file's or a machine stanza's) makes a
// class of the cluster.
TEST_F(DefaultClassConfig, AClassOfTheClusterIsNamedByAStanzaOrAClassList) {
  // The rows also fix how case counts: list names compare exactly, so "no_class" misses
  // No_Class(4), while "default" is refused in any case and before any stanza or list is looked
  // at.
  struct Row {
    const char* name;
    std::string admin, config, cls;
    bool want;
  } rows[] = {
      {"a class stanza", "small: type = class\n", "", "small", true},
      {"the configuration file's list", "", "CLASS = No_Class(4) wide(2)\n", "No_Class", true},
      {"the second of the file's list", "", "CLASS = No_Class(4) wide(2)\n", "wide", true},
      {"a machine stanza's list", "m1: type = machine\n    class = night(1)\n", "", "night", true},
      {"a machine stanza without a list keeps the file's", "m1: type = machine\n", "CLASS = No_Class(2)\n", "No_Class",
       true},
      {"a list without counts", "", "CLASS = No_Class wide\n", "wide", true},
      {"named nowhere", "small: type = class\nm1: type = machine\n    class = night(1)\n", "CLASS = wide(1)\n", "huge",
       false},
      {"class names are exact", "", "CLASS = No_Class(4)\n", "no_class", false},
      {"No_Class on no list and in no stanza", "small: type = class\n", "CLASS = small(1)\n", "No_Class", false},
      {"the default class stanza", "default: type = class\n", "", "default", false},
      {"the default stanza's name in any case", "", "CLASS = Default(1)\n", "Default", false},
      {"an empty name", "", "CLASS = No_Class(4)\n", "", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_NO_FATAL_FAILURE(load(r.admin, r.config));
    EXPECT_EQ(is_cluster_class(*set_, string(r.cls.c_str())), r.want);
  }
}

// Submission refuses a class the cluster does not have, whether or not it has a stanza, and
// takes one a CLASS list names: No_Class is a class wherever a machine runs it.
TEST_F(DefaultClassConfig, SubmissionTakesAClassThatOnlyAClassListNames) {
  ASSERT_NO_FATAL_FAILURE(load("small: type = class\n", "CLASS = No_Class(4) small(2)\n"));
  struct Row {
    const char* cls;
    bool accepted;
  } rows[] = {{"No_Class", true}, {"small", true}, {"huge", false}, {"default", false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.cls);
    std::string path = files_.write("job.cmd", std::string("# @ class = ") + r.cls + "\n# @ queue\n");
    ParsedJob* job = nullptr;
    QvError* err = nullptr;
    // Parsing succeeds for the refused classes as well; only the verification below compares the
    // class with the configuration.
    ASSERT_EQ(jcf_parse_file(path.c_str(), &job, 1, "sd", "/tmp", nullptr, &err), 0);
    // Frees the parsed job at the end of each row, while err is deleted by hand.
    std::unique_ptr<ParsedJob> owned(job);
    EXPECT_EQ(jcf_verify_parsed(job, set_, &err) == 0, r.accepted) << (err != nullptr ? err->text().c_str() : "");
    if (!r.accepted && err != nullptr) {
      EXPECT_NE(std::strstr(err->text(), (std::string(r.cls) + " is not a configured class.").c_str()), nullptr)
          << err->text().c_str();
    }
    delete err;
  }
}

}  // namespace
