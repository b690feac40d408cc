/*
 * Checks the column rules and the configuration state by calling the real functions and reading
 * the globals they set. Messages are caught in g_out through the output routine, so a test can
 * demand the exact text or silence. The column fixture saves and restores the shared globals it
 * touches; the configuration fixture builds on it and adds a temporary configuration file, loaded
 * into a set that is installed for the test. The two start-up failures run as death tests, since
 * they end the process.
 */
#include "qorva_monitor/core/XqParams.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "qorva_monitor/core/XqConfig.h"
#include "qorva_monitor/core/XqDprintf.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"

namespace {

std::string g_out;

class XqColumnsTest : public ::testing::Test {
 protected:
  // Without the header flag the messages would not compare equal to fixed text, so the debug flags
  // are replaced and put back afterwards.
  void SetUp() override {
    g_out.clear();
    xq_set_output_routine([](char* piece) { g_out += piece; });
    saved_ = DebugFlags;
    DebugFlags = {static_cast<uint32_t>(D_ALWAYS | D_NOHEADER), 0};
  }
  void TearDown() override {
    xq_set_output_routine(nullptr);
    DebugFlags = saved_;
    // The column variables outlive a test, so the defaults are put back for the next one.
    xq_set_columns(XqAppResources());
  }
  XqDebugFlags saved_{};
};

TEST_F(XqColumnsTest, DefaultsGiveTheStandardJobListing) {
  xq_set_columns(XqAppResources());
  EXPECT_EQ(g_out, "");
  int jobs = 0, machines = 0;
  std::string shown;
  for (const XqColumn& c : xq_columns()) {
    (c.list == XQ_JOB_LIST ? jobs : machines)++;
    EXPECT_EQ(*c.width, c.defaultWidth) << c.stem;
    EXPECT_STREQ(c.label->c_str(), c.defaultLabel) << c.stem;
    // Hidden columns have width 0 and are skipped. Joining the rest in table order makes the one
    // comparison below check order, selection and widths together.
    if (c.list == XQ_JOB_LIST && *c.width > 0) shown += std::string(c.stem) + "=" + std::to_string(*c.width) + " ";
  }
  EXPECT_EQ(jobs, 26);
  EXPECT_EQ(machines, 20);
  // What qvq's standard listing shows, in its order and widths.
  EXPECT_EQ(shown, "jobid=24 job_owner=10 job_stime=11 job_stat=2 job_prio=3 job_class=12 job_host=11 ");
  EXPECT_EQ(MachNameLen, 25);
  EXPECT_STREQ(JobIdLabel.c_str(), "Id | Name");
}

struct WidthCase {
  const char* resource;
  long value;
  int* variable;
  int expected;
  bool reported;
};

// Each row sets one width and leaves the other columns at their defaults, so at most one message
// can appear. The zero rows tell the rules apart: jobid_len goes from 0 to 24, while job_dh_len
// stays at 0.
TEST_F(XqColumnsTest, WidthRules) {
  const WidthCase cases[] = {
      {"jobid_len", 10, &JobIdLen, 24, true},       {"jobid_len", 30, &JobIdLen, 30, false},
      {"jobid_len", -1, &JobIdLen, 24, true},       {"jobid_len", 0, &JobIdLen, 24, true},
      {"job_dh_len", 5, &JobDhLen, 11, true},       {"job_dh_len", 0, &JobDhLen, 0, false},
      {"job_dh_len", -4, &JobDhLen, 11, true},      {"job_stime_len", 10, &JobSTimeLen, 11, true},
      {"job_stime_len", 0, &JobSTimeLen, 0, false}, {"job_dd_len", 1, &JobDdLen, 11, true},
      {"job_ds_len", 12, &JobDsLen, 12, false},     {"job_dc_len", 3, &JobDcLen, 11, true},
      {"mach_name_len", -3, &MachNameLen, 8, true}, {"mach_name_len", 8, &MachNameLen, 8, false},
      {"mach_name_len", 0, &MachNameLen, 8, true},  {"job_owner_len", 1, &JobOwnerLen, 1, false},
  };
  for (const WidthCase& c : cases) {
    SCOPED_TRACE(std::string(c.resource) + "=" + std::to_string(c.value));
    // Emptied for each row, because the comparison below covers the whole captured text.
    g_out.clear();
    XqAppResources r;
    r.widths[c.resource] = c.value;
    // Long labels would report their own shortening; keep them out of this table.
    r.labels["job_owner_label"] = "O";
    xq_set_columns(r);
    EXPECT_EQ(*c.variable, c.expected);
    std::string message = "xqorva: 2539-038 value of " + std::string(c.resource) + " is not valid, resetting from " +
                          std::to_string(c.value) + " to " + std::to_string(c.expected) + ".\n";
    EXPECT_EQ(g_out, c.reported ? message : "");
  }
}

TEST_F(XqColumnsTest, LongLabelsAreReportedOnceForShownColumns) {
  XqAppResources r;
  // Fourteen characters against a width of 12 gives the one expected message. The hidden column
  // gives none, because width 0 skips the length check.
  r.labels["job_class_label"] = "Fourteen chars";                  // width 12
  r.labels["job_name_label"] = "A name much longer than nothing";  // hidden column
  r.labels["job_stime_label"] = "Submitted";                       // exactly 11
  xq_set_columns(r);
  EXPECT_EQ(g_out, "xqorva: The length of label Fourteen chars is shortened to 12 (job_class_len).\n");
  // The message speaks of shortening, but the variable still holds the whole label.
  EXPECT_STREQ(JobClassLabel.c_str(), "Fourteen chars");
}

// ---- the configuration state ------------------------------------------------------------------

class XqInitParamsTest : public XqColumnsTest {
 protected:
  // The set is uninstalled before the fixture gives up its own reference, and the column globals
  // are restored last.
  void TearDown() override {
    if (set_ != nullptr) {
      ConfigSet::TEST_uninstall();
      set_->rel_ref("test");
    }
    XqColumnsTest::TearDown();
  }
  void load(const std::string& config) {
    // LOG points at the temporary directory, so the central manager record is looked for where the
    // test writes it.
    std::string cfg = files_.write("Qorva_config", config + "LOG = " + files_.dir() + "\n");
    set_ = new ConfigSet();
    // The fixture takes its own reference before installing the set, and TearDown releases it.
    set_->get_ref("test");
    ASSERT_EQ(set_->load(cfg.c_str()), 0);
    ConfigSet::install(set_);
  }
  std::string admin() {
    return files_.write("admin",
                        "cm1: type = machine\n"
                        "cm2: type = machine\n"
                        "small: type = class\n"
                        "    admin = alice\n");
  }

