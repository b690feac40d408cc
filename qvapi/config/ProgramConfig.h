// What each program keeps of the configuration. Every program reads the whole configuration
// (ConfigSet); the subclasses add the values their program reads at start-up and at every
// re-read, with the program's fallback rules already applied, so a daemon never re-derives them.
//
//   QvConfigSchedd  the schedd     QvConfigStart  the startd (and its machine's run policy)
//   QvConfigMaster  the master     QvConfigApi    commands and the public interface
//
// allocateConfig() makes the empty object of a program's kind, for ConfigLoader's factory;
// readConfig() reads one for a caller that has no loader (the commands): null when nothing
// could be read.
//
// Thread safety: as ConfigSet: filled by load() on one thread, immutable once published; the
// run policy of QvConfigStart is the startd's to change under its machine lock.
#ifndef QV_CONFIG_PROGRAMCONFIG_H
#define QV_CONFIG_PROGRAMCONFIG_H

#include "lib/string.h"
#include "qvapi/config/ConfigSet.h"

class QvRunpolicy;

enum QvConfigKind { CONFIG_NEGOTIATOR = 0, CONFIG_SCHEDD = 1, CONFIG_STARTD = 2, CONFIG_MASTER = 3, CONFIG_API = 4 };

class QvConfigSchedd : public ConfigSet {
 public:
  const char* type_name() const override { return "QvConfigSchedd"; }
  // Seconds; a value of 0 or less selects 120.
  int schedd_interval = 0;
  // Seconds; 0 = the checkpoint cleanup timer is off.
  int ckpt_cleanup_interval = 0;
  int stream_port = 0;
  int status_port = 0;
  int cm_timeout = 0;
  int max_rejects = 0;
  string action_on_max_rejects;
  string reject_hold_kind;
  string spool;
  string history;
  string reservation_history;
  string checkpoint_cleanup_program;

 protected:
  void readProgramSettings(ConfigDiags& errors) override;
};

class QvConfigStart : public ConfigSet {
 public:
  ~QvConfigStart() override;
  const char* type_name() const override { return "QvConfigStart"; }
  // Seconds between polls; 0 or less selects 5.
  int polling_frequency = 0;
  // Polls per machine report; 0 or less selects 24.
  int polls_per_update = 0;
  // Seconds; 0 or less selects 300.
  int job_acct_q_policy = 0;
  // Seconds; 0 or less selects polling_frequency * polls_per_update.
  int job_limit_policy = 0;
  int stream_port = 0;
  int dgram_port = 0;
  int machine_update_interval = 0;
  string execute;
  string starter;
  string releasedir;
  string job_prolog, job_epilog, job_user_prolog, job_user_epilog;
  string action_on_switch_table_error;
  bool drain_on_switch_table_error = false;
  // This machine's name (LOCAL_MACHINE, else the host's official name).
  string machine_name;
  // This machine's run policy (from its machine stanza), or null when it could not be read.
  // Owned by the configuration; the startd may carry the previous one's state into it.
  QvRunpolicy* runpolicy() const { return runpolicy_; }

 protected:
  void readProgramSettings(ConfigDiags& errors) override;

 private:
  QvRunpolicy* runpolicy_ = nullptr;  // referenced
};

class QvConfigMaster : public ConfigSet {
 public:
  const char* type_name() const override { return "QvConfigMaster"; }
  string master;  // the master's own program (MASTER)
  string master_log;
  string bin;
  string comm;
  string negotiator, schedd, startd, kbdd;  // the daemons' programs
  bool start_daemons = true;
  // At most 120.
  int restarts_per_hour = 0;
  // Seconds; below 1 selects 300.
  int cm_heartbeat_interval = 0;
  // Seconds: CENTRAL_MANAGER_TIMEOUT heartbeat intervals; a count below 1 selects 6.
  int cm_timeout = 0;
  int stream_port = 0;
  int dgram_port = 0;

 protected:
  void readProgramSettings(ConfigDiags& errors) override;
};

class QvConfigApi : public ConfigSet {
 public:
  const char* type_name() const override { return "QvConfigApi"; }
  int negotiator_stream_port = 0;
  int schedd_stream_port = 0;
  int connect_timeout = 0;

 protected:
  void readProgramSettings(ConfigDiags& errors) override;
};

// A new, empty configuration object of the program's kind (not referenced): QvConfigSchedd,
// QvConfigStart, QvConfigMaster, QvConfigApi, or a plain ConfigSet for the negotiator.
ConfigSet* allocateConfig(QvConfigKind kind);

// Reads the configuration at path (null: ConfigLoader::configPath()) into a new object of the
// kind. Returns it referenced (the caller releases), or null when it could not be read; the
// problems are then in errors when given.
ConfigSet* readConfig(QvConfigKind kind, const char* path = nullptr, const PredefinedMacros* macros = nullptr,
                      ConfigDiags* errors = nullptr);

#endif
