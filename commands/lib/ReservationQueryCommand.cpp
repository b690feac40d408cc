/*
 * Builds a query for reservations, fetches the matches from the central manager and prints them as
 * a table, as long blocks or as raw lines. Options are gathered first and fill the owned word
 * lists and the two times; work() then sets the filters, fetches the objects and picks a display
 * method. User, group, host and id filters travel with the query, while the time window is applied
 * here, object by object. readView() copies an object's data into a ResView, so the display
 * methods free no C strings. The query handle must live until the last object has been walked.
 */
#include "commands/lib/ReservationQueryCommand.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "commands/lib/CmdHelpers.h"
#include "commands/lib/CommandFrame.h"
#include "commands/lib/SharedMessages.h"
#include "lib/textutil.h"
#include "qvapi/api/GetOpt.h"
#include "qvapi/api/Reservations.h"
#include "qvapi/api/qvapi.h"
#include "qvapi/base/strformat.h"
#include "qvapi/base/timetext.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Reservation.h"

namespace {

// The pieces of the usage line after "Usage: %1$s" (set 1, number 39).
struct UsagePiece {
  int set, number;
  const char* text;
};
// Printed in this order with nothing between them, so the order is the usage line and every text
// brings its own leading blank: the first three give " { -? |". A text may stand in several
// places, like " [".
const UsagePiece kUsagePieces[] = {
    {1, 42, " {"},          {1, 46, " -?"},        {1, 45, " |"},
    {1, 44, " -H"},         {1, 45, " |"},         {1, 47, " -v"},
    {1, 45, " |"},          {1, 40, " ["},         {1, 51, " -l"},
    {1, 45, " |"},          {1, 85, " -r"},        {1, 41, " ]"},
    {1, 40, " ["},          {1, 49, " -s"},        {1, 41, " ]"},
    {1, 40, " ["},          {1, 40, " ["},         {1, 87, " -u"},
    {1, 96, " userlist"},   {1, 41, " ]"},         {1, 40, " ["},
    {1, 79, " -g"},         {1, 97, " grouplist"}, {1, 41, " ]"},
    {1, 40, " ["},          {1, 80, " -h"},        {1, 95, " hostlist"},
    {1, 41, " ]"},          {1, 40, " ["},         {1, 75, " -b"},
    {1, 91, " begin_time"}, {1, 41, " ]"},         {1, 40, " ["},
    {1, 77, " -e"},         {1, 92, " end_time"},  {1, 41, " ]"},
    {1, 45, " |"},          {1, 89, " -R"},        {42, 5, " reservationlist"},
    {1, 41, " ]"},          {1, 43, " }"},
};

const CommandMessage kNotCompatible = {1, 30,
                                       "%1$s: 2512-038 The %2$s option and the %3$s option are not compatible.\n"};
const CommandMessage kBadIds = {14, 626,
                                "%1$s: 2512-252 Encountered one or more errors while processing the list of "
                                "reservation IDs.\n"};
const CommandMessage kIdNotCompleted = {43, 25,
                                        "%1$s: 2512-870 Encountered one or more errors while processing the list of "
                                        "reservation IDs.\n"};

// -l and -r each name the other, so the pair conflicts whichever comes first; queryMode_ holds one
// value and would otherwise keep just the later choice. The letters marked '^' take a run of
// words, which lets -b and -e accept a date and a time as two words.
const OptionTable kOptions = {
    "?Hvlrsu^g^h^b^e^R^",
    {
        {'l', {{"r", kNotCompatible, OptionConflict::THIS_AND_EARLIER}}},
        {'r', {{"l", kNotCompatible, OptionConflict::THIS_AND_EARLIER}}},
        {'u', {}, {14, 317, "%1$s: 2512-251 No userlist was specified. A userlist is required with the -u option.\n"}},
        {'g',
         {},
         {43, 3, "%1$s: 2512-848 No %2$s was specified. %3$s is required with the %4$s option.\n"},
         {"grouplist", "grouplist", "-g"}},
        {'h', {}, {14, 316, "%1$s: 2512-250 No hostlist was specified. A hostlist is required with the -h option.\n"}},
        {'b', {}, msg::kBadTime},
        {'e', {}, msg::kBadTime},
        {'R',
         {},
         {43, 3, "%1$s: 2512-848 No %2$s was specified. A %3$s is required with the %4$s option.\n"},
         {"reservationlist", "reservationlist", "-R"}},
    },
};

const CommandSpec kSpec = {.program = "qvqres", .options = &kOptions, .versionOs = kOsText};

// A catalogued text of the extended help.
struct HelpText {
  int set, number;
  const char* text;
};

// One row of the extended help: texts printed one after another, then (when there is one) a
// blank line and the explanation.
struct HelpRow {
  std::vector<HelpText> first;
  // Written as {} in rows without an explanation, which leaves text null, the mark extendedUsage()
  // tests.
  HelpText second;
};

const HelpRow kHelp[] = {
    {{{1, 58, "Options:"}}, {}},
    {{{1, 60, " -?  Provides a short usage message."}}, {}},
    {{{1, 59, " -H  Provides extended help information."}}, {}},
    {{{1, 108,
       " -v  Produces the name of the command, release number, service level,\n     service level date, and lowest "
       "level of the operating system to\n     run this release."}},
     {}},
    {{{1, 51, " -l"},
      {52, 1, "  Specifies that a long listing be generated for each\n     reservation to be queried."}},
     {}},
    {{{1, 85, " -r"},
      {52, 2,
       "  Specifies raw mode for output. Each reservation will occupy\n     one line with the output fields "
       "separated by an exclamation point(!)."}},
     {}},
    {{{1, 49, " -s"}, {52, 3, "  Specifies that short hostnames will be used in the output\n     of machine names."}},
     {}},
    {{{1, 87, " -u"}, {1, 96, " userlist"}},
     {52, 4,
      "     Specifies a blank-delimited list of users. Reservations\n     to be queried are owned by one of these "
      "users."}},
    {{{1, 79, " -g"}, {1, 97, " grouplist"}},
     {52, 5,
      "     Specifies a blank-delimited list of Qorvane groups.\n     Reservations to be queried are owned by one of "
      "these groups."}},
    {{{1, 80, " -h"}, {1, 95, " hostlist"}},
     {52, 6,
      "     Specifies a blank-delimited list of machines. Reservations\n     to be queried use one or more of these "
      "machines."}},
    {{{1, 75, " -b"}, {1, 91, " begin_time"}},
     {52, 7,
      "     Reservations to be queried are active at or after the\n     specified begin time.\n     The -b flag can "
      "be used in conjunction with the -e flag to query\n     reservations expected to be active between the begin "
      "and end\n     times. The begin_time should be specified using the format\n     [mm/dd[/[cc]yy] ]HH:MM. Hours "
      "must be specified using a 24-hour\n     clock. If begin_time is not specified, reservations which begin\n     "
      "at any time are considered."}},
    {{{1, 77, " -e"}, {1, 92, " end_time"}},
     {52, 8,
      "     Reservations to be queried are active at or before the\n     specified end time.\n     The -e flag can be "
      "used in conjunction with the -b flag to query\n     reservations expected to be active between the begin and "
      "end\n     times. The end_time should be specified using the format\n     [mm/dd[/[cc]yy] ]HH:MM. Hours must "
      "be specified using a 24-hour\n     clock. If end_time is not specified, reservations which end\n     at any "
      "time are considered."}},
    {{{1, 89, " -R"}, {42, 5, " reservationlist"}},
     {52, 9,
      "     Specifies a blank-delimited list of reservation IDs to be\n     queried. Input for reservation IDs takes "
      "the "
      "form [host.]rid[.r]\n     where:"}},
    {{{42, 6,
       "     host - Is the name of the schedd machine to which the reservation\n            was submitted. The "
       "default is the local machine.\n     rid  - Is the ID assigned to the reservation when it was created.\n       "
       "     A reservation ID is required.\n     r    - Indicates that this is a reservation ID. Optional."}},
     {}},
};

// A text the interface handed out (may be null), freed on the way.
string takeText(char* p) {
  // Takes over the pointer: the text is copied first and then released with free(), so p must not
  // be used afterwards. Null gives an empty string, which lets readView() pass on a pointer that
  // no read has filled.
  string s = p != nullptr ? p : "";
  free(p);
  return s;
}

// Same hand-over for a null-terminated list: the entries are copied, then the list is released. A
// null list gives an empty vector.
std::vector<string> takeList(char** l) {
  std::vector<string> out;
  for (char** p = l; p != nullptr && *p != nullptr; p++) out.push_back(string(*p));
  free_strings(l);
  return out;
}

string timeText(time_t t) {
  char buf[QV_TIME_TEXT_MAX];
  return string(NLS_Time_r(buf, t));
}

// Everything one listing line or block reads of a reservation.
struct ResView {
  string id, owner, group, modifiedBy;
  // The duration is in minutes while the times below are in seconds, so sums of the two need the
  // factor 60.
  int state = 0, duration = 0, shared = 0, removeOnIdle = 0;
  time_t start = 0, created = 0, modified = 0;
  std::vector<string> nodes, steps, users, groups;
};

// Reads the standard listing's data (or, with all, every datum); false when a read fails.
bool readView(QV_ELEMENT obj, bool all, ResView& v) {
  char* id = nullptr;
  char* owner = nullptr;
  char** nodes = nullptr;
  // From the first failure on, ok stops further reads, but the takeText() and takeList() calls
  // still run, so what an earlier read handed out is freed and unfilled pointers, null from the
  // start, give empty values.
  bool ok = qv_get_data(obj, QvDataSpec::ReservationGetId, &id) == 0;
  v.id = takeText(id);
  ok = ok && qv_get_data(obj, QvDataSpec::ReservationGetOwner, &owner) == 0;
  v.owner = takeText(owner);
  ok = ok && qv_get_data(obj, QvDataSpec::ReservationGetStatus, &v.state) == 0;
  ok = ok && qv_get_data(obj, QvDataSpec::ReservationGetStartTime, &v.start) == 0;
  ok = ok && qv_get_data(obj, QvDataSpec::ReservationGetDuration, &v.duration) == 0;
  ok = ok && qv_get_data(obj, QvDataSpec::ReservationGetMachines, &nodes) == 0;
  v.nodes = takeList(nodes);
  if (!ok || !all) return ok;
  char* group = nullptr;
  char* by = nullptr;
  char** steps = nullptr;
  char** users = nullptr;
  char** groups = nullptr;
  ok = qv_get_data(obj, QvDataSpec::ReservationGetCreateTime, &v.created) == 0;
  ok = ok && qv_get_data(obj, QvDataSpec::ReservationGetGroup, &group) == 0;
  v.group = takeText(group);
  ok = ok && qv_get_data(obj, QvDataSpec::ReservationGetModeShared, &v.shared) == 0;
  ok = ok && qv_get_data(obj, QvDataSpec::ReservationGetModeRemoveOnIdle, &v.removeOnIdle) == 0;
  ok = ok && qv_get_data(obj, QvDataSpec::ReservationGetModifiedBy, &by) == 0;
  v.modifiedBy = takeText(by);
  ok = ok && qv_get_data(obj, QvDataSpec::ReservationGetModifyTime, &v.modified) == 0;
  ok = ok && qv_get_data(obj, QvDataSpec::ReservationGetUsers, &users) == 0;
  v.users = takeList(users);
  ok = ok && qv_get_data(obj, QvDataSpec::ReservationGetGroups, &groups) == 0;
  v.groups = takeList(groups);
  ok = ok && qv_get_data(obj, QvDataSpec::ReservationGetJobs, &steps) == 0;
  v.steps = takeList(steps);
  return ok;
}

const char* yesNo(int v) { return v != 0 ? "yes" : "no"; }

// State between the steps is the display mode, four owned word lists and two times. Whether an
// option was given is asked through seen(), as begin_ and end_ have no value that means unset. The
// display methods walk the query's objects and share readView() and inWindow() as their filter.
class ReservationQuery : public Command {
 public:
  ReservationQuery() : Command(kSpec) {}
  ~ReservationQuery() override { release(); }

