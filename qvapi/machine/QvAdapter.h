// QvAdapter: a communication adapter of a machine, and what steps book on it.
//
// Booking model. Per MPL level an adapter counts, as use counters over the backfill
// scheduler's virtual spaces: the usages on it, the usages that need it exclusively, the
// windows taken and the window memory taken. A usage (QvAdapterUsage) books windows and
// memory for a task count: a user-space requirement needs its instances' windows per task
// and windowMemory() per window; an IP requirement needs neither. A plain adapter has no
// windows, so it serves IP requirements only; QvSwitchAdapter has them. A refusal comes back
// as a QvError chain (what was asked, then why) that the caller explains and deletes.
//
// The tracker operations (clearRequirement ... setUsagePreempted) are the building blocks the
// backfill scheduler's resource tracker applies to an adapter, on the counters' requirement
// fields.
//
// Routing. An adapter travels as a record inside its machine's adapter list (attribute
// 25003), by the rows of adapter_specs.def: what the startd knows of it (names, interface,
// failure, and for switch adapters the windows, memory and fabric ids). Bookings, counters
// and the configuration count stay local. A receiver does not keep the decoded record: the
// machine merges it into the adapter of the same name (takeReported), so whoever holds that
// adapter sees the new values on the same object.
//
// Currency. Like a configuration record, an adapter is current while its configuration
// count equals QvConfig::global_config_count. A new adapter, and one its machine's report
// names, is current; one marked stale and not named again is dropped by the machine's
// scrubAdapterList().
//
// Thread safety: needs external locking (the owning machine's lock).
#ifndef QV_MACHINE_QVADAPTER_H
#define QV_MACHINE_QVADAPTER_H

#include <cstdint>
#include <functional>
#include <vector>

#include "lib/ResourceAmount.h"
#include "lib/string.h"
#include "qvapi/base/QvError.h"
#include "qvapi/element/Context.h"
#include "qvapi/machine/VirtualWindowIds.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Requirements.h"

// The adapter attribute numbers (see adapter_specs.def).
enum QvAdapterSpec : int {
#define QV_ADAPTER_ATTR(number, symbol, name, owner, flags) symbol = number,
#include "qvapi/machine/adapter_specs.def"
#undef QV_ADAPTER_ATTR
};

// One booking of an adapter by the tasks of a step on one machine. It travels inside a task
// instance of a job query answer (attributes 47001-47012), next to the adapter it books.
// Thread safety: needs external locking (the owning step's lock).
class QvAdapterUsage : public ModelContext {
 public:
  int sub_type() const override { return QV_QvAdapterUsage; }
  const char* type_name() const override { return "QvAdapterUsage"; }
  string& to_string(string& s) const override;
  void visitFields(FieldVisitor& v) override;
  // A copy of every value (the windows and the flags included); the caller owns it.
  QvAdapterUsage* clone() const;

  string adapterName;
  string protocol;
  int ipMode = 1;  // 1 IP, 0 user space
  int instance = 0;
  int tasks = 0;
  int windows = 0;
  uint64_t memory = 0;
  int exclusive = 0;  // 1: the adapter is the step's alone
  int mpl = 0;
  int preempted = 0;
  std::vector<int> windowIds;  // the windows assigned at a real booking
  // rCxt blocks, for adapters that count them instead of memory: for a user-space booking, the
  // requirement's blocks per instance for each window.
  int64_t rcxtBlocks = 0;
  string interfaceAddress;
};

class QvAdapter : public Context {
 public:
  // The moment a service test or booking is judged at: now; ideal (the adapter empty);
  // future (the backfill window of virtual spaces); two gang moments, judged as now.
  enum _can_service_when { NOW = 0, IDEAL = 1, FUTURE = 2, PREEMPT = 3, RESUME = 4 };
  // Error codes of the refusals.
  enum {
    ERR_NO_WINDOWS = 1,
    ERR_NO_MEMORY = 2,
    ERR_EXCLUSIVE = 3,
    ERR_NOT_USER_SPACE = 4,
    ERR_FAILED = 5,
    ERR_NOT_PHYSICAL = 6
  };

  // Limits on what a decoded adapter may carry: anything larger is refused as malformed.
  static constexpr int kMaxWindowIds = 65536;
  static constexpr int kMaxManaged = 256;

  QvAdapter();
  QvAdapter(const string& name, const string& networkType);
  ~QvAdapter() override;

