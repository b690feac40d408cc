#include "commands/lib/MachineStatusCommand.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "commands/lib/CmdHelpers.h"
#include "commands/lib/CommandFrame.h"
#include "commands/lib/FormatListing.h"
#include "commands/lib/GridframeListing.h"
#include "commands/lib/MachineFormat.h"
#include "commands/lib/MachineStatus.h"
#include "qvapi/api/GetOpt.h"
#include "qvapi/api/Query.h"
#include "qvapi/model/MClusterRecord.h"
#include "qvapi/api/QueryCluster.h"
#include "qvapi/api/QueryGridframe.h"
#include "qvapi/api/QueryMCluster.h"
#include "qvapi/base/hostname.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvMCluster.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/GfMachine.h"
#include "qvapi/model/parms/QueryParms.h"

namespace {

const char* const kUsage =
    "%1$s: Usage: qvstatus [-?] [-H] [-v] [-R] [-F] [-M] [-l] [-a] [-C] [-b] [-B {base_partition_list | all}] [-P "
    "{partition_list | all}] [-X {cluster_list | all}] [-f category_list] [-r category_list] [-h hostlist | "
    "hostlist]\n";
const char* const kNegotiator = "Qorva_negotiator";

const CommandMessage kNotCompatible = {
    1, 31, "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n"};

// One conflict row: the option may not come after any of the options of list.
OptionRule notAfter(char letter, const char* earlier, const char* list) {
  return {letter, {{earlier, kNotCompatible, OptionConflict::THIS_AND_LIST, true, list}}};
}

// A list option given without its list.
OptionRule needsList(char letter, const char* earlier, const char* list, const char* what, const char* article) {
  OptionRule r = notAfter(letter, earlier, list);
  r.missing = {43, 3, "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n"};
  r.missingArgs = {what, article, optionName(letter)};
  return r;
}

// For each option, the options that may not come before it, and the text naming them.
const OptionTable kOptions = {
    "?HvDlaRMFr!%f!%h^X^CbB^P^",
    {
        needsList('B', "CFMPRabfhlr", "-C, -F, -M, -P, -R, -a, -b, -f, -h, -l, -r", "base partition list",
                  "A base partition list"),
        notAfter('C', "BFMPRbfl", "-B, -F, -M, -P, -R, -b, -f, -l"),
        notAfter('F', "BCMPRabflr", "-B, -C, -M, -P, -R, -a, -b, -f, -l, -r"),
        notAfter('M', "BCFPabflr", "-B, -C, -F, -P, -a, -b, -f, -l, -r"),
        needsList('P', "BCFMRabfhlr", "-B, -C, -F, -M, -R, -a, -b, -f, -h, -l, -r", "partition list",
                  "A partition list"),
        notAfter('R', "BCFMPabflr", "-B, -C, -F, -M, -P, -a, -b, -f, -l, -r"),
        notAfter('a', "BCFMPRbfr", "-B, -C, -F, -M, -P, -R, -b, -f, -r"),
        notAfter('b', "BCFMPRafhr", "-B, -C, -F, -M, -P, -R, -a, -f, -h, -r"),
        notAfter('f', "BCFMPRablr", "-B, -C, -F, -M, -P, -R, -a, -b, -l, -r"),
        notAfter('h', "bBP", "-b, -B, -P"),
        notAfter('l', "BCFMPRfr", "-B, -C, -F, -M, -P, -R, -f, -r"),
        notAfter('r', "BCFMPRbfl", "-B, -C, -F, -M, -P, -R, -b, -f, -l"),
    },
};

const CommandSpec kSpec = {
    .program = "qvstatus", .options = &kOptions, .versionDate = "2006/06/27", .versionOs = kOsText};

class MachineStatusRun : public Command {
 public:
  MachineStatusRun() : Command(kSpec), stdout_(printers().main()) {}

