#include "qorva_monitor/core/XqConfig.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "qorva_monitor/core/XqDprintf.h"
#include "qvapi/api/Reservations.h"
#include "qvapi/base/QvError.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/base/hostname.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvMCluster.h"
#include "qvapi/log/Printer.h"
#include "qvapi/log/PrinterObj.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/platform/Numa.h"
#include "qvapi/process/ApiProcess.h"
#include "qvapi/security/Dce.h"

XqConfigInfo config_info;
XqUser this_user;
XqBuilderInfo builder_info;

namespace {

constexpr int kScheddDown = 7;

[[noreturn]] void securityFailure() { std::exit(1); }

// 2512-191: a security mechanism whose keyword is empty.
[[noreturn]] void missingKeyword(const char* mechanism, const char* keyword) {
  xqorva_dprintf(XQ_MSG_NOHDR, 0, XQ_CATALOG, 8, 35,
                 "%1$s: 2512-191 %2$s is enabled for this Qorvane cluster. The %3$s keyword of the configuration "
                 "file must be assigned a value.\n",
                 xq_program_name(), mechanism, keyword);
  securityFailure();
}

[[noreturn]] void missingGroup(const char* group, const char* keyword) {
  xqorva_dprintf(XQ_MSG_NOHDR, 0, XQ_CATALOG, 8, 33,
                 "%1$s: 2512-195 Unable to determine the existence of the DCE group %2$s associated with the %3$s "
                 "keyword.\n",
                 xq_program_name(), group, keyword);
  securityFailure();
}

// A stanza of set held for a scope (findStanza references it).
class StanzaRef {
 public:
  StanzaRef(const ConfigSet& set, const char* name, int type) : p_(set.findStanza(name, type)) {}
  ~StanzaRef() {
    if (p_ != nullptr) p_->rel_ref(QV_FUNC_NAME);
  }
  StanzaRef(const StanzaRef&) = delete;
  StanzaRef& operator=(const StanzaRef&) = delete;
  QvConfig* get() const { return p_; }
  QvConfig* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  QvConfig* p_;
};

bool contains(const std::vector<string>& list, const char* name) {
  for (const string& s : list) {
    if (std::strcmp(s.c_str(), name) == 0) return true;
  }
  return false;
}

// The stanza names of a type without the "default" stanza.
std::vector<string> stanzaNames(const ConfigSet& set, int type) {
  std::vector<string> out;
  for (const string& name : set.select_tree(type)) {
    if (name != "default") out.push_back(name);
  }
  return out;
}

string localMachine(const ConfigSet& set) {
  string name = set.fileValue("LOCAL_MACHINE");
  return name.length() > 0 ? name : OfficialHostname();
}

bool isLocal(const ConfigSet& set, const char* host) { return nameCompare(host, localMachine(set).c_str()) == 0; }

const char* schedulerName(Sched_Type t) {
  switch (t) {
    case SCHED_GANG: return "GANG";
    case SCHED_BACKFILL: return "BACKFILL";
    case SCHED_API: return "API";
    case SCHED_QV_DEFAULT: break;
  }
  return "QV_DEFAULT";
}

// This machine's RSET_SUPPORT (its stanza's when the stanza or the machine "default" stanza
// sets one, else the configuration file's), as the monitor numbers it: 0 for none.
int rsetMode(const ConfigSet& set) {
  string setting = set.fileValue("RSET_SUPPORT");
  StanzaRef machine(set, localMachine(set).c_str(), STANZA_MACHINE);
  if (machine && machine->origin("RSET_SUPPORT") != QvConfig::BUILT_IN) setting = machine->value("RSET_SUPPORT");
  const int support = rsetSupportOf(setting);  // MCM 0, CONSUMABLE_CPUS 1, USER_DEFINED 2, NONE 3
  return support >= 0 && support <= 2 ? support + 1 : 0;
}

// The DCE checks of the configuration read (only when DCE_ENABLEMENT is on).
void checkDce(const ConfigSet& set, XqSecurity& security, XqConfigInfo& out) {
  const bool dceMechanism = strcasecmp(out.sec_mechanism.c_str(), "DCE") == 0;
  const char* adminKeyword = dceMechanism ? "DCE_ADMIN_GROUP" : "SEC_ADMIN_GROUP";
  const char* servicesKeyword = dceMechanism ? "DCE_SERVICES_GROUP" : "SEC_SERVICES_GROUP";
  string name;
  if (security.dceIdentity(name) != 0 || name.length() == 0) {
    xqorva_dprintf(XQ_MSG_NOHDR, 0, XQ_CATALOG, 8, 28,
                   "%1$s: 2512-190 DCE is enabled for this Qorvane cluster. However, %2$s is unable to determine "
                   "your DCE identity. Your DCE credentials may have expired.\n",
                   xq_program_name(), xq_program_name());
    securityFailure();
  }
  string admin = set.fileValue(adminKeyword);
  if (admin.length() == 0) missingKeyword("DCE", adminKeyword);
  out.dce_admin_group = admin;
  if (!security.groupExists(admin.c_str())) missingGroup(admin.c_str(), adminKeyword);
  if (security.credentialLife() < 300) {
    xqorva_dprintf(XQ_MSG_NOHDR, 0, XQ_CATALOG, 8, 32,
                   "%1$s: 2512-194 The requested operation did not complete since the remaining lifetimes of your "
                   "DCE credentials are less than 5 minutes.\n",
                   xq_program_name());
    securityFailure();
  }
  string services = set.fileValue(servicesKeyword);
  if (services.length() == 0) missingKeyword("DCE", servicesKeyword);
  if (!security.groupExists(services.c_str())) missingGroup(services.c_str(), servicesKeyword);
}

class LibrarySecurity : public XqSecurity {
 public:
  int dceIdentity(string& name) override {
    string uuid;
    return get_my_dce_identity(name, uuid);
  }
  int credentialLife() override { return remaining_dce_cred_life(); }
  // Without DCE in force the library decides no one is in a DCE administrator group.
  int dceAdministrator(const char* /*user*/) override { return 0; }
  bool groupExists(const char* group) override {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
      }
      close_range(3, ~0U, 0);
      char* argv[] = {const_cast<char*>("dcecp"), const_cast<char*>("-c"),  const_cast<char*>("group"),
                      const_cast<char*>("show"),  const_cast<char*>(group), nullptr};
      execvp(argv[0], argv);
      _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
};

// Nothing reaches the user from this destination: the library's chatter while the monitor
// reads the configuration.
class SilentPrinterObj : public PrinterObj {
 public:
  const char* getName() const override { return "silent"; }
  FILE* get_fp() override { return nullptr; }

