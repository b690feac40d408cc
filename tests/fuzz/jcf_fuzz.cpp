// A job command file as a user writes it: read into statements and parsed into a job. The
// file is written to a scratch file once per input, as the parser reads files.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "qvapi/jcf/Parse.h"
#include "qvapi/jcf/ParsedJob.h"
#include "qvapi/jcf/Reader.h"
#include "tests/fuzz/FuzzTarget.h"

namespace {

char g_path[64] = "/tmp/qv_fuzz_jcf.XXXXXX";

const char* scratch() {
  static const int fd = [] {
    const int made = mkstemp(g_path);
    if (made < 0) abort();
    atexit([] { unlink(g_path); });
    return made;
  }();
  (void)fd;
  return g_path;
}

}  // namespace

QV_FUZZ_TARGET {
  fuzz::setUp();
  const char* path = scratch();
  FILE* f = fopen(path, "w");
  if (f == nullptr) abort();
  if (size > 0 && fwrite(data, 1, size, f) != size) abort();
  fclose(f);
  f = fopen(path, "r");
  if (f == nullptr) abort();
  const int kind = type_of_input_file(f);
  JcfFile file;
  JcfErrors errors;
  (void)read_statements(f, kind, path, file, errors);
  fclose(f);
  ParsedJob* job = nullptr;
  QvError* err = nullptr;
  if (jcf_parse_file(path, &job, 12, "schedd.example", "/tmp", nullptr, &err) == 0) {
    if (job == nullptr) __builtin_trap();
    delete job;
  }
  delete err;
  return 0;
}
