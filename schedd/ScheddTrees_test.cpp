// The schedd's trees without a daemon: filing jobs and steps once, lookups with their
// references, the id order of the listings, deletion, the reservation tree, the dumps and
// the release of everything when the trees go.
#include "schedd/ScheddTrees.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "qvapi/config/param.h"
#include "qvapi/model/Reservation.h"
#include "qvapi/model/StepState.h"
#include "schedd/QmJob.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/testing/ScheddTestUtil.h"

namespace {

using schedd_test::makeJob;
using schedd_test::makeReservation;
using schedd_test::ScratchDir;

// The references held on c by others than this probe.
int refs(Context* c) {
  const int n = c->get_ref("probe");
  c->rel_ref("probe");
  return n - 1;
}

class ScheddTreesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    trees_.reset();
    for (QmJob* j : jobs_) j->rel_ref("schedd_test::makeJob");
  }
  // A job of n idle steps, filed with its steps as the schedd files an arrival.
  QmJob* file(int number, int steps) {
    std::vector<schedd_test::StepSpec> spec(static_cast<size_t>(steps), schedd_test::StepSpec{STATE_IDLE});
    QmJob* job = makeJob(number, spec);
    jobs_.push_back(job);
    trees_->getJob(job);
    for (int i = 0; i < job->stepList().size(); i++) trees_->getStep(job->stepList().step(i), "test");
    return job;
  }
  std::vector<std::string> jobIds() {
    std::vector<std::string> out;
    trees_->lockShared("test");
    trees_->forEachJob([&out](ScheddJob* j) { out.push_back(j->job->id().c_str()); });
    trees_->unlock("test");
    return out;
  }

  std::unique_ptr<ScheddTrees> trees_ = std::make_unique<ScheddTrees>();
  std::vector<QmJob*> jobs_;
};

TEST_F(ScheddTreesTest, AJobAndItsStepsAreFiledOnceAndFoundById) {
  QmJob* job = file(7, 2);
  const int held = refs(job);
  // Filing again finds the records already there.
  ScheddJob* record = trees_->getJob(job);
  ScheddStep* again = trees_->getStep(job->stepList().step(1), "test");
  EXPECT_EQ(trees_->jobCount(), 1);
  EXPECT_EQ(trees_->stepCount(), 2);
  EXPECT_EQ(refs(job), held);

  const string sid = job->stepList().step(1)->id();
  ScheddStep* found = trees_->findStep(sid, "test");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found, again);
  EXPECT_STREQ(found->stepId.c_str(), sid.c_str());
  EXPECT_EQ(found->scheddJob, record);
  found->rel_stepRef("test");

  ScheddJob* j = trees_->findJob(job->id());
  ASSERT_EQ(j, record);
  // The lookup's reference is the caller's: released, the tree's and the steps' remain.
  EXPECT_GE(j->rel_ref("test"), 1);

  struct Missing {
    const char* id;
  } missing[] = {{"alpha.8"}, {"alpha.7.9"}, {""}};
  for (const Missing& m : missing) {
    SCOPED_TRACE(m.id);
    EXPECT_EQ(trees_->findStep(m.id, "test"), nullptr);
    EXPECT_EQ(trees_->findJob(m.id), nullptr);
  }
  EXPECT_EQ(trees_->getStep(nullptr, "test"), nullptr);
  EXPECT_EQ(trees_->getJob(nullptr), nullptr);
}

TEST_F(ScheddTreesTest, ListingsAreInIdOrderWithAReferenceEach) {
  for (int n : {3, 1, 2}) file(n, 2);
  const std::vector<std::string> ids = jobIds();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_LT(ids[0], ids[1]);
  EXPECT_LT(ids[1], ids[2]);

  std::vector<ScheddStep*> steps = trees_->referencedSteps("test");
  ASSERT_EQ(steps.size(), 6u);
  for (size_t i = 1; i < steps.size(); i++)
    EXPECT_LT(std::string(steps[i - 1]->stepId.c_str()), std::string(steps[i]->stepId.c_str()));
  for (ScheddStep* s : steps) s->rel_stepRef("test");
}