  ConfigTestFiles files_;
  ConfigSet* set_ = nullptr;
};

// The first configuration lacks ADMIN_FILE, which is checked before anything else. The second has
// it but names no central manager, so cm_host stays empty and the other message appears.
TEST_F(XqInitParamsTest, UnusableConfigurationsEndTheProgram) {
  // In this style the child process runs the test again from the start up to the statement under
  // test, so the setup above each statement is repeated there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // EXPECT_EXIT matches its pattern against the child's standard error, which a captured message
  // would never reach.
  xq_set_output_routine(nullptr);  // start-up messages go to standard error
  MyUserName = "alice";
  load("CENTRAL_MANAGER_LIST = cm1\n");
  EXPECT_EXIT(xq_init_params_from(*set_, xq_library_security()), ::testing::ExitedWithCode(1),
              "2539-039 No ADMIN_FILE specified in Qorva_config.  Cannot start xqorva.");
  // Called by hand to uninstall and release the first set before load replaces set_.
  TearDown();
  set_ = nullptr;
  load("ADMIN_FILE = " + admin() + "\n");
  EXPECT_EXIT(xq_init_params_from(*set_, xq_library_security()), ::testing::ExitedWithCode(1),
              "2539-041 Can not get configuration information.  xqorva cannot continue");
}

struct CmCase {
  const char* record;  // null: no record file
  const char* connected;
};

// The same set is read again for each record, so the loop also shows that CM_connected is chosen
// afresh every time and does not keep the cm2 of the second row.
TEST_F(XqInitParamsTest, CentralManagerAndUser) {
  MyUserName = "alice";
  load("ADMIN_FILE = " + admin() + "\nCENTRAL_MANAGER_LIST = cm1 cm2\nQORVA_ADMIN = alice\n");
  const CmCase cases[] = {
      {nullptr, "cm1"},
      {"cm2", "cm2"},
      {"elsewhere", "cm1"},  // a record naming an unconfigured machine is not followed
  };
  for (const CmCase& c : cases) {
    SCOPED_TRACE(c.record ? c.record : "(none)");
    std::string record = files_.dir() + "/Qorva_CM";
    // The temporary stream closes at the end of its statement, so the name is in the file before
    // the next call reads it.
    if (c.record != nullptr)
      std::ofstream(record, std::ios::trunc) << c.record;
    else
      unlink(record.c_str());
    xq_init_params_from(*set_, xq_library_security());
    EXPECT_STREQ(CM_connected.c_str(), c.connected);
  }
  unlink((files_.dir() + "/Qorva_CM").c_str());
  EXPECT_STREQ(Admin_File.c_str(), set_->fileValue("ADMIN_FILE").c_str());
  EXPECT_EQ(Is_Tovlan_Administrator, 1);
  EXPECT_STREQ(this_user.user_name.c_str(), "alice");
  EXPECT_EQ(this_user.is_admin, 1);
  // The class stanza in the admin file names alice, which gives one administered class, small.
  EXPECT_EQ(this_user.class_admin, 1);
  ASSERT_EQ(this_user.admin_classes.size(), 1u);
  EXPECT_STREQ(this_user.admin_classes[0].c_str(), "small");

  // Another user: the record is rebuilt, nothing of alice's stays.
  MyUserName = "bob";
  xq_init_params_from(*set_, xq_library_security());
  EXPECT_EQ(Is_Tovlan_Administrator, 0);
  EXPECT_STREQ(this_user.user_name.c_str(), "bob");
  EXPECT_EQ(this_user.class_admin, 0);
  EXPECT_TRUE(this_user.admin_classes.empty());
}

}  // namespace
