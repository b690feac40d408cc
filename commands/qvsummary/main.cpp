// qvsummary: accounting summary reports from job history files. The options become the
// report, section and filter arguments of the library's summary routine, which reads each
// file in turn; the tables follow once all are read.
#include <strings.h>

#include <cstring>
#include <vector>

#include "commands/lib/CmdHelpers.h"
#include "commands/lib/CommandFrame.h"
#include "qvapi/api/Summary.h"
#include "qvapi/base/hostname.h"
#include "qvapi/base/timetext.h"
#include "qvapi/log/dprintf.h"

namespace {

// The date options take their words as a list: "<date> [to <date>]", and the words after
// those belong to the file list.
const OptionTable kOptions = {"?Hvxlg:G:u:c:a:j:r:d:e^s^", {}};
const CommandSpec kSpec = {.program = "qvsummary", .options = &kOptions, .versionOs = kOsText};

constexpr int kWidth = 210;
constexpr int kDomainMax = 64;

constexpr const char* kUsage =
    "%1$s: Usage: qvsummary [-?] [-H] [-v] [-x] [-l] [-s <MM/DD/YYYY> to <MM/DD/YYYY>] [-e <MM/DD/YYYY> to "
    "<MM/DD/YYYY>] [-g <group>] [-G <unixgroup>] [-a <allocated>] [-r <report>] [-j <jobname>] [-d <section>] [-c "
    "<class>] [-u <user>] [<filelist>]\n";
constexpr const char* kDateNote = "Date can be specified as MM/DD/YYYY or as MM/DD/YY.\n";
constexpr const char* kOptionHelp =
    "  -?   Provides a short usage message.\n"
    "  -H   Provides extended help information.\n"
    "  -v   Outputs the name of the command, release number, service level,\n"
    "       service level date, and operating system used to build the command.\n"
    "  -x   Provides extended information (adds the wall clock totals).\n"
    "  -l   Provides the long form of output: one block per job.\n"
    "  -s   Selects the jobs queued within the range of dates.\n"
    "  -e   Selects the jobs completed within the range of dates.\n"
    "  -g   Selects the jobs of this Qorvane group.\n"
    "  -G   Selects the jobs of this UNIX group.\n"
    "  -a   Selects the jobs that ran on this host.\n"
    "  -r   Adds a report: all, resource, throughput, avgthroughput, minthroughput,\n"
    "       maxthroughput, numeric.\n"
    "  -j   Selects this job (host.jobid).\n"
    "  -d   Adds a section: all, user, group, class, account, unixgroup, day, week,\n"
    "       month, jobid, jobname, allocated.\n"
    "  -c   Selects the jobs of this class.\n"
    "  -u   Selects the jobs of this user.\n"
    "  filelist  The history files to read. The default is the local history\n"
    "       file; qvacctmrg combines the history files of several schedd machines\n"
    "       into one.\n";

// One word of an option and the bits it stands for; a word such as "all" carries several bits at
// once.
struct Word {
  const char* text;
  int bits;
};
// "throughput" is the sum of its three kinds, 4 + 8 + 16 = 28, and "all" adds numeric and resource
// to that: 28 + 1 + 2 = 31.
constexpr Word kReports[] = {{"all", 31},           {"resource", 2},      {"throughput", 28}, {"avgthroughput", 4},
                             {"minthroughput", 16}, {"maxthroughput", 8}, {"numeric", 1}};
// Eleven single bits from 1 to 1024; "all" is their sum, 2047, so a new section needs its own bit
// and a larger "all".
constexpr Word kSections[] = {{"all", 2047},  {"user", 1},       {"group", 2},     {"class", 4},
                              {"account", 8}, {"unixgroup", 16}, {"day", 32},      {"week", 64},
                              {"month", 128}, {"jobid", 256},    {"jobname", 512}, {"allocated", 1024}};

// The bits of a word of the table, -1 for none.
template <size_t N>
int bitsOf(const Word (&table)[N], const char* word) {
  // Case is ignored, so "AvgThroughput" finds the bits 4. No entry has the value 0 or less, which
  // leaves -1 free to mean an unknown word.
  for (const Word& w : table)
    if (strcasecmp(w.text, word) == 0) return w.bits;
  return -1;
}

// Collects the options into fields first and reads history only in work(), so a filter applies to
// every file wherever it stands on the command line.
class Summary : public Command {
 public:
  Summary() : Command(kSpec) {}

