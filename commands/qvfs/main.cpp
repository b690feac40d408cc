// qvfs: saves a snapshot of the central manager's fair-share data (-s), resets it or restores
// a snapshot (-r), or shows the allocation and use of all or of chosen users and groups. The
// central manager decides who may do what and keeps the snapshots inside its save directory.
#include <cstdlib>
#include <cstring>

#include "commands/lib/AdminUsage.h"
#include "commands/lib/CmdHelpers.h"
#include "commands/lib/CommandFrame.h"
#include "qvapi/api/JobCalls.h"
#include "qvapi/api/qvapi.h"
#include "qvapi/base/QvError.h"
#include "qvapi/base/timetext.h"
#include "qvapi/log/dprintf.h"

namespace {

constexpr CommandMessage kNone = {};
// -s and -r exclude each other and both exclude -u and -g, in whatever order.
const OptionTable kOptions = {
    "?Hvs:r:u^g^",
    {
        {'s', {{"rug", kNone}}},
        {'r', {{"sug", kNone}}},
        {'u',
         {{"sr", kNone}},
         {14, 317, "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u option.\n"}},
        {'g',
         {{"sr", kNone}},
         {43, 3, "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n"},
         {"grouplist", "grouplist", "-g"}},
    },
};
const CommandSpec kSpec = {.program = "qvfs", .options = &kOptions, .versionOs = kOsText};

const CommandMessage kOr = {1, 45, " |"}, kOpen = {1, 40, " ["}, kClose = {1, 41, " ]"};

class FairShare : public Command {
 public:
  FairShare() : Command(kSpec) {}

 private:
  void usage() override {
    printUsagePieces({{1, 39, "Usage: %1$s"},
                      kOpen,
                      {1, 46, " -?"},
                      kOr,
                      {1, 44, " -H"},
                      kOr,
                      {1, 47, " -v"},
                      kOr,
                      {1, 49, " -s"},
                      {1, 65, " savedir"},
                      kOr,
                      {1, 85, " -r"},
                      {1, 66, " [savedfile]"},
                      kOr,
                      kOpen,
                      {1, 87, " -u"},
                      {1, 96, " userlist"},
                      kClose,
                      kOpen,
                      {1, 79, " -g"},
                      {1, 97, " grouplist"},
                      kClose,
                      kClose});
  }
  void extendedUsage() override {
    usage();
    dprintfx(kMsgMask, "\n");
    printHelpItem({{1, 58, "Options:"}});
    printHelpItem({{1, 60, " -?  Provides a short usage message."}});
    printHelpItem({{1, 59, " -H  Provides extended help information."}});
    printHelpItem({{1, 108,
                    " -v  Displays the name of the command, release number, service level,\n     service level date, "
                    "and lowest level of the operating system to\n     run this release."}});
    printHelpItem({{1, 49, " -s"},
                   {1, 65, " savedir"},
                   {57, 1,
                    "\n     Saves a snapshot of the historic CPU data in the specified directory.\n     The central "
                    "manager must be able to write to the savedir directory.\n     The directory does not need to be "
                    "accessible on the node where the\n     command is issued."}});
    printHelpItem({{1, 85, " -r"},
                   {1, 66, " [savedfile]"},
                   {57, 2,
                    "\n     Resets fair share scheduling by either clearing all historic CPU data,\n     or restoring "
                    "fair share scheduling to a state corresponding to a file\n     previously saved by the qvfs -s "
                    "command. The savedfile file must be\n     readable by the central manager. A full path name "
                    "should be specified\n     for the file. The file does not need to be accessible on the node "
                    "where\n     the command is issued."}});
    printHelpItem(
        {{1, 87, " -u"},
         {1, 96, " userlist"},
         {57, 3,
          "\n     Is a blank-delimited list of users. Fair share allocation and\n     utilization information "
          "for these users will be displayed."}});
    printHelpItem({{1, 79, " -g"},
                   {1, 97, " grouplist"},
                   {57, 4,
                    "\n     Is a blank-delimited list of Qorvane groups. Fair share allocation\n     and utilization "
                    "information for these groups will be displayed."}});
  }

  // The words of a list option as a new list; a list with no entries ends the command.
  static char** listOf(char** words, const CommandMessage& noEntries) {
    char** cursor = words;
    int count = 0;
    char** list = GetStrings2(&cursor, &count);
    if (list == nullptr || count == 0) {
      FreeStrings(list);
      say(noEntries);
      Printer::flushPrint();
      exit(1);
    }
    return list;
  }

  void option(const OptionStep& o) override {
    const char* v = o.words != nullptr ? o.words[0] : nullptr;
    switch (o.letter) {
      case 's':
        if (v == nullptr) usageExit(1);
        mode_ = SAVE;
        savedir_ = v;
        break;
      case 'r':
        mode_ = RESET;
        if (v != nullptr) savedfile_ = v;
        break;
      case 'u':
        FreeStrings(users_);
        users_ = listOf(o.words, {14, 322,
                                  "%1$s: 2512-263 Encountered one or more errors while processing the list of user "
                                  "names.\n"});
        break;
      case 'g':
        FreeStrings(groups_);
        groups_ = listOf(o.words, {43, 4,
                                   "%1$s: 2512-849 Encountered one or more errors while processing the list of group "
                                   "names.\n"});
        break;
      default: usageExit(1);
    }
  }

