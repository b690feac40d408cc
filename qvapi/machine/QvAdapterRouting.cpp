// The adapter records' routing: their rows (adapter_specs.def), fetch and insert by number,
// the checks a decoded record must pass, and how a report's record is taken into the
// adapter a machine already has.
#include <climits>
#include <vector>

#include "qvapi/element/Factory.h"
#include "qvapi/element/SimpleElements.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/machine/QvAggregateAdapter.h"
#include "qvapi/machine/QvSwitchAdapter.h"

namespace {

// Each row of the .def file becomes one SpecRow. The symbol is dropped here, and the order of the
// .def file becomes the table order that rowsFor keeps.
constexpr SpecRow kAdapterRows[] = {
#define QV_ADAPTER_ATTR(number, symbol, name, owner, flags) {number, name, owner, flags},
#include "qvapi/machine/adapter_specs.def"
#undef QV_ADAPTER_ATTR
};

// The rows a class walks: the plain adapter's, then those of each further owner given; the
// rows of the numbers in leftOut are passed over.
std::vector<const SpecRow*> rowsFor(std::initializer_list<int> owners, const std::vector<int>& leftOut = {}) {
  // The outer loop runs over the owners, so the rows come out grouped in the order the owners are
  // given, and in table order within a group. The pointers lead into the static table and stay
  // valid for the whole run.
  std::vector<const SpecRow*> out;
  for (int owner : owners) {
    for (const SpecRow& r : kAdapterRows) {
      bool skipped = false;
      for (int n : leftOut) skipped = skipped || n == r.number;
      if (r.owner == owner && !skipped) out.push_back(&r);
    }
  }
  return out;
}

// A class's rows, and the sets a record sends: a list with nothing in it stays off the wire
// (the multilink list of every adapter, the member list of an aggregate), so that a record
// without them is the bytes it was before those rows existed.
class RowSets {
 public:
  // Builds all four row lists up front: the first index is 1 when the multilink row is left out,
  // the second is 1 when the member row is left out. sets_[0][0] is therefore the complete list,
  // and sent(true, false) picks sets_[1][0], which lacks only the multilink row.
  explicit RowSets(std::initializer_list<int> owners) {
    for (int m = 0; m < 2; m++) {
      for (int l = 0; l < 2; l++) {
        std::vector<int> out;
        if (m == 1) out.push_back(QVA_MULTILINK_LIST);
        if (l == 1) out.push_back(QVA_AGGREGATE_MEMBERS);
        sets_[m][l] = rowsFor(owners, out);
      }
    }
  }
  const std::vector<const SpecRow*>& all() const { return sets_[0][0]; }
  const std::vector<const SpecRow*>& sent(bool noMultilink, bool noMembers) const {
    return sets_[noMultilink ? 1 : 0][noMembers ? 1 : 0];
  }

 private:
  std::vector<const SpecRow*> sets_[2][2];
};

// Each of these four functions builds its sets on the first call and keeps them until the program
// ends. That is what lets classRows and routeRows hand out references instead of copies.
const RowSets& plainRows() {
  static const RowSets rows({QV_ADAPTER_NON_SWITCH});
  return rows;
}
const RowSets& switchRows() {
  static const RowSets rows({QV_ADAPTER_NON_SWITCH, QV_ADAPTER_SWITCH});
  return rows;
}
const RowSets& managerRows() {
  static const RowSets rows({QV_ADAPTER_NON_SWITCH, QV_QvAdapterManager});
  return rows;
}
const RowSets& aggregateRows() {
  static const RowSets rows({QV_ADAPTER_NON_SWITCH, QV_ADAPTER_AGGREGATE});
  return rows;
}

// Always returns -1, so an insert can log the reason and refuse the value in a single return
// statement.
int refused(const QvAdapter* a, int spec, const char* why) {
  dprintfx(D_XDR, "%s %s: specification %s(%d) refused: %s\n", a->type_name(), a->adapterName().c_str(),
           specification_name(spec), spec, why);
  return -1;
}

bool stringOf(Element* value, string& out) {
  if (value->type() != QV_STRING) return false;
  value->to_string(out);
  return true;
}

// The type is tested before the conversion, so a value of another type leaves out as it was.
bool intOf(Element* value, int& out) { return value->type() == QV_INTEGER && value->to_int(out); }

// A plain integer is taken as well as a 64-bit one, so a sender may use the narrower type for
// sizes and block counts. The sign is left for the caller to judge.
bool int64Of(Element* value, int64_t& out) {
  return (value->type() == QV_INT64 || value->type() == QV_INTEGER) && value->to_int64(out);
}

// A list of window ids: an integer array of at most kMaxWindowIds ids, none negative.
bool windowIdsOf(Element* value, std::vector<int>& out) {
  if (value->type() != QV_ARRAY) return false;
  auto* a = static_cast<ArrayElement*>(value);
  // The count is checked before the values are copied, so an oversized list is turned down without
  // building a vector for it. An empty integer list passes.
  if (a->itemType() != QV_INTEGER || a->count() > QvAdapter::kMaxWindowIds) return false;
  std::vector<int> ids;
  if (a->to_values(ids) < 0) return false;
  for (int id : ids) {
    if (id < 0) return false;
  }
  // The caller's vector changes only here, after every id has passed. A refused list leaves it
  // untouched.
  out.swap(ids);
  return true;
}

// Gives each class a plain function of the same signature, whose address the Factory can store and
// call to create an empty record for decoding.
template <class T>
Context* make() {
  return new T;
}

}  // namespace

