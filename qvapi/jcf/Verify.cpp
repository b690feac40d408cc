#include "qvapi/jcf/Verify.h"

#include <strings.h>

#include <cstring>
#include <set>

#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/expr/Parser.h"
#include "qvapi/jcf/DefaultClass.h"
#include "qvapi/jcf/Keytab.h"
#include "qvapi/model/Step.h"

namespace {

class Checker {
 public:
  Checker(const ParsedJob& job, const ConfigSet* config, JcfErrors& errors)
      : job_(job), config_(config), errors_(errors) {}

  void step(size_t index);

 private:
  void fail(int line, const char* fmt, const char* a = "", const char* b = "") {
    string why;
    why.sprintf(fmt, a, b);
    errors_.notValid(job_.file, line, why);
  }
  void expression(const ParsedStep& s, int code, const char* name, const string& text);
  void dependency(const ParsedStep& s, size_t index);
  void nodes(const ParsedStep& s);
  void gridframe(const ParsedStep& s);
  void classChecks(const ParsedStep& s);
  void resources(const ParsedStep& s);

  const ParsedJob& job_;
  const ConfigSet* config_;
  JcfErrors& errors_;
};

void Checker::expression(const ParsedStep& s, int code, const char* name, const string& text) {
  if (text.empty()) return;
  // One statement around the user's text: a text that closes the parenthesis and adds a
  // statement of its own does not parse.
  string stmt;
  stmt.sprintf("%s = (%s)", name, text.c_str());
  ScanError why;
  EXPR* e = scan(stmt, &why);
  if (!e) {
    fail(s.lineOf(code), "the %s expression is not valid: %s.", name, why.message.c_str());
    return;
  }
  free_expr(e);
}

void Checker::dependency(const ParsedStep& s, size_t index) {
  if (s.dependency.empty()) return;
  string stmt;
  stmt.sprintf("DEPENDENCY = (%s)", s.dependency.c_str());
  ScanError why;
  EXPR* e = scan(stmt, &why);
  int line = s.lineOf(KW_DEPENDENCY);
  if (!e) {
    fail(line, "the dependency is not valid: %s.", why.message.c_str());
    return;
  }
  for (int i = 0; i < e->count; ++i) {
    const ELEM* el = e->elem[i];
    if (el->type != ELEM_NAME) continue;
    bool found = false;
    for (size_t j = 0; j < index && !found; ++j)
      found = strcasecmp(job_.steps[j].step_name.c_str(), el->s.c_str()) == 0;
    if (!found) fail(line, "the dependency names %s, which is not an earlier step of the job.", el->s.c_str());
  }
  free_expr(e);
}

void Checker::nodes(const ParsedStep& s) {
  bool parallel = s.step_type == 1;
  struct {
    int code;
    bool given;
    const char* name;
  } parallelOnly[] = {
      {KW_NODE, s.node_min > 0 || s.node_max > 0, "node"},
      {KW_TASKS_PER_NODE, s.tasks_per_node > 0, "tasks_per_node"},
      {KW_TOTAL_TASKS, s.total_tasks > 0, "total_tasks"},
      {KW_BLOCKING, s.blocking != 0, "blocking"},
      {KW_TASK_GEOMETRY, !s.task_geometry.empty(), "task_geometry"},
  };
  if (!parallel) {
    for (const auto& p : parallelOnly) {
      int line = s.lines.count(p.code) ? s.lineOf(p.code)
                 : p.code == KW_NODE   ? s.lineOf(KW_MIN_PROCESSORS)
                                       : s.lineOf(p.code);
      if (p.given) fail(line, "%s is valid only for a parallel job step.", p.name);
    }
    if (!s.networks.empty()) fail(s.lineOf(KW_NETWORK_MPI), "network is valid only for a parallel job step.%s", "");
    return;
  }
  int geomLine = s.lineOf(KW_TASK_GEOMETRY);
  if (!s.task_geometry.empty()) {
    for (const auto& p : parallelOnly)
      if (p.given && p.code != KW_TASK_GEOMETRY)
        fail(geomLine, "task_geometry cannot be used together with %s.", p.name);
    return;
  }
  if (s.blocking != 0) {
    int line = s.lineOf(KW_BLOCKING);
    if (s.total_tasks <= 0) fail(line, "blocking needs a total_tasks statement.%s", "");
    if (s.node_min > 0 || s.node_max > 0) fail(line, "blocking cannot be used together with node.%s", "");
    if (s.tasks_per_node > 0) fail(line, "blocking cannot be used together with tasks_per_node.%s", "");
    return;
  }
  if (s.tasks_per_node > 0 && s.total_tasks > 0)
    fail(s.lineOf(KW_TOTAL_TASKS), "total_tasks cannot be used together with tasks_per_node.%s", "");
  if (s.total_tasks > 0 && s.node_min > 0) {
    int line = s.lineOf(KW_TOTAL_TASKS);
    if (s.node_max > 0 && s.node_max != s.node_min)
      fail(line, "total_tasks needs a single node count, not a range.%s", "");
    else if (s.total_tasks < s.node_min)
      fail(line, "total_tasks is smaller than the number of nodes.%s", "");
  }
  if (s.node_min > 0 && s.node_max > 0 && s.node_max < s.node_min)
    fail(s.lineOf(KW_NODE), "the node maximum is below its minimum.%s", "");
}

// A Gridframe step runs only where the configuration read turns Gridframe on, and asks for
// its partition in exactly one way: by size, by shape or by name. The gf_ statements mean
// nothing to another step type and are refused there, as the parallel-only ones are.
void Checker::gridframe(const ParsedStep& s) {
  struct {
    int code;
    bool given;
    const char* name;
  } settings[] = {
      {KW_GF_SIZE, s.gf_size > 0, "gf_size"},
      {KW_GF_SHAPE, s.gf_shape_x > 0, "gf_shape"},
      {KW_GF_PARTITION, !s.gf_partition.empty(), "gf_partition"},
      {KW_GF_CONNECTION, s.lines.count(KW_GF_CONNECTION) > 0, "gf_connection"},
      {KW_GF_ROTATE, s.lines.count(KW_GF_ROTATE) > 0, "gf_rotate"},
      {KW_GF_NODE_MODE, s.lines.count(KW_GF_NODE_MODE) > 0, "gf_node_mode"},
  };
  if (s.step_type != Step::GRIDFRAME) {
    for (const auto& g : settings)
      if (g.given) fail(s.lineOf(g.code), "%s is valid only for a Gridframe job step.", g.name);
    return;
  }
  // Without a configuration GRIDFRAME_ENABLE has its default, off.
  if (config_ == nullptr || !config_->cluster().gridframe_enabled()) {
    errors_.unsupported(job_.file, s.lineOf(KW_JOB_TYPE),
                        "Gridframe jobs (job_type = gridframe) without GRIDFRAME_ENABLE = true");
    return;
  }
  // The first request statement stands; each later one is refused, naming it.
  const char* first = nullptr;
  int firstLine = 0;
  for (int i = 0; i < 3; i++)
    if (settings[i].given && (first == nullptr || s.lineOf(settings[i].code) < firstLine))
      first = settings[i].name, firstLine = s.lineOf(settings[i].code);
  for (int i = 0; i < 3; i++)
    if (settings[i].given && settings[i].name != first)
      fail(s.lineOf(settings[i].code), "%s cannot be used together with %s.", settings[i].name, first);
  if (first == nullptr)
    fail(s.lineOf(KW_JOB_TYPE), "a Gridframe job step needs one of gf_size, gf_shape and gf_partition.%s", "");
}

void Checker::classChecks(const ParsedStep& s) {
  if (!config_ || s.job_class.empty()) return;
  int line = s.lineOf(KW_CLASS);
  // A class is the cluster's when a class stanza or a machine's CLASS list names it: No_Class
  // usually has no stanza of its own.
  if (!is_cluster_class(*config_, s.job_class)) {
    fail(line, "%s is not a configured class.", s.job_class.c_str());
    return;
  }
  if (!job_.user.empty() && !QvCluster::parse_user_in_class(job_.user, s.job_class))
    fail(line, "user %s may not use class %s.", job_.user.c_str(), s.job_class.c_str());
  string group = s.group.empty() ? job_.group : s.group;
  if (!group.empty() && !QvCluster::parse_group_in_class(group, s.job_class))
    fail(s.group.empty() ? line : s.lineOf(KW_GROUP), "group %s may not use class %s.", group.c_str(),
         s.job_class.c_str());
  // A limit above the class's is not refused: the schedd lowers it to the class's when the
  // job arrives (ClassLimits.h).
}

void Checker::resources(const ParsedStep& s) {
  if (!config_) return;
  const QvCluster& c = config_->cluster();
  for (const JcfResource& r : s.resources) {
    bool known = false;
    for (const auto* list : {&c.schedule_by_resources(), &c.floating_resources()})
      for (const string& n : *list) known = known || strcasecmp(n.c_str(), r.name.c_str()) == 0;
    if (!known) fail(s.lineOf(KW_RESOURCES), "%s is not a configured consumable resource.", r.name.c_str());
  }
  // A node requirement is held by each machine of the node, so a floating (cluster-wide)
  // resource cannot be one.
  for (const JcfResource& r : s.node_resources) {
    bool known = false;
    for (const string& n : c.schedule_by_resources()) known = known || strcasecmp(n.c_str(), r.name.c_str()) == 0;
    // A floating word is "name(amount)".
    bool floating = false;
    const size_t len = std::strlen(r.name.c_str());
    for (const string& n : c.floating_resources())
      floating = floating || (strncasecmp(n.c_str(), r.name.c_str(), len) == 0 &&
                              (n.c_str()[len] == '\0' || n.c_str()[len] == '('));
    if (floating)
      fail(s.lineOf(KW_NODE_RESOURCES), "%s is a floating resource and cannot be a node resource.", r.name.c_str());
    else if (!known)
      fail(s.lineOf(KW_NODE_RESOURCES), "%s is not a configured consumable resource.", r.name.c_str());
  }
}

void Checker::step(size_t index) {
  const ParsedStep& s = job_.steps[index];
  for (size_t j = 0; j < index; ++j)
    if (strcasecmp(job_.steps[j].step_name.c_str(), s.step_name.c_str()) == 0)
      fail(s.lineOf(KW_STEP_NAME), "step name %s is used by an earlier step.", s.step_name.c_str());
  expression(s, KW_REQUIREMENTS, "REQUIREMENTS", s.requirements);
  expression(s, KW_PREFERENCES, "PREFERENCES", s.preferences);
  dependency(s, index);
  nodes(s);
  gridframe(s);
  if (s.restart_from_ckpt && s.ckpt_file.empty())
    fail(s.lineOf(KW_RESTART_FROM_CKPT), "restart_from_ckpt needs a ckpt_file statement.%s", "");
  classChecks(s);
  resources(s);
}

}  // namespace

int verify_parsed_job(const ParsedJob& job, const ConfigSet* config, JcfErrors& errors) {
  int before = errors.count();
  Checker c(job, config, errors);
  for (size_t i = 0; i < job.steps.size(); ++i) c.step(i);
  // Only a cluster of a multicluster set can send a job to the clusters it names; elsewhere
  // the job would run here, where its owner did not ask for it.
  if (job.cluster_list_line > 0 && (config == nullptr || !config->cluster().multicluster()))
    errors.unsupported(job.file.c_str(), job.cluster_list_line, "jobs for other clusters (cluster_list)");
  return errors.count() == before ? 0 : -1;
}
