/*
 * Prints the full listing of one job step as labelled lines, and supplies the text formatters
 * those lines rely on. DisplayStepLong is the entry point: it checks the record, then runs the
 * section printers in the order the reader sees, adding usage detail and the node section only
 * when mode, data and step type call for them. Most values come from the flat QVQ_STEP record;
 * negotiator messages, resource totals and allocation details come from the Step object it points
 * to. The global schedd_query changes what several sections show, so it must be set before the
 * listing starts. GetNegotiatorMessage and step_consumable_resource_requirements return heap
 * strings that the caller has to free.
 */
#include "commands/lib/LongListing.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "commands/lib/CmdHelpers.h"
#include "commands/lib/CommandFrame.h"
#include "commands/lib/StandardListing.h"
#include "lib/textutil.h"
#include "qvapi/api/Helpers.h"
#include "qvapi/api/StepAccounting.h"
#include "qvapi/base/timetext.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/GfEnums.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepState.h"
#include "qvapi/process/NetProcess.h"

// Nonzero switches the listing to another set of fields: host states and the job queue key are
// filled in, the User Space Windows line appears for parallel steps, and the three system priority
// lines lose their values. Nothing here assigns it after this initial 0, so the calling command
// decides.
int schedd_query = 0;

namespace {

// Record strings may be null, and a null pointer must not reach a %s conversion, so the printers
// pass such fields through here and show an empty value instead.
const char* orEmpty(const char* s) { return s != nullptr ? s : ""; }

string timeText(int64_t t) {
  // The buffer is local, so the text is copied into a string before the function returns. Its size
  // has to stay QV_TIME_TEXT_MAX because NLS_Time_r is given no length.
  char buf[QV_TIME_TEXT_MAX];
  return string(NLS_Time_r(buf, static_cast<time_t>(t)));
}

string decimal(long long v) {
  // The longest value, the smallest 64-bit integer, takes 20 characters and a terminator, so 32
  // bytes cannot be overrun.
  char buf[32];
  snprintf(buf, sizeof buf, "%lld", v);
  return string(buf);
}

// The copy comes from strdup, so whoever receives it must release it with free(), not delete. A
// failed allocation goes to OutOfMemory().
char* ownedCopy(const string& s) {
  char* p = strdup(s.c_str());
  if (p == nullptr) OutOfMemory();
  return p;
}

const char* yesNo(int v) { return v != 0 ? "yes" : "no"; }

// A code outside 0 to 4 gives an empty text, so the Notifications line still prints, with nothing
// after its label.
const char* notificationText(int n) {
  switch (n) {
    case 0: return "Always";
    case 1: return "Error";
    case 2: return "Start";
    case 3: return "Never";
    case 4: return "Complete";
    default: return "";
  }
}

const char* stepTypeText(int t) {
  switch (t) {
    // NQS steps are shown under the same name as serial ones; the other sections also treat these
    // two types alike.
    case Step::SERIAL:
    case Step::NQS: return "Serial";
    case Step::PARALLEL: return "General Parallel";
    case Step::PVM: return "PVM3";
    case Step::GRIDFRAME: return "Gridframe";
    default: return "";
  }
}

// The same codes serve the requested and the allocated wiring, and the flag only matters for a
// code not in the list: a request then reads "Unknown", while an allocation stays blank.
const char* wiringText(int code, bool requested) {
  switch (code) {
    case GF_MESH: return "MESH";
    case GF_TORUS: return "TORUS";
    case GF_PREFER_TORUS: return "PREFER TORUS";
    default: return requested ? "Unknown" : "";
  }
}

// States for which the completion date is printed. This set is wider than the one in
// completionCodeShown: a rejected or not-run step gets a date but no code. In any other state the
// line keeps its label and has no value.
bool completionDateShown(int state) {
  return state == STATE_COMPLETED || state == STATE_REJECTED || state == STATE_REMOVED || state == STATE_CANCELED ||
         state == STATE_NOTRUN || state == STATE_TERMINATED;
}

// Leaves out STATE_REJECTED and STATE_NOTRUN, which completionDateShown accepts, so for those two
// the code line is blank although a date appears above it.
bool completionCodeShown(int state) {
  return state == STATE_COMPLETED || state == STATE_REMOVED || state == STATE_CANCELED || state == STATE_TERMINATED;
}

// The checkpoint file's directory part: the directory and "/" for a relative file name.
string ckptPrefix(const QVQ_STEP* s) {
  const char* dir = orEmpty(s->ckpt_dir);
  const char* file = orEmpty(s->ckpt_file);
  // An absolute file name stands alone and an empty directory adds nothing. This test also
  // guarantees that dir has at least one character, which the dir[strlen(dir) - 1] lookup below
  // depends on.
  if (dir[0] == '\0' || file[0] == '/') return string();
  string p = dir;
  // Adds the slash only when it is absent: "/ckpt" and "/ckpt/" both give "/ckpt/", so file "a.1"
  // is listed as "/ckpt/a.1".
  if (dir[strlen(dir) - 1] != '/') p += "/";
  return p;
}

// Whole seconds of a microsecond count as hh:mm:ss, and the microseconds left.
void splitTime(int64_t usec, string& whole, int& micro) {
  // A negative count is shown as zero; otherwise the remainder below would be negative too and
  // would spoil the fraction. For 2500042 microseconds the results are 2 whole seconds and 500042.
  if (usec < 0) usec = 0;
  whole = format_time(static_cast<double>(usec / 1000000));
  micro = static_cast<int>(usec % 1000000);
}

// Message numbers and default texts for one usage block, so that displayUsage can print both the
// starter and the step figures. Each number belongs to the text in the same position and the two
// must be changed together.
struct UsageLabels {
  int userNo, systemNo, totalNo;
  const char *user, *system, *total;
  // The 14 counter messages are numbered consecutively from here: starting at 450 they run to 463,
  // and starting at 464 to 477. A gap in the numbering would pair values with the wrong messages.
  int counterNo;  // the number of the first counter line
  // Must keep the order of the values array in displayUsage, because label and value are matched
  // by index alone.
  const char* counters[14];
};

// Prints user, system and total time and then the 14 counters, taking numbers and wording from the
// labels. The microseconds are printed with %6.6d, which pads with zeros: 42 appears as 000042 and
// so reads correctly as a fraction after the point.
void displayUsage(const rusage64& u, const UsageLabels& l) {
  string t;
  int micro = 0;
  splitTime(u.utime_usec, t, micro);
  dprintfx(kMsgMask, 14, l.userNo, l.user, t.c_str(), micro);
  splitTime(u.stime_usec, t, micro);
  dprintfx(kMsgMask, 14, l.systemNo, l.system, t.c_str(), micro);
  // The total is added in whole seconds and microseconds, carrying one second.
  int64_t sec = u.utime_usec / 1000000 + u.stime_usec / 1000000;
  int64_t us = u.utime_usec % 1000000 + u.stime_usec % 1000000;
  // Each remainder is at most 999999, so their sum is at most 1999998 and a single carry is
  // enough. For 0.7 s and 0.6 s the sum is 1300000, which becomes 1 second and 300000
  // microseconds.
  if (us > 999999) {
    sec++;
    us -= 1000000;
  }
  // Only the whole seconds go through splitTime here, so micro comes back as 0; the fraction
  // printed on the next line is us, which already has the carry taken out.
  splitTime(sec * 1000000, t, micro);
  dprintfx(kMsgMask, 14, l.totalNo, l.total, t.c_str(), static_cast<int>(us));
  // The order is fixed by the counters labels and their consecutive message numbers. A counter
  // inserted here needs the same place in both label tables, and the count of 14 changed in all
  // places.
  const int64_t values[14] = {u.maxrss,  u.ixrss,   u.idrss,  u.isrss,  u.minflt,   u.majflt, u.nswap,
                              u.inblock, u.oublock, u.msgsnd, u.msgrcv, u.nsignals, u.nvcsw,  u.nivcsw};
  for (int i = 0; i < 14; i++)
    dprintfx(kMsgMask, 14, l.counterNo + i, l.counters[i], static_cast<long long>(values[i]));
}

// A shape as "XxYxZ"; empty when its first extent is not above 0 (no shape).
string shapeText(const Size3D& shape) {
  if (shape.x <= 0) return string();
  // Three ints of up to 11 characters, two separators and the terminator need 36 bytes, so the
  // text fits.
  char buf[48];
  snprintf(buf, sizeof buf, "%dx%dx%d", shape.x, shape.y, shape.z);
  return buf;
}

// Prints what was asked for next to what was given: the requested values come from the step's
// StepVars, the allocated ones from the Step itself. It dereferences the Step straight away, so
// the caller checks s->step first.
void gridframeLines(Step* s) {
  StepVars& v = s->stepVars();
  // Zero or a negative size means there is nothing to show, so the label prints with an empty
  // value rather than "0". The allocated size and the job id below follow the same rule.
  const string sizeReq = v.gfSize > 0 ? decimal(v.gfSize) : string();
  const string sizeAlloc = s->gfAllocatedSize > 0 ? decimal(s->gfAllocatedSize) : string();
  dprintfx(kMsgMask, 14, 692, "     Size Requested: %1$s\n", sizeReq.c_str());
  dprintfx(kMsgMask, 14, 693, "     Size Allocated: %1$s\n", sizeAlloc.c_str());
  const string shapeReq = shapeText(v.gfShape);
  const string shapeAlloc = shapeText(s->gfAllocatedShape);
  dprintfx(kMsgMask, 14, 694, "    Shape Requested: %1$s\n", shapeReq.c_str());
  dprintfx(kMsgMask, 14, 695, "    Shape Allocated: %1$s\n", shapeAlloc.c_str());
  dprintfx(kMsgMask, 14, 696, "   Wiring Requested: %1$s\n", wiringText(v.gfConnection, true));
  dprintfx(kMsgMask, 14, 697, "   Wiring Allocated: %1$s\n", wiringText(s->gfAllocatedConnection, false));
  dprintfx(kMsgMask, 14, 699, "             Rotate: %1$s\n", (v.flags & StepVars::GF_ROTATE) ? "True" : "False");
  dprintfx(kMsgMask, 14, 704, "   Gridframe Status: %1$s\n",
           enum_to_string(static_cast<gf_job_state_t>(s->gfJobState)));
  const string jobId = s->gfBridgeJob > 0 ? decimal(s->gfBridgeJob) : string();
  dprintfx(kMsgMask, 14, 700, "   Gridframe Job Id: %1$s\n", jobId.c_str());
  dprintfx(kMsgMask, 14, 703, "Partition Requested: %1$s\n", v.rare().gfPartition.c_str());
  dprintfx(kMsgMask, 14, 701, "Partition Allocated: %1$s\n", s->gfPartitionId.c_str());
  dprintfx(kMsgMask, 14, 702, "         Error Text: %1$s\n", s->gfErrorText.c_str());
}

// Prints one block per node: its requirements, its counts, the hosts allocated to it and, for
// parallel steps only, its tasks. DisplayStepLong calls it for parallel and PVM steps.
void nodeSection(const QVQ_STEP* s) {
  // Blocking counts as set only when the text is present and differs from "UNSPECIFIED". It then
  // replaces the node minimum and maximum lines with the blocking value and a total task count.
  const bool blocking = s->blocking != nullptr && strcmp(s->blocking, "UNSPECIFIED") != 0;
  dprintfx(kMsgMask, 14, 361, "--------------------------------------------------------------------------------\n");
  for (int i = 0; i < s->node_count && s->nodes != nullptr; i++) {
    const _qvq_node* n = s->nodes[i];
    // A null entry is skipped and the loop goes on to the next node, unlike the host and task
    // arrays below, where a null entry marks the end.
    if (n == nullptr) continue;
    dprintfx(kMsgMask, 14, 128, "Node\n");
    dprintfx(kMsgMask, 14, 129, "----\n");
    dprintfx(kMsgMask, 15, 6, "%1$s\n", "");
    dprintfx(kMsgMask, 14, 130, "   Name            : %1$s\n", orEmpty(n->name));
    dprintfx(kMsgMask, 14, 131, "   Requirements    : %1$s\n", orEmpty(n->requirements));
    dprintfx(kMsgMask, 14, 132, "   Preferences     : %1$s\n", orEmpty(n->preferences));
    if (blocking) {
      dprintfx(kMsgMask, 14, 358, "   Blocking        : %1$s\n", s->blocking);
      // With blocking in effect max_nodes is listed as the total number of tasks, whereas in the
      // other branch the same field is the node maximum.
      dprintfx(kMsgMask, 14, 359, "   Total Tasks     : %1$d\n", n->max_nodes);
    } else {
      dprintfx(kMsgMask, 14, 133, "   Node minimum    : %1$d\n", n->min_nodes);
      dprintfx(kMsgMask, 14, 134, "   Node maximum    : %1$d\n", n->max_nodes);
    }
    dprintfx(kMsgMask, 14, 135, "   Node actual     : %1$d\n", n->mach_count);
    if (n->machs == nullptr) {
      dprintfx(kMsgMask, 14, 138, "   Allocated Hosts :\n");
    } else {
      for (int m = 0; n->machs[m] != nullptr; m++) {
        const _qvq_mach* mach = n->machs[m];
        string state;
        // The host state is filled in only under schedd_query; otherwise the field between the two
        // colons is empty. "SOME_RUNNING" is shortened to "RUNNING", and other names are shown as
        // they are.
        if (schedd_query && mach->state_name != nullptr)
          state = strcmp(mach->state_name, "SOME_RUNNING") == 0 ? "RUNNING" : mach->state_name;
        // Third field of the host entry. It stays "-1" for steps that are not parallel and for
        // hosts with neither adapters nor CPUs listed.
        string third = "-1";
        // The order of the two calls matters: FormatAdapterList clears the string before filling
        // it, while FormatCpuList appends with a leading comma. A host with CPU text "0-3" and no
        // adapters therefore shows "-1,0-3"; with the calls swapped, the CPU text would be wiped
        // whenever adapters exist.
        if (s->step_type == Step::PARALLEL) {
          if (mach->adapters != nullptr && mach->adapter_count > 0)
            FormatAdapterList(mach->adapters, mach->adapter_count, third);
          if (mach->cpus != nullptr && mach->cpu_count > 0) FormatCpuList(mach->cpus, mach->cpu_count, third);
        }
        // The first host carries the label, and the others continue under it with a "+" in the
        // value column.
        if (m == 0)
          dprintfx(kMsgMask, 14, 136, "   Allocated Hosts : %1$s:%2$s:%3$s\n", orEmpty(mach->name), state.c_str(),
                   third.c_str());
        else
          dprintfx(kMsgMask, 14, 137, "                   + %1$s:%2$s:%3$s\n", orEmpty(mach->name), state.c_str(),
                   third.c_str());
      }
    }
    // Tasks are listed for parallel steps only, so a PVM node ends after its hosts.
    if (s->step_type != Step::PARALLEL) continue;
    for (int t = 0; n->tasks != nullptr && n->tasks[t] != nullptr; t++) {
      const _qvq_task* task = n->tasks[t];
      NewLine();
      // Task type 1 is the master task. It gets its own heading and is the only one whose
      // executable and arguments are printed in this section.
      if (task->task_type == 1) {
        dprintfx(kMsgMask, 14, 307, "   Master Task\n");
        dprintfx(kMsgMask, 14, 308, "   -----------\n");
        dprintfx(kMsgMask, 15, 6, "%1$s\n", "");
        dprintfx(kMsgMask, 14, 142, "      Executable   : %1$s\n", orEmpty(task->executable));
        dprintfx(kMsgMask, 14, 143, "      Exec Args    : %1$s\n", orEmpty(task->exec_args));
      } else {
        dprintfx(kMsgMask, 14, 139, "   Task\n");
        dprintfx(kMsgMask, 14, 140, "   ----\n");
        dprintfx(kMsgMask, 15, 6, "%1$s\n", "");
      }
      dprintfx(kMsgMask, 14, 144, "      Num Task Inst: %1$s\n", decimal(task->inst_count).c_str());
      // Without an instance array the label still appears once with an empty value; otherwise
      // there is one line per instance up to the null entry that ends the array.
      if (task->insts == nullptr) {
        dprintfx(kMsgMask, 14, 145, "      Task Instance: %1$s\n", "");
      } else {
        for (int k = 0; task->insts[k] != nullptr; k++)
          dprintfx(kMsgMask, 14, 145, "      Task Instance: %1$s\n", FormatTaskInstance(task->insts[k]).c_str());
      }
    }
  }
}

}  // namespace