void QvAdapter::registerRouting() {
  // Registration keeps the first row of a number, so running this again adds nothing.
  Spec::registerSpecRows(kAdapterRows, static_cast<int>(sizeof kAdapterRows / sizeof kAdapterRows[0]));
  // An allocator already in place for a type is kept, here and for the types below, so calling
  // this twice changes nothing.
  if (Factory::allocator(QV_ADAPTER_NON_SWITCH) == nullptr)
    Factory::registerAlloc(QV_ADAPTER_NON_SWITCH, &make<QvAdapter>);
  if (Factory::allocator(QV_ADAPTER_SWITCH) == nullptr)
    Factory::registerAlloc(QV_ADAPTER_SWITCH, &make<QvSwitchAdapter>);
  if (Factory::allocator(QV_QvAdapterManager) == nullptr) {
    Factory::registerAlloc(QV_QvAdapterManager, &make<QvAdapterManager>);
  }
  if (Factory::allocator(QV_ADAPTER_AGGREGATE) == nullptr)
    Factory::registerAlloc(QV_ADAPTER_AGGREGATE, &make<QvAggregateAdapter>);
  if (Factory::allocator(QV_QvAdapterUsage) == nullptr)
    Factory::registerAlloc(QV_QvAdapterUsage, &make<QvAdapterUsage>);
}

// ---- QvAdapter ---------------------------------------------------------------------------------

const std::vector<const SpecRow*>& QvAdapter::classRows() const { return plainRows().all(); }

const std::vector<const SpecRow*>& QvAdapter::routeRows() const {
  // The second argument is always true: a plain adapter has no member list to send. Only the
  // multilink list depends on the adapter's present state.
  return plainRows().sent(multilinkList_.length() == 0, true);
}

// Searches the full rows and not the ones being sent, so the multilink number is known even while
// the list is empty. A number without a row and a row flagged SPEC_CONTROL both give false.
bool QvAdapter::knowsSpecification(int spec) const {
  for (const SpecRow* row : classRows()) {
    if (row->number == spec) return (row->flags & SPEC_CONTROL) == 0;
  }
  return false;
}

Element* QvAdapter::fetch(int spec) {
  switch (spec) {
    case QVA_NAME: return Element::allocate_string(name_);
    case QVA_NETWORK_TYPE: return Element::allocate_string(networkType_);
    case QVA_INTERFACE_NAME: return Element::allocate_string(interfaceName_);
    case QVA_INTERFACE_ADDRESS: return Element::allocate_string(interfaceAddress_);
    case QVA_FAILURE: return Element::allocate_int(failure_);
    case QVA_FAILURE_TEXT: return Element::allocate_string(failureText_);
    case QVA_MULTILINK_LIST: return Element::allocate_string(multilinkList_);
    default: return nullptr;
  }
}

// Returns 0 when the value is taken or passed over and -1 when it is refused. A null value or a
// number not listed here counts as passed over, so it does not fail the record. The string
// attributes only choose their target in the switch and share the type check at the end.
int QvAdapter::do_insert(int spec, Element* value) {
  if (value == nullptr) return 0;
  string* text = nullptr;
  switch (spec) {
    case QVA_NAME: text = &name_; break;
    case QVA_NETWORK_TYPE: text = &networkType_; break;
    case QVA_INTERFACE_NAME: text = &interfaceName_; break;
    case QVA_INTERFACE_ADDRESS: text = &interfaceAddress_; break;
    case QVA_FAILURE_TEXT: text = &failureText_; break;
    case QVA_MULTILINK_LIST: text = &multilinkList_; break;
    case QVA_FAILURE: return intOf(value, failure_) ? 0 : refused(this, spec, "not an integer");
    default: return 0;
  }
  return stringOf(value, *text) ? 0 : refused(this, spec, "not a string");
}

