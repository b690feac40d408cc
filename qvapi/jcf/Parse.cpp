#include "qvapi/jcf/Parse.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <memory>
#include <vector>

#include "qvapi/base/Clock.h"
#include "qvapi/base/UserDb.h"
#include "qvapi/base/hostname.h"
#include "qvapi/jcf/Builder.h"
#include "qvapi/jcf/JobMapper.h"
#include "qvapi/jcf/Reader.h"
#include "qvapi/jcf/Verify.h"
#include "qvapi/model/Job.h"
#include "qvapi/base/Mutex.h"

namespace {

void callerIdentity(ParsedJob& job, string* home) {
  job.uid = getuid();
  job.gid = getgid();
  UserAccount pw;
  if (UserDb::accountByUid(job.uid, &pw) == 0) {
    job.user = pw.name;
    *home = pw.home;
  }
  string group;
  if (UserDb::groupName(job.gid, &group) == 0) job.group = group;
}

// The calling process's file creation mask. umask(2) can only be read by setting it, so the
// kernel's record is read first; only without it is the mask set and put back, the most
// restrictive one standing in meanwhile (a file another thread makes then is private, never
// open to all).
int callerUmask() {
  int mask = -1;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    unsigned v = 0;
    while (mask < 0 && std::fgets(line, sizeof line, f) != nullptr)
      if (std::sscanf(line, "Umask: %o", &v) == 1) mask = static_cast<int>(v & 0777);
    std::fclose(f);
  }
  if (mask < 0) {
    mode_t m = ::umask(0777);
    ::umask(m);
    mask = static_cast<int>(m & 0777);
  }
  return mask;
}

// The whole file as text, each line ended by one "\n"; false when it cannot be read.
bool slurp(FILE* f, string* text) {
  string all, line;
  while (qv_getline(f, line) >= 0) {
    all += line;
    all += '\n';
  }
  if (std::ferror(f)) return false;
  *text = all;
  return true;
}

BuildContext buildContext(const char* path, const ParsedJob& job, const string& home, const char* schedd_host,
                          int jobnum, const char* submit_dir, const char* executable) {
  BuildContext ctx;
  ctx.file = path;
  ctx.home = home;
  ctx.user = job.user;
  string full = OfficialHostname();
  int dot = full.find('.');
  ctx.host = dot < 0 ? full : full.substr(0, dot);
  ctx.domain = getDomain();
  ctx.schedd_host = schedd_host ? schedd_host : "";
  ctx.jobnum = jobnum;
  ctx.submit_dir = submit_dir ? submit_dir : "";
  ctx.umask = callerUmask();
  ctx.executable = executable ? executable : "";
  ctx.now = qv_time();
  return ctx;
}

// Reads the statements of f (kind decided from its text) and builds the steps into job.
void readAndBuild(FILE* f, const BuildContext& ctx, ParsedJob& job, JcfErrors& errors) {
  JcfFile statements;
  int kind = type_of_input_file(f);
  if (read_statements(f, kind, ctx.file.c_str(), statements, errors) == 0)
    build_parsed_job(statements, ctx, job, errors);
}

int parseFile(const char* file, int jobnum, const char* schedd_host, const char* submit_dir, const char* executable,
              std::unique_ptr<ParsedJob>* out, string* home, QvError** err) {
  *err = nullptr;
  JcfErrors errors;
  const char* path = file ? file : "";
  FILE* f = std::fopen(path, "r");
  if (!f) {
    errors.openFailed(path, errno);
    *err = errors.chain();
    return -1;
  }
  auto parsed = std::make_unique<ParsedJob>();
  callerIdentity(*parsed, home);
  parsed->home = *home;
  BuildContext ctx = buildContext(path, *parsed, *home, schedd_host, jobnum, submit_dir, executable);
  // The file is read once: its statements are read from the text kept with the job (the same
  // lines, each with its line end), so what is built is what the job carries.
  const bool read = slurp(f, &parsed->text);
  std::fclose(f);
  if (!read) {
    errors.syntax(path, 0, "the file could not be read");
  } else if (FILE* text = fmemopen(const_cast<char*>(parsed->text.c_str()), parsed->text.length(), "r")) {
    readAndBuild(text, ctx, *parsed, errors);
    std::fclose(text);
  } else {
    errors.syntax(path, 0, "the file could not be read");
  }
  if (!errors.empty()) {
    *err = errors.chain();
    return -1;
  }
  *out = std::move(parsed);
  return 0;
}

