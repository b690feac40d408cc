// The run policy of a machine: its START, SUSPEND, CONTINUE, VACATE and KILL expressions, how
// many starters it runs, and its run classes. Read from the machine's stanza; what the stanza
// does not set comes from the configuration file, then from the keyword's built-in default.
//
//   CLASS = small(2) big(4) medium       # run classes: name(starters); no count = 1
//   MAX_STARTERS = 6                     # < 0: no cap besides the run classes
//
// A run class (QvRunclass) counts the starters its steps use and lists their step ids; the
// startd also makes run classes of its own for classes that the configuration does not name
// (flag RUNCLASS_MADE_BY_STARTD, starter count 0).
//
// Thread safety: needs external locking: the startd and the negotiator change the counters
// under their machine lock held for writing. build() is a pure reader of the configuration.
#ifndef QV_CONFIG_RUNPOLICY_H
#define QV_CONFIG_RUNPOLICY_H

#include <vector>

#include "lib/string.h"
#include "qvapi/config/ConfigContext.h"
#include "qvapi/config/ConfigDiag.h"

class ConfigFile;
class QvConfig;
class QvRunpolicy;

// QvRunclass flag bits.
enum : int {
  RUNCLASS_DRAINED = 0x2,         // drained: no new steps of the class start
  RUNCLASS_MADE_BY_STARTD = 0x4,  // the configuration does not name this class
};

class QvRunclass : public ConfigContext {
 public:
  QvRunclass(const string& name, int count, QvRunpolicy* owner = nullptr);
  int sub_type() const override { return QV_QvRunclass; }
  const char* type_name() const override { return "QvRunclass"; }

  // The configured number of starters of the class.
  int count() const { return count_; }
  void setCount(int n) { count_ = n; }
  int flags() const { return flags_; }
  void setFlags(int bits) { flags_ |= bits; }
  void clearFlags(int bits) { flags_ &= ~bits; }
  bool drained() const { return (flags_ & RUNCLASS_DRAINED) != 0; }

  int starter_inuse() const { return starter_inuse_; }
  // The count alone, the step list left as it is (a preempted step stays listed).
  void set_starter_inuse(int n) { starter_inuse_ = n; }
  void incr_starter_inuse(int n, const string& stepId);
  // Gives back n starters of stepId: the first occurrence of stepId leaves the list (order
  // kept), and the count drops by n whether or not stepId was listed.
  void decr_starter_inuse(int n, const string& stepId);
  const std::vector<string>& step_ids() const { return step_ids_; }

  QvRunpolicy* owner() const { return owner_; }
  void setOwner(QvRunpolicy* p) { owner_ = p; }

 private:
  friend class QvRunpolicy;
  int count_;
  int flags_ = 0;
  int starter_inuse_ = 0;
  std::vector<string> step_ids_;
  QvRunpolicy* owner_;  // not referenced: the policy owns its classes
};

class QvRunpolicy : public ConfigContext {
 public:
  QvRunpolicy() = default;
  ~QvRunpolicy() override;
  int sub_type() const override { return QV_QvRunpolicy; }
  const char* type_name() const override { return "QvRunpolicy"; }

  // The run policy of the machine whose stanza is machine (null: the configuration file and the
  // built-in defaults alone). Referenced (caller releases); null with errors appended when a
  // value is bad (CLASS syntax, a negative class count, a repeated class).
  static QvRunpolicy* build(const ConfigFile& file, const QvConfig* machine, ConfigDiags& errors);

  // Parses a CLASS value into (name, count) pairs. Returns the number of classes, or -1 with why.
  static int parseClassList(const char* text, std::vector<std::pair<string, int>>& out, string& why);

  // The expression statements, e.g. "START = (LoadAvg < 2)", for the expression layer's scan().
  const string& start_expr() const { return start_; }
  const string& suspend_expr() const { return suspend_; }
  const string& continue_expr() const { return continue_; }
  const string& vacate_expr() const { return vacate_; }
  const string& kill_expr() const { return kill_; }

  // MAX_STARTERS as configured (< 0 unlimited).
  int max_starters() const { return max_starters_; }
  void set_max_starters(int n) { max_starters_ = n; }
  // The machine's starters: the sum of the run classes' counts, capped by MAX_STARTERS when
  // that is 0 or more.
  int effective_max_starters() const;
  int prestarted_starters() const { return prestarted_starters_; }
  void set_prestarted_starters(int n) { prestarted_starters_ = n; }
  const string& machine_mode() const { return machine_mode_; }

  int starter_inuse() const { return starter_inuse_; }
  void set_starter_inuse(int n) { starter_inuse_ = n; }

  // ---- run classes (in configuration order, then appended ones) ---------------------------
  int runclassCount() const { return static_cast<int>(classes_.size()); }
  QvRunclass* runclass(int i) const { return classes_[i]; }
  // The class of that name, or null. Not referenced: valid while it stays in the policy.
  QvRunclass* get_runclass(const char* name) const;
  // Takes the class out of the policy and releases the policy's reference. 0, or -1 when the
  // policy has no class of that name.
  int remove_runclass(const char* name);
  // Adds rc at the end, taking a reference and becoming its owner. -1 when a class of that name
  // is already there (rc is left alone).
  int append_runclass_list(QvRunclass* rc);

  // Carries the state of the policy this one replaces (a re-read) over: the starters in use;
  // per class of the same name the drained flag, the count in use and the step ids; classes
  // the new configuration no longer names are kept while starters use them (marked
  // RUNCLASS_MADE_BY_STARTD, count 0) and dropped otherwise. previous is left without classes.
  void mergeFrom(QvRunpolicy& previous);

 private:
  string start_, suspend_, continue_, vacate_, kill_;
  int max_starters_ = -1;
  int prestarted_starters_ = 0;
  string machine_mode_;
  int starter_inuse_ = 0;
  std::vector<QvRunclass*> classes_;  // each referenced
};

#endif
