// What the parser makes of a job command file before it becomes the job data model: one
// ParsedStep per queue statement, each holding the step's values in the step records' codes
// (see Values.h) and, per keyword, the line that set it, so that later checks can name the
// line at fault.
//
// Thread safety: plain values; owned by the parse that fills it.
#ifndef QV_JCF_PARSEDJOB_H
#define QV_JCF_PARSEDJOB_H

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <set>
#include <vector>

#include "lib/string.h"
#include "qvapi/jcf/Values.h"

struct ParsedLimit {
  int64_t hard = JCF_NOT_SET;
  int64_t soft = JCF_NOT_SET;
};

struct ParsedStep {
  // Texts, with the $(...) macros expanded once the step is queued.
  string executable, arguments, input, output, error, initialdir, notify_user, environment;
  string shell, job_class, group, account_no, comment, step_name, dependency, requirements;
  string preferences, ckpt_dir, ckpt_file, ckpt_execute_dir, rset, parallel_path, gf_partition;
  string env_copy_text;
  int step_type = 0;     // 0 serial, 1 parallel, 4 Gridframe
  int notification = 3;  // NOTIFY_NEVER
  int checkpoint = 2;    // CHECKPOINT_NO
  int hold = 0;          // NO_HOLD
  int user_priority = 50;
  int restart = 1;  // yes
  int restart_from_ckpt = 0;
  int restart_on_same_nodes = 0;
  int bulkxfer = 0;
  int env_copy = -1;  // -1 not given, 0 master, 1 all
  int large_page = 0;
  int node_usage = 0;  // SHARED
  int machine_order = 0;
  int umask = -1;
  time_t startdate = 0;
  int64_t image_size = 0;
  ParsedLimit cpu, data, core, file, stack, rss;
  ParsedLimit job_cpu, wall_clock, ckpt_time;
  int node_min = -1, node_max = -1;
  int tasks_per_node = -1, total_tasks = -1;
  int blocking = 0;  // 0 none, 1 unlimited, 2 factor
  int blocking_factor = 0;
  std::vector<std::vector<int>> task_geometry;
  std::vector<JcfNetwork> networks;
  std::vector<JcfResource> resources;       // per task
  std::vector<JcfResource> node_resources;  // per machine of the node
  int mcm_mem = -1, mcm_sni = -1, mcm_alloc = -1;
  // The Gridframe request: by size (compute nodes), by shape (base partitions) or by
  // partition name (none of them: 0, 0 and ""); connection 0 mesh, 1 torus, 3 prefer_torus;
  // rotate 0 not given, 1 true, 2 false; node mode 0 CO, 1 VN.
  int gf_size = 0, gf_shape_x = 0, gf_shape_y = 0, gf_shape_z = 0;
  int gf_connection = 0, gf_rotate = 0, gf_node_mode = 0;
  std::vector<string> cluster_input_files, cluster_output_files;
  // The line of the statement that last set each keyword code; the queue statement's line.
  std::map<int, int> lines;
  int queue_line = 0;
  // The keyword codes given in this step's own statements (not copied from the step before).
  std::set<int> own;

  int lineOf(int code) const {
    auto it = lines.find(code);
    return it == lines.end() ? queue_line : it->second;
  }
};

struct ParsedJob {
  string file;  // the path the file was read from, as given
  string job_name;
  string cluster_list;
  int cluster_list_line = 0;  // where cluster_list was set (0: not set)
  int kind = 0;               // JcfFileKind
  string text;                // the whole job command file
  // The caller's identity, taken from the process (never from the file).
  uid_t uid = 0;
  gid_t gid = 0;
  string user, group;
  string home;  // the caller's home directory, from the same account entry
  std::vector<ParsedStep> steps;
};

#endif
