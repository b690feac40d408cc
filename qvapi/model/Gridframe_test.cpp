/*
 * Builds one sample machine, sends it through the generic routing and the fast path, and checks
 * that the copy has the same content and the receiver's own list flags. makeMachine and
 * expectSameMachine belong together: the second repeats literal values the first sets, so a change
 * to the sample needs a change to both. The remaining tests cover fresh defaults, refused input,
 * the choice of BPs, a query answer, the components one by one, and the conversion of bridge
 * codes.
 */
#include <gtest/gtest.h>

#include "qvapi/model/GfMachine.h"
#include "qvapi/base/Clock.h"
#include "qvapi/model/ModelTestUtil.h"
#include "qvapi/model/ReturnData.h"

using model_test::roundTrip;

namespace {

constexpr unsigned kDispatch = 0x22000000;

// A 2x1x1 machine: two BPs (one with a node card), a switch with a connection, a wire and a
// partition holding its own switch setting.
GfMachine* makeMachine() {
  auto* m = new GfMachine;
  // The caller holds this reference and ends with rel_ref("test"), the same tag.
  m->get_ref("test");
  m->name = "gf1";
  m->description = "test machine";
  m->machineSize = {2, 1, 1};
  m->bpSize = {8, 8, 8};
  m->jobsInQueue = 3;
  m->jobsRunning = 1;
  m->lastUpdate = 1700000000;
  m->initialized = 1;
  ContextList<GfBP>::cursor_t c = nullptr;
  // The two BPs differ in state, partition, location and sdb, so a copy that swaps them or repeats
  // one fails the comparison.
  for (int i = 0; i < 2; i++) {
    auto* bp = new GfBP;
    bp->id = i == 0 ? "R000" : "R001";
    bp->rmLoc = {i, 0, 0};
    bp->loc = {i, 0, 0};
    bp->basePartitionState(i == 0 ? GF_BP_UP : GF_BP_DOWN);
    bp->partId = i == 0 ? "P1" : "";
    bp->currentPartitionState(GF_PARTITION_READY);
    bp->sdb = i;
    if (i == 1) {
      auto* nc = new GfNodeCard;
      nc->id = "N01";
      nc->bpId = "R001";
      // Takes a bridge code, not a gf value: quarters count from 0, so 2 is the third quarter and
      // is expected back as GF_Q3.
      nc->gfNodeCardQuarter(2);
      nc->ioNodes = 4;
      ContextList<GfNodeCard>::cursor_t nc_c = nullptr;
      bp->nodeCards.insert_last(nc, nc_c);
    }
    m->bps.insert_last(bp, c);
  }
  auto* sw = new GfSwitch;
  sw->id = "X_R000";
  sw->bpId = "R000";
  sw->gfSwitchDimension(GF_DIM_Y);
  auto* pc = new GfPortConnection;
  pc->partId = "P1";
  // Bridge ports count from 1, so 1 and 4 are stored as GF_PORT_S0 and GF_PORT_S3. The wire
  // further down assigns its gf port values directly and needs no conversion.
  pc->fromSwitchPort(1);
  pc->toSwitchPort(4);
  ContextList<GfPortConnection>::cursor_t pc_c = nullptr;
  sw->connections.insert_last(pc, pc_c);
  ContextList<GfSwitch>::cursor_t sw_c = nullptr;
  m->switches.insert_last(sw, sw_c);
  auto* w = new GfWire;
  w->id = "W1";
  w->fromComponentId = "X_R000";
  w->toComponentId = "X_R001";
  w->fromPort = GF_PORT_S1;
  w->toPort = GF_PORT_S3;
  ContextList<GfWire>::cursor_t w_c = nullptr;
  m->wires.insert_last(w, w_c);
  auto* p = new GfPartition;
  p->id = "P1";
  p->bpIds = {"R000", "R001"};
  p->users = {"ann"};
  p->owner = "negotiator";
  p->connection = GF_TORUS;
  p->nodeMode = GF_VIRTUAL_NODE;
  p->description = "Qorvane Partition";
  // A second switch object with the same id as the machine's. The partition's list deletes its
  // switches when cleared, so putting sw in both lists would leave the machine's list with a
  // deleted record.
  auto* psw = new GfSwitch;
  psw->id = "X_R000";
  ContextList<GfSwitch>::cursor_t psw_c = nullptr;
  p->switches.insert_last(psw, psw_c);
  ContextList<GfPartition>::cursor_t p_c = nullptr;
  m->partitions.insert_last(p, p_c);
  return m;
}

template <class T>
T* first(ContextList<T>& l) {
  // A null cursor starts at the head of the list. On an empty list next gives null, so callers
  // check the count before they use the result.
  typename ContextList<T>::cursor_t c = nullptr;
  return l.list().next(c);
}

// What both routings must carry over.
void expectSameMachine(GfMachine& a, GfMachine& b) {
  EXPECT_EQ(b.name, a.name);
  EXPECT_EQ(b.description, a.description);
  EXPECT_EQ(b.machineSize, a.machineSize);
  EXPECT_EQ(b.bpSize, a.bpSize);
  EXPECT_EQ(b.blockSize, a.blockSize);
  // From here on the expected values are makeMachine's literals, not fields of a, so only a
  // machine built there can be compared.
  EXPECT_EQ(b.jobsInQueue, 3);
  EXPECT_EQ(b.jobsRunning, 1);
  EXPECT_EQ(b.lastUpdate, 1700000000);
  EXPECT_EQ(b.initialized, 1);
  // A failed ASSERT leaves only this helper, not the calling test. It stands before the element
  // accesses because a short list would yield null pointers.
  ASSERT_EQ(b.bps.count(), 2);
  ContextList<GfBP>::cursor_t c = nullptr;
  // Two steps of one cursor give the BPs in insertion order, so this also checks that routing
  // keeps the order of the list.
  GfBP* bp0 = b.bps.list().next(c);
  GfBP* bp1 = b.bps.list().next(c);
  EXPECT_EQ(bp0->id, "R000");
  EXPECT_EQ(bp0->partId, "P1");
  EXPECT_EQ(bp0->partState, GF_PARTITION_READY);
  EXPECT_EQ(bp1->state, GF_BP_DOWN);
  EXPECT_EQ(bp1->rmLoc, (Size3D{1, 0, 0}));
  EXPECT_EQ(bp1->sdb, 1);
  ASSERT_EQ(bp1->nodeCards.count(), 1);
  GfNodeCard* nc = first(bp1->nodeCards);
  EXPECT_EQ(nc->id, "N01");
  EXPECT_EQ(nc->quarter, GF_Q3);
  EXPECT_EQ(nc->ioNodes, 4);
  ASSERT_EQ(b.switches.count(), 1);
  GfSwitch* sw = first(b.switches);
  EXPECT_EQ(sw->dim, GF_DIM_Y);
  ASSERT_EQ(sw->connections.count(), 1);
  EXPECT_EQ(first(sw->connections)->fromPort, GF_PORT_S0);
  EXPECT_EQ(first(sw->connections)->toPort, GF_PORT_S3);
  ASSERT_EQ(b.wires.count(), 1);
  EXPECT_EQ(first(b.wires)->toComponentId, "X_R001");
  EXPECT_EQ(first(b.wires)->toPort, GF_PORT_S3);
  ASSERT_EQ(b.partitions.count(), 1);
  GfPartition* p = first(b.partitions);
  EXPECT_EQ(p->bpIds, (std::vector<string>{"R000", "R001"}));
  EXPECT_EQ(p->users, (std::vector<string>{"ann"}));
  EXPECT_EQ(p->connection, GF_TORUS);
  EXPECT_EQ(p->nodeMode, GF_VIRTUAL_NODE);
  EXPECT_EQ(p->description, "Qorvane Partition");
  ASSERT_EQ(p->switches.count(), 1);
  EXPECT_EQ(first(p->switches)->id, "X_R000");
  // Ownership stays the receiver's class's, whatever the sender's stream said.
  EXPECT_EQ(b.bps.ownerFlag(), 0);
  EXPECT_EQ(b.partitions.ownerFlag(), 0);
  EXPECT_TRUE(b.partitions.referenceFlag());
  // The one list here with owner flag 1, the value GfPartition::lists() puts back after a decode.
  EXPECT_EQ(p->switches.ownerFlag(), 1);
}

TEST(GfMachine, FreshMachineDefaults) {
  GfMachine m;
  // Compared with plain numbers rather than the enum names, so a renumbered constant makes the
  // test fail.
  EXPECT_EQ(m.type(), 17);
  EXPECT_EQ(m.sub_type(), 130);
  EXPECT_STREQ(m.type_name(), "GfMachine");
  const Size3D sizes[] = {m.machineSize, m.bpSize, m.blockSize, m.blocksPerBP, m.machineBlocks};
  // Paired with sizes by index; only blockSize, the third, starts at (1,1,1).
  const Size3D want[] = {{0, 0, 0}, {0, 0, 0}, {1, 1, 1}, {0, 0, 0}, {0, 0, 0}};
  for (int i = 0; i < 5; i++) EXPECT_EQ(sizes[i], want[i]) << "size " << i;
  struct Flags {
    int owner, second;
    bool reference;
  };
  const Flags lists[] = {{m.bps.ownerFlag(), m.bps.secondFlag(), m.bps.referenceFlag()},
                         {m.switches.ownerFlag(), m.switches.secondFlag(), m.switches.referenceFlag()},
                         {m.wires.ownerFlag(), m.wires.secondFlag(), m.wires.referenceFlag()},
                         {m.partitions.ownerFlag(), m.partitions.secondFlag(), m.partitions.referenceFlag()}};
  for (const Flags& f : lists) {
    EXPECT_EQ(f.owner, 0);
    EXPECT_EQ(f.second, 0);
    EXPECT_TRUE(f.reference);
  }
  GfPartition p;
  EXPECT_EQ(p.switches.ownerFlag(), 1);
  EXPECT_EQ(p.switches.secondFlag(), 0);
  EXPECT_TRUE(p.switches.referenceFlag());
  m.name = "gf1";
  // key() makes a new element on each call, so the test copies the text out and then deallocates
  // it. The machine keeps no pointer to it.
  Element* key = m.key();
  string text;
  key->to_string(text);
  key->deallocate();
  EXPECT_EQ(text, "gf1") << "the machine's key is its name";
  EXPECT_EQ(m.matches(nullptr), 0);
}

TEST(GfMachine, RoundTripsUnderDispatchAndItsFastPath) {
  GfMachine* m = makeMachine();
  {
    SCOPED_TRACE("dispatch");
    GfMachine* back = roundTrip(*m, kDispatch);
    ASSERT_NE(back, nullptr);
    expectSameMachine(*m, *back);
    back->rel_ref("test");
  }
  {
    SCOPED_TRACE("fast path");
    MemoryStream out;
    out.setOwnerFlagSetting(1);  // a sender that claims ownership for every list
    ASSERT_EQ(m->routeFastPath(out), 1);
    MemoryStream in(out.bytes(), out.size());
    GfMachine back;
    // Decoding ends with fixListFlags, so the owner flag of 1 claimed by the sender is back to 0
    // on the machine's lists before expectSameMachine looks at them.
    ASSERT_EQ(back.routeFastPath(in), 1);
    expectSameMachine(*m, back);
  }
  m->rel_ref("test");
}

TEST(GfMachine, FastPathRefusesAnotherVersionAndTornInput) {
  GfMachine* m = makeMachine();
  MemoryStream out;
  ASSERT_EQ(m->routeFastPath(out), 1);
  std::vector<char> b(out.bytes(), out.bytes() + out.size());
  // With four-byte ints the cuts fall before the version, right after it, and after the count of
  // blockSize: 4 for the version, 16 each for machineSize and bpSize (a count and three ints), 4
  // for the next count, 40 in all. The last cut drops only the final four bytes, so a reader that
  // ignores a late failure is caught too.
  const int cuts[] = {0, 4, 40, static_cast<int>(b.size()) - 4};
  for (int cut : cuts) {
    MemoryStream in(b.data(), cut);
    GfMachine back;
    EXPECT_EQ(back.routeFastPath(in), 0) << "cut at " << cut;
  }
  // The version is the first int, high byte first, so changing byte 3 turns 1 into 2 and leaves
  // the rest of the stream intact.
  b[3] = 2;
  MemoryStream in(b.data(), static_cast<int>(b.size()));
  GfMachine back;
  EXPECT_EQ(back.routeFastPath(in), 0);
  // The version is checked before a single field is routed, so the refused machine is still empty.
  EXPECT_EQ(back.bps.count(), 0);
  m->rel_ref("test");
}

TEST(GfMachine, EnableBPRouteChoosesTheBPsAnAnswerCarries) {
  GfMachine* m = makeMachine();
  struct Case {
    std::vector<string> ids;
    int enabled;
    // "all" is a keyword to enableBPRoute, while "none" is merely an id that no BP has, so it
    // enables nothing.
    const char* firstSent;
  } cases[] = {{{}, 2, "R000"}, {{"all"}, 2, "R000"}, {{"R001"}, 1, "R001"}, {{"none"}, 0, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.enabled);
    // One machine serves all the cases, which works because each call sets the flag of every BP
    // anew; the empty choice at the end does not depend on the ones before it.
    EXPECT_EQ(m->enableBPRoute(c.ids), c.enabled);
    GfMachine* back = roundTrip(*m, kDispatch);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->bps.count(), c.enabled);
    // With no BP sent, first() would return null and the id could not be read.
    if (c.enabled > 0) {
      EXPECT_EQ(first(back->bps)->id, c.firstSent);
    }
    back->rel_ref("test");
  }
  m->rel_ref("test");
}

