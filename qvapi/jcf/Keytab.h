// The job command file keyword table: every keyword a job command file may hold, with the NQS
// option that carries the same setting in an NQS job script, and the keyword's code. The codes
// are shared with the job builder, which dispatches on them; never renumber. The table also
// holds the attribute names of requirements and preferences (arch, memory, ...), which the
// builder looks up when it takes an expression apart; they are not statements of a file.
//
// Thread safety: immutable.
#ifndef QV_JCF_KEYTAB_H
#define QV_JCF_KEYTAB_H

struct KeytabEntry {
  const char* nqs;      // NQS option ("-o"), or "" when NQS has none
  const char* keyword;  // lower case
  int code;
};

// Keyword codes.
enum JcfCode : int {
  KW_EXECUTABLE = 0,
  KW_ARGUMENTS = 1,
  KW_INPUT = 2,
  KW_OUTPUT = 3,
  KW_ERROR = 4,
  KW_INITIALDIR = 5,
  KW_SUBMIT_HOST = 6,
  KW_NOTIFY_USER = 7,
  KW_NOTIFICATION = 8,
  KW_CHECKPOINT = 9,
  KW_ENVIRONMENT = 10,
  KW_JOB_NAME = 11,
  KW_SHELL = 12,
  KW_STARTDATE = 13,
  KW_MACHINE_ORDER = 14,
  KW_USER_PRIORITY = 15,
  KW_CLASS = 16,
  KW_REQUIREMENTS = 17,
  KW_PREFERENCES = 18,
  KW_QUEUE = 19,
  KW_ARCH = 20,
  KW_OPSYS = 21,
  KW_MEMORY = 22,
  KW_MACHINE = 23,
  KW_CPUS = 24,
  KW_SPEED = 25,
  KW_DISK = 26,
  KW_FEATURE = 27,
  KW_TRACKER = 28,
  KW_RESTART = 29,
  KW_IMAGE_SIZE = 30,
  KW_CPU_LIMIT = 31,
  KW_DATA_LIMIT = 32,
  KW_CORE_LIMIT = 33,
  KW_FILE_LIMIT = 34,
  KW_STACK_LIMIT = 35,
  KW_RSS_LIMIT = 36,
  KW_HOLD = 37,
  KW_TRACKER_ARG = 38,
  KW_ACCOUNT_NO = 39,
  KW_COMMENT = 40,
  KW_MIN_PROCESSORS = 41,
  KW_MAX_PROCESSORS = 42,
  KW_JOB_TYPE = 43,
  KW_STEP_NAME = 44,
  KW_DEPENDENCY = 45,
  KW_PARALLEL_PATH = 46,
  KW_POOL = 47,
  KW_UMASK = 48,
  KW_ADAPTER = 49,
  KW_JOB_CPU_LIMIT = 50,
  KW_GROUP = 51,
  KW_NUMBER = 52,
  KW_WALL_CLOCK_LIMIT = 53,
  KW_NETWORK_ZCOM = 54,
  KW_NETWORK_MPI = 55,
  KW_NODE = 56,
  KW_NODE_USAGE = 57,
  KW_TASKS_PER_NODE = 58,
  KW_TASKS_PER_NODE_ALT = 59,
  KW_TOTAL_TASKS = 60,
  KW_PVM_TASKS = 61,
  KW_QV_VERSION = 62,
  KW_BLOCKING = 63,
  KW_TASK_GEOMETRY = 64,
  KW_RESOURCES = 65,
  KW_RESTART_FROM_CKPT = 66,
  KW_CKPT_DIR = 67,
  KW_CKPT_FILE = 68,
  KW_RESTART_ON_SAME_NODES = 69,
  KW_CKPT_TIME_LIMIT = 70,
  KW_NETWORK_MPI_ZCOM = 71,
  KW_LARGE_PAGE = 72,
  KW_LARGEPAGEMEMORY = 73,
  KW_TOTALMEMORY = 74,
  KW_CONNECTIVITY = 75,
  KW_BULKXFER = 76,
  KW_GLOBUS = 77,
  KW_ENV_COPY = 78,
  KW_CLUSTER_LIST = 79,
  KW_CLUSTER_INPUT_FILE = 80,
  KW_CLUSTER_OUTPUT_FILE = 81,
  KW_RSET = 82,
  KW_MCM_AFFINITY_OPTIONS = 83,
  KW_CKPT_EXECUTE_DIR = 84,
  KW_GF_SIZE = 85,
  KW_GF_SHAPE = 86,
  KW_GF_CONNECTION = 87,
  KW_GF_ROTATE = 88,
  KW_GF_NODE_MODE = 89,
  KW_GF_PARTITION = 90,
  // Consumable resources each machine of the step's node must hold for the node as a whole.
  KW_NODE_RESOURCES = 91,
};

// Number of entries of keytab.
constexpr int TOVLAN_KEYTAB_SIZE = 92;
// The table, in code order: keytab[c].code == c.
extern const KeytabEntry keytab[TOVLAN_KEYTAB_SIZE];

// The entry whose keyword equals word ignoring case, or null.
const KeytabEntry* keytab_find(const char* word);
// The entry whose NQS option equals option exactly (NQS options are case-sensitive), or null.
const KeytabEntry* keytab_find_nqs(const char* option);
// True for the requirement attribute names, which the table holds but a file may not use
// as statements.
bool keytab_is_attribute(int code);

#endif
