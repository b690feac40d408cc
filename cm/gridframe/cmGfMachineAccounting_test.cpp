// Resource accounting of the Gridframe model on a machine read from the bridge stand-in: one
// counter over the virtual spaces, what large and small partitions book on BPs, node cards and
// quarters, the partition data written onto the components, the reset before a load, the
// solution check of a box and the requirement test of an existing partition.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/core/CmStep.h"
#include "cm/core/CycleContext.h"
#include "cm/gridframe/cmGfBP.h"
#include "cm/gridframe/cmGfMachine.h"
#include "cm/gridframe/cmGfNodeCard.h"
#include "cm/gridframe/cmGfPartition.h"
#include "cm/gridframe/cmGfSwitch.h"
#include "cm/gridframe/cmGfWire.h"
#include "cm/gridframe/cmGfWiring.h"
#include "cm/gridframe/testing/GfTestBridge.h"
#include "lib/ResourceAmount.h"

namespace {

using element_test::LogCapture;

constexpr uint64_t kAllGf = D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE;

// Holds one counted reference under the tag "test" for the length of a scope and gives it back
// with rel_ref instead of deleting the partition. A display_ref() of 1 therefore means that only
// the test holds it, and 2 that the machine took a reference as well.
class Part {
 public:
  explicit Part(cmGfMachine* m) : p_(new cmGfPartition(m)) { p_->get_ref("test"); }
  ~Part() { p_->rel_ref("test"); }
  // A copy would call rel_ref a second time for the single get_ref of the constructor.
  Part(const Part&) = delete;
  Part& operator=(const Part&) = delete;
  cmGfPartition* operator->() const { return p_; }
  cmGfPartition* get() const { return p_; }

 private:
  cmGfPartition* p_;
};

// Keeps the order and any repeats, so a comparison with the result checks which reasons were
// given, in what order and how often.
std::vector<std::string> reasons(const CycleContext& c) {
  std::vector<std::string> out;
  for (const string& r : c.reasons()) out.push_back(r.c_str());
  return out;
}

// Two virtual spaces (now and the top dog's start) for every case; the settings go back after.
class GfAccounting : public gf_test::GfBridgeTest {
 public:
  void SetUp() override {
    gf_test::GfBridgeTest::SetUp();
    ResourceAmountTime::reset();
    // Index 0 is now and index 1 the top dog's start. The cases read valueAt(1) and write
    // setChange(1, ...), so they need both spaces.
    ResourceAmountTime::get().numberVirtualSpaces = 2;
  }
  void TearDown() override {
    ResourceAmountTime::reset();
    gf_test::GfBridgeTest::TearDown();
  }
  // Can be called several times in one test: each call writes a new file and refills the same m_.
  // Look components up again after a load instead of keeping pointers from before it. A failing
  // ASSERT here leaves only load(), and the calling test runs on.
  void load(const std::string& description) {
    const std::string path = write("machine" + std::to_string(++files_) + ".gf", description);
    // The path has to be in place before the bridge is reset and the machine fetched, or the fetch
    // would not see the new description. The last argument, 1, lets a later load replace the path
    // of an earlier one.
    setenv("QV_FAKE_GF_DB", path.c_str(), 1);
    resetBridge();
    rm_GFK g = machine();
    ASSERT_NE(g, nullptr);
    m_.wipeResources();
    ASSERT_EQ(m_.initResources(g, 1), 0);
    ASSERT_EQ(m_.updateResources(g, 1), 0);  // the states, as every load reads them
  }
  // This and the lookups below dereference the result of find at once, so the id must be one that
  // the loaded description yields.
  cmGfBP* bp(const char* id) { return *m_.bpsByName.find(id); }
  cmGfWire* wire(const char* id) { return *m_.wiresByName.find(id); }
  cmGfSwitch* sw(const char* id) { return *m_.switchesByName.find(id); }
  cmGfNodeCard* card(const char* b, const char* n) { return *bp(b)->nodeCardsByName.find(n); }
  // A large partition on the BPs and wires named.
  void large(cmGfPartition* p, const char* id, std::vector<const char*> bps, std::vector<const char*> wires = {}) {
    p->id = id;
    // The order given matters to the refusal tests: with R000 and R100 both booked, the reasons
    // expected name only R000, the first one listed.
    for (const char* b : bps) p->bps.push_back(bp(b));
    for (const char* w : wires) p->wires.push_back(wire(w));
  }
  // The BP goes into bps beside its cards. That is how a small partition reaches the BP's
  // stepsRunning, while the BP's exclusive counter stays at 0.
  void small(cmGfPartition* p, const char* id, const char* b, std::vector<const char*> cards) {
    p->id = id;
    p->smallPartition = 1;
    p->bps.push_back(bp(b));
    for (const char* n : cards) p->nodeCards.push_back(card(b, n));
  }
  // The wiring of one dimension over the positions set, with the wires of line at the ids given.
  static cmGfWiring wiring(std::vector<bool> bps, const std::vector<cmGfWire*>* line = nullptr,
                           std::vector<const char*> wires = {}) {
    cmGfWiring w;
    // One flag per position along the dimension: {true, false} takes position 0 of two. Without a
    // line the wire mask stays empty, as for a dimension whose wires a case does not test.
    w.bp_mask = std::move(bps);
    if (line == nullptr) return w;
    w.wire_mask.assign(line->size(), false);
    for (const char* id : wires)
      for (size_t k = 0; k < line->size(); ++k)
        if ((*line)[k]->id == id) {
          // The mask and the index list describe the same wires and must agree: an id found at
          // place k sets wire_mask[k] and appends k. The list follows the order of the ids given,
          // and an id that is not on the line adds nothing.
          w.wire_mask[k] = true;
          w.wireIndices.push_back(static_cast<int>(k));
        }
    return w;
  }

