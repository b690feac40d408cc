// The reservation calls of the public interface: make (to the local schedd, which numbers the
// reservation and forwards it to the central manager), change, remove and bind (to the
// central manager). Each returns 0 (RESERVATION_OK) or a negative reservation code
// (ReservationCodes.h); a failure also leaves a QvError chain in *err (the caller explains it
// with qv_error). -5 (RESERVATION_COMM_FAILED) also stands for an answer that never came: the
// request may still have been carried out. -18 (RESERVATION_REQUEST_DATA_NOT_VALID) is a
// request refused here, before anything was sent.
//
// Times are "[mm/dd[/[cc]yy] ]HH:MM" in local time; durations and shifts are given in
// minutes and travel in seconds. Reservation identifiers may be given as "[host.]rid[.r]";
// formFullRid completes them.
//
// The daemons decide who may reserve, change, remove or bind; the user name in the records
// is only informational.
//
// Thread safety: reentrant; each call works on its arguments and its own connection.
#ifndef QV_API_RESERVATIONS_H
#define QV_API_RESERVATIONS_H

#include "lib/string.h"

class QvError;

// How the machines of a reservation are chosen (data_type), and the change kinds.
enum ReservationDataType {
  RESERVATION_START_TIME = 0,            // text: the new start
  RESERVATION_ADD_START_TIME = 1,        // int: minutes to shift the start
  RESERVATION_DURATION = 2,              // int: the new duration in minutes
  RESERVATION_ADD_DURATION = 3,          // int: minutes to add
  RESERVATION_BY_NODE = 4,               // int: a number of machines
  RESERVATION_ADD_NUM_NODE = 5,          // int: machines to add (negative: remove)
  RESERVATION_BY_HOSTLIST = 6,           // text list: host names, or the one entry "all"
  RESERVATION_ADD_HOSTS = 7,             // text list
  RESERVATION_DEL_HOSTS = 8,             // text list
  RESERVATION_BY_JOBSTEP = 9,            // text: "[host.]job.step", the machines that step needs
  RESERVATION_BY_JCF = 10,               // text: a job command file, submitted first
  RESERVATION_USERLIST = 11,             // text list
  RESERVATION_ADD_USERS = 12,            // text list
  RESERVATION_DEL_USERS = 13,            // text list
  RESERVATION_GROUPLIST = 14,            // text list
  RESERVATION_ADD_GROUPS = 15,           // text list
  RESERVATION_DEL_GROUPS = 16,           // text list
  RESERVATION_MODE_SHARED = 17,          // int: 1 yes, 0 no
  RESERVATION_MODE_REMOVE_ON_IDLE = 18,  // int: 1 yes, 0 no
  RESERVATION_OWNER = 19,                // text
  RESERVATION_GROUP = 20,                // text
};

// The make request. ids is filled by qv_make_reservation (a new null-terminated list of
// malloc'ed texts: free each and the list). Every other pointer stays the caller's.
struct RESERVATION_PARAM {
  char** ids;
  char* start_time;
  int duration;   // minutes
  int data_type;  // 4, 6, 9 or 10
  void* data;     // int* count, char** host list, char* step id, char* file
  int mode;       // bits 1 SHARED, 2 REMOVE_ON_IDLE
  char** users;
  char** groups;
  char* owner_group;
};

// One change of qv_change_reservation: a kind of ReservationDataType and its value (int*,
// char* or char** by kind).
struct RESERVATION_CHANGE {
  int type;
  void* data;
};

// The bind request: steps "[host.]job[.step]" (no step: every step of the job), the
// reservation to bind them to (null for unbind), and 1 to unbind.
struct RESERVATION_BIND_PARAM {
  char** jobsteps;
  char* reservation_id;
  int unbind;
};

// Fills *param with the defaults (all fields empty, duration 0, mode 0). 0, or -18 for a
// null record.
int qv_init_reservation_param(int version, QvError** err, RESERVATION_PARAM** param);
// Asks for a reservation; on 0 (*param)->ids holds its identifier. By job command file the file
// is submitted first, every step asking for the reservation being made ("MAKERES", so each
// waits not queued until the reservation binds it), the submission line is left in *err as
// information and the reservation is asked for by the job's first step. A file that cannot be
// submitted is refused with the submission's errors and nothing is reserved.
int qv_make_reservation(int version, QvError** err, RESERVATION_PARAM** param);
// Applies the changes of the null-terminated list to the reservation *id. A job command file
// is submitted as for qv_make_reservation once the other changes passed, and becomes a change
// by its first job step.
int qv_change_reservation(int version, QvError** err, char** id, RESERVATION_CHANGE** changes);
// Removes the reservations with the ids (or the one entry "all"), or those owned by the users
// or groups or holding one of the hosts. Null lists are absent; at least one is needed.
int qv_remove_reservation(int version, QvError** err, char** ids, char** users, char** hosts, char** groups);
// Binds or unbinds steps.
int qv_bind(int version, QvError** err, RESERVATION_BIND_PARAM** param);

// Completes id "[host.]rid[.r]" in place to "host.rid.r" (the host is this machine when left
// out). 0, or -1 (id unchanged) for a text that names no reservation.
int formFullRid(string& id);
// id shortened to at most width characters for a listing: first the host loses its domain,
// then (still too long) the host is cut from the left behind a "*", so the number and ".r"
// always show. Ids that fit come back as they are.
string trunc_reservation_id(const char* id, int width);

#endif
