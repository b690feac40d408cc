// The result codes of reservation requests (make, change, remove, bind), shared by the
// negotiator, the schedd and the commands, and their names.
//
// Thread safety: constants and a pure function; thread-safe.
#ifndef QV_MODEL_RESERVATIONCODES_H
#define QV_MODEL_RESERVATIONCODES_H

enum ReservationCode : int {
  RESERVATION_OK = 0,
  RESERVATION_LIMIT_EXCEEDED = -1,
  RESERVATION_TOO_CLOSE = -2,
  RESERVATION_NO_STORAGE = -3,
  RESERVATION_COMM_FAILED = -5,
  RESERVATION_GROUP_LIMIT_EXCEEDED = -6,
  RESERVATION_USER_LIMIT_EXCEEDED = -7,
  RESERVATION_NO_CM_ANSWER = -8,  // the schedd had no answer from the central manager
  RESERVATION_NO_NUMBER = -9,     // the schedd could not give the request a number
  RESERVATION_HOST_UNKNOWN = -11,
  RESERVATION_HOST_NOT_ALLOWED = -12,
  RESERVATION_NOT_ENOUGH_NODES = -13,
  RESERVATION_WRONG_SCHEDULER = -14,
  RESERVATION_JOBSTEP_NOT_FOUND = -15,
  RESERVATION_JOBSTEP_NOT_IDLE = -16,
  RESERVATION_NOT_EXIST = -17,
  RESERVATION_REQUEST_DATA_NOT_VALID = -18,
  RESERVATION_NO_PERMISSION = -19,
  RESERVATION_TOO_LONG = -20,
  RESERVATION_WRONG_STATE = -21,
};

// The code's name ("RESERVATION_TOO_CLOSE"); "RESERVATION_UNKNOWN_ERROR" for any other value.
// Never null.
const char* reservation_rc(int code);

#endif
