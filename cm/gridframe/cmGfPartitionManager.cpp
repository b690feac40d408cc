/*
 * Keeps a table of reference-counted partitions by name and carries their state between the bridge
 * and the scheduling machine's bookings. A load reads the bridge's list into a second table and
 * swaps it in on success. The booking calls then walk the table, add up the needs of the
 * partitions they choose as the machine's requirements, and apply that sum to the real or the
 * virtual resources. The sum is working state shared on the machine, so a booking clears it before
 * adding. The collector goes the other way: it walks the bridge's list and asks the table only
 * what to spare.
 */
#include "cm/gridframe/cmGfPartitionManager.h"

#include <limits.h>
#include <string.h>
#include <strings.h>

#include <functional>
#include <utility>

#include "cm/core/CmStep.h"
#include "cm/gridframe/GfLockHolds.h"
#include "cm/gridframe/cmGfBridgeRead.h"
#include "cm/gridframe/cmGfMachine.h"
#include "cm/gridframe/cmGfManager.h"
#include "cm/gridframe/cmGfPartition.h"
#include "lib/ResourceAmount.h"
#include "qvapi/config/Keyword.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/GfEnums.h"
#include "qvapi/platform/GfBridge.h"

namespace {

const char* const kRef = "cmGfPartitionManager";
// The signature texts go into log lines word for word and the tests count those lines, so they
// stay fixed even where the C++ return type differs.
const char* const kLoadSignature = "GfManager::return_codes cmGfPartitionManager::loadPartitions()";
const char* const kQuerySignature =
    "GfManager::return_codes cmGfPartitionManager::loadPartitions(GfMachine*, Vector<String>&) const";
const char* const kCollectorSignature = "void cmGfPartitionManager::garbageCollector()";
const char* const kEnterSignature = "int cmGfPartitionManager::enterPartition(cmGfPartition*)";
const char* const kRemoveSignature = "int cmGfPartitionManager::removeInterferingPartitions(Vector<String>&)";

// The bridge's state codes of a partition the collector may remove: free and error.
bool collectable(int rmState) { return rmState == 0 || rmState == 5; }

// A partition in one of these states is in use whatever holds it: configuring, ready, busy,
// deallocating, error, not available.
bool inUseState(int state) { return state >= GF_PARTITION_CONFIGURING && state <= GF_PARTITION_NAV; }

// The i-th entry of a partition list.
int listEntry(rm_partition_list list, int i, rm_partition& out) {
  out = nullptr;
  // The position lives in the list, not in i, so callers must ask for 0, 1, 2 and so on without a
  // gap; starting at 5 would not give the sixth entry.
  return gf_bridge::get(list, i == 0 ? RM_PartListFirstPart : RM_PartListNextPart, &out);
}

}  // namespace

cmGfPartitionManager::cmGfPartitionManager(cmGfMachine* machine) : machine_(machine), table_(new Table(19)) {
  if (machine_ != nullptr) {
    // The callback reads table_ at each call, so it follows the swap in loadPartitions; capturing
    // the table itself would leave it walking one already emptied.
    machine_->forEachManagedPartition = [this](const std::function<void(cmGfPartition*)>& fn) {
      for (auto it = table_->begin(); it != table_->end(); ++it) fn(it->value);
    };
  }
}

cmGfPartitionManager::~cmGfPartitionManager() {
  // Cleared before the references go, so the machine cannot walk a table that is being emptied.
  if (machine_ != nullptr) machine_->forEachManagedPartition = nullptr;
  releaseAll(*table_);
}

void cmGfPartitionManager::releaseAll(Table& table) {
  // The pointers are copied out first so that the table is empty before any reference drops; it
  // never holds a partition that may already be gone.
  std::vector<cmGfPartition*> held;
  for (auto it = table.begin(); it != table.end(); ++it) held.push_back(it->value);
  table.clear();
  for (cmGfPartition* p : held) p->rel_ref(kRef);
}

// ---- loading ----------------------------------------------------------------------------------

