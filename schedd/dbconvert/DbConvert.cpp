/*
 * Converts a stopped schedd's spool in the current directory, one job at a time. qvdbconvertMain()
 * turns the command line into Options and hands over to run(), which refuses leftovers, copies the
 * jobs from the old queue into a new one and swaps the files by rename. Each job passes through
 * prepareJob() between being read and being stored, so changes touch only the copy in memory. The
 * order matters: nothing is renamed until all jobs are stored and both queues are closed. File
 * moves and forced store failures go through Hooks, and messages go to the default printer, which
 * must be set beforehand.
 */
#include "schedd/dbconvert/DbConvert.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qvapi/base/QvError.h"
#include "qvapi/base/timetext.h"
#include "qvapi/base/version.h"
#include "qvapi/element/Factory.h"
#include "qvapi/files/JobQueue.h"
#include "qvapi/log/Printer.h"
#include "qvapi/log/PrinterObj.h"
#include "qvapi/log/QvPrinter.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/process/ApiProcess.h"
#include "schedd/QmJob.h"

namespace dbconvert {

namespace {

constexpr const char* kProgram = "qvdbconvert";
constexpr uint64_t kMsg = 0x83;  // always printed, no time header, catalogued
constexpr const char* kIn = "job_queue";
constexpr const char* kOut = "job_queue_out";
constexpr const char* kSaved = "job_queue_in";
constexpr const char* kHistory = "history";
constexpr const char* kHistorySaved = "history_in";

// lstat() does not follow links, so a symbolic link counts as existing even when its target is
// gone.
bool exists(const string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The base is passed twice because the text numbers its arguments and uses one for each file name.
void cannotOpen(const char* base) {
  dprintfx(kMsg, 9, 12,
           "%1$s Error: Unable to open the files %2$s.dir, %3$s.pag\nThis program must be run as the primary "
           "\"qorva\" userid from\nthe local Qorvane \"spool\" directory.\n",
           kProgram, base, base);
}

// The queue base, or null (message 12) when its files are missing or cannot be had (a running
// schedd holds them locked). An existing queue is only read: its files, their modes and the
// directory's stay as they are. Otherwise the queue is made, to be written.
enum class Use { kRead, kMake };
std::unique_ptr<JobQueue> openQueue(const char* base, Use use) {
  // Either file missing is enough to refuse: a lone .pag without its .dir is not opened.
  if (use == Use::kRead && (!exists(string(base) + ".dir") || !exists(string(base) + ".pag"))) {
    cannotOpen(base);
    return nullptr;
  }
  // The error object, when one is set, belongs to this function: its text is printed first, then
  // it is deleted. Message 12 follows in either case, so the user sees the general advice even
  // without a specific cause.
  QvError* err = nullptr;
  std::unique_ptr<JobQueue> q = use == Use::kRead ? JobQueue::openReadOnly(base, &err) : JobQueue::open(base, &err);
  if (!q) {
    if (err != nullptr) dprintfx(D_ALWAYS, "%s: %s\n", kProgram, err->text().c_str());
    delete err;
    cannotOpen(base);
  }
  return q;
}

// A value outside the four known holds is shown as its number, so an unexpected record still
// prints.
std::string holdText(int hold) {
  switch (hold) {
    case StepVars::NO_HOLD: return "None";
    case StepVars::USER_HOLD: return "User";
    case StepVars::SYSTEM_HOLD: return "System";
    case StepVars::USERSYS_HOLD: return "User and System";
  }
  return std::to_string(hold);
}

// What a queue holds of a job: who queued it and when, and each step's state, hold, class and
// the requirements and preferences of its nodes (the texts -o rewrites).
void printJob(Job* job, FILE* out) {
  // A job may come without a credential; its owner is then printed as an empty text.
  Credential* c = job->credential();
  fprintf(out, "==================== Job %s ====================\n", job->id().c_str());
  fprintf(out, "%17s: %s\n", "Job Name", job->name.c_str());
  fprintf(out, "%17s: %s\n", "Owner", c != nullptr ? c->userName.c_str() : "");
  fprintf(out, "%17s: %s\n", "Queue Date", dateTimeText(job->queueDate).c_str());
  fprintf(out, "%17s: %d\n", "Queue Key", job->queueKey);
  StepList& steps = job->stepList();
  fprintf(out, "%17s: %d\n", "Steps", steps.size());
  for (int i = 0; i < steps.size(); i++) {
    Step* s = steps.step(i);
    fprintf(out, "-------------------- Step %s --------------------\n", s->id().c_str());
    fprintf(out, "%17s: %s\n", "Status", s->stateName());
    fprintf(out, "%17s: %s\n", "Hold", holdText(s->stepVars().hold).c_str());
    fprintf(out, "%17s: %s\n", "Class", s->stepVars().jobClass.c_str());
    for (Node* node : s->nodes) {
      fprintf(out, "%17s: %s\n", "Requirements", node->requirements.c_str());
      fprintf(out, "%17s: %s\n", "Preferences", node->preferences.c_str());
    }
  }
}

// The backups an earlier run made that this run would write over, by name.
std::vector<std::string> backupsInTheWay() {
  std::vector<std::string> found;
  // The order here is the order in which the names appear in the refusal message.
  for (const string& name : {string(kSaved) + ".dir", string(kSaved) + ".pag", string(kHistorySaved)})
    if (exists(name)) found.push_back(name.c_str());
  return found;
}

// Returns 0 on success. A replacement hook must set errno on failure as ::rename does, because the
// callers report it.
int renameOne(const Hooks& hooks, const string& from, const string& to) {
  return hooks.rename ? hooks.rename(from.c_str(), to.c_str()) : ::rename(from.c_str(), to.c_str());
}

// Takes the error number as an argument so that the report does not depend on errno still being
// unchanged while the message is built.
void renameFailed(const string& from, const string& to, int error) {
  dprintfx(kMsg, 9, 15, "%1$s: Cannot rename file name %2$s to file name %3$s.  Error (%4$ld) was: %5$s\n", kProgram,
           from.c_str(), to.c_str(), static_cast<long>(error), strerror(error));
}

}  // namespace

const char* currentRelease() { return qv_release(); }

// Scans the input and builds the result beside it; "copied" is the start of the input not yet
// carried over. For (OpSys == "OldOS") the name is found at 1, the operator at 7 and the quote at
// 10. Characters 0 to 9 are appended, then the replacement, and copied becomes 17, just past the
// closing quote, leaving the final parenthesis for the last append.
string convertOpSys(const string& expr, const string& replacement, int* count) {
  const std::string e = expr.c_str();
  std::string out;
  size_t copied = 0;
  int n = 0;
  // Two-character operators must come before "<" and ">". If "<" were tried first on "<=", the "="
  // would be left where the quote is expected and the test would be skipped.
  static const char* const kOperators[] = {"!=", "<=", ">=", "==", "=<", "=>", "<", ">"};
  for (size_t at = e.find("OpSys"); at != std::string::npos; at = e.find("OpSys", at)) {
    size_t p = at + 5;
    // A letter or digit just before the match means a longer name such as MyOpSys. The cast is
    // needed because isalnum() is undefined for negative char values.
    if (at > 0 && std::isalnum(static_cast<unsigned char>(e[at - 1]))) {
      at = p;
      continue;
    }
    while (p < e.size() && std::isspace(static_cast<unsigned char>(e[p]))) p++;
    // Zero means no operator was found. p may equal e.size() here, which compare() accepts; the
    // empty remainder matches none of the operators.
    size_t opLen = 0;
    for (const char* op : kOperators)
      if (e.compare(p, std::strlen(op), op) == 0) {
        opLen = std::strlen(op);
        break;
      }
    // This also passes over longer names that begin with OpSys, since a further letter is no
    // operator.
    if (opLen == 0) {
      at = p;
      continue;
    }
    p += opLen;
    while (p < e.size() && std::isspace(static_cast<unsigned char>(e[p]))) p++;
    // Nothing has been appended yet, so skipping here leaves the text to be copied unchanged by a
    // later append.
    if (p >= e.size() || e[p] != '"') {
      at = p;
      continue;
    }
    out.append(e, copied, p - copied);
    out += replacement.c_str();
    // The search starts after the opening quote, or it would find that one again.
    size_t close = e.find('"', p + 1);
    copied = close == std::string::npos ? e.size() : close + 1;
    n++;
    // The search goes on in the input after the old literal, so neither the old literal nor the
    // replacement is searched for OpSys.
    at = copied;
  }
  // Carries over the tail, which is the whole expression when nothing was rewritten and nothing
  // when the last literal ran to the end.
  out.append(e, copied, std::string::npos);
  if (count != nullptr) *count = n;
  return string(out.c_str());
}

// Edits the nodes in place. The replacement must already carry its quotes, as it is inserted as it
// stands.
void makeCompatible(Job* job, const string& replacement) {
  StepList& steps = job->stepList();
  for (int i = 0; i < steps.size(); i++)
    for (Node* node : steps.step(i)->nodes) {
      node->requirements = convertOpSys(node->requirements, replacement);
      node->preferences = convertOpSys(node->preferences, replacement);
    }
}

void prepareJob(Job* job, const string& replacement) {
  // An empty replacement must not reach the rewrite: it would cut the literals out and leave tests
  // such as "OpSys == " with no right side.
  if (replacement.length() > 0) makeCompatible(job, replacement);
  // Job 2 with key -2 gets key 2, while a key of 0 or more is kept.
  if (job->queueKey < 0) job->queueKey = job->number();
  job->addMark = 0;
}

int renameFiles(const char* oldBase, const char* newBase, const Hooks& hooks) {
  const string od = string(oldBase) + ".dir", nd = string(newBase) + ".dir";
  const string op = string(oldBase) + ".pag", np = string(newBase) + ".pag";
  if (renameOne(hooks, od, nd) != 0) {
    renameFailed(oldBase, newBase, errno);
    return -1;
  }
  if (renameOne(hooks, op, np) != 0) {
    renameFailed(oldBase, newBase, errno);
    if (renameOne(hooks, nd, od) != 0) renameFailed(nd, od, errno);
    return -1;
  }
  return 0;
}

// Display mode skips both leftover checks, as it writes nothing that could collide with them.
int run(const Options& options, const Hooks& hooks) {
  FILE* jobsOut = hooks.jobs != nullptr ? hooks.jobs : stderr;
  // A job_queue_out of an earlier run would mix its jobs into this one.
  if (!options.display && (exists(string(kOut) + ".dir") || exists(string(kOut) + ".pag"))) {
    dprintfx(kMsg, "%s: %s.dir or %s.pag is left from an earlier run; remove them and run %s again.\n", kProgram, kOut,
             kOut, kProgram);
    return 1;
  }
  // The backups are what the schedd ran on before: a second run would put the queue it
  // converts in their place, and they would be lost.
  if (!options.display) {
    std::vector<std::string> found = backupsInTheWay();
    if (!found.empty()) {
      std::string names;
      for (const std::string& n : found) names += (names.empty() ? "" : ", ") + n;
      dprintfx(kMsg,
               "%s: The backups of an earlier run are in the way: %s.\nThey hold the queue and the history as they "
               "were before that run; move them elsewhere and run %s again.\n",
               kProgram, names.c_str(), kProgram);
      return 1;
    }
  }
  // The input is opened before the output is made, so a missing or locked queue leaves no new
  // files behind.
  std::unique_ptr<JobQueue> in = openQueue(kIn, Use::kRead);
  if (!in) return kCannotOpen;
  if (options.display) {
    in->scan([&](Job* job) { printJob(job, jobsOut); });
    return 0;
  }
  std::unique_ptr<JobQueue> out = openQueue(kOut, Use::kMake);
  if (!out) return kCannotOpen;

  // The option value comes without quotes but the rewrite needs them: Linux becomes "Linux" with
  // its quotes. Without the option the text stays empty, which turns the rewrite off.
  const string replacement = options.opsys.length() > 0 ? "\"" + options.opsys + "\"" : string();
  unsigned numJobs = 0, numSteps = 0;
  bool failed = false;
  // The callback returns nothing that could end the scan, so after a failed store the flag makes
  // the remaining calls do nothing.
  in->scan([&](Job* job) {
    if (failed) return;
    prepareJob(job, replacement);
    // The hook is asked first, so a failure it forces means the job is not written at all.
    if ((hooks.storeFails && hooks.storeFails(job)) || out->store(job, 1) != 0) {
      dprintfx(kMsg, 9, 14, "%1$s: Unable to store job %2$u, %3$s in %4$s files.\n", kProgram,
               static_cast<unsigned>(job->number()), job->name.c_str(), kOut);
      failed = true;
      return;
    }
    const unsigned steps = static_cast<unsigned>(job->stepList().size());
    dprintfx(kMsg, 9, 5, "%1$s: Job %2$u, %3$s, has %4$u steps and\nwas successfully converted to %5$s format\n",
             kProgram, static_cast<unsigned>(job->number()), job->name.c_str(), steps, currentRelease());
    // The new queue must hand out numbers above those of its stored jobs, above 2 for jobs 1 and
    // 2, or a newly submitted job could get the number of a converted one.
    out->setCluster(job->number());
    numJobs++;
    numSteps += steps;
  });
  // Both queues are closed before their files are removed or renamed. An open queue also holds its
  // files, which would stand in the way of opening the converted one for display below.
  in.reset();
  out.reset();
  if (failed) {
    // Nothing moves; the partial queue goes so that the next run starts clean.
    ::unlink((string(kOut) + ".dir").c_str());
    ::unlink((string(kOut) + ".pag").c_str());
    return 1;
  }
  // The old queue has to leave first, because the new one takes over its name.
  if (renameFiles(kIn, kSaved, hooks) != 0) return 1;
  if (renameFiles(kOut, kIn, hooks) != 0) {
    // Without a queue in place the schedd would start empty: the old queue goes back.
    renameFiles(kSaved, kIn, hooks);
    return 1;
  }
  // The jobs are read again from the files now in place, so the output shows what was stored and
  // not what was in memory.
  if (options.displayAfter) {
    std::unique_ptr<JobQueue> converted = openQueue(kIn, Use::kRead);
    if (!converted) return kCannotOpen;
    converted->scan([&](Job* job) { printJob(job, jobsOut); });
  }
  // A history that cannot be renamed, for instance because there is none, is reported but does not
  // undo the conversion: the summary still follows and the status is 0.
  if (renameOne(hooks, kHistory, kHistorySaved) != 0)
    renameFailed(kHistory, kHistorySaved, errno);
  else
    dprintfx(kMsg, 9, 6, "%1$s: %2$s has been renamed to %3$s\n", kProgram, kHistory, kHistorySaved);
  dprintfx(kMsg, 9, 7,
           "%1$s: SUMMARY:\nNumber of jobs in converted job_queue     : %2$u\nNumber of job steps in converted "
           "job_queue: %3$u\n\nThe files:\n%4$s.dir and %5$s.pag\nhave been renamed to\n%6$s.dir and %7$s.pag\n\nYou "
           "may now bring up Qorvane %8$s\n",
           kProgram, numJobs, numSteps, kIn, kIn, kSaved, kSaved, currentRelease());
  return 0;
}

namespace {

// The releases are passed twice because the text numbers each place where they appear.
void usage() {
  const char* p = kPreviousRelease;
  const char* c = currentRelease();
  dprintfx(kMsg, 9, 1,
           "Usage: %1$s [-o <OpSys>] [-d] [-D] [-H] [-?] [-v]\n\t-o <OpSys> : Convert Release %2$s spool to Release "
           "%3$s spool, \n\t             forcing OpSys test to: 'OpSys == \"<OpSys>\"' if it occurs\n\t             "
           "in Requirements or Preferences\n\t-d : Display contents of input spool (no conversion)\n\t-D : Convert "
           "Release %4$s spool to Release %5$s spool and\n\t     display contents of output spool after "
           "conversion\n\t-? : display syntax message\n\t-H : display extended help information\n\t-v : display "
           "version number\n\n",
           kProgram, p, c, p, c);
}

void extendedHelp() {
  const char* p = kPreviousRelease;
  const char* c = currentRelease();
  dprintfx(kMsg, 9, 2,
           "%1$s: This utility is intended to assist Qorvane administrators in migrating a  \nQorvane cluster from "
           "Release %2$s to Release %3$s.\n\nIf completing or flushing all existing Qorvane jobs prior to converting "
           "from\nthe current release is not possible, then the Qorvane administrator can\nuse this utility to create "
           "job_queue.dir and job_queue.pag files compatible\nwith Release %4$s from the Release %5$s files.\n\nAfter "
           "the Schedd node to be migrated has been drained and stopped, the\nQorvane administrator should login to "
           "the machine and change to the\nlocal Qorvane \"spool\" directory.  Then she or he should execute the "
           "\"qvdbconvert\"\ncommand to migrate from %6$s to %7$s.  If the operating\nsystem requirement must be "
           "changed, specify the new operating system with the\n\"-o\" option.\n\n\"qvdbconvert\" saves a copy of the "
           "job_queue.dir and job_queue.pag files as\njob_queue%8$s.dir and job_queue%9$s.pag before converting the "
           "files.\nThe history file is also backed up to history%10$s.\n\n",
           kProgram, p, c, c, p, p, c, "_in", "_in", "_in");
}

}  // namespace

// rc stays -1 as long as the conversion is still to be run; an option that answers by itself sets
// the exit status instead.
int qvdbconvertMain(int argc, char** argv) {
  Printer out(new QvPrinter(new PrinterToStdout(), D_ALWAYS));
  Printer::catalog("qorva.cat", kProgram, 0);
  Printer::setDefPrinter(out);
  // Jobs read back are the schedd's own, so that storing them writes the schedd's encoding.
  Factory::registerAlloc(QV_Job, &QmJob::createQmJob);
  Options options;
  // Turns off getopt's own error lines; a wrong option gets the usage text instead.
  opterr = 0;
  int rc = -1;
  // Stops at the first option that sets rc, so "-d -v" prints the version and no jobs. An unknown
  // option and an -o without its value both come back as '?' and end in the default case with
  // status 0.
  for (int c; rc < 0 && (c = getopt(argc, argv, "o:dDvH?")) != -1;) {
    switch (c) {
      case 'o': options.opsys = optarg; break;
      case 'd': options.display = true; break;
      case 'D': options.displayAfter = true; break;
      case 'v':
        dprintfx(kMsg, 1, 1, "%1$s: \t\t %2$s  %3$s  %4$s  %5$s  %6$d\n", kProgram, qv_release(), qv_build_level(),
                 qv_build_date(), qv_os_text(), QV_PROTOCOL_VERSION);
        rc = 0;
        break;
      case 'H':
        usage();
        extendedHelp();
        rc = 0;
        break;
      default: usage(); rc = 0;
    }
  }
  // Operands are not accepted, but they are only checked when no option has already settled the
  // status.
  if (rc < 0 && optind < argc) {
    usage();
    rc = 255;
  }
  if (rc < 0) {
    // Messages from the process setup are sent to /dev/null, since the run goes on even if that
    // setup fails.
    Printer::setDefPrinter(Printer(new QvPrinter(new PrinterToFile("/dev/null"), D_ALWAYS)));
    try {
      ApiProcess::create(1);
    } catch (QvError* e) {
      delete e;  // the queue files need no configuration
    }
    // Must come before run(), or its messages would go to /dev/null too.
    Printer::setDefPrinter(out);
    // Empty hooks mean the real rename, no forced store failures and jobs printed on stderr, apart
    // from the messages on stdout.
    rc = run(options, Hooks());
  }
  Printer::flushPrint();
  return rc;
}

}  // namespace dbconvert
