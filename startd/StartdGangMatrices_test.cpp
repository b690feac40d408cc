// The matrices a startd keeps: newest first, one per identifier, at most kMax, and a
// cancellation drops only the matrix it names.
#include "startd/StartdGangMatrices.h"

#include <gtest/gtest.h>

namespace {

GangSchedulingMatrix* matrix(int64_t id) {
  auto* m = new GangSchedulingMatrix(0, id);
  m->get_ref("test");
  return m;
}

// Keeps a fresh matrix of this id, giving back the test's own reference.
int keep(StartdGangMatrices& k, int64_t id) {
  GangSchedulingMatrix* m = matrix(id);
  const int n = k.keep(m);
  m->rel_ref("test");
  return n;
}

TEST(StartdGangMatrices, NewestFirstOnePerIdentifierAndCancelledByIdentifier) {
  StartdGangMatrices k;
  EXPECT_EQ(keep(k, 10), 1);
  EXPECT_EQ(keep(k, 11), 2);
  EXPECT_EQ(keep(k, 10), 2);  // sent again: replaces the one it was, now the newest
  EXPECT_EQ(k.ids(), (std::vector<int64_t>{10, 11}));
  EXPECT_EQ(k.cancel(99), 0);
  EXPECT_EQ(k.cancel(11), 1);
  EXPECT_EQ(k.ids(), (std::vector<int64_t>{10}));
  EXPECT_EQ(k.cancel(11), 0);
}

TEST(StartdGangMatrices, TheOldestGoesWhenMoreThanTheLimitArrive) {
  StartdGangMatrices k;
  GangSchedulingMatrix* oldest = matrix(1);
  k.keep(oldest);
  EXPECT_EQ(oldest->display_ref(), 2);
  for (int64_t id = 2; id <= StartdGangMatrices::kMax + 1; id++) keep(k, id);
  const std::vector<int64_t> ids = k.ids();
  ASSERT_EQ(ids.size(), static_cast<size_t>(StartdGangMatrices::kMax));
  EXPECT_EQ(ids.front(), StartdGangMatrices::kMax + 1);
  EXPECT_EQ(ids.back(), 2);
  EXPECT_EQ(oldest->display_ref(), 1);  // the keeper let go of it
  oldest->rel_ref("test");
}

}  // namespace