// Decides between two ways of stating adapter memory: a number of rCxt blocks for these two
// adapter kinds, megabytes or bytes for the rest. A null adapter gives false, so callers may pass
// the result of a failed lookup directly. FormatAdapterRecord and the accounting section both ask
// here, which keeps their units in agreement.
bool CountsRcxtBlocks(const QvAdapter* adapter) {
  return adapter != nullptr && (adapter->isA(QV_ADAPTER_WINDOW_MEMORY32) || adapter->isA(QV_ADAPTER_RCXT_2));
}

// Walks the step's adapters with a functor of this type and returns the switch adapter it
// recorded. A null step gives a null result, which CountsRcxtBlocks accepts.
QvAdapter* DetermineSwitchAdapterType::first(const Step* step) {
  if (step == nullptr) return nullptr;
  // A local functor holds the result, so separate calls share no state.
  DetermineSwitchAdapterType f("void DisplayStepLong(int, QVQ_STEP*, int, Job*)");
  step->traverseAdapters(f);
  return f.found;
}

// Called with an adapter and its usage, of which the usage is ignored. It returns 1 for an entry
// that is not a switch adapter, including a null one, since dynamic_cast then yields null. On a
// match it stores the adapter in found and returns 0.
int DetermineSwitchAdapterType::operator()(Context* adapter, Context* /*usage*/) {
  auto* a = dynamic_cast<QvAdapter*>(adapter);
  if (a == nullptr || !a->isA(QV_ADAPTER_SWITCH)) return 1;
  found = a;
  return 0;
}

