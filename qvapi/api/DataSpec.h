// The public data ids of qv_get_data: what a program may read of the objects a query
// answers. They are their own number space, distinct from the specification numbers records
// travel by (QV_Specification), so the wire can change while these stay.
//
// Each id is served by one accessor over the object; the comment gives the object, what
// *out must point to and what it receives:
//   text       char**   a new malloc'ed text the caller frees (null when the object has none)
//   text list  char***  a new null-terminated list the caller frees with free_strings
//   int        int*;  int64 int64_t*;  double double*;  time time_t* (seconds since the epoch)
//   int list   int**    a new malloc'ed array the caller frees with free() (its length is
//                       another datum of the object)
//   object     void**   an object of the same answer (null when there is none), valid until
//                       the answer is freed
// A first/next pair walks a list: "first" restarts the walk of that object, "next" goes on
// (null after the last).
//
// Thread safety: constants.
#ifndef QV_API_DATASPEC_H
#define QV_API_DATASPEC_H

namespace QvDataSpec {

enum : int {
  // Job
  JobGetFirstStep = 200,          // object: the first step
  JobGetNextStep = 201,           // object: the next step
  JobGetCredential = 202,         // object: the owner's credential
  JobGetName = 203,               // text
  JobGetStepCount = 204,          // int
  JobGetSubmitHost = 205,         // text
  JobGetScheddHost = 206,         // text: the schedd that holds the job
  JobGetSubmitTime = 207,         // time: when it was queued
  JobGetNumber = 208,             // int
  JobGetId = 209,                 // text: schedd host "." number
  JobGetCompletionDate = 210,     // time (0 while it runs)
  JobGetIsRemote = 211,           // int: 1 for a job that came from another cluster
  JobGetSchedulingCluster = 212,  // text
  JobGetSubmittingCluster = 213,  // text
  JobGetSubmittingUser = 214,     // text
  JobGetSendingCluster = 215,     // text
  JobGetRequestedCluster = 216,   // text

  // Credential
  CredentialGetUnixGroup = 2001,  // text
  CredentialGetUserName = 2003,   // text: the owner

  // Step
  StepGetFirstMachine = 404,       // object: the first machine the step was given
  StepGetNextMachine = 405,        // object: the next one
  StepGetNumber = 406,             // int
  StepGetDispatchTime = 407,       // time (0 not dispatched)
  StepGetStartTime = 408,          // time
  StepGetCompletionTime = 409,     // time
  StepGetCompletionCode = 410,     // int
  StepGetFlags = 411,              // int: 0x10 user hold, 0x8 system hold
  StepGetAccount = 412,            // text
  StepGetGroup = 413,              // text: the job group
  StepGetImageSize = 414,          // int64
  StepGetJobType = 415,            // int: 0 serial, 1 parallel, 4 Gridframe
  StepGetMachineCount = 416,       // int
  StepGetStartDate = 417,          // time: the step's start date, held until then (0 none)
  StepGetDispatchKey = 418,        // int: the dispatch order's key, larger first (0 while no
                                   // daemon ranks the steps)
  StepGetId = 419,                 // text: host.job.step
  StepGetClass = 424,              // text
  StepGetName = 426,               // text
  StepGetPriority = 430,           // int: the user priority
  StepGetState = 434,              // int: the step state
  StepGetCheckpointable = 521,     // int: 1 when the step may be checkpointed
  StepGetCheckpointing = 522,      // int: 1 while a checkpoint is under way
  StepGetCkptFile = 525,           // text
  StepGetCkptTimeHardLimit = 528,  // int (seconds; -1 not set)
  StepGetCkptTimeSoftLimit = 530,  // int (seconds; -1 not set)
  StepGetReservationId = 542,      // text

  // Machine (a machine of a machine query, or of a step's machine list: name only there)
  MachineGetArchitecture = 801,       // text
  MachineGetDisk = 802,               // int64: free disk (KB)
  MachineGetCpus = 803,               // int
  MachineGetRealMemory = 804,         // int64 (MB)
  MachineGetSwapSpace = 805,          // int64 (KB)
  MachineGetCustomMetric = 806,       // int
  MachineGetKeyboardIdle = 807,       // int (seconds)
  MachineGetLoadAverage = 808,        // double
  MachineGetFeatureList = 809,        // text list
  MachineGetMaxTasks = 810,           // int: -1 unknown
  MachineGetName = 811,               // text
  MachineGetOperatingSystem = 812,    // text
  MachineGetScheddRunningJobs = 815,  // int
  MachineGetScheddState = 816,        // int: the schedd's state code
  MachineGetScheddTotalJobs = 817,    // int: jobs in its queue
  MachineGetStartdState = 819,        // text
  MachineGetStartdRunningJobs = 820,  // int
  MachineGetRunClasses = 821,         // text list: the run classes, policy order
  MachineGetRunClassDrained = 822,    // int list: 1 for a drained run class, one per class

  // Cluster (the one object of a cluster query)
  ClusterGetFirstResource = 2800,     // object: the first floating resource
  ClusterGetNextResource = 2801,      // object: the next one
  ClusterGetSchedulerType = 2809,     // text: "BACKFILL", "GANG", "API" or "QV_DEFAULT"
  ClusterGetSysprioThreshold = 2811,  // int: SYSPRIO_THRESHOLD_TO_IGNORE_STEP

  // Floating resource (of a cluster)
  ResourceGetName = 2900,          // text
  ResourceGetInitialValue = 2903,  // uint64 (uint64_t*): the configured total
  ResourceGetAvailValue = 2904,    // uint64 (uint64_t*): what is not in use

  // Resource requirement (of a class)
  ResourceRequirementGetName = 3000,   // text
  ResourceRequirementGetValue = 3002,  // int64

