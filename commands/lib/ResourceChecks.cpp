#include "commands/lib/ResourceChecks.h"

#include <strings.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "commands/lib/CmdHelpers.h"
#include "commands/lib/CommandFrame.h"
#include "qvapi/api/DataSpec.h"
#include "qvapi/api/QueryCluster.h"
#include "qvapi/api/qvapi.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/machine/QvResource.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/Task.h"

std::vector<string> schedule_by_resources_list;
std::unique_ptr<QvqConsList> cluster_floating_resources;
std::unique_ptr<QvqConsList> hostlist_max_machine_resources;
std::unique_ptr<QvqConsList> hostlist_total_machine_resources;

namespace {

constexpr long double kTwoTo63 = 9223372036854775808.0L;
constexpr long double kTwoTo64 = 18446744073709551616.0L;

bool scheduledBy(const string& name) {
  for (const string& s : schedule_by_resources_list) {
    if (s == name) return true;
  }
  return false;
}

// An amount as an unsigned 64-bit integer, for the texts that join a name and an amount.
uint64_t amountToUint64(long double a) {
  if (!(a > 0)) return 0;
  if (a >= kTwoTo64) return UINT64_MAX;
  return static_cast<uint64_t>(a);
}

string signedText(long double a) { return string(static_cast<long>(AmountToInt64(a))); }

// "name(amount)" with the amount unsigned.
string nameAndAmount(const REQUIRED_RES& r) {
  string t = r.name;
  t += "(";
  t += string(static_cast<unsigned long long>(amountToUint64(r.amount)));
  t += ")";
  return t;
}

bool inList(const char* name, const QvqReqList* list) {
  if (list == nullptr) return false;
  for (const REQUIRED_RES& r : *list) {
    if (strcmp(r.name.c_str(), name) == 0) return true;
  }
  return false;
}

template <class T>
std::unique_ptr<std::vector<T>> nullWhenEmpty(std::unique_ptr<std::vector<T>> list) {
  if (list != nullptr && list->empty()) list.reset();
  return list;
}

bool memoryOrCpus(const string& name) {
  return strcasecmp(name.c_str(), "ConsumableCpus") == 0 || strcasecmp(name.c_str(), "ConsumableVirtualMemory") == 0 ||
         strcasecmp(name.c_str(), "ConsumableMemory") == 0;
}

void minimumLine(const REQUIRED_RES& r, int minTasks) {
  dprintfx(kMsgMask, 14, 507,
           "Resource name = %1$s; Resource requirement per task = %2$s; Minimum number of tasks = %3$s\n",
           r.name.c_str(), signedText(r.amount).c_str(), string(minTasks).c_str());
}

void notAdequate() {
  dprintfx(kMsgMask, 14, 375,
           "The amount of available resource is not adequate to satisfy the requirement of this job step.\n");
}

}  // namespace

void ResetResourcePicture() {
  schedule_by_resources_list.clear();
  cluster_floating_resources.reset();
  hostlist_max_machine_resources.reset();
  hostlist_total_machine_resources.reset();
}

int64_t AmountToInt64(long double amount) {
  if (std::isnan(amount)) return 0;
  if (amount >= kTwoTo63) return INT64_MAX;
  if (amount <= -kTwoTo63) return INT64_MIN;
  return static_cast<int64_t>(amount);  // truncates toward zero
}

// ---- what the cluster and the machines offer ------------------------------------------------

