// Adapter records inside a machine's adapter list: the round trip of every kind, the merge
// into the adapters a machine already has, and what malformed lists do (a clean refusal that
// leaves the machine's adapters as they were).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvapi/base/RouteWord.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/element/ElementTestUtil.h"
#include "qvapi/element/SimpleElements.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/machine/QvAggregateAdapter.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/stream/MemoryStream.h"

namespace {

using element_test::hex;

constexpr unsigned kAdapterRoute = routeWord(kOriginStartd, kOriginNegotiator, tx::SendAllAdapters);
constexpr unsigned kDispatchRoute = 0x22000000u;

std::vector<int> range(int from, int to) {
  std::vector<int> v;
  for (int i = from; i < to; i++) v.push_back(i);
  return v;
}

QvSwitchAdapter* switchAdapter(const char* name, int windows) {
  auto* a = new QvSwitchAdapter(name, "sw_net");
  a->windowIds().setWindows(range(0, windows));
  return a;
}

// A machine with one adapter of every kind, every routed attribute set to a value that is
// not its default.
void fill(QvMachine& m) {
  m.setName("node3");
  QvSwitchAdapter* sn0 = switchAdapter("sn0", 8);
  sn0->windowIds().markBad(3);
  sn0->setWindowMemory(4096, 32768);
  sn0->setNetworkId(0xFEDCBA9876543210ull);
  sn0->setLogicalId(12);
  sn0->setWindowConnectivity(0.75f);
  sn0->setRcxtBlocks(96);
  sn0->setInterface("sn0", "10.1.0.7");
  m.addAdapter(sn0);
  auto* en0 = new QvAdapter("en0", "ethernet");
  en0->setInterface("eth0", "192.0.2.7");
  en0->setFailure(2, "link down");
  m.addAdapter(en0);
  auto* ml0 = new QvAdapterManager("ml0", "multilink");
  ml0->manage(switchAdapter("sn1", 2));
  ml0->manage(new QvAdapter("en1", "ethernet"));
  m.addAdapter(ml0);
}

std::vector<char> encode(QvMachine& m, unsigned word) {
  MemoryStream s;
  RouteWordScope scope(s, word);
  EXPECT_EQ(m.route(s), 1);
  return std::vector<char>(s.bytes(), s.bytes() + s.size());
}

// Decodes bytes into target in place; the decode's answer.
int decodeInto(QvMachine& target, const std::vector<char>& bytes) {
  MemoryStream in(bytes.data(), static_cast<int>(bytes.size()));
  Element* e = &target;
  return Element::route_decode(in, e);
}

std::string hexOf(const std::vector<char>& b) { return hex(b.data(), static_cast<int>(b.size())); }

class AdapterRoutingTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(AdapterRoutingTest, EveryKindComesBackWithEveryAttribute) {
  QvMachine m;
  fill(m);
  const std::vector<char> bytes = encode(m, GetParam());
  QvMachine back;
  ASSERT_EQ(decodeInto(back, bytes), 1);
  ASSERT_EQ(back.adapters().size(), 3u);

  auto* sn0 = dynamic_cast<QvSwitchAdapter*>(back.get_adapter("sn0"));
  ASSERT_NE(sn0, nullptr);
  EXPECT_EQ(sn0->windowIds().windowList(), range(0, 8));
  EXPECT_EQ(sn0->windowIds().badWindows(), std::vector<int>{3});
  EXPECT_EQ(sn0->totalWindows(), 7);
  EXPECT_EQ(sn0->windowMemory(), 4096u);
  EXPECT_EQ(sn0->totalMemory(), 32768u);
  EXPECT_EQ(sn0->networkId(), 0xFEDCBA9876543210ull);
  EXPECT_EQ(sn0->logicalId(), 12);
  EXPECT_EQ(sn0->windowConnectivity(), 0.75f);
  EXPECT_EQ(sn0->rcxtBlocks(), 96u);
  EXPECT_EQ(sn0->networkType(), "sw_net");
  EXPECT_EQ(back.get_adapter_by_ifname("sn0"), sn0);
  EXPECT_EQ(sn0->interfaceAddress(), "10.1.0.7");

  QvAdapter* en0 = back.get_adapter("en0");
  ASSERT_NE(en0, nullptr);
  EXPECT_EQ(en0->sub_type(), QV_ADAPTER_NON_SWITCH);
  EXPECT_EQ(en0->failure(), 2);
  EXPECT_EQ(en0->text(), "en0(ethernet) failed: link down");
  EXPECT_EQ(back.get_adapter_by_ifname("eth0"), en0);

