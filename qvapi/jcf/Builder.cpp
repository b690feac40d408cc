#include "qvapi/jcf/Builder.h"

#include <strings.h>

#include <cstring>

#include "qvapi/base/timetext.h"
#include "qvapi/jcf/Keytab.h"
#include "qvapi/jcf/Values.h"

namespace {

// The step type code of a Gridframe step (job_type = gridframe).
constexpr int kGridframeStep = 4;

const char* const kMacros[] = {"home",   "host",     "domain",    "user",       "jobid",
                               "stepid", "job_name", "step_name", "executable", "schedd_host"};

bool knownMacro(const string& name) {
  for (const char* m : kMacros)
    if (strcasecmp(m, name.c_str()) == 0) return true;
  return false;
}

// Checks every "$(name)" of v; on an unknown or unclosed one sets *bad to it.
bool macrosValid(const string& v, string* bad) {
  int at = 0;
  while ((at = v.find("$(", at)) >= 0) {
    int close = v.find(')', at + 2);
    if (close < 0) {
      *bad = v.substr(at);
      return false;
    }
    string name = v.substr(at + 2, close - at - 2);
    if (!knownMacro(name)) {
      *bad = v.substr(at, close - at + 1);
      return false;
    }
    at = close + 1;
  }
  return true;
}

struct MacroValues {
  const BuildContext* ctx;
  const ParsedJob* job;
  const ParsedStep* step;
  int stepIndex;
  bool jobKnown;  // whether $(jobid)/$(stepid) may be expanded
  string scheddHost;
  int jobnum;
  bool onlyJob = false;         // expand $(jobid)/$(stepid) alone
  int* numberMacros = nullptr;  // when set, counts the $(jobid), $(stepid) and $(schedd_host) met
};

bool macroValue(const MacroValues& m, const string& name, string* out) {
  string n(name);
  n.toLower();
  if (m.onlyJob && n != "jobid" && n != "stepid" && n != "schedd_host") return false;
  if (m.numberMacros != nullptr && (n == "jobid" || n == "stepid" || n == "schedd_host")) ++*m.numberMacros;
  if (n == "home")
    *out = m.ctx->home;
  else if (n == "host")
    *out = m.ctx->host;
  else if (n == "domain")
    *out = m.ctx->domain;
  else if (n == "user")
    *out = m.ctx->user;
  else if (n == "schedd_host") {
    // Unknown until a schedd numbers the job: kept for expand_job_macros like $(jobid).
    if (!m.jobKnown && m.scheddHost.empty()) return false;
    *out = m.scheddHost;
  } else if (n == "executable")
    *out = m.step->executable;
  else if (n == "step_name")
    *out = m.step->step_name;
  else if (n == "job_name")
    *out = m.job->job_name;
  else if (n == "jobid" || n == "stepid") {
    if (!m.jobKnown) return false;
    *out = string(m.jobnum);
    if (n == "stepid") *out = string(m.stepIndex);
  } else {
    return false;
  }
  return true;
}

// Replaces every macro that has a value now; leaves the others as written. With
// keepOwnerMacros, "$(home)" and "$(user)" stay (written in lower case) for the cluster that
// receives the job to resolve for its own user.
string expand(const string& v, const MacroValues& m, bool keepOwnerMacros = false) {
  string out;
  int at = 0;
  for (;;) {
    int open = v.find("$(", at);
    if (open < 0) break;
    int close = v.find(')', open + 2);
    if (close < 0) break;
    out += v.substr(at, open - at);
    string value;
    const string name = v.substr(open + 2, close - open - 2);
    if (keepOwnerMacros && (strcasecmp(name.c_str(), "home") == 0 || strcasecmp(name.c_str(), "user") == 0)) {
      out += "$(";
      out += strcasecmp(name.c_str(), "home") == 0 ? "home" : "user";
      out += ")";
    } else if (macroValue(m, name, &value))
      out += value;
    else
      out += v.substr(open, close - open + 1);
    at = close + 1;
  }
  out += v.substr(at);
  return out;
}

void expandStep(ParsedStep& s, const MacroValues& m) {
  // executable first, so that the other texts see its expanded form.
  s.executable = expand(s.executable, m);
  string* texts[] = {&s.arguments,   &s.input,   &s.output,   &s.error,     &s.initialdir,      &s.notify_user,
                     &s.environment, &s.comment, &s.ckpt_dir, &s.ckpt_file, &s.ckpt_execute_dir};
  for (string* t : texts) *t = expand(*t, m);
  // "local, remote": the local name is this cluster's, the remote name the receiving one's.
  for (std::vector<string>* files : {&s.cluster_input_files, &s.cluster_output_files}) {
    for (string& f : *files) {
      const int comma = f.find(",", 0);
      if (comma < 0) continue;  // refused at its statement
      string both = expand(f.substr(0, comma), m);
      both += ",";
      both += expand(f.substr(comma + 1), m, true);
      f = both;
    }
  }
}

// A step that is not parallel keeps no node, task or network settings copied from a parallel
// step before it: they would not apply, and they would make the step look inconsistent. Those
// it states itself stay, so that verification can refuse them.
void dropInheritedParallel(ParsedStep& s) {
  auto inherited = [&](int code) { return !s.own.count(code); };
  if (inherited(KW_NODE) && inherited(KW_MIN_PROCESSORS)) s.node_min = -1;
  if (inherited(KW_NODE) && inherited(KW_MAX_PROCESSORS)) s.node_max = -1;
  if (inherited(KW_TASKS_PER_NODE)) s.tasks_per_node = -1;
  if (inherited(KW_TOTAL_TASKS)) s.total_tasks = -1;
  if (inherited(KW_BLOCKING)) s.blocking = 0, s.blocking_factor = 0;
  if (inherited(KW_TASK_GEOMETRY)) s.task_geometry.clear();
  if (inherited(KW_NETWORK_MPI) && inherited(KW_NETWORK_ZCOM) && inherited(KW_NETWORK_MPI_ZCOM)) s.networks.clear();
}

// A Gridframe step that states one request kind (size, shape, partition) itself asks by that
// one: the kinds copied from the step before it are dropped, so that the new request does not
// read as two (and the steps after it copy the new one).
void dropReplacedGridframeRequest(ParsedStep& s) {
  auto own = [&](int code) { return s.own.count(code) > 0; };
  if (s.step_type != kGridframeStep || !(own(KW_GF_SIZE) || own(KW_GF_SHAPE) || own(KW_GF_PARTITION))) return;
  if (!own(KW_GF_SIZE)) s.gf_size = 0, s.lines.erase(KW_GF_SIZE);
  if (!own(KW_GF_SHAPE)) s.gf_shape_x = s.gf_shape_y = s.gf_shape_z = 0, s.lines.erase(KW_GF_SHAPE);
  if (!own(KW_GF_PARTITION)) s.gf_partition.clear(), s.lines.erase(KW_GF_PARTITION);
}

// A step that is not a Gridframe step keeps no Gridframe settings copied from one before it,
// as dropInheritedParallel; those it states itself stay for verification to refuse.
void dropInheritedGridframe(ParsedStep& s) {
  if (s.step_type == kGridframeStep) return;
  auto drop = [&](int code) {
    if (s.own.count(code)) return false;
    s.lines.erase(code);
    return true;
  };
  if (drop(KW_GF_SIZE)) s.gf_size = 0;
  if (drop(KW_GF_SHAPE)) s.gf_shape_x = s.gf_shape_y = s.gf_shape_z = 0;
  if (drop(KW_GF_PARTITION)) s.gf_partition.clear();
  if (drop(KW_GF_CONNECTION)) s.gf_connection = 0;
  if (drop(KW_GF_ROTATE)) s.gf_rotate = 0;
  if (drop(KW_GF_NODE_MODE)) s.gf_node_mode = 0;
}

class StepBuilder {
 public:
  StepBuilder(const BuildContext& ctx, ParsedJob& job, JcfErrors& errors) : ctx_(ctx), job_(job), errors_(errors) {}

