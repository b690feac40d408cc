// QvSwitchAdapter: a switch adapter (kind 67): its windows (QvWindowIds), the memory its
// windows may use, its network (the 64-bit network id, shared by every adapter on one
// fabric) and its logical id on the fabric, and the loading of a step's switch table.
//
// Windows: the adapter's window ids, some of them marked bad (never handed out). A real
// booking picks the lowest free good ids; the counts of the base class follow.
//
// Thread safety: QvWindowIds is thread-safe (its "Adapter Window List" lock); the adapter
// needs external locking (the owning machine's lock).
#ifndef QV_MACHINE_QVSWITCHADAPTER_H
#define QV_MACHINE_QVSWITCHADAPTER_H

#include <atomic>
#include <set>

#include "qvapi/machine/QvAdapter.h"
#include "qvapi/machine/QvSwitchTable.h"
#include "qvapi/thread/Semaphore.h"

class QvWindowIds : public Context {
 public:
  int sub_type() const override { return QV_QvWindowIds; }
  const char* type_name() const override { return "QvWindowIds"; }

  // The adapter's window ids (replaces the list; taken ids that remain stay taken).
  void setWindows(const std::vector<int>& ids);
  // Marks an id bad (or good again). -1 for an id not in the list.
  int markBad(int id, bool bad = true);
  int usableCount() const;  // good ids
  int freeCount() const;    // good ids not taken
  // Takes n free good ids, lowest first, into out. False (nothing taken) when fewer are free.
  bool take(int n, std::vector<int>& out);
  // Takes the id itself: false (nothing taken) when it is not in the list, bad or taken.
  bool takeId(int id);
  // Gives ids back; ids not taken are ignored.
  void release(const std::vector<int>& ids);
  std::vector<int> badWindows() const;
  // Every window id, in order (the bad ones included).
  std::vector<int> windowList() const;
  // The ids taken now, in order.
  std::vector<int> takenList() const;
  // Replaces the bad marks: ids of the list in bad become bad, every other id good. Ids not
  // in the list are ignored. Returns how many ids are bad now.
  int setBadWindows(const std::vector<int>& bad);

 private:
  mutable Semaphore lock_{1, 0};
  std::set<int> ids_, bad_, taken_;
};

class QvSwitchAdapter : public QvAdapter {
 public:
  QvSwitchAdapter() = default;
  QvSwitchAdapter(const string& name, const string& networkType) : QvAdapter(name, networkType) {}
  int sub_type() const override { return QV_ADAPTER_SWITCH; }
  const char* type_name() const override { return "QvSwitchAdapter"; }
  int isA(int kind) const override { return kind == QV_ADAPTER_SWITCH; }

  QvWindowIds& windowIds() { return windows_; }
  const QvWindowIds& windowIds() const { return windows_; }
  int totalWindows() const override { return windows_.usableCount(); }
  // Memory per window, and all the adapter's window memory.
  uint64_t windowMemory() const override { return windowMemory_; }
  uint64_t totalMemory() const override { return totalMemory_; }
  void setWindowMemory(uint64_t perWindow, uint64_t total) {
    windowMemory_ = perWindow;
    totalMemory_ = total;
  }
  uint64_t networkId() const { return networkId_; }
  void setNetworkId(uint64_t id) { networkId_ = id; }
  int logicalId() const { return logicalId_; }
  void setLogicalId(int id) { logicalId_ = id; }
  // How well the adapter's windows reach the fabric, as the startd reports it (0.0 unknown).
  float windowConnectivity() const { return connectivity_; }
  void setWindowConnectivity(float c) { connectivity_ = c; }

  // The step's switch table on this adapter: load, clean and unload (0 or -1, error set). Each
  // takes only the table's entries of this adapter (its network and logical ids): a step's
  // table lists the windows of every machine of the step.
  int loadSwitchTable(const QvSwitchTable& t, string& error) const {
    return t.partFor(networkId_, logicalId_).LoadSWT(name_, error);
  }
  int cleanSwitchTable(const QvSwitchTable& t, string& error) const {
    return t.partFor(networkId_, logicalId_).CleanSWT(name_, error);
  }
  int unloadSwitchTable(const QvSwitchTable& t, string& error) const {
    return t.partFor(networkId_, logicalId_).UnloadSWT(name_, error);
  }
  // A table entry for each window of the usage, tasks numbered from firstTask.
  void addToSwitchTable(const QvAdapterUsage& u, int firstTask, QvSwitchTable& t) const;

