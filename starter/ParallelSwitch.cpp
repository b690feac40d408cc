// The parallel step's switch tables on this machine: loaded by the starter before the step
// reports READY (unless the startd loads them: GANG, BACKFILL and API), unloaded when the
// step closes, and a window that will not come free reported to the startd (92).
#include <algorithm>

#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/param.h"
#include "qvapi/files/StatusFile.h"
#include "qvapi/files/StatusFileStore.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/machine/StepSwitchTables.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/Step.h"
#include "qvapi/platform/SwitchStanzas.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "starter/ParallelMgr.h"
#include "starter/Starter.h"
#include "starter/StarterTransactions.h"

namespace {

// 92: the adapter's name, the count of its bad windows and each id; the startd answers 0.
// Ten tries, as the other reports of the step's end.
class SwitchTableFailureOutboundTransaction : public StarterOutboundTransaction {
 public:
  SwitchTableFailureOutboundTransaction(const string& adapter, const std::vector<int>& windows)
      : StarterOutboundTransaction(tx::SwitchTableFailureCmd, 10), adapter_(adapter), windows_(windows) {}
  // status_ carries the outcome through the whole exchange: each step runs only if the one before
  // it succeeded, so a broken stream is not written to further. For windows 3 and 7 the record
  // holds the adapter name, 2, 3, 7, and then the end of record, after which the answer is
  // awaited.
  void do_command() override {
    stream_->encode();
    // The name, the count and each id go through local variables, so route works on those and not
    // on the stored members.
    string adapter = adapter_;
    int count = static_cast<int>(windows_.size());
    status_ = stream_->route(adapter) && stream_->route(count);
    for (size_t i = 0; status_ && i < windows_.size(); i++) {
      int w = windows_[i];
      status_ = stream_->route(w);
    }
    if (status_) status_ = stream_->endofrecord(1);
    int ack = -1;
    if (status_) status_ = recv_ack(*stream_, ack);
    if (!status_)
      dprintfx(D_ALWAYS, "%s Could not send the switch table failure of adapter %s to the startd.\n", Starter::step_id,
               adapter_.c_str());
  }

 private:
  // Held by value: the transaction is queued, and the window list it is built from is a local of
  // reportAdapterFailure that is gone when that method returns.
  string adapter_;
  std::vector<int> windows_;
};

// Without a current configuration the default scheduler is assumed, which makes loadedByStartd
// false and leaves the loading to the starter. The type is copied out before the reference is
// released.
int schedulerType() {
  ConfigSet* set = ConfigSet::acquireCurrent();
  int type = set != nullptr ? static_cast<int>(set->cluster().sched_type()) : SCHED_QV_DEFAULT;
  if (set != nullptr) set->rel_ref(__PRETTY_FUNCTION__);
  return type;
}

bool loadedByStartd(int sched) { return sched == SCHED_GANG || sched == SCHED_BACKFILL || sched == SCHED_API; }

// Text for the log: 3 and 7 give "3, 7", and an empty list gives an empty string.
string idList(const std::vector<int>& ids) {
  string s;
  for (size_t i = 0; i < ids.size(); i++) {
    if (i > 0) s += ", ";
    s += string(ids[i]);
  }
  return s;
}

}  // namespace