  void statement(const JcfStatement& st, int code);
  void queue(int line);
  bool pending() const { return pendingLine_ > 0; }
  int pendingLine() const { return pendingLine_; }

 private:
  // statement()'s steps: the value's macros and emptiness, then one reader a kind of value.
  bool valueReadable(const JcfStatement& st, int code);
  bool textTaken(const JcfStatement& st, int code);
  bool choiceTaken(const JcfStatement& st, int code, bool* ok);
  bool numberTaken(const JcfStatement& st, int* code, bool* ok);  // folds the keyword's alias into *code
  bool limitTaken(const JcfStatement& st, int code, bool* ok);
  bool layoutTaken(const JcfStatement& st, int code, bool* ok);  // nodes, tasks, resources, networks

  void bad(const JcfStatement& st) { errors_.badValue(ctx_.file, st.line, st.value, st.keyword); }
  // A well-formed value the step cannot hold: refused with the keyword and the limit, so the
  // user knows what to write instead (the step would otherwise get another time than asked).
  void beyond(const JcfStatement& st, const char* relation, const string& limit, const char* what) {
    string why;
    why.sprintf("%s \"%s\" is %s %s, the %s a job step can hold.", st.keyword.c_str(), st.value.c_str(), relation,
                limit.c_str(), what);
    errors_.notValid(ctx_.file, st.line, why);
  }
  bool limit(const JcfStatement& st, bool bytes, ParsedLimit* l) {
    ParsedLimit n;
    int rc = bytes ? parse_byte_limit(st.value, &n.hard, &n.soft) : parse_time_limit(st.value, &n.hard, &n.soft);
    if (rc == -2) {
      beyond(st, "longer than", string(static_cast<long>(JCF_LONGEST_TIME_LIMIT)) + " seconds", "longest limit");
      return false;
    }
    if (rc != 0) return bad(st), false;
    *l = n;
    return true;
  }
  bool word(const JcfStatement& st, int (*parse)(const char*, int*), int* out) {
    int v;
    if (parse(st.value, &v) != 0) return bad(st), false;
    *out = v;
    return true;
  }
  bool integer(const JcfStatement& st, int64_t lo, int64_t hi, int* out) {
    int64_t v;
    if (parse_int_range(st.value, lo, hi, &v) != 0) return bad(st), false;
    *out = static_cast<int>(v);
    return true;
  }

