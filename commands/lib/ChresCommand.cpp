/*
 * Turns the command line of qvchres into a null-ended list of reservation changes and sends it
 * with one qv_change_reservation call. qvchresMain first splits attached signs into words of their
 * own, then runs Chres, whose option() takes one option at a time and appends typed values to
 * changes_. checkOptions() requires an ID and at least one change, and work() makes the call and
 * prints the outcome. Each value is a bare void pointer, so the type stored beside it decides how
 * freeData releases it. The error paths count on usageExit and refuse not returning.
 */
#include "commands/lib/ChresCommand.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands/lib/CmdHelpers.h"
#include "commands/lib/CommandFrame.h"
#include "commands/lib/SharedMessages.h"
#include "qvapi/api/Reservations.h"
#include "qvapi/api/qvapi.h"
#include "qvapi/base/QvError.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/ReservationCodes.h"

namespace {

const CommandMessage kNoId = {43, 24, "%1$s: 2512-869 2512-869 Reservation ID is required.\n"};
const CommandMessage kUnable = {43, 22, "%1$s: 2512-867 Unable to complete the request. %2$s returns %3$s.\n"};

// A method option after any method option (itself included) is refused with the others named.
OptionConflict methodConflict(const char* others) {
  return {"nhjf", msg::kNotCompatible, OptionConflict::THIS_AND_LIST, true, others};
}

// The four method rows carry the conflict, so a command line that passes has at most one of -n,
// -h, -j and -f, and method_ is set at most once.
const OptionTable kOptions = {
    "?Hvqt#d#n#h#j:f:U#G#s:i:u:g:R:",
    {
        {'t', {}, msg::kBadTime},
        {'d', {}, msg::kNoArgument, {"-d"}},
        {'n', {methodConflict("-h, -j, -f")}, msg::kNoArgument, {"-n"}},
        {'h', {methodConflict("-n, -j, -f")}, msg::kNoHosts},
        {'j', {methodConflict("-n, -h, -f")}, msg::kNoWord, {"jobstep", "jobstep", "-j"}},
        {'f', {methodConflict("-n, -h, -j")}, msg::kNoWord, {"job_command_file", "job_command_file", "-f"}},
        {'U', {}, msg::kNoWord, {"userlist", "userlist", "-U"}},
        {'G', {}, msg::kNoWord, {"grouplist", "grouplist", "-G"}},
        {'s', {}, msg::kNoArgument, {"-s"}},
        {'i', {}, msg::kNoArgument, {"-i"}},
        {'u', {}, msg::kNoWord, {"user", "user", "-u"}},
        {'g', {}, msg::kNoWord, {"group", "group", "-g"}},
        {'R', {}, msg::kNoWord, {"reservation", "reservation", "-R"}},
    },
};

const CommandSpec kSpec = {.program = "qvchres", .options = &kOptions, .versionOs = kOsText};

const char* const kUsage =
    "Usage: %1$s { -? | -H | -v | [ -q ] [ -t [ + | - ] start_time ] [ -d [ + | - ] duration ] [ -n [ + | - ] "
    "number_of_nodes | -h all | -h [ + | - ] hostlist | -j jobstep | -f job_command_file ] [ -U [ + | - ] userlist ] "
    "[ -G [ + | - ] grouplist ] [ -s { yes | no } ] [ -i { yes | no } ] [ -u user ] [ -g group ] -R reservation }\n";

// Printed as the argument of a "%1$s" format, so a percent sign in this text needs no doubling,
// unlike in kUsage, which is itself the format.
const char* const kHelp =
    "\nOptions:\n\n -?  Provides a short usage message.\n\n -H  Provides extended help information.\n\n"
    " -v  Produces the name of the command, release number, service level,\n     service level date, and lowest "
    "level of the operating system to\n     run this release.\n\n -q  Specifies quiet mode: print no messages "
    "other than error messages.\n\n"
    " -t [ + | - ] start_time\n\n     Specifies a new start time for the reservation. If start_time\n     is preceded "
    "by a + or -, the current start time is postponed or moved\n     closer, respectively, by the number of minutes "
    "specified. Otherwise\n     a new start_time is specified using a 24-hour clock and the format\n     "
    "[mm/dd[/[cc]yy] ]HH:MM should be used to specify the new start time.\n\n"
    " -d [ + | - ] duration\n\n     Specifies a new duration for the reservation in minutes.\n     If duration is "
    "preceded by a + or -, the current duration\n     of the reservation is increased or decreased, respectively,\n"
    "     by the value specified.\n\n"
    " -n [ + | - ] number_of_nodes\n\n     Specifies a new request for the number of nodes to reserve.\n     If "
    "number_of_nodes is preceded by a + or -, the current\n     number of nodes in the reservation is increased or "
    "decreased,\n     respectively, by the value specified.\n\n"
    " -h all\n -h [ + | - ] hostlist\n\n     Specifies a change to the list of machines to be reserved.\n     "
    "Specifying the reserved word \"all\" will reserve all machines\n     currently in the Qorvane cluster that can "
    "be used for\n     reservation.\n     When a blank-delimited hostlist is specified this indicates a\n     new list "
    "of hosts that are to be reserved.\n     Specifying a + or - before hostlist will add or remove\n     the listed "
    "machines to the reservation, respectively.\n\n"
    " -j jobstep\n\n     Specifies a new request that a set of nodes that the\n     job step can run on be reserved. "
    "The job step takes the form\n     [host.]jobid.stepid where:\n"
    "     host   - The name of the schedd machine to which the job was\n              submitted. The default is the "
    "local machine.\n     jobid  - The job ID assigned to the job when it was submitted. The\n              jobid is "
    "required.\n     stepid - The step ID assigned to the job step when it was submitted.\n              stepid is "
    "required.\n\n"
    " -f job_command_file\n\n     Specifies the full path to a new job_command_file that\n     will be submitted and "
    "the first job step used to determine what\n     nodes to reserve. The jobid of the newly created job will be\n"
    "     displayed. All job steps will be bound to the reservation, or if\n     the modification request fails, be "
    "placed in the NotQueued state.\n\n"
    " -U [ + | - ] userlist\n\n     Specifies a new blank-delimited list of users who can use\n     the reservation. "
    "If the list of users is preceded by a + or -,\n     add those users to or remove those users from the "
    "existing\n     list of users that can use the reservation, respectively.\n\n"
    " -G [ + | - ] grouplist\n\n     Specifies a new blank-delimited list of Qorvane groups\n     that can use the "
    "reservation. If the list of groups is preceded\n     by a + or -, those groups will be added to or removed from "
    "the\n     existing list of groups, respectively.\n\n"
    " -s { yes | no }\n\n     SHARED mode is enabled when the reserved word \"yes\" is specified.\n     When the "
    "reserved word \"no\" is specified SHARED mode is disabled.\n\n"
    " -i { yes | no }\n\n     REMOVE_ON_IDLE mode is enabled when the reserved word \"yes\" is\n     specified. When "
    "the reserved word \"no\" is specified REMOVE_ON_IDLE mode\n     is disabled.\n\n"
    " -u user\n\n     Specifies a new user ID that will own the reservation.\n\n"
    " -g group\n\n     Specifies a new Qorvane group that will own the reservation.\n\n"
    " -R reservation\n\n     Specifies the reservation ID to be modified. Input\n     for reservation ID takes the "
    "form [host.]rid[.r] where:\n"
    "     host - Is the name of the schedd machine to which the reservation\n            was submitted. The default "
    "is the local machine.\n     rid  - Is the ID assigned to the reservation when it was created.\n            A "
    "reservation ID is required.\n     r    - Indicates that this is a reservation ID. Optional.\n\n"
    "Note that it is possible for a time out to occur while this command is waiting for a response from the "
    "Qorvane central manager. Even if a time out occurs or the command process is killed, the command may still "
    "succeed. To determine if the request has been granted, issue the qvqres command.\n\n";

// The change list holds at most this many entries besides its ending null.
constexpr int kMaxChanges = 255;

bool isSign(char c) { return c == '+' || c == '-'; }

// One run of the command. It owns the entries of changes_ and their values from append() until
// release().
class Chres : public Command {
 public:
  Chres() : Command(kSpec) {}
  // Inside a destructor the call reaches this class's own release(). As that empties the list, an
  // earlier release() leaves nothing to be freed twice.
  ~Chres() override { release(); }

