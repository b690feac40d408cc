/*
 * Answers how many tasks of a step a machine can serve with its CPUs and, if asked, with adapters
 * on the same module, and gathers usage records for those tasks. checkRSetUsage is the entry: it
 * matches the step's resource-set type with the machine's, then asks the CPU manager alone or the
 * module manager. The module manager runs the CPU check once per module with that module's CPUs as
 * mask, then searches single modules and, for preferences, combinations of them. Usages are
 * reference counted and pass from the per-module lists into RSetUsage records, which the caller
 * ends up holding. The manager overrides change the amounts through their base class and trace the
 * outcome.
 */
#include "cm/core/CmAffinity.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <map>

#include "qvapi/base/strformat.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/jcf/Values.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/ScheduleResult.h"

namespace {

// CPU and adapter usages are built only for a test of the present in virtual space 0; with other
// times or spaces the checks just count.
bool placingNow(int when) { return when == 0 && ResourceAmountTime::get().currentVirtualSpace == 0; }

// A null report is accepted, so inner checks can stay silent. Messages pile up, while code keeps
// the number of the last one filed.
void fileResult(StepScheduleResult* report, int number, const string& text) {
  if (report == nullptr) return;
  report->code = number;
  report->messages.push_back(text);
}

bool isPref(const McmReq& r) { return r.memOption == McmReq::MCM_MEM_PREF || r.adpOption == McmReq::MCM_SNI_PREF; }

}  // namespace

// ---- McmReq, RSetUsage ---------------------------------------------------------------------

McmReq McmReq::fromOptions(const string& options, int cpusPerTask) {
  // The CPU count is kept even when the options are empty or do not parse; the affinity options
  // then stay at the defaults of McmReq. An option the parser leaves at -1 becomes MCM_NOT_SET.
  McmReq r;
  r.cpus = cpusPerTask;
  int mem = -1, sni = -1, alloc = -1;
  if (options.length() > 0 && parse_mcm_options(options.c_str(), &mem, &sni, &alloc) == 0) {
    r.memOption = mem < 0 ? MCM_NOT_SET : mem;
    r.adpOption = sni < 0 ? MCM_NOT_SET : sni;
    r.taskOption = alloc < 0 ? MCM_NOT_SET : alloc;
  }
  return r;
}

// The pointers are cleared after their references are dropped, so a second release does nothing.
// The record itself is not deleted here.
void RSetUsage::release() {
  if (cpu != nullptr) cpu->rel_ref("RSetUsage");
  if (adapter != nullptr) adapter->rel_ref("RSetUsage");
  cpu = nullptr;
  adapter = nullptr;
}

// ---- cmCpuManager ----------------------------------------------------------------------------

int cmCpuManager::check_usage(int cpusPerTask, int needed, int wanted, std::vector<CpuUsage*>& usages,
                              const BitArray* mask, int when, StepScheduleResult* report) const {
  // With a mask this is a question about part of the machine: a low count is returned as it is and
  // nothing is filed. Without one, a count below needed is filed as 714 and becomes 0. Usages
  // appended to the vector carry a reference that the caller has to give back.
  const string name = machine_ != nullptr ? machine_->name() : string();
  BitArray set = avail_;
  dprintfx(D_NEGOTIATE, "AFNT: #CpuManager# checking cpu resources on %s, available cpus %s\n", name.c_str(),
           string(set).c_str());
  if (mask != nullptr) {
    dprintfx(D_FULLDEBUG, "AFNT: #CpuManager# masking cpus %s\n", string(*mask).c_str());
    set &= *mask;
  }
  const bool now = ResourceAmountTime::get().currentVirtualSpace == 0;
  int result = 0;
  // This test ignores the CPUs in use: with 8 available CPUs, 3 per task and 4 tasks wanted it
  // answers min(4, 8 / 3) = 2. Zero CPUs per task is caught before the division.
  if (when == 1) {
    result = cpusPerTask == 0 ? wanted : std::min(wanted, set.ones() / cpusPerTask);
  } else if (when == 0 && consumable() && cpusPerTask != 0) {
    // The complement is taken within the available set's width (an empty used set has none).
    BitArray used = usedOverWindow();
    used.resize(std::max(used.length(), set.length()));
    BitArray freeCpus = ~used;
    // CPUs in use over the time window leave the set before the division, so tasks never share a
    // CPU here. freeCpus serves the trace alone.
    BitArray net = set;
    net -= used;
    dprintfx(D_FULLDEBUG, "AFNT::#CpuManager# used cpus %s net cpus %s\n", string(freeCpus).c_str(),
             string(net).c_str());
    result = std::min(wanted, net.ones() / cpusPerTask);
    // Below needed no usage is made, though the count is still returned. CPUs are handed out from
    // the lowest number up: with net CPUs 1, 2, 4, 5, 7, two per task and at least two tasks
    // wanted, the usages are {1,2} and {4,5}, and 7 stays unused.
    if (now && result >= needed) {
      BitArray part;
      int made = 0;
      for (int cpu = 0; cpu < net.length() && made < result; ++cpu) {
        if (!net.test(cpu)) continue;
        part.set(cpu);
        if (part.ones() < cpusPerTask) continue;
        CpuUsage* u = new CpuUsage(part);
        u->get_ref("cmCpuManager::check_usage");
        usages.push_back(u);
        dprintfx(D_FULLDEBUG, "AFNT::#CpuManager# created CPU usage %s\n", string(*u).c_str());
        part = BitArray();
        ++made;
      }
    }
  } else if (when == 0) {
    // When CPUs are not consumable, or the step asks for none, tasks are not limited by them: each
    // usage names the whole masked set and the sets overlap.
    result = wanted;
    if (now) {
      for (int i = 0; i < wanted; ++i) {
        CpuUsage* u = new CpuUsage(set);
        u->get_ref("cmCpuManager::check_usage");
        usages.push_back(u);
      }
    }
  }
  if (result < needed && mask == nullptr) {
    fileResult(report, 714,
               formatText("This machine cannot not meet the %s request of this step. The number of tasks meeting the "
                          "requirement = %d, needed = %d.",
                          "RSet/CPU", result, needed));
    result = 0;
  }
  dprintfx(D_NEGOTIATE, "AFNT::#CpuManager# finished checking CPU resources on %s, RC=%d \n", name.c_str(), result);
  return result;
}

