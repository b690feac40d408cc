// StatusRecordStore: where a step's Status keeps its own records on the execution machine
// (the step's status file). The model cannot see the file classes, so Status talks to this
// interface and the file layer supplies the implementation (StatusFileStore).
//
// Record numbers Status uses (the startd and starter records of the status file leave them
// free):
//   2   task usage, the 128-byte usage block (accumRusage)
//   3   starter usage, the 128-byte usage block (setStarterRusage)
//   110 state code (int)            111 previous state code (int)
//   112 exit status (int)           113 start time (int64, seconds)
//   114 messages with their levels (text, see Status.cpp for the layout)
//   115 pending-store flag (int)
//
// Results: kWritten (0) saved; kCannotWrite (2) the record was not written. kRead (0) read;
// kAbsent (4) never saved; any other value the store could not be read.
//
// Thread safety: as the implementation says; Status calls it under the step's lock.
#ifndef QV_MODEL_STATUSRECORDSTORE_H
#define QV_MODEL_STATUSRECORDSTORE_H

#include <cstdint>

#include "lib/string.h"
#include "qvapi/model/Usage.h"

class StatusRecordStore {
 public:
  enum { kWritten = 0, kCannotWrite = 2 };
  enum { kRead = 0, kAbsent = 4 };

  // The record numbers of Status's own records.
  enum Record {
    REC_TASK_USAGE = 2,
    REC_STARTER_USAGE = 3,
    REC_STATE = 110,
    REC_PREVIOUS_STATE = 111,
    REC_EXIT_STATUS = 112,
    REC_START_TIME = 113,
    REC_MESSAGES = 114,
    REC_PENDING_STORE = 115,
  };

  virtual ~StatusRecordStore() = default;

  // The stores between beginGroup() and endGroup() belong to one change: a store that can,
  // writes them together (all or none after a crash). endGroup answers kWritten, or
  // kCannotWrite when the group could not be written. Groups nest. A store without groups
  // writes each store at once.
  virtual void beginGroup() {}
  virtual int endGroup() { return kWritten; }

  virtual int storeInt(int record, int value) = 0;
  virtual int storeInt64(int record, int64_t value) = 0;
  virtual int storeText(int record, const string& value) = 0;
  virtual int storeUsage(int record, const rusage64& value) = 0;

  // Each leaves *value unchanged unless it returns kRead.
  virtual int loadInt(int record, int* value) = 0;
  virtual int loadInt64(int record, int64_t* value) = 0;
  virtual int loadText(int record, string* value) = 0;
  virtual int loadUsage(int record, rusage64* value) = 0;
};

#endif