int cmGfPartitionManager::loadPartitions() {
  dprintfx(D_NEGOTIATE, "GF: %s begin\n", kLoadSignature);
  rm_partition_list list = nullptr;
  // A null entry point counts as rc 1 and takes the same path as a failed read.
  int rc = rm_get_partitions_p != nullptr ? rm_get_partitions_p(RM_PARTITION_NOT_FREE, &list) : 1;
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR - failed to read partition list (rm_get_partitions) from bridge (rc=%d)\n", rc);
    return 1;
  }
  // The new table is built aside: a partition that cannot be read keeps the last good table.
  std::unique_ptr<Table> fresh(new Table(19));
  int count = 0;
  bool failed = gf_bridge::get(list, RM_PartListSize, &count) != 0;
  for (int i = 0; !failed && i < count; ++i) {
    rm_partition entry = nullptr;
    cmGfPartition* p = new cmGfPartition(machine_);
    // Taken before anything can fail, so the rel_ref on the failure path has a reference to match.
    p->get_ref(kRef);
    if (listEntry(list, i, entry) != 0 || p->initResources(entry) != 0) {
      p->rel_ref(kRef);
      failed = true;
      break;
    }
    cmGfPartition** earlier = fresh->find(p->id);
    // The old pointer is copied before the insert because earlier points into the table's own
    // slot, which the insert overwrites.
    cmGfPartition* replaced = earlier != nullptr ? *earlier : nullptr;
    fresh->insert(p->id, p);
    if (replaced != nullptr) replaced->rel_ref(kRef);
  }
  rm_free_partition_list_p(list);
  if (failed) {
    dprintfx(D_ALWAYS, "GF: ERROR in %s: Failed to initialize partition. Stopping partition load.\n", kLoadSignature);
    releaseAll(*fresh);
    return 1;
  }
  table_.swap(fresh);
  // After the swap, fresh holds the old table. Dropping its references can end partitions nobody
  // else holds, so a pointer from findPartition must not be kept across a load without a
  // reference.
  releaseAll(*fresh);
  dprintfx(D_NEGOTIATE, "GF: %s end successfully\n", kLoadSignature);
  return 0;
}

int cmGfPartitionManager::loadPartitions(GfMachine* record, const std::vector<string>& names) const {
  // The record's list has to hold a reference of its own, as both loops below drop theirs right
  // after appending.
  auto append = [record](cmGfPartition* p) {
    ContextList<GfPartition>::cursor_t at{};
    record->partitions.insert_last(p, at);
  };
  if (names.empty()) return 0;
  // Only the first name is compared: {"Q1", "all"} goes through the loop and looks for a partition
  // called "all".
  if (strcasecmp(names[0].c_str(), "all") != 0) {
    for (const string& name : names) {
      cmGfPartition* p = new cmGfPartition(nullptr);
      p->get_ref(kRef);
      p->id = name;
      if (p->loadResources() == 0) append(p);
      p->rel_ref(kRef);
    }
    return 0;
  }
  rm_partition_list list = nullptr;
  int rc = rm_get_partitions_p != nullptr ? rm_get_partitions_p(RM_PARTITION_ALL, &list) : 1;
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR in %s: failed to read partition list (rm_get_partitions) from bridge (rc=%d)\n",
             kQuerySignature, rc);
    return 1;
  }
  int count = 0;
  if (gf_bridge::get(list, RM_PartListSize, &count) != 0) count = 0;
  for (int i = 0; i < count; ++i) {
    rm_partition entry = nullptr;
    // A failed step through the list ends the walk, while a partition that fails to initialize is
    // logged and skipped. Unlike the table's load, this form keeps a partial answer.
    if (listEntry(list, i, entry) != 0) break;
    cmGfPartition* p = new cmGfPartition(nullptr);
    p->get_ref(kRef);
    if (p->initResources(entry) != 0)
      dprintfx(D_ALWAYS, "GF: ERROR - Failed to initialize partition\n");
    else
      append(p);
    p->rel_ref(kRef);
  }
  rm_free_partition_list_p(list);
  return 0;
}

// ---- booking ----------------------------------------------------------------------------------

int cmGfPartitionManager::setupPartitionData(cmGfManager* manager) {
  machine_->initializeRequirementsOnResources(nullptr);
  for (auto it = table_->begin(); it != table_->end(); ++it) {
    cmGfPartition* p = it->value;
    // False without a step, so a ready partition (state 2) that nobody holds is still booked,
    // while a free one (state 0) is booked only for a step that is not starting.
    const bool starting = p->step != nullptr && p->step->gridframeMarks().starting;
    // A starting step's partition is booked once the step is dispatched, not before.
    const bool inUse = inUseState(p->state) ? !starting : (p->step != nullptr && !starting);
    if (inUse) machine_->increaseRequirementsOnResourcesBy(p);
    if (manager != nullptr) {
      const string* job = manager->partitionToJob(p->id);
      // Noted whether or not the partition was booked above; when the manager knows no job, an id
      // noted earlier stays.
      if (job != nullptr) p->bridgeJobId = *job;
    }
  }
  // Runs once, after the loop, because it takes the whole sum; inside the loop the earlier
  // partitions would be taken again with each later one.
  machine_->decreaseRealResourcesByRequirements(nullptr, nullptr);
  return 0;
}

// ---- look-ups ---------------------------------------------------------------------------------

