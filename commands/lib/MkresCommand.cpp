/*
 * Turns the command line into one qv_make_reservation() call and reports how it went. The option
 * table holds the conflicts and the messages for missing words; option() checks each value and
 * stores it in a member; checkOptions() refuses a run that lacks a start time, a duration or a
 * method. work() then points a parameter record at those members, so it depends on both earlier
 * steps and on the members outliving the call. Refusals leave the process instead of returning,
 * and code after them counts on that.
 */
#include "commands/lib/MkresCommand.h"

#include <strings.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "commands/lib/CmdHelpers.h"
#include "commands/lib/CommandFrame.h"
#include "commands/lib/SharedMessages.h"
#include "qvapi/api/Reservations.h"
#include "qvapi/api/qvapi.h"
#include "qvapi/base/QvError.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/ReservationCodes.h"

namespace {

const CommandMessage kNoTime = {43, 1,
                                "%1$s: 2512-846 Time is not specified or the time format is not valid. The time "
                                "should be specified using the format:  [mm/dd[/[cc]yy] ]HH:MM.\n"};
// %1$s is the command's name; the other three come from the words listed with the option in
// kOptions. For -j this reads "No jobstep was specified. A jobstep is required with the -j
// option."
const CommandMessage kNoWordA = {43, 3,
                                 "%1$s: 2512-848 No %2$s was specified. A %3$s is required with the %4$s option.\n"};
const CommandMessage kNoMethod = {45, 1,
                                  "%1$s: 2512-875 The method for reserving nodes and the associated data must be "
                                  "specified using one of the following options: %2$s.\n"};
const CommandMessage kNotCreated = {
    45, 2, "%1$s: 2512-876 The reservation has not been created. qv_make_reservation() returns %2$s.\n"};

// A method option after any method option (itself included) is refused with the others named.
OptionConflict methodConflict(const char* others) {
  // All four letters are listed for each of the options, so "-n 1 -n 2" is refused too, with "-h,
  // -j, -f" named in the message.
  return {"nhjf", msg::kNotCompatible, OptionConflict::THIS_AND_LIST, true, others};
}

// The letters marked ^ (t, h, U, G) are those for which option() reads a list of words; for those
// marked : it looks at the first word alone. A new letter needs a case in option() as well, or its
// default branch ends the run with the usage text.
const OptionTable kOptions = {
    "?Hvqt^d:n:h^j:f:U^G^s:i:g:",
    {
        {'t', {}, kNoTime},
        {'d', {}, msg::kNoArgument, {"-d"}},
        {'n', {methodConflict("-h, -j, -f")}, msg::kNoArgument, {"-n"}},
        {'h', {methodConflict("-n, -j, -f")}, msg::kNoHosts},
        {'j', {methodConflict("-n, -h, -f")}, kNoWordA, {"jobstep", "jobstep", "-j"}},
        {'f', {methodConflict("-n, -h, -j")}, kNoWordA, {"job_command_file", "job_command_file", "-f"}},
        {'U', {}, kNoWordA, {"userlist", "userlist", "-U"}},
        {'G', {}, msg::kNoWord, {"grouplist", "grouplist", "-G"}},
        {'s', {}, msg::kNoArgument, {"-s"}},
        {'i', {}, msg::kNoArgument, {"-i"}},
        {'g', {}, msg::kNoWord, {"group", "group", "-g"}},
    },
};

const CommandSpec kSpec = {.program = "qvmkres", .options = &kOptions, .versionOs = kOsText};

const char* const kUsage =
    "Usage: %1$s { -? | -H | -v | [ -q ] -t start_time -d duration { -n number_of_nodes | -h hostlist | -h all | -j "
    "jobstep | -f job_command_file } [ -U userlist ] [ -G grouplist ] [ -s { yes | no } ] [ -i { yes | no } ] [ -g "
    "group ] }\n";

const char* const kHelp =
    "\nOptions:\n\n -?  Provides a short usage message.\n\n -H  Provides extended help information.\n\n"
    " -v  Produces the name of the command, release number, service level,\n     service level date, and lowest "
    "level of the operating system to\n     run this release.\n\n -q  Specifies quiet mode: print no messages "
    "other than error messages.\n\n"
    " -t start_time\n\n     Specifies the start time of the reservation using the format\n     [mm/dd[/[cc]yy] "
    "]HH:MM.\n     Hours must be specified using a 24-hour clock.\n\n"
    " -d duration\n\n     Specifies the duration of the reservation in minutes.\n\n"
    " -n number_of_nodes\n\n     Specifies the number of nodes to reserve.\n\n"
    " -h hostlist\n -h all\n\n     Specifies a blank-delimited list of machines to reserve.\n     Specifying the "
    "reserved word \"all\" will reserve all machines\n     currently in the Qorvane cluster that can be used for a\n"
    "     reservation.\n\n"
    " -j jobstep\n\n     Specifies the job step whose requirements will be used to\n     determine what nodes to "
    "reserve. The job step must be in an\n     idle-like state and takes the form [host.]jobid.stepid where:\n"
    "     host   - The name of the schedd machine to which the job was\n              submitted. The default is the "
    "local machine.\n     jobid  - The job ID assigned to the job when it was submitted. The\n              jobid is "
    "required.\n     stepid - The step ID assigned to the job step when it was submitted.\n              stepid is "
    "required.\n\n"
    " -f job_command_file\n\n     Specifies the full path to a job_command_file that will be\n     submitted and the "
    "first job step used to determine what nodes to\n     reserve. All job steps will be bound to the reservation, "
    "or if the\n     reservation request fails, be placed in the NotQueued state.\n     The jobid of the newly "
    "created job will be displayed.\n\n"
    " -U userlist\n\n     Specifies a blank-delimited list of users who can use the\n     reservation.\n\n"
    " -G grouplist\n\n     Specifies a blank-delimited list of Qorvane groups\n     whose users can use the "
    "reservation.\n\n"
    " -s { yes | no }\n\n     Specifies SHARED mode if yes.\n     The default is not to share the reservation.\n\n"
    " -i { yes | no }\n\n     Specifies REMOVE_ON_IDLE mode if yes.\n     The default is not to remove the "
    "reservation automatically.\n\n"
    " -g group\n\n     Specifies the Qorvane group that will own the reservation.\n\n"
    "Note that it is possible for a time out to occur while this command is waiting for a response from the "
    "Qorvane central manager. Even if a time out occurs or the command process is killed, the command may still "
    "succeed. To determine if the request has been granted, issue the qvqres command.\n\n";

// Owns the three string lists hosts_, users_ and groups_. The API record in work() merely borrows
// them.
class Mkres : public Command {
 public:
  Mkres() : Command(kSpec) {}
  ~Mkres() override { release(); }

