// The owner's tracker program and the Globus log line: both run in a child as the job's
// owner (the test user when the tests run as root).
#include "schedd/ScheddTracker.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "qvapi/model/Credential.h"
#include "qvapi/model/StepState.h"
#include "qvapi/security/Identity.h"
#include "schedd/ScheddNotify.h"
#include "schedd/ScheddStep.h"
#include "schedd/testing/ScheddTestUtil.h"

using namespace schedd_test;

namespace {

// The account the children run as: the test user under root, else whoever runs the tests.
std::string ownerName() {
  if (geteuid() != 0) return userNameOf(geteuid()).c_str();
  return getpwnam("qvtest") != nullptr ? "qvtest" : "root";
}

uid_t uidOf(const std::string& name) {
  struct passwd* p = getpwnam(name.c_str());
  return p != nullptr ? p->pw_uid : static_cast<uid_t>(-1);
}

class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The owner must be able to reach and write the scratch directory.
    chmod(dir_.path().c_str(), 0777);
    job_ = makeJob(7, {{STATE_RUNNING}});
    auto* c = new Credential;
    c->userName = owner_.c_str();
    job_->setCredential(c);
    step_ = new ScheddStep(job_->stepList().step(0));
    step_->get_stepRef("test");
  }
  void TearDown() override {
    step_->rel_stepRef("test");
    job_->rel_ref("test");
  }
  ScratchDir dir_;
  LogCapture log_{D_ALWAYS | D_SCHEDD};
  std::string owner_ = ownerName();
  QmJob* job_ = nullptr;
  ScheddStep* step_ = nullptr;
};

