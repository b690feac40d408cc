// The Gridframe bridge: the C interface of the outside library that reads and writes the
// Gridframe control system's database, and the pointers through which our programs call it.
//
// Every call returns an int, 0 = success. Records are opaque handles; the caller frees what a
// get or new call gives it (rm_free_GFK, rm_free_partition, the list frees ...). A record
// reached through another (a BP of the machine, a job of a job list, a node card of a list)
// belongs to the record it came from and is not freed on its own.
//
// rm_get_data(handle, specification, out) writes, by specification:
//   an int (int*): counts, states, dimensions, quarters, ports, job numbers;
//   a flag byte (unsigned char*): BP SDB/SDF, the partition's small flag;
//   three ints (int[3]): machine size, BP size, BP location;
//   a handle (rm_handle*): first/next records, a wire's port records;
//   a text (char**): ids, names, images; the caller releases it with free();
//   a connection (rm_connection*): a switch connection; its partition id the caller frees.
// rm_set_data(record, specification, value) takes the same value type by pointer.
//
// List filters: partitions 255 = every partition, otherwise a mask of the bridge's partition
// state codes (bit s selects state s; 62 = every state but free); jobs 4095 = every job, the
// same mask rule over job states.
//
// Thread safety: the pointers are set once by the first successful GfManager::initializeGf
// and read-only afterwards; what the bridge itself allows is the bridge's affair (ours
// serializes every call).
#ifndef QV_PLATFORM_GFBRIDGE_H
#define QV_PLATFORM_GFBRIDGE_H

#include <stdio.h>

extern "C" {

typedef struct rm_record* rm_handle;
typedef rm_handle rm_GFK;
typedef rm_handle rm_BP;
typedef rm_handle rm_switch;
typedef rm_handle rm_wire;
typedef rm_handle rm_port;
typedef rm_handle rm_nodecard;
typedef rm_handle rm_nodecard_list;
typedef rm_handle rm_partition;
typedef rm_handle rm_partition_list;
typedef rm_handle rm_job;
typedef rm_handle rm_job_list;

// One connection through a switch: the port a wire leaves by, the port one enters by, the
// partition using it and that partition's state.
struct rm_connection {
  int to_port;
  int from_port;
  char* part_id;
  int part_state;
};

// The specification numbers of rm_get_data and rm_set_data.
enum rm_specification {
  RM_BPSize = 0,
  RM_Msize = 1,
  RM_BPNum = 2,
  RM_FirstBP = 3,
  RM_NextBP = 4,
  RM_SwitchNum = 5,
  RM_FirstSwitch = 6,
  RM_NextSwitch = 7,
  RM_WireNum = 8,
  RM_FirstWire = 9,
  RM_NextWire = 10,
  RM_BPID = 11,
  RM_BPState = 12,
  RM_BPLoc = 13,
  RM_BPPartID = 14,
  RM_BPPartState = 15,
  RM_BPSDB = 16,
  RM_BPSDF = 17,
  RM_NodeCardID = 18,
  RM_NodeCardQuarter = 19,
  RM_NodeCardState = 20,
  RM_NodeCardIONodes = 21,
  RM_NodeCardPartID = 22,
  RM_NodeCardPartState = 23,
  RM_SwitchID = 24,
  RM_SwitchBPID = 25,
  RM_SwitchState = 26,
  RM_SwitchDim = 27,
  RM_SwitchFirstConnection = 28,
  RM_SwitchNextConnection = 29,
  RM_SwitchConnNum = 30,
  RM_WireID = 31,
  RM_WireState = 32,
  RM_WireFromPort = 33,
  RM_WireToPort = 34,
  RM_WirePartID = 35,
  RM_WirePartState = 36,
  RM_PortCompID = 37,
  RM_PortID = 38,
  RM_PartitionID = 39,
  RM_PartitionState = 40,
  RM_PartitionConnection = 41,
  RM_PartitionUserName = 42,
  RM_PartitionBPNum = 43,
  RM_PartitionFirstBP = 44,
  RM_PartitionNextBP = 45,
  RM_PartitionSwitchNum = 46,
  RM_PartitionFirstSwitch = 47,
  RM_PartitionNextSwitch = 48,
  RM_PartitionMloaderImg = 49,
  RM_PartitionBlrtsImg = 50,
  RM_PartitionLinuxImg = 51,
  RM_PartitionRamdiskImg = 52,
  RM_PartitionMode = 54,
  RM_PartitionDescription = 55,
  RM_PartitionSmall = 56,
  RM_PartitionNodeCardNum = 57,
  RM_PartitionFirstNodeCard = 58,
  RM_PartitionNextNodeCard = 59,
  RM_PartitionUsersNum = 61,
  RM_PartitionFirstUser = 62,
  RM_PartitionNextUser = 63,
  RM_JobState = 64,
  RM_JobID = 66,
  RM_JobPartitionID = 67,
  RM_JobDBJobID = 69,
  RM_PartListSize = 80,
  RM_PartListFirstPart = 81,
  RM_PartListNextPart = 82,
  RM_JobListSize = 83,
  RM_JobListFirstJob = 84,
  RM_JobListNextJob = 85,
  RM_NodeCardListSize = 86,
  RM_NodeCardListFirst = 87,
  RM_NodeCardListNext = 88,
};

enum { RM_PARTITION_ALL = 255, RM_PARTITION_NOT_FREE = 62, RM_JOB_ALL = 4095 };

typedef int (*rm_get_GFK_t)(rm_GFK* out);
typedef int (*rm_free_GFK_t)(rm_GFK machine);
typedef int (*rm_get_data_t)(rm_handle record, int spec, void* out);
typedef int (*rm_set_data_t)(rm_handle record, int spec, void* value);
typedef int (*rm_get_partition_t)(const char* id, rm_partition* out);
typedef int (*rm_free_partition_t)(rm_partition p);
typedef int (*rm_get_partitions_t)(int filter, rm_partition_list* out);
typedef int (*rm_free_partition_list_t)(rm_partition_list l);
typedef int (*rm_get_nodecards_t)(const char* bp_id, rm_nodecard_list* out);
typedef int (*rm_free_nodecard_list_t)(rm_nodecard_list l);
typedef int (*rm_get_job_t)(int job_number, rm_job* out);
typedef int (*rm_free_job_t)(rm_job j);
typedef int (*rm_get_jobs_t)(int filter, rm_job_list* out);
typedef int (*rm_free_job_list_t)(rm_job_list l);
typedef int (*rm_new_record_t)(rm_handle* out);
typedef int (*rm_free_record_t)(rm_handle r);
typedef int (*rm_add_partition_t)(rm_partition p);
typedef int (*rm_partition_id_call_t)(const char* id);
typedef int (*rm_part_user_call_t)(const char* id, const char* user);
typedef void (*setSayMessageParams_t)(FILE* stream, int level);

}  // extern "C"