// A CPU stands in the way only if it is in use over the window, part of the booked requirement and
// part of u. With used {0,1} and requirement {1,2}, a usage of {1,3} fails on CPU 1, while {2,3}
// passes.
bool cmCpuManager::test_schedule_with_requirements(const CpuUsage& u) const {
  BitArray common = usedOverWindow();
  common &= used_.requirement();
  common &= u.cpuBArray();
  dprintfx(D_FULLDEBUG, "AFNT #cmCpuManager# %s:  used_common_cpus = %s \n",
           "Boolean cmCpuManager::test_schedule_with_requirements(CpuUsage*)", string(common).c_str());
  return common.ones() == 0;
}

void cmCpuManager::traceAmount(const char* op) const {
  dprintfx(D_FULLDEBUG, "AFNT #cmCpuManager# %s:  _used_cpus_ba( virtual= %s all = %s ) \n", op,
           string(usedOverWindow()).c_str(), string(used_).c_str());
}

// Here and in the overrides below the base class does the change first, so that the trace shows
// the amounts after it.
void cmCpuManager::initializeVirtualResources(int space) {
  CpuManager::initializeVirtualResources(space);
  traceAmount("void cmCpuManager::initializeVirtualResources(int)");
}
void cmCpuManager::initializeRequirementsOnResources() {
  CpuManager::initializeRequirementsOnResources();
  traceAmount("void cmCpuManager::initializeRequirementsOnResources()");
}
void cmCpuManager::increaseRequirementsOnResources(const CpuUsage& u) {
  CpuManager::increaseRequirementsOnResources(u);
  traceAmount("void cmCpuManager::increaseRequirementsOnResources(CpuUsage*)");
}
void cmCpuManager::decreaseRequirementsOnResources(const CpuUsage& u) {
  CpuManager::decreaseRequirementsOnResources(u);
  traceAmount("void cmCpuManager::decreaseRequirementsOnResources(CpuUsage*)");
}
void cmCpuManager::increaseVirtualResourcesByRequirements() {
  CpuManager::increaseVirtualResourcesByRequirements();
  traceAmount("void cmCpuManager::increaseVirtualResourcesByRequirements()");
}
void cmCpuManager::decreaseVirtualResourcesByRequirements() {
  CpuManager::decreaseVirtualResourcesByRequirements();
  traceAmount("void cmCpuManager::decreaseVirtualResourcesByRequirements()");
}
void cmCpuManager::decreaseRealResources(const CpuUsage& u) {
  CpuManager::decreaseRealResources(u);
  traceAmount("void cmCpuManager::decreaseRealResources(CpuUsage*)");
}
void cmCpuManager::increaseRealResources(const CpuUsage& u) {
  CpuManager::increaseRealResources(u);
  traceAmount("void cmCpuManager::increaseRealResources(CpuUsage*)");
}

// ---- cmMcm ---------------------------------------------------------------------------------------

cmMcm::operator string() const {
  // The text depends on the cluster's setting: the task count when ConsumableCpus is scheduled
  // (compared with case), otherwise those CPUs of this module that are in use. Without a CPU
  // manager the used set is empty.
  const QvCluster* cluster = QvConfig::this_cluster;
  if (cluster != nullptr) {
    for (const string& r : cluster->schedule_by_resources())
      if (strcmp(r.c_str(), "ConsumableCpus") == 0) return formatText("Tasks Running = %d", tasksRunning().real());
  }
  const auto* mgr = machine() != nullptr ? dynamic_cast<const CpuManager*>(machine()->cpuManager()) : nullptr;
  BitArray used = mgr != nullptr ? mgr->usedCpusBArray().real() : BitArray();
  used &= cpus();
  return string(used);
}

