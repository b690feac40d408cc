// The accounting merge command object of qvacctmrg: collects the job (or reservation)
// history file of each schedd, one request (GetHistory, 49) per machine, into one global
// history file "globalhist.YYYYMMDDHHmm" (reservations: "reservation_globalhist.YYYYMMDDHHmm")
// in the configured GLOBAL_HISTORY directory or one the caller sets.
//
// Each machine's file is received whole (checked by the transfer's CRC) and appended to the
// global file, which is synced to disk before the schedd is told it may empty its own: a
// transfer that fails anywhere leaves the schedd's file as it was, so no history is lost.
//
// Thread safety: owned by one thread (the command's main thread).
#ifndef QV_API_ACCTMRGCOMMAND_H
#define QV_API_ACCTMRGCOMMAND_H

#include <cstdint>

#include "lib/string.h"

class AcctMrgCommand {
 public:
  static constexpr int kSchedd = 1;

  // Results of sendTransaction.
  enum Result {
    TRANSFERRED = 1,      // the history came and was appended (bytes())
    SEND_FAILED = -1,     // the request could not be sent
    NO_SPACE = -2,        // the global file could not be written; the schedd keeps its file
    EMPTY_HISTORY = -3,   // the schedd's file has length 0
    NO_HISTORY = -4,      // the schedd has no history file
    RECEIVE_FAILED = -5,  // the answer or the file was cut short or damaged
    NOT_AUTHORIZED = -6,  // the schedd refused the caller as no administrator
    NO_CONNECTION = -7,   // the schedd could not be reached or authenticated to
  };

  // reservations non-zero collects the reservation history. Brings up the process object,
  // which reads the configuration; a failure there is thrown as a QvError* the caller
  // explains and deletes.
  AcctMrgCommand(const char* program, int reservations);
  AcctMrgCommand(const AcctMrgCommand&) = delete;
  AcctMrgCommand& operator=(const AcctMrgCommand&) = delete;

  // 0 the command may go on; -1 no configuration; -2 QORVA_ADMIN is empty; -3 the caller is
  // not one of QORVA_ADMIN's names; -5 the caller's login name cannot be found. The schedd
  // decides on the connection's identity whatever this says.
  int verifyConfig();

  // The directory of the global file: GLOBAL_HISTORY until set (empty when neither is).
  const string& directory() const { return directory_; }
  void setDirectory(const char* dir) { directory_ = dir != nullptr ? dir : ""; }

  // Names the global file after the current local time (minutes) and returns its path.
  const string& buildFileName();
  const string& fileName() const { return fileName_; }

  // Asks the schedd (daemon kSchedd) on host for its history and appends it to the global
  // file (buildFileName() first). A Result.
  int sendTransaction(int daemon, const char* host);
  // The bytes of the last transfer.
  int64_t bytes() const { return bytes_; }

 private:
  int append(const char* part);

  string program_;
  int reservations_;
  string directory_;
  string fileName_;
  int64_t bytes_ = 0;
};

#endif
