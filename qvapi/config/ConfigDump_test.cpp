// The configuration-tree dumps (QvConfig::print_*_btree_info).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"
#include "qvapi/config/QvConfig.h"

namespace {

// Each test installs its own configuration, asks for a dump and then looks at what appeared on
// disk. The installed set is process-wide state, so a test that left it behind would change what
// the next one sees.
class ConfigDumpTest : public ::testing::Test {
 protected:
  // Writes the administration file first because its path goes into the main file, whose LOG
  // points at the test directory so that dumps land there. extra carries the print_btree_info
  // keywords under test.
  void install(const std::string& extra) {
    std::string admin = files_.write("admin",
                                     "small: type = class\n    max_steps_running = 4\n"
                                     "    alice = { max_steps_queued = 2 }\n");
    std::string cfg = files_.write("Qorva_config", "ADMIN_FILE = " + admin + "\nLOG = " + files_.dir() + "\n" + extra);
    auto* set = new ConfigSet();
    // This reference keeps the set alive through load(); install() takes its own, so the one named
    // "test" can be given back afterwards.
    set->get_ref("test");
    ASSERT_EQ(set->load(cfg.c_str()), 0);
    ConfigSet::install(set);
    set->rel_ref("test");
  }
  void TearDown() override {
    // Clears the current set and then the dump files. Not every test creates every name, so a
    // failing unlink() is ignored.
    ConfigSet::TEST_uninstall();
    for (const char* n : {"CM.QvConfig", "SCHEDD.QvConfig", "STARTD.QvConfig", "MASTER.QvConfig", "target"})
      unlink((files_.dir() + "/" + n).c_str());
  }
  std::string contents(const std::string& name) {
    std::ifstream in(files_.dir() + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Destroyed with the fixture, after TearDown() has run, so dir() can still be used there.
  ConfigTestFiles files_;
};

// A keyword with a program suffix switches on that program alone: with print_btree_info_cm set,
// SCHEDD returns 0 and leaves no file, while CM returns 1.
TEST_F(ConfigDumpTest, NothingUnlessAskedFor) {
  install("print_btree_info_cm = true\n");
  EXPECT_EQ(QvConfig::print_SCHEDD_btree_info(), 0);
  EXPECT_NE(access((files_.dir() + "/SCHEDD.QvConfig").c_str(), F_OK), 0);
  EXPECT_EQ(QvConfig::print_CM_btree_info(), 1);  // the program's own keyword
}

TEST_F(ConfigDumpTest, WritesAPrivateFileInTheLogDirectory) {
  install("print_btree_info = TRUE\n");
  ASSERT_EQ(QvConfig::print_STARTD_btree_info(), 1);
  struct stat st {};
  ASSERT_EQ(stat((files_.dir() + "/STARTD.QvConfig").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = contents("STARTD.QvConfig");
  EXPECT_NE(text.find("class stanza small:"), std::string::npos) << text;
  EXPECT_NE(text.find("max_steps_running = 4 (set)"), std::string::npos) << text;
  EXPECT_NE(text.find("substanza alice:"), std::string::npos) << text;
}

// The dump must replace the link itself; writing through it would overwrite "keep me" in target.
TEST_F(ConfigDumpTest, APlantedLinkIsReplacedNotFollowed) {
  install("print_btree_info_master = true\n");
  std::string target = files_.write("target", "keep me");
  ASSERT_EQ(symlink(target.c_str(), (files_.dir() + "/MASTER.QvConfig").c_str()), 0);
  ASSERT_EQ(QvConfig::print_MASTER_btree_info(), 1);
  EXPECT_EQ(contents("target"), "keep me");
  struct stat st {};
  // lstat() looks at the name itself. stat() would follow a surviving link to target, also a
  // regular file, and the check would pass wrongly.
  ASSERT_EQ(lstat((files_.dir() + "/MASTER.QvConfig").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// Distinguishes 0, no dump was requested, from -1, a dump was requested but could not be written.
TEST_F(ConfigDumpTest, FailsWithoutADirectoryOrConfiguration) {
  EXPECT_EQ(QvConfig::print_CM_btree_info(files_.dir().c_str()), 0);  // nothing in force, not asked
  install("print_btree_info = true\n");
  EXPECT_EQ(QvConfig::print_CM_btree_info((files_.dir() + "/absent").c_str()), -1);
}

}  // namespace
