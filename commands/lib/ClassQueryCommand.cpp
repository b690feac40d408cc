#include "commands/lib/ClassQueryCommand.h"

#include <strings.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "commands/lib/CmdHelpers.h"
#include "commands/lib/CommandFrame.h"
#include "qvapi/api/GetOpt.h"
#include "qvapi/api/Helpers.h"
#include "qvapi/api/QueryCluster.h"
#include "qvapi/base/strformat.h"
#include "qvapi/base/timetext.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvMCluster.h"
#include "qvapi/log/dprintf.h"

namespace {

const char* const kUsage =
    "%1$s: Usage: qvclass [-?] [-H] [-v] [-l] [-X {cluster_list | all}] [-c classlist | classlist]\n";

const OptionTable kOptions = {"?HvlDc^X^", {}};

const CommandSpec kSpec = {
    .program = "qvclass", .options = &kOptions, .versionDate = "2006/06/27", .versionOs = kOsText};

string cpuText(int64_t v) {
  if (v < 0) return "undefined";
  if (v >= 2147483647LL) return "unlimited";
  return AbbreviatedTimeFormat(v);
}

string slotText(int v) {
  if (v < 0) v = 0;
  if (v >= 10000) return "9999+";
  return formatText("%d", v);
}

string joined(const std::vector<string>& v) {
  string out;
  for (const string& s : v) out += s + " ";
  return out;
}

// The names in double quotes, joined by ", ".
string quotedNames(const std::vector<string>& names) {
  string out;
  for (size_t i = 0; i < names.size(); i++) {
    if (i > 0) out += ", ";
    out += "\"" + names[i] + "\"";
  }
  return out;
}

bool contains(const std::vector<string>& v, const string& s) {
  for (const string& e : v)
    if (e == s) return true;
  return false;
}

class ClassQuery : public Command {
 public:
  ClassQuery() : Command(kSpec), stdout_(printers().main()) {}

 private:
  void usage() override {
    Printer::setDefPrinter(stdout_);
    dprintfx(kMsgMask, 7, 1, kUsage, MyName.c_str());
  }
  void extendedUsage() override {
    Printer::setDefPrinter(stdout_);
    dprintfx(kMsgMask, 7, 2,
             "%1$s: Usage: qvclass [-?] [-H] [-v] [-l] [-X {cluster_list | all}] [-c classlist | classlist]\n\n"
             "Options:\n\n -?  Provides a short usage message.\n\n -H  Provides extended help information.\n\n -v  "
             "Outputs the name of the command, release number, service level,\n     service level date, and operating "
             "system used to build the command.\n\n -l  Specifies that a long listing be generated for each class "
             "for\n     which status is requested. If -l is not specified, then the standard\n     listing is "
             "generated.\n\n -X  {cluster_list | all}\n\n     List of clusters (or all) where qvclass is to be "
             "executed.\n\n -c  classlist | classlist\n\n     Is a blank-delimited list of classes for which you are "
             "requesting\n     status. If no classlist is specified, all classes are queried.\n\n     The -c "
             "classlist flag is used to distinguish a classlist when\n     specified in combination with the -X "
             "flag.\n\n",
             MyName.c_str());
  }
  void option(const OptionStep& step) override;
  int work() override;
  // One cluster's listing; false when the run ends (no class came back).
  bool displayClassInformation();
  void displayLong(const ClassInfo& c);
  void displayNotes();

