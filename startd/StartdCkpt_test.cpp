// Whether the startd takes checkpointable steps: exactly when KRESTLINE_ENABLEMENT is true.
// Otherwise they are rejected with reason 20 (see the rejection table of Startd_test).
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"
#include "startd/Startd.h"
#include "qvapi/log/Printer.h"
#include "qvapi/log/PrinterObj.h"
#include "qvapi/log/QvPrinter.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/NetStream.h"
#include "qvapi/stream/UnixSocket.h"
#include "qvapi/transaction/CommandDriver.h"
#include "startd/StartdCkpt.h"

namespace {

TEST(StartdCkpt, CheckpointingFollowsTheEnablementSetting) {
  ConfigTestFiles dir;
  const struct {
    const char* line;
    bool supported;
  } cases[] = {
      {"", false},
      {"KRESTLINE_ENABLEMENT = FALSE\n", false},
      {"KRESTLINE_ENABLEMENT = TRUE\n", true},
  };
  // One Startd serves all the cases and is built before any of their settings are installed, so
  // checkpointSupported has to consult the configuration at the time of the call. A value cached
  // in the constructor would fail the last case.
  Startd startd;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto* set = new ConfigSet();
    ASSERT_EQ(set->load(dir.write("Qorva_config", c.line).c_str()), 0);
    ConfigSet::install(set);
    EXPECT_EQ(startd.checkpointSupported(), c.supported);
    // Taken out again so that the next case sees only its own setting.
    ConfigSet::TEST_uninstall();
  }
}

}  // namespace

