/*
 * Checks window booking, request matching, virtual spaces, the future view, switch tables and
 * failed windows against a small fake adapter and a recording switch driver. Most cases follow one
 * pattern: build the adapter, book usages on it, run an operation, then compare window counts,
 * window ids and memory with figures worked out by hand from its four good windows. Tests that use
 * virtual spaces set them through the shared ResourceAmountTime object, so they reset it before
 * they start. Adapters, requirements and usages are reference counted, and a test drops the
 * references it holds at its end. The driver is installed globally by pointer and has to be
 * removed before the fake goes out of scope.
 */
#include "qvapi/machine/QvSwitchAdapter.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <vector>

namespace {

// A fake switch for the table calls: records what it was asked, fails on request.
class FakeDriver : public SwitchTableDriver {
 public:
  // Records the number of entries, not the windows, so a test can tell how much of a table reached
  // the driver for this adapter.
  int load(const string& adapter, const QvSwitchTable& t, string& error) override {
    return call("load " + std::string(adapter.c_str()) + " " + std::to_string(t.entries.size()), error);
  }
  int clean(const string& adapter, int window, string& error) override {
    return call("clean " + std::string(adapter.c_str()) + " " + std::to_string(window), error);
  }
  int unload(const string& adapter, const QvSwitchTable&, string& error) override {
    return call("unload " + std::string(adapter.c_str()), error);
  }
  std::vector<std::string> calls;
  bool fail = false;

