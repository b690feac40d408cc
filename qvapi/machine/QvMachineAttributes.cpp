// The machine record's attribute table and its routing: fetch/insert by specification number,
// and the route classes that send only part of the record.
#include <cstring>
#include <vector>

#include "qvapi/element/SimpleElements.h"
#include "qvapi/element/Skip.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/CpuManager.h"
#include "qvapi/machine/McmManager.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/ModelSpec.h"
#include "qvapi/stream/QvStream.h"

// One attribute: its row and where its value lives. Exactly one member pointer is set, by
// kind; SPECIAL rows are routed by code in fetch/do_insert.
class QvMachineAttributes {
 public:
  enum Kind { INT, INT64, FLOAT, STRING, STRINGS, INTS, SPECIAL };
  struct Attr {
    SpecRow row;
    Kind kind;
    int QvMachine::*i = nullptr;
    int64_t QvMachine::*l = nullptr;
    double QvMachine::*d = nullptr;
    string QvMachine::*s = nullptr;
    std::vector<string> QvMachine::*sl = nullptr;
    std::vector<int> QvMachine::*il = nullptr;
  };

  static const std::vector<Attr>& table() {
    static const std::vector<Attr> t = build();
    return t;
  }
  static const Attr* find(int spec) {
    // Compared before the subtraction: a peer's number may be anything, INT_MIN included.
    if (spec < QvMachine::kFirstSpec || spec >= QvMachine::kFirstSpec + QvMachine::kChangeBits) return nullptr;
    const int bit = spec - QvMachine::kFirstSpec;
    static const std::vector<const Attr*> byBit = [] {
      std::vector<const Attr*> v(QvMachine::kChangeBits, nullptr);
      for (const Attr& a : table()) v[a.row.number - QvMachine::kFirstSpec] = &a;
      return v;
    }();
    return byBit[bit];
  }
  static const std::vector<const SpecRow*>& rows() {
    static const std::vector<const SpecRow*> r = [] {
      std::vector<const SpecRow*> v;
      for (const Attr& a : table()) v.push_back(&a.row);
      return v;
    }();
    return r;
  }

 private:
  static Attr make(int n, const char* name, int QvMachine::*p) {
    Attr a = base(n, name, INT);
    a.i = p;
    return a;
  }
  static Attr make(int n, const char* name, int64_t QvMachine::*p) {
    Attr a = base(n, name, INT64);
    a.l = p;
    return a;
  }
  static Attr make(int n, const char* name, double QvMachine::*p) {
    Attr a = base(n, name, FLOAT);
    a.d = p;
    return a;
  }
  static Attr make(int n, const char* name, string QvMachine::*p) {
    Attr a = base(n, name, STRING);
    a.s = p;
    return a;
  }
  static Attr make(int n, const char* name, std::vector<string> QvMachine::*p) {
    Attr a = base(n, name, STRINGS);
    a.sl = p;
    return a;
  }
  static Attr make(int n, const char* name, std::vector<int> QvMachine::*p) {
    Attr a = base(n, name, INTS);
    a.il = p;
    return a;
  }
  static Attr base(int n, const char* name, Kind k) {
    Attr a{};
    a.row = SpecRow{n, name, QV_QvMachine, SPEC_PUBLIC};
    a.kind = k;
    return a;
  }

  static std::vector<Attr> build() {
    std::vector<Attr> t;
#define QV_MACHINE_ATTR(number, symbol, name, kind, member) t.push_back(make(number, name, &QvMachine::member));
#define QV_MACHINE_SPECIAL(number, symbol, name) t.push_back(base(number, name, SPECIAL));
#include "qvapi/machine/machine_specs.def"
#undef QV_MACHINE_ATTR
#undef QV_MACHINE_SPECIAL
    return t;
  }
};

using Attrs = QvMachineAttributes;

namespace {

// The shared specification table learns the machine's rows (and the model's, which machine
// records contain) at start-up, so traces name them.
const bool g_rowsRegistered = (Spec::registerSpecRows(Attrs::rows()), ModelSpec::registerRows(), true);

}  // namespace

const std::vector<const SpecRow*>& QvMachine::attributeRows() { return Attrs::rows(); }

const char* QvMachine::attributeName(int spec) {
  const Attrs::Attr* a = Attrs::find(spec);
  return a ? a->row.name : nullptr;
}