// The answer is 1 for a good record and 0 for a refused one, unlike the 0 and -1 of do_insert. The
// name is required because reported adapters are matched to existing ones by name.
int QvAdapter::verify_content() {
  if (name_.length() == 0) {
    dprintfx(D_XDR, "%s: an adapter record without a name is refused\n", type_name());
    return 0;
  }
  return 1;
}

// Copies the reported attributes into this object, so pointers held elsewhere stay good and see
// the new values. The name is not copied, since the caller has already matched on it. A different
// sub_type gives -1 before anything is changed, which tells the caller to replace the object
// instead.
int QvAdapter::takeReported(QvAdapter& r) {
  if (r.sub_type() != sub_type()) return -1;
  networkType_ = r.networkType_;
  interfaceName_ = r.interfaceName_;
  interfaceAddress_ = r.interfaceAddress_;
  failure_ = r.failure_;
  failureText_ = r.failureText_;
  multilinkList_ = r.multilinkList_;
  makeCurrent();
  return 0;
}

// ---- QvSwitchAdapter ---------------------------------------------------------------------------

const std::vector<const SpecRow*>& QvSwitchAdapter::classRows() const { return switchRows().all(); }

const std::vector<const SpecRow*>& QvSwitchAdapter::routeRows() const {
  return switchRows().sent(multilinkList_.length() == 0, true);
}

Element* QvSwitchAdapter::fetch(int spec) {
  switch (spec) {
    case QVA_WINDOW_LIST: return Element::allocate_array(QV_INTEGER, windows_.windowList());
    case QVA_BAD_WINDOW_LIST: return Element::allocate_array(QV_INTEGER, windows_.badWindows());
    case QVA_WINDOW_MEMORY: return Element::allocate_int64(static_cast<int64_t>(windowMemory_));
    case QVA_TOTAL_MEMORY: return Element::allocate_int64(static_cast<int64_t>(totalMemory_));
    // The network id is an unsigned 64-bit value carried in the bits of a signed one.
    case QVA_NETWORK_ID: return Element::allocate_int64(static_cast<int64_t>(networkId_));
    case QVA_LOGICAL_ID: return Element::allocate_int(logicalId_);
    case QVA_WINDOW_CONNECTIVITY: return Element::allocate_float(connectivity_);
    // The in-use figures come from methods, not straight from the reported fields that do_insert
    // fills. What is sent thus covers this side's own bookings too, and a receiver that passes the
    // record on repeats what it was told.
    case QVA_WINDOWS_IN_USE: return Element::allocate_int(windowsInUse());
    case QVA_NOT_SHARED_USE: return Element::allocate_int(notSharedInUse() ? 1 : 0);
    case QVA_RCXT_BLOCKS: return Element::allocate_int64(static_cast<int64_t>(rcxtBlocks_));
    case QVA_RCXT_BLOCKS_IN_USE: return Element::allocate_int64(static_cast<int64_t>(rcxtBlocksInUse()));
    default: return QvAdapter::fetch(spec);
  }
}

