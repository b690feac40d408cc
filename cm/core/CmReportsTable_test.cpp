// The schedd's state reports (JobStarted 9, JobRejected 11, JobRemoved 8, JobVacated 12,
// JobCompleted 10) in-process: a table of report x step state giving the new state or the
// wrong-state line, the answer 1 in every case, the job key given back by a return to Idle,
// and the reading rules (dispatch time from version 6, the code 1000 for an unreadable
// completion code, no answer for an unreadable step id).
#include "cm/core/testing/CmTestCluster.h"

#include "cm/core/CmScheddReports.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/transaction/Ack.h"

namespace {

// These are the report numbers the tables below use; report() maps each one to its command class,
// and run() uses two of them to decide which extra field goes on the wire.
constexpr int kJobStarted = 9, kJobRejected = 11, kJobRemoved = 8, kJobVacated = 12, kJobCompleted = 10;

// The fixture plays a schedd in-process: run() writes a report into one end of a socket pair and
// executes the real command object on the other end. The sender's uid and the administrator list
// are members that run() reads on each call, so a test changes them between reports.
class CmReportsTable : public cm_test::CmClusterTest {
 protected:
  // What the test schedd sends: nothing more than the id for an unreadable header.
  struct Sent {
    // When false, nothing but the end of the record is written: the dispatch time, rejecter and
    // code depend on the id and are left out too.
    bool withId = true;
    // This matters from version 6 only; below that, run() leaves the time out whatever is set
    // here.
    bool withDispatch = true;
    // It has to equal the step's own dispatch_time for a version 6 report to be applied, except
    // for JobRemoved.
    int dispatch = 0;
    const char* rejecter = "";  // JobRejected only
    // When false, the record ends after the dispatch time, so the command finds no code to read.
    bool withCode = true;       // JobCompleted only
    int code = 0;
  };

  // Runs report (one of the five) from the schedd of machine `from` at protocol version
  // `version`; the answer lands in *ack, -1 when there was none.
  void report(int number, const std::string& id, const Sent& sent, int version, int* ack, const char* from = "hostA") {
    // The ASSERT macros in run() return from run() alone, so after a failed assertion the caller
    // goes on with whatever it had put in ack.
    switch (number) {
      case kJobStarted: return run<JobStartedCommand>(number, id, sent, version, ack, from);
      case kJobRejected: return run<JobRejectedCommand>(number, id, sent, version, ack, from);
      case kJobRemoved: return run<JobRemovedCommand>(number, id, sent, version, ack, from);
      case kJobVacated: return run<JobVacatedCommand>(number, id, sent, version, ack, from);
      default: return run<JobCompletedCommand>(number, id, sent, version, ack, from);
    }
  }

  // One thread plays both ends: the whole request is written first and waits in the socket buffer,
  // then the command reads it and answers, and last the client reads the answer.
  template <class C>
  void run(int number, const std::string& id, const Sent& sent, int version, int* ack, const char* from) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    NetRecordStream client(new FileDesc(fds[1]), true, QvStream::ENCODE);
    {
      // The server stream lives in this inner block so that it is gone before the client reads; a
      // command that wrote no answer then makes the read fail instead of leaving it waiting.
      NetRecordStream server(new FileDesc(fds[0]), true, QvStream::DECODE);
      auto policy = std::make_shared<SecurityPolicy>();
      // The policy is built anew for each report, so a change to admins_ counts from the next
      // call.
      policy->administrators = admins_;
      PeerMachine pm;
      pm.name = from;
      pm.index = 0;
      // The authenticated peer name is the same `from` that selects the machine record handed to
      // the command, so both name one schedd.
      server.setIdentity(std::make_shared<Identity>(uid_, uid_, pm, "127.0.0.1", Transport::Tcp, policy));
      // The command decides by this version whether to read a dispatch time; the test on version
      // below must agree with it, or the fields would be read out of step.
      server.setPeerVersion(version);
      if (sent.withId) {
        string sid = id.c_str();
        ASSERT_TRUE(client.route(sid));
        // The order on the wire is id, dispatch time, then the rejecter or the completion code.
        if (sent.withDispatch && version >= 6) {
          int d = sent.dispatch;
          ASSERT_TRUE(client.route(d));
        }
        if (number == kJobRejected) {
          string who = sent.rejecter;
          ASSERT_TRUE(client.route(who));
        }
        if (number == kJobCompleted && sent.withCode) {
          int code = sent.code;
          ASSERT_TRUE(client.route(code));
        }
      }
      // The record is ended even when no field was written, so the command meets an empty record
      // rather than a wait for more data.
      ASSERT_TRUE(client.endofrecord(1));
      C* cmd = new C(server, machine(from));
      // This reference keeps the command object alive through reExecute(); the matching rel_ref()
      // gives it up, and nothing here deletes the object directly.
      cmd->get_ref("test");
      // Thread control is put back as it was on entry: it is given up afterwards only if this
      // thread did not hold it before.
      const bool hadControl = Thread::hasControl();
      cmd->reExecute();
      if (!hadControl) Thread::loseControl();
      cmd->rel_ref("test");
    }
    // The client stream turns from writing to reading. The -1 stays when no answer can be read,
    // which keeps "no answer" apart from a real 0 or 1.
    client.decode();
    *ack = -1;
    // The answer is read into a local first, so a failed read cannot change what the caller sees.
    int value = -1;
    if (recv_ack(client, value)) *ack = value;
  }