  Printer& stdout_;
  bool verbose_ = false;
  bool debug_ = false;
  bool sawC_ = false;
  bool bareList_ = false;
  std::vector<string> selected_;
  std::vector<string> clusters_;
  std::vector<string> freeByStarters_, maxByStarters_, freeByMaxJobs_;
};

void ClassQuery::option(const OptionStep& step) {
  char** cursor = step.words;
  switch (step.letter) {
    case 'l': verbose_ = true; break;
    case 'D': debug_ = true; break;
    case 'c':
      sawC_ = true;
      if (cursor != nullptr && *cursor != nullptr) {
        char** l = GetStrings(&cursor);
        selected_.clear();
        for (char** p = l; p != nullptr && *p != nullptr; p++) selected_.push_back(string(*p));
        FreeStrings(l);
      }
      break;
    case 'X': {
      ConfigSet* cfg = ConfigSet::acquireCurrent();
      if (cfg == nullptr) {
        dprintfx(kMsgMask, 1, 16, "%1$s: 2512-023 Could not obtain configuration data.\n", MyName.c_str());
        break;
      }
      if (cursor != nullptr) GetClusters(&cursor, &cfg->cluster(), clusters_);
      cfg->rel_ref(__PRETTY_FUNCTION__);
      break;
    }
    case QvGetOpt::kOperands: {
      if (sawC_) break;
      if (bareList_) usageExit(1);
      bareList_ = true;
      char** l = GetStrings(&cursor);
      for (char** p = l; p != nullptr && *p != nullptr; p++) selected_.push_back(string(*p));
      FreeStrings(l);
      break;
    }
    default: usageExit(1);
  }
}

int ClassQuery::work() {
  Printer::setDefPrinter(stdout_);
  string localName;
  if (ConfigSet* cfg = ConfigSet::acquireCurrent()) {
    QvMCluster* mc = cfg->cluster().multicluster() ? cfg->cluster().getMCluster() : nullptr;
    if (mc != nullptr) {
      localName = mc->name();
      mc->rel_ref(__PRETTY_FUNCTION__);
    }
    cfg->rel_ref(__PRETTY_FUNCTION__);
  }
  size_t index = 0;
  for (bool more = true; more;) {
    more = false;
    if (seen('X')) {
      setenv("QV_CLUSTER_LIST", "", 1);
      string name = localName;
      if (index < clusters_.size()) {
        name = clusters_[index++];
        setenv("QV_CLUSTER_LIST", name.c_str(), 1);
        more = index < clusters_.size();
      }
      dprintfx(kMsgMask, 1, 124, "=================== Cluster %1$s ====================================\n\n",
               name.c_str());
    }
    if (!displayClassInformation()) break;
    if (more) dprintfx(D_ALWAYS | D_NOHEADER, "\n\n");
  }
  return get_rc();
}

bool ClassQuery::displayClassInformation() {
  QvQueryClasses q;
  int rc;
  if (!selected_.empty()) {
    std::vector<char*> l;
    for (const string& s : selected_) l.push_back(const_cast<char*>(s.c_str()));
    l.push_back(nullptr);
    rc = q.setRequest(QUERY_CLASS, l.data(), 0, 0);
  } else {
    rc = q.setRequest(QUERY_ALL, nullptr, 0, 0);
  }
  if (rc != 0) InternalErrors();
  int count = 0, err = 0;
  Printer::setDefPrinter(libraryPrinter(debug_));
  Element* e = q.getObjs(QUERY_CM, nullptr, &count, &err);
  Printer::setDefPrinter(stdout_);
  if (e == nullptr && err < 0 && err != QUERY_NOTHING) {
    const char* cl = std::getenv("QV_CLUSTER_LIST");
    if (cl == nullptr || cl[0] == '\0') {
      dprintfx(kMsgMask, 1, 33, "%1$s: 2512-041 Failed to connect to Qorvane.\n", MyName.c_str());
      finish(1);
    }
    if (q.remoteText().length() > 0) dprintfx(D_ALWAYS | D_NOHEADER, "%s", q.remoteText().c_str());
    dprintfx(D_ALWAYS | D_NOHEADER, "%s: Failed to connect to Qorvane in %s.\n", MyName.c_str(), cl);
    return true;
  }
  if (e == nullptr || count <= 0) finish(0);
  if (!verbose_) {
    dprintfx(kMsgMask, 7, 43, "Name                 MaxJobCPU     MaxProcCPU  Free   Max  Description\n");
    dprintfx(kMsgMask, 7, 44, "                    d+hh:mm:ss     d+hh:mm:ss Slots Slots\n");
    dprintfx(kMsgMask, 7, 54, "--------------- -------------- -------------- ----- -----  ---------------------\n");
  }
  for (; e != nullptr; e = q.nextObj()) {
    auto* c = dynamic_cast<ClassInfo*>(e);
    if (c == nullptr) continue;
    if (c->constraints & 1) freeByStarters_.push_back(c->name);
    if (c->constraints & 2) maxByStarters_.push_back(c->name);
    if (c->constraints & 4) freeByMaxJobs_.push_back(c->name);
    if (verbose_) {
      displayLong(*c);
    } else {
      string line = FormatClassShortRecord(c->name.c_str(), c->jobCpu.hard, c->cpu.hard, c->freeSlots, c->maxSlots,
                                           RemoveQuotes(c->comment.c_str()).c_str());
      dprintfx(kMsgMask, 7, 11, "%1$s\n", line.c_str());
    }
  }
  displayNotes();
  q.freeObjs();
  return true;
}

void ClassQuery::displayLong(const ClassInfo& c) {
  const char* n = c.name.c_str();
  dprintfx(kMsgMask, 7, 12, "=============== Class %1$s ===============\n", n);
  dprintfx(kMsgMask, 7, 5, "                Name: %1$s\n", n);
  dprintfx(kMsgMask, 7, 6, "            Priority: %1$d\n", c.priority);
  dprintfx(kMsgMask, 7, 7, "       Exclude_Users: %1$s\n", joined(c.excludeUsers).c_str());
  dprintfx(kMsgMask, 7, 8, "       Include_Users: %1$s\n", joined(c.includeUsers).c_str());
  dprintfx(kMsgMask, 7, 13, "      Exclude_Groups: %1$s\n", joined(c.excludeGroups).c_str());
  dprintfx(kMsgMask, 7, 14, "      Include_Groups: %1$s\n", joined(c.includeGroups).c_str());
  dprintfx(kMsgMask, 7, 10, "               Admin: %1$s\n", joined(c.admins).c_str());
  // The library carries no NQS settings.
  dprintfx(kMsgMask, 7, 15, "           NQS_class: %1$s\n", "F");
  dprintfx(kMsgMask, 7, 16, "          NQS_submit: %1$s\n", "");
  dprintfx(kMsgMask, 7, 17, "           NQS_query: %1$s\n", "");
  dprintfx(kMsgMask, 7, 18, "      Max_processors: %1$s\n", formatText("%d", c.maxProcessors).c_str());
  dprintfx(kMsgMask, 7, 19, "             Maxjobs: %1$s\n", formatText("%d", c.maxJobs).c_str());
  string res;
  for (const ResourceReqInfo* r : c.resources) {
    res += r->name + "(";
    if (strcasecmp(r->name.c_str(), "ConsumableMemory") == 0 ||
        strcasecmp(r->name.c_str(), "ConsumableVirtualMemory") == 0)
      res += AbbreviatedByteFormat3(r->amount);
    else
      res += formatText("%lld", static_cast<long long>(r->amount));
    res += ") ";
  }
  dprintfx(kMsgMask, 7, 35, "Resource_requirement: %1$s\n", res.c_str());
  dprintfx(kMsgMask, 7, 20, "       Class_comment: %1$s\n", RemoveQuotes(c.comment.c_str()).c_str());
  dprintfx(kMsgMask, 7, 36, "      Class_ckpt_dir: %1$s\n", c.ckptDir.c_str());
  auto tl = [](const LimitPair& p) { return FormatTimeLimits(p.hard, p.soft); };
  auto bl = [](const LimitPair& p) { return FormatByteLimits(p.hard, p.soft); };
  dprintfx(kMsgMask, 7, 53, "          Ckpt_limit: %1$s\n", tl(c.ckptTime).c_str());
  dprintfx(kMsgMask, 7, 45, "    Wall_clock_limit: %1$s\n", tl(c.wallClock).c_str());
  dprintfx(kMsgMask, 7, 63, "Def_wall_clock_limit: %1$s\n", tl(c.defaultWallClock).c_str());
  dprintfx(kMsgMask, 7, 46, "       Job_cpu_limit: %1$s\n", tl(c.jobCpu).c_str());
  dprintfx(kMsgMask, 7, 47, "           Cpu_limit: %1$s\n", tl(c.cpu).c_str());
  dprintfx(kMsgMask, 7, 48, "          Data_limit: %1$s\n", bl(c.data).c_str());
  dprintfx(kMsgMask, 7, 49, "          Core_limit: %1$s\n", bl(c.core).c_str());
  dprintfx(kMsgMask, 7, 50, "          File_limit: %1$s\n", bl(c.file).c_str());
  dprintfx(kMsgMask, 7, 51, "         Stack_limit: %1$s\n", bl(c.stack).c_str());
  dprintfx(kMsgMask, 7, 52, "           Rss_limit: %1$s\n", bl(c.rss).c_str());
  dprintfx(kMsgMask, 7, 29, "                Nice: %1$s\n", formatText("%d", c.nice).c_str());
  dprintfx(kMsgMask, 7, 30, "          Free_slots: %1$s\n", formatText("%d", c.freeSlots).c_str());
  dprintfx(kMsgMask, 7, 31, "       Maximum_slots: %1$s\n", formatText("%d", c.maxSlots).c_str());
  dprintfx(kMsgMask, 7, 38, "    Execution_factor: %1$s\n", formatText("%d", c.execFactor).c_str());
  dprintfx(kMsgMask, 7, 39, "     Max_total_tasks: %1$s\n", formatText("%d", c.maxTotalTasks).c_str());
  dprintfx(kMsgMask, 7, 61, " Max_proto_instances: %1$s\n", formatText("%d", c.maxProtocolInstances).c_str());
  dprintfx(kMsgMask, 7, 40, "       Preempt_class: %1$s\n", c.preemptRule.c_str());
  dprintfx(kMsgMask, 7, 41, "         Start_class: %1$s\n", c.startRule.c_str());
  for (const ClassUserInfo* u : c.users) {
    if (u == nullptr || u->name.length() == 0) continue;
    dprintfx(kMsgMask, 7, 62, "%1$s: maxidle(%2$d) maxqueued(%3$d) maxjobs(%4$d) max_total_tasks(%5$d)\n",
             pad_class_user_name(u->name.c_str(), 20).c_str(), u->maxIdle, u->maxQueued, u->maxJobs, u->maxTotalTasks);
  }
}

void ClassQuery::displayNotes() {
  bool separated = false;
  auto note = [&](const std::vector<string>& list, int plural, const char* pluralText, int single,
                  const char* singleText) {
    if (list.empty()) return;
    std::vector<string> names;
    if (selected_.empty()) {
      names = list;
    } else {
      for (const string& s : selected_)
        if (contains(list, s)) names.push_back(s);
    }
    if (names.empty()) return;
    if (!separated) {
      separated = true;
      dprintfx(kMsgMask, 14, 361, "%s\n", std::string(80, '-').c_str());
    }
    const string text = quotedNames(names);
    if (names.size() >= 2)
      dprintfx(kMsgMask, 7, plural, pluralText, text.c_str());
    else
      dprintfx(kMsgMask, 7, single, singleText, text.c_str());
  };
  note(maxByStarters_, 55,
       "\"Maximum Slots\" values of the classes %1$s are constrained by the MAX_STARTERS limit(s).\n", 56,
       "\"Maximum Slots\" value of the class %1$s is constrained by the MAX_STARTERS limit(s).\n");
  note(freeByStarters_, 57, "\"Free Slots\" values of the classes %1$s are constrained by the MAX_STARTERS limit(s).\n",
       58, "\"Free Slots\" value of the class %1$s is constrained by the MAX_STARTERS limit(s).\n");
  note(freeByMaxJobs_, 59, "\"Free Slots\" values of the classes %1$s are constrained by the MAXJOBS limit(s).\n", 60,
       "\"Free Slots\" value of the class %1$s is constrained by the MAXJOBS limit.\n");
}

}  // namespace

