/*
 * Turns the plain records of the reservation calls into parameter objects, sends them and hands
 * the daemon's answer back as a code. A request goes through fixed stages: check the arguments,
 * create and fill the parameter object, submit a job command file where one was named, send,
 * release. The submission waits until the other checks have passed because nothing here takes a
 * submitted job back. newParms gives a call its one reference to the object, and each later exit
 * releases it, directly or through sendAndReadCode. Refusals go through fail, which stacks them on
 * *err.
 */
#include "qvapi/api/Reservations.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "qvapi/api/ApiRequest.h"
#include "qvapi/api/Calls.h"
#include "qvapi/api/Query.h"
#include "qvapi/api/Submit.h"
#include "qvapi/api/qvapi.h"
#include "qvapi/base/QvError.h"
#include "qvapi/base/TransactionNames.h"
#include "qvapi/base/hostname.h"
#include "qvapi/base/timetext.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/ReservationCodes.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepList.h"
#include "qvapi/model/parms/QvBindParms.h"
#include "qvapi/model/parms/QvChangeReservationParms.h"
#include "qvapi/model/parms/QvMakeReservationParms.h"
#include "qvapi/model/parms/QvRemoveReservationParms.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/NetRecordStream.h"

namespace {

// Adds a refusal to the caller's chain (the newest outermost) and returns code.
int fail(QvError** err, int code, const string& text) {
  // The old *err is handed to the new error as the rest of its chain, so *err must be null or a
  // valid chain on entry. With a null err the text is dropped and the code alone tells of the
  // failure.
  if (err != nullptr) *err = new QvError(code, QvError::kError, *err, "%s\n", text.c_str());
  return code;
}

// An empty text is refused too, so a caller may convert the result without a length check of its
// own. The cast keeps isdigit defined for bytes above 127 where char is signed.
bool allDigits(const string& s) {
  if (s.length() == 0) return false;
  for (int i = 0; i < s.length(); i++)
    if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// Copies the texts out of the caller's null-terminated list. A null list gives the same empty
// vector as a list without entries, so optional lists need no test before the call.
std::vector<string> words(char** list) {
  std::vector<string> out;
  if (list != nullptr)
    for (char** w = list; *w != nullptr; w++) out.push_back(string(*w));
  return out;
}

// Puts one blank between the words: {"m3", "m4"} becomes "m3 m4". A null or empty list gives an
// empty text, which qv_change_reservation uses to detect a missing name.
string joined(char** list) {
  string out;
  if (list != nullptr)
    for (char** w = list; *w != nullptr; w++) {
      if (out.length() > 0) out += ' ';
      out += *w;
    }
  return out;
}

bool emptyList(char** list) { return list == nullptr || list[0] == nullptr; }

// The reservation's window travels in int seconds: its start since the epoch, its duration
// and the shifts of either.
constexpr int kMostMinutes = INT_MAX / 60;

// Minutes to seconds; false when the result does not fit an int.
bool toSeconds(int minutes, int& seconds) {
  // The range is tested before the multiplication because signed overflow is undefined. With a
  // 32-bit int the limit is 35791394: times 60 that is 2147483640, which fits, while 35791395
  // would need 2147483700. The limit is symmetric, so negative shifts are covered as well.
  if (minutes > kMostMinutes || minutes < -kMostMinutes) return false;
  seconds = minutes * 60;
  return true;
}

// The refusal of a start time the window cannot hold.
string tooLateStart() {
  return string("the start time is later than ") + writtenDateTime(QV_LATEST_TIME32) +
         ", the latest start a reservation can hold";
}

// Appends the limit to a phrase that must end just before the number, as in "the duration must be
// at most" 35791394 "minutes".
string tooManyMinutes(const char* what) { return string(what) + " " + kMostMinutes + " minutes"; }

// Sends p and reads the one reservation code of the answer. A connection that fails or
// an answer that never comes is RESERVATION_COMM_FAILED.
template <class P>
int sendAndReadCode(P* p, int transaction, const char* call, QvError** err) {
  // Starts as a failure so that an answer that was never read cannot pass for success. The lambda
  // overwrites it with the daemon's code.
  int code = RESERVATION_COMM_FAILED;
  string why;
  int rc = sendRequest(
      p, QUERY_CM, transaction, nullptr, [&](NetRecordStream& s) { return readReplyInt(s, &code); }, why);
  // Gives up the reference the caller got from newParms, on success and failure alike; the caller
  // must not touch p after this call.
  p->rel_ref(__PRETTY_FUNCTION__);
  // The transport result is looked at before the code, since code means something only when an
  // answer was read. Both kinds of failure name the call in their text.
  if (rc < 0) return fail(err, RESERVATION_COMM_FAILED, string(call) + ": " + why);
  if (code != RESERVATION_OK) return fail(err, code, string(call) + ": " + reservation_rc(code));
  return RESERVATION_OK;
}

// The object is returned with one reference already taken for the caller, who has to balance it
// with a single rel_ref on each way out.
template <class P>
P* newParms() {
  P* p = new P(CMD_FROM_USER);
  p->get_ref(__PRETTY_FUNCTION__);
  return p;
}

// Submits the job command file with every step asking for the reservation being made
// ("MAKERES": its steps wait not queued until the reservation binds them) and gives the id of
// its first step. The submission line goes into *err as information. A file that is refused is
// RESERVATION_REQUEST_DATA_NOT_VALID, any other failed submission RESERVATION_COMM_FAILED, each
// with the submission's errors under the call's.
int submitForReservation(const char* file, const char* call, QvError** err, string& firstStep) {
  if (file == nullptr || file[0] == '\0')
    return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID, string(call) + ": no job command file was named");
  Job* job = nullptr;
  QvError* serr = nullptr;
  // The callback marks the steps while the job is being prepared by submitPrepared. Indexes for
  // which steps.step gives null are passed over.
  const int rc = submitPrepared(file, nullptr, &job, &serr, [](Job& j) {
    StepList& steps = j.stepList();
    for (int i = 0; i < steps.size(); i++)
      if (Step* st = steps.step(i)) st->requestedReservationId = "MAKERES";
  });
  // On this path the job may or may not have been created, hence the test before its reference is
  // released. serr is either adopted as the base of an empty *err or deleted, so it has one owner
  // afterwards.
  if (rc != SUBMIT_OK) {
    if (job != nullptr) job->rel_ref(__PRETTY_FUNCTION__);
    // The submission's own errors go underneath the call's.
    if (err != nullptr && *err == nullptr)
      *err = serr;
    else
      delete serr;
    // A bad file is the caller's mistake and gets the refusal code; the other submission results
    // are reported as a communication failure.
    const int code = rc == SUBMIT_BAD_FILE ? RESERVATION_REQUEST_DATA_NOT_VALID : RESERVATION_COMM_FAILED;
    return fail(err, code, string(call) + ": the job command file " + file + " was not submitted");
  }
  delete serr;
  StepList& steps = job->stepList();
  Step* first = steps.size() > 0 ? steps.step(0) : nullptr;
  // The step id, job id and step count are copied out before the reference to the job is released,
  // because first and steps point into the job and may not outlive it.
  firstStep = first != nullptr ? first->id() : string();
  const string jobId = job->id();
  const int count = steps.size();
  job->rel_ref(__PRETTY_FUNCTION__);
  // The line has code 0 and informational severity, so a non-null *err after this does not by
  // itself mean failure; callers go by the return value.
  if (err != nullptr) {
    // Said as the submit command says it, in the name of the call.
    const char* who = call;
    if (count > 1)
      *err = new QvError(0, QvError::kInformational, *err, "%s: The job \"%s\" with %d job steps has been submitted.\n",
                         who, jobId.c_str(), count);
    else
      *err =
          new QvError(0, QvError::kInformational, *err, "%s: The job \"%s\" has been submitted.\n", who, jobId.c_str());
  }
  if (firstStep.length() == 0)
    return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID, string(call) + ": the job has no job step");
  return RESERVATION_OK;
}

}  // namespace