// Builds "name(usage,mode,window,sharing,memory)". For name "a0", usage "MPI", mode "US", window
// 3, sharing "Not Shared" and 4194304 bytes on an adapter that does not count blocks, the result
// is "a0(MPI,US,3,Not Shared,4M)". A null record gives an empty string.
string FormatAdapterRecord(const _qvq_adapter* a) {
  if (a == nullptr) return string();
  const bool us = a->mode != nullptr && strcmp(a->mode, "US") == 0;
  string t = orEmpty(a->adapter_name);
  t += "(";
  t += orEmpty(a->usage_text);
  t += ",";
  // Any mode other than exactly "US", a missing one included, is written as IP, and the window
  // number is then replaced by -1.
  t += us ? "US" : "IP";
  t += ",";
  t += us ? decimal(a->window) : string("-1");
  t += ",";
  // Only the exact text "Not Shared" counts as unshared; a null or different value is listed as
  // "Shared".
  t += a->sharing != nullptr && strcmp(a->sharing, "Not Shared") == 0 ? "Not Shared" : "Shared";
  t += ",";
  // These casts are not checked at run time, so the record's two pointers must really refer to a
  // QvAdapter and a QvAdapterUsage. Either may be null: no adapter selects the megabyte form, and
  // no usage gives counts of 0.
  const auto* adapter = static_cast<const QvAdapter*>(a->adapter);
  const auto* usage = static_cast<const QvAdapterUsage*>(a->adapter_usage);
  char buf[48];
  if (CountsRcxtBlocks(adapter)) {
    snprintf(buf, sizeof buf, "%lld rCxt Blks", static_cast<long long>(usage != nullptr ? usage->rcxtBlocks : 0));
  } else {
    // The shift by 20 divides by 1048576 and drops the remainder, so 5 MB and a half shows as "5M"
    // and anything under 1 MB as "0M".
    snprintf(buf, sizeof buf, "%" PRIu64 "M", static_cast<uint64_t>(a->memory) >> 20);
  }
  t += buf;
  // The second kind of block-counting adapter also shows the usage's window count.
  if (adapter != nullptr && adapter->isA(QV_ADAPTER_RCXT_2)) {
    t += ",";
    t += decimal(usage != nullptr ? usage->windows : 0);
  }
  t += ")";
  // Long records are cut and closed with "...)", so that a shortened entry still ends in a
  // parenthesis when it stands in a comma-separated list.
  if (t.length() > 128) {
    string cut = trunc_string(t.c_str(), 123);
    cut += "...)";
    return cut;
  }
  return t;
}

