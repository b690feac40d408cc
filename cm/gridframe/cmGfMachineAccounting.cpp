// Resource accounting and the solution check of the Gridframe model: how the components, the
// partitions and the machine book the use of partitions (requirements, then virtual or real
// bookings), whether a box of BPs is free for a new partition, and whether an existing
// partition can serve a step.
//
// Every counter is a use counter (UseCount, connotation set). With a = max(requirement, 0),
// cur the current and last the last interfering virtual space, and changes at last + 1 made
// only where that space exists:
//   take in the virtual spaces       d[cur] += a, d[last+1] -= a
//   give back in the virtual spaces  d[cur] -= a, d[last+1] += a
//   take for real                    real += a,   d[last+1] -= a
//   give back for real               real -= a,   d[last+1] += a
// so a virtual booking changes spaces cur..last and a real one spaces 0..last.
#include <stdarg.h>

#include "cm/core/CmStep.h"
#include "cm/core/CycleContext.h"
#include "cm/gridframe/cmGfBP.h"
#include "cm/gridframe/cmGfMachine.h"
#include "cm/gridframe/cmGfNodeCard.h"
#include "cm/gridframe/cmGfPartition.h"
#include "cm/gridframe/cmGfQuarter.h"
#include "cm/gridframe/cmGfSwitch.h"
#include "cm/gridframe/cmGfWire.h"
#include "cm/gridframe/cmGfWiring.h"
#include "qvapi/log/dprintf.h"

