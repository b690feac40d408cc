// A Gridframe step's partition on its way from the node selection to the step: kept beside the
// placement, moved onto the step by the virtual assignment, given up by its reverse.
#include <gtest/gtest.h>

#include <string>

#include "cm/backfill/testing/HardGridframeFixture.h"

namespace {

using element_test::LogCapture;
using gf_place_test::Ask;
using gf_place_test::kAllGf;

class HardGridframeStart : public gf_place_test::HardGridframeTest {
 protected:
  static Ask shape(Size3D s) {
    Ask a;
    a.shape = s;
    a.rotate = false;
    return a;
  }
};

TEST_F(HardGridframeStart, TheFoundPartitionIsKeptForTheStartAndAFailureKeepsNone) {
  load("torus 2 2 2\n");
  LogCapture log(kAllGf);
  cmStep* fits = step(shape({2, 1, 1}));
  ASSERT_TRUE(hard_.place_gridframe_partition(fits));
  cmGfPartition* kept = hard_.placedPartition();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->shape, (Size3D{2, 1, 1}));
  // The scratch placement let its reference go: the one left is the kept one.
  EXPECT_EQ(kept->display_ref(), 1);

  cmStep* tooBig = step(shape({3, 1, 1}));
  EXPECT_FALSE(hard_.place_gridframe_partition(tooBig));
  EXPECT_EQ(hard_.placedPartition(), nullptr);
  EXPECT_EQ(log.count("GF: not enough gridframe resources for step " + std::string(tooBig->id().c_str()) + "\n"), 1);
  EXPECT_EQ(log.count("GF: not enough gridframe resources for step " + std::string(fits->id().c_str()) + "\n"), 0);
}

TEST_F(HardGridframeStart, TheAssignmentMovesThePartitionOntoTheStepAndItsReverseGivesItUp) {
  load("torus 2 2 2\n");
  cmStep* s = step(shape({2, 1, 1}));
  ASSERT_EQ(hard_.schedule_gridframe(s, &acc_), 0);
  cmGfPartition* p = placed();
  ASSERT_NE(p, nullptr);
  p->id = "GFP9";  // as a dispatch would name it; the assignment copies the name
  p->get_ref("test");

  LogCapture log(kAllGf);
  hard_.assign_gridframe_partition(s, &acc_);
  EXPECT_EQ(s->gfPartition(), p);
  EXPECT_EQ(placed(), nullptr);  // the reference moved from the placement to the step
  EXPECT_EQ(p->display_ref(), 2);
  EXPECT_STREQ(s->gfPartitionId.c_str(), "GFP9");
  EXPECT_TRUE(s->gridframeMarks().assigned);
  EXPECT_TRUE(s->gridframeMarks().interfering_partitions.empty());  // no reuse weights: none
  EXPECT_EQ(log.count("GF: virtual_assign_step(" + std::string(s->id().c_str()) + ") assigned partition GFP9\n"), 1);

  Hard::unassign_gridframe_partition(s);
  EXPECT_EQ(s->gfPartition(), nullptr);
  EXPECT_EQ(p->display_ref(), 1);
  EXPECT_STREQ(s->gfPartitionId.c_str(), "");
  EXPECT_FALSE(s->gridframeMarks().assigned);
  p->rel_ref("test");
}

TEST_F(HardGridframeStart, APlacementWithoutAPartitionIsADataIntegrityError) {
  load("torus 2 2 2\n");
  cmStep* s = step(shape({2, 1, 1}));
  LogCapture log(D_ALWAYS);
  hard_.assign_gridframe_partition(s, &acc_);
  EXPECT_EQ(s->gfPartition(), nullptr);
  EXPECT_FALSE(s->gridframeMarks().assigned);
  EXPECT_EQ(log.count("does not contain a pointer to partition. Data integrity error.\n"), 1);
}

}  // namespace
