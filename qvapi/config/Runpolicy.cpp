/*
 * Builds a machine's run policy from its stanza and the configuration file, and keeps count of the
 * starters in use per class. build() looks each keyword up through PolicySource, collects the
 * errors and returns a policy only if there were none; the class list goes through
 * parseClassList() and append_runclass_list(). After a new policy is built, mergeFrom() carries
 * the running starters and drained marks over from the previous one and empties its class list. A
 * policy holds one reference on each class in its list.
 */
#include "qvapi/base/funclabel.h"
#include "qvapi/config/Runpolicy.h"

#include <cctype>
#include <cstdint>

#include "qvapi/config/ConfigFile.h"
#include "qvapi/config/ConfigLines.h"
#include "qvapi/config/Keyword.h"
#include "qvapi/config/QvConfig.h"

namespace {

// A run-policy value: the machine's stanza (its own or its type's default stanza), else the
// configuration file, else the built-in default.
struct PolicySource {
  const ConfigFile& file;
  const QvConfig* machine;

  // Takes the first source that has something to say. A stanza value counts unless its origin is
  // BUILT_IN, even if it is empty, while an empty file entry is passed over. where, if wanted,
  // receives a readable place for error messages.
  string text(const char* kw, string* where) const {
    if (machine != nullptr && machine->origin(kw) != QvConfig::BUILT_IN) {
      if (where) *where = string("machine ") + machine->name();
      return machine->value(kw);
    }
    const ConfigEntry* e = file.entry(kw);
    if (e != nullptr && !e->value.empty()) {
      if (where) where->sprintf("%s, line %d", e->file.c_str(), e->line);
      return e->value;
    }
    if (where) *where = "built-in default";
    return string(Keyword::defaultOf(kw));
  }
};

bool classNameChar(char c) {
  // The cast is needed because isalnum() is undefined for negative values, which a plain char can
  // have.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-' || c == '+';
}

}  // namespace

// ---- QvRunclass ---------------------------------------------------------------------------------

QvRunclass::QvRunclass(const string& name, int count, QvRunpolicy* owner) : count_(count), owner_(owner) { init(name); }

// The step id is stored once per call, whatever n is, so a step that took 3 starters is undone by
// one decr_starter_inuse() with 3.
void QvRunclass::incr_starter_inuse(int n, const string& stepId) {
  starter_inuse_ += n;
  step_ids_.push_back(stepId);
}

void QvRunclass::decr_starter_inuse(int n, const string& stepId) {
  for (auto it = step_ids_.begin(); it != step_ids_.end(); ++it) {
    if (*it == stepId) {
      // Removes one entry only, as the same id may have been added by several calls.
      step_ids_.erase(it);
      break;
    }
  }
  starter_inuse_ -= n;
}

// ---- QvRunpolicy --------------------------------------------------------------------------------

QvRunpolicy::~QvRunpolicy() {
  for (QvRunclass* rc : classes_) rc->rel_ref(QV_FUNC_NAME);
}

// Returns the number of classes, 0 for an empty text, or -1 with the reason in why. After a
// failure out still holds the classes read before the bad word.
int QvRunpolicy::parseClassList(const char* text, std::vector<std::pair<string, int>>& out, string& why) {
  out.clear();
  for (const string& word : ConfigLines::words(text)) {
    int open = word.find('(');
    string name = open < 0 ? word : word.substr(0, open);
    // A bare name such as "small" means one starter.
    int count = 1;
    if (open >= 0) {
      if (word[word.length() - 1] != ')') {
        why.sprintf("\"%s\" is not name(count)", word.c_str());
        return -1;
      }
      // For "small(2)" open is 5 and the length 8, so this takes 8 - 5 - 2 = 1 character from
      // position 6: "2".
      string digits = word.substr(open + 1, word.length() - open - 2);
      int64_t v = 0;
      if (!Keyword::intValue(digits, &v) || v < 0 || v > 1000000) {
        why.sprintf("\"%s\": the count must be a number of 0 or more", word.c_str());
        return -1;
      }
      count = static_cast<int>(v);
    }
    // An empty name is refused too, so "(3)" fails here although its count is fine.
    bool ok = !name.empty();
    for (int i = 0; ok && i < name.length(); ++i) ok = classNameChar(name[i]);
    if (!ok) {
      why.sprintf("\"%s\" is not a class name", word.c_str());
      return -1;
    }
    for (const auto& p : out) {
      if (p.first == name) {
        why.sprintf("class %s is given twice", name.c_str());
        return -1;
      }
    }
    out.emplace_back(name, count);
  }
  return static_cast<int>(out.size());
}