string FormatClassShortRecord(const char* name, int64_t jobCpu, int64_t procCpu, int freeSlots, int maxSlots,
                              const char* comment) {
  string n = name != nullptr ? name : "";
  if (n.length() > 15) n = string(n.c_str(), 14) + "-";
  string d = comment != nullptr ? comment : "";
  if (d.length() > 256) d = string(d.c_str(), 255) + "-";
  return formatText("%-15.15s %14.14s %14.14s %5.5s %5.5s  %-.256s", n.c_str(), cpuText(jobCpu).c_str(),
                    cpuText(procCpu).c_str(), slotText(freeSlots).c_str(), slotText(maxSlots).c_str(), d.c_str());
}

string RemoveQuotes(const char* text) {
  if (text == nullptr) return string();
  if (text[0] != '"') return string(text);
  string s(text + 1);
  if (s.length() > 0 && s.c_str()[s.length() - 1] == '"') s = string(s.c_str(), s.length() - 1);
  return s;
}

string pad_class_user_name(const char* name, int width) {
  string n = name != nullptr ? name : "";
  string out = "User ";
  for (int i = n.length(); i < width - 5; i++) out += " ";
  out += n;
  if (out.length() > width) out = string(out.c_str(), width);
  return out;
}

int qvclassMain(int argc, char** argv) {
  ClassQuery q;
  return q.main(argc, argv);
}
