// The cluster record's attribute table and its routing: fetch/insert by specification number.
// Every attribute is public: the record travels to queries, and what it holds is what any
// user of the cluster may read in the configuration file.
#include <vector>

#include "qvapi/config/QvCluster.h"
#include "qvapi/element/Factory.h"
#include "qvapi/element/SimpleElements.h"
#include "qvapi/log/dprintf.h"

class QvClusterAttributes {
 public:
  enum : int {
    kDefaultPreemptMethod = 17001,
    kScheduleByResources = 17002,
    kFloatingResources = 17003,
    kFloatingAvailable = 17004,
    kSysprioThreshold = 17005,
    kGridframeEnabled = 17006,
    kGridframeActive = 17007,
    kAdminList = 17008,
    kCentralManagers = 17009,
    kMulticluster = 17010,
    kMachprio = 17011,
    kSysprio = 17012,
    kMachineList = 17013,
    kNegotiatorInterval = 17014,
    kActiveCentralManager = 17015,
    kSubmitOnly = 17016,
  };

  // A decoded record: no holder's reference.
  static Context* make() { return new QvCluster(QvCluster::Decoded{}); }

  static const std::vector<const SpecRow*>& rows() {
    static const SpecRow table[] = {
        {kDefaultPreemptMethod, "default_preempt_method", QV_QvCluster, SPEC_PUBLIC},
        {kScheduleByResources, "schedule_by_resources", QV_QvCluster, SPEC_PUBLIC},
        {kFloatingResources, "floating_resources", QV_QvCluster, SPEC_PUBLIC},
        {kFloatingAvailable, "floating_resources_available", QV_QvCluster, SPEC_PUBLIC},
        {kSysprioThreshold, "sysprio_threshold_to_ignore_step", QV_QvCluster, SPEC_PUBLIC},
        {kGridframeEnabled, "gridframe_enable", QV_QvCluster, SPEC_PUBLIC},
        {kGridframeActive, "gridframe_active", QV_QvCluster, SPEC_PUBLIC},
        {kAdminList, "admin_list", QV_QvCluster, SPEC_PUBLIC},
        {kCentralManagers, "central_manager_list", QV_QvCluster, SPEC_PUBLIC},
        {kMulticluster, "multicluster", QV_QvCluster, SPEC_PUBLIC},
        {kMachprio, "machprio", QV_QvCluster, SPEC_PUBLIC},
        {kSysprio, "sysprio", QV_QvCluster, SPEC_PUBLIC},
        {kMachineList, "machine_list", QV_QvCluster, SPEC_PUBLIC},
        {kNegotiatorInterval, "negotiator_interval", QV_QvCluster, SPEC_PUBLIC},
        {kActiveCentralManager, "active_central_manager", QV_QvCluster, SPEC_PUBLIC},
        {kSubmitOnly, "submit_only_machines", QV_QvCluster, SPEC_PUBLIC},
        {QV_SPEC_CLUSTER_SCHEDULER_TYPE, "scheduler_type", QV_QvCluster, SPEC_PUBLIC},
        {QV_SPEC_CLUSTER_PREEMPTION_SUPPORT, "preemption_support_type", QV_QvCluster, SPEC_PUBLIC},
    };
    static const std::vector<const SpecRow*> r = [] {
      std::vector<const SpecRow*> v;
      for (const SpecRow& row : table) v.push_back(&row);
      // The shared table keeps the rows it already has (scheduler type, preemption support).
      Spec::registerSpecRows(table, static_cast<int>(sizeof table / sizeof table[0]));
      return v;
    }();
    return r;
  }
};

using A = QvClusterAttributes;

namespace {

int refused(int spec, const Element* value) {
  dprintfx(D_XDR, "QvCluster: specification %d does not take an element of type %s\n", spec, value->type_name());
  return -1;
}

int intOf(Element* value, int& out) {
  int v = 0;
  if (value->type() != QV_INTEGER || !value->to_int(v)) return -1;
  out = v;
  return 0;
}

}  // namespace

const std::vector<const SpecRow*>& QvCluster::attributeRows() { return A::rows(); }

void QvCluster::registerRecord() {
  A::rows();
  if (Factory::allocator(QV_QvCluster) == nullptr) Factory::registerAlloc(QV_QvCluster, &A::make);
}

namespace {
// Programs that link the configuration layer decode cluster records without further set-up.
const bool g_registered = (QvCluster::registerRecord(), true);
}  // namespace

