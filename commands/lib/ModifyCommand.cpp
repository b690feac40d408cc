#include "commands/lib/ModifyCommand.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "commands/lib/CmdHelpers.h"
#include "commands/lib/CommandFrame.h"
#include "lib/Size3D.h"
#include "qvapi/api/Calls.h"
#include "qvapi/api/Helpers.h"
#include "qvapi/api/JobCalls.h"
#include "qvapi/api/qvapi.h"
#include "qvapi/base/QvError.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/parms/QvModifyParms.h"

namespace {

const CommandSpec kSpec = {.program = "qvmodify",
                           .options = nullptr,
                           .asciiCheck = false,
                           .bringsUpItself = true,
                           .minArgc = 1,
                           .versionOs = kOsText};

const char* const kUsage =
    "Usage: qvmodify { -? | -H | -v | [ -q ] [ -X cluster_name ] { -x execution_factor | -c consumable_cpus | -m "
    "consumable_real_memory | -W wclimit_add_min | -C job_class | -a account_no | -s q_sysprio | -p "
    "{preempt|nopreempt} | -k keyword=value ... } jobstep }\n";

const char* const kHelp =
    "\nOptions:\n\n -?  Provides a short usage message.\n\n -H  Provides extended help information.\n\n"
    " -v  Outputs the name of the command, release number, service level,\n     service level date, and operating "
    "system used to build the command.\n\n -q  Specifies quiet mode: print no messages other than error "
    "messages.\n\n"
    " -X cluster_name\n\n     Indicates that the job step specified by jobstep should be modified\n     in the remote "
    "cluster specified by cluster_name.\n\n"
    " -x execution_factor\n\n     For Gang scheduling only, specifies the execution factor value.\n     Valid values "
    "are 1 through 3 and 99.\n\n"
    " -c consumable_cpus\n\n     Specifies the consumable cpu value.\n\n\t        Allows the CPU resource requirement "
    "to be reset to the specified value.\n\t        This value can be any integer equal or greater than zero (0) and "
    "should\n\t        follow the rules for the resources keyword in the job command file.\n\n"
    " -m consumable_real_memory\n\n     Specifies the consumable real memory value.\n\n\t        Allows the real "
    "memory requirement to be reset to the specified value.\n\t        No units should be specified, as megabytes "
    "(MB) is assumed.\n\t        This value can be any integer greater than zero (0) and should\n\t        follow the "
    "rules for the resources keyword in the job command file.\n\n"
    " -W wclimit_add_min\n\n     Specifies the additional time in minutes to add to the wall clock limits.\n\n\t     "
    "   Both the hard and soft limits will be increased by the specified value.\n\t        This value can be any "
    "integer greater than 0.\n\n\t        The increase will only be effective if a limit is originally set and\n\t    "
    "    not already exceeded. Please avoid making this modification right before\n\t        a limit is going to "
    "expire. Due to the inter-daemon communication delays,\n\t        a last minute modification may not succeed, "
    "even when it appears to be successful.\n\n"
    " -C job_class\n\n     Specifies the job class name.\n\n\t        Allows the job class name to be reset to the "
    "specified value.\n\n"
    " -a account_no\n\n     Specifies the account number.\n\n\t        Allows the account number to be reset to the "
    "specified value.\n\n"
    " -s q_sysprio\n\n     For Backfill scheduling only, specifies the system priority.\n\nAllows the system priority "
    "of the step to be modified.\n\n"
    " -p preempt|nopreempt\n\n     For Backfill scheduling only, specifies if the job step is preemptable.\n\nAllows "
    "the job step to be marked as preemptable or non preemptable.\n\n"
    " -k keyword=value ..\n\n     Allows an arbitrary JCF keyword to be changed.\n\n     Valid values for 'keyword' "
    "are:\n          account_no\n          gf_connection\n          gf_partition\n          gf_rotate\n          "
    "gf_shape\n          gf_size\n          class\n          consumable_cpus\n          consumable_memory\n          "
    "execution_factor\n          preemptable\n          sysprio\n          wallclock\n\n"
    " jobstep\n\nIs the name of a job step to be modified using the form host.jobid.stepid\nhost   : the name of "
    "machine to which the job was submitted.\nThe default is the local machine.\njobid  : the job ID assigned to the "
    "job when it was submitted\nusing the qvsubmit command. jobid is required.\nstepid : the step ID assigned to the "
    "job when it was submitted\nusing the qvsubmit command. stepid is required.\n";

const CommandMessage kNotCompatible = {
    1, 31, "%1$s: 2512-039 The -%2$s option is not compatible with any of the following options: %3$s.\n"};
const CommandMessage kInvalid = {1, 32,
                                 "%1$s: 2512-040 Invalid input specified: \"%2$s\" is not valid for \"%3$s\".\n"};
const CommandMessage kBadKeyword = {1, 134, "%1$s: %2$s is not a valid keyword assignment.\n"};
const CommandMessage kNotSent = {1, 68, "%1$s: request has not been sent to Qorvane.\n"};

// The most minutes -W adds: the daemons count the limits and end times in 32-bit seconds.
constexpr int kMaxWallClockAddMinutes = INT32_MAX / 60;

// The environment entry that names the target cluster; the environment keeps pointing at it.
char clusterName[1024] = "QV_CLUSTER_LIST=";

bool allDigits(const char* t) {
  if (*t == '\0') return false;
  for (; *t != '\0'; t++)
    if (!isdigit(static_cast<unsigned char>(*t))) return false;
  return true;
}

// -s's test: a valid 32-bit number whose text, after one leading "-", is all digits.
bool validSysprio(const char* t) {
  int err = 0;
  atoi32x(t, &err);
  if (err != 0) return false;
  return allDigits(*t == '-' ? t + 1 : t);
}

class Modify : public Command {
 public:
  Modify() : Command(kSpec) {}

