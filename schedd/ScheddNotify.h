// ScheddNotify: telling a job's owner what became of a step — the mail, chosen by the step's
// notification setting and written by event (the mail id), and the owner's tracker program.
//
// A job from another cluster mails its submitting user on its submitting cluster
// (RemoteMailer); every other job mails here. Interactive jobs get nothing here (their own
// process is told directly). The owner's
// tracker program runs on the step's start and end events (ScheddTracker); the Globus log
// line is written when the step's Globus settings ask for it, which the library's step
// record cannot carry yet.
//
// A notify user is used as the recipient only when it is a plain address: one starting with
// "-" or holding blanks or control characters is refused with a log line and no mail is
// sent, so a job cannot turn its recipient into options of the mail program.
//
// Thread safety: stateless; the caller holds the step's lock (the mail reads the step, and
// the completion body empties the step's message after using it).
#ifndef QV_SCHEDD_SCHEDDNOTIFY_H
#define QV_SCHEDD_SCHEDDNOTIFY_H

#include <vector>

#include "lib/string.h"

class Mailer;
class ScheddStep;

class ScheddNotify {
 public:
  enum MailId {
    COMPLETE_NONRESTARTABLE = 0,  // a vacated step that may not restart, ended as removed
    JOB_COMPLETION = 1,           // completion, removal, vacate
    JOB_NOT_RUNNABLE = 2,         // a step that will not run
    JOB_MAX_REJECTS = 3,          // held or cancelled after too many rejects
    JOB_START = 4,                // the start of a step: never mailed
  };

  // The single entry for every event of a step. holdKind: the hold of a max-rejects mail
  // (0 user, any other value system).
  static void notifyUser(ScheddStep* step, int mailId, int state, int holdKind = 0);
  // Decides, builds and sends the mail. 1 sent, 0 no mail wanted, -1 refused or failed.
  static int sendMail(ScheddStep* step, int mailId, int state, int holdKind = 0);

  // Whether the notification setting asks for a mail about this event. errorFlag: some
  // machine of the step carries a message above level 1.
  static bool wantsMail(int notification, int mailId, int state, int completionCode, bool errorFlag);
  // The bodies, appended to mail. state: the state the step ends in (a completed step's mail
  // says when it completed, any other when it exited).
  static void mailJobCompletion(ScheddStep* step, Mailer& mail, int state);
  static void mailCompleteNonrestartable(ScheddStep* step, Mailer& mail);
  static void mailJobNotRunnable(ScheddStep* step, Mailer& mail);
  static void mailJobMaxRejects(ScheddStep* step, Mailer& mail, int state, int holdKind);
  // One time line: the label right-aligned in 25 columns, days, hh:mm:ss.
  static void mailFormatTime(Mailer& mail, const char* label, int seconds);
  // The Globus GRAM state code of a step state.
  static int globusStateCode(int state);
  // The step's Globus settings ("NAME=VALUE" texts, from its variables).
  static std::vector<string> globusSettings(ScheddStep* step);
  // Whether a notify-user text may be given to the mail program as a recipient.
  static bool acceptableNotifyUser(const string& user);
};

#endif