 private:
  // The call is recorded before the outcome is decided, so refused calls show up in calls too. On
  // success error is left as it was.
  int call(const std::string& what, string& error) {
    calls.push_back(what);
    if (fail) error = "fake switch refused";
    return fail ? -1 : 0;
  }
};

// The fake adapter kind: a switch adapter with 4 windows (id 3 bad) and 100 bytes per window.
QvSwitchAdapter* makeFake() {
  // The adapter comes back with one reference held under the tag "test"; the caller ends it with
  // rel_ref("test").
  QvSwitchAdapter* a = new QvSwitchAdapter("sn0", "switch_net");
  a->get_ref("test");
  a->windowIds().setWindows({0, 1, 2, 3, 4});
  // This has to follow setWindows(), because markBad() refuses an id that is not in the list. Five
  // ids less one bad id leave 4 usable windows: 0, 1, 2 and 4.
  a->windowIds().markBad(3);
  // Four good windows at 100 bytes need 400 of the 1000, so in these tests the windows run out
  // before the memory does.
  a->setWindowMemory(100, 1000);
  a->setNetworkId(0x1234567890ull);
  a->setLogicalId(7);
  return a;
}

// Builds a user-space requirement that names the fake adapter itself. The instances are windows
// per task: 2 instances for 2 tasks ask for 4 windows. The caller holds one reference and has to
// drop it.
AdapterReq* usReq(int instances, int sharing = AdapterReq::SHARED) {
  AdapterReq* r = new AdapterReq();
  r->get_ref("test");
  r->network = "sn0";
  r->usage = AdapterReq::US;
  r->instances = instances;
  r->sharing = sharing;
  return r;
}

// A null error gives an empty string, so the helper can be called whether or not the operation
// failed.
string chainText(const QvError* e) {
  string out;
  if (e) e->explainTo(out, 0);
  return out;
}

TEST(FakeSwitchAdapter, BooksAndFreesWindowsAndRefusesPastThem) {
  // The tracker settings are shared by the whole process; without the reset, the spaces an earlier
  // test had set would still be in force here.
  ResourceAmountTime::reset();
  QvSwitchAdapter* a = makeFake();
  AdapterReq* req = usReq(1);
  EXPECT_EQ(a->totalWindows(), 4);
  EXPECT_TRUE(a->isUsableSwitch());
  EXPECT_FALSE(a->isA(QV_ADAPTER_NON_SWITCH));

  QvError* err = nullptr;
  // Three tasks with one window each take the lowest good ids 0, 1 and 2, and 3 x 100 bytes of
  // memory. That leaves 1 window free now, while IDEAL disregards bookings and still shows 4.
  QvAdapterUsage* u = a->book(*req, 3, 0, &err);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(err, nullptr);
  EXPECT_EQ(u->windowIds, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(u->memory, 300u);
  EXPECT_EQ(a->freeWindows(QvAdapter::NOW, 0), 1);
  EXPECT_EQ(a->freeWindows(QvAdapter::IDEAL, 0), 4);

  // Two more tasks need two windows; one is left (the bad one never counts).
  QvAdapterUsage* refused = a->book(*req, 2, 0, &err);
  EXPECT_EQ(refused, nullptr);
  ASSERT_NE(err, nullptr);
  ASSERT_NE(err->next(), nullptr);
  // The head of the chain is the general refusal and the next link carries the cause, so the code
  // is read from next().
  EXPECT_EQ(err->next()->code(), QvAdapter::ERR_NO_WINDOWS);
  string text = chainText(err);
  EXPECT_NE(std::string(text.c_str()).find("cannot book 2 tasks"), std::string::npos) << text.c_str();
  EXPECT_NE(std::string(text.c_str()).find("1 free windows; 2 are needed"), std::string::npos) << text.c_str();
  // The chain belongs to the caller. The pointer goes back to null so that the following book()
  // starts without an old error.
  delete err;
  err = nullptr;

  QvAdapterUsage* last = a->book(*req, 1, 0, &err);
  ASSERT_NE(last, nullptr);
  // Ids 0, 1 and 2 are taken and 3 is bad, so 4 is the one id left to hand out.
  EXPECT_EQ(last->windowIds, (std::vector<int>{4}));

  EXPECT_EQ(a->unbook(u), 0);
  // The test's own reference keeps the usage object alive after unbook(), which is why it can be
  // passed in a second time.
  EXPECT_EQ(a->unbook(u), -1) << "a usage is given back once";
  // Window 4 is still held by last, so 3 of the 4 good windows are free, and the next booking gets
  // the low ids again.
  EXPECT_EQ(a->freeWindows(QvAdapter::NOW, 0), 3);
  QvAdapterUsage* again = a->book(*req, 3, 0, &err);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->windowIds, (std::vector<int>{0, 1, 2}));

  for (QvAdapterUsage* x : {u, last, again}) x->rel_ref("test");
  req->rel_ref("test");
  a->rel_ref("test");
}

// One row of the canService() table. The expected figure is the free windows divided by the
// instances, or 0 when that would not cover the node's tasks or an exclusive request meets a used
// adapter.
struct ServiceCase {
  const char* what;
  int instances;
  int sharing;
  int alreadyBookedTasks;
  int nodeTasks;
  int when;
  int expect;  // tasks served; 0 = refused with an error
};

// With 2 windows booked, 2 remain; at 2 per task they serve 1 task, fewer than the node's 2, so
// the third row expects 0. The fourth row asks for IDEAL, which ignores the booking: 4 / 2 = 2.
// The last two rows differ in one earlier booking, which is enough to refuse an exclusive request.
const ServiceCase kService[] = {
    {"empty adapter, 1 window per task", 1, AdapterReq::SHARED, 0, 2, QvAdapter::NOW, 4},
    {"2 windows per task", 2, AdapterReq::SHARED, 0, 2, QvAdapter::NOW, 2},
    {"too few windows now", 2, AdapterReq::SHARED, 2, 2, QvAdapter::NOW, 0},
    {"ideal ignores bookings", 2, AdapterReq::SHARED, 2, 2, QvAdapter::IDEAL, 2},
    {"exclusive on a used adapter", 1, AdapterReq::NOT_SHARED, 1, 1, QvAdapter::NOW, 0},
    {"exclusive on an empty adapter", 1, AdapterReq::NOT_SHARED, 0, 1, QvAdapter::NOW, 4},
};

TEST(FakeSwitchAdapter, CanServiceTable) {
  for (const ServiceCase& c : kService) {
    SCOPED_TRACE(c.what);
    ResourceAmountTime::reset();
    QvSwitchAdapter* a = makeFake();
    AdapterReq* filler = usReq(1);
    QvAdapterUsage* held = nullptr;
    // The filler uses up windows before the question is asked. In rows without it held stays null,
    // which the clean-up below has to allow for.
    if (c.alreadyBookedTasks > 0) held = a->book(*filler, c.alreadyBookedTasks, 0, nullptr);
    AdapterReq* req = usReq(c.instances, c.sharing);
    // It may live on the stack because canService() does not take it on; a requirement that is
    // taken on is kept by reference.
    AdapterReq other;  // names another adapter: not taken on
    other.network = "eth0";
    Node node;
    node.initiatorCount = c.nodeTasks;
    QvError* errors = nullptr;
    int n = a->canService(node, {req, &other}, c.when, 0, &errors);
    EXPECT_EQ(n, c.expect);
    // The matching requirement is taken on even in the rows that are refused, so this count is 1
    // whatever n is.
    EXPECT_EQ(a->reqsTaken(0), 1);
    EXPECT_EQ(a->getFirstAdapterReq(0), req);
    EXPECT_EQ(a->getNextAdapterReq(0), nullptr);
    EXPECT_EQ(errors != nullptr, c.expect == 0);
    delete errors;
    if (held) held->rel_ref("test");
    // Clears the adapter's hold on the requirement before the test drops its own reference.
    a->clearReqs();
    req->rel_ref("test");
    filler->rel_ref("test");
    a->rel_ref("test");
  }
}

// A plain adapter has no windows to limit it, so IP tasks are served without a bound and
// user-space requests are refused. The manager passes over adapters in a traversal and refuses a
// booking itself.
TEST(QvAdapter, PlainAdapterServesIpOnlyAndManagerIsNeverBooked) {
  QvAdapter* eth = new QvAdapter("eth0", "ethernet");
  eth->get_ref("test");
  AdapterReq* ipReq = new AdapterReq();  // taken on by reference, so not on the stack
  ipReq->get_ref("test");
  AdapterReq& ip = *ipReq;
  ip.network = "ethernet";
  ip.usage = AdapterReq::IP;
  AdapterReq us;
  us.network = "eth0";
  us.usage = AdapterReq::US;
  Node node;
  node.initiatorCount = 8;
  // INT_MAX stands for no limit here: the 8 tasks of the node do not reduce the answer.
  EXPECT_EQ(eth->canService(node, {ipReq}, QvAdapter::NOW, 0, nullptr), INT_MAX);
  EXPECT_EQ(eth->reqsTaken(0), 1);
  eth->clearReqs();
  QvError* err = nullptr;
  EXPECT_EQ(eth->book(us, 1, 0, &err), nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->next()->code(), QvAdapter::ERR_NOT_USER_SPACE);
  delete err;
  err = nullptr;
  // From here on even the IP request, which the adapter could serve a moment ago, is refused, now
  // with ERR_FAILED as the cause.
  eth->setFailure(1, "link down");
  QvAdapterUsage* none = eth->book(ip, 1, 0, &err);
  EXPECT_EQ(none, nullptr);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->next()->code(), QvAdapter::ERR_FAILED);
  delete err;
  err = nullptr;

