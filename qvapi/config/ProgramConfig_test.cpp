/*
 * Tests the per-program configuration classes: which class each kind gets, the table defaults, the
 * fallback and clamping rules, and the startd's run policy. Most tests pass a short text to
 * read<T>(), which writes it to a file, runs readConfig() and casts the result to the expected
 * class. The fixture keeps the loaded sets until TearDown() releases them, so a test can hold
 * several at once. Diagnostics of the latest read are in errors_.
 */
#include "qvapi/config/ProgramConfig.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "qvapi/config/ConfigTestFiles.h"
#include "qvapi/config/Keyword.h"
#include "qvapi/config/Runpolicy.h"

namespace {

// Takes the expected number from the keyword table, so a changed default does not need a change in
// the tests that use this.
int defaultInt(const char* kw) { return std::atoi(Keyword::defaultOf(kw)); }

class ProgramConfigTest : public ::testing::Test {
 protected:
  // Reads text as the configuration of a program kind; null when it could not be read.
  template <class T>
  T* read(QvConfigKind kind, const std::string& text) {
    std::string path = files_.write("Qorva_config", text);
    // readConfig() writes the list only on failure, so without this a successful read would still
    // show the problems of the one before.
    errors_.clear();
    ConfigSet* s = readConfig(kind, path.c_str(), nullptr, &errors_);
    // readConfig() returns the set already referenced; storing it here hands that reference to
    // TearDown(). This comes before the cast, so a set of an unexpected class is released too.
    if (s != nullptr) held_.push_back(s);
    // Null has two causes: the read failed, or the object is not a T. On a null pointer
    // dynamic_cast simply gives null.
    return dynamic_cast<T*>(s);
  }
  void TearDown() override {
    for (ConfigSet* s : held_) s->rel_ref("test");
  }
  ConfigTestFiles files_;
  ConfigDiags errors_;
  std::vector<ConfigSet*> held_;
};

TEST_F(ProgramConfigTest, AllocateGivesEachProgramItsClass) {
  struct {
    QvConfigKind kind;
    const char* type;
  } cases[] = {{CONFIG_SCHEDD, "QvConfigSchedd"},
               {CONFIG_STARTD, "QvConfigStart"},
               {CONFIG_MASTER, "QvConfigMaster"},
               {CONFIG_API, "QvConfigApi"},
               {CONFIG_NEGOTIATOR, "ConfigSet"}};
  for (const auto& c : cases) {
    ConfigSet* s = allocateConfig(c.kind);
    EXPECT_STREQ(s->type_name(), c.type);
    // allocateConfig() returns an unreferenced object, so taking and dropping one reference is
    // what disposes of it.
    s->get_ref("test");
    s->rel_ref("test");
  }
}

TEST_F(ProgramConfigTest, NullWhenNothingCouldBeRead) {
  // Two ways to fail: a path that does not exist, then a file whose integer keyword holds a word.
  // The second must also name the statement's line.
  EXPECT_EQ(readConfig(CONFIG_API, (files_.dir() + "/missing").c_str(), nullptr, &errors_), nullptr);
  EXPECT_FALSE(errors_.empty());
  EXPECT_EQ(read<QvConfigApi>(CONFIG_API, "CONNECT_TIMEOUT = soon\n"), nullptr);
  ASSERT_FALSE(errors_.empty());
  EXPECT_EQ(errors_[0].line, 1);
}

// With an empty file every value is the keyword table's default, read from the table.
TEST_F(ProgramConfigTest, EmptyFileGivesTheTableDefaults) {
  auto* schedd = read<QvConfigSchedd>(CONFIG_SCHEDD, "");
  ASSERT_NE(schedd, nullptr);
  EXPECT_EQ(schedd->schedd_interval, defaultInt("SCHEDD_INTERVAL"));
  EXPECT_EQ(schedd->stream_port, defaultInt("SCHEDD_STREAM_PORT"));
  EXPECT_EQ(schedd->status_port, defaultInt("SCHEDD_STATUS_PORT"));
  EXPECT_EQ(schedd->action_on_max_rejects, Keyword::defaultOf("ACTION_ON_MAX_REJECTS"));

  auto* master = read<QvConfigMaster>(CONFIG_MASTER, "");
  ASSERT_NE(master, nullptr);
  EXPECT_EQ(master->restarts_per_hour, defaultInt("RESTARTS_PER_HOUR"));
  EXPECT_EQ(master->cm_heartbeat_interval, defaultInt("CENTRAL_MANAGER_HEARTBEAT_INTERVAL"));
  // The field holds seconds while the keyword counts heartbeat intervals, hence the product of the
  // two defaults.
  EXPECT_EQ(master->cm_timeout,
            defaultInt("CENTRAL_MANAGER_TIMEOUT") * defaultInt("CENTRAL_MANAGER_HEARTBEAT_INTERVAL"));
  EXPECT_EQ(master->stream_port, defaultInt("MASTER_STREAM_PORT"));

  auto* api = read<QvConfigApi>(CONFIG_API, "");
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->negotiator_stream_port, defaultInt("NEGOTIATOR_STREAM_PORT"));
  EXPECT_EQ(api->connect_timeout, defaultInt("CONNECT_TIMEOUT"));
}

