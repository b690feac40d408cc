// A task instance's adapters and its usage of each, as a job query answer carries them: the
// pairs come back in order with every usage value and the adapter's kind, they travel to
// queries and dispatch alike, and an instance without adapters keeps the bytes it always had.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvapi/base/RouteWord.h"
#include "qvapi/element/ElementTestUtil.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/model/ModelTestUtil.h"
#include "qvapi/model/TaskInstance.h"
#include "qvapi/stream/MemoryStream.h"

namespace {

// These two route words are the parameters of the round trip test at INSTANTIATE_TEST_SUITE_P, and
// the byte comparison further down encodes under the query answer only.
constexpr unsigned kQueryAnswer = routeWord(kOriginNegotiator, kOriginCommand, tx::QueryJobs);
constexpr unsigned kDispatch = 0x22000000u;

// A negative window stands for no window: windows becomes 0 and windowIds stays empty, while
// window 7 gives windows 1 and windowIds {7}. The other values are fixed so that the tests can
// compare them literally. The result is a bare new object, which the clone test deletes itself and
// instanceWithTwoAdapters passes on to addAdapter.
QvAdapterUsage* usage(const char* name, int ip, int window, uint64_t memory, int64_t rcxt) {
  auto* u = new QvAdapterUsage();
  u->adapterName = name;
  u->protocol = "MPI";
  u->ipMode = ip;
  u->instance = 1;
  u->tasks = 2;
  u->windows = window >= 0 ? 1 : 0;
  if (window >= 0) u->windowIds = {window};
  u->memory = memory;
  u->exclusive = 1;
  u->mpl = 3;
  u->rcxtBlocks = rcxt;
  u->interfaceAddress = "10.0.0.9";
  return u;
}

// The instance is returned with one reference under the label "test", which the caller must drop
// with rel_ref("test"). The switch adapter is added first, so index 0 is sn0 with one window and
// index 1 is en0 with none; the round trip test relies on that order.
TaskInstance* instanceWithTwoAdapters() {
  auto* ti = new TaskInstance();
  ti->get_ref("test");
  ti->taskId = 4;
  ti->machine = "ex2";
  ti->setState(TaskInstance::RUNNING);
  auto* sw = new QvSwitchAdapter("sn0", "sw_net");
  auto* en = new QvAdapter("en0", "ethernet");
  QvAdapterUsage* su = usage("sn0", 0, 7, 0x300000ull, 6);
  QvAdapterUsage* eu = usage("en0", 1, -1, 0, 0);
  EXPECT_EQ(ti->addAdapter(sw, su), 0);
  EXPECT_EQ(ti->addAdapter(en, eu), 0);
  return ti;
}

// The scope is built before route is called, so that the word is in force while the instance is
// encoded.
std::vector<char> bytesOf(TaskInstance& ti, unsigned word) {
  MemoryStream out;
  RouteWordScope scope(out, word);
  Element* e = &ti;
  EXPECT_TRUE(out.route(e));
  return std::vector<char>(out.bytes(), out.bytes() + out.size());
}

class TaskInstanceAdaptersTest : public ::testing::TestWithParam<unsigned> {
 protected:
  // Tests outside this fixture do not get this call, so the plain test that encodes instances
  // makes it itself.
  void SetUp() override { QvAdapter::registerRouting(); }
};

TEST_P(TaskInstanceAdaptersTest, TwoAdaptersComeBackPairedWithTheirUsages) {
  TaskInstance* ti = instanceWithTwoAdapters();
  TaskInstance* back = model_test::roundTrip(*ti, GetParam());
  // The checks on the pointer and on both counts are ASSERTs because the lines after them
  // dereference the result and index both lists.
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->adapters.count(), 2);
  ASSERT_EQ(back->adapterUsages.count(), 2);
  auto* a0 = dynamic_cast<QvAdapter*>(back->adapters.at(0));
  auto* a1 = dynamic_cast<QvAdapter*>(back->adapters.at(1));
  ASSERT_NE(a0, nullptr);
  ASSERT_NE(a1, nullptr);
  EXPECT_EQ(a0->adapterName(), "sn0");
  // The first adapter was built as a QvSwitchAdapter and the second as a plain QvAdapter, so the
  // two opposite answers show that the kind itself travelled and not just the names.
  EXPECT_TRUE(a0->isA(QV_ADAPTER_SWITCH));
  EXPECT_EQ(a1->adapterName(), "en0");
  EXPECT_FALSE(a1->isA(QV_ADAPTER_SWITCH));
  EXPECT_EQ(a1->networkType(), "ethernet");