// The files the jobs of this process were parsed from, so that qvparseV can name the file
// (the model job does not carry its path). A job is known by its address and its text, so a
// job made later at a reused address names no wrong file unless it holds the same text. The
// record is bounded: the oldest entries go first.
class ParsedFiles {
 public:
  static ParsedFiles& instance() {
    static ParsedFiles p;
    return p;
  }
  void remember(const Job* job, const string& text, const string& path) {
    MutexLock g(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->job == job) {
        entries_.erase(it);
        break;
      }
    entries_.push_back({job, text, path});
    if (entries_.size() > kMax) entries_.pop_front();
  }
  bool find(const Job* job, const string& text, string* path) {
    MutexLock g(mu_);
    for (const Entry& e : entries_)
      if (e.job == job && e.text == text) {
        *path = e.path;
        return true;
      }
    return false;
  }

 private:
  static constexpr size_t kMax = 64;
  struct Entry {
    const Job* job;
    string text;
    string path;
  };
  Mutex mu_;
  std::deque<Entry> entries_ GUARDED_BY(mu_);
};

// The parser's view of a model job: the lines and given statements from the job command file
// text the job carries, the values from the job itself.
void viewOf(Job& job, const string& path, ParsedJob& view) {
  bool fromText = false;
  if (!job.jcf.empty()) {
    string text = job.jcf;
    FILE* f = fmemopen(const_cast<char*>(text.c_str()), text.length(), "r");
    if (f) {
      JcfErrors errors;
      string home;
      view = ParsedJob();
      BuildContext ctx = buildContext(path.c_str(), view, home, job.scheddHost().c_str(), job.number(),
                                      job.submitDir.c_str(), nullptr);
      readAndBuild(f, ctx, view, errors);
      std::fclose(f);
      fromText = errors.empty() && overlay_job_on_view(job, view) == 0;
    }
  }
  if (!fromText) {
    view = ParsedJob();
    job_to_view(job, view);
  }
  view.file = path;
}

}  // namespace

int jcf_parse_file(const char* file, ParsedJob** job, int jobnum, const char* schedd_host, const char* submit_dir,
                   const char* executable, QvError** err) {
  *job = nullptr;
  std::unique_ptr<ParsedJob> parsed;
  string home;
  int rc = parseFile(file, jobnum, schedd_host, submit_dir, executable, &parsed, &home, err);
  if (rc == 0) *job = parsed.release();
  return rc;
}

int jcf_verify_parsed(const ParsedJob* job, ConfigSet* config, QvError** err) {
  *err = nullptr;
  if (!job) return -1;
  JcfErrors errors;
  if (verify_parsed_job(*job, config, errors) == 0) return 0;
  *err = errors.chain();
  return -1;
}

int qvparseM(const char* file, Job** job, char** /*files*/, int /*flags*/, int jobnum, const char* schedd_host,
             ConfigSet* /*config*/, QvError** err, int /*reserved*/, const char* submit_dir, const char* executable,
             int /*remote*/) {
  *job = nullptr;
  std::unique_ptr<ParsedJob> parsed;
  string home;
  if (parseFile(file, jobnum, schedd_host, submit_dir, executable, &parsed, &home, err) != 0) return -1;
  JobMapContext ctx;
  ctx.submit_host = OfficialHostname();
  ctx.schedd_host = schedd_host ? schedd_host : "";
  ctx.jobnum = jobnum;
  ctx.submit_dir = submit_dir ? submit_dir : "";
  ctx.home = home;
  Job* j = parsed_to_job(*parsed, ctx);
  ParsedFiles::instance().remember(j, j->jcf, parsed->file);
  *job = j;
  return 0;
}

int jcf_read_for_submit(const char* file, ParsedJob** job, ConfigSet* config, const char* submit_dir, QvError** err) {
  *job = nullptr;
  std::unique_ptr<ParsedJob> parsed;
  string home;
  if (parseFile(file, -1, "", submit_dir, nullptr, &parsed, &home, err) != 0) return -1;
  if (jcf_verify_parsed(parsed.get(), config, err) != 0) return -1;
  *job = parsed.release();
  return 0;
}

Job* jcf_numbered_job(ParsedJob& job, const char* schedd_host, int jobnum, const char* submit_dir) {
  const string host = schedd_host ? schedd_host : "";
  expand_job_macros(job, host, jobnum);
  JobMapContext ctx;
  ctx.submit_host = OfficialHostname();
  ctx.schedd_host = host;
  ctx.jobnum = jobnum;
  ctx.submit_dir = submit_dir ? submit_dir : "";
  ctx.home = job.home;
  Job* j = parsed_to_job(job, ctx);
  ParsedFiles::instance().remember(j, j->jcf, job.file);
  return j;
}

int qvparseV(Job* job, ConfigSet* config, QvError** err, int /*reserved*/) {
  *err = nullptr;
  if (!job) return -1;
  string path;
  if (!ParsedFiles::instance().find(job, job->jcf, &path))
    path = job->name.empty() ? string("job command file") : job->name;
  ParsedJob view;
  viewOf(*job, path, view);
  return jcf_verify_parsed(&view, config, err);
}