void FormatAdapterList(_qvq_adapter* const* adapters, int count, string& out) {
  // Replaces whatever the caller had in out, even when there is no adapter to list. nodeSection
  // relies on this to get rid of its "-1" placeholder.
  out = "";
  for (int i = 0; adapters != nullptr && i < count && adapters[i] != nullptr; i++) {
    if (i > 0) out += ",";
    out += FormatAdapterRecord(adapters[i]);
  }
}

// Appends to out without clearing it and puts a comma before every entry, the first included,
// because the text continues an adapter list or the "-1" placeholder. The list ends at count or at
// the first null entry, whichever comes first.
void FormatCpuList(_qvq_task_cpu* const* cpus, int count, string& out) {
  for (int i = 0; cpus != nullptr && i < count && cpus[i] != nullptr; i++) {
    out += ",";
    out += orEmpty(cpus[i]->cpus);
  }
}

// Builds "host:task" followed by the adapters and CPUs, for example "n7:3:" and then the adapter
// records separated by commas. The optional parts are added while the text stays under 512
// characters. A null instance gives an empty string.
string FormatTaskInstance(const _qvq_task_inst* inst) {
  string t;
  if (inst == nullptr) return t;
  const char* name = inst->mach != nullptr ? orEmpty(inst->mach->name) : "";
  // An instance with no machine, or whose machine has no name, is listed with the literal host
  // "null", so the task number keeps its place after the first colon.
  if (name[0] == '\0') {
    t = "null";
  } else {
    string host = name;
    int dot = host.find('.');
    // Keeps only the part before the first dot, so "n7.example" becomes "n7". The length limit is
    // applied afterwards, to the short name, and the "-" marks a name that was cut.
    if (dot >= 0) host = host.substr(0, dot);
    if (host.length() > 48) host = trunc_string(host.c_str(), 47) + "-";
    t = host;
  }
  t += ":";
  t += decimal(inst->task_id);
  for (int i = 0; inst->adapters != nullptr && i < inst->adapter_count && inst->adapters[i] != nullptr; i++) {
    t += i == 0 ? ":" : ",";
    const string a = FormatAdapterRecord(inst->adapters[i]);
    if (t.length() + a.length() >= 512) break;
    t += a;
  }
  // The CPU texts follow the adapters' rule: none that would bring the text to 512.
  for (int i = 0; inst->cpus != nullptr && i < inst->cpu_count && inst->cpus[i] != nullptr; i++) {
    // The comma is part of the piece being measured, so a rejected CPU text leaves no separator
    // behind. At 500 characters a piece of 11 still goes in, while one of 12 would reach 512 and
    // ends the list.
    string c = ",";
    c += orEmpty(inst->cpus[i]->cpus);
    if (t.length() + c.length() >= 512) break;
    t += c;
  }
  return t;
}

// Joins the formatted requirements with commas, stopping at count or at the first null entry. An
// entry whose adapter_req is null adds no text but keeps its comma, so positions in the list are
// preserved.
string FormatAdapterReqList(_qvq_adapter_req* const* reqs, int count) {
  string t;
  if (reqs == nullptr || count <= 0) return t;
  for (int i = 0; i < count && reqs[i] != nullptr; i++) {
    if (i > 0) t += ",";
    if (reqs[i]->adapter_req != nullptr) t += reqs[i]->adapter_req->format();
  }
  if (t.length() > 1018) {
    string cut = trunc_string(t.c_str(), 1019);
    cut += "...)";
    return cut;
  }
  return t;
}

// Starter figures, printed with messages 499 to 501 for the times and 450 to 463 for the counters.
// The label table is static because it is constant and is shared by all calls.
void display_rusage_starter(const rusage64& u) {
  static const UsageLabels l = {
      499,
      500,
      501,
      "  Starter User Time: %1$s.%2$6.6d\n",
      "Starter System Time: %1$s.%2$6.6d\n",
      " Starter Total Time: %1$s.%2$6.6d\n",
      450,
      {"     Starter maxrss: %1$lld\n", "      Starter ixrss: %1$lld\n", "      Starter idrss: %1$lld\n",
       "      Starter isrss: %1$lld\n", "     Starter minflt: %1$lld\n", "     Starter majflt: %1$lld\n",
       "      Starter nswap: %1$lld\n", "    Starter inblock: %1$lld\n", "    Starter oublock: %1$lld\n",
       "     Starter msgsnd: %1$lld\n", "     Starter msgrcv: %1$lld\n", "   Starter nsignals: %1$lld\n",
       "      Starter nvcsw: %1$lld\n", "     Starter nivcsw: %1$lld\n"}};
  displayUsage(u, l);
}

// Same layout as display_rusage_starter, with messages 502 to 504 for the times and 464 to 477 for
// the counters.
void display_rusage_step(const rusage64& u) {
  static const UsageLabels l = {
      502,
      503,
      504,
      "     Step User Time: %1$s.%2$6.6d\n",
      "   Step System Time: %1$s.%2$6.6d\n",
      "    Step Total Time: %1$s.%2$6.6d\n",
      464,
      {"        Step maxrss: %1$lld\n", "         Step ixrss: %1$lld\n", "         Step idrss: %1$lld\n",
       "         Step isrss: %1$lld\n", "        Step minflt: %1$lld\n", "        Step majflt: %1$lld\n",
       "         Step nswap: %1$lld\n", "       Step inblock: %1$lld\n", "       Step oublock: %1$lld\n",
       "        Step msgsnd: %1$lld\n", "        Step msgrcv: %1$lld\n", "      Step nsignals: %1$lld\n",
       "         Step nvcsw: %1$lld\n", "        Step nivcsw: %1$lld\n"}};
  displayUsage(u, l);
}

