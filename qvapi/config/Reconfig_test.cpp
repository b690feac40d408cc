/*
 * Runs a ConfigLoader on real temporary files to check what a start, a good re-read and a failed
 * re-read do to the configuration in force. The fixture writes an administration file and a
 * configuration file that points to it, and counts the calls of the notify hook as mails. The
 * tests change the files with edit(), call start() or reread(), and look at the result through
 * param(), find_stanza() and the generation count. Two further tests check the choice of path and
 * the keyword table.
 */
#include "qvapi/config/Reconfig.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"
#include "qvapi/config/Keyword.h"
#include "qvapi/config/param.h"

namespace {

class ReconfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be written first: config() puts the path in admin_ into the text of the configuration
    // file.
    admin_ = files_.write("admin", "alice: type = user\n  max_steps_running = 2\n");
    cfg_ = files_.write("Qorva_config", config("60"));
    loader_.setPath(cfg_.c_str());
    loader_.setNotify([this](const char*, const ConfigDiags& errors) {
      ++mails_;
      mailedErrors_ = errors.size();
    });
  }
  // The current configuration is global to the process, so it is taken out after each test;
  // BadStartPutsNothingInForce relies on finding none.
  void TearDown() override { ConfigSet::TEST_uninstall(); }
  std::string config(const char* interval) {
    return std::string("ADMIN_FILE = ") + admin_ + "\nSCHEDD_INTERVAL = " + interval +
           "\nprint_btree_info_schedd = TRUE\n";
  }
  // Rewrites the file so that its modification time surely differs from the last one.
  void edit(const std::string& path, const std::string& text) {
    // write() takes a name relative to the test directory, so the directory and the slash after it
    // are cut off the path.
    files_.write(path.substr(files_.dir().size() + 1), text);
    // The access time is left alone and the modification time is set to a counter: 1000001 for the
    // first edit, 1000002 for the next. Two edits within the same clock tick therefore still
    // differ.
    struct timespec times[2] = {{0, UTIME_OMIT}, {++fakeTime_, 0}};
    utimensat(AT_FDCWD, path.c_str(), times, 0);
  }
  ConfigTestFiles files_;
  std::string admin_, cfg_;
  ConfigLoader loader_{"qvtest"};
  int mails_ = 0;
  size_t mailedErrors_ = 0;
  time_t fakeTime_ = 1000000;
};

TEST_F(ReconfigTest, RereadBumpsTheGenerationWhileAnOldHolderKeepsItsValues) {
  ASSERT_EQ(loader_.start(), 0);
  // These references are held across the re-read; they are what keeps the old set and the old
  // stanza alive after the new one is installed.
  QvConfigRef oldSet(ConfigSet::acquireCurrent(), "test");
  QvConfigRef oldAlice(QvConfig::find_stanza("alice", STANZA_USER), "test");
  ASSERT_TRUE(oldSet && oldAlice);
  const int gen = QvConfig::global_config_count.load();
  EXPECT_EQ(oldSet->isCurrent(), 1);
  EXPECT_STREQ(param("SCHEDD_INTERVAL").c_str(), "60");

  edit(cfg_, config("90"));
  edit(admin_, "alice: type = user\n  max_steps_running = 5\n");
  ASSERT_EQ(loader_.reread(), 0);

  EXPECT_EQ(QvConfig::global_config_count.load(), gen + 1);
  EXPECT_STREQ(param("SCHEDD_INTERVAL").c_str(), "90");
  QvConfigRef newAlice(QvConfig::find_stanza("alice", STANZA_USER), "test");
  EXPECT_EQ(newAlice->intValue("max_steps_running"), 5);
  // The old holder still reads the old configuration, which knows it is no longer current.
  EXPECT_EQ(oldAlice->intValue("max_steps_running"), 2);
  EXPECT_STREQ(static_cast<ConfigSet*>(oldSet.get())->file().lookup("SCHEDD_INTERVAL")->c_str(), "60");
  EXPECT_EQ(oldSet->isCurrent(), 0);
  EXPECT_EQ(oldAlice->isCurrent(), 0);
  EXPECT_EQ(newAlice->isCurrent(), 1);
  EXPECT_EQ(mails_, 0);
}

