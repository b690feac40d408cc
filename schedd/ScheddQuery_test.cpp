// End to end: the Query transaction (31) against the real schedd holding two jobs of two
// steps each, by every kind of query; each answer ends with the integer element 9, and a
// query whose claimed identity is not the connection's gets the ending element alone.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "schedd/testing/ScheddStartdFakes.h"

using namespace schedd_test;

namespace {

class ScheddQuery : public ::testing::Test {
 protected:
  void SetUp() override {
    run_.configure(&cm_, "");
    ASSERT_TRUE(run_.start()) << run_.log() << fileText(run_.dir / "stderr");
    submit_ = std::make_unique<FakeSubmitter>(run_.stream, run_.dir / "peer");
    j1_ = submit({"small", "large"}, {"", ""});
    j2_ = submit({"small", "small"}, {"", "alpha.1.r"});
  }
  // A job of two steps with these classes and reservations; its id.
  // With claimReasons each step's record carries a negotiator flag word and text of the
  // submitter's making.
  std::string submit(const std::vector<std::string>& classes, const std::vector<std::string>& reservations,
                     bool claimReasons = false) {
    std::string host;
    int n = -1;
    EXPECT_TRUE(submit_->getJobid(host, n));
    QmJob* job = arrivingJob("localhost", n, 2, 2);
    for (int i = 0; i < 2; i++) {
      job->stepList().step(i)->stepVars().jobClass = classes[i].c_str();
      job->stepList().step(i)->reservationId = reservations[i].c_str();
      job->stepList().step(i)->priority = 60 + i;
      job->stepList().step(i)->flags |= Step::FAVOURED;
      if (claimReasons) {
        job->stepList().step(i)->negotiatorFlags = 0x40000020;
        job->stepList().step(i)->negotiatorMessage = "claimed";
      }
    }
    ArrivalScript script;
    script.files = {"a", "b"};
    EXPECT_EQ(submit_->sendJob(job, script).secondAck, 1) << run_.log();
    std::string id = job->id().c_str();
    job->rel_ref("test");
    EXPECT_TRUE(cm_.awaitNumber(7, ++jobs_)) << run_.log();
    return id;
  }

