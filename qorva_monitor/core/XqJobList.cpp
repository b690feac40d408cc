/*
 * Queries the library for the jobs of the current selection, turns their steps into rows of the
 * job list, and decides whether the user may act on a row. A refresh picks the daemon and host,
 * sends the request through the query source, walks jobs and their steps, and filters the finished
 * rows on the client side. New rows are gathered in a local vector and replace the list only at
 * the end, so a query that fails leaves the old list and count as they were. The access checks
 * take an index into that same list.
 */
#include "qorva_monitor/core/XqJobList.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "qorva_monitor/core/XqConfig.h"
#include "qorva_monitor/core/XqDprintf.h"
#include "qorva_monitor/core/XqParams.h"
#include "qorva_monitor/core/XqQueryParms.h"
#include "qvapi/api/Reservations.h"
#include "qvapi/api/qvapi.h"

// Owns the rows. A successful cmdJobList destroys the previous ones, so a qproc pointer taken
// before a refresh must not be used after it.
std::vector<std::unique_ptr<qproc>> cmd_ProcList;
int cmd_Nprocs = 0;
std::vector<int> cmd_SelectedItems;

namespace {

// The source used when no other is set; it hands each call on to the library. Only the query
// itself goes through this interface: job and step data are read with qv_get_data directly, so
// another source has to deliver elements which that function accepts.
class LibraryQueries : public XqQuerySource {
 public:
  QV_ELEMENT query(int kind) override { return qv_query(kind); }
  int setRequest(QV_ELEMENT q, int request, char** list, int filter) override {
    return qv_set_request(q, request, list, filter);
  }
  QV_ELEMENT getObjs(QV_ELEMENT q, int daemon, const char* host, int* count, int* err) override {
    return qv_get_objs(q, daemon, host, count, err);
  }
  QV_ELEMENT nextObj(QV_ELEMENT q) override { return qv_next_obj(q); }
  int deallocate(QV_ELEMENT q) override { return qv_deallocate(q); }
  int administrator(QV_ELEMENT q) override { return xq_get_administrator(q); }
};

// Not owned. Null selects the library.
XqQuerySource* g_source = nullptr;

// Reads one datum, tracing a failure under the item's name. Returns the result.
int get(QV_ELEMENT obj, int spec, void* out, const char* item) {
  int rc = qv_get_data(obj, spec, out);
  if (rc != 0)
    xqorva_dprintf(XQ_TRACE, 0, "cmd_get_proc_from_obj: rc = %ld trying to get %s\n", static_cast<long>(rc), item);
  return rc;
}

// A text datum into s ("" for none).
int getText(QV_ELEMENT obj, int spec, string& s, const char* item) {
  char* text = nullptr;
  int rc = get(obj, spec, &text, item);
  // The text is copied before it is freed. If the read left no text, s becomes empty and the free
  // of null does nothing.
  s = text != nullptr ? text : "";
  std::free(text);
  return rc;
}

// host.job.step, the host possibly dotted itself.
void splitStepId(const string& id, qproc* row) {
  std::string text = id.c_str();
  // Works from the right because the host may contain dots: "node1.example.com.12.3" gives step 3,
  // job 12 and host "node1.example.com". An id with fewer than two dots leaves the row untouched.
  const size_t last = text.rfind('.');
  if (last == std::string::npos) return;
  // With the dot at position 0, last - 1 would wrap round to the largest size_t and the search
  // would find the same dot again, so that case is excluded first.
  const size_t before = last > 0 ? text.rfind('.', last - 1) : std::string::npos;
  if (before == std::string::npos) return;
  row->step_number = std::atoi(text.c_str() + last + 1);
  row->job_number = std::atoi(text.substr(before + 1, last - before - 1).c_str());
  row->host = text.substr(0, before).c_str();
}

// The states whose first machine the row keeps: the active ones, and idle (0) and unexpanded
// (15), whose line shows "(alloc)" for a step that already has a machine, as the job query
// command does.
bool hasMachineState(int state) {
  return state == 0 || state == 15 || (state >= 1 && state <= 3) || (state >= 20 && state <= 22);
}

constexpr int kRunning = 3;

// Whether the current selection keeps row (the client-side filters of the selection codes).
bool keep(const qproc& row) {
  // Two tests in turn. Codes 0 to 2 with a user string that starts with '(' match the owner
  // against it, and codes 10 to 12 match the group; a regmatch result of 0 counts as a match. Then
  // the code decides on the state: 0, 3, 7 and 10 keep running steps, 1, 4, 8 and 11 the others,
  // and the remaining codes keep both. Code 1 with a pattern thus keeps the matching owners' steps
  // that are not running.
  const int code = JobSelectionParameters;
  if (code >= 0 && code <= 2 && JobUserSelectionString.c_str()[0] == '(') {
    if (regmatch(row.owner.c_str(), JobUserSelectionString.c_str()) != 0) return false;
  } else if (code >= 10 && code <= 12) {
    if (regmatch(row.group.c_str(), JobGroupCompareString.c_str()) != 0) return false;
  }
  switch (code) {
    case 0:
    case 3:
    case 7:
    case 10: return row.state == kRunning;
    case 1:
    case 4:
    case 8:
    case 11: return row.state != kRunning;
    default: return true;
  }
}

// A null-terminated array of the texts (which must outlive it).
std::vector<char*> textArray(const std::vector<string>& v) {
  std::vector<char*> out;
  // Only pointers are stored, with the const removed because setRequest takes char**. The closing
  // null means that even an empty list gives a valid array.
  for (const string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

void jobDataError() { xqorva_dprintf(XQ_MSG, 0, XQ_CATALOG, 33, 156, "Error receiving job data.\n"); }

}  // namespace

XqQuerySource& xq_query_source() {
  static LibraryQueries library;
  return g_source != nullptr ? *g_source : library;
}

void xq_set_query_source(XqQuerySource* source) { g_source = source; }

// Reads the second half of a row and stops at the first datum that fails, returning its code. The
// row is then only partly filled and the caller has to discard it.
int xq_get_stepfields(QV_ELEMENT step, qproc* row) {
  using namespace QvDataSpec;
  int rc;
  if ((rc = get(step, StepGetStartDate, &row->hold_until, "hold until")) != 0) return rc;
  if ((rc = get(step, StepGetDispatchTime, &row->dispatch_time, "dispatch time")) != 0) return rc;
  if ((rc = get(step, StepGetStartTime, &row->start_time, "start time")) != 0) return rc;
  if ((rc = getText(step, StepGetGroup, row->group, "group")) != 0) return rc;
  int type = 0;
  if ((rc = get(step, StepGetJobType, &type, "job type")) != 0) return rc;
  row->job_type = type == 1 ? "Parallel" : type == 4 ? "Gridframe" : "Serial";
  if ((rc = get(step, StepGetMachineCount, &row->host_count, "host count")) != 0) return rc;
  // -1 stands for an unknown window count, which the job line shows as blank.
  row->window_count = -1;
  if ((rc = get(step, StepGetCompletionTime, &row->completion_date, "completion date")) != 0) return rc;
  if ((rc = get(step, StepGetCompletionCode, &row->completion_code, "completion code")) != 0) return rc;
  if ((rc = getText(step, StepGetAccount, row->account, "account")) != 0) return rc;
  if ((rc = get(step, StepGetImageSize, &row->image_size, "image size")) != 0) return rc;
  if ((rc = get(step, StepGetFlags, &row->flags, "flags")) != 0) return rc;
  return get(step, StepGetDispatchKey, &row->dispatch_key, "dispatch key");
}

// Fills a row from a job and one of its steps, and finishes through xq_get_stepfields. Any failing
// read ends it with a nonzero code, so a row counts only when the result is 0.
int cmd_get_proc_from_obj(QV_ELEMENT job, QV_ELEMENT step, qproc* row) {
  using namespace QvDataSpec;
  int rc;
  string id;
  if ((rc = getText(step, StepGetId, id, "step id")) != 0) return rc;
  splitStepId(id, row);
  if ((rc = getText(job, JobGetName, row->job_name, "job name")) != 0) return rc;
  if ((rc = getText(step, StepGetName, row->step_name, "step name")) != 0) return rc;
  QV_ELEMENT credential = nullptr;
  if ((rc = get(job, JobGetCredential, &credential, "step credential")) != 0) return rc;
  // A job without a credential is no error; owner and unix_group just keep the values they had.
  if (credential != nullptr) {
    if ((rc = getText(credential, CredentialGetUserName, row->owner, "owner name")) != 0) return rc;
    if ((rc = getText(credential, CredentialGetUnixGroup, row->unix_group, "group name")) != 0) return rc;
  }
  if ((rc = get(job, JobGetSubmitTime, &row->q_date, "q_date")) != 0) return rc;
  int remote = 0;
  if ((rc = get(job, JobGetIsRemote, &remote, "IsRemote")) != 0) return rc;
  if ((rc = getText(job, JobGetSubmittingCluster, row->submitting_cluster, "submitting cluster")) != 0) return rc;
  if ((rc = getText(job, JobGetSchedulingCluster, row->scheduling_cluster, "scheduling_cluster")) != 0) return rc;
  if ((rc = getText(job, JobGetSendingCluster, row->sending_cluster, "sending_cluster")) != 0) return rc;
  if ((rc = getText(job, JobGetRequestedCluster, row->requested_cluster, "requested_cluster")) != 0) return rc;
  if ((rc = getText(job, JobGetSubmittingUser, row->submitting_user, "submitting_user")) != 0) return rc;
  if ((rc = get(step, StepGetState, &row->state, "step status")) != 0) return rc;
  if ((rc = get(step, StepGetCheckpointing, &row->checkpointing, "checkpointing flag")) != 0) return rc;
  if ((rc = get(step, StepGetPriority, &row->prio, "step prio")) != 0) return rc;
  if ((rc = getText(step, StepGetClass, row->job_class, "step class")) != 0) return rc;
  // Depends on the state read a few lines above, so that read has to stay ahead of it. In the
  // other states the row names no machine.
  if (hasMachineState(row->state)) {
    QV_ELEMENT machine = nullptr;
    if ((rc = get(step, StepGetFirstMachine, &machine, "step node")) != 0) return rc;
    if (machine != nullptr && (rc = getText(machine, MachineGetName, row->first_machine, "step node")) != 0) return rc;
  }
  if ((rc = get(step, StepGetCheckpointable, &row->checkpointable, "checkpointable")) != 0) return rc;
  if ((rc = getText(step, StepGetCkptFile, row->ckpt_file, "ckpt file")) != 0) return rc;
  row->ckpt_hard_limit = row->ckpt_soft_limit = 0;
  if ((rc = get(step, StepGetCkptTimeHardLimit, &row->ckpt_hard_limit, "ckpt time limit hard")) != 0) return rc;
  if ((rc = get(step, StepGetCkptTimeSoftLimit, &row->ckpt_soft_limit, "ckpt time limit soft")) != 0) return rc;
  if ((rc = getText(step, StepGetReservationId, row->reservation_id, "reservation id")) != 0) return rc;
  // A JobRidLen of 0 keeps the reservation id whole.
  if (JobRidLen > 0 && row->reservation_id.length() > 0)
    row->reservation_id = trunc_reservation_id(row->reservation_id.c_str(), JobRidLen);
  return xq_get_stepfields(step, row);
}

// Returns 0 when the list was replaced, also by an empty one, and -1 when the query failed and the
// old rows stay.
int cmdJobList() {
  const int code = JobSelectionParameters;
  // A machine pattern follows the machine list as it is now.
  if (code >= 3 && code <= 5 && JobHostSelectionString.c_str()[0] == '(')
    cmdParseQueryParms(JobHostSelectionString.c_str());

  std::vector<std::unique_ptr<qproc>> rows;
  if ((QuParms.flags & XQ_QUERY_HOSTS) && QuParms.hosts.empty()) {
    // The selection asks for nothing (a machine pattern that matched no machine).
    cmd_ProcList = std::move(rows);
    cmd_Nprocs = 0;
    return 0;
  }

  // Three choices of target, the first one set wins: Query_Host, which also switches the daemon
  // code to 1, then Override_Host, then the connected central manager. The latter two keep code 2.
  int daemon = 2;
  const char* host = CM_connected.c_str();
  if (Query_Host.length() > 0) {
    daemon = 1;
    host = Query_Host.c_str();
  } else if (Override_Host.length() > 0) {
    host = Override_Host.c_str();
  }

  XqQuerySource& source = xq_query_source();
  QV_ELEMENT query = source.query(0);
  if (query == nullptr) {
    jobDataError();
    xqorva_dprintf(XQ_TRACE, 0, "qv_query(JOBS) did not return an object.\n");
    return -1;
  }
  // The arrays point into the strings of the query parameters, so both must stay alive and
  // unchanged while the request is being set.
  std::vector<char*> procs = textArray(QuParms_procstring);
  std::vector<char*> users = textArray(QuParms.users);
  std::vector<char*> hosts = textArray(QuParms.hosts);
  // Steps take precedence over users, and users over hosts. The list stays null if none of them is
  // asked for.
  char** list = nullptr;
  if (QuParms.flags & XQ_QUERY_STEPS)
    list = procs.data();
  else if (QuParms.flags & XQ_QUERY_USERS)
    list = users.data();
  else if (QuParms.flags & XQ_QUERY_HOSTS)
    list = hosts.data();
  // Nothing selected yet: every job.
  const int flags = QuParms.flags != 0 ? QuParms.flags : XQ_QUERY_ALL;
  int rc = 0;
  // A step selection needs two requests on the same query, and the second is sent only if the
  // first did not return -1.
  if (flags & XQ_QUERY_STEPS) rc = source.setRequest(query, 2, procs.data(), 2);
  if (rc != -1) rc = source.setRequest(query, flags, list, 2);
  if (rc == -1) {
    jobDataError();
    xqorva_dprintf(XQ_TRACE, 0, "qv_set_request error is %1$ld.\n", static_cast<long>(rc));
    source.deallocate(query);
    return -1;
  }

  int count = 0, err = 0;
  QV_ELEMENT job = source.getObjs(query, daemon, host, &count, &err);
  if (err != 0) {
    if (config_info.dce_enabled) {
      const int life = xq_get_dce_cred_life();
      // A life of 0 or less is reported as expired, 1 to 299 as expiring with the value that is
      // left, and 300 or more gives no message. This comes before the query error, as a likely
      // explanation for it.
      if (life < 300) {
        if (life < 1)
          xq_msg(XQ_MSG, &XQ_MSG_DCE_EXPIRED);
        else
          xq_msg(XQ_MSG, &XQ_MSG_DCE_EXPIRING, life);
      }
    }
    // No matching jobs is an ordinary answer: the null job skips the loop, and the list is then
    // replaced by an empty one instead of keeping stale rows.
    if (err == -6) {
      xqorva_dprintf(XQ_TRACE, 0, "No job objects meet request.\n");
      job = nullptr;
    } else {
      jobDataError();
      xqorva_dprintf(XQ_TRACE, 0, "qv_get_objs error is %1$ld.\n", static_cast<long>(err));
      source.deallocate(query);
      return -1;
    }
  }

  for (; job != nullptr; job = source.nextObj(query)) {
    QV_ELEMENT step = nullptr;
    qv_get_data(job, QvDataSpec::JobGetFirstStep, &step);
    while (step != nullptr) {
      auto row = std::make_unique<qproc>();
      // A step that cannot be read ends this job only. Rows gathered so far stay, and the outer
      // loop goes on with the next job.
      if (cmd_get_proc_from_obj(job, step, row.get()) != 0) {
        xqorva_dprintf(XQ_MSG, 0, XQ_CATALOG, 33, 156, "2539-046 Error receiving job data.\n");
        break;
      }
      // atoi gives 0 for a job part without digits, so 0 means that the id held no usable number.
      if (row->job_number == 0) break;
      // The filter comes last because it needs the owner, group and state of the filled row.
      if (keep(*row)) rows.push_back(std::move(row));
      // Reset before the read, so that a read which delivers nothing ends the loop; with the old
      // value left in place the same step would be added over and over.
      step = nullptr;
      qv_get_data(job, QvDataSpec::JobGetNextStep, &step);
    }
  }
  // The rows hold copies of the texts, so the query can be released before they are published.
  source.deallocate(query);
  cmd_ProcList = std::move(rows);
  cmd_Nprocs = static_cast<int>(cmd_ProcList.size());
  // The selection was made against the old rows and would point at different jobs now.
  cmd_SelectedItems.clear();
  return 0;
}

// The comparison is exact, including case, and a null name is never found.
bool name_in_list(const char* name, const std::vector<string>& list) {
  if (name == nullptr) return false;
  for (const string& s : list) {
    if (std::strcmp(s.c_str(), name) == 0) return true;
  }
  return false;
}

// The null test comes first, so even an administrator is refused without a row. An administrator
// then passes for each kind. Only the owner check reports its refusal; the class and group checks
// answer silently, which lets check_status try them one after the other. Both need the user's
// admin flag and the row's name in the matching list.
bool cmdJobAccess(const qproc* row, int kind) {
  if (row == nullptr) {
    xq_msg(XQ_MSG, &XQ_MSG_ACCESS_DENIED);
    return false;
  }
  if (this_user.is_admin) return true;
  switch (kind) {
    case XQ_ACCESS_OWNER:
      if (std::strcmp(this_user.user_name.c_str(), row->owner.c_str()) == 0) return true;
      xq_msg(XQ_MSG, &XQ_MSG_NOT_OWNER, static_cast<long>(row->job_number), static_cast<long>(row->step_number));
      return false;
    case XQ_ACCESS_CLASS_ADMIN:
      return this_user.class_admin && name_in_list(row->job_class.c_str(), this_user.admin_classes);
    case XQ_ACCESS_GROUP_ADMIN:
      return this_user.group_admin && name_in_list(row->group.c_str(), this_user.admin_groups);
    default: return true;
  }
}

bool check_status(int kind, int index) {
  const qproc* row = index >= 0 && index < static_cast<int>(cmd_ProcList.size()) ? cmd_ProcList[index].get() : nullptr;
  // An index outside the list counts as no row. Kinds 1 to 4 then give the access-denied message
  // through cmdJobAccess, other kinds just return false.
  if (row == nullptr) return kind >= 1 && kind <= 4 ? cmdJobAccess(nullptr, XQ_ACCESS_OWNER) : false;
  switch (kind) {
    case 1: return cmdJobAccess(row, XQ_ACCESS_OWNER);
    case 2:
      if (this_user.is_admin) return true;
      xq_msg(XQ_MSG, &XQ_MSG_NOT_ADMIN, row->host.c_str(), row->job_number, row->step_number);
      return false;
    case 3:
      // The owner check stands last because it prints its own message: a class or group
      // administrator passes before it and sees nothing. A user who fails all three gets that
      // message and the one below.
      if (cmdJobAccess(row, XQ_ACCESS_CLASS_ADMIN) || cmdJobAccess(row, XQ_ACCESS_GROUP_ADMIN) ||
          cmdJobAccess(row, XQ_ACCESS_OWNER))
        return true;
      xq_msg(XQ_MSG, &XQ_MSG_NO_RIGHTS_NOT_OWNER, row->host.c_str(), row->job_number, row->step_number);
      return false;
    case 4:
      // An administrator passes here as well, since cmdJobAccess accepts is_admin before it looks
      // at the kind. Ownership alone is not enough for this kind.
      if (cmdJobAccess(row, XQ_ACCESS_CLASS_ADMIN) || cmdJobAccess(row, XQ_ACCESS_GROUP_ADMIN)) return true;
      xq_msg(XQ_MSG, &XQ_MSG_NO_ADMIN_RIGHTS, row->host.c_str(), static_cast<long>(row->job_number),
             static_cast<long>(row->step_number));
      return false;
    default: return false;
  }
}