 private:
  void usage() override {
    Printer::setDefPrinter(stdout_);
    dprintfx(kMsgMask, 15, 104, kUsage, MyName.c_str());
  }
  void extendedUsage() override;
  // The central manager the configuration names first; 2512-294 without one.
  void prepare() override;
  void option(const OptionStep& step) override;
  int work() override;
  // One pass over the current cluster: the cluster record, the machines, the listing and
  // the summary. false when no further cluster is to be listed.
  bool listCluster();
  // The steps of a pass. The cluster record from the central manager this pass asks; null
  // after a failure was reported, with goOn false when no further cluster is to be listed.
  ClusterQueryInfo* askClusterRecord(QvQueryCluster& cq, bool& goOn);
  // The defined and the active central manager as the record names them.
  void takeCentralManagers(const QvCluster& cluster);
  // -F: the cluster's floating resources from its record.
  void floatingResources(ClusterQueryInfo& info);
  // The Gridframe gate; false when the pass ends here (the return code unchanged).
  bool gridframeGate(const QvCluster& cluster);
  // -b, -B, -P past the gate: asks the central manager for its Gridframe machine and prints
  // the listing the request flag and -l choose.
  void gridframeListing();
  // -C: the multicluster set-up as the schedds report it (the first schedd that answers, or
  // every host of the host list).
  void clusterInfo();
  // The first machine of the answer (count of them), or null after the failure or the
  // absence of machines was reported.
  Element* askMachines(QvQueryMachines& mq, int& count);
  // The machines the summary counts and those of them that only submit.
  void clusterMachines(const QvCluster& cluster, std::vector<string>& names, std::vector<string>& submitOnly);
  // The short listing of the answer, each machine counted in summary when given.
  void showMachines(QvQueryMachines& mq, Element* first, int count, MachStatusSummary* summary,
                    const QvCluster* cluster);
  void showSummary(MachStatusSummary& summary, ClusterQueryInfo& info);
  // 2512-301 naming host for the local cluster, else 2512-304 naming the current cluster.
  // The failure of a query to host's central manager (q: what another cluster said, if any).
  void receiveFailed(const string& host, const QvQuery* q = nullptr);

