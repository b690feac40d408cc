// A user-command source over a test's own job records, for the command tests: the jobs it
// holds, their steps handed out with a reference each (as the negotiator's source does), a
// step found by id and a job's steps by its id. What a command does to a step is left to
// the test's subclass.
#ifndef QV_CM_CORE_TESTING_CMRECORDSOURCE_H
#define QV_CM_CORE_TESTING_CMRECORDSOURCE_H

#include <vector>

#include "cm/core/CmUserCmdSource.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepList.h"
#include "qvapi/model/StepState.h"

namespace cm_test {

class RecordSource : public CmUserCmdSource {
 public:
  ~RecordSource() override {
    for (Job* j : jobs) j->rel_ref("test");
  }
  // Job jobNumber of host (made for owner on first use) gets step s as its step stepNumber,
  // in state.
  template <class S>
  S* addTo(const char* host, int jobNumber, int stepNumber, const char* owner, S* s, int state = STATE_IDLE) {
    Job* job = nullptr;
    for (Job* j : jobs)
      if (j->scheddHost() == host && j->number() == jobNumber) job = j;
    if (job == nullptr) {
      job = new Job;
      job->get_ref("test");
      job->setScheddHost(host);
      job->setNumber(jobNumber);
      auto* c = new Credential;
      c->userName = owner;
      job->setCredential(c);
      jobs.push_back(job);
    }
    s->setNumber(stepNumber);
    job->addStep(s);
    if (state != STATE_IDLE) s->setState(state);
    return s;
  }

  std::vector<Step*> allSteps() override {
    std::vector<Step*> out;
    for (Job* j : jobs)
      for (int i = 0; i < j->stepList().size(); i++) {
        Step* s = j->stepList().step(i);
        s->get_ref("test");
        out.push_back(s);
      }
    return out;
  }
  Step* findStep(const string& id) override {
    Step* found = nullptr;
    for (Step* s : allSteps()) {
      if (found == nullptr && s->id() == id)
        found = s;  // keeps the reference allSteps took
      else
        s->rel_ref("test");
    }
    return found;
  }
  bool jobSteps(const string& id, std::vector<Step*>& out) override {
    bool found = false;
    for (Step* s : allSteps()) {
      if (s->job()->id() == id) {
        found = true;
        out.push_back(s);
      } else {
        s->rel_ref("test");
      }
    }
    return found;
  }

  std::vector<Job*> jobs;
};

}  // namespace cm_test

#endif