cmGfPartition* cmGfPartitionManager::findPartition(const string& name) const {
  // The table gives the address of its slot, hence the second dereference. No reference is taken
  // for the caller.
  cmGfPartition* const* p = table_->find(name);
  return p != nullptr ? *p : nullptr;
}

cmGfPartition* cmGfPartitionManager::getPartition(const string& name) {
  cmGfPartition* p = findPartition(name);
  if (p != nullptr) return p;
  p = new cmGfPartition(machine_);
  p->id = name;
  p->get_ref(kRef);
  table_->insert(name, p);
  return p;
}

int cmGfPartitionManager::enterPartition(cmGfPartition* p) {
  if (p == nullptr || p->id.length() == 0) {
    dprintfx(D_ALWAYS, "GF: ERROR in %s: partition has no id yet; not entered\n", kEnterSignature);
    return 1;
  }
  cmGfPartition* earlier = findPartition(p->id);
  // Entering the same object twice must not add a reference, since the table releases one per
  // entry.
  if (earlier == p) return 0;
  p->get_ref(kRef);
  table_->insert(p->id, p);
  if (earlier != nullptr) earlier->rel_ref(kRef);
  dprintfx(D_FULLDEBUG, "GF: partition %s entered in the cmGfPartitionManager\n", p->id.c_str());
  return 0;
}

int cmGfPartitionManager::removeInterferingPartitions(std::vector<string>& names) {
  std::vector<string> left;
  for (const string& name : names) {
    cmGfPartition* p = findPartition(name);
    if (p == nullptr) continue;
    if (p->step != nullptr) {
      dprintfx(D_ALWAYS, "GF: %s: partition %s is held by step %s; it is not removed\n", kRemoveSignature, name.c_str(),
               p->step->id().c_str());
      left.push_back(name);
      continue;
    }
    // A removed partition keeps its table entry, so pointers to it stay valid; only its name
    // leaves the list.
    if (p->removePartition() != 0) left.push_back(name);
  }
  names.swap(left);
  return static_cast<int>(names.size());
}

// ---- reuse ------------------------------------------------------------------------------------

void cmGfPartitionManager::getReusablePartitions(std::vector<cmGfPartition*>& out) const {
  for (auto it = table_->begin(); it != table_->end(); ++it)
    if (it->value->isReusable()) out.push_back(it->value);
  // TORUS partitions to the front: the first other one from the front changes places with the
  // last TORUS one from the back, until the two meet.
  auto torus = [](const cmGfPartition* p) { return p->connection == GF_TORUS; };
  // Needed before the next lines: size() - 1 on an empty vector would wrap to the largest size_t.
  if (out.empty()) return;
  size_t i = 0;
  size_t j = out.size() - 1;
  // With [Q1, T1, T2] and only Q1 not TORUS, i stops at 0 and j at 2; the exchange gives [T2, T1,
  // Q1], and i and j meet at 1. Entries already in out before the call are reordered too.
  while (i < j) {
    while (i < j && torus(out[i])) ++i;
    while (i < j && !torus(out[j])) --j;
    if (i < j) {
      std::swap(out[i], out[j]);
      ++i;
      --j;
    }
  }
}

void cmGfPartitionManager::setReusablePartitionTopDogInterference(const std::vector<string>& names) {
  // Flags of an earlier top dog must not linger, so all are cleared before the new names are
  // marked.
  for (auto it = table_->begin(); it != table_->end(); ++it) it->value->topDogInterference = false;
  for (const string& name : names) {
    cmGfPartition* p = findPartition(name);
    if (p != nullptr) p->topDogInterference = true;
  }
}

void cmGfPartitionManager::setReusablePartitionTopDogInterference(const cmStep* topDog) {
  static const std::vector<string> none;
  setReusablePartitionTopDogInterference(topDog != nullptr ? topDog->gridframeMarks().interfering_partitions : none);
}

