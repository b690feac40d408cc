// The server path: which startd states, starters and START expressions let a machine on it,
// its order by MACHPRIO under the
// load the negotiator reckons (ties by name, an unevaluable MACHPRIO last), a machine filed
// again when a report moves its MACHPRIO, and the load raised for the tasks started there.
#include "cm/core/testing/CmTestCluster.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

class CmServerPath : public cm_test::CmClusterTest {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\nhostB: type = machine\n  class = No_Class(2)\n"
           "hostC: type = machine\n  class = No_Class(2)\n";
  }
  std::string debugFlags() const override { return "D_FULLDEBUG D_MACHINE"; }
  std::string extraConfig() const override {
    return "NEGOTIATOR_LOADAVG_INCREMENT = 0.5\nMACHPRIO = " + machprio_ + "\n";
  }
  // The startd of name reports state and load with `starters` starters, none in use.
  void report(const char* name, const char* state, double load, int starters = 2) {
    QvMachine m(name);
    m.set_startd_state(state);
    m.set_starters(starters, 0);
    m.set_startd_configtime(1);
    m.set_swap_space(1 << 20);
    m.set_load_average(load);
    for (int attr : {25031, 25034, 25036, 25083, 25091, 25099}) m.setChangebit(attr);
    datum buffer;
    {
      MemoryStream w(&buffer, QvStream::ENCODE);
      RouteWordScope scope(w, routeWord(kOriginStartd, kOriginNegotiator, tx::StartdInfo));
      Element* e = &m;
      ASSERT_TRUE(w.route(e) && w.flush());
    }
    MemoryStream r(&buffer, QvStream::DECODE);
    ASSERT_NE(machine(name)->startdInfo(r), 0) << log();
  }
  // The names on the server path, in its order.
  std::vector<std::string> path() {
    std::vector<std::string> names;
    c_->serverpath.scan(
        [](cmMachine* m, void* v, void*) { static_cast<std::vector<std::string>*>(v)->push_back(m->name().c_str()); },
        &names, nullptr);
    return names;
  }
  std::string machprio_ = "0 - (LoadAvg)";
};

TEST_F(CmServerPath, OnlyAStartdStateThatTakesWorkPutsTheMachineOnThePath) {
  struct Case {
    const char* state;
    bool onPath;
  } cases[] = {{"Idle", true},   {"Running", true},  {"Busy", true},  {"Drain", false},
               {"Flush", false}, {"Suspend", false}, {"None", false}, {"Down", false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.state);
    // hostB comes up Idle first, then reports the state: a machine on the path leaves it too.
    report("hostB", "Idle", 0.0);
    ASSERT_TRUE(machine("hostB")->hasFlag(cmMachine::ON_SERVERPATH)) << log();
    report("hostB", k.state, 0.0);
    EXPECT_EQ(machine("hostB")->hasFlag(cmMachine::ON_SERVERPATH), k.onPath) << log();
    EXPECT_EQ(path().size(), k.onPath ? 1u : 0u);
  }
}

TEST_F(CmServerPath, TheOrderFollowsMachprioAndAReportThatMovesItFilesTheMachineAgain) {
  report("hostB", "Idle", 1.0);
  report("hostC", "Idle", 1.0);
  EXPECT_EQ(path(), (std::vector<std::string>{"hostB", "hostC"})) << "equal MACHPRIO: by name";
  report("hostB", "Idle", 3.0);
  EXPECT_EQ(path(), (std::vector<std::string>{"hostC", "hostB"})) << "the busier machine goes last\n" << log();
  EXPECT_FLOAT_EQ(machine("hostB")->serverpath_prio, -3.0f);
  report("hostC", "Idle", 5.0);
  EXPECT_EQ(path(), (std::vector<std::string>{"hostB", "hostC"})) << log();
}

class CmServerPathUnevaluable : public CmServerPath {
 protected:
  void SetUp() override {
    // Defined only where the load is not 0.
    machprio_ = "10 / (LoadAvg)";
    CmServerPath::SetUp();
  }
};

TEST_F(CmServerPathUnevaluable, AMachprioThatCannotBeEvaluatedSortsLast) {
  report("hostB", "Idle", 0.0);
  report("hostC", "Idle", 5.0);
  EXPECT_FLOAT_EQ(machine("hostB")->serverpath_prio, -1.0e9f) << log();
  EXPECT_FLOAT_EQ(machine("hostC")->serverpath_prio, 2.0f);
  EXPECT_EQ(path(), (std::vector<std::string>{"hostC", "hostB"}));
}