Element* QvCluster::fetch(int spec) {
  switch (spec) {
    case QV_SPEC_CLUSTER_SCHEDULER_TYPE: return Element::allocate_int(sched_type_);
    case QV_SPEC_CLUSTER_PREEMPTION_SUPPORT: return Element::allocate_int(preemption_support_);
    case A::kDefaultPreemptMethod: return Element::allocate_int(default_preempt_method_);
    case A::kScheduleByResources: return Element::allocate_array(QV_STRING, schedule_by_resources_);
    case A::kFloatingResources: return Element::allocate_array(QV_STRING, floating_resources_);
    case A::kFloatingAvailable: return Element::allocate_array(QV_INT64, floating_available());
    case A::kSysprioThreshold: return Element::allocate_int(sysprio_threshold_);
    case A::kGridframeEnabled: return Element::allocate_int(gf_enabled_ ? 1 : 0);
    case A::kGridframeActive: return Element::allocate_int(gf_active_.load() ? 1 : 0);
    case A::kAdminList: return Element::allocate_array(QV_STRING, admin_list_);
    case A::kCentralManagers: return Element::allocate_array(QV_STRING, central_manager_list_);
    case A::kMulticluster: return Element::allocate_int(multicluster_ ? 1 : 0);
    case A::kMachprio: return Element::allocate_string(machprio_);
    case A::kSysprio: return Element::allocate_string(sysprio_);
    case A::kMachineList: return Element::allocate_array(QV_STRING, machine_list_);
    case A::kNegotiatorInterval: return Element::allocate_int(negotiator_interval_);
    case A::kActiveCentralManager: return Element::allocate_string(active_central_manager());
    case A::kSubmitOnly: return Element::allocate_array(QV_STRING, submit_only_);
  }
  return nullptr;
}

// Values of a known attribute in the wrong form are refused (the decode fails) rather than
// kept as defaults, so a damaged record is never taken for the cluster's settings.
int QvCluster::do_insert(int spec, Element* value) {
  if (value == nullptr) return 0;
  int v = 0;
  switch (spec) {
    case QV_SPEC_CLUSTER_SCHEDULER_TYPE:
      if (intOf(value, v) < 0 || v < SCHED_GANG || v > SCHED_QV_DEFAULT) return refused(spec, value);
      sched_type_ = static_cast<Sched_Type>(v);
      return 0;
    case QV_SPEC_CLUSTER_PREEMPTION_SUPPORT:
      if (intOf(value, v) < 0 || v < PMPT_NONE || v > PMPT_NO_ADAPTER) return refused(spec, value);
      preemption_support_ = static_cast<PmptSupType>(v);
      return 0;
    case A::kDefaultPreemptMethod: return intOf(value, default_preempt_method_) < 0 ? refused(spec, value) : 0;
    case A::kSysprioThreshold: return intOf(value, sysprio_threshold_) < 0 ? refused(spec, value) : 0;
    case A::kGridframeEnabled:
      if (intOf(value, v) < 0) return refused(spec, value);
      gf_enabled_ = v != 0;
      return 0;
    case A::kGridframeActive:
      if (intOf(value, v) < 0) return refused(spec, value);
      gf_active_.store(v != 0);
      return 0;
    case A::kMulticluster:
      if (intOf(value, v) < 0) return refused(spec, value);
      multicluster_ = v != 0;
      return 0;
    case A::kScheduleByResources:
      return readArray(value, QV_STRING, schedule_by_resources_) < 0 ? refused(spec, value) : 0;
    case A::kFloatingResources: return readArray(value, QV_STRING, floating_resources_) < 0 ? refused(spec, value) : 0;
    case A::kFloatingAvailable: {
      std::vector<int64_t> amounts;
      if (readArray(value, QV_INT64, amounts) < 0) return refused(spec, value);
      set_floating_available(amounts);
      return 0;
    }
    case A::kAdminList: return readArray(value, QV_STRING, admin_list_) < 0 ? refused(spec, value) : 0;
    case A::kCentralManagers: return readArray(value, QV_STRING, central_manager_list_) < 0 ? refused(spec, value) : 0;
    case A::kMachineList: return readArray(value, QV_STRING, machine_list_) < 0 ? refused(spec, value) : 0;
    case A::kSubmitOnly: return readArray(value, QV_STRING, submit_only_) < 0 ? refused(spec, value) : 0;
    case A::kNegotiatorInterval: return intOf(value, negotiator_interval_) < 0 ? refused(spec, value) : 0;
    case A::kActiveCentralManager: {
      if (value->type() != QV_STRING) return refused(spec, value);
      string name;
      value->to_string(name);
      set_active_central_manager(name);
      return 0;
    }
    case A::kMachprio:
    case A::kSysprio:
      if (value->type() != QV_STRING) return refused(spec, value);
      value->to_string(spec == A::kMachprio ? machprio_ : sysprio_);
      return 0;
  }
  return 0;
}