int cmGfPartitionManager::bookReusableVirtually(bool giveBack) {
  std::vector<cmGfPartition*> reusable;
  getReusablePartitions(reusable);
  if (reusable.empty()) return 0;
  const char* sign = giveBack ? "+" : "-";
  // Applies whatever sum the machine holds to the virtual spaces in force at that moment, which is
  // why it can run twice below with different sums and ranges.
  auto book = [this, giveBack]() {
    if (giveBack)
      machine_->increaseVirtualResourcesByRequirements(nullptr);
    else
      machine_->decreaseVirtualResourcesByRequirements(nullptr);
  };
  const ResourceAmountTime& t = ResourceAmountTime::get();
  const int current = t.currentVirtualSpace;
  // With current 0 and last 1 the flagged partitions are treated apart; with 1 and 1, or 0 and 0,
  // all reusable ones are booked together.
  const bool topDogAhead = current == 0 && t.lastInterferingVirtualSpace > 0;

  machine_->initializeRequirementsOnResources(nullptr);
  bool leftOut = false;
  for (cmGfPartition* p : reusable) {
    if (!topDogAhead || !p->topDogInterference) {
      machine_->increaseRequirementsOnResourcesBy(p);
      dprintfx(D_FULLDEBUG, "GF: %sV(%s) (reusable)\n", sign, p->id.c_str());
    } else {
      leftOut = true;
    }
  }
  book();
  if (topDogAhead && leftOut) {
    // Those the top dog would disturb count as free now only: in the spaces up to the top
    // dog's they stay taken, as the real booking has them.
    machine_->initializeRequirementsOnResources(nullptr);
    for (cmGfPartition* p : reusable) {
      if (!p->topDogInterference) continue;
      machine_->increaseRequirementsOnResourcesBy(p);
      dprintfx(D_FULLDEBUG, "GF: %sV(%s) (reusable, interferes with top-dog)\n", sign, p->id.c_str());
    }
    // Must stand before book(), which reads the range; the earlier range returns at the end of the
    // block. For spaces 0 to 1, unflagged partitions are booked in both and flagged ones in 0
    // only.
    VirtualSpaceScope nowOnly(current, current);
    book();
  }
  return 0;
}

int cmGfPartitionManager::increaseVirtualByReusablePartitions() { return bookReusableVirtually(true); }

int cmGfPartitionManager::decreaseVirtualByReusablePartitions() { return bookReusableVirtually(false); }

// ---- the collector ----------------------------------------------------------------------------

void cmGfPartitionManager::garbageCollector() {
  dprintfx(D_FULLDEBUG, "GF: Starting gridframe partition cleanup\n");
  rm_partition_list list = nullptr;
  // Asks for every state, because free left-overs are the main target and the table's load never
  // lists them.
  int rc = rm_get_partitions_p != nullptr ? rm_get_partitions_p(RM_PARTITION_ALL, &list) : 1;
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR - failed to read partition list (rm_get_partitions) from bridge (rc=%d)\n", rc);
    return;
  }
  int count = 0;
  if (gf_bridge::get(list, RM_PartListSize, &count) != 0) count = 0;
  int removed = 0;
  for (int i = 0; i < count; ++i) {
    rm_partition entry = nullptr;
    if (listEntry(list, i, entry) != 0) break;
    gf_bridge::Text id;
    gf_bridge::Text description;
    int state = 0;
    // An entry that cannot be fully read is passed over, since its owner and state are then
    // unknown.
    if (id.read(entry, RM_PartitionID) != 0 || gf_bridge::get(entry, RM_PartitionState, &state) != 0 ||
        description.read(entry, RM_PartitionDescription) != 0 || id.null())
      continue;
    if (strcmp(description.c_str(), cmGfPartition::kOwnDescription) != 0 || !collectable(state)) continue;
    bool known;
    {
      // The hold ends with this block, so the removal below does not keep writers waiting. Only a
      // bool leaves it, not a pointer the table might release meanwhile.
      GfReadHold hold(lock, kLockName, kCollectorSignature);
      known = findPartition(id.str()) != nullptr;
    }
    if (known) continue;
    rc = rm_remove_partition_p(id.c_str());
    if (rc != 0) {
      dprintfx(D_ALWAYS, "GF: ERROR - failed to remove partition %s (rc=%d)\n", id.c_str(), rc);
    } else {
      dprintfx(D_FULLDEBUG, "GF: partition %s removed\n", id.c_str());
      ++removed;
    }
  }
  rm_free_partition_list_p(list);
  dprintfx(D_FULLDEBUG, "GF: Partition cleanup completed, %d partitions removed.\n", removed);
}

bool cmGfPartitionManager::collectIfActive() {
  const QvCluster* cluster = QvConfig::this_cluster;
  if (cluster == nullptr || !cluster->gridframe_enabled() || !cluster->gridframe_active()) return false;
  garbageCollector();
  return true;
}

int cmGfPartitionManager::cleanupIntervalMs() {
  const QvCluster* cluster = QvConfig::this_cluster;
  int64_t seconds = 0;
  if (cluster != nullptr)
    seconds = cluster->gridframe_cleanup_interval();
  else
    Keyword::intValue(Keyword::defaultOf("GRIDFRAME_CLEANUP_INTERVAL"), &seconds);
  const int64_t ms = seconds * 1000;
  // Multiplied in 64 bits and then capped: 5 seconds give 5000, while 3,000,000 seconds would give
  // 3,000,000,000, above INT_MAX, and so return INT_MAX.
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}