 private:
  enum Method { NONE, JOBSTEP, NODES, HOSTS, FILE };

  void usage() override { dprintfx(kMsgMask, 42, 1, kUsage, MyName.c_str()); }
  void extendedUsage() override {
    usage();
    dprintfx(kMsgMask, 50, 1, "%1$s", kHelp);
  }
  void release() override {
    // The value goes first, while the entry still holds the type that tells how to free it.
    for (RESERVATION_CHANGE* c : changes_) {
      freeData(c->type, c->data);
      delete c;
    }
    changes_.clear();
  }

  // Case does not matter, so "YES" gives 1. Null or another word returns false and leaves value as
  // it was.
  static bool yesNo(const char* w, int& value) {
    if (w == nullptr) return false;
    if (strcasecmp(w, "yes") == 0) {
      value = 1;
      return true;
    }
    if (strcasecmp(w, "no") == 0) {
      value = 0;
      return true;
    }
    return false;
  }

  // Appends one entry; a list that would outgrow its room refuses the command line.
  void append(int type, void* data) {
    // With 255 entries held, the next one is refused. Its value is not yet in changes_, where
    // release() would find it, so it is freed here. usageExit must not return, or the freed
    // pointer would be stored below.
    if (static_cast<int>(changes_.size()) >= kMaxChanges) {
      freeData(type, data);
      usageExit(1);
    }
    changes_.push_back(new RESERVATION_CHANGE{type, data});
  }
  // Frees an entry's value by its type: an int, a text or a list.
  static void freeData(int type, void* data) {
    // Must match how option() made the value: strdup text goes to free, string lists to
    // FreeStrings, and the rest is taken for a new int. A start time has both forms:
    // RESERVATION_START_TIME is text, while the relative type one above it is an int and falls to
    // the last branch. A new type holding text or a list has to be added here, or it would be
    // deleted as an int. The range tests rely on the codes of each list family being consecutive.
    if (type == RESERVATION_START_TIME || type == RESERVATION_BY_JOBSTEP || type == RESERVATION_BY_JCF ||
        type == RESERVATION_OWNER || type == RESERVATION_GROUP)
      std::free(data);
    else if ((type >= RESERVATION_BY_HOSTLIST && type <= RESERVATION_DEL_HOSTS) ||
             (type >= RESERVATION_USERLIST && type <= RESERVATION_DEL_GROUPS))
      FreeStrings(static_cast<char**>(data));
    else
      delete static_cast<int*>(data);
  }
  char* copy(const char* text) {
    // Null becomes an empty text. The result comes from strdup, so it pairs with free() and not
    // with delete.
    char* c = strdup(text != nullptr ? text : "");
    if (c == nullptr) refuse(msg::kNoMemory, false);
    return c;
  }

