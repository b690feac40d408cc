/*
 * Answers job status queries: it turns the command line into a selection and a display mode, asks
 * the daemons for matching jobs, and prints and tallies their steps. option() gathers flags and
 * name lists in the JobQuery object, checkOptions() fills in defaults and refuses bad mixes, and
 * work() then picks one path from the mode. The paths are a local or per-cluster analysis,
 * workload statistics, central-manager rounds, and schedd rounds for the extended listing.
 * addSelection() turns the stored lists into query requests for them, and displayJobInfo() prints
 * the replies of the two listing paths. Failed rounds record a return code, which work() hands
 * back at the end.
 */
#include "commands/lib/JobQueryCommand.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "commands/lib/AnalysisDriver.h"
#include "commands/lib/CmdHelpers.h"
#include "commands/lib/CommandFrame.h"
#include "commands/lib/FormatListing.h"
#include "commands/lib/LongListing.h"
#include "commands/lib/QvqRecords.h"
#include "commands/lib/StandardListing.h"
#include "commands/lib/WlmListing.h"
#include "qvapi/api/Query.h"
#include "qvapi/api/Reservations.h"
#include "qvapi/api/qvapi.h"
#include "qvapi/base/TransactionNames.h"
#include "qvapi/base/hostname.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvMCluster.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Step.h"

// Adds one step to the tally that fits its state and to the total. It returns false and leaves
// every counter alone for a state it has no tally for, so total stays the sum of the five tallies.
// The flags matter only for idle and unexpanded steps: an idle step with a user or system hold
// counts as held, the same step without one as waiting.
bool countStep(int state, int flags, QvqCounts& c) {
  switch (state) {
    case STATE_IDLE:
    case STATE_UNEXPANDED:
      if (flags & (QVQ_USER_HOLD | QVQ_SYSTEM_HOLD))
        c.held++;
      else
        c.waiting++;
      break;
    case STATE_PENDING:
    case STATE_STARTING:
    case STATE_PREEMPT_PENDING:
    case STATE_RESUME_PENDING: c.pending++; break;
    case STATE_RUNNING: c.running++; break;
    case STATE_HOLD:
    case STATE_DEFERRED:
    case STATE_NOTQUEUED: c.held++; break;
    case STATE_PREEMPTED: c.preempted++; break;
    default: return false;
  }
  c.total++;
  return true;
}

namespace {

const char* const kNoStatus = "%1$s: There is currently no job status to report.\n";
const char* const kOptString = "?HvDX^j^h^u^c^xdsblr!%f!%wR^";
const char* const kNegotiator = "Qorva_negotiator";
const char* const kSchedd = "Qorva_schedd";

// Listing types.
enum { LIST_LONG = 1, LIST_STANDARD = 2, LIST_FORMATTED = 4, LIST_RAW = 8, LIST_JCF = 64 };

// Only what the standard and Gridframe tables print travels. The status column shows a
// running step whose checkpoint is under way as CK, so the step's checkpoint-in-progress mark
// (40091) travels with the state; the Gridframe table lists only Gridframe steps, so the step's
// type (40008) travels too.
const std::vector<int>& standardListingFields() {
  // Built once and handed out by reference, so callers must copy it before adding to it, as
  // scheddListingFields() does.
  static const std::vector<int> ids = {22013, 22001, 22003, 22002, 22010, 22009, 6001,  40006, 40012, 23004, 42003,
                                       40051, 40052, 40010, 40002, 40048, 40082, 40084, 40085, 40086, 40087, 40088,
                                       40089, 40090, 42061, 42062, 42063, 42064, 42065, 40091, 40008};
  return ids;
}

// What the tables keep of a schedd's jobs: the same, the usage counters the extended table's
// CPU column reads, and the preempting step (the status texts' second source).
const std::vector<int>& scheddListingFields() {
  // The lambda runs once, on the first call, and extends its own copy, so the central-manager list
  // does not gain the three extra fields.
  static const std::vector<int> ids = [] {
    std::vector<int> v = standardListingFields();
    v.insert(v.end(), {37001, 37002, 40134});
    return v;
  }();
  return ids;
}

// A schedd to ask in the extended query, with the identifiers it holds (none: all its jobs).
struct ScheddRecord {
  string host;
  std::vector<string> jobs, steps;
};

// getpwuid_r returns 0 even when no entry exists and then leaves the result pointer null, so both
// the return value and the pointer are tested. Any lookup error counts as having no entry.
bool callerHasPasswordEntry() {
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  return getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr;
}

// Makes a null-terminated array of heap strings for the C-style interfaces. The caller owns it and
// releases it with FreeStrings. An empty vector gives a null pointer, not an array holding just a
// terminator.
char** toList(const std::vector<string>& v) {
  if (v.empty()) return nullptr;
  // The extra slot stays zero from calloc and is the terminator: two names take three slots.
  char** l = static_cast<char**>(calloc(v.size() + 1, sizeof(char*)));
  if (l == nullptr) OutOfMemory();
  for (size_t i = 0; i < v.size(); i++) l[i] = strdup(v[i].c_str());
  return l;
}

// Copies up to the null terminator and leaves the source array to the caller, who still has to
// free it. A null array gives an empty vector.
std::vector<string> fromList(char** l) {
  std::vector<string> v;
  for (char** p = l; p != nullptr && *p != nullptr; p++) v.push_back(string(*p));
  return v;
}

// The two numbers are the message's set and its number in that set; the text is the default
// wording. The same shape is used by the messages in the option table below.
const CommandMessage kNotCompatible = {1, 30,
                                       "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n"};
const CommandMessage kJobListUsed = {
    14, 627, "%1$s: 2512-254 The %2$s option can not be used when a job list is also specified.\n"};

// The options and the orders they may not come in; bare words are a job list, as after -j.
const OptionTable kOptions = {
    kOptString,
    {
        {'j',
         {{"j", {14, 332, "%1$s: 2512-273 A job list can be specified only once.\n"}},
          {"u",
           {14, 333, "%1$s: 2512-274 A job list can not be specified when a user list has also been specified.\n"},
           OptionConflict::NONE,
           false},
          {"cR", kJobListUsed, OptionConflict::EARLIER}}},
        {'h', {}, {14, 316, "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n"}},
        {'u',
         {{"s", {14, 318, "%1$s: 2512-253 The -u option and the -s option are incompatible.\n"}},
          {"w", kNotCompatible, OptionConflict::THIS_AND_EARLIER},
          {"j",
           {14, 320, "%1$s: 2512-261 The -u option can not be used when a job list has already been specified.\n"}}},
         {14, 317, "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u option.\n"}},
        {'c',
         {{"s", {14, 323, "%1$s: 2512-264 The -c option and the -s option are incompatible.\n"}},
          {"wd", kNotCompatible, OptionConflict::THIS_AND_EARLIER},
          {"j", kJobListUsed, OptionConflict::THIS}},
         {14, 324, "%1$s: 2512-265 No class list was specified. A class list is required with the -c option.\n"}},
        {'R',
         {{"bswd", kNotCompatible, OptionConflict::THIS_AND_EARLIER}, {"j", kJobListUsed, OptionConflict::THIS}},
         {14, 625,
          "%1$s: 2512-249 No reservation list was specified. A reservation list is required with the -R option.\n"}},
        {'x',
         {{"srf", {14, 326, "%1$s: 2512-267 The -x option is not compatible with the -s, -r, or -f options.\n"}},
          {"w", kNotCompatible, OptionConflict::THIS_AND_EARLIER}}},
        {'d',
         {{"b", kNotCompatible, OptionConflict::THIS_AND_EARLIER},
          {"wlfsrucR",
           {1, 31, "%1$s: 2512-039 The %2$s option is not compatible with any of the following options: %3$s.\n"},
           OptionConflict::THIS_AND_LIST,
           false,
           "-l, -s, -f, -c, -u, -w, -r, -R or -b"}}},
        {'s', {{"buxrfcwdR", kNotCompatible, OptionConflict::THIS_AND_EARLIER}}},
        {'b', {{"rfwdl", kNotCompatible, OptionConflict::THIS_AND_EARLIER}}},
        {'l', {{"rfwdb", kNotCompatible, OptionConflict::THIS_AND_EARLIER}}},
        {'r', {{"lsxfwdb", kNotCompatible, OptionConflict::THIS_AND_EARLIER}}},
        {'f', {{"lsxrwd", kNotCompatible, OptionConflict::THIS_AND_EARLIER}}},
        {'w', {{"lfsxrcRdb", kNotCompatible, OptionConflict::THIS_AND_EARLIER}}},
    },
    'j',
};

// qvq goes on without a configuration: it then says the central manager did not answer.
const CommandSpec kSpec = {.program = "qvq", .options = &kOptions, .goOnWithoutConfig = true};

// Holds one run of the command. The option methods only store what was asked for; the queries
// start from work(), after checkOptions() has brought the mode and listing type down to one value
// each. The object is used for a single command line, since its lists, totals and header flag are
// not cleared between runs.
class JobQuery : public Command {
 public:
  JobQuery() : Command(kSpec), stdout_(printers().main()) {}