 private:
  void usage() override { dprintfx(kMsgMask, 38, 1, kUsage); }
  void extendedUsage() override {
    usage();
    dprintfx(kMsgMask, 38, 2, kHelp);
  }

  // A second modification option (the same letter again included) is refused before its
  // value is read.
  void countModification(int letter) {
    if (count_++ > 0) {
      const char text[2] = {static_cast<char>(letter), '\0'};
      say(kNotCompatible, text, "-x, -c, -m, -W, -C, -a, -s, -p");
      usageExit(1);
    }
  }
  [[noreturn]] void invalid(const char* value, const char* what) {
    say(kInvalid, value, what);
    say(kNotSent);
    finish(1);
  }
  // A number the daemons could not hold once scaled to their unit: refused as invalid, with
  // the largest value that is accepted.
  [[noreturn]] void tooLarge(const char* value, const char* what, long long most, const char* unit) {
    say(kInvalid, value, what);
    dprintfx(kMsgMask, "%s: The largest value for \"%s\" is %lld %s.\n", MyName.c_str(), what, most, unit);
    say(kNotSent);
    finish(1);
  }
  void checkWallClockAdd(const char* value, const char* what) {
    if (intValue_ > kMaxWallClockAddMinutes) tooLarge(value, what, kMaxWallClockAddMinutes, "minutes");
  }
  void setInt(int kind, const char* value, const char* what) {
    if (!allDigits(value)) invalid(value, what);
    int err = 0;
    intValue_ = atoi32x(value, &err);
    if (err != 0) invalid(value, what);
    kind_ = kind;
  }
  void setText(int kind, const char* value) {
    text_ = value;
    kind_ = kind;
  }