  QvAdapterManager mgr("mgr0", "switch_net");
  QvSwitchAdapter* sw = makeFake();
  mgr.manage(sw);
  mgr.manage(eth);
  EXPECT_TRUE(mgr.isA(QV_ADAPTER_MANAGER));
  // Two adapters are managed but one is visited. The one left out, eth0, is on another network
  // than the manager and was set failed above.
  std::vector<std::string> seen;
  EXPECT_EQ(mgr.traverse([&](QvAdapter* a) {
    seen.push_back(a->adapterName().c_str());
    return false;
  }),
            1);
  EXPECT_EQ(seen, std::vector<std::string>{"sn0"});
  EXPECT_EQ(mgr.book(ip, 1, 0, &err), nullptr);
  ASSERT_NE(err, nullptr);
  // Here the code sits on the head of the chain, unlike the refusals of the physical adapters
  // above, where it is on the next link.
  EXPECT_EQ(err->code(), QvAdapter::ERR_NOT_PHYSICAL);
  delete err;
  sw->rel_ref("test");
  eth->rel_ref("test");
  ipReq->rel_ref("test");
}

// Follows one booking of 2 windows through the requirement counters and two virtual spaces, to
// show which space each operation changes and how the schedule test adds the figures up.
TEST(QvAdapter, TrackerOperationsOverVirtualSpaces) {
  ResourceAmountTime::reset();
  ResourceAmountTime& t = ResourceAmountTime::get();
  QvSwitchAdapter* a = makeFake();
  AdapterReq* req = usReq(1);
  QvAdapterUsage* u = a->book(*req, 2, 0, nullptr);  // 2 windows in use for real
  ASSERT_NE(u, nullptr);
  // The number of spaces is set before the initialisation, which then gives both spaces the 2
  // windows in use for real.
  t.numberVirtualSpaces = 2;
  a->initializeVirtualFromSpace(0);
  // The requirement has to be exactly the booking's 2 windows: the release takes that amount off
  // space 0, so 2 - 2 leaves 0 there.
  a->clearRequirement();
  a->increaseRequirement(*u);
  a->releaseRequirementVirtual();  // space 0 only (last interfering 0)
  EXPECT_EQ(a->usedWindows(QvAdapter::FUTURE, 0), 0);
  // The FUTURE figures are read at the current space, so the test moves there to look at space 1
  // and moves back before it claims.
  t.currentVirtualSpace = 1;
  t.lastInterferingVirtualSpace = 1;
  EXPECT_EQ(a->usedWindows(QvAdapter::FUTURE, 0), 2) << "space 1 is unchanged";
  t.currentVirtualSpace = 0;
  t.lastInterferingVirtualSpace = 0;
  a->claimRequirementVirtual();
  EXPECT_EQ(a->usedWindows(QvAdapter::FUTURE, 0), 2);
  // The requirement counts as used in the schedule test: 2 + 2 + 2 > 4.
  EXPECT_FALSE(a->testScheduleWithRequirements(*u));
  // With the requirement back at 0 the sum is 2 in use + 2 asked = 4, which just fits the 4
  // windows.
  a->decreaseRequirement(*u);
  EXPECT_TRUE(a->testScheduleWithRequirements(*u));
  a->setUsagePreempted(*u, true);
  EXPECT_EQ(u->preempted, 1);
  u->rel_ref("test");
  req->rel_ref("test");
  a->rel_ref("test");
  ResourceAmountTime::reset();
}