TEST_F(TrackerTest, GlobusPathOnlyWhenTheFirstSettingAsksForIt) {
  const struct {
    std::vector<string> settings;
    const char* path;
  } cases[] = {
      {{string("GLOBUS_NOTIFY_USER=YES"), string("GLOBUS_LOG=/tmp/g.log")}, "/tmp/g.log"},
      {{string("GLOBUS_NOTIFY_USER=NO"), string("GLOBUS_LOG=/tmp/g.log")}, ""},
      {{string("GLOBUS_LOG=/tmp/g.log"), string("GLOBUS_NOTIFY_USER=YES")}, ""},
      {{string("GLOBUS_NOTIFY_USER=YES")}, ""},
      {{string("GLOBUS_NOTIFY_USER=YES"), string("GLOBUS_LOG=a=b")}, "a=b"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ScheddTracker::globusLogPath(c.settings), c.path);
}

TEST_F(TrackerTest, GlobusLineIsAppendedAsTheOwnerToPlainFilesOnly) {
  step_->step->completionCode = 3 << 8;
  const std::string good = dir_ / "globus.log";
  const std::string target = dir_ / "target";
  writeFile(target, "");
  chmod(target.c_str(), 0666);
  const std::string link = dir_ / "link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const std::string rootFile = dir_ / "rootfile";
  writeFile(rootFile, "");
  chmod(rootFile.c_str(), 0644);
  const struct {
    const char* what;
    std::string path;
    int result;
  } cases[] = {
      {"a new file", good, 1},
      {"the same file again", good, 1},
      {"a symbolic link", link, 0},
      {"a relative path", "globus.log", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ScheddTracker::writeGlobusLogFile(c.path.c_str(), step_, STATE_COMPLETED), c.result);
  }
  const std::string text = fileText(good);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  EXPECT_EQ(text.rfind("001;", 0), 0u);
  EXPECT_NE(text.find(";" + std::string(step_->stepId.c_str()) + ";8;3\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(good.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, uidOf(owner_));
  EXPECT_EQ(fileText(target), "");
  if (geteuid() == 0 && owner_ != "root") {
    // A file the owner may not write stays untouched, though the schedd itself could.
    EXPECT_EQ(ScheddTracker::writeGlobusLogFile(rootFile.c_str(), step_, STATE_COMPLETED), 0);
    EXPECT_EQ(fileText(rootFile), "");
  }
  EXPECT_EQ(log_.count("Cannot open globus Qorvane log file for " + std::string(step_->stepId.c_str())),
            geteuid() == 0 && owner_ != "root" ? 3 : 2);
}

TEST_F(TrackerTest, TrackerRunsAsTheOwnerWithTheEventAsArguments) {
  const std::string record = dir_ / "record";
  const std::string script = dir_ / "tracker.sh";
  writeFile(script, "#!/bin/sh\necho \"$0 $@\" > " + record + "\nid -u >> " + record + "\nid -g >> " + record +
                        "\nhead -c 300 /dev/zero | tr '\\0' x >&2\n");
  chmod(script.c_str(), 0755);
  step_->step->stepVars().tracker = script.c_str();
  step_->step->stepVars().setRare().trackerArg = "myarg";
  step_->step->completionCode = 768;
  EXPECT_EQ(ScheddTracker::trackerProcess(step_, STATE_COMPLETED), 0);
  struct passwd* pw = getpwnam(owner_.c_str());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(fileText(record), script + " " + step_->stepId.c_str() + " myarg Completed 768\n" +
                                  std::to_string(pw->pw_uid) + "\n" + std::to_string(pw->pw_gid) + "\n");
  const std::string log = log_.text();
  EXPECT_EQ(log_.count("Output from monitor program:"), 1);
  // Each piece is logged on its own after the heading, none longer than the chunk.
  const size_t at = log.find("Output from monitor program:");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(std::count(log.begin() + static_cast<long>(at), log.end(), 'x'), 300);
  int run = 0, longest = 0;
  for (size_t i = at; i < log.size(); i++) {
    run = log[i] == 'x' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_LE(longest, ScheddTracker::kChunk);
}

// What the program prints on its standard output reaches the log too, and printing there
// does not end the program.
TEST_F(TrackerTest, TrackerOutputOnStandardOutputIsLoggedAndDoesNotKillIt) {
  const std::string marker = dir_ / "after-printing";
  const std::string script = dir_ / "printer.sh";
  writeFile(script, "#!/bin/sh\nprintf '" + std::string(200, 'y') + "'\necho finished > " + marker + "\n");
  chmod(script.c_str(), 0755);
  step_->step->stepVars().tracker = script.c_str();
  EXPECT_EQ(ScheddTracker::trackerProcess(step_, STATE_RUNNING), 0);
  EXPECT_EQ(fileText(marker), "finished\n");
  const std::string log = log_.text();
  const size_t at = log.find("Output from monitor program:");
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin() + static_cast<long>(at), log.end(), 'y'), 200);
}

TEST_F(TrackerTest, ATrackerThatCannotStartIsLoggedAndLetGo) {
  step_->step->stepVars().tracker = "/bin/true";
  const int refs = step_->display_ref();
  ScheddTracker::TEST_setThreadStarter([](void (*)(void*), void*) { return -5; });
  ScheddTracker::invokeTracker(step_, STATE_RUNNING);
  ScheddTracker::TEST_setThreadStarter(nullptr);
  EXPECT_EQ(step_->display_ref(), refs);
  EXPECT_EQ(
      log_.count("Cannot start new thread to run tracker for " + std::string(step_->stepId.c_str()) + ". rc = -5."), 1);

  // An owner this schedd cannot become: nothing is spawned.
  Credential* nobody = new Credential;
  nobody->userName = "no_such_user_here";
  job_->setCredential(nobody);
  EXPECT_EQ(ScheddTracker::trackerProcess(step_, STATE_RUNNING), -1);
  EXPECT_EQ(log_.count("Unable to spawn tracker process(/bin/true)."), 1);
}

}  // namespace

namespace {

std::atomic<int> g_trackerRuns{0};

// Runs the tracker thread's body at once, counting the runs.
int inlineStarter(void (*fn)(void*), void* arg) {
  g_trackerRuns++;
  fn(arg);
  return 1;
}

TEST_F(TrackerTest, NotifyUserRunsTheTrackerOnStartAndEndEventsOnly) {
  const struct {
    const char* what;
    int state;
    bool interactive;
    bool removedBeforeRun;
    int runs;
  } cases[] = {
      {"start", STATE_RUNNING, false, false, 1},
      {"completed", STATE_COMPLETED, false, false, 1},
      {"removed before it ran", STATE_REMOVED, false, true, 1},
      {"not run", STATE_NOTRUN, false, false, 1},
      {"idle is no event", STATE_IDLE, false, false, 0},
      {"interactive", STATE_COMPLETED, true, false, 0},
  };
  step_->step->stepVars().tracker = "/bin/true";
  // No mail is wanted: only the tracker is looked at here.
  step_->step->stepVars().notification = 3;
  ScheddTracker::TEST_setThreadStarter(&inlineStarter);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_trackerRuns = 0;
    job_->type = c.interactive ? Job::INTERACTIVE : Job::BATCH;
    step_->stepFlags = c.removedBeforeRun ? ScheddStep::REMOVED_BEFORE_RUN : 0;
    const int refs = step_->display_ref();
    ScheddNotify::notifyUser(step_, ScheddNotify::JOB_COMPLETION, c.state);
    EXPECT_EQ(g_trackerRuns.load(), c.runs);
    EXPECT_EQ(step_->display_ref(), refs);
  }
  ScheddTracker::TEST_setThreadStarter(nullptr);
  EXPECT_EQ(log_.count("invokeTracker: invoked program /bin/true"), 4);
}

}  // namespace

namespace {

// The step's own settings decide the Globus line of an event.
TEST_F(TrackerTest, NotifyUserWritesTheGlobusLineTheStepsSettingsAskFor) {
  const std::string path = dir_ / "grid.log";
  step_->step->stepVars().notification = 3;  // no mail: only the Globus line is looked at
  step_->step->completionCode = 3 << 8;
  const struct {
    const char* what;
    std::vector<string> settings;
    int lines;  // in the file afterwards
  } cases[] = {
      {"asked for", {string("GLOBUS_NOTIFY_USER=YES"), string("GLOBUS_LOG=") + path.c_str()}, 1},
      {"another first setting", {string("GLOBUS_NOTIFY_USER=NO"), string("GLOBUS_LOG=") + path.c_str()}, 1},
      {"none", {}, 1},
      {"asked for again", {string("GLOBUS_NOTIFY_USER=YES"), string("GLOBUS_LOG=") + path.c_str()}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    step_->step->stepVars().setRare().globusSettings = c.settings;
    ScheddNotify::notifyUser(step_, ScheddNotify::JOB_COMPLETION, STATE_COMPLETED);
    const std::string text = fileText(path);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.lines);
    EXPECT_NE(text.find(";" + std::string(step_->stepId.c_str()) + ";8;3\n"), std::string::npos);
  }
}

}  // namespace
