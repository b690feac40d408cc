// The default builders of the model's records, so a decode makes the right class. A
// program that registers its own subclass (the schedd's job, the startd's step) keeps it:
// a builder already registered is never replaced here.
#include "qvapi/element/Factory.h"
#include "qvapi/model/MClusterRecord.h"
#include "qvapi/model/CkptParms.h"
#include "qvapi/model/CkptUpdateData.h"
#include "qvapi/model/ClusterFile.h"
#include "qvapi/model/ClusterInfo.h"
#include "qvapi/model/FairShareData.h"
#include "qvapi/model/GangSchedulingMatrix.h"
#include "qvapi/model/GfMachine.h"
#include "qvapi/model/HierarchicalCommunique.h"
#include "qvapi/model/Job.h"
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

namespace {

// Gives each record class a plain function of its own, make<T>, whose address can be stored as a
// builder. T has to be a concrete class with a default constructor and convert to Context*, or the
// instantiation does not compile.
template <class T>
Context* make() {
  return new T;
}

// The lookup comes first, so whichever builder is present when this runs is the one that stays. If
// a program has put its own step builder under QV_Step, allocator(QV_Step) is not null and
// make<Step> is not handed over. A program's own builder therefore belongs before
// model_register_allocators(), and a repeated call finds the slots already filled.
template <class T>
void registerDefault(int subType) {
  if (Factory::allocator(subType) == nullptr) Factory::registerAlloc(subType, &make<T>);
}

}  // namespace

void model_register_allocators() {
  // Hands the model's rows to the element layer's Spec registry, once per process because
  // registerRows() keeps a function static. It does not build ModelSpec's own lookup table, which
  // is made at the first rowsOf() or find().
  ModelSpec::registerRows();
  gf_register_enum_texts();
  // Each call touches only the number it is given, so the order of these lines matters only if two
  // of them share a number; then the first would win. A new record class needs a line here to get
  // a default builder.
  registerDefault<Credential>(QV_Credential);
  // The compiler does not check that class and number belong together:
  // registerDefault<Job>(QV_Step) would build too, and records numbered QV_Step would then be made
  // as Job. The default modelRows() looks rows up by sub_type(), so the number here must agree
  // with what the class reports there.
  registerDefault<Job>(QV_Job);
  registerDefault<StepList>(QV_StepList);
  registerDefault<StepVars>(QV_StepVars);
  registerDefault<TaskVars>(QV_TaskVars);
  registerDefault<TaskInstance>(QV_TaskInstance);
  registerDefault<Status>(QV_Status);
  registerDefault<Node>(QV_Node);
  registerDefault<Rusage>(QV_Rusage);
  registerDefault<DispatchUsage>(QV_DispatchUsage);
  registerDefault<EventUsage>(QV_EventUsage);
  registerDefault<QvLimit>(QV_QvLimit);
  registerDefault<AdapterReq>(QV_AdapterReq);
  registerDefault<QvResourceReq>(QV_QvResourceReq);
  registerDefault<NodeMachineUsage>(QV_NodeMachineUsage);
  registerDefault<Step>(QV_Step);
  registerDefault<Task>(QV_Task);
  registerDefault<StepScheduleResult>(QV_StepScheduleResult);
  registerDefault<Reservation>(QV_Reservation);
  registerDefault<FairShareData>(QV_FairShareData);
  registerDefault<CkptParms>(QV_CkptParms);
  registerDefault<CkptUpdateData>(QV_CkptUpdateData);
  registerDefault<GangSchedulingMatrix>(QV_GangSchedulingMatrix);
  registerDefault<NodeSchedule>(QV_NodeSchedule);
  registerDefault<TimeSlice>(QV_TimeSlice);
  registerDefault<GangSchedulingMatrixCancellation>(QV_GangSchedulingMatrixCancellation);
  registerDefault<HierarchicalCommunique>(QV_HierarchicalCommunique);
  registerDefault<GfBP>(QV_GfBP);
  registerDefault<GfNodeCard>(QV_GfNodeCard);
  registerDefault<GfSwitch>(QV_GfSwitch);
  registerDefault<GfPortConnection>(QV_GfPortConnection);
  registerDefault<GfWire>(QV_GfWire);
  registerDefault<GfPartition>(QV_GfPartition);
  registerDefault<GfMachine>(QV_GfMachine);
  registerDefault<ClusterInfo>(QV_ClusterInfo);
  registerDefault<ClusterFile>(QV_ClusterFile);
  registerDefault<RemoteCmdParms>(QV_RemoteCmdParms);
  registerDefault<ReturnData>(QV_ReturnData);
  // From here to CkptReturnData the constants do not repeat the class names, so check a pair
  // against the class's sub_type() and not by its spelling.
  registerDefault<QJobReturnData>(QV_ReturnData_Kind75);
  registerDefault<QmachineReturnData>(QV_ReturnData_Kind77);
  registerDefault<QclusterReturnData>(QV_ReturnData_Kind78);
  registerDefault<QMclusterReturnData>(QV_ReturnData_Kind79);
  registerDefault<QgfReturnData>(QV_ReturnData_Kind80);
  registerDefault<QclassReturnData>(QV_ReturnData_Kind87);
  registerDefault<ModifyReturnData>(QV_ReturnData_Kind88);
  registerDefault<CkptReturnData>(QV_ReturnData_Kind89);
  registerDefault<ScheddPerfData>(QV_ScheddPerfData);
  registerDefault<StartdPerfData>(QV_StartdPerfData);
  registerDefault<WlmStat>(QV_WlmStat);
  registerDefault<QueryParms>(QV_QueryParms);
  registerDefault<QvPrioParms>(QV_QvPrioParms);
  registerDefault<QvCancelParms>(QV_QvCancelParms);
  registerDefault<QvHoldParms>(QV_QvHoldParms);
  registerDefault<QvFavorjobParms>(QV_QvFavorjobParms);
  registerDefault<QvFavoruserParms>(QV_QvFavoruserParms);
  registerDefault<QvMoveJobParms>(QV_QvMoveJobParms);
  registerDefault<QvPreemptParms>(QV_QvPreemptParms);
  registerDefault<QvModifyParms>(QV_QvModifyParms);
  registerDefault<StartParms>(QV_StartParms);
  registerDefault<CtlParms>(QV_CtlParms);
  registerDefault<QvMakeReservationParms>(QV_QvMakeReservationParms);
  registerDefault<QvChangeReservationParms>(QV_QvChangeReservationParms);
  registerDefault<QvRemoveReservationParms>(QV_QvRemoveReservationParms);
  registerDefault<QvBindParms>(QV_QvBindParms);
  registerDefault<QvFairShareParms>(QV_QvFairShareParms);
  // The constant lacks the Record ending of the class name.
  registerDefault<QvMClusterRecord>(QV_QvMCluster);
}