const std::vector<const SpecRow*>& QvMachine::routeRows() const {
  // Managers the record does not have are left out rather than sent as nothing.
  activeRows_.clear();
  for (const SpecRow* r : Attrs::rows()) {
    if (r->number == QVM_CPU_MANAGER && cpuManager_ == nullptr) continue;
    if (r->number == QVM_MCM_MANAGER && mcmManager_ == nullptr) continue;
    activeRows_.push_back(r);
  }
  return activeRows_;
}

bool QvMachine::knowsSpecification(int spec) const { return Attrs::find(spec) != nullptr; }

int QvMachine::setChangebit(int spec) {
  if (Attrs::find(spec) == nullptr) return -1;
  return changebits_.set(spec - kFirstSpec);
}

int QvMachine::clearChangebit(int spec) {
  if (Attrs::find(spec) == nullptr) return -1;
  return changebits_.clear(spec - kFirstSpec);
}

int QvMachine::isChanged(int spec) const {
  if (Attrs::find(spec) == nullptr) return 0;
  return changebits_.test(spec - kFirstSpec);
}

namespace {

// What a schedd reports of its machine: its daemon state and its job counts.
constexpr int kScheddFigures[] = {
    QVM_SCHEDD_STATE,        QVM_SCHEDD_TOTAL_JOBS,          QVM_SCHEDD_RUNNING_JOBS,   QVM_SCHEDD_IDLE_JOBS,
    QVM_SCHEDD_HELD_JOBS,    QVM_SCHEDD_PENDING_JOBS,        QVM_SCHEDD_STARTING_JOBS,  QVM_SCHEDD_UNEXPANDED_JOBS,
    QVM_SCHEDD_REMOVED_JOBS, QVM_SCHEDD_REMOVE_PENDING_JOBS, QVM_SCHEDD_COMPLETED_JOBS, QVM_STARTD_RUNS_HERE};

// The consumable resources travel as the negotiator's view of them; a daemon's report never
// replaces the accounting of the record it is decoded into.
bool isResourceRow(int spec) {
  return spec == QVM_RESOURCE_NAMES || spec == QVM_RESOURCE_TOTALS || spec == QVM_RESOURCE_AVAILABLE;
}

}  // namespace

bool QvMachine::scheddOwned(int spec) {
  for (int f : kScheddFigures)
    if (f == spec) return true;
  return false;
}

QvMachine::ReportSender QvMachine::reportSender(unsigned routeWord) {
  if (routeWord == kScheddReportWord || routeWord == kScheddCommandWord) return REPORT_SCHEDD;
  if (routeWord == kStartdReportWord) return REPORT_STARTD;
  return REPORT_NONE;
}

int QvMachine::decode(int spec, QvStream& s) {
  const ReportSender from = reportSender(s.routeWord());
  bool foreign = false;
  if (from == REPORT_SCHEDD) foreign = spec != QVM_NAME && !scheddOwned(spec);
  if (from == REPORT_STARTD) foreign = scheddOwned(spec);
  if (from != REPORT_NONE && isResourceRow(spec)) foreign = true;
  if (!foreign && (spec == QVM_CPU_MANAGER || spec == QVM_MCM_MANAGER)) return decodeManager(spec, s);
  if (!foreign || !knowsSpecification(spec)) return Context::decode(spec, s);
  // Read to keep the stream in step; the value is someone else's to report.
  dprintfx(D_XDR, "QvMachine %s: a %s report does not set %s(%d); value dropped\n", name().c_str(),
           from == REPORT_SCHEDD ? "schedd" : "startd", specification_name(spec), spec);
  return Skip::payload(s, spec);
}

int QvMachine::decodeManager(int spec, QvStream& s) {
  // The CPU and MCM managers share one context type: the number says which to make, of the
  // class this program registered, and the stream is decoded into it.
  Context* fresh = spec == QVM_CPU_MANAGER ? static_cast<Context*>(CpuManager::allocate()) : McmManager::allocate();
  fresh->get_ref(__PRETTY_FUNCTION__);
  Element* e = fresh;
  int rc = Element::route_decode(s, e) ? insert(spec, fresh) : -1;
  fresh->rel_ref(__PRETTY_FUNCTION__);
  if (rc < 0) {
    dprintfx(D_XDR, "QvMachine %s: the value of specification %s(%d) is refused\n", name().c_str(),
             specification_name(spec), spec);
    return 0;
  }
  return 1;
}

