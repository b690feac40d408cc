// ScheddHistory: the schedd's job and reservation history files and the two accounting
// switches (job accounting, reservation accounting).
//
// Each configuration remakes the file objects: a job history file exists only while job
// accounting was on at the last configuration, a reservation history file only while
// reservation accounting was. The switches themselves may change at any time (an append that
// fails turns its own off; the control transactions turn them off and on), but a switch
// turned on without a file object writes nothing until the next configuration makes one.
//
// A failed append switches the matching accounting off and mails the administrators once
// for that failure; the mail tells them how to turn it back on.
//
// The file objects are handed out as shared pointers: a transfer that holds one keeps it
// alive even when a reconfiguration replaces it meanwhile, so the transfer's lock is always
// released on the object it was taken on.
//
// Thread safety: thread-safe. The switches are atomic; the file pointers are guarded by a
// mutex that is never held across file or mail I/O.
#ifndef QV_SCHEDD_SCHEDDHISTORY_H
#define QV_SCHEDD_SCHEDDHISTORY_H

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "lib/string.h"
#include "qvapi/files/HistoryFile.h"
#include "qvapi/base/Mutex.h"

class Job;
class QmDaemon;
class Reservation;

class ScheddHistory {
 public:
  // The accounting flag bits (as the framework's flags word has them).
  enum { JOBS = 0x1, RESERVATIONS = 0x8 };

  struct Settings {
    int flags = 0;                       // the framework's accounting flags
    string jobPath;                      // the job history path
    string reservationPath;              // the reservation history path
    string permission;                   // HISTORY_PERMISSION ("" = 0660)
    std::function<bool()> shuttingDown;  // no file is opened while true
  };

  // Who is told when an append fails, and in whose name.
  struct MailHooks {
    std::function<std::vector<string>()> administrators;
    string program;   // the program name the mail lines start with
    string hostName;  // this schedd's official host name
  };

  ScheddHistory() = default;
  ScheddHistory(const ScheddHistory&) = delete;
  ScheddHistory& operator=(const ScheddHistory&) = delete;

  // The schedd's one instance.
  static ScheddHistory& instance();

  // Puts a configuration in force: the switches take the flags, the old file objects are
  // dropped and new ones made for the switches that are on (making one opens its file).
  void configure(const Settings& settings, const MailHooks& hooks);
  // Drops both file objects (shutdown); the switches keep their values.
  void closeAll();

  int flags() const { return flags_.load(); }
  bool jobAccounting() const { return (flags_.load() & JOBS) != 0; }
  bool reservationAccounting() const { return (flags_.load() & RESERVATIONS) != 0; }
  void setJobAccounting(bool on) { setBit(JOBS, on); }
  void setReservationAccounting(bool on) { setBit(RESERVATIONS, on); }

  // Writes the record of an ended job. 1 written; 0 nothing to do (accounting off or no
  // file object); -1 the write failed: job accounting is now off and the administrators
  // were mailed. With keepWhenNoRoom, a write refused for want of room (ENOSPC, EDQUOT,
  // EFBIG) returns -2 instead and changes nothing: the caller keeps the record and writes it
  // again once there is room (what reached the file is cut off at the next append).
  int appendJob(Job* job, bool keepWhenNoRoom = false);
  // Writes a removed reservation's history text, the same way (reservation accounting).
  int appendReservation(Reservation* reservation);

  std::shared_ptr<JobHistoryFile> jobFile() const;
  std::shared_ptr<ReservationHistoryFile> reservationFile() const;

  // The mode of a HISTORY_PERMISSION text, 0660 for one that is empty or not understood.
  static int modeOf(const string& permission);

 private:
  void setBit(int bit, bool on);
  // Mails the administrators that an append failed; firstLine says which record and why.
  void mailFailure(bool reservation, const string& firstLine);

  std::atomic<int> flags_{0};
  mutable Mutex mu_;
  std::shared_ptr<JobHistoryFile> jobFile_ GUARDED_BY(mu_);
  std::shared_ptr<ReservationHistoryFile> reservationFile_ GUARDED_BY(mu_);
  MailHooks hooks_ GUARDED_BY(mu_);
};

// Puts the daemon's configuration in force for its history: the framework's accounting flags
// and HISTORY, RESERVATION_HISTORY and HISTORY_PERMISSION; no file opens while it shuts down;
// failures mail its administrators.
void configureScheddHistory(QmDaemon& daemon);

#endif