  cmGfMachine m_;
  int files_ = 0;
};

// ---- one counter --------------------------------------------------------------------------------

TEST_F(GfAccounting, ACounterIsBookedOverTheSpacesFromCurrentToLastInterfering) {
  load("torus 2 1 1\n");
  cmGfWire* w = wire("SX_R000>SX_R100");
  // Gives the amount in use as "space 0, space 1", so "1 0" reads as used now and free at the top
  // dog's start.
  auto values = [w] { return std::to_string(w->exclusive.valueAt(0)) + " " + std::to_string(w->exclusive.valueAt(1)); };
  {
    // "Decrease" refers to what is left of the resource, so it raises the amount in use. The
    // requirement of 1 is booked in spaces 0 and 1, giving "1 1", and the matching increase takes
    // it out of both again.
    VirtualSpaceScope spaces(0, 1);
    w->increaseRequirementsOnResources();
    w->decreaseVirtualResourcesByRequirements();
    EXPECT_EQ(values(), "1 1");
    w->increaseVirtualResourcesByRequirements();
    EXPECT_EQ(values(), "0 0");
  }
  {
    // The requirement of 1 from the block above still stands, since booking and giving back do not
    // clear it. Booked for real with the scope at 0 to 0, it shows in space 0 only, and the plain
    // read of the counter gives 1.
    VirtualSpaceScope spaces(0, 0);
    w->decreaseRealResourcesByRequirements();
    EXPECT_EQ(values(), "1 0");
    EXPECT_EQ(static_cast<int>(w->exclusive), 1);
    w->increaseRealResourcesByRequirements();
    EXPECT_EQ(values(), "0 0");
  }
  {
    // More decreases than increases: the amount used is max(requirement, 0).
    VirtualSpaceScope spaces(0, 1);
    // Without this reset the decrease would take the old requirement from 1 to 0, and the negative
    // case would not be reached.
    w->initializeRequirementsOnResources();
    w->decreaseRequirementsOnResources();
    EXPECT_EQ(w->exclusive.requirement(), -1);
    w->decreaseVirtualResourcesByRequirements();
    w->decreaseRealResourcesByRequirements();
    EXPECT_EQ(values(), "0 0");
  }
  {
    // A booking from space 1 only (the top dog's), cleared from space 1 on.
    VirtualSpaceScope spaces(1, 1);
    // Clears the -1 left above; otherwise the increase would only bring the requirement to 0 and
    // nothing would be booked.
    w->initializeRequirementsOnResources();
    w->increaseRequirementsOnResources();
    w->decreaseVirtualResourcesByRequirements();
    EXPECT_EQ(values(), "0 1");
    w->initializeVirtualResourcesFromVirtualSpace(1);
    EXPECT_EQ(values(), "0 0");
  }
}

// ---- what partitions book -------------------------------------------------------------------

TEST_F(GfAccounting, ALargePartitionBooksBothBPCountersAndASmallOneItsCardsAndQuarter) {
  load("torus 2 2 1\n");
  Part big(&m_), tiny(&m_);
  large(big.get(), "GFP1", {"R000", "R100"}, {"SX_R000>SX_R100"});
  small(tiny.get(), "GFP2", "R010", {"N05", "N06"});
  VirtualSpaceScope spaces(0, 0);
  // With nullptr the call covers the whole machine, so both partitions can add their requirements
  // before a single booking call handles them together.
  m_.initializeRequirementsOnResources(nullptr);
  m_.increaseRequirementsOnResourcesBy(big.get());
  m_.increaseRequirementsOnResourcesBy(tiny.get());
  EXPECT_EQ(m_.referencedPartitions.size(), 2u);
  // One reference is the test's own, the other was taken when the partition went into
  // referencedPartitions. The booking below empties that list and brings the count back to 1.
  EXPECT_EQ(big->display_ref(), 2);
  m_.decreaseRealResourcesByRequirements(nullptr, nullptr);

  EXPECT_EQ(static_cast<int>(bp("R000")->exclusive), 1);
  EXPECT_EQ(static_cast<int>(bp("R000")->stepsRunning), 1);
  EXPECT_EQ(static_cast<int>(bp("R100")->exclusive), 1);
  EXPECT_EQ(static_cast<int>(wire("SX_R000>SX_R100")->exclusive), 1);
  // The small partition leaves the BP's exclusive counter free and counts only in stepsRunning,
  // which is what lets other small partitions share the BP. The large one above raises both
  // counters.
  EXPECT_EQ(static_cast<int>(bp("R010")->exclusive), 0);
  EXPECT_EQ(static_cast<int>(bp("R010")->stepsRunning), 1);
  EXPECT_EQ(static_cast<int>(card("R010", "N05")->exclusive), 1);
  EXPECT_EQ(static_cast<int>(card("R010", "N06")->exclusive), 1);
  EXPECT_EQ(static_cast<int>(card("R010", "N04")->exclusive), 0);
  // N05 lies in the second quarter: only that quarter counts the partition.
  EXPECT_EQ(card("R010", "N05")->quarterRecord, &bp("R010")->quarters[1]);
  // Two cards are booked but the count is 1: stepsRunning goes up by partition, not by card.
  EXPECT_EQ(static_cast<int>(bp("R010")->quarters[1].stepsRunning), 1);
  EXPECT_EQ(static_cast<int>(bp("R010")->quarters[0].stepsRunning), 0);
  EXPECT_EQ(static_cast<int>(big->exclusive), 1);
  EXPECT_EQ(static_cast<int>(tiny->exclusive), 1);
  // The partitions are written onto their components and the references given back.
  EXPECT_EQ(bp("R000")->partId, "GFP1");
  EXPECT_EQ(wire("SX_R000>SX_R100")->partId, "GFP1");
  EXPECT_EQ(card("R010", "N05")->partId, "GFP2");
  // A small partition is written onto its node cards only; the BP it lies on keeps an empty
  // partId.
  EXPECT_EQ(bp("R010")->partId, "");
  EXPECT_TRUE(m_.referencedPartitions.empty());
  EXPECT_EQ(big->display_ref(), 1);
  EXPECT_EQ(tiny->display_ref(), 1);
}

TEST_F(GfAccounting, ADispatchedPartitionIsGivenBackForRealWithItsReferences) {
  load("torus 2 1 1\n");
  Part p(&m_);
  large(p.get(), "GFP1", {"R000", "R100"}, {"SX_R000>SX_R100"});
  VirtualSpaceScope spaces(0, 0);
  m_.initializeRequirementsOnResources(p.get());
  m_.increaseRequirementsOnResourcesBy(p.get());
  cmStep s;
  m_.decreaseRealResourcesByRequirements(&s, p.get());
  // Booking with a step also records that step on the partition, which the calls with two null
  // arguments in the other tests have no step to do.
  EXPECT_EQ(p->step, &s);
  EXPECT_EQ(static_cast<int>(bp("R100")->exclusive), 1);

  // Giving back needs the same requirements built anew. The booking emptied referencedPartitions,
  // so the partition has to be entered again, and the counters keep their requirement of 1, so
  // without this reset the increase would bring it to 2.
  m_.initializeRequirementsOnResources(p.get());
  m_.increaseRequirementsOnResourcesBy(p.get());
  m_.increaseRealResourcesByRequirements(p.get());
  EXPECT_EQ(static_cast<int>(bp("R000")->exclusive), 0);
  EXPECT_EQ(static_cast<int>(bp("R100")->stepsRunning), 0);
  EXPECT_EQ(static_cast<int>(wire("SX_R000>SX_R100")->exclusive), 0);
  EXPECT_EQ(static_cast<int>(p->exclusive), 0);
  EXPECT_TRUE(m_.referencedPartitions.empty());
  EXPECT_EQ(p->display_ref(), 1);
}

TEST_F(GfAccounting, TheWholeMachineFormsReachTheManagedPartitions) {
  load("torus 2 1 1\n");
  Part managed(&m_);
  managed->id = "GFP9";
  // Both values start away from zero so that the zeros expected below can only come from the two
  // whole-machine calls. The partition is never entered in referencedPartitions; the callback is
  // the machine's way to it here.
  managed->exclusive.setRequirement(3);
  managed->exclusive.setChange(1, 2);
  int walks = 0;
  m_.forEachManagedPartition = [&](const std::function<void(cmGfPartition*)>& f) {
    ++walks;
    f(managed.get());
  };
  bp("R000")->exclusive.setRequirement(1);
  m_.initializeRequirementsOnResources(nullptr);
  EXPECT_EQ(managed->exclusive.requirement(), 0);
  EXPECT_EQ(bp("R000")->exclusive.requirement(), 0);
  m_.initializeVirtualResourcesFromVirtualSpace(1);
  EXPECT_EQ(managed->exclusive.change(1), 0);
  EXPECT_EQ(walks, 2);
  // The callback refers to walks and managed, which end with this test body, while m_ lives on
  // until the fixture is destroyed.
  m_.forEachManagedPartition = nullptr;
}

TEST_F(GfAccounting, SwitchSettingsOfAReferencedPartitionGoOntoTheMachinesSwitches) {
  load("torus 2 1 1\n");
  Part p(&m_);
  large(p.get(), "GFP1", {"R000", "R100"}, {"R000>SX_R000", "SX_R000>SX_R100"});
  // The two wires meet at SX_R000, so the partition gets one setting for that switch, joining the
  // port of the first wire to the port of the second.
  p->updateSwitches(wire("R000>SX_R000"), wire("SX_R000>SX_R100"));
  p->state = GF_PARTITION_READY;
  // A setting the machine has no switch for.
  auto* stray = new cmGfSwitch();
  stray->id = "SX_NOPE";
  UiList<GfSwitch>::cursor_t at = nullptr;
  // Appended at the end so that first() below still yields the entry for SX_R000.
  p->switches.insert_last(stray, at);
  UiList<GfPortConnection>::cursor_t c = nullptr;
  GfPortConnection* setting = p->switches.list().first()->connections.list().next(c);
  // The connection carries its own partition id and state, apart from p->state. These are the
  // values the booking puts on the machine's connection, while p->state is what reaches the BPs.
  setting->partId = "GFP1";
  setting->partState = GF_PARTITION_READY;

  LogCapture log(D_ALWAYS);
  VirtualSpaceScope spaces(0, 0);
  m_.initializeRequirementsOnResources(nullptr);
  m_.increaseRequirementsOnResourcesBy(p.get());
  // The unknown switch costs one error line and does not stop the booking: SX_R000 still receives
  // its connection.
  m_.decreaseRealResourcesByRequirements(nullptr, nullptr);
  ASSERT_EQ(sw("SX_R000")->connections.count(), 1);
  // Kept across the second booking on purpose: reading the new state through this pointer shows
  // that the same connection object was changed, not replaced.
  GfPortConnection* onMachine = sw("SX_R000")->connections.list().first();
  EXPECT_EQ(onMachine->partId, "GFP1");
  EXPECT_EQ(onMachine->partState, GF_PARTITION_READY);
  EXPECT_EQ(onMachine->fromPort, setting->fromPort);
  EXPECT_EQ(onMachine->toPort, setting->toPort);
  EXPECT_EQ(bp("R100")->partState, GF_PARTITION_READY);
  EXPECT_EQ(log.count("GF: ERROR in GfManager::return_codes cmGfMachine::decreaseRealResourcesByRequirements(cmStep*, "
                      "cmGfPartition*): switch \"SX_NOPE\" of partition \"GFP1\" not found in hash\n"),
            1);

  // A second booking updates the connection in place.
  setting->partState = GF_PARTITION_BUSY;
  // The requirements are not reset first, because this step looks at the connections only; no
  // counter is checked again until cleanPartitionData has cleared them.
  m_.increaseRequirementsOnResourcesBy(p.get());
  m_.decreaseRealResourcesByRequirements(nullptr, nullptr);
  EXPECT_EQ(sw("SX_R000")->connections.count(), 1);
  EXPECT_EQ(onMachine->partState, GF_PARTITION_BUSY);

  // The reset before a load forgets all of it but the drain mark.
  bp("R000")->onDrainList = true;
  bp("R000")->reuseWeight = 3;
  m_.cleanPartitionData();
  EXPECT_EQ(sw("SX_R000")->connections.count(), 0);
  EXPECT_EQ(static_cast<int>(bp("R000")->exclusive), 0);
  EXPECT_EQ(static_cast<int>(bp("R000")->stepsRunning), 0);
  EXPECT_EQ(bp("R000")->partId, "");
  EXPECT_EQ(bp("R000")->partState, GF_PARTITION_FREE);
  EXPECT_EQ(bp("R000")->reuseWeight, 0);
  EXPECT_TRUE(bp("R000")->onDrainList);
  EXPECT_EQ(wire("SX_R000>SX_R100")->partId, "");
  EXPECT_EQ(static_cast<int>(wire("SX_R000>SX_R100")->exclusive), 0);
}

// ---- the solution check ---------------------------------------------------------------------

TEST_F(GfAccounting, TheSolutionCheckNamesTheFirstComponentThatFails) {
  struct Case {
    const char* what;
    const char* extra;               // description lines
    // A plain function pointer takes only lambdas without captures, so the fixture is passed in as
    // an argument.
    void (*prepare)(GfAccounting&);  // bookings and marks
    // The virtual spaces tested. The same booking of R100 in space 1 refuses the box with 0 to 1
    // and is not seen with 0 to 0.
    int current, last;
    const char* reason;  // "" when the box is usable
  } cases[] = {
      {"free", "", nullptr, 0, 0, ""},
      {"BP down", "bp R100 state 1\n", nullptr, 0, 0, "BP \"R100\" is not UP (state=\"DOWN\").\n"},
      {"BP drained", "", [](GfAccounting& t) { t.bp("R000")->onDrainList = true; }, 0, 0,
       "BP \"R000\" is on drain list.\n"},
      {"BP busy now", "", [](GfAccounting& t) { t.bp("R000")->exclusive.setReal(1); }, 0, 1, "BP \"R000\" is busy.\n"},
      {"BP booked for the top dog", "", [](GfAccounting& t) { t.bp("R100")->exclusive.setChange(1, 1); }, 0, 1,
       "BP \"R100\" is set aside for top-dog.\n"},
      {"BP booked beyond the spaces tested", "", [](GfAccounting& t) { t.bp("R100")->exclusive.setChange(1, 1); }, 0, 0,
       ""},
      {"small partition on a BP", "", [](GfAccounting& t) { t.bp("R000")->stepsRunning.setReal(1); }, 0, 0,
       "BP \"R000\" is busy.\n"},
      {"wire busy", "", [](GfAccounting& t) { t.wire("SX_R000>SX_R100")->exclusive.setReal(1); }, 0, 0,
       "Wire \"SX_R000>SX_R100\" is busy.\n"},
      {"wire booked for the top dog", "", [](GfAccounting& t) { t.wire("SX_R000>SX_R100")->exclusive.setChange(1, 1); },
       0, 1, "Wire \"SX_R000>SX_R100\" is set aside for top-dog.\n"},
      {"wire down", "wire SX_R000>SX_R100 state 1\n", nullptr, 0, 0,
       "Wire \"SX_R000>SX_R100\" is not UP (state=\"DOWN\").\n"},
      {"switch down", "switch SX_R100 state 3\n", nullptr, 0, 0, "Switch \"SX_R100\" is not UP (state=\"ERROR\").\n"},
  };
  for (const Case& c : cases) {
    // A fresh load for each case keeps the bookings, drain marks and states of one case out of the
    // next.
    load(std::string("torus 2 2 1\n") + c.extra);
    if (c.prepare) c.prepare(*this);
    const std::vector<cmGfWire*>* line = &m_.wireIndexToWire_X[0][0];
    // The path along X from R000 through both switches into R100. The "switch down" case marks no
    // wire as down, so its refusal shows that the switches the wires touch are checked too.
    cmGfWiring x = wiring({true, true}, line, {"R000>SX_R000", "SX_R000>SX_R100", "SX_R100>R100"});
    VirtualSpaceScope spaces(c.current, c.last);
    CycleContext cycle;
    LogCapture log(kAllGf);
    // X takes both positions, Y the first of two and Z its only one, so the box is R000 and R100.
    // The result is 0 when it can be used and 1 when not, and a refusal adds exactly one reason.
    const int rc = m_.check_solution(x, wiring({true, false}), wiring({true}), &cycle);
    const bool usable = *c.reason == '\0';
    EXPECT_EQ(rc, usable ? 0 : 1) << c.what;
    EXPECT_EQ(reasons(cycle), usable ? std::vector<std::string>{} : std::vector<std::string>{c.reason}) << c.what;
    if (usable) {
      EXPECT_EQ(log.count("GF: check_solution BP(1, 0, 0)=\"R100\" can be used\n"), 1) << c.what;
      EXPECT_EQ(log.count("GF: check_solution Wire \"SX_R100>R100\" can be used\n"), 1) << c.what;
    }
  }
}

TEST_F(GfAccounting, TheSolutionCheckLogsWhyABPCannotBeUsed) {
  load("torus 2 1 1\nbp R100 state 1\n");
  // A value of 2 instead of 1 shows that the log prints the amount in use and not just a busy
  // flag.
  bp("R000")->exclusive.setReal(2);
  LogCapture log(kAllGf);
  // Without a CycleContext no reasons are collected, but the result and the log lines are the
  // same. The mask prints from position 0 on, so {true, false} appears as "10".
  EXPECT_EQ(m_.check_solution(wiring({true, false}), wiring({true}), wiring({true}), nullptr), 1);
  EXPECT_EQ(log.count("GF: check_solution wiringX = bp_mask: 10 wire_mask: \n"), 1);
  EXPECT_EQ(log.count("GF: check_solution BP(0, 0, 0)=\"R000\" has exclusiveVirt=2 so can not use it\n"), 1);
  // Moves the box to position 1 alone, so that the booked R000 plays no part and R100 is judged by
  // its state.
  EXPECT_EQ(m_.check_solution(wiring({false, true}), wiring({true}), wiring({true}), nullptr), 1);
  EXPECT_EQ(log.count("GF: check_solution BP(1, 0, 0)=\"R100\" is not UP (state=\"DOWN\")\n"), 1);
}

// ---- the requirement test -------------------------------------------------------------------

TEST_F(GfAccounting, AnExistingPartitionIsJudgedByItsStateThenItsComponents) {
  struct Case {
    const char* what;
    int state;
    // Whose partition it is: nobody's, that of the step being tested, or another step's.
    enum { NONE, OWN, OTHER } holder;
    bool future;
    int rc;
    std::vector<std::string> reasons;
  } cases[] = {
      {"its own, now", GF_PARTITION_READY, Case::OWN, false, 0, {}},
      {"its own, in the future",
       GF_PARTITION_READY,
       Case::OWN,
       true,
       1,
       {"BP \"R000\" is busy.\n", "BP \"R000\" of Partition \"GFP1\" is not available.\n"}},
      {"another step's",
       GF_PARTITION_READY,
       Case::OTHER,
       false,
       1,
       {"BP \"R000\" is busy.\n", "BP \"R000\" of Partition \"GFP1\" is not available.\n"}},
      {"freeing, no step",
       GF_PARTITION_DEALLOCATING,
       Case::NONE,
       false,
       1,
       {"partition \"GFP1\" is in \"DEALLOC\" state and step is being scheduled in FUTURE but Qorvane does not "
        "own this partition so it cannot be used.\n"}},
      {"in error",
       GF_PARTITION_ERROR,
       Case::OWN,
       false,
       1,
       {"partition \"GFP1\" is in \"ERROR\" state so it can not be used.\n"}},
      {"unknown state",
       9,
       Case::OWN,
       false,
       1,
       {"partition \"GFP1\" has unrecognizable state 9 and can not be used.\n"}},
  };
  for (const Case& c : cases) {
    load("torus 2 1 1\n");
    Part p(&m_);
    large(p.get(), "GFP1", {"R000", "R100"}, {"SX_R000>SX_R100"});
    // The error and unknown states refuse even the step that owns the partition and wants it now,
    // a combination that passes when READY. Their single reason names the state and no component,
    // though R000 is booked in those cases too.
    p->state = c.state;
    // Its components are booked for real, as the load books a partition in use.
    VirtualSpaceScope spaces(0, 0);
    m_.initializeRequirementsOnResources(nullptr);
    m_.increaseRequirementsOnResourcesBy(p.get());
    m_.decreaseRealResourcesByRequirements(nullptr, nullptr);
    // Drops the requirements just booked, so that the test below meets the real bookings only and
    // no pending amounts.
    m_.initializeRequirementsOnResources(nullptr);
    cmStep mine, other;
    if (c.holder == Case::OWN) {
      // Ownership is recorded on both sides, the step's partition and the partition's step. With
      // it the step may use components booked by its own partition now, but in the future the same
      // bookings refuse it as busy.
      mine.gfPartition(p.get());
      p->step = &mine;
    }
    if (c.holder == Case::OTHER) {
      other.gfPartition(p.get());
      p->step = &other;
    }
    CycleContext cycle;
    LogCapture log(kAllGf);
    EXPECT_EQ(m_.test_schedule_with_requirements(&mine, p.get(), c.future, &cycle), c.rc) << c.what;
    EXPECT_EQ(reasons(cycle), c.reasons) << c.what;
    if (c.state == GF_PARTITION_ERROR) {
      EXPECT_EQ(log.count("GF: test_schedule_with_requirements() - partition \"GFP1\" is in \"ERROR\" state so it can "
                          "not be used.. (cmGfMachine)\n"),
                1);
    }
    if (c.state == 9) {
      EXPECT_EQ(log.count("GF: ERROR in GfManager::return_codes cmGfMachine::test_schedule_with_requirements(cmStep*, "
                          "cmGfPartition*, bool): partition \"GFP1\" has unrecognizable state 9"),
                1);
    }
    // Takes the partition off both steps before they and the Part go out of scope at the end of
    // the round.
    mine.gfPartition(nullptr);
    other.gfPartition(nullptr);
  }
}

TEST_F(GfAccounting, ASmallPartitionIsRefusedByItsFirstBusyNodeCardAndReasonsAreListedOnce) {
  load("torus 1 1 1\n");
  Part p(&m_);
  small(p.get(), "GFP3", "R000", {"N00", "N01"});
  // Booked in space 1 only, hence the reason "set aside for top-dog" and not "busy". N00 is free,
  // so N01 is the first card to refuse.
  card("R000", "N01")->exclusive.setChange(1, 1);
  VirtualSpaceScope spaces(0, 1);
  CycleContext cycle;
  LogCapture log(kAllGf);
  EXPECT_EQ(m_.test_schedule_with_requirements(nullptr, p.get(), false, &cycle), 1);
  // The repeat uses the same context on purpose: its two reasons are not added again, while the
  // log line is written by each call and counts 2.
  EXPECT_EQ(m_.test_schedule_with_requirements(nullptr, p.get(), false, &cycle), 1);
  EXPECT_EQ(reasons(cycle),
            (std::vector<std::string>{"NodeCard \"N01\" of Quarter \"Q1\" BP \"R000\" is set aside for top-dog.\n",
                                      "NodeCard \"N01\" of BP \"R000\" of Partition \"GFP3\" is not available.\n"}));
  EXPECT_EQ(
      log.count("GF: test_schedule_with_requirements() - NodeCard \"N01\" of BP \"R000\" of Partition \"GFP3\" is "
                "not available.\n"),
      2);
  // A BP whose whole is booked by a large partition cannot take a small one either.
  card("R000", "N01")->exclusive.setChange(1, 0);
  bp("R000")->exclusive.setReal(1);
  // A new context, since the old one still holds the node card's reasons.
  CycleContext again;
  EXPECT_EQ(m_.test_schedule_with_requirements(nullptr, p.get(), false, &again), 1);
  EXPECT_EQ(reasons(again), (std::vector<std::string>{"BP \"R000\" is busy.\n",
                                                      "BP \"R000\" of Partition \"GFP3\" is not available.\n"}));
  // The BP's running small partitions do not stop another small one.
  bp("R000")->exclusive.setReal(0);
  // The same mark makes check_solution call a BP busy, because a box needs the BP whole. A small
  // partition needs only its cards and the BP's exclusive counter free.
  bp("R000")->stepsRunning.setReal(1);
  EXPECT_EQ(m_.test_schedule_with_requirements(nullptr, p.get(), false, nullptr), 0);
}

TEST_F(GfAccounting, AComponentThatIsNotUpRefusesThePartition) {
  load("torus 2 1 1\nswitch SX_R100 state 1\nnodecard R000 N00 state 2\n");
  Part big(&m_);
  large(big.get(), "GFP1", {"R000", "R100"}, {"SX_R000>SX_R100"});
  CycleContext cycle;
  LogCapture log(kAllGf);
  // Neither the BPs nor the wire is booked or marked down; the switch at the wire's end refuses
  // the partition. The state is written here as (state = DOWN), unlike the (state="DOWN") of
  // check_solution, so the texts expected are not interchangeable.
  EXPECT_EQ(m_.test_schedule_with_requirements(nullptr, big.get(), false, &cycle), 1);
  EXPECT_EQ(reasons(cycle),
            (std::vector<std::string>{"Switch \"SX_R100\" is not UP (state = DOWN).\n",
                                      "Wire \"SX_R000>SX_R100\" of Partition \"GFP1\" is not available.\n"}));
  // The large partition was only tested and never booked, so R000 is still free and the state of
  // card N00 alone decides.
  Part tiny(&m_);
  small(tiny.get(), "GFP2", "R000", {"N00"});
  EXPECT_EQ(m_.test_schedule_with_requirements(nullptr, tiny.get(), false, nullptr), 1);
  EXPECT_EQ(log.count("GF: test_schedule_with_requirements() - cmGfNodeCard is not UP at the moment (NodeCard=\"N00\" "
                      "state=\"MISSING\" of BP=\"R000\")\n"),
            1);
}

}  // namespace