int ParallelMgr::loadSwitchTables() {
  static const char* const fn = "ParallelMgr::prologsComplete";
  // A step without switch tables leaves here, before the configuration or the adapters are
  // touched.
  if (step_->switchTableTexts().empty()) return 0;
  if (loadedByStartd(schedulerType())) {
    dprintfx(D_ALWAYS, "switch table loaded by Startd\n");
    return 0;
  }
  useSwitchAdapters();
  displaySwitchTable(*step_);
  // Parallel lists: marks[i] turns 1 once a table of protocols[i] has loaded on at least one
  // adapter. Tables of the same protocol share one mark.
  std::vector<int> protocols, marks;
  // Stays 1 until a load fails, so a 0 after the loops means that a load failed on an adapter that
  // tolerates it.
  int required = 1;
  string failure;
  for (const QvSwitchTable& t : switchTablesOf(*step_)) {
    auto at = std::find(protocols.begin(), protocols.end(), t.protocol);
    if (at == protocols.end()) {
      protocols.push_back(t.protocol);
      marks.push_back(0);
      // push_back may have moved the elements, so the iterator is taken anew before the index is
      // computed from it.
      at = protocols.end() - 1;
    }
    const size_t p = static_cast<size_t>(at - protocols.begin());
    const char* proto = QvSwitchTable::protocolName(t.protocol);
    // The first entry's network stands for the whole table; a table without entries gets 0.
    const uint64_t key = t.entries.empty() ? 0 : t.entries.front().networkId;
    for (QvSwitchAdapter* a : switchAdapters_) {
      // A table goes only to adapters on its network whose logical id appears among its entries.
      // One table can therefore load on several adapters of this machine.
      if (a->networkId() != key || !t.hasLogicalId(a->logicalId())) continue;
      string error;
      const int rc = a->loadSwitchTable(t, error);
      if (rc == 0) {
        // The load is given the whole table, but only this adapter's entries are kept, because the
        // unload works adapter by adapter on exactly those windows.
        loaded_.push_back(Loaded{a, t.partFor(a->networkId(), a->logicalId())});
        // Recorded after each single load, not once at the end, so a starter that stops between
        // two loads leaves records of what is already on the adapters.
        switchTableLoaded(loaded_.back().part, *a);
        dprintfx(D_SWITCH | D_STARTER, "%s: Switch table loaded on adapter %s for step %s, protocol %s.\n", fn,
                 a->adapterName().c_str(), step_->id().c_str(), proto);
        marks[p] = 1;
        continue;
      }
      dprintfx(D_SWITCH | D_ALWAYS, "%s: Switch table load on adapter %s failed for step %s, protocol %s. RC = %d\n",
               fn, a->adapterName().c_str(), step_->id().c_str(), proto, rc);
      // Overwritten at each failure, but a 1 ends the loops through failure, so 0 survives only if
      // every adapter that failed can do without some tables.
      required = a->requiresAllTables() ? 1 : 0;
      if (required) {
        dprintfx(D_FULLDEBUG, "%s: All switch tables required\n", fn);
        failure = error.length() > 0
                      ? error
                      : format("%s: Switch table load failed on adapter %s.\n", fn, a->adapterName().c_str());
        break;
      }
    }
    // The break above leaves only the adapter loop; this one stops the remaining tables too.
    if (failure.length() > 0) break;
  }
  // After tolerated failures each protocol still needs one loaded table. With two protocols, marks
  // of 1 and 1 let the step go on even if one adapter failed; marks of 1 and 0 reject it, naming
  // the second protocol.
  if (failure.length() == 0 && required == 0) {
    for (size_t i = 0; i < protocols.size(); i++) {
      if (marks[i] != 0) continue;
      failure = format("%s: No switch tables were loaded on %s for the %s protocol.  Job will be rejected\n", fn,
                       machine_.c_str(), QvSwitchTable::protocolName(protocols[i]));
      dprintfx(D_FULLDEBUG, "%s", failure.c_str());
      break;
    }
    if (failure.length() == 0)
      dprintfx(D_SWITCH | D_ALWAYS,
               "%s: Switch Table load error occurred but at least one switch table is loaded for all protocols\n", fn);
  }
  if (failure.length() == 0) return 0;
  // What did load comes off again before the step ends.
  for (Loaded& l : loaded_) {
    string error;
    dprintfx(D_FULLDEBUG, "%s: %d windows to be unloaded on adapter with lid = %d.\n", fn,
             static_cast<int>(l.part.entries.size()), l.adapter->logicalId());
    if (l.part.UnloadSWT(l.adapter->adapterName(), error) != 0) dprintfx(D_ALWAYS, "%s: %s\n", fn, error.c_str());
  }
  // The list and the status record are emptied before stepError, so that ending the step does not
  // find these tables still listed as loaded.
  loaded_.clear();
  switchTableUnloaded();
  stepError(failure, Status::REJECTED);
  return 1;
}

void ParallelMgr::unloadSwitchTables() {
  static const char* const fn = "ParallelMgr::cleanupJob";
  // A recovery starter takes off what the starter before it loaded, as its status file says.
  if (loaded_.empty()) restoreLoadedSwitchTables();
  if (loaded_.empty()) return;
  std::vector<QvSwitchAdapter*> failed;
  for (Loaded& l : loaded_) {
    dprintfx(D_FULLDEBUG, "%s: Number of windows to be unloaded on adapter with lid %d  = %d.\n", fn,
             l.adapter->logicalId(), static_cast<int>(l.part.entries.size()));
    string error;
    // Adapters are handled independently: a failure on one does not keep the others from being
    // unloaded.
    if (l.part.UnloadSWT(l.adapter->adapterName(), error) == 0) {
      dprintfx(D_SWITCH | D_STARTER, "%s: Switch table unloaded on adapter %s for step %s.\n", fn,
               l.adapter->adapterName().c_str(), step_->id().c_str());
      continue;
    }
    dprintfx(D_ALWAYS, "%s: Switch table unload on adapter %s failed for step %s: %s\n", fn,
             l.adapter->adapterName().c_str(), step_->id().c_str(), error.c_str());
    // A window that does not unload is cleaned; one that does not clean either is bad.
    std::vector<int> bad;
    // The unload reports one result for the adapter's whole part, so each of its windows is
    // cleaned separately to find out which ones are really stuck.
    for (const QvSwitchTable::Entry& e : l.part.entries) {
      string why;
      if (SwitchTableDriver::current()->clean(l.adapter->adapterName(), e.window, why) < 0) bad.push_back(e.window);
    }
    // An adapter can stand in loaded_ once per protocol; the search keeps it from being listed,
    // and so reported, twice.
    if (!bad.empty() && l.adapter->failWindows(bad) > 0 &&
        std::find(failed.begin(), failed.end(), l.adapter) == failed.end())
      failed.push_back(l.adapter);
  }
  loaded_.clear();
  switchTableUnloaded();
  // Reports wait until every part has been handled, so one message carries all the bad windows of
  // an adapter, even those found through different tables.
  for (QvSwitchAdapter* a : failed) reportAdapterFailure(a);
}

