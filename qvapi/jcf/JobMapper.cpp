/*
 * Copies a parsed job into the job model and reads model values back into a parsed view. Going in,
 * parsed_to_job() builds each step with its variables, its single node, that node's tasks and its
 * adapter requirements, then adds the job's lists of executables and cluster files. Coming back,
 * overlay_job_on_view() refreshes an existing view, and job_to_view() first makes a bare view and
 * then runs the same overlay. The two directions mirror each other, so a change to how a value is
 * coded on the way in usually needs its counterpart in overlayStep() or job_to_view().
 */
#include "qvapi/jcf/JobMapper.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>

#include "qvapi/jcf/Keytab.h"
#include "qvapi/jcf/Values.h"

namespace {

// The position of a word is its code in mcm_mem, mcm_sni and mcm_alloc, so the order must not
// change.
const char* const kMcmWords[] = {"mcm_mem_req",  "mcm_mem_pref", "mcm_mem_none",   "mcm_sni_req",
                                 "mcm_sni_pref", "mcm_sni_none", "mcm_distribute", "mcm_accumulate"};

// Codes outside the table are skipped as not given: memory 0, sni -1 and alloc 6 give "mcm_mem_req
// mcm_distribute", and three skipped codes give "".
string mcmText(const ParsedStep& s) {
  string out;
  for (int code : {s.mcm_mem, s.mcm_sni, s.mcm_alloc}) {
    if (code < 0 || code > 7) continue;
    if (!out.empty()) out += ' ';
    out += kMcmWords[code];
  }
  return out;
}

// "A=1; B=two" -> {"A=1", "B=two"}: the entries as written, blanks around them dropped.
std::vector<string> environmentEntries(const string& text) {
  std::vector<string> out;
  int at = 0;
  // The bound includes the length, so text ending in a semicolon gets one last, empty piece:
  // "A=1;" yields "A=1", then "" at position 4, which is dropped, and the loop ends because no
  // semicolon is left.
  while (at <= text.length()) {
    int semi = text.find(';', at);
    int end = semi < 0 ? text.length() : semi;
    string e = text.substr(at, end - at);
    e.strip();
    if (!e.empty()) out.push_back(e);
    if (semi < 0) break;
    at = semi + 1;
  }
  return out;
}

void copyLimit(const ParsedLimit& from, QvLimit& to) {
  to.setHard(from.hard);
  to.setSoft(from.soft);
}

void readLimit(const QvLimit& from, ParsedLimit& to) {
  to.hard = from.hard();
  to.soft = from.soft();
}

void fillVars(const ParsedStep& s, StepVars& v) {
  v.account = s.account_no;
  v.checkpoint = s.checkpoint;
  v.ckptDir = s.ckpt_dir;
  v.setRareText(&StepVars::Rare::ckptExecuteDir, s.ckpt_execute_dir);
  // Records whether the directory came from the job, next to the text itself.
  v.ckptExecDirSrc = s.ckpt_execute_dir.empty() ? StepVars::NOT_SET : StepVars::FROM_JOB;
  v.ckptFile = s.ckpt_file;
  v.jobClass = s.job_class;
  v.comment = s.comment;
  v.environment = environmentEntries(s.environment);
  v.errorFile = s.error;
  v.imageSize = s.image_size;
  v.largePage = s.large_page;
  v.initialDir = s.initialdir;
  v.shell = s.shell;
  v.group = s.group;
  v.hold = s.hold;
  v.inputFile = s.input;
  v.notification = s.notification;
  v.notifyUser = s.notify_user;
  v.outputFile = s.output;
  // The builder refuses a later date; one that got here otherwise waits as long as the field
  // can say instead of wrapping into the past, which would run the step at once.
  v.startdate = static_cast<int>(std::min<int64_t>(s.startdate, JCF_LATEST_STARTDATE));
  v.userPriority = s.user_priority;
  v.machineOrder = s.machine_order;
  v.blocking = s.blocking;
  v.blockingFactor = s.blocking_factor;
  // Kept only when blocking is asked for together with a total; job_to_view() turns it back into
  // total_tasks. Otherwise it is 0.
  v.blockingTasks = s.blocking != 0 && s.total_tasks > 0 ? s.total_tasks : 0;
  int flags = 0;
  if (s.restart) flags |= StepVars::RESTART;
  if (s.restart_from_ckpt) flags |= StepVars::RESTART_FROM_CKPT;
  if (s.restart_on_same_nodes) flags |= StepVars::RESTART_SAME_NODES;
  if (s.gf_rotate != 2) flags |= StepVars::GF_ROTATE;  // rotation is allowed unless refused
  v.flags = flags;
  copyLimit(s.core, v.coreLimit);
  copyLimit(s.cpu, v.cpuLimit);
  copyLimit(s.data, v.dataLimit);
  copyLimit(s.file, v.fileLimit);
  copyLimit(s.rss, v.rssLimit);
  copyLimit(s.stack, v.stackLimit);
  copyLimit(s.ckpt_time, v.ckptTimeLimit);
  copyLimit(s.job_cpu, v.stepCpuLimit);
  copyLimit(s.wall_clock, v.wallClockLimit);
  v.gfSize = s.gf_size;
  v.gfShape = Size3D{s.gf_shape_x, s.gf_shape_y, s.gf_shape_z};
  v.gfConnection = s.gf_connection;
  v.gfNodeMode = s.gf_node_mode;
  v.setRareText(&StepVars::Rare::gfPartition, s.gf_partition);
  // A negative umask means none was given and leaves the value StepVars already has; 0 is a real
  // mask and is copied.
  if (s.umask >= 0) v.umask = s.umask;
  v.rset = s.rset;
  v.setRareText(&StepVars::Rare::mcmOptions, mcmText(s));
}

// With cpus false the task leaves out ConsumableCpus, matched in any case; buildNode() asks for
// that on the master task. For resources A and B where the node also asks for B, the task gets A
// alone.
Task* newTask(const ParsedStep& s, int number, int kind, int instances, bool cpus) {
  auto* t = new Task;
  t->number = number;
  t->kind = kind;
  t->numInstances = instances;
  t->taskVars().executable = s.executable;
  t->taskVars().arguments = s.arguments;
  for (const JcfResource& r : s.resources) {
    if (!cpus && strcasecmp(r.name.c_str(), "ConsumableCpus") == 0) continue;
    // A resource the node asks for is the node's alone: every judge counts it once per machine.
    bool nodes = false;
    for (const JcfResource& n : s.node_resources) nodes = nodes || strcasecmp(n.name.c_str(), r.name.c_str()) == 0;
    if (!nodes) t->addResourceReq(r.name.c_str(), r.amount);
  }
  return t;
}

Node* buildNode(const ParsedStep& s) {
  auto* n = new Node;
  n->requirements = s.requirements;
  n->preferences = s.preferences;
  for (const JcfResource& r : s.node_resources) n->addResourceReq(r.name.c_str(), r.amount);
  // Any step that is not parallel gets one plain task, and its instance counts stay as Node sets
  // them.
  if (s.step_type != Step::PARALLEL) {
    n->initiatorCount = 1;
    n->tasks.append(newTask(s, 0, Task::PLAIN, 1, true));
    return n;
  }
  int tasks;
  if (!s.task_geometry.empty()) {
    // A task geometry overrides the node and task counts: {(0,1) (2,3,4)} fixes two nodes and five
    // tasks.
    n->minInstances = n->maxInstances = static_cast<int>(s.task_geometry.size());
    tasks = 0;
    for (const auto& g : s.task_geometry) tasks += static_cast<int>(g.size());
  } else {
    // Missing counts become 1 and the maximum is raised to the minimum, so the range is never
    // empty: 4 to 2 becomes 4 to 4, and no counts at all give 1 to 1.
    n->minInstances = s.node_min > 0 ? s.node_min : 1;
    n->maxInstances = s.node_max > 0 ? s.node_max : n->minInstances;
    if (n->maxInstances < n->minInstances) n->maxInstances = n->minInstances;
    // A total wins over a count per node. Without a total, the minimum node count is the
    // multiplier: 4 tasks per node on 2 to 5 nodes gives 8 tasks; with neither, it is one task per
    // node.
    if (s.total_tasks > 0)
      tasks = s.total_tasks;
    else if (s.tasks_per_node > 0)
      tasks = s.tasks_per_node * n->minInstances;
    else
      tasks = n->minInstances;
  }
  // The tasks per machine, when the file fixes them; 0 leaves the spread to the scheduler.
  n->initiatorCount = s.tasks_per_node > 0 ? s.tasks_per_node : 0;
  // The master is task 0 and comes first in the list, so code that wants the working task has to
  // skip it by kind, as workTask() does.
  n->tasks.append(newTask(s, 0, Task::MASTER, 1, false));
  n->tasks.append(newTask(s, 1, Task::PARALLEL, tasks, true));
  return n;
}

AdapterReq* adapterReq(const JcfNetwork& net) {
  auto* a = new AdapterReq;
  a->protocol = net.protocol;
  a->network = net.adapter;
  a->usage = net.usage;
  a->sharing = net.sharing;
  a->level = net.level >= 0 ? net.level : 1;  // average unless the file says otherwise
  a->instances = net.instances;
  // A negative count means the statement gave none and becomes 0.
  a->rcxtBlocks = net.rcxtblocks >= 0 ? net.rcxtblocks : 0;
  return a;
}

Step* buildStep(const ParsedStep& s, int number) {
  auto* st = new Step;
  st->setNumber(number);
  st->setName(s.step_name.c_str());
  st->type = s.step_type;
  st->userPriority = s.user_priority;
  // USERSYS_HOLD sets both flags. fillVars() also stores the hold code itself, so the step carries
  // the hold in two forms.
  if (s.hold == StepVars::USER_HOLD || s.hold == StepVars::USERSYS_HOLD) st->flags |= Step::USER_HOLD;
  if (s.hold == StepVars::SYSTEM_HOLD || s.hold == StepVars::USERSYS_HOLD) st->flags |= Step::SYSTEM_HOLD;
  if (s.bulkxfer) st->flags |= Step::BULKXFER;
  st->dependency = s.dependency;
  st->taskGeometry = format_task_geometry(s.task_geometry);
  // The parser's node usage codes are the step's: 0 shared, 3 not shared, 4 slice not shared.
  st->nodeUsage = s.node_usage;
  fillVars(s, st->stepVars());
  st->nodes.append(buildNode(s));
  for (const JcfNetwork& net : s.networks) st->adapterReqs.append(adapterReq(net));
  return st;
}

// The task whose requirements stand for the step: the first that is not a master task.
Task* workTask(Step& st) {
  Node* n = st.nodes.at(0);
  if (!n) return nullptr;
  for (Task* t : n->tasks)
    if (t->kind != Task::MASTER) return t;
  // Reached when the node holds no task other than masters.
  return n->tasks.at(0);
}

// Writes only the values listed here; other members of the view, such as its networks and node
// counts, keep what they had.
void overlayStep(Step& st, ParsedStep& p) {
  StepVars& v = st.stepVars();
  p.step_name = st.name();
  p.job_class = v.jobClass;
  p.group = v.group;
  p.ckpt_file = v.ckptFile;
  p.restart_from_ckpt = (v.flags & StepVars::RESTART_FROM_CKPT) != 0;
  p.dependency = st.dependency;
  readLimit(v.cpuLimit, p.cpu);
  readLimit(v.dataLimit, p.data);
  readLimit(v.coreLimit, p.core);
  readLimit(v.fileLimit, p.file);
  readLimit(v.stackLimit, p.stack);
  readLimit(v.rssLimit, p.rss);
  readLimit(v.stepCpuLimit, p.job_cpu);
  readLimit(v.wallClockLimit, p.wall_clock);
  readLimit(v.ckptTimeLimit, p.ckpt_time);
  // The Gridframe request as it stands now (a modify may have changed its kind).
  p.gf_size = v.gfSize;
  p.gf_shape_x = v.gfShape.x;
  p.gf_shape_y = v.gfShape.y;
  p.gf_shape_z = v.gfShape.z;
  p.gf_partition = v.rare().gfPartition;
  p.gf_connection = v.gfConnection;
  p.gf_node_mode = v.gfNodeMode;
  // The view has more than one value for allowed rotation but the model has a single flag. So 2 is
  // written when the flag is off, an old 2 becomes 1 when it is on, and any other value stays as
  // the view had it.
  if (!(v.flags & StepVars::GF_ROTATE))
    p.gf_rotate = 2;
  else if (p.gf_rotate == 2)
    p.gf_rotate = 1;
  // Emptied first because the entries are appended below; otherwise each overlay would add the
  // same resources again.
  p.node_resources.clear();
  if (Node* n = st.nodes.at(0)) {
    p.requirements = n->requirements;
    p.preferences = n->preferences;
    for (QvResourceReq* r : n->resourceReqs) p.node_resources.push_back({r->name, r->amount});
  }
  p.resources.clear();
  // Reads the working task, since the master carries no ConsumableCpus. A resource that both the
  // task and the node asked for comes back in node_resources only, because newTask() left it off
  // the task.
  if (Task* t = workTask(st))
    for (QvResourceReq* r : t->resourceReqs) p.resources.push_back({r->name, r->amount});
}

}  // namespace

