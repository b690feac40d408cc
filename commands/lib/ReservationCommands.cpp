/*
 * Two small commands are built on one Command frame: a class per program supplies the option
 * table, the usage text and the overridden steps, and a main function runs it. The options come in
 * one by one through option(), checkOptions() then judges the combination, and work() sends a
 * single library request and turns its code into messages and an exit status. The word lists are
 * heap arrays owned by the command object and freed by release(). Refusals end the process on the
 * spot, so later steps can count on what the earlier ones accepted.
 */
#include "commands/lib/ReservationCommands.h"

#include <cstdlib>
#include <cstring>

#include "commands/lib/CmdHelpers.h"
#include "commands/lib/CommandFrame.h"
#include "commands/lib/SharedMessages.h"
#include "qvapi/api/GetOpt.h"
#include "qvapi/api/Reservations.h"
#include "qvapi/api/qvapi.h"
#include "qvapi/base/QvError.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/ReservationCodes.h"

namespace {

// The help lines every reservation command shares.
const char* const kCommonHelp =
    "\nOptions:\n\n -?  Provides a short usage message.\n\n -H  Provides extended help information.\n\n"
    " -v  Produces the name of the command, release number, service level,\n     service level date, and lowest "
    "level of the operating system to\n     run this release.\n\n -q  Specifies quiet mode: print no messages "
    "other than error messages.\n\n";

const char* const kRidForm =
    "     host - Is the name of the schedd machine to which the reservation\n            was submitted. The default "
    "is the local machine.\n     rid  - Is the ID assigned to the reservation when it was created.\n            A "
    "reservation ID is required.\n     r    - Indicates that this is a reservation ID. Optional.";

const char* const kStepForm =
    "     host   - The name of the schedd machine to which the job was\n              submitted. The default is the "
    "local machine.\n     jobid  - The job ID assigned to the job when it was submitted. The\n              jobid is "
    "required.\n     stepid - The step ID assigned to the job step when it was submitted.";

// say() fills %1$s with the program name itself, so callers pass just the call's name and its
// code, which land in %2$s and %3$s.
const CommandMessage kUnable = {45, 22, "%1$s: 2512-867 Unable to complete the request. %2$s returns %3$s.\n"};

// Prints what the library's error object holds, as the command's own lines, and frees it.
void renderError(QvError** err) {
  if (err == nullptr || *err == nullptr) return;
  explainToUser(*err, 0);
  // work() deletes err once more on its way out, so the pointer is cleared after this delete; left
  // as it was, it would be freed twice.
  delete *err;
  *err = nullptr;
}

// ---- qvrmres --------------------------------------------------------------------------------

const OptionTable kRmresOptions = {
    "?Hvqu^g^h^R^",
    {
        {'u', {}, msg::kNoWord, {"userlist", "userlist", "-u"}},
        {'g', {}, msg::kNoWord, {"grouplist", "grouplist", "-g"}},
        {'h', {}, msg::kNoHosts},
        {'R', {}, msg::kNoWord, {"reservationlist", "reservationlist", "-R"}},
    },
};

const CommandSpec kRmresSpec = {.program = "qvrmres", .options = &kRmresOptions, .versionOs = kOsText};

const char* const kRmresUsage =
    "Usage: %1$s { -? | -H | -v | [ -q ] { [ -u userlist ] [ -g grouplist ] [ -h hostlist ] | -R { all | "
    "reservationlist } } }\n";

// Collects up to four lists and sends them together in one request. A null list means the option
// was not given, which is what checkOptions() and the test for a second -R rely on. Ids and the
// other lists may be combined: -u alice -h n1 -R h1.3.r sends users, hosts and ids in one record.
class Rmres : public Command {
 public:
  Rmres() : Command(kRmresSpec) {}
  ~Rmres() override { release(); }

 private:
  void usage() override { dprintfx(kMsgMask, 42, 5, kRmresUsage, MyName.c_str()); }
  void extendedUsage() override {
    usage();
    dprintfx(kMsgMask, 1, 58, "%1$s", kCommonHelp);
    dprintfx(kMsgMask, 48, 2,
             " -u userlist\n\n     Specifies a blank-delimited list of user IDs.\n     Reservations owned by each of "
             "these users will be canceled.\n\n");
    dprintfx(kMsgMask, 48, 3,
             " -g grouplist\n\n     Specifies a blank-delimited list of Qorvane groups.\n     Reservations owned by "
             "each of these groups will be canceled.\n\n");
    dprintfx(kMsgMask, 48, 4,
             " -h hostlist\n\n     Specifies a blank-delimited list of machines. Reservations\n     that use one or "
             "more of these machines will be canceled.\n\n");
    dprintfx(kMsgMask, 48, 5,
             " -R reservationlist | all\n\n     Specifies a blank-delimited list of reservation IDs\n     to be "
             "canceled. A Qorvane administrator can specify the\n     reserved word \"all\" to cancel all reservations "
             "in the system.\n     Non-administrators can specify the reserved word \"all\" to\n     cancel all of the "
             "reservations that they own. Input for the\n     reservation IDs must be in the form [host.]rid[.r] "
             "where:\n%1$s\n\n",
             kRidForm);
  }
  // Overrides a frame method and is run by the destructor too, so each pointer goes back to null
  // and a second pass has nothing left to free.
  void release() override {
    for (char*** l : {&ids_, &users_, &hosts_, &groups_}) {
      FreeStrings(*l);
      *l = nullptr;
    }
  }