// Works on a copy and assigns id only at the end, which is what keeps id unchanged on -1. After
// the blanks and a final ".r" are gone, the last dot separates host and number:
// "sched1.example.12" gives "sched1.example" and "12". Without a dot the whole text is the number
// and the host is this machine's name, so "12.r" is accepted, while "sched1.r" fails because
// "sched1" is not a number.
int formFullRid(string& id) {
  string s = id;
  s.strip();
  if (s.length() >= 2 && strcmp(s.c_str() + s.length() - 2, ".r") == 0) s = s.substr(0, s.length() - 2);
  const int dot = s.rfind('.');
  string host = dot < 0 ? OfficialHostname() : s.substr(0, dot);
  string number = dot < 0 ? s : s.substr(dot + 1);
  // The limit of nine digits keeps atoi within an int, as 999999999 still fits. Zero is refused,
  // and so is an empty host as in ".12".
  if (host.length() == 0 || !allDigits(number) || number.length() > 9 || atoi(number.c_str()) <= 0) return -1;
  id = host + "." + number + ".r";
  return 0;
}

string trunc_reservation_id(const char* id, int width) {
  string s = id != nullptr ? id : "";
  if (width <= 0 || s.length() <= width) return s;
  string tail;  // ".N.r" (or whatever follows the host)
  string host = s;
  string full = s;
  // The host is shortened only if the id is already in its full form, meaning that completing it
  // changes nothing. Otherwise the place of the number is not certain, and the last width
  // characters are returned instead.
  if (formFullRid(full) == 0 && full == s) {
    string bare = s.substr(0, s.length() - 2);
    const int dot = bare.rfind('.');
    host = bare.substr(0, dot);
    // Cuts from the full text at the dot before the number, so tail holds both number and suffix:
    // ".1234.r" for "node01.cluster.example.com.1234.r". With width 24 the host then shrinks to
    // "node01" and the result is "node01.1234.r".
    tail = s.substr(dot);
  } else {
    return s.substr(s.length() - width);
  }
  const int firstDot = host.find('.');
  if (firstDot > 0) host = host.substr(0, firstDot);
  if (host.length() + tail.length() <= width) return host + tail;
  if (tail.length() + 1 >= width) return tail.substr(tail.length() - width);
  // One character is set aside for the "*". For "averyveryverylonghostname.1234.r" and width 10
  // the tail takes 7, so keep is 2 and the result is "*me.1234.r".
  const int keep = width - tail.length() - 1;
  return string("*") + host.substr(host.length() - keep) + tail;
}