// Explains why a step is waiting, using its state and the bits in negotiatorFlags. The result is a
// heap string ending in a newline, and a bare newline when there is no step or no reason matches.
// The caller prints it after a label that has no newline of its own, and then frees it.
char* GetNegotiatorMessage(Step* step) {
  if (step == nullptr) return ownedCopy("\n");
  // Unsigned because the table tests bits up to 31, where shifting a signed 1 is not well-defined
  // in older C++ standards.
  const unsigned flags = static_cast<unsigned>(step->negotiatorFlags);
  const int state = step->state();
  string owner;
  // Either link may be missing; the owner then stays empty and the messages print without a name.
  if (step->job() != nullptr && step->job()->credential() != nullptr) owner = step->job()->credential()->userName;
  const string group = step->stepVars().group;
  const string cls = step->stepVars().jobClass;
  // The first row whose state and bit match gives the reason; which names it takes.
  enum Args { NONE, OWNER, GROUP, CLASS, OWNER_CLASS, OWNER_GROUP };
  // One reason: it applies when the step is in this state and this bit is set. args must agree
  // with the placeholders in text, since it selects which names are passed to the formatter.
  struct Row {
    int state;
    int bit;
    int number;
    const char* text;
    Args args;
  } static const rows[] = {
      {STATE_NOTQUEUED, 25, 181, "The Qorva_schedd daemon of the machine that schedules this job step is down.\n",
       NONE},
      {STATE_NOTQUEUED, 30, 183, "This job step has a dependency which is not yet resolved.\n", NONE},
      {STATE_NOTQUEUED, 5, 717, "User = %1$s has reached the maximum number of job steps allowed in the queue.\n",
       OWNER},
      {STATE_NOTQUEUED, 6, 718, "Group = %1$s has reached the maximum number of job steps allowed in the queue.\n",
       GROUP},
      {STATE_NOTQUEUED, 7, 719,
       "User = %1$s has reached the maximum number of job steps allowed in the queue for class %2$s.\n", OWNER_CLASS},
      {STATE_NOTQUEUED, 29, 185,
       "User = %1$s or Group = %2$s has reached the maximum number jobs allowed in the queue.\n", OWNER_GROUP},
      {STATE_IDLE, 31, 188,
       "The scheduling machine associated with this job step is at the max_jobs_scheduled limit.\n", NONE},
      {STATE_IDLE, 26, 187, "Class = %1$s has reached the maximum number jobs allowed running.\n", CLASS},
      {STATE_IDLE, 27, 189, "User = %1$s has reached the maximum number jobs allowed running.\n", OWNER},
      {STATE_IDLE, 28, 190, "Group = %1$s has reached the maximum number jobs allowed running.\n", GROUP},
      {STATE_IDLE, 13, 720, "User = %1$s has reached the maximum number of job steps allowed running in class %2$s.\n",
       OWNER_CLASS},
      {STATE_IDLE, 10, 721, "Class = %1$s has reached the maximum number of total tasks allowed running.\n", CLASS},
      {STATE_IDLE, 8, 722, "User = %1$s has reached the maximum number of total tasks allowed running.\n", OWNER},
      {STATE_IDLE, 9, 723, "Group = %1$s has reached the maximum number of total tasks allowed running.\n", GROUP},
      {STATE_IDLE, 11, 724,
       "User = %1$s has reached the maximum number of total tasks allowed running in class %2$s.\n", OWNER_CLASS},
  };
  // With several bits set, the order of the table decides, not the bit number. A step in
  // STATE_NOTQUEUED with bits 5 and 30 set reports the unresolved dependency, because that row
  // stands before the one for the user's queue limit.
  for (const Row& r : rows) {
    if (r.state != state || (flags & (1u << r.bit)) == 0) continue;
    string out;
    switch (r.args) {
      // The texts are this table's own literals, each the default of its catalogue message.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
      case NONE: dprintfToBuf(out, kMsgMask, 14, r.number, r.text); break;
#pragma GCC diagnostic pop
      case OWNER: dprintfToBuf(out, kMsgMask, 14, r.number, r.text, owner.c_str()); break;
      case GROUP: dprintfToBuf(out, kMsgMask, 14, r.number, r.text, group.c_str()); break;
      case CLASS: dprintfToBuf(out, kMsgMask, 14, r.number, r.text, cls.c_str()); break;
      case OWNER_CLASS: dprintfToBuf(out, kMsgMask, 14, r.number, r.text, owner.c_str(), cls.c_str()); break;
      case OWNER_GROUP: dprintfToBuf(out, kMsgMask, 14, r.number, r.text, owner.c_str(), group.c_str()); break;
    }
    return ownedCopy(out);
  }
  return ownedCopy("\n");
}

// Joins the first node's resources and those of one of its tasks with a space between them.
// Returns null when there is no first node, otherwise a heap string the caller frees. The space is
// added even if one side is empty, so the result may be a lone " ".
char* step_consumable_resource_requirements(const QVQ_STEP* s) {
  if (s == nullptr || s->nodes == nullptr || s->nodes[0] == nullptr) return nullptr;
  const _qvq_node* n = s->nodes[0];
  string t = orEmpty(n->resources);
  t += " ";
  const _qvq_task* chosen = nullptr;
  for (int i = 0; n->tasks != nullptr && n->tasks[i] != nullptr; i++) {
    // In a parallel step the master task is passed over and the first other task supplies the
    // resources. For other step types the first task is taken whatever its type.
    if (s->step_type == Step::PARALLEL && n->tasks[i]->task_type == 1) continue;
    chosen = n->tasks[i];
    break;
  }
  if (chosen != nullptr && chosen->resources != nullptr) t += chosen->resources;
  return ownedCopy(t);
}

