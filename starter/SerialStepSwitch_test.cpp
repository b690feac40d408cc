// A parallel step's switch tables: loaded before READY and freed at the end under the default
// scheduler, load failures across adapters, schedulers whose startd loads them, and recovery.
#include "starter/testing/SerialStepFixture.h"

namespace {

using namespace serial_step_test;

// Under the default scheduler the starter loads this machine's part of the step's switch
// tables before it reports READY and takes it off at the end; a window that neither unloads
// nor cleans stays held and is reported to the startd (92).
class ParallelSwitchTest : public ParallelStepTest {
 protected:
  // faults: the stand-in's fault lines; heldAfter: whether the window stays held (and is
  // reported) after the step.
  void run(const char* faults, bool heldAfter) {
    std::string sw = dir_ + "/switch";
    ASSERT_EQ(mkdir(sw.c_str(), 0755), 0);
    std::ofstream(sw + "/faults") << faults;
    std::ofstream(dir_ + "/admin") << "localhost: type = machine\n    adapter_stanzas = sw0\n"
                                   << "sw0: type = adapter\n    adapter_name = sn0\n    network_type = qvswitch\n"
                                   << "    switch_windows = 3\n    logical_id = 1\n    network_id = 77\n";
    extraConfig_ = "SWITCH_STANDIN_DIR = " + sw + "\n";
    Job* job = makeParallelJob();
    void* cursor = nullptr;
    Step* step = job->stepList().getFirstJobStep(cursor);
    // Task 0 here on sn0 window 3; task 1 on the other machine's adapter (logical id 2).
    step->setSwitchTableTexts({"MPI 0:3:77:1 1:5:77:2"});
    const std::string id = step->id().c_str();
    start(job);
    ASSERT_TRUE(waitUntil([&] {
      for (const Report& r : reportsOf(63))
        if (r.state == 2) return true;
      return false;
    })) << logs();
    EXPECT_EQ(readFile(sw + "/sn0.3"), id + "\n") << "loaded before READY";
    EXPECT_NE(access((sw + "/sn0.5").c_str(), F_OK), 0) << "the other machine's window is not this one's";
    EXPECT_NE(logs().find("Switch table loaded on adapter sn0 for step " + id + ", protocol MPI."), std::string::npos)
        << logs();
    sendToStarter(64, [](QvStream& s) -> int {
      s.encode();
      return s.endofrecord(1);
    });
    std::ofstream(dir_ + "/go").close();
    ASSERT_EQ(awaitExit(), 0) << logs();
    EXPECT_EQ(access((sw + "/sn0.3").c_str(), F_OK) == 0, heldAfter);
    std::vector<Report> failures = reportsOf(92);
    if (heldAfter) {
      ASSERT_EQ(failures.size(), 1u) << logs();
      EXPECT_EQ(failures[0].state, 1);
      EXPECT_EQ(failures[0].messages, (std::vector<std::string>{"sn0", "3"}));
      EXPECT_NE(logs().find("Reporting failure to clean switch table (Adapter sn0, Window ids (3)) to startd"),
                std::string::npos)
          << logs();
    } else {
      EXPECT_TRUE(failures.empty());
    }
  }
};

TEST_F(ParallelSwitchTest, TheStarterLoadsItsWindowBeforeReadyAndFreesItAtTheEnd) { run("", false); }

// Two adapters of this machine on one network, neither requiring all tables, each with a
// window of task 0's MPI table; faults makes loads fail. With the protocol loaded on one of
// them the step goes on; loaded on none, the step is rejected (12) and nothing stays held.
class ParallelSwitchLoadTest : public ParallelSwitchTest {
 protected:
  void loadWith(const char* faults, bool rejected) {
    std::string sw = dir_ + "/switch";
    ASSERT_EQ(mkdir(sw.c_str(), 0755), 0);
    std::ofstream(sw + "/faults") << faults;
    std::ofstream(dir_ + "/admin") << "localhost: type = machine\n    adapter_stanzas = sw0 sw1\n"
                                   << "sw0: type = adapter\n    adapter_name = sn0\n    network_type = qvswitch\n"
                                   << "    switch_windows = 3\n    logical_id = 1\n    network_id = 77\n"
                                   << "sw1: type = adapter\n    adapter_name = sn1\n    network_type = qvswitch\n"
                                   << "    switch_windows = 4\n    logical_id = 2\n    network_id = 77\n";
    extraConfig_ = "SWITCH_STANDIN_DIR = " + sw + "\n";
    Job* job = makeParallelJob();
    void* cursor = nullptr;
    Step* step = job->stepList().getFirstJobStep(cursor);
    step->setSwitchTableTexts({"MPI 0:3:77:1 0:4:77:2"});
    const std::string id = step->id().c_str();
    start(job);
    const char* const goesOn =
        "Switch Table load error occurred but at least one switch table is loaded for all protocols";
    const std::string rejects = "No switch tables were loaded on localhost for the MPI protocol.  Job will be rejected";
    auto reported = [&](int state) {
      for (const Report& r : reportsOf(63))
        if (r.state == state) return true;
      return false;
    };
    if (rejected) {
      ASSERT_TRUE(waitUntil([&] { return reported(12); })) << logs();
      awaitExit();
      EXPECT_NE(logs().find(rejects), std::string::npos) << logs();
      EXPECT_EQ(logs().find(goesOn), std::string::npos) << logs();
      EXPECT_FALSE(reported(2)) << "a rejected step never reports READY";
    } else {
      ASSERT_TRUE(waitUntil([&] { return reported(2); })) << logs();
      EXPECT_NE(logs().find(goesOn), std::string::npos) << logs();
      EXPECT_EQ(logs().find(rejects), std::string::npos) << logs();
      EXPECT_EQ(readFile(sw + "/sn1.4"), id + "\n") << "the adapter that loaded holds its window";
      sendToStarter(64, [](QvStream& s) -> int {
        s.encode();
        return s.endofrecord(1);
      });
      std::ofstream(dir_ + "/go").close();
      ASSERT_EQ(awaitExit(), 0) << logs();
      EXPECT_FALSE(reported(12)) << logs();
    }
    EXPECT_NE(access((sw + "/sn0.3").c_str(), F_OK), 0) << logs();
    EXPECT_NE(access((sw + "/sn1.4").c_str(), F_OK), 0) << "nothing stays held after the step\n" << logs();
  }
};

// Under the schedulers whose startd loads the tables the starter loads and unloads none; only
// under GANG does it tell the startd of its master task (116), once.
class ParallelStartdLoadsTest : public ParallelSwitchTest {
 protected:
  void runUnder(const char* type, size_t masterReports) {
    const std::string sw = dir_ + "/switch";
    ASSERT_EQ(mkdir(sw.c_str(), 0755), 0);
    std::ofstream(dir_ + "/admin") << "localhost: type = machine\n    adapter_stanzas = sw0\n"
                                   << "sw0: type = adapter\n    adapter_name = sn0\n    network_type = qvswitch\n"
                                   << "    switch_windows = 3\n    logical_id = 1\n    network_id = 77\n";
    extraConfig_ = "SWITCH_STANDIN_DIR = " + sw + "\nSCHEDULER_TYPE = " + type + "\n";
    Job* job = makeParallelJob();
    void* cursor = nullptr;
    Step* step = job->stepList().getFirstJobStep(cursor);
    step->setSwitchTableTexts({"MPI 0:3:77:1 1:5:77:2"});
    start(job);
    ASSERT_TRUE(waitUntil([&] {
      for (const Report& r : reportsOf(63))
        if (r.state == 2) return true;
      return false;
    })) << logs();
    EXPECT_NE(logs().find("switch table loaded by Startd"), std::string::npos) << logs();
    EXPECT_NE(access((sw + "/sn0.3").c_str(), F_OK), 0) << "the starter loaded a window";
    sendToStarter(64, [](QvStream& s) -> int {
      s.encode();
      return s.endofrecord(1);
    });
    std::ofstream(dir_ + "/go").close();
    ASSERT_EQ(awaitExit(), 0) << logs();
    EXPECT_EQ(logs().find("Switch table unloaded on adapter"), std::string::npos) << logs();
    EXPECT_TRUE(reportsOf(92).empty());
    EXPECT_EQ(reportsOf(116).size(), masterReports) << logs();
  }
};

TEST_F(ParallelStartdLoadsTest, UnderBackfillTheStarterLoadsNothingAndReportsNoMaster) { runUnder("BACKFILL", 0); }

TEST_F(ParallelStartdLoadsTest, UnderGangTheStarterLoadsNothingAndReportsItsMasterOnce) { runUnder("GANG", 1); }

TEST_F(ParallelSwitchLoadTest, ALoadFailureWithTheProtocolLoadedOnAnotherAdapterLetsTheStepGoOn) {
  loadWith("load sn0 3\n", false);
}

TEST_F(ParallelSwitchLoadTest, AProtocolLoadedOnNoAdapterRejectsTheStep) { loadWith("load sn0 3\nload sn1 4\n", true); }

TEST_F(ParallelSwitchTest, AWindowThatNeitherUnloadsNorCleansStaysHeldAndIsReported) {
  run("unload sn0 3\nclean sn0 3\n", true);
}

// A starter killed while its step holds a window: the recovery starter finds the window in
// the status file and unloads it; a status file without those records unloads nothing.
TEST_F(ParallelSwitchTest, ARecoveryStarterUnloadsTheWindowsTheStarterBeforeItLoaded) {
  std::string sw = dir_ + "/switch";
  ASSERT_EQ(mkdir(sw.c_str(), 0755), 0);
  std::ofstream(dir_ + "/admin") << "localhost: type = machine\n    adapter_stanzas = sw0\n"
                                 << "sw0: type = adapter\n    adapter_name = sn0\n    network_type = qvswitch\n"
                                 << "    switch_windows = 3 4\n    logical_id = 1\n    network_id = 77\n";
  extraConfig_ = "SWITCH_STANDIN_DIR = " + sw + "\n";
  Job* job = makeParallelJob();
  void* cursor = nullptr;
  Step* step = job->stepList().getFirstJobStep(cursor);
  step->setSwitchTableTexts({"MPI 0:3:77:1 1:5:77:2"});
  const std::string id = step->id().c_str();
  start(job);
  ASSERT_TRUE(waitUntil([&] { return readFile(sw + "/sn0.3") == id + "\n"; })) << logs();
  ASSERT_TRUE(waitUntil([&] {
    for (const Report& r : reportsOf(63))
      if (r.state == 2) return true;
    return false;
  })) << logs();
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  // Window 4 of the same adapter was never the step's: it is left as it is.
  std::ofstream(sw + "/sn0.4") << "other.1.0\n";
  start(job, Launch::RECOVERY);
  ASSERT_EQ(awaitExit(), 0) << logs();
  EXPECT_NE(access((sw + "/sn0.3").c_str(), F_OK), 0) << "the recovery starter left the window held\n" << logs();
  EXPECT_EQ(readFile(sw + "/sn0.4"), "other.1.0\n");
  EXPECT_NE(logs().find("The earlier starter loaded 1 windows on adapter sn0; they are unloaded."), std::string::npos)
      << logs();
  EXPECT_NE(logs().find("Switch table unloaded on adapter sn0 for step " + id + "."), std::string::npos) << logs();
  EXPECT_TRUE(reportsOf(92).empty());
  // Record 10 went back to 0: a second recovery has nothing to unload.
  std::ofstream(sw + "/sn0.3") << "other.2.0\n";
  start(job, Launch::RECOVERY);
  ASSERT_EQ(awaitExit(), 0) << logs();
  EXPECT_EQ(readFile(sw + "/sn0.3"), "other.2.0\n");
}

}  // namespace
