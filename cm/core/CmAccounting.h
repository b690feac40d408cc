// The negotiator's accounting records: one per user, group and class of the steps it holds.
// Each counts the steps it has by state and carries its limits and priority from its
// administration stanza (the named one, else "default", else built-in values: limits -1,
// priority 0), so a name no stanza knows never stops the daemon.
//
// Thread safety: needs external locking (the negotiator's "Update Queues" lock guards the
// counts; the limits are rewritten only by configuration under the same lock).
#ifndef QV_CM_CMACCOUNTING_H
#define QV_CM_CMACCOUNTING_H

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cm/core/CmRunClassResources.h"
#include "cm/core/CmUseCount.h"
#include "lib/string.h"
#include "qvapi/element/BTreeManager.h"
#include "qvapi/element/Context.h"

class QvConfig;
class cmStep;
class ClassRec;
class UserRec;

// Orders of a user's steps within one class: the ordered bit, the user's own priority, the
// SYSPRIO value, the job's queue date, the id. Defined with the other step orders.
int step_uprio_compare(void* a, void* b);
int step_prio_compare(void* a, void* b);

class AccountRec : public Context {
 public:
  // stanzaType is one of the StanzaType codes; the record reads its stanza at once.
  AccountRec(const char* name, int stanzaType);
  const string& id() const { return name; }
  // Re-reads the limits and priority from the configuration in force. Logs when neither the
  // named nor the "default" stanza exists and keeps the built-in values then.
  void reconfig();

  string name;
  const int stanza_type;
  int priority = 0;
  int max_steps_running = -1;
  int max_steps_queued = -1;
  int max_steps_idle = -1;
  int steps_idle = 0;
  UseCount steps_running = 0;
  int steps_total = 0;
  int steps_queued = 0;
  UseCount cur_total_tasks = 0;
  int max_total_tasks = -1;
  int at_max = 0;
  // Reservations the owner (user or group) holds: counted in when made, out at their end;
  // the stanza's limits on their number and duration in seconds (-1 none).
  int cur_reservations = 0;
  int max_reservations = -1;
  int max_reservation_duration = -1;

  // Whether the owner is at its max-queued or max-idle limit now; logs the test line.
  // The idle count is the owner's steps in the idle queue.
  bool at_queue_limit(const char* kind) const;

 private:
  void readStanza(const QvConfig* stanza);
};

// One user's (or group's) steps of one class: for a user the limits of the class's substanza
// for the user (else the class's "default" substanza; else built-in values -1; a group's
// record keeps -1), the owner's steps of the class that are in the system queues and those
// not queued, and the idle count. Owned by its UserRec or GroupRec; needs "Update Queues".
class AuxClassRec {
 public:
  using StepCompare = int (*)(void*, void*);
  // A user x class record orders its queues by step_uprio_compare, a group x class record by
  // step_prio_compare.
  explicit AuxClassRec(ClassRec* cls, StepCompare compare = &step_uprio_compare);
  AuxClassRec(const AuxClassRec&) = delete;
  AuxClassRec& operator=(const AuxClassRec&) = delete;
  // Binds the record to its user and (re)reads the user's limits for the class.
  void initialize(UserRec* user);
  // True when the pair may have one more step queued; otherwise sets at_max. Logs the test.
  bool test_maxqueued();
  int queued() { return user_class_queue.count(); }
  const string& className() const;

  int at_max = 0;
  int max_steps_queued = -1;
  int max_steps_idle = -1;
  int max_steps_running = -1;
  int max_total_tasks = -1;
  UseCount steps_running = 0;
  int steps_idle = 0;
  // The tasks the user's steps of the class hold (booked with the owners' counts).
  UseCount cur_total_tasks = 0;
  ClassRec* class_rec;       // not owned; the class table keeps it
  UserRec* owner = nullptr;  // null for a group x class record
  // The pair's steps counted queued (its queued count), one reference each.
  BTreeManager<cmStep, cmStep> user_class_queue;
  // The pair's steps in the not-queued queue of the system (held at a limit, schedd down,
  // dependency not known yet), one reference each.
  BTreeManager<cmStep, cmStep> not_queued_queue;
};

class UserRec : public AccountRec {
 public:
  // Bits of flags.
  enum Flag : unsigned {
    // The order-user command favours the user: its steps come before other users' steps of
    // any SYSPRIO (step_prio_compare), ordered steps excepted. Changed only while the user's
    // steps are out of the ordered queues.
    ORDERED_USER = 0x1,
  };
  explicit UserRec(const char* name);
  ~UserRec() override;
  // The user's record for the class, made (and initialized) on first use. Never null.
  AuxClassRec* get_uclass(ClassRec* cls);
  // The user x class records by class name.
  std::map<std::string, AuxClassRec*> uclasses;
  unsigned flags = 0;
};

class GroupRec : public AccountRec {
 public:
  explicit GroupRec(const char* name);
  ~GroupRec() override;
  // The group's record for the class, made on first use (limits -1, no owner; its queues are
  // ordered by step_prio_compare, like the system queues). Never null.
  AuxClassRec* get_gclass(ClassRec* cls);
  // The group x class records by class name (so walked in class-name order).
  std::map<std::string, AuxClassRec*> gclasses;
};

// One PREEMPT_CLASS rule: per entry the class name, its record (null for "allclasses"), the
// preemption kind and method and the entry's position.
struct PreemptClassRec {
  std::vector<string> names;
  std::vector<ClassRec*> classes;
  std::vector<int> types;
  std::vector<int> methods;
  std::vector<int> preemption_priority;
};

// One START_CLASS rule: per entry the class name, its record (null for "allclasses" and for a
// class not known yet) and the limit on running tasks.
struct StartClassRec {
  std::vector<string> names;
  std::vector<ClassRec*> classes;
  std::vector<int> counts;
};

class ClassRec : public AccountRec {
 public:
  enum Flag : unsigned { MASTER_NODE = 0x1, RESCAN = 0x2 };
  explicit ClassRec(const char* name);
  ~ClassRec() override;
  // Rebuild the rule records from the cluster's rules. find resolves a class name: for the
  // preempt rule it finds or makes the record, for the start rule it only finds one (null
  // when unknown). The class must already be in its table, so a rule naming its own class,
  // or classes naming each other, ends with one record per class.
  void readPreemptClass(const std::function<ClassRec*(const char*)>& findOrMake);
  void readStartClass(const std::function<ClassRec*(const char*)>& find);
  // Whether the class stanza (or "default") asks for master nodes.
  bool stanzaMasterNode() const;

  unsigned flags = 0;
  // Machines with a free initiator of the class, and its free initiators, in real time and in
  // the backfill's virtual spaces. Each machine's run class of this class moves them (the
  // machine's *RunClassResources operations); the backfill cycle that calls those is not
  // built, so nothing moves them in a running daemon yet.
  ClassFreeAmounts free_amounts;
  int preempt_class_unresolved = 0;
  int start_class_unresolved = 0;
  // The class domain: classes that share a machine have one number (Scheduler::
  // numberClassDomains). 0 until the scheduler's set-up numbers the classes, and for a class
  // first met after it.
  int domain = 0;
  PreemptClassRec* preempt_rules = nullptr;  // owned; null: no rule
  StartClassRec* start_rules = nullptr;      // owned; null: no rule
};

// Orders of the accounting tables: by name against a char* key.
int class_name_compare(void* a, void* b);
int account_name_compare(void* a, void* b);

#endif