string format_task_geometry(const std::vector<std::vector<int>>& groups) {
  if (groups.empty()) return "";
  string out = "{";
  for (size_t g = 0; g < groups.size(); ++g) {
    // Separators go before every item but the first, so none trails.
    if (g) out += ' ';
    out += '(';
    for (size_t i = 0; i < groups[g].size(); ++i) {
      if (i) out += ',';
      out += string(groups[g][i]);
    }
    out += ')';
  }
  out += '}';
  return out;
}

Job* parsed_to_job(const ParsedJob& parsed, const JobMapContext& ctx) {
  auto* job = new Job;
  // An empty host or a negative number leaves the job as constructed, without a schedd or number
  // assigned here.
  if (!ctx.schedd_host.empty()) job->setScheddHost(ctx.schedd_host.c_str());
  if (ctx.jobnum >= 0) job->setNumber(ctx.jobnum);
  job->name = parsed.job_name;
  job->submitHost = ctx.submit_host;
  job->submitDir = ctx.submit_dir;
  job->type = Job::BATCH;
  job->jcf = parsed.text;
  auto* cred = new Credential;
  cred->userName = parsed.user;
  cred->uid = static_cast<int>(parsed.uid);
  cred->groupName = parsed.group;
  cred->gid = static_cast<int>(parsed.gid);
  cred->homeDir = ctx.home;
  job->setCredential(cred);
  for (size_t i = 0; i < parsed.steps.size(); ++i) {
    const ParsedStep& s = parsed.steps[i];
    bool seen = false;
    // Lists each executable once, in order of first use: steps running a, b, a give the list a, b
    // and the places 0, 1, 0. The step's own executable is in the list by now, so the search for
    // its place below always ends.
    for (const string& e : job->executables) seen = seen || e == s.executable;
    if (!seen) job->executables.push_back(s.executable);
    Step* st = buildStep(s, static_cast<int>(i));
    // Each task names the job's executable it runs by its place in the job's list (the
    // schedd spools one file per executable).
    int spool = 0;
    while (job->executables[spool] != s.executable) ++spool;
    // Every task of the step gets the same place, the master included, as newTask() gave them all
    // the step's executable.
    for (Node* n : st->nodes)
      for (Task* t : n->tasks) t->taskVars().spoolIndex = spool;
    job->addStep(st);
    // The job's cluster files are every step's statements, in order, each file once (a step
    // also holds the statements it takes over from the step before it).
    const std::pair<const std::vector<string>*, RefList<ClusterFile>*> lists[] = {
        {&s.cluster_input_files, &job->clusterInputFiles}, {&s.cluster_output_files, &job->clusterOutputFiles}};
    for (const auto& [texts, list] : lists) {
      for (const string& text : *texts) {
        string local, remote;
        if (parse_cluster_file(text, &local, &remote) != 0) continue;  // refused at its statement
        bool known = false;
        // Both names must match for a file to count as known, so one local file sent to two remote
        // names makes two entries.
        for (int k = 0; k < list->count() && !known; k++)
          known = list->at(k)->localFile == local && list->at(k)->unresolvedRemote == remote;
        if (known) continue;
        auto* f = new ClusterFile;
        f->localFile = local;
        f->unresolvedRemote = remote;
        list->append(f);
      }
    }
  }
  job->get_ref(__func__);
  return job;
}