TEST_F(ReconfigTest, BadRereadKeepsTheOldConfigurationAndMailsOnce) {
  ASSERT_EQ(loader_.start(), 0);
  const int gen = QvConfig::global_config_count.load();
  edit(cfg_, config("often") + "not a statement\n");
  EXPECT_EQ(loader_.reread(), -1);
  EXPECT_EQ(QvConfig::global_config_count.load(), gen);
  // The value from the first read is still in force, not the keyword's default.
  EXPECT_STREQ(param("SCHEDD_INTERVAL").c_str(), "60");
  EXPECT_EQ(mails_, 1);
  EXPECT_EQ(mailedErrors_, 2u);  // both problems in the one mail
  ASSERT_EQ(loader_.lastErrors().size(), 2u);
  EXPECT_EQ(loader_.lastErrors()[0].line, 2);
}

TEST_F(ReconfigTest, BadStartPutsNothingInForce) {
  edit(admin_, "alice: type = nonsense\n");
  EXPECT_EQ(loader_.start(), -1);
  EXPECT_EQ(ConfigSet::acquireCurrent(), nullptr);
  // Only a failed re-read calls the hook; a failed start reports through its return value and the
  // log.
  EXPECT_EQ(mails_, 0);
  EXPECT_EQ(QvConfig::this_cluster, nullptr);
}

TEST_F(ReconfigTest, IsUptoDateTurnsZeroAfterAnEdit) {
  ASSERT_EQ(loader_.start(), 0);
  QvConfigRef set(ConfigSet::acquireCurrent(), "test");
  EXPECT_EQ(set->isUptoDate(), 1);
  edit(admin_, "alice: type = user\n  max_steps_running = 3\n");
  EXPECT_EQ(set->isUptoDate(), 0);
  // The re-read set is compared with the edited files, so it starts out up to date again.
  ASSERT_EQ(loader_.reread(), 0);
  QvConfigRef fresh(ConfigSet::acquireCurrent(), "test");
  EXPECT_EQ(fresh->isUptoDate(), 1);
  // A file that disappears is a change too.
  unlink(admin_.c_str());
  EXPECT_EQ(fresh->isUptoDate(), 0);
}

TEST_F(ReconfigTest, ParamGivesFileValuesThenTableDefaults) {
  ASSERT_EQ(loader_.start(), 0);
  string v;
  // The result tells where the value came from: 1 from the file, 0 from the keyword table, -1 for
  // an unknown keyword, which also empties v. The lower-case spelling finds the SCHEDD_INTERVAL
  // line.
  EXPECT_EQ(param("schedd_interval", v), 1);
  EXPECT_STREQ(v.c_str(), "60");
  EXPECT_EQ(param("NEGOTIATOR_STREAM_PORT", v), 0);
  EXPECT_STREQ(v.c_str(), Keyword::defaultOf("NEGOTIATOR_STREAM_PORT"));
  EXPECT_EQ(param("NO_SUCH_KEYWORD", v), -1);
  EXPECT_STREQ(v.c_str(), "");
  // The file says TRUE, so the match ignores case.
  EXPECT_EQ(param_has_value_ic("print_btree_info_schedd", "true"), 1);
  EXPECT_EQ(param_has_value_ic("print_btree_info_cm", "true"), 0);
}

TEST(ConfigLoaderPath, EnvironmentChoosesTheFile) {
  setenv("QORVA_CONFIG", "/some/where/cfg", 1);
  EXPECT_STREQ(ConfigLoader::configPath().c_str(), "/some/where/cfg");
  unsetenv("QORVA_CONFIG");
  EXPECT_TRUE(ConfigLoader::configPath().startsWith(QV_CONFIG_DIR));
}

TEST(KeywordTable, DefaultsParseAsTheirTypes) {
  for (int i = 0; i < Keyword::count(); ++i) {
    const Keyword::Info& row = Keyword::table()[i];
    // Rows of type Refused are left out of both checks.
    if (row.type == Keyword::Refused) continue;
    string why;
    EXPECT_TRUE(Keyword::valueFits(row.type, row.defaultValue, &why)) << row.name << ": " << why.c_str();
    // find() must return this very row, so of two rows with the same name at least one fails here.
    EXPECT_EQ(Keyword::find(row.name), &row) << row.name << " appears twice";
  }
}

}  // namespace