// The answer of a Gridframe query from another cluster carries the machine whole, and an
// answer without one arrives with an empty list.
TEST(GfMachine, TheGridframeAnswerCarriesItsMachineWhole) {
  model_register_allocators();
  for (const bool withMachine : {true, false}) {
    SCOPED_TRACE(withMachine ? "a machine" : "none");
    auto* rd = new QgfReturnData;
    rd->get_ref("test");
    rd->rc = 0;
    rd->flags = 1;
    rd->socketport = 4711;
    rd->messages = "a text";
    // Built in both passes and appended only in the first, so the release at the end is the same
    // either way. The test keeps its own reference, and m can still be compared after it was added
    // to the answer.
    GfMachine* m = makeMachine();
    if (withMachine) rd->records.append(m);
    QgfReturnData* back = roundTrip(*rd, kDispatch);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->sub_type(), QV_ReturnData_Kind80);
    EXPECT_EQ(back->rc, 0);
    EXPECT_EQ(back->flags, 1);
    EXPECT_EQ(back->socketport, 4711);
    EXPECT_EQ(back->messages, "a text");
    ASSERT_NE(back->recordList(), nullptr);
    ASSERT_EQ(back->records.count(), withMachine ? 1 : 0);
    if (withMachine) {
      // The answer's list holds records of a general type; the cast shows that the receiver really
      // created a GfMachine. The result belongs to back and must not be used after back is
      // released.
      auto* got = dynamic_cast<GfMachine*>(back->records.at(0));
      ASSERT_NE(got, nullptr);
      expectSameMachine(*m, *got);
    }
    back->rel_ref("test");
    rd->rel_ref("test");
    m->rel_ref("test");
  }
}

