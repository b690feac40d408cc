/*
 * Turns a job file into setter calls on the builder's job and, for the first step, into what the
 * form shows. build_restore has the library split the file into a flat list of keywords and
 * values, and a Reader walks that list, finding each keyword's code in sorted views of keytab and
 * switching on it. The Reader's live_ flag decides whether a value also reaches the form, and
 * job_.BuilderProcs is the step that receives it. Order matters: the form is cleared before the
 * statements run, and press_enter commits it only after they are done. build_restore_job wraps
 * this with a swap of the step list, so a failed read can be undone.
 */
#include "qorva_monitor/builder/core/BuilderReader.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qorva_monitor/builder/core/BuilderChecks.h"
#include "qorva_monitor/builder/core/BuilderDialogs.h"
#include "qorva_monitor/builder/core/BuilderExpr.h"
#include "qorva_monitor/builder/core/BuilderFields.h"
#include "qorva_monitor/builder/core/BuilderGeometry.h"
#include "qorva_monitor/builder/core/BuilderNetwork.h"
#include "qorva_monitor/builder/core/BuilderSteps.h"
#include "qorva_monitor/builder/core/BuilderText.h"
#include "qorva_monitor/core/XqConfig.h"
#include "qorva_monitor/core/XqDprintf.h"
#include "qorva_monitor/core/XqScripts.h"
#include "qvapi/api/Helpers.h"
#include "qvapi/base/version.h"
#include "qvapi/jcf/Reader.h"

namespace {

const XqMessage XQ_MSG_BUILD_PVM_UNSUPPORTED{26, 148,
                                             "%1$s: 2512-618 Version %2$s of Qorvane does not support %3$s.\n"};
const XqMessage XQ_MSG_READING_INPUT_FAILED{34, 25, "Error reading input file, %1$s."};
constexpr int kHelpReadingInput = 109;

// ---- the sorted views of keytab ------------------------------------------------------------

struct Views {
  // Both views hold pointers into keytab itself, so they add no copies of the entries and stay
  // valid as long as the table does.
  std::vector<const KeytabEntry*> by_keyword;
  std::vector<const KeytabEntry*> by_nqs;
};

// The lambda fills and sorts the vectors before the static is set, so callers see only sorted
// views, which the binary search in bisect depends on.
const Views& views() {
  static const Views v = [] {
    Views out;
    for (const KeytabEntry& e : keytab) {
      out.by_keyword.push_back(&e);
      // Entries with an empty NQS name stay out of this view. The test reads the first character,
      // so nqs must not be null.
      if (*e.nqs) out.by_nqs.push_back(&e);
    }
    // Stable, so that of the two codes of tasks_per_node the first (58) is found.
    std::stable_sort(out.by_keyword.begin(), out.by_keyword.end(), [](const KeytabEntry* a, const KeytabEntry* b) {
      return std::strcmp(a->keyword, b->keyword) < 0;
    });
    // Entries sharing an NQS name keep their table order here too, and the search then lands on
    // the first of them.
    std::stable_sort(out.by_nqs.begin(), out.by_nqs.end(),
                     [](const KeytabEntry* a, const KeytabEntry* b) { return std::strcmp(a->nqs, b->nqs) < 0; });
    return out;
  }();
  return v;
}

// The member pointer chooses the key to compare. It must be the field the view was sorted by,
// since both use strcmp order; searching by_nqs through keyword would miss entries.
const KeytabEntry* bisect(const std::vector<const KeytabEntry*>& view, const char* word,
                          const char* KeytabEntry::*field) {
  auto it = std::lower_bound(view.begin(), view.end(), word,
                             [field](const KeytabEntry* e, const char* w) { return std::strcmp(e->*field, w) < 0; });
  // lower_bound gives the first entry not less than the word, which may be a mere insertion point
  // or the end. The end test comes first so that the iterator is not dereferenced there, and the
  // strcmp then tells a hit from a near miss.
  return it != view.end() && std::strcmp((*it)->*field, word) == 0 ? *it : nullptr;
}

}  // namespace

// A null keyword is looked up as an empty one, so it needs no test by the caller.
const KeytabEntry* build_find_keyword(const char* keyword) {
  return bisect(views().by_keyword, keyword ? keyword : "", &KeytabEntry::keyword);
}

const KeytabEntry* build_find_nqs(const char* option) {
  if (!option || !*option) return nullptr;
  return bisect(views().by_nqs, option, &KeytabEntry::nqs);
}

int nls_check_file(FILE* f) {
  int total = 0;
  string line;
  while (qv_getline(f, line) >= 0) {
    if (ckcommentln(line.c_str())) continue;
    // A line is reported once however many bad characters it holds, while the total grows by their
    // number: two lines with 3 and 1 give two messages and a result of 4.
    int bad = nls_verify_string(xq_program_name(), line.c_str());
    if (bad > 0) {
      xq_msg(XQ_MSG, &XQ_MSG_BUILD_NON_ASCII, line.c_str());
      total += bad;
    }
  }
  // The loop leaves the stream at its end. Clearing that state and going back to the start lets
  // build_restore hand the same FILE to type_of_input_file and the statement readers.
  std::clearerr(f);
  std::rewind(f);
  return total;
}