void cmMcm::trace(const char* op) const {
  dprintfx(D_FULLDEBUG, "AFNT #cmMcm# %s: ptr %d _mcm_id %d _tasks_running( virtual= %s all = %s ) \n", op,
           static_cast<int>(reinterpret_cast<uintptr_t>(this)), mcmId(), formatText("%d", tasksOverWindow()).c_str(),
           string(tasksRunning()).c_str());
}

void cmMcm::initializeVirtualResources(int space) {
  QvMcm::initializeVirtualResources(space);
  trace("void cmMcm::initializeVirtualResources(int)");
}
void cmMcm::initializeRequirementsOnResources() {
  QvMcm::initializeRequirementsOnResources();
  trace("void cmMcm::initializeRequirementsOnResources()");
}
void cmMcm::increaseRequirementsOnResources(const CpuUsage& u) {
  QvMcm::increaseRequirementsOnResources(u);
  trace("void cmMcm::increaseRequirementsOnResources(CpuUsage*)");
}
void cmMcm::decreaseRequirementsOnResources(const CpuUsage& u) {
  QvMcm::decreaseRequirementsOnResources(u);
  trace("void cmMcm::decreaseRequirementsOnResources(CpuUsage*)");
}
void cmMcm::increaseVirtualResourcesByRequirements() {
  QvMcm::increaseVirtualResourcesByRequirements();
  trace("void cmMcm::increaseVirtualResourcesByRequirements()");
}
void cmMcm::decreaseVirtualResourcesByRequirements() {
  QvMcm::decreaseVirtualResourcesByRequirements();
  trace("void cmMcm::decreaseVirtualResourcesByRequirements()");
}
void cmMcm::decreaseRealResources(const CpuUsage& u) {
  QvMcm::decreaseRealResources(u);
  trace("void cmMcm::decreaseRealResources(CpuUsage*)");
}
void cmMcm::increaseRealResources(const CpuUsage& u) {
  QvMcm::increaseRealResources(u);
  trace("void cmMcm::increaseRealResources(CpuUsage*)");
}

// ---- cmMcmManager: the search ---------------------------------------------------------------

string cmMcmManager::cntr_string(const std::vector<int>& v) {
  string s;
  for (int i : v) s += formatText("%d ", i);
  return s;
}

string cmMcmManager::cntr_ptr_string(const std::vector<CpuUsage*>& v) {
  string s;
  for (const CpuUsage* u : v) {
    s += string(*u);
    s += " ";
  }
  return s;
}

// Null without a machine, or when its CPU manager is not a cmCpuManager; the module checks then
// count 0 CPU tasks.
const cmCpuManager* cmMcmManager::cpuManager() const {
  return machine() != nullptr ? dynamic_cast<const cmCpuManager*>(machine()->cpuManager()) : nullptr;
}

int cmMcmManager::cpuWidth() const {
  const cmCpuManager* c = cpuManager();
  return c != nullptr ? c->availCpusBArray().length() : 0;
}

int cmMcmManager::checkAffinityAdapterUsage(const AdapterReq* req, int needed, std::vector<QvAdapterUsage*>& usages,
                                            const std::vector<QvAdapter*>& adapters, int when) const {
  // Each adapter that the requirement names serves one instance per free window; the
  // adapters are asked in order until needed is reached.
  int sum = 0;
  // Failed adapters and those that do not match the requirement are passed over. With 3 needed and
  // free windows of 2 and 4, the first adapter gives 2 and the second min(1, 4) = 1. The usages
  // are appended without a reference; createSingle takes it.
  if (req == nullptr) return 0;
  for (QvAdapter* a : adapters) {
    if (sum >= needed) break;
    if (a == nullptr || a->failure() != 0 || !a->matches(*req)) continue;
    // A negative number of free windows counts as none, so it cannot lower the sum.
    const int n = std::min(needed - sum, std::max(0, a->freeWindows(when == 0 ? QvAdapter::NOW : when, 0)));
    if (placingNow(when)) {
      for (int i = 0; i < n; ++i) {
        auto* u = new QvAdapterUsage();
        u->adapterName = a->adapterName();
        u->protocol = req->protocol;
        u->ipMode = req->usage == AdapterReq::IP ? 1 : 0;
        u->windows = 1;
        usages.push_back(u);
      }
    }
    sum += n;
  }
  return sum;
}

