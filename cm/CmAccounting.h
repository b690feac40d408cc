// The negotiator's accounting records: one per user, group and class of the steps it holds.
// Each counts the steps it has by state and carries its limits and priority from its
// administration stanza (the named one, else "default", else built-in values: limits -1,
// priority 0), so a name no stanza knows never stops the daemon.
//
// Thread safety: needs external locking (the negotiator's "Update Queues" lock guards the
// counts; the limits are rewritten only by configuration under the same lock).
#ifndef QV_CM_CMACCOUNTING_H
#define QV_CM_CMACCOUNTING_H

#include "lib/string.h"
#include "qvapi/element/Context.h"

class QvConfig;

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
  int steps_running = 0;
  int steps_total = 0;
  int steps_queued = 0;
  int cur_total_tasks = 0;
  int at_max = 0;

 private:
  void readStanza(const QvConfig* stanza);
};

class UserRec : public AccountRec {
 public:
  explicit UserRec(const char* name);
};

class GroupRec : public AccountRec {
 public:
  explicit GroupRec(const char* name);
};

class ClassRec : public AccountRec {
 public:
  explicit ClassRec(const char* name);
};

// Orders of the accounting tables: by name against a char* key.
int class_name_compare(void* a, void* b);
int account_name_compare(void* a, void* b);

#endif