std::unique_ptr<QvqConsList> GetClusterFloatingResources() {
  QV_ELEMENT query = qv_query(QV_QUERY_CLUSTER);
  if (query == nullptr) return nullptr;
  if (qv_set_request(query, QUERY_ALL, nullptr, 0) != 0) {
    qv_deallocate(query);
    return nullptr;
  }
  int count = 0, err = 0;
  QV_ELEMENT cluster = qv_get_objs(query, QUERY_CM, nullptr, &count, &err);
  if (cluster == nullptr && err < 0 && err != -6) {
    dprintfx(kMsgMask, 15, 112,
             "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
             MyName.c_str(), "Qorva_negotiator", qvq_active_cm.c_str());
    qv_free_objs(query);
    qv_deallocate(query);
    exit(1);
  }
  auto list = std::make_unique<QvqConsList>();
  const auto* info = dynamic_cast<const ClusterQueryInfo*>(static_cast<Element*>(cluster));
  if (cluster != nullptr && count == 1 && info != nullptr && info->cluster() != nullptr) {
    schedule_by_resources_list = info->cluster()->schedule_by_resources();
    QV_ELEMENT r = nullptr;
    for (int rc = qv_get_data(cluster, QvDataSpec::ClusterGetFirstResource, &r); rc == 0 && r != nullptr;
         rc = qv_get_data(cluster, QvDataSpec::ClusterGetNextResource, &r)) {
      char* name = nullptr;
      uint64_t total = 0, available = 0;
      const bool read = qv_get_data(r, QvDataSpec::ResourceGetName, &name) == 0 &&
                        qv_get_data(r, QvDataSpec::ResourceGetInitialValue, &total) == 0 &&
                        qv_get_data(r, QvDataSpec::ResourceGetAvailValue, &available) == 0 && name != nullptr;
      if (read && scheduledBy(string(name))) {
        // The floating amounts are signed on the cluster record.
        list->push_back(CONSUM_RES{string(name), static_cast<long double>(static_cast<int64_t>(total)),
                                   static_cast<long double>(static_cast<int64_t>(available))});
      }
      free(name);
    }
    int threshold = 0;
    if (qv_get_data(cluster, QvDataSpec::ClusterGetSysprioThreshold, &threshold) == 0) sysprio_threshold = threshold;
  }
  qv_free_objs(query);
  qv_deallocate(query);
  return nullWhenEmpty(std::move(list));
}

std::shared_ptr<QvqConsList> GetMachineConsumableResources(QvMachine* machine) {
  if (machine == nullptr) return nullptr;
  auto list = std::make_shared<QvqConsList>();
  for (QvResource* r = machine->getFirstResource(); r != nullptr; r = machine->getNextResource()) {
    if (!scheduledBy(r->name())) continue;
    list->push_back(CONSUM_RES{r->name(), static_cast<long double>(r->total()),
                               static_cast<long double>(r->availableNow(r->mplId()))});
  }
  if (list->empty()) return nullptr;
  return list;
}

void TotalHostListConsumableResources() {
  hostlist_max_machine_resources.reset();
  hostlist_total_machine_resources.reset();
  if (hostlist_machines.empty()) return;
  auto maxima = std::make_unique<QvqConsList>();
  auto sums = std::make_unique<QvqConsList>();
  for (const QVQ_MACH_INFO* m : hostlist_machines) {
    if (m == nullptr || m->consumable_resources == nullptr) continue;
    for (const CONSUM_RES& c : *m->consumable_resources) {
      auto* mx = const_cast<CONSUM_RES*>(locate_consum_res_rec(c.name.c_str(), maxima.get()));
      if (mx == nullptr) {
        maxima->push_back(c);
      } else {
        if (c.total > mx->total) mx->total = c.total;
        if (c.available > mx->available) mx->available = c.available;
      }
      auto* sum = const_cast<CONSUM_RES*>(locate_consum_res_rec(c.name.c_str(), sums.get()));
      if (sum == nullptr) {
        sums->push_back(c);
      } else {
        sum->total += c.total;
        sum->available += c.available;
      }
    }
  }
  hostlist_max_machine_resources = nullWhenEmpty(std::move(maxima));
  hostlist_total_machine_resources = nullWhenEmpty(std::move(sums));
}

// ---- what the step asks ---------------------------------------------------------------------