  // ---- failed windows (thread-safe: the window set's lock and an atomic flag) ----------------
  // Whether a step needs a table loaded on this adapter for every protocol it uses.
  bool requiresAllTables() const { return requiresAllTables_; }
  void setRequiresAllTables(bool on) { requiresAllTables_ = on; }
  // Windows a switch table could not be unloaded or cleaned from: each id of the adapter is
  // marked bad and the adapter is failed (ids not of the adapter are ignored; with none of
  // its ids the adapter stays as it was). Returns how many windows were marked.
  int failWindows(const std::vector<int>& windows);
  bool isFailed() const { return failed_.load(); }
  bool isReady() const override { return QvAdapter::isReady() && !isFailed(); }
  // 0 working; failed: 1 when the adapter requires all tables, else 2.
  int failureKind() const { return !isFailed() ? 0 : requiresAllTables_ ? 1 : 2; }
  // Cleans each bad window through the switch driver; a window that cleans is good again.
  // Once none is bad the adapter works again. Returns how many windows are still bad.
  int restoreWindows();
  // Forgets the bad windows without cleaning them, and the failure with them.
  void resetBadWindows();

  // ---- status on the switch ----------------------------------------------------------------
  // Asks the switch driver which windows are held; on success the available windows become
  // the good ones it does not hold. 0, or -1 with error set (the available list unchanged).
  int refreshStatus(string& error);
  // The windows free on the switch as the last refresh found them (empty before any).
  const std::vector<int>& availableWindows() const { return available_; }

  // ---- bookings as a query answer tells them -------------------------------------------------
  // A program that holds the adapter from a machine query has no bookings of its own: the
  // answer says how many windows the central manager has booked on it now and whether a step
  // holds it not shared. Each reads as the larger of what this process booked (now, level 0)
  // and what the answer said.
  int windowsInUse() const;
  int freeWindowsNow() const;  // totalWindows() - windowsInUse(), never below 0
  bool notSharedInUse() const;
  void setReportedUse(int windowsInUse, bool notShared) {
    reportedInUse_ = windowsInUse < 0 ? 0 : windowsInUse;
    reportedNotShared_ = notShared;
  }

  // ---- rCxt blocks ---------------------------------------------------------------------------
  // The adapter memory a user-space task's contexts take is counted in rCxt blocks: the
  // adapter has rcxtBlocks() of them, and each user-space booking takes its requirement's
  // blocks per instance for each of its windows. The count in use reads, like the windows, as
  // the larger of this process's level-0 bookings and what a query answer said.
  uint64_t rcxtBlocks() const { return rcxtBlocks_; }
  void setRcxtBlocks(uint64_t n) { rcxtBlocks_ = n; }
  uint64_t rcxtBlocksInUse() const;
  uint64_t freeRcxtBlocks() const;  // rcxtBlocks() - rcxtBlocksInUse(), never below 0
  void setReportedRcxtInUse(uint64_t n) { reportedRcxtInUse_ = n; }

  // ---- routing (see QvAdapter) -------------------------------------------------------------
  Element* fetch(int spec) override;
  using Context::fetch;
  // Window lists must be arrays of ids in 0..INT_MAX, at most kMaxWindowIds of them.
  int do_insert(int spec, Element* value) override;
  const std::vector<const SpecRow*>& routeRows() const override;
  // Applies the decoded window and bad-window lists (in that order, whatever order they
  // came in), then the base's check.
  int verify_content() override;
  // The base's attributes, then windows (ids still taken stay taken), bad windows, memory,
  // network and logical ids, connectivity, rCxt blocks and the answer's bookings.
  int takeReported(QvAdapter& reported) override;

 protected:
  const std::vector<const SpecRow*>& classRows() const override;
  bool assignWindows(QvAdapterUsage& u) override;
  bool assignNamedWindow(QvAdapterUsage& u, int window) override;
  void returnWindows(QvAdapterUsage& u) override;
  std::vector<int> goodWindowIds() const override;

 private:
  QvWindowIds windows_;
  uint64_t windowMemory_ = 0;
  uint64_t totalMemory_ = 0;
  uint64_t networkId_ = 0;
  int logicalId_ = 0;
  float connectivity_ = 0.0f;
  int reportedInUse_ = 0;
  bool reportedNotShared_ = false;
  uint64_t rcxtBlocks_ = 0;
  uint64_t reportedRcxtInUse_ = 0;
  bool requiresAllTables_ = false;
  std::atomic<bool> failed_{false};
  std::vector<int> available_;
  // The lists as decoded, until verify_content() applies them.
  std::vector<int> decodedWindows_, decodedBad_;
  bool windowsDecoded_ = false, badDecoded_ = false;
};

#endif