int qv_init_reservation_param(int /*version*/, QvError** err, RESERVATION_PARAM** param) {
  if (param == nullptr || *param == nullptr)
    return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID, "qv_init_reservation_param: no record");
  // Overwrites the record without freeing what its pointers refer to, so a record that is used
  // again must have had its ids list freed before.
  memset(*param, 0, sizeof(RESERVATION_PARAM));
  return RESERVATION_OK;
}

int qv_make_reservation(int version, QvError** err, RESERVATION_PARAM** param) {
  static const char* kCall = "qv_make_reservation";
  if (version != QV_API_VERSION)
    return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID,
                string(kCall) + ": interface version " + version + " is not served");
  if (param == nullptr || *param == nullptr)
    return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID, string(kCall) + ": no record");
  RESERVATION_PARAM& r = **param;
  // Cleared before the checks so that a refused request leaves no old list behind for the caller
  // to free twice. The old pointer is not freed here.
  r.ids = nullptr;
  // A missing start time is mapped to -1, the same value the test below uses for a text that
  // cannot be read, so both end in one refusal.
  const time_t start = r.start_time != nullptr ? cvt_dateTime_to_utc(r.start_time, kCall) : -1;
  if (start < 0)
    return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID,
                string(kCall) + ": the start time is not of the form [mm/dd[/[cc]yy] ]HH:MM");
  if (start > QV_LATEST_TIME32)
    return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID, string(kCall) + ": " + tooLateStart());
  int seconds = 0;
  if (r.duration < 1)
    return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID, string(kCall) + ": the duration must be at least 1 minute");
  if (!toSeconds(r.duration, seconds))
    return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID,
                string(kCall) + ": " + tooManyMinutes("the duration must be at most"));
  if (r.mode < 0 || r.mode > 3)
    return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID, string(kCall) + ": the mode is not valid");
  // Must come before the switch below, which dereferences data in its cases.
  if (r.data == nullptr)
    return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID, string(kCall) + ": no machines were asked for");

  QvMakeReservationParms* p = newParms<QvMakeReservationParms>();
  p->startTime = start;
  p->duration = seconds;
  p->dataType = r.data_type;
  p->mode = r.mode;
  p->users = words(r.users);
  p->groups = words(r.groups);
  if (r.owner_group != nullptr) p->ownerGroup = r.owner_group;
  int bad = 0;
  // data_type alone decides how data is cast, so the caller has to pass a pointer of the matching
  // kind. bad collects the result of each case, which leaves one place to release p and refuse.
  switch (r.data_type) {
    case RESERVATION_BY_NODE:
      p->nodeCount = *static_cast<int*>(r.data);
      bad = p->nodeCount < 1;
      break;
    case RESERVATION_BY_HOSTLIST:
      p->hosts = words(static_cast<char**>(r.data));
      bad = p->hosts.empty();
      break;
    case RESERVATION_BY_JOBSTEP: {
      p->stepId = static_cast<char*>(r.data);
      bad = p->stepId.length() == 0;
      break;
    }
    case RESERVATION_BY_JCF:
      // Submitted below, once nothing else can refuse the request; asked for by its first step.
      bad = static_cast<char*>(r.data)[0] == '\0';
      break;
    default: bad = 1;
  }
  if (bad) {
    p->rel_ref(__PRETTY_FUNCTION__);
    return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID, string(kCall) + ": the machines asked for are not valid");
  }
  if (r.data_type == RESERVATION_BY_JCF) {
    const int sc = submitForReservation(static_cast<char*>(r.data), kCall, err, p->stepId);
    if (sc != RESERVATION_OK) {
      p->rel_ref(__PRETTY_FUNCTION__);
      return sc;
    }
    // The daemon is sent a step rather than a file: submitForReservation has put the first step's
    // id into p->stepId, and the type has to change along with it.
    p->dataType = RESERVATION_BY_JOBSTEP;
  }

  // The schedd answers the code in a record of its own, and when the reservation is made a
  // second record with its number and the schedd's name.
  int code = RESERVATION_COMM_FAILED;
  int number = 0;
  string host;
  string why;
  int rc = sendRequest(
      p, QUERY_SCHEDD, tx::MakeReservationCmd, nullptr,
      [&](NetRecordStream& s) {
        if (readReplyInt(s, &code) < 0) return -1;
        // A refusal has no second record, so reading on would wait for data that is not coming.
        // Returning 0 marks the exchange as complete, and the code is turned into an error after
        // the send.
        if (code != RESERVATION_OK) return 0;
        if (!s.route(number) || !s.route(host)) return -1;
        s.skiprecord();
        return 0;
      },
      why);
  p->rel_ref(__PRETTY_FUNCTION__);
  // rc has to be tested first: when the second record cannot be read, code already holds
  // RESERVATION_OK although number and host are not complete.
  if (rc < 0) return fail(err, RESERVATION_COMM_FAILED, string(kCall) + ": " + why);
  if (code != RESERVATION_OK) return fail(err, code, string(kCall) + ": " + reservation_rc(code));
  // calloc zeroes both entries, so the second one ends the list. The text comes from strdup
  // because the caller releases it with free.
  r.ids = static_cast<char**>(calloc(2, sizeof(char*)));
  if (r.ids != nullptr) r.ids[0] = strdup((host + "." + number + ".r").c_str());
  return RESERVATION_OK;
}

