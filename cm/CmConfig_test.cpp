// The negotiator's configuration applied in-process: the interval rules, WLM, the priority
// expressions, the negative interval, the CPU seconds per share, the B-tree dumps and the
// command table across a reconfiguration. Each case writes its own scratch configuration and
// reads the log the configuration opens there.
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <strings.h>

#include "cm/CmAssembly.h"
#include "cm/core/CmJob.h"
#include "cm/core/CmRecords.h"
#include "cm/core/CmReservation.h"
#include "cm/core/CmStep.h"
#include "cm/core/cm.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/expr/Eval.h"
#include "qvapi/log/Printer.h"
#include "qvapi/model/FairShare.h"
#include "qvapi/transaction/CommandTable.h"
#include "qvapi/transaction/testing/TransactionTestUtil.h"
#include "tests/support/TextChecks.h"

namespace {

// An expression context that knows one variable, so the priority expressions can be evaluated
// without a machine or a step.
class LoadAvg : public ExprContext {
 public:
  explicit LoadAvg(double v) : v_(v) {}
  // The name matches in any letter case, and any other name gives null. Each match makes a new
  // element.
  ELEM* exprFetch(const char* name) override { return strcasecmp(name, "LoadAvg") == 0 ? make_float(v_) : nullptr; }

 private:
  double v_;
};

// Gives each test a scratch directory that QORVA_CONFIG points into. configure() writes the file
// and builds a new process object from it, and the checks then read that object and its log. The
// printer, the configuration and the fair share flag are process-wide, so TearDown() puts them
// back for the next test.
class CmConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/cm_config.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(mkdir((dir_ + "/log").c_str(), 0700), 0);
    std::ofstream(dir_ + "/admin") << "localhost: type = machine\n";
    // Only the path is set here; the file itself appears when a test calls writeConfig().
    setenv("QORVA_CONFIG", (dir_ + "/Qorva_config").c_str(), 1);
  }
  void TearDown() override {
    // The process object goes first, while the printer and the configuration it was built with are
    // still in place.
    c_.reset();
    Printer::setDefPrinter(Printer());
    ConfigSet::TEST_uninstall();
    FairShare::isOn.store(0);
    unsetenv("QORVA_CONFIG");
    // FTW_DEPTH visits a directory after its contents, so remove() finds it empty. FTW_PHYS does
    // not follow links, so a link planted by a dump test is removed itself.
    nftw(
        dir_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 8,
        FTW_DEPTH | FTW_PHYS);
  }

  // A fresh process object configured with the base settings plus extra.
  void configure(const std::string& extra) {
    writeConfig(extra);
    // The old object goes before its printer is replaced and its log unlinked, so nothing it
    // writes while being destroyed lands in the new log.
    c_.reset();
    // Each configuration starts a log of its own, so a case reads only its own lines.
    Printer::setDefPrinter(Printer());
    unlink((dir_ + "/log/NegotiatorLog").c_str());
    c_ = std::make_unique<cm>(negotiatorLayers());
    // A failed assertion here leaves only configure(), not the test. c_ is set by then, so a
    // caller that goes on still has an object to look at.
    ASSERT_EQ(c_->config(), 0) << log();
  }
  // Replaces the whole file. The extra text comes after the base settings, which lets a test give
  // NEGOTIATOR_DEBUG a second time. Nothing takes effect until config() or reconfig() reads the
  // file.
  void writeConfig(const std::string& extra) {
    std::ofstream(dir_ + "/Qorva_config", std::ios::trunc)
        << "ADMIN_FILE = " << dir_ << "/admin\nLOCAL_MACHINE = localhost\nLOG = " << dir_ << "/log\nCOMM = " << dir_
        << "\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_FAIRSHARE\n"
        << extra;
  }
  static std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Reads the file afresh on each call. A log that does not exist yet reads as empty, so count()
  // gives 0 for it.
  std::string log() const {
    std::ifstream f(dir_ + "/log/NegotiatorLog");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Counts occurrences of a piece of text, not whole lines, so callers may pass just the telling
  // part of a message.
  int count(const std::string& what) const {
    std::string text = log();
    return qv_test::countOf(text, what);
  }

  std::string dir_;
  std::unique_ptr<cm> c_;
};