TEST(GfMachine, SetLastUpdateStampsNow) {
  GfMachine m;
  // The clock may move on during the test, so the stamp is held between a reading before and one
  // after instead of being compared for equality.
  const int64_t before = static_cast<int64_t>(qv_time());
  m.setLastUpdate();
  EXPECT_GE(m.lastUpdate, before);
  EXPECT_LE(m.lastUpdate, static_cast<int64_t>(qv_time()));
}

// Each component alone, under dispatch and its fast path.
TEST(GfComponents, EachRoundTripsAndIsKeyedByItsId) {
  GfWire w;
  w.id = "W7";
  w.partId = "P2";
  // The setters convert at once, so the gf values travel, not the bridge codes: 3 becomes
  // GF_WIRE_ERROR here and arrives as that.
  w.gfWireState(3);
  w.currentPartitionState(9);  // out of range for the bridge: not available
  {
    GfWire* back = roundTrip(w, kDispatch);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->id, "W7");
    EXPECT_EQ(back->state, GF_WIRE_ERROR);
    EXPECT_EQ(back->partState, GF_PARTITION_NAV);
    back->rel_ref("test");
  }
  MemoryStream out;
  ASSERT_EQ(w.routeFastPath(out), 1);
  MemoryStream in(out.bytes(), out.size());
  GfWire fast;
  ASSERT_EQ(fast.routeFastPath(in), 1);
  EXPECT_EQ(fast.partId, "P2");

  struct Keyed {
    GfRecord* r;
    int subType;
  };
  GfBP bp;
  bp.id = "k";
  GfSwitch sw;
  sw.id = "k";
  GfNodeCard nc;
  nc.id = "k";
  GfPartition p;
  p.id = "k";
  GfPortConnection pc;
  // A port connection takes its key from partId; the other five records take theirs from id.
  pc.partId = "k";
  w.id = "k";
  // The records live on the stack and the table only points at them; nothing here takes or drops a
  // reference. The subtypes are written as numbers, so a changed constant shows up.
  const Keyed all[] = {{&bp, 129}, {&sw, 131}, {&pc, 132}, {&w, 133}, {&p, 135}, {&nc, 136}};
  for (const Keyed& k : all) {
    SCOPED_TRACE(k.subType);
    EXPECT_EQ(k.r->sub_type(), k.subType);
    Element* key = k.r->key();
    string text;
    key->to_string(text);
    key->deallocate();
    EXPECT_EQ(text, "k");
    EXPECT_EQ(k.r->matches(nullptr), 0);
  }
}