int qv_change_reservation(int version, QvError** err, char** id, RESERVATION_CHANGE** changes) {
  static const char* kCall = "qv_change_reservation";
  if (version != QV_API_VERSION)
    return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID,
                string(kCall) + ": interface version " + version + " is not served");
  // A null id becomes an empty text, which formFullRid refuses. The completed form stays in rid,
  // and the caller's *id is not rewritten.
  string rid = id != nullptr && *id != nullptr ? string(*id) : string();
  if (formFullRid(rid) != 0)
    return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID, string(kCall) + ": no valid reservation identifier");
  if (changes == nullptr || changes[0] == nullptr)
    return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID, string(kCall) + ": no change was asked for");

  QvChangeReservationParms* p = newParms<QvChangeReservationParms>();
  p->reservationId = rid;
  string problem;
  const char* jobFile = nullptr;  // a job command file to submit, once the rest passed
  // Stops at the first problem. Changes added to p before it are never sent, as p is released
  // below, so the request is carried as a whole or refused as a whole.
  for (RESERVATION_CHANGE** c = changes; *c != nullptr && problem.length() == 0; c++) {
    const int kind = (*c)->type;
    void* data = (*c)->data;
    if (data == nullptr) {
      problem = string("change ") + kind + " has no value";
      break;
    }
    // Declared inside the loop so that each change starts with 0 and empty texts; the fields its
    // kind does not use are then sent in that state.
    int value = 0;
    string text, list;
    switch (kind) {
      case RESERVATION_START_TIME: {
        time_t t = cvt_dateTime_to_utc(static_cast<char*>(data), kCall);
        if (t < 0)
          problem = "the start time is not of the form [mm/dd[/[cc]yy] ]HH:MM";
        else if (t > QV_LATEST_TIME32)
          problem = tooLateStart();
        // For a time refused just above, the narrowed value is meaningless, but it goes nowhere
        // because addChange is skipped once problem is set.
        value = static_cast<int>(t);
        break;
      }
      case RESERVATION_ADD_START_TIME:
        if (!toSeconds(*static_cast<int*>(data), value)) problem = tooManyMinutes("the start time can move by at most");
        break;
      case RESERVATION_DURATION:
        if (*static_cast<int*>(data) < 1)
          problem = "the duration must be at least 1 minute";
        else if (!toSeconds(*static_cast<int*>(data), value))
          problem = tooManyMinutes("the duration must be at most");
        break;
      case RESERVATION_ADD_DURATION:
        if (!toSeconds(*static_cast<int*>(data), value)) problem = tooManyMinutes("the duration can change by at most");
        break;
      case RESERVATION_BY_NODE:
      case RESERVATION_ADD_NUM_NODE:
      case RESERVATION_MODE_SHARED:
      case RESERVATION_MODE_REMOVE_ON_IDLE:
        // Sent as given, with a lower limit for RESERVATION_BY_NODE alone;
        // RESERVATION_ADD_NUM_NODE may be negative to take machines away.
        value = *static_cast<int*>(data);
        if (kind == RESERVATION_BY_NODE && value < 1) problem = "the number of machines must be at least 1";
        break;
      case RESERVATION_BY_HOSTLIST:
      case RESERVATION_ADD_HOSTS:
      case RESERVATION_DEL_HOSTS:
      case RESERVATION_USERLIST:
      case RESERVATION_ADD_USERS:
      case RESERVATION_DEL_USERS:
      case RESERVATION_GROUPLIST:
      case RESERVATION_ADD_GROUPS:
      case RESERVATION_DEL_GROUPS:
        list = joined(static_cast<char**>(data));
        // An empty list is accepted for the two kinds that replace a whole list, whereas adding or
        // deleting nothing is refused, as is an empty host list.
        if (list.length() == 0 && kind != RESERVATION_USERLIST && kind != RESERVATION_GROUPLIST)
          problem = "a name list is empty";
        break;
      case RESERVATION_BY_JOBSTEP:
      case RESERVATION_OWNER:
      case RESERVATION_GROUP:
        text = static_cast<char*>(data);
        if (text.length() == 0) problem = "a name is empty";
        break;
      case RESERVATION_BY_JCF:
        jobFile = static_cast<char*>(data);
        if (jobFile[0] == '\0') problem = "a name is empty";
        // Goes on with the enclosing for loop, past the addChange after the switch; a problem set
        // just above still ends the loop through its condition.
        continue;  // becomes a change by its first job step below
      default: problem = string("change ") + kind + " is not served";
    }
    if (problem.length() == 0) p->addChange(kind, value, text, list);
  }
  if (problem.length() > 0) {
    p->rel_ref(__PRETTY_FUNCTION__);
    return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID, string(kCall) + ": " + problem);
  }
  if (jobFile != nullptr) {
    string first;
    const int sc = submitForReservation(jobFile, kCall, err, first);
    if (sc != RESERVATION_OK) {
      p->rel_ref(__PRETTY_FUNCTION__);
      return sc;
    }
    // Added after the loop, so the step stands last among the changes wherever the file stood in
    // the caller's list.
    p->addChange(RESERVATION_BY_JOBSTEP, 0, first, string());
  }
  return sendAndReadCode(p, tx::ChangeReservation, kCall, err);
}