// One check's working state: the per-module tables (by position in the module list), the
// selection and the counters.
struct cmMcmManager::Search {
  const cmMcmManager& mgr;
  // given stays as the step asked and decides what createSingle counts and lacking reports; work
  // is the copy whose options are tightened at the start and relaxed between passes.
  const McmReq& given;
  McmReq work;
  int when;
  bool consumable = false;
  std::map<int, int> pos;  // module id -> position
  // Module ids in the order the search tries them: by the modules' own ordering at first, by id
  // once nextMulti has sorted them.
  std::vector<int> ordered;
  std::vector<int> selection;
  std::vector<int> cpuCounts, adpCounts;
  std::vector<std::vector<CpuUsage*>> cpuLists;
  std::vector<std::vector<QvAdapterUsage*>> adpLists;
  std::vector<CpuUsage*> multi;
  // CPUs already handed out in this check. They are not booked with the CPU manager yet, so
  // checkCreateMulti has to subtract them itself. Filled only when CPUs are consumable.
  BitArray taken;
  int total = 0;
  // Goes up by one for a round that places nothing and down by one for a round that places
  // something. A distributing search reads it at the end of a lap over the modules.
  int failBalance = 0;

  const cmCpuManager* cpus;

  Search(const cmMcmManager& m, const McmReq& r, int w) : mgr(m), given(r), work(r), when(w), cpus(m.cpuManager()) {}

  // Ids come from the selection while the tables go by position; -1 marks an id without a module,
  // and the callers skip it.
  int at(int id) const {
    auto it = pos.find(id);
    return it == pos.end() ? -1 : it->second;
  }

  // Fills the tables once for the whole search; collect then draws them down. Needed is passed as
  // 1, so a module that fits even one task yields its usages.
  void createSingle(int wanted) {
    const std::vector<QvMcm*>& mods = mgr.mcms();
    cpuCounts.assign(mods.size(), 0);
    adpCounts.assign(mods.size(), 0);
    cpuLists.assign(mods.size(), {});
    adpLists.assign(mods.size(), {});
    for (size_t i = 0; i < mods.size(); ++i) {
      const int id = mods[i]->mcmId();
      BitArray mask = mgr.mcmsCpuArray({id}, mgr.cpuWidth());
      std::vector<CpuUsage*> list;
      cpuCounts[i] = cpus != nullptr ? cpus->check_usage(given.cpuReq(), 1, wanted, list, &mask, when, nullptr) : 0;
      dprintfx(D_FULLDEBUG, "AFNT :#McmManager# created single MCM CU %s \n", cntr_ptr_string(list).c_str());
      // The CPU check knows nothing of modules, so the usage is marked with its module here, as a
      // range of one id.
      for (CpuUsage* u : list) u->addMcmIds(id, id + 1);
      cpuLists[i] = list;
      if (given.adapterAffinity()) {
        std::vector<QvAdapter*> adapters = mods[i]->adapters();
        std::vector<QvAdapterUsage*> alist;
        adpCounts[i] = mgr.checkAffinityAdapterUsage(given.adpReq(), wanted, alist, adapters, when);
        // This reference belongs to the list; collect hands it on or deleteSingle drops it.
        for (QvAdapterUsage* u : alist)
          if (u != nullptr) u->get_ref("cmMcmManager::createSingleMcmUsages");
        adpLists[i] = alist;
      }
    }
  }

  int cpuSum() const {
    int s = 0;
    for (int id : selection)
      if (at(id) >= 0) s += cpuCounts[at(id)];
    return s;
  }
  int adpSum() const {
    int s = 0;
    for (int id : selection)
      if (at(id) >= 0) s += adpCounts[at(id)];
    return s;
  }

  // Under adapter affinity a task needs both a CPU share and a window, so the scarcer one decides:
  // 4 CPU tasks and 2 windows make 2.
  int checkSingle() const { return work.adapterAffinity() ? std::min(cpuSum(), adpSum()) : cpuSum(); }

  // Runs before each refill as well as at the end, so usages spanning modules that an earlier
  // round did not collect lose their reference.
  void dropMulti() {
    for (CpuUsage* u : multi) u->rel_ref("cmMcmManager::check_createMultiMcmsUsages");
    multi.clear();
  }

  // Counts tasks whose CPUs may come from several selected modules together. With one CPU left in
  // each of two modules and two CPUs per task, neither module fits a task alone but the pair fits
  // one. A request without preference gets 0, as its tasks may not span modules.
  int checkCreateMulti(int wanted) {
    if (!work.preference()) return 0;
    BitArray set = mgr.mcmsCpuArray(selection, mgr.cpuWidth());
    set -= taken;
    dropMulti();
    const int n = cpus != nullptr ? cpus->check_usage(work.cpuReq(), 1, wanted, multi, &set, when, nullptr) : 0;
    // Which of the selected modules the CPUs come from is not worked out, so the usage is marked
    // with all of them.
    for (CpuUsage* u : multi)
      for (int id : selection) u->addMcmIds(id, id + 1);
    return n;
  }