  // Registers the adapter classes with the record factory (kinds 66, 67 and the manager) and
  // their rows with the shared specification table, leaving any builder a program has
  // registered already. Run at start-up by the machine record's registration; callable again.
  static void registerRouting();

  int sub_type() const override { return QV_ADAPTER_NON_SWITCH; }
  const char* type_name() const override { return "QvAdapter"; }
  // Type tests by kind code (66 non-switch, 67 switch, 70 unused switch kind, 93 manager,
  // 94 32-bit window memory, 95 aggregate).
  virtual int isA(int kind) const { return kind == QV_ADAPTER_NON_SWITCH; }
  bool isUsableSwitch() const { return isA(QV_ADAPTER_SWITCH) && !isA(QV_ADAPTER_SWITCH_UNUSED); }

  const string& adapterName() const { return name_; }
  const string& networkType() const { return networkType_; }
  void setNetworkType(const string& type) { networkType_ = type; }
  const string& interfaceName() const { return interfaceName_; }
  const string& interfaceAddress() const { return interfaceAddress_; }
  void setInterface(const string& name, const string& address) {
    interfaceName_ = name;
    interfaceAddress_ = address;
  }
  // A failed adapter serves nothing; failure 0 is healthy.
  int failure() const { return failure_; }
  void setFailure(int code, const string& text) {
    failure_ = code;
    failureText_ = text;
  }
  // Whether the adapter can take work: its startd reports no failure (a switch adapter also
  // has no windows failed here).
  virtual bool isReady() const { return failure_ == 0; }
  // "<name>(<network type>)" plus the failure text when failed.
  virtual string text() const;
  // The switch adapters a multilink adapter joins, their names joined by ","; empty for an
  // adapter that is no multilink adapter.
  const string& multilinkList() const { return multilinkList_; }
  void setMultilinkList(const string& list) { multilinkList_ = list; }

  // ---- currency ----------------------------------------------------------------------------
  int configCount() const { return configCount_; }
  void setConfigCount(int n) { configCount_ = n; }
  // 1 when the configuration count is the global one.
  virtual int isCurrent() const;
  void makeCurrent();

  // ---- routing ----------------------------------------------------------------------------
  Element* fetch(int spec) override;
  using Context::fetch;
  // Refuses (-1) a value of the wrong kind or out of bounds; 0 stored or ignored.
  int do_insert(int spec, Element* value) override;
  // The rows the record sends: its class's rows, less the lists it has nothing in.
  const std::vector<const SpecRow*>& routeRows() const override;
  // Every row of the class, sent or not: a record decodes each of them.
  bool knowsSpecification(int spec) const override;
  // A record without a name cannot be matched to an adapter: refused.
  int verify_content() override;
  // Takes what a report says of this adapter from reported (a decoded record of the same
  // class and name): the reported attributes, never the bookings. 0, or -1 (nothing
  // changes) for a record of another class. Makes this adapter current.
  virtual int takeReported(QvAdapter& reported);

  // Windows and window memory (a plain adapter has neither).
  virtual int totalWindows() const { return 0; }
  virtual uint64_t totalMemory() const { return 0; }
  virtual uint64_t windowMemory() const { return 0; }
  int usedWindows(int when, int mpl) const;
  int freeWindows(int when, int mpl) const;
  uint64_t usedMemory(int when, int mpl) const;
  // Whether the adapter is in exclusive use at the moment.
  bool exclusiveInUse(int when, int mpl) const;
  // One level's counters for the accounting dumps: [0] the real amount, [1] and [2] the
  // amounts at virtual spaces 0 and 1 (all 0 for a level never booked).
  struct CounterView {
    int uses[3] = {0, 0, 0};
    int exclusive[3] = {0, 0, 0};
    int windows[3] = {0, 0, 0};
    uint64_t memory[3] = {0, 0, 0};
  };
  CounterView counterView(int mpl) const;
  // The usages booked on it for real at mpl.
  int useCount(int mpl) const;
  // The window ids taken at virtual space space (every level's), in order: below 0 the ids
  // the real bookings hold (a booking a preemption released for real holds none until it is
  // claimed back). Each tracker, booking and future-view operation that changes the window
  // counts changes the ids it concerns over the same spaces (see VirtualWindowIds), and a
  // space reset gives them back, so outside a cycle's changes every space reads as real. A
  // plain adapter has no ids: always empty.
  std::vector<int> usedWindowIds(int space) const;

  // Whether the requirement names this adapter (its name or its network type).
  bool matches(const AdapterReq& req) const;