int overlay_job_on_view(Job& job, ParsedJob& view) {
  StepList& list = job.stepList();
  // Compared before anything is written, so a mismatch leaves the view untouched. Steps are then
  // paired by position, not by name.
  if (list.size() != static_cast<int>(view.steps.size())) return -1;
  if (Credential* c = job.credential()) {
    view.user = c->userName;
    view.group = c->groupName;
  }
  for (int i = 0; i < list.size(); ++i) overlayStep(*list.step(i), view.steps[i]);
  return 0;
}

void job_to_view(Job& job, ParsedJob& view) {
  StepList& list = job.stepList();
  // Replaces all steps with fresh ones, one per model step, which also guarantees that the overlay
  // below finds equal counts.
  view.steps.assign(list.size(), ParsedStep());
  view.text = job.jcf;
  view.job_name = job.name;
  for (int i = 0; i < list.size(); ++i) {
    Step& st = *list.step(i);
    ParsedStep& p = view.steps[i];
    p.step_type = st.type;
    Node* n = st.nodes.at(0);
    if (st.type == Step::PARALLEL && n) {
      p.node_min = n->minInstances;
      p.node_max = n->maxInstances;
      // buildNode() stores 0 when the file fixed no count per node, so 0 is not passed on as a
      // given value.
      if (n->initiatorCount > 0) p.tasks_per_node = n->initiatorCount;
    }
    p.blocking = st.stepVars().blocking;
    p.blocking_factor = st.stepVars().blockingFactor;
    // The total comes back only for a blocking step, since blockingTasks is where fillVars() keeps
    // it.
    if (p.blocking != 0 && st.stepVars().blockingTasks > 0) p.total_tasks = st.stepVars().blockingTasks;
    for (AdapterReq* a : st.adapterReqs) {
      JcfNetwork net;
      // Only the protocol and network are carried back; the other members keep the defaults of
      // JcfNetwork.
      net.protocol = a->protocol;
      net.adapter = a->network;
      p.networks.push_back(net);
    }
  }
  // Has to follow the sizing of view.steps and fills in the remaining values, such as class,
  // limits and resources. It sets the user and group names but not the numeric ids, which are
  // copied below.
  overlay_job_on_view(job, view);
  view.uid = 0;
  if (Credential* c = job.credential()) {
    view.uid = static_cast<uid_t>(c->uid);
    view.gid = static_cast<gid_t>(c->gid);
  }
}