 private:
  enum Method { NONE, JOBSTEP, NODES, HOSTS, FILE };

  void usage() override { dprintfx(kMsgMask, 42, 1, kUsage, MyName.c_str()); }
  void extendedUsage() override {
    usage();
    // The help text is passed as an argument and not as the format, so a percent sign in it would
    // be printed as it is.
    dprintfx(kMsgMask, 44, 1, "%1$s", kHelp);
  }
  void release() override {
    // Goes over the addresses of the members so that each can be set to null after it is freed.
    // release() can then run more than once without freeing a list twice.
    for (char*** l : {&hosts_, &users_, &groups_}) {
      FreeStrings(*l);
      *l = nullptr;
    }
  }

  // Returns whether the word was valid; the setting itself goes to yes. Both assignments sit
  // inside the return: "no" stores false and still returns true. A missing or other word returns
  // false and leaves yes as it was.
  static bool yesNo(const char* w, bool& yes) {
    if (w == nullptr) return false;
    if (strcasecmp(w, "yes") == 0) return yes = true;
    if (strcasecmp(w, "no") == 0) return !(yes = false);
    return false;
  }

  void option(const OptionStep& step) override {
    char** w = step.words;
    // Null when the option came without words; WholeInt() and yesNo() get it in that form.
    const char* word = w != nullptr ? w[0] : nullptr;
    char** cursor = w;
    int count = 0;
    long v = 0;
    switch (step.letter) {
      case 'q': quiet_ = true; return;
      case 't':
        if (w == nullptr || w[0] == nullptr) refuse(kNoTime, true);
        // w[2] is read only when w[1] is a word, so the check stops at the null that ends the
        // list. Three or more words are a usage error.
        if (w[1] != nullptr && w[2] != nullptr) usageExit(1);
        start_ = w[0];
        // The shell splits "12/24 10:00" into two words; they are joined again with one blank
        // because the API takes a single string.
        if (w[1] != nullptr) start_ = start_ + " " + w[1];
        haveStart_ = true;
        return;
      case 'd':
        if (!WholeInt(word, v)) usageExit(1);
        // A number that is too small gets its own message without the usage text, while a word
        // such as "ten" gets the usage text alone.
        if (v < 1) {
          dprintfx(kMsgMask, 43, 2, "%1$s: 2512-847 Duration of at least %2$ld minute(s) must be specified.\n",
                   MyName.c_str(), 1L);
          finish(1);
        }
        duration_ = static_cast<int>(v);
        return;
      case 'n':
        if (!WholeInt(word, v)) usageExit(1);
        if (v < 1) {
          dprintfx(kMsgMask, 43, 7, "%1$s: 2512-852 The minimum number of nodes that may be reserved is %2$ld.\n",
                   MyName.c_str(), 1L);
          finish(1);
        }
        nodes_ = static_cast<int>(v);
        method_ = NODES;
        return;
      case 'h':
        method_ = HOSTS;
        FreeStrings(hosts_);
        hosts_ = nullptr;
        // Matched exactly, unlike yes and no: "ALL" would go on to GetHosts2() as a host name.
        if (word != nullptr && std::strcmp(word, "all") == 0) {
          // The one word "all"; any further words are ignored.
          hosts_ = static_cast<char**>(std::calloc(2, sizeof(char*)));
          // Of the two zeroed slots the second stays null and ends the list. The word is
          // duplicated because FreeStrings() later frees this list like one made by GetHosts2().
          if (hosts_ == nullptr || (hosts_[0] = strdup("all")) == nullptr) {
            say(msg::kNoMemory);
            finish(1);
          }
          return;
        }
        // The cursor is passed by address, so the local copy is used and step.words keeps its
        // value.
        hosts_ = GetHosts2(&cursor, &count);
        if (hosts_ == nullptr || count == 0) refuse(msg::kBadHosts, false);
        return;
      case 'j':
        method_ = JOBSTEP;
        text_ = word;
        return;
      case 'f':
        method_ = FILE;
        text_ = word;
        return;
      case 'U':
        // A repeated -U replaces the earlier list, which is freed first so that it doesn't leak.
        // -G works the same way.
        FreeStrings(users_);
        users_ = GetStrings2(&cursor, &count);
        if (users_ == nullptr || count == 0) refuse(msg::kBadUsers, false);
        return;
      case 'G':
        FreeStrings(groups_);
        groups_ = GetStrings2(&cursor, &count);
        if (groups_ == nullptr || count == 0) refuse(msg::kBadGroups, false);
        return;
      case 's':
        if (!yesNo(word, shared_)) usageExit(1);
        return;
      case 'i':
        if (!yesNo(word, removeOnIdle_)) usageExit(1);
        return;
      case 'g':
        ownerGroup_ = word;
        haveOwnerGroup_ = true;
        return;
      default: usageExit(1);
    }
  }