  // How many tasks of node the adapter can serve for the requirements among reqs that name
  // it, at the moment and level; those requirements are taken on (getFirstAdapterReq).
  // INT_MAX when none names it. 0 with an error prepended to *errors (when errors is given)
  // when it cannot serve the node's initiatorCount tasks.
  virtual int canService(const Node& node, const std::vector<AdapterReq*>& reqs, int when, int mpl, QvError** errors);
  // The requirements taken on at mpl, in order; null at the end.
  AdapterReq* getFirstAdapterReq(int mpl);
  AdapterReq* getNextAdapterReq(int mpl);
  int reqsTaken(int mpl) const;
  void clearReqs();

  // Books req for tasks tasks at mpl, now, for real. Returns the usage (one reference, the
  // caller's) or null with *error set (a chain; the caller deletes it).
  virtual QvAdapterUsage* book(const AdapterReq& req, int tasks, int mpl, QvError** error);
  // Books what an external scheduler named: one task of protocol at mpl, in user space
  // (ip false) on the window given (with memory bytes of window memory), else over IP; the
  // usage carries instance. Refused (null, *error set when error is given) when the adapter
  // could not serve it now or the window is not one of its free good windows.
  QvAdapterUsage* bookNamed(const string& protocol, bool ip, int window, uint64_t memory, int instance, int mpl,
                            QvError** error);
  // Gives a real booking back (windows freed). 0, or -1 for a usage not booked here.
  virtual int unbook(QvAdapterUsage* usage);
  // Moves a real booking to level mpl: its use, exclusivity, windows and window memory stop
  // counting at its old level and count at mpl; it keeps its window ids. Nothing is refused
  // (the windows stay taken throughout). 0, or -1 for a usage not booked here.
  int moveUsage(QvAdapterUsage* usage, int mpl);

  // ---- tracker operations --------------------------------------------------------------------
  void initializeVirtualFromSpace(int space);
  void clearRequirement();
  void increaseRequirement(const QvAdapterUsage& u);
  void decreaseRequirement(const QvAdapterUsage& u);
  void releaseRequirementVirtual();
  void claimRequirementVirtual();
  void claimUsageReal(const QvAdapterUsage& u);
  // One usage's counts released (claimed) over the virtual spaces at its level, as the
  // requirement operations apply a requirement that holds that usage alone.
  void releaseUsageVirtual(const QvAdapterUsage& u);
  void claimUsageVirtual(const QvAdapterUsage& u);
  // Takes a booking's counts off its level again: claimUsageReal's reverse.
  void releaseUsageReal(const QvAdapterUsage& u);
  // Marks a usage preempted or not; the counts are the release and claim operations' work.
  void setUsagePreempted(QvAdapterUsage& u, bool preempted) { u.preempted = preempted ? 1 : 0; }
  // Scratch flag: lets a walk apply an adapter once though a usage list names it twice.
  bool scratch() const { return scratch_; }
  void setScratch(bool s) { scratch_ = s; }
  // Whether u fits over the window in addition to the requirements.
  virtual bool testScheduleWithRequirements(const QvAdapterUsage& u) const;
  // The usage a booking of tasks tasks of req at mpl would make, without window ids (for a
  // share the scheduler plans but does not book): false when they are too many to count.
  bool plannedUsage(const AdapterReq& req, int tasks, int mpl, QvAdapterUsage& u) const;

  // ---- future view ---------------------------------------------------------------------------
  // A look-ahead at the adapter once some running steps have ended, read at moment FUTURE:
  // initFuture makes every virtual space of every level read the real use again (the
  // spaces' changes are dropped, so it is for a look-ahead outside a backfill cycle's spaces)
  // and forgets what was released or claimed in the previous view.
  void initFuture();
  // The usage's step is taken out of the future view: its use, exclusivity, windows and
  // window memory come free at its level over the window of virtual spaces. 0 released,
  // 1 when this view released it already (nothing changes), -1 for a usage not booked here.
  int releaseFuture(const QvAdapterUsage& u);
  // Books tasks tasks of req at mpl in the future view only, when they fit there (moment
  // FUTURE): true, or false with *error set when error is given (the caller deletes it).
  // The next initFuture drops the claim.
  bool claimFuture(const AdapterReq& req, int tasks, int mpl, QvError** error);