  // A signed number: the relative type when the first word carries a sign (or is one), else
  // the absolute one. The number must be a whole int with no word after it.
  void signedNumber(char** w, int absoluteType) {
    const char* first = w[0];
    bool relative = isSign(first[0]);
    const char* number = first;
    bool negate = false;
    char** rest = w + 1;
    // A lone sign takes the number from the next word: "- 30" gives 30, negated to -30, with the
    // relative type, while "60" gives 60 with the absolute type. A sign attached to the digits is
    // left in place for WholeInt to read.
    if ((first[0] == '+' || first[0] == '-') && first[1] == '\0') {
      number = w[1];
      negate = first[0] == '-';
      // With no second word, rest stays on the ending null, so reading *rest below does not run
      // past the array.
      rest = w[1] != nullptr ? w + 2 : w + 1;
    }
    long v = 0;
    if (!WholeInt(number, v) || *rest != nullptr) usageExit(1);
    if (negate) v = -v;
    // Tested after the negation and before the cast, so the value narrowed to int is the one that
    // was checked.
    if (v < INT_MIN || v > INT_MAX) usageExit(1);
    // The relative code is taken to be the absolute one plus 1, for start time, duration and node
    // count alike.
    append(relative ? absoluteType + 1 : absoluteType, new int(static_cast<int>(v)));
  }