 private:
  void usage() override;
  void extendedUsage() override;
  [[noreturn]] void incompatible(const char* a, const char* b, bool withUsage = true) {
    refuse(kNotCompatible, withUsage, a, b);
  }
  // Shorthand for refusals whose message is in set 14. The using-declaration below keeps the base
  // class overloads visible, which this declaration would otherwise hide; incompatible() needs one
  // of them. It does not return, so callers must free what they hold first.
  [[noreturn]] void refuse(int number, const char* text, bool withUsage, const char* arg = nullptr) {
    Command::refuse({14, number, text}, withUsage, arg);
  }
  using Command::refuse;
  // The central manager to ask: the master's record of the active one, else the first
  // configured.
  void prepare() override;
  void option(const OptionStep& step) override;
  void readClusters(char** cursor);
  void readJobList(char** cursor);
  // The names a list option gives (get reads them at the cursor) into out; none, or a list
  // get cannot read, is refused with the message number and text.
  void readNames(char** cursor, char** (*get)(char***, int*), int number, const char* text, std::vector<string>& out);
  void readHosts(char** cursor);
  void readUsers(char** cursor);
  void readClasses(char** cursor);
  void readReservations(char** cursor);
  void checkOptions() override;
  int work() override;
  // One round of the central-manager query; false when the central manager did not answer.
  bool centralManagerRound();
  // -s: the analysis of the named jobs and steps in this cluster (the driver ends the process
  // on its fatal errors).
  void analysis();
  // One round of -s -X: the local cluster's analysis, or the line saying another cluster's is
  // not built (false, with the return code set to 1).
  bool analysisRound();
  // The central-manager rounds: one, or one per cluster of -X.
  void clusterRounds();
  void scheddRounds();
  std::vector<ScheddRecord> createScheddRecords();
  int getActiveScheddList(std::vector<string>& names);
  // The job and step lists are passed in, not read from the members, because scheddRounds() gives
  // each schedd only the names it holds. A null pointer means the same as an empty list.
  void addSelection(QvQueryJobs& q, const std::vector<string>* jobs, const std::vector<string>* steps);
  void displayJobInfo(QvQueryJobs& q, Element* first, int count);
  // -w: the statistics of the named step on the named host, or of every selected running step
  // on its machines; nothing when the cluster does not enforce consumable resources.
  void workloadStatistics();
  void displayUsersJcf(Job* job);
  void summary(const QvqCounts& c);

