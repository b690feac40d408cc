/*
 * Serves the process object's Gridframe calls from four objects that configure makes once and then
 * keeps. Calls that need one of them fetch it through an accessor that gives null until made_ is
 * set, so before configuration they do nothing or return a default answer. A query loads its
 * machine first and hands it to the caller's route only when that load succeeded.
 */
#include "cm/gridframe/GridframeLayer.h"

#include <strings.h>

#include <utility>

#include "cm/core/CmStep.h"
#include "cm/core/cm.h"
#include "cm/gridframe/GfLockHolds.h"
#include "cm/gridframe/cmGfMachine.h"
#include "cm/gridframe/cmGfManager.h"
#include "cm/gridframe/cmGfPartition.h"
#include "cm/gridframe/cmGfPartitionManager.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/GfEnums.h"
#include "qvapi/platform/GfManager.h"

GridframeLayer::GridframeLayer() = default;

// The partition manager unhooks itself from the machine, so it goes first.
GridframeLayer::~GridframeLayer() {
  partitions_.reset();
  queryMachine_.reset();
  machine_.reset();
  manager_.reset();
}

GridframeLayer* GridframeLayer::of(const cm& c) { return dynamic_cast<GridframeLayer*>(c.layers().gridframe.get()); }

void GridframeLayer::configure() {
  std::lock_guard<std::mutex> once(configureLock_);
  // A reconfiguration ends here, even when the first bridge load failed: loadCode_ keeps the first
  // result and pointers handed out earlier stay valid.
  if (made_.load(std::memory_order_acquire)) return;
  manager_ = std::make_unique<cmGfManager>();
  machine_ = std::make_unique<cmGfMachine>();
  queryMachine_ = std::make_unique<cmGfMachine>();
  partitions_ = std::make_unique<cmGfPartitionManager>(machine_.get());
  // No bridge number carries the machine's name: it is the configuration's.
  const QvCluster* cluster = QvConfig::this_cluster;
  const string name = cluster != nullptr ? cluster->gridframe_machine_name() : string("GRIDFRAME");
  {
    GfWriteHold hold(machineLock, kMachineLockName, QV_FUNC);
    machine_->name = name;
    loadCode_ = GfManager::initializeGf(machine_.get());
    // The query machine names the same bridge as the scheduling machine.
    queryMachine_->name = name;
    queryMachine_->bridgeVersion = machine_->bridgeVersion;
    queryMachine_->controlHost = machine_->controlHost;
  }
  dprintfx(D_NEGOTIATE, "GF: Gridframe objects made for machine %s; the bridge load returned %d\n", name.c_str(),
           loadCode_);
  // Set last and whatever the load returned: the release store pairs with the acquire in
  // hasManager, so a thread that reads true also sees the four pointers and loadCode_.
  made_.store(true, std::memory_order_release);
}

int GridframeLayer::cleanupIntervalMs() const { return cmGfPartitionManager::cleanupIntervalMs(); }

void GridframeLayer::stepFiled(int state) {
  if (cmGfManager* m = manager()) m->incrementGfJobCounts(state);
}

void GridframeLayer::stepUnfiled(int state) {
  if (cmGfManager* m = manager()) m->decrementGfJobCounts(state);
}

bool GridframeLayer::collectPartitions() {
  cmGfPartitionManager* p = partitions();
  if (p == nullptr) return false;
  p->garbageCollector();
  return true;
}

// Takes "gf_part_manager.lock" for reading around the look-ups: the caller must not hold it.
bool GridframeLayer::interferingPartitionsAreFree(const cmStep& step) const {
  cmGfPartitionManager* p = partitions();
  const std::vector<string>& names = step.gridframeMarks().interfering_partitions;
  if (p == nullptr || names.empty()) return true;
  GfReadHold hold(p->lock, cmGfPartitionManager::kLockName, QV_FUNC);
  for (const string& name : names) {
    const cmGfPartition* known = p->findPartition(name);
    // A name the manager does not know counts as free: FREE1 with UNKNOWN gives true, FREE1 with a
    // ready BUSY1 gives false.
    if (known != nullptr && known->state != GF_PARTITION_FREE) return false;
  }
  return true;
}

void GridframeLayer::releasePartition(cmStep& step) {
  cmGfPartition* held = step.gfPartition();
  if (held == nullptr) return;
  // The partition may already point at another step, whose link must stay. This runs before the
  // step drops its reference, after which held is not touched.
  if (held->step == &step) held->step = nullptr;
  step.gfPartition(nullptr);
}

void GridframeLayer::readJobStatus(cmStep& step) {
  cmGfManager* m = manager();
  if (m == nullptr) return;
  GfWriteHold hold(m->lock, cmGfManager::kLockName, "void QueryJobs::setGridframeStatus(cmStep*)");
  m->getGfJobStatus(&step);
}

bool GridframeLayer::answerQuery(int option, const std::vector<string>& names, const char* caller,
                                 const std::function<void(GfMachine&)>& route) {
  cmGfManager* manager = this->manager();
  if (manager == nullptr) return false;
  if (option == kQueryMachine || option == kQueryMachineBPs) {
    // Held through load, restriction and route, so a second query cannot reload the machine while
    // this answer is being routed.
    GfWriteHold hold(queryMachineLock, kQueryMachineLockName, caller);
    if (manager->loadQueryMachine(queryMachine_.get()) != GfManager::SUCCESS) {
      dprintfx(D_ALWAYS, "%s: ERROR loading GfMachine for Gridframe Query\n", caller);
      return false;
    }
    // Only the first name is compared with the word, in any letter case: {"all", "R000"} routes
    // every BP, {"R000", "R101"} just those two.
    const bool restrict = option == kQueryMachineBPs && !names.empty() && strcasecmp(names.front().c_str(), "all") != 0;
    if (restrict) queryMachine_->enableBPRoute(names);
    route(*queryMachine_);
    // The next query of the whole machine routes every BP again.
    if (restrict) queryMachine_->enableBPRoute({});
    return true;
  }
  if (option == kQueryPartitions) {
    // A machine of this answer's own: no other thread sees it.
    cmGfMachine answer;
    // partitions_ needs no null check, since a non-null manager shows that configure finished. A
    // name without a partition is no error: the answer is still routed, with no entry for it.
    if (partitions_->loadPartitions(&answer, names) != 0) {
      dprintfx(D_ALWAYS, "%s: ERROR loading partitions for Gridframe Query\n", caller);
      return false;
    }
    route(answer);
    return true;
  }
  // Nothing is loaded for another word, so nothing is routed.
  dprintfx(D_ALWAYS, "%s: unknown Gridframe query type 0x%x\n", caller, static_cast<unsigned>(option));
  return false;
}

void addGridframeLayer(CmLayers& layers) { layers.gridframe = std::make_shared<GridframeLayer>(); }