  const BuildContext& ctx_;
  ParsedJob& job_;
  JcfErrors& errors_;
  ParsedStep cur_;       // the raw (unexpanded) values of the step being read
  int pendingLine_ = 0;  // first statement since the last queue, 0 when none
};

void StepBuilder::statement(const JcfStatement& st, int code) {
  if (pendingLine_ == 0) pendingLine_ = st.line;
  if (!valueReadable(st, code)) return;
  // Each kind of value has its reader; a reader answers false for a keyword not of its kind and
  // sets ok to whether it took the value.
  bool ok = true;
  const bool known = textTaken(st, code) || choiceTaken(st, code, &ok) || numberTaken(st, &code, &ok) ||
                     limitTaken(st, code, &ok) || layoutTaken(st, code, &ok);
  if (!known) {
    ok = false;
    errors_.unknownKeyword(ctx_.file, st.line, st.keyword);
  }
  if (ok) {
    cur_.lines[code] = st.line;
    cur_.own.insert(code);
  }
}

bool StepBuilder::valueReadable(const JcfStatement& st, int code) {
  string badMacro;
  if (!macrosValid(st.value, &badMacro)) {
    string why;
    why.sprintf("%s is not a known macro", badMacro.c_str());
    errors_.syntax(ctx_.file, st.line, why);
    return false;
  }
  bool mayBeEmpty = code == KW_ARGUMENTS || code == KW_COMMENT || code == KW_ENVIRONMENT;
  if (st.value.empty() && !mayBeEmpty) {
    errors_.badValue(ctx_.file, st.line, st.value.c_str(), st.keyword);
    return false;
  }
  return true;
}

bool StepBuilder::textTaken(const JcfStatement& st, int code) {
  ParsedStep& s = cur_;
  switch (code) {
    case KW_EXECUTABLE: s.executable = st.value; break;
    case KW_ARGUMENTS: s.arguments = st.value; break;
    case KW_INPUT: s.input = st.value; break;
    case KW_OUTPUT: s.output = st.value; break;
    case KW_ERROR: s.error = st.value; break;
    case KW_INITIALDIR: s.initialdir = st.value; break;
    case KW_NOTIFY_USER: s.notify_user = st.value; break;
    case KW_ENVIRONMENT: s.environment = st.value; break;
    case KW_SHELL: s.shell = st.value; break;
    case KW_CLASS: s.job_class = st.value; break;
    case KW_GROUP: s.group = st.value; break;
    case KW_ACCOUNT_NO: s.account_no = st.value; break;
    case KW_COMMENT: s.comment = st.value; break;
    case KW_STEP_NAME: s.step_name = st.value; break;
    case KW_DEPENDENCY: s.dependency = st.value; break;
    case KW_REQUIREMENTS: s.requirements = st.value; break;
    case KW_PREFERENCES: s.preferences = st.value; break;
    case KW_CKPT_DIR: s.ckpt_dir = st.value; break;
    case KW_CKPT_FILE: s.ckpt_file = st.value; break;
    case KW_CKPT_EXECUTE_DIR: s.ckpt_execute_dir = st.value; break;
    case KW_RSET: s.rset = st.value; break;
    case KW_PARALLEL_PATH: s.parallel_path = st.value; break;
    case KW_GF_PARTITION: s.gf_partition = st.value; break;
    case KW_JOB_NAME: job_.job_name = st.value; break;
    case KW_CLUSTER_INPUT_FILE:
    case KW_CLUSTER_OUTPUT_FILE: {
      string local, remote;
      // Full path names, or names that start with a macro that gives one ("$(home)").
      auto full = [](const string& n) { return n.c_str()[0] == '/' || std::strncmp(n.c_str(), "$(", 2) == 0; };
      if (parse_cluster_file(st.value, &local, &remote) != 0 || !full(local) || !full(remote)) {
        bad(st);
        break;
      }
      (code == KW_CLUSTER_INPUT_FILE ? s.cluster_input_files : s.cluster_output_files).push_back(st.value);
      break;
    }
    default: return false;
  }
  return true;
}

bool StepBuilder::choiceTaken(const JcfStatement& st, int code, bool* ok) {
  ParsedStep& s = cur_;
  switch (code) {
    case KW_NOTIFICATION: *ok = word(st, parse_notification, &s.notification); break;
    case KW_CHECKPOINT: *ok = word(st, parse_checkpoint, &s.checkpoint); break;
    case KW_HOLD: *ok = word(st, parse_hold, &s.hold); break;
    // Whether the cluster runs Gridframe steps is the configuration's to say: checked with it
    // (verify_parsed_job).
    case KW_JOB_TYPE: *ok = word(st, parse_job_type, &s.step_type); break;
    case KW_NODE_USAGE: *ok = word(st, parse_node_usage, &s.node_usage); break;
    case KW_LARGE_PAGE: *ok = word(st, parse_large_page, &s.large_page); break;
    case KW_RESTART: *ok = word(st, parse_yes_no, &s.restart); break;
    case KW_RESTART_FROM_CKPT: *ok = word(st, parse_yes_no, &s.restart_from_ckpt); break;
    case KW_RESTART_ON_SAME_NODES: *ok = word(st, parse_yes_no, &s.restart_on_same_nodes); break;
    case KW_BULKXFER: *ok = word(st, parse_yes_no, &s.bulkxfer); break;
    case KW_ENV_COPY: *ok = word(st, parse_env_copy, &s.env_copy); break;
    case KW_GF_CONNECTION: *ok = word(st, parse_gf_connection, &s.gf_connection); break;
    case KW_GF_ROTATE: *ok = word(st, parse_gf_rotate, &s.gf_rotate); break;
    case KW_GF_NODE_MODE: *ok = word(st, parse_gf_node_mode, &s.gf_node_mode); break;
    case KW_UMASK: *ok = word(st, parse_umask, &s.umask); break;
    case KW_MACHINE_ORDER: {
      static const struct {
        const char* w;
        int c;
      } k[] = {{"machprio", 0}, {"cpus", 1}};
      *ok = false;
      for (const auto& e : k)
        if (strcasecmp(st.value.c_str(), e.w) == 0) s.machine_order = e.c, *ok = true;
      if (!*ok) bad(st);
      break;
    }
    default: return false;
  }
  return true;
}

bool StepBuilder::numberTaken(const JcfStatement& st, int* code, bool* ok) {
  ParsedStep& s = cur_;
  const char* v = st.value.c_str();
  switch (*code) {
    case KW_USER_PRIORITY: *ok = integer(st, 0, 100, &s.user_priority); break;
    case KW_GF_SIZE: *ok = integer(st, 1, INT32_MAX, &s.gf_size); break;
    case KW_NUMBER: {
      int n;
      *ok = integer(st, 0, INT32_MAX, &n);
      break;
    }
    case KW_MIN_PROCESSORS: *ok = integer(st, 1, INT32_MAX, &s.node_min); break;
    case KW_MAX_PROCESSORS: *ok = integer(st, 1, INT32_MAX, &s.node_max); break;
    case KW_TASKS_PER_NODE:
    case KW_TASKS_PER_NODE_ALT:
      *ok = integer(st, 1, INT32_MAX, &s.tasks_per_node);
      *code = KW_TASKS_PER_NODE;
      break;
    case KW_TOTAL_TASKS: *ok = integer(st, 1, INT32_MAX, &s.total_tasks); break;
    case KW_IMAGE_SIZE: {
      int64_t b;
      *ok = parse_bytes(v, &b) == 0;
      if (*ok)
        s.image_size = b;
      else
        bad(st);
      break;
    }
    case KW_STARTDATE: {
      time_t t;
      const int rc = parse_startdate(v, ctx_.now, &t);
      *ok = rc == 0;
      if (*ok)
        s.startdate = t;
      else if (rc == -2)
        beyond(st, "later than", writtenDateTime(JCF_LATEST_STARTDATE), "latest start date");
      else
        bad(st);
      break;
    }
    default: return false;
  }
  return true;
}

bool StepBuilder::limitTaken(const JcfStatement& st, int code, bool* ok) {
  ParsedStep& s = cur_;
  switch (code) {
    case KW_CPU_LIMIT: *ok = limit(st, false, &s.cpu); break;
    case KW_JOB_CPU_LIMIT: *ok = limit(st, false, &s.job_cpu); break;
    case KW_WALL_CLOCK_LIMIT: *ok = limit(st, false, &s.wall_clock); break;
    case KW_CKPT_TIME_LIMIT: *ok = limit(st, false, &s.ckpt_time); break;
    case KW_DATA_LIMIT: *ok = limit(st, true, &s.data); break;
    case KW_CORE_LIMIT: *ok = limit(st, true, &s.core); break;
    case KW_FILE_LIMIT: *ok = limit(st, true, &s.file); break;
    case KW_STACK_LIMIT: *ok = limit(st, true, &s.stack); break;
    case KW_RSS_LIMIT: *ok = limit(st, true, &s.rss); break;
    default: return false;
  }
  return true;
}

bool StepBuilder::layoutTaken(const JcfStatement& st, int code, bool* ok) {
  ParsedStep& s = cur_;
  const char* v = st.value.c_str();
  switch (code) {
    case KW_NODE:
      *ok = parse_node(v, &s.node_min, &s.node_max) == 0;
      if (!*ok) bad(st);
      break;
    case KW_BLOCKING: {
      int f;
      *ok = parse_blocking(v, &f) == 0;
      if (!*ok) {
        bad(st);
        break;
      }
      s.blocking = f < 0 ? 1 : 2;
      s.blocking_factor = f < 0 ? 0 : f;
      break;
    }
    case KW_TASK_GEOMETRY:
      *ok = parse_task_geometry(v, &s.task_geometry) == 0;
      if (!*ok) bad(st);
      break;
    case KW_RESOURCES:
      *ok = parse_resources(v, &s.resources) == 0;
      if (!*ok) bad(st);
      break;
    case KW_NODE_RESOURCES:
      *ok = parse_resources(v, &s.node_resources) == 0;
      if (!*ok) bad(st);
      break;
    case KW_MCM_AFFINITY_OPTIONS:
      *ok = parse_mcm_options(v, &s.mcm_mem, &s.mcm_sni, &s.mcm_alloc) == 0;
      if (!*ok) bad(st);
      break;
    case KW_GF_SHAPE:
      *ok = parse_shape(v, &s.gf_shape_x, &s.gf_shape_y, &s.gf_shape_z) == 0;
      if (!*ok) bad(st);
      break;
    case KW_NETWORK_MPI:
    case KW_NETWORK_ZCOM:
    case KW_NETWORK_MPI_ZCOM: {
      const char* proto = code == KW_NETWORK_MPI ? "MPI" : code == KW_NETWORK_ZCOM ? "ZCOM" : "MPI_ZCOM";
      JcfNetwork n;
      *ok = parse_network(proto, v, &n) == 0;
      if (!*ok) {
        bad(st);
        break;
      }
      // A later statement for the same protocol replaces the earlier one (also one copied from
      // the step before).
      bool replaced = false;
      for (JcfNetwork& old : s.networks)
        if (old.protocol == n.protocol) old = n, replaced = true;
      if (!replaced) s.networks.push_back(n);
      break;
    }
    default: return false;
  }
  return true;
}

void StepBuilder::queue(int line) {
  int index = static_cast<int>(job_.steps.size());
  dropReplacedGridframeRequest(cur_);
  ParsedStep s = cur_;
  s.queue_line = line;
  if (s.step_name.empty()) s.step_name = string(index);
  if (s.executable.empty()) s.executable = ctx_.executable.empty() ? ctx_.file : ctx_.executable;
  if (s.initialdir.empty()) s.initialdir = ctx_.submit_dir;
  if (s.step_type != 1) dropInheritedParallel(s);
  dropInheritedGridframe(s);
  MacroValues m{&ctx_, &job_, &s, index, ctx_.jobnum >= 0, ctx_.schedd_host, ctx_.jobnum};
  expandStep(s, m);
  // A relative initial directory is the submit directory's: the step runs where the file was
  // submitted from, on whichever machine, not below some daemon's working directory.
  if (s.initialdir.length() > 0 && s.initialdir[0] != '/' && ctx_.submit_dir.length() > 0) {
    const string& base = ctx_.submit_dir;
    s.initialdir = base[base.length() - 1] == '/' ? base + s.initialdir : base + "/" + s.initialdir;
  }
  if (s.umask < 0) s.umask = ctx_.umask;
  // Standard files not named are /dev/null: an empty name would be taken as the initial
  // directory itself, which no task can write its output to.
  for (string* f : {&s.input, &s.output, &s.error})
    if (f->length() == 0) *f = "/dev/null";
  job_.steps.push_back(std::move(s));
  // The next step starts as a copy of this one's statements, but names itself.
  cur_.step_name.clear();
  cur_.lines.erase(KW_STEP_NAME);
  cur_.own.clear();
  pendingLine_ = 0;
}

}  // namespace