  // Moves up to take tasks out of the tables into RSetUsage records: usages within single modules
  // first, then the spanning ones, then adapters still left over. The counts drop along with the
  // lists, so a later round sees what remains.
  void collect(int take, std::vector<RSetUsage*>& usages) {
    const bool collecting = placingNow(when);
    int net = std::min(take, cpuSum());
    // While adapters are required, a CPU usage without a window to go with it must not be taken.
    if (work.adpOption == McmReq::MCM_SNI_REQ) net = std::min(net, adpSum());
    dprintfx(D_FULLDEBUG, "AFNT :#McmManager# net_mcm_ins %d \n", net);
    std::vector<CpuUsage*> gotCpu;
    std::vector<QvAdapterUsage*> gotAdp;
    int n = 0;
    for (size_t j = 0; j < selection.size() && n < net; ++j) {
      const int k = at(selection[j]);
      if (k < 0) continue;
      while (n < net) {
        if (collecting) {
          if (cpuLists[k].empty()) break;
          gotCpu.push_back(cpuLists[k].front());
          cpuLists[k].erase(cpuLists[k].begin());
          dprintfx(D_FULLDEBUG, "AFNT :#McmManager# collected single MCM CU %s \n", string(*gotCpu.back()).c_str());
        }
        --cpuCounts[k];
        ++n;
      }
    }
    if (work.adapterAffinity()) {
      // Adapters are gathered in a pass of their own but over the same selection order, because
      // CPU and adapter usages are paired by index further down.
      n = 0;
      for (size_t j = 0; j < selection.size() && n < net; ++j) {
        const int k = at(selection[j]);
        if (k < 0) continue;
        while (n < net) {
          if (collecting) {
            if (adpLists[k].empty()) break;
            gotAdp.push_back(adpLists[k].front());
            adpLists[k].erase(adpLists[k].begin());
            string t;
            dprintfx(D_FULLDEBUG, "AFNT :#McmManager# collected single MCM AU %s \n",
                     gotAdp.back()->to_string(t).c_str());
          }
          --adpCounts[k];
          ++n;
        }
      }
    }
    // Spanning usages fill the gap up to take; those beyond it are released at once, since the
    // vector is cleared without touching references.
    for (CpuUsage* u : multi) {
      if (static_cast<int>(gotCpu.size()) < take) {
        gotCpu.push_back(u);
        dprintfx(D_FULLDEBUG, "AFNT :#McmManager# collected multi MCM CU %s \n", string(*u).c_str());
      } else {
        u->rel_ref("cmMcmManager::collectMcmUsages");
      }
    }
    multi.clear();
    // When adapters are no longer required, net may have left windows behind; these are still
    // given to tasks that have none.
    if (work.adapterAffinity() && static_cast<int>(gotAdp.size()) < take) {
      for (size_t j = 0; j < selection.size() && static_cast<int>(gotAdp.size()) < take; ++j) {
        const int k = at(selection[j]);
        if (k < 0) continue;
        while (static_cast<int>(gotAdp.size()) < take && !adpLists[k].empty()) {
          gotAdp.push_back(adpLists[k].front());
          adpLists[k].erase(adpLists[k].begin());
          --adpCounts[k];
          string t;
          dprintfx(D_FULLDEBUG, "AFNT :#McmManager# collected multi MCM AU %s \n", gotAdp.back()->to_string(t).c_str());
        }
      }
    }
    // Appends exactly take records, even where a CPU or adapter usage is lacking; that half of the
    // record is then left unset.
    for (int i = 0; i < take; ++i) {
      auto* r = new RSetUsage();
      if (i < static_cast<int>(gotCpu.size())) {
        CpuUsage* u = gotCpu[i];
        r->cpu = u;
        // The record takes its reference before the list's one is dropped, so the count cannot
        // reach zero in between. The slot is nulled so that the loops at the end skip it.
        u->get_ref("RSetUsage");
        if (consumable) taken |= u->cpuBArray();
        dprintfx(D_FULLDEBUG, "AFNT :#McmManager# CU %s \n", string(*u).c_str());
        u->rel_ref("cmMcmManager::collectMcmUsages");
        gotCpu[i] = nullptr;
      }
      if (i < static_cast<int>(gotAdp.size()) && work.adapterAffinity()) {
        QvAdapterUsage* u = gotAdp[i];
        r->adapter = u;
        u->get_ref("RSetUsage");
        string t;
        dprintfx(D_FULLDEBUG, "AFNT :#McmManager# AU %s \n", u->to_string(t).c_str());
        u->rel_ref("cmMcmManager::collectMcmUsages");
        gotAdp[i] = nullptr;
      }
      usages.push_back(r);
    }
    // Nothing collected beyond take stays held.
    for (CpuUsage* u : gotCpu)
      if (u != nullptr) u->rel_ref("cmMcmManager::collectMcmUsages");
    for (QvAdapterUsage* u : gotAdp)
      if (u != nullptr) u->rel_ref("cmMcmManager::collectMcmUsages");
  }

