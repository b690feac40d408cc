#include "commands/lib/MachineStatusCommand.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "commands/lib/CmdHelpers.h"
#include "commands/lib/CommandFrame.h"
#include "commands/lib/MachineStatus.h"
#include "qvapi/api/ApiSettings.h"
#include "qvapi/api/GetOpt.h"
#include "qvapi/api/Query.h"
#include "qvapi/api/QueryCluster.h"
#include "qvapi/base/QvError.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvMCluster.h"
#include "qvapi/log/PrinterObj.h"
#include "qvapi/log/QvPrinter.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/log/versionline.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/process/ApiProcess.h"

namespace {

const char* const kUsage =
    "%1$s: Usage: qvstatus [-?] [-H] [-v] [-R] [-F] [-M] [-l] [-a] [-C] [-b] [-B {base_partition_list | all}] [-P "
    "{partition_list | all}] [-X {cluster_list | all}] [-f category_list] [-r category_list] [-h hostlist | "
    "hostlist]\n";
const char* const kNegotiator = "Qorva_negotiator";

// For each option, the options that may not come before it, and the text naming them.
const std::map<char, const char*>& conflicts() {
  static const std::map<char, const char*> t = {
      {'B', "-C, -F, -M, -P, -R, -a, -b, -f, -h, -l, -r"},
      {'C', "-B, -F, -M, -P, -R, -b, -f, -l"},
      {'F', "-B, -C, -M, -P, -R, -a, -b, -f, -l, -r"},
      {'M', "-B, -C, -F, -P, -a, -b, -f, -l, -r"},
      {'P', "-B, -C, -F, -M, -R, -a, -b, -f, -h, -l, -r"},
      {'R', "-B, -C, -F, -M, -P, -a, -b, -f, -l, -r"},
      {'a', "-B, -C, -F, -M, -P, -R, -b, -f, -r"},
      {'b', "-B, -C, -F, -M, -P, -R, -a, -f, -h, -r"},
      {'f', "-B, -C, -F, -M, -P, -R, -a, -b, -l, -r"},
      {'h', "-b, -B, -P"},
      {'l', "-B, -C, -F, -M, -P, -R, -f, -r"},
      {'r', "-B, -C, -F, -M, -P, -R, -b, -f, -l"},
  };
  return t;
}

class MachineStatusRun {
 public:
  MachineStatusRun(int argc, char** argv) : argc_(argc), argv_(argv) {}
  int run();

 private:
  [[noreturn]] void finish(int rc) {
    Printer::flushPrint();
    exit(rc);
  }
  [[noreturn]] void usage(int rc) {
    Printer::setDefPrinter(stdout_);
    dprintfx(kMsgMask, 15, 104, kUsage, MyName.c_str());
    finish(rc);
  }
  [[noreturn]] void extendedUsage();
  // Ends the command (status 1) for a listing this release does not carry.
  [[noreturn]] void notBuilt(const char* listing) {
    dprintfx(D_ALWAYS | D_NOHEADER, "%s: The %s is not built in this release.\n", MyName.c_str(), listing);
    finish(1);
  }
  void startUp();
  void readOptions();
  // Refuses option c when an option its rule names was given before it.
  void checkConflict(char c);
  // One pass over the current cluster: the cluster record, the machines, the listing and
  // the summary. false when no further cluster is to be listed.
  bool listCluster();
  // 2512-301 naming host for the local cluster, else 2512-304 naming the current cluster.
  void receiveFailed(const string& host);