  // Reports the first thing missing, in the order start time, duration, method, and adds the usage
  // text each time.
  void checkOptions() override {
    if (!haveStart_) refuse(kNoTime, true);
    // Still -1 when no -d was given, as option() stores nothing below 1.
    if (duration_ < 0) {
      dprintfx(kMsgMask, 43, 2, "%1$s: 2512-847 Duration of at least %2$ld minute(s) must be specified.\n",
               MyName.c_str(), 1L);
      usageExit(1);
    }
    if (method_ == NONE) refuse(kNoMethod, true, "-j, -n, -h, -f");
  }

  int work() override {
    QvError* err = nullptr;
    RESERVATION_PARAM record{};
    RESERVATION_PARAM* p = &record;
    // Runs before the fields are filled, so that nothing it sets can overwrite them. The API takes
    // a pointer to a pointer, hence p.
    qv_init_reservation_param(QV_API_VERSION, &err, &p);
    // The casts are there because the record's fields are plain char pointers. The strings stay
    // owned by this object and must not change until the call has returned.
    record.start_time = const_cast<char*>(start_.c_str());
    record.duration = duration_;
    // data has no type of its own; data_type tells the API how to read it: an int for a node
    // count, a null-ended list for hosts, a plain string for a job step or a file.
    switch (method_) {
      case NODES:
        record.data_type = RESERVATION_BY_NODE;
        record.data = &nodes_;
        break;
      case HOSTS:
        record.data_type = RESERVATION_BY_HOSTLIST;
        record.data = hosts_;
        break;
      case JOBSTEP:
        record.data_type = RESERVATION_BY_JOBSTEP;
        record.data = const_cast<char*>(text_.c_str());
        break;
      case FILE:
        record.data_type = RESERVATION_BY_JCF;
        record.data = const_cast<char*>(text_.c_str());
        break;
      case NONE: break;
    }
    // The two modes are separate bits: shared alone gives 1, remove on idle alone 2, both together
    // 3.
    if (shared_) record.mode |= 1;
    if (removeOnIdle_) record.mode |= 2;
    // Lists and the owner that weren't given keep what qv_init_reservation_param() left in the
    // record.
    if (users_ != nullptr) record.users = users_;
    if (groups_ != nullptr) record.groups = groups_;
    if (haveOwnerGroup_) record.owner_group = const_cast<char*>(ownerGroup_.c_str());
    const int rc = qv_make_reservation(QV_API_VERSION, &err, &p);
    if (rc == 0) {
      // -q silences the success line only; the failure branch doesn't look at it.
      if (!quiet_) {
        dprintfx(kMsgMask, 44, 1, "%1$s: The reservation %2$s has been successfully made.\n", MyName.c_str(),
                 record.ids != nullptr && record.ids[0] != nullptr ? record.ids[0] : "");
        renderError(&err);
      }
    } else {
      renderError(&err);
      // After a communication failure the outcome is unknown, so the user is sent to qvqres.
      // Saying "not created" could lead to a second reservation.
      if (rc == RESERVATION_COMM_FAILED)
        say(msg::kMaybeGranted, "qv_make_reservation()", reservation_rc(rc), "qvqres");
      else
        say(kNotCreated, reservation_rc(rc));
    }
    // Null after renderError(), which makes this a no-op; it matters after a quiet success, where
    // an error object may still be held.
    delete err;
    // Freed only now because the success message prints ids[0].
    FreeStrings(record.ids);
    return rc < 0 ? 1 : 0;
  }

  // Prints what the library's error object holds, as the command's own lines, and frees it.
  static void renderError(QvError** err) {
    // Takes the pointer's address so that the caller's copy becomes null and the later delete in
    // work() can't free the object again.
    if (*err == nullptr) return;
    explainToUser(*err, 0);
    delete *err;
    *err = nullptr;
  }

  string start_;
  bool haveStart_ = false;
  // -1 means not given. Values from the command line are at least 1, so the two can't be confused.
  int duration_ = -1;
  int nodes_ = -1;
  Method method_ = NONE;
  char** hosts_ = nullptr;
  string text_;  // the job step or the job command file
  char** users_ = nullptr;
  char** groups_ = nullptr;
  bool shared_ = false;
  bool removeOnIdle_ = false;
  string ownerGroup_;
  bool haveOwnerGroup_ = false;
  bool quiet_ = false;
};

}  // namespace

int qvmkresMain(int argc, char** argv) {
  int rc;
  {
    // The inner block destroys the command, and with it the string lists, before the status is
    // returned.
    Mkres c;
    rc = c.main(argc, argv);
  }
  return rc;
}