  void release() override {
    FreeStrings(users_);
    FreeStrings(groups_);
    users_ = groups_ = nullptr;
  }

  int order() {
    QV_FAIR_SHARE_PARAM p = {mode_ == SAVE ? 1 : 0, mode_ == SAVE ? const_cast<char*>(savedir_.c_str()) : nullptr,
                             savedfile_.length() > 0 ? const_cast<char*>(savedfile_.c_str()) : nullptr};
    QvError* err = nullptr;
    Printer::setDefPrinter(libraryPrinter(true));
    const int rc = qv_fair_share(QV_API_VERSION, &err, &p);
    printers().useMain();
    explainToUser(err, QvError::kInformational);
    delete err;
    if (rc != 0) {
      if (rc == -43 || rc == -42 || rc == -38)
        say({1, 139, "%1$s: Check the %2$s log for more information.\n"}, "central manager");
      return 1;
    }
    if (mode_ == RESET) say({1, 67, "%1$s: request has been sent to Qorvane.\n"});
    return 0;
  }

  static char* text(QV_ELEMENT obj, int spec) {
    char* s = nullptr;
    return qv_get_data(obj, spec, &s) == 0 ? s : nullptr;
  }

  int show() {
    QV_ELEMENT q = qv_query(QV_QUERY_FAIRSHARE);
    if (q == nullptr) InternalErrors();
    bool ok = true;
    if (users_ != nullptr) ok = ok && qv_set_request(q, QUERY_USER, users_, 0) == 0;
    if (groups_ != nullptr) ok = ok && qv_set_request(q, QUERY_GROUP, groups_, 0) == 0;
    if (users_ == nullptr && groups_ == nullptr) ok = qv_set_request(q, QUERY_ALL, nullptr, 0) == 0;
    if (!ok) {
      qv_deallocate(q);
      InternalErrors();
    }
    int count = 0, err = 0;
    // A failed query is told once, by the command's own message below: the library's account
    // of it stays out of sight.
    Printer::setDefPrinter(libraryPrinter(false));
    QV_ELEMENT obj = qv_get_objs(q, QUERY_CM, nullptr, &count, &err);
    printers().useMain();
    release();
    if (err != 0) {
      qv_deallocate(q);
      switch (err) {
        case -40: say({1, 137, "%1$s: 2512-710 Support for fair share scheduling is not enabled.\n"}); break;
        case -39:
          say({1, 69,
               "%1$s: The scheduler in use does not support this function. This function is only available under "
               "the \"%2$s\" scheduler.\n"},
              "BACKFILL");
          break;
        case -41:
          say({1, 18, "%1$s: 2512-025 Only the Qorvane administrator is permitted to issue this command.\n"});
          break;
        default: say({1, 33, "%1$s: 2512-041 Failed to connect to Qorvane.\n"});
      }
      return 1;
    }
    if (count != 1 || obj == nullptr) {
      qv_deallocate(q);
      return 0;
    }
    time_t now = 0;
    int total = 0, interval = 0, entries = 0;
    char** names = nullptr;
    int *types = nullptr, *allocated = nullptr, *used = nullptr;
    qv_get_data(obj, QvDataSpec::FairShareCurrentTime, &now);
    qv_get_data(obj, QvDataSpec::FairShareTotalShares, &total);
    qv_get_data(obj, QvDataSpec::FairShareInterval, &interval);
    qv_get_data(obj, QvDataSpec::FairShareNumberOfEntries, &entries);
    qv_get_data(obj, QvDataSpec::FairShareEntryNames, &names);
    qv_get_data(obj, QvDataSpec::FairShareEntryTypes, &types);
    qv_get_data(obj, QvDataSpec::FairShareAllocatedShares, &allocated);
    qv_get_data(obj, QvDataSpec::FairShareUsedShares, &used);
    char when[QV_TIME_TEXT_MAX];
    dprintfx(kMsgMask, "Current Time: %s\n", NLS_Time_r(when, now));
    dprintfx(kMsgMask, "FAIR_SHARE_TOTAL_SHARES = %d\n", total);
    dprintfx(kMsgMask, "FAIR_SHARE_INTERVAL = %d hours\n", interval);
    dprintfx(kMsgMask, "\nName                 Type  Allocated Shares Used Shares\n");
    dprintfx(kMsgMask, "-------------------- ----- ---------------- -----------\n");
    // Every list is read only as far as it goes: a short answer prints the entries it has.
    int n = 0;
    while (names != nullptr && names[n] != nullptr) n++;
    if (types == nullptr || allocated == nullptr || used == nullptr) n = 0;
    if (entries < n) n = entries;
    for (int i = 0; i < n; i++)
      dprintfx(kMsgMask, "%-20s %-5s %16d %11d\n", names[i], types[i] == 0 ? "user" : "group", allocated[i], used[i]);
    free_strings(names);
    free(types);
    free(allocated);
    free(used);
    qv_free_objs(q);
    qv_deallocate(q);
    return 0;
  }

  int work() override { return mode_ == SHOW ? show() : order(); }

  enum Mode { SHOW, SAVE, RESET };
  Mode mode_ = SHOW;
  string savedir_, savedfile_;
  char** users_ = nullptr;
  char** groups_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  FairShare command;
  return command.main(argc, argv);
}
