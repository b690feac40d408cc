/*
 * Ties each job command file keyword to its code and, for some, to an NQS option, and answers
 * lookups by either name. Both lookups scan the table from the front and return a pointer to the
 * first match, which stays valid for the life of the program. An entry's position equals its code,
 * so entries can be added only at the end. Whether a code is an attribute is decided by a separate
 * switch, which has to be kept in step with the table.
 */
#include "qvapi/jcf/Keytab.h"

#include <strings.h>

#include <cstring>

// Code 59 is a second code of tasks_per_node: the builder treats 58 and 59 alike, and a lookup
// by keyword answers 58. The NQS option names are ours: the usual qsub options for the
// settings both systems have.
const KeytabEntry keytab[TOVLAN_KEYTAB_SIZE] = {
    {"", "executable", 0},
    {"", "arguments", 1},
    {"-i", "input", 2},
    {"-o", "output", 3},
    {"-e", "error", 4},
    {"", "initialdir", 5},
    {"", "submit_host", 6},
    {"-mu", "notify_user", 7},
    {"", "notification", 8},
    {"", "checkpoint", 9},
    {"-x", "environment", 10},
    {"-r", "job_name", 11},
    {"-s", "shell", 12},
    {"-a", "startdate", 13},
    {"", "machine_order", 14},
    {"-p", "user_priority", 15},
    {"-q", "class", 16},
    {"", "requirements", 17},
    {"", "preferences", 18},
    {"", "queue", 19},
    {"", "arch", 20},
    {"", "opsys", 21},
    {"", "memory", 22},
    {"", "machine", 23},
    {"", "cpus", 24},
    {"", "speed", 25},
    {"", "disk", 26},
    {"", "feature", 27},
    {"", "tracker", 28},
    {"", "restart", 29},
    {"", "image_size", 30},
    {"-lt", "cpu_limit", 31},
    {"-ld", "data_limit", 32},
    {"-lc", "core_limit", 33},
    {"-lf", "file_limit", 34},
    {"-ls", "stack_limit", 35},
    {"-lw", "rss_limit", 36},
    {"", "hold", 37},
    {"", "tracker_arg", 38},
    {"-A", "account_no", 39},
    {"", "comment", 40},
    {"", "min_processors", 41},
    {"", "max_processors", 42},
    {"", "job_type", 43},
    {"", "step_name", 44},
    {"", "dependency", 45},
    {"", "parallel_path", 46},
    {"", "pool", 47},
    {"", "umask", 48},
    {"", "adapter", 49},
    {"-lT", "job_cpu_limit", 50},
    {"", "group", 51},
    {"", "number", 52},
    {"-lW", "wall_clock_limit", 53},
    {"", "network.zcom", 54},
    {"", "network.mpi", 55},
    {"", "node", 56},
    {"", "node_usage", 57},
    {"", "tasks_per_node", 58},
    {"", "tasks_per_node", 59},
    {"", "total_tasks", 60},
    {"", "pvm_tasks", 61},
    {"", "qv_version", 62},
    {"", "blocking", 63},
    {"", "task_geometry", 64},
    {"", "resources", 65},
    {"", "restart_from_ckpt", 66},
    {"", "ckpt_dir", 67},
    {"", "ckpt_file", 68},
    {"", "restart_on_same_nodes", 69},
    {"", "ckpt_time_limit", 70},
    {"", "network.mpi_zcom", 71},
    {"", "large_page", 72},
    {"", "largepagememory", 73},
    {"", "totalmemory", 74},
    {"", "connectivity", 75},
    {"", "bulkxfer", 76},
    {"", "globus", 77},
    {"", "env_copy", 78},
    {"", "cluster_list", 79},
    {"", "cluster_input_file", 80},
    {"", "cluster_output_file", 81},
    {"", "rset", 82},
    {"", "mcm_affinity_options", 83},
    {"", "ckpt_execute_dir", 84},
    {"", "gf_size", 85},
    {"", "gf_shape", 86},
    {"", "gf_connection", 87},
    {"", "gf_rotate", 88},
    {"", "gf_node_mode", 89},
    {"", "gf_partition", 90},
    {"", "node_resources", 91},
};

// Returns the entry itself, so the caller reads the code from it: Cpu_Limit matches cpu_limit and
// gives 31. A word not in the table costs a full scan and gives null.
const KeytabEntry* keytab_find(const char* word) {
  if (!word || !*word) return nullptr;
  for (const KeytabEntry& e : keytab)
    if (strcasecmp(e.keyword, word) == 0) return &e;
  return nullptr;
}

const KeytabEntry* keytab_find_nqs(const char* option) {
  // The empty string has to be turned away here: most entries have "" as their option, so it would
  // otherwise match the first of them, executable.
  if (!option || !*option) return nullptr;
  // The comparison respects case because -lt is cpu_limit (31) and -lT is job_cpu_limit (50);
  // ignoring case would give 31 for both.
  for (const KeytabEntry& e : keytab)
    if (std::strcmp(e.nqs, option) == 0) return &e;
  return nullptr;
}

bool keytab_is_attribute(int code) {
  // The attribute codes are scattered (20 to 27, 47, 49, 62, 73 to 75), so each is listed. A code
  // outside the table, such as -1 or 92, falls to the default and gives false.
  switch (code) {
    case KW_ARCH:
    case KW_OPSYS:
    case KW_MEMORY:
    case KW_MACHINE:
    case KW_CPUS:
    case KW_SPEED:
    case KW_DISK:
    case KW_FEATURE:
    case KW_POOL:
    case KW_ADAPTER:
    case KW_QV_VERSION:
    case KW_LARGEPAGEMEMORY:
    case KW_TOTALMEMORY:
    case KW_CONNECTIVITY: return true;
    default: return false;
  }
}