// Each row is a fresh configuration with the log lines it must produce and a check of the value in
// force. A minimum delay of 10 turns a rescan of 5 into 30 and a parallel hold of 5 into 50, while
// a rescan of exactly 10 is kept.
TEST_F(CmConfigTest, IntervalRules) {
  struct Case {
    const char* name;
    std::string config;
    std::vector<std::string> lines;
    std::function<void(cm&)> check;
  } cases[] = {
      {"a rescan below the minimum delay takes three times it",
       "NEGOTIATOR_MIN_CYCLE_DELAY = 10\nNEGOTIATOR_RESCAN_QUEUE_INTERVAL = 5\n",
       {"Invalid Negotiator Rescan Queue Interval = 5 specified, default will be used.",
        "CM Rescan Queue Interval = 30", "Min_CM_cycle_delay = 10"},
       [](cm& c) { EXPECT_EQ(c.rescan_queue_interval(), 30); }},
      {"a rescan equal to the minimum delay stays",
       "NEGOTIATOR_MIN_CYCLE_DELAY = 10\nNEGOTIATOR_RESCAN_QUEUE_INTERVAL = 10\n",
       {"CM Rescan Queue Interval = 10"},
       [](cm& c) { EXPECT_EQ(c.rescan_queue_interval(), 10); }},
      {"a parallel hold below the minimum delay takes five times it",
       "NEGOTIATOR_MIN_CYCLE_DELAY = 10\nNEGOTIATOR_PARALLEL_HOLD_INTERVAL = 5\n",
       {"Negotiator Parallel Hold Interval not specified, default of 50 will be used."},
       [](cm& c) { EXPECT_EQ(c.assignedQueue.delay(), 50); }},
      {"remove-completed and reject-defer delays have no lower bound",
       "NEGOTIATOR_MIN_CYCLE_DELAY = 10\nNEGOTIATOR_REMOVE_COMPLETED_INTERVAL = 0\n"
       "NEGOTIATOR_REJECT_DEFER_INTERVAL = 1\n",
       {"CM Remove Completed Interval = 0", "CM Reject Defer Interval = 1"},
       [](cm& c) {
         // The queue delays come back as configured, 0 and 1, though the minimum cycle delay is
         // 10. The monitor interval in the next row is in milliseconds, so its 7 seconds read as
         // 7000.
         EXPECT_EQ(c.inactiveQueue.delay(), 0);
         EXPECT_EQ(c.rejectQueue.delay(), 1);
       }},
      {"the machine update interval is given in seconds",
       "MACHINE_UPDATE_INTERVAL = 7\n",
       {"Machine Update Interval = 7"},
       [](cm& c) { EXPECT_EQ(c.monitorMachines.interval(), 7000); }},
      {"WLM limits the steps per machine",
       "WLM_ENABLE = true\n",
       {"WLM(init_params): max_steps_running_per_machine is being set to 64."},
       [](cm& c) { EXPECT_EQ(c.max_steps_running_per_machine(), 64); }},
      {"without WLM there is no limit", "", {}, [](cm& c) { EXPECT_EQ(c.max_steps_running_per_machine(), INT_MAX); }},
      {"a negative interval is stored as 0",
       "NEGOTIATOR_INTERVAL = -5\n",
       {"Negotiator interval -5 is negative; it is treated as 0 (cycles on demand).", "Max_CM_cycle_delay = 0"},
       [](cm& c) { EXPECT_EQ(c.Max_CM_cycle_delay(), 0); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    configure(k.config);
    // Exactly one, so a message that is logged twice fails as well as a missing one.
    for (const std::string& line : k.lines) EXPECT_EQ(count(line), 1) << line << "\n" << log();
    k.check(*c_);
    // Checks the other rows too: the WLM message must be absent wherever the settings do not
    // mention WLM.
    EXPECT_EQ(count("WLM(init_params)"), k.config.find("WLM") != std::string::npos ? 1 : 0);
  }
}

// Codes 0 to 3 each choose a scheduler, and an absent setting chooses the same one as 3.
TEST_F(CmConfigTest, SchedulerTypeCodesChooseTheScheduler) {
  struct Case {
    const char* setting;
    Scheduler::Kind kind;
    const char* line;
  } cases[] = {
      {"SCHEDULER_TYPE = 0\n", Scheduler::GANG, "The GANG scheduler will be used.\n"},
      {"SCHEDULER_TYPE = 1\n", Scheduler::BACKFILL,
       "The BACKFILL scheduler will be used, the bitmap is currently 32 bit long .\n"},
      {"SCHEDULER_TYPE = 2\n", Scheduler::API,
       "The API scheduler will be used, the bitmap is currently 32 bit long .\n"},
      {"SCHEDULER_TYPE = 3\n", Scheduler::HOLD_AND_DEFER, "The Hold_and_Defer scheduler will be used.\n"},
      {"", Scheduler::HOLD_AND_DEFER, "The Hold_and_Defer scheduler will be used.\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.setting);
    configure(k.setting);
    ASSERT_NE(c_->scheduler(), nullptr);
    EXPECT_EQ(c_->scheduler()->kind(), k.kind);
    // The expected text ends in a newline, so extra words at the end of the message would fail the
    // match.
    EXPECT_EQ(count(k.line), 1) << log();
    EXPECT_EQ(c_->external_scheduler(), k.kind == Scheduler::API ? 1 : 0);
  }
}

// The interval is above zero only when D_ACCOUNT is among the debug flags; without it the interval
// is 0.
TEST_F(CmConfigTest, ShowThreadCountRunsOnlyWhenTheLogShowsItsTotals) {
  struct Case {
    const char* flags;
    int64_t interval;
  } cases[] = {{"D_FULLDEBUG D_ACCOUNT", 300000}, {"D_FULLDEBUG", 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.flags);
    // This second NEGOTIATOR_DEBUG follows the one in the base settings, and the first row passes
    // only if the later one counts.
    configure(std::string("NEGOTIATOR_DEBUG = ") + k.flags + "\n");
    c_->setThreadCountInterval();
    EXPECT_EQ(c_->showThreadCount.interval(), k.interval);
  }
}

// The setting is in seconds and interval() in milliseconds, so 600 becomes 600000.
TEST_F(CmConfigTest, ARecalculateIntervalAboveZeroWakesTheRebalance) {
  configure("NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = 600\n");
  EXPECT_EQ(c_->rebalance.interval(), 600000);
  // The rebalance acts in its own time, so the test waits for the first action and does not read
  // the counter just once.
  EXPECT_TRUE(tx_test::waitFor([&] { return c_->rebalance.actions() >= 1; }));
  // configure() makes a new object, so the action counter below starts again from zero and is not
  // left over from the first half.
  configure("NEGOTIATOR_RECALCULATE_SYSPRIO_INTERVAL = 0\n");
  EXPECT_EQ(c_->rebalance.interval(), 0);
  EXPECT_EQ(c_->rebalance.actions(), 0);
}

// With neither expression configured, the default MACHPRIO turns a load of 2.5 into -2.5 and the
// default SYSPRIO gives 0. Each default is announced once in the log.
TEST_F(CmConfigTest, MissingPriorityExpressionsGetTheirDefaults) {
  configure("");
  EXPECT_EQ(count("\"MACHPRIO\" expression not specified in config file"), 1);
  EXPECT_EQ(count("\"SYSPRIO\" expression not specified in config file"), 1);
  ASSERT_NE(c_->machprio_expr(), nullptr);
  ASSERT_NE(c_->sysprio_expr(), nullptr);
  LoadAvg load(2.5);
  float value = 0;
  ASSERT_EQ(evaluate_float(c_->machprio_expr(), &value, &load), 0);
  EXPECT_FLOAT_EQ(value, -2.5f);
  ASSERT_EQ(evaluate_float(c_->sysprio_expr(), &value, &load), 0);
  EXPECT_FLOAT_EQ(value, 0.0f);

  // A configured expression replaces the default without the message: 10 - 2.5 gives 7.5.
  configure("MACHPRIO = 10 - LoadAvg\n");
  EXPECT_EQ(count("\"MACHPRIO\" expression not specified"), 0);
  ASSERT_EQ(evaluate_float(c_->machprio_expr(), &value, &load), 0);
  EXPECT_FLOAT_EQ(value, 7.5f);
}

// Calls the calculation directly on the shared fair share values, with no process object. The
// seconds per share are the effective total divided by the shares: 480000 / 10 = 48000 and 480000
// / 3 = 160000. With 0 shares there is no division; the result is DBL_MAX and the total is 0.
TEST_F(CmConfigTest, CpuPerShare) {
  tx_test::LogCapture capture(D_FAIRSHARE);
  FairShare::fair_share_interval.store(100);
  cmFairShare::number_of_processors.store(4);
  struct Case {
    int shares;
    double want;
    const char* changeLine;
  } cases[] = {
      {10, 48000, "cpu_per_share has changed from 0 seconds to 48000 seconds; total_effective_cpu = 480000"},
      {0, DBL_MAX, "total_effective_cpu = 0 seconds"},
      {3, 160000, "to 160000 seconds; total_effective_cpu = 480000"},
  };
  // The first row expects a change "from 0 seconds", so the starting value is fixed here. Later
  // rows start from the result of the row before, which means their order matters.
  cmFairShare::cpu_per_share.store(0);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.shares);
    FairShare::fair_share_total_shares.store(k.shares);
    cmFairShare::calculateCpuPerShare("test");
    // An exact comparison of doubles works because the expected quotients are whole numbers.
    EXPECT_EQ(cmFairShare::cpu_per_share.load(), k.want);
    // The capture keeps the lines of earlier rows, so each row's text must be one that no other
    // row produces.
    EXPECT_EQ(capture.count(k.changeLine), 1);
  }
  // No change, no change line.
  int changes = capture.count("has changed");
  // The shares are still 3 from the last row, so the result is the same 160000.
  cmFairShare::calculateCpuPerShare("test");
  EXPECT_EQ(capture.count("has changed"), changes);
  // TearDown() resets only the on flag, so the shares are cleared here.
  FairShare::fair_share_total_shares.store(0);
}

TEST_F(CmConfigTest, FairShareLinesOnlyWhenFairShareIsOn) {
  // Fair share is turned on by the configuration, not by a flag left set by someone else.
  for (int on : {0, 1}) {
    SCOPED_TRACE(on);
    // Starts from the opposite of the expected value, 1 when fair share should end up off and 0
    // when on, so the check passes only if the configuration wrote the flag.
    FairShare::isOn.store(1 - on);
    configure(on ? "SCHEDULER_TYPE = BACKFILL\nFAIR_SHARE_TOTAL_SHARES = 10\n" : "");
    EXPECT_EQ(FairShare::isOn.load(), on);
    EXPECT_EQ(count("FAIRSHARE: cm::config: number_of_processors="), on);
  }
}

// Fair share is on only with the BACKFILL scheduler and shares above 0. Negative shares are stored
// as 0, and an interval of 0 falls back to 168. Under another scheduler the shares and interval
// are still stored, as the row with 100 and 24 shows, but the flag stays 0.
TEST_F(CmConfigTest, FairShareFollowsTheTotalSharesAndTheInterval) {
  struct Case {
    const char* config;
    int on;
    int shares;
    int interval;
    const char* line;
  } cases[] = {
      {"", 0, 0, 168, "fair share is off"},
      {"SCHEDULER_TYPE = BACKFILL\nFAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 24\n", 1, 100, 24,
       "fair share is on"},
      {"SCHEDULER_TYPE = BACKFILL\nFAIR_SHARE_TOTAL_SHARES = -5\n", 0, 0, 168,
       "FAIR_SHARE_TOTAL_SHARES = -5 is negative"},
      {"SCHEDULER_TYPE = BACKFILL\nFAIR_SHARE_TOTAL_SHARES = 10\nFAIR_SHARE_INTERVAL = 0\n", 1, 10, 168,
       "FAIR_SHARE_INTERVAL = 0 is not above 0; the default of 168 hours is used."},
      // Shares under any other scheduler leave fair share off, said once.
      {"FAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 24\n", 0, 100, 24,
       "FAIR_SHARE_TOTAL_SHARES = 100 is ignored: Fair Share Scheduling is only supported by the BACKFILL scheduler."},
      {"SCHEDULER_TYPE = QV_DEFAULT\nFAIR_SHARE_TOTAL_SHARES = 100\n", 0, 100, 168, "fair share is off"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.config);
    configure(k.config);
    EXPECT_EQ(FairShare::isOn.load(), k.on);
    EXPECT_EQ(FairShare::fair_share_total_shares.load(), k.shares);
    EXPECT_EQ(FairShare::fair_share_interval.load(), k.interval);
    EXPECT_EQ(count(k.line), 1) << log();
  }
  // A reconfiguration that removes the shares turns fair share off again.
  configure("SCHEDULER_TYPE = BACKFILL\nFAIR_SHARE_TOTAL_SHARES = 10\n");
  ASSERT_EQ(FairShare::isOn.load(), 1);
  // Only the file is rewritten, and the same object reads it again. configure() would build a new
  // object and so would not test a reconfiguration.
  writeConfig("SCHEDULER_TYPE = BACKFILL\n");
  c_->reconfig();
  EXPECT_EQ(FairShare::isOn.load(), 0);
  FairShare::fair_share_total_shares.store(0);
}

// Fills the command table, configures with BACKFILL, then reconfigures with GANG and a new
// interval. The interval of 77 must take effect, while the scheduler object and every table slot
// stay as they were.
TEST_F(CmConfigTest, ReconfigurationLeavesTheCommandTableAndTheSchedulerAlone) {
  writeConfig("SCHEDULER_TYPE = BACKFILL\n");
  c_ = std::make_unique<cm>(negotiatorLayers());
  ASSERT_EQ(c_->initialize(0, nullptr), 0);
  c_->initCommandTable();
  ASSERT_EQ(c_->config(), 0);
  std::vector<std::pair<std::string, CommandRun>> before;
  // Walks every slot, with an empty one recorded as an empty name and a null run, so an entry that
  // a reconfiguration added would show up as well as one it changed or dropped.
  for (int n = 0; n < CommandTable::kSize; n++) {
    const CommandEntry* e = c_->commandTable().find(n);
    // The name is copied into a string of its own, so the record does not depend on the entry
    // staying in place.
    before.emplace_back(e ? e->name.c_str() : "", e ? e->run : nullptr);
  }
  Scheduler* first = c_->scheduler();
  ASSERT_EQ(first->kind(), Scheduler::BACKFILL);
  writeConfig("SCHEDULER_TYPE = GANG\nNEGOTIATOR_INTERVAL = 77\n");
  c_->reconfig();
  EXPECT_EQ(c_->Max_CM_cycle_delay(), 77);  // the new values are in force
  EXPECT_EQ(c_->scheduler(), first);        // the scheduler is not
  // One line from config() and none from reconfig().
  EXPECT_EQ(count("scheduler will be used"), 1);
  for (int n = 0; n < CommandTable::kSize; n++) {
    const CommandEntry* e = c_->commandTable().find(n);
    EXPECT_EQ(std::string(e ? e->name.c_str() : ""), before[n].first) << n;
    EXPECT_EQ(e ? e->run : nullptr, before[n].second) << n;
  }
}

// The dumps go to the log directory through a private temporary file renamed over the name:
// mode 0600, a planted link replaced, its target untouched.
TEST_F(CmConfigTest, DumpsWhenAskedReplacingPlantedLinks) {
  // Either setting alone is enough, and "true" counts in any letter case. "yes" and "1" do not
  // turn the dumps on.
  struct Case {
    const char* setting;
    bool written;
  } cases[] = {
      {"print_btree_info = true\n", true},
      {"print_btree_info_cm = TRUE\n", true},
      {"print_btree_info = false\n", false},
      {"print_btree_info = yes\nprint_btree_info_cm = 1\n", false},
      {"print_btree_info = false\nprint_btree_info_cm = tRuE\n", true},
      {"", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.setting);
    std::string target = dir_ + "/target";
    std::ofstream(target, std::ios::trunc) << "keep\n";
    chmod(target.c_str(), 0644);
    std::string reservation = dir_ + "/log/CM.QvReservation", step = dir_ + "/log/CM.QvStep";
    unlink(reservation.c_str());
    unlink(step.c_str());
    // The step dump's name now leads to the target file. Writing through the link would overwrite
    // "keep", which the check at the end of each pass would catch.
    ASSERT_EQ(symlink(target.c_str(), step.c_str()), 0);
    configure(k.setting);
    // The first pass looks at what config() left, the second at what reconfig() left.
    for (int pass = 0; pass < 2; pass++) {
      struct stat st;
      if (k.written) {
        for (const std::string& p : {reservation, step}) {
          // lstat() describes the name itself. stat() would follow a surviving link and report the
          // target as a regular file.
          ASSERT_EQ(lstat(p.c_str(), &st), 0) << p;
          EXPECT_TRUE(S_ISREG(st.st_mode)) << p;
          EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
        }
        // No reservations or steps yet: the reservation dump is empty, the step dump only
        // closes its (empty) list of orphans.
        EXPECT_EQ(slurp(reservation), "");
        EXPECT_EQ(slurp(step), "\n\n");
      } else {
        EXPECT_NE(lstat(reservation.c_str(), &st), 0);
        // With the dumps off the planted link must still be there, untouched.
        ASSERT_EQ(lstat(step.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
      }
      std::ifstream t(target);
      std::string text((std::istreambuf_iterator<char>(t)), std::istreambuf_iterator<char>());
      EXPECT_EQ(text, "keep\n");
      if (pass == 0) {
        // After a reconfiguration the dumps are written afresh.
        unlink(step.c_str());
        // Planting the link again makes the second pass test replacement too, and not just
        // rewriting a file the first pass made.
        ASSERT_EQ(symlink(target.c_str(), step.c_str()), 0);
        c_->reconfig();
      }
    }
  }
}

// The step dump lists the steps waiting on orphanpath first, then every step's text form; the
// reservation dump every reservation's text form followed by an empty line, both in id order.
TEST_F(CmConfigTest, DumpsListOrphansThenStepsAndEveryReservation) {
  configure("SCHEDULER_TYPE = BACKFILL\nprint_btree_info = true\n");
  const std::string logDir = dir_ + "/log";
  // Builds a job on hostA with steps numbered from 0 and enters it. The steps are entered
  // separately below, under the queues hold.
  auto makeJob = [&](int number, int steps) {
    auto* job = new cmJob();
    job->setScheddHost("hostA");
    job->setNumber(number);
    for (int i = 0; i < steps; i++) {
      auto* s = new cmStep();
      s->setNumber(i);
      job->addStep(s);
    }
    EXPECT_EQ(c_->enterJob(job), 1);
    return job;
  };
  auto stepOf = [](cmJob* job, int i) { return dynamic_cast<cmStep*>(job->stepList().step(i)); };
  // Job 2 is made and entered before job 1, so a dump in order of creation would differ from the
  // expected id order.
  cmJob* second = makeJob(2, 1);
  cmJob* first = makeJob(1, 3);
  {
    // The hold covers entering the steps and ends with this block.
    cm::QueuesHold h(*c_, "test");
    for (cmJob* job : {second, first})
      for (int i = 0; i < job->stepList().size(); i++) ASSERT_EQ(c_->enterStep(stepOf(job, i)), 1);
  }
  // Filed out of order: the dump follows the index's order, not the order of filing.
  ASSERT_EQ(c_->orphanpath.enqueue(stepOf(second, 0), nullptr), 1);
  ASSERT_EQ(c_->orphanpath.enqueue(stepOf(first, 2), nullptr), 1);

  ASSERT_EQ(c_->print_cmStep(logDir.c_str(), "CM.QvStep"), 1);
  // First the orphans, then the separating newlines, then all four steps, so a step on orphanpath
  // is listed twice.
  EXPECT_EQ(slurp(logDir + "/CM.QvStep"),
            "orphanpath: hostA.1.2\n"
            "orphanpath: hostA.2.0\n"
            "\n\n"
            "hostA.1.0\nhostA.1.1\nhostA.1.2\nhostA.2.0\n");

  // A step that leaves orphanpath leaves the dump's first part only.
  ASSERT_EQ(c_->orphanpath.dequeue(stepOf(first, 2)), 1);
  ASSERT_EQ(c_->print_cmStep(logDir.c_str(), "CM.QvStep"), 1);
  EXPECT_EQ(slurp(logDir + "/CM.QvStep"), "orphanpath: hostA.2.0\n\n\nhostA.1.0\nhostA.1.1\nhostA.1.2\nhostA.2.0\n");

  std::vector<cmReservation*> made;
  // Number 2 is made first, so made[0] is reservation 2 and made[1] is reservation 1.
  for (int n : {2, 1}) {
    auto* r = new cmReservation();
    // The test's own reference keeps the reservation usable after it is dequeued, until the
    // matching rel_ref() at the end.
    r->get_ref("test");
    r->setId("hostA", n);
    r->setOwner("alice");
    made.push_back(r);
    KeyIsRecord scope;
    ASSERT_EQ(c_->global_reservation_path.enqueue(r, nullptr), 1);
  }
  ASSERT_EQ(c_->print_cmReservation(logDir.c_str(), "CM.QvReservation"), 1);
  string one, two;
  made[1]->to_string(one);
  made[0]->to_string(two);
  // The dump is compared below with to_string() itself, so this first checks that the text really
  // describes reservation 1. Otherwise an empty text on both sides would pass.
  ASSERT_EQ(std::string(one.c_str()).rfind("RES: Reservation hostA.1.r:", 0), 0u) << one.c_str();
  EXPECT_EQ(slurp(logDir + "/CM.QvReservation"), std::string(one.c_str()) + "\n" + two.c_str() + "\n");
  for (cmReservation* r : made) {
    c_->global_reservation_path.dequeue(r);
    r->rel_ref("test");
  }

  // Turned off, the dumps are left as they were.
  writeConfig("SCHEDULER_TYPE = BACKFILL\n");
  c_->reconfig();
  // The result is 0 when the dumps are off and 1 when one was written. The file keeps its last
  // contents and is neither emptied nor removed.
  EXPECT_EQ(c_->print_cmStep(logDir.c_str(), "CM.QvStep"), 0);
  EXPECT_EQ(slurp(logDir + "/CM.QvStep"), "orphanpath: hostA.2.0\n\n\nhostA.1.0\nhostA.1.1\nhostA.1.2\nhostA.2.0\n");
}

}  // namespace