  // Collected usages have left the lists by now, so this drops only what no record holds. Search
  // has no destructor, so the check must call it before it returns.
  void deleteSingle() {
    for (auto& l : cpuLists)
      for (CpuUsage* u : l)
        if (u != nullptr) u->rel_ref("cmMcmManager::deleteSingleMcmUsages");
    for (auto& l : adpLists)
      for (QvAdapterUsage* u : l)
        if (u != nullptr) u->rel_ref("cmMcmManager::deleteSingleMcmUsages");
    cpuLists.clear();
    adpLists.clear();
    dropMulti();
  }

  // A resource is named only if it was strictly required and its count is zero in all modules. The
  // counts are those left after collecting. check_usage compares the last, plain text literally,
  // so the wording must change in both places.
  string lacking() const {
    bool cpu = given.memOption == McmReq::MCM_MEM_REQ && !cpuCounts.empty();
    for (int c : cpuCounts) cpu = cpu && c == 0;
    bool adp = given.adpOption == McmReq::MCM_SNI_REQ && !adpCounts.empty();
    for (int c : adpCounts) adp = adp && c == 0;
    if (cpu && adp) return "memory/adapter affinity(cpu & adapter)";
    if (cpu) return "memory/adapter affinity(cpu)";
    if (adp) return "memory/adapter affinity(adp)";
    return "memory/adapter affinity";
  }

  // Steps along ordered, and reports false at its end or when more than one module is selected.
  bool nextSingle() {
    if (selection.size() != 1) return false;
    auto it = std::find(ordered.begin(), ordered.end(), selection[0]);
    if (it == ordered.end() || it + 1 == ordered.end()) return false;
    selection[0] = *(it + 1);
    return true;
  }

  // Goes through the combinations of the present size, then starts the next size. With modules 0,
  // 1, 2 the pairs come as {0,1}, {0,2}, {1,2}, followed by {0,1,2} and then false.
  // next_combination compares ids, so both lists have to be ascending.
  bool nextMulti() {
    const int k = static_cast<int>(selection.size());
    std::sort(ordered.begin(), ordered.end());
    std::sort(selection.begin(), selection.end());
    if (next_combination(ordered.begin(), ordered.end(), selection.begin(), k)) return true;
    if (k < static_cast<int>(ordered.size())) {
      selection.assign(ordered.begin(), ordered.begin() + k + 1);
      return true;
    }
    return false;
  }
};

bool next_combination(std::vector<int>::const_iterator first, std::vector<int>::const_iterator last,
                      std::vector<int>::iterator cfirst, int k) {
  // Turns the k values at cfirst into the next combination in ascending order, in place, or
  // returns false and leaves them alone if they were the last.
  if (k <= 0) return false;
  auto p = first;
  while (p != last && *p < cfirst[0]) ++p;
  // Just k values left from p onwards means the selection is already the tail of the list.
  if (last - p <= k) return false;
  if (k == 1) {
    cfirst[0] = *(p + 1);
    return true;
  }
  // The later positions move first; only when they are exhausted does the first one advance, with
  // the rest following directly behind it: {0,2} out of 0, 1, 2 becomes {1,2}.
  if (next_combination(p, last, cfirst + 1, k - 1)) return true;
  for (int i = 0; i < k; ++i) cfirst[i] = *(p + 1 + i);
  return true;
}