// Window lists are only held here and reach windows_ in verify_content, because the two lists may
// arrive in either order. The other attributes are stored at once.
int QvSwitchAdapter::do_insert(int spec, Element* value) {
  if (value == nullptr) return 0;
  int64_t wide = 0;
  switch (spec) {
    case QVA_WINDOW_LIST:
      if (!windowIdsOf(value, decodedWindows_)) return refused(this, spec, "not a list of window ids");
      // The flag tells a list that arrived empty, which must replace the old windows, from a list
      // that never arrived, which must leave them alone.
      windowsDecoded_ = true;
      return 0;
    case QVA_BAD_WINDOW_LIST:
      if (!windowIdsOf(value, decodedBad_)) return refused(this, spec, "not a list of window ids");
      badDecoded_ = true;
      return 0;
    case QVA_WINDOW_MEMORY:
    case QVA_TOTAL_MEMORY:
      // The size travels signed but is stored unsigned, so the sign has to be tested before the
      // cast: -4096 would otherwise become 18446744073709547520.
      if (!int64Of(value, wide) || wide < 0) return refused(this, spec, "not a memory size");
      (spec == QVA_WINDOW_MEMORY ? windowMemory_ : totalMemory_) = static_cast<uint64_t>(wide);
      return 0;
    case QVA_NETWORK_ID:
      // No sign test here, because all 64 bits belong to the id. 0xFEDCBA9876543210 arrives as
      // -81985529216486896, and the cast gives the same bits back.
      if (!int64Of(value, wide)) return refused(this, spec, "not a 64-bit integer");
      networkId_ = static_cast<uint64_t>(wide);
      return 0;
    case QVA_LOGICAL_ID: return intOf(value, logicalId_) ? 0 : refused(this, spec, "not an integer");
    case QVA_WINDOW_CONNECTIVITY: {
      double d = 0.0;
      if (value->type() != QV_FLOAT || !value->to_float(d)) return refused(this, spec, "not a number");
      connectivity_ = static_cast<float>(d);
      return 0;
    }
    case QVA_WINDOWS_IN_USE: {
      int n = 0;
      if (!intOf(value, n) || n < 0 || n > kMaxWindowIds) return refused(this, spec, "not a window count");
      // Kept apart from the bookings made on this side, so a count heard from another daemon never
      // books a window here.
      reportedInUse_ = n;
      return 0;
    }
    case QVA_RCXT_BLOCKS:
    case QVA_RCXT_BLOCKS_IN_USE:
      if (!int64Of(value, wide) || wide < 0) return refused(this, spec, "not a block count");
      (spec == QVA_RCXT_BLOCKS ? rcxtBlocks_ : reportedRcxtInUse_) = static_cast<uint64_t>(wide);
      return 0;
    case QVA_NOT_SHARED_USE: {
      int on = 0;
      if (!intOf(value, on) || (on != 0 && on != 1)) return refused(this, spec, "not 0 or 1");
      reportedNotShared_ = on == 1;
      return 0;
    }
    default: return QvAdapter::do_insert(spec, value);
  }
}

int QvSwitchAdapter::verify_content() {
  // The bad marks name ids of the window list, so the list goes in first.
  if (windowsDecoded_) windows_.setWindows(decodedWindows_);
  if (badDecoded_) windows_.setBadWindows(decodedBad_);
  // Emptying the held lists and flags matters because an object can be decoded into more than
  // once: a later record without window lists must not apply the earlier ones again.
  decodedWindows_.clear();
  decodedBad_.clear();
  windowsDecoded_ = badDecoded_ = false;
  return QvAdapter::verify_content();
}

int QvSwitchAdapter::takeReported(QvAdapter& reported) {
  // This check is what makes the static_cast below valid. It also means the base call cannot fail,
  // so its result is not looked at.
  if (reported.sub_type() != sub_type()) return -1;
  auto& r = static_cast<QvSwitchAdapter&>(reported);
  QvAdapter::takeReported(r);
  windows_.setWindows(r.windows_.windowList());
  windows_.setBadWindows(r.windows_.badWindows());
  windowMemory_ = r.windowMemory_;
  totalMemory_ = r.totalMemory_;
  networkId_ = r.networkId_;
  logicalId_ = r.logicalId_;
  connectivity_ = r.connectivity_;
  // The reported figures are overwritten even when the report carries none, so a count of 5 from
  // an earlier answer falls back to the report's 0. Bookings made on this side are not part of
  // what is copied.
  reportedInUse_ = r.reportedInUse_;
  reportedNotShared_ = r.reportedNotShared_;
  rcxtBlocks_ = r.rcxtBlocks_;
  reportedRcxtInUse_ = r.reportedRcxtInUse_;
  return 0;
}

// ---- QvAdapterManager --------------------------------------------------------------------------

namespace {
// How many managed lists the running thread is decoding (0 or 1).
thread_local int t_managedDepth = 0;
}  // namespace

const std::vector<const SpecRow*>& QvAdapterManager::classRows() const { return managerRows().all(); }

const std::vector<const SpecRow*>& QvAdapterManager::routeRows() const {
  // A manager's list is sent even when empty, as it always was.
  return managerRows().sent(multilinkList_.length() == 0, true);
}

Element* QvAdapterManager::fetch(int spec) {
  // The number of the list comes from listSpec(), so the same code can serve a derived class that
  // carries its list under another number.
  if (spec != listSpec()) return QvAdapter::fetch(spec);
  auto* list = static_cast<ArrayElement*>(Element::allocate_array(QV_CONTEXT));
  for (QvAdapter* a : managed_) list->append(a);  // the array takes its own reference
  return list;
}