  // Who sends the reports: the authenticated uid and the administrator list.
  uid_t uid_ = geteuid();
  // Empty unless a test fills it; the names are account names such as "root".
  std::vector<string> admins_;

  // A step of hostA in state, on hostB when the state holds machines, dispatched 5 s ago and
  // carrying a job key.
  cmStep* dispatchedStep(int number, int state) {
    // Steps in these five states hold no machines; a step in another state is placed on hostB,
    // which is why later checks expect a run_mach_count of 1 for STARTING or RUNNING.
    const bool onMachine = state != STATE_IDLE && state != STATE_COMPLETED && state != STATE_REMOVED &&
                           state != STATE_CANCELED && state != STATE_NOTRUN;
    cmStep* s = step(number, state, onMachine ? std::vector<cmMachine*>{machine("hostB")} : std::vector<cmMachine*>{});
    // Filing normalises some received states; the row's state is the one held.
    if (s->state() != state) s->setState(state);
    // A time in the recent past is never 0, so a reset to 0 by the command can be seen.
    s->dispatch_time = static_cast<int>(now_) - 5;
    // The key comes from the negotiator's own allocator, so jobKeyInUse() is true for it and its
    // release can be checked.
    s->jobKey = c_->createJobKey();
    return s;
  }
};

// Each row gets a fresh step with its own number, so the log lines counted by step id belong to
// that row alone.
TEST_F(CmReportsTable, EachReportMovesOnlyTheStatesItAcceptsAndIsAlwaysAnswered) {
  // These texts follow "Step <id> " in the log and are matched literally, so a change of wording
  // in the commands has to be made here too.
  const char* kStartedWrong = "not found in pending queue by JobStarted command.";
  const char* kRejectedWrong = "found to be not pending or running by JobRejected command.";
  const char* kVacatedWrong =
      "found neither pending, starting, running, preempt pending, preempted, nor resume pending by JobVacated "
      "command.";
  const char* kRemovedWrong = "found already completed by JobRemoved command.";
  const char* kCompletedWrong =
      "found neither pending, starting, running, preempted, preempt pending, resume pending, nor remove pending by "
      "JobCompleted command.";
  // One row: send `report` to a step in `state` and expect it in `after`.
  struct Case {
    int report;
    int state;
    int after;
    const char* wrong;  // the wrong-state line, null when the report applies
    // This is not the same as "the report applies": a REMOVED step that JobRemoved turns into
    // CANCELED keeps its key, although no wrong-state line is logged.
    bool keyReleased;
  } cases[] = {
      {kJobStarted, STATE_PENDING, STATE_RUNNING, nullptr, false},
      {kJobStarted, STATE_STARTING, STATE_RUNNING, nullptr, false},
      {kJobStarted, STATE_RUNNING, STATE_RUNNING, kStartedWrong, false},
      {kJobStarted, STATE_IDLE, STATE_IDLE, kStartedWrong, false},
      {kJobRejected, STATE_PENDING, STATE_IDLE, nullptr, true},
      {kJobRejected, STATE_STARTING, STATE_IDLE, nullptr, true},
      {kJobRejected, STATE_RUNNING, STATE_IDLE, nullptr, true},
      {kJobRejected, STATE_VACATE_PENDING, STATE_IDLE, nullptr, true},
      {kJobRejected, STATE_PREEMPT_PENDING, STATE_IDLE, nullptr, true},
      {kJobRejected, STATE_IDLE, STATE_IDLE, kRejectedWrong, false},
      {kJobRejected, STATE_REMOVE_PENDING, STATE_REMOVE_PENDING, kRejectedWrong, false},
      {kJobRejected, STATE_COMPLETED, STATE_COMPLETED, kRejectedWrong, false},
      {kJobVacated, STATE_STARTING, STATE_IDLE, nullptr, true},
      {kJobVacated, STATE_RUNNING, STATE_IDLE, nullptr, true},
      {kJobVacated, STATE_RESUME_PENDING, STATE_IDLE, nullptr, true},
      {kJobVacated, STATE_IDLE, STATE_IDLE, kVacatedWrong, false},
      {kJobVacated, STATE_REMOVE_PENDING, STATE_REMOVE_PENDING, kVacatedWrong, false},
      {kJobRemoved, STATE_REMOVE_PENDING, STATE_CANCELED, nullptr, true},
      {kJobRemoved, STATE_IDLE, STATE_REMOVED, nullptr, true},
      {kJobRemoved, STATE_RUNNING, STATE_REMOVED, nullptr, true},
      {kJobRemoved, STATE_REMOVED, STATE_CANCELED, nullptr, false},
      {kJobRemoved, STATE_COMPLETED, STATE_COMPLETED, kRemovedWrong, false},
      {kJobRemoved, STATE_CANCELED, STATE_CANCELED, kRemovedWrong, false},
      {kJobRemoved, STATE_NOTRUN, STATE_NOTRUN, kRemovedWrong, false},
      {kJobCompleted, STATE_RUNNING, STATE_COMPLETED, nullptr, true},
      {kJobCompleted, STATE_PENDING, STATE_COMPLETED, nullptr, true},
      {kJobCompleted, STATE_REMOVE_PENDING, STATE_COMPLETED, nullptr, true},
      {kJobCompleted, STATE_PREEMPT_PENDING, STATE_COMPLETED, nullptr, true},
      {kJobCompleted, STATE_IDLE, STATE_IDLE, kCompletedWrong, false},
      {kJobCompleted, STATE_COMPLETED, STATE_COMPLETED, kCompletedWrong, false},
  };
  // hostA is the schedd that owns the steps and sends the reports; hostB is where the placed steps
  // run.
  upMachine("hostA", 0);
  upMachine("hostB", 0);
  int number = 0;
  for (const Case& k : cases) {
    number++;
    cmStep* s = dispatchedStep(number, k.state);
    const std::string id = s->id().c_str();
    SCOPED_TRACE(id + " report " + std::to_string(k.report) + " in " + step_state::name(k.state));
    // The row means nothing unless the step really starts in the wanted state, so a mismatch ends
    // the test here.
    ASSERT_EQ(s->state(), k.state);
    // The key is saved because a release overwrites the step's field with -1, and the number is
    // still needed to ask whether it is free.
    const int key = s->jobKey;
    ASSERT_TRUE(c_->jobKeyInUse(key));
    // The test holds its own reference because a report can take the step out of the negotiator's
    // queues, and its fields are read until the end of the row.
    s->get_ref("test");
    Sent sent;
    sent.dispatch = s->dispatch_time;
    sent.rejecter = "hostB";
    // The fields for all reports are filled in; run() sends the rejecter and the code only with
    // the report that carries them.
    sent.code = 7;
    int ack = -1;
    report(k.report, id, sent, QvStream::kProtocolVersion, &ack);
    EXPECT_EQ(ack, 1) << "the schedd hears 1 whatever became of the step";
    EXPECT_EQ(s->state(), k.after) << log();
    // For a row with a wrong-state line, that line must appear once. For an applied report the
    // search text is "Step <id> found", which opens the lines of JobRejected, JobVacated,
    // JobRemoved and JobCompleted, and must not appear.
    EXPECT_EQ(count("Step " + id + " " + (k.wrong != nullptr ? k.wrong : "found")), k.wrong != nullptr ? 1 : 0);
    // Giving back the key goes together with clearing the dispatch time and the machines, whether
    // the step ends up Idle, Completed, Removed or Canceled.
    if (k.keyReleased) {
      EXPECT_EQ(s->jobKey, -1);
      EXPECT_FALSE(c_->jobKeyInUse(key)) << "the key is free again";
      EXPECT_EQ(s->dispatch_time, 0);
      EXPECT_EQ(s->run_mach_count, 0) << "the machines are given back";
    } else {
      EXPECT_EQ(s->jobKey, key);
    }
    // The new state alone is not enough: an Idle step has to be on the idle queue as well to be
    // scheduled again.
    if (k.after == STATE_IDLE && k.wrong == nullptr) {
      EXPECT_TRUE(holds(c_->idle_steps, s));
    }
    // The 7 sent above must arrive unchanged, unlike the 1000 used when no code can be read.
    if (k.report == kJobCompleted && k.wrong == nullptr) {
      EXPECT_EQ(s->completionCode, 7);
      EXPECT_TRUE(holds(c_->completed_steps, s));
    }
    if (k.report == kJobVacated && k.wrong == nullptr) {
      EXPECT_EQ(s->vacated, 1);
    }
    // This covers the rows where JobRemoved ends a live step; the step that was already REMOVED is
    // not checked for a time.
    if (k.report == kJobRemoved && k.keyReleased) {
      EXPECT_NE(s->completionTime, 0);
    }
    s->rel_ref("test");
  }
}

