#include "qvapi/model/ModelSpec.h"

#include <algorithm>
#include <deque>
#include <map>

namespace {

constexpr SpecRow kModelRows[] = {
#define QV_MODEL_SPEC(symbol, number, name, owner, flags) {number, name, owner, flags},
#include "qvapi/model/model_specs.def"
#undef QV_MODEL_SPEC
};

constexpr int kKeyNumbers[] = {
#define QV_MODEL_SPEC(symbol, number, name, owner, flags)
#define QV_MODEL_KEY(number) number,
#include "qvapi/model/model_specs.def"
#undef QV_MODEL_SPEC
};

struct Table {
  // Copies of the element layer's rows, with MODEL_KEY added where the model marks them.
  std::deque<SpecRow> merged;
  std::map<int, std::vector<const SpecRow*>> byOwner;
  std::vector<const SpecRow*> byNumber;  // merged's rows in number order
  // byOwner's vectors by owner, for the owners below kIndexed (every model class): a
  // decode asks for a record's rows at each record.
  static constexpr int kIndexed = 256;
  std::vector<const std::vector<const SpecRow*>*> ownerIndex =
      std::vector<const std::vector<const SpecRow*>*>(kIndexed);
};

const Table& table() {
  static const Table t = [] {
    Table t;
    // Every program builds this at its start: the rows are gathered in one vector, put in
    // number order once, and filed from there (no tree insert for each row).
    std::vector<SpecRow> rows;
    auto add = [&rows](const SpecRow& r) { rows.push_back(r); };
    const int owners[] = {QV_Credential,    QV_Job,
                          QV_StepList,      QV_Step,
                          QV_StepVars,      QV_TaskVars,
                          QV_TaskInstance,  QV_Status,
                          QV_Node,          QV_Rusage,
                          QV_DispatchUsage, QV_EventUsage,
                          QV_QvLimit,       QV_AdapterReq,
                          QV_QvResourceReq, QV_NodeMachineUsage,
                          QV_Task,          QV_StepScheduleResult};
    for (int owner : owners) {
      for (const SpecRow* r : Spec::rowsOf(owner)) {
        SpecRow copy = *r;
        for (int k : kKeyNumbers) {
          if (k == copy.number) copy.flags |= MODEL_KEY;
        }
        add(copy);
      }
    }
    for (const SpecRow& r : kModelRows) add(r);
    // Stable, so that of two rows of one number the first added (the element layer's) is the
    // one kept.
    std::stable_sort(rows.begin(), rows.end(), [](const SpecRow& a, const SpecRow& b) { return a.number < b.number; });
    rows.erase(
        std::unique(rows.begin(), rows.end(), [](const SpecRow& a, const SpecRow& b) { return a.number == b.number; }),
        rows.end());
    t.byNumber.reserve(rows.size());
    for (const SpecRow& r : rows) {
      t.merged.push_back(r);
      const SpecRow* row = &t.merged.back();
      t.byNumber.push_back(row);
      t.byOwner[r.owner].push_back(row);  // in number order already
    }
    for (auto& [owner, ownRows] : t.byOwner)
      if (owner >= 0 && owner < Table::kIndexed) t.ownerIndex[static_cast<size_t>(owner)] = &ownRows;
    return t;
  }();
  return t;
}

}  // namespace

namespace ModelSpec {

const std::vector<const SpecRow*>& rowsOf(int owner) {
  static const std::vector<const SpecRow*> none;
  if (owner >= 0 && owner < Table::kIndexed) {
    const std::vector<const SpecRow*>* rows = table().ownerIndex[static_cast<size_t>(owner)];
    return rows != nullptr ? *rows : none;
  }
  auto it = table().byOwner.find(owner);
  return it == table().byOwner.end() ? none : it->second;
}

const SpecRow* find(int number) {
  const std::vector<const SpecRow*>& rows = table().byNumber;
  auto at = std::lower_bound(rows.begin(), rows.end(), number, [](const SpecRow* r, int n) { return r->number < n; });
  return at != rows.end() && (*at)->number == number ? *at : Spec::find(number);
}

void registerRows() {
  // Registration keeps the first row of a number, so a second run would add nothing: the
  // layers that need the rows each call this as they start, and only the first registers.
  static const bool registered =
      (Spec::registerSpecRows(kModelRows, static_cast<int>(sizeof kModelRows / sizeof kModelRows[0])), true);
  (void)registered;
}

const char* name(int number) {
  const SpecRow* r = find(number);
  return r ? r->name : "UNKNOWN";
}

}  // namespace ModelSpec
