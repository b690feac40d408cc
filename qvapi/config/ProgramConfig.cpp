/*
 * Turns the loaded keyword values into the typed fields that each program reads, and creates the
 * configuration object that fits a program. readConfig() asks allocateConfig() for the object,
 * takes a reference and calls load(); the readProgramSettings() overrides then fill the fields,
 * applying fallbacks and limits on the way. Only the startd's version builds a further object, its
 * run policy, for which it needs its own machine name and stanza first.
 */
#include "qvapi/base/funclabel.h"
#include "qvapi/config/ProgramConfig.h"

#include "qvapi/base/hostname.h"
#include "qvapi/config/Reconfig.h"
#include "qvapi/config/Runpolicy.h"

namespace {

// The configured value, or fallback when it is 0 or less (the programs' "not set" rule).
int positiveOr(int v, int fallback) { return v > 0 ? v : fallback; }

}  // namespace

void QvConfigSchedd::readProgramSettings(ConfigDiags&) {
  schedd_interval = positiveOr(fileInt("SCHEDD_INTERVAL"), 120);
  int ckpt = fileInt("CKPT_CLEANUP_INTERVAL");
  // Zero is a meaningful value here (timer off), so negatives become 0 instead of selecting a
  // default: -5 gives 0, 600 stays 600.
  ckpt_cleanup_interval = ckpt > 0 ? ckpt : 0;
  stream_port = fileInt("SCHEDD_STREAM_PORT");
  status_port = fileInt("SCHEDD_STATUS_PORT");
  cm_timeout = fileInt("CM_TIMEOUT");
  max_rejects = fileInt("MAX_REJECTS");
  action_on_max_rejects = fileValue("ACTION_ON_MAX_REJECTS");
  reject_hold_kind = fileValue("REJECT_HOLD_KIND");
  spool = fileValue("SPOOL");
  history = fileValue("HISTORY");
  reservation_history = fileValue("RESERVATION_HISTORY");
  checkpoint_cleanup_program = fileValue("CHECKPOINT_CLEANUP_PROGRAM");
}

// Drops the reference that readProgramSettings() left in runpolicy_; code that keeps the policy
// longer than the configuration needs a reference of its own.
QvConfigStart::~QvConfigStart() {
  if (runpolicy_ != nullptr) runpolicy_->rel_ref(QV_FUNC_NAME);
}

void QvConfigStart::readProgramSettings(ConfigDiags& errors) {
  polling_frequency = positiveOr(fileInt("POLLING_FREQUENCY"), 5);
  polls_per_update = positiveOr(fileInt("POLLS_PER_UPDATE"), 24);
  job_acct_q_policy = positiveOr(fileInt("JOB_ACCT_Q_POLICY"), 300);
  // Must follow the two polling values, since their final forms make the fallback: 10 seconds
  // times 3 polls gives 30, and with both at their fallbacks 5 * 24 gives 120.
  job_limit_policy = positiveOr(fileInt("JOB_LIMIT_POLICY"), polling_frequency * polls_per_update);
  stream_port = fileInt("STARTD_STREAM_PORT");
  dgram_port = fileInt("STARTD_DGRAM_PORT");
  machine_update_interval = fileInt("MACHINE_UPDATE_INTERVAL");
  execute = fileValue("EXECUTE");
  starter = fileValue("STARTER");
  releasedir = fileValue("RELEASEDIR");
  job_prolog = fileValue("JOB_PROLOG");
  job_epilog = fileValue("JOB_EPILOG");
  job_user_prolog = fileValue("JOB_USER_PROLOG");
  job_user_epilog = fileValue("JOB_USER_EPILOG");
  action_on_switch_table_error = fileValue("ACTION_ON_SWITCH_TABLE_ERROR");
  drain_on_switch_table_error = fileBool("DRAIN_ON_SWITCH_TABLE_ERROR");

  machine_name = fileValue("LOCAL_MACHINE");
  // The name has to be settled before the stanza lookup below, which uses it as the key.
  if (machine_name.empty()) machine_name = OfficialHostname();
  QvConfigRef machine(getStanza(machine_name, STANZA_MACHINE), QV_FUNC_NAME);
  // Releases the policy of an earlier pass before the pointer is overwritten; otherwise that
  // reference would be lost.
  if (runpolicy_ != nullptr) runpolicy_->rel_ref(QV_FUNC_NAME);
  runpolicy_ = QvRunpolicy::build(file(), machine.get(), errors);
}

void QvConfigMaster::readProgramSettings(ConfigDiags&) {
  master = fileValue("MASTER");
  master_log = fileValue("MASTER_LOG");
  bin = fileValue("BIN");
  comm = fileValue("COMM");
  negotiator = fileValue("NEGOTIATOR");
  schedd = fileValue("SCHEDD");
  startd = fileValue("STARTD");
  kbdd = fileValue("KBDD");
  start_daemons = fileBool("START_DAEMONS");
  int rph = fileInt("RESTARTS_PER_HOUR");
  // Clamped to 0..120: 500 becomes 120 and -1 becomes 0.
  restarts_per_hour = rph > 120 ? 120 : (rph < 0 ? 0 : rph);
  cm_heartbeat_interval = positiveOr(fileInt("CENTRAL_MANAGER_HEARTBEAT_INTERVAL"), 300);
  // The time-out is counted in heartbeat intervals; clamp so the product stays an int.
  int64_t count = positiveOr(fileInt("CENTRAL_MANAGER_TIMEOUT"), 6);
  // With both keywords at 0 the fallbacks give 6 * 300 = 1800 seconds. The 64-bit operand makes
  // the multiplication itself 64-bit, so the limit is tested on the true product.
  int64_t seconds = count * cm_heartbeat_interval;
  cm_timeout = seconds > INT32_MAX ? INT32_MAX : static_cast<int>(seconds);
  stream_port = fileInt("MASTER_STREAM_PORT");
  dgram_port = fileInt("MASTER_DGRAM_PORT");
}

void QvConfigApi::readProgramSettings(ConfigDiags&) {
  negotiator_stream_port = fileInt("NEGOTIATOR_STREAM_PORT");
  schedd_stream_port = fileInt("SCHEDD_STREAM_PORT");
  connect_timeout = fileInt("CONNECT_TIMEOUT");
}

ConfigSet* allocateConfig(QvConfigKind kind) {
  switch (kind) {
    case CONFIG_SCHEDD: return new QvConfigSchedd();
    case CONFIG_STARTD: return new QvConfigStart();
    case CONFIG_MASTER: return new QvConfigMaster();
    case CONFIG_API: return new QvConfigApi();
    // The negotiator has no subclass and leaves the switch for the plain ConfigSet below, as would
    // a value outside the enumeration.
    case CONFIG_NEGOTIATOR: break;
  }
  return new ConfigSet();
}

ConfigSet* readConfig(QvConfigKind kind, const char* path, const PredefinedMacros* macros, ConfigDiags* errors) {
  ConfigSet* set = allocateConfig(kind);
  set->get_ref(__func__);
  string where = path != nullptr ? string(path) : ConfigLoader::configPath();
  if (set->load(where, macros) < 0) {
    // The problems are copied out before the release, because they belong to the set that is being
    // given up. The caller's list is replaced, not extended, and is left untouched when the load
    // succeeds.
    if (errors != nullptr) *errors = set->errors();
    set->rel_ref(__func__);
    return nullptr;
  }
  return set;
}