TEST_F(CmServerPath, TheLoadIsRaisedByTheTasksStartedAndTheMachineMovesDown) {
  report("hostB", "Idle", 1.0);
  report("hostC", "Idle", 2.5);
  ASSERT_EQ(path(), (std::vector<std::string>{"hostB", "hostC"}));
  cmMachine* b = machine("hostB");
  struct Step {
    int tasks;
    float adjusted;
    int count;
    std::vector<std::string> order;
  } steps[] = {
      {4, 3.0f, 1, {"hostC", "hostB"}},  // from the reported 1.0
      {2, 4.0f, 2, {"hostC", "hostB"}},  // on top of the last adjustment
  };
  for (const Step& k : steps) {
    SCOPED_TRACE(k.tasks);
    const std::vector<int> counts{k.tasks};
    c_->lockQueues("test");
    c_->adjust_loadavg_machs({b}, &counts);
    c_->unlockQueues("test");
    EXPECT_FLOAT_EQ(b->adjusted_loadavg, k.adjusted);
    EXPECT_EQ(b->loadavg_adjust_count, k.count);
    EXPECT_FLOAT_EQ(b->serverpath_prio, -k.adjusted);
    EXPECT_DOUBLE_EQ(b->loadAverage(), 1.0) << "the reported load stays as reported";
    EXPECT_TRUE(b->hasFlag(cmMachine::ON_SERVERPATH));
    EXPECT_EQ(path(), k.order);
  }
  // Without counts each machine counts one task.
  c_->lockQueues("test");
  c_->adjust_loadavg_machs({machine("hostC")});
  c_->unlockQueues("test");
  EXPECT_FLOAT_EQ(machine("hostC")->adjusted_loadavg, 3.0f);
  EXPECT_EQ(path(), (std::vector<std::string>{"hostC", "hostB"}));
}

// START is judged with the machine alone: true lets the machine on (or keeps it there), false
// or a START that cannot be evaluated so takes it off; an empty START is true.
TEST_F(CmServerPath, TheStartExpressionDecidesWhetherTheMachineMayTakeWork) {
  struct Case {
    const char* start;
    double load;
    bool onPath;
    const char* logged;  // a line the judgement logs, or null
  } cases[] = {
      {"START = TRUE", 0.0, true, "hostB START expression evaluates to TRUE"},
      {"START = FALSE", 0.0, false, "hostB START expression evaluates to FALSE"},
      {"START = (LoadAvg < 2.0)", 1.0, true, nullptr},
      {"START = (LoadAvg < 2.0)", 3.0, false, nullptr},
      {"START = (NoSuchName > 1)", 0.0, false, "Machine hostB - start expression cannot be evaluated"},
      {"(1 == 0)", 0.0, false, nullptr},
      {"", 0.0, true, nullptr},
  };
  report("hostB", "Idle", 0.0);
  ASSERT_TRUE(machine("hostB")->hasFlag(cmMachine::ON_SERVERPATH)) << log();
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.start) + " at load " + std::to_string(k.load));
    // From on the path and from off it alike.
    for (bool startOn : {true, false}) {
      machine("hostB")->start_expr = startOn ? "" : "START = FALSE";
      report("hostB", "Idle", 0.0);
      ASSERT_EQ(machine("hostB")->hasFlag(cmMachine::ON_SERVERPATH), startOn) << log();
      machine("hostB")->start_expr = k.start;
      report("hostB", "Idle", k.load);
      EXPECT_EQ(machine("hostB")->hasFlag(cmMachine::ON_SERVERPATH), k.onPath) << log();
      EXPECT_EQ(path(), k.onPath ? std::vector<std::string>{"hostB"} : std::vector<std::string>{});
      if (k.logged != nullptr) {
        EXPECT_NE(log().find(k.logged), std::string::npos) << k.logged;
      }
    }
  }
}

// A machine without starters never comes on the path, whatever its START says.
TEST_F(CmServerPath, AMachineWithoutStartersStaysOff) {
  report("hostC", "Idle", 0.0, 0);
  EXPECT_EQ(machine("hostC")->max_starters, 0);
  EXPECT_FALSE(machine("hostC")->hasFlag(cmMachine::ON_SERVERPATH)) << log();
  machine("hostC")->start_expr = "START = TRUE";
  report("hostC", "Idle", 0.0, 0);
  EXPECT_FALSE(machine("hostC")->hasFlag(cmMachine::ON_SERVERPATH)) << log();
  EXPECT_TRUE(path().empty());
}

}  // namespace
