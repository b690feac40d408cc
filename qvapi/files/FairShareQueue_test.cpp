/*
 * Runs a FairShareQueue on a file in a temporary directory, with TestRecords in place of real
 * entries. The first test closes and reopens the queue between steps, so what it reads back has
 * come from disk; the second plants an unreadable record and expects the others to be served
 * still.
 */
#include "qvapi/files/FairShareQueue.h"

#include <gtest/gtest.h>

#include "qvapi/base/QvError.h"
#include "qvapi/files/FilesTestUtil.h"

using files_test::TempDir;
using files_test::TestRecord;

namespace {

std::unique_ptr<FairShareQueue> openQueue(const std::string& base) {
  QvError* err = nullptr;
  auto q = FairShareQueue::open(base.c_str(), &err);
  EXPECT_TRUE(q) << (err ? err->text().c_str() : "");
  delete err;
  return q;
}

std::map<std::string, int64_t> contents(FairShareQueue& q) {
  std::map<std::string, int64_t> m;
  q.scan([&](const char* key, Context* c) {
    auto* r = dynamic_cast<TestRecord*>(c);
    // Leaves only the lambda, so the scan goes on with the next entry.
    ASSERT_NE(r, nullptr);
    m[key] = r->value;
  });
  return m;
}

TEST(FairShareQueue, EntriesRoundTripAndClearEmptiesTheStoredCopy) {
  // Has to live as long as entries are decoded, since it makes decoding build TestRecords.
  TestRecord::Scope builds(QV_FairShareData);
  TempDir dir;
  std::string base = dir.file("fair_share_queue");
  {
    auto q = openQueue(base);
    TestRecord user(QV_FairShareData), group(QV_FairShareData);
    user.id = "ann";
    user.value = 500;
    group.id = "staff";
    group.value = 900;
    // Two stores without a sync, then one sync for both.
    ASSERT_EQ(q->store("USER_ann", &user, 0), 0);
    ASSERT_EQ(q->store("GROUP_staff", &group, 0), 0);
    ASSERT_EQ(q->sync(), 0);
    user.value = 650;
    // Same key again: 650 replaces 500, and no second entry appears.
    ASSERT_EQ(q->store("USER_ann", &user), 0);
    EXPECT_EQ(q->store("", &user), -1);
    EXPECT_EQ(q->store("USER_x", nullptr), -1);
  }
  {
    auto q = openQueue(base);
    EXPECT_EQ(contents(*q), (std::map<std::string, int64_t>{{"GROUP_staff", 900}, {"USER_ann", 650}}));
    Context* c = q->fetch("GROUP_staff");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(dynamic_cast<TestRecord*>(c)->id, "staff");
    c->rel_ref("test");
    ASSERT_EQ(q->eliminate("GROUP_staff"), 0);
    EXPECT_EQ(q->fetch("GROUP_staff"), nullptr);
    // GROUP_staff is already gone, so only USER_ann is left to count.
    EXPECT_EQ(q->clear(), 1);
  }
  auto q = openQueue(base);
  EXPECT_TRUE(contents(*q).empty());
}

TEST(FairShareQueue, AnEntryThatDoesNotDecodeIsLeftOutAndTheRestIsServed) {
  TestRecord::Scope builds(QV_FairShareData);
  TempDir dir;
  auto q = openQueue(dir.file("fair_share_queue"));
  TestRecord user(QV_FairShareData);
  user.id = "ann";
  user.value = 7;
  ASSERT_EQ(q->store("USER_ann", &user), 0);
  // Writes raw text under the prefixed key. The qualified name is needed because
  // FairShareQueue::store() hides the base class's store().
  ASSERT_GE(q->KeyedQueue::store().put("F:USER_bad", "not a record"), 0);
  // Null for a damaged entry as for an absent one; the caller cannot tell them apart.
  EXPECT_EQ(q->fetch("USER_bad"), nullptr);
  EXPECT_EQ(q->fetch("USER_none"), nullptr);
  int calls = 0;
  EXPECT_EQ(q->scan([&](const char*, Context*) { ++calls; }), 1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(contents(*q), (std::map<std::string, int64_t>{{"USER_ann", 7}}));
  // The entry held by a fetch outlives the queue's own hold.
  Context* c = q->fetch("USER_ann");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(dynamic_cast<TestRecord*>(c)->value, 7);
  c->rel_ref("test");
}

}  // namespace