  // A repeated -u, -g or -h throws the earlier list away and keeps the new one, while a second -R
  // ends in the usage text.
  void option(const OptionStep& step) override {
    char** cursor = step.words;
    int count = 0;
    switch (step.letter) {
      case 'q': quiet_ = true; return;
      case 'u':
        replace(users_, GetStrings2(&cursor, &count));
        if (users_ == nullptr || count == 0) refuse(msg::kBadUsers, true);
        return;
      case 'g':
        replace(groups_, GetStrings2(&cursor, &count));
        if (groups_ == nullptr || count == 0) refuse(msg::kBadGroups, true);
        return;
      case 'h':
        replace(hosts_, GetHosts2(&cursor, &count));
        if (hosts_ == nullptr || count == 0) refuse(msg::kBadHosts, true);
        return;
      case 'R':
        if (ids_ != nullptr) usageExit(1);
        // The reserved word counts just in first place and must stand alone: "all 7" ends in the
        // usage text, while "7 all" goes on as a plain list of two words.
        if (step.words != nullptr && step.words[0] != nullptr && std::strcmp(step.words[0], "all") == 0) {
          if (step.words[1] != nullptr) usageExit(1);
          // calloc zeroes the slots, so the null after "all" ends the list, and strdup puts the
          // word on the heap because release() frees this list like one made by GetStrings2.
          ids_ = static_cast<char**>(std::calloc(4, sizeof(char*)));
          if (ids_ == nullptr || (ids_[0] = strdup("all")) == nullptr) {
            say(msg::kNoMemory);
            finish(1);
          }
          return;
        }
        ids_ = GetStrings2(&cursor, &count);
        if (ids_ == nullptr || count == 0) refuse(msg::kNoWord, true, "reservationlist", "reservationlist", "-R");
        return;
      default: usageExit(1);
    }
  }

  static void replace(char**& list, char** now) {
    FreeStrings(list);
    list = now;
  }

  // -q by itself selects nothing, so it is refused like an empty command line.
  void checkOptions() override {
    if (users_ == nullptr && groups_ == nullptr && hosts_ == nullptr && ids_ == nullptr) usageExit(1);
  }

  int work() override {
    QvError* err = nullptr;
    const int rc = qv_remove_reservation(QV_API_VERSION, &err, ids_, users_, hosts_, groups_);
    if (rc == 0) {
      if (!quiet_)
        dprintfx(kMsgMask, 48, 1, "%1$s: The request to remove reservations has been sent to the central manager.\n",
                 MyName.c_str());
    } else {
      renderError(&err);
      // No answer came back, so the request may still have been carried out; the user is sent to
      // qvqres to look instead of being told that it failed.
      if (rc == RESERVATION_COMM_FAILED)
        say(msg::kMaybeGranted, "qv_remove_reservation()", reservation_rc(rc), "qvqres");
      else
        say(kUnable, "qv_remove_reservation()", reservation_rc(rc));
    }
    // Covers an error object set along with code 0, when renderError() did not run; after a
    // failure err is already null here.
    delete err;
    return rc < 0 ? 1 : 0;
  }

  char** ids_ = nullptr;
  char** users_ = nullptr;
  char** hosts_ = nullptr;
  char** groups_ = nullptr;
  bool quiet_ = false;
};

// ---- qvbind ---------------------------------------------------------------------------------

const CommandMessage kNoSteps = {
    47, 1, "%1$s: 2512-880 A list of job steps must be specified when binding to or unbinding from a reservation.\n"};
const CommandMessage kNoRid = {
    47, 2,
    "%1$s: 2512-881 The ID of an existing reservation must be provided when binding job steps to a reservation.\n"};

// The ':' gives -R one word and leaves the rest as operands, so -R h1.1.r h1.7 means reservation
// h1.1.r and step h1.7; the '^' in the qvrmres table takes a whole run of words.
const OptionTable kBindOptions = {"?HvqrR:", {{'R', {}, kNoRid}}};

const CommandSpec kBindSpec = {.program = "qvbind", .options = &kBindOptions, .versionOs = kOsText};

const char* const kBindUsage = "Usage: %1$s { -? | -H | -v | [ -q ] { -r | -R reservation_id } jobsteplist }\n";

// Binding and unbinding share one request and differ in bind_ and unbind_, two flags kept apart
// from rid_ so that checkOptions() can tell neither from both. Steps arrive as operands, the id as
// the word of -R.
class Bind : public Command {
 public:
  Bind() : Command(kBindSpec) {}
  ~Bind() override { release(); }

