// Every record class of the shared data model survives a DISPATCH routing whole: each class
// is filled with values that differ from its defaults, routed through a memory stream, and
// the decoded record must encode to the same bytes.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <memory>
#include <string>

#include "qvapi/base/RouteWord.h"
#include "qvapi/model/CkptParms.h"
#include "qvapi/model/CkptUpdateData.h"
#include "qvapi/model/ClusterFile.h"
#include "qvapi/model/ClusterInfo.h"
#include "qvapi/model/FairShareData.h"
#include "qvapi/model/GangSchedulingMatrix.h"
#include "qvapi/model/HierarchicalCommunique.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/ModelTestUtil.h"
#include "qvapi/model/PerfData.h"
#include "qvapi/model/Reservation.h"
#include "qvapi/model/ReturnData.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/Task.h"
#include "qvapi/model/parms/CtlParms.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/model/parms/QvBindParms.h"
#include "qvapi/model/parms/QvCancelParms.h"
#include "qvapi/model/parms/QvChangeReservationParms.h"
#include "qvapi/model/parms/QvFairShareParms.h"
#include "qvapi/model/parms/QvFavorjobParms.h"
#include "qvapi/model/parms/QvFavoruserParms.h"
#include "qvapi/model/parms/QvHoldParms.h"
#include "qvapi/model/parms/QvMakeReservationParms.h"
#include "qvapi/model/parms/QvModifyParms.h"
#include "qvapi/model/parms/QvMoveJobParms.h"
#include "qvapi/model/parms/QvPreemptParms.h"
#include "qvapi/model/parms/QvPrioParms.h"
#include "qvapi/model/parms/QvRemoveReservationParms.h"
#include "qvapi/model/parms/StartParms.h"
#include "qvapi/element/SimpleElements.h"
#include "qvapi/stream/MemoryStream.h"

namespace {

// encoded() and the round trips both use this word, so the two sides of a byte comparison are made
// under the same routing.
constexpr unsigned kDispatch = 0x22000000u;

using model_test::Filler;

// Copies the bytes out by length, so zero bytes inside them are kept and the result outlives the
// stream. The route() call takes the pointer by reference, hence the named variable e.
std::string encoded(ModelContext& c) {
  MemoryStream out;
  RouteWordScope scope(out, kDispatch);
  Element* e = &c;
  EXPECT_TRUE(out.route(e));
  return std::string(out.bytes(), static_cast<size_t>(out.size()));
}

// make returns a record that nobody holds yet; each test takes a reference at once and releases it
// when done. The name serves only to label a failure.
struct RecordCase {
  const char* name;
  std::function<ModelContext*()> make;
};

// Three tests walk this table: the round trip, the row-by-row encode comparison and assignFrom().
// A class added here must therefore accept the filler's values when it decodes them, and must
// encode differently once it is filled.
const RecordCase kRecords[] = {
    {"Reservation", [] { return new Reservation; }},
    {"FairShareData", [] { return new FairShareData; }},
    {"CkptParms", [] { return new CkptParms; }},
    {"CkptUpdateData", [] { return new CkptUpdateData; }},
    {"NodeSchedule", [] { return new NodeSchedule; }},
    {"TimeSlice", [] { return new TimeSlice; }},
    {"GangSchedulingMatrixCancellation", [] { return new GangSchedulingMatrixCancellation; }},
    {"HierarchicalCommunique", [] { return new HierarchicalCommunique; }},
    {"ClusterInfo", [] { return new ClusterInfo; }},
    {"ClusterFile", [] { return new ClusterFile; }},
    {"RemoteCmdParms", [] { return new RemoteCmdParms; }},
    {"ReturnData", [] { return new ReturnData; }},
    {"QJobReturnData", [] { return new QJobReturnData; }},
    {"QgfReturnData", [] { return new QgfReturnData; }},
    {"QclassReturnData", [] { return new QclassReturnData; }},
    {"ModifyReturnData", [] { return new ModifyReturnData; }},
    {"CkptReturnData", [] { return new CkptReturnData; }},
    {"ScheddPerfData", [] { return new ScheddPerfData; }},
    {"StartdPerfData", [] { return new StartdPerfData; }},
    {"WlmStat", [] { return new WlmStat; }},
    {"QueryParms", [] { return new QueryParms; }},
    {"QvPrioParms", [] { return new QvPrioParms; }},
    {"QvCancelParms", [] { return new QvCancelParms; }},
    {"QvHoldParms", [] { return new QvHoldParms; }},
    {"QvFavorjobParms", [] { return new QvFavorjobParms; }},
    {"QvFavoruserParms", [] { return new QvFavoruserParms; }},
    {"QvMoveJobParms", [] { return new QvMoveJobParms; }},
    {"QvPreemptParms", [] { return new QvPreemptParms; }},
    {"QvModifyParms", [] { return new QvModifyParms; }},
    {"StartParms", [] { return new StartParms; }},
    {"CtlParms", [] { return new CtlParms; }},
    {"QvMakeReservationParms", [] { return new QvMakeReservationParms; }},
    {"QvChangeReservationParms", [] { return new QvChangeReservationParms; }},
    {"QvRemoveReservationParms", [] { return new QvRemoveReservationParms; }},
    {"QvBindParms", [] { return new QvBindParms; }},
    {"QvFairShareParms", [] { return new QvFairShareParms; }},
};

TEST(ModelRecords, EveryClassRoundTripsUnderDispatch) {
  for (const RecordCase& c : kRecords) {
    SCOPED_TRACE(c.name);
    ModelContext* rec = c.make();
    rec->get_ref("test");
    const std::string blank = encoded(*rec);
    // The filler skips references and lists, so this test covers a class's simple and embedded
    // fields and not its contained records.
    Filler fill;
    rec->visitFields(fill);
    const std::string full = encoded(*rec);
    // Filling must change the wire form, or the comparison below would prove nothing.
    EXPECT_NE(full, blank);
    // roundTrip() hands over one reference, released below. The null check is an ASSERT because
    // back is used right after it.
    ModelContext* back = model_test::roundTrip(*rec, kDispatch);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->sub_type(), rec->sub_type());
    // Comparing a second encoding covers every attribute that was sent, without a comparison
    // written per class. An attribute this routing leaves out is in neither string, so nothing is
    // proved about it here.
    EXPECT_EQ(encoded(*back), full);
    back->rel_ref("test");
    rec->rel_ref("test");
  }
}

