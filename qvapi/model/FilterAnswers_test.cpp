#include "qvapi/model/FilterAnswers.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "qvapi/model/Job.h"
#include "qvapi/model/ModelTestUtil.h"

using model_test::Filler;
using model_test::FilterScope;
using model_test::SpecFilter;

namespace {

constexpr unsigned kQuery = 0x21000000;

// A job of three steps whose every simple field holds a value of its own.
Job* filledJob() {
  auto* job = new Job;
  job->setScheddHost("sched.example.org");
  job->setNumber(5);
  Filler fill;
  for (int n = 0; n < 3; n++) {
    auto* s = new Step;
    s->visitFields(fill);
    s->setNumber(n);
    job->addStep(s);
  }
  job->get_ref("test");
  return job;
}

std::vector<char> bytesOf(Job& job) {
  MemoryStream out;
  RouteWordScope scope(out, kQuery);
  Element* e = &job;
  EXPECT_TRUE(out.route(e));
  return std::vector<char>(out.bytes(), out.bytes() + out.size());
}

// The class's answers, asked once, send what asking at every record sends: for every filter,
// for the records routed one after the other under one scope, and for another filter running
// inside the scope (whose answers are not the scope's), nested scopes included.
TEST(FilterAnswersScope, SendsWhatAskingAtEveryRecordSends) {
  const std::vector<std::set<int>> filters = {
      {22013, 22001, 40006, 40010, 40024, 42003},
      {22013, 40052},
      {22010},
      {},
  };
  Job* job = filledJob();
  SpecFilter other({22013});
  std::vector<char> askedOther;
  {
    FilterScope running(&other);
    askedOther = bytesOf(*job);
  }
  for (const std::set<int>& numbers : filters) {
    SCOPED_TRACE(numbers.size());
    SpecFilter filter(numbers);
    std::vector<char> asked;
    {
      FilterScope running(&filter);
      asked = bytesOf(*job);
    }
    EXPECT_NE(asked, askedOther);
    {
      FilterAnswersScope memo(&filter);
      {
        FilterScope running(&filter);
        EXPECT_EQ(bytesOf(*job), asked);
        EXPECT_EQ(bytesOf(*job), asked) << "the second record, from the class's answers";
      }
      FilterScope running(&other);
      EXPECT_EQ(bytesOf(*job), askedOther) << "another filter inside the scope";
    }
    FilterAnswersScope outer(&other);
    {
      FilterAnswersScope inner(&filter);
      FilterScope running(&filter);
      EXPECT_EQ(bytesOf(*job), asked) << "the inner scope";
    }
    FilterScope running(&other);
    EXPECT_EQ(bytesOf(*job), askedOther) << "the outer scope again";
  }
  job->rel_ref("test");
}

}  // namespace