  Printer& stdout_;
  // The interface's own explanations during a query: standard error with -D, else discarded.
  Printer& libraryPrinter() { return Command::libraryPrinter(debug_); }
  int mode_ = 0;
  // The -f or -r categories, in the user's order.
  int categories_[kMachineCategoryCapacity] = {};
  int categoryCount_ = 0;
  bool debug_ = false;
  // The machine query's data filter: 0 every attribute, 1 all but the adapters.
  int filter_ = 1;
  std::vector<string> hosts_;
  bool bareHosts_ = false;
  std::vector<string> clusters_;
  string configuredCM_, centralManager_, activeCM_;
  // Made at the start of work() when a word of the command line begins with "-b", "-B" or
  // "-P", and kept for every pass (each pass frees the previous answer first).
  std::unique_ptr<QvQueryGridframe> gridframeQuery_;
  // The names of -B or -P as given ("all" among them), and the Gridframe request.
  std::vector<string> gridframeNames_;
  int gridframeRequest_ = 0;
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
}

void MachineStatusRun::prepare() {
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

void MachineStatusRun::option(const OptionStep& step) {
  char** cursor = step.words;
  const int c = step.letter;
  switch (c) {
    case 'D':
      debug_ = true;
      Cmd_Debug = 1;
      break;
    case 'b':
    case 'B':
    case 'P':
      // The table refused -B and -P without names; a later one of these options replaces the
      // request and its names.
      gridframeNames_.clear();
      for (char** w = cursor; c != 'b' && w != nullptr && *w != nullptr; w++) gridframeNames_.push_back(string(*w));
      gridframeRequest_ = c == 'b' ? QUERY_GF_MACHINE : c == 'B' ? QUERY_GF_MACHINE_BPS : QUERY_GF_PARTITIONS;
      break;
    case 'l':
    case 'a':
    case 'R':
    case 'M':
    case 'F':
    case 'f':
    case 'r':
    case 'C': {
      static const std::map<char, int> modes = {{'l', 1}, {'f', 2}, {'r', 3}, {'a', 4}, {'R', 5}, {'M', 6}, {'F', 7}};
      auto m = modes.find(static_cast<char>(c));
      if (m != modes.end()) mode_ = m->second;
      if (c == 'f' || c == 'r') {
        categoryCount_ = 0;
        if (cursor != nullptr && GetUserFormatList(&cursor, categories_, kMachineCategoryCapacity, &categoryCount_,
                                                   machine_status::CheckUserFormat) < 0)
          usageExit(1);
        if (categoryCount_ == 0) {
          dprintfx(kMsgMask, 15, 88,
                   "%1$s: 2512-296 An invalid category associated with -f or -r option has been specified.\n",
                   MyName.c_str());
          usageExit(1);
        }
      }
      break;
    }
    case 'h': {
      if (cursor != nullptr) {
        char** l = GetHosts(&cursor);
        hosts_.clear();
        for (char** p = l; p != nullptr && *p != nullptr; p++) hosts_.push_back(string(*p));
        FreeStrings(l);
      }
      break;
    }
    case QvGetOpt::kOperands: {
      if (seen('h')) break;
      if (bareHosts_) usageExit(1);
      bareHosts_ = true;
      char** l = GetHosts(&cursor);
      for (char** p = l; p != nullptr && *p != nullptr; p++) hosts_.push_back(string(*p));
      FreeStrings(l);
      break;
    }
    case 'X': {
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
    default: usageExit(1);
  }
}

void MachineStatusRun::receiveFailed(const string& host, const QvQuery* q) {
  if (q != nullptr && q->remoteText().length() > 0) dprintfx(D_ALWAYS | D_NOHEADER, "%s", q->remoteText().c_str());
  if (!seen('X') || clusterName_ == localClusterName_)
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
  if (seen('C')) {
    bool multicluster = false;
    if (ConfigSet* cfg = ConfigSet::acquireCurrent()) {
      QvMCluster* mc = cfg->cluster().multicluster() ? cfg->cluster().getMCluster() : nullptr;
      if (mc != nullptr) {
        multicluster = true;
        mc->rel_ref(__PRETTY_FUNCTION__);
      }
      cfg->rel_ref(__PRETTY_FUNCTION__);
    }
    if (!multicluster) {
      dprintfx(kMsgMask, 15, 137, "%1$s: No multicluster environment found.\n", MyName.c_str());
      return true;
    }
    clusterInfo();
    return true;
  }
  QvQueryCluster cq;
  bool goOn = true;
  ClusterQueryInfo* info = askClusterRecord(cq, goOn);
  if (info == nullptr) return goOn;
  const QvCluster* cluster = info->cluster();
  takeCentralManagers(*cluster);
  if (mode_ == 7) {
    floatingResources(*info);
    return true;
  }
  if (seen('b') || seen('B') || seen('P')) {
    if (gridframeGate(*cluster)) gridframeListing();
    return true;
  }
  // -l, -a and -R show the SCHEDULE_BY_RESOURCES marks and ask for every attribute (the
  // adapters included); the other listings leave the adapters out.
  schedule_by_resources_list.clear();
  const bool allAttributes = mode_ == 1 || mode_ == 4 || mode_ == 5;
  if (allAttributes) schedule_by_resources_list = cluster->schedule_by_resources();
  filter_ = allAttributes ? 0 : 1;
  QvQueryMachines mq;
  int count = 0;
  Element* first = askMachines(mq, count);
  if (first == nullptr) return true;
  const bool wantSummary = hosts_.empty() && (mode_ == 0 || mode_ == 2);
  MachStatusSummary summary;
  std::vector<string> names, submitOnly;
  clusterMachines(*cluster, names, submitOnly);
  summary.setMachineList(names, submitOnly);
  showMachines(mq, first, count, wantSummary ? &summary : nullptr, cluster);
  if (wantSummary) showSummary(summary, *info);
  return true;
}

void MachineStatusRun::clusterInfo() {
  const char* requested = std::getenv("QV_CLUSTER_LIST");
  const string wanted = requested != nullptr ? string(requested) : string("");
  std::vector<string> found;
  string clusterName = wanted;
  if (ConfigSet* cfg = ConfigSet::acquireCurrent()) {
    if (QvMCluster* mc = cfg->cluster().getMCluster()) {
      if (clusterName.length() == 0 && mc->localCluster() != nullptr) clusterName = mc->localCluster()->name();
      if (hosts_.empty()) {
        if (wanted.length() == 0) {
          const string local = OfficialHostname();
          if (mc->getLocalOutboundScheddList(clusterName.c_str(), found) != 0 && local.length() > 0)
            found.push_back(local);
        } else {
          string why;
          mc->getRemoteInboundScheddList(clusterName.c_str(), found, why);
        }
      }
      mc->rel_ref(__PRETTY_FUNCTION__);
    }
    cfg->rel_ref(__PRETTY_FUNCTION__);
  }
  const std::vector<string>& schedds = hosts_.empty() ? found : hosts_;
  QvQueryMCluster q;
  bool asked = false;
  for (const string& host : schedds) {
    asked = true;
    dprintfx(kMsgMask, 15, 151, "%1$s: Sending request to Schedd \"%2$s\" in cluster \"%3$s\"\n\n", MyName.c_str(),
             host.c_str(), clusterName.c_str());
    q.freeObjs();
    if (q.setRequest(QUERY_ALL, nullptr, 0, 0) != 0) InternalErrors();
    int count = 0, err = 0;
    Printer::setDefPrinter(libraryPrinter());
    Element* first = q.getObjs(QUERY_SCHEDD, host.c_str(), &count, &err);
    Printer::setDefPrinter(stdout_);
    if (first == nullptr && err < 0 && err != QUERY_NOTHING) {
      if (q.remoteText().length() > 0) dprintfx(D_ALWAYS | D_NOHEADER, "%s", q.remoteText().c_str());
      dprintfx(kMsgMask, 15, 135,
               "%1$s: 2512-302 Unable to retrieve multicluster information from Schedd \"%2$s\" in cluster "
               "\"%3$s\".\n",
               MyName.c_str(), host.c_str(), clusterName.c_str());
      set_rc(1);
      continue;
    }
    // Without a host list the first schedd that answers is the last one asked.
    const bool last = hosts_.empty();
    if (first == nullptr) {
      dprintfx(kMsgMask, 15, 137, "%1$s: No multicluster environment found.\n", MyName.c_str());
      if (last) break;
      continue;
    }
    auto* head = dynamic_cast<QvMClusterRecord*>(first);
    if (wanted.length() > 0 && head != nullptr && head->local && !(head->name == wanted)) {
      dprintfx(kMsgMask, 15, 157,
               "%1$s: The requested schedd \"%2$s\" is in cluster \"%3$s\" not in cluster \"%4$s\".\n\n",
               MyName.c_str(), host.c_str(), head->name.c_str(), wanted.c_str());
      continue;
    }
    for (Element* e = first; e != nullptr; e = q.nextObj()) {
      auto* r = dynamic_cast<QvMClusterRecord*>(e);
      if (r == nullptr) continue;
      auto list = [](const std::vector<string>& v) { return VectorStringToChar3(v, 1); };
      dprintfx(kMsgMask, 15, 138, "%1$s: type = cluster\n", r->name.c_str());
      dprintfx(kMsgMask, 15, 148, "\tLocal = %1$s\n", r->local ? "True" : "False");
      dprintfx(kMsgMask, 15, 139, "\tinbound_schedd_port = %1$d\n", r->inboundScheddPort);
      dprintfx(kMsgMask, 15, 158, "\tsecure_schedd_port = %1$d\n", r->secureScheddPort);
      if (r->multiclusterSecurity.length() > 0)
        dprintfx(kMsgMask, 15, 159, "\tmulticluster_security = %1$s\n", r->multiclusterSecurity.c_str());
      if (r->sslCipherList.length() > 0)
        dprintfx(kMsgMask, 15, 160, "\tssl_cipher_list = %1$s\n", r->sslCipherList.c_str());
      const struct {
        int number;
        const char* text;
        const std::vector<string>& values;
      } lists[] = {{140, "\tinbound_hosts = %1$s\n", r->inboundHosts},
                   {141, "\toutbound_hosts = %1$s\n", r->outboundHosts},
                   {142, "\tinclude_users = %1$s\n", r->includeUsers},
                   {143, "\texclude_users = %1$s\n", r->excludeUsers},
                   {144, "\tinclude_groups = %1$s\n", r->includeGroups},
                   {145, "\texclude_groups = %1$s\n", r->excludeGroups},
                   {146, "\tinclude_classes = %1$s\n", r->includeClasses},
                   {147, "\texclude_classes = %1$s\n", r->excludeClasses}};
      for (const auto& l : lists)
        if (!l.values.empty()) dprintfx(kMsgMask, 15, l.number, l.text, list(l.values).c_str());
      dprintfx(D_ALWAYS | D_NOHEADER, "\n");
    }
    q.freeObjs();
    if (last) break;
  }
  if (!asked)
    dprintfx(kMsgMask, 15, 152, "%1$s: No Schedd host found for cluster \"%2$s\"\n\n", MyName.c_str(),
             clusterName.c_str());
}

ClusterQueryInfo* MachineStatusRun::askClusterRecord(QvQueryCluster& cq, bool& goOn) {
  // The central manager that answers this pass: this cluster's configured one, or the one the
  // interface asks for the cluster -X named.
  centralManager_ = activeCM_ = configuredCM_;
  if (cq.setRequest(QUERY_ALL, nullptr, 0, 0) != 0) InternalErrors();
  int count = 0, err = 0;
  Printer::setDefPrinter(libraryPrinter());
  Element* e = cq.getObjs(QUERY_CM, nullptr, &count, &err);
  Printer::setDefPrinter(stdout_);
  auto* info = dynamic_cast<ClusterQueryInfo*>(e);
  if (info == nullptr) {
    receiveFailed(activeCM_, &cq);
    set_rc(1);
    return nullptr;
  }
  if (count != 1) {
    dprintfx(kMsgMask, 15, 109,
             "%1$s: 2512-300 Program encountered an error while processing data received from the central manager.\n",
             MyName.c_str());
    set_rc(1);
    goOn = false;
    return nullptr;
  }
  return info;
}

void MachineStatusRun::takeCentralManagers(const QvCluster& cluster) {
  negotiatorIntervalDisabled_ = cluster.negotiator_interval() < 1;
  // The central manager that answered: the one the record names, else the host the
  // interface asked. The defined one is the first of the record's list, so that a remote
  // cluster's central manager is not compared with this cluster's.
  if (!cluster.central_manager_list().empty()) centralManager_ = cluster.central_manager_list()[0];
  const string named = cluster.active_central_manager();
  if (named.length() > 0) activeCM_ = named;
}

void MachineStatusRun::floatingResources(ClusterQueryInfo& info) {
  if (!hosts_.empty()) {
    dprintfx(kMsgMask, 15, 108, "%1$s: 2512-299 If -F option is specified then a host list can not be specified.\n",
             MyName.c_str());
    usageExit(1);
  }
  const std::vector<string>& scheduleBy = info.cluster()->schedule_by_resources();
  std::vector<CLUSTER_RES> records;
  bool marked = false;
  for (const FloatingResourceInfo* r : info.resources()) {
    if (r == nullptr || r->name.length() == 0) {
      dprintfx(kMsgMask, 15, 109,
               "%1$s: 2512-300 Program encountered an error while processing data received from the central "
               "manager.\n",
               MyName.c_str());
      set_rc(1);
      return;
    }
    CLUSTER_RES rec;
    rec.name = FloatingResourceName(r->name, scheduleBy, marked);
    rec.total = r->total;
    rec.available = r->available;
    records.push_back(rec);
  }
  DisplayFloatingResources(records, marked);
}

bool MachineStatusRun::gridframeGate(const QvCluster& cluster) {
  if (!cluster.gridframe_enabled()) {
    dprintfx(kMsgMask, 15, 155, "%1$s: 2512-305 Support for Gridframe is not enabled.\n", MyName.c_str());
    return false;
  }
  if (!cluster.gridframe_active()) {
    dprintfx(kMsgMask, 15, 156, "%1$s: 2512-306 The Gridframe system is not active.\n", MyName.c_str());
    return false;
  }
  return true;
}

void MachineStatusRun::gridframeListing() {
  if (gridframeQuery_ == nullptr) InternalErrors();
  QvQueryGridframe& q = *gridframeQuery_;
  // The query appends the names of every request to those it holds: each pass starts afresh.
  q.parms().lists[QueryParms::BASE_PARTITIONS].clear();
  std::vector<char*> names;
  for (const string& n : gridframeNames_) names.push_back(const_cast<char*>(n.c_str()));
  names.push_back(nullptr);
  const int rc = q.setRequest(gridframeRequest_, gridframeNames_.empty() ? nullptr : names.data(), 0, 0);
  if (rc < 0) {
    if (debug_) dprintfx(D_ALWAYS | D_NOHEADER, "QvQueryGridframe::setRequest() failed. error code = %d\n", rc);
    InternalErrors();
  }
  int count = 0, err = 0;
  Printer::setDefPrinter(libraryPrinter());
  Element* e = q.getObjs(QUERY_CM, nullptr, &count, &err);
  Printer::setDefPrinter(stdout_);
  auto* machine = dynamic_cast<GfMachine*>(e);
  if (machine == nullptr && err < 0 && err != QUERY_NOTHING) {
    receiveFailed(activeCM_, &q);
    set_rc(1);
    return;
  }
  if (machine == nullptr || count == 0) {
    dprintfx(kMsgMask, 15, 5, "%1$s: There is currently no machine status to report.\n", MyName.c_str());
    return;
  }
  if (gridframeRequest_ == QUERY_GF_MACHINE_BPS)
    DisplayGridframeBasePartitions(*machine);
  else if (gridframeRequest_ == QUERY_GF_PARTITIONS)
    DisplayGridframePartitions(*machine);
  else if (seen('l'))
    DisplayGridframeLongFormat(*machine);
  else
    DisplayGridframeShortFormat(*machine);
}

Element* MachineStatusRun::askMachines(QvQueryMachines& mq, int& count) {
  int rc;
  if (!hosts_.empty()) {
    std::vector<char*> l;
    for (const string& h : hosts_) l.push_back(const_cast<char*>(h.c_str()));
    l.push_back(nullptr);
    rc = mq.setRequest(QUERY_HOST, l.data(), filter_, 0);
  } else {
    rc = mq.setRequest(QUERY_ALL, nullptr, filter_, 0);
  }
  if (rc < 0) {
    if (debug_) dprintfx(D_ALWAYS | D_NOHEADER, "QvQueryMachines::setRequest() failed. error code = %d\n", rc);
    InternalErrors();
  }
  int err = 0;
  Printer::setDefPrinter(libraryPrinter());
  Element* m = mq.getObjs(QUERY_CM, nullptr, &count, &err);
  Printer::setDefPrinter(stdout_);
  if (m == nullptr && err < 0 && err != QUERY_NOTHING) {
    receiveFailed(activeCM_, &mq);
    set_rc(1);
    return nullptr;
  }
  if (m == nullptr || count == 0) {
    dprintfx(kMsgMask, 15, 5, "%1$s: There is currently no machine status to report.\n", MyName.c_str());
    return nullptr;
  }
  return m;
}

void MachineStatusRun::clusterMachines(const QvCluster& cluster, std::vector<string>& names,
                                       std::vector<string>& submitOnly) {
  // The machine list is the central manager's. For this cluster each name must be a machine
  // of the configuration here, whose stanza says whether it only submits; a name it does not
  // know is left out. A remote cluster's machine stanzas are not in this configuration: its
  // record's own submit-only names count there.
  if (clusterIsRemote_) {
    names = cluster.machine_list();
    submitOnly = cluster.submit_only_machines();
  } else if (ConfigSet* cfg = ConfigSet::acquireCurrent()) {
    const std::vector<string>& known = cfg->cluster().machine_list();
    for (const string& n : cluster.machine_list()) {
      if (std::find(known.begin(), known.end(), n) != known.end())
        names.push_back(n);
      else if (debug_)
        dprintfx(D_ALWAYS | D_NOHEADER, "Cannot locate machine %s in configuration file.\n", n.c_str());
    }
    submitOnly = cfg->cluster().submit_only_machines();
    cfg->rel_ref(__PRETTY_FUNCTION__);
  }
}

void MachineStatusRun::showMachines(QvQueryMachines& mq, Element* first, int count, MachStatusSummary* summary,
                                    const QvCluster* cluster) {
  std::vector<MACH_STATUS_SHORT> records;
  Element* m = first;
  MACH_STATUS_LONG longRecord;
  for (int n = 0; n < count && m != nullptr; n++, m = mq.nextObj()) {
    auto* machine = dynamic_cast<QvMachine*>(m);
    if (machine == nullptr) continue;
    // The long and adapter listings print each machine as it comes, after the separator.
    if (mode_ == 1) {
      DisplayLongFormat(nullptr);
      CreateMachStatusLong(machine, longRecord, clusterName_, cluster);
      DisplayLongFormat(&longRecord);
      continue;
    }
    if (mode_ == 4) {
      DisplayAdapterLongFormat(nullptr);
      ADAPTER_STATUS_LONG adapters;
      CreateAdapterStatusLong(machine, adapters);
      DisplayAdapterLongFormat(&adapters);
      continue;
    }
    MACH_STATUS_SHORT r;
    CreateMachStatusShort(machine, r, clusterName_);
    if (summary != nullptr) {
      summary->update(r);
      summary->appendArchOpsys(r);
    }
    records.push_back(r);
  }
  if (mode_ == 1 || mode_ == 4) return;
  sortRecords(records);
  if (mode_ == 5) {
    DisplayMachineResources(records);
  } else if (mode_ == 6) {
    DisplayMachineMcms(records);
  } else if (mode_ == 2) {
    Set_F_FORMAT_Flags(records);
    if (!records.empty()) DisplayUser_F_Format(categories_, categoryCount_, nullptr);
    for (const MACH_STATUS_SHORT& r : records) DisplayUser_F_Format(categories_, categoryCount_, &r);
  } else if (mode_ == 3) {
    for (const MACH_STATUS_SHORT& r : records) DisplayUser_R_Format(categories_, categoryCount_, &r);
  } else {
    Set_ShortFormat_Flags(records);
    DisplayShortFormat(nullptr);
    for (const MACH_STATUS_SHORT& r : records) DisplayShortFormat(&r);
  }
}

void MachineStatusRun::showSummary(MachStatusSummary& summary, ClusterQueryInfo& info) {
  const QvCluster* cluster = info.cluster();
  NewLine();
  SummaryContext c;
  c.centralManager = centralManager_;
  c.activeCM = activeCM_;
  c.schedulerName = info.schedulerName() != nullptr ? info.schedulerName() : "";
  c.gridframeSupport = cluster->gridframe_enabled();
  c.gridframeActive = cluster->gridframe_active();
  c.negotiatorIntervalDisabled = negotiatorIntervalDisabled_;
  c.clusterName = clusterName_;
  summary.display(c);
}

int MachineStatusRun::work() {
  if (ConfigSet* cfg = ConfigSet::acquireCurrent()) {
    QvMCluster* mc = cfg->cluster().multicluster() ? cfg->cluster().getMCluster() : nullptr;
    if (mc != nullptr) {
      localClusterName_ = mc->name();
      mc->rel_ref(__PRETTY_FUNCTION__);
    }
    cfg->rel_ref(__PRETTY_FUNCTION__);
  }
  clusterName_ = localClusterName_;
  // The Gridframe query is chosen by the words as typed, the same for every pass.
  for (int i = 1; i < argc_ && argv_ != nullptr && argv_[i] != nullptr; i++)
    if (strncmp(argv_[i], "-b", 2) == 0 || strncmp(argv_[i], "-B", 2) == 0 || strncmp(argv_[i], "-P", 2) == 0) {
      gridframeQuery_ = std::make_unique<QvQueryGridframe>();
      break;
    }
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
    if (seen('X'))
      dprintfx(kMsgMask, 1, 124, "=================== Cluster %1$s ====================================\n\n",
               clusterName_.c_str());
    if (gridframeQuery_ != nullptr) gridframeQuery_->freeObjs();
    if (!listCluster()) break;
  }
  return get_rc();
}

}  // namespace

const OptionTable& qvstatusOptionTable() { return kOptions; }

int qvstatusMain(int argc, char** argv) {
  MachineStatusRun r;
  return r.main(argc, argv);
}