int QvAdapterManager::decode(int spec, QvStream& s) {
  if (spec != listSpec()) return QvAdapter::decode(spec, s);
  // Stops nesting while the bytes are still being read. The outer list raises the depth to 1, and
  // a list inside one of its items finds 1 and fails. Waiting for accepts() in do_insert would be
  // too late, as each level recurses and a deeply nested record would use up the stack first. The
  // counter is per thread, so decodes on other threads do not disturb each other.
  if (t_managedDepth > 0) {
    dprintfx(D_XDR, "%s: a managed adapter list inside another is refused\n", type_name());
    return 0;
  }
  ++t_managedDepth;
  const int rc = QvAdapter::decode(spec, s);
  // Must be reached whatever rc is. A depth left at 1 would make this thread refuse every later
  // managed list.
  --t_managedDepth;
  return rc;
}

int QvAdapterManager::do_insert(int spec, Element* value) {
  if (spec != listSpec()) return QvAdapter::do_insert(spec, value);
  if (value == nullptr) return 0;
  if (value->type() != QV_ARRAY) return refused(this, spec, "not a list");
  auto* list = static_cast<ArrayElement*>(value);
  // An empty list has no items to judge, so its item type is not held against it.
  if (list->count() > 0 && list->itemType() != QV_CONTEXT) return refused(this, spec, "not a list of records");
  if (list->count() > kMaxManaged) return refused(this, spec, "too many adapters");
  // Every item is checked and collected before managed_ is touched, so one bad item refuses the
  // whole list and leaves the present adapters in place.
  std::vector<QvAdapter*> adapters;
  for (int i = 0; i < list->count(); i++) {
    auto* a = dynamic_cast<QvAdapter*>(list->item(i));
    if (a == nullptr || !accepts(a)) return refused(this, spec, "not an adapter this one may hold");
    adapters.push_back(a);
  }
  for (QvAdapter* a : managed_) a->rel_ref("QvAdapterManager");
  managed_.clear();
  for (QvAdapter* a : adapters) manage(a);
  return 0;
}

QvAdapter* QvAdapterManager::managed(const string& name) const {
  for (QvAdapter* a : managed_) {
    if (a->adapterName() == name) return a;
  }
  return nullptr;
}

// Drops the adapters that are not current and returns how many went; the rest keep their order.
// The list is swapped before the references are given back, so managed_ never holds a pointer
// whose reference is already released.
int QvAdapterManager::scrub() {
  std::vector<QvAdapter*> keep, gone;
  for (QvAdapter* a : managed_) (a->isCurrent() ? keep : gone).push_back(a);
  managed_.swap(keep);
  for (QvAdapter* a : gone) a->rel_ref("QvAdapterManager");
  return static_cast<int>(gone.size());
}

// Merges the reported list by name. With sn1 and sn9 here and sn1 and en1 reported, sn1 is updated
// in place, en1 is added, and sn9 stays with the mark it had until scrub() decides on it.
int QvAdapterManager::takeReported(QvAdapter& reported) {
  if (reported.sub_type() != sub_type()) return -1;
  auto& r = static_cast<QvAdapterManager&>(reported);
  QvAdapter::takeReported(r);
  for (QvAdapter* a : r.managed_) {
    QvAdapter* mine = managed(a->adapterName());
    if (mine != nullptr && mine->takeReported(*a) == 0) continue;
    if (mine != nullptr) {
      // The adapter changed kind: the reported record takes its place.
      for (QvAdapter*& slot : managed_) {
        if (slot != mine) continue;
        // The new reference is taken before the old adapter is let go, and the slot is reused so
        // that the adapter keeps its position in the list.
        a->get_ref("QvAdapterManager");
        slot = a;
        mine->rel_ref("QvAdapterManager");
        break;
      }
    } else {
      manage(a);
    }
    // Reached only for adapters that were replaced or added. One updated in place was already
    // marked by its own takeReported.
    a->makeCurrent();
  }
  return 0;
}

// ---- QvAggregateAdapter ------------------------------------------------------------------------

const std::vector<const SpecRow*>& QvAggregateAdapter::classRows() const { return aggregateRows().all(); }

const std::vector<const SpecRow*>& QvAggregateAdapter::routeRows() const {
  // Unlike a manager, an aggregate leaves its list out when it has no members.
  return aggregateRows().sent(multilinkList_.length() == 0, managed_.empty());
}