void CreateNodeConsResRequirements(const QVQ_STEP* step, std::unique_ptr<QvqReqList>* out) {
  if (out == nullptr) return;
  out->reset();
  if (step == nullptr || step->node_count <= 0 || step->nodes == nullptr || step->nodes[0] == nullptr) return;
  const Node* node = step->nodes[0]->node;
  if (node == nullptr) return;
  auto list = std::make_unique<QvqReqList>();
  for (const QvResourceReq* q : node->resourceReqs) {
    if (q == nullptr || q->amount == 0 || !scheduledBy(q->name)) continue;
    list->push_back(REQUIRED_RES{q->name, static_cast<long double>(static_cast<uint64_t>(q->amount))});
  }
  *out = nullWhenEmpty(std::move(list));
}

int CreateTaskConsResRequirements(const QVQ_STEP* step, const QvqReqList* node, std::unique_ptr<QvqReqList>* floating,
                                  std::unique_ptr<QvqReqList>* machine) {
  if (floating != nullptr) floating->reset();
  if (machine != nullptr) machine->reset();
  if (step == nullptr || floating == nullptr || machine == nullptr) return 0;
  if (step->node_count <= 0 || step->nodes == nullptr || step->nodes[0] == nullptr) return 0;
  const _qvq_node* first = step->nodes[0];
  const _qvq_task* chosen = nullptr;
  for (int t = 0; t < first->task_count && first->tasks != nullptr; t++) {
    const _qvq_task* task = first->tasks[t];
    if (task == nullptr) continue;
    if (step->step_type == Step::PARALLEL && task->task_type == 1) continue;
    chosen = task;
    break;
  }
  if (chosen == nullptr || chosen->task == nullptr) return 0;
  auto f = std::make_unique<QvqReqList>();
  auto m = std::make_unique<QvqReqList>();
  for (const QvResourceReq* q : chosen->task->resourceReqs) {
    if (q == nullptr || q->amount == 0 || !scheduledBy(q->name) || inList(q->name.c_str(), node)) continue;
    REQUIRED_RES r{q->name, static_cast<long double>(static_cast<uint64_t>(q->amount))};
    (is_a_floating_resource(q->name.c_str()) != nullptr ? f : m)->push_back(r);
  }
  *floating = nullWhenEmpty(std::move(f));
  *machine = nullWhenEmpty(std::move(m));
  return 0;
}

// ---- the global checks ----------------------------------------------------------------------

int GlobalNodeResRequirementCheck(const QVQ_STEP* step, const QvqReqList* node) {
  if (node == nullptr || node->empty()) return kPassed;
  if (hostlist_machines.empty()) return kUndecided;
  for (const REQUIRED_RES& r : *node) {
    if (r.name.empty() || AmountToInt64(r.amount) == 0) continue;
    const uint64_t need = amountToUint64(r.amount);
    bool met = false;
    for (QVQ_MACH_INFO* m : hostlist_machines) {
      if (m == nullptr || m->machine == nullptr) return kUndecided;
      QvResource* res = GetMachineConsResByName(m->machine, r.name.c_str());
      if (res != nullptr && res->availableNow(res->mplId()) >= need) {
        met = true;
        break;
      }
    }
    if (met) continue;
    Print_QVQDS_SimpleBanner(step);
    dprintfx(kMsgMask, 14, 630, "This job step has the consumable resource requirement: %1$s\n",
             nameAndAmount(r).c_str());
    if (!qvq_host_list.empty()) {
      dprintfx(kMsgMask, 14, 631, "No machine in the specified host list can meet this requirement.\n");
    } else {
      dprintfx(kMsgMask, 14, 632, "No machine in the Qorvane cluster can meet this requirement.\n");
    }
    return kExplained;
  }
  return kPassed;
}