// A report about another dispatch of the step changes nothing at version 6 or more; a
// version 5 schedd sends no dispatch time and its report is applied.
TEST_F(CmReportsTable, TheDispatchTimeIsCheckedFromVersionSix) {
  // One row: a report whose dispatch time is off by `shift`, and whether it still takes effect.
  struct Case {
    int report;
    int version;
    int shift;  // added to the step's dispatch time in the report
    bool applied;
  } cases[] = {
      {kJobStarted, 6, 1, false},  {kJobStarted, 5, 1, true},  {kJobStarted, 6, 0, true},
      {kJobRejected, 6, 1, false}, {kJobVacated, 6, 1, false}, {kJobCompleted, 6, 1, false},
      {kJobCompleted, 5, 1, true}, {kJobRemoved, 6, 1, true},  // JobRemoved reads the time and ignores it
  };
  upMachine("hostA", 0);
  int number = 0;
  for (const Case& k : cases) {
    number++;
    // STARTING is a state that all five reports accept and then leave, so a step still in STARTING
    // shows that the report was not applied.
    cmStep* s = dispatchedStep(number, STATE_STARTING);
    const std::string id = s->id().c_str();
    SCOPED_TRACE(id + " report " + std::to_string(k.report) + " version " + std::to_string(k.version));
    Sent sent;
    // With a shift of 1 the report names a dispatch one second later than the step's own. At
    // version 5 run() sends no time, so the shift has no effect there.
    sent.dispatch = s->dispatch_time + k.shift;
    int ack = -1;
    report(k.report, id, sent, k.version, &ack);
    EXPECT_EQ(ack, 1);
    EXPECT_EQ(s->state() != STATE_STARTING, k.applied) << log();
    // A mismatch is logged once for each refused report: JobStarted at version 6 with shift 1 logs
    // the line, the same report at version 5 does not.
    const bool logged = count("Step " + id + " dispatch time, ") == 1;
    EXPECT_EQ(logged, !k.applied && k.report != kJobRemoved);
  }
}