  // A signed list: "+" adds, "-" removes, no sign replaces; the names pass the host or string
  // reader (which stops at a word beginning with "-").
  void signedList(char** w, int replaceType, bool hosts, const CommandMessage& bad) {
    int type = replaceType;
    std::vector<char*> words;
    std::vector<char*> owned;
    // Works on a copy of the word pointers, so that dropping or replacing the first one leaves the
    // caller's array alone. At least one word must be there, as words[0] is read next.
    for (char** p = w; *p != nullptr; p++) words.push_back(*p);
    if (isSign(words[0][0])) {
      // The codes of a list family follow each other as replace, add, remove: "- alice bob" after
      // -U gives RESERVATION_USERLIST + 2 with the names alice and bob.
      type = replaceType + (words[0][0] == '+' ? 1 : 2);
      if (words[0][1] == '\0') {
        words.erase(words.begin());
      } else {
        // An attached sign is cut off in a private copy, which owned keeps so that it can be freed
        // once the names are read.
        owned.push_back(copy(words[0] + 1));
        words[0] = owned.back();
      }
    }
    words.push_back(nullptr);
    char** cursor = words.data();
    int count = 0;
    char** names = hosts ? GetHosts2(&cursor, &count) : GetStrings2(&cursor, &count);
    // Freed before the outcome is looked at, because refuse() does not come back. This works only
    // while names does not point into these copies.
    for (char* o : owned) std::free(o);
    // A list without a single name is refused with the option's own message and not sent as an
    // empty change.
    if (names == nullptr || count == 0) {
      FreeStrings(names);
      refuse(bad, false);
    }
    append(type, names);
  }

  void method(Method m) { method_ = m; }

  void option(const OptionStep& step) override {
    char** w = step.words;
    const char* word = w != nullptr ? w[0] : nullptr;
    int v = 0;
    switch (step.letter) {
      case 'q': quiet_ = true; return;
      case 't':
        if (word == nullptr) refuse(msg::kBadTime, true);
        // A leading sign means minutes relative to the current start, sent as an int; otherwise
        // the words name a point in time, sent as text.
        if (isSign(word[0])) {
          signedNumber(w, RESERVATION_START_TIME);
          return;
        } else {
          // The first word, one blank, and the second word when there is one.
          const bool second = w[1] != nullptr && w[1][0] != '-';
          // A date and a time make two words at most, so a third one is refused. "10:30" alone
          // becomes "10:30 " with the blank kept; "mm/dd" and "HH:MM" become "mm/dd HH:MM".
          if (second && w[2] != nullptr) usageExit(1);
          string text = string(word) + " ";
          if (second) text += w[1];
          append(RESERVATION_START_TIME, copy(text.c_str()));
        }
        return;
      case 'd': signedNumber(w, RESERVATION_DURATION); return;
      case 'n':
        method(NODES);
        signedNumber(w, RESERVATION_BY_NODE);
        return;
      case 'h':
        method(HOSTS);
        // Only the bare word in small letters is special, and no other word may follow it. After a
        // sign, "all" goes through signedList like a host name.
        if (std::strcmp(word, "all") == 0) {
          if (w[1] != nullptr) usageExit(1);
          // Two slots, the second left null by calloc, make this a null-ended list that freeData
          // can hand to FreeStrings like the others.
          char** all = static_cast<char**>(std::calloc(2, sizeof(char*)));
          if (all == nullptr || (all[0] = strdup("all")) == nullptr) {
            std::free(all);
            refuse(msg::kNoMemory, false);
          }
          append(RESERVATION_BY_HOSTLIST, all);
          return;
        }
        signedList(w, RESERVATION_BY_HOSTLIST, true, msg::kBadHosts);
        return;
      case 'j':
        method(JOBSTEP);
        append(RESERVATION_BY_JOBSTEP, copy(word));
        return;
      case 'f':
        method(FILE);
        append(RESERVATION_BY_JCF, copy(word));
        return;
      case 'U': signedList(w, RESERVATION_USERLIST, false, msg::kBadUsers); return;
      case 'G': signedList(w, RESERVATION_GROUPLIST, false, msg::kBadGroups); return;
      case 's':
        if (!yesNo(word, v)) usageExit(1);
        append(RESERVATION_MODE_SHARED, new int(v));
        return;
      case 'i':
        if (!yesNo(word, v)) usageExit(1);
        append(RESERVATION_MODE_REMOVE_ON_IDLE, new int(v));
        return;
      case 'u': append(RESERVATION_OWNER, copy(word)); return;
      case 'g': append(RESERVATION_GROUP, copy(word)); return;
      case 'R':
        // Assigned and not appended: the ID is passed to the library call apart from the change
        // list.
        id_ = word;
        haveId_ = true;
        return;
      default: usageExit(1);
    }
  }

