#include "qvapi/api/JobCalls.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qvapi/api/ApiSettings.h"
#include "qvapi/api/ScriptedAnswers.h"
#include "qvapi/api/ScriptedDaemon.h"
#include "qvapi/api/qvapi.h"
#include "qvapi/base/QvError.h"
#include "qvapi/base/hostname.h"
#include "qvapi/model/parms/QvFairShareParms.h"
#include "qvapi/model/parms/QvModifyParms.h"
#include "qvapi/model/parms/QvMoveJobParms.h"
#include "qvapi/model/parms/QvPreemptParms.h"
#include "qvapi/model/RemoteCmdParms.h"
#include "qvapi/model/parms/StartParms.h"
#include "qvapi/security/Munge.h"
#include "qvapi/base/Mutex.h"

namespace {

// The request structs hold plain char* although the calls only read the words, so literals are
// passed by casting const away. Writing through the result would be undefined behaviour.
char* W(const char* s) { return const_cast<char*>(s); }

class JobCallsTest : public ::testing::Test {
 protected:
  void SetUp() override { model_register_allocators(); }
  // Clears the errors a test left behind and withdraws its settings, so that neither carries over
  // into the next test.
  void TearDown() override {
    qv_error(&err_, 0);
    ApiSettings::TEST_override(nullptr);
  }
  MungeAuthenticator munge_;
  // Must start as null: a failing call links its new error to whatever *err already points to.
  QvError* err_ = nullptr;
};

// Each call against a central manager that answers reply: the transaction, the record's
// fields, and the result.
TEST_F(JobCallsTest, EachCallSendsItsRecordAndMapsTheAnswer) {
  // Guards got, word and reply, which the handler and the test body both use. All four are
  // declared before the daemon and so outlive it.
  Mutex mu;
  CmdParms* got = nullptr;
  int word = 0, reply = 0;
  ScriptedDaemon d([&](int w, NetRecordStream& s) {
    s.decode();
    ElementPtr e = Element::route_decode(s);
    if (e == nullptr) return false;
    CmdParms* p = element_cast<CmdParms>(e).release();
    if (p == nullptr) return false;
    // This reference belongs to got. It is dropped when the next record replaces this one, or at
    // the end of the test for the last record.
    p->get_ref("test");
    int r;
    {
      // The reply is copied to r under the lock, so the lock is not held while the answer is
      // written to the stream.
      MutexLock g(mu);
      if (got != nullptr) got->rel_ref("test");
      got = p;
      word = w;
      r = reply;
    }
    s.encode();
    return s.route(r) && s.endofrecord(1);
  });
  ApiSettings settings;
  settings.authenticator = &munge_;
  settings.localHost = "127.0.0.1";
  settings.cmHost = "127.0.0.1";
  settings.cmPort = d.port();
  settings.connectTimeoutMs = 5000;
  ApiSettings::TEST_override(&settings);

  // Has to be an int64_t: for CONSUMABLE_MEMORY qv_modify reads the value through an int64_t
  // pointer.
  int64_t memory = 4096;
  QV_MODIFY_ENTRY mod{CONSUMABLE_MEMORY, &memory};
  QV_MODIFY_ENTRY* mods[] = {&mod, nullptr};
  char* steps[] = {W("s1.example.3.0"), nullptr};
  QV_MOVE_PARAM move{W("east"), W("s1.example.3")};
  QV_MOVE_PARAM* moves[] = {&move, nullptr};
  char* users[] = {W("bob"), nullptr};
  QV_PREEMPT_PARAM pre{0, -1, users, nullptr, nullptr};
  QV_PREEMPT_PARAM* pres[] = {&pre, nullptr};
  QV_FAIR_SHARE_PARAM save{1, W("/var/fs"), nullptr};
  // Two tasks on the same node with one adapter entry each. The adapter, protocol and mode lists
  // must all count 2; windows and memory64 have no terminator and are read for exactly that many
  // entries.
  char* machines[] = {W("n1"), W("n1"), nullptr};
  char* adapters[] = {W("sn0"), W("sn0"), nullptr};
  char* protocols[] = {W("MPI"), W("MPI"), nullptr};
  char* modes[] = {W("US"), W("US"), nullptr};
  int windows[] = {3, 4};
  // 1 << 33 does not fit in 32 bits, so the check on memoryList shows that the amount keeps its
  // full width on the way.
  uint64_t memory64[] = {1ull << 33, 7};
  QV_START_JOB_INFO start{W("s1.example.3.0"), machines, adapters, protocols, modes, windows, memory64};

  struct Case {
    const char* name;
    int transaction;
    int reply;
    int rc;
    std::function<int()> call;
    std::function<void(CmdParms*)> check;
  } cases[] = {
      {"modify", 35, 0, 0, [&] { return qv_modify(QV_API_VERSION, &err_, mods, steps); },
       [](CmdParms* p) {
         auto* m = dynamic_cast<QvModifyParms*>(p);
         // A failed ASSERT leaves only this lambda, so the loop still clears err_ and goes on to
         // the next case.
         ASSERT_NE(m, nullptr);
         EXPECT_EQ(m->kind, CONSUMABLE_MEMORY);
         EXPECT_EQ(m->int64Value, 4096);
         ASSERT_EQ(m->stepList.size(), 1u);
       }},
      {"move", 143, -3, -3, [&] { return qv_move_job(QV_API_VERSION, &err_, moves); },
       [](CmdParms* p) {
         // The scripted answer is -3 because a refusal makes qv_move_job return straight after the
         // reply. With 0 it would go on to wait for an outcome that this daemon does not send.
         auto* m = dynamic_cast<QvMoveJobParms*>(p);
         ASSERT_NE(m, nullptr);
         EXPECT_STREQ(m->targetCluster.c_str(), "east");
         EXPECT_STREQ(m->jobId.c_str(), "s1.example.3");
       }},
      {"preempt", 95, 0, 0, [&] { return qv_preempt_jobs(QV_API_VERSION, &err_, pres); },
       [](CmdParms* p) {
         auto* m = dynamic_cast<QvPreemptParms*>(p);
         ASSERT_NE(m, nullptr);
         EXPECT_EQ(m->method, QvPreemptParms::SUSPEND);  // -1 = the default
         EXPECT_EQ(m->type, QvPreemptParms::PREEMPT_HOLD);
         ASSERT_EQ(m->userList.size(), 1u);
       }},
      {"fair share save", 155, 0, 0, [&] { return qv_fair_share(QV_API_VERSION, &err_, &save); },
       [](CmdParms* p) {
         auto* m = dynamic_cast<QvFairShareParms*>(p);
         ASSERT_NE(m, nullptr);
         EXPECT_EQ(m->operation, 1);
         // Only the prefix is compared, since the rest of the name is the local time to the
         // minute.
         EXPECT_TRUE(m->file.startsWith("/var/fs/fair_share_queue.")) << m->file.c_str();
       }},
      {"fair share refused", 155, -40, -40, [&] { return qv_fair_share(QV_API_VERSION, &err_, &save); },
       [](CmdParms*) {}},
      {"run scheduler", 134, -4, -4, [&] { return qv_run_scheduler(QV_API_VERSION, &err_); }, [](CmdParms*) {}},
      {"external start", 84, 0, 0, [&] { return qv_start_job_ext(QV_API_VERSION, &err_, &start); },
       [](CmdParms* p) {
         auto* m = dynamic_cast<StartParms*>(p);
         ASSERT_NE(m, nullptr);
         EXPECT_STREQ(m->stepId.c_str(), "s1.example.3.0");
         ASSERT_EQ(m->machineList.size(), 2u);
         ASSERT_EQ(m->adapterList.size(), 2u);
         EXPECT_STREQ(m->modeList[1].c_str(), "US");
         EXPECT_EQ(m->windowList, (std::vector<int>{3, 4}));
         EXPECT_EQ(m->memoryList, (std::vector<int64_t>{int64_t(1) << 33, 7}));
       }},
      {"external start refused", 84, -7, -7, [&] { return qv_start_job_ext(QV_API_VERSION, &err_, &start); },
       [](CmdParms*) {}},
  };
  // Counts the requests that reached the daemon; both the wait in each round and the total of
  // words at the end depend on it.
  int n = 0;
  for (Case& c : cases) {
    {
      MutexLock g(mu);
      reply = c.reply;
    }
    // Called without holding mu, because the handler needs it to store the record before it can
    // answer.
    EXPECT_EQ(c.call(), c.rc) << c.name;
    ASSERT_TRUE(d.waitConnections(++n)) << c.name;
    MutexLock g(mu);
    // Only the low 24 bits of the word are compared with the transaction number.
    EXPECT_EQ(word & 0xFFFFFF, c.transaction) << c.name;
    c.check(got);
    // A refusal leaves an error; a save that worked leaves its informational note.
    EXPECT_EQ(err_ != nullptr, c.rc != 0 || c.transaction == 155) << c.name;
    // Without this the next case's check for a null err_ would see the old error.
    qv_error(&err_, 0);
  }
  // Requests that cannot be valid are not sent.
  QV_MODIFY_ENTRY bad{13, &memory};
  QV_MODIFY_ENTRY* bads[] = {&bad, nullptr};
  QV_PREEMPT_PARAM none{0, -1, nullptr, nullptr, nullptr};
  QV_PREEMPT_PARAM* nones[] = {&none, nullptr};
  // A save passes the check of the operation and is refused only after its record was made, when
  // the directory turns out to be missing.
  QV_FAIR_SHARE_PARAM noDir{1, nullptr, nullptr};
  EXPECT_EQ(qv_modify(QV_API_VERSION, &err_, bads, steps), -1);
  EXPECT_EQ(qv_preempt_jobs(QV_API_VERSION, &err_, nones), -1);
  EXPECT_EQ(qv_fair_share(QV_API_VERSION, &err_, &noDir), -1);
  EXPECT_EQ(qv_run_scheduler(331, &err_), -1);
  // One mode against two adapters, so the list lengths differ.
  char* twoModes[] = {W("US"), nullptr};
  QV_START_JOB_INFO unequal{W("s1.example.3.0"), machines, adapters, protocols, twoModes, windows, memory64};
  QV_START_JOB_INFO noMachines{W("s1.example.3.0"), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  EXPECT_EQ(qv_start_job_ext(QV_API_VERSION, &err_, &unequal), -1);
  EXPECT_EQ(qv_start_job_ext(QV_API_VERSION, &err_, &noMachines), -1);
  EXPECT_EQ(qv_start_job_ext(QV_API_VERSION, &err_, nullptr), -1);
  // Each conversation is its transaction word and the closing 0.
  EXPECT_EQ(static_cast<int>(d.words().size()), 2 * n);
  d.stop();
  // The settings still name the stopped daemon's port, so the request cannot be delivered and the
  // result is -2, not the -1 of an invalid request.
  EXPECT_EQ(qv_run_scheduler(QV_API_VERSION, &err_), -2);
  MutexLock g(mu);
  if (got != nullptr) got->rel_ref("test");
}

// qv_preempt_jobs sends each word of its job list where the negotiator looks it up: steps to
// the step list, whole jobs to the job list, each with its host (a word without one names this
// machine). A word that is neither is refused before anything is sent; the negotiator's
// refusal of a requester who is no administrator is explained in its words.
TEST_F(JobCallsTest, PreemptSendsStepsAndJobsToTheirListsAndExplainsRefusals) {
  Mutex mu;
  // The words are copied out because the decoded record is held only by e and does not outlive the
  // handler.
  std::vector<std::string> gotSteps, gotJobs;
  int reply = 0;
  ScriptedDaemon d([&](int, NetRecordStream& s) {
    s.decode();
    ElementPtr e = Element::route_decode(s);
    if (e == nullptr) return false;
    auto* p = dynamic_cast<QvPreemptParms*>(e.get());
    int r;
    {
      MutexLock g(mu);
      gotSteps.clear();
      gotJobs.clear();
      if (p != nullptr) {
        for (const string& w : p->stepList) gotSteps.push_back(w.c_str());
        for (const string& w : p->jobList) gotJobs.push_back(w.c_str());
      }
      r = reply;
    }
    s.encode();
    return s.route(r) && s.endofrecord(1);
  });
  ApiSettings settings;
  settings.authenticator = &munge_;
  settings.localHost = "127.0.0.1";
  settings.cmHost = "127.0.0.1";
  settings.cmPort = d.port();
  settings.connectTimeoutMs = 5000;
  ApiSettings::TEST_override(&settings);
  const std::string here = OfficialHostname().c_str();

  // The numbers are taken from the end of the word, so a host may contain dots: "h.x.org.12.3" is
  // step 3 of job 12 on h.x.org. "7.1" is step 1 of job 7 on this machine, not job 1 on a host
  // named 7. The last row shows that a mixed list is split with the order kept inside each half.
  const struct {
    std::vector<const char*> words;
    std::vector<std::string> steps, jobs;
  } sent[] = {
      {{"vm.10.0"}, {"vm.10.0"}, {}},
      {{"vm.10"}, {}, {"vm.10"}},
      {{"h.x.org.12.3", "h.x.org.12"}, {"h.x.org.12.3"}, {"h.x.org.12"}},
      {{"7.1", "7"}, {here + ".7.1"}, {here + ".7"}},
      {{"a.1.0", "b.2", "c.3.4"}, {"a.1.0", "c.3.4"}, {"b.2"}},
  };
  int n = 0;
  for (const auto& c : sent) {
    SCOPED_TRACE(c.words[0]);
    std::vector<char*> list;
    for (const char* w : c.words) list.push_back(W(w));
    // qv_preempt_jobs walks the list up to a null pointer.
    list.push_back(nullptr);
    QV_PREEMPT_PARAM pre{1, QvPreemptParms::VACATE, nullptr, nullptr, list.data()};
    QV_PREEMPT_PARAM* pres[] = {&pre, nullptr};
    EXPECT_EQ(qv_preempt_jobs(QV_API_VERSION, &err_, pres), 0);
    ASSERT_TRUE(d.waitConnections(++n));
    MutexLock g(mu);
    EXPECT_EQ(gotSteps, c.steps);
    EXPECT_EQ(gotJobs, c.jobs);
    EXPECT_EQ(err_, nullptr);
  }

  for (const char* bad : {"abc", "h.x", "h.0", "h..1", "h.1.x", ".1", ""}) {
    SCOPED_TRACE(bad);
    // A valid word comes first to show that one bad word refuses the whole request: "h.1.0" is not
    // sent on its own.
    char* list[] = {W("h.1.0"), W(bad), nullptr};
    QV_PREEMPT_PARAM pre{0, -1, nullptr, nullptr, list};
    QV_PREEMPT_PARAM* pres[] = {&pre, nullptr};
    EXPECT_EQ(qv_preempt_jobs(QV_API_VERSION, &err_, pres), -1);
    ASSERT_NE(err_, nullptr);
    EXPECT_STREQ(err_->text().c_str(), (std::string("qv_preempt_jobs: \"") + bad +
                                        "\" is not a job or job step of the form host.jobid.stepid\n")
                                           .c_str());
    qv_error(&err_, 0);
  }
  EXPECT_EQ(static_cast<int>(d.words().size()), 2 * n) << "a refused word sends nothing";

  // preemptRefusal names only -1; for -3 it returns null, and send() falls back to the general
  // text with the number. The -1 here equals the result for an invalid request, so only the text
  // tells the two apart.
  const struct {
    int reply;
    const char* text;
  } refusals[] = {
      {-1, "qv_preempt_jobs: Qorvane administrator must issue PREEMPT command\n"},
      {-3, "qv_preempt_jobs: the central manager refused the request (-3)\n"},
  };
  for (const auto& c : refusals) {
    {
      MutexLock g(mu);
      reply = c.reply;
    }
    char* list[] = {W("h.1.0"), nullptr};
    QV_PREEMPT_PARAM pre{0, -1, nullptr, nullptr, list};
    QV_PREEMPT_PARAM* pres[] = {&pre, nullptr};
    EXPECT_EQ(qv_preempt_jobs(QV_API_VERSION, &err_, pres), c.reply);
    ASSERT_NE(err_, nullptr);
    EXPECT_STREQ(err_->text().c_str(), c.text);
    qv_error(&err_, 0);
  }
}

// An accepted move waits for the daemons' answers on the port it named: the schedd's texts
// come back as the call's error chain in the order they were sent, a stranger's outcome is
// ignored, and the schedd's outcome gives the result.
TEST_F(JobCallsTest, AnAcceptedMoveWaitsForTheOutcomeAndKeepsTheTextsInOrder) {
  // One message sent to the caller's port. In these cases dataType 0 is a text on the way and 1
  // the outcome, whose rc becomes the result of the call.
  struct Answer {
    int sender;
    int dataType;
    int rc;
    const char* text;
  };
  // In the first case the stranger's outcome arrives second, with -7. Were it accepted, the call
  // would end there with -7 and the two later texts would be missing from the chain.
  struct Case {
    const char* name;
    std::vector<Answer> answers;
    int rc;
    const char* texts;  // the whole chain, explained
  } cases[] = {
      {"moved",
       {{kSenderSchedd, 0, 0, "Job e1.3 assigned to local outbound Schedd e1.\n"},
        {kSenderClient, 1, -7, "forged\n"},
        {kSenderSchedd, 0, 0, "Job e1.3 assigned to remote inbound Schedd w1.\n"},
        {kSenderSchedd, 1, 0, "Job e1.3 has been submitted to cluster \"west\"\n"}},
       0,
       "Job e1.3 assigned to local outbound Schedd e1.\nJob e1.3 assigned to remote inbound Schedd w1.\nJob e1.3 has "
       "been submitted to cluster \"west\"\n"},
      {"refused there", {{kSenderSchedd, 1, -1, "2539-837 failed to connect\n"}}, -1, "2539-837 failed to connect\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDaemon d([&](int, NetRecordStream& s) {
      s.decode();
      ElementPtr e = Element::route_decode(s);
      auto* p = dynamic_cast<QvMoveJobParms*>(e.get());
      if (p == nullptr || p->remoteCmdParms() == nullptr) return false;
      const int port = p->remoteCmdParms()->socketPort;
      s.encode();
      // 0 accepts the move, which sends qv_move_job on to wait at its port. That port was opened
      // before the request left, so the answers below can follow at once.
      int accepted = 0;
      if (!s.route(accepted) || !s.endofrecord(1)) return false;
      for (const Answer& a : c.answers) sendScriptedAnswer(munge_, port, a.sender, a.dataType, a.rc, a.text);
      return false;
    });
    ApiSettings settings;
    settings.authenticator = &munge_;
    settings.localHost = "127.0.0.1";
    settings.cmHost = "127.0.0.1";
    settings.cmPort = d.port();
    settings.connectTimeoutMs = 5000;
    ApiSettings::TEST_override(&settings);
    QV_MOVE_PARAM move{W("west"), W("e1.3")};
    QV_MOVE_PARAM* moves[] = {&move, nullptr};
    // No test limit is set here, so the wait is bounded by the settings' remoteCommandWaitMs.
    EXPECT_EQ(qv_move_job(QV_API_VERSION, &err_, moves), c.rc);
    // An error chain is expected after a successful move too, because the daemons' texts are
    // handed back through it.
    ASSERT_NE(err_, nullptr);
    string all;
    err_->explainTo(all, 0);
    EXPECT_STREQ(all.c_str(), c.texts);
    qv_error(&err_, 0);
  }
}

}  // namespace