 private:
  void usage() override {
    say({16, 8, kUsage});
    say({16, 10, kDateNote});
  }
  void extendedUsage() override {
    say({16, 8, kUsage});
    // The empty argument leaves just the newline: one blank line between the usage and the option
    // list.
    dprintfx(kMsgMask, 15, 6, "%1$s\n", "");
    say({16, 9, kOptionHelp});
    say({16, 10, kDateNote});
  }

  // Looks through all the arguments before any option is handled, so "-u ann -?x" prints the usage
  // with status 0. Only the first two characters count.
  void prepare() override {
    for (int i = 1; i < argc_; i++)
      if (std::strncmp(argv_[i], "-?", 2) == 0) usageExit(0);
  }

  // Null both for an option without a word list and for one whose list is empty.
  static const char* first(const OptionStep& o) { return o.words != nullptr ? o.words[0] : nullptr; }

  // One bound of a range: "all" is none (0), else a date at hh:mm:ss.
  time_t bound(const char* word, int hh, int mm, int ss) {
    // 0 later means that this side of the range is open.
    if (strcasecmp(word, "all") == 0) return 0;
    string date;
    // Two kinds of bad date end differently: a word that is not read as a date, such as "soon",
    // gives the usage, while "02/30/2006" gets past this step and is refused below by name.
    if (get_start_date(word, &date) != 0) usageExit(1);
    time_t t = time_cvt(date.c_str(), hh, mm, ss);
    if (t < 0)
      refuse({16, 80, "%1$s: 2512-125 Unable to convert \"%2$s = %3$s\" to a valid date/time format.\n"}, false, "date",
             word);
    return t;
  }

  // "<date> [to <date>]" from the option's words; the words after them are files.
  void range(char** words, time_t* from, time_t* to) {
    const CommandMessage missing = {16, 5, "%1$s: 2512-312 Missing date for -s or -e flag\n"};
    // The next line reads words[0], so this relies on refuse() ending the command rather than
    // returning.
    if (words == nullptr || words[0] == nullptr) refuse(missing, false);
    *from = bound(words[0], 0, 0, 0);
    char** rest = words + 1;
    // "to" must be in lower case, unlike "all". Without it the upper bound keeps its value, 0 by
    // default, so "-s 11/14/23" takes everything queued from that day on.
    if (*rest != nullptr && std::strcmp(*rest, "to") == 0) {
      if (rest[1] == nullptr) refuse(missing, false);
      *to = bound(rest[1], 23, 59, 59);
      rest += 2;
      // An open upper bound is not compared, as 0 would lie before any real start. One day given
      // twice passes, because it runs from 00:00:00 to 23:59:59.
      if (*to != 0 && *to < *from) refuse({16, 6, "%1$s: 2512-313 The date range specified is not valid.\n"}, false);
    }
    // In "-s 11/14/23 first second" both paths arrive here as words of the option; dropping them
    // would make the command read the default history instead.
    for (; *rest != nullptr; ++rest) files_.push_back(*rest);
  }