int build_parsed_job(const JcfFile& file, const BuildContext& ctx, ParsedJob& job, JcfErrors& errors) {
  int before = errors.count();
  job.file = ctx.file;
  job.kind = file.kind;
  StepBuilder b(ctx, job, errors);
  for (const JcfStatement& st : file.statements) {
    if (st.queue) {
      b.queue(st.line);
      continue;
    }
    const KeytabEntry* e =
        file.kind == JCF_KIND_NQS ? keytab_find_nqs(st.keyword.c_str()) : keytab_find(st.keyword.c_str());
    if (!e || keytab_is_attribute(e->code)) {
      errors.unknownKeyword(ctx.file, st.line, st.keyword);
      continue;
    }
    switch (e->code) {
      case KW_TRACKER:
      case KW_TRACKER_ARG: break;  // the tracker settings have no effect here
      case KW_PVM_TASKS: errors.unsupported(ctx.file, st.line, "PVM3"); break;
      case KW_GLOBUS: errors.unsupported(ctx.file, st.line, "Globus"); break;
      case KW_CLUSTER_LIST:
        // The clusters the job is for; the submission routes it (a -X list wins over it).
        job.cluster_list = st.value;
        job.cluster_list_line = st.line;
        break;
      case KW_SUBMIT_HOST:
        // The submitting machine is the one the parser runs on; a file cannot claim another.
        errors.notValid(ctx.file, st.line, "submit_host cannot be set in a job command file.");
        break;
      default: b.statement(st, e->code); break;
    }
  }
  if (file.kind == JCF_KIND_NQS) {
    // An NQS script is one step whose program is the script itself.
    b.queue(0);
  } else if (job.steps.empty()) {
    errors.noQueue(ctx.file);
  } else if (b.pending()) {
    errors.syntax(ctx.file, b.pendingLine(), "statements after the last queue statement belong to no job step");
  }
  return errors.count() == before ? 0 : -1;
}

void expand_job_macros(ParsedJob& job, const string& schedd_host, int jobnum) {
  BuildContext ctx;
  ctx.schedd_host = schedd_host;
  for (size_t i = 0; i < job.steps.size(); ++i) {
    MacroValues m{&ctx, &job, &job.steps[i], static_cast<int>(i), true, schedd_host, jobnum, true};
    expandStep(job.steps[i], m);
  }
}

bool job_macros_waiting(const ParsedJob& job) {
  BuildContext ctx;
  int met = 0;
  for (size_t i = 0; i < job.steps.size() && met == 0; ++i) {
    // The same walk as expand_job_macros, on a copy: only the count is kept.
    ParsedStep copy = job.steps[i];
    MacroValues m{&ctx, &job, &copy, static_cast<int>(i), true, string(), 0, true, &met};
    expandStep(copy, m);
  }
  return met > 0;
}