TEST(ModelRecords, CommandParametersCarryTheirRemoteRoutingData) {
  QvCancelParms p;
  // The record lives on the stack. Its reference is held and not released, so that balanced
  // references taken on it elsewhere cannot bring the count down to zero.
  p.get_ref("test");
  p.setUserName(string("alice"));
  p.setUid(501);
  auto* remote = new RemoteCmdParms;
  remote->origClusterName = "east";
  remote->socketPort = 9605;
  p.setRemoteCmdParms(remote);
  QvCancelParms* back = model_test::roundTrip(p, kDispatch);
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back->getUserName().c_str(), "alice");
  EXPECT_EQ(back->getUid(), 501);
  // Checked before the nested fields are read: the contained record must have come across, not
  // just the simple attributes of the command.
  ASSERT_NE(back->remoteCmdParms(), nullptr);
  EXPECT_STREQ(back->remoteCmdParms()->origClusterName.c_str(), "east");
  EXPECT_EQ(back->remoteCmdParms()->socketPort, 9605);
  back->rel_ref("test");
}

// Of the plain numbers checked here only flags starts at 0; the others start at -1 or, for rc, at
// 1. Zero-filling one of these records would therefore not equal constructing it.
TEST(ModelRecords, FreshRecordsHoldTheirDocumentedStartValues) {
  RemoteCmdParms r;
  EXPECT_EQ(r.socketPort, -1);
  EXPECT_EQ(r.queryNumber, -1);
  ReturnData d;
  EXPECT_EQ(d.rc, 1);
  EXPECT_EQ(d.socketport, -1);
  EXPECT_EQ(d.cmd, -1);
  EXPECT_EQ(d.flags, 0);
  QueryParms q;
  for (int s : q.selectors) EXPECT_EQ(s, -1);
  CtlParms ctl;
  EXPECT_FALSE(ctl.allClasses());
  // The word in the class list is what turns allClasses() on: with an empty list it answers false,
  // with this one entry true.
  ctl.classList.push_back(string("allclasses"));
  EXPECT_TRUE(ctl.allClasses());
}