  auto* ml0 = dynamic_cast<QvAdapterManager*>(back.get_adapter("ml0"));
  ASSERT_NE(ml0, nullptr);
  ASSERT_EQ(ml0->managedCount(), 2);
  ASSERT_NE(ml0->managed("sn1"), nullptr);
  EXPECT_EQ(ml0->managed("sn1")->sub_type(), QV_ADAPTER_SWITCH);
  EXPECT_EQ(ml0->managed("sn1")->totalWindows(), 2);
  EXPECT_EQ(ml0->managed("en1")->sub_type(), QV_ADAPTER_NON_SWITCH);

  EXPECT_EQ(back.getSwitchAdapters(), std::vector<QvSwitchAdapter*>{sn0});
  for (Context* c : back.adapters()) EXPECT_EQ(static_cast<QvAdapter*>(c)->isCurrent(), 1);
  // Nothing was lost: the copy encodes to the same bytes.
  back.setName("node3");
  EXPECT_EQ(hexOf(encode(back, GetParam())), hexOf(bytes));
}

INSTANTIATE_TEST_SUITE_P(Routes, AdapterRoutingTest, ::testing::Values(kAdapterRoute, kDispatchRoute));

TEST(AdapterMerge, AReportUpdatesTheAdaptersAMachineHasInPlace) {
  QvMachine target("node3");
  QvSwitchAdapter* mine = switchAdapter("sn0", 4);
  std::vector<int> taken;
  ASSERT_TRUE(mine->windowIds().take(2, taken));  // windows 0 and 1 are booked here
  target.addAdapter(mine);
  auto* gone = new QvAdapter("old0", "ethernet");
  target.addAdapter(gone);
  target.addAdapter(switchAdapter("en0", 2));  // a switch adapter the startd now calls plain
  for (Context* c : target.adapters()) static_cast<QvAdapter*>(c)->setConfigCount(QvConfig::global_config_count - 1);

  QvMachine report;
  fill(report);
  ASSERT_EQ(decodeInto(target, encode(report, kAdapterRoute)), 1);

  // The same object took the report: whoever held it sees the new windows, and the windows
  // booked here stay booked.
  EXPECT_EQ(target.get_adapter("sn0"), mine);
  EXPECT_EQ(mine->totalWindows(), 7);
  EXPECT_EQ(mine->windowIds().freeCount(), 5);
  EXPECT_EQ(mine->windowConnectivity(), 0.75f);
  EXPECT_EQ(mine->isCurrent(), 1);
  // An adapter that changed kind is replaced by the reported one, in its place.
  ASSERT_NE(target.get_adapter("en0"), nullptr);
  EXPECT_EQ(target.get_adapter("en0")->sub_type(), QV_ADAPTER_NON_SWITCH);
  EXPECT_EQ(target.adapters()[2], target.get_adapter("en0"));
  // The one the report does not name stays, not current, until the list is scrubbed.
  ASSERT_EQ(target.get_adapter("old0"), gone);
  EXPECT_EQ(gone->isCurrent(), 0);
  ASSERT_EQ(target.adapters().size(), 4u);
  EXPECT_EQ(target.scrubAdapterList(), 1);
  EXPECT_EQ(target.get_adapter("old0"), nullptr);
  EXPECT_EQ(target.adapters().size(), 3u);
  EXPECT_EQ(target.get_adapter("sn0"), mine);
}

TEST(AdapterMerge, AManagerKeepsItsManagedAdaptersAndTakesNewOnes) {
  QvMachine target("node3");
  auto* ml0 = new QvAdapterManager("ml0", "multilink");
  QvAdapter* sn1 = switchAdapter("sn1", 1);
  ml0->manage(sn1);
  QvAdapter* stale = switchAdapter("sn9", 1);
  ml0->manage(stale);
  target.addAdapter(ml0);
  sn1->setConfigCount(QvConfig::global_config_count - 1);
  stale->setConfigCount(QvConfig::global_config_count - 1);

  QvMachine report;
  fill(report);
  ASSERT_EQ(decodeInto(target, encode(report, kAdapterRoute)), 1);
  EXPECT_EQ(target.get_adapter("ml0"), ml0);
  EXPECT_EQ(ml0->managed("sn1"), sn1);
  EXPECT_EQ(sn1->totalWindows(), 2);
  EXPECT_EQ(sn1->isCurrent(), 1);
  ASSERT_NE(ml0->managed("en1"), nullptr);
  EXPECT_EQ(stale->isCurrent(), 0);
  EXPECT_EQ(target.scrubAdapterList(), 1);
  EXPECT_EQ(ml0->managed("sn9"), nullptr);
  EXPECT_EQ(ml0->managedCount(), 2);

  EXPECT_EQ(target.makeAdaptersCurrent(), 5);  // three adapters and two managed ones
}

// ---- aggregates and multilink lists ---------------------------------------------------------

// Whether the encoded bytes hold the 4-byte group of number (rows are 4-byte aligned).
bool holdsNumber(const std::vector<char>& bytes, int number) {
  char group[16];
  snprintf(group, sizeof group, "%08X", static_cast<unsigned>(number));
  const std::string h = " " + hexOf(bytes) + " ";
  return h.find(" " + std::string(group) + " ") != std::string::npos;
}

// A machine with switch adapters sn0 and sn1, an aggregate ag0 over both (the same objects,
// as the startd builds it) and a plain ml0 with a multilink list.
void fillAggregate(QvMachine& m) {
  m.setName("node3");
  QvSwitchAdapter* sn0 = switchAdapter("sn0", 2);
  sn0->setNetworkId(77);
  QvSwitchAdapter* sn1 = switchAdapter("sn1", 1);
  sn1->setNetworkId(78);
  m.addAdapter(sn0);
  m.addAdapter(sn1);
  auto* ag0 = new QvAggregateAdapter("ag0", "aggregate");
  ag0->manage(sn0);
  ag0->manage(sn1);
  m.addAdapter(ag0);
  auto* ml0 = new QvAdapter("ml0", "multilink");
  ml0->setMultilinkList("sn0,sn1");
  m.addAdapter(ml0);
}

TEST(AggregateRouting, AnAggregateComesBackWithItsMembersBoundToTheMachinesAdapters) {
  QvMachine m;
  fillAggregate(m);
  const std::vector<char> bytes = encode(m, kAdapterRoute);
  EXPECT_TRUE(holdsNumber(bytes, QVA_AGGREGATE_MEMBERS));
  EXPECT_TRUE(holdsNumber(bytes, QVA_MULTILINK_LIST));
  QvMachine back;
  ASSERT_EQ(decodeInto(back, bytes), 1);
  ASSERT_EQ(back.adapters().size(), 4u);
  auto* ag0 = dynamic_cast<QvAggregateAdapter*>(back.get_adapter("ag0"));
  ASSERT_NE(ag0, nullptr);
  EXPECT_EQ(ag0->isA(QV_ADAPTER_AGGREGATE), 1);
  EXPECT_EQ(ag0->isA(QV_ADAPTER_MANAGER), 1);  // never assigned to a step
  EXPECT_EQ(ag0->isA(QV_ADAPTER_SWITCH), 0);
  ASSERT_EQ(ag0->managedCount(), 2);
  // The members are the machine's own adapters, not copies.
  EXPECT_EQ(ag0->managed("sn0"), back.get_adapter("sn0"));
  EXPECT_EQ(ag0->managed("sn1"), back.get_adapter("sn1"));
  EXPECT_EQ(static_cast<QvSwitchAdapter*>(ag0->managed("sn1"))->networkId(), 78u);
  EXPECT_EQ(back.get_adapter("ml0")->multilinkList(), "sn0,sn1");
  EXPECT_EQ(back.get_adapter("sn0")->multilinkList(), "");
  back.setName("node3");
  EXPECT_EQ(hexOf(encode(back, kAdapterRoute)), hexOf(bytes));
}

// Empty lists stay off the wire, so a record without them is what it was before they existed.
TEST(AggregateRouting, EmptyListsAreNotSent) {
  QvMachine m;
  m.setName("node3");
  m.addAdapter(new QvAdapter("en0", "ethernet"));
  m.addAdapter(switchAdapter("sn0", 2));
  m.addAdapter(new QvAggregateAdapter("ag0", "aggregate"));
  const std::vector<char> bytes = encode(m, kAdapterRoute);
  EXPECT_FALSE(holdsNumber(bytes, QVA_MULTILINK_LIST)) << hexOf(bytes);
  EXPECT_FALSE(holdsNumber(bytes, QVA_AGGREGATE_MEMBERS)) << hexOf(bytes);
  EXPECT_TRUE(holdsNumber(bytes, QVA_NAME));
  QvMachine back;
  ASSERT_EQ(decodeInto(back, bytes), 1);
  auto* ag0 = dynamic_cast<QvAggregateAdapter*>(back.get_adapter("ag0"));
  ASSERT_NE(ag0, nullptr);
  EXPECT_EQ(ag0->managedCount(), 0);
  // A plain record is exactly its name and the attributes it always sends.
  QvMachine one;
  one.setName("node3");
  one.addAdapter(new QvAdapter("en0", "ethernet"));
  QvAdapter& en0 = *static_cast<QvAdapter*>(one.adapters()[0]);
  const std::vector<char> before = encode(one, kAdapterRoute);
  en0.setMultilinkList("sn0");
  const std::vector<char> with = encode(one, kAdapterRoute);
  en0.setMultilinkList("");
  EXPECT_EQ(hexOf(encode(one, kAdapterRoute)), hexOf(before));
  EXPECT_NE(hexOf(with), hexOf(before));
}

// What the central manager books on an adapter shows on the aggregate's member of that name in
// its machine-query answer: after a startd report the member is the booked adapter itself.
TEST(AggregateRouting, BookingsOnAMemberShowInTheAnswer) {
  QvMachine target("node3");
  QvSwitchAdapter* mine = switchAdapter("sn0", 2);
  mine->setNetworkId(77);
  target.addAdapter(mine);
  QvMachine report;
  fillAggregate(report);
  ASSERT_EQ(decodeInto(target, encode(report, kAdapterRoute)), 1);
  auto* ag0 = dynamic_cast<QvAggregateAdapter*>(target.get_adapter("ag0"));
  ASSERT_NE(ag0, nullptr);
  EXPECT_EQ(ag0->managed("sn0"), mine);
  AdapterReq req;
  req.network = "sn0";
  QvError* why = nullptr;
  QvAdapterUsage* u = mine->book(req, 1, 0, &why);
  ASSERT_NE(u, nullptr) << (why != nullptr ? why->text().c_str() : "");
  u->rel_ref("test");
  // A second report keeps the binding.
  ASSERT_EQ(decodeInto(target, encode(report, kAdapterRoute)), 1);
  EXPECT_EQ(ag0->managed("sn0"), mine);

  QvMachine answer;
  ASSERT_EQ(decodeInto(answer, encode(target, routeWord(kOriginNegotiator, kOriginTool, tx::QueryMachines))), 1);
  auto* back = dynamic_cast<QvAggregateAdapter*>(answer.get_adapter("ag0"));
  ASSERT_NE(back, nullptr);
  auto* member = dynamic_cast<QvSwitchAdapter*>(back->managed("sn0"));
  ASSERT_NE(member, nullptr);
  EXPECT_EQ(member->windowsInUse(), 1);
  EXPECT_EQ(member->freeWindowsNow(), 1);
}

// ---- bookings in query answers ------------------------------------------------------------

// The central manager's machine-query answer (Query machines, 32).
constexpr unsigned kMachineQueryRoute = routeWord(kOriginNegotiator, kOriginTool, tx::QueryMachines);

// A machine whose sn0 (8 windows, 40 rCxt blocks) has 3 windows booked shared, with 5 rCxt
// blocks per instance, and whose sn1 (4 windows) one window booked not shared, both at level
// 0, as the central manager books a running step.
void book(QvMachine& m) {
  m.setName("node3");
  QvSwitchAdapter* sn0 = switchAdapter("sn0", 8);
  sn0->setRcxtBlocks(40);
  QvSwitchAdapter* sn1 = switchAdapter("sn1", 4);
  m.addAdapter(sn0);
  m.addAdapter(sn1);
  AdapterReq shared;
  shared.network = "sn0";
  shared.rcxtBlocks = 5;
  QvError* why = nullptr;
  QvAdapterUsage* u = sn0->book(shared, 3, 0, &why);
  ASSERT_NE(u, nullptr);
  AdapterReq alone;
  alone.network = "sn1";
  alone.sharing = AdapterReq::NOT_SHARED;
  QvAdapterUsage* v = sn1->book(alone, 1, 0, &why);
  ASSERT_NE(v, nullptr);
  delete why;
  u->rel_ref("test");
  v->rel_ref("test");
}

struct UseCase {
  const char* what;
  unsigned route;
  int sn0InUse, sn1InUse;
  bool sn1NotShared;
  uint64_t sn0RcxtInUse;
};
void PrintTo(const UseCase& k, std::ostream* os) { *os << k.what; }

const UseCase kUseCases[] = {
    {"a machine query answer carries the bookings", kMachineQueryRoute, 3, 1, true, 15},
    // A startd's report and a dispatch are no place for the central manager's counts.
    {"the adapter report carries none", kAdapterRoute, 0, 0, false, 0},
    {"a dispatch carries none", kDispatchRoute, 0, 0, false, 0},
};

class AdapterUseRouting : public ::testing::TestWithParam<UseCase> {};

TEST_P(AdapterUseRouting, TheReceiverSeesTheSendersWindowsInUse) {
  const UseCase& k = GetParam();
  QvMachine m;
  book(m);
  QvMachine back;
  ASSERT_EQ(decodeInto(back, encode(m, k.route)), 1);
  auto* sn0 = dynamic_cast<QvSwitchAdapter*>(back.get_adapter("sn0"));
  auto* sn1 = dynamic_cast<QvSwitchAdapter*>(back.get_adapter("sn1"));
  ASSERT_NE(sn0, nullptr);
  ASSERT_NE(sn1, nullptr);
  // The receiver booked nothing itself.
  EXPECT_EQ(sn0->usedWindows(QvAdapter::NOW, 0), 0);
  EXPECT_EQ(sn0->windowsInUse(), k.sn0InUse);
  EXPECT_EQ(sn0->freeWindowsNow(), 8 - k.sn0InUse);
  EXPECT_EQ(sn1->windowsInUse(), k.sn1InUse);
  EXPECT_EQ(sn1->freeWindowsNow(), 4 - k.sn1InUse);
  EXPECT_EQ(sn1->notSharedInUse(), k.sn1NotShared);
  EXPECT_FALSE(sn0->notSharedInUse());
  // The adapter's blocks travel on every road; those in use only in the answer.
  EXPECT_EQ(sn0->rcxtBlocks(), 40u);
  EXPECT_EQ(sn0->rcxtBlocksInUse(), k.sn0RcxtInUse);
  EXPECT_EQ(sn0->freeRcxtBlocks(), 40u - k.sn0RcxtInUse);
  EXPECT_EQ(sn1->rcxtBlocksInUse(), 0u);
  // Passed on again, the answer says the same (a relay keeps what it was told).
  QvMachine again;
  ASSERT_EQ(decodeInto(again, encode(back, k.route)), 1);
  EXPECT_EQ(dynamic_cast<QvSwitchAdapter*>(again.get_adapter("sn0"))->windowsInUse(), k.sn0InUse);
  EXPECT_EQ(dynamic_cast<QvSwitchAdapter*>(again.get_adapter("sn0"))->rcxtBlocksInUse(), k.sn0RcxtInUse);
}

// The rCxt blocks of a booking: the requirement's blocks per instance for each window, none
// over IP; gone when the booking is given back, and never more in use than the adapter has.
TEST(AdapterUse, RcxtBlocksInUseFollowTheBookings) {
  struct Case {
    const char* what;
    int usage;
    int instances, tasks, blocksPerInstance;
    uint64_t reported;
    uint64_t inUse, free;
  } cases[] = {
      {"user space: 2 instances x 3 tasks x 4 blocks", AdapterReq::US, 2, 3, 4, 0, 24, 26},
      {"IP takes no blocks", AdapterReq::IP, 2, 3, 4, 0, 0, 50},
      {"no blocks asked", AdapterReq::US, 2, 3, 0, 0, 0, 50},
      {"an answer's larger count wins over the own bookings", AdapterReq::US, 1, 1, 4, 30, 30, 20},
      {"the own bookings win over a smaller answer", AdapterReq::US, 1, 2, 10, 5, 20, 30},
      {"more in use than the adapter has leaves none", AdapterReq::US, 1, 1, 4, 70, 70, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QvSwitchAdapter* a = switchAdapter("sn0", 8);
    a->get_ref("test");
    a->setRcxtBlocks(50);
    a->setReportedRcxtInUse(c.reported);
    AdapterReq req;
    req.network = "sn0";
    req.usage = c.usage;
    req.instances = c.instances;
    req.rcxtBlocks = c.blocksPerInstance;
    QvError* why = nullptr;
    QvAdapterUsage* u = a->book(req, c.tasks, 0, &why);
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(a->rcxtBlocksInUse(), c.inUse);
    EXPECT_EQ(a->freeRcxtBlocks(), c.free);
    EXPECT_EQ(a->unbook(u), 0);
    EXPECT_EQ(a->rcxtBlocksInUse(), c.reported);
    u->rel_ref("test");
    delete why;
    a->rel_ref("test");
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, AdapterUseRouting, ::testing::ValuesIn(kUseCases));

TEST(AdapterUse, OwnBookingsAndTheReportedOnesAreNotAddedTogether) {
  QvSwitchAdapter* a = switchAdapter("sn0", 6);
  a->get_ref("test");
  a->setReportedUse(2, false);
  EXPECT_EQ(a->windowsInUse(), 2);
  AdapterReq req;
  req.network = "sn0";
  req.instances = 4;
  QvError* why = nullptr;
  QvAdapterUsage* u = a->book(req, 1, 0, &why);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(a->windowsInUse(), 4);
  EXPECT_EQ(a->freeWindowsNow(), 2);
  // More in use than the adapter has good windows leaves none free, never fewer.
  a->setReportedUse(9, true);
  EXPECT_EQ(a->freeWindowsNow(), 0);
  EXPECT_TRUE(a->notSharedInUse());
  EXPECT_EQ(a->unbook(u), 0);
  u->rel_ref("test");
  delete why;
  a->rel_ref("test");
}

TEST(AdapterUse, AReportOfTheStartdClearsWhatAnEarlierAnswerSaid) {
  // A later report of the adapter (here one without bookings) replaces the answer's figures.
  QvMachine target("node3");
  QvSwitchAdapter* mine = switchAdapter("sn0", 8);
  mine->setReportedUse(5, true);
  target.addAdapter(mine);
  QvMachine report;
  report.setName("node3");
  report.addAdapter(switchAdapter("sn0", 8));
  ASSERT_EQ(decodeInto(target, encode(report, kMachineQueryRoute)), 1);
  EXPECT_EQ(target.get_adapter("sn0"), mine);
  EXPECT_EQ(mine->windowsInUse(), 0);
  EXPECT_FALSE(mine->notSharedInUse());
}

TEST(AdapterMerge, AnUnknownAttributeOfANewerSenderIsPassedOver) {
  MemoryStream out;
  auto i = [&out](int v) { ASSERT_TRUE(out.route(v)); };
  auto text = [&out](const char* v) {
    StringElement e{string(v)};
    ASSERT_TRUE(e.route(out));
  };
  i(QV_CONTEXT), i(QV_QvMachine), i(25003), i(QV_ARRAY), i(QV_CONTEXT), i(1);
  i(QV_ADAPTER_NON_SWITCH), i(26099), i(QV_INTEGER), i(5), i(QVA_NAME), text("en5"), i(0);
  i(0);
  QvMachine target;
  ASSERT_EQ(decodeInto(target, std::vector<char>(out.bytes(), out.bytes() + out.size())), 1);
  EXPECT_NE(target.get_adapter("en5"), nullptr);
}

// ---- malformed lists ---------------------------------------------------------------------

// Writes the raw ints and elements of one machine record carrying an adapter list.
class Wire {
 public:
  Wire& i(int v) {
    ok_ = ok_ && s_.route(v);
    return *this;
  }
  Wire& text(const char* v) {
    StringElement e{string(v)};
    ok_ = ok_ && e.route(s_);
    return *this;
  }
  // The start of the machine record and of its adapter list of n items of type t.
  Wire& list(int t, int n) { return i(QV_CONTEXT).i(QV_QvMachine).i(25003).i(QV_ARRAY).i(t).i(n); }
  // A plain adapter record (as an item of a list: its sub_type, then the pairs).
  Wire& plain(const char* name) { return i(QV_ADAPTER_NON_SWITCH).i(QVA_NAME).text(name).i(0); }
  Wire& end() { return i(0); }
  std::vector<char> bytes() const {
    EXPECT_TRUE(ok_);
    return std::vector<char>(s_.bytes(), s_.bytes() + s_.size());
  }

 private:
  MemoryStream s_;
  bool ok_ = true;
};

struct HostileCase {
  const char* what;
  std::vector<char> (*bytes)();
};
void PrintTo(const HostileCase& k, std::ostream* os) { *os << k.what; }

std::vector<char> windowList(int n, int firstId) {
  Wire w;
  w.list(QV_CONTEXT, 1).i(QV_ADAPTER_SWITCH).i(QVA_NAME).text("sn0").i(QVA_WINDOW_LIST).i(QV_ARRAY).i(QV_INTEGER).i(n);
  for (int k = 0; k < n; k++) w.i(QV_INTEGER).i(firstId + k);
  return w.i(0).end().bytes();
}

const HostileCase kHostile[] = {
    {"a negative count", [] { return Wire().list(QV_CONTEXT, -1).end().bytes(); }},
    {"a huge count with one record behind it",
     [] { return Wire().list(QV_CONTEXT, 0x7fffffff).plain("en0").end().bytes(); }},
    {"an unregistered record type", [] { return Wire().list(QV_CONTEXT, 1).i(250).i(0).end().bytes(); }},
    {"a machine record in the list", [] { return Wire().list(QV_CONTEXT, 1).i(QV_QvMachine).i(0).end().bytes(); }},
    {"integers instead of records", [] { return Wire().list(QV_INTEGER, 1).i(QV_INTEGER).i(7).end().bytes(); }},
    {"a list item type that is no element", [] { return Wire().list(99, 1).plain("en0").end().bytes(); }},
    {"an adapter without a name",
     [] {
       return Wire().list(QV_CONTEXT, 1).i(QV_ADAPTER_NON_SWITCH).i(QVA_FAILURE).i(QV_INTEGER).i(1).i(0).end().bytes();
     }},
    {"a name that is a number",
     [] {
       return Wire().list(QV_CONTEXT, 1).i(QV_ADAPTER_NON_SWITCH).i(QVA_NAME).i(QV_INTEGER).i(1).i(0).end().bytes();
     }},
    {"a window list that is a string",
     [] {
       return Wire()
           .list(QV_CONTEXT, 1)
           .i(QV_ADAPTER_SWITCH)
           .i(QVA_NAME)
           .text("sn0")
           .i(QVA_WINDOW_LIST)
           .text("0-7")
           .i(0)
           .end()
           .bytes();
     }},
    {"a negative window id", [] { return windowList(2, -1); }},
    {"more window ids than an adapter has", [] { return windowList(QvAdapter::kMaxWindowIds + 1, 0); }},
    {"a negative window memory",
     [] {
       return Wire()
           .list(QV_CONTEXT, 1)
           .i(QV_ADAPTER_SWITCH)
           .i(QVA_NAME)
           .text("sn0")
           .i(QVA_WINDOW_MEMORY)
           .i(QV_INTEGER)
           .i(-4096)
           .i(0)
           .end()
           .bytes();
     }},
    {"a negative count of windows in use",
     [] {
       return Wire()
           .list(QV_CONTEXT, 1)
           .i(QV_ADAPTER_SWITCH)
           .i(QVA_NAME)
           .text("sn0")
           .i(QVA_WINDOWS_IN_USE)
           .i(QV_INTEGER)
           .i(-1)
           .i(0)
           .end()
           .bytes();
     }},
    {"a negative count of rCxt blocks",
     [] {
       return Wire()
           .list(QV_CONTEXT, 1)
           .i(QV_ADAPTER_SWITCH)
           .i(QVA_NAME)
           .text("sn0")
           .i(QVA_RCXT_BLOCKS)
           .i(QV_INTEGER)
           .i(-8)
           .i(0)
           .end()
           .bytes();
     }},
    {"a count of rCxt blocks in use that is text",
     [] {
       return Wire()
           .list(QV_CONTEXT, 1)
           .i(QV_ADAPTER_SWITCH)
           .i(QVA_NAME)
           .text("sn0")
           .i(QVA_RCXT_BLOCKS_IN_USE)
           .text("12")
           .i(0)
           .end()
           .bytes();
     }},
    {"a not-shared mark that is neither 0 nor 1",
     [] {
       return Wire()
           .list(QV_CONTEXT, 1)
           .i(QV_ADAPTER_SWITCH)
           .i(QVA_NAME)
           .text("sn0")
           .i(QVA_NOT_SHARED_USE)
           .i(QV_INTEGER)
           .i(2)
           .i(0)
           .end()
           .bytes();
     }},
    {"more adapters than a machine has",
     [] {
       Wire w;
       w.list(QV_CONTEXT, QvMachine::kMaxAdapters + 1);
       for (int k = 0; k <= QvMachine::kMaxAdapters; k++) w.plain(("en" + std::to_string(k)).c_str());
       return w.end().bytes();
     }},
    {"a manager managing a manager",
     [] {
       return Wire()
           .list(QV_CONTEXT, 1)
           .i(QV_QvAdapterManager)
           .i(QVA_NAME)
           .text("ml0")
           .i(QVA_MANAGED_ADAPTERS)
           .i(QV_ARRAY)
           .i(QV_CONTEXT)
           .i(1)
           .i(QV_QvAdapterManager)
           .i(QVA_NAME)
           .text("ml1")
           .i(0)
           .i(0)
           .end()
           .bytes();
     }},
    {"an aggregate with a plain member",
     [] {
       return Wire()
           .list(QV_CONTEXT, 1)
           .i(QV_ADAPTER_AGGREGATE)
           .i(QVA_NAME)
           .text("ag0")
           .i(QVA_AGGREGATE_MEMBERS)
           .i(QV_ARRAY)
           .i(QV_CONTEXT)
           .i(1)
           .plain("en0")
           .i(0)
           .end()
           .bytes();
     }},
    {"an aggregate inside an aggregate",
     [] {
       return Wire()
           .list(QV_CONTEXT, 1)
           .i(QV_ADAPTER_AGGREGATE)
           .i(QVA_NAME)
           .text("ag0")
           .i(QVA_AGGREGATE_MEMBERS)
           .i(QV_ARRAY)
           .i(QV_CONTEXT)
           .i(1)
           .i(QV_ADAPTER_AGGREGATE)
           .i(QVA_NAME)
           .text("ag1")
           .i(0)
           .i(0)
           .end()
           .bytes();
     }},
    {"a multilink list that is a number",
     [] {
       return Wire()
           .list(QV_CONTEXT, 1)
           .i(QV_ADAPTER_NON_SWITCH)
           .i(QVA_NAME)
           .text("ml0")
           .i(QVA_MULTILINK_LIST)
           .i(QV_INTEGER)
           .i(3)
           .i(0)
           .end()
           .bytes();
     }},
    {"managers nested without end",
     [] {
       Wire w;
       w.list(QV_CONTEXT, 1);
       for (int k = 0; k < 100000; k++) w.i(QV_QvAdapterManager).i(QVA_MANAGED_ADAPTERS).i(QV_ARRAY).i(QV_CONTEXT).i(1);
       return w.bytes();
     }},
};

class AdapterHostile : public ::testing::TestWithParam<HostileCase> {};

TEST_P(AdapterHostile, IsRefusedAndTheMachinesAdaptersStayAsTheyWere) {
  QvMachine target("node3");
  QvSwitchAdapter* keep = switchAdapter("sn0", 4);
  target.addAdapter(keep);
  EXPECT_EQ(decodeInto(target, GetParam().bytes()), 0);
  ASSERT_EQ(target.adapters().size(), 1u);
  EXPECT_EQ(target.adapters()[0], keep);
  EXPECT_EQ(keep->totalWindows(), 4);
  EXPECT_EQ(keep->isCurrent(), 1);
}

INSTANTIATE_TEST_SUITE_P(Lists, AdapterHostile, ::testing::ValuesIn(kHostile));

TEST(AdapterHostileTruncation, EveryShorterPrefixOfAGoodListFailsCleanly) {
  QvMachine m;
  fill(m);
  const std::vector<char> bytes = encode(m, kAdapterRoute);
  // The record is decoded in place, attribute by attribute: only a prefix that ends inside
  // the list leaves the adapters untouched; the last one lacks only the record's end marker,
  // after the whole list was taken.
  const size_t listEnd = bytes.size() - sizeof(int);
  for (size_t n = 0; n < bytes.size(); n++) {
    QvMachine target("node3");
    QvSwitchAdapter* keep = switchAdapter("sn0", 4);
    target.addAdapter(keep);
    ASSERT_EQ(decodeInto(target, std::vector<char>(bytes.begin(), bytes.begin() + static_cast<long>(n))), 0) << n;
    if (n >= listEnd) continue;
    ASSERT_EQ(target.adapters().size(), 1u) << n;
    EXPECT_EQ(keep->totalWindows(), 4) << n;
  }
}

}  // namespace