// The future view: one usage released, the rest still held; what it frees is seen at FUTURE
// only, a second release of the same usage changes nothing, and initFuture drops it all.
TEST(QvAdapter, FutureViewReleasesOneUsageAtItsLevel) {
  // One row books one or two usages, releases the first in the future view and then asks for
  // something at level 0.
  struct Case {
    const char* what;
    int firstTasks, firstSharing, firstMpl;  // the usage released
    int secondTasks;                         // another usage at level 0, kept
    int askInstances, askSharing, askTasks;  // what is claimed at level 0 afterwards
    int freeAfter;                           // free windows at FUTURE, level 0, after the release
    bool claimed;
  };
  // In the first row 2 + 1 windows are booked, 1 is free, and the release brings that to 3, so an
  // ask for 3 fits and an ask for 4 in the second row does not. The fourth row is refused with 3
  // windows free because a kept usage rules out exclusive use. In the last row the released usage
  // sits at level 1, so the 3 free windows of level 0 do not change.
  const Case cases[] = {
      {"release frees its windows", 2, AdapterReq::SHARED, 0, 1, 1, AdapterReq::SHARED, 3, 3, true},
      {"the kept usage still holds its window", 2, AdapterReq::SHARED, 0, 1, 1, AdapterReq::SHARED, 4, 3, false},
      {"an exclusive holder released lets a shared ask in", 1, AdapterReq::NOT_SHARED, 0, 0, 1, AdapterReq::SHARED, 3,
       4, true},
      {"an exclusive ask waits for every usage", 2, AdapterReq::SHARED, 0, 1, 1, AdapterReq::NOT_SHARED, 1, 3, false},
      {"a release at level 1 frees nothing at level 0", 2, AdapterReq::SHARED, 1, 1, 1, AdapterReq::SHARED, 3, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResourceAmountTime::reset();
    QvSwitchAdapter* a = makeFake();
    AdapterReq* first = usReq(1, c.firstSharing);
    AdapterReq* plain = usReq(1);
    QvAdapterUsage* u1 = a->book(*first, c.firstTasks, c.firstMpl, nullptr);
    ASSERT_NE(u1, nullptr);
    QvAdapterUsage* u2 = c.secondTasks > 0 ? a->book(*plain, c.secondTasks, 0, nullptr) : nullptr;
    const int nowFree = a->freeWindows(QvAdapter::NOW, 0);
    // Memory is read at the level of the released usage, since that is where the release shows.
    // For the level 1 row, reading level 0 would show no drop.
    const uint64_t nowMem = a->usedMemory(QvAdapter::NOW, c.firstMpl);

    a->initFuture();
    EXPECT_EQ(a->freeWindows(QvAdapter::FUTURE, 0), nowFree) << "the view starts equal to now";
    EXPECT_EQ(a->releaseFuture(*u1), 0);
    EXPECT_EQ(a->freeWindows(QvAdapter::FUTURE, 0), c.freeAfter);
    EXPECT_EQ(a->usedMemory(QvAdapter::FUTURE, c.firstMpl), nowMem - u1->memory);
    // The three results differ: 0 for a release, 1 for one already made in this view, and -1 for a
    // usage that is not booked on this adapter.
    EXPECT_EQ(a->releaseFuture(*u1), 1) << "released once per view";
    EXPECT_EQ(a->freeWindows(QvAdapter::FUTURE, 0), c.freeAfter);
    EXPECT_EQ(a->freeWindows(QvAdapter::NOW, 0), nowFree) << "now is untouched";

    AdapterReq* ask = usReq(c.askInstances, c.askSharing);
    QvError* why = nullptr;
    EXPECT_EQ(a->claimFuture(*ask, c.askTasks, 0, &why), c.claimed);
    EXPECT_EQ(why != nullptr, !c.claimed);
    delete why;
    if (c.claimed) {
      // A claim takes instances x tasks from the view: in the first row 3 - 1 x 3 leaves 0. A
      // refused claim has no such figure to check.
      EXPECT_EQ(a->freeWindows(QvAdapter::FUTURE, 0), c.freeAfter - c.askInstances * c.askTasks);
    }

    // Starting a new view drops both the release and the claim, so the counts equal those of now
    // and the same usage can be released once more.
    a->initFuture();
    EXPECT_EQ(a->freeWindows(QvAdapter::FUTURE, 0), nowFree) << "a new view forgets the last";
    EXPECT_EQ(a->usedMemory(QvAdapter::FUTURE, c.firstMpl), nowMem);
    EXPECT_EQ(a->releaseFuture(*u1), 0) << "and may release it again";
    a->initFuture();

    for (QvAdapterUsage* x : {u1, u2})
      if (x != nullptr) x->rel_ref("test");
    for (AdapterReq* r : {first, plain, ask}) r->rel_ref("test");
    a->rel_ref("test");
  }
  // A usage booked elsewhere is not this adapter's to release.
  QvSwitchAdapter* a = makeFake();
  // Both adapters carry the same name and window ids, so the refusal below cannot come from a
  // difference in either.
  QvSwitchAdapter* b = makeFake();
  AdapterReq* req = usReq(1);
  QvAdapterUsage* onB = b->book(*req, 1, 0, nullptr);
  ASSERT_NE(onB, nullptr);
  a->initFuture();
  EXPECT_EQ(a->releaseFuture(*onB), -1);
  EXPECT_EQ(a->freeWindows(QvAdapter::FUTURE, 0), 4);
  onB->rel_ref("test");
  req->rel_ref("test");
  a->rel_ref("test");
  b->rel_ref("test");
  ResourceAmountTime::reset();
}

// Moving a usage changes the level it is counted at and nothing about the windows it holds. The
// exclusive usage can be booked at level 2 next to a shared one at level 0, because exclusive use
// is checked per level.
TEST(QvAdapter, AMovedUsageCountsAtItsNewLevelAndKeepsItsWindows) {
  ResourceAmountTime::reset();
  QvSwitchAdapter* a = makeFake();
  QvSwitchAdapter* other = makeFake();
  AdapterReq* shared = usReq(1);
  AdapterReq* alone = usReq(1, AdapterReq::NOT_SHARED);
  QvAdapterUsage* v = a->book(*shared, 1, 0, nullptr);
  QvAdapterUsage* u = a->book(*alone, 2, 2, nullptr);
  QvAdapterUsage* elsewhere = other->book(*shared, 1, 2, nullptr);
  ASSERT_NE(v, nullptr);
  ASSERT_NE(u, nullptr);
  ASSERT_NE(elsewhere, nullptr);
  // This is a copy, taken before the move, so that the comparison afterwards does not read the
  // usage's own list twice.
  const std::vector<int> ids = u->windowIds;
  ASSERT_EQ(ids.size(), 2u);

  EXPECT_EQ(a->moveUsage(u, 0), 0);
  EXPECT_EQ(u->mpl, 0);
  EXPECT_EQ(u->windowIds, ids) << "the windows stay the usage's";
  struct Row {
    int mpl, uses, windows;
    uint64_t memory;
    // Level 0 now holds v with 1 window and u with 2, hence 2 uses, 3 windows and 300 bytes, and
    // it became exclusive through u. Level 2 is left with nothing.
    bool exclusive;
  } rows[] = {{0, 2, 3, 300, true}, {2, 0, 0, 0, false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mpl);
    EXPECT_EQ(a->useCount(r.mpl), r.uses);
    EXPECT_EQ(a->usedWindows(QvAdapter::NOW, r.mpl), r.windows);
    EXPECT_EQ(a->usedMemory(QvAdapter::NOW, r.mpl), r.memory);
    EXPECT_EQ(a->exclusiveInUse(QvAdapter::NOW, r.mpl), r.exclusive);
  }
  EXPECT_EQ(a->moveUsage(u, 0), 0) << "a usage at its level stays";
  EXPECT_EQ(a->useCount(0), 2);

  // Another adapter's usage is not this one's to move: nothing changes on either.
  EXPECT_EQ(a->moveUsage(elsewhere, 0), -1);
  EXPECT_EQ(elsewhere->mpl, 2);
  EXPECT_EQ(a->useCount(0), 2);
  EXPECT_EQ(other->useCount(2), 1);

  // Given back, it frees the level it counts at now.
  EXPECT_EQ(a->unbook(u), 0);
  EXPECT_EQ(a->useCount(0), 1);
  EXPECT_EQ(a->usedWindows(QvAdapter::NOW, 0), 1);
  EXPECT_FALSE(a->exclusiveInUse(QvAdapter::NOW, 0));
  EXPECT_EQ(a->useCount(2), 0);
  // The object is still alive through the test's reference, but the adapter no longer lists it, so
  // the move is refused.
  EXPECT_EQ(a->moveUsage(u, 1), -1) << "a usage given back is no longer booked here";

  for (QvAdapterUsage* x : {u, v, elsewhere}) x->rel_ref("test");
  for (AdapterReq* r : {shared, alone}) r->rel_ref("test");
  a->rel_ref("test");
  other->rel_ref("test");
  ResourceAmountTime::reset();
}

// Which window ids each virtual space takes follows the window counts: after each tracker,
// real-booking or future-view operation the ids listed at the real amount and at spaces 0 and
// 1 are as many as the counts say (where the good ids suffice), and a reset from space 0 gives
// every space the real ids again. The fake's good ids are 0, 1, 2 and 4 (3 is bad).
TEST(QvAdapter, WindowIdsFollowTheWindowCountsOverVirtualSpaces) {
  using Ids = std::vector<int>;
  // The operations of a case: the adapter, the booking made before the cycle (null when
  // none) and a requirement of the adapter's network.
  using Op = std::function<void(QvSwitchAdapter&, QvAdapterUsage*, const AdapterReq&)>;
  // Releases the held booking in the virtual spaces alone. The clear comes first so that the
  // requirement is the booking's share and no remainder of an earlier step.
  auto releaseHeld = [](QvSwitchAdapter& a, QvAdapterUsage* u, const AdapterReq&) {
    a.clearRequirement();
    a.increaseRequirement(*u);
    a.releaseRequirementVirtual();
  };
  // Returns an operation that claims a planned usage of the given number of windows, one per task.
  // The number is captured by value because the returned lambda outlives this call. A failed
  // ASSERT leaves just the lambda, and the checks of the case still run.
  auto claimPlanned = [](int windows) {
    return [windows](QvSwitchAdapter& a, QvAdapterUsage*, const AdapterReq& req) {
      QvAdapterUsage p;
      ASSERT_TRUE(a.plannedUsage(req, windows, 0, p));
      a.clearRequirement();
      a.increaseRequirement(p);
      a.claimRequirementVirtual();
    };
  };
  // The ids expected after the operation are given for the real amount and for spaces 0 and 1.
  // Spaces from cur to last are the ones an operation reaches; the others should keep their ids.
  struct Case {
    const char* what;
    int booked;     // windows booked for real before the cycle
    int cur, last;  // the cycle's current and last interfering spaces
    Op op;
    Ids real, v0, v1;
    bool countsMatch;  // the ids are as many as the counts at each space
    bool retake;       // the case released the booking for real: claimed back before the reset
  };
  // In the third row id 0 is booked and 3 more windows are claimed: 1 and 2 follow, 3 is bad, so 4
  // is the third. In the row that claims 5 windows there are 4 good ids, so the ids stop at 4
  // while the count goes on, and countsMatch is false.
  const Case cases[] = {
      {"a held booking released in its space only", 2, 0, 0, releaseHeld, {0, 1}, {}, {0, 1}, true, false},
      {"a held booking released over both spaces", 2, 0, 1, releaseHeld, {0, 1}, {}, {}, true, false},
      {"a planned claim takes the lowest good free ids",
       1,
       0,
       1,
       claimPlanned(3),
       {0},
       {0, 1, 2, 4},
       {0, 1, 2, 4},
       true,
       false},
      {"a claim at space 1 leaves space 0 as real", 1, 1, 1, claimPlanned(1), {0}, {0}, {0, 1}, true, false},
      {"a preempted booking's ids go to the planned step",
       2,
       0,
       1,
       [&](QvSwitchAdapter& a, QvAdapterUsage* u, const AdapterReq& req) {
         // The release empties both spaces, and the claim then starts from the lowest id again.
         // claimPlanned() clears the requirement itself, so the released share is not claimed as
         // well.
         releaseHeld(a, u, req);
         claimPlanned(3)(a, u, req);
       },
       {0, 1},
       {0, 1, 2},
       {0, 1, 2},
       true,
       false},
      {"a planned claim undone leaves every space as real",
       1,
       0,
       1,
       [&](QvSwitchAdapter& a, QvAdapterUsage* u, const AdapterReq& req) {
         claimPlanned(2)(a, u, req);
         // The claim left its 2 windows in the requirement, so this release takes back the same
         // amount: the ids go from 0 to 0, 1, 2 and back to 0.
         a.releaseRequirementVirtual();
       },
       {0},
       {0},
       {0},
       true,
       false},
      {"a planned share given back by decreaseRequirement frees no ids",
       1,
       0,
       1,
       [](QvSwitchAdapter& a, QvAdapterUsage*, const AdapterReq& req) {
         QvAdapterUsage p;
         ASSERT_TRUE(a.plannedUsage(req, 2, 0, p));
         a.clearRequirement();
         a.increaseRequirement(p);
         // Two additions and one decrease leave 2 windows in the requirement, so the claim adds
         // ids 1 and 2 to the booked 0. Without the decrease it would be 4 windows.
         a.increaseRequirement(p);
         a.decreaseRequirement(p);
         a.claimRequirementVirtual();
       },
       {0},
       {0, 1, 2},
       {0, 1, 2},
       true,
       false},
      {"a booking released for real stays taken after the last space",
       2,
       0,
       0,
       [](QvSwitchAdapter& a, QvAdapterUsage* u, const AdapterReq&) { a.releaseUsageReal(*u); },
       {},
       {},
       {0, 1},
       true,
       true},
      {"a usage released and claimed back virtually",
       2,
       0,
       1,
       [](QvSwitchAdapter& a, QvAdapterUsage* u, const AdapterReq&) {
         a.releaseUsageVirtual(*u);
         a.claimUsageVirtual(*u);
       },
       {0, 1},
       {0, 1},
       {0, 1},
       true,
       false},
      {"a usage released virtually at space 1",
       2,
       1,
       1,
       [](QvSwitchAdapter& a, QvAdapterUsage* u, const AdapterReq&) { a.releaseUsageVirtual(*u); },
       {0, 1},
       {0, 1},
       {},
       true,
       false},
      {"more windows counted than good ids free takes the free ones",
       0,
       0,
       1,
       claimPlanned(5),
       {},
       {0, 1, 2, 4},
       {0, 1, 2, 4},
       false,
       false},
      {"a future view releases one usage and claims for another",
       2,
       0,
       0,
       [](QvSwitchAdapter& a, QvAdapterUsage* u, const AdapterReq& req) {
         // Both booked ids are free again in the view, so the claim for one window gets the
         // lowest, 0. Space 1 and the real ids still show 0 and 1.
         a.initFuture();
         ASSERT_EQ(a.releaseFuture(*u), 0);
         ASSERT_TRUE(a.claimFuture(req, 1, 0, nullptr));
       },
       {0, 1},
       {0},
       {0, 1},
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResourceAmountTime::reset();
    ResourceAmountTime& t = ResourceAmountTime::get();
    QvSwitchAdapter* a = makeFake();
    AdapterReq* req = usReq(1);
    QvAdapterUsage* u = c.booked > 0 ? a->book(*req, c.booked, 0, nullptr) : nullptr;
    // Stops the test when a booking failed, since the operations of rows with a booking
    // dereference u.
    ASSERT_EQ(u != nullptr, c.booked > 0);
    t.numberVirtualSpaces = 2;
    a->initializeVirtualFromSpace(0);
    // The case's spaces are set after the initialisation, which has to fill both spaces from the
    // real amount first.
    t.currentVirtualSpace = c.cur;
    t.lastInterferingVirtualSpace = c.last;
    c.op(*a, u, *req);
    EXPECT_EQ(a->usedWindowIds(-1), c.real);
    EXPECT_EQ(a->usedWindowIds(0), c.v0);
    EXPECT_EQ(a->usedWindowIds(1), c.v1);
    // Index 0 of the view is the real amount, and index n + 1 is virtual space n.
    const QvAdapter::CounterView v = a->counterView(0);
    if (c.countsMatch) {
      EXPECT_EQ(v.windows[0], static_cast<int>(c.real.size()));
      EXPECT_EQ(v.windows[1], static_cast<int>(c.v0.size()));
      EXPECT_EQ(v.windows[2], static_cast<int>(c.v1.size()));
    } else {
      EXPECT_GT(v.windows[1], static_cast<int>(c.v0.size())) << "the count goes past the ids";
    }
    // The space reset of the next cycle gives every space the real ids again.
    if (c.retake) a->claimUsageReal(*u);  // as the probe takes its release back
    t.currentVirtualSpace = 0;
    t.lastInterferingVirtualSpace = 0;
    a->clearRequirement();
    a->initializeVirtualFromSpace(0);
    EXPECT_EQ(a->usedWindowIds(-1), a->windowIds().takenList());
    EXPECT_EQ(a->usedWindowIds(0), a->usedWindowIds(-1));
    EXPECT_EQ(a->usedWindowIds(1), a->usedWindowIds(-1));
    if (u != nullptr) {
      EXPECT_EQ(a->unbook(u), 0);
      EXPECT_EQ(a->usedWindowIds(-1), Ids{}) << "given back, its ids go";
      u->rel_ref("test");
    }
    req->rel_ref("test");
    a->rel_ref("test");
  }
  // A plain adapter has no ids to take, whatever its counts.
  ResourceAmountTime::reset();
  QvAdapter* eth = new QvAdapter("en0", "ethernet");
  eth->get_ref("test");
  QvAdapterUsage p;
  // The usage is filled in by hand, as a plain adapter has no windows of its own to plan with. The
  // count in space 0 rises to 2 while the id list stays empty.
  p.windows = 2;
  ResourceAmountTime::get().numberVirtualSpaces = 2;
  eth->increaseRequirement(p);
  eth->claimRequirementVirtual();
  EXPECT_EQ(eth->counterView(0).windows[1], 2);
  EXPECT_EQ(eth->usedWindowIds(0), std::vector<int>{});
  eth->rel_ref("test");
  ResourceAmountTime::reset();
}

// Takes a table from a booking through load, clean and unload, first with no driver installed and
// then with the fake one.
TEST(QvSwitchTable, LoadCleanUnloadThroughTheDriver) {
  QvSwitchAdapter* a = makeFake();
  AdapterReq* req = usReq(2);
  QvAdapterUsage* u = a->book(*req, 2, 0, nullptr);
  ASSERT_NE(u, nullptr);
  QvSwitchTable table;
  table.stepId = "h.1.0";
  // The lower-case name finds MPI_ZCOM, so the lookup does not depend on case; an unknown protocol
  // gives -1.
  table.protocol = QvSwitchTable::protocolOf("mpi_zcom");
  EXPECT_EQ(table.protocol, QvSwitchTable::MPI_ZCOM);
  EXPECT_EQ(QvSwitchTable::protocolOf("PVM"), -1);
  string error;
  // Without a switch every call is refused and says so.
  EXPECT_EQ(a->loadSwitchTable(table, error), -1);
  a->addToSwitchTable(*u, 0, table);
  // Two tasks with 2 windows each hold ids 0, 1, 2 and 4. Index 3 is therefore the second window
  // of task 1, and it is window 4 because 3 is bad.
  ASSERT_EQ(table.entries.size(), 4u);
  EXPECT_EQ(table.entries[3].task, 1);
  EXPECT_EQ(table.entries[3].window, 4);
  EXPECT_EQ(table.entries[0].networkId, 0x1234567890ull);
  EXPECT_EQ(a->loadSwitchTable(table, error), -1);
  EXPECT_GT(error.length(), 0);

  FakeDriver fake;
  // The driver is kept as a pointer to a local object, so it is uninstalled below before the test
  // returns.
  SwitchTableDriver::install(&fake);
  EXPECT_EQ(a->loadSwitchTable(table, error), 0);
  EXPECT_EQ(a->cleanSwitchTable(table, error), 0);
  EXPECT_EQ(a->unloadSwitchTable(table, error), 0);
  // Load and unload are one call for the adapter, while clean is one call per window. All 4
  // entries pass the filter because they carry this adapter's network and logical ids.
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"load sn0 4", "clean sn0 0", "clean sn0 1", "clean sn0 2",
                                                  "clean sn0 4", "unload sn0"}));
  fake.fail = true;
  fake.calls.clear();
  EXPECT_EQ(a->cleanSwitchTable(table, error), -1);
  EXPECT_EQ(fake.calls.size(), 4u) << "every window is tried";
  SwitchTableDriver::install(nullptr);
  u->rel_ref("test");
  req->rel_ref("test");
  a->rel_ref("test");
}

