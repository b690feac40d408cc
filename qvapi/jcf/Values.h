// The value forms of job command file statements. Each parser reads the whole value and
// refuses anything it does not fully understand (returning -1 and leaving its outputs as they
// were), so a mistyped value cannot quietly become a default. Words are compared ignoring case.
//
// Codes are those of the step records: notification 0 always, 1 error, 2 start, 3 never,
// 4 complete; checkpoint 2 no, 3 yes, 5 interval; hold 1 user, 2 system, 3 usersys; step type
// 0 serial, 1 parallel, 4 Gridframe; node usage 0 shared, 3 not_shared, 4 slice_not_shared;
// large page 0 N, 1 Y, 2 M.
//
// Thread safety: reentrant.
#ifndef QV_JCF_VALUES_H
#define QV_JCF_VALUES_H

#include <cstdint>
#include <ctime>
#include <vector>

#include "lib/string.h"
#include "qvapi/base/timetext.h"

// A limit's "unlimited".
constexpr int64_t JCF_UNLIMITED = INT64_MAX;
// Limits not given are -1.
constexpr int64_t JCF_NOT_SET = -1;
// The longest time limit a step holds: its limits are 64-bit seconds, the largest of which
// means "unlimited".
constexpr int64_t JCF_LONGEST_TIME_LIMIT = INT64_MAX - 1;
// The latest start date a step holds: its start date is 32-bit seconds since the epoch.
constexpr int64_t JCF_LATEST_STARTDATE = QV_LATEST_TIME32;

int parse_notification(const char* v, int* code);
int parse_checkpoint(const char* v, int* code);
int parse_hold(const char* v, int* code);
int parse_job_type(const char* v, int* stepType);
int parse_node_usage(const char* v, int* code);
int parse_large_page(const char* v, int* code);
// "yes"/"no" -> 1/0.
int parse_yes_no(const char* v, int* yes);
// A whole decimal number within [lo, hi].
int parse_int_range(const char* v, int64_t lo, int64_t hi, int64_t* out);

// "min,max", "min" or ",max"; each a positive count, max >= min. A part not given is -1.
int parse_node(const char* v, int* min, int* max);

// "hard[,soft]": a byte count with an optional unit b, w (4 bytes), kb, mb, gb, tb (powers of
// 1024), or "unlimited". soft defaults to hard and may not exceed it.
int parse_byte_limit(const char* v, int64_t* hard, int64_t* soft);
// "hard[,soft]": seconds, [[hh:]mm:]ss (fractions of a second dropped), or "unlimited". -2
// for a well-formed time longer than JCF_LONGEST_TIME_LIMIT.
int parse_time_limit(const char* v, int64_t* hard, int64_t* soft);
// One byte amount (no soft part, no "unlimited"): image_size, resource amounts.
int parse_bytes(const char* v, int64_t* out);

// "[mm/dd/[yy]yy] HH:MM[:SS]" in local time; without a date the day is today (of now).
// Two-digit years 70..99 are 19yy, 00..69 20yy. -2 for a real date later than
// JCF_LATEST_STARTDATE.
int parse_startdate(const char* v, time_t now, time_t* when);

struct JcfNetwork {
  string protocol;  // "MPI", "ZCOM" or "MPI_ZCOM"
  string adapter;   // adapter name or network type
  int sharing = 0;  // 0 shared, 1 not_shared
  int usage = 1;    // 1 US, 0 IP
  int level = -1;   // 0 low, 1 average, 2 high; -1 not given (US only)
  int instances = 1;
  int rcxtblocks = -1;
};
// "adapter,usage,mode,level,instances=N,rcxtblocks=N"; fields after the adapter may be empty
// or left out. protocol comes from the keyword (network.MPI ...).
int parse_network(const char* protocol, const char* v, JcfNetwork* out);

struct JcfResource {
  string name;
  int64_t amount = 0;
};
// "name(amount) name(amount) ..."; names are letters, digits and "_", each given once.
int parse_resources(const char* v, std::vector<JcfResource>* out);

// "{(0,1) (2,3)}": each parenthesised group is one node's tasks; together the task ids must be
// 0..n-1, each exactly once.
int parse_task_geometry(const char* v, std::vector<std::vector<int>>* out);

// "blocking": a positive factor, or "unlimited" (-1 in *factor).
int parse_blocking(const char* v, int* factor);

// mcm_affinity_options words: one of each group at most (mem: mcm_mem_req 0, _pref 1, _none 2;
// sni: mcm_sni_req 3, _pref 4, _none 5; alloc: mcm_distribute 6, mcm_accumulate 7). A group not
// given is -1.
int parse_mcm_options(const char* v, int* mem, int* sni, int* alloc);

// "XxYxZ" with positive numbers.
int parse_shape(const char* v, int* x, int* y, int* z);
// gf_connection: torus 1, mesh 0, prefer_torus 3 (the step's connection codes). gf_rotate:
// true 1, false 2 (0 is "not given", which allows rotation). gf_node_mode: CO 0, VN 1. Words
// in any case.
int parse_gf_connection(const char* v, int* code);
int parse_gf_rotate(const char* v, int* code);
int parse_gf_node_mode(const char* v, int* code);
// env_copy: master 0, all 1.
int parse_env_copy(const char* v, int* code);
// umask: octal 0..0777.
int parse_umask(const char* v, int* mask);
// cluster_input_file / cluster_output_file: "local, remote", split at the first comma, each
// name without its surrounding blanks. 0, or -1 when a name is missing.
int parse_cluster_file(const string& v, string* local, string* remote);

#endif