// All the reports here go to one RUNNING step; those with an unreadable header must leave it
// RUNNING for the completion at the end.
TEST_F(CmReportsTable, AnUnreadableHeaderGetsNoAnswerAndAnUnreadableCodeIsTaken1000) {
  upMachine("hostA", 0);
  cmStep* s = dispatchedStep(1, STATE_RUNNING);
  const std::string id = s->id().c_str();
  struct Case {
    int report;
    const char* line;
  } cases[] = {
      {kJobStarted, "Cannot receive stepid for JobStarted command"},
      {kJobRejected, "Cannot receive stepid for JobRejected command"},
      {kJobRemoved, "Cannot receive stepid for JobRemoved command"},
      {kJobVacated, "Cannot receive stepid for JobVacated command"},
      {kJobCompleted, "Cannot receive stepid for JobCompleted command"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    Sent sent;
    sent.withId = false;
    // It starts at 0, so the -1 checked below proves that run() got as far as looking for an
    // answer.
    int ack = 0;
    report(k.report, id, sent, QvStream::kProtocolVersion, &ack);
    EXPECT_EQ(ack, -1) << "no answer";
    EXPECT_EQ(count(k.line), 1) << log();
  }
  // The id without its dispatch time: no answer either.
  Sent noTime;
  // The id can be read but the record ends where the dispatch time should be. A RUNNING step would
  // otherwise draw the wrong-state line and an answer of 1, so this also shows that reading comes
  // before the state check.
  noTime.withDispatch = false;
  int ack = 0;
  report(kJobStarted, id, noTime, QvStream::kProtocolVersion, &ack);
  EXPECT_EQ(ack, -1);
  EXPECT_EQ(count("Cannot receive dispatch_time for step " + id + " JobStarted command"), 1) << log();
  EXPECT_EQ(s->state(), STATE_RUNNING);

  Sent noCode;
  // The dispatch time is right, so the missing code is the only thing wrong with this report.
  noCode.dispatch = s->dispatch_time;
  noCode.withCode = false;
  report(kJobCompleted, id, noCode, QvStream::kProtocolVersion, &ack);
  EXPECT_EQ(ack, 1);
  EXPECT_EQ(count("Cannot receive JobCompleted completion code for step " + id), 1) << log();
  EXPECT_EQ(s->state(), STATE_COMPLETED);
  // An unreadable code does not hold up the completion: the step is completed and answered, with
  // 1000 in place of the code.
  EXPECT_EQ(s->completionCode, 1000);
}

// The machine a rejection is held against: the named one when the step was there, else the
// step's first machine when that is the only sensible guess, else none.
TEST_F(CmReportsTable, ARejectionIsRecordedAgainstAMachineTheStepWasOn) {
  const char* kNotAssigned = "in list of assigned machines for step";
  // The node count decides the fallback along with the machines. With one node and hostC named,
  // the step's own hostB is recorded; with two nodes and two machines, a known hostC is recorded
  // itself, while an unknown name records nothing.
  struct Case {
    const char* named;
    int nodes;
    std::vector<const char*> on;
    const char* recorded;  // "" none
    std::vector<const char*> lines;
  } cases[] = {
      {"hostB", 1, {"hostB"}, "hostB", {}},
      {"hostC", 1, {"hostB"}, "hostB", {kNotAssigned}},
      {"nowhere", 1, {"hostB"}, "hostB", {kNotAssigned}},
      {"nowhere", 2, {"hostB"}, "hostB", {kNotAssigned, "Cannot find cm_machine for rejecting machine nowhere\n"}},
      {"nowhere", 2, {"hostB", "hostC"}, "", {kNotAssigned, "Cannot find cm_machine for rejecting machine nowhere\n"}},
      {"hostC", 2, {"hostB", "hostA"}, "hostC", {kNotAssigned}},
      {"", 1, {"hostB"}, "hostB", {"Rejecting machine name associated with JobRejectedCommand is NULL"}},
      {"", 2, {"hostB", "hostC"}, "", {}},
  };
  upMachine("hostA", 0);
  int number = 0;
  for (const Case& k : cases) {
    number++;
    std::vector<cmMachine*> on;
    for (const char* m : k.on) on.push_back(machine(m));
    cmStep* s = step(number, STATE_RUNNING, on);
    // These nodes give the step the node count of the row, apart from the number of machines it is
    // on.
    for (int i = 0; i < k.nodes; i++) s->nodes.append(new Node);
    s->dispatch_time = static_cast<int>(now_) - 5;
    const std::string id = s->id().c_str();
    SCOPED_TRACE(id + " named \"" + k.named + "\"");
    // Some expected lines carry no step id and recur from row to row, so only the text logged
    // after this point is searched.
    const std::string before = log();
    Sent sent;
    sent.dispatch = s->dispatch_time;
    sent.rejecter = k.named;
    int ack = -1;
    report(kJobRejected, id, sent, QvStream::kProtocolVersion, &ack);
    EXPECT_EQ(ack, 1);
    EXPECT_EQ(s->state(), STATE_IDLE) << "rejected, the step is Idle again whatever is recorded";
    const std::string added = log().substr(before.size());
    const std::string record = "Adding rejected_step_mach to rejectqueue for step " + id + " on machine ";
    // An empty name in the row means that no rejection may be recorded, neither in the log nor on
    // the step.
    if (*k.recorded != 0) {
      EXPECT_NE(added.find(record + k.recorded + "\n"), std::string::npos) << added;
      EXPECT_NE(s->rejectedAt(k.recorded), 0);
    } else {
      EXPECT_EQ(added.find(record), std::string::npos) << added;
      EXPECT_TRUE(s->rejected_machs.empty());
    }
    for (const char* line : k.lines) EXPECT_NE(added.find(line), std::string::npos) << line << "\n" << added;
  }
}

// A schedd speaks for its own steps only: a report about another schedd's step is answered
// and changes nothing.
TEST_F(CmReportsTable, AReportAboutAnotherScheddsStepChangesNothing) {
  // hostC sends the reports, while dispatchedStep() makes steps of hostA's schedd.
  upMachine("hostA", 0);
  upMachine("hostC", 0);
  const struct {
    int report;
    const char* name;
  } cases[] = {{kJobStarted, "JobStarted"},
               {kJobRejected, "JobRejected"},
               {kJobRemoved, "JobRemoved"},
               {kJobVacated, "JobVacated"},
               {kJobCompleted, "JobCompleted"}};
  int number = 0;
  for (const auto& k : cases) {
    number++;
    cmStep* s = dispatchedStep(number, STATE_STARTING);
    const std::string id = s->id().c_str();
    SCOPED_TRACE(k.name);
    const int key = s->jobKey;
    Sent sent;
    // State, dispatch time and rejecter are all acceptable, so the sender's identity is the only
    // thing that can stop the report.
    sent.dispatch = s->dispatch_time;
    sent.rejecter = "hostB";
    int ack = -1;
    report(k.report, id, sent, QvStream::kProtocolVersion, &ack, "hostC");
    EXPECT_EQ(ack, 1);
    EXPECT_EQ(s->state(), STATE_STARTING) << log();
    EXPECT_EQ(s->jobKey, key);
    // The step still holds its one machine, hostB.
    EXPECT_EQ(s->run_mach_count, 1);
    EXPECT_TRUE(s->rejected_machs.empty());
    EXPECT_EQ(count(std::string(k.name) + " command from hostC names step " + id + " of another schedd; ignored."), 1);
  }
}

// The purge tool's JobRemoved: from an administrator on another machine, for a step of a
// fenced schedd, with dispatch time 0. Anything short of that changes nothing.
TEST_F(CmReportsTable, AnAdministratorRemovesTheStepsOfAFencedScheddOnly) {
  upMachine("hostA", 0);
  upMachine("hostC", 0);
  // The uid has to belong to the account name put on the administrator list below: 0 goes with
  // "root", this one with "nobody".
  const uid_t nobody = 65534;
  const struct {
    const char* name;
    bool fenced;
    bool admin;
    uid_t uid;
    bool removed;
  } cases[] = {
      {"fenced, root administrator", true, true, 0, true},
      {"fenced, administrator that is no daemon", true, true, nobody, true},
      {"fenced, daemon that is no administrator", true, false, 0, false},
      {"not fenced, administrator", false, true, 0, false},
      {"not fenced, administrator that is no daemon", false, true, nobody, false},
  };
  int number = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    number++;
    // The fence is set on the schedd that owns the step, not on hostC, which sends the report.
    machine("hostA")->fenced = k.fenced ? 1 : 0;
    cmStep* s = dispatchedStep(number, STATE_RUNNING);
    uid_ = k.uid;
    admins_ = k.admin ? std::vector<string>{k.uid == 0 ? "root" : "nobody"} : std::vector<string>{};
    Sent sent;
    // The step holds a real dispatch time, so 0 never matches; JobRemoved takes effect all the
    // same because it does not compare the time.
    sent.dispatch = 0;
    int ack = -1;
    report(kJobRemoved, s->id().c_str(), sent, QvStream::kProtocolVersion, &ack, "hostC");
    // A sender the filter refuses gets no answer at all.
    if (k.admin || k.uid == 0) {
      // An answer of 1 does not mean that the step was removed: the unfenced rows are answered 1
      // too, and their steps stay.
      EXPECT_EQ(ack, 1);
    }
    // The comparison works both ways: the step must be REMOVED in the rows that say so and must
    // not be in the others.
    EXPECT_EQ(s->state() == STATE_REMOVED, k.removed) << step_state::name(s->state()) << "\n" << log();
    EXPECT_EQ(s->run_mach_count, k.removed ? 0 : 1);
  }
  machine("hostA")->fenced = 0;
}

}  // namespace
