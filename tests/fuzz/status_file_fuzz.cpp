// A damaged status file of a step: the input is the file. Before it is written, every place
// that starts a record or a group gets its check sum put right, so that the damage reaches
// the reading of sound-looking records instead of stopping at the first check. Every record
// number the file names is restored as every kind of value; then a save must read back,
// whatever the file held (a writer cuts off what a restore would not read before it appends).
#include <stdio.h>
#include <stdlib.h>

#include <set>
#include <string>
#include <vector>

#include "qvapi/files/RecordBytes.h"
#include "qvapi/files/StatusFile.h"
#include "tests/fuzz/FuzzTarget.h"

namespace {

using RecordBytes::getU32;

constexpr uint32_t kGroupMagic = 0x51565347;

// Puts right the check sum of every record and group whose length fits what follows it, and
// gathers the record numbers of the plain records.
void fixRecords(std::string& file, std::set<int>* numbers) {
  for (size_t at = 0; at + 12 <= file.size(); at++) {
    const uint32_t magic = getU32(file.data() + at);
    if (magic != StatusFile::kMagic && magic != kGroupMagic) continue;
    const uint32_t len = getU32(file.data() + at + 4);
    if (len > file.size() - at - 12) continue;
    std::string sum;
    RecordBytes::putU32(sum, RecordBytes::crc(file.data() + at + 12, len));
    file.replace(at + 8, 4, sum);
    if (magic == StatusFile::kMagic && len >= 4 && numbers->size() < 64)
      numbers->insert(static_cast<int>(getU32(file.data() + at + 12)));
  }
}

}  // namespace

QV_FUZZ_TARGET {
  fuzz::setUp();
  std::string file(reinterpret_cast<const char*>(data), size);
  std::set<int> numbers = {1, 2, 102, 103, 104};
  fixRecords(file, &numbers);
  const std::string path = fuzz::scratchDir() + "/job_status.host.1.0";
  fuzz::writeFile(path, file);
  StatusFile f(path.c_str());
  for (const int n : numbers) {
    int i;
    int64_t l;
    string s;
    StatusFile::UsageBlock u;
    std::vector<string> texts;
    std::vector<StatusFile::_adapter_window> windows;
    (void)f.restore(n, &i);
    (void)f.restore(n, &l);
    (void)f.restore(n, &s);
    (void)f.restore(n, &u);
    (void)f.restore(n, &texts);
    (void)f.restore(n, &windows);
  }
  // A restore reads a record's last save: this one, appended after whatever the file held.
  const int kRecord = 9001;
  const int saved = 0x5A5A5A5A;
  if (f.save(kRecord, &saved) == StatusFile::kWritten) {
    StatusFile again(path.c_str());
    int back = 0;
    if (again.restore(kRecord, &back) != 0 || back != saved) {
      fprintf(stderr, "a save into the damaged status file does not read back\n");
      abort();
    }
  }
  return 0;
}