 protected:
  int write(const char* /*text*/, int len) override { return len; }
};

template <class T>
void setList(std::vector<T>& list, int& count, std::vector<T> values) {
  list = std::move(values);
  count = static_cast<int>(list.size());
}

// The user's stanza, else the user "default" stanza (null when neither exists).
QvConfig* userStanza(const ConfigSet& set, const char* user) {
  QvConfig* stanza = user != nullptr ? set.findStanza(user, STANZA_USER) : nullptr;
  if (stanza == nullptr) stanza = set.findStanza("default", STANZA_USER);
  return stanza;
}

// The stanza's default_group with "Unix_Group" made the user's primary UNIX group.
string defaultGroupOf(QvConfig& stanza, const char* user) {
  std::vector<string> words = stanza.listValue("default_group");
  if (words.empty()) return "";
  string group = words[0];
  if (strcasecmp(group.c_str(), "Unix_Group") != 0) return group;
  struct passwd pw, *pwp = nullptr;
  char pwbuf[4096];
  if (user == nullptr || getpwnam_r(user, &pw, pwbuf, sizeof pwbuf, &pwp) != 0 || pwp == nullptr) return "";
  struct group gr, *grp = nullptr;
  char grbuf[8192];
  if (getgrgid_r(pw.pw_gid, &gr, grbuf, sizeof grbuf, &grp) != 0 || grp == nullptr) return "";
  return gr.gr_name;
}

// The name part of a FLOATING_RESOURCES word ("licence(4)" -> "licence").
string resourceName(const string& word) {
  const char* open = std::strchr(word.c_str(), '(');
  return open == nullptr ? word : string(word.c_str(), static_cast<int>(open - word.c_str()));
}

bool isSwitchAdapterName(const string& name) {
  return name.length() >= 3 && name[0] == 's' && name[1] == 'n' && name[2] >= '0' && name[2] <= '9';
}

// The configuration in force, referenced for a scope.
class CurrentSet {
 public:
  CurrentSet() : p_(ConfigSet::acquireCurrent()) {}
  ~CurrentSet() {
    if (p_ != nullptr) p_->rel_ref(QV_FUNC_NAME);
  }
  CurrentSet(const CurrentSet&) = delete;
  CurrentSet& operator=(const CurrentSet&) = delete;
  ConfigSet* get() const { return p_; }