// The shared lookups know these numbers only once ModelSpec::registerRows() has run. The test does
// not call it and so also depends on the registration at start-up.
TEST(ModelRecords, ModelAndSharedTablesNameTheModelsNumbers) {
  EXPECT_STREQ(specification_name(QV_SPEC_RES_ID), "reservation_id");
  EXPECT_STREQ(specification_name(QV_SPEC_RCP_ORIG_CLUSTER), "OrigClusterName");
  EXPECT_STREQ(specification_name(QV_SPEC_CRED_USER), "user_name");
  EXPECT_EQ(Spec::rangeOwner(QV_SPEC_CKU_EVENT), QV_CkptUpdateData);
  // The element layer's own rows keep their names.
  EXPECT_STREQ(specification_name(108001), "table_name");
}

// The wire form as it is defined: the class's rows in number order, each one the route
// class and the data filter allow sent as fetch(row) answers it, absent records left out,
// then the end mark. encode() must write exactly this, however it finds the values.
std::string rowByRow(ModelContext& c, unsigned word, RouteFilter* filter) {
  MemoryStream out;
  RouteWordScope scope(out, word);
  // A record opens with its element type and its class number, before the first pair. Both go
  // through variables because route() takes a reference, which it writes to when decoding.
  int type = QV_CONTEXT, sub = c.sub_type();
  EXPECT_TRUE(out.route(type) && out.route(sub));
  const RouteClass rc = Spec::routeClassOf(static_cast<int>(word));
  for (const SpecRow* row : c.modelRows()) {
    // The route class is tested before the filter, so a key row is still left out when its flags
    // do not allow this routing.
    if (!Spec::flagsAllow(row->flags, rc)) continue;
    // MODEL_KEY rows pass whatever the filter says. Any other row needs its number to be allowed.
    if (filter != nullptr && (row->flags & MODEL_KEY) == 0 && !filter->allowsSpecification(row->number)) continue;
    Element* e = c.fetch(row->number);
    // The number is written only after a value is known to exist, so a reader never meets a number
    // with no element behind it.
    if (e == nullptr) continue;
    // A contained record is put to the filter a second time, as a record. The key flag gives no
    // exemption from this check.
    if (filter != nullptr && e->type() == QV_CONTEXT && !filter->enableRoute(e)) continue;
    int number = row->number;
    EXPECT_TRUE(out.route(number) && e->route(out));
    // The element fetch() answered is given back only after it has been written.
    e->deallocate();
  }
  // The end mark goes out even when no row passed, so the shortest record is type, class and end
  // mark.
  int end = QV_SPEC_END;
  EXPECT_TRUE(out.route(end));
  return std::string(out.bytes(), static_cast<size_t>(out.size()));
}

// Calls the record's own route(), not the stream's pointer form as encoded() does, to line up with
// rowByRow(), which begins directly with the type number.
std::string routed(ModelContext& c, unsigned word) {
  MemoryStream out;
  RouteWordScope scope(out, word);
  EXPECT_TRUE(c.route(out));
  return std::string(out.bytes(), static_cast<size_t>(out.size()));
}

// A record that names one number twice (the first one visited is the attribute, as
// fetch() answers) and fetches another number itself, with a value visitFields() does not
// hold.
class OddRecord : public ModelContext {
 public:
  static constexpr int kTwice = 100951, kOwn = 100952, kPlain = 100953;
  // The class number is borrowed from Reservation, so a general decode of these bytes would build
  // a Reservation. Tests that need an OddRecord back call route() on one they made themselves.
  int sub_type() const override { return QV_Reservation; }
  void visitFields(FieldVisitor& v) override {
    // The highest number is visited first, so an encoder that wrote fields in visiting order
    // instead of row order would produce different bytes.
    v.field(kPlain, plain);
    v.field(kTwice, first);
    v.field(kTwice, second);
    v.field(kOwn, own);
  }
  const std::vector<const SpecRow*>& modelRows() const override {
    // The rows are static because the returned vector holds pointers to them. They stand in number
    // order, as rows must, and their flags of 0 make none of them a key row, so a filter can drop
    // each one.
    static const SpecRow rows[] = {{kTwice, "odd_twice", QV_Reservation, 0},
                                   {kOwn, "odd_own", QV_Reservation, 0},
                                   {kPlain, "odd_plain", QV_Reservation, 0}};
    static const std::vector<const SpecRow*> v = {&rows[0], &rows[1], &rows[2]};
    return v;
  }
  Element* fetch(int spec) override {
    // Answers a string where the visited field is an int of 5, so an encoder that took the field
    // instead would be seen at once.
    if (spec == kOwn) return Element::allocate_string(string("fetched"));
    return ModelContext::fetch(spec);
  }
  // Must agree with fetch(): a number that fetch() answers specially has to be named here, or
  // encoding may use the visited field.
  bool fetchesItself(int spec) const override { return spec == kOwn; }