  void option(const OptionStep& o) override {
    // The checks below keep v from being null in the cases that assign it to a string or look it
    // up. -s and -e are not among those letters because range() has its own message for a missing
    // date.
    const char* v = first(o);
    // A value option given without its value is a usage fault.
    if (v == nullptr && std::strchr("gGucjard", o.letter) != nullptr) usageExit(1);
    switch (o.letter) {
      case 'x': detail_ = 3; break;
      case 'l': longForm_ = 1; break;
      case 'g': group_ = v; break;
      case 'G': unixGroup_ = v; break;
      case 'u': user_ = v; break;
      case 'c': class_ = v; break;
      case 'j': jobId_ = v; break;
      case 'a': {
        allocated_ = v;
        string domain = getDomain();
        // Keeps at most kDomainMax characters of the local domain before it is joined to the host
        // name.
        if (domain.length() > kDomainMax) domain = domain.substr(0, kDomainMax);
        // The host is handed on in two forms, as typed and with the local domain added: with the
        // domain example.org, "-a m1" gives "m1" and "m1.example.org".
        allocatedLong_ = string(v) + "." + domain;
        break;
      }
      case 'r': {
        int bits = bitsOf(kReports, v);
        if (bits < 0)
          refuse({16, 4,
                  "%1$s: 2512-311 %2$s is not a valid option for the -r flag.\nValid options are: all, resource, "
                  "throughput, avgthroughput,\n minthroughput, maxthroughput, numeric.\n"},
                 false, v);
        // Repeated options add up: "-r numeric -r avgthroughput" gives 1 | 4 = 5. The first one
        // also displaces the default report, which run() uses only while no bit is set.
        reports_ |= bits;
        break;
      }
      case 'd': {
        int bits = bitsOf(kSections, v);
        if (bits < 0)
          refuse({16, 7,
                  "%1$s: 2512-318 %2$s is not a valid option for the -d flag.\nValid options are: all, user, group, "
                  "class, account, unixgroup, day, week,\n month, jobid, jobname, allocated.\n"},
                 false, v);
        // Adds up like the reports; "-d class" alone gives 4 and so only the class section, not
        // the default four.
        sections_ |= bits;
        break;
      }
      case 's': range(o.words, &startFrom_, &startTo_); break;
      case 'e': range(o.words, &endFrom_, &endTo_); break;
      // Plain words join the same list that range() fills, so files are read in the order in which
      // they were met.
      case QvGetOpt::kOperands:
        for (char** w = o.words; w != nullptr && *w != nullptr; ++w) files_.push_back(*w);
        break;
      default: usageExit(1);
    }
  }

  int run(const char* file) {
    // The defaults are filled in here rather than in the fields, so that an option replaces them
    // instead of adding to them. 15 is 1 + 2 + 4 + 8: user, group, class and account.
    return qvsummary(file, format_job_long, detail_, group_.c_str(), unixGroup_.c_str(), user_.c_str(), class_.c_str(),
                     allocated_.c_str(), allocatedLong_.c_str(), jobId_.c_str(),
                     reports_ != 0 ? reports_ : SUMMARY_REPORT_RESOURCE, sections_ != 0 ? sections_ : 15, startFrom_,
                     startTo_, endFrom_, endTo_, kWidth, longForm_);
  }

  int work() override {
    if (files_.empty()) {
      // The empty name makes the routine read the history file of the configuration.
      if (run("") < 0) return 1;
    } else {
      // The first failure returns before display_lists, so totals of only some of the files are
      // not shown as if they were complete.
      for (const string& f : files_)
        if (run(f.c_str()) < 0) return 1;
    }
    // The long form has already printed its blocks while the files were read, so no tables follow.
    if (!longForm_) display_lists(stdout);
    fflush(stdout);
    return 0;
  }

  // 2 is the normal level; -x raises it to 3, which adds the wall clock totals.
  int detail_ = 2;
  int longForm_ = 0;
  int reports_ = 0;
  int sections_ = 0;
  // Empty while the option is not given. A repeated option replaces the earlier value, unlike -r
  // and -d, which add up.
  string group_, unixGroup_, user_, class_, allocated_, allocatedLong_, jobId_;
  // Bounds on the queue time (-s) and the completion time (-e); 0 leaves that side open.
  time_t startFrom_ = 0, startTo_ = 0, endFrom_ = 0, endTo_ = 0;
  std::vector<string> files_;
};

}  // namespace

int main(int argc, char** argv) {
  Summary command;
  return command.main(argc, argv);
}
