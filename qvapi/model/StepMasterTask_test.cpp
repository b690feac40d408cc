// Which task is a step's master: the task marked master; for a batch serial step without one,
// its single plain task (the one the starter runs); none for a parallel step without a marked
// master or for an interactive step.
#include <gtest/gtest.h>

#include "qvapi/model/Job.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/Task.h"

namespace {

TEST(StepMasterTask, TheMarkedTaskOrTheSerialStepsOnlyTask) {
  struct Case {
    const char* name;
    int stepType, jobType;
    std::vector<int> kinds;
    int want;  // index of the expected master task, -1 for none
  } cases[] = {
      {"serial batch plain task", Step::SERIAL, Job::BATCH, {Task::PLAIN}, 0},
      {"parallel with a master", Step::PARALLEL, Job::BATCH, {Task::MASTER, Task::PARALLEL}, 0},
      {"parallel, master second", Step::PARALLEL, Job::BATCH, {Task::PARALLEL, Task::MASTER}, 1},
      {"parallel without a master", Step::PARALLEL, Job::BATCH, {Task::PARALLEL}, -1},
      {"interactive serial", Step::SERIAL, Job::INTERACTIVE, {Task::PLAIN}, -1},
      {"serial without tasks", Step::SERIAL, Job::BATCH, {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Job* job = new Job;
    job->get_ref("test");
    job->type = c.jobType;
    auto* st = new Step;
    st->type = c.stepType;
    auto* n = new Node;
    std::vector<Task*> tasks;
    for (int k : c.kinds) {
      auto* t = new Task;
      t->kind = k;
      n->tasks.append(t);
      tasks.push_back(t);
    }
    st->nodes.append(n);
    job->addStep(st);
    EXPECT_EQ(st->masterTask(), c.want < 0 ? nullptr : tasks[c.want]);
    job->rel_ref("test");
  }
}

}  // namespace