int FloatingResRequirementCheck(const QVQ_STEP* step, const QvqReqList* floating, int minTasks) {
  if (step == nullptr) return kUndecided;
  if (floating == nullptr || floating->empty()) return kPassed;
  if (cluster_floating_resources == nullptr) return kUndecided;
  for (const REQUIRED_RES& r : *floating) {
    const CONSUM_RES* c = locate_consum_res_rec(r.name.c_str(), cluster_floating_resources.get());
    if (c == nullptr) return kUndecided;
    if (r.amount * minTasks <= c->available) continue;
    Print_QVQDS_SimpleBanner(step);
    dprintfx(kMsgMask, 14, 363, "This job step has the following floating consumable resource requirement:\n");
    minimumLine(r, minTasks);
    dprintfx(kMsgMask, 14, 508,
             "Current status of floating consumable resource \"%1$s\": Total = %2$s; Available = %3$s\n",
             c->name.c_str(), signedText(c->total).c_str(), signedText(c->available).c_str());
    notAdequate();
    return kExplained;
  }
  return kPassed;
}

int BasicMachineResRequirementCheck(const QVQ_STEP* step, const QvqReqList* machine, int minTasks) {
  if (step == nullptr) return kUndecided;
  if (machine == nullptr || machine->empty()) return kPassed;
  enum Outcome { NONE, NOT_CONFIGURED, ABOVE_MAXIMUM, SHORT_IN_TOTAL } outcome = NONE;
  const REQUIRED_RES* failed = nullptr;
  const CONSUM_RES* figures = nullptr;
  for (const REQUIRED_RES& r : *machine) {
    failed = &r;
    if (hostlist_max_machine_resources == nullptr) {
      outcome = NOT_CONFIGURED;
      break;
    }
    const CONSUM_RES* mx = locate_consum_res_rec(r.name.c_str(), hostlist_max_machine_resources.get());
    if (mx == nullptr) {
      outcome = NOT_CONFIGURED;
      break;
    }
    if (r.amount > mx->available) {
      outcome = ABOVE_MAXIMUM;
      figures = mx;
      break;
    }
    if (memoryOrCpus(r.name)) continue;
    const CONSUM_RES* sum = locate_consum_res_rec(r.name.c_str(), hostlist_total_machine_resources.get());
    if (sum == nullptr) {
      outcome = NOT_CONFIGURED;
      break;
    }
    if (r.amount * minTasks > sum->available) {
      outcome = SHORT_IN_TOTAL;
      figures = sum;
      break;
    }
  }
  if (outcome == NONE) return kPassed;
  const bool hostList = !qvq_host_list.empty();
  Print_QVQDS_SimpleBanner(step);
  dprintfx(kMsgMask, 14, 367, "This job step has the following machine consumable resource requirement:\n");
  minimumLine(*failed, minTasks);
  switch (outcome) {
    case SHORT_IN_TOTAL:
      if (hostList) {
        dprintfx(kMsgMask, 14, 561,
                 "Current status of consumable resource \"%1$s\" on all machines in host list: Total = %2$s; Available "
                 "= %3$s\n",
                 figures->name.c_str(), signedText(figures->total).c_str(), signedText(figures->available).c_str());
      } else {
        dprintfx(kMsgMask, 14, 509,
                 "Current status of consumable resource \"%1$s\" on all machines: Total = %2$s; Available = %3$s\n",
                 figures->name.c_str(), signedText(figures->total).c_str(), signedText(figures->available).c_str());
      }
      notAdequate();
      break;
    case ABOVE_MAXIMUM:
      if (hostList) {
        dprintfx(kMsgMask, 14, 562,
                 "The maximum values of consumable resource \"%1$s\" on all machines in host list: Total = %2$s; "
                 "Available = %3$s\n",
                 figures->name.c_str(), signedText(figures->total).c_str(), signedText(figures->available).c_str());
      } else {
        dprintfx(kMsgMask, 14, 510,
                 "The maximum values of consumable resource \"%1$s\" on all machines: Total = %2$s; Available = %3$s\n",
                 figures->name.c_str(), signedText(figures->total).c_str(), signedText(figures->available).c_str());
      }
      notAdequate();
      break;
    default:
      if (hostList) {
        dprintfx(kMsgMask, 14, 560,
                 "No machine in the specified host list is configured to support this consumable resource.\n");
      } else {
        dprintfx(kMsgMask, 14, 368,
                 "No machine in this Qorvane cluster is configured to support this consumable resource.\n");
      }
      break;
  }
  return kExplained;
}