  // The printer for the command's own output. Methods that switch the default printer for a query
  // must switch back to this one before they print.
  Printer& stdout_;
  // The interface's own explanations during a query: standard error with -D, else discarded.
  Printer& libraryPrinter() { return Command::libraryPrinter(debug_); }
  string activeCM_;
  // A set of QVQ_ flags while options are read, so that a mix of modes can be noticed. After
  // checkOptions() it holds exactly one flag and can be compared with ==.
  int displayMode_ = 0;
  // Collects LIST_ bits in the same way as displayMode_ and also ends up as one single value.
  int listingType_ = 0;
  bool debug_ = false;
  // Cleared by checkOptions() when a user, host, job, reservation or class option was given. It
  // only chooses the wording of the summary.
  bool queryAll_ = true;
  // True until the column headings are due. clusterRounds() sets it again for each cluster, while
  // scheddRounds() leaves it alone, so several schedds share one table under one heading.
  bool firstTrip_ = true;
  // The -f or -r categories, in the user's order.
  int categories_[kQvqCategoryCount] = {};
  int categoryCount_ = 0;
  std::vector<string> jobs_, steps_, hosts_, users_, classes_, reservations_, clusters_;
  string localClusterName_, clusterName_;  // the multicluster's name; the round's cluster
  // Running sum of what displayJobInfo() counted per reply. scheddRounds() uses it for the closing
  // summary and to decide whether anything was found at all.
  QvqCounts global_;
};

// Prints the short syntax line piece by piece, each piece being its own catalog message, and ends
// it with one newline. It selects the output printer itself, so it works whichever printer was the
// default before.
void JobQuery::usage() {
  Printer::setDefPrinter(stdout_);
  dprintfx(kMsgMask, 1, 39, "Usage: %1$s", "qvq");
  auto item = [](int set, int number, const char* text) {
    dprintfx(kMsgMask, 1, 40, " [");
    dprintfx(kMsgMask, set, number, "%s", text);
    dprintfx(kMsgMask, 1, 41, " ]");
  };
  item(1, 46, " -?");
  item(1, 44, " -H");
  item(1, 47, " -v");
  // The -x bracket is left open around the -d item, giving [ -x [ -d ] ], because -d is accepted
  // only together with -x.
  dprintfx(kMsgMask, 1, 40, " [");
  dprintfx(kMsgMask, 1, 48, " -x");
  item(1, 76, " -d");
  dprintfx(kMsgMask, 1, 41, " ]");
  item(1, 49, " -s");
  item(1, 51, " -l");
  item(1, 50, " -w");
  item(1, 187, " -X {cluster_list | all}");
  item(1, 52, " -j joblist | joblist");
  item(1, 53, " -u userlist");
  item(1, 54, " -h hostlist");
  item(1, 55, " -c classlist");
  // The -R item is written out by hand because its text comes from two messages in different sets,
  // which the helper cannot join.
  dprintfx(kMsgMask, 1, 40, " [");
  dprintfx(kMsgMask, 1, 89, " -R");
  dprintfx(kMsgMask, 42, 5, " reservationlist");
  dprintfx(kMsgMask, 1, 41, " ]");
  item(1, 56, " -f category_list");
  item(1, 57, " -r category_list");
  item(1, 75, " -b");
  dprintfx(D_ALWAYS | D_NOHEADER, "\n");
}

// Starts with the short usage, which also selects the output printer that the rest of this method
// relies on.
void JobQuery::extendedUsage() {
  usage();
  dprintfx(D_ALWAYS | D_NOHEADER, "\n");
  dprintfx(kMsgMask, 1, 58, "Options:");
  dprintfx(D_ALWAYS | D_NOHEADER, "\n");
  struct Help {
    int set, number;
    const char* text;
  } help[] = {
      {1, 60, " -?  Provides a short usage message."},
      {1, 59, " -H  Provides extended help information."},
      {1, 108,
       " -v  Outputs the name of the command, release number, service level,\n     service level date, and operating "
       "system used to build the command."},
      {14, 428, " -x  Provides extended information about a selected job."},
      {14, 655,
       " -d  Displays the user-specified unfiltered job command\n     file keyword statements. You can only specify "
       "the -d flag\n     in combination with the -x flag."},
      {14, 429,
       " -s  Provides information on why a selected list of jobs remain in\n     the Hold, NotQueued, Idle or "
       "Deferred state."},
      {14, 430, " -l  Specifies that a long listing be generated for each job for\n     which status is requested."},
      {14, 445,
       " -w  Provides Norvo WLM CPU and real memory statistics\n     for running jobs only. This option only accepts "
       "a single hostname\n     and a single step id when used in conjunction with the -h flag."},
      {14, 666,
       " -X {cluster_list | all}\n     List of clusters (or all) where qvq is to be executed.\n     This option must "
       "come after the joblist if both are to be used."},
      {14, 431,
       " -j joblist | joblist\n     Is a blank-delimited list of jobs of the form host.jobid.stepid where:\n     "
       "host is the name of the machine the job was submitted from (the default\n     is the local machine), jobid is "
       "the number the submit command assigned,\n     stepid is the step of the job (the default is every step)."},
      {14, 432,
       " -u userlist\n     Is a blank-delimited list of users. With -h, only the jobs of these users\n     on the "
       "listed machines; alone, the users' jobs monitored by the local schedd host."},
      {14, 433,
       " -h hostlist\n     Is a blank-delimited list of machines. Without -s, all jobs monitored on\n     them; with "
       "-s, the machines considered for the idle explanation; with -u,\n     narrowed to those users."},
      {14, 434, " -c classlist\n     Is a blank-delimited list of classes. Ignored with -s; narrowed by -h."},
      {14, 618,
       " -R reservationlist\n     Is a blank-delimited list of reservations of the form [host.]rid[.r] where:\n     "
       "host is the schedd machine of the reservation (the default is the local\n     machine), rid is the "
       "reservation number (required) and r is an optional marker."},
      {14, 435,
       " -f category_list\n     Specifies a formatted listing of the categories in the list, each\n     preceded by a "
       "percent sign."},
      {14, 436,
       " -r category_list\n     Specifies a raw listing of the same categories as -f.\n     Note: -f, -r and -l "
       "exclude each other."},
      {14, 705,
       " -b\n     Provides a summary listing of the jobs with jobtype=gridframe with\n     Gridframe information. "
       "Note: -f, -r, -w, -d and -l exclude -b."},
  };
  for (const Help& h : help) {
    dprintfx(kMsgMask, h.set, h.number, "%s", h.text);
    dprintfx(D_ALWAYS | D_NOHEADER, "\n\n");
  }
}

// Chooses the central manager to ask. The record in the log directory wins over the configured
// list, whose first entry is only the fallback. Without a configuration the method returns at once
// and the name stays empty.
void JobQuery::prepare() {
  if (!haveConfig()) return;
  ConfigSet* cfg = ConfigSet::acquireCurrent();
  string fallback;
  // The name is copied into a string of its own because the configuration is released on the next
  // line, before the name is used.
  if (!cfg->cluster().central_manager_list().empty()) fallback = cfg->cluster().central_manager_list()[0];
  cfg->rel_ref(__PRETTY_FUNCTION__);
  string logDir;
  // The machine's own log directory comes first; the cast gives null when there is no such machine
  // record, and the configured LOG value then stands in. If both are empty, no record is read.
  if (auto* me = dynamic_cast<QvMachine*>(Machine::find_machine(OfficialHostname().c_str()))) logDir = me->logDir();
  if (logDir.length() == 0) logDir = configValue("LOG");
  char* rec = logDir.length() > 0 ? ReadCmRec(logDir.c_str()) : nullptr;
  if (rec != nullptr) {
    activeCM_ = rec;
    activeCM_.strip();
    free(rec);
  }
  // Tested after strip(), so a record that is empty once stripped falls back to the configured
  // manager just as a missing record does.
  if (activeCM_.length() == 0) activeCM_ = fallback;
}

// Stores one option from the command line. The cursor is a local copy of the word pointer, so
// advancing it while a list is read does not change the step the caller passed.
void JobQuery::option(const OptionStep& step) {
  char** cursor = step.words;
  switch (step.letter) {
    case 'D': debug_ = true; break;
    case 'X': readClusters(cursor); break;
    case 'j': readJobList(cursor); break;
    case 'h': readHosts(cursor); break;
    case 'u': readUsers(cursor); break;
    case 'c': readClasses(cursor); break;
    case 'R': readReservations(cursor); break;
    // Mode and listing flags are OR-ed in, not assigned, so that two different ones leave a
    // combined value which checkOptions() can recognise.
    case 'x': displayMode_ |= QVQ_EXTENDED; break;
    case 'd': listingType_ |= LIST_JCF; break;
    case 's': displayMode_ |= QVQ_ANALYSIS; break;
    case 'b': displayMode_ |= QVQ_GRIDFRAME_MODE; break;
    case 'l': listingType_ |= LIST_LONG; break;
    case 'r':
    case 'f':
      listingType_ |= step.letter == 'r' ? LIST_RAW : LIST_FORMATTED;
      // -r and -f share one category array, whose size is passed as the limit. A reading error and
      // an empty list are refused alike, so the display code has at least one category to work
      // with.
      if (GetUserFormatList(&cursor, categories_, kQvqCategoryCount, &categoryCount_) < 0 || categoryCount_ == 0)
        refuse(330, "%1$s: 2512-271 An error was detected while processing the parameters of the -r or -f option.\n",
               false);
      break;
    case 'w': displayMode_ = QVQ_WLMSTAT; break;
    default: usageExit(1);
  }
}

// Reads the cluster names of -X and makes sure there is a multicluster to send them to. The
// cluster pointer borrows from the configuration, so it is used only before that is released. The
// multicluster is fetched just to learn that it exists, and its reference is given back at once.
void JobQuery::readClusters(char** cursor) {
  ConfigSet* cfg = ConfigSet::acquireCurrent();
  const QvCluster* cl = cfg != nullptr ? &cfg->cluster() : nullptr;
  if (cursor != nullptr) GetClusters(&cursor, cl, clusters_);
  QvMCluster* mc = cl != nullptr && cl->multicluster() ? cl->getMCluster() : nullptr;
  if (cfg != nullptr) cfg->rel_ref(__PRETTY_FUNCTION__);
  if (mc == nullptr) {
    dprintfx(kMsgMask, 15, 137, "%1$s: No multicluster environment found.\n", MyName.c_str());
    // Having no multicluster is reported but not treated as an error: the command ends with status
    // 0.
    finish(0);
  }
  mc->rel_ref(__PRETTY_FUNCTION__);
}

// Reads the job list in two stages: the words are parsed into PROC_ID entries, and these are then
// split into step names and job names. The two kinds are stored apart because addSelection() sends
// them as different request types.
void JobQuery::readJobList(char** cursor) {
  PROC_ID* procs = nullptr;
  int n = 0, sn = 0, jn = 0;
  char** sl = nullptr;
  char** jl = nullptr;
  // The order matters: the split runs only if parsing succeeded and gave at least one entry. The
  // parsed entries are freed right after it, whatever the outcome.
  bool ok = cursor != nullptr && GetProcs2(&cursor, &procs, &n) == 1 && n > 0 &&
            CreateSteplistJoblist2(&sl, &jl, procs, &sn, &jn) == 1 && (sn > 0 || jn > 0);
  FreeProcs(procs);
  if (!ok) {
    // Either list may have been made before the failure, so both are released here; refuse() does
    // not return.
    FreeStrings(sl);
    FreeStrings(jl);
    refuse(334, "%1$s: 2512-275 An error was detected while processing the list of job names.\n", false);
  }
  steps_ = fromList(sl);
  jobs_ = fromList(jl);
  FreeStrings(sl);
  FreeStrings(jl);
}

void JobQuery::readNames(char** cursor, char** (*get)(char***, int*), int number, const char* text,
                         std::vector<string>& out) {
  int n = 0;
  char** l = get(&cursor, &n);
  // A null result and a list of no names are treated the same. The list is freed before refuse(),
  // which does not return, and out is left unchanged in that case.
  if (l == nullptr || n == 0) {
    FreeStrings(l);
    refuse(number, text, false);
  }
  out = fromList(l);
  FreeStrings(l);
}

void JobQuery::readHosts(char** cursor) {
  readNames(cursor, GetHosts2, 321,
            "%1$s: 2512-262 Encountered one or more errors while processing the list of host names.\n", hosts_);
}

void JobQuery::readUsers(char** cursor) {
  readNames(cursor, GetStrings2, 322,
            "%1$s: 2512-263 Encountered one or more errors while processing the list of user names.\n", users_);
}

void JobQuery::readClasses(char** cursor) {
  readNames(cursor, GetStrings2, 325,
            "%1$s: 2512-266 Encountered one or more errors while processing the list of class names.\n", classes_);
}

// Brings each reservation name to its full form and keeps them only if all of them succeed. It
// does not go through readNames() because each word needs this conversion and, with -D, is shown
// before and after it.
void JobQuery::readReservations(char** cursor) {
  int n = 0;
  char** l = GetStrings2(&cursor, &n);
  std::vector<string> ids;
  bool failed = false;
  for (char** p = l; p != nullptr && *p != nullptr; p++) {
    string id(*p);
    if (debug_) dprintfx(D_ALWAYS | D_NOHEADER, "relist[%d]=%s ", static_cast<int>(p - l), *p);
    // formFullRid() works on the string in place. The loop goes on after a bad name, so the debug
    // output covers the whole list.
    if (formFullRid(id) < 0)
      failed = true;
    else
      ids.push_back(id);
    if (debug_) dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", id.c_str());
  }
  FreeStrings(l);
  // One bad name spoils the list: with three names and the second one bad, two were collected, but
  // they are dropped here and the empty list is refused below. A list with no words ends the same
  // way.
  if (failed) ids.clear();
  if (ids.empty())
    refuse(626, "%1$s: 2512-252 Encountered one or more errors while processing the list of reservation IDs.\n", false);
  reservations_ = ids;
}

// Checks rules that need the whole command line, after the option table has dealt with pairs and
// their order. It also settles the values that work() and the display methods depend on, so it
// must run before them.
void JobQuery::checkOptions() {
  if (seen('X') || !clusters_.empty()) {
    if (seen('x') || seen('w')) incompatible("-X", "-x or -w", false);
  }
  if (seen('u') || seen('h') || seen('j') || seen('R') || seen('c')) queryAll_ = false;
  if (seen('d') && !seen('x')) {
    dprintfx(kMsgMask, 14, 685, "%1$s: 2512-416 The %2$s option must be specified with the %3$s option.\n",
             MyName.c_str(), "-d", "-x");
    finish(1);
  }
  // The mode default has to come first because the listing default depends on it: a plain query
  // gets the standard table, while -s alone gets LIST_LONG.
  if (displayMode_ == 0) displayMode_ = QVQ_NORMAL;
  if (listingType_ == 0) listingType_ = displayMode_ == QVQ_ANALYSIS ? LIST_LONG : LIST_STANDARD;
  static const int modes[] = {1, 2, 4, 8, 64, 128};
  static const int types[] = {1, 2, 4, 8, 64};
  bool modeOk = false, typeOk = false;
  for (int m : modes) modeOk = modeOk || m == displayMode_;
  for (int t : types) typeOk = typeOk || t == listingType_;
  // Only a single flag passes. For example, LIST_LONG with LIST_FORMATTED gives 1 | 4 = 5, which
  // is not in the list, so a mix that got past the option table ends here instead of being taken
  // for one of the two.
  if (!modeOk || !typeOk) InternalErrors();
  if (seen('s') && !seen('j'))
    refuse(319, "%1$s: 2512-255 A job list must be specified if the -s option is used.\n", true);
  // With -s the hosts feed the analysis, and with -w they name the machine to ask. In the other
  // modes a job list decides the selection by itself and the hosts would be silently ignored.
  if (seen('h') && seen('j') && !seen('s') && !seen('w'))
    refuse(336,
           "%1$s: 2512-277 The -h option is compatible with a job list only when the -s option is also specified.\n",
           true);
  // This pair is meant for one step on one machine. The checks leave at most one host and one step
  // name and no whole-job names, which is what workloadStatistics() expects when it passes the
  // lists on.
  if (seen('w') && seen('h')) {
    if (!seen('j'))
      refuse(446, "%1$s: 2512-278 A step id must be specified when the -w and -h options are specified.\n", true);
    if (hosts_.size() > 1) refuse(447, "%1$s: 2512-279 The -w option only supports a single hostname.\n", true);
    if (!jobs_.empty())
      refuse(446, "%1$s: 2512-278 A step id must be specified when the -w and -h options are specified.\n", true);
    if (steps_.size() > 1)
      refuse(448, "%1$s: 2512-280 The combination of -w and -h only supports a single step id.\n", true);
  }
  if (seen('s') && steps_.empty() && jobs_.empty())
    refuse(576, "%1$s: 2512-424 A list of job names or step names must be specified when the -s option is specified.\n",
           true);

  // Rounds of a multicluster go by its name: the local round is the one named after it.
  ConfigSet* cfg = ConfigSet::acquireCurrent();
  // Without a configuration or a multicluster the local name stays empty. The round's name is then
  // empty too, the two compare equal, and the query is treated as local.
  if (cfg != nullptr) {
    QvMCluster* mc = cfg->cluster().multicluster() ? cfg->cluster().getMCluster() : nullptr;
    if (mc != nullptr) {
      localClusterName_ = mc->name();
      mc->rel_ref(__PRETTY_FUNCTION__);
    }
    cfg->rel_ref(__PRETTY_FUNCTION__);
  }
  clusterName_ = localClusterName_;
}

// The numbers are the same in both branches. The text says "in queue" when everything was asked
// for and "in query" when a selection narrowed the result.
void JobQuery::summary(const QvqCounts& c) {
  if (queryAll_)
    dprintfx(kMsgMask, 14, 506,
             "%1$d job step(s) in queue, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d preempted\n",
             c.total, c.waiting, c.pending, c.running, c.held, c.preempted);
  else
    dprintfx(kMsgMask, 14, 590,
             "%1$d job step(s) in query, %2$d waiting, %3$d pending, %4$d running, %5$d held, %6$d preempted\n",
             c.total, c.waiting, c.pending, c.running, c.held, c.preempted);
}

void JobQuery::displayUsersJcf(Job* job) {
  if (job->jcf.length() > 0) {
    dprintfx(kMsgMask, 14, 684, "================== Job %1$s ==================\n", job->id().c_str());
    dprintfx(kMsgMask, 14, 403, "%1$s", job->jcf.c_str());
  } else {
    dprintfx(kMsgMask, 14, 3, kNoStatus, MyName.c_str());
  }
}

// Prints one reply and adds its counts to the global ones. The first element comes from getObjs()
// and the rest from the same query object, so q must stay alive and must not be reused until this
// returns. Both the count and a null element end the loop.
void JobQuery::displayJobInfo(QvQueryJobs& q, Element* first, int count) {
  QvqCounts here;
  Element* e = first;
  for (int n = 0; n < count && e != nullptr; n++, e = q.nextObj()) {
    Job* job = dynamic_cast<Job*>(e);
    // An element that is not a job is passed over, though it still uses up one of the count.
    if (job == nullptr) continue;
    if (listingType_ == LIST_JCF) {
      // In this listing the total counts jobs, not steps. It is still needed: scheddRounds() takes
      // a total above zero as proof that something was shown.
      here.total++;
      displayUsersJcf(job);
      continue;
    }
    QVQ_JOB* tree = Create_QVQ_JOB(job);
    for (int i = 0; i < tree->step_count && tree->steps[i] != nullptr; i++) {
      QVQ_STEP* s = tree->steps[i];
      // Headings wait for the first step, so a reply whose jobs have no steps prints none. The
      // flag is cleared before the branches, which keeps the password check to once per table as
      // well.
      if (firstTrip_) {
        firstTrip_ = false;
        if (listingType_ == LIST_LONG) {
          // The long listing names its reader: a caller the password file does not know
          // gets nothing.
          if (!callerHasPasswordEntry()) {
            dprintfx(kMsgMask, 2, 77, "%1$s: 2512-122 Unable to get passwd entry for uid \"%2$d\"\n", MyName.c_str(),
                     static_cast<int>(getuid()));
            finish(1);
          }
        } else if (listingType_ == LIST_FORMATTED) {
          // Calls 1 and 2 print the heading lines and need no step, hence the null pointer; call 4
          // further down prints a step's row. The raw listing has no headings.
          Display_F_Format(1, nullptr, categories_, categoryCount_);
          Display_F_Format(2, nullptr, categories_, categoryCount_);
        } else if (listingType_ != LIST_RAW) {
          DisplayStepStandard(1, nullptr, displayMode_);
          DisplayStepStandard(2, nullptr, displayMode_);
        }
      }
      if (s->state > STATE_RESUME_PENDING) {
        if (debug_)
          dprintfx(D_ALWAYS | D_NOHEADER, "Status of job step %s.%d.%d can not be determined. Status = %d\n",
                   s->schedd_host, s->job_number, s->step_number, s->state);
        // Skipped steps are neither listed nor counted, and they are mentioned only with -D. The
        // heading may already have been printed for one of them.
        continue;
      }
      // The result is not used: a step in a state without a tally is still listed below, so the
      // table can hold more rows than the summary counts.
      countStep(s->state, s->flags, here);
      if (listingType_ == LIST_LONG)
        DisplayStepLong(4, s, displayMode_, job);
      else if (listingType_ == LIST_FORMATTED)
        Display_F_Format(4, s, categories_, categoryCount_);
      else if (listingType_ == LIST_RAW)
        Display_R_Format(s, categories_, categoryCount_);
      else
        DisplayStepStandard(4, s, displayMode_);
    }
    // The two calls belong together: the first releases what the tree holds, the second the tree
    // object itself. The tree has to last until the display calls above are done.
    Free_QVQ_JOB(tree);
    delete tree;
  }
  if (!query_status_lines.empty()) DisplayQueryStatusLines();
  global_.add(here);
  // The raw listing gets no summary line. For the extended listing there is one reply per schedd,
  // so scheddRounds() prints a single summary at the end instead of one after each reply.
  if (listingType_ != LIST_RAW && displayMode_ != QVQ_EXTENDED) {
    NewLine();
    summary(here);
  }
}

void JobQuery::workloadStatistics() {
  // Stays false when no configuration can be had, so that case gives the same message as a cluster
  // without enforcement.
  bool enforced = false;
  if (ConfigSet* cfg = ConfigSet::acquireCurrent()) {
    enforced = cfg->cluster().wlm_active();
    cfg->rel_ref(__PRETTY_FUNCTION__);
  }
  if (!enforced) {
    dprintfx(D_ALWAYS | D_NOHEADER, "%s: Consumable resources are not being enforced for this cluster.\n",
             MyName.c_str());
    return;
  }
  // With -h, the named host and step are passed on directly and no job query is made. Otherwise
  // the usual selection goes to the central manager and the jobs it matches are worked through.
  if (seen('h')) {
    if (!steps_.empty()) ProcessWlmStat(hosts_, steps_, libraryPrinter());
    return;
  }
  QvQueryJobs q;
  addSelection(q, &jobs_, &steps_);
  ProcessJobsForWlmStat(&q, activeCM_.c_str(), libraryPrinter());
}

// Turns the stored lists into requests on q. Job and step names win outright: when there are any,
// the other lists are not sent. Otherwise the host, user, class and reservation lists are each
// added if filled, and with none of them the request is for all jobs.
void JobQuery::addSelection(QvQueryJobs& q, const std::vector<string>* jobs, const std::vector<string>* steps) {
  auto add = [&q](int flag, const std::vector<string>& v) {
    char** l = toList(v);
    int rc = q.setRequest(flag, l, 0, 0);
    FreeStrings(l);
    // A request the query object refuses is taken for an internal error, not a user mistake, since
    // the options were checked earlier.
    if (rc < 0) InternalErrors();
  };
  if ((jobs != nullptr && !jobs->empty()) || (steps != nullptr && !steps->empty())) {
    if (jobs != nullptr && !jobs->empty()) add(QUERY_JOBID, *jobs);
    if (steps != nullptr && !steps->empty()) add(QUERY_STEPID, *steps);
    return;
  }
  bool any = false;
  // In the extended listing the hosts say which schedds to ask, as createScheddRecords() does with
  // them, so they are not sent as a filter. With -x -h and nothing else, each schedd listed is
  // therefore asked for all its jobs.
  if (!hosts_.empty() && displayMode_ != QVQ_EXTENDED) {
    add(QUERY_HOST, hosts_);
    any = true;
  }
  if (!users_.empty()) {
    add(QUERY_USER, users_);
    any = true;
  }
  if (!classes_.empty()) {
    add(QUERY_CLASS, classes_);
    any = true;
  }
  if (!reservations_.empty()) {
    add(QUERY_RESERVATION_ID, reservations_);
    any = true;
  }
  if (!any && q.setRequest(QUERY_ALL, nullptr, 0, 0) < 0) InternalErrors();
}

bool JobQuery::centralManagerRound() {
  QvQueryJobs q;
  addSelection(q, &jobs_, &steps_);
  // The tables keep only what they asked for, whatever the daemon sends.
  if (listingType_ == LIST_STANDARD) {
    q.specificationVector() = standardListingFields();
    q.setReceiveFilter(standardListingFields());
  }
  int count = 0, err = 0;
  // The default printer is swapped only around the query, so the interface's own messages go to
  // the library printer. It is put back before the result is examined, because the error texts
  // below must reach the user.
  Printer::setDefPrinter(libraryPrinter());
  Element* first = q.getObjs(QUERY_CM, activeCM_.c_str(), &count, &err);
  Printer::setDefPrinter(stdout_);
  // Three signs together mean failure: no element, a negative code, and a code other than
  // QUERY_NOTHING. The last one means the daemon answered but had no matching jobs, which is
  // handled below as a normal result.
  if (first == nullptr && err < 0 && err != QUERY_NOTHING) {
    // What the other side (or the road to it) said comes first.
    if (q.remoteText().length() > 0) dprintfx(D_ALWAYS | D_NOHEADER, "%s", q.remoteText().c_str());
    // A local round names the host that was asked. For another cluster that host name would
    // mislead, so the message names the cluster.
    if (!seen('X') || clusterName_ == localClusterName_)
      dprintfx(kMsgMask, 15, 112,
               "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
               MyName.c_str(), kNegotiator, activeCM_.c_str());
    else
      dprintfx(kMsgMask, 15, 154,
               "%1$s: 2512-304 An error occurred while receiving data from the %2$s daemon in cluster %3$s.\n",
               MyName.c_str(), kNegotiator, clusterName_.c_str());
    set_rc(1);
    return false;
  }
  if (first == nullptr || count == 0) {
    dprintfx(kMsgMask, 14, 3, kNoStatus, MyName.c_str());
    // An empty answer is still an answer: true lets clusterRounds() print its separating lines,
    // and the return code is untouched.
    return true;
  }
  displayJobInfo(q, first, count);
  return true;
}

// The loop runs at least once, so a query without -X makes one local round. With two clusters, the
// first pass leaves index at 1 and more true, and the second leaves index at 2 and more false,
// which ends it.
void JobQuery::clusterRounds() {
  size_t index = 0;
  for (bool more = true; more;) {
    // Each cluster gets its own table, so the headings are due again.
    firstTrip_ = true;
    // A list inherited from the caller's environment plays no part; a round of -X names its
    // cluster, and the interface sends the round's queries to that cluster.
    setenv("QV_CLUSTER_LIST", "", 1);
    if (index < clusters_.size()) {
      clusterName_ = clusters_[index++];
      setenv("QV_CLUSTER_LIST", clusterName_.c_str(), 1);
    }
    // Worked out before the round is run, because the continue below jumps straight to the loop
    // test and needs the new value to stop after a failed last cluster.
    more = index < clusters_.size();
    if (seen('X'))
      dprintfx(kMsgMask, 1, 124, "=================== Cluster %1$s ====================================\n\n",
               clusterName_.c_str());
    // A failed round goes on to the next one at once, without the separating lines.
    if (seen('s') ? !analysisRound() : !centralManagerRound()) continue;
    if (more) dprintfx(D_ALWAYS | D_NOHEADER, "\n\n");
  }
}

// Asks the central manager for all machines and collects the names of those with a schedd to
// query. It returns the number found, or -1 when there was nothing to report; the caller treats
// both zero and -1 as no status. A failed query ends the command, since without the names there is
// nobody to ask.
int JobQuery::getActiveScheddList(std::vector<string>& names) {
  QvQueryMachines q;
  int rc = q.setRequest(QUERY_ALL, nullptr, 0, 0);
  if (rc < 0) {
    if (debug_) dprintfx(D_ALWAYS | D_NOHEADER, "QvQueryMachines::setRequest() failed. error code = %d\n", rc);
    InternalErrors();
  }
  int count = 0, err = 0;
  Printer::setDefPrinter(libraryPrinter());
  Element* e = q.getObjs(QUERY_CM, activeCM_.c_str(), &count, &err);
  Printer::setDefPrinter(stdout_);
  if (e == nullptr && err < 0 && err != QUERY_NOTHING) {
    dprintfx(kMsgMask, 15, 112,
             "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
             MyName.c_str(), kNegotiator, activeCM_.c_str());
    finish(1);
  }
  if (err == QUERY_NOTHING) return -1;
  for (int n = 0; n < count && e != nullptr; n++, e = q.nextObj()) {
    auto* m = dynamic_cast<QvMachine*>(e);
    // Machines whose schedd state is 7 are left out, as are elements that are not machines.
    if (m != nullptr && m->scheddState() != 7) names.push_back(m->name());
  }
  return static_cast<int>(names.size());
}

// Works out which schedds to ask and for what. Named jobs and steps are grouped by the schedd that
// holds them, so each gets one query with only its own names. Without names there is one record
// per host, with empty lists.
std::vector<ScheddRecord> JobQuery::createScheddRecords() {
  std::vector<ScheddRecord> records;
  if (!jobs_.empty() || !steps_.empty()) {
    // Where each named job lives, from the central manager.
    QvQueryJobs where;
    where.setTransaction(tx::QueryJobSchedd);
    // The central manager gets the full list of names in one query; only the job identifiers and
    // schedd hosts are kept from the reply.
    addSelection(where, &jobs_, &steps_);
    int count = 0, err = 0;
    Printer::setDefPrinter(libraryPrinter());
    Element* e = where.getObjs(QUERY_CM, nullptr, &count, &err);
    Printer::setDefPrinter(stdout_);
    if (e == nullptr && err < 0 && err != QUERY_NOTHING) {
      dprintfx(kMsgMask, 15, 112,
               "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
               MyName.c_str(), kNegotiator, activeCM_.c_str());
      finish(1);
    }
    std::vector<std::pair<string, string>> found;  // job identifier, schedd host
    for (int n = 0; n < count && e != nullptr; n++, e = where.nextObj())
      if (auto* j = dynamic_cast<Job*>(e)) found.push_back({j->id(), j->scheddHost()});
    // Finds the record of a host or adds one. The reference points into the vector and lasts only
    // until the next record is added, so it is used in the same statement and not kept.
    auto recordOf = [&records](const string& host) -> ScheddRecord& {
      for (ScheddRecord& r : records)
        if (r.host == host) return r;
      records.push_back(ScheddRecord{host, {}, {}});
      return records.back();
    };
    // Gives null for a job the central manager did not report. The pointer leads into found, which
    // no longer changes once the loop above has filled it.
    auto hostOf = [&found](const string& id) -> const string* {
      for (auto& f : found)
        if (f.first == id) return &f.second;
      return nullptr;
    };
    // A job with no known schedd gets no record and is dropped without a message. If that happens
    // to all of them, the result is empty and scheddRounds() reports that there is no status.
    for (const string& w : jobs_)
      if (const string* h = hostOf(w)) recordOf(*h).jobs.push_back(w);
    for (const string& w : steps_) {
      // Replies are keyed by job, so the part after the last dot is cut off to look a step up:
      // hostA.12.0 is searched as hostA.12. The full step name is what goes into the record. A
      // name without a dot is used whole.
      const char* dot = strrchr(w.c_str(), '.');
      string jobId = dot != nullptr ? string(w.c_str(), static_cast<int>(dot - w.c_str())) : w;
      if (const string* h = hostOf(jobId)) recordOf(*h).steps.push_back(w);
    }
    return records;
  }
  std::vector<string> hosts = hosts_;
  // With no hosts to go by, the local machine is asked.
  if (hosts.empty()) hosts.push_back(OfficialHostname());
  for (const string& h : hosts) records.push_back(ScheddRecord{h, {}, {}});
  return records;
}

// Builds the extended listing from one query per schedd. The schedds are those holding the named
// jobs, those given with -h, or else those the central manager knows. The replies share one
// heading and one closing summary.
void JobQuery::scheddRounds() {
  // The jobs come from the schedds: the long listing shows what only they know.
  schedd_query = 1;
  std::vector<ScheddRecord> records;
  if (!jobs_.empty() || !steps_.empty()) {
    records = createScheddRecords();
  } else {
    if (hosts_.empty()) {
      std::vector<string> names;
      if (getActiveScheddList(names) <= 0) {
        dprintfx(kMsgMask, 14, 3, kNoStatus, MyName.c_str());
        finish(0);
      }
      // The names found stand in for a host list, so createScheddRecords() treats them like -h.
      // This does not narrow the query, because addSelection() leaves hosts out in extended mode.
      hosts_ = names;
    }
    records = createScheddRecords();
  }
  // A schedd that does not answer holds jobs nobody can list: it is named, the others are
  // still listed, and the command ends with status 1; "no job status" is said only when every
  // schedd asked answered.
  bool failed = false;
  for (const ScheddRecord& r : records) {
    QvQueryJobs q;
    // Uses the record's own names, not the members. When the record has none, the user, class and
    // reservation lists apply, so -x -u asks each schedd for those users' jobs only.
    addSelection(q, &r.jobs, &r.steps);
    // Only what the tables print travels. A schedd that reads no data filter sends every
    // attribute of its jobs, and the tables keep the same on receipt.
    if (listingType_ == LIST_STANDARD) {
      q.specificationVector() = scheddListingFields();
      q.setReceiveFilter(scheddListingFields());
    }
    Printer::setDefPrinter(libraryPrinter());
    int count = 0, err = 0;
    Element* first = q.getObjs(QUERY_SCHEDD, r.host.c_str(), &count, &err);
    Printer::setDefPrinter(stdout_);
    if (first == nullptr && err < 0 && err != QUERY_NOTHING) {
      dprintfx(kMsgMask, 15, 112,
               "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
               MyName.c_str(), kSchedd, r.host.c_str());
      set_rc(1);
      failed = true;
      continue;
    }
    if (first != nullptr && count > 0) displayJobInfo(q, first, count);
  }
  // The total covers all schedds that answered. The job command file listing has only counted
  // jobs, not states, so it gets no summary line.
  if (global_.total > 0) {
    if (listingType_ != LIST_JCF) {
      NewLine();
      summary(global_);
    }
  } else if (!failed) {
    dprintfx(kMsgMask, 14, 3, kNoStatus, MyName.c_str());
  }
}

// The driver takes the central manager and the hosts from globals, so these are set before the
// call. The name arrays belong to this method and are freed after it; an empty list is passed as a
// null pointer with a count of zero.
void JobQuery::analysis() {
  qvq_active_cm = activeCM_;
  qvq_host_list = hosts_;
  char** jl = toList(jobs_);
  char** sl = toList(steps_);
  Process_QVQDS_Query(jl, static_cast<int>(jobs_.size()), sl, static_cast<int>(steps_.size()));
  FreeStrings(jl);
  FreeStrings(sl);
}

bool JobQuery::analysisRound() {
  if (clusterName_ == localClusterName_) {
    // The local cluster's analysis is made here, by the same driver its schedd would run.
    setenv("QV_CLUSTER_LIST", "", 1);
    analysis();
    return true;
  }
  // Another cluster's analysis is made there, by its inbound schedd running qvq -s as the
  // mapped user; its text comes back whole.
  QvQueryJobs q;
  if (q.setRequest(QUERY_REMOTE_ANALYSIS, nullptr, 0, 0) < 0) InternalErrors();
  // checkOptions() refuses -s without names, so this adds job or step names to the analysis
  // request and does not fall through to asking for all jobs.
  addSelection(q, &jobs_, &steps_);
  int count = 0, err = 0;
  Printer::setDefPrinter(libraryPrinter());
  // The returned element is ignored: the answer to this request is the text and result code kept
  // in the query object.
  q.getObjs(QUERY_CM, nullptr, &count, &err);
  Printer::setDefPrinter(stdout_);
  if (q.remoteText().length() > 0) dprintfx(D_ALWAYS | D_NOHEADER, "%s", q.remoteText().c_str());
  // Success needs both sides to be well: the query itself must not have failed, and the remote
  // command's own result must not be negative. A reply of nothing also counts as done.
  if (err == QUERY_NOTHING || (err >= 0 && q.remoteResult() >= 0)) return true;
  // The general message appears only when the other side sent no text; otherwise its explanation
  // has already been printed above.
  if (q.remoteText().length() == 0)
    dprintfx(kMsgMask, 15, 154,
             "%1$s: 2512-304 An error occurred while receiving data from the %2$s daemon in cluster %3$s.\n",
             MyName.c_str(), kSchedd, clusterName_.c_str());
  set_rc(1);
  return false;
}

// Picks the path from the settled mode. The plain -s test comes first, so the last listing branch
// sees the analysis mode only together with -X. The result is the code left by set_rc(), so a
// failed round makes the command fail even when later rounds succeed.
int JobQuery::work() {
  // Clears any inherited cluster list before the first query, so paths that do not go through
  // clusterRounds() stay in the local cluster as well.
  setenv("QV_CLUSTER_LIST", "", 1);
  if (seen('s') && !seen('X'))
    analysis();
  else if (displayMode_ == QVQ_EXTENDED)
    scheddRounds();
  else if (displayMode_ == QVQ_WLMSTAT)
    workloadStatistics();
  // The analysis with -X goes round the clusters: the local one is analysed here.
  else if (displayMode_ == QVQ_NORMAL || displayMode_ == QVQ_GRIDFRAME_MODE || (seen('s') && seen('X')))
    clusterRounds();
  else
    InternalErrors();
  return get_rc();
}

}  // namespace

// Gives code outside the unnamed namespace read access to the option table, which is a constant
// with static lifetime, so the reference stays valid.
const OptionTable& qvqOptionTable() { return kOptions; }

// The inherited main() drives the run through the methods JobQuery overrides. The command object
// lives on the stack for just this call.
int qvqMain(int argc, char** argv) {
  JobQuery q;
  return q.main(argc, argv);
}