  FakeCentralManager cm_;
  ScheddRunner run_;
  std::unique_ptr<FakeSubmitter> submit_;
  int jobs_ = 0;
  std::string j1_, j2_;
};

std::string myName() {
  struct passwd* pw = getpwuid(getuid());
  return pw != nullptr ? pw->pw_name : "";
}

TEST_F(ScheddQuery, EachKindAnswersItsJobsAndSteps) {
  struct Case {
    const char* name;
    int flags;
    std::vector<std::string> jobIds, stepIds, users, classes, reservations;
    std::vector<std::string> jobs;  // the jobs answered, in order
    std::vector<int> steps;         // their step counts
  } cases[] = {
      {"all", 0x1, {}, {}, {}, {}, {}, {j1_, j2_}, {2, 2}},
      {"job id", 0x2, {j2_}, {}, {}, {}, {}, {j2_}, {2}},
      {"step id: that step only", 0x4, {}, {j1_ + ".1"}, {}, {}, {}, {j1_}, {1}},
      {"job id and step id of one job: whole, once", 0x6, {j1_}, {j1_ + ".1"}, {}, {}, {}, {j1_}, {2}},
      {"owner: whole jobs", 0x8, {}, {}, {myName(), "root"}, {}, {}, {j1_, j2_}, {2, 2}},
      {"another owner: none", 0x8, {}, {}, {"qvnobody"}, {}, {}, {}, {}},
      {"owner and class: matching steps only", 0x28, {}, {}, {"root"}, {"large"}, {}, {j1_}, {1}},
      {"reservation", 0x800, {}, {}, {}, {}, {"alpha.1.r"}, {j2_}, {1}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* p = new QueryParms;
    p->get_ref("test");
    p->flags = c.flags;
    p->setUid(static_cast<int>(getuid()));
    p->setUserName(myName().c_str());
    for (auto& v : c.jobIds) p->lists[QueryParms::JOBS].push_back(v.c_str());
    for (auto& v : c.stepIds) p->lists[QueryParms::STEPS].push_back(v.c_str());
    for (auto& v : c.users) p->lists[QueryParms::USERS].push_back(v.c_str());
    for (auto& v : c.classes) p->lists[QueryParms::CLASSES].push_back(v.c_str());
    for (auto& v : c.reservations) p->lists[QueryParms::RESERVATIONS].push_back(v.c_str());
    QueryAnswer a = queryJobs(run_.stream, p);
    p->rel_ref("test");
    EXPECT_EQ(a.ending, 9);
    EXPECT_EQ(a.jobs, c.jobs);
    EXPECT_EQ(a.steps, c.steps);
  }
}

// The schedd knows no negotiator reasons: whatever a step record brought, its answer carries
// a flag word of 0 and an empty explanation text.
TEST_F(ScheddQuery, StepsCarryNoNegotiatorReasons) {
  const std::string claimed = submit({"small", "large"}, {"", ""}, true);
  struct Case {
    const char* name;
    int flags;
    std::vector<std::string> jobIds, stepIds;
    size_t steps;
  } cases[] = {
      {"all", 0x1, {}, {}, 6},
      {"the claiming job", 0x2, {claimed}, {}, 2},
      {"one of its steps", 0x4, {}, {claimed + ".1"}, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* p = new QueryParms;
    p->get_ref("test");
    p->flags = c.flags;
    p->setUid(static_cast<int>(getuid()));
    p->setUserName(myName().c_str());
    for (auto& v : c.jobIds) p->lists[QueryParms::JOBS].push_back(v.c_str());
    for (auto& v : c.stepIds) p->lists[QueryParms::STEPS].push_back(v.c_str());
    QueryAnswer a = queryJobs(run_.stream, p);
    p->rel_ref("test");
    EXPECT_EQ(a.ending, 9);
    EXPECT_EQ(a.reasonWords, std::vector<int>(c.steps, 0));
    EXPECT_EQ(a.reasonTexts, std::vector<std::string>(c.steps, ""));
  }
}

// A request's data filter limits the answer to the attributes it names, at every level; the
// keys still go (the jobs and steps are told apart), and what is left out reads as a fresh
// record's default. No filter sends every public attribute.
TEST_F(ScheddQuery, ADataFilterSendsOnlyWhatItNames) {
  auto* fresh = new Step;
  fresh->get_ref("test");
  const int defaultPriority = fresh->priority, defaultFlags = fresh->flags;
  fresh->rel_ref("test");
  auto ask = [&](const std::vector<int>& filter) {
    auto* p = new QueryParms;
    p->get_ref("test");
    p->flags = 0x1;
    p->setUid(static_cast<int>(getuid()));
    p->setUserName(myName().c_str());
    p->dataFilter = filter;
    QueryAnswer a = queryJobs(run_.stream, p);
    p->rel_ref("test");
    return a;
  };
  const QueryAnswer whole = ask({});
  ASSERT_EQ(whole.priorities, (std::vector<int>{60, 61, 60, 61}));
  ASSERT_NE(whole.flags, std::vector<int>(4, defaultFlags)) << "the case below could not tell a flag word sent";
  struct Case {
    const char* name;
    std::vector<int> filter;
    std::vector<int> steps, priorities, flags;
  } cases[] = {
      {"steps and their flags", {22013, 40010}, {2, 2}, std::vector<int>(4, defaultPriority), whole.flags},
      {"steps and their priority, unsorted",
       {40024, 22013},
       {2, 2},
       whole.priorities,
       std::vector<int>(4, defaultFlags)},
      {"no step list: the jobs alone", {40024, 40010}, {0, 0}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QueryAnswer a = ask(c.filter);
    EXPECT_EQ(a.ending, 9);
    EXPECT_EQ(a.jobs, whole.jobs);
    EXPECT_EQ(a.steps, c.steps);
    EXPECT_EQ(a.priorities, c.priorities);
    EXPECT_EQ(a.flags, c.flags);
  }
}

TEST_F(ScheddQuery, ClaimsThatAreNotTheConnectionsAndUnknownKindsGetTheEndingAlone) {
  struct Case {
    const char* name;
    int flags, uid;
    std::string user;
    const char* logged;
  } cases[] = {
      {"uid without a password entry", 0x1, 424242, "ghost", "QUERY: Invalid userid 424242 specified for qvq."},
      {"name not the uid's", 0x1, static_cast<int>(getuid()), "qvnobody", "doesn't match userid"},
      {"another user's true claim", 0x1, 65534, "nobody", "is not the connection's user"},
      {"host list alone", 0x40, static_cast<int>(getuid()), myName(), "QUERY: Unknown query command type."},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto* p = new QueryParms;
    p->get_ref("test");
    p->flags = c.flags;
    p->setUid(c.uid);
    p->setUserName(c.user.c_str());
    p->hostList.push_back("localhost");
    int before = ScheddRunner::countIn(run_.log(), c.logged);
    QueryAnswer a = queryJobs(run_.stream, p);
    p->rel_ref("test");
    EXPECT_EQ(a.ending, 9);
    EXPECT_TRUE(a.jobs.empty());
    EXPECT_TRUE(run_.awaitLog(c.logged, before + 1)) << run_.log();
  }
  EXPECT_EQ(run_.stop(), 0);
}

}  // namespace