  // Class (an object of a class query); limit pairs are int64 seconds or bytes, -1 not set,
  // INT64_MAX unlimited
  ClassGetName = 3700,                      // text
  ClassGetPriority = 3701,                  // int
  ClassGetExcludeUserList = 3702,           // text list
  ClassGetIncludeUserList = 3703,           // text list
  ClassGetExcludeGroupList = 3704,          // text list
  ClassGetIncludeGroupList = 3705,          // text list
  ClassGetAdmList = 3706,                   // text list
  ClassGetNqsClass = 3707,                  // int: 0 (no NQS classes here)
  ClassGetNqsSubmit = 3708,                 // text: null
  ClassGetNqsQuery = 3709,                  // text list: empty
  ClassGetMaxProcessors = 3710,             // int
  ClassGetMaxJobs = 3711,                   // int
  ClassGetFirstResourceRequirement = 3712,  // object
  ClassGetNextResourceRequirement = 3713,   // object
  ClassGetComment = 3714,                   // text (null when none)
  ClassGetCkptDir = 3715,                   // text (null when none)
  ClassGetCkptTimeHardLimit = 3716,         // int64
  ClassGetCkptTimeSoftLimit = 3717,
  ClassGetWallClockLimitHard = 3718,
  ClassGetWallClockLimitSoft = 3719,
  ClassGetJobCpuLimitHard = 3720,
  ClassGetJobCpuLimitSoft = 3721,
  ClassGetCpuLimitHard = 3722,
  ClassGetCpuLimitSoft = 3723,
  ClassGetDataLimitHard = 3724,
  ClassGetDataLimitSoft = 3725,
  ClassGetCoreLimitHard = 3726,
  ClassGetCoreLimitSoft = 3727,
  ClassGetFileLimitHard = 3728,
  ClassGetFileLimitSoft = 3729,
  ClassGetStackLimitHard = 3730,
  ClassGetStackLimitSoft = 3731,
  ClassGetRssLimitHard = 3732,
  ClassGetRssLimitSoft = 3733,
  ClassGetNice = 3734,                   // int
  ClassGetFreeSlots = 3735,              // int
  ClassGetMaximumSlots = 3736,           // int
  ClassGetConstraints = 3737,            // int: 1, 2, 4 (see QueryCluster.h)
  ClassGetExecutionFactor = 3738,        // int
  ClassGetMaxTotalTasks = 3739,          // int
  ClassGetPreemptClass = 3740,           // text (null when none)
  ClassGetStartClass = 3741,             // text (null when none)
  ClassGetMaxProtocolInstances = 3742,   // int
  ClassGetFirstUser = 3743,              // object: the first per-user entry
  ClassGetNextUser = 3744,               // object
  ClassGetDefWallClockLimitHard = 3745,  // int64
  ClassGetDefWallClockLimitSoft = 3746,

  // Per-user entry (of a class)
  ClassUserGetName = 5000,           // text
  ClassUserGetMaxIdle = 5001,        // int
  ClassUserGetMaxQueued = 5002,      // int
  ClassUserGetMaxJobs = 5003,        // int
  ClassUserGetMaxTotalTasks = 5004,  // int

  // Reservation
  ReservationGetId = 3800,                // text: "host.N.r"
  ReservationGetStartTime = 3801,         // time
  ReservationGetDuration = 3802,          // int (minutes)
  ReservationGetMachines = 3803,          // text list: the reserved machines
  ReservationGetJobs = 3804,              // text list: the bound steps (host.job.step)
  ReservationGetModeShared = 3805,        // int: 1 shared
  ReservationGetModeRemoveOnIdle = 3806,  // int: 1 removed when idle
  ReservationGetStatus = 3807,            // int: 0 waiting ... 5 complete
  ReservationGetOwner = 3808,             // text
  ReservationGetGroup = 3809,             // text: the owning group
  ReservationGetCreateTime = 3810,        // time
  ReservationGetModifiedBy = 3811,        // text (null when never changed)
  ReservationGetModifyTime = 3812,        // time (0 when never changed)
  ReservationGetUsers = 3813,             // text list
  ReservationGetGroups = 3814,            // text list

  // Multicluster member (an object of a multicluster query); the lists are one text each,
  // their words separated by blanks
  MClusterGetName = 3900,                  // text
  MClusterGetInboundScheddPort = 3901,     // int
  MClusterGetLocal = 3902,                 // int: 1 the local cluster
  MClusterGetInboundHosts = 3903,          // text
  MClusterGetOutboundHosts = 3904,         // text
  MClusterGetIncludeUsers = 3905,          // text
  MClusterGetExcludeUsers = 3906,          // text
  MClusterGetIncludeGroups = 3907,         // text
  MClusterGetExcludeGroups = 3908,         // text
  MClusterGetIncludeClasses = 3909,        // text
  MClusterGetExcludeClasses = 3910,        // text
  MClusterGetSecureScheddPort = 3911,      // int
  MClusterGetMulticlusterSecurity = 3912,  // text
  MClusterGetSslCipherList = 3913,         // text

  // Fair share (the one object of a fair-share query)
  FairShareCurrentTime = 4900,      // time: when the central manager answered
  FairShareTotalShares = 4901,      // int
  FairShareInterval = 4902,         // int (hours)
  FairShareNumberOfEntries = 4903,  // int: the length of the four lists below
  FairShareEntryNames = 4904,       // text list
  FairShareEntryTypes = 4905,       // int list: 0 user, 1 group
  FairShareAllocatedShares = 4906,  // int list
  FairShareUsedShares = 4907,       // int list
};

}  // namespace QvDataSpec

#endif