  void keyword(const char* word) {
    char* key = nullptr;
    char* value = nullptr;
    if (get_keyword_value_pair(word, &key, &value) != 0) {
      say(kBadKeyword, word);
      usageExit(1);
    }
    const string k(key), v(value);
    std::free(key);
    std::free(value);
    const char* kw = k.c_str();
    const char* val = v.c_str();
    auto is = [&](const char* name) { return strcasecmp(kw, name) == 0; };
    if (is("execution_factor")) {
      setInt(EXECUTION_FACTOR, val, kw);
    } else if (is("consumableCpus") || is("consumable_cpus")) {
      setInt(CONSUMABLE_CPUS, val, kw);
    } else if (is("consumableMemory") || is("consumable_memory")) {
      setInt(CONSUMABLE_MEMORY, val, kw);
      memory_ = intValue_;
    } else if (is("wclimit_add") || is("wallclock")) {
      setInt(WCLIMIT_ADD_MIN, val, kw);
      checkWallClockAdd(val, kw);
    } else if (is("class")) {
      setText(JOB_CLASS, val);
    } else if (is("account_no")) {
      setText(ACCOUNT_NO, val);
    } else if (is("preemptable")) {
      if (strcasecmp(val, "yes") == 0)
        intValue_ = 1;
      else if (strcasecmp(val, "no") == 0)
        intValue_ = 0;
      else
        invalid(val, kw);
      kind_ = PREEMPTABLE;
    } else if (is("sysprio")) {
      const char* t = val;
      while (isspace(static_cast<unsigned char>(*t))) t++;
      const char* digits = (*t == '+' || *t == '-') ? t + 1 : t;
      int err = 0;
      const int n = atoi32x(t, &err);
      if (err != 0 || !allDigits(digits)) invalid(val, kw);
      intValue_ = n;
      kind_ = SYSPRIO;
    } else if (is("gf_size")) {
      setInt(GF_SIZE, val, kw);
    } else if (is("gf_connection")) {
      if (strcasecmp(val, "torus") == 0)
        intValue_ = 1;
      else if (strcasecmp(val, "mesh") == 0)
        intValue_ = 0;
      else if (strcasecmp(val, "prefer_torus") == 0)
        intValue_ = 3;
      else
        invalid(val, kw);
      kind_ = GF_CONNECTION;
    } else if (is("gf_rotate")) {
      if (strcasecmp(val, "true") == 0)
        intValue_ = 1;
      else if (strcasecmp(val, "false") == 0)
        intValue_ = 0;
      else
        invalid(val, kw);
      kind_ = GF_ROTATE;
    } else if (is("gf_shape")) {
      // Only the form is checked here: a side below 1 is the central manager's to refuse.
      Size3D shape;
      if (Size3D::parseDimension(val, shape) != 0) invalid(val, kw);
      setText(GF_SHAPE, val);
    } else if (is("gf_partition")) {
      setText(GF_PARTITION, val);
    } else {
      say(kBadKeyword, word);
      say(kNotSent);
      finish(1);
    }
  }