namespace {

// The schedd an order must come from is the host part of the step id (hosts may hold dots).
TEST(StartdCkpt, TheStepsScheddIsTheHostOfItsId) {
  // The last two dotted parts of the id are cut off and what stands before them is the host:
  // "node1.example.org.15.0" gives "node1.example.org", while "15.0" has only those two parts and
  // leaves no host.
  const struct {
    const char* id;
    const char* schedd;
  } cases[] = {
      {"node1.15.0", "node1"}, {"node1.example.org.15.0", "node1.example.org"}, {"15.0", ""}, {"", ""}, {".1.0", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(std::string(ckptScheddOf(c.id).c_str()), c.schedd) << c.id;
}

}  // namespace

#include <vector>

#include "qvapi/model/Status.h"
#include "qvapi/model/StepVars.h"
#include "startd/StartdStep.h"
#include "tests/support/TextChecks.h"

namespace {

// An order judged against the step's state, its pending checkpoint and the limits asked for.
// The order names no source machine, so refusals are only logged and returned.
TEST(StartdCkpt, OrdersAreJudgedByStateAndPendingCheckpointAndLimits) {
  // An order that is not forwarded does not always carry a refusal text: an abort with no
  // checkpoint to abort is dropped without one, while a checkpoint order in the wrong state or
  // with another pending says why. The suspended rows show that the state test does not apply to
  // an abort, which goes through as long as a checkpoint is in progress.
  const struct {
    const char* what;
    bool onTable;
    int state;
    int inProgress;
    int type;
    bool forwarded;
    const char* refusal;  // part of the refusal text ("" none)
  } cases[] = {
      {"running", true, Status::RUNNING, 0, CkptParms::CKPT_CONTINUE, true, ""},
      {"starting", true, Status::STARTING, 0, CkptParms::CKPT_AND_HOLD, true, ""},
      {"suspended", true, Status::SUSPENDED, 0, CkptParms::CKPT_CONTINUE, false, "current state = SUSPENDED"},
      {"not on the table", false, 17, 0, CkptParms::CKPT_CONTINUE, false, "current state = <unknown>"},
      {"pending", true, Status::RUNNING, 1, CkptParms::CKPT_CONTINUE, false, "a checkpoint is pending"},
      {"abort while checkpointing", true, Status::SUSPENDED, 1, CkptParms::CKPT_ABORT, true, ""},
      {"abort while not checkpointing", true, Status::RUNNING, 0, CkptParms::CKPT_ABORT, false, ""},
      {"abort not on the table", false, 17, 0, CkptParms::CKPT_ABORT, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartdStep* step = new StartdStep();
    // Steps and orders are reference counted: the test holds one reference through the case and
    // gives it up at the end instead of deleting the object.
    step->get_ref("test");
    step->ckptInProgress = c.inProgress;
    auto* p = new StartdCkptParms;
    p->get_ref("test");
    p->stepId = "node1.3.0";
    p->ckptType = c.type;
    string refusal;
    const char* name = c.onTable ? Status::stateName(c.state) : "<unknown>";
    // A null step stands for one that is not on the table. Both class limits are -1, meaning none,
    // so only the state, the pending checkpoint and the order type can decide.
    const bool forwarded = startdJudgeCkptOrder(*p, c.onTable ? step : nullptr, c.state, name, -1, -1, refusal);
    EXPECT_EQ(forwarded, c.forwarded);
    if (*c.refusal != '\0') {
      EXPECT_NE(std::string(refusal.c_str()).find(c.refusal), std::string::npos) << refusal.c_str();
    } else {
      EXPECT_EQ(refusal.length(), 0) << refusal.c_str();
    }
    // An accepted checkpoint order marks the checkpoint in progress; a refusal leaves it.
    const int expected = c.forwarded && c.type != CkptParms::CKPT_ABORT ? 1 : c.inProgress;
    // A forwarded abort leaves the mark at 1; accepting the abort does not itself end the
    // checkpoint. For the rows not on the table the step was never passed in, so its mark must be
    // as it was set.
    EXPECT_EQ(step->ckptInProgress, c.onTable ? expected : c.inProgress);
    p->rel_ref("test");
    step->rel_ref("test");
  }
}

// A request above the class limit falls back to the step's own limits, not to the class's: asking
// 500 and 400 against a class of 100 and 90 gives 30 and 20. With limitSource 1 the same request
// is taken unchanged, and a class limit of -1 bounds nothing.
TEST(StartdCkpt, ARequestedLimitAboveTheClassesIsTakenOnlyAsGiven) {
  const struct {
    const char* what;
    int source;
    int64_t wantHard, wantSoft;
    long long classHard, classSoft;
    int64_t hard, soft;
  } cases[] = {
      {"within the class", 0, 50, 40, 100, 90, 50, 40},
      {"above the class", 0, 500, 400, 100, 90, 30, 20},
      {"above the class, as given", 1, 500, 400, 100, 90, 500, 400},
      {"no class limit", 0, 500, 400, -1, -1, 500, 400},
      {"nothing asked", 0, -1, -1, 100, 90, 30, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartdStep* step = new StartdStep();
    step->get_ref("test");
    // 30 and 20 appear in no row as a requested or class limit, so the result shows which source
    // was used.
    step->stepVars().ckptTimeLimit.setHard(30);
    step->stepVars().ckptTimeLimit.setSoft(20);
    auto* p = new StartdCkptParms;
    p->get_ref("test");
    p->stepId = "node1.3.0";
    p->limitSource = c.source;
    p->ckptLimit.setHard(c.wantHard);
    p->ckptLimit.setSoft(c.wantSoft);
    string refusal;
    // The order is accepted in every row: a limit that is too high changes the limits used, not
    // the verdict.
    ASSERT_TRUE(startdJudgeCkptOrder(*p, step, Status::RUNNING, "RUNNING", c.classHard, c.classSoft, refusal));
    EXPECT_EQ(step->ckptLimit.hard(), c.hard);
    EXPECT_EQ(step->ckptLimit.soft(), c.soft);
    // The order bounds this checkpoint only: the step's own limits stay for the next one.
    EXPECT_EQ(step->stepVars().ckptTimeLimit.hard(), 30);
    EXPECT_EQ(step->stepVars().ckptTimeLimit.soft(), 20);
    p->rel_ref("test");
    step->rel_ref("test");
  }
}

// Holds copies taken at the moment of sending, so the checks do not depend on what happens to the
// update afterwards.
struct Sent {
  int direction;
  int event;
  int rc;
};
// Global because StartdCkptUpdateData::send is a plain function pointer and record can capture
// nothing. It is shared by the tests below, so each clears it before counting.
std::vector<Sent> g_sent;
void record(StartdStep*, CkptUpdateData* r, StartdCkptUpdateData::Direction d) {
  g_sent.push_back({d, r->event, r->rc});
}

// The starter's reports: each goes on to the schedd, except an end the startd is to decide
// again (1035181), which goes back to the starter as -1 and changes nothing.
TEST(StartdCkpt, ReportsGoToTheScheddAndARedoEndBackToTheStarter) {
  auto* saved = StartdCkptUpdateData::send;
  StartdCkptUpdateData::send = record;
  const struct {
    const char* what;
    int event, rc;
    int inProgressAfter;
    int direction, sentEvent, sentRc, acct;
  } cases[] = {
      {"start", CkptUpdateData::STARTED, 0, 1, StartdCkptUpdateData::TO_SCHEDD, CkptUpdateData::STARTED, 0,
       StartdCkptUpdateData::ACCT_START},
      {"end", CkptUpdateData::ENDED, 0, 0, StartdCkptUpdateData::TO_SCHEDD, CkptUpdateData::ENDED, 0,
       StartdCkptUpdateData::ACCT_END},
      {"failed", CkptUpdateData::FAILED, -1, 0, StartdCkptUpdateData::TO_SCHEDD, CkptUpdateData::FAILED, -1,
       StartdCkptUpdateData::ACCT_END},
      {"start failure", CkptUpdateData::START_FAILED, -1, 0, StartdCkptUpdateData::TO_SCHEDD,
       CkptUpdateData::START_FAILED, -1, StartdCkptUpdateData::ACCT_NONE},
      {"redo end", CkptUpdateData::ENDED, 1035181, 1, StartdCkptUpdateData::TO_STARTER, CkptUpdateData::ENDED, -1,
       StartdCkptUpdateData::ACCT_NONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    g_sent.clear();
    StartdStep* step = new StartdStep();
    step->get_ref("test");
    // A start begins with no checkpoint in progress, the other reports with one. The mark
    // therefore has to change in every row but the redo end, where it has to stay 1.
    step->ckptInProgress = c.event == CkptUpdateData::STARTED ? 0 : 1;
    auto* u = new StartdCkptUpdateData;
    u->get_ref("test");
    u->stepId = "node1.3.0";
    u->event = c.event;
    u->rc = c.rc;
    u->startTime = 1000;
    u->processData(step);
    EXPECT_EQ(step->ckptInProgress, c.inProgressAfter);
    // Exactly one message for each report: a redo end must not reach the schedd as well as the
    // starter.
    ASSERT_EQ(g_sent.size(), 1u);
    EXPECT_EQ(g_sent[0].direction, c.direction);
    EXPECT_EQ(g_sent[0].event, c.sentEvent);
    EXPECT_EQ(g_sent[0].rc, c.sentRc);
    // A failed checkpoint closes the accounting with ACCT_END just as a good one does. A start
    // failure and a redo end carry ACCT_NONE.
    EXPECT_EQ(u->acctEvent, c.acct);
    const bool restart = (step->stepVars().flags & StepVars::RESTART_FROM_CKPT) != 0;
    // Only an end with rc 0 marks the step to restart from its checkpoint; a failure or a redo end
    // must not, as neither has confirmed a usable one.
    EXPECT_EQ(restart, c.event == CkptUpdateData::ENDED && c.rc == 0);
    u->rel_ref("test");
    step->rel_ref("test");
  }
  // A request is granted.
  auto* ask = new StartdCkptUpdateData;
  ask->get_ref("test");
  ask->event = CkptUpdateData::REQUEST;
  StartdStep* step = new StartdStep();
  step->get_ref("test");
  // The decision on a request is read from the update itself, in its answer field, not from a
  // recorded message.
  EXPECT_EQ(ask->processData(step), 1);
  EXPECT_EQ(ask->answer, CkptUpdateData::GRANTED);
  ask->rel_ref("test");
  step->rel_ref("test");
  StartdCkptUpdateData::send = saved;
}

// A cut or undecodable order (94) or report (93) at the startd is dropped where it is read:
// no answer, nothing relayed anywhere, and the next record is read as usual.
TEST(StartdCkpt, CutAndUndecodableRecordsAreDroppedUnanswered) {
  char dir[] = "/tmp/startd_ckpt_test.XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string logFile = std::string(dir) + "/log";
  // The log goes to a file because a dropped record shows itself only there: the peer gets no
  // answer and nothing is relayed.
  Printer::setDefPrinter(Printer(new QvPrinter(new PrinterToFile(logFile.c_str(), true), D_ALWAYS)));
  auto* saved = StartdCkptUpdateData::send;
  StartdCkptUpdateData::send = record;
  g_sent.clear();
  const struct {
    const char* what;
    int number;
    bool ended;  // closed with a junk value, or cut off before its end
  } cases[] = {
      {"an undecodable order", tx::CkptOrder, true},
      {"a cut order", tx::CkptOrder, false},
      {"an undecodable report", tx::CkptUpdate, true},
      {"a cut report", tx::CkptUpdate, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UnixSocket *a, *b;
    ASSERT_EQ(UnixSocket::socketpair(&a, &b), 0);
    NetStream startd(a, true, QvStream::DECODE), peer(b, true, QvStream::ENCODE);
    // The timeouts bound every read, so a side that waits for data that never comes fails the test
    // instead of hanging it.
    startd.setTimeoutMs(5000);
    peer.setTimeoutMs(5000);
    // The peer writes only a body, so the transaction number is set by hand before the driver
    // runs.
    startd.setControlWord(static_cast<unsigned>(c.number));
    // Root on the machine's Unix socket: a starter's (and the schedd's) credentials pass.
    PeerMachine m;
    m.name = "ex1";
    startd.setIdentity(std::make_shared<Identity>(0, 0, m, "", Transport::Unix, nullptr));
    // A single int is too little for an order or a report, so decoding fails after some data has
    // been read.
    int junk = 7;
    ASSERT_TRUE(peer.route(junk));
    // Either the record is closed properly with the wrong content, or the stream ends in the
    // middle of it. These are separate ways for the read to fail, and both must end in the same
    // drop.
    if (c.ended)
      ASSERT_TRUE(peer.endofrecord(1));
    else
      shutdown(peer.get_fd(), SHUT_WR);
    if (c.number == tx::CkptOrder)
      CommandDriver<StartdCkptOrderInboundTransaction>::run(startd, nullptr, nullptr);
    else
      CommandDriver<StartdCkptUpdateInboundTransaction>::run(startd, nullptr, nullptr);
    // Ends the startd's sending side, so the peer's read below meets the end of the stream at once
    // instead of waiting for its timeout. An answer sent before this would still arrive and be
    // caught.
    shutdown(startd.get_fd(), SHUT_WR);
    peer.decode();
    int answer = 0;
    EXPECT_FALSE(peer.route(answer)) << "answered " << answer;
  }
  // The log has to be written out before the file is read, or the counts could miss lines.
  Printer::flushPrint();
  std::stringstream text;
  text << std::ifstream(logFile).rdbuf();
  auto count = [&](const std::string& needle) {
    const std::string t = text.str();
    return qv_test::countOf(t, needle);
  };
  // Two of each: one from the undecodable record and one from the cut record.
  EXPECT_EQ(count("cannot receive the checkpoint order"), 2) << text.str();
  EXPECT_EQ(count("cannot receive the checkpoint update"), 2) << text.str();
  EXPECT_TRUE(g_sent.empty());
  // The printer on the log file is replaced before the file is removed.
  Printer::setDefPrinter(Printer());
  StartdCkptUpdateData::send = saved;
  // rmdir removes only an empty directory, so the log file goes first.
  unlink(logFile.c_str());
  rmdir(dir);
}

}  // namespace