  string first = "first", second = "second";
  int own = 5, plain = 9;
};

TEST(ModelRecords, EncodeSendsWhatEachRowFetchesUnderEveryRouteClassAndFilter) {
  // The records of a queued job besides the table above, filled and linked as a query
  // answer carries them.
  auto makeJob = [] {
    auto* job = new Job;
    Filler fill;
    job->visitFields(fill);
    job->setScheddHost("sched.example.org");
    job->setNumber(12);
    // The filler does not make contained records, so the credential and the step are linked by
    // hand; otherwise their rows would have nothing to send.
    auto* cred = new Credential;
    cred->visitFields(fill);
    job->setCredential(cred);
    auto* step = new Step;
    step->visitFields(fill);
    job->addStep(step);
    return static_cast<ModelContext*>(job);
  };
  std::vector<RecordCase> cases(std::begin(kRecords), std::end(kRecords));
  cases.push_back({"Job", makeJob});
  cases.push_back({"Step", [] { return static_cast<ModelContext*>(new Step); }});
  cases.push_back({"StepVars", [] { return static_cast<ModelContext*>(new StepVars); }});
  cases.push_back({"Task", [] { return static_cast<ModelContext*>(new Task); }});
  cases.push_back({"OddRecord", [] { return static_cast<ModelContext*>(new OddRecord); }});
  // Dispatch, a query, the job-queue store and the history.
  const unsigned words[] = {kDispatch, routeWord(kOriginSchedd, kOriginCommand, tx::QueryJobs), 0x26000000u,
                            0x27000000u};
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    ModelContext* rec = c.make();
    rec->get_ref("test");
    Filler fill;
    rec->visitFields(fill);
    // Every other number of the class's rows passes the filter.
    std::set<int> half;
    // Takes the rows at indexes 0, 2, 4 and so on. For OddRecord that is 100951 and 100953, so
    // 100952 is missing from its filtered encoding.
    for (size_t i = 0; i < rec->modelRows().size(); i += 2) half.insert(rec->modelRows()[i]->number);
    model_test::SpecFilter filter(half);
    for (unsigned word : words) {
      SCOPED_TRACE(word);
      EXPECT_EQ(routed(*rec, word), rowByRow(*rec, word, nullptr));
      // The encoder finds the filter through the hook this installs, while rowByRow() is handed
      // the same filter as an argument. The scope ends with each pass, so the unfiltered
      // comparison for the next word runs with no filter in place.
      model_test::FilterScope scope(&filter);
      EXPECT_EQ(routed(*rec, word), rowByRow(*rec, word, &filter));
    }
    rec->rel_ref("test");
  }
}

TEST(ModelRecords, EncodeTakesTheFirstOfATwiceVisitedNumberAndWhatTheClassFetchesItself) {
  OddRecord r;
  r.get_ref("test");
  MemoryStream in;
  {
    RouteWordScope scope(in, kDispatch);
    ASSERT_TRUE(r.route(in));
  }
  // Decoded as plain pairs: each number with the element that followed it.
  MemoryStream back(in.bytes(), in.size());
  int type = 0, sub = 0;
  // The type and class numbers are read by hand here, which leaves the stream at the first pair.
  ASSERT_TRUE(back.route(type) && back.route(sub));
  std::vector<std::pair<int, std::string>> pairs;
  // The read comes before the comparison, so spec holds the new number when it is tested. The loop
  // ends at the end mark or when a read fails.
  for (int spec = 0; back.route(spec) && spec != QV_SPEC_END;) {
    const ElementPtr e = Element::route_decode(back);
    ASSERT_NE(e, nullptr);
    string text;
    e->to_string(text);
    pairs.emplace_back(spec, text.c_str());
  }
  // Number order, not visiting order. The value "second" appears nowhere, 100952 carries the
  // fetched string instead of 5, and the int 9 reads as text.
  const std::vector<std::pair<int, std::string>> want = {
      {OddRecord::kTwice, "first"}, {OddRecord::kOwn, "fetched"}, {OddRecord::kPlain, "9"}};
  EXPECT_EQ(pairs, want);
}

}  // namespace