// ---- per-machine tests ----------------------------------------------------------------------

int MachineNodeResRequirementCheck(QvMachine* machine, const QvqReqList* node, string& out) {
  if (machine == nullptr) return -1;
  out = "";
  if (node == nullptr || node->empty()) return 0;
  for (const REQUIRED_RES& r : *node) {
    if (r.name.empty() || AmountToInt64(r.amount) == 0) return -1;
    QvResource* res = GetMachineConsResByName(machine, r.name.c_str());
    if (res == nullptr || res->availableNow(res->mplId()) < amountToUint64(r.amount)) {
      out = nameAndAmount(r);
      return 1;
    }
  }
  return 0;
}

int MachineResRequirementCheck(const QVQ_STEP* step, const _qvq_node* node, QvMachine* machine,
                               const QvqReqList* required, const QvqConsList* offered, int /*nodeIndex*/,
                               std::vector<string>* messages) {
  if (step == nullptr || node == nullptr || machine == nullptr) InternalErrors();
  if (required == nullptr || required->empty()) return 1;
  const int n = node->node != nullptr ? node->node->initiatorCount : 0;
  for (const REQUIRED_RES& r : *required) {
    const CONSUM_RES* c = locate_consum_res_rec(r.name.c_str(), offered);
    string reason;
    if (c == nullptr) {
      dprintfToBuf(reason, kMsgMask, 14, 370, "%1$s : Consumable resource \"%2$s\" is not defined on this machine.",
                   machine->name().c_str(), r.name.c_str());
    } else if (r.amount * n > c->available) {
      dprintfToBuf(reason, kMsgMask, 14, 568,
                   "%1$s : Consumable resource limits of \"%2$s\" exceeded. Total = %3$s; Available = %4$s; Required = "
                   "(%5$s)*(%6$s).",
                   machine->name().c_str(), r.name.c_str(), signedText(c->total).c_str(),
                   signedText(c->available).c_str(), string(n).c_str(), signedText(r.amount).c_str());
    } else {
      continue;
    }
    reason += "\n";
    if (messages != nullptr) messages->push_back(reason);
    return 0;
  }
  return 1;
}

int64_t TaskCountMachineConsumRes(const QvqReqList* required, const QvqConsList* offered) {
  if (required == nullptr || required->empty()) return INT64_MAX;
  if (offered == nullptr || offered->empty()) return 0;
  int64_t count = INT64_MAX;
  for (const REQUIRED_RES& r : *required) {
    const int64_t per = AmountToInt64(r.amount);
    if (per <= 0) return -1;
    const CONSUM_RES* c = locate_consum_res_rec(r.name.c_str(), offered);
    const int64_t here = c != nullptr ? AmountToInt64(c->available) / per : 0;
    if (here < count) count = here;
    if (count == 0) break;
  }
  return count;
}

// ---- lookups --------------------------------------------------------------------------------

const CONSUM_RES* locate_consum_res_rec(const char* name, const QvqConsList* list) {
  if (name == nullptr || list == nullptr) return nullptr;
  for (const CONSUM_RES& c : *list) {
    if (strcmp(c.name.c_str(), name) == 0) return &c;
  }
  return nullptr;
}

const CONSUM_RES* is_a_floating_resource(const char* name) {
  return locate_consum_res_rec(name, cluster_floating_resources.get());
}

QvResource* GetMachineConsResByName(QvMachine* machine, const char* name) {
  if (machine == nullptr || name == nullptr) return nullptr;
  for (QvResource* r = machine->getFirstResource(); r != nullptr; r = machine->getNextResource()) {
    if (strcmp(r->name().c_str(), name) == 0) return r;
  }
  return nullptr;
}
