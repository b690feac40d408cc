// New jobs from a schedd (JobNew, 7) in-process: every job of one report is filed before the
// answer 1; a list that cannot be read to its end gets no answer and nothing of it stays; a
// schedd speaks only for its own jobs; a resend of a known job is not filed twice; and a
// schedd that is not up gets its answer while its jobs are dropped.
#include "cm/core/testing/CmTestCluster.h"

#include "cm/core/CmScheddReports.h"
#include "qvapi/model/StepState.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

constexpr unsigned kJobNewWord = routeWord(kOriginSchedd, kOriginNegotiator, tx::JobNew);

class CmReceiveJobs : public cm_test::CmClusterTest {
 protected:
  // A one-step job of schedd host `host` as a schedd sends it.
  static cmJob* job(const char* host, int number) {
    auto* j = new cmJob();
    j->get_ref("test");
    j->setScheddHost(host);
    j->setNumber(number);
    j->queueDate = qv_time() - 10;
    auto* cred = new Credential();
    cred->userName = "alice";
    j->setCredential(cred);
    auto* s = new cmStep();
    s->setNumber(0);
    s->setState(STATE_IDLE);
    j->addStep(s);
    return j;
  }
  // Sends jobs (released here) from hostA; ends the list with the ending integer unless cut.
  // The answer comes back, -1 when there was none.
  int jobNew(std::vector<cmJob*> jobs, bool cut = false) {
    int ack = -1;
    inbound<JobNewCommand>(
        geteuid(), machine("hostA"),
        [&](NetRecordStream& out) {
          for (cmJob* j : jobs) {
            RouteWordScope scope(out, kJobNewWord);
            Element* e = j;
            ASSERT_TRUE(out.route(e));
          }
          if (!cut) {
            Element* end = Element::allocate_int(9);
            ASSERT_TRUE(out.route(end));
            end->deallocate();
          }
        },
        [&](NetRecordStream& in) {
          int value = -1;
          if (recv_ack(in, value)) ack = value;
        },
        kJobNewWord);
    for (cmJob* j : jobs) j->rel_ref("test");
    return ack;
  }
  bool known(const char* id) {
    cmStep* s = c_->findStep(id);
    if (s != nullptr) s->rel_ref("test");
    return s != nullptr;
  }
};

TEST_F(CmReceiveJobs, AllJobsOfOneReportAreFiledBeforeTheAnswer) {
  upMachine("hostA", 0);
  EXPECT_EQ(jobNew({job("hostA", 1), job("hostA", 2)}), 1) << log();
  EXPECT_TRUE(known("hostA.1.0"));
  EXPECT_TRUE(known("hostA.2.0"));
  EXPECT_EQ(count("Job hostA.1 received with 1 steps"), 1);
  EXPECT_EQ(count("Job hostA.2 received with 1 steps"), 1);
}

TEST_F(CmReceiveJobs, AListThatCannotBeReadGetsNoAnswerAndKeepsNothing) {
  upMachine("hostA", 0);
  EXPECT_EQ(jobNew({job("hostA", 1)}, true), -1) << log();
  EXPECT_FALSE(known("hostA.1.0"));
  EXPECT_EQ(count("receive_steps: the job list from hostA could not be read"), 1);
  EXPECT_EQ(count("receive_steps:Deleting cm job hostA.1 because the job list could not be read"), 1);
}

// A job of another schedd, or of a host nobody knows, ends the reading: no answer, and the
// jobs before it are dropped too.
TEST_F(CmReceiveJobs, AScheddSpeaksOnlyForItsOwnJobs) {
  struct Case {
    const char* host;
  } cases[] = {{"hostB"}, {"nowhere"}};
  upMachine("hostA", 0);
  upMachine("hostB", 0);
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.host);
    const int first = number++, other = number++;
    EXPECT_EQ(jobNew({job("hostA", first), job(k.host, other)}), -1) << log();
    EXPECT_FALSE(known(("hostA." + std::to_string(first) + ".0").c_str()));
    EXPECT_FALSE(known((std::string(k.host) + "." + std::to_string(other) + ".0").c_str()));
    EXPECT_EQ(count("receive_steps: job " + std::string(k.host) + "." + std::to_string(other) + " of schedd " + k.host +
                    " sent by hostA is refused"),
              1);
  }
}

TEST_F(CmReceiveJobs, AResentJobIsNotFiledTwice) {
  upMachine("hostA", 0);
  ASSERT_EQ(jobNew({job("hostA", 1)}), 1);
  cmStep* s = c_->findStep("hostA.1.0");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(jobNew({job("hostA", 1)}), 1);
  EXPECT_EQ(count("Job hostA.1 is known already; the copy received is ignored"), 1) << log();
  EXPECT_EQ(count("Job hostA.1 received with"), 1);
  cmStep* again = c_->findStep("hostA.1.0");
  EXPECT_EQ(again, s) << "the step held is the first one";
  if (again != nullptr) again->rel_ref("test");
  EXPECT_EQ(s->state(), STATE_IDLE);
  EXPECT_TRUE(holds(c_->idle_steps, s));
  s->rel_ref("test");
}

// A fenced schedd is not marked up by its report: it hears 1, and its jobs are dropped.
TEST_F(CmReceiveJobs, JobsFromAScheddThatIsNotUpAreAnsweredAndDropped) {
  cmMachine* a = machine("hostA");
  a->fenced = 1;
  a->clearFlag(cmMachine::SCHEDD_UP);
  EXPECT_EQ(jobNew({job("hostA", 1), job("hostA", 2)}), 1) << log();
  EXPECT_FALSE(known("hostA.1.0"));
  EXPECT_FALSE(known("hostA.2.0"));
  EXPECT_EQ(count("receive_steps:Deleting cm job hostA.1 because schedd is down"), 1);
  EXPECT_EQ(count("receive_steps:Deleting cm job hostA.2 because schedd is down"), 1);
  EXPECT_FALSE(a->hasFlag(cmMachine::SCHEDD_UP));
}

}  // namespace
