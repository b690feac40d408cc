/*
 * Checks which attributes of a machine record go on the wire under a given route word, and which
 * of them a decode stores in the record it lands in. Most tests fill a record, encode it to bytes,
 * then either list the attribute numbers in those bytes or decode them into a new or an existing
 * record. The route word belongs to the stream and is not part of the bytes, so a test can encode
 * under one word and decode under another. The last test checks the attribute table itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "qvapi/base/RouteWord.h"
#include "qvapi/element/ElementTestUtil.h"
#include "qvapi/element/SimpleElements.h"
#include "qvapi/element/Spec.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/stream/MemoryStream.h"

namespace {

using element_test::hex;

// The startd's way of keeping change bits: every setter marks its attribute.
struct MarkingMachine : QvMachine {
  // The setters reach this hook, so filling a MarkingMachine also sets change bits. The same calls
  // on a plain QvMachine leave the bits clear, which the delta test relies on for its "nothing
  // changed" case.
  void attributeChanged(int spec) override { setChangebit(spec); }
};

// Gives the tests one well-filled record whose values they expect by number. No manager is set
// here, which is why a full encoding is expected to hold two entries fewer than the attribute
// table.
void fill(QvMachine& m) {
  m.setName("node7.example.com");
  m.set_architecture("x86_64");
  m.set_opsys("Linux");
  m.set_cpus(16);
  m.set_total_real_memory(1LL << 36);
  m.set_load_average(1.25);
  m.set_hierarchical_level_delay(0.5);
  m.set_startd_state("Running");
  m.append_feature("fast");
  m.append_feature("gpu");
  m.append_pool(4);
  m.append_step("h.3.0");
  m.set_reservation_list({string("h.1.r"), string("h.2.r")});
  m.set_schedd_counts(9, 2, 6, 1);
  // Six different numbers, so a getter wired to the wrong position shows up: pending jobs must
  // read back 1, starting jobs 2, and so on up to completed jobs 6.
  m.set_schedd_state_counts(1, 2, 3, 4, 5, 6);
  m.set_policy_texts(2, "START = (LoadAvg < 2)", "SUSPEND = F", "CONTINUE = T", "VACATE = F", "KILL = F");
  m.set_run_class_views({{string("small"), 2, 1, 0}, {string("big"), 4, 0, 2}});
  m.set_last_update(1700000000);
  m.set_reservation_permitted(1);
  m.set_startd_runs_here(0);
  string error;
  m.setResourceStatement("ConsumableCpus(4) ConsumableMemory(1024)", error);
  // The statement above has to be set first, because it creates the resources. Index 1 is
  // ConsumableMemory, the second one named; taking 256 of its 1024 makes the total and the
  // remainder differ, so the round trip can tell them apart.
  m.resources().at(1)->consume(256, string("h.3.0"));
  m.set_drained_classes({string("small")});
}

// The scope puts the word on the stream before route runs, since the word selects the attributes
// to send. The bytes are copied out because the stream ends with this function.
std::vector<char> encodeUnder(QvMachine& m, unsigned word) {
  MemoryStream s;
  RouteWordScope scope(s, word);
  EXPECT_EQ(m.route(s), 1);
  return std::vector<char>(s.bytes(), s.bytes() + s.size());
}

// The specification numbers of an encoded machine, in wire order.
std::vector<int> specsOf(const std::vector<char>& bytes) {
  MemoryStream in(bytes.data(), static_cast<int>(bytes.size()));
  int t = 0, sub = 0;
  // A record starts with its general type and its sub type. Pairs of attribute number and payload
  // follow, and the number 0 closes the list.
  EXPECT_TRUE(in.route(t) && in.route(sub));
  EXPECT_EQ(t, QV_CONTEXT);
  EXPECT_EQ(sub, QV_QvMachine);
  std::vector<int> specs;
  for (;;) {
    int spec = -1;
    if (!in.route(spec) || spec == 0) break;
    specs.push_back(spec);
    // The payload has to be decoded even though nobody wants it: the next attribute number starts
    // only where this element ends.
    if (Element::route_decode(in) == nullptr) {  // the payload, read and dropped
      ADD_FAILURE() << "payload of " << spec;
      break;
    }
  }
  return specs;
}

// Passing a null element makes route_decode build a new record, where other tests pass an existing
// one to be updated in place. Returns null when decoding fails; otherwise the caller takes a
// reference with get_ref and gives it back with rel_ref.
QvMachine* decode(const std::vector<char>& bytes) {
  MemoryStream in(bytes.data(), static_cast<int>(bytes.size()));
  Element* e = nullptr;
  if (!Element::route_decode(in, e)) return nullptr;
  EXPECT_EQ(e->sub_type(), QV_QvMachine);
  return static_cast<QvMachine*>(e);
}

TEST(QvMachineRouting, DispatchRoundTripKeepsEveryAttribute) {
  QvMachine m;
  fill(m);
  // This is not one of the report words, so the whole record is sent and not just one daemon's
  // share.
  const std::vector<char> bytes = encodeUnder(m, 0x22000000u);
  QvMachine* back = decode(bytes);
  ASSERT_NE(back, nullptr);
  back->get_ref("test");
  EXPECT_EQ(back->name(), "node7.example.com");
  EXPECT_EQ(back->architecture(), "x86_64");
  EXPECT_EQ(back->cpus(), 16);
  EXPECT_EQ(back->totalRealMemory(), 1LL << 36);
  EXPECT_EQ(back->loadAverage(), 1.25);
  EXPECT_EQ(back->features().size(), 2u);
  EXPECT_EQ(back->pools(), std::vector<int>{4});
  EXPECT_EQ(back->get_reservation_list().size(), 2u);
  EXPECT_EQ(back->scheddIdleJobs(), 6);
  EXPECT_EQ(back->scheddPendingJobs(), 1);
  EXPECT_EQ(back->scheddStartingJobs(), 2);
  EXPECT_EQ(back->scheddUnexpandedJobs(), 3);
  EXPECT_EQ(back->scheddRemovedJobs(), 4);
  EXPECT_EQ(back->scheddRemovePendingJobs(), 5);
  EXPECT_EQ(back->scheddCompletedJobs(), 6);
  EXPECT_EQ(back->prestartedStarters(), 2);
  EXPECT_EQ(std::string(back->startExpr().c_str()), "START = (LoadAvg < 2)");
  EXPECT_EQ(std::string(back->killExpr().c_str()), "KILL = F");
  EXPECT_EQ(back->lastUpdate(), 1700000000);
  EXPECT_EQ(back->reservationPermitted(), 1);
  EXPECT_EQ(back->startdRunsHere(), 0);
  const std::vector<QvMachine::RunClassView> classes = back->runClassViews();
  ASSERT_EQ(classes.size(), 2u);
  EXPECT_EQ(std::string(classes[1].name.c_str()), "big");
  EXPECT_EQ(classes[0].slots, 2);
  EXPECT_EQ(classes[0].inUse, 1);
  EXPECT_EQ(classes[1].flags, 2);
  // The resources come back with their totals and what is left of them.
  ASSERT_EQ(back->resources().size(), 2);
  EXPECT_EQ(std::string(back->resources().at(1)->name().c_str()), "ConsumableMemory");
  EXPECT_EQ(back->resources().at(1)->total(), 1024u);
  // 1024 in total less the 256 that fill consumed leaves 768. Nothing was taken from the CPUs, so
  // all 4 are still there.
  EXPECT_EQ(back->resources().at(1)->availableNow(0), 768u);
  EXPECT_EQ(back->resources().at(0)->availableNow(0), 4u);
  // Every attribute came back: the copy encodes to the same bytes.
  const std::vector<char> again = encodeUnder(*back, 0x22000000u);
  // The getters above cover only some attributes; comparing bytes also covers the others, such as
  // the step list. Hex text keeps a mismatch readable in the test output.
  EXPECT_EQ(hex(again.data(), static_cast<int>(again.size())), hex(bytes.data(), static_cast<int>(bytes.size())));
  // Every row went out, and the absent managers did not.
  std::vector<int> specs = specsOf(bytes);
  EXPECT_EQ(specs.size(), QvMachine::attributeRows().size() - 2);
  EXPECT_EQ(std::count(specs.begin(), specs.end(), static_cast<int>(QVM_CPU_MANAGER)), 0);
  back->rel_ref("test");
}

// The values set by fill must not go out here, since a plain QvMachine does not mark them. Only
// the change bits count: marking 25138, 25006, 25010 sends 25006, 25010, 25138, and marking 25031
// twice sends it once.
TEST(QvMachineRouting, MachineDeltaCarriesExactlyTheChangedAttributesInBitOrder) {
  struct Case {
    const char* what;
    std::vector<int> marked;
    std::vector<int> sent;
  } cases[] = {
      {"nothing changed", {}, {}},
      {"out of order", {25138, 25006, 25010}, {25006, 25010, 25138}},
      {"first and last", {25160, 25001}, {25001, 25160}},
      {"marked twice", {25031, 25031}, {25031}},
  };
  for (const Case& c : cases) {
    QvMachine m;
    fill(m);
    for (int spec : c.marked) ASSERT_EQ(m.setChangebit(spec), 0) << spec;
    EXPECT_EQ(specsOf(encodeUnder(m, routeWord(kOriginStartd, kOriginNegotiator, tx::StartdInfo))), c.sent) << c.what;
  }
}

// A schedd's report carries its name and its own figures, nothing the startd reports, both
// through the collector (19) and as the command (23); other mode-0x23 words send the record.
TEST(QvMachineRouting, TheScheddsReportCarriesTheScheddsFiguresOnly) {
  // The vectors are compared position by position, so this list fixes the wire order as well as
  // the contents. QVM_SCHEDD_STATE is expected although fill does not call set_schedd_state.
  const std::vector<int> schedd = {QVM_NAME,
                                   QVM_SCHEDD_STATE,
                                   QVM_SCHEDD_TOTAL_JOBS,
                                   QVM_SCHEDD_RUNNING_JOBS,
                                   QVM_SCHEDD_IDLE_JOBS,
                                   QVM_SCHEDD_HELD_JOBS,
                                   QVM_SCHEDD_PENDING_JOBS,
                                   QVM_SCHEDD_STARTING_JOBS,
                                   QVM_SCHEDD_UNEXPANDED_JOBS,
                                   QVM_SCHEDD_REMOVED_JOBS,
                                   QVM_SCHEDD_REMOVE_PENDING_JOBS,
                                   QVM_SCHEDD_COMPLETED_JOBS,
                                   QVM_STARTD_RUNS_HERE};
  for (unsigned word : {QvMachine::kScheddReportWord, QvMachine::kScheddCommandWord}) {
    // A marking record is the harder case: the startd's attributes set by fill are marked as
    // changed too, and must still stay out of the schedd's report.
    MarkingMachine m;
    fill(m);
    EXPECT_EQ(specsOf(encodeUnder(m, word)), schedd) << std::hex << word;
  }
  QvMachine m;
  fill(m);
  EXPECT_EQ(specsOf(encodeUnder(m, routeWord(kOriginSchedd, kOriginNegotiator, tx::SendAllJobs))).size(),
            QvMachine::attributeRows().size() - 2);
}

// Decoding into a record under a report's word sets what that report's sender owns and reads
// the rest off the stream without storing it; the attributes after a dropped one still land.
TEST(QvMachineRouting, AReportDecodesOnlyWhatItsSenderOwns) {
  struct Case {
    const char* what;
    unsigned word;
    bool scheddFigures;  // the decode sets the schedd's figures
    bool startdFigures;  // ... and the startd's
  } cases[] = {
      {"schedd report (19)", QvMachine::kScheddReportWord, true, false},
      {"schedd command (23)", QvMachine::kScheddCommandWord, true, false},
      {"startd report (20)", QvMachine::kStartdReportWord, false, true},
      {"any other word", 0x22000000u, true, true},
  };
  for (const Case& c : cases) {
    QvMachine sent;
    fill(sent);
    // fill leaves the schedd state alone, and a new record reads 0. Sending 1 makes it visible
    // whether the decode stored it.
    sent.set_schedd_state(1);
    // Every attribute, as a sender that routes its whole record writes it.
    const std::vector<char> bytes = encodeUnder(sent, 0x22000000u);
    // The live record starts with values unlike the sent ones, so kept and overwritten can be told
    // apart: cpus is 2 here against 16 sent, total jobs 1 against 9.
    QvMachine live("node7.example.com");
    live.set_architecture("ppc");
    live.set_opsys("AIX");
    live.set_cpus(2);
    live.set_startd_state("Idle");
    live.set_schedd_counts(1, 0, 1, 0);
    MemoryStream in(bytes.data(), static_cast<int>(bytes.size()));
    // The word must be on the stream before decoding starts, because it decides which attributes
    // are stored. The bytes are the same in each case.
    in.setRouteWord(c.word);
    Element* self = &live;
    ASSERT_EQ(Element::route_decode(in, self), 1) << c.what;
    EXPECT_EQ(std::string(live.architecture().c_str()), c.startdFigures ? "x86_64" : "ppc") << c.what;
    EXPECT_EQ(std::string(live.opsys().c_str()), c.startdFigures ? "Linux" : "AIX") << c.what;
    EXPECT_EQ(live.cpus(), c.startdFigures ? 16 : 2) << c.what;
    EXPECT_EQ(std::string(live.startdState().c_str()), c.startdFigures ? "Running" : "Idle") << c.what;
    EXPECT_EQ(live.features().size(), c.startdFigures ? 2u : 0u) << c.what;
    EXPECT_EQ(live.scheddTotalJobs(), c.scheddFigures ? 9 : 1) << c.what;
    EXPECT_EQ(live.scheddIdleJobs(), c.scheddFigures ? 6 : 1) << c.what;
    EXPECT_EQ(live.scheddState(), c.scheddFigures ? 1 : 0) << c.what;
    EXPECT_EQ(live.scheddCompletedJobs(), c.scheddFigures ? 6 : 0) << c.what;
    // Whether a startd runs there is the schedd's to say, from the machine's configuration.
    EXPECT_EQ(live.startdRunsHere(), c.scheddFigures ? 0 : 1) << c.what;
    // Only the query's own form replaces the resources: a daemon's report never touches the
    // accounting of the record it lands in.
    const bool report = c.word == QvMachine::kScheddReportWord || c.word == QvMachine::kScheddCommandWord ||
                        c.word == QvMachine::kStartdReportWord;
    EXPECT_EQ(live.resources().size(), report ? 0 : 2) << c.what;
  }
}

// Resource amounts that do not match the names are refused, not taken by position.
TEST(QvMachineRouting, ResourceAmountsMustMatchTheNames) {
  QvMachine m("n");
  Element* names = Element::allocate_array(QV_STRING, std::vector<string>{string("a"), string("b")});
  Element* amounts = Element::allocate_array(QV_INT64, std::vector<int64_t>{5});
  // The names go in first because the amounts are matched against them. Two names and one amount
  // disagree, so the second insert returns -1 and resource "a" keeps total 0 instead of taking the
  // 5.
  EXPECT_EQ(m.do_insert(QVM_RESOURCE_NAMES, names), 0);
  EXPECT_EQ(m.do_insert(QVM_RESOURCE_TOTALS, amounts), -1);
  EXPECT_EQ(m.resources().at(0)->total(), 0u);
  // The test still owns both elements after do_insert, the accepted one as well as the refused
  // one, and has to free them itself.
  names->deallocate();
  amounts->deallocate();
}

// The startd's report carries its drained run classes; the negotiator's live record takes
// them, a schedd's report cannot set them, and a later report lists the classes still drained.
TEST(QvMachineRouting, TheStartdsReportCarriesItsDrainedClasses) {
  // Builds a new marking record on each call, so a report holds only what is set here: the load
  // average and the drained classes.
  auto report = [](const std::vector<string>& drained, unsigned word) {
    MarkingMachine m;
    m.set_load_average(0.5);
    m.set_drained_classes(drained);
    return encodeUnder(m, word);
  };
  const std::vector<string> ab = {string("A"), string("B")};
  EXPECT_EQ(specsOf(report(ab, QvMachine::kStartdReportWord)),
            (std::vector<int>{QVM_LOAD_AVERAGE, QVM_DRAINED_CLASSES}));
  QvMachine live("node7.example.com");
  auto decodeInto = [&](const std::vector<char>& bytes, unsigned word) {
    MemoryStream in(bytes.data(), static_cast<int>(bytes.size()));
    in.setRouteWord(word);
    Element* self = &live;
    return Element::route_decode(in, self);
  };
  ASSERT_EQ(decodeInto(report(ab, QvMachine::kStartdReportWord), QvMachine::kStartdReportWord), 1);
  EXPECT_EQ(live.drainedClasses(), ab);
  // Encoding under the full-record word puts the empty class list into the bytes. Under the
  // schedd's word it would be left out, and the decode would have nothing to refuse.
  ASSERT_EQ(decodeInto(report({}, 0x22000000u), QvMachine::kScheddReportWord), 1);
  EXPECT_EQ(live.drainedClasses(), ab) << "a schedd's report does not resume classes";
  // The list is replaced, not merged: A was drained before and is gone after a report that names
  // only B.
  ASSERT_EQ(decodeInto(report({string("B")}, QvMachine::kStartdReportWord), QvMachine::kStartdReportWord), 1);
  EXPECT_EQ(live.drainedClasses(), std::vector<string>{string("B")});
  // An empty list must still travel as a value. If it were skipped, live would keep B drained.
  ASSERT_EQ(decodeInto(report({}, QvMachine::kStartdReportWord), QvMachine::kStartdReportWord), 1);
  EXPECT_TRUE(live.drainedClasses().empty());
}

TEST(QvMachineRouting, SettersOfAMarkingRecordDriveTheDelta) {
  MarkingMachine m;
  m.set_load_average(3.0);
  m.set_cpus(4);
  m.append_feature("x");
  m.append_feature("x");  // a duplicate changes nothing but still marks nothing new
  // The order follows the attribute numbers, not the setter calls: the load average (25016) was
  // set first but goes out after the cpus (25010).
  EXPECT_EQ(specsOf(encodeUnder(m, routeWord(kOriginStartd, kOriginNegotiator, tx::StartdInfo))),
            (std::vector<int>{25010, 25016, 25031}));

  // The delta merges into an existing record: only the sent attributes change.
  QvMachine target;
  target.set_architecture("ppc");
  target.set_cpus(1);
  // Encoding does not clear the change bits, so this second encoding carries the same three
  // attributes. They stay set until resetChangebits.
  std::vector<char> bytes = encodeUnder(m, routeWord(kOriginStartd, kOriginNegotiator, tx::StartdInfo));
  MemoryStream in(bytes.data(), static_cast<int>(bytes.size()));
  Element* e = &target;
  ASSERT_EQ(Element::route_decode(in, e), 1);
  EXPECT_EQ(target.cpus(), 4);
  EXPECT_EQ(target.loadAverage(), 3.0);
  EXPECT_EQ(target.architecture(), "ppc");

  m.resetChangebits();
  EXPECT_TRUE(specsOf(encodeUnder(m, routeWord(kOriginStartd, kOriginNegotiator, tx::StartdInfo))).empty());
}

TEST(QvMachineRouting, AdapterRoutingSendsTheAdapterListOnly) {
  QvMachine m;
  fill(m);
  // fill adds no adapters, so the list attribute is sent even when there is nothing to put in it.
  EXPECT_EQ(specsOf(encodeUnder(m, routeWord(kOriginStartd, kOriginNegotiator, tx::SendAllAdapters))),
            std::vector<int>{25003});
}

TEST(QvMachineRouting, ChangeBitsOnlyForMachineAttributes) {
  QvMachine m;
  struct Case {
    int spec;
    int rc;
  };
  // A peer's number may be anything: the extremes are "not ours" too, with no overflow.
  const Case cases[] = {{25000, -1}, {25001, 0},  {25047, -1}, {25158, -1},   {25161, 0},
                        {25162, -1}, {22001, -1}, {25159, 0},  {INT_MIN, -1}, {INT_MAX, -1}};
  // 25000 and 25162 lie just outside the accepted numbers, while 25047 and 25158 are refused
  // although they lie between accepted ones. A refused number must also read as unchanged.
  for (const Case& c : cases) {
    EXPECT_EQ(m.setChangebit(c.spec), c.rc) << c.spec;
    EXPECT_EQ(m.isChanged(c.spec), c.rc == 0 ? 1 : 0) << c.spec;
  }
  // Only 25001, 25161 and 25159 were accepted, so a refused number that still set a bit would
  // raise this count.
  EXPECT_EQ(m.changebits().count(), 3);
}

TEST(QvMachineRouting, WrongElementTypeFailsTheDecode) {
  // 25010 (cpus) carrying a string.
  MemoryStream out;
  int t = QV_CONTEXT, sub = QV_QvMachine, spec = 25010, end = 0;
  StringElement bad(string("sixteen"));
  // Writes the message by hand in wire order, with the closing 0, so that the string payload is
  // the only thing wrong with it.
  ASSERT_TRUE(out.route(t) && out.route(sub) && out.route(spec) && bad.route(out) && out.route(end));
  MemoryStream in(out.bytes(), out.size());
  QvMachine target;
  target.set_cpus(2);
  Element* e = &target;
  EXPECT_EQ(Element::route_decode(in, e), 0);
  // The failed decode must leave the old value in place, not a zero or a half-converted string.
  EXPECT_EQ(target.cpus(), 2);
}

TEST(QvMachineRouting, ManagersTravelWhenPresent) {
  struct Manager : Context {
    int sub_type() const override { return 123; }
  };
  // The maker is registered before the first decode, because both specsOf and decode have to build
  // an object of sub type 123 from the stream.
  element_test::FactoryScope scope(123, []() -> Context* { return new Manager; });
  QvMachine m;
  m.setCpuManager(new Manager);
  std::vector<char> bytes = encodeUnder(m, 0x22000000u);
  std::vector<int> specs = specsOf(bytes);
  EXPECT_EQ(std::count(specs.begin(), specs.end(), static_cast<int>(QVM_CPU_MANAGER)), 1);
  // The two managers travel independently: setting one does not bring an entry for the other.
  EXPECT_EQ(std::count(specs.begin(), specs.end(), static_cast<int>(QVM_MCM_MANAGER)), 0);
  QvMachine* back = decode(bytes);
  ASSERT_NE(back, nullptr);
  back->get_ref("test");
  ASSERT_NE(back->cpuManager(), nullptr);
  EXPECT_EQ(back->cpuManager()->display_ref(), 1);  // the machine's own reference only
  EXPECT_EQ(back->mcmManager(), nullptr);
  back->rel_ref("test");
}

TEST(QvMachineRows, TableIsOrderedInRangeAndAgreesWithTheSharedTable) {
  const auto& rows = QvMachine::attributeRows();
  // Starting one below the first number lets the first row be kFirstSpec itself. Requiring each
  // number to exceed the last also rules out duplicates, and the upper limit keeps each row within
  // the range of change bits.
  int last = QvMachine::kFirstSpec - 1;
  for (const SpecRow* r : rows) {
    EXPECT_GT(r->number, last);
    EXPECT_LT(r->number, QvMachine::kFirstSpec + QvMachine::kChangeBits);
    EXPECT_EQ(r->owner, QV_QvMachine);
    last = r->number;
  }
  // Numbers the shared table names keep the same name here.
  for (const SpecRow* shared : Spec::rowsOf(QV_QvMachine)) {
    const char* mine = QvMachine::attributeName(shared->number);
    ASSERT_NE(mine, nullptr) << shared->number;
    EXPECT_STREQ(mine, shared->name) << shared->number;
  }
}

}  // namespace
