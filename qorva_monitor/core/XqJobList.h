// The job list's data: one row (qproc) per listed job step, read through the library's public
// query interface, kept or dropped by the current job selection, and the access checks the
// job actions apply to a selected row before they put its id on a command line.
//
// cmdJobList builds the new rows aside and puts them in place only when the query succeeded,
// so a failed refresh keeps the rows (and the lines shown for them) of the last good one. The
// caller then re-sorts and re-formats the list.
//
// The queries go through an XqQuerySource: the library's (qv_query ...) unless a test
// installs a scripted one. The rows are read with qv_get_data from the answer's objects.
//
// Thread safety: owned by the front end's event thread; the list is a plain global.
#ifndef QV_MONITOR_CORE_XQJOBLIST_H
#define QV_MONITOR_CORE_XQJOBLIST_H

#include <ctime>
#include <cstdint>
#include <memory>
#include <vector>

#include "lib/string.h"

typedef void* QV_ELEMENT;

// One listed step.
struct qproc {
  int version = 10;
  int job_number = 0;
  int step_number = 0;
  string host;  // the schedd host part of the step id
  string owner;
  string account;     // account number
  string unix_group;  // of the owner's credential
  time_t q_date = 0;
  time_t dispatch_time = 0;
  time_t start_time = 0;
  time_t completion_date = 0;
  int completion_code = 0;
  time_t hold_until = 0;
  int state = 0;
  int flags = 0;  // 0x10 user hold, 0x08 system hold, 0x04 dispatch order
  int prio = 0;
  int dispatch_key = 0;
  int64_t image_size = 0;
  string job_name;
  string step_name;
  string group;
  string job_class;
  int ckpt_hard_limit = 0;
  int ckpt_soft_limit = 0;
  int checkpointing = 0;
  int checkpointable = 0;
  string ckpt_file;
  int host_count = 0;
  int window_count = -1;
  string first_machine;  // "" when the step has none, or in a state that shows none
  string job_type;       // "Parallel", "Gridframe" or "Serial"
  string reservation_id;
  string scheduling_cluster;
  string submitting_cluster;
  string sending_cluster;
  string requested_cluster;
  string submitting_user;
};

// The rows of the last good refresh, and the selection (indices into them).
extern std::vector<std::unique_ptr<qproc>> cmd_ProcList;
extern int cmd_Nprocs;
extern std::vector<int> cmd_SelectedItems;

// The library's query calls, replaceable for tests.
class XqQuerySource {
 public:
  virtual ~XqQuerySource() = default;
  virtual QV_ELEMENT query(int kind) = 0;
  virtual int setRequest(QV_ELEMENT query, int request, char** list, int filter) = 0;
  virtual QV_ELEMENT getObjs(QV_ELEMENT query, int daemon, const char* host, int* count, int* err) = 0;
  virtual QV_ELEMENT nextObj(QV_ELEMENT query) = 0;
  virtual int deallocate(QV_ELEMENT query) = 0;
  // Non-zero when the central manager counted the user as an administrator in the answer.
  virtual int administrator(QV_ELEMENT query) = 0;
};
// The source in use (the library's unless replaced); null restores the library's.
XqQuerySource& xq_query_source();
void xq_set_query_source(XqQuerySource* source);

// Re-reads the whole job list. 0 when the list was replaced, -1 when the query failed (the
// old rows stay; "Error receiving job data." has been printed).
int cmdJobList();

// Fills row from a job object and one of its steps. 0 when complete, else the failing
// qv_get_data result (traced).
int cmd_get_proc_from_obj(QV_ELEMENT job, QV_ELEMENT step, qproc* row);
// The step attributes of row that the configuration layer reads (the dates, group, type,
// counts, account, size, flags and dispatch key). 0, or the failing result.
int xq_get_stepfields(QV_ELEMENT step, qproc* row);

// Access kinds of cmdJobAccess.
constexpr int XQ_ACCESS_OWNER = 1;
constexpr int XQ_ACCESS_CLASS_ADMIN = 4;
constexpr int XQ_ACCESS_GROUP_ADMIN = 8;
// Whether this_user may act on row: administrators always; kind 1 the owner (else 2539-052),
// kind 4 an administrator of the row's class, kind 8 of its group; other kinds yes. No row:
// 2539-051.
bool cmdJobAccess(const qproc* row, int kind);
// The checks of the job command senders for the selected row at index (into cmd_ProcList):
// 1 owner, 2 administrator, 3 class/group administrator or owner, 4 class/group administrator.
bool check_status(int kind, int index);
bool name_in_list(const char* name, const std::vector<string>& list);

#endif