QvRunpolicy* QvRunpolicy::build(const ConfigFile& file, const QvConfig* machine, ConfigDiags& errors) {
  PolicySource src{file, machine};
  auto* p = new QvRunpolicy();
  p->init(machine ? machine->name() : string("default"));
  // Taken at once, so that the release on failure frees the half-built policy and its classes; on
  // success this reference passes to the caller.
  p->get_ref(QV_FUNC_NAME);
  bool ok = true;
  // Only records the problem, and reading goes on, so one build reports every bad value. The line
  // is 0 because where already contains the place as text.
  auto fail = [&](const string& where, const char* kw, const string& why) {
    errors.push_back({where, 0, string(kw) + ": " + why});
    ok = false;
  };

  struct {
    const char* kw;
    string* field;
  } exprs[] = {{"START", &p->start_},
               {"SUSPEND", &p->suspend_},
               {"CONTINUE", &p->continue_},
               {"VACATE", &p->vacate_},
               {"KILL", &p->kill_}};
  for (auto& e : exprs) {
    string v = src.text(e.kw, nullptr);
    // Catches a stanza that sets the keyword to nothing, which text() hands back as it is.
    if (v.empty()) v = Keyword::defaultOf(e.kw);
    *e.field = string(e.kw) + " = " + v;
  }

  struct {
    const char* kw;
    int* field;
    int min;
  } ints[] = {{"MAX_STARTERS", &p->max_starters_, INT32_MIN},
              {"PRESTARTED_STARTERS", &p->prestarted_starters_, INT32_MIN}};
  for (auto& i : ints) {
    string where;
    string v = src.text(i.kw, &where);
    int64_t n = 0;
    if (!Keyword::intValue(v, &n) || n < INT32_MIN || n > INT32_MAX) {
      fail(where, i.kw, "\"" + v + "\" is not an integer");
      // The policy is already lost at this point; the default merely replaces an unusable number,
      // such as 3000000000, so that the cast below gets one that fits.
      Keyword::intValue(Keyword::defaultOf(i.kw), &n);
    }
    *i.field = static_cast<int>(n);
  }
  p->machine_mode_ = src.text("machine_mode", nullptr);

  string where;
  string classText = src.text("CLASS", &where);
  std::vector<std::pair<string, int>> classes;
  string why;
  if (parseClassList(classText, classes, why) < 0) {
    fail(where, "CLASS", why);
  } else {
    // parseClassList() has refused duplicate names, so the append accepts each new class and takes
    // the reference that owns it.
    for (const auto& [name, count] : classes) p->append_runclass_list(new QvRunclass(name, count));
  }
  if (!ok) {
    p->rel_ref(QV_FUNC_NAME);
    return nullptr;
  }
  return p;
}

// A negative max_starters_ sets no limit. Classes a(2) and b(3) sum to 5: a maximum of 4 gives 4,
// while 10 or -1 gives 5.
int QvRunpolicy::effective_max_starters() const {
  int sum = 0;
  for (const QvRunclass* rc : classes_) sum += rc->count();
  return max_starters_ >= 0 && max_starters_ < sum ? max_starters_ : sum;
}

// The pointer comes without a reference; it is good only while the class stays in the list or the
// caller holds it otherwise.
QvRunclass* QvRunpolicy::get_runclass(const char* name) const {
  if (name == nullptr) return nullptr;
  for (QvRunclass* rc : classes_)
    if (rc->name() == name) return rc;
  return nullptr;
}

int QvRunpolicy::remove_runclass(const char* name) {
  for (auto it = classes_.begin(); it != classes_.end(); ++it) {
    if ((*it)->name() == name) {
      QvRunclass* rc = *it;
      classes_.erase(it);
      // The owner is cleared before the release because others may still hold the class after it
      // has left this policy.
      if (rc->owner_ == this) rc->owner_ = nullptr;
      rc->rel_ref(QV_FUNC_NAME);
      return 0;
    }
  }
  return -1;
}

// Refuses null and a name already in the list with -1 and then takes no reference, so the caller
// still has to deal with the object.
int QvRunpolicy::append_runclass_list(QvRunclass* rc) {
  if (rc == nullptr || get_runclass(rc->name()) != nullptr) return -1;
  rc->get_ref(QV_FUNC_NAME);
  rc->owner_ = this;
  classes_.push_back(rc);
  return 0;
}

// Call it on the freshly built policy, with the one it replaces as the argument; previous has no
// classes left afterwards.
void QvRunpolicy::mergeFrom(QvRunpolicy& previous) {
  starter_inuse_ = previous.starter_inuse_;
  for (QvRunclass* rc : classes_) {
    QvRunclass* old = previous.get_runclass(rc->name());
    if (old == nullptr) continue;
    if (old->drained()) rc->setFlags(RUNCLASS_DRAINED);
    rc->starter_inuse_ = old->starter_inuse_;
    rc->step_ids_.insert(rc->step_ids_.end(), old->step_ids_.begin(), old->step_ids_.end());
    // Must come last for this class: the removal may free old.
    previous.remove_runclass(old->name());
  }
  // What is left is no longer configured: keep the classes whose starters still run.
  std::vector<QvRunclass*> left;
  // The swap moves the list and its references into left, so each class there is owed one release,
  // given at the end of the loop.
  left.swap(previous.classes_);
  for (QvRunclass* old : left) {
    if (old->starter_inuse_ > 0) {
      old->setFlags(RUNCLASS_MADE_BY_STARTD);
      // With a count of 0 the class adds nothing to effective_max_starters(), yet its running
      // starters are still accounted for.
      old->count_ = 0;
      // No class of this name is in the new policy (it would have been merged above), so the
      // append takes it.
      append_runclass_list(old);
    }
    old->rel_ref(QV_FUNC_NAME);
  }
}