 private:
  void usage() override {
    dprintfx(kMsgMask, 1, 39, "Usage: %1$s", MyName.c_str());
    for (const UsagePiece& p : kUsagePieces) dprintfx(kMsgMask, p.set, p.number, "%s", p.text);
    dprintfx(D_ALWAYS | D_NOHEADER, "\n");
  }
  void extendedUsage() override {
    usage();
    dprintfx(D_ALWAYS | D_NOHEADER, "\n");
    for (const HelpRow& row : kHelp) {
      for (const HelpText& t : row.first) dprintfx(kMsgMask, t.set, t.number, "%s", t.text);
      if (row.second.text != nullptr) {
        dprintfx(D_ALWAYS | D_NOHEADER, "\n\n");
        dprintfx(kMsgMask, row.second.set, row.second.number, "%s", row.second.text);
      }
      dprintfx(D_ALWAYS | D_NOHEADER, "\n\n");
    }
  }
  void release() override {
    for (char*** l : {&users_, &groups_, &hosts_, &ids_}) {
      FreeStrings(*l);
      *l = nullptr;
    }
  }

  static void replace(char**& list, char** now) {
    FreeStrings(list);
    list = now;
  }

  void option(const OptionStep& step) override;
  void timeOption(const OptionStep& step, int64_t& when);
  // -R stands without the other filters, though -l, -r and -s may go with it. work() relies on
  // this: when ids_ is set it looks at no other list.
  void checkOptions() override {
    if (seen('R') && (seen('u') || seen('g') || seen('h') || seen('b') || seen('e')))
      refuse(msg::kNotCompatible, true, "-R", "-u, -g, -h, -b, -e");
  }
  int work() override;
  // The seen() flags travel with the times so that a limit that was not given, still 0, is not
  // taken as a real time.
  bool inWindow(const ResView& v) const {
    return reservationInWindow(v.start, v.duration, seen('b'), begin_, seen('e'), end_);
  }
  void displayStandard(QV_ELEMENT first, QV_ELEMENT query);
  void displayLong(QV_ELEMENT first, QV_ELEMENT query);
  void printList(const std::vector<string>& list, int listType);
  string rawList(const std::vector<string>& list, int listType) const;

