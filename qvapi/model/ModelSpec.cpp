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
  std::map<int, const SpecRow*> byNumber;
  // byOwner's vectors by owner, for the owners below kIndexed (every model class): a
  // decode asks for a record's rows at each record.
  static constexpr int kIndexed = 256;
  std::vector<const std::vector<const SpecRow*>*> ownerIndex =
      std::vector<const std::vector<const SpecRow*>*>(kIndexed);
};

const Table& table() {
  static const Table t = [] {
    Table t;
    auto add = [&t](const SpecRow& r) {
      if (t.byNumber.count(r.number)) return;  // the element layer's row wins
      t.merged.push_back(r);
      const SpecRow* row = &t.merged.back();
      t.byNumber[r.number] = row;
      t.byOwner[r.owner].push_back(row);
    };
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
    for (auto& [owner, rows] : t.byOwner) {
      std::sort(rows.begin(), rows.end(), [](const SpecRow* a, const SpecRow* b) { return a->number < b->number; });
      if (owner >= 0 && owner < Table::kIndexed) t.ownerIndex[static_cast<size_t>(owner)] = &rows;
    }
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
  auto it = table().byNumber.find(number);
  return it == table().byNumber.end() ? Spec::find(number) : it->second;
}

void registerRows() {
  // Registration keeps the first row of a number, so running this again adds nothing.
  Spec::registerSpecRows(kModelRows, static_cast<int>(sizeof kModelRows / sizeof kModelRows[0]));
}

const char* name(int number) {
  const SpecRow* r = find(number);
  return r ? r->name : "UNKNOWN";
}

}  // namespace ModelSpec