namespace {

// The wire form of an OddRecord made of the given pairs, in that order.
std::string oddPairs(const std::vector<std::pair<int, Element*>>& pairs) {
  MemoryStream out;
  RouteWordScope scope(out, kDispatch);
  int type = QV_CONTEXT, sub = QV_Reservation;
  EXPECT_TRUE(out.route(type) && out.route(sub));
  for (const auto& [spec, e] : pairs) {
    // The pair is const and route() needs a variable it could write to, so the number is copied.
    int n = spec;
    EXPECT_TRUE(out.route(n) && e->route(out));
    // Uses up the elements: they are given back here, so a list of pairs can be encoded only once.
    e->deallocate();
  }
  int end = QV_SPEC_END;
  EXPECT_TRUE(out.route(end));
  return std::string(out.bytes(), static_cast<size_t>(out.size()));
}

TEST(ModelRecords, DecodeStoresEachPairWhereTheAttributeIsAndFailsOnARefusedValue) {
  struct Case {
    // The expected field values count only when ok is true. The pairs own raw elements until
    // oddPairs() has written them.
    const char* name;
    std::vector<std::pair<int, Element*>> pairs;
    bool ok;
    std::string first, second;
    int plain;
  };
  // Stands in none of OddRecord's rows and is not visited by it either.
  const int kUnknown = 100999;
  std::vector<Case> cases;
  // "x" is stored in first, then "y" replaces it. The field second keeps its start value although
  // it is visited under the same number.
  cases.push_back({"a number sent twice: the last value, in the first attribute visited",
                   {{OddRecord::kTwice, Element::allocate_string("x")},
                    {OddRecord::kPlain, Element::allocate_int(4)},
                    {OddRecord::kTwice, Element::allocate_string("y")}},
                   true,
                   "y",
                   "second",
                   4});
  cases.push_back({"an unknown number is skipped",
                   {{kUnknown, Element::allocate_string("z")}, {OddRecord::kPlain, Element::allocate_int(3)}},
                   true,
                   "first",
                   "second",
                   3});
  // plain is an int and is sent a string, so route() must answer 0. The blanks that follow are
  // placeholders that are not compared.
  cases.push_back(
      {"a value of the wrong kind is refused",
       {{OddRecord::kTwice, Element::allocate_string("x")}, {OddRecord::kPlain, Element::allocate_string("text")}},
       false,
       "",
       "",
       0});
  // With only the header and the end mark, decoding succeeds and leaves the constructor's values
  // in place.
  cases.push_back({"no pairs", {}, true, "first", "second", 9});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = oddPairs(c.pairs);
    OddRecord r;
    r.get_ref("test");
    MemoryStream in(bytes.data(), static_cast<int>(bytes.size()));
    EXPECT_EQ(r.route(in) != 0, c.ok);
    // After a failed decode the fields are not compared, since a pair ahead of the refused one may
    // already have been stored.
    if (!c.ok) continue;
    EXPECT_EQ(std::string(r.first.c_str()), c.first);
    EXPECT_EQ(std::string(r.second.c_str()), c.second);
    EXPECT_EQ(r.plain, c.plain);
    // Nothing may be left over: the value of a skipped number and the end mark must be consumed
    // too, or the next read from the stream would start in the wrong place.
    EXPECT_EQ(in.remaining(), 0);
  }
}

TEST(ModelRecords, ADecodedJobHoldsOneReferenceOnEachContainedRecordAndItsOwnId) {
  auto* job = new Job;
  job->get_ref("test");
  job->setScheddHost("sched.example.org");
  job->setNumber(12);
  auto* cred = new Credential;
  cred->userName = "ann";
  job->setCredential(cred);
  job->addStep(new Step);
  job->addStep(new Step);
  for (unsigned word : {kDispatch, 0x26000000u}) {
    SCOPED_TRACE(word);
    Job* back = model_test::roundTrip(*job, word);
    ASSERT_NE(back, nullptr);
    // The id is the schedd host, a dot and the job number, so both attributes must have arrived
    // for it to match.
    EXPECT_EQ(back->id(), "sched.example.org.12");
    ASSERT_NE(back->credential(), nullptr);
    EXPECT_EQ(back->credential()->userName, "ann");
    // The one reference is the job's own. A decoder that kept a reference of its own would show 2
    // here, and the record would outlive its job.
    EXPECT_EQ(back->credential()->display_ref(), 1);
    ASSERT_EQ(back->stepList().size(), 2);
    for (int i = 0; i < 2; i++) {
      // Each decoded step must point back at the decoded job, not at the original.
      EXPECT_EQ(back->stepList().step(i)->job(), back);
      // Compared with the original's count rather than a fixed number, so decoding must leave a
      // step held just as addStep() does.
      EXPECT_EQ(back->stepList().step(i)->display_ref(), job->stepList().step(i)->display_ref());
    }
    back->rel_ref("test");
  }
  job->rel_ref("test");
}