void ParallelMgr::reportAdapterFailure(QvSwitchAdapter* a) {
  // The list comes from the adapter itself, not from the caller, so it covers every window the
  // adapter currently holds as bad.
  std::vector<int> bad = a->windowIds().badWindows();
  if (bad.empty()) return;
  dprintfx(D_ALWAYS, "Reporting failure to clean switch table (Adapter %s, Window ids (%s)) to startd\n",
           a->adapterName().c_str(), idList(bad).c_str());
  if (starter_ != nullptr) starter_->enqueueToStartd(new SwitchTableFailureOutboundTransaction(a->adapterName(), bad));
}

void ParallelMgr::useSwitchAdapters() {
  installSwitchDriver(param("SWITCH_STANDIN_DIR"));
  // Loading and restoring both come through here; the list is kept after the first read, so the
  // pointers in loaded_ and in switchAdapters_ are the same objects. An empty result is not
  // remembered and is read again at the next call.
  if (!switchAdapters_.empty()) return;
  ConfigSet* set = ConfigSet::acquireCurrent();
  switchAdapters_ = switchAdaptersOf(set, machine_);
  if (set != nullptr) set->rel_ref(__PRETTY_FUNCTION__);
}

void ParallelMgr::switchTableLoaded(const QvSwitchTable& part, const QvSwitchAdapter& adapter) {
  // The ids are recorded because an adapter pointer means nothing to a later starter process;
  // restoreLoadedSwitchTables finds the adapter again by its logical id.
  statusMgr_->switchTableLoaded(part, adapter.logicalId(), adapter.networkId());
}

void ParallelMgr::switchTableUnloaded() { statusMgr_->switchTableUnloaded(); }

void ParallelMgr::restoreLoadedSwitchTables() {
  // What the status manager read back from the earlier starter's records (none in a run).
  if (!statusMgr_->switchTablesLoaded()) return;
  const std::vector<StatusFile::_adapter_window>& windows = statusMgr_->adapterWindows();
  useSwitchAdapters();
  for (const StatusFile::_adapter_window& w : windows) {
    auto a = std::find_if(switchAdapters_.begin(), switchAdapters_.end(),
                          [&](QvSwitchAdapter* s) { return s->logicalId() == w.adapter; });
    if (a == switchAdapters_.end()) {
      dprintfx(D_ALWAYS,
               "%s Window %d was loaded on the adapter with logical id %d, which this machine no longer has.\n",
               Starter::step_id, w.window, w.adapter);
      continue;
    }
    // Windows are grouped into one part per adapter, whatever table they came from, which is
    // enough for unloading.
    auto l = std::find_if(loaded_.begin(), loaded_.end(), [&](const Loaded& x) { return x.adapter == *a; });
    if (l == loaded_.end()) {
      loaded_.push_back(Loaded{*a, QvSwitchTable()});
      l = loaded_.end() - 1;
      l->part.stepId = step_->id();
    }
    bool known = false;
    for (const QvSwitchTable::Entry& e : l->part.entries) known |= e.window == w.window;
    // A window recorded twice for one adapter is taken once, so it is not unloaded twice.
    if (known) continue;
    QvSwitchTable::Entry e;
    // The task is just a running number within the adapter's part: the third distinct window gets
    // 2. It is not the id of the task that used the window.
    e.task = static_cast<int>(l->part.entries.size());
    e.window = w.window;
    e.networkId = (*a)->networkId();
    e.logicalId = (*a)->logicalId();
    l->part.entries.push_back(e);
  }
  for (const Loaded& l : loaded_)
    dprintfx(D_ALWAYS, "%s The earlier starter loaded %d windows on adapter %s; they are unloaded.\n", Starter::step_id,
             static_cast<int>(l.part.entries.size()), l.adapter->adapterName().c_str());
}
