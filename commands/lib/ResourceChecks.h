// The consumable-resource arithmetic of qvq -s: what the cluster schedules by, what each machine
// and the cluster still offer, what a step asks per node and per task, the three global checks
// (node requirements, floating resources, machine resources per task), and the per-machine
// tests and task count the pseudo-assignment asks.
//
// Only resources named in the cluster's schedule-by list take part; all others are invisible.
// Amounts are long double: exact for every unsigned 64-bit amount. Where an amount goes back to
// a signed 64-bit integer it is truncated toward zero, and a value of 2^63 or more is clamped at
// INT64_MAX rather than converted out of range. A list that would be empty is null.
//
// Thread safety: the command's main thread only (the lists are process-wide).
#ifndef QV_COMMANDS_RESOURCECHECKS_H
#define QV_COMMANDS_RESOURCECHECKS_H

#include <cstdint>
#include <memory>
#include <vector>

#include "commands/lib/AnalysisPicture.h"

class QvMachine;
class QvResource;

// One requirement of the step: per task for a task requirement, per machine for a node one.
struct REQUIRED_RES {
  string name;
  long double amount = 0;
};

// The amounts of one resource on a machine (or summed, or maximised over the host list), or of
// one floating resource of the cluster.
struct CONSUM_RES {
  string name;
  long double total = 0;
  long double available = 0;  // never below 0
};

using QvqReqList = std::vector<REQUIRED_RES>;
using QvqConsList = std::vector<CONSUM_RES>;

// The cluster's schedule-by names (empty when no cluster record was had).
extern std::vector<string> schedule_by_resources_list;
extern std::unique_ptr<QvqConsList> cluster_floating_resources;
// Per name over the host list: the largest total and, independently, the largest available.
extern std::unique_ptr<QvqConsList> hostlist_max_machine_resources;
// Per name over the host list: the sums of the totals and of the available amounts.
extern std::unique_ptr<QvqConsList> hostlist_total_machine_resources;

// Empties the lists above (ResetAnalysisPicture calls it).
void ResetResourcePicture();

// An amount as a signed 64-bit integer: truncated toward zero, clamped into range.
int64_t AmountToInt64(long double amount);

// Asks the central manager for the cluster record: fills schedule_by_resources_list and
// sysprio_threshold and returns the floating resources it schedules by (null for none). No
// answer (an error other than -6) prints 2512-301 naming the negotiator and ends the command
// with status 1; an empty answer leaves the schedule-by list empty.
std::unique_ptr<QvqConsList> GetClusterFloatingResources();
// The machine's resources that the cluster schedules by (null for none or a null machine).
std::shared_ptr<QvqConsList> GetMachineConsumableResources(QvMachine* machine);
// Sets the host-list maxima and sums from hostlist_machines.
void TotalHostListConsumableResources();

// The node requirements of the step's first node (its library node's own requirements, in
// list order), leaving out those of amount 0 and those the cluster does not schedule by. Null
// in out when none are left, for no step or no first node; every consumer takes a null list
// as no node requirements.
void CreateNodeConsResRequirements(const QVQ_STEP* step, std::unique_ptr<QvqReqList>* out);
// The task requirements of one task of the first node (a parallel step's first task that is not
// the master task), split into floating and machine requirements; a resource the node requires
// is left out. Returns 0.
int CreateTaskConsResRequirements(const QVQ_STEP* step, const QvqReqList* node, std::unique_ptr<QvqReqList>* floating,
                                  std::unique_ptr<QvqReqList>* machine);

// The three global checks (kPassed, kExplained, kUndecided).
int GlobalNodeResRequirementCheck(const QVQ_STEP* step, const QvqReqList* node);
int FloatingResRequirementCheck(const QVQ_STEP* step, const QvqReqList* floating, int minTasks);
int BasicMachineResRequirementCheck(const QVQ_STEP* step, const QvqReqList* machine, int minTasks);

// 0 the machine meets every node requirement; 1 it does not (out names the first it misses,
// "name(amount)"); -1 a null machine or a requirement without a name or amount.
int MachineNodeResRequirementCheck(QvMachine* machine, const QvqReqList* node, string& out);
// 1 the machine can host the node's tasks; 0 it cannot, with the reason line appended to
// messages. A missing step, node or machine is an internal error that ends the command.
int MachineResRequirementCheck(const QVQ_STEP* step, const _qvq_node* node, QvMachine* machine,
                               const QvqReqList* required, const QvqConsList* offered, int nodeIndex,
                               std::vector<string>* messages);
// How many tasks the machine's available amounts admit: INT64_MAX without requirements, 0 for
// no offered list or a resource the machine lacks, -1 for a requirement of 0 or less.
int64_t TaskCountMachineConsumRes(const QvqReqList* required, const QvqConsList* offered);

const CONSUM_RES* locate_consum_res_rec(const char* name, const QvqConsList* list);
const CONSUM_RES* is_a_floating_resource(const char* name);
QvResource* GetMachineConsResByName(QvMachine* machine, const char* name);

#endif