// A job's multicluster record travels with the job when it has one, in every routing of
// the job (a job query's answer included), held once by the decoded job; a job without one
// decodes without one.
TEST(ModelRecords, AJobsMulticlusterRecordTravelsOnlyWhenItHasOne) {
  auto* job = new Job;
  job->get_ref("test");
  job->setScheddHost("sched.example.org");
  job->setNumber(7);
  job->addStep(new Step);
  // The same job goes through every word first without the record and then, below, with it, so the
  // only difference between the two loops is setClusterInfo().
  for (unsigned word : {kDispatch, routeWord(kOriginSchedd, kOriginCommand, tx::QueryJobs), 0x26000000u}) {
    SCOPED_TRACE(word);
    Job* back = model_test::roundTrip(*job, word);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->clusterInfo(), nullptr);
    back->rel_ref("test");
  }
  // Each single value is different and the lists have more than one length, so attributes stored
  // under each other's numbers would show up.
  auto* ci = new ClusterInfo;
  ci->schedulingCluster = "east";
  ci->submittingCluster = "west";
  ci->sendingCluster = "north";
  ci->requestedClusters = {"east", "south"};
  ci->outboundSchedds = {"o1.west"};
  ci->scheddHistory = {"s1.east", "s2.east"};
  ci->submittingUser = "bob";
  job->setClusterInfo(ci);
  for (unsigned word : {kDispatch, routeWord(kOriginSchedd, kOriginCommand, tx::QueryJobs), 0x26000000u}) {
    SCOPED_TRACE(word);
    Job* back = model_test::roundTrip(*job, word);
    ASSERT_NE(back, nullptr);
    ClusterInfo* got = back->clusterInfo();
    ASSERT_NE(got, nullptr);
    // The decoded job must hold a record of its own and not share the sender's.
    EXPECT_NE(got, ci);
    EXPECT_EQ(got->display_ref(), 1);
    EXPECT_EQ(got->schedulingCluster, "east");
    EXPECT_EQ(got->submittingCluster, "west");
    EXPECT_EQ(got->sendingCluster, "north");
    ASSERT_EQ(got->requestedClusters.size(), 2u);
    // Checking the second entry shows that the order of the list is kept as well as its length.
    EXPECT_EQ(got->requestedClusters[1], "south");
    ASSERT_EQ(got->outboundSchedds.size(), 1u);
    EXPECT_EQ(got->outboundSchedds[0], "o1.west");
    ASSERT_EQ(got->scheddHistory.size(), 2u);
    EXPECT_EQ(got->scheddHistory[1], "s2.east");
    EXPECT_EQ(got->submittingUser, "bob");
    ASSERT_EQ(back->stepList().size(), 1);
    back->rel_ref("test");
  }
  job->rel_ref("test");
}

}  // namespace

namespace {

TEST(ModelRecords, AssignFromCopiesEveryAttributeOfTheSameClassAndRefusesAnother) {
  std::vector<RecordCase> cases(std::begin(kRecords), std::end(kRecords));
  cases.push_back({"Step", [] { return static_cast<ModelContext*>(new Step); }});
  cases.push_back({"StepVars", [] { return static_cast<ModelContext*>(new StepVars); }});
  cases.push_back({"Task", [] { return static_cast<ModelContext*>(new Task); }});
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    ModelContext* from = c.make();
    ModelContext* to = c.make();
    from->get_ref("test");
    to->get_ref("test");
    Filler fill;
    from->visitFields(fill);
    const std::string want = encoded(*from);
    // The target must start out different, or the equality after the copy would prove nothing.
    ASSERT_NE(encoded(*to), want);
    // assignFrom() answers 1 for a copy made and, as the end of this test shows, -1 for a record
    // of another class.
    EXPECT_EQ(to->assignFrom(*from), 1);
    EXPECT_EQ(encoded(*to), want);
    // The source is encoded again to show that its values were copied and not moved out of it.
    EXPECT_EQ(encoded(*from), want);
    to->rel_ref("test");
    from->rel_ref("test");
  }
  Reservation r;
  QvCancelParms p;
  r.get_ref("test");
  p.get_ref("test");
  EXPECT_EQ(r.assignFrom(p), -1);
}

}  // namespace
