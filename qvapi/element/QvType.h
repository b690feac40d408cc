// Every type code of the system in one enumeration: the codes of the simple elements, the
// type() of every context, the sub_type() of every routable record class, the adapter kinds
// and the configuration stanza kinds. A code travels on the wire (an element's first int, a
// context's sub_type), so a number never changes meaning; a new class takes a free number.
//
// Thread safety: constants only.
#ifndef QV_ELEMENT_QVTYPE_H
#define QV_ELEMENT_QVTYPE_H

enum QV_Type : int {
  // Stanza kinds of the administration file. The machine stanza shares 6 with QvMachine
  // (it describes the same record); 10 and 11 are ours.
  QV_STANZA_CLASS = 2,
  QV_STANZA_FEATURE = 4,
  QV_STANZA_GROUP = 5,
  QV_QvMachine = 6,
  QV_STANZA_MACHINE = QV_QvMachine,
  QV_STANZA_POOL = 8,
  QV_STANZA_USER = 9,
  QV_STANZA_ADAPTER = 10,
  QV_STANZA_CLUSTER = 11,

  // Simple elements.
  QV_DATUM = 13,
  QV_ARRAY = 14,
  QV_QvCancelParms = 15,
  QV_CONTEXT = 17,  // type() of every context
  QV_Credential = 18,
  QV_FLOAT = 19,
  QV_INT64 = 27,
  QV_QvHoldParms = 28,
  QV_INTEGER = 29,
  QV_Job = 30,
  QV_StepList = 31,
  QV_StepVars = 32,
  QV_TaskVars = 33,
  QV_TaskInstance = 34,
  QV_Status = 35,
  QV_Node = 36,
  QV_Rusage = 37,
  QV_DispatchUsage = 38,
  QV_EventUsage = 39,
  QV_QvLimit = 40,
  QV_AdapterReq = 41,
  QV_QvPrioParms = 42,
  QV_QueryParms = 43,
  QV_QvResourceReq = 44,
  QV_NodeMachineUsage = 45,
  QV_CpuUsage = 46,
  QV_QvAdapterUsage = 47,
  QV_ClusterInfo = 48,
  QV_ClusterFile = 49,
  QV_Step = 50,
  QV_MASTER_MACHINE_ELEMENT = 52,  // sent only by the master; no class in the library
  QV_STRING = 55,
  QV_Task = 56,

  // The remaining command parameter classes.
  QV_QvFavorjobParms = 57,
  QV_QvFavoruserParms = 58,
  QV_QvMoveJobParms = 59,
  QV_QvPreemptParms = 60,
  QV_StartParms = 61,
  QV_CtlParms = 62,
  QV_QvMakeReservationParms = 63,
  QV_QvChangeReservationParms = 64,
  QV_QvRemoveReservationParms = 65,

  // Adapter kinds (type tests of adapters).
  QV_ADAPTER_NON_SWITCH = 66,
  QV_ADAPTER_SWITCH = 67,
  QV_ADAPTER_SWITCH_UNUSED = 70,

  QV_QvBindParms = 71,
  QV_QvFairShareParms = 72,
  QV_RemoteCmdParms = 73,

  QV_ReturnData = 74,
  QV_ReturnData_Kind75 = 75,  // the ReturnData subclasses keep these numbers
  QV_GangSchedulingMatrix = 76,
  QV_ReturnData_Kind77 = 77,
  QV_ReturnData_Kind78 = 78,
  QV_ReturnData_Kind79 = 79,
  QV_ReturnData_Kind80 = 80,
  QV_TimeSlice = 82,
  QV_CkptParms = 83,
  QV_CkptUpdateData = 84,
  QV_QvModifyParms = 86,
  QV_ReturnData_Kind87 = 87,
  QV_ReturnData_Kind88 = 88,
  QV_ReturnData_Kind89 = 89,
  QV_ScheddPerfData = 90,
  QV_StartdPerfData = 91,
  QV_WlmStat = 92,
  QV_ADAPTER_MANAGER = 93,
  QV_ADAPTER_WINDOW_MEMORY32 = 94,
  QV_ADAPTER_AGGREGATE = 95,
  QV_QvCluster = 96,
  QV_QvMCluster = 97,
  QV_QvRunpolicy = 98,
  QV_QvRunclass = 99,
  QV_Reservation = 100,
  QV_QvResource = 101,
  QV_QvSwitchTable = 102,
  QV_NodeSchedule = 103,
  QV_GangSchedulingMatrixCancellation = 104,
  QV_HierarchicalCommunique = 105,
  QV_CpuManager = 123,
  QV_McmManager = 123,  // the one shared code: both affinity managers route as 123
  QV_QvMcm = 125,
  QV_GfBP = 129,
  QV_GfMachine = 130,
  QV_GfSwitch = 131,
  QV_GfPortConnection = 132,
  QV_GfWire = 133,
  QV_GfPartition = 135,
  QV_GfNodeCard = 136,
  QV_StepScheduleResult = 137,
  QV_FairShareData = 140,
  QV_QvWindowIds = 141,
  QV_QvAdapterManager = 142,
  QV_STANZA_CLASS_USER = 143,  // the user substanza inside a class stanza
  QV_ADAPTER_RCXT_1 = 144,
  QV_ADAPTER_RCXT_2 = 145,
};

// The name of a type code: the class name for record classes ("Step"), a lower-case kind
// name for simple elements ("integer"), "UNKNOWN" for a code nobody uses. Never null.
const char* type_to_string(int type);

#endif