int qv_remove_reservation(int version, QvError** err, char** ids, char** users, char** hosts, char** groups) {
  static const char* kCall = "qv_remove_reservation";
  if (version != QV_API_VERSION)
    return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID,
                string(kCall) + ": interface version " + version + " is not served");
  if (emptyList(ids) && emptyList(users) && emptyList(hosts) && emptyList(groups))
    return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID, string(kCall) + ": no reservation was selected");
  QvRemoveReservationParms* p = newParms<QvRemoveReservationParms>();
  for (const string& w : words(ids)) {
    string rid = w;
    // "all" is let through before formFullRid sees it, since it has no number and would be refused
    // there. Other words are sent in completed form, and the first bad one refuses the whole
    // request.
    if (w == "all") {
      p->ids.push_back(w);
    } else if (formFullRid(rid) == 0) {
      p->ids.push_back(rid);
    } else {
      p->rel_ref(__PRETTY_FUNCTION__);
      return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID,
                  string(kCall) + ": \"" + w + "\" is not a reservation identifier");
    }
  }
  p->users = words(users);
  p->hosts = words(hosts);
  p->groups = words(groups);
  return sendAndReadCode(p, tx::RemoveReservation, kCall, err);
}

int qv_bind(int version, QvError** err, RESERVATION_BIND_PARAM** param) {
  static const char* kCall = "qv_bind";
  if (version != QV_API_VERSION)
    return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID,
                string(kCall) + ": interface version " + version + " is not served");
  if (param == nullptr || *param == nullptr || emptyList((*param)->jobsteps))
    return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID, string(kCall) + ": no job step was named");
  RESERVATION_BIND_PARAM& b = **param;
  if (b.unbind != 0 && b.unbind != 1)
    return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID, string(kCall) + ": unbind must be 0 or 1");
  string rid;
  // The identifier is needed for binding only. When unbinding, the caller's reservation_id is not
  // looked at and an empty one is sent.
  if (b.unbind == 0) {
    rid = b.reservation_id != nullptr ? b.reservation_id : "";
    if (formFullRid(rid) != 0)
      return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID, string(kCall) + ": no valid reservation identifier");
  }
  // Each word is qualified ("host.job" or "host.job.step", a word without a host naming this
  // machine), so the negotiator reads whole jobs and single steps alike.
  std::vector<string> steps;
  for (char** w = b.jobsteps; *w != nullptr; w++) {
    PROC_ID* id = ConvertToProcId(*w);
    if (id == nullptr)
      return fail(err, RESERVATION_REQUEST_DATA_NOT_VALID, string(kCall) + ": " + *w + " is not a job step");
    string full = string(id->host) + "." + string(id->job_number);
    // A negative step number stands for a word that named no step, so "sched1.example.6" stays a
    // whole job while "9.1" becomes this machine's name followed by ".9.1".
    if (id->step_number >= 0) full += string(".") + string(id->step_number);
    // The converted id belongs to this loop, which frees its host text and then the structure
    // itself; full already holds copies of the parts.
    free(id->host);
    free(id);
    steps.push_back(full);
  }
  // Created only after every word has been converted, so the refusals above have no reference to
  // release.
  QvBindParms* p = newParms<QvBindParms>();
  p->reservationId = rid;
  p->stepList = steps;
  p->unbind = b.unbind;
  return sendAndReadCode(p, tx::JobBind, kCall, err);
}
