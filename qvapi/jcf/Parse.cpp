#include "qvapi/jcf/Parse.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "qvapi/base/Clock.h"
#include "qvapi/base/hostname.h"
#include "qvapi/jcf/Builder.h"
#include "qvapi/jcf/Reader.h"
#include "qvapi/jcf/Verify.h"

namespace {

void callerIdentity(ParsedJob& job, string* home) {
  job.uid = getuid();
  job.gid = getgid();
  std::vector<char> buf(16384);
  struct passwd pw, *pwp = nullptr;
  if (getpwuid_r(job.uid, &pw, buf.data(), buf.size(), &pwp) == 0 && pwp) {
    job.user = pw.pw_name;
    *home = pw.pw_dir;
  }
  struct group gr, *grp = nullptr;
  if (getgrgid_r(job.gid, &gr, buf.data(), buf.size(), &grp) == 0 && grp) job.group = gr.gr_name;
}

// The whole file as text; false when it cannot be read.
bool slurp(FILE* f, string* text) {
  string all, line;
  while (qv_getline(f, line) >= 0) {
    all += line;
    all += '\n';
  }
  if (std::ferror(f)) return false;
  *text = all;
  std::rewind(f);
  return true;
}

}  // namespace

int qvparseM(const char* file, ParsedJob** job, char** /*files*/, int /*flags*/, int jobnum,
             const char* schedd_host, ConfigSet* /*config*/, QvError** err, int /*reserved*/,
             const char* submit_dir, const char* executable, int /*remote*/) {
  *job = nullptr;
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
  BuildContext ctx;
  ctx.file = path;
  callerIdentity(*parsed, &ctx.home);
  ctx.user = parsed->user;
  string full = OfficialHostname();
  int dot = full.find('.');
  ctx.host = dot < 0 ? full : full.substr(0, dot);
  ctx.domain = getDomain();
  ctx.schedd_host = schedd_host ? schedd_host : "";
  ctx.jobnum = jobnum;
  ctx.submit_dir = submit_dir ? submit_dir : "";
  ctx.executable = executable ? executable : "";
  ctx.now = qv_time();

  JcfFile statements;
  bool readOk = slurp(f, &parsed->text);
  int kind = readOk ? type_of_input_file(f) : 0;
  if (!readOk) {
    errors.syntax(path, 0, "the file could not be read");
  } else if (read_statements(f, kind, path, statements, errors) == 0) {
    build_parsed_job(statements, ctx, *parsed, errors);
  }
  std::fclose(f);
  if (!errors.empty()) {
    *err = errors.chain();
    return -1;
  }
  *job = parsed.release();
  return 0;
}

int qvparseV(const ParsedJob* job, ConfigSet* config, QvError** err, int /*reserved*/) {
  *err = nullptr;
  if (!job) return -1;
  JcfErrors errors;
  if (verify_parsed_job(*job, config, errors) == 0) return 0;
  *err = errors.chain();
  return -1;
}