int QvMachine::encode(QvStream& s) {
  if (reportSender(s.routeWord()) == REPORT_SCHEDD) {
    // The schedd's report: its name and its own figures, nothing the startd owns.
    if (!route_variable(s, QVM_NAME)) return 0;
    for (int f : kScheddFigures)
      if (!route_variable(s, f)) return 0;
    return 1;
  }
  switch (Spec::routeClassOf(static_cast<int>(s.routeWord()))) {
    case RouteClass::MACHINE_DELTA:
      // The machine report: the changed attributes only, in bit order; the first failure
      // ends the walk (route_variable has logged it).
      for (int bit = 0; bit < kChangeBits; bit++) {
        if (!changebits_.test(bit)) continue;
        if (!route_variable(s, kFirstSpec + bit)) return 0;
      }
      return 1;
    case RouteClass::ADAPTERS: return route_variable(s, QVM_ADAPTER_LIST);
    default: return Context::encode(s);
  }
}

Element* QvMachine::fetch(int spec) {
  const Attrs::Attr* a = Attrs::find(spec);
  if (a == nullptr) return nullptr;
  switch (a->kind) {
    case Attrs::INT: return Element::allocate_int(this->*(a->i));
    case Attrs::INT64: return Element::allocate_int64(this->*(a->l));
    case Attrs::FLOAT: return Element::allocate_float(this->*(a->d));
    case Attrs::STRING: return Element::allocate_string(this->*(a->s));
    case Attrs::STRINGS:
      if (spec == QVM_RESERVATION_LIST) {
        return Element::allocate_array(QV_STRING, build_reservation_list());
      }
      return Element::allocate_array(QV_STRING, this->*(a->sl));
    case Attrs::INTS: return Element::allocate_array(QV_INTEGER, this->*(a->il));
    case Attrs::SPECIAL: break;
  }
  switch (spec) {
    case QVM_NAME: return Element::allocate_string(name());
    case QVM_ADDRESSES: return Element::allocate_array(QV_STRING, addresses());
    case QVM_ADAPTER_LIST: {
      ArrayElement* list = static_cast<ArrayElement*>(Element::allocate_array(QV_CONTEXT));
      for (Context* ad : adapters_) list->append(ad);  // the array takes its own reference
      return list;
    }
    // A contained record is the machine's own: deallocate() of a context leaves it alone.
    case QVM_CPU_MANAGER: return cpuManager_;
    case QVM_MCM_MANAGER: return mcmManager_;
    case QVM_RESOURCE_NAMES:
    case QVM_RESOURCE_TOTALS:
    case QVM_RESOURCE_AVAILABLE: {
      std::vector<string> names;
      std::vector<int64_t> amounts;
      for (int i = 0; i < resources_.size(); i++) {
        const QvResource* r = resources_.at(i);
        names.push_back(r->name());
        amounts.push_back(static_cast<int64_t>(spec == QVM_RESOURCE_TOTALS ? r->total() : r->availableNow(0)));
      }
      if (spec == QVM_RESOURCE_NAMES) return Element::allocate_array(QV_STRING, names);
      return Element::allocate_array(QV_INT64, amounts);
    }
    default: return nullptr;
  }
}

namespace {

int typeRefused(int spec, const Element* value) {
  dprintfx(D_XDR, "QvMachine: specification %d does not take an element of type %s\n", spec, value->type_name());
  return -1;
}

}  // namespace

