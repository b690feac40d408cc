// A parallel step's set-up on its master task's machine: the whole job fetched from the schedd and
// the queries answered with it, and a step that cannot be made ready.
#include "qvapi/transaction/OutboundTransAction.h"
#include "starter/testing/SerialStepFixture.h"

namespace {

using namespace serial_step_test;

// A starter an earlier case of a table left running (its case failed) is ended before the
// next case starts one.
void stopLeftStarter(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// What a QueryJob (31) sent through send answers, one entry per element: "job <name> <step
// id>" for a job, the value for an integer; empty when the exchange failed.
std::vector<std::string> queryStarter(const std::function<int(int, const std::function<int(QvStream&)>&)>& send) {
  std::vector<std::string> elements;
  const int ok = send(31, [&](QvStream& s) -> int {
    s.encode();
    auto* q = new QueryParms();
    q->get_ref("test");
    Element* e = q;
    int sent = s.route(e) && s.endofrecord(1);
    q->rel_ref("test");
    if (!sent) return 0;
    s.decode();
    // Until the end marker: at most a few elements.
    for (int i = 0; i < 4; i++) {
      s.setRouteWord(routeWord(kOriginStarter, kOriginCommand, tx::QueryJobs));
      const ElementPtr answer = Element::route_decode(s);
      s.setRouteWord(0);
      if (answer == nullptr) return 0;
      if (auto* job = dynamic_cast<Job*>(answer.get())) {
        void* cursor = nullptr;
        Step* step = job->stepList().getFirstJobStep(cursor);
        elements.push_back(std::string("job ") + job->name.c_str() + " " + (step ? step->id().c_str() : "-"));
        continue;
      }
      int v = -1;
      elements.push_back(answer->to_int(v) ? std::to_string(v) : "?");
      if (v == 9) break;
    }
    return s.skiprecord();
  });
  if (!ok) elements.clear();
  return elements;
}

// The machine of a parallel step's master task asks the job's schedd for the whole job (88,
// over TCP) before anything of the step runs, and answers a QueryJob with that job, then the
// end marker; a machine without the master task asks for nothing and answers with the end
// marker alone. When the schedd does not send the step's job, the step is rejected before
// READY, with nothing run.
TEST_F(ParallelStepTest, TheMastersMachineFetchesTheWholeJobFromTheScheddAndAnswersQueriesWithIt) {
  enum Whole { SENT, NOT_FOUND, NO_STEP, NOT_ASKED };
  struct Case {
    const char* name;
    Whole whole;
  } cases[] = {
      {"the schedd sends the whole job", SENT},
      {"the schedd does not have the step (answers 0)", NOT_FOUND},
      {"the schedd sends the job without its step", NO_STEP},
      {"a machine without the master task", NOT_ASKED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stopLeftStarter(pid_);
    ASSERT_NO_FATAL_FAILURE(freshRun());
    std::ofstream(marker_, std::ios::trunc).close();
    unlink((dir_ + "/go").c_str());
    Job* job = makeParallelJob();
    void* cursor = nullptr;
    Step* step = job->stepList().getFirstJobStep(cursor);
    const std::string id = step->id().c_str();
    if (c.whole == NOT_ASKED) step->nodes.at(0)->tasks.at(0)->kind = Task::PARALLEL;
    // The schedd's job differs from the startd's by its name.
    Job* whole = nullptr;
    if (c.whole == SENT) {
      whole = makeParallelJob();
      whole->name = "whole";
    } else if (c.whole == NO_STEP) {
      whole = new Job();
      whole->get_ref("test");
      whole->setScheddHost("localhost");
      whole->setNumber(15);
      whole->name = "whole";
    }
    // Where nothing is to be asked, an asking starter would find nothing and reject the step.
    fake_->setFullJob(whole);
    start(job);
    const std::vector<std::string> asked88 = {"88 " + id};
    auto fetches = [&] {
      std::vector<std::string> v;
      for (const std::string& r : fake_->requests())
        if (r.rfind("88 ", 0) == 0) v.push_back(r);
      return v;
    };
    auto send = [&](int n, const std::function<int(QvStream&)>& b) { return sendToStarter(n, b); };
    if (c.whole == NOT_FOUND || c.whole == NO_STEP) {
      EXPECT_EQ(awaitExit(), 0) << logs();
      EXPECT_EQ(fetches(), asked88);
      for (const Report& r : reportsOf(63)) EXPECT_NE(r.state, 2) << "READY reported";
      const std::vector<Report> r = reportsOf(63);
      ASSERT_FALSE(r.empty()) << logs();
      EXPECT_EQ(r.back().state, 12);
      bool found = false;
      for (const std::string& m : r.back().messages)
        found |= m.find("Qorva_starter: Cannot receive job data from schedd on localhost.") != std::string::npos;
      EXPECT_TRUE(found) << logs();
      // Nothing of the step ran, nothing was staged.
      EXPECT_EQ(readFile(marker_).find("prolog 0"), std::string::npos) << readFile(marker_);
      for (const std::string& q : fake_->requests()) EXPECT_EQ(q.rfind("59 ", 0), std::string::npos) << q;
    } else {
      ASSERT_TRUE(waitUntil([&] {
        for (const Report& r : reportsOf(63))
          if (r.state == 2) return true;
        return false;
      })) << logs();
      if (c.whole == SENT) {
        // Asked first, before the executable was staged.
        ASSERT_FALSE(fake_->requests().empty());
        EXPECT_EQ(fake_->requests().front(), asked88.front());
        EXPECT_EQ(fetches(), asked88);
        EXPECT_NE(logs().find(id + " Sending request for job step, " + id + "."), std::string::npos) << logs();
        EXPECT_NE(logs().find(id + " Received the whole job from the schedd on localhost."), std::string::npos)
            << logs();
        EXPECT_EQ(queryStarter(send), (std::vector<std::string>{"job whole " + id, "9"})) << logs();
        // The step runs on as before: the start order starts the master, which ends at once.
        std::ofstream(dir_ + "/go").close();
        sendToStarter(64, [](QvStream& s) -> int {
          s.encode();
          return s.endofrecord(1);
        });
      } else {
        EXPECT_TRUE(fetches().empty());
        EXPECT_EQ(queryStarter(send), std::vector<std::string>{"9"}) << logs();
        sendToStarter(89, [](QvStream& s) -> int {
          s.encode();
          return s.endofrecord(1);
        });
      }
      EXPECT_EQ(awaitExit(), 0) << logs();
      ASSERT_FALSE(reportsOf(63).empty());
      EXPECT_NE(reportsOf(63).back().state, 12) << logs();
    }
    if (whole != nullptr) whole->rel_ref("test");
  }
}

// A parallel step whose set-up is done but which cannot be made ready on this machine is
// rejected (12) with the reason, and its master task never runs: the starter's socket for
// passed connections cannot be opened (something else stands at its path), or the startd
// cannot be told READY.
TEST_F(ParallelStepTest, AStepThatCannotBeMadeReadyIsRejectedWithTheReason) {
  struct Case {
    const char* name;
    bool blockSocket;
    bool dropReady;
    const char* message;  // POS stands for the socket's path
  } cases[] = {
      {"the socket for passed connections cannot be opened", true, false,
       "Qorva_starter: Cannot establish unix domain listen socket for path, POS. errno="},
      {"READY cannot be delivered", false, true,
       "Qorva_starter: Cannot send READY status to the startd, the job step will be rejected."},
  };
  const std::string go = dir_ + "/prolog-go";
  // The prolog waits (bounded) for the test, which meanwhile puts something at the socket's path.
  script("prolog", "prolog", 0, "i=0\nwhile [ ! -f " + go + " ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stopLeftStarter(pid_);
    ASSERT_NO_FATAL_FAILURE(freshRun());
    std::ofstream(marker_, std::ios::trunc).close();
    unlink(go.c_str());
    fake_->setDropReady(c.dropReady);
    // Once the startd's socket has failed, the starter tries its TCP port: the fake's too.
    extraConfig_ = "MACHINE_QUEUE_RETRY_DELAY = 1\nMACHINE_QUEUE_RETRY_MAX = 1\nSTARTD_STREAM_PORT = " +
                   std::to_string(fake_->port()) + "\n";
    start(makeParallelJob());
    const std::string pos = dir_ + "/comm/." + std::to_string(starterPid_) + "_pos_sun";
    if (c.blockSocket) {
      ASSERT_EQ(mkdir(pos.c_str(), 0700), 0);
      std::ofstream(pos + "/keep").close();
    }
    std::ofstream(go).close();
    EXPECT_EQ(awaitExit(), 0) << logs();
    for (const Report& r : reportsOf(63)) EXPECT_NE(r.state, 2) << "READY reported";
    const std::vector<Report> r = reportsOf(63);
    ASSERT_FALSE(r.empty()) << logs();
    EXPECT_EQ(r.back().state, 12) << logs();
    std::string message = c.message;
    if (message.find("POS") != std::string::npos) message.replace(message.find("POS"), 3, pos);
    bool found = false;
    for (const std::string& m : r.back().messages) found |= m.find(message) != std::string::npos;
    EXPECT_TRUE(found) << "no \"" << message << "\"" << logs();
    EXPECT_EQ(readFile(marker_).find("master"), std::string::npos) << readFile(marker_);
    // The prolog ran, so the set-up got as far as READY.
    EXPECT_NE(readFile(marker_).find("prolog 0"), std::string::npos) << readFile(marker_);
    if (c.dropReady) {
      EXPECT_GT(fake_->droppedReady(), 1) << "READY was not tried again";
    }
    if (c.blockSocket) system(("rm -rf " + pos).c_str());
  }
}

}  // namespace