 private:
  void usage() override { dprintfx(kMsgMask, 1, 85, kBindUsage, MyName.c_str()); }
  void extendedUsage() override {
    usage();
    dprintfx(kMsgMask, 1, 58, "%1$s", kCommonHelp);
    dprintfx(kMsgMask, 46, 3,
             " -r\n\n  Specifies unbind operation.\n\n     The list of job steps will be unbound from whichever "
             "reservation\n     they are currently bound to or whichever reservation they\n     request to bind "
             "to.\n\n");
    dprintfx(kMsgMask, 46, 4,
             " -R reservation_id\n\n     Specifies a reservation ID to which the job steps will be bound.\n     Input "
             "for reservation ID takes the form [host.]rid[.r] where:\n%1$s\n\n",
             kRidForm);
    dprintfx(kMsgMask, 46, 5,
             " jobsteplist\n\n     A blank-delimited list of job steps to be bound to the\n     reservation or unbound "
             "from their respective reservations. The name\n     of each job step should be in the form "
             "[host.]jobid[.stepid] where:\n%1$s\n              The default is that all steps of the job will be "
             "bound\n              or unbound.\n\n",
             kStepForm);
  }
  void release() override {
    FreeStrings(steps_);
    steps_ = nullptr;
  }

  void option(const OptionStep& step) override {
    switch (step.letter) {
      case 'q': quiet_ = true; return;
      case 'r': unbind_ = true; return;
      case 'R':
        rid_ = step.words != nullptr && step.words[0] != nullptr ? step.words[0] : "";
        bind_ = true;
        return;
      case QvGetOpt::kOperands: {
        // A later run of words replaces an earlier one.
        char** cursor = step.words;
        int count = 0;
        FreeStrings(steps_);
        steps_ = GetStrings2(&cursor, &count);
        // Kept in step with steps_: a null list counts as zero, which checkOptions() refuses.
        count_ = steps_ != nullptr ? count : 0;
        return;
      }
      default: usageExit(1);
    }
  }

  void checkOptions() override {
    // Equal flags mean no mode or two: h1.7 alone leaves both false, -r -R h1.1.r h1.7 sets both
    // true. This comes before the step count, so a wrong mode yields the usage text without the
    // message about steps.
    if (bind_ == unbind_) usageExit(1);  // neither or both
    if (count_ == 0) refuse(kNoSteps, true);
  }

  int work() override {
    RESERVATION_BIND_PARAM param{};
    param.jobsteps = steps_;
    // Points into rid_, which outlives the call; the cast is there because the field is a plain
    // char*. Unbinding passes null, since the steps leave whichever reservation they hold.
    param.reservation_id = bind_ ? const_cast<char*>(rid_.c_str()) : nullptr;
    param.unbind = unbind_ ? 1 : 0;
    RESERVATION_BIND_PARAM* p = &param;
    QvError* err = nullptr;
    const int rc = qv_bind(QV_API_VERSION, &err, &p);
    if (rc == 0) {
      if (quiet_) {
      } else if (bind_) {
        dprintfx(kMsgMask, 46, 1, "%1$s: Request to bind job steps to reservation %2$s has been sent to Qorvane.\n",
                 MyName.c_str(), rid_.c_str());
      } else {
        dprintfx(kMsgMask, 46, 2,
                 "%1$s: Request to unbind job steps from their respective reservations has been sent to Qorvane.\n",
                 MyName.c_str());
      }
    } else {
      renderError(&err);
      // As in qvrmres, a lost answer leaves the outcome open, so the line saying the steps are not
      // bound is kept for definite failures.
      if (rc == RESERVATION_COMM_FAILED) {
        say(msg::kMaybeGranted, "qv_bind()", reservation_rc(rc), "qvq");
      } else {
        say(kUnable, "qv_bind()", reservation_rc(rc));
        if (bind_)
          say({47, 3, "%1$s: 2512-882 Bind request failed. The job steps are not bound to reservation %2$s.\n"},
              rid_.c_str());
        else
          say({47, 4,
               "%1$s: 2512-883 Unbind request failed. The job steps have not been unbound from their respective "
               "reservations.\n"});
      }
    }
    delete err;
    return rc < 0 ? 1 : 0;
  }

  char** steps_ = nullptr;
  int count_ = 0;
  string rid_;
  bool bind_ = false;
  bool unbind_ = false;
  bool quiet_ = false;
};

}  // namespace

int qvrmresMain(int argc, char** argv) {
  int rc;
  {
    Rmres c;
    rc = c.main(argc, argv);
  }
  return rc;
}

int qvbindMain(int argc, char** argv) {
  int rc;
  {
    Bind c;
    rc = c.main(argc, argv);
  }
  return rc;
}