// Kept outside the switches because it is read after they are gone. The test sets it to 0 first,
// so running it again in the same process still gives 2.
int g_switchesDeleted = 0;
class CountedSwitch : public GfSwitch {
 public:
  ~CountedSwitch() override { g_switchesDeleted++; }
};

TEST(GfPartition, ClearingItsSwitchListDeletesTheSwitches) {
  g_switchesDeleted = 0;
  GfPartition p;
  ContextList<GfSwitch>::cursor_t c = nullptr;
  p.switches.insert_last(new CountedSwitch, c);
  p.switches.insert_last(new CountedSwitch, c);
  // The count is read while p still exists, so the two deletions must come from clearList and not
  // from the partition's destructor.
  p.switches.clearList();
  EXPECT_EQ(g_switchesDeleted, 2);
}

TEST(GfEnums, BridgeCodesConvertAndOutOfRangeIsNotAvailable) {
  // Each row pairs a conversion already carried out with its expected result. Ports shift by one:
  // bridge 1 to 6 are GF_PORT_S0 to GF_PORT_S5, and the neighbours 0 and 7 both give GF_PORT_NAV.
  // GF_PREFER_TORUS has no counterpart on the bridge side and converts to RM_NAV.
  struct Case {
    const char* what;
    int got;
    int want;
  } cases[] = {
      {"bp up", rm_to_GfBPState_t(0), GF_BP_UP},
      {"bp error", rm_to_GfBPState_t(3), GF_BP_ERROR},
      {"bp bad", rm_to_GfBPState_t(-1), GF_BP_NAV},
      {"partition ready", rm_to_GfPartitionState_t(2), GF_PARTITION_READY},
      {"partition bad", rm_to_GfPartitionState_t(99), GF_PARTITION_NAV},
      {"job terminated", rm_to_GfJobState_t(3), GF_JOB_TERMINATED},
      {"job bad", rm_to_GfJobState_t(12), GF_JOB_NAV},
      {"mesh", rm_to_GfConnection_t(rm_code::RM_MESH), GF_MESH},
      {"torus", rm_to_GfConnection_t(rm_code::RM_TORUS), GF_TORUS},
      {"connection bad", rm_to_GfConnection_t(3), GF_CONNECTION_NAV},
      {"to bridge mesh", GfConnection_t_to_rm(GF_MESH), rm_code::RM_MESH},
      {"to bridge torus", GfConnection_t_to_rm(GF_TORUS), rm_code::RM_TORUS},
      {"to bridge prefer torus", GfConnection_t_to_rm(GF_PREFER_TORUS), rm_code::RM_NAV},
      {"virtual node", rm_to_GfNodeMode_t(1), GF_VIRTUAL_NODE},
      {"node mode bad", rm_to_GfNodeMode_t(5), GF_NODE_MODE_NAV},
      {"first port", rm_to_GfPort_t(1), GF_PORT_S0},
      {"last port", rm_to_GfPort_t(6), GF_PORT_S5},
      {"port 0", rm_to_GfPort_t(0), GF_PORT_NAV},
      {"port 7", rm_to_GfPort_t(7), GF_PORT_NAV},
      {"port back", GfPort_t_to_rm(GF_PORT_S5), 6},
      {"port nav back", GfPort_t_to_rm(GF_PORT_NAV), rm_code::RM_NAV},
      {"dimension z", rm_to_GfSwitchDimension_t(2), GF_DIM_Z},
      {"quarter none", rm_to_GfQuarter_t(4), GF_QUARTER_NAV},
      {"node card down", rm_to_GfNodeCardState_t(1), GF_NODE_CARD_DOWN},
      {"switch missing", rm_to_GfSwitchState_t(2), GF_SWITCH_MISSING},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  // Each real port must survive the trip to the bridge code and back, for instance GF_PORT_S5 to 6
  // and back. The loop depends on the ports being consecutive with GF_PORT_NAV after the last one.
  for (int p = GF_PORT_S0; p < GF_PORT_NAV; p++) {
    EXPECT_EQ(rm_to_GfPort_t(GfPort_t_to_rm(static_cast<gf_port_t>(p))), p);
  }
}

TEST(GfEnums, Texts) {
  gf_register_enum_texts();
  EXPECT_STREQ(enum_to_string(GF_PREFER_TORUS), "PREFER_TORUS");
  EXPECT_STREQ(enum_to_string(GF_BP_UP), "UP");
  // Several enums use the text NAV, so a text is found by the enum's type together with its value.
  EXPECT_STREQ(enum_to_string(GF_QUARTER_NAV), "NAV");
  EXPECT_STREQ(enum_to_string(GF_PARTITION_READY), "READY");
  EXPECT_STREQ(enum_to_string(GF_DIM_Y), "Y");
  EXPECT_STREQ(enum_to_string(GF_JOB_NAV), "NAV");
  // The cast makes a value without a text of its own; the lookup answers with a printable word
  // rather than a null pointer.
  EXPECT_STREQ(enum_to_string(static_cast<gf_connection_t>(9)), "UNKNOWN");
}

}  // namespace