// The bridge's functions, set by GfManager::initializeGf; null until then.
extern rm_get_GFK_t rm_get_GFK_p;
extern rm_free_GFK_t rm_free_GFK_p;
extern rm_get_data_t rm_get_data_p;
extern rm_set_data_t rm_set_data_p;
extern rm_get_partition_t rm_get_partition_p;
extern rm_free_partition_t rm_free_partition_p;
extern rm_get_partitions_t rm_get_partitions_p;
extern rm_free_partition_list_t rm_free_partition_list_p;
extern rm_get_nodecards_t rm_get_nodecards_p;
extern rm_free_nodecard_list_t rm_free_nodecard_list_p;
extern rm_get_job_t rm_get_job_p;
extern rm_free_job_t rm_free_job_p;
extern rm_get_jobs_t rm_get_jobs_p;
extern rm_free_job_list_t rm_free_job_list_p;
extern rm_new_record_t rm_new_partition_p;
extern rm_new_record_t rm_new_BP_p;
extern rm_new_record_t rm_new_nodecard_p;
extern rm_new_record_t rm_new_switch_p;
extern rm_free_record_t rm_free_BP_p;
extern rm_free_record_t rm_free_nodecard_p;
extern rm_free_record_t rm_free_switch_p;
extern rm_add_partition_t rm_add_partition_p;
extern rm_partition_id_call_t rm_remove_partition_p;
extern rm_partition_id_call_t pm_create_partition_p;
extern rm_partition_id_call_t pm_destroy_partition_p;
extern rm_part_user_call_t rm_add_part_user_p;
extern rm_part_user_call_t rm_remove_part_user_p;
extern setSayMessageParams_t setSayMessageParams_p;

#endif