namespace {

using TextSetter = void (*)(BuilderJob&, const char*);

bool sched_is(const char* name) { return strcasecmp(config_info.sched_type.c_str(), name) == 0; }
bool qv_default() { return sched_is("QV_DEFAULT"); }
bool backfill_or_gang() { return sched_is("BACKFILL") || sched_is("GANG"); }

std::string lowered(const std::string& s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF, which a plain char above 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool one_of(const std::string& s, std::initializer_list<const char*> words) {
  for (const char* w : words)
    if (strcasecmp(s.c_str(), w) == 0) return true;
  return false;
}

// The toggle rows the reader matches values against: a prefix and the toggles' names, whose
// positions are the values handed to the setters.
const std::vector<const char*> kNotifyToggles = {"Notify_Always", "Notify_Complete", "Notify_Error", "Notify_Never",
                                                 "Notify_Start"};
// The order is part of the meaning: an interval checkpoint is 2 because its toggle stands third,
// and the reader uses the literals 0, 1 and 2 to match.
const std::vector<const char*> kCheckpointToggles = {"Checkpoint_no", "Checkpoint_yes", "Checkpoint_interval"};
const std::vector<const char*> kRestartToggles = {"Restart_no", "Restart_yes"};
const std::vector<const char*> kRestartCkptToggles = {"RestartCkpt_no", "RestartCkpt_yes"};
const std::vector<const char*> kSameNodesToggles = {"SameNodes_no", "SameNodes_yes"};
const std::vector<const char*> kJobTypeToggles = {"JobType_Serial", "JobType_Parallel", "JobType_Gridframe"};
// Here the kind is the position plus one: None is 1, Integer 2 and Unlimited 3. KW_BLOCKING
// subtracts one to find the toggle.
const std::vector<const char*> kBlockingToggles = {"None", "Integer", "Unlimited"};
// The node model is the position plus one, so models 1 to 4 cover the row and model 0 has no
// toggle.
const std::vector<const char*> kNodeModelToggles = {"NodeModel_TPN", "NodeModel_TT", "NodeModel_Block",
                                                    "NodeModel_TaskGeom"};
const std::vector<const char*> kGFRequestToggles = {"GF_BySize", "GF_ByShape", "GF_ByPartition"};
const std::vector<const char*> kGFConnectionToggles = {"Torus", "Mesh", "Prefer_Torus"};
// The setter gets the position plus one, so True is stored as 1 and False as 2, which leaves 0 for
// a value that matched neither.
const std::vector<const char*> kGFRotateToggles = {"True", "False"};

// The position of the toggle named prefix_value (ignoring case), or -1.
int match_row(const char* prefix, const std::vector<const char*>& toggles, const std::string& value) {
  // For example, prefix Restart and value YES give Restart_YES, which matches Restart_yes at
  // position 1. With a null prefix the value must be the whole toggle name, as with Prefer_Torus.
  std::string name = prefix ? std::string(prefix) + "_" + value : value;
  for (size_t i = 0; i < toggles.size(); ++i)
    if (strcasecmp(name.c_str(), toggles[i]) == 0) return static_cast<int>(i);
  return -1;
}

struct McmWord {
  const char* word;
  // Values run on across the groups, so the number alone tells cmdSetMcm which word was given.
  int value;
  int group;  // 0 memory affinity, 1 adapter affinity, 2 allocation
};
const McmWord kMcmWords[] = {
    {"mcm_mem_req", 0, 0},  {"mcm_mem_pref", 1, 0}, {"mcm_mem_none", 2, 0},   {"mcm_sni_req", 3, 1},
    {"mcm_sni_pref", 4, 1}, {"mcm_sni_none", 5, 1}, {"mcm_distribute", 6, 2}, {"mcm_accumulate", 7, 2},
};

std::vector<std::string> split_blanks(const std::string& s) {
  std::vector<std::string> out;
  std::string w;
  for (char c : s) {
    if (c == ' ' || c == '\t') {
      // Runs of blanks and tabs yield no empty words, because a word is pushed only when it holds
      // something.
      if (!w.empty()) out.push_back(w);
      w.clear();
    } else {
      w += c;
    }
  }
  // The last word has no separator after it and must be pushed here.
  if (!w.empty()) out.push_back(w);
  return out;
}

// One reading of a file.
class Reader {
 public:
  // The path is kept as a bare pointer and the job and form as references, so all three must
  // outlive the Reader.
  Reader(BuilderJob& job, const char* path, bool defaults)
      : job_(job), form_(job.form()), path_(path), defaults_(defaults) {}

  // Applies the statement list in file order; for the defaults file the first queue
  // statement ends it.
  void apply(const std::vector<string>& list, bool nqs) {
    // Keywords sit at even positions with their values right after them. Testing i + 1 keeps a
    // keyword without a value from reading past the end.
    for (size_t i = 0; i + 1 < list.size(); i += 2) {
      std::string keyword = list[i].c_str();
      // An empty keyword marks the end of the list, even when more elements follow.
      if (keyword.empty()) break;
      std::string value = list[i + 1].c_str();
      const KeytabEntry* e = nullptr;
      if (nqs) {
        e = build_find_nqs(keyword.c_str());
      } else {
        keyword = lowered(keyword);
        e = build_find_keyword(keyword.c_str());
      }
      // A keyword not in the table gets a code with no case in statement(), so it ends in the
      // default branch and is reported as unsupported.
      int code = e ? e->code : kBuildUnknownKeyword;
      if (code == KW_QUEUE) {
        if (defaults_) return;
        // From the first queue statement on, values go to the records only, so the form keeps
        // showing the first step.
        live_ = false;
        // A new step is made only if another keyword follows. A file with two queue statements,
        // the second being its last statement, therefore gives two steps and not an empty third.
        if (i + 2 < list.size() && !list[i + 2].empty()) next_step();
        continue;
      }
      statement(code, keyword, value);
    }
  }

  bool live() const { return live_; }

 private:
  // Looked up afresh on each call because next_step moves job_.BuilderProcs.
  BuilderProc& cur() { return *job_.BuilderProcs; }

  void next_step() {
    BuilderProc* p = create_next_proc(job_.BuilderProcs);
    // The new record is linked in behind the current one. Its next pointer must be taken before
    // the current step's next is overwritten, or the rest of the list would be lost.
    p->next = job_.BuilderProcs->next;
    if (p->next) p->next->previous = p;
    job_.BuilderProcs->next = p;
    job_.BuilderProcs = p;
    // Both counters move together: starting from step 1 of 1, the first call leaves the job at
    // step 2 of 2.
    ++job_.Total_Num_Steps;
    ++job_.Step_Num;
  }

  // While live the value goes to the form's field too; then to the setter.
  void field(const char* handle, TextSetter setter, const std::string& value) {
    if (live_) form_.setField(handle, value);
    setter(job_, value.c_str());
  }

  // While live the toggle at index is switched on and the others of its row off.
  void toggles(const std::vector<const char*>& row, int index) {
    if (!live_) return;
    for (size_t i = 0; i < row.size(); ++i) form_.setToggle(row[i], static_cast<int>(i) == index, false);
  }

  void unsupported(const std::string& keyword) {
    xq_msg(XQ_MSG, &XQ_MSG_BUILD_KEYWORD_UNSUPPORTED, keyword.c_str(), path_);
  }

  void not_for_scheduler(const char* keyword) {
    xq_msg(XQ_MSG, &XQ_MSG_BUILD_KEYWORD_NOT_SCHEDULER, keyword, config_info.sched_type.c_str());
  }

  // The model depends on statement order: a minimum read after total_tasks gives model 2,
  // otherwise 1. Under QV_DEFAULT it is 0, as the models built on tasks do not apply there.
  void min_node_model() { cmdSetNodeModel(job_, qv_default() ? 0 : tasks_seen_ ? 2 : 1); }
  // Unlike the minimum, a maximum gives model 1 even after total_tasks. With node = 2,4 the
  // maximum is handled second, so its model is the one that stays.
  void max_node_model() { cmdSetNodeModel(job_, qv_default() ? 0 : 1); }

  // Kinds 1 to 3 stand for size, shape and partition, one more than the toggle's position. While
  // live the choice goes through the form's handler, later straight to the record.
  void gf_request(int kind) {
    if (live_) {
      toggles(kGFRequestToggles, kind - 1);
      Build_GF_Select(job_, kind);
    } else {
      cmdSetGFRequest(job_, kind);
    }
  }

  void cluster_file(bool input, const std::string& keyword, const std::string& value) {
    if (config_info.mcluster_name.empty()) {
      xq_msg(XQ_MSG, &XQ_MSG_ONE_CLUSTER);
      xqorva_dprintf(XQ_TEXT, 0, "The %1$s keyword is ignored.\n", keyword.c_str());
      return;
    }
    BuilderProc& p = cur();
    // These are references into the current step's record, so the changes below are stored without
    // a copy back.
    int& count = input ? p.cluster_input_count : p.cluster_output_count;
    std::vector<string>& files = input ? p.cluster_input_files : p.cluster_output_files;
    // The first file goes through the ordinary setter and field. Only further files are placed in
    // the vector here.
    if (count == 0) {
      field(input ? "BuildClusterInput" : "BuildClusterOutput", input ? cmdSetClusterIn : cmdSetClusterOut, value);
      return;
    }
    if (files.empty())
      files.resize(static_cast<size_t>(input ? job_.cluster_infile_slots : job_.cluster_outfile_slots));
    // Grows by five slots when the next index is past the end: with 5 slots and a count of 5, the
    // vector becomes 10 long, slot 5 is filled and the count becomes 6.
    if (static_cast<size_t>(count) >= files.size()) files.resize(files.size() + 5);
    files[static_cast<size_t>(count)] = value.c_str();
    ++count;
    // count has already moved on, so the file just stored is at count - 1.
    if (live_) form_.setClusterFile(input ? "ClusterInput" : "ClusterOutput", count - 1, value);
  }

  void mcm_options(const std::string& value) {
    // One slot per group, so that the first word of a group wins. For mcm_mem_pref mcm_mem_req
    // mcm_distribute, value 1 is set, the second word is reported as conflicting with the first,
    // and value 6 is set.
    const McmWord* taken[3] = {nullptr, nullptr, nullptr};
    std::string taken_word[3];
    for (const std::string& w : split_blanks(value)) {
      const McmWord* m = nullptr;
      for (const McmWord& k : kMcmWords)
        if (strcasecmp(w.c_str(), k.word) == 0) m = &k;
      // Words not in the table are passed over without a message.
      if (!m) continue;
      // The test asks only whether the group is taken, so the same word given twice is reported as
      // well.
      if (taken[m->group]) {
        xq_msg(XQ_MSG, &XQ_MSG_BUILD_MCM_CONFLICT, w.c_str(), taken_word[m->group].c_str());
        continue;
      }
      taken[m->group] = m;
      taken_word[m->group] = w;
      cmdSetMcm(job_, m->value);
      // The toggles belong to the options window and are set only if it exists; the record has
      // been updated already.
      if (live_ && form_.windowExists("MCMopts")) {
        if (m->group == 0) set_mcm_mem_toggles(job_, m->value);
        if (m->group == 1) set_mcm_sni_toggles(job_, m->value);
        if (m->group == 2) set_mcm_alloc_toggles(job_, m->value);
      }
    }
  }

  void resources(const std::string& value) {
    if (builder_info.resource_count == 0) {
      xq_msg(XQ_MSG, &XQ_MSG_BUILD_RESOURCE_UNDEFINED, value.c_str());
      return;
    }
    if (live_) {
      // Zero means the text was understood and put into the dialog's inputs. The statement is then
      // stored and the dialog's own Save run on those inputs; on failure the inputs are emptied so
      // that no partial values remain.
      if (build_restore_resources(job_, value.c_str()) == 0) {
        cmdSetResources(job_, value.c_str());
        Build_Save_Resources(job_);
      } else {
        clear_Resources_array(job_);
        xq_msg(XQ_MSG, &XQ_MSG_BUILD_BAD_RESOURCES);
      }
      return;
    }
    // A later step's statement is put in the form the Save of the resources dialog gives it,
    // without touching the inputs, which show the first step.
    std::vector<std::string> values;
    std::string statement, error;
    // The second call needs the values parsed by the first, so the && must keep this order. Zero
    // is success for both, and the step's resources are set only if both succeed.
    if (build_parse_resources(job_, value.c_str(), &values) == 0 &&
        builder_resource_statement(builder_info.resources, values, config_info.rset_mode, &statement, &error) == 0) {
      cmdSetResources(job_, statement.c_str());
    } else {
      xq_msg(XQ_MSG, &XQ_MSG_BUILD_BAD_RESOURCES);
    }
  }

  // Applies one statement to the current step. A value that fails its check is reported and then
  // either replaced by a default, as for restart, or dropped by leaving the case early, as for
  // job_type, which keeps what the step had.
  void statement(int code, const std::string& keyword, const std::string& value) {
    switch (code) {
      case KW_EXECUTABLE: field("BuildExecutable", cmdSetExecutable, value); break;
      case KW_ARGUMENTS: field("BuildArguments", cmdSetParameters, value); break;
      case KW_INPUT: field("BuildStdin", cmdSetStdin, value); break;
      case KW_OUTPUT: field("BuildStdout", cmdSetStdout, value); break;
      case KW_ERROR: field("BuildStderr", cmdSetStderr, value); break;
      case KW_INITIALDIR: field("BuildWorkdir", cmdSetWorkdir, value); break;
      case KW_NOTIFY_USER: field("BuildNotifyUser", cmdSetNotifyUser, value); break;
      case KW_NOTIFICATION: {
        int i = match_row("Notify", kNotifyToggles, value);
        if (i < 0) {
          xq_msg(XQ_MSG, &XQ_MSG_BUILD_BAD_NOTIFICATION, value.c_str());
          // A bad value counts as Notify_Complete, and that is both shown and stored.
          i = 1;
        }
        toggles(kNotifyToggles, i);
        cmdSetNotification(job_, i);
        break;
      }
      case KW_CHECKPOINT: {
        int i = match_row("Checkpoint", kCheckpointToggles, value);
        if (i < 0) {
          // Two words outside the toggle row are still accepted, each with a message:
          // user_initiated counts as yes and system_initiated as interval. Anything else becomes
          // no.
          if (strcasecmp(value.c_str(), "user_initiated") == 0) {
            xq_msg(XQ_MSG, &XQ_MSG_BUILD_USER_INITIATED);
            i = 1;
          } else if (strcasecmp(value.c_str(), "system_initiated") == 0) {
            xq_msg(XQ_MSG, &XQ_MSG_BUILD_SYSTEM_INITIATED);
            i = 2;
          } else {
            xq_msg(XQ_MSG, &XQ_MSG_BUILD_BAD_CHECKPOINT, value.c_str());
            i = 0;
          }
        }
        toggles(kCheckpointToggles, i);
        cmdSetCheckpoint(job_, i);
        break;
      }
      case KW_ENVIRONMENT: field("BuildEnvironment", cmdSetEnvironment, value); break;
      case KW_JOB_NAME:
        // The name belongs to the whole job, so a job_name in a later step is passed over
        // silently.
        if (live_) cmdSetJobName(job_, value.c_str());
        break;
      case KW_SHELL: field("BuildShell", cmdSetShell, value); break;
      case KW_STARTDATE: {
        size_t blank = value.find(' ');
        // Without a blank there are not two parts to tell apart, and neither date nor time is set.
        if (blank == std::string::npos) break;
        std::string first = value.substr(0, blank);
        size_t rest_at = value.find_first_not_of(' ', blank);
        std::string rest = rest_at == std::string::npos ? "" : value.substr(rest_at);
        // The part with a colon is the time, so both orders are accepted. If 08:30 comes first, it
        // goes to the time field and the remainder to the date.
        bool time_first = first.find(':') != std::string::npos;
        field("BuildStartDate", cmdSetStartDate, time_first ? rest : first);
        field("BuildStartTime", cmdSetStartTime, time_first ? first : rest);
        break;
      }
      case KW_USER_PRIORITY: field("BuildPriority", cmdSetPriority, value); break;
      case KW_CLASS: field("BuildClass", cmdSetClass, value); break;
      case KW_REQUIREMENTS: build_restore_requirements(job_, value.c_str(), path_, live_); break;
      case KW_PREFERENCES: build_restore_preferences(job_, value.c_str(), path_, live_); break;
      // Accepted without effect; the case keeps the keyword from being reported as unsupported.
      case KW_TRACKER: break;
      case KW_RESTART: {
        int i = match_row("Restart", kRestartToggles, value);
        if (i < 0) {
          xq_msg(XQ_MSG, &XQ_MSG_BUILD_BAD_RESTART, value.c_str());
          i = 0;
        }
        toggles(kRestartToggles, i);
        cmdSetRestart(job_, i);
        break;
      }
      case KW_IMAGE_SIZE: field("BuildImageSize", cmdSetImageSize, value); break;
      case KW_CPU_LIMIT: field("BuildCpuLimit", cmdSetCpuLimit, value); break;
      case KW_DATA_LIMIT: field("BuildDataLimit", cmdSetDataLimit, value); break;
      case KW_CORE_LIMIT: field("BuildCoreLimit", cmdSetCoreLimit, value); break;
      case KW_FILE_LIMIT: field("BuildFileLimit", cmdSetFileLimit, value); break;
      case KW_STACK_LIMIT: field("BuildStackLimit", cmdSetStackLimit, value); break;
      case KW_RSS_LIMIT: field("BuildRssLimit", cmdSetRssLimit, value); break;
      case KW_HOLD: {
        std::string v = lowered(value);
        if (one_of(v, {"user", "system", "usersys"})) {
          if (live_) form_.setField("BuildHold", v);
          cmdSetHold(job_, v.c_str());
        } else {
          xq_msg(XQ_MSG, &XQ_MSG_BUILD_BAD_HOLD, v.c_str());
        }
        break;
      }
      case KW_ACCOUNT_NO: field("BuildAccountNo", cmdSetAccountNo, value); break;
      case KW_COMMENT: field("BuildComment", cmdSetComment, value); break;
      case KW_MIN_PROCESSORS:
        field(kBuildMinNodes, cmdSetMinNode, value);
        min_node_model();
        break;
      case KW_MAX_PROCESSORS:
        field(kBuildMaxNodes, cmdSetMaxNode, value);
        max_node_model();
        break;
      case KW_JOB_TYPE: {
        // This check comes first so that match_row below cannot return -1: each of the three words
        // has a toggle.
        if (!one_of(value, {"serial", "parallel", "gridframe"})) {
          xq_msg(XQ_MSG, &XQ_MSG_BUILD_BAD_JOB_TYPE, value.c_str());
          break;
        }
        int i = match_row("JobType", kJobTypeToggles, value);
        // Must be read before the calls below, which set the new job type; the trace further down
        // compares the two.
        int before = cur().job_type_code;
        toggles(kJobTypeToggles, i);
        if (live_) {
          Build_JobType(job_, i);
        } else {
          cmdSetJobType(job_, i);
        }
        // Traced only when an adapter requirement was converted and the type changes to something
        // other than parallel, which is position 1.
        if (job_.conv_adapter && i != 1 && before != i)
          xqorva_dprintf(XQ_TRACE, 0, "job_type=serial, network is ignored\n");
        break;
      }
      case KW_STEP_NAME: field("BuildStepName", cmdSetStepName, value); break;
      case KW_DEPENDENCY: field("BuildDepend", cmdSetDependency, value); break;
      case KW_PARALLEL_PATH: cmdSetParPath(job_, value.c_str()); break;
      case KW_JOB_CPU_LIMIT: field("BuildJobCpuLimit", cmdSetJobCPULimit, value); break;
      case KW_GROUP: {
        if (live_) {
          bool listed = false;
          for (const string& g : builder_info.groups) listed = listed || g == value.c_str();
          // An unknown group is only reported; it is still shown and stored. Later steps skip this
          // check.
          if (!listed) xq_msg(XQ_MSG, &XQ_MSG_BUILD_GROUP_NOT_CONFIGURED, value.c_str(), keyword.c_str());
          form_.setField("BuildGroup", value);
        }
        cmdSetGroup(job_, value.c_str());
        break;
      }
      case KW_NUMBER: cmdSetNumber(job_, value.c_str()); break;
      case KW_WALL_CLOCK_LIMIT: field("BuildWallClockLimit", cmdSetWallClockLimit, value); break;
      case KW_NETWORK_ZCOM:
      case KW_NETWORK_MPI:
        // A network already derived from an adapter requirement takes precedence, so the statement
        // is reported and not applied.
        if (job_.conv_adapter) {
          xq_msg(XQ_MSG, &XQ_MSG_BUILD_NETWORK_FROM_REQUIREMENT);
        } else {
          build_set_network(job_, code == KW_NETWORK_MPI ? 0 : 1, value.c_str(), path_, live_);
        }
        break;
      case KW_NODE: {
        size_t comma = value.find(',');
        // Either side of the comma may be absent: 2,4 sets both, 2 alone sets the minimum because
        // substr then takes the whole value, and ,4 sets only the maximum.
        std::string min = value.substr(0, comma);
        std::string max = comma == std::string::npos ? "" : value.substr(comma + 1);
        if (!min.empty()) {
          field(kBuildMinNodes, cmdSetMinNode, min);
          min_node_model();
        }
        if (!max.empty()) {
          field(kBuildMaxNodes, cmdSetMaxNode, max);
          max_node_model();
        }
        break;
      }
      case KW_NODE_USAGE: {
        std::string v = lowered(value);
        if (one_of(v, {"shared", "not_shared", "slice_not_shared"})) {
          if (live_) form_.setField("BuildNodeUsage", v);
          cmdSetNodeUsage(job_, v.c_str());
        } else {
          xq_msg(XQ_MSG, &XQ_MSG_BUILD_BAD_NODE_USAGE, value.c_str());
        }
        break;
      }
      case KW_TASKS_PER_NODE:
      case KW_TASKS_PER_NODE_ALT:
        if (qv_default()) {
          not_for_scheduler("tasks_per_node");
          break;
        }
        field(kBuildTasksPerNode, cmdSetTasksPerNode, value);
        cmdSetNodeModel(job_, 1);
        break;
      case KW_TOTAL_TASKS:
        if (qv_default()) {
          not_for_scheduler("total_tasks");
          break;
        }
        // While live the form's commit at the end stores it with its checks.
        if (live_) {
          form_.setField(kBuildTotalTasks, value);
        } else {
          cur().total_tasks = value.c_str();
        }
        // A blocking choice made earlier keeps its node model 3; without one, total tasks select
        // model 2.
        if (cur().blocking_kind < 1) cmdSetNodeModel(job_, 2);
        tasks_seen_ = true;
        break;
      case KW_PVM_TASKS: xq_msg(XQ_MSG, &XQ_MSG_BUILD_PVM_UNSUPPORTED, "build_restore", qv_release(), "PVM3"); break;
      case KW_BLOCKING: {
        if (!backfill_or_gang()) {
          not_for_scheduler("blocking");
          break;
        }
        int kind = 0;
        // Only the first character is tested, and the whole value is kept as the blocking text. So
        // 4 gives kind 2 and switches on the toggle at position 1, Integer.
        if (!value.empty() && std::isdigit(static_cast<unsigned char>(value[0]))) {
          kind = 2;
          if (live_) {
            form_.setField(kBuildBlockingInteger, value);
          } else {
            cur().blocking = value.c_str();
          }
        } else if (strcasecmp(value.c_str(), "unlimited") == 0) {
          kind = 3;
        } else {
          xq_msg(XQ_MSG, &XQ_MSG_BUILD_BAD_BLOCKING, value.c_str());
          // Leaving here keeps the toggles, the blocking kind and the node model as they were.
          break;
        }
        toggles(kBlockingToggles, kind - 1);
        if (live_) {
          Build_Blocking(job_, kind);
        } else {
          cmdSetBlocking(job_, kind);
        }
        cmdSetNodeModel(job_, 3);
        break;
      }
      case KW_TASK_GEOMETRY:
        if (!backfill_or_gang()) {
          not_for_scheduler("task_geometry");
          break;
        }
        // The geometry is checked before anything is stored, since it also moves the step to node
        // model 4.
        if (build_check_geometry(job_, value.c_str(), 1) != 0) {
          xq_msg(XQ_MSG, &XQ_MSG_BUILD_BAD_TASK_GEOMETRY, value.c_str());
          break;
        }
        field(kBuildTaskGeometry, cmdSetTaskGeometry, value);
        cmdSetNodeModel(job_, 4);
        break;
      case KW_RESOURCES: resources(value); break;
      case KW_RESTART_FROM_CKPT: {
        int i = match_row("RestartCkpt", kRestartCkptToggles, value);
        if (i < 0) {
          xq_msg(XQ_MSG, &XQ_MSG_BUILD_BAD_RESTART_CKPT, value.c_str());
          i = 0;
        }
        toggles(kRestartCkptToggles, i);
        cmdSetRestartCkpt(job_, i);
        break;
      }
      case KW_CKPT_DIR: field("BuildCkptDir", cmdSetCkptDir, value); break;
      case KW_CKPT_FILE: field("BuildCkptFile", cmdSetCkptFile, value); break;
      case KW_RESTART_ON_SAME_NODES: {
        int i = match_row("SameNodes", kSameNodesToggles, value);
        if (i < 0) {
          xq_msg(XQ_MSG, &XQ_MSG_BUILD_BAD_SAME_NODES, value.c_str());
          i = 0;
        }
        toggles(kSameNodesToggles, i);
        cmdSetSameNodes(job_, i);
        break;
      }
      case KW_CKPT_TIME_LIMIT: field("BuildCkptTimeLimit", cmdSetCkptLimit, value); break;
      case KW_NETWORK_MPI_ZCOM:
        cmdSetNetMPI_ZCOM(job_, 1);
        if (live_) form_.setToggle(kBuilderMpiZcomToggle, true, false);
        // Handled again as an MPI network, so the same conv_adapter test and parsing apply.
        statement(KW_NETWORK_MPI, keyword, value);
        break;
      case KW_LARGE_PAGE: {
        const char* item = nullptr;
        // The codes are 0 for empty, 1 for yes, 2 for mandatory and 3 for no. An empty value is
        // valid here and shows as a blank item.
        int n = 0;
        if (value.empty()) {
          item = " ";
        } else if (one_of(value, {"n", "no"})) {
          item = "No";
          n = 3;
        } else if (one_of(value, {"y", "yes"})) {
          item = "Yes";
          n = 1;
        } else if (one_of(value, {"m", "mandatory"})) {
          item = "Mandatory";
          n = 2;
        } else {
          xq_msg(XQ_MSG, &XQ_MSG_BUILD_BAD_LARGE_PAGE, value.c_str());
          break;
        }
        if (live_) form_.setField("BuildLargePage", item);
        cmdSetLargePage(job_, n);
        break;
      }
      case KW_BULKXFER:
        if (one_of(value, {"yes", "no"})) {
          field("BuildBulkXfer", cmdSetBulkXfer, lowered(value));
        } else {
          xq_msg(XQ_MSG, &XQ_MSG_BUILD_BAD_BULKXFER, value.c_str());
        }
        break;
      case KW_ENV_COPY:
        if (one_of(value, {"master", "all"})) {
          field("BuildCopyEnvironment", cmdSetCopyEnv, lowered(value));
        } else {
          xq_msg(XQ_MSG, &XQ_MSG_BUILD_BAD_COPY_ENV, value.c_str());
        }
        break;
      case KW_CLUSTER_LIST:
        // Like the job name, the cluster list is taken from the first step only.
        if (live_) cmdSetCluster(job_, value.c_str());
        break;
      case KW_CLUSTER_INPUT_FILE: cluster_file(true, keyword, value); break;
      case KW_CLUSTER_OUTPUT_FILE: cluster_file(false, keyword, value); break;
      case KW_RSET: {
        std::string v = value;
        if (live_) {
          bool mcm = strcasecmp(v.c_str(), "rset_mcm_affinity") == 0;
          // Only the two reserved names are put in lower case; any other name is kept as written,
          // since its case may matter.
          if (mcm || strcasecmp(v.c_str(), "rset_consumable_cpus") == 0) v = lowered(v);
          // The MCM options can be opened only while the rset is rset_mcm_affinity.
          form_.setSensitive(kBuildMCMopts, mcm);
          form_.setField("BuildRset", v);
        }
        cmdSetRset(job_, v.c_str());
        break;
      }
      case KW_MCM_AFFINITY_OPTIONS: mcm_options(value); break;
      case KW_CKPT_EXECUTE_DIR: field("BuildCkptExecDir", cmdSetCkptExecDir, value); break;
      case KW_GF_SIZE:
        // The request kind is chosen before its value is set; the shape and partition cases keep
        // the same order.
        gf_request(1);
        field("BuildGFSize", cmdSetGFSize, value);
        break;
      case KW_GF_SHAPE:
        gf_request(2);
        field("BuildGFShape", cmdSetGFShape, value);
        break;
      case KW_GF_PARTITION:
        gf_request(3);
        field("BuildGFPartition", cmdSetGFPartition, value);
        break;
      case KW_GF_CONNECTION: {
        int i = match_row(nullptr, kGFConnectionToggles, value);
        if (i < 0) xq_msg(XQ_MSG, &XQ_MSG_BUILD_BAD_GF_CONNECTION, value.c_str());
        // A bad value leaves i at -1, which switches the whole row off and stores 0; Torus, Mesh
        // and Prefer_Torus store 1 to 3.
        toggles(kGFConnectionToggles, i);
        cmdSetGFConnection(job_, i + 1);
        break;
      }
      case KW_GF_ROTATE: {
        int i = match_row(nullptr, kGFRotateToggles, value);
        if (i < 0) {
          xq_msg(XQ_MSG, &XQ_MSG_BUILD_BAD_GF_ROTATE, value.c_str());
          toggles(kGFRotateToggles, 0);
          cmdSetGFRotate(job_, 0);
          break;
        }
        toggles(kGFRotateToggles, i);
        cmdSetGFRotate(job_, i + 1);
        break;
      }
      default: unsupported(keyword); break;
    }
  }

  BuilderJob& job_;
  BuilderForm& form_;
  const char* path_;
  bool defaults_;
  // Goes false at the first queue statement and is not set again, so a Reader serves one file.
  bool live_ = true;
  // Set by total_tasks and read by min_node_model, which lets the order of the two statements
  // matter.
  bool tasks_seen_ = false;
};

// Frees a list of records from first along next.
void free_steps(BuilderProc* first) {
  for (BuilderProc* p = first; p;) {
    // Taken before the delete, because p may not be read afterwards.
    BuilderProc* next = p->next;
    delete p;
    p = next;
  }
}

}  // namespace

int build_restore(BuilderJob& job, const char* path, int defaults) {
  (void)views();
  FILE* f = std::fopen(path, "r");
  if (!f) {
    xq_msg(XQ_MSG, &XQ_MSG_BUILD_CANNOT_OPEN, path, errno);
    return 0;
  }
  xq_msg(XQ_MSG, &XQ_MSG_BUILD_SETTING_FIELDS, path);
  std::fgetc(f);
  // Puts the position back to the start, so the byte just read is seen again by the readers below.
  std::rewind(f);

  Build_Dialogue_Clear(job);
  // The adapter conversions of the file read before do not carry over into this one.
  job.found_adapter = job.conv_adapter = job.conv_tvb_user = 0;
  job.tvb_user_adapter.clear();
  // The setters' dialog checks stay silent while the file is read; the Gridframe size check
  // is the one that still speaks.
  job.saw_XEMSG089 = job.saw_XEMSG181 = job.saw_XEMSG182 = job.saw_XEMSG192 = 1;
  job.saw_XEMSG103 = job.saw_XEMSG117 = job.saw_XINFO125 = 1;

  // Non-ASCII characters are reported but do not stop the reading, and the count is not needed.
  // The call leaves the file rewound for the next line.
  nls_check_file(f);
  int kind = type_of_input_file(f);
  bool nqs = kind == JCF_KIND_NQS;
  std::unique_ptr<std::vector<string>> list = nqs ? read_nqs_file(f, 0) : read_tovlan_file(f, kind, 0);
  // The statements are in memory by now, so closing before the null test covers both outcomes.
  std::fclose(f);
  // The form has already been cleared at this point. A caller that wants the earlier job back must
  // show it again, as build_restore_job does.
  if (!list) return 0;

  Reader reader(job, path, defaults != 0);
  reader.apply(*list, nqs);

  if (!defaults) {
    // Queue statements moved the current step to the last one read; the code below and the form
    // need the first.
    job.BuilderProcs = job.First_Proc;
    job.Step_Num = 1;
    std::string script;
    // The script is read again by path, since the stream is closed.
    if (!cmdGetScript(path, script)) {
      xq_msg(XQ_MSG, &XQ_MSG_BUILD_SCRIPT_OPEN_FAILED, xq_program_name(), path, errno);
      return 0;
    }
    std::vector<string>& lines = job.First_Proc->script_lines;
    lines.clear();
    size_t start = 0;
    while (start < script.size()) {
      size_t end = script.find('\n', start);
      // Each line keeps its newline: a, newline, b gives two lines, the first ending in the
      // newline. A file that ends in a newline adds no empty line.
      end = end == std::string::npos ? script.size() : end + 1;
      lines.emplace_back(script.substr(start, end - start).c_str());
      start = end;
    }
  }
  BuilderForm& form = job.form();
  // An NQS script is the step's program.
  if (nqs && reader.live()) form.setField("BuildExecutable", path);

  if (job.conv_tvb_user && job.found_adapter == 1) {
    // If either network is already switched on, the user is only told about the adapter; otherwise
    // the conversion is put to build_confirm_tvb_user.
    if (form.getToggle(builder_net_handles(0).check) || form.getToggle(builder_net_handles(1).check)) {
      xq_msg(XQ_MSG, &XQ_MSG_BUILD_TVB_USER_NETWORK_SET, job.tvb_user_adapter.c_str());
    } else {
      build_confirm_tvb_user(job);
    }
  }
  // The statements changed the model in the record only. The toggles are matched to it here, model
  // 3 switching on NodeModel_Block, while model 0 leaves them alone.
  int model = job.BuilderProcs->node_model;
  if (model >= 1 && model <= 4) {
    for (size_t i = 0; i < kNodeModelToggles.size(); ++i)
      form.setToggle(kNodeModelToggles[i], static_cast<int>(i) + 1 == model, false);
    Build_NodeModel(job, model);
  }
  // Commits the form, so it must follow the last field change. A total_tasks of the first step
  // reaches the record through this call.
  press_enter(job);
  return 1;
}

int build_restore_job(BuilderJob& job, const char* path) {
  // These five values are what is needed to put the old job back; its records stay allocated until
  // the new file has been read.
  BuilderProc* old_first = job.First_Proc;
  BuilderProc* old_current = job.BuilderProcs;
  int old_step = job.Step_Num;
  int old_total = job.Total_Num_Steps;
  int old_errors = job.found_errors;

  // build_restore writes through BuilderProcs at once, so a fresh record must be in place before
  // it is called.
  job.First_Proc = job.BuilderProcs = new BuilderProc;
  job.Step_Num = job.Total_Num_Steps = 1;
  // The old first step is still alive here, so its job type can be carried over; a job_type
  // statement in the file may replace it.
  cmdSetJobType(job, old_first->job_type_code);

  if (build_restore(job, path, 0)) {
    // Freed only after success, because until then the old steps are the fallback.
    free_steps(old_first);
    return 1;
  }
  // next_step links new records behind the current one, so walking from First_Proc reaches all
  // steps made by the failed read.
  free_steps(job.First_Proc);
  job.First_Proc = old_first;
  job.BuilderProcs = old_current;
  job.Step_Num = old_step;
  job.Total_Num_Steps = old_total;
  job.found_errors = old_errors;
  // The failed read may have cleared or partly filled the form. This must come after the pointers
  // and counters are back, so that the old step is the one shown.
  Set_Fields(job);
  job.form().showError(kBuilderWindow, builder_format(XQ_MSG_READING_INPUT_FAILED, path), kHelpReadingInput);
  return 0;
}