 private:
  ConfigSet* p_;
};

}  // namespace

XqSecurity& xq_library_security() {
  static LibrarySecurity security;
  return security;
}

// ---- config_info -------------------------------------------------------------------------------

int xq_read_config(const ConfigSet& set, const char* user, XqSecurity& security, const XqScheddState& scheddState,
                   XqConfigInfo& out) {
  const QvCluster& cluster = set.cluster();
  const char* who = user != nullptr ? user : "";

  out.sec_mechanism = set.fileValue("SECURITY_MECHANISM");
  const bool hxsec = mechanismIsHxSec(out.sec_mechanism.c_str());
  if (hxsec) {
    // Under HXSEC the administrator and services groups are what the daemons check rights by.
    if (set.fileValue("SEC_ADMIN_GROUP").length() == 0) missingKeyword("HXSEC", "SEC_ADMIN_GROUP");
    if (set.fileValue("SEC_SERVICES_GROUP").length() == 0) missingKeyword("HXSEC", "SEC_SERVICES_GROUP");
  }
  out.dce_enabled = set.fileBool("DCE_ENABLEMENT") ? 1 : 0;
  if (out.dce_enabled) checkDce(set, security, out);

  // Machines that run daemons: the ones the machine list always shows, and the running schedds.
  std::vector<string> running;
  std::vector<string> machines;
  for (const string& name : cluster.machine_list()) {
    StanzaRef stanza(set, name.c_str(), STANZA_MACHINE);
    if (!stanza || stanza->boolValue("submit_only")) continue;
    const bool local = isLocal(set, name.c_str());
    // START_DAEMONS and STARTD_RUNS_HERE are this machine's own settings; other machines
    // are taken to start their daemons.
    if (local && !set.fileBool("START_DAEMONS")) continue;
    const bool schedd = stanza->boolValue("schedd_host");
    const bool startd = !local || set.fileBool("STARTD_RUNS_HERE");
    if (schedd && (!scheddState || scheddState(name.c_str()) != kScheddDown)) running.push_back(name);
    if ((startd || schedd) && stanza->stanzaType() == STANZA_MACHINE && stanza->isCurrent()) machines.push_back(name);
  }
  setList(out.machines, out.machine_count, std::move(machines));

  std::vector<string> cms = cluster.central_manager_list();
  out.cm_host = cms.empty() ? string() : cms[0];
  setList(out.cm_list, out.cm_count, std::move(cms));
  out.cm_port = set.fileInt("NEGOTIATOR_STREAM_PORT");

  out.log_dir = set.fileValue("LOG");
  out.name_service = 0;
  out.master_path = set.fileValue("MASTER");

  if (out.dce_enabled)
    out.is_admin = security.dceAdministrator(who) ? 1 : 0;
  else if (hxsec)
    out.is_admin = 1;  // the central manager's answer to the machine query corrects it
  else
    out.is_admin = contains(cluster.admin_list(), who) ? 1 : 0;

  // The configured schedd hosts in key order, each once, when its schedd runs.
  std::vector<string> schedds;
  for (const string& name : stanzaNames(set, STANZA_MACHINE)) {
    if (contains(running, name.c_str()) && !contains(schedds, name.c_str())) schedds.push_back(name);
  }
  setList(out.schedd_hosts, out.schedd_count, std::move(schedds));

  out.sched_type = schedulerName(cluster.sched_type());
  out.resource_use = cluster.wlm_active() ? 1 : 0;
  out.rset_mode = rsetMode(set);

  out.mcluster_name = "";
  std::vector<string> clusters;
  if (QvMCluster* mc = cluster.getMCluster()) {
    if (QvMCluster* local = mc->localCluster()) out.mcluster_name = local->name();
    for (int i = 0; i < mc->memberCount(); ++i) clusters.push_back(mc->member(i)->name());
    mc->rel_ref(QV_FUNC_NAME);
  }
  setList(out.cluster_list, out.cluster_count, std::move(clusters));

  out.gridframe_enabled = cluster.gridframe_enabled() ? 1 : 0;
  out.checkpoint_enabled = set.fileBool("KRESTLINE_ENABLEMENT") ? 1 : 0;
  out.bin_dir = set.fileValue("BIN");
  return 0;
}