// The programs' fallback rules: a value of 0 (or below 1) selects the fixed default.
TEST_F(ProgramConfigTest, FallbackRules) {
  // The rows cover all three values falling back (limit 5 * 24 = 120), a limit derived from
  // configured values (10 * 3 = 30), and an explicit limit of 7 that wins over the product.
  struct {
    const char* text;
    int poll, perUpdate, acct, limit;
  } startd[] = {
      {"POLLING_FREQUENCY = 0\nPOLLS_PER_UPDATE = 0\nJOB_ACCT_Q_POLICY = 0\n", 5, 24, 300, 120},
      {"POLLING_FREQUENCY = 10\nPOLLS_PER_UPDATE = 3\n", 10, 3, 300, 30},
      {"JOB_LIMIT_POLICY = 7\nJOB_ACCT_Q_POLICY = -4\n", 5, 24, 300, 7},
  };
  for (const auto& c : startd) {
    // No stanza for n1 is configured here, and the read must still succeed: a missing machine
    // stanza does not refuse the configuration.
    auto* s = read<QvConfigStart>(CONFIG_STARTD, std::string("LOCAL_MACHINE = n1\n") + c.text);
    ASSERT_NE(s, nullptr) << c.text;
    EXPECT_EQ(s->polling_frequency, c.poll) << c.text;
    EXPECT_EQ(s->polls_per_update, c.perUpdate) << c.text;
    EXPECT_EQ(s->job_acct_q_policy, c.acct) << c.text;
    EXPECT_EQ(s->job_limit_policy, c.limit) << c.text;
  }

  // The first row counts 6 intervals of 300 seconds, 1800 in all; the second 3 of 60, 180. The 12
  // restarts in both come from the keyword table, since these texts do not set the keyword.
  struct {
    const char* text;
    int heartbeat, timeout, restarts;
  } master[] = {
      {"CENTRAL_MANAGER_HEARTBEAT_INTERVAL = 0\nCENTRAL_MANAGER_TIMEOUT = 0\n", 300, 1800, 12},
      {"CENTRAL_MANAGER_HEARTBEAT_INTERVAL = 60\nCENTRAL_MANAGER_TIMEOUT = 3\n", 60, 180, 12},
      {"CENTRAL_MANAGER_HEARTBEAT_INTERVAL = 2147483647\nRESTARTS_PER_HOUR = 500\n", 2147483647, 2147483647,
       120},  // the product is clamped, never wraps
  };
  for (const auto& c : master) {
    auto* m = read<QvConfigMaster>(CONFIG_MASTER, c.text);
    ASSERT_NE(m, nullptr) << c.text;
    EXPECT_EQ(m->cm_heartbeat_interval, c.heartbeat) << c.text;
    EXPECT_EQ(m->cm_timeout, c.timeout) << c.text;
    EXPECT_EQ(m->restarts_per_hour, c.restarts) << c.text;
  }

  // Zero means different things to the two keywords: the interval falls back to 120, while the
  // cleanup value of -5 becomes 0 and stays there.
  struct {
    const char* text;
    int interval, ckpt;
  } schedd[] = {
      {"SCHEDD_INTERVAL = 0\nCKPT_CLEANUP_INTERVAL = -5\n", 120, 0},
      {"SCHEDD_INTERVAL = 30\nCKPT_CLEANUP_INTERVAL = 600\n", 30, 600},
  };
  for (const auto& c : schedd) {
    auto* s = read<QvConfigSchedd>(CONFIG_SCHEDD, c.text);
    ASSERT_NE(s, nullptr) << c.text;
    EXPECT_EQ(s->schedd_interval, c.interval) << c.text;
    EXPECT_EQ(s->ckpt_cleanup_interval, c.ckpt) << c.text;
  }
}

TEST_F(ProgramConfigTest, StartdReadsItsMachinesRunPolicy) {
  // One admin file serves both reads. The broken stanza of the second machine does not disturb the
  // first read, because the startd builds the run policy of its own machine only.
  std::string admin = files_.write("admin",
                                   "n1: type = machine\n    CLASS = small(2) big(1)\n"
                                   "bad: type = machine\n    CLASS = small(\n");
  auto* s = read<QvConfigStart>(CONFIG_STARTD, "ADMIN_FILE = " + admin + "\nLOCAL_MACHINE = N1\n");
  ASSERT_NE(s, nullptr);
  // The name keeps the spelling of the file, yet finds the stanza written as n1.
  EXPECT_EQ(s->machine_name, "N1");
  ASSERT_NE(s->runpolicy(), nullptr);
  EXPECT_EQ(s->runpolicy()->runclassCount(), 2);
  // Two classes with 2 and 1 starters make 3 when no other limit is given.
  EXPECT_EQ(s->runpolicy()->effective_max_starters(), 3);

  // A machine whose run policy is bad refuses the configuration (the startd would not start).
  EXPECT_EQ(read<QvConfigStart>(CONFIG_STARTD, "ADMIN_FILE = " + admin + "\nLOCAL_MACHINE = bad\n"), nullptr);
  ASSERT_FALSE(errors_.empty());
  EXPECT_NE(errors_[0].text.find("CLASS"), -1);
}

}  // namespace