  auto* u0 = dynamic_cast<QvAdapterUsage*>(back->adapterUsages.at(0));
  auto* u1 = dynamic_cast<QvAdapterUsage*>(back->adapterUsages.at(1));
  ASSERT_NE(u0, nullptr);
  ASSERT_NE(u1, nullptr);
  EXPECT_EQ(u0->adapterName, "sn0");
  EXPECT_EQ(u0->protocol, "MPI");
  EXPECT_EQ(u0->ipMode, 0);
  EXPECT_EQ(u0->instance, 1);
  EXPECT_EQ(u0->tasks, 2);
  EXPECT_EQ(u0->windows, 1);
  EXPECT_EQ(u0->windowIds, std::vector<int>{7});
  EXPECT_EQ(u0->memory, 0x300000ull);
  EXPECT_EQ(u0->exclusive, 1);
  EXPECT_EQ(u0->mpl, 3);
  EXPECT_EQ(u0->rcxtBlocks, 6);
  EXPECT_EQ(u0->interfaceAddress, "10.0.0.9");
  EXPECT_EQ(u1->adapterName, "en0");
  EXPECT_EQ(u1->ipMode, 1);
  // The usage without a window must come back with an empty list, not with the -1 that was passed
  // to the helper.
  EXPECT_TRUE(u1->windowIds.empty());
  EXPECT_EQ(back->machine, "ex2");
  EXPECT_EQ(back->taskId, 4);
  back->rel_ref("test");
  ti->rel_ref("test");
}

INSTANTIATE_TEST_SUITE_P(QueryAndDispatch, TaskInstanceAdaptersTest, ::testing::Values(kQueryAnswer, kDispatch));

TEST(TaskInstanceAdapters, AnInstanceWithoutAdaptersSendsNoAdapterAttribute) {
  QvAdapter::registerRouting();
  // The bare instance has the same taskId and machine as the full one, and its adapter lists are
  // left empty.
  TaskInstance bare;
  bare.taskId = 4;
  bare.machine = "ex2";
  const std::vector<char> before = bytesOf(bare, kQueryAnswer);
  TaskInstance* with = instanceWithTwoAdapters();
  const std::vector<char> after = bytesOf(*with, kQueryAnswer);
  EXPECT_GT(after.size(), before.size());
  // The bare instance's bytes hold neither attribute number; the other's hold both.
  auto holds = [](const std::vector<char>& b, int number) {
    // The number is routed on its own to learn its encoded form, and those bytes are then searched
    // for. The string is built with an explicit length because the encoding may contain zero
    // bytes, at which a C string would end.
    MemoryStream probe;
    int n = number;
    probe.route(n);
    const std::string needle(probe.bytes(), probe.bytes() + probe.size());
    return std::string(b.begin(), b.end()).find(needle) != std::string::npos;
  };
  EXPECT_FALSE(holds(before, QV_SPEC_TI_ADAPTERS));
  EXPECT_FALSE(holds(before, QV_SPEC_TI_ADAPTER_USAGES));
  EXPECT_TRUE(holds(after, QV_SPEC_TI_ADAPTERS));
  EXPECT_TRUE(holds(after, QV_SPEC_TI_ADAPTER_USAGES));
  with->rel_ref("test");
}

TEST(TaskInstanceAdapters, ANullAdapterOrUsageIsRefused) {
  TaskInstance ti;
  auto* a = new QvAdapter("en0", "ethernet");
  auto* u = new QvAdapterUsage();
  // The test holds its own reference to both objects, so they stay alive through the refused calls
  // and can be used again for the accepted one.
  a->get_ref("test");
  u->get_ref("test");
  EXPECT_EQ(ti.addAdapter(a, nullptr), -1);
  EXPECT_EQ(ti.addAdapter(nullptr, u), -1);
  // A refused pair must leave both lists untouched: if just one half were added, the later
  // adapters and usages would no longer match by index.
  EXPECT_EQ(ti.adapters.count(), 0);
  EXPECT_EQ(ti.adapterUsages.count(), 0);
  EXPECT_EQ(ti.addAdapter(a, u), 0);
  EXPECT_EQ(ti.adapters.count(), 1);
  a->rel_ref("test");
  u->rel_ref("test");
}

TEST(TaskInstanceAdapters, ACloneCopiesEveryValue) {
  // The memory value needs more than 32 bits: a copy through a 32-bit integer would turn 1 << 33
  // into 0. The helper does not set preempted, so it is set separately to give the clone a
  // distinct value to copy.
  QvAdapterUsage* u = usage("sn0", 0, 5, 1ull << 33, 12);
  u->preempted = 1;
  QvAdapterUsage* c = u->clone();
  EXPECT_EQ(c->adapterName, "sn0");
  EXPECT_EQ(c->windowIds, std::vector<int>{5});
  EXPECT_EQ(c->memory, 1ull << 33);
  EXPECT_EQ(c->rcxtBlocks, 12);
  EXPECT_EQ(c->preempted, 1);
  EXPECT_EQ(c->mpl, 3);
  EXPECT_EQ(c->interfaceAddress, "10.0.0.9");
  delete c;
  delete u;
}

}  // namespace
