// qv_fuzz_seeds DIR: writes starting inputs for the decode target into DIR, one file per
// record class, empty and filled, under the store, dispatch and query route words, and a
// full job (two steps, their usages and a machine status each). A fuzzing run that starts
// from them reaches the records' insides at once instead of first guessing the framing.
// qv_fuzz_seeds DIR history: a job history file of that full job, twice, for the history
// target.
#include <stdio.h>

#include <string>

#include "qvapi/element/Factory.h"
#include "qvapi/files/HistoryFile.h"
#include "qvapi/files/RecordBytes.h"
#include "qvapi/model/ModelTestUtil.h"
#include "tests/fuzz/FuzzTarget.h"

namespace {

const unsigned kWords[] = {0x26000000u, 0x22000000u, 0x21000000u};

int g_written = 0;

void write(const std::string& dir, const std::string& name, const std::string& bytes) {
  if (bytes.empty()) return;
  const std::string path = dir + "/" + name;
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr || fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    fprintf(stderr, "cannot write %s\n", path.c_str());
    if (f != nullptr) fclose(f);
    return;
  }
  fclose(f);
  g_written++;
}

}  // namespace

// One record of the job history file: the job under the history route word, in one
// fragment with the last-fragment mark.
std::string historyRecord(Job& job) {
  const std::string body = model_test::encodedBytes(job, JobHistoryFile::kHistoryRoute);
  std::string record;
  RecordBytes::putU32(record, 0x80000000u | static_cast<uint32_t>(body.size()));
  return record + body;
}

int main(int argc, char** argv) {
  const bool history = argc == 3 && std::string(argv[2]) == "history";
  if (argc != 2 && !history) {
    fprintf(stderr, "usage: qv_fuzz_seeds DIR [history]\n");
    return 2;
  }
  fuzz::setUp();
  const std::string dir = argv[1];
  if (history) {
    Job* job = model_test::fullJob();
    const std::string record = historyRecord(*job);
    job->rel_ref("test");
    write(dir, "history-two-jobs", record + record);
    return g_written > 0 ? 0 : 1;
  }
  for (int sub = 0; sub < Factory::kMaxSubType; sub++) {
    Context* made = Context::allocate_context(sub);
    if (made == nullptr) continue;
    made->get_ref("seeds");
    for (const bool full : {false, true}) {
      auto* rec = dynamic_cast<ModelContext*>(made);
      if (full && rec == nullptr) break;
      if (full) {
        model_test::Filler fill;
        rec->visitFields(fill);
      }
      for (const unsigned word : kWords) {
        char name[64];
        snprintf(name, sizeof name, "class%03d-%s-%08x", sub, full ? "full" : "empty", word);
        write(dir, name, model_test::encodedBytes(*made, word));
      }
    }
    made->rel_ref("seeds");
  }
  Job* job = model_test::fullJob();
  for (const unsigned word : kWords) {
    char name[64];
    snprintf(name, sizeof name, "job-full-%08x", word);
    write(dir, name, model_test::encodedBytes(*job, word));
  }
  job->rel_ref("test");
  printf("%d seeds written\n", g_written);
  return g_written > 0 ? 0 : 1;
}