int xq_load_config() {
  // The silent printer is made once; while the configuration is read it is the default and
  // the output routine is off, so the library's own lines reach nobody.
  static Printer silent(new QvPrinter(new SilentPrinterObj, 0));
  Printer previous = Printer::defPrinter();
  void (*routine)(char*) = ExternDprintfRoutine;
  char* buffer = ExternDprintfBuffer;
  // The process object names itself as the program messages speak for; the front end keeps
  // its own name.
  const std::string program = dprintf_command();
  Printer::setDefPrinter(silent);
  ExternDprintfRoutine = nullptr;
  ExternDprintfBuffer = nullptr;
  auto restore = [&] {
    Printer::setDefPrinter(previous);
    ExternDprintfRoutine = routine;
    ExternDprintfBuffer = buffer;
    dprintf_set_command(program.c_str());
  };
  try {
    ApiProcess* process = ApiProcess::create(1);
    ApiProcess::theApiProcess = process;
    process->reconfig(0);
  } catch (QvError* err) {
    restore();
    err->explain(1);
    delete err;
    return -1;
  }
  restore();
  return 0;
}

int xq_get_config(const char* user) {
  if (xq_load_config() < 0) return -1;
  CurrentSet set;
  if (set.get() == nullptr) return -1;
  return xq_read_config(*set.get(), user, xq_library_security(), XqScheddState(), config_info);
}

// ---- this_user ---------------------------------------------------------------------------------

namespace {
void readAdmins(const ConfigSet& set, int type, const char* user, int& flag, int& count, std::vector<string>& list) {
  list.clear();
  for (const string& name : stanzaNames(set, type)) {
    StanzaRef stanza(set, name.c_str(), type);
    if (stanza && user != nullptr && contains(stanza->listValue("admin"), user)) {
      flag = 1;
      list.push_back(name);
    }
  }
  count = static_cast<int>(list.size());
}
}  // namespace

void xq_read_user_class(const ConfigSet& set, const char* user, XqUser& out) {
  readAdmins(set, STANZA_CLASS, user, out.class_admin, out.admin_class_count, out.admin_classes);
}

void xq_read_user_group(const ConfigSet& set, const char* user, XqUser& out) {
  readAdmins(set, STANZA_GROUP, user, out.group_admin, out.admin_group_count, out.admin_groups);
}

int xq_set_user_class(const char* user) {
  CurrentSet set;
  if (set.get() != nullptr) xq_read_user_class(*set.get(), user, this_user);
  return 0;
}

int xq_set_user_group(const char* user) {
  CurrentSet set;
  if (set.get() != nullptr) xq_read_user_group(*set.get(), user, this_user);
  return 0;
}

void xq_read_user_dce_name(const ConfigSet& set, XqSecurity& security, XqUser& out) {
  out.dce_name = "";
  string name;
  if (set.fileBool("DCE_ENABLEMENT") && security.dceIdentity(name) == 0 && name.length() > 0) out.dce_name = name;
}

XqUser& xq_set_user_dce_name() {
  CurrentSet set;
  if (set.get() != nullptr)
    xq_read_user_dce_name(*set.get(), xq_library_security(), this_user);
  else
    this_user.dce_name = "";
  return this_user;
}

// ---- builder_info ------------------------------------------------------------------------------