int QvMachine::do_insert(int spec, Element* value) {
  const Attrs::Attr* a = Attrs::find(spec);
  if (a == nullptr || value == nullptr) return 0;
  switch (a->kind) {
    case Attrs::INT: {
      int v = 0;
      if (value->type() != QV_INTEGER || !value->to_int(v)) return typeRefused(spec, value);
      this->*(a->i) = v;
      return 0;
    }
    case Attrs::INT64: {
      int64_t v = 0;
      if ((value->type() != QV_INT64 && value->type() != QV_INTEGER) || !value->to_int64(v)) {
        return typeRefused(spec, value);
      }
      this->*(a->l) = v;
      return 0;
    }
    case Attrs::FLOAT: {
      double v = 0;
      if (value->type() != QV_FLOAT || !value->to_float(v)) return typeRefused(spec, value);
      this->*(a->d) = v;
      return 0;
    }
    case Attrs::STRING:
      if (value->type() != QV_STRING) return typeRefused(spec, value);
      value->to_string(this->*(a->s));
      return 0;
    case Attrs::STRINGS: return readArray(value, QV_STRING, this->*(a->sl)) < 0 ? typeRefused(spec, value) : 0;
    case Attrs::INTS: return readArray(value, QV_INTEGER, this->*(a->il)) < 0 ? typeRefused(spec, value) : 0;
    case Attrs::SPECIAL: break;
  }
  switch (spec) {
    case QVM_NAME: {
      if (value->type() != QV_STRING) return typeRefused(spec, value);
      string n;
      value->to_string(n);
      // A report decoded into a registered record carries the record's own name: leave it
      // unwritten, since other threads read a shared record's name without its lock.
      if (strcmp(n.c_str(), name().c_str()) != 0) setName(n);
      return 0;
    }
    case QVM_ADDRESSES:
      // Addresses are resolved where they are used; a peer's view of them is not kept.
      return value->type() == QV_ARRAY ? 0 : typeRefused(spec, value);
    case QVM_ADAPTER_LIST: {
      if (value->type() != QV_ARRAY) return typeRefused(spec, value);
      ArrayElement* list = static_cast<ArrayElement*>(value);
      // An empty list may carry any item type (an older sender's way of writing none).
      if (list->count() > 0 && list->itemType() != QV_CONTEXT) return typeRefused(spec, value);
      if (list->count() > kMaxAdapters) {
        dprintfx(D_XDR, "QvMachine %s: an adapter list of %d records is refused (at most %d)\n", name().c_str(),
                 list->count(), kMaxAdapters);
        return -1;
      }
      // Every record is checked before any is taken, so a refused list changes nothing.
      std::vector<QvAdapter*> reported;
      for (int i = 0; i < list->count(); i++) {
        auto* a = dynamic_cast<QvAdapter*>(list->item(i));
        if (a == nullptr) return typeRefused(spec, list->item(i));
        reported.push_back(a);
      }
      mergeAdapterList(reported);
      return 0;
    }
    case QVM_CPU_MANAGER:
    case QVM_MCM_MANAGER: {
      if (value->type() != QV_CONTEXT) return typeRefused(spec, value);
      Context* m = static_cast<Context*>(value);
      // A report brings the machine's CPUs and modules; what this process has booked on them
      // never travels, so the new managers carry on the bookings of those they replace.
      if (spec == QVM_CPU_MANAGER) {
        auto* was = dynamic_cast<CpuManager*>(cpuManager());
        auto* now = dynamic_cast<CpuManager*>(m);
        if (was != nullptr && now != nullptr && was != now) now->usedCpusBArray() = was->usedCpusBArray();
        setCpuManager(m);
      } else {
        auto* was = dynamic_cast<McmManager*>(mcmManager());
        auto* now = dynamic_cast<McmManager*>(m);
        if (was != nullptr && now != nullptr && was != now)
          for (QvMcm* mcm : now->mcms())
            if (const QvMcm* old = was->getMCM(mcm->mcmId())) mcm->tasksRunning() = old->tasksRunning();
        setMcmManager(m);
      }
      return 0;
    }
    case QVM_RESOURCE_NAMES: {
      // The names make the list afresh; the totals and the available amounts that follow fill
      // it in by position.
      std::vector<string> names;
      if (readArray(value, QV_STRING, names) < 0) return typeRefused(spec, value);
      resources_.clear();
      for (const string& n : names) resources_.add(new QvResource(n));
      return 0;
    }
    case QVM_RESOURCE_TOTALS:
    case QVM_RESOURCE_AVAILABLE: {
      std::vector<int64_t> amounts;
      if (readArray(value, QV_INT64, amounts) < 0) return typeRefused(spec, value);
      if (static_cast<int>(amounts.size()) != resources_.size()) {
        dprintfx(D_XDR, "QvMachine %s: %d resource amounts for %d resources are refused\n", name().c_str(),
                 static_cast<int>(amounts.size()), resources_.size());
        return -1;
      }
      for (int i = 0; i < resources_.size(); i++) {
        QvResource* r = resources_.at(i);
        const uint64_t v = amounts[i] < 0 ? 0 : static_cast<uint64_t>(amounts[i]);
        if (spec == QVM_RESOURCE_TOTALS) {
          r->initial(v);
          r->setFlags(r->flags() & ~QvResource::CHANGED);
        } else if (v < r->total()) {
          r->consume(r->total() - v, string(""));
        }
      }
      return 0;
    }
    default: return 0;
  }
}