namespace {

// The step's name, owner, status and clusters.
void identityLines(const QVQ_STEP* s, const char* host) {
  const QVQ_JOB* j = s->job;
  dprintfx(kMsgMask, 14, 9, "=============== Job Step %1$s.%2$d.%3$d ===============\n", host, s->job_number,
           s->step_number);
  dprintfx(kMsgMask, 14, 10, "        Job Step Id: %1$s.%2$d.%3$d\n", host, s->job_number, s->step_number);
  dprintfx(kMsgMask, 14, 11, "           Job Name: %1$s\n", orEmpty(j->job_name));
  dprintfx(kMsgMask, 14, 12, "          Step Name: %1$s\n", orEmpty(s->step_name));
  dprintfx(kMsgMask, 14, 13, "  Structure Version: %1$d\n", j->struct_version);
  dprintfx(kMsgMask, 14, 14, "              Owner: %1$s\n", orEmpty(j->owner));
  dprintfx(kMsgMask, 14, 15, "         Queue Date: %1$s\n", timeText(j->queue_date).c_str());
  // GetStepStatus takes pointers to two counters; this listing needs only the returned text and
  // does not read them afterwards.
  int active = 0, inactive = 0;
  dprintfx(kMsgMask, 14, 16, "             Status: %1$s\n",
           GetStepStatus(s->state, s->flags, 1, &active, &inactive, s->preempt_text).c_str());
  dprintfx(kMsgMask, 14, 620, "     Reservation ID: %1$s\n", orEmpty(s->reservation_id));
  dprintfx(kMsgMask, 14, 621, "  Requested Res. ID: %1$s\n", orEmpty(s->requested_res_id));
  dprintfx(kMsgMask, 14, 659, " Scheduling Cluster: %1$s\n", orEmpty(j->scheduling_cluster));
  dprintfx(kMsgMask, 14, 660, " Submitting Cluster: %1$s\n", orEmpty(j->submitting_cluster));
  dprintfx(kMsgMask, 14, 675, "    Sending Cluster: %1$s\n", orEmpty(j->sending_cluster));
  dprintfx(kMsgMask, 14, 661, "  Requested Cluster: %1$s\n", orEmpty(j->requested_cluster));
  dprintfx(kMsgMask, 14, 662, "     Schedd History: %1$s\n", orEmpty(j->schedd_history));
  dprintfx(kMsgMask, 14, 663, "   Outbound Schedds: %1$s\n", orEmpty(j->outbound_schedds));
  dprintfx(kMsgMask, 14, 664, "    Submitting User: %1$s\n", orEmpty(j->submitting_user));
}

// When it was dispatched and ended, and its priorities.
void dispatchLines(const QVQ_STEP* s) {
  dprintfx(kMsgMask, 14, 505, "   Execution Factor: %1$d\n", s->execution_factor);
  dprintfx(kMsgMask, 14, 17, "      Dispatch Time: %1$s\n", timeText(s->dispatch_time).c_str());
  // Both lines below are printed in every state, and these tests only decide whether a value
  // follows the label.
  const string date = completionDateShown(s->state) ? timeText(s->completion_date) : string();
  const string code = completionCodeShown(s->state) ? decimal(s->completion_code) : string();
  dprintfx(kMsgMask, 14, 19, "    Completion Date: %1$s\n", date.c_str());
  dprintfx(kMsgMask, 14, 20, "    Completion Code: %1$s\n", code.c_str());
  dprintfx(kMsgMask, 14, 691, "        Favored Job: %1$s\n", (s->flags & QVQ_FAVORED) ? "Yes" : "No");
  dprintfx(kMsgMask, 14, 21, "      User Priority: %1$d\n", s->user_priority);
  dprintfx(kMsgMask, 14, 22, "       user_sysprio: %1$d\n", s->user_sysprio);
  dprintfx(kMsgMask, 14, 23, "      class_sysprio: %1$d\n", s->class_sysprio);
  dprintfx(kMsgMask, 14, 24, "      group_sysprio: %1$d\n", s->group_sysprio);
  // In this mode the three priorities are shown as labels alone. They use separate message numbers
  // because these texts have no placeholder, so the numbers cannot be swapped with those of the
  // other branch.
  if (schedd_query) {
    dprintfx(kMsgMask, 14, 591, "    System Priority:\n");
    dprintfx(kMsgMask, 14, 592, "          q_sysprio: \n");
    dprintfx(kMsgMask, 14, 634, " Previous q_sysprio: \n");
  } else {
    dprintfx(kMsgMask, 14, 25, "    System Priority: %1$d\n", s->system_priority);
    dprintfx(kMsgMask, 14, 306, "          q_sysprio: %1$d\n", s->q_sysprio);
    dprintfx(kMsgMask, 14, 635, " Previous q_sysprio: %1$d\n", s->previous_q_sysprio);
  }
}

// Notification, image, checkpoint, restart, preemption and hold settings.
void checkpointLines(const QVQ_STEP* s) {
  dprintfx(kMsgMask, 14, 26, "      Notifications: %1$s\n", notificationText(s->notification));
  // image_size counts units of 1024 bytes, while the formatter is given bytes: 2048 is passed on
  // as 2097152.
  dprintfx(kMsgMask, 14, 28, " Virtual Image Size: %1$s\n", AbbreviatedByteFormat2(s->image_size * 1024).c_str());
  dprintfx(kMsgMask, 14, 597, "         Large Page: %1$s\n", s->large_page == 1 ? "Y" : s->large_page == 2 ? "M" : "N");
  // Value 3 reads "yes" and 5 reads "interval"; every other value, zero included, reads "no".
  dprintfx(kMsgMask, 14, 427, "     Checkpointable: %1$s\n",
           s->checkpoint == 3   ? "yes"
           : s->checkpoint == 5 ? "interval"
                                : "no");
  dprintfx(kMsgMask, 14, 416, "    Ckpt Start Time: %1$s\n", timeText(s->ckpt_start_time).c_str());
  dprintfx(kMsgMask, 14, 417, "Good Ckpt Time/Date: %1$s\n", timeText(s->good_ckpt_time).c_str());
  dprintfx(kMsgMask, 14, 418, "   Ckpt Elapse Time: %1$d seconds\n", s->ckpt_elapse_time);
  dprintfx(kMsgMask, 14, 419, "Fail Ckpt Time/Date: %1$s\n", timeText(s->fail_ckpt_time).c_str());
  dprintfx(kMsgMask, 14, 420, "    Ckpt Accum Time: %1$d seconds\n", s->ckpt_accum_time);
  // The directory and the file name are printed back to back, so ckptPrefix has to supply the
  // slash between them.
  dprintfx(kMsgMask, 14, 421, "    Checkpoint File: %1$s%2$s\n", ckptPrefix(s).c_str(), orEmpty(s->ckpt_file));
  dprintfx(kMsgMask, 14, 677, "   Ckpt Execute Dir: %1$s\n", orEmpty(s->ckpt_execute_dir));
  dprintfx(kMsgMask, 14, 512, "  Restart From Ckpt: %1$s\n", yesNo(s->restart_from_ckpt));
  dprintfx(kMsgMask, 14, 422, " Restart Same Nodes: %1$s\n", yesNo(s->restart_same_nodes));
  dprintfx(kMsgMask, 14, 30, "            Restart: %1$s\n", yesNo(s->restart));
  dprintfx(kMsgMask, 14, 622, "        Preemptable: %1$s\n", yesNo(s->preemptable));
  dprintfx(kMsgMask, 14, 623, " Preempt Wait Count: %1$d\n", s->preempt_wait_count);
  dprintfx(kMsgMask, 14, 31, "     Hold Job Until: %1$s\n", timeText(s->hold_until).c_str());
  dprintfx(kMsgMask, 14, 706, "               RSet: %1$s\n", orEmpty(s->rset));
  dprintfx(kMsgMask, 14, 707, "Mcm Affinity Options: %1$s\n", orEmpty(s->mcm_affinity_options));
}

// The program, its files, its resources and its type.
void programLines(const QVQ_STEP* s, int mode) {
  // For these types the command, arguments, requirements and preferences of the first node appear
  // here. Parallel and PVM steps leave those lines out, and their node section lists requirements
  // and preferences per node instead.
  const bool serialLike = s->step_type == Step::SERIAL || s->step_type == Step::NQS || s->step_type == Step::GRIDFRAME;
  const _qvq_node* firstNode = s->nodes != nullptr ? s->nodes[0] : nullptr;
  // Each level of the chain may be missing, so the pointers are tested in turn; a null firstTask
  // or firstNode later gives an empty value instead of a crash.
  const _qvq_task* firstTask = firstNode != nullptr && firstNode->tasks != nullptr ? firstNode->tasks[0] : nullptr;
  if (serialLike) {
    dprintfx(kMsgMask, 14, 32, "                Cmd: %1$s\n",
             firstTask != nullptr ? orEmpty(firstTask->executable) : "");
    dprintfx(kMsgMask, 14, 33, "               Args: %1$s\n",
             firstTask != nullptr ? orEmpty(firstTask->exec_args) : "");
  }
  // The environment is shown only in extended mode; in other modes the label remains with no
  // value.
  dprintfx(kMsgMask, 14, 34, "                Env: %1$s\n", mode == QVQ_EXTENDED ? orEmpty(s->environment) : "");
  dprintfx(kMsgMask, 14, 35, "                 In: %1$s\n", orEmpty(s->in_file));
  dprintfx(kMsgMask, 14, 36, "                Out: %1$s\n", orEmpty(s->out_file));
  dprintfx(kMsgMask, 14, 37, "                Err: %1$s\n", orEmpty(s->err_file));
  dprintfx(kMsgMask, 14, 38, "Initial Working Dir: %1$s\n", orEmpty(s->iwd));
  dprintfx(kMsgMask, 14, 39, "         Dependency: %1$s\n", orEmpty(s->dependency));
  if (s->task_geometry != nullptr && s->task_geometry[0] != '\0')
    dprintfx(kMsgMask, 14, 356, "      Task_geometry: %1$s\n", s->task_geometry);
  // Heap string owned here, or null when the step has no first node. orEmpty covers the null for
  // printing, and free() accepts it as well.
  char* resources = step_consumable_resource_requirements(s);
  dprintfx(kMsgMask, 14, 357, "          Resources: %1$s\n", orEmpty(resources));
  free(resources);
  if (serialLike) {
    dprintfx(kMsgMask, 14, 40, "       Requirements: %1$s\n",
             firstNode != nullptr ? orEmpty(firstNode->requirements) : "");
    dprintfx(kMsgMask, 14, 41, "        Preferences: %1$s\n",
             firstNode != nullptr ? orEmpty(firstNode->preferences) : "");
  }
  string type = stepTypeText(s->step_type);
  // The suffix is added to whatever type name was found, so an interactive parallel step reads
  // "General Parallel (Interactive)".
  if (s->flags & QVQ_INTERACTIVE) type += " (Interactive)";
  dprintfx(kMsgMask, 14, 42, "          Step Type: %1$s\n", type.c_str());
  const bool serialOrNqs = s->step_type == Step::SERIAL || s->step_type == Step::NQS;
  if (serialOrNqs) {
    dprintfx(kMsgMask, 14, 43, "     Min Processors: %1$s\n", "");
    dprintfx(kMsgMask, 14, 44, "     Max Processors: %1$s\n", "");
  }
  // The type alone is not enough: gridframeLines reads the Step object, and a record without one
  // skips the whole group of lines.
  if (s->step_type == Step::GRIDFRAME && s->step != nullptr) gridframeLines(s->step);
  if (serialOrNqs)
    dprintfx(kMsgMask, 14, 45, "     Allocated Host: %1$s\n",
             s->hosts != nullptr && s->hosts[0] != nullptr ? orEmpty(s->hosts[0]->name) : "");
  // The slice flag is tested first, so it wins when both flags are set. With neither set the usage
  // is "shared".
  dprintfx(kMsgMask, 14, 337, "         Node Usage: %1$s\n",
           (s->flags & QVQ_SLICE_NOT_SHARED) ? "slice_not_shared"
           : (s->flags & QVQ_NOT_SHARED)     ? "not_shared"
                                             : "shared");
}

// The hosts, user and class it runs as.
void hostLines(const QVQ_STEP* s) {
  const QVQ_JOB* j = s->job;
  dprintfx(kMsgMask, 14, 46, "    Submitting Host: %1$s\n", orEmpty(j->submit_host));
  dprintfx(kMsgMask, 14, 651, "        Schedd Host: %1$s\n", orEmpty(j->schedd_host));
  string key;
  // The key is filled in only for a schedd query and is padded with zeros to six digits, so 42
  // prints as 000042. Longer keys are not cut.
  if (schedd_query) {
    char buf[32];
    snprintf(buf, sizeof buf, "%06d", j->job_queue_key);
    key = buf;
  }
  dprintfx(kMsgMask, 14, 665, "      Job Queue Key: %1$s\n", key.c_str());
  dprintfx(kMsgMask, 14, 47, "        Notify User: %1$s\n", orEmpty(s->notify_user));
  dprintfx(kMsgMask, 14, 48, "              Shell: %1$s\n", orEmpty(s->shell));
  dprintfx(kMsgMask, 14, 49, "  Qorvane Group: %1$s\n", orEmpty(s->group));
  dprintfx(kMsgMask, 14, 50, "              Class: %1$s\n", orEmpty(s->class_name));
}

void limitLines(const QVQ_STEP* s) {
  const _qvq_limits none{};
  const _qvq_limits& l = s->limits != nullptr ? *s->limits : none;
  dprintfx(kMsgMask, 14, 424, "    Ckpt Hard Limit: %1$s\n", FormatTimeLimit(l.ckpt_hard).c_str());
  dprintfx(kMsgMask, 14, 426, "    Ckpt Soft Limit: %1$s\n", FormatTimeLimit(l.ckpt_soft).c_str());
  dprintfx(kMsgMask, 14, 52, "     Cpu Hard Limit: %1$s\n", FormatTimeLimit(l.cpu_hard).c_str());
  dprintfx(kMsgMask, 14, 54, "     Cpu Soft Limit: %1$s\n", FormatTimeLimit(l.cpu_soft).c_str());
  dprintfx(kMsgMask, 14, 56, "    Data Hard Limit: %1$s\n", FormatByteLimit(l.data_hard).c_str());
  dprintfx(kMsgMask, 14, 58, "    Data Soft Limit: %1$s\n", FormatByteLimit(l.data_soft).c_str());
  dprintfx(kMsgMask, 14, 60, "    Core Hard Limit: %1$s\n", FormatByteLimit(l.core_hard).c_str());
  dprintfx(kMsgMask, 14, 62, "    Core Soft Limit: %1$s\n", FormatByteLimit(l.core_soft).c_str());
  dprintfx(kMsgMask, 14, 64, "    File Hard Limit: %1$s\n", FormatByteLimit(l.file_hard).c_str());
  dprintfx(kMsgMask, 14, 66, "    File Soft Limit: %1$s\n", FormatByteLimit(l.file_soft).c_str());
  dprintfx(kMsgMask, 14, 68, "   Stack Hard Limit: %1$s\n", FormatByteLimit(l.stack_hard).c_str());
  dprintfx(kMsgMask, 14, 70, "   Stack Soft Limit: %1$s\n", FormatByteLimit(l.stack_soft).c_str());
  dprintfx(kMsgMask, 14, 72, "     Rss Hard Limit: %1$s\n", FormatByteLimit(l.rss_hard).c_str());
  dprintfx(kMsgMask, 14, 74, "     Rss Soft Limit: %1$s\n", FormatByteLimit(l.rss_soft).c_str());
  dprintfx(kMsgMask, 14, 76, "Step Cpu Hard Limit: %1$s\n", FormatTimeLimit(l.step_cpu_hard).c_str());
  dprintfx(kMsgMask, 14, 78, "Step Cpu Soft Limit: %1$s\n", FormatTimeLimit(l.step_cpu_soft).c_str());
  dprintfx(kMsgMask, 14, 80, "Wall Clk Hard Limit: %1$s\n", FormatTimeLimit(l.wall_clock_hard).c_str());
  dprintfx(kMsgMask, 14, 82, "Wall Clk Soft Limit: %1$s\n", FormatTimeLimit(l.wall_clock_soft).c_str());
}

// Comment, account, negotiator messages and what the step's resources add up to.
void accountingLines(const QVQ_STEP* s) {
  const QVQ_JOB* j = s->job;
  dprintfx(kMsgMask, 14, 83, "            Comment: %1$s\n", orEmpty(s->comment));
  dprintfx(kMsgMask, 14, 84, "            Account: %1$s\n", orEmpty(s->account));
  dprintfx(kMsgMask, 14, 85, "         Unix Group: %1$s\n", orEmpty(j->unix_group));
  if (DCE_is_inuse) dprintfx(kMsgMask, 14, 411, "      DCE Principal: %1$s\n", orEmpty(j->dce_principal));
  if (s->step_type == Step::PARALLEL && schedd_query)
    dprintfx(kMsgMask, 14, 86, " User Space Windows: %1$d\n", s->user_space_windows);
  // The library carries no NQS settings: both queue lines stay empty.
  dprintfx(kMsgMask, 14, 87, "   NQS Submit Queue: %1$s\n", "");
  dprintfx(kMsgMask, 14, 88, "   NQS Query Queues: %1$s\n", "");
  // The message brings its own newline, even when there is no reason to give, so the format below
  // has none; adding one would leave a blank line in the listing. The string is freed as soon as
  // it is printed.
  char* why = GetNegotiatorMessage(s->step);
  dprintfx(kMsgMask, 14, 89, "Negotiator Messages: %1$s", why);
  free(why);
  dprintfx(kMsgMask, 14, 616, "      Bulk Transfer: %1$s\n", s->bulk_transfer >= 1 ? "Yes" : "No");
  // The step's first switch adapter says how its adapter memory is counted.
  const int64_t adapterMemory = accountingTotalAdapterMemoryUsed(s->step);
  // The same total is either a number of blocks or a number of bytes depending on the adapter, so
  // the test picks both the label and the formatting. A step with no switch adapter takes the byte
  // form.
  if (CountsRcxtBlocks(DetermineSwitchAdapterType::first(s->step)))
    dprintfx(kMsgMask, 14, 498, "   Step rCxt Blocks: %1$lld\n", static_cast<long long>(adapterMemory));
  else
    dprintfx(kMsgMask, 14, 497, "Step Adapter Memory: %1$s\n", FormatByteLimit(adapterMemory).c_str());
  dprintfx(kMsgMask, 14, 208, "Adapter Requirement: %1$s\n",
           FormatAdapterReqList(s->adapter_reqs, s->adapter_req_count).c_str());
  // The total is 64 bits wide but the message prints it with %d, so it has to be narrowed before
  // it is passed as a variable argument.
  dprintfx(kMsgMask, 14, 412, "          Step Cpus: %1$d\n",
           i64toi32(accountingTotalConsumableUsed(s->step, "ConsumableCpus")));
  dprintfx(kMsgMask, 14, 495, "Step Virtual Memory: %1$s\n",
           AbbreviatedByteFormat3(accountingTotalConsumableUsed(s->step, "ConsumableVirtualMemory")).c_str());
  dprintfx(kMsgMask, 14, 496, "   Step Real Memory: %1$s\n",
           AbbreviatedByteFormat3(accountingTotalConsumableUsed(s->step, "ConsumableMemory")).c_str());
}

}  // namespace

