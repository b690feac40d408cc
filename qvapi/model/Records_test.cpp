// Every record class of the shared data model survives a DISPATCH routing whole: each class
// is filled with values that differ from its defaults, routed through a memory stream, and
// the decoded record must encode to the same bytes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "qvapi/model/CkptParms.h"
#include "qvapi/model/CkptUpdateData.h"
#include "qvapi/model/ClusterFile.h"
#include "qvapi/model/ClusterInfo.h"
#include "qvapi/model/FairShareData.h"
#include "qvapi/model/GangSchedulingMatrix.h"
#include "qvapi/model/HierarchicalCommunique.h"
#include "qvapi/model/ModelTestUtil.h"
#include "qvapi/model/PerfData.h"
#include "qvapi/model/Reservation.h"
#include "qvapi/model/ReturnData.h"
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
#include "qvapi/stream/MemoryStream.h"

namespace {

constexpr unsigned kDispatch = 0x22000000u;

// Sets every simple field to a value derived from its number (never a default: defaults are
// 0, -1, 1 or empty), and fills embedded records the same way.
class Filler : public FieldVisitor {
 public:
  void field(int spec, int& v) override { v = spec % 9973 + 7; }
  void field(int spec, int64_t& v) override { v = int64_t{spec} * 1000003 + 11; }
  void field(int spec, double& v) override { v = spec + 0.25; }
  void field(int spec, string& v) override { v.sprintf("v%d", spec); }
  void field(int spec, std::vector<string>& v) override {
    v.clear();
    v.push_back(string("a") + spec);
    v.push_back(string("b") + spec);
  }
  void field(int spec, std::vector<int>& v) override { v = {spec % 100, 3}; }
  void field(int spec, std::vector<int64_t>& v) override { v = {int64_t{spec}, 5}; }
  void embedded(int, ModelContext& r) override { r.visitFields(*this); }
  void ref(int, RefSlot&) override {}
  void list(int, RecordListBase&) override {}
};

std::string encoded(ModelContext& c) {
  MemoryStream out;
  RouteWordScope scope(out, kDispatch);
  Element* e = &c;
  EXPECT_TRUE(out.route(e));
  return std::string(out.bytes(), static_cast<size_t>(out.size()));
}

struct RecordCase {
  const char* name;
  std::function<ModelContext*()> make;
};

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
    Filler fill;
    rec->visitFields(fill);
    const std::string full = encoded(*rec);
    // Filling must change the wire form, or the comparison below would prove nothing.
    EXPECT_NE(full, blank);
    ModelContext* back = model_test::roundTrip(*rec, kDispatch);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->sub_type(), rec->sub_type());
    EXPECT_EQ(encoded(*back), full);
    back->rel_ref("test");
    rec->rel_ref("test");
  }
}

TEST(ModelRecords, CommandParametersCarryTheirRemoteRoutingData) {
  QvCancelParms p;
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
  ASSERT_NE(back->remoteCmdParms(), nullptr);
  EXPECT_STREQ(back->remoteCmdParms()->origClusterName.c_str(), "east");
  EXPECT_EQ(back->remoteCmdParms()->socketPort, 9605);
  back->rel_ref("test");
}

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
  ctl.classList.push_back(string("allclasses"));
  EXPECT_TRUE(ctl.allClasses());
}

TEST(ModelRecords, ModelAndSharedTablesNameTheModelsNumbers) {
  EXPECT_STREQ(specification_name(QV_SPEC_RES_ID), "reservation_id");
  EXPECT_STREQ(specification_name(QV_SPEC_RCP_ORIG_CLUSTER), "OrigClusterName");
  EXPECT_STREQ(specification_name(QV_SPEC_CRED_USER), "user_name");
  EXPECT_EQ(Spec::rangeOwner(QV_SPEC_CKU_EVENT), QV_CkptUpdateData);
  // The element layer's own rows keep their names.
  EXPECT_STREQ(specification_name(108001), "table_name");
}

}  // namespace