 protected:
  struct Counters {
    ResourceAmount<int> uses{AMOUNT_USED};
    ResourceAmount<int> exclusive{AMOUNT_USED};
    ResourceAmount<int> windows{AMOUNT_USED};
    ResourceAmountUnsigned<uint64_t, int64_t> memory{AMOUNT_USED};
  };
  Counters& at(int mpl);
  const Counters* find(int mpl) const;
  // The usage's windows and memory for req and tasks (false: too many to count).
  bool sizeUsage(const AdapterReq& req, int tasks, QvAdapterUsage& u) const;
  // Why u does not fit at the moment (null: it fits).
  QvError* refusal(const QvAdapterUsage& u, int when) const;
  // Switch adapters pick window ids; false when they cannot.
  virtual bool assignWindows(QvAdapterUsage& /*u*/) { return true; }
  // Takes the named window for u (a plain adapter has none to give).
  virtual bool assignNamedWindow(QvAdapterUsage& /*u*/, int /*window*/) { return false; }
  virtual void returnWindows(QvAdapterUsage& /*u*/) {}
  // The good window ids (in order) a virtual claim of windows without ids may take.
  virtual std::vector<int> goodWindowIds() const { return {}; }
  // The windows of u counted without ids (a planned usage has none).
  static int unnamedWindows(const QvAdapterUsage& u);

  // All the rows of the class; routeRows() picks among them.
  virtual const std::vector<const SpecRow*>& classRows() const;

  string name_, networkType_, interfaceName_, interfaceAddress_, failureText_, multilinkList_;
  int failure_ = 0;
  int configCount_ = 0;
  bool scratch_ = false;
  std::vector<Counters> levels_;
  std::vector<std::vector<AdapterReq*>> taken_;  // per mpl; referenced
  int reqCursor_ = 0;
  std::vector<QvAdapterUsage*> booked_;                // referenced
  std::vector<const QvAdapterUsage*> futureReleased_;  // released in the current future view
  // Which window ids the virtual spaces' window counts stand for, and the requirement's
  // share of them: the ids its usages name and the windows it counts without ids.
  VirtualWindowIds virtualWindows_;
  std::vector<int> requiredWindowIds_;
  int requiredUnnamedWindows_ = 0;
};

// An adapter that is no physical adapter but manages others (kind 93): it is never booked.
// Thread safety: needs external locking (the owning machine's lock).
class QvAdapterManager : public QvAdapter {
 public:
  QvAdapterManager() = default;
  QvAdapterManager(const string& name, const string& networkType) : QvAdapter(name, networkType) {}
  ~QvAdapterManager() override;
  int sub_type() const override { return QV_QvAdapterManager; }
  const char* type_name() const override { return "QvAdapterManager"; }
  int isA(int kind) const override { return kind == QV_ADAPTER_MANAGER; }

  // Adds a managed adapter (referenced). One the manager does not accept (see accepts) is
  // refused.
  void manage(QvAdapter* a);
  // Whether a may be managed here: any adapter but a manager.
  virtual bool accepts(const QvAdapter* a) const;
  int managedCount() const { return static_cast<int>(managed_.size()); }
  // The managed adapter of that name (still the manager's), or null.
  QvAdapter* managed(const string& name) const;
  // Drops the managed adapters that are not current. Returns how many went.
  int scrub();

  Element* fetch(int spec) override;
  using Context::fetch;
  int do_insert(int spec, Element* value) override;
  const std::vector<const SpecRow*>& routeRows() const override;
  // Reads a managed list only at the top level: a manager inside a managed list fails the
  // decode, so hostile input cannot nest records without bound.
  int decode(int spec, QvStream& s) override;
  // Its own attributes, then the managed adapters merged by name: named ones take the
  // reported values and become current, new ones are added, the others stay as they are.
  int takeReported(QvAdapter& reported) override;
  // Visits the managed adapters in order until fn answers false. Returns the number visited.
  int traverse(const std::function<bool(QvAdapter*)>& fn) const;
  // The best answer of the managed adapters (their errors chained).
  int canService(const Node& node, const std::vector<AdapterReq*>& reqs, int when, int mpl, QvError** errors) override;
  // Refused: only physical adapters are booked.
  QvAdapterUsage* book(const AdapterReq& req, int tasks, int mpl, QvError** error) override;

 protected:
  // The number the managed list travels as.
  virtual int listSpec() const { return QVA_MANAGED_ADAPTERS; }
  const std::vector<const SpecRow*>& classRows() const override;
  std::vector<QvAdapter*> managed_;  // each referenced
};

#endif