  int argc_;
  char** argv_;
  Printer stdout_, stderr_;
  // The interface's own explanations during a query (which host it could not reach, say):
  // standard error with -D, else discarded, so that a user sees only the command's catalogued
  // message.
  Printer null_, diag_;
  Printer& libraryPrinter() { return debug_ ? diag_ : null_; }
  std::set<char> seen_;
  int mode_ = 0;
  bool debug_ = false;
  std::vector<string> hosts_;
  bool bareHosts_ = false;
  std::vector<string> clusters_;
  string configuredCM_, centralManager_, activeCM_;
  // The multicluster's name (empty without one), the cluster of this pass, and whether the pass
  // is for a cluster that -X named.
  string localClusterName_, clusterName_;
  bool clusterIsRemote_ = false;
  // The cluster record's negotiator interval is below 1 (cycles run only when asked for).
  bool negotiatorIntervalDisabled_ = false;
};

void MachineStatusRun::extendedUsage() {
  Printer::setDefPrinter(stdout_);
  const char* const pad = "                ";
  string text = string(kUsage);
  const char* paragraphs[] = {
      "Options:",
      "-?  Provides a short usage message.",
      "-H  Provides extended help information.",
      "-v  Outputs the name of the command, release number, service level,\nservice level date, and operating system "
      "used to build the command.",
      "-R  Displays status of consumable resources associated with\nselected machines.",
      "-F  Displays status of floating consumable resources associated with\nthe Qorvane cluster.",
      "-M  Displays status of MCMs associated with the selected machines.\n-l  Specifies that a long listing be "
      "generated for each machine for\nwhich status is requested.",
      "-a  Displays status of the the actual physical adapters on each machine.",
      "-C  Displays cluster information defined in the administration file.",
      "-b  Displays status information for the Gridframe system.",
      "-B  Displays status information for the specified base partitions in the Gridframe system.",
      "-P  Displays status information for the specified partitions in the Gridframe system.",
      "-X  List of clusters (or all) where qvstatus is to be executed.",
      "-f category_list",
      "Specifies that a short listing consisting of fields specified in\ncategory list be generated for each machine "
      "for which status is\nrequested. Each category that you specify must be preceded by\na percent sign. This flag "
      "allows you to create a customized\nversion of the standard qvstatus listing. The category list is a\nblank "
      "delimited list and can be any combinations and permutations\nof the following categories:",
      "%%n     Machine Name\n%%sca   Schedd Availability\n%%scs   Schedd State\n%%inq   Total number of jobs in "
      "queue\n      of this machine\n%%act   Number of jobs dispatched by the schedd on this machine\n%%sta   "
      "Startd Availability\n%%sts   Startd State\n%%r     Number of jobs running on this machine\n%%l     "
      "Load Average\n%%i     Keyboard idle time\n      in seconds\n%%a     Hardware architecture\n%%o     "
      "Operating system\n%%v     Available swap space in kilobytes\n%%d     Available disk space in Qorvane "
      "execute directory\n%%m     Physical memory\n%%mt    Maximum number of Qorvane tasks allowed\n%%cpu   "
      "Number of CPUs on this machine\n%%cm    CustomMetric",
      "%%X     ClusterName",
      "-r category_list",
      "Specifies that a short raw listing consisting of fields\nspecified in category list be generated for each "
      "machine for which\nstatus is requested. The supported categories of -r option are the\nsame as those "
      "associated with the -f option.",
      "hostlist",
      "Is a blank-delimited list of machine names.",
      "NOTE: -C is mutually exclusive from -l, -f, -r, -F, -R, -M, -a options.",
      "NOTE: -l, -f, -r, -F, -R, -M options are mutually exclusive.",
  };
  for (size_t i = 0; i < sizeof paragraphs / sizeof paragraphs[0]; i++) {
    if (i > 0) text += "\n";
    const char* p = paragraphs[i];
    while (*p != '\0') {
      const char* nl = strchr(p, '\n');
      size_t n = nl != nullptr ? static_cast<size_t>(nl - p) : strlen(p);
      text += pad;
      text += string(p, static_cast<int>(n));
      text += "\n";
      p += n;
      if (*p == '\n') p++;
    }
  }
  text += "\n\n";
  dprintfx(kMsgMask, 15, 105, text.c_str(), MyName.c_str());
  finish(0);
}

void MachineStatusRun::startUp() {
  MyName = "qvstatus";
  stdout_ = Printer(new QvPrinter(new PrinterToStdout(), D_ALWAYS));
  stderr_ = Printer(new QvPrinter(new PrinterToStderr(), 1ull << 31));
  null_ = Printer(new QvPrinter(new PrinterToFile("/dev/null"), D_ALWAYS));
  diag_ = Printer(new QvPrinter(new PrinterToStderr(), D_ALWAYS));
  Printer::catalog("qorva.cat", MyName.c_str(), 0);
  Printer::setDefPrinter(stdout_);
  if (NLS_CommandLineCheck(argc_, argv_, MyName.c_str()) != 0) {
    dprintfx(kMsgMask, 15, 89,
             "%1$s: 2512-297 The arguments of this command contain characters not in the ASCII character set. "
             "Exiting.\n",
             MyName.c_str());
    finish(1);
  }
  Printer::setDefPrinter(stderr_);
  bool failed = false;
  try {
    ApiProcess::create(1);
  } catch (QvError* e) {
    Printer::setDefPrinter(stdout_);
    if (haveConfig()) {
      explainToUser(e, 1);
      failed = true;
    }
    delete e;
  }
  Printer::setDefPrinter(stdout_);
  if (failed) finish(1);
  if (!haveConfig()) {
    dprintfx(kMsgMask, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName.c_str());
    finish(1);
  }
  ConfigSet* cfg = ConfigSet::acquireCurrent();
  if (!cfg->cluster().central_manager_list().empty()) centralManager_ = cfg->cluster().central_manager_list()[0];
  cfg->rel_ref(__PRETTY_FUNCTION__);
  activeCM_ = configuredCM_ = centralManager_;
  if (centralManager_.length() == 0) {
    dprintfx(kMsgMask, 15, 86,
             "%1$s: 2512-294 The central manager is not defined in the Qorvane administration file.\n", MyName.c_str());
    finish(1);
  }
}

void MachineStatusRun::checkConflict(char c) {
  auto it = conflicts().find(c);
  if (it == conflicts().end()) return;
  for (const char* p = it->second; *p != '\0'; p++) {
    if (*p == '-' && p[1] != '\0' && seen_.count(p[1]) != 0) {
      dprintfx(kMsgMask, 1, 31,
               "%1$s: 2512-039 The -%2$c option is not compatible with any of the following options: %3$s.\n",
               MyName.c_str(), c, it->second);
      usage(1);
    }
  }
}

void MachineStatusRun::readOptions() {
  QvGetOpt opt(argc_, argv_, "?HvDlaRMFr!%f!%h^X^CbB^P^", ' ');
  if (opt.check_valid_optlist() != 0) InternalErrors();
  for (int c = opt.next(); c != QvGetOpt::kEnd; c = opt.next()) {
    char** words = opt.list();
    char** cursor = words;
    switch (c) {
      case '?': usage(0);
      case 'H': extendedUsage();
      case 'v': printVersionLine(MyName.c_str(), "2006/06/27", kOsText); finish(0);
      case 'D': debug_ = true; break;
      case 'l':
      case 'a':
      case 'R':
      case 'M':
      case 'F':
      case 'f':
      case 'r':
      case 'b':
      case 'B':
      case 'P':
      case 'C': {
        static const std::map<char, int> modes = {{'l', 1}, {'f', 2}, {'r', 3}, {'a', 4}, {'R', 5}, {'M', 6}, {'F', 7}};
        checkConflict(static_cast<char>(c));
        seen_.insert(static_cast<char>(c));
        auto m = modes.find(static_cast<char>(c));
        if (m != modes.end()) mode_ = m->second;
        if ((c == 'f' || c == 'r') && (cursor == nullptr || *cursor == nullptr || (*cursor)[0] != '%')) {
          dprintfx(kMsgMask, 15, 88,
                   "%1$s: 2512-296 An invalid category associated with -f or -r option has been specified.\n",
                   MyName.c_str());
          usage(1);
        }
        if ((c == 'B' || c == 'P') && (cursor == nullptr || *cursor == nullptr)) {
          const bool bp = c == 'B';
          dprintfx(kMsgMask, 43, 3, "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n",
                   MyName.c_str(), bp ? "base partition list" : "partition list",
                   bp ? "A base partition list" : "A partition list", bp ? "-B" : "-P");
          usage(1);
        }
        break;
      }
      case 'h': {
        checkConflict('h');
        seen_.insert('h');
        if (cursor != nullptr) {
          char** l = GetHosts(&cursor);
          hosts_.clear();
          for (char** p = l; p != nullptr && *p != nullptr; p++) hosts_.push_back(string(*p));
          FreeStrings(l);
        }
        break;
      }
      case QvGetOpt::kOperands: {
        if (seen_.count('h') != 0) break;
        if (bareHosts_) usage(1);
        bareHosts_ = true;
        char** l = GetHosts(&cursor);
        for (char** p = l; p != nullptr && *p != nullptr; p++) hosts_.push_back(string(*p));
        FreeStrings(l);
        break;
      }
      case 'X': {
        seen_.insert('X');
        ConfigSet* cfg = ConfigSet::acquireCurrent();
        if (cursor != nullptr) GetClusters(&cursor, &cfg->cluster(), clusters_);
        QvMCluster* mc = cfg->cluster().multicluster() ? cfg->cluster().getMCluster() : nullptr;
        cfg->rel_ref(__PRETTY_FUNCTION__);
        if (mc == nullptr) {
          dprintfx(kMsgMask, 15, 137, "%1$s: No multicluster environment found.\n", MyName.c_str());
          finish(0);
        }
        mc->rel_ref(__PRETTY_FUNCTION__);
        break;
      }
      default: usage(1);
    }
    QvGetOpt::freelist(words);
  }
}

void MachineStatusRun::receiveFailed(const string& host) {
  if (!seen_.count('X') || clusterName_ == localClusterName_)
    dprintfx(kMsgMask, 15, 112,
             "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
             MyName.c_str(), kNegotiator, host.c_str());
  else
    dprintfx(kMsgMask, 15, 154,
             "%1$s: 2512-304 An error occurred while receiving data from the %2$s daemon in cluster %3$s.\n",
             MyName.c_str(), kNegotiator, clusterName_.c_str());
}

bool MachineStatusRun::listCluster() {
  // The cluster information comes from the configuration alone, ahead of any query.
  if (seen_.count('C')) notBuilt("cluster information listing (-C)");
  // The central manager that answers this pass: this cluster's configured one, or the one the
  // interface asks for the cluster -X named.
  centralManager_ = activeCM_ = configuredCM_;
  ApiSettings where = ApiSettings::current();
  string why;
  where.selectCluster(std::getenv("QV_CLUSTER_LIST"), why);
  if (where.cmHost.length() > 0) activeCM_ = where.cmHost;
  QvQueryCluster cq;
  if (cq.setRequest(QUERY_ALL, nullptr, 0, 0) != 0) InternalErrors();
  int count = 0, err = 0;
  Printer::setDefPrinter(libraryPrinter());
  Element* e = cq.getObjs(QUERY_CM, nullptr, &count, &err);
  Printer::setDefPrinter(stdout_);
  auto* info = dynamic_cast<ClusterQueryInfo*>(e);
  if (info == nullptr) {
    receiveFailed(activeCM_);
    set_rc(1);
    return true;
  }
  if (count != 1) {
    dprintfx(kMsgMask, 15, 109,
             "%1$s: 2512-300 Program encountered an error while processing data received from the central manager.\n",
             MyName.c_str());
    set_rc(1);
    return false;
  }
  const QvCluster* cluster = info->cluster();
  negotiatorIntervalDisabled_ = cluster->negotiator_interval() < 1;
  // The central manager that answered: the one the record names, else the host the
  // interface asked. The defined one is the first of the record's list, so that a remote
  // cluster's central manager is not compared with this cluster's.
  if (!cluster->central_manager_list().empty()) centralManager_ = cluster->central_manager_list()[0];
  const string named = cluster->active_central_manager();
  if (named.length() > 0) activeCM_ = named;

  // The listings this release does not carry end here, once the central manager answered.
  const char* unbuilt = nullptr;
  if (seen_.count('b') || seen_.count('B') || seen_.count('P'))
    unbuilt = "Gridframe listing (-b, -B, -P)";
  else if (mode_ == 7 && !hosts_.empty()) {
    dprintfx(kMsgMask, 15, 108, "%1$s: 2512-299 If -F option is specified then a host list can not be specified.\n",
             MyName.c_str());
    usage(1);
  } else if (mode_ != 0) {
    static const char* names[] = {"",
                                  "long listing (-l)",
                                  "formatted listing (-f)",
                                  "raw listing (-r)",
                                  "adapter listing (-a)",
                                  "consumable resource listing (-R)",
                                  "multi-chip-module listing (-M)",
                                  "floating resource listing (-F)"};
    unbuilt = names[mode_];
  }
  if (unbuilt != nullptr) notBuilt(unbuilt);

  const bool wantSummary = hosts_.empty();
  QvQueryMachines mq;
  int rc;
  if (!hosts_.empty()) {
    std::vector<char*> l;
    for (const string& h : hosts_) l.push_back(const_cast<char*>(h.c_str()));
    l.push_back(nullptr);
    rc = mq.setRequest(QUERY_HOST, l.data(), 1, 0);
  } else {
    rc = mq.setRequest(QUERY_ALL, nullptr, 1, 0);
  }
  if (rc < 0) {
    if (debug_) dprintfx(D_ALWAYS | D_NOHEADER, "QvQueryMachines::setRequest() failed. error code = %d\n", rc);
    InternalErrors();
  }
  Printer::setDefPrinter(libraryPrinter());
  Element* m = mq.getObjs(QUERY_CM, nullptr, &count, &err);
  Printer::setDefPrinter(stdout_);
  if (m == nullptr && err < 0 && err != QUERY_NOTHING) {
    dprintfx(kMsgMask, 15, 112,
             "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
             MyName.c_str(), kNegotiator, activeCM_.c_str());
    set_rc(1);
    return true;
  }
  if (m == nullptr || count == 0) {
    dprintfx(kMsgMask, 15, 5, "%1$s: There is currently no machine status to report.\n", MyName.c_str());
    return true;
  }
  MachStatusSummary summary;
  // The machine list is the central manager's. For this cluster each name must be a machine
  // of the configuration here, whose stanza says whether it only submits; a name it does not
  // know is left out. A remote cluster's machine stanzas are not in this configuration: its
  // record's own submit-only names count there.
  std::vector<string> names, submitOnly;
  if (clusterIsRemote_) {
    names = cluster->machine_list();
    submitOnly = cluster->submit_only_machines();
  } else if (ConfigSet* cfg = ConfigSet::acquireCurrent()) {
    const std::vector<string>& known = cfg->cluster().machine_list();
    for (const string& n : cluster->machine_list()) {
      if (std::find(known.begin(), known.end(), n) != known.end())
        names.push_back(n);
      else if (debug_)
        dprintfx(D_ALWAYS | D_NOHEADER, "Cannot locate machine %s in configuration file.\n", n.c_str());
    }
    submitOnly = cfg->cluster().submit_only_machines();
    cfg->rel_ref(__PRETTY_FUNCTION__);
  }
  summary.setMachineList(names, submitOnly);
  std::vector<MACH_STATUS_SHORT> records;
  for (int n = 0; n < count && m != nullptr; n++, m = mq.nextObj()) {
    auto* machine = dynamic_cast<QvMachine*>(m);
    if (machine == nullptr) continue;
    MACH_STATUS_SHORT r;
    CreateMachStatusShort(machine, r, clusterName_);
    if (wantSummary) {
      summary.update(r);
      summary.appendArchOpsys(r);
    }
    records.push_back(r);
  }
  sortRecords(records);
  Set_ShortFormat_Flags(records);
  DisplayShortFormat(nullptr);
  for (const MACH_STATUS_SHORT& r : records) DisplayShortFormat(&r);
  if (wantSummary) {
    NewLine();
    SummaryContext c;
    c.centralManager = centralManager_;
    c.activeCM = activeCM_;
    c.schedulerName = info->schedulerName() != nullptr ? info->schedulerName() : "";
    c.gridframeSupport = cluster->gridframe_enabled();
    c.gridframeActive = cluster->gridframe_active();
    c.negotiatorIntervalDisabled = negotiatorIntervalDisabled_;
    c.clusterName = clusterName_;
    summary.display(c);
  }
  return true;
}

int MachineStatusRun::run() {
  startUp();
  readOptions();
  if (ConfigSet* cfg = ConfigSet::acquireCurrent()) {
    QvMCluster* mc = cfg->cluster().multicluster() ? cfg->cluster().getMCluster() : nullptr;
    if (mc != nullptr) {
      localClusterName_ = mc->name();
      mc->rel_ref(__PRETTY_FUNCTION__);
    }
    cfg->rel_ref(__PRETTY_FUNCTION__);
  }
  clusterName_ = localClusterName_;
  size_t index = 0;
  for (bool more = true; more;) {
    // The interface sends the pass's queries to the cluster QV_CLUSTER_LIST names (none: this
    // one), so a list inherited from the caller's environment plays no part.
    setenv("QV_CLUSTER_LIST", "", 1);
    clusterIsRemote_ = false;
    if (index < clusters_.size()) {
      clusterName_ = clusters_[index++];
      setenv("QV_CLUSTER_LIST", clusterName_.c_str(), 1);
      clusterIsRemote_ = true;
    }
    more = index < clusters_.size();
    if (seen_.count('X'))
      dprintfx(kMsgMask, 1, 124, "=================== Cluster %1$s ====================================\n\n",
               clusterName_.c_str());
    if (!listCluster()) break;
  }
  Printer::flushPrint();
  return get_rc();
}

}  // namespace

int qvstatusMain(int argc, char** argv) {
  MachineStatusRun r(argc, argv);
  return r.run();
}