  void checkOptions() override {
    // The ID is tested first, so a bare command line reports the missing ID and not the missing
    // change. An ID without a change gets no message of its own, and usageExit receives 0 instead
    // of 1.
    if (!haveId_) {
      say(kNoId);
      usageExit(1);
    }
    if (changes_.empty()) usageExit(0);
  }

  int work() override {
    QvError* err = nullptr;
    // The ending null goes into a copy of the list and never into changes_, since release() reads
    // through every pointer there. The copy shares the entries, so they must not be freed through
    // it.
    std::vector<RESERVATION_CHANGE*> list = changes_;
    list.push_back(nullptr);
    char* id = const_cast<char*>(id_.c_str());
    const int rc = qv_change_reservation(QV_API_VERSION, &err, &id, list.data());
    if (rc == 0) {
      if (!quiet_) {
        // After -f a successful call can still leave text in err, which is shown ahead of the
        // confirmation. With -q both are dropped.
        if (method_ == FILE) renderError(&err);
        dprintfx(kMsgMask, 50, 14, "%1$s: The request to change reservation %2$s has been sent to Qorvane.\n",
                 MyName.c_str(), id_.c_str());
      }
    } else {
      renderError(&err);
      // Data rejected as not valid brings the usage text as well. A failed communication gets a
      // message of its own, because the request may have been granted all the same and qvqres has
      // to tell.
      if (rc == RESERVATION_REQUEST_DATA_NOT_VALID) {
        usage();
        say(kUnable, "qv_change_reservation()", reservation_rc(rc));
      } else if (rc == RESERVATION_COMM_FAILED) {
        say(msg::kMaybeGranted, "qv_change_reservation()", reservation_rc(rc), "qvqres");
      } else {
        say(kUnable, "qv_change_reservation()", reservation_rc(rc));
      }
    }
    // Does nothing where renderError has already set err to null; otherwise it frees what a
    // successful call left unprinted.
    delete err;
    return rc < 0 ? 1 : 0;
  }

  // Prints what the library's error object holds, as the command's own lines, and frees it.
  static void renderError(QvError** err) {
    if (*err == nullptr) return;
    explainToUser(*err, 0);
    delete *err;
    *err = nullptr;
  }

  std::vector<RESERVATION_CHANGE*> changes_;  // owned, with their values
  string id_;
  // Kept apart from id_, so that an empty ID given with -R still counts as given.
  bool haveId_ = false;
  Method method_ = NONE;
  // Holds back the lines of a successful request only; errors are printed regardless.
  bool quiet_ = false;
};

}  // namespace

// "-U -alice bob" becomes "-U - alice bob", which signedList reads as removing alice and bob. An
// unsigned word or a lone sign passes unchanged, and only the first word after the option is
// looked at.
int qvchresMain(int argc, char** argv) {
  // The first word of -h, -U and -G may carry a sign ("-alice": remove alice). The option
  // parser takes only a lone sign or a signed number there, so such a word is handed on as
  // its sign and its name ("-" "alice"), as the command reads a separate sign anyway.
  std::vector<std::string> words;
  for (int i = 0; i < argc; i++) {
    words.emplace_back(argv[i]);
    // Refers into words and may dangle once more words are added, so it is read only before the
    // emplace_back calls below.
    const std::string& w = words.back();
    if (i + 1 < argc && (w == "-h" || w == "-U" || w == "-G")) {
      const char* next = argv[i + 1];
      if ((next[0] == '-' || next[0] == '+') && next[1] != '\0') {
        words.emplace_back(1, next[0]);
        words.emplace_back(next + 1);
        // Steps over the word just split, which would otherwise be copied again whole.
        i++;
      }
    }
  }
  std::vector<char*> args;
  // A second loop, because growing words can move its strings: the pointers are taken once it has
  // its final size. The count passed to main leaves out the ending null.
  for (std::string& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  int rc;
  {
    Chres c;
    rc = c.main(static_cast<int>(words.size()), args.data());
  }
  return rc;
}
