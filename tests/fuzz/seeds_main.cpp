// qv_fuzz_seeds DIR: writes starting inputs for the decode target into DIR, one file per
// record class, empty and filled, under the store, dispatch and query route words, and a
// full job (two steps, their usages and a machine status each). A fuzzing run that starts
// from them reaches the records' insides at once instead of first guessing the framing.
#include <stdio.h>

#include <string>

#include "qvapi/element/Factory.h"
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

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: qv_fuzz_seeds DIR\n");
    return 2;
  }
  fuzz::setUp();
  const std::string dir = argv[1];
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