// Returns the number of tasks met, or 0 when a request without preference falls short of needed.
// The total may pass wanted, but at most wanted records are appended: if two modules fit 3 each
// and 4 are wanted, the total is 6 with 4 records. prefLevel is written only on a shortfall, so
// the caller must set it beforehand.
int cmMcmManager::check_usage(const McmReq& req, int needed, int wanted, std::vector<RSetUsage*>& usages, int when,
                              int& prefLevel, StepScheduleResult* report) const {
  const int modules = static_cast<int>(mcms().size());
  const string machineName = machine() != nullptr ? machine()->name() : string();
  const bool consumable = req.cpuReq() != 0 && machine() != nullptr && machine()->isConsumableCpusEnabled();
  // For this kind of test modules can rule out tasks only when affinity is required and CPUs are
  // consumed; otherwise no search is made.
  if (when == 1 && (!req.required() || !consumable)) return wanted;
  // A machine of this kind without modules meets no instance.
  if (modules == 0) {
    dprintfx(D_NEGOTIATE, "AFNT:#McmManager# finished checking mcm resources on %s, total_insts_met %d \n",
             machineName.c_str(), 0);
    return 0;
  }
  // The most a module takes per visit when distributing: 8 tasks over 3 modules give 2, so one lap
  // places 6 and the next lap the other 2. At least 1, or fewer tasks than modules would place
  // nothing.
  const int share = std::max(1, wanted / modules);

  Search s(*this, req, when);
  s.consumable = consumable;
  s.taken = BitArray(cpuWidth());
  for (int i = 0; i < modules; ++i) s.pos[mcms()[i]->mcmId()] = i;
  s.createSingle(wanted);
  std::vector<const QvMcm*> sorted(mcms().begin(), mcms().end());
  // The sort is stable, so modules that compare equal keep the machine's order and the choice
  // stays repeatable.
  std::stable_sort(sorted.begin(), sorted.end(), [](const QvMcm* a, const QvMcm* b) { return *a < *b; });
  for (const QvMcm* m : sorted) s.ordered.push_back(m->mcmId());
  s.selection = {s.ordered[0]};

  // The search starts strict: a preference is first treated as a requirement, so tasks get the
  // best placement before anything is relaxed.
  if (req.adpOption != McmReq::MCM_SNI_NONE && req.adpOption != McmReq::MCM_NOT_SET)
    s.work.adpOption = McmReq::MCM_SNI_REQ;
  if (!((req.memOption == McmReq::MCM_MEM_NONE && req.adpOption == McmReq::MCM_SNI_NONE) ||
        (req.memOption == McmReq::MCM_NOT_SET && req.adpOption == McmReq::MCM_NOT_SET)))
    s.work.memOption = McmReq::MCM_MEM_REQ;

  const bool distribute = req.taskOption == McmReq::MCM_DISTRIBUTE;
  bool met = false, more = false;
  do {
    dprintfx(D_FULLDEBUG, "AFNT:#cmMcmManager#  selected mcms %s in this round\n", cntr_string(s.selection).c_str());
    int n = s.checkSingle();
    dprintfx(D_FULLDEBUG, "checkSingleMcmUsages net_ins=%d \n", n);
    // Spanning tasks are tried last, after a preference has been relaxed, several modules are
    // selected and single modules still leave tasks over.
    if (isPref(s.work) && s.total + n < wanted && s.selection.size() > 1) {
      n += s.checkCreateMulti(wanted);
      dprintfx(D_FULLDEBUG, "checkMultiMcmUsages net_ins=%d \n", n);
    }
    if (n <= 0) {
      ++s.failBalance;
    } else {
      if (distribute && s.selection.size() == 1) {
        n = std::min(n, share);
        dprintfx(D_FULLDEBUG, "AFNT:#cmMcmManager# net_ins %d due to DISTRIBUTE \n", n);
      }
      // Collecting is capped by what is still wanted, while the total takes the full count.
      s.collect(std::min(n, wanted - s.total), usages);
      s.total += n;
      --s.failBalance;
    }
    more = false;
    if (s.total >= wanted) {
      met = true;
    } else {
      if (s.selection.size() == 1) more = s.nextSingle();
      // Starts another lap over the modules as long as the last one placed something. In a lap
      // without success failBalance reaches the number of modules, which ends the laps.
      if (!more && distribute && s.failBalance < modules && s.selection.size() == 1) {
        s.selection[0] = s.ordered[0];
        s.failBalance = 0;
        more = true;
      }
      if (!more && isPref(s.work) && modules > 1) more = s.nextMulti();
    }
    // One step of relaxing per exhausted pass: adapters become a preference, then memory does,
    // then adapters are dropped. Each step needs the state the one before it left and none is
    // undone, so the loop ends.
    if (!met && !more) {
      bool relaxed = true;
      if (req.adpOption == McmReq::MCM_SNI_PREF && s.work.adpOption == McmReq::MCM_SNI_REQ)
        s.work.adpOption = McmReq::MCM_SNI_PREF;
      else if (req.memOption == McmReq::MCM_MEM_PREF && s.work.memOption == McmReq::MCM_MEM_REQ)
        s.work.memOption = McmReq::MCM_MEM_PREF;
      else if (req.adpOption == McmReq::MCM_SNI_PREF && s.work.adpOption == McmReq::MCM_SNI_PREF)
        s.work.adpOption = McmReq::MCM_SNI_NONE;
      else
        relaxed = false;
      if (relaxed) {
        more = true;
        // If the combinations have run out, the selection holds all modules in id order and this
        // changes nothing; the relaxed pass then works on the whole machine. With a single
        // selected module it goes back to the first one.
        s.selection[0] = s.ordered[0];
        s.failBalance = 0;
      }
    }
    dprintfx(D_FULLDEBUG, "AFNT:#cmMcmManager# mcms_reqs_met %d more_mcms %d total_insts_met %d \n", met ? 1 : 0,
             more ? 1 : 0, s.total);
  } while (more && !met);
  s.deleteSingle();

  int result = s.total;
  if (!met && s.total < needed) {
    const string lack = s.lacking();
    prefLevel = lack == "memory/adapter affinity" ? static_cast<int>(s.selection.size()) : 0;
    // A preference that is not met is only reported: the smaller total and the records gathered so
    // far are kept.
    if (req.preference()) {
      fileResult(report, 713,
                 formatText("This machine cannot not meet the %s request of this step as a requirement. The number of "
                            "tasks meeting the requirement = %d, needed = %d. This step still can run on this machine "
                            "since the affinity request was only a preference.\n",
                            lack.c_str(), s.total, needed));
    } else {
      if (when == 0) {
        // Frees everything in the vector, including records that were there before the call, so
        // the caller should pass it in empty.
        for (RSetUsage* r : usages) {
          r->release();
          delete r;
        }
        usages.clear();
      }
      fileResult(report, 714,
                 formatText("This machine cannot not meet the %s request of this step. The number of tasks meeting the "
                            "requirement = %d, needed = %d .\n",
                            lack.c_str(), s.total, needed));
      result = 0;
    }
  }
  dprintfx(D_NEGOTIATE, "AFNT:#McmManager# finished checking mcm resources on %s, total_insts_met %d \n",
           machineName.c_str(), result);
  return result;
}