  // 0 prints the table, 2 the long listing and 4 the raw lines.
  int queryMode_ = 0;
  char** users_ = nullptr;
  char** groups_ = nullptr;
  char** hosts_ = nullptr;
  char** ids_ = nullptr;
  int64_t begin_ = 0;
  int64_t end_ = 0;
};

void ReservationQuery::option(const OptionStep& step) {
  char** cursor = step.words;
  int count = 0;
  switch (step.letter) {
    case 'l': queryMode_ = 2; return;
    case 'r': queryMode_ = 4; return;
    // Nothing to store: the display code asks seen('s') when it shortens names.
    case 's': return;
    case 'u':
      replace(users_, GetStrings2(&cursor, &count));
      if (users_ == nullptr || count == 0) refuse(msg::kBadUsers, false);
      return;
    case 'g':
      replace(groups_, GetStrings2(&cursor, &count));
      if (groups_ == nullptr || count == 0) refuse(msg::kBadGroups, false);
      return;
    case 'h':
      replace(hosts_, GetHosts2(&cursor, &count));
      if (hosts_ == nullptr || count == 0) refuse(msg::kBadHosts, false);
      return;
    // A second -R replaces the first list here, where qvrmres refuses it.
    case 'R':
      replace(ids_, GetStrings2(&cursor, &count));
      if (ids_ == nullptr || count == 0) refuse(kBadIds, false);
      return;
    case 'b': timeOption(step, begin_); return;
    case 'e': timeOption(step, end_); return;
    default: usageExit(1);
  }
}

// A date and a time (two words) are joined by one blank; a time alone goes as it is.
void ReservationQuery::timeOption(const OptionStep& step, int64_t& when) {
  when = 0;
  int words = 0;
  for (char** p = step.words; p != nullptr && *p != nullptr; p++) words++;
  if (words > 2) usageExit(1);
  // This has to come before words[0] is read, since step.words may be null here.
  if (words == 0) refuse(msg::kBadTime, true);
  // With -b 03/07 09:00 the two words are put back together as "03/07 09:00" before the
  // conversion.
  string text = step.words[0];
  if (words == 2) text += string(" ") + step.words[1];
  text.strip();
  const time_t t = cvt_dateTime_to_utc(text.c_str(), MyName.c_str());
  // A negative result stands for text that could not be read as a date.
  if (t < 0) refuse(msg::kBadTime, true);
  when = t;
}

int ReservationQuery::work() {
  QV_ELEMENT query = qv_query(QV_QUERY_RESERVATIONS);
  if (query == nullptr) InternalErrors();
  int rc = 0;
  if (ids_ != nullptr) {
    for (char** p = ids_; *p != nullptr; p++) {
      // Ids are completed in place, as the user may leave parts of [host.]rid[.r] out. The old
      // text is freed and a heap copy takes its slot, so ids_ stays a list that release() can
      // free.
      string id = *p;
      if (formFullRid(id) < 0) {
        // refuse() does not come back, so the query is released first.
        qv_deallocate(query);
        refuse(kIdNotCompleted, false);
      }
      free(*p);
      *p = strdupx(id.c_str());
    }
    rc = qv_set_request(query, QUERY_RESERVATION_ID, ids_, 0);
  } else if (users_ == nullptr && groups_ == nullptr && hosts_ == nullptr) {
    rc = qv_set_request(query, QUERY_ALL, nullptr, 0);
  } else {
    // Each given list becomes a filter of its own; a failure does not stop the others from being
    // set, but leaves rc at -1 for the check below.
    if (users_ != nullptr && qv_set_request(query, QUERY_USER, users_, 0) != 0) rc = -1;
    if (groups_ != nullptr && qv_set_request(query, QUERY_GROUP, groups_, 0) != 0) rc = -1;
    if (hosts_ != nullptr && qv_set_request(query, QUERY_HOST, hosts_, 0) != 0) rc = -1;
  }
  if (rc != 0) {
    qv_deallocate(query);
    InternalErrors();
  }
  int count = 0, err = 0;
  Printer& mine = printers().main();
  // While the library fetches, its messages go to a separate printer; the command's own is put
  // back straight after, because the lines below have to reach the user through it.
  Printer::setDefPrinter(libraryPrinter(false));
  QV_ELEMENT first = qv_get_objs(query, QUERY_CM, nullptr, &count, &err);
  Printer::setDefPrinter(mine);
  // QUERY_NOTHING means an empty result and not an error, so it is let through to the test for no
  // objects, which ends with status 0.
  if (err < 0 && err != QUERY_NOTHING) {
    string cm;
    // The first central manager in the configuration is named in the message. The configuration is
    // held by a reference, which must be given back once the name is copied; without a
    // configuration the name stays empty.
    if (ConfigSet* cfg = ConfigSet::acquireCurrent()) {
      if (!cfg->cluster().central_manager_list().empty()) cm = cfg->cluster().central_manager_list()[0];
      cfg->rel_ref(__PRETTY_FUNCTION__);
    }
    dprintfx(kMsgMask, 15, 112,
             "%1$s: 2512-301 An error occurred while receiving data from the %2$s daemon on host %3$s.\n",
             MyName.c_str(), "Qorva_negotiator", cm.c_str());
    qv_deallocate(query);
    return 1;
  }
  if (first == nullptr || count <= 0) {
    dprintfx(kMsgMask, 52, 29, "%1$s: There is currently no reservation status to report.\n", MyName.c_str());
    qv_deallocate(query);
    return 0;
  }
  if (queryMode_ == 2 || queryMode_ == 4) {
    displayLong(first, query);
  } else {
    dprintfx(kMsgMask, 52, 10, "ID                       Owner      ST  Start Time Duration #Nodes\n");
    // The rule repeats the column widths of the heading and of the rows in displayStandard(): 24,
    // 10, 2, 11, 8 and 6, the last made of two pieces of 3. With one blank between columns a line
    // is 66 characters long, and a change of width has to be made in all three places.
    const string hyphens =
        formatText("%-24.24s %-10.10s %-2.2s %-11.11s %-8.8s %-3.3s%-3.3s", std::string(24, '-').c_str(),
                   std::string(10, '-').c_str(), std::string(2, '-').c_str(), std::string(11, '-').c_str(),
                   std::string(8, '-').c_str(), std::string(3, '-').c_str(), std::string(3, '-').c_str());
    dprintfx(kMsgMask, 15, 6, "%1$s\n", hyphens.c_str());
    displayStandard(first, query);
  }
  qv_deallocate(query);
  return 0;
}

void ReservationQuery::displayStandard(QV_ELEMENT first, QV_ELEMENT query) {
  for (QV_ELEMENT obj = first; obj != nullptr; obj = qv_next_obj(query)) {
    ResView v;
    if (!readView(obj, false, v) || !inWindow(v)) continue;
    struct tm tm {};
    const time_t start = v.start;
    localtime_r(&start, &tm);
    // The date and time take 11 characters: 7 March at 9:05 gives " 3/7  09:05", with the month
    // counted from 0 in tm and so raised by one. Ids and owners longer than their columns are cut
    // to keep the rows aligned.
    const string line =
        formatText("%-24.24s %-10.10s %2s %2d/%-2d %02d:%02d %8d %6d", trunc_reservation_id(v.id.c_str(), 24).c_str(),
                   v.owner.c_str(), Reservation::stateName(v.state, true), tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                   tm.tm_min, v.duration, static_cast<int>(v.nodes.size()));
    dprintfx(kMsgMask, 15, 6, "%1$s\n", line.c_str());
  }
}

// Under -s the names are shortened for display and the list stays as it was; users and groups go
// through chop_domain() unchanged.
void ReservationQuery::printList(const std::vector<string>& list, int listType) {
  for (const string& e : list) {
    const string shown = seen('s') ? chop_domain(e.c_str(), listType) : e;
    dprintfx(kMsgMask, 52, 28, "                   %1$s\n", shown.c_str());
  }
}

// The entries of one list field, one blank between two of them.
string ReservationQuery::rawList(const std::vector<string>& list, int listType) const {
  string out;
  for (size_t i = 0; i < list.size(); i++) {
    if (i > 0) out += " ";
    out += seen('s') ? chop_domain(list[i].c_str(), listType) : list[i];
  }
  return out;
}

// Serves both the long and the raw mode, which need the full data set and therefore call
// readView() with all set to true. The values used by both are worked out once at the top of the
// loop.
void ReservationQuery::displayLong(QV_ELEMENT first, QV_ELEMENT query) {
  for (QV_ELEMENT obj = first; obj != nullptr; obj = qv_next_obj(query)) {
    ResView v;
    if (!readView(obj, true, v) || !inWindow(v)) continue;
    const string id = seen('s') ? trunc_reservation_id(v.id.c_str(), v.id.length()) : v.id;
    // The cast comes before the product, so the seconds are computed as time_t and not as int. A
    // start of 1000 and 90 minutes give 1000 + 5400 = 6400.
    const time_t expectedEnd = v.start + 60 * static_cast<time_t>(v.duration);
    const char* state = Reservation::stateName(v.state, false);
    if (queryMode_ == 2) {
      dprintfx(kMsgMask, 52, 11, "=============== Reservation %1$s ===============\n", id.c_str());
      dprintfx(kMsgMask, 52, 12, "               ID: %1$s\n", id.c_str());
      dprintfx(kMsgMask, 52, 13, "    Creation Time: %1$s\n", timeText(v.created).c_str());
      dprintfx(kMsgMask, 52, 14, "            Owner: %1$s\n", v.owner.c_str());
      dprintfx(kMsgMask, 52, 15, "            Group: %1$s\n", v.group.c_str());
      dprintfx(kMsgMask, 52, 16, "       Start Time: %1$s\n", timeText(v.start).c_str());
      dprintfx(kMsgMask, 52, 17, "         Duration: %1$ld minutes\n", static_cast<long>(v.duration));
      dprintfx(kMsgMask, 52, 18, "Expected End Time: %1$s\n", timeText(expectedEnd).c_str());
      dprintfx(kMsgMask, 52, 19, "           SHARED: %1$s\n", yesNo(v.shared));
      dprintfx(kMsgMask, 52, 20, "   REMOVE_ON_IDLE: %1$s\n", yesNo(v.removeOnIdle));
      dprintfx(kMsgMask, 52, 21, "           Status: %1$s\n", state);
      dprintfx(kMsgMask, 52, 22, "      Modified By: %1$s\n", v.modifiedBy.c_str());
      dprintfx(kMsgMask, 52, 23, "Modification Time: %1$s\n", timeText(v.modified).c_str());
      dprintfx(kMsgMask, 52, 24, "            Users: %1$ld\n", static_cast<long>(v.users.size()));
      printList(v.users, RES_LIST_USERS);
      dprintfx(kMsgMask, 52, 25, "           Groups: %1$ld\n", static_cast<long>(v.groups.size()));
      printList(v.groups, RES_LIST_GROUPS);
      dprintfx(kMsgMask, 52, 26, "            Nodes: %1$ld\n", static_cast<long>(v.nodes.size()));
      printList(v.nodes, RES_LIST_NODES);
      dprintfx(kMsgMask, 52, 27, "        Job Steps: %1$ld\n", static_cast<long>(v.steps.size()));
      printList(v.steps, RES_LIST_STEPS);
      // The long block is complete; without this the raw line would follow it.
      continue;
    }
    // Remove-on-idle comes before shared in the raw line.
    const std::vector<string> texts = {id,
                                       timeText(v.created),
                                       v.owner,
                                       v.group,
                                       timeText(v.start),
                                       formatText("%ld", static_cast<long>(v.duration)),
                                       timeText(expectedEnd),
                                       yesNo(v.removeOnIdle),
                                       yesNo(v.shared),
                                       state,
                                       v.modifiedBy,
                                       timeText(v.modified),
                                       formatText("%ld", static_cast<long>(v.users.size())),
                                       rawList(v.users, RES_LIST_USERS),
                                       formatText("%ld", static_cast<long>(v.groups.size())),
                                       rawList(v.groups, RES_LIST_GROUPS),
                                       formatText("%ld", static_cast<long>(v.nodes.size())),
                                       rawList(v.nodes, RES_LIST_NODES),
                                       formatText("%ld", static_cast<long>(v.steps.size())),
                                       rawList(v.steps, RES_LIST_STEPS)};
    // The 20 fields get 19 marks between them and none at the end. Empty fields keep their place:
    // with no users the count and list appear as "0!!", so a reader can split by position.
    for (size_t i = 0; i < texts.size(); i++) {
      if (i > 0) dprintfx(kMsgMask, 14, 629, "!");
      dprintfx(kMsgMask, 14, 403, "%1$s", texts[i].c_str());
    }
    dprintfx(D_ALWAYS | D_NOHEADER, "\n");
  }
}

}  // namespace