// Failed windows: only the adapter's ids are marked; the restore cleans each bad window and
// keeps the adapter failed while any window does not clean; a reset forgets all at once.
TEST(QvSwitchAdapter, FailedWindowsStayBadUntilEachCleans) {
  QvSwitchAdapter* a = makeFake();  // windows 0..4, 3 bad from the start
  // Window 3 is made good so that the bad windows in this test are exactly those that
  // failWindows() marks.
  a->windowIds().markBad(3, false);
  EXPECT_EQ(a->failureKind(), 0);
  EXPECT_EQ(a->failWindows({9}), 0) << "no id of the adapter";
  EXPECT_FALSE(a->isFailed());
  // Id 9 is not in the list and is not counted, so 2 windows are marked and 5 - 2 = 3 stay usable.
  EXPECT_EQ(a->failWindows({1, 4, 9}), 2);
  EXPECT_TRUE(a->isFailed());
  EXPECT_EQ(a->failureKind(), 2);
  a->setRequiresAllTables(true);
  EXPECT_EQ(a->failureKind(), 1);
  EXPECT_EQ(a->windowIds().badWindows(), (std::vector<int>{1, 4}));
  EXPECT_EQ(a->totalWindows(), 3) << "bad windows are not handed out";

  FakeDriver fake;
  SwitchTableDriver::install(&fake);
  // With the driver refusing, both windows are tried, both stay bad, and the adapter remains
  // failed.
  fake.fail = true;
  EXPECT_EQ(a->restoreWindows(), 2);
  EXPECT_TRUE(a->isFailed());
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"clean sn0 1", "clean sn0 4"}));
  fake.fail = false;
  fake.calls.clear();
  EXPECT_EQ(a->restoreWindows(), 0);
  EXPECT_FALSE(a->isFailed());
  EXPECT_TRUE(a->windowIds().badWindows().empty());
  EXPECT_EQ(a->totalWindows(), 5);
  fake.calls.clear();
  EXPECT_EQ(a->restoreWindows(), 0);
  EXPECT_TRUE(fake.calls.empty()) << "nothing bad, nothing cleaned";

  EXPECT_EQ(a->failWindows({0}), 1);
  // Window 0 becomes good without a call to the driver, which the empty call list below confirms;
  // restoreWindows() would have cleaned it first.
  a->resetBadWindows();
  EXPECT_FALSE(a->isFailed());
  EXPECT_TRUE(a->windowIds().badWindows().empty());
  EXPECT_TRUE(fake.calls.empty());
  SwitchTableDriver::install(nullptr);
  a->rel_ref("test");
}

}  // namespace