// Prints the whole listing for one step. The first and last parameters are unnamed because they
// are not used here. Without a record or its job nothing is printed, and the section printers rely
// on that check: several read s->job without testing it.
void DisplayStepLong(int, QVQ_STEP* s, int mode, Job*) {
  if (s == nullptr || s->job == nullptr) return;
  // Resolved once, since the identity lines and the usage heading both build the step id from it.
  const char* host = orEmpty(s->schedd_host);
  identityLines(s, host);
  dispatchLines(s);
  checkpointLines(s);
  programLines(s, mode);
  hostLines(s);
  limitLines(s);
  accountingLines(s);
  // The jobs carry no multicluster file lists: there are none to print.
  if (mode == QVQ_EXTENDED && s->usage != nullptr) {
    dprintfx(kMsgMask, 14, 90, "--------------- Detail for %s.%d.%d ---------------\n", host, s->job_number,
             s->step_number);
    dprintfx(kMsgMask, 14, 91, "       Running Host: %1$s\n", orEmpty(s->usage->running_host));
    dprintfx(kMsgMask, 14, 92, "      Machine Speed: %1$f\n", s->usage->machine_speed);
    // The starter block comes before the step block, each with times first and counters after.
    display_rusage_starter(s->usage->starter_rusage);
    display_rusage_step(s->usage->step_rusage);
  }
  // These two types can be spread over several nodes, so the node section is added last for them;
  // the other types have already shown their first node's details among the program lines.
  if (s->step_type == Step::PARALLEL || s->step_type == Step::PVM) nodeSection(s);
}