  void readArguments() override {
    // The "-?" scan looks at every word, the program name included.
    for (int i = 0; i < argc_; i++)
      if (std::strncmp(argv_[i], "-?", 2) == 0) {
        usage();
        finish(0);
      }
    opterr = 0;
    optind = 1;
    for (int c; (c = getopt(argc_, argv_, "qv?Hx:c:m:W:C:a:s:X:p:k:")) != -1;) {
      switch (c) {
        case 'x':
          countModification(c);
          setInt(EXECUTION_FACTOR, optarg, "execution_factor");
          break;
        case 'c':
          countModification(c);
          setInt(CONSUMABLE_CPUS, optarg, "ConsumableCpus");
          break;
        case 'm': {
          countModification(c);
          if (!allDigits(optarg)) invalid(optarg, "ConsumableMemory");
          errno = 0;
          char* end = nullptr;
          const long long v = strtoll(optarg, &end, 10);
          if (errno != 0 || *end != '\0') invalid(optarg, "ConsumableMemory");
          // Megabytes, which the daemons turn into bytes.
          if (v > QvModifyParms::MAX_MEMORY_MB)
            tooLarge(optarg, "ConsumableMemory", QvModifyParms::MAX_MEMORY_MB, "megabytes");
          memory_ = v;
          kind_ = CONSUMABLE_MEMORY;
          break;
        }
        case 'W': {
          countModification(c);
          // Digits only: a number of minutes that is not a number would be sent as 0.
          if (!allDigits(optarg)) invalid(optarg, "wclimit_add_min");
          int err = 0;
          intValue_ = atoi32x(optarg, &err);
          if (err != 0) invalid(optarg, "wclimit_add_min");
          checkWallClockAdd(optarg, "wclimit_add_min");
          kind_ = WCLIMIT_ADD_MIN;
          break;
        }
        case 'C':
          countModification(c);
          setText(JOB_CLASS, optarg);
          break;
        case 'a':
          countModification(c);
          setText(ACCOUNT_NO, optarg);
          break;
        case 's':
          countModification(c);
          if (!validSysprio(optarg)) invalid(optarg, "q_sysprio");
          intValue_ = atoi32x(optarg, nullptr);
          kind_ = SYSPRIO;
          break;
        case 'p':
          countModification(c);
          if (strcasecmp(optarg, "preempt") == 0)
            intValue_ = 1;
          else if (strcasecmp(optarg, "nopreempt") == 0)
            intValue_ = 0;
          else
            invalid(optarg, "Preemptable");
          kind_ = PREEMPTABLE;
          break;
        case 'k':
          countModification(c);
          keyword(optarg);
          break;
        case 'X':
          if (strcasecmp(optarg, "all") == 0 || strcasecmp(optarg, "any") == 0) {
            say({1, 125, "%1$s: The reserved word \"%2$s\" is not a valid value for -X for this command.\n"}, optarg);
            usageExit(1);
          }
          snprintf(clusterName, sizeof clusterName, "QV_CLUSTER_LIST=%s", optarg);
          putenv(clusterName);
          remote_ = true;
          break;
        case 'q': quiet_ = true; break;
        case 'v': version(); finish(0);
        case 'H': extendedUsage(); finish(0);
        default: usageExit(1);
      }
    }
    if (argc_ - optind != 1 || kind_ < 0) usageExit(1);
    step_ = argv_[optind];
  }

  int work() override {
    // The process object finds the central manager.
    if (!bringUpQuietly()) {
      say(kNotSent);
      finish(1);
    }
    QV_MODIFY_ENTRY entry{kind_, nullptr};
    if (kind_ == CONSUMABLE_MEMORY)
      entry.data = &memory_;
    else if (kind_ == JOB_CLASS || kind_ == ACCOUNT_NO || kind_ == GF_SHAPE || kind_ == GF_PARTITION)
      entry.data = const_cast<char*>(text_.c_str());
    else
      entry.data = &intValue_;
    QV_MODIFY_ENTRY* entries[] = {&entry, nullptr};
    char* steps[] = {const_cast<char*>(step_.c_str()), nullptr};
    QvError* err = nullptr;
    const int rc = qv_modify(QV_API_VERSION, &err, entries, steps);
    putenv(const_cast<char*>("QV_CLUSTER_LIST="));
    if (rc != 0) {
      if (err != nullptr) explainToUser(err, 0);
      qv_error(&err, 0);
      say(kNotSent);
      return 1;
    }
    qv_error(&err, 0);
    if (!quiet_) say({1, 67, "%1$s: request has been sent to Qorvane.\n"});
    return 0;
  }

  int kind_ = -1;
  int count_ = 0;
  int intValue_ = 0;
  int64_t memory_ = 0;
  string text_;
  string step_;
  bool quiet_ = false;
  bool remote_ = false;
};

}  // namespace

int qvmodifyMain(int argc, char** argv) {
  int rc;
  {
    Modify m;
    rc = m.main(argc, argv);
  }
  return rc;
}