// 0 is module affinity, 1 consumable CPUs, 3 no request; any other text counts as the name of a
// user-defined set, 2. Case does not matter.
int rsetRequestType(const string& rset) {
  if (rset.length() == 0) return 3;
  if (strcasecmp(rset.c_str(), "rset_mcm_affinity") == 0) return 0;
  if (strcasecmp(rset.c_str(), "rset_consumable_cpus") == 0) return 1;
  return 2;
}

namespace {

const char* rsetTypeText(int type) {
  // Indexed by the numbers rsetRequestType returns, so the order must follow them.
  static const char* const names[] = {"RSET_MCM_AFFINITY", "RSET_CONSUMABLE_CPUS", "RSET_USER_DEFINED", "RSET_NONE"};
  return type >= 0 && type < 4 ? names[type] : "UNKNOWN";
}

int cpuCheck(const QvMachine& m, const McmReq& req, int instances, int tasks, std::vector<RSetUsage*>& usages, int when,
             StepScheduleResult* report) {
  const auto* cpus = dynamic_cast<const cmCpuManager*>(m.cpuManager());
  if (cpus == nullptr) return 0;
  std::vector<CpuUsage*> found;
  // No mask: this asks about the whole machine, so a shortfall is filed in the report.
  const int n = cpus->check_usage(req.cpuReq(), instances, tasks, found, nullptr, when, report);
  for (CpuUsage* u : found) {
    auto* r = new RSetUsage();
    r->cpu = u;  // the vector's reference passes to the record
    usages.push_back(r);
  }
  return n;
}

}  // namespace

int checkRSetUsage(const QvMachine& m, int rsetType, const McmReq& req, int instances, int tasks,
                   std::vector<RSetUsage*>& usages, int when, int& count, StepScheduleResult* report) {
  dprintfx(D_NEGOTIATE, "AFNT:#Machine# checking RSET resources on %s\n", m.name().c_str());
  // A step without a request (3) runs on any kind of machine and skips the match.
  if (rsetType != 3 && rsetType != m.rsetSupport()) {
    dprintfx(D_NEGOTIATE,
             "AFNT:#cmMachine# checking RSET resources failed since jobs rset request type does not match with this "
             "machine's rset support type\n");
    fileResult(report, 715,
               formatText("This step cannot run on this machine since the step's rset request type %s does not match "
                          "with this machine's rset support type %s\n",
                          rsetTypeText(rsetType), rsetTypeText(m.rsetSupport())));
    return 0;
  }
  int result = 0;
  switch (rsetType) {
    case 0: {
      const auto* mcm = dynamic_cast<const cmMcmManager*>(m.mcmManager());
      // count is handed on as prefLevel, so it is written only on this path. A machine without a
      // cmMcmManager serves no task.
      result = mcm != nullptr ? mcm->check_usage(req, instances, tasks, usages, when, count, report) : 0;
      break;
    }
    case 1: result = cpuCheck(m, req, instances, tasks, usages, when, report); break;
    // INT_MAX stands for no limit: a user-defined set is not counted here and yields no records.
    case 2: result = INT_MAX; break;
    case 3:
      // A step without a request is still held to the CPUs where the machine manages them (support
      // 0 or 1); elsewhere it has no limit.
      result = m.rsetSupport() == 2 || m.rsetSupport() == 3 ? INT_MAX
                                                            : cpuCheck(m, req, instances, tasks, usages, when, report);
      break;
    default: result = 0;
  }
  dprintfx(D_NEGOTIATE, "AFNT:#Machine# finished checking RSET resources on %s, rc_usage=%d \n", m.name().c_str(),
           result);
  return result;
}

// The checks above reach these classes by dynamic_cast, so a machine whose managers are of another
// class gets 0 from them.
void registerCmAffinityManagers() {
  CpuManager::registerAlloc(&cmCpuManager::allocCpuMgr);
  McmManager::registerAlloc(&cmMcmManager::allocMcmMgr);
  QvMcm::registerAlloc(&cmMcm::allocMcm);
}
