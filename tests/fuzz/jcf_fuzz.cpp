// A job command file as a user writes it: read into statements and parsed into a job. The
// file is written to a scratch file once per input, as the parser reads files.
#include <stdio.h>
#include <stdlib.h>
#include <string>

#include "qvapi/jcf/Parse.h"
#include "qvapi/jcf/ParsedJob.h"
#include "qvapi/jcf/Reader.h"
#include "tests/fuzz/FuzzTarget.h"

QV_FUZZ_TARGET {
  fuzz::setUp();
  static const std::string file = fuzz::scratchDir() + "/job.cmd";
  const char* path = file.c_str();
  fuzz::writeFile(file, std::string(reinterpret_cast<const char*>(data), size));
  FILE* f = fopen(path, "r");
  if (f == nullptr) abort();
  const int kind = type_of_input_file(f);
  JcfFile statements;
  JcfErrors errors;
  (void)read_statements(f, kind, path, statements, errors);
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