namespace {

// Spelled out for the error logs, which print this text as the place where the message arose.
const char* const kTakeRealSignature =
    "GfManager::return_codes cmGfMachine::decreaseRealResourcesByRequirements(cmStep*, cmGfPartition*)";
const char* const kTestSignature =
    "GfManager::return_codes cmGfMachine::test_schedule_with_requirements(cmStep*, cmGfPartition*, bool)";

// ---- one counter ----------------------------------------------------------------------------

void initRequirement(UseCount& c) { c.setRequirement(0); }
// Nothing is clamped here. A decrease without a matching increase leaves the requirement below
// zero, and the booking formulas above then count it as zero.
void addRequirement(UseCount& c, int d) { c.setRequirement(c.requirement() + d); }
// With requirement 1, current space 0 and last interfering space 2, d[0] gains 1 and d[3] loses 1:
// spaces 0 to 2 read one higher and space 3 reads as before.
void takeVirtual(UseCount& c) { c.claimVirtual(c.requirement()); }
void giveVirtual(UseCount& c) { c.releaseVirtual(c.requirement()); }
void takeReal(UseCount& c) { c.claimReal(c.requirement()); }
// The amount and the last space are passed explicitly here, so the negative case is cut off by
// hand: a requirement of 2 gives back 2, a requirement of -1 gives back 0.
void giveReal(UseCount& c) {
  const int a = c.requirement() > 0 ? c.requirement() : 0;
  c.decreaseReal(a, ResourceAmountTime::get().lastInterferingVirtualSpace);
}
void clearFrom(UseCount& c, int space) { c.resetFrom(space); }
// The real amount and the changes per space are cleared separately. Dropping one of the two calls
// would let old use show through in later tests.
void resetCounter(UseCount& c) {
  c.setReal(0);
  c.resetFrom(0);
}

// The booking kinds the record forms share.
enum Booking { GIVE_VIRTUAL, TAKE_VIRTUAL, GIVE_REAL, TAKE_REAL };
// The amount is not a parameter: each kind reads the counter's own requirement, so requirements
// must be set before booking. A counter with requirement 0 comes out unchanged, which lets callers
// walk over more components than a partition uses.
void book(UseCount& c, Booking b) {
  switch (b) {
    case GIVE_VIRTUAL: giveVirtual(c); break;
    case TAKE_VIRTUAL: takeVirtual(c); break;
    case GIVE_REAL: giveReal(c); break;
    case TAKE_REAL: takeReal(c); break;
  }
}

// Both settings are looked up on each call and not kept, so a booking and the one meant to cancel
// it must run under the same settings.
int currentSpace() { return ResourceAmountTime::get().currentVirtualSpace; }
int lastSpace() { return ResourceAmountTime::get().lastInterferingVirtualSpace; }
// A component is set aside for the top dog (rather than busy) when it is free now but booked
// between now and the top dog's start.
bool topDogOnly(const UseCount& c) { return currentSpace() == 0 && lastSpace() > 0 && c.valueAt(0) == 0; }

// A reason in printf form, added to the cycle's reasons once; the text is returned for the log.
string reason(CycleContext* cycle, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Text beyond 1023 characters is cut off by vsnprintf, which still ends the buffer properly. A
// null cycle drops just the recording; the caller gets its text either way.
string reason(CycleContext* cycle, const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  string text(buf);
  if (cycle != nullptr) cycle->addReason(text);
  return text;
}

// A reason without its closing newline, for log lines that add their own ending.
string bare(const string& r) {
  // Strips trailing newlines one by one, so "Wire is busy.\n" becomes "Wire is busy." and an empty
  // text stays empty.
  int n = r.length();
  while (n > 0 && r[n - 1] == '\n') --n;
  return r.substr(0, n);
}

const char* bpStateText(int s) { return enum_to_string(static_cast<gf_bp_state_t>(s)); }
const char* wireStateText(int s) { return enum_to_string(static_cast<gf_wire_state_t>(s)); }
const char* switchStateText(int s) { return enum_to_string(static_cast<gf_switch_state_t>(s)); }
const char* cardStateText(int s) { return enum_to_string(static_cast<gf_node_card_state_t>(s)); }
const char* partStateText(int s) { return enum_to_string(static_cast<gf_partition_state_t>(s)); }

// Visits the cards in list order. The static_cast is unchecked, so the BP's list must hold
// cmGfNodeCard objects and not plain GfNodeCard ones.
template <class F>
void eachNodeCard(cmGfBP* bp, F f) {
  UiList<GfNodeCard>::cursor_t c = nullptr;
  while (GfNodeCard* n = bp->nodeCards.list().next(c)) f(static_cast<cmGfNodeCard*>(n));
}

// The switch at a wire's end, or null when the end is a BP or not linked.
cmGfSwitch* switchAt(Context* end) { return dynamic_cast<cmGfSwitch*>(end); }

}  // namespace

// ---- quarter ------------------------------------------------------------------------------------

void cmGfQuarter::initializeRequirementsOnResources() { initRequirement(stepsRunning); }
// One partition counts as one use of the quarter, however many of its node cards lie there;
// bpRequirement below relies on the same unit of 1.
void cmGfQuarter::increaseRequirementsOnResources() { addRequirement(stepsRunning, 1); }
void cmGfQuarter::decreaseRequirementsOnResources() { addRequirement(stepsRunning, -1); }
// Mind the direction of the names: increasing resources hands use back and lowers the use count,
// while decreasing them takes use and raises it. The node cards, wires, partitions and BPs below
// follow the same convention.
void cmGfQuarter::increaseVirtualResourcesByRequirements() { giveVirtual(stepsRunning); }
void cmGfQuarter::decreaseVirtualResourcesByRequirements() { takeVirtual(stepsRunning); }
void cmGfQuarter::increaseRealResourcesByRequirements() { giveReal(stepsRunning); }
void cmGfQuarter::decreaseRealResourcesByRequirements() { takeReal(stepsRunning); }
// Changes in spaces before the given one are kept, so a caller can drop later bookings while
// earlier ones stand.
void cmGfQuarter::initializeVirtualResourcesFromVirtualSpace(int space) { clearFrom(stepsRunning, space); }
void cmGfQuarter::cleanPartitionData() { resetCounter(stepsRunning); }

// ---- node card ----------------------------------------------------------------------------------

void cmGfNodeCard::initializeRequirementsOnResources() { initRequirement(exclusive); }
// The counter is called exclusive, but it still counts: two partitions asking for the same card
// bring the requirement to 2, and the test below refuses a card whose requirement is not 0.
void cmGfNodeCard::increaseRequirementsOnResources() { addRequirement(exclusive, 1); }
void cmGfNodeCard::decreaseRequirementsOnResources() { addRequirement(exclusive, -1); }
void cmGfNodeCard::increaseVirtualResourcesByRequirements() { giveVirtual(exclusive); }
void cmGfNodeCard::decreaseVirtualResourcesByRequirements() { takeVirtual(exclusive); }
void cmGfNodeCard::increaseRealResourcesByRequirements() { giveReal(exclusive); }
void cmGfNodeCard::decreaseRealResourcesByRequirements() { takeReal(exclusive); }
void cmGfNodeCard::initializeVirtualResourcesFromVirtualSpace(int space) { clearFrom(exclusive, space); }
// Beyond the counter this forgets the owner recorded by decreaseRealResourcesByRequirements of the
// machine, its state and the reuse weight, so nothing of an earlier cycle's partitions stays on
// the card.
void cmGfNodeCard::cleanPartitionData() {
  resetCounter(exclusive);
  partId = "";
  currentPartitionState(0);
  reuseWeight = 0;
}

// Tells whether a partition may use this card: 0 yes, 1 no. The hardware state comes first,
// because a card that is not up is unusable whatever its counter says.
int cmGfNodeCard::test_schedule_with_requirements(bool have, CycleContext* cycle) {
  if (state != GF_NODE_CARD_UP) {
    dprintfx(D_FULLDEBUG,
             "GF: test_schedule_with_requirements() - cmGfNodeCard is not UP at the moment (NodeCard=\"%s\" "
             "state=\"%s\" of BP=\"%s\")\n",
             id.c_str(), cardStateText(state), bpId.c_str());
    return 1;
  }
  const int virt = exclusive.virt();
  // A requirement already on the card refuses it even for the holder, while an existing booking is
  // forgiven when have is set. So requirement 0 with virt 1 passes with have and fails without it,
  // and requirement 1 fails in both cases.
  if (exclusive.requirement() == 0 && (have || virt == 0)) return 0;
  dprintfx(D_FULLDEBUG,
           "GF: test_schedule_with_requirements() - cmNodeCard::exclusive overbooked (NodeCard=%s BP=%s "
           "have_this_resource=%d exclusive_req=%d exclusive_virt=%d\n",
           id.c_str(), bpId.c_str(), have ? 1 : 0, exclusive.requirement(), virt);
  const char* q = enum_to_string(static_cast<gf_quarter_t>(quarter));
  // The outcome is 1 either way; this choice affects just the wording, telling a user whether the
  // card is in use now or held for a later start.
  if (topDogOnly(exclusive))
    reason(cycle, "NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is set aside for top-dog.\n", id.c_str(), q,
           bpId.c_str());
  else
    reason(cycle, "NodeCard \"%s\" of Quarter \"%s\" BP \"%s\" is busy.\n", id.c_str(), q, bpId.c_str());
  return 1;
}

// ---- switch -------------------------------------------------------------------------------------

void cmGfSwitch::cleanPartitionData() { connections.clearList(); }

// ---- wire ---------------------------------------------------------------------------------------

void cmGfWire::initializeRequirementsOnResources() { initRequirement(exclusive); }
// Wires are counted like node cards: one use for each partition that runs over them, with no split
// between small and large partitions.
void cmGfWire::increaseRequirementsOnResources() { addRequirement(exclusive, 1); }
void cmGfWire::decreaseRequirementsOnResources() { addRequirement(exclusive, -1); }
void cmGfWire::increaseVirtualResourcesByRequirements() { giveVirtual(exclusive); }
void cmGfWire::decreaseVirtualResourcesByRequirements() { takeVirtual(exclusive); }
void cmGfWire::increaseRealResourcesByRequirements() { giveReal(exclusive); }
void cmGfWire::decreaseRealResourcesByRequirements() { takeReal(exclusive); }
void cmGfWire::initializeVirtualResourcesFromVirtualSpace(int space) { clearFrom(exclusive, space); }
// Called for each wire by the machine's cleanPartitionData. The link to the two ends and the
// hardware state are left alone, since they describe the cabling and not its use.
void cmGfWire::cleanPartitionData() {
  resetCounter(exclusive);
  partId = "";
  currentPartitionState(0);
  reuseWeight = 0;
}

// The test for a wire in a box meant for a new partition. There is no have argument, because a
// partition that does not exist yet cannot already hold the wire; requirements are not looked at
// either, just bookings and states.
int cmGfWire::check_solution(CycleContext* cycle) {
  const int virt = exclusive.virt();
  if (virt > 0) {
    dprintfx(D_FULLDEBUG, "GF: check_solution Wire \"%s\" has exclusiveVirt=%d\n", id.c_str(), virt);
    if (topDogOnly(exclusive))
      reason(cycle, "Wire \"%s\" is set aside for top-dog.\n", id.c_str());
    else
      reason(cycle, "Wire \"%s\" is busy.\n", id.c_str());
    return 1;
  }
  if (state != GF_WIRE_UP) {
    dprintfx(D_FULLDEBUG, "GF: check_solution Wire \"%s\" is not UP (state=\"%s\")\n", id.c_str(),
             wireStateText(state));
    reason(cycle, "Wire \"%s\" is not UP (state=\"%s\").\n", id.c_str(), wireStateText(state));
    return 1;
  }
  // An end that is a BP or not linked gives null here and is skipped. The switches are checked
  // through their wires because the solution check has no separate pass over switches, so a switch
  // that is down shows up as an unusable wire.
  for (cmGfSwitch* s : {switchAt(from), switchAt(to)})
    if (s != nullptr && s->state != GF_SWITCH_UP) {
      dprintfx(D_FULLDEBUG, "GF: check_solution Switch \"%s\" is not UP (state=\"%s\")\n", s->id.c_str(),
               switchStateText(s->state));
      reason(cycle, "Switch \"%s\" is not UP (state=\"%s\").\n", s->id.c_str(), switchStateText(s->state));
      return 1;
    }
  dprintfx(D_FULLDEBUG, "GF: check_solution Wire \"%s\" can be used\n", id.c_str());
  return 0;
}

// The test for a wire of an existing partition. It differs from check_solution in two ways: an
// outstanding requirement refuses the wire, and a booking is overlooked when have says it is the
// partition's own.
int cmGfWire::test_schedule_with_requirements(bool have, CycleContext* cycle) {
  const int virt = exclusive.virt();
  // With have set and requirement 0, a wire with virt 1 goes on to the state checks; without have
  // the same wire is refused here.
  if (exclusive.requirement() != 0 || (!have && virt != 0)) {
    dprintfx(
        D_FULLDEBUG,
        "GF: test_schedule_with_requirements() - cmGfWire::exclusive overbooked (Wire=\"%s\" have_this_resource=%d "
        "exclusive_req=%d exclusive_virt=%d\n",
        id.c_str(), have ? 1 : 0, exclusive.requirement(), virt);
    if (topDogOnly(exclusive))
      reason(cycle, "Wire \"%s\" is set aside for top-dog.\n", id.c_str());
    else
      reason(cycle, "Wire \"%s\" is busy.\n", id.c_str());
    return 1;
  }
  if (state != GF_WIRE_UP) {
    dprintfx(D_FULLDEBUG, "GF: test_schedule_with_requirements() - cmGfWire is not UP (Wire=\"%s\" state=\"%s\"\n",
             id.c_str(), wireStateText(state));
    reason(cycle, "Wire \"%s\" is not UP (state = %s).\n", id.c_str(), wireStateText(state));
    return 1;
  }
  // The state checks apply to a holder too: have excuses a booking, but not a switch that has gone
  // down since.
  for (cmGfSwitch* s : {switchAt(from), switchAt(to)})
    if (s != nullptr && s->state != GF_SWITCH_UP) {
      dprintfx(D_FULLDEBUG,
               "GF: test_schedule_with_requirements() - cmGfSwitch is not UP (Switch=\"%s\" state=\"%s\"\n",
               s->id.c_str(), switchStateText(s->state));
      reason(cycle, "Switch \"%s\" is not UP (state = %s).\n", s->id.c_str(), switchStateText(s->state));
      return 1;
    }
  return 0;
}

// ---- partition ----------------------------------------------------------------------------------

void cmGfPartition::initializeRequirementsOnResources() { initRequirement(exclusive); }
// This counter stands for the partition as a whole, apart from its BPs and wires. The machine's
// methods move it together with theirs, so the three have to be kept in step.
void cmGfPartition::increaseRequirementsOnResources() { addRequirement(exclusive, 1); }
void cmGfPartition::decreaseRequirementsOnResources() { addRequirement(exclusive, -1); }
void cmGfPartition::increaseVirtualResourcesByRequirements() { giveVirtual(exclusive); }
void cmGfPartition::decreaseVirtualResourcesByRequirements() { takeVirtual(exclusive); }
void cmGfPartition::increaseRealResourcesByRequirements() { giveReal(exclusive); }
void cmGfPartition::decreaseRealResourcesByRequirements() { takeReal(exclusive); }
void cmGfPartition::initializeVirtualResourcesFromVirtualSpace(int space) { clearFrom(exclusive, space); }

// Looks at the partition's own counter and nothing else. Its state, BPs and wires are judged by
// the machine's method of the same name.
int cmGfPartition::test_schedule_with_requirements(bool have, CycleContext* cycle) {
  const int virt = exclusive.virt();
  if (exclusive.requirement() == 0 && (have || virt == 0)) return 0;
  dprintfx(D_FULLDEBUG,
           "GF: test_schedule_with_requirements() - cmGfPartition::exclusive overbooked (Partition=\"%s\" "
           "have_this_resource=%d exclusive_req=%d exclusive_virt=%d\n",
           id.c_str(), have ? 1 : 0, exclusive.requirement(), virt);
  if (topDogOnly(exclusive))
    reason(cycle, "Partition \"%s\" is set aside for top-dog.\n", id.c_str());
  else
    reason(cycle, "Partition \"%s\" is busy.\n", id.c_str());
  return 1;
}

// ---- BP -----------------------------------------------------------------------------------------

void cmGfBP::initializeRequirementsOnResources() {
  // Resets the cards and quarters as well as the BP's two counters, so what small partitions asked
  // for is cleared along with the demands of large ones.
  initRequirement(exclusive);
  initRequirement(stepsRunning);
  eachNodeCard(this, [](cmGfNodeCard* n) { n->initializeRequirementsOnResources(); });
  for (cmGfQuarter& q : quarters) q.initializeRequirementsOnResources();
}

namespace {
// A small partition's requirement on its BP: its node cards, the quarter of its first node
// card, the BP's stepsRunning; a large one's: both BP counters.
void bpRequirement(cmGfBP* bp, cmGfPartition* p, int d) {
  // A small partition leaves the BP's exclusive counter alone, so several can share a BP. Two
  // small ones on a BP give exclusive 0 and stepsRunning 2; one large partition gives 1 and 1.
  if (p != nullptr && p->smallPartition) {
    for (cmGfNodeCard* n : p->nodeCards) addRequirement(n->exclusive, d);
    // The quarter is charged once, through the first card, however many cards the partition has.
    // With no cards, or a card not linked to its quarter, this part is left out and the BP's
    // stepsRunning still moves.
    if (!p->nodeCards.empty() && p->nodeCards.front()->quarterRecord != nullptr)
      addRequirement(p->nodeCards.front()->quarterRecord->stepsRunning, d);
    addRequirement(bp->stepsRunning, d);
    return;
  }
  // A null partition also ends up here and is counted like a large one.
  addRequirement(bp->exclusive, d);
  addRequirement(bp->stepsRunning, d);
}

// A booking on a BP: with no partition everything the BP holds, for a large partition its two
// counters, for a small one its node cards and the BP's quarters, then the two counters.
void bpBooking(cmGfBP* bp, cmGfPartition* p, Booking b) {
  // Passing null is the broad form: each card, each quarter and both BP counters are booked by
  // their own requirements. Parts that no partition asked for hold requirement 0 and do not
  // change.
  if (p == nullptr) {
    eachNodeCard(bp, [b](cmGfNodeCard* n) { book(n->exclusive, b); });
    for (cmGfQuarter& q : bp->quarters) book(q.stepsRunning, b);
  } else if (p->smallPartition) {
    for (cmGfNodeCard* n : p->nodeCards) book(n->exclusive, b);
    // All quarters are walked although bpRequirement charged one of them; the others contribute
    // their own requirement, which is 0 unless another partition put it there.
    for (cmGfQuarter& q : bp->quarters) book(q.stepsRunning, b);
  }
  // Reached in all three cases. For a small partition alone on the BP the exclusive requirement is
  // 0, so this line changes nothing and the next one books the running step.
  book(bp->exclusive, b);
  book(bp->stepsRunning, b);
}
}  // namespace

// The two requirement forms differ in the sign alone, so taking off p's demand undoes adding it,
// provided p's node cards and their quarter links have not changed in between.
void cmGfBP::increaseRequirementsOnResources(cmGfPartition* p) { bpRequirement(this, p, 1); }
void cmGfBP::decreaseRequirementsOnResources(cmGfPartition* p) { bpRequirement(this, p, -1); }
void cmGfBP::increaseVirtualResourcesByRequirements(cmGfPartition* p) { bpBooking(this, p, GIVE_VIRTUAL); }
void cmGfBP::decreaseVirtualResourcesByRequirements(cmGfPartition* p) { bpBooking(this, p, TAKE_VIRTUAL); }
void cmGfBP::increaseRealResourcesByRequirements(cmGfPartition* p) { bpBooking(this, p, GIVE_REAL); }
void cmGfBP::decreaseRealResourcesByRequirements(cmGfPartition* p) { bpBooking(this, p, TAKE_REAL); }

// Cards and quarters have to be cleared with the BP's counters. Otherwise a small partition would
// be refused over a card booking that the BP itself no longer shows.
void cmGfBP::initializeVirtualResourcesFromVirtualSpace(int space) {
  eachNodeCard(this, [space](cmGfNodeCard* n) { n->initializeVirtualResourcesFromVirtualSpace(space); });
  for (cmGfQuarter& q : quarters) q.initializeVirtualResourcesFromVirtualSpace(space);
  clearFrom(exclusive, space);
  clearFrom(stepsRunning, space);
}

// Cleans the cards and quarters before the BP's own record. The hardware state and the drain flag
// stay, as they do not come from partitions.
void cmGfBP::cleanPartitionData() {
  eachNodeCard(this, [](cmGfNodeCard* n) { n->cleanPartitionData(); });
  for (cmGfQuarter& q : quarters) q.cleanPartitionData();
  resetCounter(exclusive);
  resetCounter(stepsRunning);
  partId = "";
  currentPartitionState(0);
  reuseWeight = 0;
}

// Decides whether partition p may use this BP, where p may be null. State and drain list are
// checked before the counters and are not excused by have, so even a partition that holds the BP
// loses it once the BP is down or draining.
int cmGfBP::test_schedule_with_requirements(cmGfPartition* p, bool have, CycleContext* cycle) {
  if (state != GF_BP_UP) {
    dprintfx(D_FULLDEBUG, "GF: test_schedule_with_requirements() - cmGfBP is not UP (BP=\"%s\" state=\"%s\")\n",
             id.c_str(), bpStateText(state));
    reason(cycle, "BP %s is not UP (state=%s).\n", id.c_str(), bpStateText(state));
    return 1;
  }
  const string partition = p != nullptr ? p->id : string("");
  if (onDrainList) {
    dprintfx(D_FULLDEBUG,
             "gf: test_schedule_with_requirements() - BP \"%s\" is on drain list so partition \"%s\" can not be used\n",
             id.c_str(), partition.c_str());
    reason(cycle, "BP \"%s\" is on drain list.\n", id.c_str());
    return 1;
  }
  // A null partition is judged by the stricter rules of a large one.
  const bool small = p != nullptr && p->smallPartition;
  const int exclusiveVirt = exclusive.virt();
  const int runningVirt = stepsRunning.virt();
  // Small partitions share a BP, so its running steps do not stand in their way, while a large
  // partition's exclusive use does. With exclusive 0 and stepsRunning 2, a small partition passes
  // here; a large one without have is refused.
  const bool required = exclusive.requirement() != 0 || (!small && stepsRunning.requirement() > 0);
  const bool booked = exclusiveVirt != 0 || (!small && runningVirt > 0);
  // As for cards and wires, have excuses bookings but not requirements.
  if (!required && (have || !booked)) return 0;
  dprintfx(D_FULLDEBUG,
           "gf: test_schedule_with_requirements() - cmGfBP::exclusive overbooked (BP=\"%s\" have_this_resource=%d "
           "exclusive_req=%d exclusive_virtual=%d steps_running_req=%d steps_running_virtual=%d small_partition=%d)\n",
           id.c_str(), have ? 1 : 0, exclusive.requirement(), exclusiveVirt, stepsRunning.requirement(), runningVirt,
           small ? 1 : 0);
  // For a large partition both counters must be free in space 0 before the BP counts as set aside.
  // If a small partition's step runs there now, the BP is reported as busy, even when exclusive by
  // itself is free.
  const bool topDog = topDogOnly(exclusive) && (small || stepsRunning.valueAt(0) == 0);
  if (topDog)
    reason(cycle, "BP \"%s\" is set aside for top-dog.\n", id.c_str());
  else
    reason(cycle, "BP \"%s\" is busy.\n", id.c_str());
  return 1;
}

// ---- machine ------------------------------------------------------------------------------------

namespace {
// The cast to cmGfBP is unchecked and depends on the base's list being filled with that type. The
// base must be named explicitly, because plain bps means the array by position, which is null
// while the machine is empty.
template <class F>
void eachBP(cmGfMachine* m, F f) {
  UiList<GfBP>::cursor_t c = nullptr;
  while (GfBP* b = m->GfMachine::bps.list().next(c)) f(static_cast<cmGfBP*>(b));
}
template <class F>
void eachWire(cmGfMachine* m, F f) {
  UiList<GfWire>::cursor_t c = nullptr;
  while (GfWire* w = m->wires.list().next(c)) f(static_cast<cmGfWire*>(w));
}
// Used for cleaning partition data; bookings have no walk over switches, since a switch's use is
// recorded as port connections and not in a counter.
template <class F>
void eachSwitch(cmGfMachine* m, F f) {
  UiList<GfSwitch>::cursor_t c = nullptr;
  while (GfSwitch* s = m->switches.list().next(c)) f(static_cast<cmGfSwitch*>(s));
}

// A release may give up the last reference to a partition, so the list is emptied at once and no
// pointer in it is used afterwards.
void releaseReferenced(std::vector<cmGfPartition*>& list) {
  for (cmGfPartition* q : list) q->rel_ref("cmGfMachine::referencedPartitions");
  list.clear();
}
}  // namespace

int cmGfMachine::initializeRequirementsOnResources(cmGfPartition* p) {
  if (p != nullptr) {
    // This resets the whole BP and not just p's share: requirements that other partitions placed
    // on the same BP, its cards or its quarters are gone too.
    for (cmGfBP* b : p->bps) b->initializeRequirementsOnResources();
    for (cmGfWire* w : p->wires) w->initializeRequirementsOnResources();
    p->initializeRequirementsOnResources();
  } else {
    eachBP(this, [](cmGfBP* b) { b->initializeRequirementsOnResources(); });
    eachWire(this, [](cmGfWire* w) { w->initializeRequirementsOnResources(); });
    // Calling an empty std::function throws, so a machine without a partition manager, such as one
    // that never had the walk set, skips this step.
    if (forEachManagedPartition)
      forEachManagedPartition([](cmGfPartition* q) { q->initializeRequirementsOnResources(); });
  }
  // Done in both forms, so even the call for a single partition empties the whole list. Partitions
  // needed for a later booking must be added again with increaseRequirementsOnResourcesBy.
  releaseReferenced(referencedPartitions);
  return 0;
}

int cmGfMachine::increaseRequirementsOnResourcesBy(cmGfPartition* p) {
  if (p == nullptr) return 0;
  for (cmGfBP* b : p->bps) b->increaseRequirementsOnResources(p);
  for (cmGfWire* w : p->wires) w->increaseRequirementsOnResources();
  p->increaseRequirementsOnResources();
  // The reference keeps p alive until the list is released, because the booking methods reach p
  // later through this pointer.
  p->get_ref("cmGfMachine::referencedPartitions");
  referencedPartitions.push_back(p);
  return 0;
}

// Leaves p in referencedPartitions. After one increase and one decrease its requirement is 1 - 1 =
// 0, so a later walk over the list books nothing for p, and the reference is released with the
// others.
int cmGfMachine::decreaseRequirementsOnResourcesBy(cmGfPartition* p) {
  if (p == nullptr) return 0;
  for (cmGfBP* b : p->bps) b->decreaseRequirementsOnResources(p);
  for (cmGfWire* w : p->wires) w->decreaseRequirementsOnResources();
  p->decreaseRequirementsOnResources();
  return 0;
}

int cmGfMachine::increaseVirtualResourcesByRequirements(cmGfPartition* p) {
  if (p != nullptr) {
    // Null and not p goes down to the BP, so all its cards and quarters are booked by their
    // requirements, those of other partitions on that BP included.
    for (cmGfBP* b : p->bps) b->increaseVirtualResourcesByRequirements(nullptr);
    for (cmGfWire* w : p->wires) w->increaseVirtualResourcesByRequirements();
    p->increaseVirtualResourcesByRequirements();
    return 0;
  }
  eachBP(this, [](cmGfBP* b) { b->increaseVirtualResourcesByRequirements(nullptr); });
  eachWire(this, [](cmGfWire* w) { w->increaseVirtualResourcesByRequirements(); });
  // Partitions are reached through the list and not through the manager's table, so the ones
  // booked here are those added by increaseRequirementsOnResourcesBy since the last release.
  for (cmGfPartition* q : referencedPartitions) q->increaseVirtualResourcesByRequirements();
  return 0;
}

// The exact counterpart of the method above: taking and giving back cancel out as long as the
// requirements and the two virtual-space settings stay the same between the calls. Requirements
// and references are kept, so that the pair can be used for a trial.
int cmGfMachine::decreaseVirtualResourcesByRequirements(cmGfPartition* p) {
  if (p != nullptr) {
    for (cmGfBP* b : p->bps) b->decreaseVirtualResourcesByRequirements(nullptr);
    for (cmGfWire* w : p->wires) w->decreaseVirtualResourcesByRequirements();
    p->decreaseVirtualResourcesByRequirements();
    return 0;
  }
  eachBP(this, [](cmGfBP* b) { b->decreaseVirtualResourcesByRequirements(nullptr); });
  eachWire(this, [](cmGfWire* w) { w->decreaseVirtualResourcesByRequirements(); });
  for (cmGfPartition* q : referencedPartitions) q->decreaseVirtualResourcesByRequirements();
  return 0;
}

// The first block gives back p's BPs and wires but not p's own counter. That happens in the walk
// over the list, so p has to have been added with increaseRequirementsOnResourcesBy beforehand.
int cmGfMachine::increaseRealResourcesByRequirements(cmGfPartition* p) {
  if (p != nullptr) {
    for (cmGfBP* b : p->bps) b->increaseRealResourcesByRequirements(p);
    for (cmGfWire* w : p->wires) w->increaseRealResourcesByRequirements();
  }
  for (cmGfPartition* q : referencedPartitions) q->increaseRealResourcesByRequirements();
  releaseReferenced(referencedPartitions);
  return 0;
}

// Commits the placement: counters first, then the partition's name and state on the components,
// then the references go. The requirements themselves are not reset here, so they need clearing
// before the next placement is added up.
int cmGfMachine::decreaseRealResourcesByRequirements(cmStep* s, cmGfPartition* p) {
  if (p != nullptr) {
    for (cmGfBP* b : p->bps) b->decreaseRealResourcesByRequirements(nullptr);
    for (cmGfWire* w : p->wires) w->decreaseRealResourcesByRequirements();
    // test_schedule_with_requirements reads this field later: a ready partition with a step
    // recorded counts as held just for that step.
    p->step = s;
  } else {
    eachBP(this, [](cmGfBP* b) { b->decreaseRealResourcesByRequirements(nullptr); });
    eachWire(this, [](cmGfWire* w) { w->decreaseRealResourcesByRequirements(); });
  }
  for (cmGfPartition* q : referencedPartitions) {
    UiList<GfSwitch>::cursor_t c = nullptr;
    while (GfSwitch* setting = q->switches.list().next(c)) {
      // The partition carries its own switch records, which describe settings. They are matched by
      // id to the machine's switches, where the connections have to appear.
      cmGfSwitch** found = switchesByName.find(setting->id);
      if (found == nullptr) {
        dprintfx(D_ALWAYS, "GF: ERROR in %s: switch \"%s\" of partition \"%s\" not found in hash\n", kTakeRealSignature,
                 setting->id.c_str(), q->id.c_str());
        // An unknown switch is logged and left out; the partition's other switches, its components
        // and its counter are still handled.
        continue;
      }
      cmGfSwitch* m = *found;
      UiList<GfPortConnection>::cursor_t cc = nullptr;
      while (GfPortConnection* pc = setting->connections.list().next(cc)) {
        GfPortConnection* same = nullptr;
        UiList<GfPortConnection>::cursor_t mc = nullptr;
        // A connection is identified by its pair of ports. If the machine's switch has 1 to 2 and
        // the partition sets 1 to 2 and 3 to 4, the first is found and relabelled and the second
        // is added, so no pair is entered twice.
        while (GfPortConnection* x = m->connections.list().next(mc))
          if (x->toPort == pc->toPort && x->fromPort == pc->fromPort) {
            same = x;
            break;
          }
        if (same == nullptr) {
          same = new GfPortConnection();
          same->toPort = pc->toPort;
          same->fromPort = pc->fromPort;
          UiList<GfPortConnection>::cursor_t at = nullptr;
          m->connections.insert_last(same, at);
        }
        // An existing connection is taken over: the partition named on it before is replaced.
        same->partId = pc->partId;
        same->partState = pc->partState;
      }
    }
    // A small partition marks its node cards and not the BP, since the BP may be shared and a
    // single name on it would stand for the whole. A large one marks the BPs.
    if (q->smallPartition) {
      for (cmGfNodeCard* n : q->nodeCards) {
        n->partId = q->id;
        n->partState = q->state;
      }
    } else {
      for (cmGfBP* b : q->bps) {
        b->partId = q->id;
        b->partState = q->state;
      }
    }
    for (cmGfWire* w : q->wires) {
      w->partId = q->id;
      w->partState = q->state;
    }
    // The partition's own counter is taken here for p and the others alike, which is why the block
    // for p above leaves it out.
    q->decreaseRealResourcesByRequirements();
  }
  releaseReferenced(referencedPartitions);
  return 0;
}

// Resets bookings from the given space on over the whole model. Managed partitions are included,
// as their own counters would otherwise still show bookings that their BPs and wires have lost.
int cmGfMachine::initializeVirtualResourcesFromVirtualSpace(int space) {
  eachBP(this, [space](cmGfBP* b) { b->initializeVirtualResourcesFromVirtualSpace(space); });
  eachWire(this, [space](cmGfWire* w) { w->initializeVirtualResourcesFromVirtualSpace(space); });
  if (forEachManagedPartition)
    forEachManagedPartition([space](cmGfPartition* q) { q->initializeVirtualResourcesFromVirtualSpace(space); });
  return 0;
}

// Covers the hardware side alone; the partitions' own counters are not touched. Each BP passes the
// call on to its cards and quarters, so they need no walk here.
int cmGfMachine::cleanPartitionData() {
  eachBP(this, [](cmGfBP* b) { b->cleanPartitionData(); });
  eachSwitch(this, [](cmGfSwitch* s) { s->cleanPartitionData(); });
  eachWire(this, [](cmGfWire* w) { w->cleanPartitionData(); });
  return 0;
}

namespace {
// Turns a mask into the positions that are set, in rising order: {1, 0, 1, 1} gives {0, 2, 3}. An
// empty mask gives an empty list, and the loops built on it then run zero times.
std::vector<int> setBits(const std::vector<bool>& mask) {
  std::vector<int> out;
  for (size_t i = 0; i < mask.size(); ++i)
    if (mask[i]) out.push_back(static_cast<int>(i));
  return out;
}

}  // namespace

// The box is the product of the three masks: x positions {0, 1}, y {0} and z {2, 3} make four BPs.
// BPs are tested before wires and the search stops at the first failure, so at most one reason is
// added per call.
int cmGfMachine::check_solution(const cmGfWiring& wx, const cmGfWiring& wy, const cmGfWiring& wz, CycleContext* cycle) {
  // The flag is asked first because toString would build the three texts even when the log drops
  // them.
  if (dprintf_flag_is_set(D_FULLDEBUG)) {
    dprintfx(D_FULLDEBUG, "GF: check_solution wiringX = %s\n", wx.toString().c_str());
    dprintfx(D_FULLDEBUG, "GF: check_solution wiringY = %s\n", wy.toString().c_str());
    dprintfx(D_FULLDEBUG, "GF: check_solution wiringZ = %s\n", wz.toString().c_str());
  }
  // A machine without tables, a position outside it or a position with no BP gives 1 without a
  // reason, since there is no component to name.
  if (bps == nullptr) return 1;
  const std::vector<int> xs = setBits(wx.bp_mask), ys = setBits(wy.bp_mask), zs = setBits(wz.bp_mask);
  for (int x : xs)
    for (int y : ys)
      for (int z : zs) {
        // The bounds check has to come before the index is computed. With X=4 and Y=2, position
        // (4, 0, 0) would give index 4, which is the BP at (0, 1, 0).
        if (!insideMachine(Size3D{x, y, z})) return 1;
        cmGfBP* bp = bps[positionIndex(x, y, z)];
        if (bp == nullptr) return 1;
        const char* name = bp->id.c_str();
        if (bp->state != GF_BP_UP) {
          dprintfx(D_FULLDEBUG, "GF: check_solution BP(%d, %d, %d)=\"%s\" is not UP (state=\"%s\")\n", x, y, z, name,
                   bpStateText(bp->state));
          reason(cycle, "BP \"%s\" is not UP (state=\"%s\").\n", name, bpStateText(bp->state));
          return 1;
        }
        if (bp->onDrainList) {
          dprintfx(D_FULLDEBUG, "GF: check_solution BP(%d, %d, %d)=\"%s\" is drained so can not use it\n", x, y, z,
                   name);
          reason(cycle, "BP \"%s\" is on drain list.\n", name);
          return 1;
        }
        // The box is for a partition taking whole BPs, so both counters must be clear. A BP that
        // serves a small partition can have exclusive 0 and still fails on stepsRunning below.
        const int exclusiveVirt = bp->exclusive.virt();
        if (exclusiveVirt > 0) {
          dprintfx(D_FULLDEBUG, "GF: check_solution BP(%d, %d, %d)=\"%s\" has exclusiveVirt=%d so can not use it\n", x,
                   y, z, name, exclusiveVirt);
          // The booking is known to exist by now. If the current space shows no use, it must lie
          // in a later one, and the BP is reported as set aside and not as busy.
          if (bp->exclusive.valueAt(currentSpace()) <= 0)
            reason(cycle, "BP \"%s\" is set aside for top-dog.\n", name);
          else
            reason(cycle, "BP \"%s\" is busy.\n", name);
          return 1;
        }
        const int runningVirt = bp->stepsRunning.virt();
        if (runningVirt > 0) {
          dprintfx(D_FULLDEBUG, "GF: check_solution BP(%d, %d, %d)=\"%s\" has stepsRunningVirt=%d so can not use it\n",
                   x, y, z, name, runningVirt);
          if (bp->stepsRunning.valueAt(currentSpace()) <= 0)
            reason(cycle, "BP \"%s\" is set aside for top-dog.\n", name);
          else
            reason(cycle, "BP \"%s\" is busy.\n", name);
          return 1;
        }
        dprintfx(D_FULLDEBUG, "GF: check_solution BP(%d, %d, %d)=\"%s\" can be used\n", x, y, z, name);
      }

  // The wires of every line the box spans, by the wirings' indices.
  auto lineFails = [cycle](const std::vector<cmGfWire*>& line, const std::vector<int>& indices) {
    for (int k : indices) {
      // Indices are checked against each line, because they were found on the line through
      // position 0 and are applied here to other lines.
      if (k < 0 || k >= static_cast<int>(line.size()) || line[k] == nullptr) continue;
      if (line[k]->check_solution(cycle) != 0) return true;
    }
    return false;
  };
  // A wiring's indices serve all lines of its dimension, as the lines are cabled alike. For x
  // positions {0, 1} and y {0}, the Z wires are tested on the two lines [0][0] and [1][0]. The
  // indices are absent in a machine loaded at level 2, and then no wires are tested.
  if (wireIndexToWire_Z != nullptr)
    for (int x : xs)
      for (int y : ys)
        if (lineFails(wireIndexToWire_Z[x][y], wz.wireIndices)) return 1;
  if (wireIndexToWire_Y != nullptr)
    for (int x : xs)
      for (int z : zs)
        if (lineFails(wireIndexToWire_Y[x][z], wy.wireIndices)) return 1;
  if (wireIndexToWire_X != nullptr)
    for (int y : ys)
      for (int z : zs)
        if (lineFails(wireIndexToWire_X[y][z], wx.wireIndices)) return 1;
  return 0;
}

// Judges an existing partition in two stages: its state decides whether current bookings on its
// parts may be excused (have), then its cards, BPs and wires are tested with that answer. The
// first part that fails ends the test, adding its own reason where it has one and then one naming
// the partition.
int cmGfMachine::test_schedule_with_requirements(cmStep* s, cmGfPartition* p, bool future, CycleContext* cycle) {
  if (p == nullptr) return 1;
  auto logged = [](const string& r) {
    dprintfx(D_NEGOTIATE, "GF: test_schedule_with_requirements() - %s\n", bare(r).c_str());
  };
  bool have = false;
  switch (p->state) {
    case GF_PARTITION_FREE: have = false; break;
    // A ready partition already holds its components, so their bookings do not count against a
    // step that may reuse it: either no step is recorded on it, or the step asking is the one
    // assigned to it.
    case GF_PARTITION_READY: have = p->step == nullptr || (s != nullptr && s->gfPartition() == p); break;
    case GF_PARTITION_CONFIGURING:
    case GF_PARTITION_BUSY:
    case GF_PARTITION_DEALLOCATING:
      // Without a recorded step the partition is refused outright. With one it goes on like a free
      // partition: have stays false, so existing bookings on its parts refuse it.
      if (p->step == nullptr) {
        logged(reason(cycle,
                      "partition \"%s\" is in \"%s\" state and step is being scheduled in FUTURE but Qorvane does not "
                      "own this partition so it cannot be used.\n",
                      p->id.c_str(), partStateText(p->state)));
        return 1;
      }
      have = false;
      break;
    case GF_PARTITION_ERROR:
    case GF_PARTITION_NAV: {
      const string r = reason(cycle, "partition \"%s\" is in \"%s\" state so it can not be used.\n", p->id.c_str(),
                              partStateText(p->state));
      dprintfx(D_NEGOTIATE, "GF: test_schedule_with_requirements() - %s. (cmGfMachine)\n", bare(r).c_str());
      return 1;
    }
    // The state is a plain integer and may hold a value outside the cases above; the number itself
    // is reported because there is no name to print.
    default: {
      const string r =
          reason(cycle, "partition \"%s\" has unrecognizable state %d and can not be used.\n", p->id.c_str(), p->state);
      dprintfx(D_ALWAYS, "GF: ERROR in %s: %s", kTestSignature, r.c_str());
      return 1;
    }
  }
  // For a future start, holding the parts now is no advantage: a ready partition that would pass
  // with bookings on its own BPs must find them unbooked in the spaces tested.
  if (future) have = false;

  for (cmGfBP* b : p->bps) {
    // For a small partition the cards are where conflicts with its neighbours show, since the BP
    // test ignores running steps in that case. Cards go first, so the reason names the card.
    if (p->smallPartition)
      for (cmGfNodeCard* n : p->nodeCards)
        if (n->test_schedule_with_requirements(have, cycle) != 0) {
          logged(reason(cycle, "NodeCard \"%s\" of BP \"%s\" of Partition \"%s\" is not available.\n", n->id.c_str(),
                        n->bpId.c_str(), p->id.c_str()));
          return 1;
        }
    // Large partitions come straight here, and the BP's two counters answer for all the cards on
    // it.
    if (b->test_schedule_with_requirements(p, have, cycle) != 0) {
      logged(reason(cycle, "BP \"%s\" of Partition \"%s\" is not available.\n", b->id.c_str(), p->id.c_str()));
      return 1;
    }
  }
  // Wires are tested last, with the same have, so a partition without wires passes once its BPs
  // do.
  for (cmGfWire* w : p->wires)
    if (w->test_schedule_with_requirements(have, cycle) != 0) {
      logged(reason(cycle, "Wire \"%s\" of Partition \"%s\" is not available.\n", w->id.c_str(), p->id.c_str()));
      return 1;
    }
  return 0;
}
