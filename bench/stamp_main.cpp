// qv_bench_stamp FILE: the job program of the latency benchmark. Its first action writes the
// monotonic clock in milliseconds to FILE (through a temporary name and a rename, so a reader
// never sees half a number); the benchmark reads it against its own reading of the same clock.
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "qvapi/base/Clock.h"

int main(int argc, char** argv) {
  long long now = Clock::get().monotonicMs();
  if (argc != 2) {
    fprintf(stderr, "usage: qv_bench_stamp <file>\n");
    return 2;
  }
  std::string tmp = std::string(argv[1]) + ".tmp";
  FILE* f = fopen(tmp.c_str(), "w");
  if (f == nullptr) return 1;
  fprintf(f, "%lld\n", now);
  if (fclose(f) != 0 || rename(tmp.c_str(), argv[1]) != 0) return 1;
  return 0;
}
