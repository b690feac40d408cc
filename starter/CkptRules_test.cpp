// The starter's checkpoint rules: the generations in turn, the program's report, and what
// the step does after its checkpoint.
#include "starter/CkptRules.h"
#include "starter/JobMgr.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "qvapi/model/CkptParms.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/StepVars.h"

namespace {

// Each row pins one way to choose the directory part. The third passes a checkpoint directory and
// an initial directory as well, so a tag that put either in front of an absolute name would fail
// the test.
TEST(CkptRules, TheTagIsTheFileInItsDirectoryOrTheInitialDirectory) {
  const struct {
    const char *dir, *file, *initial, *tag;
  } cases[] = {
      {"/ck", "run.ckpt", "/home/u", "/ck/run.ckpt"},
      {"", "run.ckpt", "/home/u", "/home/u/run.ckpt"},
      {"/ck", "/abs/run.ckpt", "/home/u", "/abs/run.ckpt"},
  };
  for (const auto& c : cases) {
    StepVars v;
    v.ckptDir = c.dir;
    v.ckptFile = c.file;
    v.initialDir = c.initial;
    EXPECT_STREQ(ckpt::fileTag(v).c_str(), c.tag) << c.dir << " " << c.file;
  }
}

// The write goes to the slot that does not hold the newest generation: with newest 0 the next file
// is "/t.1" and "/t.0" is left as the previous one. For -1 a previous name, "/t.1", is still given
// although no generation exists yet.
TEST(CkptRules, GenerationsAreWrittenInTurnStartingWithZero) {
  const struct {
    int newest;
    const char *next, *previous;
  } cases[] = {{-1, "/t.0", "/t.1"}, {0, "/t.1", "/t.0"}, {1, "/t.0", "/t.1"}};
  for (const auto& c : cases) {
    string next, err, previous;
    ckpt::fileNames("/t", c.newest, next, err, previous);
    EXPECT_STREQ(next.c_str(), c.next) << c.newest;
    EXPECT_STREQ(previous.c_str(), c.previous) << c.newest;
    EXPECT_STREQ(err.c_str(), "/t.err");
  }
  // A restart reads the newest generation itself, where fileNames gives the other slot: for index
  // 1 the restart file is "/t.1", while the next write goes to "/t.0".
  const struct {
    int newest;
    const char* file;
  } restarts[] = {{-1, "/t.0"}, {0, "/t.0"}, {1, "/t.1"}};
  for (const auto& r : restarts) {
    string file, err;
    ckpt::restartFileNames("/t", r.newest, file, err);
    EXPECT_STREQ(file.c_str(), r.file) << r.newest;
    EXPECT_STREQ(err.c_str(), "/t.err");
  }
}

// The length is passed explicitly because the integers hold zero bytes, which would end a C string
// early. The four words take 16 bytes, and the text follows directly without a terminator.
std::string reportBytes(int32_t rc, int32_t primary, int32_t s0, int32_t s1, const std::string& text) {
  const int32_t head[4] = {rc, primary, s0, s1};
  return std::string(reinterpret_cast<const char*>(head), sizeof head) + text;
}

TEST(CkptRules, TheReportGivesTheResultAndACutReportCountsAsNone) {
  // The secondary words 7 and 8 are deliberately not zero: with return code 0 the parser must drop
  // them, which zeros in the input could not show.
  const std::string ok = reportBytes(0, 0, 7, 8, "checkpoint written\n");
  ckpt::Report r = ckpt::parseReport(ok.data(), ok.size());
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.secondary[0], 0) << "secondary words count only with a failure";
  EXPECT_STREQ(r.text.c_str(), "checkpoint written\n");

  const std::string bad = reportBytes(1, 13, 5, 6, "cannot create\n");
  r = ckpt::parseReport(bad.data(), bad.size());
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.primary, 13);
  EXPECT_EQ(r.secondary[0], 5);
  EXPECT_EQ(r.secondary[1], 6);

  // The integers take 16 bytes, so 15 is the longest report that still counts as none. The full
  // report carries return code 0, so the -1 can only come from refusing the cut one.
  for (size_t cut : {size_t{0}, size_t{3}, size_t{15}}) {
    r = ckpt::parseReport(ok.data(), cut);
    EXPECT_EQ(r.rc, -1) << cut;
    EXPECT_EQ(r.primary, 0) << cut;
  }
  r = ckpt::parseReport(nullptr, 0);
  EXPECT_EQ(r.rc, -1);
}

// Any result other than 0 is a failure, hence rows with both -1 and 1. Status and signal go in
// pairs: REMOVED with SIGTERM, VACATED_2 with SIGUSR1, and 0 with 0 when the step simply runs on.
TEST(CkptRules, WhatTheStepDoesAfterItsCheckpoint) {
  const struct {
    int type, result;
    bool vacateAfter;
    int status, signal;
  } cases[] = {
      {CkptParms::CKPT_AND_CONTINUE, 0, false, 0, 0},
      {CkptParms::CKPT_CONTINUE, 0, false, 0, 0},
      {CkptParms::CKPT_AND_CANCEL, 0, false, Status::REMOVED, SIGTERM},
      {CkptParms::CKPT_AND_CANCEL, -1, false, 0, 0},
      {CkptParms::CKPT_AND_HOLD, 0, false, Status::VACATED_2, SIGUSR1},
      {CkptParms::CKPT_AND_HOLD, -1, false, 0, 0},
      {CkptParms::CKPT_AND_VACATE, 0, false, Status::VACATED_2, SIGUSR1},
      {CkptParms::CKPT_AND_VACATE, 1, false, 0, 0},
      // A flush vacates the step whether its checkpoint succeeded or not.
      {CkptParms::CKPT_AND_FLUSH, 0, false, Status::VACATED_2, SIGUSR1},
      {CkptParms::CKPT_AND_FLUSH, -1, false, Status::VACATED_2, SIGUSR1},
      // A flush that came during a checkpoint of any type.
      {CkptParms::CKPT_AND_CONTINUE, -1, true, Status::VACATED_2, SIGUSR1},
  };
  for (const auto& c : cases) {
    const ckpt::After a = ckpt::afterCkpt(c.type, c.result, c.vacateAfter);
    EXPECT_EQ(a.status, c.status) << c.type << " " << c.result << " " << c.vacateAfter;
    EXPECT_EQ(a.signal, c.signal) << c.type << " " << c.result << " " << c.vacateAfter;
  }
}

}  // namespace

namespace {

// This is the type that a signal handler may write and the interrupted code may read. It counts,
// so that exactly one delivery can be told from none.
volatile sig_atomic_t usr2Seen = 0;

// A checkpoint child that never started has no pid: signalling it must reach no process at
// all (kill with pid 0 would reach the starter's own process group). Tried in a child of its
// own process group, single-threaded, so a signal to itself arrives before kill returns.
TEST(SignalProcess, APidOfZeroIsNeverSignalled) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setpgid(0, 0);
    struct sigaction now {};
    now.sa_handler = [](int) { usr2Seen = usr2Seen + 1; };
    sigemptyset(&now.sa_mask);
    // The handler has to be in place before the first call: the default action of SIGUSR2 ends the
    // process, and the parent would then see a signal death instead of exit code 11.
    if (sigaction(SIGUSR2, &now, nullptr) != 0) _exit(10);
    signalProcess(0, SIGUSR2);
    if (usr2Seen != 0) _exit(11);
    // This is the counter-check: without it, a signalProcess that never sent anything would pass
    // too.
    signalProcess(getpid(), SIGUSR2);
    _exit(usr2Seen == 1 ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "11: the process group was signalled; 12: the process itself was not";
}

}  // namespace