// Shortens host names by the kind of list: a node n1.a.b becomes n1, a step h1.a.b.7.0 becomes
// h1.7.0, and users and groups are returned as they are. Null is treated as an empty name.
string chop_domain(const char* name, int listType) {
  const std::string n = name != nullptr ? name : "";
  if (listType == RES_LIST_NODES) return string(n.substr(0, n.find('.')).c_str());
  if (listType != RES_LIST_STEPS) return string(n.c_str());
  // A step is read from the right, because the host may contain any number of dots while the job
  // and step take the last two places. For h1.a.b.7.0 that leaves h1.a.b as host, 7 as job and 0
  // as step.
  const size_t last = n.rfind('.');
  // With last at 0 the search below would start from last - 1, which wraps to the largest size_t.
  if (last == std::string::npos || last == 0) return string(n.c_str());
  const size_t before = n.rfind('.', last - 1);
  // Fewer than two dots leave no host part, so 7.0 is returned unchanged.
  if (before == std::string::npos) return string(n.c_str());
  const std::string host = n.substr(0, before);
  const std::string job = n.substr(before + 1, last - before - 1);
  const std::string step = n.substr(last + 1);
  return formatText("%s.%s.%s", host.substr(0, host.find('.')).c_str(), job.c_str(), step.c_str());
}

// Tells whether a reservation overlaps the wanted time, with both limits exclusive. A start of
// 1000 and 10 minutes end at 1600: a begin of 1599 keeps it, 1600 drops it; an end of 1001 keeps
// it, 1000 drops it. A limit whose flag is false is not looked at.
bool reservationInWindow(int64_t start, int64_t minutes, bool hasBegin, int64_t begin, bool hasEnd, int64_t end) {
  if (hasBegin && !(start + 60 * minutes > begin)) return false;
  if (hasEnd && !(start < end)) return false;
  return true;
}

int qvqresMain(int argc, char** argv) {
  int rc;
  {
    ReservationQuery c;
    rc = c.main(argc, argv);
  }
  return rc;
}
