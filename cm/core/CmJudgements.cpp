/*
 * Evaluates START, REQUIREMENTS and PREFERENCES texts for one machine against many steps, reusing
 * a verdict where the step had no part in it. start and statement parse a text on first use and
 * pass it to judge, which wraps the contexts: WatchedStep shows whether the step was consulted,
 * and NotedMachine records the machine's answers in a MachineReads. sameOn later asks another
 * machine for the same names to see whether the verdicts carry over.
 */
#include "cm/core/CmJudgements.h"

#include <atomic>
#include <cstring>

#include "cm/core/CmMachine.h"
#include "cm/core/CmStep.h"
#include "qvapi/expr/ContextExpr.h"
#include "qvapi/expr/Eval.h"
#include "qvapi/expr/Expr.h"
#include "qvapi/expr/Parser.h"
#include "qvapi/machine/QvMachineExpr.h"

namespace cm_judge {

namespace {

std::atomic<bool> g_keep{true};
std::atomic<int> g_kept{0};

// The step as the evaluator's last context, noting whether it was asked for any name.
class WatchedStep : public ExprContext {
 public:
  explicit WatchedStep(cmStep* s) : inner_(s) {}
  ELEM* exprFetch(const char* name) override {
    // Set even when the step has no such name, because the answer still came from the step's side.
    // A text like NoSuchName == 1 is therefore evaluated again for every step.
    asked_ = true;
    return inner_.exprFetch(name);
  }
  bool asked() const { return asked_; }

 private:
  ContextExpr inner_;
  bool asked_ = false;
};

// One of the machine's contexts, noting each name asked and what it answered.
class NotedMachine : public ExprContext {
 public:
  NotedMachine(ExprContext& inner, int context, MachineReads* reads)
      : inner_(inner), context_(context), reads_(reads) {}
  ELEM* exprFetch(const char* name) override {
    ELEM* value = inner_.exprFetch(name);
    if (reads_ != nullptr) reads_->note(context_, name, value);
    return value;
  }

 private:
  ExprContext& inner_;
  int context_;
  MachineReads* reads_;
};

bool sameElem(const ELEM* a, const ELEM* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (a->type != b->type || a->i != b->i || a->count != b->count) return false;
  // A NaN is unequal to itself, so two NaNs are matched explicitly; otherwise a machine answering
  // NaN would never match its own notes.
  if (!(a->f == b->f || (a->f != a->f && b->f != b->f))) return false;
  if (a->s.length() != b->s.length() || strcmp(a->s.c_str(), b->s.c_str()) != 0) return false;
  for (int k = 0; k < a->count; k++) {
    const ELEM* x = a->items != nullptr ? a->items[k] : nullptr;
    const ELEM* y = b->items != nullptr ? b->items[k] : nullptr;
    if (!sameElem(x, y)) return false;
  }
  return true;
}

}  // namespace

MachineReads::~MachineReads() {
  for (Read& r : reads_) free_elem(r.value);
}

void MachineReads::note(int context, const char* name, const ELEM* value) {
  for (const Read& r : reads_)
    if (r.context == context && r.name == name) return;
  reads_.push_back(Read{context, name, copy_elem(value)});
}

bool MachineReads::sameOn(cmMachine* machine) const {
  QvMachineExpr names(machine);
  ContextExpr mc(machine);
  for (const Read& r : reads_) {
    ELEM* value = r.context == 0 ? names.exprFetch(r.name.c_str()) : mc.exprFetch(r.name.c_str());
    const bool same = sameElem(r.value, value);
    // The fetched value belongs to this loop, so it is freed before either outcome of the
    // comparison.
    free_elem(value);
    if (!same) return false;
  }
  return true;
}

// Only stops new verdicts from being fixed; one already fixed in a live object is still given out.
void TEST_judgeEachPair(bool on) { g_keep.store(!on); }

int TEST_keptVerdicts() { return g_kept.load(); }

MachineJudgements::MachineJudgements(cmMachine* machine) : machine_(machine) {}

MachineJudgements::~MachineJudgements() {
  if (start_.expr != nullptr) free_expr(start_.expr);
  for (Parsed& p : statements_)
    if (p.expr != nullptr) free_expr(p.expr);
}

Verdict MachineJudgements::judge(Parsed& p, cmStep* step) {
  if (p.fixed) {
    kept_++;
    g_kept.fetch_add(1, std::memory_order_relaxed);
    return p.verdict;
  }
  if (p.expr == nullptr) return UNKNOWN_;
  // The machine by its expression names first, then its own attributes, then the step.
  QvMachineExpr namesOf(machine_);
  ContextExpr attributesOf(machine_);
  NotedMachine names(namesOf, 0, reads_), mc(attributesOf, 1, reads_);
  WatchedStep sc(step);
  int v = 0;
  evaluations_++;
  const int rc = evaluate_bool(p.expr, &v, &names, &mc, &sc);
  const Verdict verdict = rc != 0 ? UNKNOWN_ : (v ? TRUE_ : FALSE_);
  // An unknown verdict is kept too if the step was not asked. For (Machine == "hostB") || (QDate >
  // -50), hostB settles the left side and TRUE_ is kept, while on hostC the step is asked for
  // QDate and nothing is kept.
  if (!sc.asked() && g_keep.load(std::memory_order_relaxed)) {
    p.fixed = true;
    p.verdict = verdict;
  }
  return verdict;
}

Verdict MachineJudgements::start(cmStep* step) {
  if (!startParsed_) {
    // Set before parsing, so a START text that does not parse is not scanned again for each step.
    startParsed_ = true;
    start_.text = machine_->start_expr.c_str();
    if (!start_.text.empty()) {
      start_.expr = scan_expression(start_.text.c_str());
      if (start_.expr == nullptr) start_.expr = scan(start_.text.c_str());
    }
  }
  if (start_.text.empty()) return TRUE_;
  return judge(start_, step);
}

Verdict MachineJudgements::statement(const char* keyword, const string& text, cmStep* step,
                                     const std::string** statement) {
  if (statement != nullptr) *statement = nullptr;
  if (text.length() == 0) return TRUE_;
  auto& index = byText_[keyword[0] == 'P' ? 1 : 0];
  const std::string_view key(text.c_str(), static_cast<size_t>(text.length()));
  Parsed* p = nullptr;
  if (auto it = index.find(key); it != index.end()) {
    p = it->second;
  } else {
    // Built at the text's own length, so no text is cut; one that closes the parenthesis to
    // add another statement does not parse as one and stays unknown.
    statements_.emplace_back();
    p = &statements_.back();
    p->text.assign(key);
    p->statement = std::string(keyword) + " = (" + p->text + ")";
    p->expr = scan(p->statement.c_str());
    // The deque leaves its elements in place as it grows, so both the pointer and the string_view
    // key into p->text stay valid. A text that fails to parse is indexed as well and gives
    // UNKNOWN_ without another scan.
    index.emplace(std::string_view(p->text), p);
  }
  if (statement != nullptr) *statement = &p->statement;
  return judge(*p, step);
}

}  // namespace cm_judge