TEST_F(ScheddTreesTest, DeletingAJobTakesItsStepsOutAndReleasesTheirReferences) {
  QmJob* kept = file(1, 1);
  QmJob* gone = file(2, 3);
  const int before = refs(gone);
  trees_->deleteJob(gone);
  EXPECT_EQ(trees_->jobCount(), 1);
  EXPECT_EQ(trees_->stepCount(), 1);
  EXPECT_EQ(trees_->findStep(gone->stepList().step(0)->id(), "test"), nullptr);
  EXPECT_LT(refs(gone), before);
  EXPECT_EQ(jobIds(), std::vector<std::string>{kept->id().c_str()});

  // A job that is not filed is the caller's: its reference ends in the deletion.
  QmJob* loose = makeJob(5, {});
  loose->get_ref("extra");
  const int looseBefore = refs(loose);
  trees_->deleteJob(loose);
  EXPECT_EQ(refs(loose), looseBefore - 1);
  loose->rel_ref("schedd_test::makeJob");
}

TEST_F(ScheddTreesTest, TheReservationTreeFindsTakesAndListsById) {
  std::vector<Reservation*> made;
  {
    ExclusiveHold hold(trees_->reservationLock());
    for (int n : {4, 2, 9}) {
      Reservation* r = makeReservation(n);
      made.push_back(r);
      trees_->putReservation(r, "test");
    }
    EXPECT_EQ(trees_->reservationsFiled(), 3);
  }
  EXPECT_EQ(trees_->reservationCount(), 3);

  Reservation* r = trees_->findReservation(made[1]->id());
  ASSERT_EQ(r, made[1]);
  r->rel_ref("QmDaemon::findReservation");
  EXPECT_EQ(trees_->findReservation("alpha.77.r"), nullptr);

  std::vector<Reservation*> all = trees_->referencedReservations("test");
  ASSERT_EQ(all.size(), 3u);
  for (size_t i = 1; i < all.size(); i++)
    EXPECT_LT(std::string(all[i - 1]->id().c_str()), std::string(all[i]->id().c_str()));
  for (Reservation* a : all) a->rel_ref("test");

  {
    ExclusiveHold hold(trees_->reservationLock());
    const int before = refs(made[0]);
    Reservation* taken = trees_->takeReservation(made[0]->id());
    ASSERT_EQ(taken, made[0]);
    EXPECT_EQ(refs(made[0]), before);  // the tree's reference is handed over
    taken->rel_ref("test");
    EXPECT_EQ(trees_->takeReservation(made[0]->id()), nullptr);
  }
  EXPECT_EQ(trees_->reservationCount(), 2);
  trees_.reset();  // the rest are released with the trees
  for (size_t i = 1; i < made.size(); i++) EXPECT_EQ(refs(made[i]), 1) << i;
  for (Reservation* m : made) m->rel_ref("schedd_test::makeReservation");
}

TEST_F(ScheddTreesTest, TheDumpsAreMadeAfreshAndFollowNoSymlink) {
  ScratchDir dir;
  const std::string target = dir / "elsewhere";
  schedd_test::writeFile(target, "untouched");
  const std::string steps = dir / "steps";
  ASSERT_EQ(symlink(target.c_str(), steps.c_str()), 0);

  trees_->dumpSteps(steps.c_str());  // empty tree: nothing is made, the link stays
  struct stat st {};
  EXPECT_EQ(lstat(steps.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  file(1, 2);
  trees_->dumpSteps(steps.c_str());
  ASSERT_EQ(lstat(steps.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = schedd_test::fileText(steps);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;  // one line per step
  EXPECT_EQ(schedd_test::fileText(target), "untouched");
}

TEST_F(ScheddTreesTest, TheTreesReleaseWhatTheyHoldWhenTheyGo) {
  QmJob* job = file(3, 2);
  ASSERT_GT(refs(job), 1);
  trees_.reset();
  EXPECT_EQ(refs(job), 1);  // only the test's own
}

}  // namespace
