// The expressions one machine judges the idle steps of a class by, parsed once for the walk
// of the class queue rather than once per step.
//
// MachineJudgements holds, for one machine, its START expression and the REQUIREMENTS (and
// PREFERENCES) statements "KEYWORD = (text)" of the steps it looks at, each parsed once and
// evaluated as a truth value. An evaluation that never asked the step for a name depends on
// the machine and the text alone: its verdict is kept and given to every later step with the
// same text without evaluating again (steps of one class usually share their requirements).
// One that asked the step is evaluated again for every step. So each step gets exactly the
// verdict it would get alone; TEST_judgeEachPair turns the keeping off to show it.
//
// Contract: the machine and the steps are locked by the caller while it judges (the machine
// for the object's whole life, each step while it is judged); the machine's START text and
// its attributes do not change meanwhile. Not thread-safe: one object per walk.
#ifndef QV_CM_CMJUDGEMENTS_H
#define QV_CM_CMJUDGEMENTS_H

#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/string.h"

class cmMachine;
class cmStep;
struct EXPR;
struct ELEM;

namespace cm_judge {

enum Verdict { TRUE_, FALSE_, UNKNOWN_ };

// The names the expressions of a walk asked the machine for, each with what it answered (null
// when it had no such name), in the order first asked. A machine that answers every one of
// them the same way gets the same verdicts for the same steps: evaluation follows from the
// answers alone. Owns the values it keeps.
class MachineReads {
 public:
  MachineReads() = default;
  ~MachineReads();
  MachineReads(const MachineReads&) = delete;
  MachineReads& operator=(const MachineReads&) = delete;
  MachineReads(MachineReads&& other) noexcept : reads_(std::move(other.reads_)) { other.reads_.clear(); }

  // Notes what the context (0: the machine's expression names, 1: its attributes) answered
  // for name, the first time name is asked of it; value is copied.
  void note(int context, const char* name, const ELEM* value);
  // Whether machine answers every noted name as noted.
  bool sameOn(cmMachine* machine) const;
  int size() const { return static_cast<int>(reads_.size()); }

 private:
  struct Read {
    int context = 0;
    std::string name;
    ELEM* value = nullptr;
  };
  std::vector<Read> reads_;
};

class MachineJudgements {
 public:
  explicit MachineJudgements(cmMachine* machine);
  ~MachineJudgements();
  MachineJudgements(const MachineJudgements&) = delete;
  MachineJudgements& operator=(const MachineJudgements&) = delete;

  // The machine's START for the step: a bare expression, or a statement "NAME = expr".
  // Empty text is true; text that is not one expression, or cannot be evaluated, unknown.
  Verdict start(cmStep* step);
  // The statement "keyword = (text)" for the step, with the machine first and the step
  // second. Empty text is true; text that does not make one statement is unknown. statement,
  // when given, receives the statement judged (empty for empty text).
  Verdict statement(const char* keyword, const string& text, cmStep* step, const std::string** statement = nullptr);

  // How many evaluations were made, and how many verdicts were given from a kept one.
  int evaluations() const { return evaluations_; }
  int kept() const { return kept_; }
  // From now on every name an evaluation asks the machine for is noted in reads (borrowed;
  // null stops the noting).
  void noteReads(MachineReads* reads) { reads_ = reads; }

 private:
  struct Parsed {
    std::string text;       // the expression text, or the statement's text in parentheses
    std::string statement;  // "KEYWORD = (text)" as parsed (statements only)
    EXPR* expr = nullptr;
    bool fixed = false;  // verdict below holds for every step
    Verdict verdict = UNKNOWN_;
  };
  Verdict judge(Parsed& p, cmStep* step);

  cmMachine* machine_;
  Parsed start_;
  bool startParsed_ = false;
  // Statements by keyword and text (PREFERENCES and REQUIREMENTS keep apart).
  std::deque<Parsed> statements_;
  std::unordered_map<std::string_view, Parsed*> byText_[2];
  int evaluations_ = 0, kept_ = 0;
  MachineReads* reads_ = nullptr;
};

// On: every verdict is evaluated for its own step (what the keeping must agree with).
void TEST_judgeEachPair(bool on);
// How many verdicts were given from a kept one since the process started.
int TEST_keptVerdicts();

}  // namespace cm_judge

#endif
