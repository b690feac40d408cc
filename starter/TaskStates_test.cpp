// The task-instance rules of a parallel step: marked instances change together, and the step
// state each start or reset calls for.
#include "starter/TaskStates.h"

#include <gtest/gtest.h>

#include <vector>

#include "qvapi/model/Status.h"
#include "qvapi/model/TaskInstance.h"

namespace {

// Instances in the given states (task ids 0, 1, ...).
TaskStates with(const std::vector<int>& states) {
  TaskStates t("ex1.1.0");
  // Writes the states directly, so nothing is marked and the started count stays 0 whatever states
  // are given.
  for (size_t k = 0; k < states.size(); k++) t.instances()[t.add(static_cast<int>(k))].state = states[k];
  return t;
}

std::vector<int> statesOf(const TaskStates& t) {
  std::vector<int> s;
  for (const TaskStates::Instance& i : t.instances()) s.push_back(i.state);
  return s;
}

// R is READY and U is RUNNING, which keeps the tables below short.
enum { I = TaskInstance::INITIAL, R = TaskInstance::READY, U = TaskInstance::RUNNING, E = TaskInstance::ENDED };

TEST(TaskStates, ATaskStartedMakesTheStepRunningOnlyOnceEveryInstanceRuns) {
  struct Case {
    std::vector<int> before;
    size_t started;
    int step;
  } cases[] = {
      {{R, R}, 0, Status::STARTING},
      {{U, R}, 1, Status::RUNNING},
      {{R}, 0, Status::RUNNING},
      {{R, E}, 0, Status::STARTING},
  };
  for (const Case& c : cases) {
    TaskStates t = with(c.before);
    EXPECT_EQ(t.taskStarted(c.started), c.step) << c.started;
    EXPECT_EQ(t.instances()[c.started].state, U);
    // The count is 1 even for {U, R}, because the instance already running was set up by with()
    // and never counted.
    EXPECT_EQ(t.startedTasks(), 1);
  }
}

TEST(TaskStates, OneProcessForEveryReadyInstanceMarksThemAndTheyChangeTogether) {
  TaskStates t = with({R, U, R, E});
  // Instances 0 and 2 go from ready to running. The ended one at index 3 counts among the others,
  // which makes the result STARTING instead of RUNNING.
  EXPECT_EQ(t.allTasksStarted(), Status::STARTING) << "an ended instance is neither ready nor running";
  EXPECT_EQ(statesOf(t), (std::vector<int>{U, U, U, E}));
  EXPECT_EQ(t.startedTasks(), 2);
  EXPECT_TRUE(t.instances()[0].marked && t.instances()[2].marked);
  // Instance 1 was running before the call, so it is not part of the group.
  EXPECT_FALSE(t.instances()[1].marked);
  // The marked group ends as one; the marks go with it.
  t.changeTaskState(2, E);
  // Only index 2 was named; index 0 follows through its mark, while index 1 keeps running.
  EXPECT_EQ(statesOf(t), (std::vector<int>{E, U, E, E}));
  EXPECT_FALSE(t.instances()[0].marked || t.instances()[2].marked);
  // Unmarked now: each changes alone.
  t.changeTaskState(0, R);
  EXPECT_EQ(statesOf(t), (std::vector<int>{R, U, E, E}));

  TaskStates all = with({R, R});
  EXPECT_EQ(all.allTasksStarted(), Status::RUNNING);
  // A change to RUNNING keeps the marks.
  all.changeTaskState(0, U);
  // The marks must survive here, or a later end of the process would change only the one instance
  // named.
  EXPECT_TRUE(all.instances()[0].marked && all.instances()[1].marked);
}

TEST(TaskStates, AllTasksStartedWithNoReadyInstanceChangesNothing) {
  TaskStates t = with({U, E});
  // The -1 tells the caller to leave the step's state alone, although one instance is running.
  EXPECT_EQ(t.allTasksStarted(), -1);
  EXPECT_EQ(statesOf(t), (std::vector<int>{U, E}));
  EXPECT_EQ(t.startedTasks(), 0);
}

TEST(TaskStates, EndedInstancesAreReadyAgainWhileTheMasterGoesOn) {
  struct Case {
    std::vector<int> before, after;
    bool terminated;
    int step;
  } cases[] = {
      {{E, U}, {R, U}, false, Status::STARTING},
      {{E, E}, {R, R}, false, Status::READY},
      {{U, U}, {U, U}, false, Status::RUNNING},
      {{E, I}, {R, I}, false, Status::STARTING},
      {{E, U}, {R, U}, true, -1},
  };
  // In the last case the ended instance still becomes ready although the step is terminated; only
  // the result differs from the first case. An INITIAL instance counts as neither ready nor
  // running, so {E, I} gives STARTING.
  for (const Case& c : cases) {
    TaskStates t = with(c.before);
    EXPECT_EQ(t.readyTasks(c.terminated), c.step);
    EXPECT_EQ(statesOf(t), c.after);
  }
}

TEST(TaskStates, SettingEveryInstanceFollowsTheMarks) {
  TaskStates t = with({R, R, U});
  // Marks the first two instances; the third already ran and stays unmarked.
  ASSERT_EQ(t.allTasksStarted(), Status::RUNNING);
  // Set directly to a state of its own, so the call below must reach this unmarked instance
  // separately.
  t.instances()[2].state = E;
  // Index 0 changes both marked instances and clears their marks, index 1 is then only logged, and
  // index 2 changes by itself.
  t.setTasksStatus(TaskInstance::VACATED);
  EXPECT_EQ(statesOf(t), (std::vector<int>(3, TaskInstance::VACATED)));
  for (const TaskStates::Instance& i : t.instances()) EXPECT_FALSE(i.marked);
  t.setTasksStatus(TaskInstance::VACATED);  // already there: only logged
  EXPECT_EQ(statesOf(t), (std::vector<int>(3, TaskInstance::VACATED)));
  // The table holds eight names, for codes 0 to 7, so 9 must be caught by the range check.
  EXPECT_STREQ(TaskStates::stateName(9), "UNKNOWN");
}

}  // namespace