void xq_read_builder_config(const ConfigSet& set, const char* user, XqBuilderInfo& out) {
  out = XqBuilderInfo();
  setList(out.features, out.feature_count, stanzaNames(set, STANZA_FEATURE));
  setList(out.pools, out.pool_count, stanzaNames(set, STANZA_POOL));

  struct utsname u;
  if (uname(&u) == 0) {
    out.arch = u.machine;
    out.opsys = u.sysname;
  }

  QvConfig* stanza = userStanza(set, user);
  string defaultGroup;
  bool haveStanza = stanza != nullptr;
  if (stanza != nullptr) {
    std::vector<string> classes = stanza->listValue("default_class");
    if (!classes.empty()) out.default_class = classes[0];
    defaultGroup = defaultGroupOf(*stanza, user);
    stanza->rel_ref(QV_FUNC_NAME);
  }

  // Switch adapters ("sn" and a digit) are offered as the two switch choices instead; this
  // system's network types are the adapters' network_type values.
  std::vector<string> adapters, types;
  for (const string& name : stanzaNames(set, STANZA_ADAPTER)) {
    if (!isSwitchAdapterName(name)) adapters.push_back(name);
    StanzaRef adapter(set, name.c_str(), STANZA_ADAPTER);
    if (!adapter) continue;
    string type = adapter->value("network_type");
    if (type.length() > 0 && type != "default" && !contains(types, type.c_str())) types.push_back(type);
  }
  for (const string& t : types) adapters.push_back(t);
  adapters.push_back("sn_all");
  adapters.push_back("sn_single");
  setList(out.adapters, out.adapter_count, std::move(adapters));

  const QvCluster& cluster = set.cluster();
  auto listed = [&out](const string& name) {
    for (const string& r : out.resources) {
      if (strcasecmp(r.c_str(), name.c_str()) == 0) return true;
    }
    return false;
  };
  for (const string& name : cluster.schedule_by_resources()) {
    if (strcasecmp(name.c_str(), "RDMA") == 0) continue;
    out.resources.push_back(name);
    out.resource_is_machine.push_back(1);
  }
  for (const string& word : cluster.floating_resources()) {
    string name = resourceName(word);
    if (strcasecmp(name.c_str(), "RDMA") == 0 || listed(name)) continue;
    out.resources.push_back(name);
    out.resource_is_machine.push_back(0);
  }
  out.resource_count = static_cast<int>(out.resources.size());

  std::vector<string> tree = set.select_tree(STANZA_GROUP);
  if (!tree.empty()) {
    std::vector<string> groups = stanzaNames(set, STANZA_GROUP);
    if (haveStanza && defaultGroup.length() > 0 && !contains(groups, defaultGroup.c_str()))
      groups.push_back(defaultGroup);
    groups.push_back(" ");
    setList(out.groups, out.group_count, std::move(groups));
  }
}

int xq_get_builder_config(const char* user) {
  CurrentSet set;
  if (set.get() != nullptr)
    xq_read_builder_config(*set.get(), user, builder_info);
  else
    builder_info = XqBuilderInfo();
  return 0;
}

// ---- conversions -------------------------------------------------------------------------------

string xq_ScheddStateToChar(int state) {
  switch (state) {
    case 0: return "Avail";
    case 1: return "Drained";
    case 2: return "Draining";
    case 3: return "Flushed";
    case 4: return "Flushing";
    case 7: return "Down";
    default: return "Unknown";
  }
}

void* xq_malloc(size_t size) {
  if (size == 0) {
    xqorva_dprintf(XQ_TRACE, 0, "Calling xq_malloc with size=0.\n");
    return nullptr;
  }
  void* p = std::calloc(1, size);
  if (p == nullptr) {
    // The message's number is an int: a larger size shows as the largest int.
    const int shown = size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
    xq_msg(XQ_MSG, &XQ_MSG_NO_MEMORY, shown);
    std::exit(1);
  }
  return p;
}

int xq_get_dce_cred_life() { return remaining_dce_cred_life(); }

string xq_get_class_ckpt_dir(const char* className) {
  CurrentSet set;
  if (set.get() == nullptr || className == nullptr) return "";
  StanzaRef stanza(*set.get(), className, STANZA_CLASS);
  return stanza ? stanza->value("ckpt_dir") : string();
}

void xq_trunc_reservation_id(char* id, int width) {
  if (id == nullptr || width <= 0) return;
  string cut = trunc_reservation_id(id, width);
  // The result is never longer than the id it came from.
  if (cut.length() <= static_cast<int>(std::strlen(id))) std::memcpy(id, cut.c_str(), cut.length() + 1);
}

string xq_read_group_default(const ConfigSet& set, const char* user) {
  QvConfig* stanza = userStanza(set, user);
  if (stanza == nullptr) return "";
  string group = defaultGroupOf(*stanza, user);
  stanza->rel_ref(QV_FUNC_NAME);
  return group;
}

string cmdGetGroupDefault(const char* user) {
  CurrentSet set;
  return set.get() != nullptr ? xq_read_group_default(*set.get(), user) : string();
}
